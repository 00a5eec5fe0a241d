/*
 * Checks INI-style look-ups and changes against real files in temporary folders. The read fixture
 * writes one table of lines with the line end given as the test parameter, then compares what
 * ProfileString and ProfileInt return, so CR LF and LF files must read alike. The remaining tests
 * build their own files, and those that change entries look at the result through fresh look-ups
 * or the raw bytes. Each test has its own folder, so no file carries over from one to the next.
 */
#include "platform/Profile.h"

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Threads.h"

namespace {

// A temporary directory that lives as long as the object. The process id keeps test programs
// running side by side apart, and the counter keeps folders within one process apart.
class Folder {
public:
    Folder()
    {
        static std::atomic<unsigned> counter{0};
        m_path = std::filesystem::temp_directory_path() /
                 ("profile-" + std::to_string(platform::CurrentProcessId()) + "-" + std::to_string(counter++));
        std::filesystem::create_directories(m_path);
    }
    ~Folder()
    {
        // The error_code overload reports a failed removal instead of throwing, since an exception
        // leaving a destructor would end the program.
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    std::string File(const std::string& name) const { return (m_path / name).string(); }

private:
    std::filesystem::path m_path;
};

void WriteFile(const std::string& path, const std::string& bytes)
{
    // Binary mode keeps the line ends as given; text mode on Windows would turn LF into CR LF. The
    // temporary stream closes at the end of the statement, so the bytes are there for the next
    // reader.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The same file with either line end.
std::string WithLineEnds(const std::vector<std::string>& lines, const std::string& eol)
{
    std::string text;
    for (const std::string& line : lines) text += line + eol;
    return text;
}

// Blanks around names, values and the header "[ T ]" are deliberate, as are the key before any
// section, the commented-out ";x=1" and the "n" without '='. The expected values and the key list
// below depend on this content and its order.
const std::vector<std::string> kLines = {
    "pre=1",       "[S]",         "a=42",        "b= -5 ",      "c=0x10",
    "d=12abc",     "e=abc",       "f=",          "g=  \"quoted\"  ", "h=\"half",
    "i=+7",        "j=007",       "k=4294967295", "l=99999999999", "  M  =  spaced value  ",
    ";x=1",        "n",           "o=a=b",       "p=' q '",     "k7=0b101",
    "k8=0o17",     "k9=-0x10",    "k10=1 2",     "k4=\"\"",     "",
    "[ T ]",       "z=1",
};

// The parameter is the line end. A new fixture is built for every test, so each one reads a
// freshly written file.
class ProfileRead : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override { WriteFile(m_path, WithLineEnds(kLines, GetParam())); }

    std::string String(const char* section, const char* key, const char* defaultValue = "  def  ",
                       unsigned long size = 64, unsigned long* length = nullptr)
    {
        // The result is built from the returned length, not up to a NUL, so a count that is too
        // large brings NULs or the 'X' filling into the comparison.
        std::vector<char> buffer(size + 1, 'X');
        const unsigned long n = platform::ProfileString(section, key, defaultValue, buffer.data(), size, m_path.c_str());
        if (length) *length = n;
        return std::string(buffer.data(), n);
    }

    // Must stay declared before m_path, whose initializer calls it.
    Folder m_folder;
    const std::string m_path = m_folder.File("t.ini");
};

TEST_P(ProfileRead, StringValues)
{
    // Looked up in "s" although the file says "[S]", and "m" finds "M": names match without regard
    // to case. A matching pair of quotes is taken off, keeping the blanks inside, as in p; the
    // lone quote of h stays.
    const struct {
        const char* key;
        const char* value;
    } cases[] = {
        {"a", "42"},      {"b", "-5"},          {"c", "0x10"}, {"d", "12abc"}, {"e", "abc"},
        {"f", ""},        {"g", "quoted"},      {"h", "\"half"}, {"m", "spaced value"}, {"M", "spaced value"},
        {"o", "a=b"},     {"p", " q "},         {"k4", ""},
        // A commented-out key, a line without '=' and a missing key: the default without its trailing blanks.
        {"x", "  def"}, {"n", "  def"}, {"missing", "  def"},
    };
    for (const auto& c : cases) {
        unsigned long length = 0;
        EXPECT_EQ(String("s", c.key, "  def  ", 64, &length), c.value) << c.key;
        EXPECT_EQ(length, std::strlen(c.value)) << c.key;
    }
    EXPECT_EQ(String("", "pre"), "1") << "lines before the first section";
    EXPECT_EQ(String("T", "z"), "1");
    // A null default acts as an empty one.
    EXPECT_EQ(String("S", "zz", nullptr), "");
}

TEST_P(ProfileRead, IntegerValues)
{
    // Digits are read up to the first character that does not fit, so "12abc" gives 12 and "abc"
    // gives 0, while an empty value, even one written as "", gives the default 77. Negative
    // numbers wrap to unsigned, and 99999999999 keeps its low 32 bits: 99999999999 - 23 *
    // 4294967296 = 1215752191.
    const struct {
        const char* key;
        unsigned value;
    } cases[] = {
        {"a", 42},       {"b", 0u - 5u},     {"c", 16},     {"d", 12},    {"e", 0},
        {"f", 77},       {"g", 0},           {"h", 0},      {"i", 7},     {"j", 7},
        {"k", 4294967295u}, {"l", 1215752191u}, {"k7", 5}, {"k8", 15},   {"k9", 0u - 16u},
        {"k10", 1},      {"k4", 77},         {"x", 77},     {"n", 77},    {"missing", 77},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::ProfileInt("S", c.key, 77, m_path.c_str()), c.value) << c.key;
}

TEST_P(ProfileRead, CutToTheBuffer)
{
    unsigned long length = 0;
    // Eight bytes hold seven characters and the NUL, and the blank at the cut is kept. With a size
    // of 1 there is room for the NUL alone.
    EXPECT_EQ(String("S", "M", nullptr, 8, &length), "spaced ");
    EXPECT_EQ(length, 7u);
    EXPECT_EQ(String("S", "M", nullptr, 1, &length), "");
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(String("S", "zz", "defaultlong", 8, &length), "default");
    EXPECT_EQ(length, 7u);
}

TEST_P(ProfileRead, ListsSectionsAndKeys)
{
    std::vector<char> buffer(200, 'X');
    unsigned long n = platform::ProfileString(nullptr, nullptr, "", buffer.data(), 200, m_path.c_str());
    // The count takes in the NUL after each name but not the one that closes the list, hence n + 1
    // to see it: 4 + 1 = 5 bytes. The lines before the first section add no name.
    EXPECT_EQ(std::string(buffer.data(), n + 1), std::string("S\0T\0\0", 5));

    n = platform::ProfileString("s", nullptr, "", buffer.data(), 200, m_path.c_str());
    EXPECT_EQ(std::string(buffer.data(), n), std::string("a\0b\0c\0d\0e\0f\0g\0h\0i\0j\0k\0l\0M\0o\0p\0k7\0k8\0k9\0k10\0k4\0", 46));

    // Cut: the last name is cut and followed by two NULs.
    n = platform::ProfileString("S", nullptr, "", buffer.data(), 10, m_path.c_str());
    // A cut list returns the size less 2, where a cut value returns the size less 1. The buffer
    // still holds the full list, with 'e' at index 8, so the NUL found there was written by this
    // call.
    EXPECT_EQ(n, 8u);
    EXPECT_EQ(std::string(buffer.data(), 10), std::string("a\0b\0c\0d\0\0\0", 10));
}

INSTANTIATE_TEST_SUITE_P(LineEnds, ProfileRead, ::testing::Values("\r\n", "\n"),
                         [](const ::testing::TestParamInfo<const char*>& p) {
                             // Test names may hold only letters, digits and underscores, so the
                             // line end itself cannot serve as one.
                             return std::string(p.param[0] == '\r' ? "CrLf" : "Lf");
                         });

TEST(Profile, MissingFileGivesTheDefaults)
{
    Folder folder;
    const std::string path = folder.File("none.ini");
    char buffer[16];
    EXPECT_EQ(platform::ProfileString("S", "a", "d", buffer, sizeof(buffer), path.c_str()), 1u);
    EXPECT_STREQ(buffer, "d");
    EXPECT_EQ(platform::ProfileInt("S", "a", -3, path.c_str()), 0u - 3u);
}

TEST(Profile, ByteOrderMarkIsNotPartOfTheFirstSection)
{
    Folder folder;
    const std::string path = folder.File("bom.ini");
    // If the mark counted as part of the line, "[S]" would not be seen as a header and the look-up
    // would give "d". Both answers have length 1, so the text decides.
    WriteFile(path, "\xEF\xBB\xBF[S]\r\nk=v\r\n");
    char buffer[16];
    EXPECT_EQ(platform::ProfileString("S", "k", "d", buffer, sizeof(buffer), path.c_str()), 1u);
    EXPECT_STREQ(buffer, "v");
}

// "(none)" tells a missing key from one with an empty value.
std::string Read(const std::string& path, const char* section, const char* key)
{
    char buffer[64];
    platform::ProfileString(section, key, "(none)", buffer, sizeof(buffer), path.c_str());
    return buffer;
}

// A look-up on POSIX reads the first MiB and no more: a huge file costs
// neither seconds nor gigabytes. Windows reads the file as it always has.
TEST(Profile, LookUpsReadOnlyTheFirstMiB)
{
    if (platform::PathSeparator() == '\\') GTEST_SKIP() << "the bound is the POSIX port's";
    constexpr std::size_t kMiB = 1024 * 1024;
    Folder folder;
    const std::string path = folder.File("huge.ini");
    const std::string head = "[S]\nbefore=1\n";
    // "straddles" begins before the bound and ends after it.
    const std::string filler(kMiB - head.size() - 4, '\n');
    // The filler ends 4 bytes short of the bound, so "stra" lies inside it and "ddles=12345"
    // outside. The cut line has no '=' and must not show up as a key.
    const std::string tail = "straddles=12345\nafter=2\n";
    WriteFile(path, head + filler + tail);

    // Capturing starts before the first look-up, because the note is expected just once for all
    // five.
    testing::internal::CaptureStderr();
    struct Case {
        const char* key;
        const char* expected;
    } cases[] = {
        {"before", "1"},
        {"straddles", "(none)"},
        {"after", "(none)"},
    };
    for (const Case& c : cases) EXPECT_EQ(Read(path, "S", c.key), c.expected) << c.key;
    EXPECT_EQ(platform::ProfileInt("S", "after", 7, path.c_str()), 7u);
    char keys[64];
    const unsigned long listed = platform::ProfileString("S", nullptr, "", keys, sizeof(keys), path.c_str());
    EXPECT_EQ(std::string(keys, listed), std::string("before\0", 7));
    const std::string said = testing::internal::GetCapturedStderr();
    const std::string note = path + ": only the first 1 MiB is read\n";
    EXPECT_EQ(said, note) << "said once, however many look-ups";

    // A change keeps the whole file.
    ASSERT_TRUE(platform::WriteProfileEntry("S", "before", "3", path.c_str()));
    // Everything past the bound must survive byte for byte, so a change cannot be built on the
    // shortened read.
    EXPECT_EQ(ReadFile(path), "[S]\nbefore=3\n" + filler + tail);
}

TEST(ProfileWrite, SetsReplacesAndDeletes)
{
    Folder folder;
    const std::string path = folder.File("w.ini");
    EXPECT_TRUE(platform::WriteProfileEntry("Sec", "k1", "v1", path.c_str()));
    EXPECT_TRUE(platform::WriteProfileEntry("Sec", "k2", "v2", path.c_str()));
    EXPECT_TRUE(platform::WriteProfileEntry("Other", "k", "x", path.c_str()));
    // Differs in case from the entry above and must replace it, not add a second one.
    EXPECT_TRUE(platform::WriteProfileEntry("sec", "K1", "new", path.c_str()));
    EXPECT_EQ(Read(path, "Sec", "k1"), "new");
    EXPECT_EQ(Read(path, "Sec", "k2"), "v2");
    EXPECT_EQ(Read(path, "Other", "k"), "x");

    // A null value deletes the key; a null key, further down, deletes the whole section with its
    // header.
    EXPECT_TRUE(platform::WriteProfileEntry("Sec", "k2", nullptr, path.c_str()));
    EXPECT_EQ(Read(path, "Sec", "k2"), "(none)");
    EXPECT_EQ(Read(path, "Sec", "k1"), "new");

    EXPECT_TRUE(platform::WriteProfileEntry("Sec", "k3", "", path.c_str()));
    EXPECT_EQ(platform::ProfileInt("Sec", "k3", 5, path.c_str()), 5u);

    EXPECT_TRUE(platform::WriteProfileEntry("Other", nullptr, nullptr, path.c_str()));
    EXPECT_EQ(Read(path, "Other", "k"), "(none)");
    char list[64];
    const unsigned long n = platform::ProfileString(nullptr, nullptr, "", list, sizeof(list), path.c_str());
    // "Sec" keeps the spelling it was created with, although a later write said "sec".
    EXPECT_EQ(std::string(list, n), std::string("Sec\0", 4));
}

TEST(ProfileWrite, KeepsWindowsLineEndsAndTheRestOfTheFile)
{
    Folder folder;
    const std::string path = folder.File("crlf.ini");
    WriteFile(path, "[S]\r\nk=1\r\n\r\n[T]\r\nt=2\r\n");
    // Adds a line to a section that is followed by a blank line and another section; the loop
    // below checks that added lines end in CR LF too.
    EXPECT_TRUE(platform::WriteProfileEntry("S", "new", "n", path.c_str()));
    EXPECT_TRUE(platform::WriteProfileEntry("T", "k", "x", path.c_str()));
    EXPECT_EQ(Read(path, "S", "k"), "1");
    EXPECT_EQ(Read(path, "S", "new"), "n");
    EXPECT_EQ(Read(path, "T", "t"), "2");
    EXPECT_EQ(Read(path, "T", "k"), "x");
    const std::string text = ReadFile(path);
    for (std::size_t i = 0; i < text.size(); ++i)
        if (text[i] == '\n') {
            EXPECT_TRUE(i > 0 && text[i - 1] == '\r') << "bare LF at " << i;
        }
}

TEST(ProfileWrite, Failures)
{
    Folder folder;
    const std::string missingFolder = folder.File("no") + platform::PathSeparator() + "x.ini";
    // Cleared first, so that a code left by an earlier call cannot satisfy the check below.
    platform::SetLastErrorCode(0);
    EXPECT_FALSE(platform::WriteProfileEntry("S", "k", "v", missingFolder.c_str()));
    EXPECT_NE(platform::LastErrorCode(), 0u);
    EXPECT_FALSE(platform::WriteProfileEntry(nullptr, "k", "v", folder.File("a.ini").c_str()));

    // Deleting from a file that is not there succeeds and creates nothing.
    const std::string absent = folder.File("absent.ini");
    EXPECT_TRUE(platform::WriteProfileEntry("S", "k", nullptr, absent.c_str()));
    EXPECT_TRUE(platform::WriteProfileEntry("S", nullptr, nullptr, absent.c_str()));
    EXPECT_FALSE(platform::PathExists(absent.c_str()));
}

} // namespace
