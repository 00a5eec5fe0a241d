#include "host/HostProgram.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/DynamicLibrary.h"
#include "platform/Sockets.h"
#include "platform/Files.h"
#include "platform/Tls.h"

namespace {

using host::ParseStatus;
using host::ProgramOptions;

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

TEST(ParseCommandLine, ReadsEveryOptionInBothSpellings)
{
    ProgramOptions options;
    std::string error;
    ASSERT_EQ(host::ParseCommandLine({"--listen", "127.0.0.1:1110", "--server=pop.example.org:110", "--module",
                                      "/opt/m.so", "--temp-dir=/var/spool/x", "--limit-kib", "64",
                                      "--interval-ms=250", "--send-delay-ms", "5", "--scan-delay-ms=1500",
                                      "--backlog", "2048"},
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
    EXPECT_EQ(options.backlog, 2048);
}

TEST(ParseCommandLine, DefaultsWhenOnlyTheAddressesAreGiven)
{
    ProgramOptions options;
    std::string error;
    ASSERT_EQ(host::ParseCommandLine({"--server", "[::1]:110", "--listen", "127.0.0.1:0"}, &options, &error),
              ParseStatus::Run);
    EXPECT_EQ(options.serverHost, "::1");
    EXPECT_EQ(options.listenPort, 0);
    EXPECT_TRUE(options.modulePath.empty());
    EXPECT_TRUE(options.settings.tempDirectory.empty());
    EXPECT_EQ(options.settings.limitKib, 10240u);
    EXPECT_EQ(options.settings.intervalMs, 15000u);
    EXPECT_EQ(options.settings.sendDelayMs, 0u);
    EXPECT_EQ(options.settings.scanDelayMs, 0u);
    EXPECT_TRUE(options.settings.scanner.engine == host::ScanEngine::BuiltIn);
    EXPECT_EQ(options.settings.scanner.timeoutMs, 30000u);
    EXPECT_TRUE(options.settings.scanner.onError == host::ScanErrorAction::Drop);
    EXPECT_EQ(options.backlog, 0) << "0: the system's largest";
}

TEST(ParseCommandLine, ChoosesTheScanningEngineAndWhatAScanErrorDoes)
{
    const std::vector<std::string> base = {"--listen", "127.0.0.1:1110", "--server", "127.0.0.1:110"};
    ProgramOptions options;
    std::string error;
    std::vector<std::string> arguments = base;
    for (const char* more : {"--clamd", "127.0.0.1:3310", "--scan-timeout-ms=2500", "--scan-error", "pass"})
        arguments.push_back(more);
    ASSERT_EQ(host::ParseCommandLine(arguments, &options, &error), ParseStatus::Run) << error;
    EXPECT_TRUE(options.settings.scanner.engine == host::ScanEngine::Clamd);
    EXPECT_EQ(options.settings.scanner.clamd.Text(), "127.0.0.1:3310");
    EXPECT_EQ(options.settings.scanner.timeoutMs, 2500u);
    EXPECT_TRUE(options.settings.scanner.onError == host::ScanErrorAction::Pass);

    arguments = base;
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

TEST(ParseCommandLine, RejectsBadCommandLinesWithAReason)
{
    const std::vector<std::string> base = {"--listen", "127.0.0.1:1110", "--server", "127.0.0.1:110"};
    auto with = [&base](std::vector<std::string> more) {
        std::vector<std::string> all = base;
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    struct Case {
        std::vector<std::string> arguments;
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
        {with({"--backlog"}), "'--backlog' needs a value"},
        {with({"--backlog", "0"}), "'0' for --backlog"},
        {with({"--backlog", "-5"}), "'-5' for --backlog"},
        {with({"--backlog", "2147483648"}), "from 1 to 2147483647"},
        {with({"--backlog=many"}), "'many' for --backlog"},
    };
    for (const Case& c : cases) {
        ProgramOptions options;
        options.listenPort = 4242;
        std::string error;
        std::string joined;
        for (const std::string& a : c.arguments) joined += a + " ";
        EXPECT_EQ(host::ParseCommandLine(c.arguments, &options, &error), ParseStatus::Error) << joined;
        EXPECT_NE(error.find(c.reason), std::string::npos) << joined << "-> " << error;
        EXPECT_EQ(options.listenPort, 4242) << "options changed on error: " << joined;
    }
}

TEST(ParseCommandLine, HelpWinsOverEverythingElse)
{
    for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
             {"--help"}, {"-h"}, {"--bogus", "--help"}, {"--listen", "x", "-h"}}) {
        ProgramOptions options;
        std::string error;
        EXPECT_EQ(host::ParseCommandLine(arguments, &options, &error), ParseStatus::Help) << arguments[0];
    }
    const std::string usage = host::UsageText();
    for (const char* name : {"--listen", "--server", "--module", "--temp-dir", "--limit-kib", "--interval-ms",
                             "--send-delay-ms", "--scan-delay-ms", "--clamd", "--scan-command", "--scan-timeout-ms",
                             "--scan-error", "--backlog", "--server-tls", "--server-starttls", "--server-ca",
                             "--server-name", "--help"}) {
        EXPECT_NE(usage.find(name), std::string::npos) << name;
    }
}

TEST(ParseCommandLine, TakesTheBacklogInBothSpellings)
{
    struct Case {
        std::vector<std::string> extra;
        int backlog;
    } cases[] = {
        {{"--backlog", "1"}, 1},
        {{"--backlog=64"}, 64},
        {{"--backlog", "2147483647"}, 2147483647},
    };
    for (const Case& c : cases) {
        std::vector<std::string> arguments = {"--listen", "127.0.0.1:0", "--server", "127.0.0.1:110"};
        arguments.insert(arguments.end(), c.extra.begin(), c.extra.end());
        ProgramOptions options;
        std::string error;
        ASSERT_EQ(host::ParseCommandLine(arguments, &options, &error), ParseStatus::Run) << c.extra[0] << error;
        EXPECT_EQ(options.backlog, c.backlog) << c.extra[0];
    }
}

// Where the build has no TLS, every TLS option is refused with a reason,
// never taken and ignored.
TEST(ParseCommandLine, TakesTheServerTlsOptionsOrSaysWhyNot)
{
    using host::ServerTlsMode;
    struct Case {
        std::vector<std::string> extra;
        const char* reason; // null: taken
        ServerTlsMode mode;
        const char* caFile;
        const char* serverName;
    } cases[] = {
        {{}, nullptr, ServerTlsMode::Off, "", ""},
        {{"--server-tls"}, nullptr, ServerTlsMode::Implicit, "", ""},
        {{"--server-starttls"}, nullptr, ServerTlsMode::StartTls, "", ""},
        {{"--server-tls", "--server-tls"}, nullptr, ServerTlsMode::Implicit, "", ""},
        {{"--server-tls", "--server-ca", "ca.pem", "--server-name=mail.example.net"}, nullptr, ServerTlsMode::Implicit,
         "ca.pem", "mail.example.net"},
        {{"--server-ca=my ca.pem", "--server-starttls", "--server-name", "192.0.2.7"}, nullptr,
         ServerTlsMode::StartTls, "my ca.pem", "192.0.2.7"},
        {{"--server-tls", "--server-starttls"}, "exclude each other", ServerTlsMode::Off, "", ""},
        {{"--server-starttls", "--server-tls"}, "exclude each other", ServerTlsMode::Off, "", ""},
        {{"--server-ca", "ca.pem"}, "need --server-tls or --server-starttls", ServerTlsMode::Off, "", ""},
        {{"--server-name", "mail.example.net"}, "need --server-tls or --server-starttls", ServerTlsMode::Off, "", ""},
        {{"--server-tls", "--server-ca"}, "'--server-ca' needs a value", ServerTlsMode::Off, "", ""},
        {{"--server-tls", "--server-ca="}, "'--server-ca' needs a file", ServerTlsMode::Off, "", ""},
        {{"--server-tls", "--server-name="}, "for --server-name", ServerTlsMode::Off, "", ""},
        {{"--server-tls", "--server-name", "mail example"}, "for --server-name", ServerTlsMode::Off, "", ""},
        {{"--server-tls=yes"}, "'--server-tls' takes no value", ServerTlsMode::Off, "", ""},
        {{"--server-starttls=1"}, "'--server-starttls' takes no value", ServerTlsMode::Off, "", ""},
    };
    for (const Case& c : cases) {
        std::vector<std::string> arguments = {"--listen", "127.0.0.1:0", "--server", "127.0.0.1:995"};
        arguments.insert(arguments.end(), c.extra.begin(), c.extra.end());
        std::string joined;
        for (const std::string& a : c.extra) joined += a + " ";
        ProgramOptions options;
        std::string error;
        const ParseStatus status = host::ParseCommandLine(arguments, &options, &error);
        if (c.reason) {
            EXPECT_EQ(status, ParseStatus::Error) << joined;
            EXPECT_NE(error.find(c.reason), std::string::npos) << joined << "-> " << error;
            continue;
        }
        if (c.mode != ServerTlsMode::Off && !platform::TlsAvailable()) {
            EXPECT_EQ(status, ParseStatus::Error) << joined;
            EXPECT_NE(error.find("is not available in this build"), std::string::npos) << joined << "-> " << error;
            continue;
        }
        ASSERT_EQ(status, ParseStatus::Run) << joined << error;
        EXPECT_EQ(options.serverTls.mode, c.mode) << joined;
        EXPECT_EQ(options.serverTls.caFile, c.caFile) << joined;
        EXPECT_EQ(options.serverTls.serverName, c.serverName) << joined;
    }
}

TEST(IsMessageFileName, TakesTheModulesFilesOnly)
{
    struct Case {
        const char* name;
        bool message;
    } cases[] = {
        {"tpx1A2B.tmp", true}, {"TPXFFFF.TMP", true}, {"tpxA.tmp", true},    {"tpx.tmp", false},
        {"tpx1A2B.tmpx", false}, {"xtpx1A2B.tmp", false}, {"tp1A2B.tmp", false}, {"tpx1A2B.txt", false},
        {"dodarar.lock", false}, {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(host::IsMessageFileName(c.name), c.message) << c.name;
}

TEST(PrivateFolderName, NamesTheUser)
{
    const std::string name = host::PrivateFolderName();
    EXPECT_EQ(name, "dodarar-" + platform::UserNameTag());
}

TEST(DefaultModulePath, NamesTheModuleBesideTheExecutable)
{
    const std::string path = host::DefaultModulePath();
    const std::string file = std::string(platform::LibraryPrefix()) + "VedaDiz3" + platform::LibrarySuffix();
    ASSERT_GT(path.size(), file.size());
    EXPECT_EQ(path.substr(path.size() - file.size()), file);
    const char before = path[path.size() - file.size() - 1];
    EXPECT_TRUE(before == '/' || before == '\\') << path;
}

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
