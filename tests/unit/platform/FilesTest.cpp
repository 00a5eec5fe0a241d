/*
 * Exercises the platform layer's file functions on real files: temp and new files, private
 * folders, locks, mappings and path rules. Tests on the fixture work in a directory that SetUp
 * makes and TearDown deletes, building their paths from m_dir and Sep(). PathSeparator() doubles
 * as the platform switch: a backslash picks the Windows expectations, a slash the POSIX ones.
 * Refusals are checked by the return value, often followed at once by LastErrorCode(), and then by
 * showing that the files already there kept their content.
 */
#include "platform/Files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "platform/Clock.h"
#include "platform/Threads.h"
#include "tests/support/ForeignFolder.h"

namespace {

using namespace platform;
namespace fs = std::filesystem;

// Compares the last tail.size() characters, so an empty tail matches every text. With "tpx1A.TMP"
// and ".tmp" the sizes are 9 and 4, and the loop starts at index 5, the dot.
bool EndsWithIgnoringCase(const std::string& text, const std::string& tail)
{
    // The sizes are unsigned: without this check a shorter text would make the subtraction below
    // wrap round and index far outside the string.
    if (text.size() < tail.size()) return false;
    for (size_t i = 0; i < tail.size(); ++i) {
        // tolower is defined for unsigned char values and EOF, so a byte above 127, negative where
        // char is signed, has to be cast first.
        if (std::tolower(static_cast<unsigned char>(text[text.size() - tail.size() + i])) !=
            std::tolower(static_cast<unsigned char>(tail[i])))
            return false;
    }
    return true;
}

// A fresh directory under the system's temp folder for each test.
class PlatformFilesTest : public ::testing::Test {
protected:
    // A failed ASSERT here is fatal, so GoogleTest skips the test body and no test runs without
    // its directory; TearDown is still called.
    void SetUp() override
    {
        char temp[260];
        ASSERT_TRUE(SystemTempDirectory(temp, sizeof temp));
        // Static, so it counts on across the tests of one process, while the process id keeps
        // parallel runs apart. The second directory of process 4321 ends in "plat_files_4321_2".
        static int counter = 0;
        // No separator goes between the two parts, because the temp directory's path already ends
        // in one.
        m_dir = std::string(temp) + "plat_files_" + std::to_string(CurrentProcessId()) + "_" + std::to_string(++counter);
        ASSERT_TRUE(MakeDirectory(m_dir.c_str())) << LastErrorCode();
    }
    void TearDown() override
    {
        // The error_code overload reports instead of throwing, so a file that cannot be deleted
        // does not fail the test. Links are removed themselves, not what they point to.
        std::error_code ignored;
        fs::remove_all(m_dir, ignored);
    }

    std::string Sep() const { return std::string(1, PathSeparator()); }

    // Holds no trailing separator, which is why the tests put Sep() between it and a name.
    std::string m_dir;
};

// What a systemd journal stream is compared by: a file's device and inode,
// the same through every name of it; Windows has none.
TEST_F(PlatformFilesTest, FileIdsTellFilesApartAndStandardErrorHasOne)
{
    const std::string a = m_dir + Sep() + "a";
    const std::string b = m_dir + Sep() + "b";
    for (const std::string& path : {a, b}) {
        std::FILE* file = std::fopen(path.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        std::fclose(file);
    }
    // The four start equal, so a FileId that returned true without storing its inode would fail
    // the comparison of the two inodes below.
    unsigned long long device = 7, inode = 7, otherDevice = 7, otherInode = 7;
    const bool has = FileId(a.c_str(), &device, &inode);
    if (PathSeparator() == '\\') {
        EXPECT_FALSE(has);
        // Without file ids there is nothing to compare standard error with either, so both queries
        // must refuse and the rest of the test is left out.
        EXPECT_FALSE(StandardErrorFileId(&device, &inode));
        return;
    }
    ASSERT_TRUE(has);
    ASSERT_TRUE(FileId(b.c_str(), &otherDevice, &otherInode));
    EXPECT_EQ(device, otherDevice) << "one folder, one device";
    EXPECT_NE(inode, otherInode);
    // The same file under another spelling, "./a" inside the folder: the id has to follow the file
    // and not the text of the path.
    ASSERT_TRUE(FileId((m_dir + Sep() + "." + Sep() + "a").c_str(), &otherDevice, &otherInode));
    EXPECT_EQ(inode, otherInode);
    EXPECT_FALSE(FileId((m_dir + Sep() + "missing").c_str(), &otherDevice, &otherInode));
    ASSERT_TRUE(StandardErrorFileId(&device, &inode));
    // On Linux this name is a link to the process's own descriptor 2, so FileId must follow links
    // to arrive at the file that StandardErrorFileId asks about directly.
    ASSERT_TRUE(FileId("/dev/stderr", &otherDevice, &otherInode));
    EXPECT_EQ(device, otherDevice);
    EXPECT_EQ(inode, otherInode);
}

// The name is taken apart into folder, separator, prefix, unique part and ".tmp", and each piece
// is checked by itself.
TEST_F(PlatformFilesTest, TempFileIsNamedFromThePrefixAndCreatedEmpty)
{
    char name[260];
    ASSERT_TRUE(CreateTempFile(m_dir.c_str(), "tpx", name)) << LastErrorCode();
    const std::string path = name;
    const std::string head = m_dir + Sep() + "tpx";
    // Fatal on purpose of what follows: equality here proves that path is at least as long as
    // head, which the substr below relies on.
    ASSERT_EQ(0u, path.compare(0, head.size(), head)) << path;
    ASSERT_TRUE(EndsWithIgnoringCase(path, ".tmp")) << path;
    // Drops the head and the four characters of ".tmp": a path of 60 with a head of 40 leaves 16.
    // The subtraction cannot wrap, since head ends in "tpx" and so cannot overlap the ".tmp" just
    // found at the end.
    const std::string unique = path.substr(head.size(), path.size() - head.size() - 4);
    // Windows numbers its names in four hex digits; POSIX draws 64 bits.
    if (PathSeparator() == '\\') {
        // The number is not padded with zeros, so small ones give names with fewer than four
        // digits.
        EXPECT_GE(unique.size(), 1u);
        EXPECT_LE(unique.size(), 4u);
    } else {
        // 64 bits at four bits per hex digit make 16 digits, leading zeros included.
        EXPECT_EQ(16u, unique.size());
    }
    for (char c : unique) EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(c))) << path;

    // The call does more than propose a name: the file must exist on return, or somebody else
    // could take the name first.
    EXPECT_TRUE(PathExists(name));
    EXPECT_EQ(0u, fs::file_size(path));
}

// Passes a folder that already ends in a separator and a prefix of four letters, so both the
// joining and the cutting of the prefix are seen.
TEST_F(PlatformFilesTest, TempFileUsesThreeCharactersOfThePrefixAndOneSeparator)
{
    char name[260];
    const std::string withSeparator = m_dir + Sep();
    ASSERT_TRUE(CreateTempFile(withSeparator.c_str(), "pqrs", name));
    const std::string path = name;
    const std::string head = withSeparator + "pqr";
    ASSERT_EQ(0u, path.compare(0, head.size(), head)) << path;
    // The prefix's fourth letter, 's', is no hex digit, so this fails if it slipped into the name.
    EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(path[head.size()]))) << path;
    EXPECT_EQ(std::string::npos, path.find(Sep() + Sep())) << path;
}

TEST_F(PlatformFilesTest, TempFileNamesStayUniqueOverManyCalls)
{
    std::set<std::string> names;
    for (int i = 0; i < 300; ++i) {
        char name[260];
        ASSERT_TRUE(CreateTempFile(m_dir.c_str(), "tpx", name)) << i << " " << LastErrorCode();
        // insert returns false in second for a name that is already in the set, which makes a
        // repeated name show at the call that produced it.
        EXPECT_TRUE(names.insert(name).second) << name;
    }
    size_t files = 0;
    // Counting on disk adds to the set of names: the directory began empty, so 300 regular files
    // mean that each call really left one of its own.
    for (const auto& entry : fs::directory_iterator(m_dir)) files += entry.is_regular_file() ? 1 : 0;
    EXPECT_EQ(300u, files);
}

TEST_F(PlatformFilesTest, TempFileNeverTakesAnExistingName)
{
    char first[260];
    ASSERT_TRUE(CreateTempFile(m_dir.c_str(), "tpx", first));
    { std::ofstream(first, std::ios::binary) << "held mail"; }
    for (int i = 0; i < 50; ++i) {
        char name[260];
        ASSERT_TRUE(CreateTempFile(m_dir.c_str(), "tpx", name));
        EXPECT_STRNE(first, name);
    }
    // "held mail" is 9 bytes. Had one of the 50 calls reopened the file as a new one, its size
    // would now be 0.
    EXPECT_EQ(9u, fs::file_size(first));
}

// Another user of a shared folder who takes every short name beforehand
// does not stop us from holding mail.
TEST_F(PlatformFilesTest, TempFileNamesCannotBeTakenBeforehand)
{
    if (PathSeparator() == '\\') GTEST_SKIP() << "Windows names its files in the user's own folder";
    char hex[8];
    // Takes 0x10000 names, 65536 in all, from "tpx0.tmp" to "tpxFFFF.tmp". Four digits and the
    // terminator fit into hex.
    for (unsigned n = 0; n < 0x10000u; ++n) {
        std::snprintf(hex, sizeof hex, "%X", n);
        // The unnamed stream creates an empty file and closes it at the end of the statement, so
        // the loop does not run out of descriptors.
        std::ofstream(m_dir + Sep() + "tpx" + hex + ".tmp");
    }
    std::set<std::string> names;
    for (int i = 0; i < 20; ++i) {
        char name[260];
        ASSERT_TRUE(CreateTempFile(m_dir.c_str(), "tpx", name)) << i << " " << LastErrorCode();
        EXPECT_TRUE(names.insert(name).second);
        // Together with the size check this shows that the name belongs to a new, empty file and
        // not to something placed there earlier.
        EXPECT_FALSE(fs::is_symlink(name));
        EXPECT_EQ(0u, fs::file_size(name));
    }
}

// A name that is taken, by a file or by a link somebody put there, is tried
// again with another: the one there is neither opened nor followed.
TEST_F(PlatformFilesTest, TakenTempNamesAreTriedAgain)
{
    if (PathSeparator() == '\\') GTEST_SKIP() << "Windows names its files through the system";
    // The lambda below captures nothing, so what it uses has to be static. The third ending is the
    // first one that no file or link will hold.
    static const std::uint64_t endings[] = {0x1111, 0x2222, 0x3333};
    // Counts the draws. As a static it keeps its value between runs in one process, which is why
    // it is set to 0 again before use.
    static std::atomic<int> next{0};
    next = 0;
    // Calls 1, 2 and 3 give 0x1111, 0x2222 and 0x3333. From then on min holds the index at 2, so
    // further draws repeat 0x3333 instead of reading past the array.
    SetTempNameSource([](std::uint64_t* value) {
        *value = endings[std::min(next++, 2)];
        return true;
    });
    // A destructor takes the source away even when an ASSERT leaves the test early. Otherwise
    // later tests would go on drawing these three endings.
    struct Restore {
        ~Restore() { SetTempNameSource(nullptr); }
    } restore;
    // 0x1111 written in 16 digits. The two names must match exactly what the first two draws
    // produce, or nothing would collide.
    const std::string taken = m_dir + Sep() + "tpx0000000000001111.tmp";
    const std::string link = m_dir + Sep() + "tpx0000000000002222.tmp";
    const std::string victim = m_dir + Sep() + "victim";
    std::ofstream(taken, std::ios::binary) << "held mail";
    std::ofstream(victim, std::ios::binary) << "untouched";
    // The link leads to an existing file, so a create that followed it would empty or overwrite
    // victim.
    fs::create_symlink(victim, link);

    char name[260];
    std::FILE* stream = nullptr;
    // The optional last argument also hands over the new file's open stream, which the caller then
    // has to close.
    ASSERT_TRUE(CreateTempFile(m_dir.c_str(), "tpx", name, &stream)) << LastErrorCode();
    EXPECT_EQ(m_dir + Sep() + "tpx0000000000003333.tmp", name);
    // One draw met the file, one the link and one the free name. More would mean that a free name
    // was passed over.
    EXPECT_EQ(3, next.load());
    ASSERT_NE(nullptr, stream);
    std::fputs("new", stream);
    std::fclose(stream);
    // "held mail" and "untouched" have 9 bytes each, so a write or a truncation through either
    // taken name would change a size.
    EXPECT_EQ(9u, fs::file_size(taken));
    EXPECT_EQ(9u, fs::file_size(victim));
    EXPECT_TRUE(fs::is_symlink(link));

    // Only taken names: after its tries it gives up, and says the name exists.
    next = 2;
    // With next at 2 each draw yields 0x3333, the name the first part of the test has just used.
    const std::string last = m_dir + Sep() + "tpx0000000000003333.tmp";
    EXPECT_FALSE(CreateTempFile(m_dir.c_str(), "tpx", name));
    EXPECT_EQ(kErrorAlreadyExists, LastErrorCode());
    // The three bytes of "new" are still there, so the refused call did not empty the file it ran
    // into.
    EXPECT_EQ(3u, fs::file_size(last));
}

TEST_F(PlatformFilesTest, TempFileIsReadableByItsOwnerOnly)
{
    if (PathSeparator() == '\\') GTEST_SKIP() << "Windows files carry ACLs, not modes";
    char name[260];
    ASSERT_TRUE(CreateTempFile(m_dir.c_str(), "tpx", name));
    // An exact match, so no right for group or others and no execute right for the owner. The mask
    // leaves out the set-id and sticky bits.
    EXPECT_EQ(fs::perms::owner_read | fs::perms::owner_write, fs::status(name).permissions() & fs::perms::all);
}

// A new file is made only where no name is: not over a file, not through
// a link (which may lead to a file that is not there yet), not in a
// missing folder. It is its owner's only and no child inherits it.
TEST_F(PlatformFilesTest, NewFilesAreMadeOnlyWhereNoNameIs)
{
    const std::string name = m_dir + Sep() + "new.eml";
    std::FILE* file = CreateNewFile(name.c_str());
    ASSERT_NE(file, nullptr);
    EXPECT_FALSE(StreamInherited(file));
    EXPECT_EQ(std::fputs("first", file) >= 0, true);
    // Called while the stream is open and its text may still sit in the buffer; after fclose the
    // stream could no longer be used.
    EXPECT_TRUE(FlushToDisk(file));
    EXPECT_EQ(std::fclose(file), 0);
    if (PathSeparator() == '/') {
        EXPECT_EQ(fs::perms::owner_read | fs::perms::owner_write, fs::status(name).permissions() & fs::perms::all);
    }

    // Clears the code first, so that what is read afterwards comes from the call under test and
    // not from an earlier one.
    SetLastErrorCode(0);
    EXPECT_EQ(CreateNewFile(name.c_str()), nullptr);
    EXPECT_EQ(LastErrorCode(), kErrorAlreadyExists);
    std::ifstream kept(name, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), std::istreambuf_iterator<char>()), "first");

    if (PathSeparator() == '/') {
        const std::string dangling = m_dir + Sep() + "link.eml";
        const std::string target = m_dir + Sep() + "not-yet";
        // The target does not exist, so a plain existence test that follows links would call the
        // name free. It must count as taken all the same.
        fs::create_symlink(target, dangling);
        SetLastErrorCode(0);
        EXPECT_EQ(CreateNewFile(dangling.c_str()), nullptr);
        EXPECT_EQ(LastErrorCode(), kErrorAlreadyExists);
        EXPECT_FALSE(fs::exists(target)) << "made through the link";
    }
    SetLastErrorCode(0);
    EXPECT_EQ(CreateNewFile((m_dir + Sep() + "missing" + Sep() + "x.eml").c_str()), nullptr);
    EXPECT_NE(LastErrorCode(), 0u);
    // A caller has to be able to tell a taken name, where another one helps, from a missing
    // folder, where no other name would.
    EXPECT_NE(LastErrorCode(), kErrorAlreadyExists);
}

TEST_F(PlatformFilesTest, TempFileInAMissingDirectoryFails)
{
    char name[260];
    const std::string missing = m_dir + Sep() + "missing";
    SetLastErrorCode(0);
    EXPECT_FALSE(CreateTempFile(missing.c_str(), "tpx", name));
    EXPECT_NE(0u, LastErrorCode());
    // The failed call must not make the folder as a side effect.
    EXPECT_FALSE(PathExists(missing.c_str()));
}

TEST_F(PlatformFilesTest, TempFileWhoseNameWouldNotFitFails)
{
    // An existing directory so long that no name inside it fits 260 bytes.
    std::string deep = m_dir;
    while (deep.size() < 252) deep += Sep() + std::string(std::min<size_t>(40, 252 - deep.size()), 'd');
    // Each round adds a separator and up to 40 letters, so the path ends at 252 or 253: from 211
    // it goes to 252, from 240 to 253. Even at 252, a separator, "tpx" and ".tmp" bring it to 260,
    // leaving no byte for a digit or the terminator.
    std::error_code error;
    fs::create_directories(deep, error);
    if (error) GTEST_SKIP() << "the system refuses a directory path this long";
    char name[260];
    SetLastErrorCode(0);
    EXPECT_FALSE(CreateTempFile(deep.c_str(), "tpx", name));
    EXPECT_NE(0u, LastErrorCode());
}

TEST_F(PlatformFilesTest, AttributesTellDirectoriesFilesAndMissingPaths)
{
    const std::string file = m_dir + Sep() + "plain.txt";
    { std::ofstream(file, std::ios::binary) << "x"; }
    const std::string missingFile = m_dir + Sep() + "missing.txt";
    const std::string missingPath = m_dir + Sep() + "missing" + Sep() + "file.txt";

    const unsigned long dirAttributes = FileAttributes(m_dir.c_str());
    // Checked before the mask, because the value that stands for failure could happen to contain
    // the directory bit.
    ASSERT_NE(kInvalidFileAttributes, dirAttributes);
    EXPECT_NE(0u, dirAttributes & kFileAttributeDirectory);

    const unsigned long fileAttributes = FileAttributes(file.c_str());
    ASSERT_NE(kInvalidFileAttributes, fileAttributes);
    EXPECT_EQ(0u, fileAttributes & kFileAttributeDirectory);

    // The folder is there and its last name is not, which gives "file not found". In the next
    // query a folder on the way is missing, which gives "path not found".
    EXPECT_EQ(kInvalidFileAttributes, FileAttributes(missingFile.c_str()));
    EXPECT_EQ(kErrorFileNotFound, LastErrorCode());
    EXPECT_EQ(kInvalidFileAttributes, FileAttributes(missingPath.c_str()));
    EXPECT_EQ(kErrorPathNotFound, LastErrorCode());
}

TEST_F(PlatformFilesTest, MakeDirectoryReportsWhatWentWrong)
{
    const std::string fresh = m_dir + Sep() + "fresh";
    ASSERT_TRUE(MakeDirectory(fresh.c_str()));
    EXPECT_NE(0u, FileAttributes(fresh.c_str()) & kFileAttributeDirectory);

    // An existing directory is reported as a failure with its own code, so a caller that does not
    // mind has to look at the code.
    EXPECT_FALSE(MakeDirectory(fresh.c_str()));
    EXPECT_EQ(kErrorAlreadyExists, LastErrorCode());

    // Missing parents are not made along the way: with "none" absent, "child" is refused.
    const std::string orphan = m_dir + Sep() + "none" + Sep() + "child";
    EXPECT_FALSE(MakeDirectory(orphan.c_str()));
    EXPECT_EQ(kErrorPathNotFound, LastErrorCode());
}

TEST_F(PlatformFilesTest, RemoveFileDeletesOnceThenReportsNotFound)
{
    char name[260];
    ASSERT_TRUE(CreateTempFile(m_dir.c_str(), "tpx", name));
    ASSERT_TRUE(PathExists(name));
    EXPECT_TRUE(RemoveFile(name));
    EXPECT_FALSE(PathExists(name));
    // A second removal is no silent success; the code tells that the file was already gone.
    EXPECT_FALSE(RemoveFile(name));
    EXPECT_EQ(kErrorFileNotFound, LastErrorCode());
}

// A file the module holds (somebody's mail, the log) never reaches a child
// process, such as a scan command the host starts meanwhile.
TEST_F(PlatformFilesTest, StreamsOpenedHereAreNotInheritedAndKeepTheirModes)
{
    const std::string path = m_dir + Sep() + "held.tmp";
    std::ofstream(path, std::ios::binary) << "held";

    // A plain stream is inherited: the query can tell the difference.
    std::FILE* plain = std::fopen(path.c_str(), "rb");
    ASSERT_NE(nullptr, plain);
    EXPECT_TRUE(StreamInherited(plain));
    std::fclose(plain);
    EXPECT_FALSE(StreamInherited(nullptr));

    // The cases share one file and build on each other: "held" becomes "Held", then "Held!", then
    // "new". Reordering them breaks the expected texts.
    struct ModeCase {
        const char* mode;
        const char* write;
        const char* expected; // the file afterwards
    };
    for (const ModeCase& c : {ModeCase{"rb", "", "held"}, ModeCase{"r+b", "H", "Held"},
                              ModeCase{"ab", "!", "Held!"}, ModeCase{"wb", "new", "new"}}) {
        std::FILE* file = OpenFileStream(path.c_str(), c.mode);
        ASSERT_NE(nullptr, file) << c.mode;
        EXPECT_FALSE(StreamInherited(file)) << c.mode;
        // Zero for the read case: fwrite then writes nothing and returns 0, so the same lines
        // serve a stream that cannot be written.
        const std::size_t length = std::strlen(c.write);
        EXPECT_EQ(length, std::fwrite(c.write, 1, length, file)) << c.mode;
        EXPECT_EQ(0, std::fclose(file)) << c.mode;
        // Opened after fclose, when the buffered bytes have reached the file.
        std::ifstream in(path, std::ios::binary);
        EXPECT_EQ(c.expected, std::string(std::istreambuf_iterator<char>(in), {})) << c.mode;
    }

    // Reading and updating never create a file that is not there.
    const std::string missing = m_dir + Sep() + "missing.tmp";
    for (const char* mode : {"rb", "r+b"}) {
        EXPECT_EQ(nullptr, OpenFileStream(missing.c_str(), mode)) << mode;
        EXPECT_FALSE(PathExists(missing.c_str())) << mode;
    }
}

TEST_F(PlatformFilesTest, FileSizeAndMappingShowTheWholeFile)
{
    struct Case {
        const char* what;
        std::string content;
    } cases[] = {
        {"empty", ""},
        {"one byte", "x"},
        {"binary, over a page", std::string("\0\r\n\xff", 4) + std::string(70000, 'm')},
    };
    // The binary case gives its length of 4 explicitly, because its first byte is a null that
    // would end a C string. With 70000 letters behind it the file has 70004 bytes.
    for (const Case& c : cases) {
        const std::string path = m_dir + Sep() + "mapped.bin";
        std::ofstream(path, std::ios::binary) << c.content;
        // A value that is no case's size, so a call that stored nothing would show even for the
        // empty file.
        unsigned long long size = 12345;
        ASSERT_TRUE(FileSize(path.c_str(), &size)) << c.what;
        EXPECT_EQ(size, c.content.size()) << c.what;
        MappedFile mapped;
        ASSERT_TRUE(mapped.Open(path.c_str())) << c.what << ": " << LastErrorCode();
        ASSERT_EQ(mapped.Size(), c.content.size()) << c.what;
        // Data() may be null for an empty file, and the string is then built from "" instead. A
        // mismatch prints the case's name rather than 70000 bytes.
        EXPECT_TRUE(std::string(mapped.Data() ? mapped.Data() : "", mapped.Size()) == c.content) << c.what;
        mapped.Close();
        // Unmapped, the file can go (Windows refuses while a view is open).
        EXPECT_TRUE(RemoveFile(path.c_str())) << c.what;
    }
}

TEST_F(PlatformFilesTest, FileSizeAndMappingRefuseMissingPathsAndDirectories)
{
    const std::string missing = m_dir + Sep() + "missing";
    unsigned long long size = 7;
    EXPECT_FALSE(FileSize(missing.c_str(), &size));
    EXPECT_FALSE(FileSize(m_dir.c_str(), &size));
    // Still 7 after two refusals: a failed call leaves the caller's variable alone.
    EXPECT_EQ(size, 7u);
    MappedFile mapped;
    EXPECT_FALSE(mapped.Open(missing.c_str()));
    // After a failed Open the object reads as empty, so nothing can be taken from a mapping that
    // was not made.
    EXPECT_EQ(mapped.Data(), nullptr);
    EXPECT_EQ(mapped.Size(), 0u);
}

TEST(PlatformIsAbsolutePathTest, OnlyPathsThatDoNotDependOnTheWorkingDirectory)
{
    const struct {
        const char* path;
        bool windows;
        bool posix;
    } cases[] = {
        {"", false, false},
        {"mail", false, false},
        {"./mail", false, false},
        {"..\\mail", false, false},
        {"/var/mail/", false, true},
        {"\\temp", false, false}, // the current drive's root
        {"C:", false, false},
        {"C:mail", false, false},   // the drive's current folder
        {"C:\\mail", true, false},
        {"c:/mail", true, false},
        {"\\\\server\\share\\", true, false},
        {"//server/share", true, true},
        {"1:\\mail", false, false},
    };
    // Picks the column of the table. "//server/share" counts on both systems, "/var/mail/" on
    // POSIX alone and "C:mail" on neither.
    const bool windows = PathSeparator() == '\\';
    for (const auto& c : cases) EXPECT_EQ(windows ? c.windows : c.posix, IsAbsolutePath(c.path)) << c.path;
    EXPECT_FALSE(IsAbsolutePath(nullptr));

    char temp[260] = {};
    ASSERT_TRUE(SystemTempDirectory(temp, sizeof(temp)));
    EXPECT_TRUE(IsAbsolutePath(temp)) << temp;
}

TEST(PlatformSystemTempDirectoryTest, EndsInASeparatorAndExists)
{
    char temp[260];
    ASSERT_TRUE(SystemTempDirectory(temp, sizeof temp));
    const size_t length = std::strlen(temp);
    // Guards the index below, which would wrap round for an empty string.
    ASSERT_GT(length, 0u);
    EXPECT_EQ(PathSeparator(), temp[length - 1]);
    EXPECT_NE(0u, FileAttributes(temp) & kFileAttributeDirectory) << temp;

    // Room for one character and the terminator: too little for the path, which must then be
    // refused and not cut short.
    char small[2];
    EXPECT_FALSE(SystemTempDirectory(small, sizeof small));
}

TEST_F(PlatformFilesTest, PrivateDirectoryIsMadeForTheUserAloneOrCheckedWhenThere)
{
    const bool posix = PathSeparator() == '/';
    const std::string made = m_dir + Sep() + "mine";
    EXPECT_EQ(PrivateDirectoryStatus::Created, MakePrivateDirectory(made.c_str()));
    if (posix) {
        EXPECT_EQ(fs::perms::owner_all, fs::status(made).permissions() & fs::perms::all);
    }
    // The same path again is accepted, but under another status, so the caller learns whether the
    // folder is its own making.
    EXPECT_EQ(PrivateDirectoryStatus::Existing, MakePrivateDirectory(made.c_str()));

    const std::string file = m_dir + Sep() + "a-file";
    std::ofstream(file) << "x";
    EXPECT_EQ(PrivateDirectoryStatus::NotADirectory, MakePrivateDirectory(file.c_str()));
    // A missing parent is a failure of the system call and is kept apart from a name that exists
    // but is no folder.
    EXPECT_EQ(PrivateDirectoryStatus::Failed, MakePrivateDirectory((m_dir + Sep() + "no" + Sep() + "such").c_str()));
    if (!posix) return;

    struct Case {
        const char* name;
        fs::perms rights;
        PrivateDirectoryStatus expected;
    } cases[] = {
        {"group-reads", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
         PrivateDirectoryStatus::OpenToOthers},
        {"all-write", fs::perms::all, PrivateDirectoryStatus::OpenToOthers},
        {"owner-only", fs::perms::owner_all, PrivateDirectoryStatus::Existing},
    };
    for (const Case& c : cases) {
        const std::string path = m_dir + Sep() + c.name;
        ASSERT_TRUE(MakeDirectory(path.c_str()));
        // Set after the directory is made, because the process's umask does not touch rights that
        // are changed explicitly.
        fs::permissions(path, c.rights);
        EXPECT_EQ(c.expected, MakePrivateDirectory(path.c_str())) << c.name;
    }
    // A link to a private directory is not one: it could lead anywhere.
    const std::string link = m_dir + Sep() + "link";
    // Leads to the folder that was accepted above as Existing, so the refusal can come from the
    // link alone.
    fs::create_directory_symlink(made, link);
    EXPECT_EQ(PrivateDirectoryStatus::NotADirectory, MakePrivateDirectory(link.c_str()));
}

TEST_F(PlatformFilesTest, OwnFilesOpenOnlyWhenThereAndNeverThroughALink)
{
    const bool posix = PathSeparator() == '/';
    const std::string mine = m_dir + Sep() + "mine";
    std::ofstream(mine, std::ios::binary) << "held";
    const std::string missing = m_dir + Sep() + "missing";
    const std::string link = m_dir + Sep() + "link";
    const std::string second = m_dir + Sep() + "second-name";
    const std::string other = m_dir + Sep() + "other";
    std::ofstream(other, std::ios::binary) << "someone's";
    // Gives other a second name within the folder. A file with two names could also be somebody
    // else's, so it must not open.
    fs::create_hard_link(other, second);
    if (posix) fs::create_symlink(other, link);
    struct Case {
        // A reference is enough, since the strings and m_dir outlive the table.
        const std::string& path;
        bool opens;
        bool posixOnly;
    } cases[] = {
        {mine, true, false},
        {missing, false, false},
        {link, false, true},
        {second, false, false},
        {m_dir, false, false}, // a folder
    };
    // Reading has to come first: the writing pass replaces "held", which the reading pass expects
    // to find.
    for (bool forWriting : {false, true}) {
        for (const Case& c : cases) {
            if (c.posixOnly && !posix) continue;
            std::FILE* file = OpenOwnFile(c.path.c_str(), forWriting);
            EXPECT_EQ(c.opens, file != nullptr) << c.path << (forWriting ? " for writing" : " for reading");
            if (file == nullptr) continue;
            EXPECT_FALSE(StreamInherited(file));
            if (forWriting) {
                std::fputs("new", file);
            } else {
                // Four bytes read into eight zeroed ones leave a terminator for the string
                // comparison.
                char text[8] = {};
                EXPECT_EQ(4u, std::fread(text, 1, sizeof text, file));
                EXPECT_STREQ("held", text);
            }
            std::fclose(file);
        }
    }
    // "new" is shorter than "held", so a file that was written without being emptied first would
    // read "newd".
    std::ifstream written(mine, std::ios::binary);
    EXPECT_EQ("new", std::string(std::istreambuf_iterator<char>(written), {})) << "emptied, then written";
    EXPECT_FALSE(fs::exists(missing)) << "never made";
    // One file stood behind both the symbolic and the hard link, so its unchanged text covers both
    // of them in both modes.
    std::ifstream untouched(other, std::ios::binary);
    EXPECT_EQ("someone's", std::string(std::istreambuf_iterator<char>(untouched), {}));
}

// What another user owns holds none of our mail and is none of our files,
// though the rights would let root write in it.
TEST_F(PlatformFilesTest, WhatAnotherUserOwnsIsNeverTheUsers)
{
    const std::string folder = testing_support::ForeignFolder();
    // An empty name means that no folder of another user is available here, and there is then
    // nothing to compare.
    if (folder.empty()) GTEST_SKIP() << testing_support::kNoForeignFolder;
    EXPECT_FALSE(IsPrivateFolder(folder.c_str()));
    EXPECT_EQ(PrivateDirectoryStatus::NotOwned, MakePrivateDirectory(folder.c_str()));
    const std::string file = testing_support::ForeignFile();
    // Reading is tried as well as writing: the owner decides, not what the caller means to do.
    for (bool forWriting : {false, true}) {
        std::FILE* opened = OpenOwnFile(file.c_str(), forWriting);
        EXPECT_EQ(nullptr, opened) << (forWriting ? "for writing" : "for reading");
        if (opened != nullptr) std::fclose(opened);
    }
    std::ifstream untouched(file, std::ios::binary);
    EXPECT_EQ("another user's mail\r\n", std::string(std::istreambuf_iterator<char>(untouched), {}));

    // Ours, beside it, passes: only the owner told them apart.
    const std::string mine = m_dir + Sep() + "mine";
    ASSERT_EQ(PrivateDirectoryStatus::Created, MakePrivateDirectory(mine.c_str()));
    EXPECT_TRUE(IsPrivateFolder(mine.c_str()));
}

TEST_F(PlatformFilesTest, FoldersOthersMayWriteCountUnlessSticky)
{
    // Read rights for others do not count, write rights for group or others do. The sticky bit
    // lifts that again, as it keeps users from deleting or renaming each other's entries.
    struct Case {
        const char* name;
        fs::perms rights;
        bool expected; // on POSIX; never on Windows
    } cases[] = {
        {"owner-only", fs::perms::owner_all, false},
        {"others-read", fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec, false},
        {"group-writes", fs::perms::owner_all | fs::perms::group_all, true},
        {"all-write", fs::perms::all, true},
        {"all-write-sticky", fs::perms::all | fs::perms::sticky_bit, false},
    };
    const bool posix = PathSeparator() == '/';
    for (const Case& c : cases) {
        const std::string path = m_dir + Sep() + c.name;
        ASSERT_TRUE(MakeDirectory(path.c_str()));
        fs::permissions(path, c.rights);
        // On Windows the first operand is false, so each case expects false there.
        EXPECT_EQ(posix && c.expected, WritableByOthersWithoutSticky(path.c_str())) << c.name;
    }
    EXPECT_FALSE(WritableByOthersWithoutSticky((m_dir + Sep() + "missing").c_str()));
}

TEST_F(PlatformFilesTest, UniquePrivateDirectoriesGetNewNames)
{
    std::string first;
    std::string second;
    // The first argument is the beginning of the full path, not a folder: the unique part is added
    // right behind "fresh-".
    ASSERT_TRUE(MakeUniquePrivateDirectory(m_dir + Sep() + "fresh-", &first));
    ASSERT_TRUE(MakeUniquePrivateDirectory(m_dir + Sep() + "fresh-", &second));
    EXPECT_NE(first, second);
    EXPECT_EQ(0u, first.find(m_dir + Sep() + "fresh-")) << first;
    EXPECT_TRUE(fs::is_directory(first));
    if (PathSeparator() == '/') {
        EXPECT_EQ(fs::perms::owner_all, fs::status(first).permissions() & fs::perms::all);
    }
    EXPECT_TRUE(RemoveEmptyDirectory(first.c_str()));
    EXPECT_FALSE(fs::exists(first));
    // One file inside is enough for the removal to be refused.
    std::ofstream(second + Sep() + "inside") << "x";
    EXPECT_FALSE(RemoveEmptyDirectory(second.c_str())) << "only an empty folder goes";
}

TEST_F(PlatformFilesTest, ListFilesNamesThePlainFilesOnly)
{
    // Starts with a stale entry, to show that the list is replaced and not added to.
    std::vector<std::string> names = {"left"};
    ASSERT_TRUE(ListFiles(m_dir.c_str(), &names));
    EXPECT_TRUE(names.empty());

    for (const char* name : {"tpx1A2B.tmp", "notes.txt", "TPXFFFF.TMP"}) std::ofstream(m_dir + Sep() + name) << "x";
    // Named like a temp file but a directory, so a listing that went by name alone would include
    // it.
    ASSERT_TRUE(MakeDirectory((m_dir + Sep() + "tpxdir.tmp").c_str()));
    ASSERT_TRUE(ListFiles(m_dir.c_str(), &names));
    // The order of a directory listing is not fixed. Sorted by byte value, 'T' comes before 'n'
    // and 'n' before 't'.
    std::sort(names.begin(), names.end());
    EXPECT_EQ((std::vector<std::string>{"TPXFFFF.TMP", "notes.txt", "tpx1A2B.tmp"}), names);

    EXPECT_FALSE(ListFiles((m_dir + Sep() + "missing").c_str(), &names));
}

TEST_F(PlatformFilesTest, AFileLockIsHeldByOneOwnerAtATime)
{
    // Two FileLock objects in one process stand for two owners, so the lock has to exclude within
    // a process too.
    const std::string path = m_dir + Sep() + "owner.lock";
    FileLock first;
    FileLock second;
    ASSERT_TRUE(first.TryAcquire(path.c_str())) << LastErrorCode();
    EXPECT_TRUE(first.Held());
    EXPECT_FALSE(second.TryAcquire(path.c_str()));
    EXPECT_FALSE(second.Held());
    first.Release();
    EXPECT_FALSE(first.Held());
    EXPECT_TRUE(second.TryAcquire(path.c_str()));
}

TEST_F(PlatformFilesTest, AFileLockMayBeSharedButHeldAloneOnlyWithoutSharers)
{
    const std::string path = m_dir + Sep() + "shared.lock";
    FileLock first;
    FileLock second;
    // The second argument chooses the kind of lock: false shares it, true asks to hold it alone.
    ASSERT_TRUE(first.TryAcquire(path.c_str(), false)) << LastErrorCode();
    ASSERT_TRUE(second.TryAcquire(path.c_str(), false)) << LastErrorCode();
    FileLock third;
    EXPECT_FALSE(third.TryAcquire(path.c_str(), true)) << "alone while two share it";
    // The change is refused because second still shares the lock; it goes through once second has
    // released it.
    EXPECT_FALSE(first.TryChange(true));
    EXPECT_TRUE(first.Held()) << "a refused change keeps the shared lock";
    EXPECT_FALSE(first.HeldAlone());
    second.Release();
    EXPECT_TRUE(first.TryChange(true));
    EXPECT_TRUE(first.HeldAlone());
    EXPECT_FALSE(third.TryAcquire(path.c_str(), false)) << "shared while one holds it alone";
    // Going back to shared needs no release in between, and it lets third in, which was refused a
    // moment before.
    EXPECT_TRUE(first.TryChange(false));
    EXPECT_TRUE(third.TryAcquire(path.c_str(), false));
}

TEST(PlatformUserNameTagTest, IsAPlainNonEmptyNamePart)
{
    const std::string tag = UserNameTag();
    ASSERT_FALSE(tag.empty());
    for (char c : tag) {
        // These characters include no path separator and no space, so the tag can be put into a
        // file name as it is.
        EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.') << tag;
    }
}

} // namespace
