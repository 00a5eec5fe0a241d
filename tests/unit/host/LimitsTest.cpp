/*
 * Unit tests for the limits the host sets: connections per client address, idle time, bytes of
 * held messages, and the command line options behind them. Times are handed in as plain numbers
 * and file sizes mostly come from a fake that counts its lookups, so those tests wait for nothing
 * and touch no disk. The test through HostServices instead scans real temporary files and judges
 * by the folder query and the captured log lines. Within a test the steps build on each other,
 * since one counter, watch or sum is carried from one expectation to the next.
 */
#include "host/Limits.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "host/HostProgram.h"
#include "host/HostServices.h"
#include "platform/Files.h"
#include "tests/unit/host/TempFile.h"

namespace {

// An IPv6 address keeps its brackets, so "[::1]:40112" gives "[::1]". Text without a port, such as
// "?", comes back unchanged.
TEST(ClientAddressOf, DropsThePortOnly)
{
    struct Case {
        const char* peer;
        const char* address;
    } cases[] = {
        {"127.0.0.1:40112", "127.0.0.1"},
        {"10.1.2.3:1", "10.1.2.3"},
        {"[::1]:40112", "[::1]"},
        {"[2001:db8::7]:995", "[2001:db8::7]"},
        {"[::ffff:10.0.0.1]:5", "[::ffff:10.0.0.1]"},
        {"?", "?"},
        {"::1", "::1"}, // no port to tell from its colons: left whole
    };
    for (const Case& c : cases) EXPECT_EQ(host::ClientAddressOf(c.peer), c.address) << c.peer;
}

// A bare number counts as seconds and is multiplied by 1000, one ending in "ms" is taken as it is,
// and the result may be at most 2147483647. So 2147483 passes as 2147483000, while 2147484 would
// make 2147484000 and is refused. Signs, blanks, fractions and other units are refused too.
TEST(ParseIdleTimeout, TakesSecondsOrMilliseconds)
{
    struct Case {
        const char* text;
        bool ok;
        std::uint32_t ms;
    } cases[] = {
        {"600", true, 600000},
        {"0", true, 0},
        {"1", true, 1000},
        {"250ms", true, 250},
        {"0ms", true, 0},
        {"2147483647ms", true, 2147483647u},
        {"2147483", true, 2147483000u},
        {"2147484", false, 0},      // past 2^31 ms
        {"2147483648ms", false, 0},
        {"", false, 0},
        {"ms", false, 0},
        {"10s", false, 0},
        {"1.5", false, 0},
        {"-1", false, 0},
        {" 5", false, 0},
        {"5 ms", false, 0},
        {"99999999999", false, 0},
    };
    for (const Case& c : cases) {
        // No case yields 4242, so finding it afterwards shows that a refused text leaves the
        // output alone.
        std::uint32_t ms = 4242;
        EXPECT_EQ(host::ParseIdleTimeout(c.text, &ms), c.ok) << c.text;
        EXPECT_EQ(ms, c.ok ? c.ms : 4242u) << c.text;
    }
}

TEST(ClientCounts, CapsEachAddressOnItsOwn)
{
    host::ClientCounts counts;
    // The cap comes with each call and is compared with the count of that address alone.
    EXPECT_TRUE(counts.TryEnter("10.0.0.1", 2));
    EXPECT_TRUE(counts.TryEnter("10.0.0.1", 2));
    EXPECT_FALSE(counts.TryEnter("10.0.0.1", 2)) << "the one past the cap";
    EXPECT_EQ(counts.Open("10.0.0.1"), 2u) << "a refusal is not counted";
    EXPECT_TRUE(counts.TryEnter("10.0.0.2", 2)) << "another address has its own room";
    counts.Leave("10.0.0.1");
    EXPECT_EQ(counts.Open("10.0.0.1"), 1u);
    EXPECT_TRUE(counts.TryEnter("10.0.0.1", 2)) << "room again once one left";
    counts.Leave("10.0.0.9"); // never entered: nothing changes
    EXPECT_EQ(counts.Open("10.0.0.9"), 0u);
    // With a cap of 0 everyone gets in, but the entries are still counted, as the 100 below shows.
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(counts.TryEnter("10.0.0.3", 0)) << "0: no cap";
    EXPECT_EQ(counts.Open("10.0.0.3"), 100u);
}

TEST(BiteReport, SaysTheFirstBiteAndThenOnceAPeriodWithWhatWentUnsaid)
{
    host::BiteReport report(1000);
    std::uint64_t unsaid = 77;
    // The first bite is said and sets the count to 0, replacing the 77 put there beforehand.
    EXPECT_TRUE(report.Bite(5000, &unsaid));
    EXPECT_EQ(unsaid, 0u);
    // t runs 5001, 5101 and so on to 5901: ten bites that go unsaid. The one at 6000 comes exactly
    // one period after the one said at 5000, so it is said and hands over those ten.
    for (std::uint64_t t = 5001; t < 6000; t += 100) EXPECT_FALSE(report.Bite(t, &unsaid)) << t;
    EXPECT_TRUE(report.Bite(6000, &unsaid));
    EXPECT_EQ(unsaid, 10u) << "the bites of the burst that went unsaid";
    // Saying a bite also clears the tally: none was held back between 6000 and 60000, so the count
    // is 0 again.
    EXPECT_TRUE(report.Bite(60000, &unsaid)) << "a later burst is said at once";
    EXPECT_EQ(unsaid, 0u);
    // A time of 0 is a time like any other.
    host::BiteReport early(1000);
    // If 0 served inside as the mark for "nothing said yet", the bite at 10 would wrongly be said
    // as well.
    EXPECT_TRUE(early.Bite(0, &unsaid));
    EXPECT_FALSE(early.Bite(10, &unsaid));
}

TEST(IdleWatch, CountsFromTheLastChangeOrOpenScan)
{
    // All steps go to one watch in this order, and each result rests on the steps before it. At
    // 2500 the count has stood at 51 since 1500, hence 1000; at 9100 the scan was last seen open
    // at 9000, hence 100.
    struct Step {
        std::uint64_t now;
        std::uint64_t bytes;
        bool scanOpen;
        std::uint64_t quiet;
    } steps[] = {
        {1000, 50, false, 0},     // nothing moved since the start
        {1400, 50, false, 400},   // quiet for 400 ms
        {1500, 51, false, 0},     // one byte passed
        {2500, 51, false, 1000},
        {2600, 51, true, 0},      // a scan is open: the session waits for it
        {9000, 51, true, 0},      // however long it takes
        {9100, 51, false, 100},   // counted from the scan's end
        {9200, 7, false, 0},      // any change counts, a smaller count too
    };
    host::IdleWatch watch;
    // Start sets the time and byte count that the first Observe is measured against.
    watch.Start(1000, 50);
    for (const Step& s : steps) EXPECT_EQ(watch.Observe(s.now, s.bytes, s.scanOpen), s.quiet) << s.now;
}

// Sizes the test sets; every look at a file is counted.
struct FakeFiles {
    std::map<std::string, std::uint64_t> sizes;
    int looks = 0;
    // The returned function keeps a pointer to this object, so the FakeFiles has to outlive the
    // HeldBytes that uses it. Later changes to sizes are seen at the next look.
    host::HeldBytes::SizeOf SizeOf()
    {
        return [this](const std::string& path, std::uint64_t* size) {
            // Counted before the lookup, so a look at a file that is gone counts as well.
            ++looks;
            auto it = sizes.find(path);
            if (it == sizes.end()) return false;
            *size = it->second;
            return true;
        };
    }
};

TEST(HeldBytes, BelowTheCapLooksAtNoFileAndAtItCountsAgain)
{
    FakeFiles files;
    host::HeldBytes held(files.SizeOf());
    std::uint64_t sum = 0;
    EXPECT_FALSE(held.Reached(100, &sum));
    EXPECT_EQ(sum, 0u);

    files.sizes = {{"a", 40}, {"b", 30}};
    held.Scanned("a", 40);
    held.Scanned("b", 30);
    // 40 + 30 = 70 stays below 100, so the sizes given to Scanned are enough for the answer.
    EXPECT_FALSE(held.Reached(100, &sum));
    EXPECT_EQ(sum, 70u);
    EXPECT_EQ(files.looks, 0) << "below the cap the count is enough";

    files.sizes["c"] = 30;
    held.Scanned("c", 30);
    // 70 + 30 = 100 meets the cap, and only then is each of the three files looked at once to
    // confirm the sum.
    EXPECT_TRUE(held.Reached(100, &sum));
    EXPECT_EQ(sum, 100u) << "at the cap is reached";
    EXPECT_EQ(files.looks, 3);

    // The module deleted one without a word: it drops out at the next look.
    files.sizes.erase("a");
    // Removing the file does not change the count by itself. Reached finds the counted 100 at the
    // cap, looks, misses "a" and is left with 30 + 30 = 60.
    EXPECT_EQ(held.Counted(), 100u);
    EXPECT_FALSE(held.Reached(100, &sum));
    EXPECT_EQ(sum, 60u);

    // A file rewritten (a notice in place of the message) counts as it is now.
    files.sizes["b"] = 5;
    // This brings the count to 60 + 40 = 100, which sets off a look. That look finds b at 5, so
    // the sum is 5 + 30 + 40 = 75.
    held.Scanned("d", 40);
    files.sizes["d"] = 40;
    EXPECT_FALSE(held.Reached(100, &sum)) << "b is smaller now";
    EXPECT_EQ(sum, 75u);

    // The same file scanned again counts once, at its new size.
    held.Scanned("d", 45);
    // 75 - 40 + 45 = 80; a second entry for d would have made it 120.
    EXPECT_EQ(held.Counted(), 80u);
}

TEST(HeldBytes, ManySmallFilesAreLookedAtBeforeTheyPileUp)
{
    FakeFiles files;
    host::HeldBytes held(files.SizeOf());
    // Every one is gone by the time the next comes, as delivered mail is.
    for (int i = 0; i < 10000; ++i) held.Scanned("f" + std::to_string(i), 10);
    // Reached is not called here, so Scanned itself has to look at the files now and then. Without
    // that the count would stand at 10000 * 10 = 100000 instead of below 40960.
    EXPECT_LT(held.Counted(), 4096u * 10) << "gone files were dropped on the way";
    EXPECT_GT(files.looks, 0);
}

// The folder query of the host: no folder while the held files reach the cap.
TEST(HeldBytesCap, NoFolderIsNamedWhileTheHeldFilesReachTheCap)
{
    struct CapturedLines {
        std::vector<std::string> lines;
    } captured;
    host::HostSettings settings;
    settings.maxHeldMib = 1;
    host::HostServices services(settings, [&captured](const std::string& line) { captured.lines.push_back(line); });
    auto folder = [&services] {
        char buffer[260];
        // Filled with 'x' so that an empty answer must have been written by GetTempDirectory and
        // cannot be left over from a zeroed buffer.
        std::memset(buffer, 'x', sizeof buffer);
        services.GetTempDirectory(buffer, sizeof buffer);
        return std::string(buffer);
    };
    const std::string named = folder();
    ASSERT_FALSE(named.empty());

    ProxyConnectionInfo info = {};
    auto scan = [&services, &info](char* path) {
        ScanRequest request = {};
        request.version = 1;
        request.path = path;
        request.connectionInfoSize = sizeof info;
        request.connectionInfo = &info;
        // Each scan has its own context, released before the folder is asked for, so the held
        // bytes must be counted beyond the life of a context.
        void* context = services.CreateScanContext(1);
        EXPECT_EQ(services.Scan(context, &request), 0);
        services.ReleaseScanContext(context);
    };
    {
        // Both files live only in this block; leaving it removes them before the folder is asked
        // for again.
        hosttest::TempFile small(std::string(512 * 1024, 'a'));
        scan(small.Buffer());
        EXPECT_EQ(folder(), named) << "half a MiB held";
        hosttest::TempFile more(std::string(512 * 1024, 'b'));
        scan(more.Buffer());
        // Twice 524288 bytes is 1048576, exactly 1 MiB, and meeting the cap is enough to withhold
        // the folder.
        EXPECT_EQ(folder(), "") << "a MiB held: the cap is reached";
        EXPECT_EQ(folder(), "");
        // Both refused queries count as bites, although only one line is logged for them.
        EXPECT_EQ(services.HeldCapBites(), 2);
        int said = 0;
        for (const std::string& line : captured.lines) {
            if (line.find("no temporary folder for the module: 1048576 bytes of messages are held, the cap is 1 MiB "
                          "(--max-held-mib)") != std::string::npos) {
                ++said;
            }
        }
        EXPECT_EQ(said, 1) << "said once, not for every query";
    }
    EXPECT_EQ(folder(), named) << "the files are gone: room again";

    // Without a cap nothing is counted.
    settings.maxHeldMib = 0;
    host::HostServices uncapped(settings, nullptr);
    hosttest::TempFile big(std::string(2 * 1024 * 1024, 'c'));
    ScanRequest request = {};
    request.version = 1;
    request.path = big.Buffer();
    request.connectionInfoSize = sizeof info;
    request.connectionInfo = &info;
    EXPECT_EQ(uncapped.Scan(nullptr, &request), 0);
    // Zeroed this time, because here a name has to appear: an untouched buffer would fail the
    // check below.
    char buffer[260] = {};
    uncapped.GetTempDirectory(buffer, sizeof buffer);
    EXPECT_STRNE(buffer, "");
    EXPECT_EQ(uncapped.HeldCapBites(), 0);
}

TEST(ParseCommandLine, ReadsTheLimits)
{
    const std::vector<std::string> base = {"--listen", "127.0.0.1:1110", "--server", "127.0.0.1:110"};
    host::ProgramOptions options;
    std::string error;
    ASSERT_EQ(host::ParseCommandLine(base, &options, &error), host::ParseStatus::Run) << error;
    EXPECT_EQ(options.maxPerClient, 32u);
    EXPECT_EQ(options.idleTimeoutMs, 600000u) << "RFC 1939's ten minutes";
    EXPECT_EQ(options.settings.maxHeldMib, 1024u);
    EXPECT_EQ(options.maxConnections, 0u);

    // Both spellings are mixed on purpose, "--name value" as two arguments and "--name=value" as
    // one.
    std::vector<std::string> arguments = base;
    for (const char* more : {"--max-per-client", "2", "--idle-timeout=250ms", "--max-held-mib", "3",
                             "--max-connections=5"})
        arguments.push_back(more);
    ASSERT_EQ(host::ParseCommandLine(arguments, &options, &error), host::ParseStatus::Run) << error;
    EXPECT_EQ(options.maxPerClient, 2u);
    EXPECT_EQ(options.idleTimeoutMs, 250u);
    EXPECT_EQ(options.settings.maxHeldMib, 3u);
    EXPECT_EQ(options.maxConnections, 5u);

    arguments = base;
    // 0 is a valid value for these three. For --max-connections it is only the default: given on
    // the command line it is refused, as the last case below shows.
    for (const char* more : {"--max-per-client=0", "--idle-timeout", "0", "--max-held-mib=0"}) arguments.push_back(more);
    ASSERT_EQ(host::ParseCommandLine(arguments, &options, &error), host::ParseStatus::Run) << error;
    EXPECT_EQ(options.maxPerClient, 0u);
    EXPECT_EQ(options.idleTimeoutMs, 0u);
    EXPECT_EQ(options.settings.maxHeldMib, 0u);

    struct Case {
        std::vector<std::string> more;
        const char* reason;
    } cases[] = {
        {{"--max-per-client", "-1"}, "for --max-per-client"},
        {{"--max-per-client", "1000001"}, "from 0 to 1000000"},
        {{"--max-per-client"}, "'--max-per-client' needs a value"},
        {{"--idle-timeout", "10m"}, "for --idle-timeout"},
        {{"--idle-timeout=1.5"}, "milliseconds as in 1500ms"},
        {{"--max-held-mib", "lots"}, "for --max-held-mib"},
        {{"--max-held-mib", "1048577"}, "from 0 to 1048576"},
        {{"--max-connections", "0"}, "from 1 to 1000000"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> all = base;
        all.insert(all.end(), c.more.begin(), c.more.end());
        host::ProgramOptions untouched;
        // 7 differs from the default of 32, so finding it after the error shows that a failed
        // parse did not write this option.
        untouched.maxPerClient = 7;
        EXPECT_EQ(host::ParseCommandLine(all, &untouched, &error), host::ParseStatus::Error) << c.more[0];
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.more[0] << " -> " << error;
        EXPECT_EQ(untouched.maxPerClient, 7u);
    }
    const std::string usage = host::UsageText();
    for (const char* name : {"--max-per-client", "--idle-timeout", "--max-held-mib", "--max-connections"}) {
        EXPECT_NE(usage.find(name), std::string::npos) << name;
    }
}

} // namespace
