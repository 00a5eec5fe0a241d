/*
 * Exercises the command-line and configuration-file parser, the small name helpers around it, and
 * the ways starting the host program can fail. The parser tests pass argument lists to one entry
 * point and look at what comes back: Run with the options filled in, Help, or Error with a reason.
 * Configuration text goes through a real temporary file named with --config, so reading, line
 * numbering and precedence over the command line are tested on the same path. Reasons are matched
 * as pieces of the error text, so rewording a message can break a test. Where platforms or builds
 * differ, the expectation is chosen at run time from what the platform layer reports. No test
 * relies on what another left behind, so they can run in any order.
 */
#include "host/HostProgram.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/DynamicLibrary.h"
#include "platform/Sockets.h"
#include "platform/Files.h"
#include "platform/Tls.h"
#include "tests/support/ForeignFolder.h"
#include "tests/support/Loopback.h"

namespace {

using host::ParseStatus;
using host::ProgramOptions;

TEST(SplitHostPort, TakesNamesAddressesAndBracketedIpv6)
{
    // The accepted rows give the rules: the port is plain decimal from 0 to 65535, and an IPv6
    // address must stand in brackets, which are dropped from the result, so "[::1]:1110" gives
    // "::1" and 1110. Without brackets "::1:110" is refused, since its last group could be part of
    // the address. An empty host, an empty port, a sign, a space or a trailing letter is refused
    // too. Port 0 passes here; whether it makes sense is left to the option that uses the address.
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
        // Neither starting value appears as an expected result, so a success that forgot to write
        // an output would show up in the comparisons below.
        std::string hostName = "unchanged";
        int port = -7;
        EXPECT_EQ(host::SplitHostPort(c.text, &hostName, &port), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(hostName, c.host) << c.text;
            EXPECT_EQ(port, c.port) << c.text;
        } else {
            // A refused text must leave the caller's host as it was, so a caller can keep an
            // earlier value or a default there.
            EXPECT_EQ(hostName, "unchanged") << c.text;
        }
    }
}

TEST(ParseCommandLine, ReadsEveryOptionInBothSpellings)
{
    ProgramOptions options;
    std::string error;
    // ASSERT is used because the field checks below mean nothing if parsing failed. The arguments
    // mix "--name value" with "--name=value" to show that the two forms can stand side by side in
    // one command line.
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
    // The two addresses come in the opposite order to the test above, and the listening port is 0,
    // which --listen accepts although --server refuses it.
    ASSERT_EQ(host::ParseCommandLine({"--server", "[::1]:110", "--listen", "127.0.0.1:0"}, &options, &error),
              ParseStatus::Run);
    EXPECT_EQ(options.serverHost, "::1");
    EXPECT_EQ(options.listenPort, 0);
    // An empty path means that no module was named, which is a different thing from "--module=":
    // that is an error on the command line.
    EXPECT_TRUE(options.modulePath.empty());
    EXPECT_TRUE(options.settings.tempDirectory.empty());
    EXPECT_EQ(options.settings.limitKib, 10240u);
    EXPECT_EQ(options.settings.intervalMs, 15000u);
    EXPECT_EQ(options.settings.sendDelayMs, 0u);
    EXPECT_EQ(options.settings.scanDelayMs, 0u);
    EXPECT_TRUE(options.settings.scanner.engine == host::ScanEngine::BuiltIn);
    EXPECT_EQ(options.settings.scanner.timeoutMs, 30000u);
    EXPECT_TRUE(options.settings.scanner.onError == host::ScanErrorAction::Drop);
    // The value 0 can only come from leaving the option out, because "--backlog 0" is refused;
    // that keeps it free to mean the default.
    EXPECT_EQ(options.backlog, 0) << "0: the system's largest";
}

TEST(ParseCommandLine, ChoosesTheScanningEngineAndWhatAScanErrorDoes)
{
    const std::vector<std::string> base = {"--listen", "127.0.0.1:1110", "--server", "127.0.0.1:110"};
    ProgramOptions options;
    std::string error;
    // Works on a copy so that the same two addresses can start each of the three parses in this
    // test.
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
    // The options object still holds the clamd engine and the Pass action from the parse before.
    // Finding Command and Drop afterwards shows that a parse starts from the defaults and does not
    // build on what the caller's object held.
    ASSERT_EQ(host::ParseCommandLine(arguments, &options, &error), ParseStatus::Run) << error;
    EXPECT_TRUE(options.settings.scanner.engine == host::ScanEngine::Command);
    // The command is split into words here, with single and double quotes grouping and then
    // removed: '{}' becomes {} and "a b" stays one word, which makes four words in all.
    EXPECT_EQ(options.settings.scanner.command, (std::vector<std::string>{"/usr/bin/scan", "--quiet", "{}", "a b"}));
    EXPECT_TRUE(options.settings.scanner.onError == host::ScanErrorAction::Drop);

    // A local socket where the system has them; elsewhere a usage error that says what to give instead.
    arguments = base;
    arguments.push_back("--clamd=unix:/run/clamav/clamd.ctl");
    // The status is kept and not asserted at once, because the right answer depends on the system
    // the test runs on.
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
    // Returns a fresh list of the valid addresses followed by the extra arguments. As base is
    // already acceptable on its own, the extra arguments are the only possible cause of the error
    // in the rows that use it.
    auto with = [&base](std::vector<std::string> more) {
        std::vector<std::string> all = base;
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    // Numbers are tested just outside their ranges: 4194294 is one above the limit of 4194293,
    // 4294967296 is 2^32 and does not fit in 32 bits, and 2147483648 is one more than a signed
    // 32-bit integer holds. "-1" must be refused and not wrap round to a large unsigned value.
    // Rows that repeat --listen or --server after base show that the later value is checked too.
    // The two engine options conflict in either order.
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
    // EXPECT is used throughout the loop so that one bad row does not hide the rows after it; the
    // joined arguments tell which row failed.
    for (const Case& c : cases) {
        ProgramOptions options;
        // 4242 is neither the default nor a port in the table. Most rows contain a valid --listen
        // with 1110, so a parser that stored values as it went along would leave 1110 here when a
        // later argument failed.
        options.listenPort = 4242;
        std::string error;
        std::string joined;
        for (const std::string& a : c.arguments) joined += a + " ";
        EXPECT_EQ(host::ParseCommandLine(c.arguments, &options, &error), ParseStatus::Error) << joined;
        // Looks for the reason anywhere in the message, so the text around it may change but the
        // quoted option or value has to stay.
        EXPECT_NE(error.find(c.reason), std::string::npos) << joined << "-> " << error;
        EXPECT_EQ(options.listenPort, 4242) << "options changed on error: " << joined;
    }
}

TEST(ParseCommandLine, HelpWinsOverEverythingElse)
{
    // Help is reported even where the rest would be an error: "--bogus" is unknown, "x" is no
    // address, and the lists that hold only a help option lack the required addresses. So the
    // parser has to look for help before it reports a fault found earlier in the list.
    for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
             {"--help"}, {"-h"}, {"--bogus", "--help"}, {"--listen", "x", "-h"}}) {
        ProgramOptions options;
        std::string error;
        EXPECT_EQ(host::ParseCommandLine(arguments, &options, &error), ParseStatus::Help) << arguments[0];
    }
    const std::string usage = host::UsageText();
    // A new option should be added to this list as well, so that leaving it out of the usage text
    // is noticed.
    for (const char* name : {"--listen", "--server", "--module", "--temp-dir", "--limit-kib", "--interval-ms",
                             "--send-delay-ms", "--scan-delay-ms", "--clamd", "--scan-command", "--scan-timeout-ms",
                             "--scan-error", "--backlog", "--user", "--config", "--server-tls",
                             "--server-starttls", "--server-ca", "--server-name", "--help"}) {
        EXPECT_NE(usage.find(name), std::string::npos) << name;
    }
}

TEST(ParseCommandLine, TakesTheBacklogInBothSpellings)
{
    // Covers both ends of the accepted range, 1 and 2147483647; the values just outside, 0 and
    // 2147483648, are in the table of rejected command lines.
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

// A configuration file of the test's own, removed at the end.
class ConfigFile {
public:
    // Creates the file first, which fixes a unique name, and then fills it with the given text.
    // The checks are EXPECT because the ASSERT macros return from the function and cannot be used
    // in a constructor.
    explicit ConfigFile(const std::string& text)
    {
        char folder[260] = {};
        EXPECT_TRUE(platform::SystemTempDirectory(folder, sizeof(folder)));
        char name[260] = {};
        EXPECT_TRUE(platform::CreateTempFile(folder, "cfg", name));
        m_path = name;
        // Binary mode keeps "\r\n" and "\n" as the test wrote them, where text mode on Windows
        // would change them. The stream is a temporary, so it is flushed and closed at the end of
        // this statement, before the parser opens the file.
        std::ofstream(m_path, std::ios::binary | std::ios::trunc) << text;
    }
    // Runs when the object leaves its scope, also when an ASSERT ends the test early, so a failed
    // test leaves no file behind.
    ~ConfigFile() { platform::RemoveFile(m_path.c_str()); }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

TEST(ConfigFile, ReadsNameValueLinesAndTheCommandLineWins)
{
    // Each line shows one reading rule: blank lines and indented comments are skipped, a carriage
    // return and outer spaces are trimmed, and the spaces around "=" are optional. A "#" after a
    // value belongs to the value, as temp-dir shows. The last line has no line end and must still
    // count.
    ConfigFile file("# dodarar in front of the provider\n"
                    "\n"
                    "listen = 127.0.0.1:1110\r\n"
                    "   server=pop.example.org:110   \n"
                    "\t# indented comment\n"
                    "limit-kib = 2048\n"
                    "interval-ms = 250\n"
                    "temp-dir = /var/lib/dodarar/held #not a comment\n"
                    "clamd = 127.0.0.1:3310\n"
                    "scan-error = pass\n"
                    "interval-ms = 300\n"
                    "backlog = 16"); // no line end at the end
    ProgramOptions options;
    std::string error;
    // --config stands after one overriding option and before another, so the outcome cannot depend
    // on whether the file is read before or after its neighbours on the command line.
    ASSERT_EQ(host::ParseCommandLine({"--limit-kib", "64", "--config", file.Path(), "--scan-command=scan {}"},
                                     &options, &error),
              ParseStatus::Run)
        << error;
    EXPECT_EQ(options.listenHost, "127.0.0.1");
    EXPECT_EQ(options.listenPort, 1110);
    EXPECT_EQ(options.serverHost, "pop.example.org");
    EXPECT_EQ(options.settings.limitKib, 64u) << "the command line wins, wherever it stands";
    EXPECT_EQ(options.settings.intervalMs, 300u) << "a later line wins over an earlier one";
    EXPECT_EQ(options.settings.tempDirectory, "/var/lib/dodarar/held #not a comment");
    // The file names clamd and the command line a scan command. Given together in one place they
    // would be refused, but across the two places the command line simply replaces the file's
    // choice.
    EXPECT_TRUE(options.settings.scanner.engine == host::ScanEngine::Command)
        << "the command line's engine replaces the file's";
    EXPECT_EQ(options.settings.scanner.command, (std::vector<std::string>{"scan", "{}"}));
    // Only the engine is overridden: scan-error from the file stays in force beside the command
    // line's engine.
    EXPECT_TRUE(options.settings.scanner.onError == host::ScanErrorAction::Pass);
    EXPECT_EQ(options.backlog, 16);

    // Without the command line's word the file's stand.
    ASSERT_EQ(host::ParseCommandLine({"--config=" + file.Path()}, &options, &error), ParseStatus::Run) << error;
    // The same options object held 64 from the parse before, so 2048 shows that the value is taken
    // anew from the file.
    EXPECT_EQ(options.settings.limitKib, 2048u);
    EXPECT_TRUE(options.settings.scanner.engine == host::ScanEngine::Clamd);
}

// One sample value per long option: the file takes each as the command line
// does. An option without a row here fails the test.
TEST(ConfigFile, TakesEveryLongOption)
{
    // Keys are spelled as on the command line. An empty sample marks a switch that takes no value:
    // it is written as a bare name in the file and gets no second argument on the command line.
    const std::map<std::string, std::string> samples = {
        {"--listen", "127.0.0.1:1110"}, {"--server", "127.0.0.1:110"}, {"--module", "/opt/m.so"},
        {"--temp-dir", "/var/tmp/held"}, {"--backlog", "8"}, {"--limit-kib", "100"},
        {"--interval-ms", "1000"}, {"--send-delay-ms", "1"}, {"--scan-delay-ms", "2"},
        {"--clamd", "127.0.0.1:3310"}, {"--scan-command", "scan {}"}, {"--scan-timeout-ms", "10"},
        {"--scan-error", "pass"}, {"--user", "nobody"}, {"--quarantine", "/var/lib/kept"},
        {"--max-connections", "5"}, {"--max-per-client", "3"}, {"--idle-timeout", "1500ms"},
        {"--max-held-mib", "64"}, {"--server-tls", ""}, {"--server-starttls", ""},
        {"--server-ca", "ca.pem"}, {"--server-name", "mail.example.net"},
    };
    // The path separator serves as the test for Windows, where --user is refused.
    const bool usersSwitch = platform::PathSeparator() == '/';
    for (const std::string& name : host::LongOptionNames()) {
        // A configuration file may not name another one, so this option has no file form to
        // compare.
        if (name == "--config") continue;
        auto sample = samples.find(name);
        // This is what forces a row for a new option: a name from the program's own list that is
        // missing from the samples stops the test here.
        ASSERT_NE(sample, samples.end()) << "no sample value for " << name;
        // Drops the two leading dashes, since names in the file are written without them:
        // "--limit-kib" becomes "limit-kib".
        const std::string key = name.substr(2);
        const bool flag = sample->second.empty();
        // The CA and the name need a TLS mode beside them.
        const bool needsMode = name == "--server-ca" || name == "--server-name";
        ConfigFile file("listen = 127.0.0.1:1110\nserver = 127.0.0.1:110\n" +
                        (flag ? key : key + " = " + sample->second) + "\n" + (needsMode ? "server-tls\n" : ""));
        ProgramOptions fromFile;
        ProgramOptions fromLine;
        std::string fileError;
        std::string lineError;
        std::vector<std::string> line = {"--listen", "127.0.0.1:1110", "--server", "127.0.0.1:110", name};
        if (!flag) line.push_back(sample->second);
        if (needsMode) line.push_back("--server-tls");
        const ParseStatus a = host::ParseCommandLine({"--config", file.Path()}, &fromFile, &fileError);
        const ParseStatus b = host::ParseCommandLine(line, &fromLine, &lineError);
        // "--server" is 8 characters long, so the comparison picks every name that begins with it,
        // and the second condition leaves out the plain server address. What remains are the four
        // TLS options.
        const bool tlsOption = name.compare(0, 8, "--server") == 0 && name != "--server";
        const bool refused = (name == "--user" && !usersSwitch) || (tlsOption && !platform::TlsAvailable());
        const ParseStatus expected = refused ? ParseStatus::Error : ParseStatus::Run;
        EXPECT_EQ(a, expected) << name << ": " << fileError;
        EXPECT_EQ(b, expected) << name << ": " << lineError;
        if (expected == ParseStatus::Error) {
            // A refusal must read the same from both places, with the file's path and line in
            // front: if the command line says "X", the file gives "PATH:3: X".
            EXPECT_EQ(fileError, file.Path() + ":3: " + lineError) << name;
        }
    }
}

// The two TLS modes exclude each other where they are given together; the
// command line's overrides the file's, as any option does.
TEST(ConfigFile, TheCommandLinesTlsModeWinsOverTheFiles)
{
    const std::string base = "listen = 127.0.0.1:1110\nserver = 127.0.0.1:110\n";
    ProgramOptions options;
    std::string error;
    ConfigFile implicit(base + "server-tls\n");
    ASSERT_EQ(host::ParseCommandLine({"--config", implicit.Path(), "--server-starttls"}, &options, &error),
              ParseStatus::Run)
        << error;
    EXPECT_EQ(options.serverTls.mode, host::ServerTlsMode::StartTls);
    ConfigFile both(base + "server-tls\nserver-starttls\n");
    EXPECT_EQ(host::ParseCommandLine({"--config", both.Path()}, &options, &error), ParseStatus::Error);
    EXPECT_NE(error.find(both.Path() + ":4: --server-tls and --server-starttls exclude each other"), std::string::npos)
        << error;
}

TEST(ConfigFile, AWrongLineIsAnErrorNamingTheFileAndLine)
{
    struct Case {
        const char* text;
        const char* reason; // after "FILE:"
    } cases[] = {
        {"listen = 127.0.0.1:1110\n# fine\nlsiten = 127.0.0.1:1\n", "3: unknown option 'lsiten'"},
        {"\n\n\n\nlimit-kib = ten\n", "5: invalid value 'ten' for --limit-kib"},
        {"listen =\n", "1: option 'listen' needs a value"},
        {"listen\n", "1: option 'listen' needs a value"},
        {"--listen = 127.0.0.1:1110\n", "1: unknown option '--listen'"},
        {"= 127.0.0.1:1110\n", "1: unknown option ''"},
        {"config = other.conf\n", "1: unknown option 'config'"},
        {"help\n", "1: unknown option 'help'"},
        {"server = 127.0.0.1:0\n", "1: invalid address '127.0.0.1:0' for --server"},
        {"clamd = 127.0.0.1:3310\r\nscan-command = scan {}\r\n", "2: --clamd and --scan-command exclude each other"},
        {"scan-error = ignore\n", "1: invalid value 'ignore' for --scan-error"},
        {"Listen = 127.0.0.1:1110\n", "1: unknown option 'Listen'"},
    };
    for (const Case& c : cases) {
        ConfigFile file(c.text);
        ProgramOptions options;
        options.listenPort = 4242;
        std::string error;
        // The command line supplies valid addresses, so nothing but the file can cause the error.
        // Rows with a bad listen or server line show that a wrong line is refused even when the
        // command line overrides that option.
        EXPECT_EQ(host::ParseCommandLine({"--config", file.Path(), "--listen", "127.0.0.1:1", "--server", "h:1"},
                                         &options, &error),
                  ParseStatus::Error)
            << c.text;
        // The position must be 0, not merely found: the message has to begin with the path and
        // line number.
        EXPECT_EQ(error.find(file.Path() + ":" + c.reason), 0u) << c.text << "-> " << error;
        EXPECT_EQ(options.listenPort, 4242) << "options changed on error: " << c.text;
    }

    ProgramOptions options;
    std::string error;
    // A file that cannot be opened is an error and not treated as empty; with no line to point to,
    // the message gives only the path.
    EXPECT_EQ(host::ParseCommandLine({"--config", "/no/such/dodarar.conf"}, &options, &error), ParseStatus::Error);
    EXPECT_NE(error.find("the configuration file /no/such/dodarar.conf cannot be opened"), std::string::npos) << error;
    EXPECT_EQ(host::ParseCommandLine({"--listen", "127.0.0.1:1", "--server", "h:1", "--config"}, &options, &error),
              ParseStatus::Error);
    EXPECT_NE(error.find("'--config' needs a value"), std::string::npos) << error;
}

// The file decides what dodarar runs (a scan command, a module): it is
// read only when nobody but its owner, this user or root, could have
// written it.
TEST(ConfigFile, IsReadOnlyWhenNobodyElseCouldHaveWrittenIt)
{
    if (platform::PathSeparator() == '\\') GTEST_SKIP() << "Windows leaves that to the file's ACL";
    namespace fs = std::filesystem;
    const std::string good = "listen = 127.0.0.1:1110\nserver = 127.0.0.1:110\n";
    // Being readable by others is no reason to refuse; a write right for the group or for others
    // is. The last row has write for others without read, so the write bits alone must decide. The
    // contents are valid in each row, which leaves the rights as the only difference.
    struct Case {
        const char* what;
        fs::perms rights;
        const char* refusal; // empty: read
    } cases[] = {
        {"its owner's alone", fs::perms::owner_read | fs::perms::owner_write, ""},
        {"readable by all", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::others_read, ""},
        {"read-only", fs::perms::owner_read, ""},
        {"group-writable", fs::perms::owner_all | fs::perms::group_write, "may be written by its group or by others"},
        {"writable by all", fs::perms::all, "may be written by its group or by others"},
        {"writable by others only", fs::perms::owner_read | fs::perms::others_write, "may be written"},
    };
    for (const Case& c : cases) {
        ConfigFile file(good);
        // Replaces the whole set of rights, so the process's umask and the rights the file was
        // created with have no influence on the result.
        fs::permissions(file.Path(), c.rights);
        ProgramOptions options;
        std::string error;
        const ParseStatus status = host::ParseCommandLine({"--config", file.Path()}, &options, &error);
        if (*c.refusal == '\0') {
            EXPECT_EQ(status, ParseStatus::Run) << c.what << ": " << error;
        } else {
            EXPECT_EQ(status, ParseStatus::Error) << c.what;
            // The refusal is compared together with the words and the path before it, so the
            // message must name the file it refuses.
            EXPECT_NE(error.find("the configuration file " + file.Path() + " " + c.refusal), std::string::npos)
                << c.what << ": " << error;
        }
        fs::permissions(file.Path(), fs::perms::owner_all);
    }

    ProgramOptions options;
    std::string error;
    const std::string folder = fs::temp_directory_path().string();
    // A folder can have any rights, and the temporary folder is often writable by all, so the type
    // has to be judged before the rights for this reason to be the one given.
    EXPECT_EQ(host::ParseCommandLine({"--config", folder}, &options, &error), ParseStatus::Error);
    EXPECT_NE(error.find("is not a plain file"), std::string::npos) << error;

    const std::string foreign = testing_support::ForeignFile(); // nobody's, 0644
    // The checks above have already run at this point; only the ownership check is left out where
    // no foreign file is at hand. A failure recorded earlier still makes the test fail.
    if (foreign.empty()) GTEST_SKIP() << testing_support::kNoForeignFolder;
    // With mode 0644 the file would pass the check of the rights, so its owner is the only ground
    // for refusing it.
    EXPECT_EQ(host::ParseCommandLine({"--config", foreign}, &options, &error), ParseStatus::Error);
    EXPECT_NE(error.find("belongs to another user"), std::string::npos) << error;
}

TEST(ParseCommandLine, TakesAUserWhereUsersSwitch)
{
    const std::vector<std::string> base = {"--listen", "127.0.0.1:1110", "--server", "127.0.0.1:110"};
    ProgramOptions options;
    std::string error;
    std::vector<std::string> arguments = base;
    arguments.insert(arguments.end(), {"--user", "dodarar"});
    const ParseStatus status = host::ParseCommandLine(arguments, &options, &error);
    // On Windows the option is refused outright, so the checks of good and bad names below do not
    // apply there.
    if (platform::PathSeparator() == '\\') {
        EXPECT_EQ(status, ParseStatus::Error);
        EXPECT_NE(error.find("not available on Windows"), std::string::npos) << error;
        return;
    }
    ASSERT_EQ(status, ParseStatus::Run) << error;
    EXPECT_EQ(options.user, "dodarar");
    // A user name may not be empty or contain a space, a tab, a colon or a slash. These are
    // refused while parsing, before any attempt to look the user up.
    for (const char* bad : {"", "two words", "a:b", "../root", "tab\there"}) {
        arguments = base;
        arguments.insert(arguments.end(), {"--user", bad});
        EXPECT_EQ(host::ParseCommandLine(arguments, &options, &error), ParseStatus::Error) << bad;
        EXPECT_NE(error.find("for --user"), std::string::npos) << bad << "-> " << error;
    }
}

// Where the build has no TLS, every TLS option is refused with a reason,
// never taken and ignored.
TEST(ParseCommandLine, TakesTheServerTlsOptionsOrSaysWhyNot)
{
    using host::ServerTlsMode;
    // Giving the same mode twice is accepted, while two different modes conflict in either order.
    // The CA file and the name need a mode, which may come before or after them, so that can only
    // be judged once all arguments are read. A file name may contain a space, a server name may
    // not, and the mode switches refuse "=value". In rows with a reason the remaining columns are
    // not looked at.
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
            // The options are not examined after an error; the next row starts with a new object.
            continue;
        }
        // A row that asks for TLS is valid, but a build without it must say so. The row with no
        // TLS option has mode Off and passes on to the full checks in either build.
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
    // The match ignores case, as "TPXFFFF.TMP" shows, and covers the whole name, so an extra
    // letter at either end is refused. At least one character must stand between the prefix and
    // the extension: "tpxA.tmp" is taken, "tpx.tmp" is not. The lock file must not match, or it
    // would be taken for a message.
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
    // The user's tag is part of the name, so users with different tags get different folders even
    // under a shared parent.
    EXPECT_EQ(name, "dodarar-" + platform::UserNameTag());
}

TEST(DefaultModulePath, NamesTheModuleBesideTheExecutable)
{
    const std::string path = host::DefaultModulePath();
    // Built from the platform's own prefix and suffix; with "lib" and ".so", for example, the file
    // would be libVedaDiz3.so.
    const std::string file = std::string(platform::LibraryPrefix()) + "VedaDiz3" + platform::LibrarySuffix();
    // Guards the subtractions below: the sizes are unsigned, so a path no longer than the file
    // name would wrap round to a huge index. Strictly longer leaves room for the separator as
    // well.
    ASSERT_GT(path.size(), file.size());
    EXPECT_EQ(path.substr(path.size() - file.size()), file);
    // The character just before the file name must be a separator; otherwise a longer file name
    // that merely ends the same way would pass.
    const char before = path[path.size() - file.size() - 1];
    EXPECT_TRUE(before == '/' || before == '\\') << path;
}

TEST(HostProgramStart, FailsCleanlyWithAClearReason)
{
    // The listener opens first: a port that needs root is bound before
    // anything else is done, as the user dodarar may switch to.
    testing_support::StartSockets();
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
        // Port 0 lets the system pick a free port, so the listener can open whatever else is
        // running and Start gets as far as the fault under test.
        options.listenPort = 0;
        options.serverHost = "127.0.0.1";
        options.serverPort = 9;
        options.modulePath = c.module;
        options.settings.tempDirectory = c.tempDirectory;
        host::HostProgram program(options, nullptr);
        std::string error;
        EXPECT_FALSE(program.Start(&error)) << c.what;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.what << ": " << error;
        // Serve after a failed Start must return the failure code and not wait for connections, so
        // a caller may pass its result straight on as the exit code.
        EXPECT_EQ(program.Serve(), host::kExitFailure) << c.what;
    }
}

} // namespace
