/*
 * Checks how the debug settings are read from an ini file into a narrow record, cut to their field
 * sizes and widened to UTF-16, and how the process finds out whether it runs as a service. The
 * fixture writes the ini file anew for each read and keeps the result in m_record, which the tests
 * compare field by field. The session checks ask the platform itself, so what they expect depends
 * on whether it belongs to the NT family.
 */
#include "Common/srclib/DebugConfig.h"

#include <cstring>
#include <gtest/gtest.h>

#include "Common/srclib/RiVevo_IniFile.h"
#include "platform/OsVersion.h"
#include "tests/unit/common/TestFolder.h"

namespace {

using VaDadavu::NarrowDebugConfig;
using VaDadavu::WideDebugConfig;

// A failed version query counts as not NT. The size is filled in before the call, as the Win32
// version structures require.
bool IsNtFamily()
{
    platform::OsVersionInfo info{};
    info.size = sizeof(info);
    return platform::GetOsVersion(&info) && info.platformId == platform::kPlatformWin32Nt;
}

class ReadDebugConfigTest : public ::testing::Test {
protected:
    bool Read(const std::string& ini, std::int32_t kind = 1)
    {
        m_folder.Write("DoDarar.ini", ini);
        // The fixture leaves m_record uninitialised, so it is zeroed here; no field can then carry
        // a value from stale memory or from an earlier Read.
        std::memset(&m_record, 0, sizeof(m_record));
        return VaDadavu::ReadDebugConfig(VaDadavu::Storage::Key(kind, m_folder.Path().c_str(), "DoDarar.ini"),
                                         m_record, "VedaDiz3");
    }

    TestFolder m_folder{"dbgcfg"};
    NarrowDebugConfig m_record;
};

TEST_F(ReadDebugConfigTest, WithoutTheSectionEverySettingHasItsDefault)
{
    ASSERT_TRUE(Read("[Elsewhere]\r\nEnable=1\r\n"));
    EXPECT_EQ(m_record.Enable, 0);
    EXPECT_EQ(m_record.Level, 256);
    EXPECT_EQ(m_record.LogProcess, 0u);
    EXPECT_EQ(m_record.LogUnitType, 0u);
    EXPECT_STREQ(m_record.LogFolder, "c:\\temp\\");
    EXPECT_STREQ(m_record.LogPrefix, "LUM_");
    EXPECT_STREQ(m_record.LogFile, "DoDarar");
    EXPECT_STREQ(m_record.LogExtension, "log");
    EXPECT_EQ(m_record.Robust, 0);
    EXPECT_EQ(m_record.Debugger, 0);
    EXPECT_STREQ(m_record.ModuleName, "VedaDiz3");
    // The ini text holds no time and Read zeroed the record, so a year other than 0 was put there
    // by ReadDebugConfig.
    EXPECT_NE(m_record.Time.year, 0);
}

TEST_F(ReadDebugConfigTest, ReadsTheInteractiveSectionWhenNoServiceIsSeen)
{
    ASSERT_TRUE(Read("[ServiceSession]\nEnable=1\nLevel=1\n"
                     "[InteractiveSession]\nEnable=5\nLevel=273\nLogProcess=3\nLogUnitType=2\n"
                     "LogFolder=/var/x/\nLogPrefix=P_\nLogFile=F\nLogExtension=txt\nRobust=9\nDebugger=1\n"));
    bool service = true;
    VaDadavu::IsServiceSession(service);
    ASSERT_FALSE(service) << "these tests do not run as a service";
    EXPECT_EQ(m_record.ServiceSession, 0);
    EXPECT_EQ(m_record.Enable, 1) << "any value but 0 is stored as 1";
    // This tells the sections apart: the service section has Level=1, while Enable would be stored
    // as 1 from either.
    EXPECT_EQ(m_record.Level, 273);
    EXPECT_EQ(m_record.LogProcess, 3u);
    EXPECT_EQ(m_record.LogUnitType, 2u);
    EXPECT_STREQ(m_record.LogFolder, "/var/x/");
    EXPECT_STREQ(m_record.LogPrefix, "P_");
    EXPECT_STREQ(m_record.LogFile, "F");
    EXPECT_STREQ(m_record.LogExtension, "txt");
    EXPECT_EQ(m_record.Robust, 1);
    EXPECT_EQ(m_record.Debugger, 1);
}

TEST_F(ReadDebugConfigTest, LongStringsAreCutToTheirFields)
{
    const std::string folder(300, 'f');
    ASSERT_TRUE(Read("[InteractiveSession]\r\nLogFolder=" + folder + "\r\nLogFile=" + std::string(400, 'n') + "\r\n"));
    EXPECT_EQ(std::string(m_record.LogFolder), folder.substr(0, 259));
    EXPECT_EQ(std::strlen(m_record.LogFile), 255u);

    WideDebugConfig wide;
    // Filled with a non-zero pattern, so the terminators checked below must have been written by
    // WidenDebugConfig.
    std::memset(&wide, 0xAA, sizeof(wide));
    VaDadavu::WidenDebugConfig(m_record, wide);
    EXPECT_EQ(std::u16string(wide.LogFolder), std::u16string(259, u'f'));
    EXPECT_EQ(std::u16string(wide.LogFile), std::u16string(255, u'n'));
    EXPECT_EQ(std::u16string(wide.ModuleName), u"VedaDiz3");
    EXPECT_EQ(std::u16string(wide.LogExtension), u"log");
    EXPECT_EQ(wide.LogFolder[259], 0);
    EXPECT_EQ(wide.ModuleName[31], 0);
    EXPECT_EQ(std::memcmp(&wide, &m_record, 36), 0) << "the first 36 bytes are copied as they are";
}

TEST_F(ReadDebugConfigTest, OnlyIniKeysNameAConfiguration)
{
    // Kind 1, which the other tests use, is left out; the file is written each time, so the kind
    // alone causes the refusal.
    for (std::int32_t kind : {0, 2, 3, 4}) EXPECT_FALSE(Read("[InteractiveSession]\nEnable=1\n", kind)) << kind;
}

TEST(CopyCut, CutsToTheFieldLessOneByte)
{
    const struct {
        const char* text;
        std::size_t size;
        const char* expected;
    } cases[] = {
        {"VedaDiz3", 32, "VedaDiz3"},
        {"abcdef", 4, "abc"},
        {"abc", 4, "abc"},
        {"", 4, ""},
        {nullptr, 4, ""},
    };
    for (const auto& c : cases) {
        char field[32];
        // With the field full of 'x', a last byte of 0 must come from CopyCut. For size 4,
        // "abcdef" keeps three characters and the 0 goes to index 3.
        std::memset(field, 'x', sizeof(field));
        VaDadavu::CopyCut(field, c.size, c.text);
        EXPECT_STREQ(field, c.expected);
        EXPECT_EQ(field[c.size - 1], '\0');
    }
}

TEST(IsServiceSession, DecidesOnlyOnTheNtFamily)
{
    // The three outputs start with values that the branch for other platforms does not expect
    // (true, 0, true), so a function that left its output alone would be caught there.
    bool service = true;
    const bool decided = VaDadavu::IsServiceSession(service);
    std::uint32_t session = 0;
    const bool sessionKnown = VaDadavu::QuerySessionId(session);
    bool member = true;
    const bool memberKnown = VaDadavu::IsLocalSystemMember(member);
    if (IsNtFamily()) {
        // Bound at run time from kernel32.dll and advapi32.dll.
        EXPECT_TRUE(decided);
        ASSERT_TRUE(sessionKnown);
        EXPECT_EQ(service, session == 0);
        EXPECT_TRUE(memberKnown);
    } else {
        // No decision: the interactive section is read.
        EXPECT_FALSE(decided);
        EXPECT_FALSE(service);
        EXPECT_FALSE(sessionKnown);
        EXPECT_EQ(session, 0xFFFFFFFFu);
        EXPECT_FALSE(memberKnown);
        EXPECT_FALSE(member);
    }
}

} // namespace
