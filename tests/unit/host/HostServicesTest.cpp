#include "host/HostServices.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/Files.h"
#include "platform/Sockets.h"
#include "tests/unit/host/TempFile.h"

namespace {

// ", 12.3 ms" at the end.
bool EndsWithTenthsOfMs(const std::string& line)
{
    const std::size_t comma = line.rfind(", ");
    if (comma == std::string::npos) return false;
    const std::string time = line.substr(comma + 2);
    const std::size_t dot = time.find('.');
    if (dot == 0 || dot == std::string::npos || time.size() != dot + 5 || time.compare(dot + 2, 3, " ms") != 0)
        return false;
    for (std::size_t i = 0; i <= dot + 1; ++i)
        if (i != dot && !std::isdigit(static_cast<unsigned char>(time[i]))) return false;
    return true;
}

using host::HostServices;
using host::HostSettings;

std::string Eicar()
{
    return host::TestVirusSignature();
}

using hosttest::TempFile;

struct CapturedLines {
    std::vector<std::string> lines;
    host::LineSink Sink()
    {
        return [this](const std::string& line) { lines.push_back(line); };
    }
};

TEST(TestVirusSignature, IsTheSixtyEightByteTestString)
{
    EXPECT_EQ(Eicar().size(), 68u);
    EXPECT_EQ(Eicar().substr(0, 3), "X5O");
    EXPECT_EQ(Eicar().substr(64), "H+H*");
}

TEST(ScanMessage, FindsTheTestStringAnywhere)
{
    const std::string header = "From: a@example.org\r\nSubject: hi\r\n\r\n";
    struct Case {
        const char* what;
        std::string message;
        bool infected;
    } cases[] = {
        {"plain message", header + "Hello there.\r\n", false},
        {"empty message", "", false},
        {"test string alone", Eicar(), true},
        {"in the body", header + "Look:\r\n" + Eicar() + "\r\nbye\r\n", true},
        {"in a header", "X-Note: " + Eicar() + "\r\nSubject: x\r\n\r\nbody\r\n", true},
        {"at the very end, no line end", header + "tail " + Eicar(), true},
        {"cut short by one byte", header + Eicar().substr(0, 67) + "\r\n", false},
        {"one byte changed", header + Eicar().substr(0, 20) + "#" + Eicar().substr(21) + "\r\n", false},
        {"after 8-bit and NUL bytes", header + std::string("\xff\x00\x80", 3) + Eicar(), true},
    };
    for (const Case& c : cases) {
        host::ScanOutcome outcome = host::ScanMessage(c.message);
        EXPECT_EQ(outcome.infected, c.infected) << c.what;
        EXPECT_EQ(outcome.replacement.empty(), !c.infected) << c.what;
    }
}

TEST(ParseHeaderFields, FoldsContinuationsAndStopsAtTheEmptyLine)
{
    const std::string message = "Received: from a\r\n"
                                "\tby b\r\n"
                                "From  nobody Mon Jan  1\r\n" // no field: skipped
                                " stray continuation\r\n"
                                "subject:  folded\r\n"
                                "  and more\r\n"
                                "To: x@example.org\n" // LF only
                                "\r\n"
                                "Date: not a header, body\r\n";
    std::vector<host::HeaderField> fields = host::ParseHeaderFields(message);
    ASSERT_EQ(fields.size(), 3u);
    EXPECT_EQ(fields[0].name, "Received");
    EXPECT_EQ(fields[0].value, " from a\r\n\tby b");
    EXPECT_EQ(fields[1].name, "subject");
    EXPECT_EQ(fields[1].value, "  folded\r\n  and more");
    EXPECT_EQ(fields[2].value, " x@example.org");
    EXPECT_NE(host::FindHeaderField(fields, "SUBJECT"), nullptr);
    EXPECT_EQ(host::FindHeaderField(fields, "Date"), nullptr);
}

// Every line of a replacement ends in CR LF, and so does the whole.
void ExpectCrLfText(const std::string& text)
{
    ASSERT_GE(text.size(), 2u);
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n') {
            EXPECT_TRUE(i > 0 && text[i - 1] == '\r') << "bare LF at " << i;
        }
        if (text[i] == '\r') {
            EXPECT_TRUE(i + 1 < text.size() && text[i + 1] == '\n') << "bare CR at " << i;
        }
    }
}

TEST(BuildReplacementMessage, KeepsFromToDateAndMarksTheSubject)
{
    const std::string original = "Return-Path: <a@example.org>\r\n"
                                 "FROM: Alice <a@example.org>\r\n"
                                 "to: Bob <b@example.org>,\r\n"
                                 "  Carol <c@example.org>\r\n"
                                 "Date: Tue, 1 Jul 2025 10:00:00 +0200\r\n"
                                 "Subject: Quarterly\r\n"
                                 " figures\r\n"
                                 "X-Other: dropped\r\n"
                                 "\r\n"
                                 "Body " + Eicar() + "\r\n";
    const std::string replacement = host::BuildReplacementMessage(original, "it contained a test virus.");
    ExpectCrLfText(replacement);
    std::vector<host::HeaderField> fields = host::ParseHeaderFields(replacement);
    ASSERT_NE(host::FindHeaderField(fields, "From"), nullptr);
    EXPECT_EQ(host::FindHeaderField(fields, "From")->value, " Alice <a@example.org>");
    ASSERT_NE(host::FindHeaderField(fields, "To"), nullptr);
    EXPECT_EQ(host::FindHeaderField(fields, "To")->value, " Bob <b@example.org>,\r\n  Carol <c@example.org>");
    ASSERT_NE(host::FindHeaderField(fields, "Date"), nullptr);
    EXPECT_EQ(host::FindHeaderField(fields, "Date")->value, " Tue, 1 Jul 2025 10:00:00 +0200");
    ASSERT_NE(host::FindHeaderField(fields, "Subject"), nullptr);
    EXPECT_EQ(host::FindHeaderField(fields, "Subject")->value, " [removed] Quarterly\r\n figures");
    EXPECT_EQ(host::FindHeaderField(fields, "X-Other"), nullptr);
    EXPECT_EQ(host::FindHeaderField(fields, "Return-Path"), nullptr);
    EXPECT_NE(replacement.find("\r\n\r\n"), std::string::npos);
    EXPECT_NE(replacement.find("it contained a test virus."), std::string::npos);
    EXPECT_NE(replacement.find("removed"), std::string::npos);
    EXPECT_FALSE(host::ContainsTestVirus(replacement));
}

TEST(BuildReplacementMessage, CopesWithMissingHeadersAndBareLineFeeds)
{
    struct Case {
        const char* what;
        std::string original;
        const char* subject;
    } cases[] = {
        {"no header at all", Eicar(), " [removed]"},
        {"empty subject", "Subject:\r\n\r\n" + Eicar(), " [removed]"},
        {"LF only", "From: a@b\nSubject: hello\n\nbody " + Eicar() + "\n", " [removed] hello"},
    };
    for (const Case& c : cases) {
        const std::string replacement = host::BuildReplacementMessage(c.original, "test");
        ExpectCrLfText(replacement);
        std::vector<host::HeaderField> fields = host::ParseHeaderFields(replacement);
        ASSERT_NE(host::FindHeaderField(fields, "Subject"), nullptr) << c.what;
        EXPECT_EQ(host::FindHeaderField(fields, "Subject")->value, c.subject) << c.what;
        // No line of the replacement begins with a dot: nothing for the module to stuff.
        EXPECT_EQ(replacement.find("\n."), std::string::npos) << c.what;
    }
}

TEST(HostServicesQueries, ConfigurationQueryAnswersTheSettings)
{
    HostSettings settings;
    settings.limitKib = 64;
    settings.intervalMs = 250;
    settings.sendDelayMs = 7;
    HostServices services(settings, nullptr);

    Pop3Configuration record = {};
    std::uint64_t size = 12;
    EXPECT_EQ(services.GetConfiguration(1, 0, &record, &size), 0);
    EXPECT_EQ(record.LimitSize, 64u);
    EXPECT_EQ(record.IntervalLength, 250u);
    EXPECT_EQ(record.SendDelay, 7u);
    EXPECT_EQ(size, 12u);

    // Anything but the 12-byte POP3 record is refused, and nothing is written.
    unsigned char guard[16];
    std::memset(guard, 0xAB, sizeof(guard));
    std::uint64_t small = 8;
    EXPECT_NE(services.GetConfiguration(1, 0, guard, &small), 0);
    EXPECT_NE(services.GetConfiguration(2, 0, guard, &size), 0);
    EXPECT_NE(services.GetConfiguration(1, 0, nullptr, &size), 0);
    EXPECT_NE(services.GetConfiguration(1, 0, guard, nullptr), 0);
    for (unsigned char b : guard) EXPECT_EQ(b, 0xAB);
}

TEST(HostServicesQueries, DefaultsAreTheDocumentedOnes)
{
    HostServices services(HostSettings{}, nullptr);
    Pop3Configuration record = {};
    std::uint64_t size = 12;
    ASSERT_EQ(services.GetConfiguration(1, 0, &record, &size), 0);
    EXPECT_EQ(record.LimitSize, 10240u);
    EXPECT_EQ(record.IntervalLength, 15000u);
    EXPECT_EQ(record.SendDelay, 0u);

    char expected[260] = {};
    ASSERT_TRUE(platform::SystemTempDirectory(expected, sizeof(expected)));
    char buffer[260];
    std::memset(buffer, 'x', sizeof(buffer));
    services.GetTempDirectory(buffer, 260);
    EXPECT_STREQ(buffer, expected);
}

TEST(HostServicesQueries, TempDirectoryEndsInASeparatorAndNeverOverflows)
{
    HostSettings settings;
    settings.tempDirectory = "spool";
    HostServices services(settings, nullptr);
    const std::string expected = std::string("spool") + platform::PathSeparator();

    char buffer[260];
    std::memset(buffer, 'x', sizeof(buffer));
    services.GetTempDirectory(buffer, 260);
    EXPECT_EQ(std::string(buffer), expected);

    // Too small for the folder: an empty answer, not a cut path.
    char tiny[5];
    std::memset(tiny, 'x', sizeof(tiny));
    services.GetTempDirectory(tiny, sizeof(tiny));
    EXPECT_EQ(tiny[0], '\0');
    EXPECT_EQ(tiny[1], 'x');
}

// The private folder is checked at every query, not only at the start: a
// temp cleaner may remove it and another user put his own in its place.
TEST(HostServicesQueries, PrivateFolderIsCheckedAtEveryQuery)
{
    namespace fs = std::filesystem;
    const bool posix = platform::PathSeparator() == '/';
    char system[260] = {};
    ASSERT_TRUE(platform::SystemTempDirectory(system, sizeof(system)));
    std::string parent;
    ASSERT_TRUE(platform::MakeUniquePrivateDirectory(std::string(system) + "hostfolder-", &parent));
    const std::string folder = parent + platform::PathSeparator() + "held";
    const std::string elsewhere = parent + platform::PathSeparator() + "elsewhere";
    ASSERT_TRUE(fs::create_directory(elsewhere));

    enum class Put { Nothing, Keep, OpenFolder, Link, File };
    struct Case {
        const char* name;
        Put put;
        bool posixOnly;
        bool answered; // the folder, or ""
    } cases[] = {
        {"kept", Put::Keep, false, true},
        {"removed", Put::Nothing, false, true},
        {"a plain file", Put::File, false, false},
        {"mode 0777", Put::OpenFolder, true, false},
        {"a link to a folder", Put::Link, true, false},
    };
    for (const Case& c : cases) {
        if (c.posixOnly && !posix) continue;
        CapturedLines captured;
        HostServices services(HostSettings{}, captured.Sink());
        ASSERT_EQ(platform::PrivateDirectoryStatus::Created, platform::MakePrivateDirectory(folder.c_str()));
        services.UseTempDirectory(folder);
        fs::remove(folder);
        switch (c.put) {
        case Put::Nothing:
            break;
        case Put::Keep:
            ASSERT_EQ(platform::PrivateDirectoryStatus::Created, platform::MakePrivateDirectory(folder.c_str()));
            break;
        case Put::OpenFolder:
            ASSERT_TRUE(fs::create_directory(folder));
            fs::permissions(folder, fs::perms::all);
            break;
        case Put::Link:
            fs::create_directory_symlink(elsewhere, folder);
            break;
        case Put::File:
            std::ofstream(folder) << "x";
            break;
        }

        char buffer[260];
        std::memset(buffer, 'x', sizeof(buffer));
        services.GetTempDirectory(buffer, sizeof(buffer));
        if (c.answered) {
            EXPECT_EQ(std::string(buffer), folder + platform::PathSeparator()) << c.name;
            EXPECT_TRUE(fs::is_directory(fs::symlink_status(folder))) << c.name;
            if (posix) {
                EXPECT_EQ(fs::perms::owner_all, fs::status(folder).permissions() & fs::perms::all) << c.name;
            }
        } else {
            EXPECT_STREQ(buffer, "") << c.name;
            ASSERT_FALSE(captured.lines.empty()) << c.name;
            EXPECT_NE(captured.lines.back().find(folder), std::string::npos) << c.name << ": " << captured.lines.back();
        }
        // What another user put there is left as it was.
        if (c.put == Put::OpenFolder) {
            EXPECT_EQ(fs::perms::all, fs::status(folder).permissions() & fs::perms::all) << c.name;
        }
        if (c.put == Put::Link) {
            EXPECT_TRUE(fs::is_empty(elsewhere)) << c.name;
        }
        fs::remove(folder);
    }
    fs::remove_all(parent);
}

TEST(HostServicesTable, HasAllTwelveEntriesForwardingToTheInstalledServices)
{
    HostSettings settings;
    settings.limitKib = 3;
    CapturedLines captured;
    HostServices services(settings, captured.Sink());
    HostFunctionTable* table = host::InstallHostServices(&services);
    ASSERT_NE(table, nullptr);
    void* const* entries = reinterpret_cast<void* const*>(table);
    for (int i = 0; i < 12; ++i) EXPECT_NE(entries[i], nullptr) << "entry " << i;
    for (int i = 0; i < 5; ++i) table->Reserved[i](); // the unused ones are harmless

    Pop3Configuration record = {};
    std::uint64_t size = 12;
    EXPECT_EQ(table->GetConfiguration(1, 0, &record, &size), 0);
    EXPECT_EQ(record.LimitSize, 3u);

    table->ReportError(1, -8);
    EXPECT_EQ(services.ErrorReports(), 1);
    EXPECT_EQ(services.LastErrorCode(), -8);
    ASSERT_EQ(captured.lines.size(), 1u);
    EXPECT_NE(captured.lines[0].find("protocol 1"), std::string::npos);
    EXPECT_NE(captured.lines[0].find("protocol 1, -8: the held message's file could not be made, written or removed"),
              std::string::npos)
        << captured.lines[0];

    table->NotifyRemoteSocket(INVALID_SOCKET, 42);
    EXPECT_EQ(services.RemoteSocketNotices(), 1);
    EXPECT_EQ(services.LastRemoteCookie(), 42u);

    // Uninstalled, the entries answer as failures.
    host::InstallHostServices(nullptr);
    EXPECT_NE(table->GetConfiguration(1, 0, &record, &size), 0);
    EXPECT_EQ(table->CreateScanContext(1), nullptr);
}

TEST(HostServicesTable, UninstallsItselfWhenDestroyed)
{
    HostFunctionTable* table = nullptr;
    {
        HostServices services(HostSettings{}, nullptr);
        table = host::InstallHostServices(&services);
        void* context = table->CreateScanContext(1);
        EXPECT_NE(context, nullptr);
        table->ReleaseScanContext(context);
    }
    EXPECT_EQ(table->CreateScanContext(1), nullptr);
}

TEST(HostServicesScanContexts, AreFreshPerCallAndCounted)
{
    HostServices services(HostSettings{}, nullptr);
    void* a = services.CreateScanContext(1);
    void* b = services.CreateScanContext(1);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(services.LiveScanContexts(), 2);
    services.ReleaseScanContext(a);
    services.ReleaseScanContext(nullptr);
    EXPECT_EQ(services.LiveScanContexts(), 1);
    services.ReleaseScanContext(b);
    EXPECT_EQ(services.LiveScanContexts(), 0);
    EXPECT_EQ(services.ScanContextsCreated(), 2);
}

TEST(HostServicesScanContexts, CountCorrectlyFromManyThreads)
{
    HostServices services(HostSettings{}, nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&services] {
            for (int i = 0; i < 200; ++i) services.ReleaseScanContext(services.CreateScanContext(1));
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(services.LiveScanContexts(), 0);
    EXPECT_EQ(services.ScanContextsCreated(), 1600);
}

class ScanEntry : public ::testing::Test {
protected:
    ScanRequest RequestFor(char* path)
    {
        ScanRequest request = {};
        request.version = 1;
        request.path = path;
        request.connectionInfoSize = sizeof(ProxyConnectionInfo);
        request.connectionInfo = &m_info;
        return request;
    }
    CapturedLines m_captured;
    ProxyConnectionInfo m_info = {};
};

TEST_F(ScanEntry, LeavesACleanMessageAlone)
{
    HostServices services(HostSettings{}, m_captured.Sink());
    const std::string message = "From: a@b\r\nMessage-ID: <clean.1@b>\r\nSubject: greetings\r\n\r\nnothing to see\r\n";
    TempFile file(message);
    ScanRequest request = RequestFor(file.Buffer());
    const std::string path = file.Path();

    void* context = services.CreateScanContext(1);
    EXPECT_EQ(services.Scan(context, &request), 0);
    services.ReleaseScanContext(context);
    EXPECT_EQ(file.Read(), message);
    EXPECT_EQ(std::string(request.path), path);
    EXPECT_EQ(services.Scans(), 1);
    EXPECT_EQ(services.Detections(), 0);
    ASSERT_EQ(m_captured.lines.size(), 1u);
    const std::string& line = m_captured.lines[0];
    // The message by its Message-ID, not by the file that held it, and
    // nothing else of its header.
    EXPECT_NE(line.find("dodarar: scan <clean.1@b>: " + std::to_string(message.size()) + " bytes, clean, built-in, "),
              std::string::npos)
        << line;
    EXPECT_EQ(line.find(path), std::string::npos) << line;
    EXPECT_EQ(line.find("greetings"), std::string::npos) << line;
    // In tenths of a millisecond: a small scan does not read as 0 ms.
    EXPECT_TRUE(EndsWithTenthsOfMs(line)) << line;
}

TEST_F(ScanEntry, RewritesAnInfectedMessageInPlace)
{
    HostServices services(HostSettings{}, m_captured.Sink());
    const std::string message = "From: a@b\r\nTo: c@d\r\nDate: today\r\nSubject: hi\r\n\r\n" + Eicar() + "\r\n";
    TempFile file(message);
    ScanRequest request = RequestFor(file.Buffer());
    const std::string path = file.Path();

    EXPECT_EQ(services.Scan(nullptr, &request), 0);
    const std::string delivered = file.Read();
    EXPECT_EQ(delivered, host::BuildReplacementMessage(message, "the built-in scanner found EICAR test file."));
    EXPECT_EQ(std::string(request.path), path);
    EXPECT_EQ(services.Detections(), 1);
    ASSERT_EQ(m_captured.lines.size(), 1u);
    EXPECT_NE(m_captured.lines[0].find("infected"), std::string::npos) << m_captured.lines[0];
    EXPECT_NE(m_captured.lines[0].find("replaced"), std::string::npos) << m_captured.lines[0];
}

// A link in place of the held file leads elsewhere: the notice is not
// written there, and the message is dropped rather than delivered.
TEST_F(ScanEntry, NeverWritesTheNoticeThroughALink)
{
    if (platform::PathSeparator() == '\\') GTEST_SKIP() << "links are made on POSIX only";
    HostServices services(HostSettings{}, m_captured.Sink());
    const std::string message = "From: a@b\r\nSubject: mine\r\n\r\n" + Eicar() + "\r\n";
    TempFile target(message);
    const std::string link = target.Path() + ".held";
    std::filesystem::create_symlink(target.Path(), link);
    std::vector<char> path(link.begin(), link.end());
    path.resize(260, '\0');
    ScanRequest request = RequestFor(path.data());

    EXPECT_EQ(services.Scan(nullptr, &request), RARE_SCAN_RESULT_ERROR);
    EXPECT_EQ(target.Read(), message);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link))) << "the link is dropped";
    ASSERT_EQ(m_captured.lines.size(), 1u);
    // Not even read through: the scanner refuses the link first.
    EXPECT_NE(m_captured.lines[0].find("cannot read the file"), std::string::npos) << m_captured.lines[0];
    std::filesystem::remove(link);
}

TEST_F(ScanEntry, FailsOnAFileThatCannotBeRead)
{
    HostServices services(HostSettings{}, m_captured.Sink());
    std::string missing;
    {
        TempFile file("x");
        missing = file.Path();
    }
    std::vector<char> path(missing.begin(), missing.end());
    path.resize(260, '\0');
    ScanRequest request = RequestFor(path.data());
    EXPECT_EQ(services.Scan(nullptr, &request), RARE_SCAN_RESULT_ERROR);
    EXPECT_EQ(services.Scan(nullptr, nullptr), RARE_SCAN_RESULT_ERROR);
    ASSERT_GE(m_captured.lines.size(), 1u);
    EXPECT_NE(m_captured.lines[0].find("error (cannot read the file)"), std::string::npos) << m_captured.lines[0];
}

TEST_F(ScanEntry, PausesForTheScanDelayUnlessCancelled)
{
    HostSettings settings;
    settings.scanDelayMs = 300;
    HostServices services(settings, nullptr);
    TempFile file("Subject: x\r\n\r\nbody\r\n");
    ScanRequest request = RequestFor(file.Buffer());

    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(services.Scan(nullptr, &request), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(290));

    // A long pause is cut short by a stop, and stays cut afterwards.
    HostSettings slow;
    slow.scanDelayMs = 60000;
    HostServices stopping(slow, nullptr);
    started = std::chrono::steady_clock::now();
    auto scan = std::async(std::launch::async, [&] { return stopping.Scan(nullptr, &request); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stopping.CancelScanDelays();
    EXPECT_EQ(scan.get(), 0);
    EXPECT_EQ(stopping.Scan(nullptr, &request), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

} // namespace
