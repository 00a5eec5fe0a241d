// The message store fed a random message in random chunks, against the
// model of the unit tests: the file, the read-back bytes, the consumed
// count, the pending bytes and, above all, the client's bytes: equal to the
// server's when the server stuffs as it should, else the same message.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "lib/MailMessage.h"
#include "platform/Files.h"
#include "tests/unit/mailmessage/MailModel.h"

namespace {

const char* const kTokens[] = {
    "\r\n", ".", "..", "\r", "\n", ".\r\n", "\r\n.\r\n", "\r\n..", "x", "...", ".\n", "\n.",
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\r\n",
};

const unsigned kLimits[] = {0, 1, 2, 64};
const int kLargestChunk[] = {8, 64, 1500, 65536};
// Room given to each read back: the paced 3072-byte reads, and larger ones.
const int kReadRoom[] = {4608, 4096, 98304, 7};

struct Folder {
    Folder()
    {
        std::random_device seed;
        path = std::filesystem::temp_directory_path() / ("mailmessage-fuzz-" + std::to_string(seed()));
        std::filesystem::create_directories(path);
        std::filesystem::permissions(path, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
        name = path.string() + platform::PathSeparator();
    }
    ~Folder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::filesystem::path path;
    std::string name;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static Folder folder;
    if (size < 3) return 0;
    const unsigned limit = kLimits[data[0] % 4];
    std::mt19937 random(data[1]);
    std::uniform_int_distribution<int> chunkSize(1, kLargestChunk[(data[0] >> 2) % 4]);
    const std::size_t followingSize = std::min<std::size_t>(size - 3, data[2] % 16);
    const std::size_t messageSize = size - 3 - followingSize;
    const std::string message = fuzzing::Decode(data + 3, messageSize, kTokens);
    const std::string following = fuzzing::Decode(data + 3 + messageSize, followingSize, kTokens);
    // Bit 4 of the first byte: the message as the server's raw body,
    // stuffed or not, ended or not.
    const bool raw = (data[0] & 0x10) != 0;
    const std::string server = raw ? message + following : mailmodel::ServerAnswer(message, following);
    const int readRoom = kReadRoom[(data[0] >> 5) % 4];
    // Bit 7: each chunk received into the store's own block, where it is
    // unstuffed in place, as the relay receives a held message.
    const bool received = (data[0] & 0x80) != 0;

    std::vector<int> chunks;
    for (std::size_t at = 0; at < server.size();) {
        const int chunk = static_cast<int>(std::min<std::size_t>(server.size() - at, chunkSize(random)));
        chunks.push_back(chunk);
        at += static_cast<std::size_t>(chunk);
    }

    CMailMessage store;
    const std::string problem = mailmodel::CheckStore(store, folder.name, server, chunks, limit, readRoom, received);
    FUZZ_CHECK(problem.empty(), "limit " + std::to_string(limit) + ": " + problem);
    return 0;
}
