// The scanning engines one at a time: the built-in search, the clamd client
// against a scripted clamd on loopback, the command's words and its run,
// and what HostServices does with each kind of verdict.
#include "host/Scanners.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "host/HostServices.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Process.h"
#include "tests/support/Loopback.h"
#include "tests/support/ScriptedHost.h"
#include "tests/unit/host/TempFile.h"

namespace {

using host::Verdict;
using host::VerdictKind;
using testing_support::Listener;
using testing_support::ReadExactly;
using testing_support::SendAll;

// Turns a kind into a word, so that a failed comparison prints "infected" or "error" instead of a
// bare enum value. The switch has no default, which lets a compiler warn when a new kind is added
// without a word here.
const char* KindName(VerdictKind kind)
{
    switch (kind) {
    case VerdictKind::Clean:
        return "clean";
    case VerdictKind::Infected:
        return "infected";
    case VerdictKind::Error:
        return "error";
    }
    // Reached only with a value outside the three enumerators.
    return "?";
}

using hosttest::TempFile;

// ---- Built-in

TEST(BuiltInScanner, FindsTheTestStringWhereverItLiesInLargeFiles)
{
    const std::string& signature = host::TestVirusSignature();
    // Small read calls, so that the string crosses their boundaries.
    constexpr std::size_t kChunk = 4096;
    const std::string filler = testing_support::RandomBytes(3 << 20, 11);
    // The string is 68 bytes long, which explains the offsets. At 4096 - 30 = 4066, 30 bytes lie
    // before the first boundary and 38 after it. At 7 * 4096 - 68 = 28604 the last byte is the
    // last one of a read. At 500 * 4096 - 1 only the first byte falls into the earlier read.
    struct Case {
        const char* what;
        std::size_t at; // where the string goes; npos: nowhere
    } cases[] = {
        {"nowhere in 3 MiB", std::string::npos},
        {"at the very start", 0},
        {"across the first read boundary", kChunk - 30},
        {"ending exactly at a read boundary", 7 * kChunk - 68},
        {"beginning exactly at a read boundary", 9 * kChunk},
        {"across a boundary deep inside", (500 * kChunk) - 1},
        {"across the first default block boundary", host::BuiltInScanner::kDefaultReadBlock - 30},
        {"ending exactly at a default block boundary", 2 * host::BuiltInScanner::kDefaultReadBlock - 68},
        {"beginning exactly at a default block boundary", 5 * host::BuiltInScanner::kDefaultReadBlock},
        {"at the very end", (3 << 20) - 68},
    };
    // Each file goes through both scanners, so an offset chosen for the boundaries of one block
    // size is also tried with the other.
    host::BuiltInScanner scanner(kChunk);
    host::BuiltInScanner defaultBlocks;
    for (const Case& c : cases) {
        std::string content = filler;
        // Overwrites as many bytes as it puts in, so the file stays at 3 MiB and the offsets in
        // the table keep their meaning. The last case, at 3 MiB - 68, just fits.
        if (c.at != std::string::npos) content.replace(c.at, signature.size(), signature);
        TempFile file(content);
        const bool expected = c.at != std::string::npos;
        // The search in memory must give the exact offset, which also shows that the random filler
        // holds no earlier match. ScanFile gives only a verdict, so the position is checked here
        // alone.
        EXPECT_EQ(host::FindTestVirus(content), expected ? c.at : std::string::npos) << c.what;
        for (host::BuiltInScanner* s : {&scanner, &defaultBlocks}) {
            const Verdict verdict = s->ScanFile(file.Path());
            EXPECT_EQ(KindName(verdict.kind), KindName(expected ? VerdictKind::Infected : VerdictKind::Clean)) << c.what;
            if (expected) {
                EXPECT_EQ(verdict.detail, host::kBuiltInSignatureName) << c.what;
            }
        }
    }
}

TEST(BuiltInScanner, TellsNearMissesAndMissingFilesApart)
{
    const std::string& signature = host::TestVirusSignature();
    host::BuiltInScanner scanner;
    // The string has 68 bytes, so substr(0, 67) lacks just the last one. In the case with repeated
    // prefixes two pieces of 40 bytes come first and the real string starts at offset 80: the
    // search has to recover from partial matches without skipping the start of the true one.
    struct Case {
        const char* what;
        std::string content;
        VerdictKind kind;
    } cases[] = {
        {"empty file", "", VerdictKind::Clean},
        {"one byte short", signature.substr(0, 67), VerdictKind::Clean},
        {"last byte changed", signature.substr(0, 67) + "?", VerdictKind::Clean},
        {"repeated prefixes, then the string", signature.substr(0, 40) + signature.substr(0, 40) + signature,
         VerdictKind::Infected},
    };
    for (const Case& c : cases) {
        TempFile file(c.content);
        EXPECT_EQ(KindName(scanner.ScanFile(file.Path()).kind), KindName(c.kind)) << c.what;
    }
    // Keeps only the path. The TempFile ends with the inner block, so the scan gets the name of a
    // file that is gone. That must be an error: a file that could not be read must not count as
    // clean.
    std::string missing;
    {
        TempFile gone("x");
        missing = gone.Path();
    }
    const Verdict verdict = scanner.ScanFile(missing);
    EXPECT_EQ(KindName(verdict.kind), "error");
    EXPECT_EQ(verdict.detail, "cannot read the file");
}

// A link in place of the held file is never read through, whatever the blocks:
// what it names is nobody's mail.
TEST(BuiltInScanner, NeverReadsThroughALink)
{
    if (platform::PathSeparator() == '\\') GTEST_SKIP() << "links need rights Windows does not give every user";
    // The target holds the test string, so the verdict tells the cases apart: reading through the
    // link would give infected, while refusing it gives an error.
    TempFile infected(host::TestVirusSignature());
    const std::string link = infected.Path() + ".link";
    std::filesystem::create_symlink(infected.Path(), link);
    for (std::size_t readChunk : {std::size_t{0}, std::size_t{4096}}) {
        host::BuiltInScanner scanner(readChunk);
        const Verdict verdict = scanner.ScanFile(link);
        EXPECT_EQ(KindName(verdict.kind), "error") << "read chunk " << readChunk;
    }
    // Removes the link itself and not its target, which is still the TempFile's to clean up.
    std::filesystem::remove(link);
}

// ---- clamd: the answer, the address, and the client against a scripted clamd

TEST(ClamdAnswer, IsReadAsClamdWritesIt)
{
    // A line end after the answer is accepted. The name is what stands between "stream: " and "
    // FOUND", and without a name the answer is an error, not a detection. "OKAY" shows that OK has
    // to match as a whole, and whatever fits no known form ends as an error, so that nothing odd
    // passes for clean.
    struct Case {
        const char* answer;
        VerdictKind kind;
        const char* detail; // for infected: the name; for errors: a part of the reason
    } cases[] = {
        {"stream: OK", VerdictKind::Clean, ""},
        {"stream: OK\n", VerdictKind::Clean, ""},
        {"stream: Win.Test.EICAR_HDB-1 FOUND", VerdictKind::Infected, "Win.Test.EICAR_HDB-1"},
        {"stream: Dodarar.Test.AntivirusTestFile.UNOFFICIAL FOUND\n", VerdictKind::Infected,
         "Dodarar.Test.AntivirusTestFile.UNOFFICIAL"},
        {"INSTREAM size limit exceeded. ERROR", VerdictKind::Error, "size limit exceeded"},
        {"stream: Can't allocate memory ERROR", VerdictKind::Error, "allocate memory"},
        {"stream:  FOUND", VerdictKind::Error, "unexpected"},
        {"stream: OKAY", VerdictKind::Error, "unexpected"},
        {"PONG", VerdictKind::Error, "unexpected"},
        {"", VerdictKind::Error, "empty"},
    };
    for (const Case& c : cases) {
        const Verdict verdict = host::ParseClamdAnswer(c.answer);
        EXPECT_EQ(KindName(verdict.kind), KindName(c.kind)) << c.answer;
        // Looks for a part of the detail only. An empty expected detail is found in any string, so
        // for the clean cases this line checks nothing.
        EXPECT_NE(verdict.detail.find(c.detail), std::string::npos) << c.answer << " -> " << verdict.detail;
    }
}

TEST(ClamdAddress, TakesTcpAddressesAndLocalSocketsWhereThereAreAny)
{
    host::ClamdAddress address;
    std::string error;
    ASSERT_TRUE(host::ParseClamdAddress("127.0.0.1:3310", &address, &error)) << error;
    EXPECT_FALSE(address.local);
    EXPECT_EQ(address.host, "127.0.0.1");
    EXPECT_EQ(address.port, 3310);
    EXPECT_EQ(address.Text(), "127.0.0.1:3310");
    // An IPv6 address has colons of its own, so the brackets mark where the host ends and the port
    // begins. Text() has to put them back for its result to be parsed again.
    ASSERT_TRUE(host::ParseClamdAddress("[::1]:3310", &address, &error)) << error;
    EXPECT_EQ(address.Text(), "[::1]:3310");

    // In order: nothing at all, no colon, no port, a port below and one above the range 1 to
    // 65535, and a local socket without a path. The message has to name the option, so that the
    // user knows which setting to correct.
    for (const char* bad : {"", "3310", "host:", "host:0", "host:65536", "unix:"}) {
        error.clear();
        EXPECT_FALSE(host::ParseClamdAddress(bad, &address, &error)) << bad;
        EXPECT_NE(error.find("--clamd"), std::string::npos) << bad << ": " << error;
    }

    // The same text is valid or not depending on the platform, so the expected result comes from
    // LocalSocketsSupported().
    const bool parsed = host::ParseClamdAddress("unix:/run/clamav/clamd.ctl", &address, &error);
    EXPECT_EQ(parsed, platform::LocalSocketsSupported()) << error;
    if (parsed) {
        EXPECT_TRUE(address.local);
        EXPECT_EQ(address.path, "/run/clamav/clamd.ctl");
        EXPECT_EQ(address.Text(), "unix:/run/clamav/clamd.ctl");
        // A path of 201 characters. The system's address structure for local sockets has a fixed
        // field of roughly a hundred bytes, so such a path has to be refused and not cut short.
        EXPECT_FALSE(host::ParseClamdAddress("unix:/" + std::string(200, 'x'), &address, &error));
        EXPECT_NE(error.find("too long"), std::string::npos) << error;
    } else {
        // Where there are no local sockets, the message has to point to the form that does work.
        EXPECT_NE(error.find("HOST:PORT"), std::string::npos) << error;
    }
}

// Decides how far FakeClamd reads and when it answers. Ok, Found, Error, CloseBeforeAnswer and
// NeverAnswer read the stream up to its end mark first; CloseWhileStreaming gives up early.
enum class Script {
    Ok,
    Found,
    Error,
    CloseBeforeAnswer,
    CloseWhileStreaming,
    NeverAnswer,
    // Answer as soon as the connection is there, then read on (or not):
    // a daemon that never scanned what it was sent.
    OkAtOnce,
    FoundAtOnce,
    // Does not even read the command, so the client's sends come to a halt once the socket buffers
    // are full.
    OkAtOnceReadingNothing,
};

// One connection of a scripted clamd: reads the INSTREAM command and its
// chunks, keeps what they carried, and answers as the script says.
class FakeClamd {
public:
    // The thread starts in the constructor's body, when all members are built, because Serve uses
    // the listener and both promises at once.
    explicit FakeClamd(Script script) : m_script(script)
    {
        m_thread = std::thread([this] { Serve(); });
    }
    // The release has to come before the join: Serve may be holding the connection open, and the
    // join would otherwise last until its wait of 30 seconds runs out.
    ~FakeClamd()
    {
        m_release.set_value();
        m_thread.join();
    }
    int Port() const { return m_listener.Port(); }
    // What arrived, once the scan has sent all it sends.
    const std::string& Command() const { return Received().m_command; }
    const std::string& Payload() const { return Received().m_payload; }
    bool SawEnd() const { return Received().m_sawEnd; }
    int Chunks() const { return Received().m_chunks; }

private:
    // The accessors for what arrived go through here and block until Serve has signalled. The
    // signal also orders the memory accesses between the two threads, which is why the plain
    // members need no lock. Call them after the scan: before it they wait for a client to connect.
    const FakeClamd& Received() const
    {
        m_received.wait();
        return *this;
    }

    // Runs on the fake's own thread and handles one connection: accept, perhaps answer at once,
    // receive, signal that the received data is final, then answer or hold the connection. The
    // socket is declared outside the inner block, so the signal comes before the connection
    // closes.
    void Serve()
    {
        // Whichever way this ends, what arrived is final from here on.
        struct Done {
            std::promise<void>& signal;
            // A destructor sends the signal, so that the early returns send it as well. Without it
            // a test whose client never connected would wait forever in Received().
            ~Done() { signal.set_value(); }
        };
        platform::ScopedSocket connection = m_listener.Accept(20000);
        const bool atOnce =
            m_script == Script::OkAtOnce || m_script == Script::FoundAtOnce || m_script == Script::OkAtOnceReadingNothing;
        {
            Done done{m_receivedSignal};
            if (!connection.Valid()) return;
            if (atOnce) {
                // The length is given because the text ends with a NUL that belongs to the answer:
                // 25 characters and the NUL make 26, and "stream: OK" makes 11. Built from the
                // literal alone, the string would stop before the NUL. A command that starts with
                // "z" asks clamd for answers ended this way.
                SendAll(connection.Get(), m_script == Script::FoundAtOnce ? std::string("stream: Test.Fake-1 FOUND\0", 26)
                                                                            : std::string("stream: OK\0", 11));
            }
            // The other two scripts that answer at once still read on, to record whether the end
            // mark arrives after their answer. Receive returns false for them when the client
            // hangs up before that mark.
            if (m_script != Script::OkAtOnceReadingNothing && !Receive(connection.Get())) return;
        }
        if (atOnce) {
            // Keeps the connection open, so that the client has to react to the early answer and
            // not to a close. A promise gives out its future only once; this wait and the one in
            // Answer are on separate paths, so only one of them runs.
            m_release.get_future().wait_for(std::chrono::seconds(30));
            return;
        }
        Answer(connection.Get());
    }

    // False when the script closes before answering.
    bool Receive(SOCKET connection)
    {
        // "zINSTREAM" and its NUL are 10 bytes.
        m_command = ReadExactly(connection, 10, 20000);
        if (m_script == Script::CloseWhileStreaming) {
            // With chunks of 1024 bytes this takes the first length and 996 bytes of data. They
            // are read and thrown away, so m_payload stays empty for this script.
            ReadExactly(connection, 1000, 20000);
            return false; // closes with most of the stream unread
        }
        for (;;) {
            const std::string length = ReadExactly(connection, 4, 20000);
            // Fewer than four bytes mean that the connection ended or fell silent without the end
            // mark. m_sawEnd stays false, and Serve closes without an answer.
            if (length.size() != 4) return false;
            // The length comes with its highest byte first: 00 00 04 00 is 1024. Each char goes
            // through uint8_t first, because where char is signed a byte from 0x80 up would spread
            // its sign over the higher bits.
            const std::uint32_t n = (std::uint32_t(std::uint8_t(length[0])) << 24) |
                                    (std::uint32_t(std::uint8_t(length[1])) << 16) |
                                    (std::uint32_t(std::uint8_t(length[2])) << 8) | std::uint8_t(length[3]);
            // A chunk of length zero is the protocol's end mark. It carries no data and is not
            // counted as a chunk.
            if (n == 0) {
                m_sawEnd = true;
                break;
            }
            ++m_chunks;
            m_payload += ReadExactly(connection, n, 20000);
        }
        // For CloseBeforeAnswer the whole stream has been read by now, so the client sees a close
        // in place of an answer and not a failed send.
        return m_script != Script::CloseBeforeAnswer;
    }

    // Sends the answer for scripts that read the whole stream first. The breaks lead to the wait
    // at the end, and NeverAnswer gets there without having sent a byte.
    void Answer(SOCKET connection)
    {
        switch (m_script) {
        case Script::Ok:
            SendAll(connection, std::string("stream: OK\0", 11));
            break;
        case Script::Found:
            SendAll(connection, std::string("stream: Test.Fake-1 FOUND\0", 26));
            break;
        case Script::Error:
            // 35 characters and the closing NUL. This answer has no "stream: " in front, as
            // clamd's message about its size limit has none.
            SendAll(connection, std::string("INSTREAM size limit exceeded. ERROR\0", 36));
            break;
        case Script::CloseBeforeAnswer:
        case Script::CloseWhileStreaming:
            return;
        case Script::NeverAnswer:
        case Script::OkAtOnce:
        case Script::FoundAtOnce:
        case Script::OkAtOnceReadingNothing:
            break;
        }
        // Stays open until the test is done with it.
        m_release.get_future().wait_for(std::chrono::seconds(30));
    }

    Script m_script;
    Listener m_listener;
    std::string m_command;
    std::string m_payload;
    bool m_sawEnd = false;
    int m_chunks = 0;
    std::promise<void> m_receivedSignal;
    // Initialised from m_receivedSignal, so it has to stay declared after it: members are built in
    // the order of their declaration.
    std::shared_future<void> m_received = m_receivedSignal.get_future().share();
    // Set by the destructor alone; it ends the wait that keeps the connection open.
    std::promise<void> m_release;
    std::thread m_thread;
};

// A scripted clamd for any number of scans, one connection each: FOUND
// for a stream that holds kFakeMark, OK for any other.
constexpr const char* kFakeMark = "FAKE-1-MARK";

// Takes connections one after another on a single thread, for tests in which the host scans more
// than once. Unlike FakeClamd it keeps no stream, only a count, and its answer depends on the
// content.
class JudgingClamd {
public:
    JudgingClamd()
    {
        m_thread = std::thread([this] {
            while (!m_stop.load()) {
                // The short timeout brings the loop back to m_stop regularly; a long one would
                // hold up the destructor's join by as much.
                platform::ScopedSocket connection = m_listener.Accept(100);
                if (connection.Valid()) Judge(connection.Get());
            }
        });
    }
    ~JudgingClamd()
    {
        // The flag has to be set before the join, or the loop would never end. A connection that
        // is being judged is finished first.
        m_stop.store(true);
        m_thread.join();
    }
    int Port() const { return m_listener.Port(); }
    int Scans() const { return m_scans.load(); }

private:
    // A command or a length that comes in short ends the connection with neither an answer nor a
    // count, so Scans() tells only of streams that came with their end mark.
    void Judge(SOCKET connection)
    {
        if (ReadExactly(connection, 10, 20000).size() != 10) return;
        std::string payload;
        for (;;) {
            const std::string length = ReadExactly(connection, 4, 20000);
            if (length.size() != 4) return;
            const std::uint32_t n = (std::uint32_t(std::uint8_t(length[0])) << 24) |
                                    (std::uint32_t(std::uint8_t(length[1])) << 16) |
                                    (std::uint32_t(std::uint8_t(length[2])) << 8) | std::uint8_t(length[3]);
            if (n == 0) break;
            // Chunks are joined before the search, so a mark that is split between two of them is
            // still found.
            payload += ReadExactly(connection, n, 20000);
        }
        // Counted before the answer goes out, so that whoever has the verdict already sees this
        // scan in Scans().
        m_scans.fetch_add(1);
        SendAll(connection, payload.find(kFakeMark) != std::string::npos
                                ? std::string("stream: Test.Fake-1 FOUND\0", 26)
                                : std::string("stream: OK\0", 11));
    }

    Listener m_listener;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_scans{0};
    std::thread m_thread;
};

class ClamdClient : public ::testing::Test {
protected:
    void SetUp() override { testing_support::StartSockets(); }
    // Fills in the address by hand, so that the client's tests do not depend on ParseClamdAddress.
    static host::ClamdAddress At(int port)
    {
        host::ClamdAddress address;
        address.host = "127.0.0.1";
        address.port = port;
        return address;
    }
};

TEST_F(ClamdClient, StreamsTheFileInChunksAndReadsTheAnswer)
{
    const std::string content = testing_support::RandomBytes(5000, 3);
    TempFile file(content);
    // The detail for a close during the stream names only the address: depending on how much the
    // sockets take before the close, the client may notice it while sending or while waiting for
    // the answer.
    struct Case {
        const char* what;
        Script script;
        VerdictKind kind;
        const char* detail;
        bool streamedWhole;
    } cases[] = {
        {"clean", Script::Ok, VerdictKind::Clean, "", true},
        {"found", Script::Found, VerdictKind::Infected, "Test.Fake-1", true},
        {"clamd's error", Script::Error, VerdictKind::Error, "size limit exceeded", true},
        {"closed before answering", Script::CloseBeforeAnswer, VerdictKind::Error, "without an answer", true},
        {"closed while the file goes out", Script::CloseWhileStreaming, VerdictKind::Error, "clamd at 127.0.0.1:",
         false},
        {"never answers", Script::NeverAnswer, VerdictKind::Error, "no answer within 300 ms", true},
    };
    for (const Case& c : cases) {
        // A new fake for each case, as it serves just one connection.
        FakeClamd clamd(c.script);
        // Small chunks: the file goes out in several, the last one short.
        host::ClamdScanner scanner(At(clamd.Port()), 300, 1024);
        const std::uint64_t started = platform::MonotonicMs();
        const Verdict verdict = scanner.ScanFile(file.Path());
        // Far above the 300 ms timeout, to leave room for slow machines, yet low enough to catch a
        // scan that hangs.
        EXPECT_LT(platform::MonotonicMs() - started, 10000u) << c.what;
        EXPECT_EQ(KindName(verdict.kind), KindName(c.kind)) << c.what << ": " << verdict.detail;
        EXPECT_NE(verdict.detail.find(c.detail), std::string::npos) << c.what << ": " << verdict.detail;
        // Command() waits until the fake has finished receiving, so the checks after it see final
        // values.
        EXPECT_EQ(clamd.Command(), std::string("zINSTREAM\0", 10)) << c.what;
        if (c.streamedWhole) {
            // Compared inside EXPECT_TRUE so that a failure prints the number of bytes that
            // arrived and not thousands of random ones.
            EXPECT_TRUE(clamd.Payload() == content) << c.what << ": " << clamd.Payload().size() << " bytes arrived";
            // 5000 bytes in chunks of 1024 are four full ones, 4096 bytes, and a last one of 904.
            EXPECT_EQ(clamd.Chunks(), 5) << c.what;
            EXPECT_TRUE(clamd.SawEnd()) << c.what;
        }
    }
}

// Only an answer after the whole stream and its end is a verdict. The file
// is far larger than the sockets hold, so the answer, sent before the fake
// reads a byte, is there before the end can go out.
TEST_F(ClamdClient, AnAnswerBeforeTheEndOfTheStreamIsNoVerdict)
{
    // The test string is in the file, so taking the early OK at its word would pass an infected
    // file as clean. The early FOUND happens to be right and still must not count.
    TempFile file("Subject: x\r\n\r\n" + host::TestVirusSignature() + "\r\n" +
                  testing_support::RandomBytes(8u << 20, 5));
    struct Case {
        const char* what;
        Script script;
    } cases[] = {
        {"OK at once, then reads all", Script::OkAtOnce},
        {"FOUND at once, then reads all", Script::FoundAtOnce},
        {"OK at once, then reads nothing", Script::OkAtOnceReadingNothing},
    };
    for (const Case& c : cases) {
        FakeClamd clamd(c.script);
        // A long timeout: the verdict must not wait for it.
        host::ClamdScanner scanner(At(clamd.Port()), 60000);
        const std::uint64_t started = platform::MonotonicMs();
        const Verdict verdict = scanner.ScanFile(file.Path());
        // Half the scanner's timeout of 60000 ms, so a scan that only ended by running into the
        // timeout fails here.
        EXPECT_LT(platform::MonotonicMs() - started, 30000u) << c.what;
        EXPECT_EQ(KindName(verdict.kind), "error") << c.what << ": " << verdict.detail;
        EXPECT_NE(verdict.detail.find("clamd at 127.0.0.1:" + std::to_string(clamd.Port()) +
                                      ": answered before the whole stream was sent"),
                  std::string::npos)
            << c.what << ": " << verdict.detail;
        // For the scripts that read on, this waits until the client has closed its side, so an end
        // mark sent late would still be noticed.
        EXPECT_FALSE(clamd.SawEnd()) << c.what << ": the end went out after the answer";
    }
}

// Since a length of zero marks the end, an empty file must not send a chunk of its own before that
// mark: the daemon would take the first zero as the end and meet a second one it does not expect.
TEST_F(ClamdClient, AnEmptyFileIsTheCommandAndTheEndAlone)
{
    TempFile file("");
    FakeClamd clamd(Script::Ok);
    host::ClamdScanner scanner(At(clamd.Port()), 5000);
    EXPECT_EQ(KindName(scanner.ScanFile(file.Path()).kind), "clean");
    EXPECT_EQ(clamd.Chunks(), 0);
    EXPECT_TRUE(clamd.SawEnd());
}

TEST_F(ClamdClient, NoClamdListeningIsAnErrorAtOnce)
{
    // Borrows a port from a listener and closes it again, which gives a number on which nothing
    // should be listening, without fixing one in the test.
    int closedPort = 0;
    {
        Listener gone;
        closedPort = gone.Port();
    }
    TempFile file("Subject: x\r\n\r\nbody\r\n");
    host::ClamdScanner scanner(At(closedPort), 5000);
    const Verdict verdict = scanner.ScanFile(file.Path());
    EXPECT_EQ(KindName(verdict.kind), "error");
    EXPECT_NE(verdict.detail.find("clamd at 127.0.0.1:" + std::to_string(closedPort) + ": cannot connect"),
              std::string::npos)
        << verdict.detail;
}

TEST_F(ClamdClient, AStopEndsTheWaitForAnAnswer)
{
    TempFile file("Subject: x\r\n\r\nbody\r\n");
    FakeClamd clamd(Script::NeverAnswer);
    host::ClamdScanner scanner(At(clamd.Port()), 120000);
    const std::uint64_t started = platform::MonotonicMs();
    // launch::async forces a thread of its own. With the default policy the scan might be put off
    // until get(), and Cancel would then come before it had begun.
    auto scan = std::async(std::launch::async, [&] { return scanner.ScanFile(file.Path()); });
    // Gives the scan time to connect, send its few bytes and settle into the wait for the answer,
    // which is the state Cancel has to break.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    scanner.Cancel();
    const Verdict verdict = scan.get();
    EXPECT_EQ(KindName(verdict.kind), "error");
    EXPECT_NE(verdict.detail.find("stopped"), std::string::npos) << verdict.detail;
    // The timeout is 120000 ms, so ending within 20000 shows that it was Cancel that ended the
    // wait.
    EXPECT_LT(platform::MonotonicMs() - started, 20000u);
}

// ---- A command

TEST(CommandWords, SplitLikeASimpleShellLine)
{
    // Blanks and tabs part the words. Single quotes keep everything as it is; inside double quotes
    // a backslash escapes only a quote or another backslash, so \n stays two characters. Outside
    // quotes a backslash is an ordinary character, which keeps Windows paths whole. Quoted and
    // bare pieces that touch form one word: 'it''s' gives its. A '' standing alone gives an empty
    // word.
    struct Case {
        const char* text;
        std::vector<std::string> words;
    } cases[] = {
        {"clamdscan --no-summary {}", {"clamdscan", "--no-summary", "{}"}},
        {"  scan\t -x   {}  ", {"scan", "-x", "{}"}},
        {"/bin/sh -c 'exit 1' sh {}", {"/bin/sh", "-c", "exit 1", "sh", "{}"}},
        {"\"C:\\Program Files\\Scan\\scan.exe\" /q {}", {"C:\\Program Files\\Scan\\scan.exe", "/q", "{}"}},
        {"C:\\tools\\scan.exe {}", {"C:\\tools\\scan.exe", "{}"}},
        {"say \"a \\\"quoted\\\" word\" 'it''s' ''", {"say", "a \"quoted\" word", "its", ""}},
        {"x \"back\\\\slash\" \"\\n stays\"", {"x", "back\\slash", "\\n stays"}},
        {"no'space'between", {"nospacebetween"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> words;
        std::string error;
        ASSERT_TRUE(host::SplitCommandWords(c.text, &words, &error)) << c.text << ": " << error;
        EXPECT_EQ(words, c.words) << c.text;
    }
    // No words at all, a quote left open, or an empty first word, which would leave no program to
    // run.
    for (const char* bad : {"", "   ", "scan 'open", "scan \"open", "'' {}"}) {
        std::vector<std::string> words;
        std::string error;
        EXPECT_FALSE(host::SplitCommandWords(bad, &words, &error)) << bad;
        EXPECT_FALSE(error.empty()) << bad;
    }
}

TEST(CommandWords, ThePathTakesThePlaceOfEveryBracePairAsOneWord)
{
    // Blanks and a semicolon in the path would split it or start a second command if the words
    // were ever joined into a line for a shell. Here the path has to stay inside its one word.
    const std::string path = "/tmp/held files/tpx1;rm -rf ~.tmp";
    // The pair is replaced inside longer words and as often as it occurs. When no word holds one,
    // the path is added as the last word; "{ }" and a lone "{" are not pairs, so they stay as they
    // are and the path is added there too.
    struct Case {
        std::vector<std::string> words;
        std::vector<std::string> expected;
    } cases[] = {
        {{"scan", "{}"}, {"scan", path}},
        {{"scan", "--file={}", "-v"}, {"scan", "--file=" + path, "-v"}},
        {{"scan", "{}", "{}.log"}, {"scan", path, path + ".log"}},
        {{"scan", "-v"}, {"scan", "-v", path}},
        {{"scan", "{ }", "{"}, {"scan", "{ }", "{", path}},
    };
    for (const Case& c : cases) EXPECT_EQ(host::CommandForFile(c.words, path), c.expected);
}

class CommandRun : public ::testing::Test {
protected:
    // The command for a small program in the test's own folder: its first argument says how it
    // ends, its second is the file, put in place of the braces by the scanner.
    std::vector<std::string> Helper(const std::string& code)
    {
        return {testing_support::ProgramFolder() + "scan_exit_helper" + platform::ExecutableSuffix(), code, "{}"};
    }
};

TEST_F(CommandRun, TheExitCodeIsTheVerdict)
{
    TempFile file("Subject: x\r\n\r\nbody\r\n");
    // 0 is clean, 1 is infected, and any other code is an error that names the code. An exit code
    // carries no name for what was found, so the detail for 1 stays general.
    struct Case {
        const char* code;
        VerdictKind kind;
        const char* detail;
    } cases[] = {
        {"0", VerdictKind::Clean, ""},
        {"1", VerdictKind::Infected, "a threat"},
        {"2", VerdictKind::Error, "exit code 2"},
        {"77", VerdictKind::Error, "exit code 77"},
    };
    for (const Case& c : cases) {
        host::CommandScanner scanner(Helper(c.code), 20000);
        const Verdict verdict = scanner.ScanFile(file.Path());
        EXPECT_EQ(KindName(verdict.kind), KindName(c.kind)) << c.code << ": " << verdict.detail;
        EXPECT_NE(verdict.detail.find(c.detail), std::string::npos) << c.code << ": " << verdict.detail;
    }
    // The helper ends with 66 when it cannot open what it was given as its file.
    std::string missing;
    {
        TempFile gone("x");
        missing = gone.Path();
    }
    host::CommandScanner scanner(Helper("0"), 20000);
    // The helper was told to end with 0, so 66 can only come from its failure to open the file.
    // That shows that the path really reaches the program.
    EXPECT_NE(scanner.ScanFile(missing).detail.find("exit code 66"), std::string::npos);
}

TEST_F(CommandRun, AProgramThatCannotStartIsAnError)
{
    TempFile file("x");
    // A program that does not start has no exit code, so the error has to say so and name it.
    host::CommandScanner scanner({"no-such-scanner-program-here", "{}"}, 20000);
    const Verdict verdict = scanner.ScanFile(file.Path());
    EXPECT_EQ(KindName(verdict.kind), "error");
    EXPECT_NE(verdict.detail.find("cannot start no-such-scanner-program-here"), std::string::npos) << verdict.detail;
}

TEST_F(CommandRun, ACommandOverItsTimeIsEndedAndAStopEndsItToo)
{
    TempFile file("x");
    // "hang" keeps the helper running, so the 300 ms limit is what ends the scan.
    host::CommandScanner slow(Helper("hang"), 300);
    std::uint64_t started = platform::MonotonicMs();
    Verdict verdict = slow.ScanFile(file.Path());
    EXPECT_EQ(KindName(verdict.kind), "error");
    EXPECT_NE(verdict.detail.find("longer than 300 ms"), std::string::npos) << verdict.detail;
    EXPECT_LT(platform::MonotonicMs() - started, 20000u);

    // The same helper with a limit of 120000 ms: the bound of 20000 below can be met only if
    // Cancel ends the run.
    host::CommandScanner stopping(Helper("hang"), 120000);
    started = platform::MonotonicMs();
    auto scan = std::async(std::launch::async, [&] { return stopping.ScanFile(file.Path()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stopping.Cancel();
    verdict = scan.get();
    EXPECT_NE(verdict.detail.find("stopped"), std::string::npos) << verdict.detail;
    EXPECT_LT(platform::MonotonicMs() - started, 20000u);
}

// ---- What the host does with each verdict

class Verdicts : public ::testing::Test {
protected:
    void SetUp() override { testing_support::StartSockets(); }
    // The request only points to the path and to m_info, so the buffer and the fixture have to
    // outlive it. The path is a writable buffer, which is why the tests pass TempFile's Buffer()
    // and not Path().
    ScanRequest RequestFor(char* path)
    {
        ScanRequest request = {};
        request.version = 1;
        request.path = path;
        request.connectionInfoSize = sizeof(ProxyConnectionInfo);
        request.connectionInfo = &m_info;
        return request;
    }
    // The lambda holds this, so the HostServices that gets it must not outlive the fixture. The
    // tests keep theirs as a local variable.
    host::LineSink Sink()
    {
        return [this](const std::string& line) { m_lines.push_back(line); };
    }
    std::vector<std::string> m_lines;
    ProxyConnectionInfo m_info = {};
};

TEST_F(Verdicts, WithoutAVerdictTheFileIsDroppedOrPassedAsChosen)
{
    // With nobody listening on the port, each scan fails to connect, a dependable way to get a
    // result without a verdict.
    int closedPort = 0;
    {
        Listener gone;
        closedPort = gone.Port();
    }
    const std::string message = "From: a@b\r\nSubject: hi\r\n\r\nbody\r\n";
    for (host::ScanErrorAction action : {host::ScanErrorAction::Drop, host::ScanErrorAction::Pass}) {
        const bool drop = action == host::ScanErrorAction::Drop;
        SCOPED_TRACE(drop ? "drop" : "pass");
        // The fixture's lines last for the whole test, so the second round has to start empty for
        // its count of one to hold.
        m_lines.clear();
        host::HostSettings settings;
        settings.scanner.engine = host::ScanEngine::Clamd;
        settings.scanner.clamd.host = "127.0.0.1";
        settings.scanner.clamd.port = closedPort;
        settings.scanner.onError = action;
        // Built anew for each action, so the counters checked below start from zero.
        host::HostServices services(settings, Sink());
        TempFile file(message);
        // A copy taken before the scan, because the request hands Scan the buffer itself; the
        // check of request.path needs the text as it was.
        const std::string path = file.Path();
        ScanRequest request = RequestFor(file.Buffer());

        EXPECT_EQ(services.Scan(nullptr, &request), RARE_SCAN_RESULT_ERROR);
        // Dropping removes the file and passing leaves it byte for byte. Scan returns the error
        // result either way, so only the file and the log line show which action was taken.
        EXPECT_EQ(platform::PathExists(path.c_str()), !drop);
        if (!drop) {
            EXPECT_EQ(file.Read(), message);
        }
        EXPECT_EQ(std::string(request.path), path) << "the module looks for the same file";
        EXPECT_EQ(services.ScanErrors(), 1);
        EXPECT_EQ(services.Detections(), 0);
        ASSERT_EQ(m_lines.size(), 1u);
        const std::string& line = m_lines[0];
        EXPECT_NE(line.find("dodarar: scan (no Message-ID): " + std::to_string(message.size()) + " bytes, error (clamd at"),
                  std::string::npos)
            << line;
        EXPECT_NE(line.find(drop ? "), dropped, clamd, " : "), passed, clamd, "), std::string::npos) << line;
        EXPECT_NE(line.find(" ms"), std::string::npos) << line;
        // The word "body" occurs in the message alone, so finding it would mean that mail text got
        // into the log.
        EXPECT_EQ(line.find("body"), std::string::npos) << "mail content in the log: " << line;
    }
}

TEST_F(Verdicts, AnInfectedFileBecomesTheNoticeNamingWhatWasFound)
{
    JudgingClamd clamd;
    host::HostSettings settings;
    settings.scanner.engine = host::ScanEngine::Clamd;
    settings.scanner.clamd.host = "127.0.0.1";
    settings.scanner.clamd.port = clamd.Port();
    host::HostServices services(settings, Sink());
    // The mark comes after 200000 random bytes, so the daemon finds it only if the message was
    // streamed to its very end.
    const std::string message = "From: a@b\r\nTo: c@d\r\nSubject: offer\r\n\r\n" +
                                testing_support::RandomBytes(200000, 9) + kFakeMark;
    TempFile file(message);
    ScanRequest request = RequestFor(file.Buffer());

    // An infected message also gives 0: the file at the same path now holds the notice, which is
    // fit to be passed on.
    EXPECT_EQ(services.Scan(nullptr, &request), 0);
    const std::string notice = file.Read();
    EXPECT_EQ(notice, host::BuildReplacementMessage(message, "the clamd scanner found Test.Fake-1."));
    EXPECT_NE(notice.find("Original size: " + std::to_string(message.size()) + " bytes."), std::string::npos) << notice;
    EXPECT_EQ(services.Detections(), 1);
    // The message, then the notice: clamd passed it whole.
    EXPECT_EQ(clamd.Scans(), 2);
    ASSERT_EQ(m_lines.size(), 1u);
    EXPECT_NE(m_lines[0].find(std::to_string(message.size()) + " bytes, infected (Test.Fake-1), replaced, clamd, "),
              std::string::npos)
        << m_lines[0];
}

// The fields are judged by the engine that flagged the message, as the
// notice would quote them: what clamd flags stays out, even where the
// built-in scanner would see nothing.
TEST_F(Verdicts, TheNoticeLeavesOutEveryFieldTheEngineFlags)
{
    const std::string mark = kFakeMark;
    // "[removed]" opens the subject of each notice and the original subject follows if it is not
    // flagged; flagged From, To and Date lines are left out whole. Dropping the control characters
    // turns FAKE-1\x01-\x02MARK into the mark, so the cleaned text is what has to be judged.
    // Unfolding "FAKE-1-\r\n MARK" leaves a blank inside, so that one is kept. A long subject is
    // cut to 197 characters and "...", 200 in all, and a mark after the cut does no harm.
    struct Case {
        const char* what;
        std::string header;
        std::vector<std::string> expected; // the notice's header lines before MIME-Version
    } cases[] = {
        {"in the subject", "From: a@b\r\nSubject: see " + mark + "\r\n",
         {"From: a@b", "Subject: [removed]"}},
        {"in From and Date", "From: " + mark + "\r\nTo: c@d\r\nDate: " + mark + "\r\nSubject: hi\r\n",
         {"To: c@d", "Subject: [removed] hi"}},
        {"made whole by the unfolding", "To: c@d\r\nSubject: FAKE-1\x01-\x02MARK\r\n", {"To: c@d", "Subject: [removed]"}},
        {"split by a fold stays apart", "Subject: FAKE-1-\r\n MARK\r\n", {"Subject: [removed] FAKE-1- MARK"}},
        {"beyond what is quoted", "Subject: " + std::string(300, 'x') + mark + "\r\n",
         {"Subject: [removed] " + std::string(197, 'x') + "..."}},
        {"in every field", "From: " + mark + "\r\nTo: " + mark + "\r\nSubject: " + mark + "\r\n",
         {"Subject: [removed]"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        JudgingClamd clamd;
        host::HostSettings settings;
        settings.scanner.engine = host::ScanEngine::Clamd;
        settings.scanner.clamd.host = "127.0.0.1";
        settings.scanner.clamd.port = clamd.Port();
        host::HostServices services(settings, Sink());
        // The body always holds the mark, so the message is flagged even where the header alone
        // would not be.
        const std::string message = c.header + "\r\nbody " + mark + "\r\n";
        TempFile file(message);
        ScanRequest request = RequestFor(file.Buffer());

        EXPECT_EQ(services.Scan(nullptr, &request), 0);
        const std::string notice = file.Read();
        EXPECT_EQ(notice.find(mark), std::string::npos) << notice;
        std::string expected;
        for (const std::string& line : c.expected) expected += line + "\r\n";
        // Compares everything before MIME-Version as one block, so a field left out must not leave
        // an empty line behind, and the order counts as well.
        EXPECT_EQ(notice.substr(0, notice.find("MIME-Version:")), expected) << notice;
    }
}

TEST_F(Verdicts, ACleanFileStaysAsItIs)
{
    // One connection is enough here: a clean message gets no notice that would need a second scan.
    FakeClamd clamd(Script::Ok);
    host::HostSettings settings;
    settings.scanner.engine = host::ScanEngine::Clamd;
    settings.scanner.clamd.host = "127.0.0.1";
    settings.scanner.clamd.port = clamd.Port();
    host::HostServices services(settings, Sink());
    const std::string message = "Subject: x\r\n\r\n" + host::TestVirusSignature() + "\r\n";
    TempFile file(message);
    ScanRequest request = RequestFor(file.Buffer());
    // clamd said OK: its word counts, not the built-in's.
    EXPECT_EQ(services.Scan(nullptr, &request), 0);
    EXPECT_EQ(file.Read(), message);
    ASSERT_EQ(m_lines.size(), 1u);
    EXPECT_NE(m_lines[0].find(", clean, clamd, "), std::string::npos) << m_lines[0];
}

} // namespace
