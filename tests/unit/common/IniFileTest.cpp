/*
 * Checks the ini file store: how Open joins a key's folder and file name into a path, how values
 * are read with defaults and written back, and which calls raise or just decline. Open succeeds
 * without the file being there; reads and writes then use the path and section it kept, and raise
 * code 160 when nothing is open. Errors arrive as pointers to exceptions, which RaisedCode
 * catches, deletes and turns into a code. The fixture writes one file with two sections and opens
 * the first.
 */
#include "Common/srclib/RiVevo_IniFile.h"

#include <gtest/gtest.h>

#include "platform/Files.h"
#include "tests/unit/common/TestFolder.h"

namespace {

using VaDadavu::Storage::IniFile;
using VaDadavu::Storage::Key;

const std::string S(1, platform::PathSeparator());

// Runs an operation that must raise a storage exception and returns its code.
template <typename F>
int RaisedCode(F operation)
{
    // The exception is thrown as a pointer, so whoever catches it must delete it, after reading
    // the code. An exception of another type passes through.
    try {
        operation();
    } catch (VaDadavu::Storage::Exception* e) {
        const int code = e->Code();
        EXPECT_EQ(e->Source(), "..\\..\\..\\Common\\srclib\\RiVevo_IniFile");
        delete e;
        return code;
    }
    // Reached only when the operation returned normally. The failure is recorded here because a
    // caller that merely expects a code other than 0 would accept -1.
    ADD_FAILURE() << "no storage exception";
    return -1;
}

TEST(IniFileOpen, BuildsThePathFromFolderAndFile)
{
    // These strings must outlive the table below, which keeps pointers into them. A separator is
    // added only where the folder lacks one, and a null file leaves the folder with its separator.
    const std::string folder = "base" + S + "Proxy";
    const std::string folderWithSeparator = folder + S;
    const struct {
        const char* folder;
        const char* file;
        std::string path;
    } cases[] = {
        {folder.c_str(), "DoDarar.ini", folder + S + "DoDarar.ini"},
        {folderWithSeparator.c_str(), "DoDarar.ini", folder + S + "DoDarar.ini"},
        {nullptr, "DoDarar.ini", "DoDarar.ini"},
        {folder.c_str(), nullptr, folder + S},
    };
    for (const auto& c : cases) {
        IniFile ini;
        EXPECT_TRUE(ini.Open(Key(1, c.folder, c.file), "InteractiveSession"));
        EXPECT_EQ(ini.Path(), c.path);
        EXPECT_EQ(ini.Section(), "InteractiveSession");
    }
}

TEST(IniFileOpen, RaisesCode160ForAnEmptyPathOrSection)
{
    IniFile ini;
    EXPECT_EQ(RaisedCode([&] { ini.Open(Key(1, "folder", "f.ini"), ""); }), 160);
    EXPECT_EQ(RaisedCode([&] { ini.Open(Key(1, "folder", "f.ini"), nullptr); }), 160);
    EXPECT_EQ(RaisedCode([&] { ini.Open(Key(1, nullptr, nullptr), "S"); }), 160);
    // Create raises even with a complete key and section.
    EXPECT_EQ(RaisedCode([&] { ini.Create(Key(1, "folder", "f.ini"), "S"); }), 160);
    // Nothing open: reads and writes raise as well.
    EXPECT_EQ(RaisedCode([&] { ini.GetString("Enable", "d"); }), 160);
    EXPECT_EQ(RaisedCode([&] { ini.GetInteger("Enable", 1); }), 160);
    EXPECT_EQ(RaisedCode([&] { ini.Flush(); }), 160);
}

class IniFileRead : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Enable stands in both sections, as 1 and as 7, so a read that strayed out of the open
        // section would show.
        const std::string longValue(300, 'v');
        m_folder.Write("DoDarar.ini", "[InteractiveSession]\r\n"
                                      "Enable=1\r\n"
                                      "Level=273\r\n"
                                      "Word=abc\r\n"
                                      "Mixed=12abc\r\n"
                                      "Long=" + longValue + "\r\n"
                                      "Exact=" + std::string(255, 'e') + "\r\n"
                                      "[Other]\r\n"
                                      "Enable=7\r\n");
        m_ini.Open(Key(1, m_folder.Path().c_str(), "DoDarar.ini"), "InteractiveSession");
    }

    TestFolder m_folder{"ini"};
    IniFile m_ini;
};

TEST_F(IniFileRead, IntegersAsTheProfileCallsReadThem)
{
    const struct {
        const char* name;
        std::uint32_t defaultValue, expected;
    } cases[] = {
        {"Enable", 0, 1},
        {"Level", 256, 273},
        {"Word", 5, 0},    // text that does not begin with a digit
        {"Mixed", 5, 12},
        {"Missing", 256, 256},
    };
    // As with the Win32 profile calls, the default counts only when the key is missing: Word
    // yields 0 and not 5, and 12abc yields its leading 12.
    for (const auto& c : cases) EXPECT_EQ(m_ini.GetInteger(c.name, c.defaultValue), c.expected) << c.name;
}

TEST_F(IniFileRead, StringsWholeWhateverTheirLength)
{
    EXPECT_EQ(m_ini.GetString("Word", "d"), "abc");
    EXPECT_EQ(m_ini.GetString("Long", "d"), std::string(300, 'v'));
    EXPECT_EQ(m_ini.GetString("Exact", "d"), std::string(255, 'e'));
    EXPECT_EQ(m_ini.GetString("Missing", "c:\\temp\\"), "c:\\temp\\");
    EXPECT_EQ(m_ini.GetString("Missing", nullptr), "");
    EXPECT_EQ(RaisedCode([&] { m_ini.GetString("", "d"); }), 160);
    EXPECT_EQ(RaisedCode([&] { m_ini.GetInteger(nullptr, 1); }), 160);
}

TEST_F(IniFileRead, MissingSectionOrFileGivesTheDefaults)
{
    IniFile section;
    section.Open(Key(1, m_folder.Path().c_str(), "DoDarar.ini"), "ServiceSession");
    EXPECT_EQ(section.GetInteger("Enable", 0), 0u);
    EXPECT_EQ(section.GetString("LogFile", "DoDarar"), "DoDarar");

    IniFile file;
    file.Open(Key(1, m_folder.Path().c_str(), "Nothing.ini"), "InteractiveSession");
    EXPECT_EQ(file.GetInteger("Level", 256), 256u);
    EXPECT_EQ(file.GetString("LogPrefix", "LUM_"), "LUM_");
}

TEST_F(IniFileRead, TryVariantsReadNothing)
{
    // Word and Level are in the file, yet the Try calls give back the default or false and leave
    // error at 1234.
    std::int32_t error = 1234;
    EXPECT_EQ(m_ini.TryGetString("Word", "default", &error), "default");
    EXPECT_EQ(m_ini.TryGetInteger("Level", 9, &error), 9u);
    std::vector<unsigned char> data;
    EXPECT_FALSE(m_ini.TryGetBinary("Word", data, &error));
    EXPECT_EQ(error, 1234);
    EXPECT_FALSE(m_ini.OpenForWrite(Key(1, "f", "g"), "S"));
    std::vector<std::string> names;
    EXPECT_FALSE(m_ini.EnumerateKeys(names));
}

TEST_F(IniFileRead, CloseForgetsPathAndSection)
{
    const bool noFlush = false;
    EXPECT_TRUE(m_ini.Close(&noFlush));
    EXPECT_TRUE(m_ini.Path().empty());
    EXPECT_TRUE(m_ini.Section().empty());
    // Enable is still in the file, so it is the closed state that makes the read raise.
    EXPECT_EQ(RaisedCode([&] { m_ini.GetInteger("Enable", 0); }), 160);
}

TEST(IniFileWrite, WrittenValuesReadBack)
{
    TestFolder folder("ini-write");
    IniFile ini;
    ini.Open(Key(1, folder.Path().c_str(), "new.ini"), "InteractiveSession");
    // The largest unsigned 32-bit value is accepted; the later 273 replaces it under the same key.
    EXPECT_TRUE(ini.SetInteger("Level", 4294967295u));
    EXPECT_TRUE(ini.SetString("LogFolder", "some folder"));
    EXPECT_TRUE(ini.SetInteger("Level", 273));
    EXPECT_EQ(ini.GetInteger("Level", 0), 273u);
    EXPECT_EQ(ini.GetString("LogFolder", ""), "some folder");

    IniFile missing;
    const std::string missingFolder = folder.Path() + "no" + S + "such";
    // Opening works although the folder does not exist; it is the write that raises, and its code
    // need only differ from 0.
    missing.Open(Key(1, missingFolder.c_str(), "x.ini"), "S");
    EXPECT_NE(RaisedCode([&] { missing.SetString("k", "v"); }), 0);
}

} // namespace
