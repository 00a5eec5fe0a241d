/*
 * Exercises the owner of large zero-filled memory blocks and the cache that released blocks go to.
 * Tests allocate through MemoryBlock, note the raw address, release or move the block, and then
 * ask IsMapped whether that address still belongs to the process. The cache is shared by the whole
 * process, so a test whose result depends on its content trims it first. A released block stays
 * mapped until TrimBlockCache, which is why checks for unmapped memory come after a trim.
 */
#include "platform/MemoryBlock.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace {

using namespace platform;

constexpr std::size_t kBlockSize = 256 * 1024;

TEST(PlatformMemoryBlockTest, ABlockIsZeroFilledAndWritableThroughout)
{
    MemoryBlock block;
    ASSERT_TRUE(block.Allocate(kBlockSize));
    ASSERT_NE(block.Get(), nullptr);
    EXPECT_EQ(block.Size(), kBlockSize);
    EXPECT_TRUE(IsMapped(block.Get()));
    // Steps of 4096 bytes touch 64 places across the 256 KiB. The last step lands on 258048, so
    // the block's final byte is checked separately below.
    for (std::size_t at = 0; at < kBlockSize; at += 4096) {
        EXPECT_EQ(block.Get()[at], 0) << at;
        block.Get()[at] = 'x';
    }
    EXPECT_EQ(block.Get()[kBlockSize - 1], 0);
    block.Get()[kBlockSize - 1] = 'y';
    EXPECT_EQ(block.Get()[kBlockSize - 1], 'y');
}

TEST(PlatformMemoryBlockTest, AReleasedBlockIsKeptForTheNextOneAndTrimmingGivesItBack)
{
    // Drops blocks kept from earlier tests; otherwise the cache might not start out empty and the
    // address comparison below could meet a foreign block.
    TrimBlockCache();
    char* first = nullptr;
    {
        MemoryBlock block;
        ASSERT_TRUE(block.Allocate(kBlockSize));
        first = block.Get();
        // Fills the block with non-zero bytes so that the zero check on its next use can detect
        // leftovers.
        std::memset(first, 'm', kBlockSize);
        block.Release();
        EXPECT_EQ(block.Get(), nullptr);
        EXPECT_EQ(block.Size(), 0u);
        EXPECT_FALSE(block);
    }
    EXPECT_TRUE(IsMapped(first));

    // The next block of that size, or of one near it, is the kept one and
    // holds nothing of what its last owner wrote.
    for (const std::size_t size : {kBlockSize, kBlockSize - 4096 * 3 - 5}) {
        MemoryBlock block;
        // The second size is 262144 - 12293 = 249851 bytes. It is served from the same kept block,
        // yet Size() reports the size asked for, not that of the block behind it.
        ASSERT_TRUE(block.Allocate(size)) << size;
        EXPECT_EQ(block.Get(), first) << size;
        EXPECT_EQ(block.Size(), size);
        for (std::size_t at = 0; at < size; ++at) ASSERT_EQ(block.Get()[at], 0) << size << " at " << at;
        // Dirties the block again, so the second round also has something to clear.
        std::memset(block.Get(), 'n', size);
    }

    TrimBlockCache();
    EXPECT_FALSE(IsMapped(first));
    EXPECT_FALSE(IsMapped(first + kBlockSize - 1));
}

TEST(PlatformMemoryBlockTest, NoMoreThanAFewMiBAreKept)
{
    TrimBlockCache();
    // Twice what is kept: the rest leaves the process on release.
    constexpr std::size_t kLarge = 512 * 1024;
    // Each MiB of the cache's budget gives 2 * 1 MiB / 512 KiB = 4 blocks here, twice as many as
    // fit.
    constexpr std::size_t kCount = 2 * kBlockCacheBytes / kLarge;
    std::vector<MemoryBlock> blocks(kCount);
    std::vector<char*> where;
    for (MemoryBlock& block : blocks) {
        ASSERT_TRUE(block.Allocate(kLarge));
        block.Get()[kLarge - 1] = 1;
        where.push_back(block.Get());
    }
    // Destroying the owners releases their blocks. The addresses in where now dangle and may only
    // be passed to IsMapped, not read.
    blocks.clear();
    std::size_t kept = 0;
    for (char* at : where) kept += IsMapped(at) ? 1 : 0;
    EXPECT_GT(kept, 0u);
    EXPECT_LE(kept * kLarge, kBlockCacheBytes);

    // A block larger than all that is kept leaves at once.
    char* large = nullptr;
    {
        MemoryBlock block;
        ASSERT_TRUE(block.Allocate(2 * kBlockCacheBytes));
        large = block.Get();
        large[2 * kBlockCacheBytes - 1] = 1;
    }
    EXPECT_FALSE(IsMapped(large));

    TrimBlockCache();
    for (char* at : where) EXPECT_FALSE(IsMapped(at));
}

TEST(PlatformMemoryBlockTest, MovingHandsTheBlockOverOnce)
{
    MemoryBlock from;
    ASSERT_TRUE(from.Allocate(kBlockSize));
    char* const data = from.Get();
    MemoryBlock to(std::move(from));
    EXPECT_EQ(from.Get(), nullptr);
    EXPECT_EQ(from.Size(), 0u);
    EXPECT_EQ(to.Get(), data);
    EXPECT_EQ(to.Size(), kBlockSize);
    from.Release(); // holds nothing: the block stays
    EXPECT_TRUE(IsMapped(data));

    MemoryBlock other;
    // Allocated while the first block is still held by to, so the two addresses differ.
    ASSERT_TRUE(other.Allocate(kBlockSize));
    char* const replaced = other.Get();
    // Assignment has to release the block that other held before. That block goes to the cache, so
    // only the trim below unmaps it.
    other = std::move(to);
    EXPECT_EQ(other.Get(), data);
    TrimBlockCache();
    EXPECT_FALSE(IsMapped(replaced));
    other.Release();
    TrimBlockCache();
    EXPECT_FALSE(IsMapped(data));
}

// Below the size that pages are taken for, the same owner, from the heap.
TEST(PlatformMemoryBlockTest, SmallBlocksAreZeroFilledAndMoveLikeLargeOnes)
{
    // The last size is one byte under kSystemBlockSize, the largest that still counts as small.
    for (const std::size_t size : {std::size_t(1), std::size_t(4096), kSystemBlockSize - 1}) {
        MemoryBlock block;
        ASSERT_TRUE(block.Allocate(size)) << size;
        EXPECT_EQ(block.Size(), size);
        for (std::size_t at = 0; at < size; ++at) ASSERT_EQ(block.Get()[at], 0) << size << " at " << at;
        block.Get()[size - 1] = 'z';
        MemoryBlock moved(std::move(block));
        EXPECT_FALSE(block);
        ASSERT_TRUE(moved);
        EXPECT_EQ(moved.Get()[size - 1], 'z');
        // Allocating on an owner that already holds a block replaces it, here across the small and
        // large kinds in both directions.
        ASSERT_TRUE(moved.Allocate(kSystemBlockSize)) << "a small block replaced by a large one";
        EXPECT_TRUE(IsMapped(moved.Get()));
        ASSERT_TRUE(moved.Allocate(size)) << "and the other way round";
        EXPECT_EQ(moved.Get()[0], 0);
    }
}

TEST(PlatformMemoryBlockTest, ASizeTheSystemCannotGiveGivesNone)
{
    // More than any address space holds, none at all, and the largest size.
    const std::size_t sizes[] = {std::size_t(1) << 62, 0, SIZE_MAX};
    for (const std::size_t size : sizes) {
        MemoryBlock block;
        EXPECT_FALSE(block.Allocate(size)) << size;
        EXPECT_EQ(block.Get(), nullptr) << size;
        EXPECT_EQ(block.Size(), 0u) << size;
        EXPECT_FALSE(block) << size;
        EXPECT_EQ(AllocateBlock(size), nullptr) << size;
    }
    // A failed allocation gives back the block that was held.
    MemoryBlock block;
    ASSERT_TRUE(block.Allocate(kBlockSize));
    char* const held = block.Get();
    EXPECT_FALSE(block.Allocate(std::size_t(1) << 62));
    TrimBlockCache();
    EXPECT_FALSE(IsMapped(held));
    ReleaseBlock(nullptr, kBlockSize); // ignored
}

} // namespace
