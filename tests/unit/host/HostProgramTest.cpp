/*
 * Checks the command-line side of the host program: splitting host and port pairs, turning
 * arguments into a ProgramOptions, choosing the default module path, and starting the program with
 * settings that must fail. Most tests are tables of inputs run through one loop, with the input
 * streamed into each check so that a failure names its row. The parser returns a status and
 * reports through two out parameters, the options and an error text. The tests pin both, including
 * that a rejected command line leaves the options as they were.
 */
#include "host/HostProgram.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/DynamicLibrary.h"
#include "platform/Sockets.h"

namespace {

using host::ParseStatus;
using host::ProgramOptions;

// An IPv6 address must stand in brackets, which are stripped from the result, since in "::1:110"
// the port could not be told from the address. Port 0 and 65535 are the accepted ends of the
// range; 65536, a sign, a trailing letter and a leading space are refused.
TEST(SplitHostPort, TakesNamesAddressesAndBracketedIpv6)
{
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        int port;
    } cases[] = {
        {"127.0.0.1:110", true, "127.0.0.1", 110},
        {"mail.example.org:995", true, "mail.example.org", 995},
        {"localhost:0", true, "localhost", 0},
        {"[::1]:1110", true, "::1", 1110},
        {"0.0.0.0:65535", true, "0.0.0.0", 65535},
        {"127.0.0.1:65536", false, "", 0},
        {"127.0.0.1:", false, "", 0},
        {":110", false, "", 0},
        {"127.0.0.1", false, "", 0},
        {"::1:110", false, "", 0},
        {"[::1]110", false, "", 0},
        {"[::1]:", false, "", 0},
        {"host:-1", false, "", 0},
        {"host:11a", false, "", 0},
        {"host: 110", false, "", 0},
    };
    for (const Case& c : cases) {
        // Both outputs start with values no row expects, so a success that forgets to write one
        // shows up. On failure the host must still read "unchanged"; the port is not checked then.
        std::string hostName = "unchanged";
        int port = -7;
        EXPECT_EQ(host::SplitHostPort(c.text, &hostName, &port), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(hostName, c.host) << c.text;
            EXPECT_EQ(port, c.port) << c.text;
        } else {
            EXPECT_EQ(hostName, "unchanged") << c.text;
        }
    }
}

// Options alternate between a separate value and the "--name=value" form, and each number is
// unlike its default, so a value that was parsed but not stored would be noticed.
TEST(ParseCommandLine, ReadsEveryOptionInBothSpellings)
{
    ProgramOptions options;
    std::string error;
    ASSERT_EQ(host::ParseCommandLine({"--listen", "127.0.0.1:1110", "--server=pop.example.org:110", "--module",
                                      "/opt/m.so", "--temp-dir=/var/spool/x", "--limit-kib", "64",
                                      "--interval-ms=250", "--send-delay-ms", "5", "--scan-delay-ms=1500"},
                                     &options, &error),
              ParseStatus::Run)
        << error;
    EXPECT_EQ(options.listenHost, "127.0.0.1");
    EXPECT_EQ(options.listenPort, 1110);
    EXPECT_EQ(options.serverHost, "pop.example.org");
    EXPECT_EQ(options.serverPort, 110);
    EXPECT_EQ(options.modulePath, "/opt/m.so");
    EXPECT_EQ(options.settings.tempDirectory, "/var/spool/x");
    EXPECT_EQ(options.settings.limitKib, 64u);
    EXPECT_EQ(options.settings.intervalMs, 250u);
    EXPECT_EQ(options.settings.sendDelayMs, 5u);
    EXPECT_EQ(options.settings.scanDelayMs, 1500u);
}

TEST(ParseCommandLine, DefaultsWhenOnlyTheAddressesAreGiven)
{
    ProgramOptions options;
    std::string error;
    // The options come in the opposite order to the test above, so order must not matter. Listen
    // port 0 is accepted here, whereas the rejection table refuses port 0 for --server.
    ASSERT_EQ(host::ParseCommandLine({"--server", "[::1]:110", "--listen", "127.0.0.1:0"}, &options, &error),
              ParseStatus::Run);
    EXPECT_EQ(options.serverHost, "::1");
    EXPECT_EQ(options.listenPort, 0);
    EXPECT_TRUE(options.modulePath.empty());
    EXPECT_TRUE(options.settings.tempDirectory.empty());
    // These literals repeat the defaults on purpose: changing a default means changing it here and
    // in the HostServices tests, which expect 10240, 15000 and 0 as well.
    EXPECT_EQ(options.settings.limitKib, 10240u);
    EXPECT_EQ(options.settings.intervalMs, 15000u);
    EXPECT_EQ(options.settings.sendDelayMs, 0u);
    EXPECT_EQ(options.settings.scanDelayMs, 0u);
    EXPECT_TRUE(options.settings.scanner.engine == host::ScanEngine::BuiltIn);
    EXPECT_EQ(options.settings.scanner.timeoutMs, 30000u);
    EXPECT_TRUE(options.settings.scanner.onError == host::ScanErrorAction::Drop);
}

// The same options object goes through successive parses. The first sets the error action to Pass
// and the second, which does not mention it, must yield Drop, so a parse has to begin from
// defaults and not from what the object already holds.
TEST(ParseCommandLine, ChoosesTheScanningEngineAndWhatAScanErrorDoes)
{
    const std::vector<std::string> base = {"--listen", "127.0.0.1:1110", "--server", "127.0.0.1:110"};
    ProgramOptions options;
    std::string error;
    std::vector<std::string> arguments = base;
    // The vector is copied from base and extended, because the two addresses are mandatory in each
    // run.
    for (const char* more : {"--clamd", "127.0.0.1:3310", "--scan-timeout-ms=2500", "--scan-error", "pass"})
        arguments.push_back(more);
    ASSERT_EQ(host::ParseCommandLine(arguments, &options, &error), ParseStatus::Run) << error;
    EXPECT_TRUE(options.settings.scanner.engine == host::ScanEngine::Clamd);
    EXPECT_EQ(options.settings.scanner.clamd.Text(), "127.0.0.1:3310");
    EXPECT_EQ(options.settings.scanner.timeoutMs, 2500u);
    EXPECT_TRUE(options.settings.scanner.onError == host::ScanErrorAction::Pass);

    arguments = base;
    // The whole command is one argument that the parser splits into words itself. Single and
    // double quotes group and are then removed, so '{}' becomes {} and "a b" stays one word,
    // giving four entries.
    arguments.push_back("--scan-command=/usr/bin/scan --quiet '{}' \"a b\"");
    ASSERT_EQ(host::ParseCommandLine(arguments, &options, &error), ParseStatus::Run) << error;
    EXPECT_TRUE(options.settings.scanner.engine == host::ScanEngine::Command);
    EXPECT_EQ(options.settings.scanner.command, (std::vector<std::string>{"/usr/bin/scan", "--quiet", "{}", "a b"}));
    EXPECT_TRUE(options.settings.scanner.onError == host::ScanErrorAction::Drop);

    // A local socket where the system has them; elsewhere a usage error that says what to give instead.
    arguments = base;
    arguments.push_back("--clamd=unix:/run/clamav/clamd.ctl");
    const ParseStatus local = host::ParseCommandLine(arguments, &options, &error);
    if (platform::LocalSocketsSupported()) {
        ASSERT_EQ(local, ParseStatus::Run) << error;
        EXPECT_EQ(options.settings.scanner.clamd.Text(), "unix:/run/clamav/clamd.ctl");
    } else {
        EXPECT_EQ(local, ParseStatus::Error);
        EXPECT_NE(error.find("--clamd HOST:PORT"), std::string::npos) << error;
    }
}

// Each row must give Error, a text containing the given fragment, and untouched options. Several
// rows sit one step past a limit: 4194294 against a maximum of 4194293, 4294967296 which is 2^32,
// 2147483648 which is 2^31, and a folder name of 246 characters against 245.
TEST(ParseCommandLine, RejectsBadCommandLinesWithAReason)
{
    const std::vector<std::string> base = {"--listen", "127.0.0.1:1110", "--server", "127.0.0.1:110"};
    // Appends to a copy of the valid base line, so the added arguments are the sole reason for the
    // failure. The first three rows skip it because they test missing addresses.
    auto with = [&base](std::vector<std::string> more) {
        std::vector<std::string> all = base;
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    struct Case {
        std::vector<std::string> arguments;
        // Matched as a substring, so the wording around the fragment can change without breaking
        // the row.
        const char* reason; // part of the error text
    } cases[] = {
        {{"--server", "127.0.0.1:110"}, "--listen"},
        {{"--listen", "127.0.0.1:110"}, "--server"},
        {{}, "--listen"},
        {with({"--bogus", "1"}), "unknown option '--bogus'"},
        {with({"-x"}), "unexpected argument '-x'"},
        {with({"stray"}), "unexpected argument 'stray'"},
        {with({"--limit-kib"}), "'--limit-kib' needs a value"},
        {with({"--limit-kib", "ten"}), "'ten' for --limit-kib"},
        {with({"--limit-kib", "-1"}), "'-1' for --limit-kib"},
        {with({"--limit-kib", "4194294"}), "from 0 to 4194293"},
        {with({"--interval-ms", "4294967296"}), "--interval-ms"},
        {with({"--send-delay-ms="}), "--send-delay-ms"},
        {with({"--scan-delay-ms", "1.5"}), "--scan-delay-ms"},
        {with({"--listen", "nowhere"}), "for --listen"},
        {with({"--server", "127.0.0.1:0"}), "for --server"},
        {with({"--module="}), "--module"},
        {with({"--temp-dir", ""}), "--temp-dir"},
        {with({"--temp-dir", std::string(246, 'd')}), "longer than 245"},
        {with({"--clamd", "3310"}), "for --clamd: expected unix:PATH or HOST:PORT"},
        {with({"--clamd"}), "'--clamd' needs a value"},
        {with({"--clamd", "127.0.0.1:3310", "--scan-command", "scan {}"}), "exclude each other"},
        {with({"--scan-command", "scan {}", "--clamd=127.0.0.1:3310"}), "exclude each other"},
        {with({"--scan-command", "scan 'open {}"}), "unterminated"},
        {with({"--scan-command", "  "}), "--scan-command"},
        {with({"--scan-timeout-ms", "0"}), "--scan-timeout-ms"},
        {with({"--scan-timeout-ms", "2147483648"}), "--scan-timeout-ms"},
        {with({"--scan-error", "ignore"}), "expected drop or pass"},
    };
    for (const Case& c : cases) {
        ProgramOptions options;
        // A marker that no row passes as a port. If the parser wrote into the caller's options
        // before finding the error, the listen port would no longer be 4242.
        options.listenPort = 4242;
        std::string error;
        std::string joined;
        for (const std::string& a : c.arguments) joined += a + " ";
        EXPECT_EQ(host::ParseCommandLine(c.arguments, &options, &error), ParseStatus::Error) << joined;
        EXPECT_NE(error.find(c.reason), std::string::npos) << joined << "-> " << error;
        EXPECT_EQ(options.listenPort, 4242) << "options changed on error: " << joined;
    }
}

// Help is honoured even after an unknown option or a malformed address, so the parser cannot
// simply return at the first error it meets.
TEST(ParseCommandLine, HelpWinsOverEverythingElse)
{
    for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
             {"--help"}, {"-h"}, {"--bogus", "--help"}, {"--listen", "x", "-h"}}) {
        ProgramOptions options;
        std::string error;
        EXPECT_EQ(host::ParseCommandLine(arguments, &options, &error), ParseStatus::Help) << arguments[0];
    }
    const std::string usage = host::UsageText();
    // A new option has to be added to this list by hand; nothing links it to the parser.
    for (const char* name : {"--listen", "--server", "--module", "--temp-dir", "--limit-kib", "--interval-ms",
                             "--send-delay-ms", "--scan-delay-ms", "--clamd", "--scan-command", "--scan-timeout-ms",
                             "--scan-error", "--help"}) {
        EXPECT_NE(usage.find(name), std::string::npos) << name;
    }
}

TEST(DefaultModulePath, NamesTheModuleBesideTheExecutable)
{
    const std::string path = host::DefaultModulePath();
    const std::string file = std::string(platform::LibraryPrefix()) + "VedaDiz3" + platform::LibrarySuffix();
    // Strictly greater, because the separator is read one place before the file name. With equal
    // sizes that index would wrap below zero.
    ASSERT_GT(path.size(), file.size());
    EXPECT_EQ(path.substr(path.size() - file.size()), file);
    const char before = path[path.size() - file.size() - 1];
    EXPECT_TRUE(before == '/' || before == '\\') << path;
}

// Start must return false with a reason that names the module or folder at fault. Serve is then
// called anyway and must return the failure code at once instead of waiting for connections.
TEST(HostProgramStart, FailsCleanlyWithAClearReason)
{
    struct Case {
        const char* what;
        std::string module;
        std::string tempDirectory;
        const char* reason;
    } cases[] = {
        {"missing module", "no-such-module.bin", "", "cannot load the module no-such-module.bin"},
        {"missing temporary folder", "", "no-such-folder-for-dodarar", "no-such-folder-for-dodarar"},
    };
    for (const Case& c : cases) {
        ProgramOptions options;
        options.listenHost = "127.0.0.1";
        // Port 0 lets the system choose a free port, so the test cannot collide with a service
        // already running on the machine.
        options.listenPort = 0;
        options.serverHost = "127.0.0.1";
        options.serverPort = 9;
        options.modulePath = c.module;
        options.settings.tempDirectory = c.tempDirectory;
        host::HostProgram program(options, nullptr);
        std::string error;
        EXPECT_FALSE(program.Start(&error)) << c.what;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.what << ": " << error;
        EXPECT_EQ(program.Serve(), host::kExitFailure) << c.what;
    }
}

} // namespace
