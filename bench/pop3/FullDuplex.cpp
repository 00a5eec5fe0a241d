// Both directions at once, each past the socket buffers while the other
// side pauses. A client pipelines MB of command lines in one go ("LIST",
// then "NOOP" lines) and reads at the same time; the scripted server reads
// the first line, pauses 1 s without reading, sends a LIST answer of about
// MB, and then answers every further line with "+OK". The client is done
// once it has every answer. Timed straight to the server and through the
// module (ZuzaMain in process, a scripted host), in turns, on both targets;
// every round's bytes are compared with what the server sent.
//
//   full_duplex [MB=8 and 40] [ROUNDS=5] [TIMEOUT_S=120]
//
// Exit code 0 when every round arrived exactly, 1 on a wrong or missing
// byte or another failure, 124 when a round did not end within its deadline (the process then
// quits at once, leaving its blocked threads).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Sockets.h"
#include "platform/Threads.h"
#include "tests/support/Loopback.h"
#include "tests/support/ScriptedHost.h"

namespace {

using namespace testing_support;
using Clock = std::chrono::steady_clock;

const std::string kGreeting = "+OK full duplex\r\n";
const std::string kFirstCommand = "LIST\r\n";
const std::string kCommand = "NOOP\r\n";
const std::string kStatus = "+OK\r\n";
constexpr unsigned kPauseMs = 1000;
// A blocked relay shows up in the progress counters piece by piece.
constexpr std::size_t kSendPiece = 1 << 20;
constexpr int kExitTimedOut = 124;

struct Workload {
    std::string commands;  // what the client pipelines
    std::string answer;    // the server's answer to the first command
    std::size_t statusLines = 0;
    std::size_t expectedBytes = 0;
    std::size_t expectedLines = 0;
};

Workload MakeWorkload(std::size_t bytes)
{
    Workload w;
    w.statusLines = (bytes - kFirstCommand.size()) / kCommand.size();
    w.commands.reserve(kFirstCommand.size() + w.statusLines * kCommand.size());
    w.commands = kFirstCommand;
    for (std::size_t i = 0; i < w.statusLines; ++i) w.commands += kCommand;

    w.answer = "+OK scan listing follows\r\n";
    w.answer.reserve(bytes + 64);
    for (long i = 1; w.answer.size() + 3 < bytes; ++i)
        w.answer += std::to_string(i) + " " + std::to_string(1000 + (i * 7919) % 9000000) + "\r\n";
    w.answer += ".\r\n";

    w.expectedBytes = w.answer.size() + w.statusLines * kStatus.size();
    w.expectedLines = static_cast<std::size_t>(std::count(w.answer.begin(), w.answer.end(), '\n')) + w.statusLines;
    return w;
}

// What one round's threads report, read by the main thread at the deadline.
struct Progress {
    std::atomic<std::size_t> clientSent{0};
    std::atomic<std::size_t> clientReceived{0};
    std::atomic<std::size_t> serverRead{0};
    std::atomic<std::size_t> serverSent{0};
    std::atomic<Clock::rep> resumed{0};  // when the server's pause ended
    std::atomic<Clock::rep> finished{0}; // when the client had every answer

    std::mutex lock;
    std::condition_variable changed;
    bool writerDone = false;
    bool readerDone = false;
    bool serverDone = false;
    bool relayDone = false;
    std::string failure; // the first thing that went wrong

    void Finish(bool Progress::*flag, const std::string& error = std::string())
    {
        {
            std::lock_guard<std::mutex> hold(lock);
            this->*flag = true;
            if (!error.empty() && failure.empty()) failure = error;
        }
        changed.notify_all();
    }
};

bool SendCounted(SOCKET s, const char* data, std::size_t size, std::atomic<std::size_t>* counter)
{
    std::size_t sent = 0;
    while (sent < size) {
        const int piece = static_cast<int>(std::min(kSendPiece, size - sent));
        const int n = platform::SocketSend(s, data + sent, piece);
        if (n == SOCKET_ERROR) return false;
        sent += static_cast<std::size_t>(n);
        counter->fetch_add(static_cast<std::size_t>(n));
    }
    return true;
}

// Greets, takes the first line, pauses without reading, sends the long
// answer, then answers every line that follows, until the peer closes.
// Returns what went wrong, or nothing.
std::string ServeDialogue(SOCKET s, const Workload& w, Progress* p)
{
    std::vector<char> chunk(static_cast<std::size_t>(platform::SocketBulkReceiveSize()));
    const int chunkSize = static_cast<int>(chunk.size());
    if (!SendAll(s, kGreeting)) return "the server could not greet";
    std::string pending;
    while (pending.find('\n') == std::string::npos) {
        const int n = platform::SocketRecv(s, chunk.data(), chunkSize);
        if (n <= 0) return "the server's connection ended before the first command";
        p->serverRead.fetch_add(static_cast<std::size_t>(n));
        pending.append(chunk.data(), static_cast<std::size_t>(n));
    }
    if (pending.compare(0, kFirstCommand.size(), kFirstCommand) != 0) return "the server's first command was not LIST";
    pending.erase(0, kFirstCommand.size());

    platform::SleepMs(kPauseMs);
    p->resumed.store(Clock::now().time_since_epoch().count());
    if (!SendCounted(s, w.answer.data(), w.answer.size(), &p->serverSent))
        return "the server could not send the long answer";

    // Lines may be cut anywhere; only whole ones are answered, all those of
    // a receive in one send.
    std::size_t lines = 0;
    std::string answers;
    for (;;) {
        const std::size_t last = pending.rfind('\n');
        if (last != std::string::npos) {
            const std::size_t count =
                static_cast<std::size_t>(std::count(pending.data(), pending.data() + last + 1, '\n'));
            lines += count;
            answers.clear();
            for (std::size_t i = 0; i < count; ++i) answers += kStatus;
            if (!SendCounted(s, answers.data(), answers.size(), &p->serverSent))
                return "the server could not send its status lines";
            pending.erase(0, last + 1);
        }
        const int n = platform::SocketRecv(s, chunk.data(), chunkSize);
        if (n <= 0) break;
        p->serverRead.fetch_add(static_cast<std::size_t>(n));
        pending.append(chunk.data(), static_cast<std::size_t>(n));
    }
    if (lines != w.statusLines)
        return "the server answered " + std::to_string(lines) + " lines after LIST, not " +
               std::to_string(w.statusLines);
    return std::string();
}

void Serve(platform::ScopedSocket connection, const Workload* w, Progress* p)
{
    const std::string error = ServeDialogue(connection.Get(), *w, p);
    p->Finish(&Progress::serverDone, error);
}

void Write(SOCKET client, const Workload* w, Progress* p)
{
    const bool ok = SendCounted(client, w->commands.data(), w->commands.size(), &p->clientSent);
    p->Finish(&Progress::writerDone, ok ? std::string() : "the client could not send its commands");
}

// Reads until every answer's line has arrived; the bytes land in *received.
void Read(SOCKET client, const Workload* w, std::vector<char>* received, Progress* p)
{
    const std::size_t bulk = static_cast<std::size_t>(platform::SocketBulkReceiveSize());
    std::size_t got = 0;
    std::size_t lines = 0;
    std::string error;
    while (lines < w->expectedLines) {
        if (got == received->size()) {
            error = "the client received more bytes than the server sent";
            break;
        }
        const int n = platform::SocketRecv(client, received->data() + got, static_cast<int>(std::min(bulk, received->size() - got)));
        if (n <= 0) {
            error = "the client's connection ended after " + std::to_string(got) + " of " + std::to_string(w->expectedBytes) + " bytes";
            break;
        }
        const char* begin = received->data() + got;
        lines += static_cast<std::size_t>(std::count(begin, begin + n, '\n'));
        got += static_cast<std::size_t>(n);
        p->clientReceived.store(got);
    }
    p->finished.store(Clock::now().time_since_epoch().count());
    if (error.empty() && got != w->expectedBytes)
        error = "the client received " + std::to_string(got) + " bytes, the server sent " + std::to_string(w->expectedBytes);
    p->Finish(&Progress::readerDone, error);
}

// The offset of the first byte that differs from what the server sent, or
// npos when all of them are the same.
std::size_t FirstDifference(const std::vector<char>& received, const Workload& w)
{
    const std::size_t answerSize = w.answer.size();
    for (std::size_t i = 0; i < answerSize; ++i)
        if (received[i] != w.answer[i]) return i;
    for (std::size_t i = answerSize; i < w.expectedBytes; ++i)
        if (received[i] != kStatus[(i - answerSize) % kStatus.size()]) return i;
    return std::string::npos;
}

struct Times {
    double total;      // from the first command to the last answer
    double afterPause; // from the end of the server's pause
};

double Seconds(Clock::rep from, Clock::rep to)
{
    return std::chrono::duration<double>(Clock::duration(to - from)).count();
}

[[noreturn]] void QuitTimedOut(const char* what, double mb, int round, const char* waitedFor, int seconds,
                               const Workload& w, Progress& p)
{
    std::printf("%.0f MB, round %d, %s: timed out: %s within %d s (client sent %zu of %zu bytes, received %zu of %zu; "
                "server read %zu, sent %zu of %zu)\n",
                mb, round, what, waitedFor, seconds, p.clientSent.load(), w.commands.size(), p.clientReceived.load(),
                w.expectedBytes, p.serverRead.load(), p.serverSent.load(), w.expectedBytes);
    std::fflush(stdout);
    std::fflush(stderr);
    // Threads still blocked in sends cannot be joined.
    std::_Exit(kExitTimedOut);
}

// One round, one way: `client` is the client's connection, the server's side
// is accepted from `server`; startRelay, when given, starts the module's
// Main on *relay first. False, said why, when the bytes were not the ones
// sent; other failures end the program.
bool RunRound(const char* what, double mb, int round, int timeoutSeconds, platform::ScopedSocket client,
              Listener& server, const Workload& w, std::vector<char>& received, Progress& p,
              const std::function<void()>& startRelay, Times* times, std::thread* relay)
{
    if (startRelay) startRelay();
    else p.relayDone = true;
    platform::ScopedSocket serverSide = server.Accept(10000);
    if (!client.Valid() || !serverSide.Valid()) {
        std::printf("%.0f MB, round %d, %s: no connection to the server\n", mb, round, what);
        std::fflush(stdout);
        std::_Exit(1);
    }
    std::thread serving(Serve, std::move(serverSide), &w, &p);
    std::string rest;
    const std::string greeting = ReadUntil(client.Get(), "\r\n", 10000, &rest);
    if (greeting != kGreeting || !rest.empty()) {
        std::printf("%.0f MB, round %d, %s: no greeting\n", mb, round, what);
        std::fflush(stdout);
        std::_Exit(1);
    }

    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline = start + std::chrono::seconds(timeoutSeconds);
    std::thread reader(Read, client.Get(), &w, &received, &p);
    std::thread writer(Write, client.Get(), &w, &p);
    {
        std::unique_lock<std::mutex> hold(p.lock);
        const bool ended = p.changed.wait_until(hold, deadline, [&p] {
            return (p.writerDone && p.readerDone) || !p.failure.empty();
        });
        if (!ended) {
            hold.unlock();
            QuitTimedOut(what, mb, round, "not every answer arrived", timeoutSeconds, w, p);
        }
        if (!p.failure.empty()) {
            std::printf("%.0f MB, round %d, %s: %s\n", mb, round, what, p.failure.c_str());
            std::fflush(stdout);
            std::_Exit(1);
        }
    }
    reader.join();
    writer.join();
    times->total = Seconds(start.time_since_epoch().count(), p.finished.load());
    times->afterPause = Seconds(p.resumed.load(), p.finished.load());

    // The client leaves; the server and the session must end in turn.
    client.Reset();
    {
        std::unique_lock<std::mutex> hold(p.lock);
        const bool ended = p.changed.wait_until(hold, Clock::now() + std::chrono::seconds(30), [&p] {
            return p.serverDone && p.relayDone;
        });
        if (!ended) {
            hold.unlock();
            QuitTimedOut(what, mb, round, "the connection did not end after the client's close", 30, w, p);
        }
    }
    serving.join();
    if (relay->joinable()) relay->join();
    if (!p.failure.empty()) {
        std::printf("%.0f MB, round %d, %s: %s\n", mb, round, what, p.failure.c_str());
        return false;
    }
    const std::size_t at = FirstDifference(received, w);
    if (at != std::string::npos) {
        std::printf("%.0f MB, round %d, %s: mismatch: byte %zu differs from what the server sent\n", mb, round, what, at);
        return false;
    }
    return true;
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

bool RunSize(int megabytes, int rounds, int timeoutSeconds, Listener& server)
{
    const Workload w = MakeWorkload(static_cast<std::size_t>(megabytes) * 1000000);
    const double mb = megabytes;
    std::vector<char> received(w.expectedBytes + 65536);
    static const ProxyConnectionInfo info = MakeConnectionInfo();
    std::vector<Times> direct;
    std::vector<Times> module;

    for (int round = 1; round <= rounds; ++round) {
        for (int way = 0; way < 2; ++way) {
            Progress p;
            Times t{};
            std::thread relay;
            bool ok;
            if (way == 0) {
                ok = RunRound("direct", mb, round, timeoutSeconds, ConnectTo(server.Address()), server, w, received, p,
                              nullptr, &t, &relay);
            } else {
                SocketPair pair = MakeSocketPair();
                const SOCKET moduleEnd = pair.farEnd.Release();
                const platform::SocketAddress address = server.Address();
                auto start = [&relay, &p, moduleEnd, address] {
                    relay = std::thread([&p, moduleEnd, address] {
                        Module::Get().Main(moduleEnd, address.Get(), address.length, &info);
                        p.Finish(&Progress::relayDone);
                    });
                };
                ok = RunRound("through the module", mb, round, timeoutSeconds, std::move(pair.nearEnd), server, w,
                              received, p, start, &t, &relay);
            }
            if (!ok) return false;
            (way == 0 ? direct : module).push_back(t);
            std::printf("%.0f MB, round %d, %-19s %.3f s (%.3f s after the pause)\n", mb, round,
                        way == 0 ? "direct:" : "through the module:", t.total, t.afterPause);
            std::fflush(stdout);
        }
    }

    auto medianOf = [](const std::vector<Times>& all, double Times::*field) {
        std::vector<double> values;
        for (const Times& t : all) values.push_back(t.*field);
        return Median(values);
    };
    const double directTotal = medianOf(direct, &Times::total);
    const double moduleTotal = medianOf(module, &Times::total);
    const double directAfter = medianOf(direct, &Times::afterPause);
    const double moduleAfter = medianOf(module, &Times::afterPause);
    std::printf("%.0f MB: %zu bytes of commands up, %zu bytes down (an answer of %zu bytes and %zu status lines), "
                "median of %d, every round byte for byte as sent:\n",
                mb, w.commands.size(), w.expectedBytes, w.answer.size(), w.statusLines, rounds);
    std::printf("  direct %.3f s (%.3f s after the pause), through the module %.3f s (%.3f s after the pause)\n",
                directTotal, directAfter, moduleTotal, moduleAfter);
    std::printf("  module / direct: %.2fx (after the pause: %.2fx)\n", moduleTotal / directTotal,
                moduleAfter / directAfter);
    std::fflush(stdout);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    const int megabytes = argc > 1 ? std::atoi(argv[1]) : 0;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    const int timeoutSeconds = argc > 3 ? std::atoi(argv[3]) : 120;
    if ((argc > 1 && megabytes <= 0) || megabytes > 1000 || rounds <= 0 || timeoutSeconds <= 0) {
        std::fprintf(stderr, "usage: full_duplex [MB] [ROUNDS] [TIMEOUT_S]\n");
        return 2;
    }
    StartSockets();
    ScriptedHost& host = ScriptedHost::Get();
    host.Reset();
    // No keep-alive NOOP may join the dialogue.
    host.configuration = Pop3Configuration{10240, 600000, 0};
    if (Module::Get().Init(host.Table(), nullptr) != 0) {
        std::fprintf(stderr, "ZuzaInit failed\n");
        return 1;
    }
    Listener server;
    std::vector<int> sizes;
    if (megabytes > 0) sizes.push_back(megabytes);
    else sizes = {8, 40};
    bool ok = true;
    for (int size : sizes) {
        ok = RunSize(size, rounds, timeoutSeconds, server);
        if (!ok) break;
    }
    Module::Get().Exit();
    return ok ? 0 : 1;
}
