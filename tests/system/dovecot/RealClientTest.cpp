// A real mail client (mpop) fetches the fixture's mailbox from Dovecot
// through dodarar, the host program started as a child process: every
// message must arrive byte for byte as it lies in the maildir, except those
// the scanner finds the antivirus test string in, which arrive as the host's
// replacement message: the raw one for the built-in scanner, and with clamd
// (the clamd fixture's, over its local socket) the base64 attachment too.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "host/HostServices.h"
#include "host/Scanners.h"
#include "platform/Clock.h"
#include "platform/Process.h"
#include "tests/support/ScriptedHost.h"
#include "tests/system/dovecot/Pop3Conversation.h"

namespace {

using namespace dovecot_testing;
namespace fs = std::filesystem;

constexpr unsigned kClientTimeoutMs = 240000;

const ServerInfo& Server()
{
    static const ServerInfo info = ReadServerInfo(VEDA_DOVECOT_SERVER_FILE);
    return info;
}

std::string Lf(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out.push_back(text[i]);
    }
    return out;
}

std::string CrLf(const std::string& text)
{
    std::string out;
    out.reserve(text.size() + text.size() / 32);
    for (char c : text) {
        if (c == '\n') out.push_back('\r');
        out.push_back(c);
    }
    return out;
}

// The number mpop gives each delivery ("...Q<n>." in the maildir name).
long DeliveryNumber(const std::string& name)
{
    std::size_t q = name.find('Q');
    while (q != std::string::npos && !(q + 1 < name.size() && std::isdigit(static_cast<unsigned char>(name[q + 1]))))
        q = name.find('Q', q + 1);
    return q == std::string::npos ? -1 : std::strtol(name.c_str() + q + 1, nullptr, 10);
}

struct ClientCase {
    const char* name;
    const char* pipelining; // mpop's setting; "auto" pipelines since Dovecot offers PIPELINING
    int intervalMs;
    int scanDelayMs;
    bool keepAliveExpected; // each message begins with the keep-alive lines the client received
    bool clamd;             // scan with the clamd fixture's clamd instead of the built-in scanner
};

void PrintTo(const ClientCase& c, std::ostream* out) { *out << c.name; }

const ClientCase kClientCases[] = {
    {"Pipelined", "auto", 60000, 0, false, false},
    {"OneCommandAtATime", "off", 60000, 0, false, false},
    {"KeepAliveWhileScanning", "auto", 50, 300, true, false},
    {"ClamdPipelined", "auto", 60000, 0, false, true},
    {"ClamdKeepAliveWhileScanning", "auto", 50, 300, true, true},
};

// What clamd calls our signature (host/signatures/dodarar-test.ndb).
const std::string kClamdSignatureName = "Dodarar.Test.AntivirusTestFile.UNOFFICIAL";

// The clamd fixture's local socket; empty when there is none.
std::string ClamdSocket(std::string* why)
{
    std::ifstream in(VEDA_CLAMD_INFO_FILE, std::ios::binary);
    if (!in) {
        *why = std::string("no ") + VEDA_CLAMD_INFO_FILE + " (the clamd tests are not built, or not run through ctest)";
        return std::string();
    }
    std::string line, socket;
    while (std::getline(in, line)) {
        if (line.compare(0, 7, "socket=") == 0) socket = line.substr(7);
        if (line.compare(0, 12, "unavailable=") == 0) *why = line.substr(12);
    }
    return socket;
}

class RealClientThroughDodarar : public ::testing::TestWithParam<ClientCase> {
protected:
    void SetUp() override
    {
        const ServerInfo& server = Server();
        ASSERT_TRUE(server.found) << "no " << VEDA_DOVECOT_SERVER_FILE
                                  << ": run these tests through ctest, whose dovecot_server fixture starts the server";
        if (!server.unavailable.empty()) GTEST_SKIP() << "no POP3 server for this test: " << server.unavailable;
        if (!fs::exists(VEDA_MPOP_PROGRAM)) GTEST_SKIP() << "mpop is not installed (" << VEDA_MPOP_PROGRAM << ")";
        if (GetParam().clamd) {
            std::string why;
            clamdSocket = ClamdSocket(&why);
            if (clamdSocket.empty()) GTEST_SKIP() << "no clamd for this test: " << why;
        }

        folder = fs::temp_directory_path() /
                 (std::string("mpop-") + GetParam().name + "-" + std::to_string(platform::MonotonicMs()));
        for (const char* sub : {"maildir/cur", "maildir/new", "maildir/tmp", "held"}) fs::create_directories(folder / sub);
        fs::permissions(folder / "held", fs::perms::owner_all, fs::perm_options::replace);
        dodararOutput = (folder / "dodarar.log").string();
    }

    void TearDown() override
    {
        if (dodarar.Running()) {
            dodarar.Kill();
            int ignored = 0;
            dodarar.Wait(10000, &ignored);
        }
        if (!HasFailure()) {
            std::error_code ignored;
            fs::remove_all(folder, ignored);
        }
    }

    // dodarar on a free port in front of the fixture's Dovecot.
    int StartDodarar(const ClientCase& c)
    {
        const std::string program = testing_support::ProgramFolder() + "dodarar" + platform::ExecutableSuffix();
        std::vector<std::string> arguments = {
            "--listen", "127.0.0.1:0", "--server", "127.0.0.1:" + std::to_string(Server().port),
            "--temp-dir", (folder / "held").string(), "--interval-ms", std::to_string(c.intervalMs),
            "--scan-delay-ms", std::to_string(c.scanDelayMs)};
        if (c.clamd) {
            arguments.push_back("--clamd");
            arguments.push_back("unix:" + clamdSocket);
        }
        if (!dodarar.Start(program, arguments, dodararOutput)) {
            return -1;
        }
        const std::string marker = "listening on 127.0.0.1:";
        const std::uint64_t deadline = platform::MonotonicMs() + 30000;
        while (platform::MonotonicMs() < deadline && dodarar.Running()) {
            const std::string out = ReadWholeFile(dodararOutput);
            const std::size_t at = out.find(marker);
            if (at != std::string::npos && out.find(',', at) != std::string::npos)
                return std::stoi(out.substr(at + marker.size()));
            int code = 0;
            if (dodarar.Wait(50, &code)) break;
        }
        return -1;
    }

    // Runs mpop against the port to its end; its exit code, -1 if it hangs.
    int RunClient(const ClientCase& c, int port)
    {
        const fs::path rc = folder / "mpoprc";
        {
            std::ofstream out(rc, std::ios::binary);
            out << "defaults\n"
                << "timeout 120\n"
                << "account veda\n"
                << "host 127.0.0.1\n"
                << "port " << port << "\n"
                << "tls off\n"
                << "auth user\n"
                << "user " << Server().user << "\n"
                << "password " << Server().password << "\n"
                << "pipelining " << c.pipelining << "\n"
                << "delivery maildir " << (folder / "maildir").string() << "\n"
                << "uidls_file " << (folder / "uidls").string() << "\n"
                << "keep on\n"
                << "only_new off\n"
                << "received_header off\n";
        }
        // mpop refuses a file with a password that others can read.
        fs::permissions(rc, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
        platform::ChildProcess mpop;
        if (!mpop.Start(VEDA_MPOP_PROGRAM, {"-q", "-C", rc.string(), "veda"}, (folder / "mpop.log").string()))
            return -2;
        int code = -1;
        if (!mpop.Wait(kClientTimeoutMs, &code)) {
            mpop.Kill();
            return -1;
        }
        return code;
    }

    // The delivered messages, in the order mpop delivered them.
    std::vector<std::string> Delivered() const
    {
        std::vector<std::pair<long, std::string>> files;
        for (const char* sub : {"maildir/new", "maildir/cur"}) {
            for (const auto& entry : fs::directory_iterator(folder / sub)) {
                files.emplace_back(DeliveryNumber(entry.path().filename().string()), entry.path().string());
            }
        }
        std::sort(files.begin(), files.end());
        std::vector<std::string> contents;
        for (const auto& file : files) contents.push_back(ReadWholeFile(file.second));
        return contents;
    }

    // What the scanner of this case makes of a message as the server sends it.
    host::ScanOutcome Expected(const std::string& sent)
    {
        if (!GetParam().clamd) return host::ScanMessage(sent);
        const fs::path file = folder / "expected.eml";
        std::ofstream(file, std::ios::binary) << sent;
        host::ClamdAddress address;
        address.local = true;
        address.path = clamdSocket;
        host::ScanOutcome outcome;
        const host::Verdict verdict = host::ClamdScanner(address, 30000).ScanFile(file.string());
        EXPECT_TRUE(verdict.kind != host::VerdictKind::Error) << verdict.detail;
        if (verdict.kind == host::VerdictKind::Infected) {
            EXPECT_EQ(verdict.detail, kClamdSignatureName);
            outcome.infected = true;
            outcome.threat = verdict.detail;
            outcome.replacement = host::BuildReplacementMessage(sent, host::ReplacementReason("clamd", verdict.detail));
        }
        return outcome;
    }

    platform::ChildProcess dodarar;
    fs::path folder;
    std::string dodararOutput;
    std::string clamdSocket;
};

TEST_P(RealClientThroughDodarar, FetchesTheMailboxByteExactAndTheTestVirusReplaced)
{
    const ClientCase& c = GetParam();

    // The mailbox as it lies in the maildir, in mailbox order.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(Server().messages)) names.push_back(entry.path().string());
    std::sort(names.begin(), names.end());
    ASSERT_GE(names.size(), 8u);
    std::vector<std::string> expected;
    int infected = 0;
    for (const auto& name : names) {
        const std::string original = ReadWholeFile(name);
        // The host scans what the server sent (CR LF lines); the client
        // stores the lines with LF again.
        const host::ScanOutcome outcome = Expected(CrLf(original));
        if (outcome.infected) ++infected;
        expected.push_back(outcome.infected ? Lf(outcome.replacement) : original);
    }
    // Raw once; clamd finds the base64 attachment too.
    ASSERT_EQ(infected, c.clamd ? 2 : 1) << "the mailbox should carry the test virus raw and attached";

    const int port = StartDodarar(c);
    ASSERT_GT(port, 0) << ReadWholeFile(dodararOutput);
    const int clientExit = RunClient(c, port);
    EXPECT_EQ(clientExit, 0) << ReadWholeFile((folder / "mpop.log").string());

    ASSERT_TRUE(dodarar.SendStopSignal());
    int dodararExit = -1;
    ASSERT_TRUE(dodarar.Wait(30000, &dodararExit));
    EXPECT_EQ(dodararExit, 0);
    const std::string report = ReadWholeFile(dodararOutput);

    const std::vector<std::string> delivered = Delivered();
    ASSERT_EQ(delivered.size(), expected.size()) << ReadWholeFile((folder / "mpop.log").string());
    const std::string keepAliveLine = "Comments:  \n";
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(names[i]);
        std::string message = delivered[i];
        int keepAliveLines = 0;
        while (message.compare(0, keepAliveLine.size(), keepAliveLine) == 0) {
            message.erase(0, keepAliveLine.size());
            ++keepAliveLines;
        }
        EXPECT_TRUE(message == expected[i]) << "sizes " << expected[i].size() << " and " << message.size();
        if (c.keepAliveExpected) {
            EXPECT_GE(keepAliveLines, 1) << "no keep-alive line during a slow scan";
        } else {
            EXPECT_EQ(keepAliveLines, 0);
        }
        EXPECT_EQ(message.find(host::TestVirusSignature()), std::string::npos);
    }

    // One scan line per message, the test virus found once; nothing held is left.
    std::size_t scanLines = 0;
    for (std::size_t at = report.find("dodarar: scan "); at != std::string::npos; at = report.find("dodarar: scan ", at + 1))
        ++scanLines;
    EXPECT_EQ(scanLines, expected.size()) << report;
    EXPECT_NE(report.find(c.clamd ? "infected (" + kClamdSignatureName + "), replaced, clamd, "
                                   : std::string("infected (EICAR test file), replaced, built-in, ")),
              std::string::npos)
        << report;
    EXPECT_TRUE(fs::is_empty(folder / "held"));
}

INSTANTIATE_TEST_SUITE_P(Mpop, RealClientThroughDodarar, ::testing::ValuesIn(kClientCases),
                         [](const ::testing::TestParamInfo<ClientCase>& p) { return std::string(p.param.name); });

} // namespace
