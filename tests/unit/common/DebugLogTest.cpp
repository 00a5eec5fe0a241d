/*
 * Checks what the debug log promises: the layout of a line, how level and mask decide what is
 * admitted, when the switches are read again, and how a trace library is bound, refused or let go.
 * The plain tests call the static line builders directly. The fixture tests run a DebugLog against
 * a stub library whose one state record both steers its answers and counts the calls. Their usual
 * order is UseSwitchRefresh if needed, then Prepare, then Initialize, then Trace, because Prepare
 * fills m_stub and writes the configuration that Initialize is pointed to.
 */
#include "Common/srclib/DebugLog.h"

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "tests/unit/common/LogFixture.h"

namespace {

using VaDadavu::DebugLog;

// The expected stamp is 05/03/2024 07:08:09.012, so the day is the fourth value, 5, and the third
// value, 2, shows up nowhere. Day, month, hour, minute and second all differ, so two swapped
// fields would be noticed.
const platform::SystemTime kTime = {2024, 3, 2, 5, 7, 8, 9, 12};

TEST(DebugLogLine, LayoutAndTags)
{
    // A tag belongs to one exact level, not to a bit: 273 is 256 + 16 + 1, yet it gets the unknown
    // tag just as 0 and 2 do.
    const struct {
        int level;
        const char* tag;
    } cases[] = {{1, ".w."}, {16, "@@@"}, {256, "!!!"}, {2, "???"}, {0, "???"}, {273, "???"}};
    for (const auto& c : cases) {
        std::string line;
        // The two ids cover both widths at once: 0x1a is padded to 001a, while 0x2b3c5 keeps its
        // five digits.
        ASSERT_TRUE(DebugLog::BuildLine(line, kTime, 0x1a, 0x2b3c5, c.level, "VedaDiz3", "ZuzaInit",
                                        "Pop3Handle.cpp", 42));
        EXPECT_EQ(line, std::string("05/03/2024 07:08:09.012 001a:2b3c5 ") + c.tag +
                            " <VedaDiz3> ZuzaInit - Pop3Handle.cpp(42)\r\n");
    }
}

TEST(DebugLogLine, IdsHaveAtLeastFourLowerCaseHexDigits)
{
    // Four digits are the least width and never a cut: 0xF becomes 000f, but 0x12345 and
    // 0xdeadbeef come out in full.
    const struct {
        unsigned long process, thread;
        const char* ids;
    } cases[] = {{0, 0, "0000:0000"}, {0xabc, 0xF, "0abc:000f"}, {0x12345, 0xdeadbeef, "12345:deadbeef"}};
    for (const auto& c : cases) {
        std::string line;
        // The empty message keeps the blank on either side of it, which is why two spaces follow
        // <M> in the expected line.
        DebugLog::BuildLine(line, kTime, c.process, c.thread, 16, "M", "", "f.cpp", 1);
        EXPECT_EQ(line, std::string("05/03/2024 07:08:09.012 ") + c.ids + " @@@ <M>  - f.cpp(1)\r\n");
    }
}

// Turns a variable argument list into the va_list that FormatText takes. It hands back whatever
// FormatText left in the string, so a refused message shows up as an empty or replaced text.
std::string Format(const char* format, ...)
{
    std::string message;
    va_list args;
    va_start(args, format);
    DebugLog::FormatText(message, format, args);
    va_end(args);
    return message;
}

TEST(DebugLogMessage, UpTo4095CharactersWholeBeyondThatEmpty)
{
    // The cases close in on the limit: 4095 characters is the last length kept, and 4096 gives an
    // empty text instead of a shortened one. The lengths from 255 to 1023 make sure that no
    // smaller limit takes effect.
    const struct {
        std::size_t length;
        bool kept;
    } cases[] = {{0, true}, {255, true}, {300, true}, {1023, true}, {4095, true}, {4096, false}, {5000, false}};
    for (const auto& c : cases) {
        const std::string text(c.length, 'm');
        EXPECT_EQ(Format("%s", text.c_str()), c.kept ? text : std::string()) << c.length;
    }
    EXPECT_EQ(Format("(%d)", 10061), "(10061)");
    // A null format is answered with a fixed text, so the caller still gets a message that can be
    // logged.
    EXPECT_EQ(Format(nullptr), "(debug log error) NULL _lpctszFormat");
}

// Adds nothing to the fixture. It gives the TEST_F tests a suite of their own, since googletest
// wants one fixture class for all the tests of a suite.
class DebugLogBinding : public LogFixture {};

// A mask and whether it should admit levels 1, 16 and 256, in that order. A level passes when it
// has a bit in common with the mask: 273 & 16 is 16, so it passes, while mask 2 shares nothing
// with any of the three.
struct MaskCase {
    int mask;
    bool warning, trace, error;
};

class DebugLogMask : public LogFixture, public ::testing::WithParamInterface<MaskCase> {};

TEST_P(DebugLogMask, AdmitsTheLevelsThatShareABitWithTheMask)
{
    const MaskCase& c = GetParam();
    // With an interval of 0 the switches count as old at each call, so dropped calls read them
    // again too. This must come before Initialize because it replaces the log object, and a
    // binding made earlier would go with it.
    UseSwitchRefresh(0);
    Prepare("complete", Ini(1, c.mask));
    ASSERT_TRUE(Initialize());
    EXPECT_EQ(m_log->Trace("x.cpp", 1, 1, "w"), c.warning);
    EXPECT_EQ(m_log->Trace("x.cpp", 1, 16, "t"), c.trace);
    EXPECT_EQ(m_log->Trace("x.cpp", 1, 256, "e"), c.error);
    // Each expected flag counts as 0 or 1, so mask 273 wants three lines, mask 256 one and mask 0
    // none.
    EXPECT_EQ(m_stub->traceCalls, int(c.warning) + int(c.trace) + int(c.error));
    EXPECT_EQ(m_stub->getConfigCalls, 3) << "every call refreshes the switches";
}

TEST_P(DebugLogMask, DropsWithoutTheLibraryWhileTheSwitchesAreNew)
{
    const MaskCase& c = GetParam();
    // This test keeps the fixture's default interval and counts on the three calls falling within
    // it. A dropped call then has no reason to go to the library.
    Prepare("complete", Ini(1, c.mask));
    ASSERT_TRUE(Initialize());
    EXPECT_EQ(m_log->Trace("x.cpp", 1, 1, "w"), c.warning);
    EXPECT_EQ(m_log->Trace("x.cpp", 1, 16, "t"), c.trace);
    EXPECT_EQ(m_log->Trace("x.cpp", 1, 256, "e"), c.error);
    const int admitted = int(c.warning) + int(c.trace) + int(c.error);
    EXPECT_EQ(m_stub->traceCalls, admitted);
    // For mask 16 this means one refresh and one line. With an interval of 0 the same three calls
    // would refresh three times.
    EXPECT_EQ(m_stub->getConfigCalls, admitted) << "only admitted calls refresh the switches";
}

INSTANTIATE_TEST_SUITE_P(Levels, DebugLogMask,
                         ::testing::Values(MaskCase{0, false, false, false}, MaskCase{256, false, false, true},
                                           MaskCase{273, true, true, true}, MaskCase{16, false, true, false},
                                           MaskCase{2, false, false, false}),
                         [](const ::testing::TestParamInfo<MaskCase>& p) {
                             // The mask makes the test name, for example Mask273, so a mask may be
                             // listed only once: googletest needs distinct names within a suite.
                             return "Mask" + std::to_string(p.param.mask);
                         });

TEST_F(DebugLogBinding, HandsOverOneLineInTheExactLayout)
{
    Prepare("complete", Ini(1, 273));
    ASSERT_TRUE(Initialize());
    // The same variable goes into Trace and into the expected text, so the check holds wherever
    // this code moves in the file.
    const unsigned line = __LINE__ + 1;
    // Only the last part of the path may reach the line: the folders are cut off and
    // DebugLogTest.cpp stays.
    EXPECT_TRUE(m_log->Trace("/some/where/DebugLogTest.cpp", line, 16, "hello %d", 42));
    ASSERT_EQ(m_stub->traceCalls, 1);
    EXPECT_EQ(m_stub->lastHandle, m_stub->handleToGive);

    // The expected stamp is built from the time the stub recorded. A second reading of the clock
    // could already be a millisecond later and break the comparison.
    const platform::SystemTime& t = m_stub->lastTime;
    char expected[256];
    std::snprintf(expected, sizeof(expected), "%02d/%02d/%04d %02d:%02d:%02d.%03d %04x:%04x @@@ <VedaDiz3> hello 42 - DebugLogTest.cpp(%u)\r\n",
                  t.day, t.month, t.year, t.hour, t.minute, t.second, t.milliseconds,
                  static_cast<unsigned>(platform::CurrentProcessId()), static_cast<unsigned>(platform::CurrentThreadId()),
                  line);
    EXPECT_EQ(LastLine(), expected);
    // An all-zero time would agree with itself in the comparison above, so it is ruled out
    // separately.
    EXPECT_NE(t.year, 0);
}

TEST_F(DebugLogBinding, AnOverlongMessageLeavesTheRestOfTheLine)
{
    Prepare("complete", Ini(1, 256));
    ASSERT_TRUE(Initialize());
    // 5000 characters are over the limit of 4095, so the message becomes empty, but the line still
    // goes out and the call counts as a success.
    EXPECT_TRUE(m_log->Trace("a.cpp", 7, 256, "%s", std::string(5000, 'q').c_str()));
    const std::string line = LastLine();
    EXPECT_NE(line.find(" !!! <VedaDiz3>  - a.cpp(7)\r\n"), std::string::npos) << line;
    EXPECT_EQ(line.find('q'), std::string::npos);
}

TEST_F(DebugLogBinding, DisabledLogRefreshesButTracesNothing)
{
    // The interval of 0 makes even a switched-off log ask the library, which is how it could learn
    // that logging is on again.
    UseSwitchRefresh(0);
    Prepare("complete", Ini(0, 273));
    ASSERT_TRUE(Initialize());
    // True does not mean that a line was written: with logging off the call also returns true.
    // False is what a level outside the mask gets.
    EXPECT_TRUE(m_log->Trace("a.cpp", 1, 256, "e"));
    EXPECT_EQ(m_stub->getConfigCalls, 1);
    EXPECT_EQ(m_stub->traceCalls, 0);
}

TEST_F(DebugLogBinding, SwitchesReportedByTheLibraryTakeEffectAtTheNextCall)
{
    UseSwitchRefresh(0);
    Prepare("complete", Ini(1, 256));
    ASSERT_TRUE(Initialize());
    // From here on the stub answers a refresh with the two report values instead of the
    // configuration it was started with.
    m_stub->reportOwnSwitches = true;
    m_stub->reportEnable = 2; // anything but 1 is off
    m_stub->reportLevel = 273;
    // The refresh comes before the decision, so this very call already sees logging off and
    // returns true without a line.
    EXPECT_TRUE(m_log->Trace("a.cpp", 1, 256, "e"));
    EXPECT_EQ(m_stub->traceCalls, 0);

    m_stub->reportEnable = 1;
    m_stub->reportLevel = 16;
    EXPECT_TRUE(m_log->Trace("a.cpp", 1, 16, "t"));
    // The reported mask 16 has replaced the 256 from the configuration, so the level that passed
    // at the start is now dropped.
    EXPECT_FALSE(m_log->Trace("a.cpp", 1, 256, "e"));
    EXPECT_EQ(m_stub->traceCalls, 1);

    // A failed refresh keeps the switches as they were.
    m_stub->getConfigResult = 1;
    // Enable 0 would silence the log if it were taken over. The refresh fails with 1, so the log
    // stays on with mask 16 and the next call adds the second line.
    m_stub->reportEnable = 0;
    EXPECT_TRUE(m_log->Trace("a.cpp", 1, 16, "t"));
    EXPECT_EQ(m_stub->traceCalls, 2);
}

TEST_F(DebugLogBinding, ADroppedCallWritesNothingAndAsksNothingWhileTheSwitchesAreNew)
{
    // With an interval of one hour the switches do not grow old during the test, so only an
    // admitted call can cause a refresh.
    UseSwitchRefresh(3600 * 1000);
    Prepare("complete", Ini(1, 256));
    ASSERT_TRUE(Initialize());
    m_stub->reportOwnSwitches = true;
    m_stub->reportEnable = 1;
    m_stub->reportLevel = 273;
    // The library would already report 273, but the log still goes by the 256 it started with. It
    // drops all fifty calls without asking.
    for (int i = 0; i < 50; ++i) EXPECT_FALSE(m_log->Trace("a.cpp", 1, 16, "t"));
    EXPECT_EQ(m_stub->getConfigCalls, 0);
    EXPECT_EQ(m_stub->traceCalls, 0);

    // An admitted call reads the switches first, and what it reads holds for
    // the calls after it at once.
    EXPECT_TRUE(m_log->Trace("a.cpp", 1, 256, "e"));
    // Level 16 was refused fifty times above. It passes now because the call before it has just
    // read mask 273, and being admitted it refreshes once more, which makes two.
    EXPECT_TRUE(m_log->Trace("a.cpp", 2, 16, "t"));
    EXPECT_EQ(m_stub->getConfigCalls, 2);
    EXPECT_EQ(m_stub->traceCalls, 2);
    EXPECT_NE(LastLine().find(" @@@ <VedaDiz3> t - a.cpp(2)\r\n"), std::string::npos) << LastLine();

    // Switched off by the library: the first admitted call sees it, the
    // calls after it return true without a word.
    m_stub->reportEnable = 0;
    // Only the first of the fifty refreshes, which brings the count to three, and finds logging
    // off. The other forty-nine go by that remembered state and do not reach the library.
    for (int i = 0; i < 50; ++i) EXPECT_TRUE(m_log->Trace("a.cpp", 1, 256, "e"));
    m_stub->reportEnable = 1;
    // Logging is on again in the library, but the log holds on to its young "off" state, so both
    // counts below stay where they were.
    EXPECT_TRUE(m_log->Trace("a.cpp", 1, 256, "e"));
    EXPECT_EQ(m_stub->getConfigCalls, 3);
    EXPECT_EQ(m_stub->traceCalls, 2);
}

// A change that the library makes known reaches the calls that the old
// switches drop once those are older than the refresh interval.
struct ChangeCase {
    // Becomes the test's name, so it must be unique and made of letters and digits.
    const char* name;
    int enable, mask; // as started
    std::uint8_t newEnable;
    int newMask;
    // The level that is logged. It must get no line under the starting switches and one under the
    // new ones, otherwise the case proves nothing.
    int level;
};

class DebugLogChange : public LogFixture, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(DebugLogChange, IsHonouredOnceTheSwitchesAreOld)
{
    const ChangeCase& c = GetParam();
    // Twenty milliseconds is long against the 2 ms pause in the loop below, so several calls
    // normally meet young switches before one meets old ones.
    UseSwitchRefresh(20);
    Prepare("complete", Ini(c.enable, c.mask));
    ASSERT_TRUE(Initialize());
    m_stub->reportOwnSwitches = true;
    m_stub->reportEnable = c.newEnable;
    m_stub->reportLevel = c.newMask;

    // The moment of the change depends on the clock, so the loop polls for it. The limit of ten
    // seconds turns a change that never arrives into a failed check instead of an endless loop.
    const std::uint64_t giveUp = platform::MonotonicMs() + 10000;
    while (m_stub->traceCalls == 0 && platform::MonotonicMs() < giveUp) {
        // The result is left aside because it differs by case: false while the level is outside
        // the mask, true while logging is off.
        m_log->Trace("a.cpp", 3, c.level, "now %s", "admitted");
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // The loop ends with the first line handed over, so exactly one is expected.
    ASSERT_EQ(m_stub->traceCalls, 1);
    EXPECT_NE(LastLine().find(std::string(" ") + DebugLog::LevelTag(c.level) + " <VedaDiz3> now admitted - a.cpp(3)\r\n"),
              std::string::npos)
        << LastLine();
    // The new switches are now the remembered ones, so this call needs no waiting.
    EXPECT_TRUE(m_log->Trace("a.cpp", 4, c.level, "next")) << "admitted from then on";
    EXPECT_EQ(m_stub->traceCalls, 2);
}

// The three ways to start without a line: a mask that lacks the level, logging switched off, and a
// mask of 0.
INSTANTIATE_TEST_SUITE_P(Switches, DebugLogChange,
                         ::testing::Values(ChangeCase{"LevelAdded", 1, 256, 1, 16, 16},
                                           ChangeCase{"SwitchedOn", 0, 273, 1, 273, 256},
                                           ChangeCase{"FromNoLevel", 1, 0, 1, 1, 1}),
                         [](const ::testing::TestParamInfo<ChangeCase>& p) { return std::string(p.param.name); });

// Reads a line of the concurrency test below: the time and ids in their
// layout, then the tag and "<VedaDiz3> L<level> T<thread> I<round> tail -
// c.cpp(7)", nothing before or after.
bool ParseThreadLine(const std::string& line, std::string& tag, int& level, int& thread, int& round)
{
    // A pattern in which 0 stands for any digit, while the slashes, colons, point and blanks must
    // match as they are.
    const char time[] = "00/00/0000 00:00:00.000 ";
    std::size_t at = 0;
    for (; time[at] != 0; ++at) {
        if (at >= line.size()) return false;
        const bool digit = line[at] >= '0' && line[at] <= '9';
        if (time[at] == '0' ? !digit : line[at] != time[at]) return false;
    }
    // Reads the two ids in turn, the process id ended by a colon and the thread id by a blank.
    // Capital hex digits are not accepted.
    for (const char end : {':', ' '}) {
        std::size_t digits = 0;
        while (at < line.size() && ((line[at] >= '0' && line[at] <= '9') || (line[at] >= 'a' && line[at] <= 'f')))
            ++at, ++digits;
        // The length is tested before the character is read, and reading it also steps past the
        // separator.
        if (digits < 4 || at >= line.size() || line[at++] != end) return false;
    }
    // With at least three characters left the tag is whole, and the substr for the rest starts no
    // later than the end, so it cannot throw.
    if (line.size() < at + 3) return false;
    tag = line.substr(at, 3);
    const std::string rest = line.substr(at + 3);
    if (std::sscanf(rest.c_str(), " <VedaDiz3> L%d T%d I%d", &level, &thread, &round) != 3) return false;
    // sscanf stops after the third number and says nothing of what follows. Building the text
    // again from the numbers and comparing it also catches a cut tail, added characters or a
    // number such as 016.
    return rest == " <VedaDiz3> L" + std::to_string(level) + " T" + std::to_string(thread) + " I" +
                       std::to_string(round) + " tail - c.cpp(7)";
}

TEST(DebugLogLine, TheConcurrencyTestsReaderTakesOnlyWholeLines)
{
    std::string tag;
    int level = 0, thread = 0, round = 0;
    EXPECT_TRUE(ParseThreadLine("05/03/2024 07:08:09.012 001a:2b3c5 @@@ <VedaDiz3> L16 T3 I42 tail - c.cpp(7)", tag,
                                level, thread, round));
    EXPECT_EQ(tag, "@@@");
    // Packs the three numbers into one check: 16 * 10000 + 3 * 100 + 42 is 160342.
    EXPECT_EQ(level * 10000 + thread * 100 + round, 160342);
    // Each text has one flaw: the last bracket missing, a character too many, a day of one digit,
    // an id of three digits, no round, and a line that runs into the start of another.
    for (const char* cut : {"05/03/2024 07:08:09.012 001a:2b3c5 @@@ <VedaDiz3> L16 T3 I42 tail - c.cpp(7",
                            "05/03/2024 07:08:09.012 001a:2b3c5 @@@ <VedaDiz3> L16 T3 I42 tail - c.cpp(7)x",
                            "5/03/2024 07:08:09.012 001a:2b3c5 @@@ <VedaDiz3> L16 T3 I42 tail - c.cpp(7)",
                            "05/03/2024 07:08:09.012 01a:2b3c5 @@@ <VedaDiz3> L16 T3 I42 tail - c.cpp(7)",
                            "05/03/2024 07:08:09.012 001a:2b3c5 @@@ <VedaDiz3> L16 T3 tail - c.cpp(7)",
                            "05/03/2024 07:08:09.012 001a:2b3c5 @@@ <VedaDiz3> L16 T3 I42 ta05/03/2024"})
        EXPECT_FALSE(ParseThreadLine(cut, tag, level, thread, round)) << cut;
}

// Many threads log all three levels while the library's level changes: every
// line handed over is whole, each call that returned true (logging stays on)
// has its line, and no other call has one.
TEST_F(DebugLogBinding, ManyThreadsWhileTheLevelChanges)
{
    // 32 threads with 150 rounds of three levels make 14400 calls.
    constexpr int kThreads = 32;
    constexpr int kRounds = 150;
    const int kLevels[] = {1, 16, 256};
    // Switches this short-lived let dropped calls refresh as well, so a level that was masked out
    // can come back.
    UseSwitchRefresh(1);
    Prepare("complete", Ini(1, 273));
    ASSERT_TRUE(Initialize());
    // Set before any thread starts, so the first refresh confirms the 273 of the configuration.
    m_stub->reportEnable = 1;
    m_stub->reportLevel = 273;
    m_stub->reportOwnSwitches = true;

    // One result per call, at round * 3 + level index: round 2 with level 16 is slot 7. Each
    // thread writes only to its own inner vector, so no lock is needed.
    std::vector<std::vector<char>> admitted(kThreads, std::vector<char>(kRounds * 3, 0));
    std::atomic<int> firstRoundsDone{0};
    std::atomic<int> running{kThreads};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                for (int k = 0; k < 3; ++k)
                    admitted[t][i * 3 + k] = m_log->Trace("c.cpp", 7, kLevels[k], "L%d T%d I%d %s", kLevels[k], t, i,
                                                          "tail");
                // Counted only after all three calls of round 0 have returned, because the changer
                // takes this as its signal to start.
                if (i == 0) ++firstRoundsDone;
            }
            --running;
        });
    // The level changes once every thread has logged its first round under 273.
    std::thread changer([&] {
        // Covers no level, single levels, pairs such as 257 (256 + 1) and 272 (256 + 16), and all
        // three. The index below runs modulo 7, the number of entries.
        const int masks[] = {0, 16, 257, 1, 256, 272, 273};
        while (firstRoundsDone.load() < kThreads) std::this_thread::yield();
        for (int n = 0; running.load() > 0; ++n) {
            m_stub->reportLevel = masks[n % 7];
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    // The stub's counters and transcript are not atomic, so they are read only after the joins.
    // The changer ends by itself once the last worker has lowered running to 0.
    for (std::thread& thread : threads) thread.join();
    changer.join();

    // A full transcript would lack lines, and the matching below would then blame the log for
    // them.
    ASSERT_FALSE(m_stub->transcriptFull);
    const std::u16string wide(m_stub->transcript, m_stub->transcriptUnits);
    const std::string text(wide.begin(), wide.end()); // the lines are ASCII
    std::vector<std::vector<int>> lines(kThreads, std::vector<int>(kRounds * 3, 0));
    // Starts at -1 so that round 0 counts as later than nothing.
    std::vector<std::vector<int>> lastRound(kThreads, std::vector<int>(3, -1));
    int count = 0;
    std::string::size_type start = 0, end;
    while ((end = text.find("\r\n", start)) != std::string::npos) {
        const std::string line = text.substr(start, end - start);
        start = end + 2;
        ++count;
        std::string tag;
        int level = 0, t = -1, i = -1;
        ASSERT_TRUE(ParseThreadLine(line, tag, level, t, i)) << line;
        const int k = level == 1 ? 0 : level == 16 ? 1 : level == 256 ? 2 : -1;
        // Checked before use because t, i and k index the vectors below.
        ASSERT_TRUE(k >= 0 && t >= 0 && t < kThreads && i >= 0 && i < kRounds) << line;
        EXPECT_EQ(tag, DebugLog::LevelTag(level)) << line;
        // Rounds may be skipped, since a changed mask drops calls, but for one thread and level
        // they must rise. A repeated or late line fails here.
        EXPECT_GT(i, lastRound[t][k]) << "one thread's lines in its order: " << line;
        lastRound[t][k] = i;
        ++lines[t][i * 3 + k];
    }
    EXPECT_EQ(start, text.size()) << "the transcript ends with a whole line";
    EXPECT_EQ(count, m_stub->traceCalls);

    int returnedTrue = 0;
    for (int t = 0; t < kThreads; ++t)
        for (int n = 0; n < kRounds * 3; ++n) {
            returnedTrue += admitted[t][n];
            // Both directions count: a true result needs exactly one line, and a false result must
            // have none.
            ASSERT_EQ(lines[t][n], admitted[t][n] ? 1 : 0) << "thread " << t << " round " << n / 3 << " level "
                                                           << kLevels[n % 3];
        }
    EXPECT_EQ(returnedTrue, count);
    // Slots 0 to 2 are the first round. The mask did not change until all threads had finished it,
    // so none of these calls may have been dropped.
    for (int t = 0; t < kThreads; ++t)
        for (int k = 0; k < 3; ++k) EXPECT_TRUE(admitted[t][k]) << "first round under 273, thread " << t;
}

TEST_F(DebugLogBinding, ATraceFailureIsReported)
{
    Prepare("complete", Ini(1, 256));
    ASSERT_TRUE(Initialize());
    m_stub->traceResult = 5;
    // Any call before this one would have passed: the level is admitted and the library is
    // reached, so the false comes from its result of 5.
    EXPECT_FALSE(m_log->Trace("a.cpp", 1, 256, "e"));
    EXPECT_EQ(m_stub->traceCalls, 1);
}

TEST_F(DebugLogBinding, SilentBeforeInitializeAndAfterUninitialize)
{
    Prepare("complete", Ini(1, 273));
    // Without a started library there is nothing to log to or to stop, so both calls return false.
    EXPECT_FALSE(m_log->Trace("a.cpp", 1, 256, "e"));
    EXPECT_FALSE(m_log->Uninitialize());
    ASSERT_TRUE(Initialize());
    EXPECT_TRUE(m_log->Uninitialize());
    EXPECT_EQ(m_stub->uninitializeCalls, 1);
    // The library must be stopped with the very handle it gave out at the start.
    EXPECT_EQ(m_stub->lastHandle, m_stub->handleToGive);
    EXPECT_FALSE(m_log->Trace("a.cpp", 1, 256, "e"));
    EXPECT_FALSE(m_log->Uninitialize());
    EXPECT_EQ(m_stub->getConfigCalls, 0);
    EXPECT_EQ(m_stub->traceCalls, 0);
    // It can be started again.
    ASSERT_TRUE(Initialize());
    // The count goes on from 1 because the fixture holds the stub loaded itself, so its record
    // survives the log letting go of it.
    EXPECT_EQ(m_stub->initializeCalls, 2);
    EXPECT_TRUE(m_log->Trace("a.cpp", 1, 256, "e"));
}

TEST_F(DebugLogBinding, TheLibraryReceivesTheDefaultsWhenTheSectionIsMissing)
{
    // Enable=1 stands in a foreign section and must not switch the log on.
    Prepare("complete", "[Unrelated]\r\nEnable=1\r\n");
    ASSERT_TRUE(Initialize());
    // The configuration as the library got it at the start. Only the module name comes from the
    // Initialize call; the other values are the defaults.
    const VaDadavu::WideDebugConfig& r = m_stub->received;
    EXPECT_EQ(r.Enable, 0);
    EXPECT_EQ(r.Level, 256);
    EXPECT_EQ(r.UnitSelector, 0);
    EXPECT_EQ(std::u16string(r.ModuleName), u"VedaDiz3");
    EXPECT_EQ(std::u16string(r.LogFolder), u"c:\\temp\\");
    EXPECT_EQ(std::u16string(r.LogPrefix), u"LUM_");
    EXPECT_EQ(std::u16string(r.LogFile), u"DoDarar");
    EXPECT_EQ(std::u16string(r.LogExtension), u"log");
    EXPECT_TRUE(m_log->Trace("a.cpp", 1, 256, "e")) << "off: true without a line";
    EXPECT_EQ(m_stub->traceCalls, 0);
}

TEST_F(DebugLogBinding, ASecondInitializeKeepsTheLibraryAndRenames)
{
    Prepare("complete", Ini(1, 256));
    ASSERT_TRUE(Initialize("First"));
    // The library is already running, so it is not started again; only the name in the following
    // lines changes.
    ASSERT_TRUE(Initialize("Second"));
    EXPECT_EQ(m_stub->initializeCalls, 1);
    EXPECT_TRUE(m_log->Trace("a.cpp", 1, 256, "e"));
    EXPECT_NE(LastLine().find(" <Second> e - "), std::string::npos) << LastLine();
}

TEST_F(DebugLogBinding, AFailedLibraryStartUnbindsSoALaterStartCanSucceed)
{
    Prepare("complete", Ini(1, 256));
    m_stub->initializeResult = 3;
    EXPECT_FALSE(Initialize());
    EXPECT_FALSE(m_log->Trace("a.cpp", 1, 256, "e"));
    m_stub->initializeResult = 0;
    // The result is now 0, but a handle of 0 still has to count as a failed start.
    m_stub->handleToGive = 0;
    EXPECT_FALSE(Initialize()) << "a zero handle is no success";
    m_stub->handleToGive = 77;
    EXPECT_TRUE(Initialize());
    // All three attempts reached the library, so a failed one must not leave the log believing it
    // is bound.
    EXPECT_EQ(m_stub->initializeCalls, 3);
    EXPECT_EQ(m_stub->getConfigCalls, 0);
}

TEST_F(DebugLogBinding, MissingLibraryLeavesTheLogSilent)
{
    // Without a variant only the configuration is written. m_stub stays null, so this test must
    // not look at the stub's record.
    Prepare(nullptr, Ini(1, 273));
    EXPECT_FALSE(Initialize());
    EXPECT_FALSE(m_log->Trace("a.cpp", 1, 256, "e"));
    EXPECT_FALSE(m_log->Uninitialize());
}

TEST_F(DebugLogBinding, LibraryWithoutSetDebugConfigLeavesTheLogSilentForGood)
{
    Prepare("noset", Ini(1, 273));
    EXPECT_FALSE(Initialize());
    // Trying again gives the same refusal, and the counts of 0 below show that the library's own
    // start was never called.
    EXPECT_FALSE(Initialize());
    EXPECT_FALSE(m_log->Trace("a.cpp", 1, 256, "e"));
    EXPECT_EQ(m_stub->initializeCalls, 0);
    EXPECT_EQ(m_stub->getConfigCalls, 0);
    EXPECT_EQ(m_stub->traceCalls, 0);
}

TEST_F(DebugLogBinding, WithoutAFolderNoLibraryIsSearchedFor)
{
    Prepare("complete", Ini(1, 273));
    // The library does lie in the test's folder, but an empty or null folder in the key must not
    // lead the log to it.
    EXPECT_FALSE(m_log->Initialize("VedaDiz3", VaDadavu::Storage::Key(1, "", "DoDarar.ini")));
    EXPECT_FALSE(m_log->Initialize("VedaDiz3", VaDadavu::Storage::Key(1, nullptr, "DoDarar.ini")));
    EXPECT_FALSE(m_log->Trace("a.cpp", 1, 256, "e"));
    EXPECT_EQ(m_stub->initializeCalls, 0);
}

TEST_F(DebugLogBinding, UnreadableKeyKindFailsBeforeLoading)
{
    Prepare("complete", Ini(1, 273));
    // Apart from kind 2 this is the key the fixture uses, so the kind alone causes the refusal,
    // before the library is started.
    EXPECT_FALSE(m_log->Initialize("VedaDiz3", VaDadavu::Storage::Key(2, m_folderPath.c_str(), "DoDarar.ini")));
    EXPECT_EQ(m_stub->initializeCalls, 0);
}

} // namespace
