// POP3 answers through the module (in-process, through its exports, with a
// no-op scan, SendDelay 0 and no keep-alive) against the same answers taken
// straight from the server, in one run:
//   Retr/*/1, 10, 50   RETR of 1, 10 and 50 MB: held, written, scanned and
//                      delivered (goal: at most 1.3x the direct wall time);
//   List/*             LIST of a mailbox of a million messages, relayed in
//                      the pass state (goal: at least 0.8x the direct
//                      throughput).
// The server is scripted on loopback and answers from memory, so that the
// ratio shows the module's whole cost: a real server's own work per answer
// hides part of it. With VEDA_BENCH_DOVECOT=path/to/server.txt (written by
// tests/system/dovecot/dovecot-fixture.sh, see run-against-dovecot.sh) the
// same is measured against that Dovecot too (Dovecot/Retr, and TOP of the
// biggest message, held as a RETR answer is). The run ends with the ratios.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/Sockets.h"
#include "tests/support/Loopback.h"
#include "tests/support/ScriptedHost.h"

namespace {

using testing_support::ConnectTo;
using testing_support::Listener;
using testing_support::SendAll;

constexpr std::size_t kMiB = 1024 * 1024;

std::uint64_t NowUs()
{
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// A message as a server sends it: base64 lines, headers, and lines that the
// server doubled a dot for.
std::string MessageBody(std::size_t size)
{
    static const char* const kLines[] = {
        "Received: from mail.example.org by relay.example.net with ESMTP id 12345\r\n",
        "c29tZSBiYXNlNjQgdGV4dCBvZiBhbiBhdHRhY2htZW50IGF0dGFjaGVkIGhlcmUgYW5kIGE=\r\n",
        "YW5vdGhlciBsaW5lIG9mIGJhc2U2NCB0ZXh0IGZvciB0aGUgYmVuY2htYXJrJ3MgbWVzc2Fn\r\n",
        "..signature -- with a dot that the server doubled\r\n",
        "ZSB0aGF0IGxvb2tzIGxpa2UgYW4gYXR0YWNobWVudCBvZiBhIHJlYWwgbWFpbCBtZXNzYWdl\r\n",
        "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod\r\n",
        "..\r\n",
        "dGhlIGVuZCBvZiB0aGUgbGluZSBpcyBuZWFyIGFuZCB0aGUgbmV4dCBvbmUgZm9sbG93cw==\r\n",
    };
    std::string out;
    out.reserve(size + 128);
    for (std::size_t i = 0; out.size() < size; ++i) out += kLines[i % 8];
    return out;
}

std::string ListAnswer(long long messages)
{
    std::string out = "+OK " + std::to_string(messages) + " messages\r\n";
    out.reserve(static_cast<std::size_t>(messages) * 16);
    for (long long i = 1; i <= messages; ++i)
        out += std::to_string(i) + " " + std::to_string(1000 + (i * 7919) % 9000000) + "\r\n";
    return out + ".\r\n";
}

// Answers RETR with the message, LIST with the big listing, anything else
// with one line; one connection at a time.
class ScriptedServer {
public:
    ScriptedServer(std::string message, std::string list)
        : m_retr("+OK " + std::to_string(message.size()) + " octets\r\n" + message + ".\r\n"), m_list(std::move(list))
    {
        m_thread = std::thread([this] { Serve(); });
    }
    ~ScriptedServer()
    {
        m_stop = true;
        platform::ScopedSocket wake = ConnectTo(m_listener.Address()); // ends the accept
        m_thread.join();
    }
    const platform::SocketAddress& Address() const { return m_listener.Address(); }

private:
    void Serve()
    {
        while (!m_stop) {
            platform::ScopedSocket connection = m_listener.Accept(1000);
            if (!connection.Valid() || m_stop) continue;
            SendAll(connection.Get(), "+OK scripted\r\n");
            std::string pending;
            char chunk[4096];
            bool quit = false;
            while (!quit) {
                const int n = platform::SocketRecv(connection.Get(), chunk, sizeof(chunk));
                if (n <= 0) break;
                pending.append(chunk, static_cast<std::size_t>(n));
                std::size_t end;
                while (!quit && (end = pending.find("\r\n")) != std::string::npos) {
                    const std::string command = pending.substr(0, end);
                    pending.erase(0, end + 2);
                    if (command.compare(0, 4, "RETR") == 0) {
                        SendAll(connection.Get(), m_retr);
                    } else if (command == "LIST") {
                        SendAll(connection.Get(), m_list);
                    } else if (command == "QUIT") {
                        SendAll(connection.Get(), "+OK bye\r\n");
                        quit = true;
                    } else {
                        SendAll(connection.Get(), "+OK\r\n");
                    }
                }
            }
        }
    }

    Listener m_listener;
    const std::string m_retr;
    const std::string m_list;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

struct Target {
    platform::SocketAddress address;
    std::string user, password; // empty: no login
};

// One client connection, straight to the server or through ZuzaMain.
class Client {
public:
    Client(const Target& target, bool throughModule, const Pop3Configuration& configuration)
    {
        m_buffer.resize(1 << 18);
        if (!throughModule) {
            m_socket = ConnectTo(target.address);
        } else {
            testing_support::ScriptedHost& host = testing_support::ScriptedHost::Get();
            host.Reset();
            host.configuration = configuration;
            static const bool initialised = testing_support::Module::Get().Init(host.Table(), nullptr) == 0;
            if (!initialised) return;
            testing_support::SocketPair pair = testing_support::MakeSocketPair();
            m_socket = std::move(pair.nearEnd);
            const SOCKET moduleEnd = pair.farEnd.Release();
            const platform::SocketAddress address = target.address;
            m_relay = std::thread([moduleEnd, address] {
                static const ProxyConnectionInfo info = testing_support::MakeConnectionInfo();
                testing_support::Module::Get().Main(moduleEnd, address.Get(), address.length, &info);
            });
        }
        if (!m_socket.Valid() || Through("\r\n").compare(0, 3, "+OK") != 0) return;
        if (!target.user.empty()) {
            if (Ask("USER " + target.user + "\r\n").compare(0, 3, "+OK") != 0) return;
            if (Ask("PASS " + target.password + "\r\n").compare(0, 3, "+OK") != 0) return;
        }
        m_ok = true;
    }
    ~Client()
    {
        if (m_socket.Valid()) {
            SendAll(m_socket.Get(), "QUIT\r\n");
            Through("\r\n");
            m_socket.Reset();
        }
        if (m_relay.joinable()) m_relay.join();
    }
    bool Ok() const { return m_ok; }

    // A command with a one-line answer.
    std::string Ask(const std::string& command)
    {
        return SendAll(m_socket.Get(), command) ? Through("\r\n") : std::string();
    }
    // A command with a multi-line answer, read to its termination line.
    std::string AskMultiLine(const std::string& command)
    {
        return SendAll(m_socket.Get(), command) ? Through("\r\n.\r\n") : std::string();
    }
    // A command whose answer is known to be `count` bytes: read and counted only.
    bool AskCounted(const std::string& command, std::size_t count)
    {
        if (!SendAll(m_socket.Get(), command)) return false;
        std::size_t got = 0;
        while (got < count) {
            const std::size_t want = std::min(m_buffer.size(), count - got);
            const int n = platform::SocketRecv(m_socket.Get(), m_buffer.data(), static_cast<int>(want));
            if (n <= 0) return false;
            got += static_cast<std::size_t>(n);
        }
        return true;
    }

private:
    // Up to and including the needle. The answer is all the server sends
    // before the next command, so nothing is left over.
    std::string Through(const std::string& needle)
    {
        std::string data;
        std::size_t from = 0;
        for (;;) {
            const int n = platform::SocketRecv(m_socket.Get(), m_buffer.data(), static_cast<int>(m_buffer.size()));
            if (n <= 0) return data;
            data.append(m_buffer.data(), static_cast<std::size_t>(n));
            if (data.find(needle, from) != std::string::npos) return data;
            from = data.size() > needle.size() ? data.size() - needle.size() : 0;
        }
    }

    platform::ScopedSocket m_socket;
    std::thread m_relay;
    std::vector<char> m_buffer;
    bool m_ok = false;
};

Pop3Configuration ConfigurationFor(std::size_t answerBytes)
{
    // Room for the whole message, no keep-alive within any answer, no delay.
    return Pop3Configuration{static_cast<std::uint32_t>(answerBytes / 1024 + 1024), 600000, 0};
}

// One command whose answer is read whole, timed; through the module the
// scan divides the time into the hold (receive, unstuff, write the file) and
// the delivery (read back, re-stuff, send).
void TimeAnswers(benchmark::State& state, const Target& target, bool throughModule, const std::string& command,
                 bool multiLine, std::size_t messageBytes)
{
    testing_support::StartSockets();
    // The exact answer, from the server itself, untimed.
    std::string expected;
    {
        Client direct(target, false, ConfigurationFor(messageBytes));
        if (!direct.Ok()) {
            state.SkipWithError("no connection to the server");
            return;
        }
        expected = multiLine ? direct.AskMultiLine(command) : direct.Ask(command);
    }
    Client client(target, throughModule, ConfigurationFor(messageBytes));
    if (!client.Ok()) {
        state.SkipWithError("no connection");
        return;
    }
    if ((multiLine ? client.AskMultiLine(command) : client.Ask(command)) != expected) {
        state.SkipWithError("the answer differs from the server's");
        return;
    }
    std::atomic<std::uint64_t> scannedAt{0};
    testing_support::ScriptedHost::Get().scan = [&scannedAt](void*, ScanRequest*) {
        scannedAt = NowUs();
        return 0;
    };
    std::uint64_t holdUs = 0, deliveryUs = 0;
    int scanned = 0;
    for (auto _ : state) {
        scannedAt = 0;
        const std::uint64_t start = NowUs();
        if (!client.AskCounted(command, expected.size())) {
            state.SkipWithError("answer cut short");
            break;
        }
        if (scannedAt != 0) {
            holdUs += scannedAt - start;
            deliveryUs += NowUs() - scannedAt;
            ++scanned;
        }
    }
    testing_support::ScriptedHost::Get().scan = nullptr;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * expected.size()));
    if (scanned > 0) {
        state.counters["hold_ms"] = static_cast<double>(holdUs) / 1000.0 / scanned;
        state.counters["delivery_ms"] = static_cast<double>(deliveryUs) / 1000.0 / scanned;
    }
}

std::unique_ptr<ScriptedServer>& Scripted(std::size_t megabytes)
{
    static std::unique_ptr<ScriptedServer> server;
    static std::size_t current = 0;
    static const std::string list = ListAnswer(1000000);
    if (!server || current != megabytes) {
        server.reset();
        server.reset(new ScriptedServer(MessageBody(megabytes * kMiB), list));
        current = megabytes;
    }
    return server;
}

void ScriptedRetr(benchmark::State& state, bool throughModule)
{
    const std::size_t megabytes = static_cast<std::size_t>(state.range(0));
    Target target;
    target.address = Scripted(megabytes)->Address();
    TimeAnswers(state, target, throughModule, "RETR 1\r\n", true, megabytes * kMiB);
}

void ScriptedList(benchmark::State& state, bool throughModule)
{
    Target target;
    target.address = Scripted(1)->Address();
    TimeAnswers(state, target, throughModule, "LIST\r\n", true, kMiB);
}

// ---- Against Dovecot.

struct DovecotMailbox {
    Target target;
    std::vector<std::pair<int, std::size_t>> messages; // number and size
};

// The message whose size is nearest to `bytes`.
int Nearest(const DovecotMailbox& mailbox, std::size_t bytes, std::size_t* size)
{
    int best = 0;
    std::size_t bestDistance = static_cast<std::size_t>(-1);
    for (const auto& message : mailbox.messages) {
        const std::size_t distance = message.second > bytes ? message.second - bytes : bytes - message.second;
        if (distance < bestDistance) {
            best = message.first;
            bestDistance = distance;
            *size = message.second;
        }
    }
    return best;
}

bool ReadDovecot(const char* path, DovecotMailbox* mailbox)
{
    std::ifstream in(path);
    std::map<std::string, std::string> values;
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t eq = line.find('=');
        if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    if (values["port"].empty()) return false;
    if (!platform::ResolveAddress("127.0.0.1", std::stoi(values["port"]), &mailbox->target.address)) return false;
    mailbox->target.user = values["user"];
    mailbox->target.password = values["password"];
    testing_support::StartSockets();
    Client client(mailbox->target, false, ConfigurationFor(kMiB));
    if (!client.Ok()) return false;
    const std::string list = client.AskMultiLine("LIST\r\n");
    std::size_t pos = list.find("\r\n");
    while (pos != std::string::npos && pos + 2 < list.size() && list[pos + 2] != '.') {
        int number = 0;
        unsigned long long size = 0;
        if (std::sscanf(list.c_str() + pos + 2, "%d %llu", &number, &size) == 2)
            mailbox->messages.emplace_back(number, static_cast<std::size_t>(size));
        pos = list.find("\r\n", pos + 2);
    }
    return !mailbox->messages.empty();
}

void RegisterDovecot()
{
    const char* path = std::getenv("VEDA_BENCH_DOVECOT");
    if (!path || !*path) return;
    static DovecotMailbox mailbox;
    if (!ReadDovecot(path, &mailbox)) {
        std::fprintf(stderr, "VEDA_BENCH_DOVECOT=%s: no Dovecot to measure against\n", path);
        return;
    }
    for (std::size_t megabytes : {1, 10, 50}) {
        std::size_t size = 0;
        const int number = Nearest(mailbox, megabytes * kMiB, &size);
        const std::string command = "RETR " + std::to_string(number) + "\r\n";
        for (bool throughModule : {false, true}) {
            const std::string name = std::string("Dovecot/Retr/") + (throughModule ? "Module/" : "Direct/") +
                                     std::to_string(megabytes);
            benchmark::RegisterBenchmark(name.c_str(),
                                         [command, throughModule, size](benchmark::State& state) {
                                             TimeAnswers(state, mailbox.target, throughModule, command, true, size);
                                         })
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        }
    }
    // The biggest message as TOP: the same bytes, held, scanned and delivered.
    std::size_t size = 0;
    const int number = Nearest(mailbox, 50 * kMiB, &size);
    const std::string command = "TOP " + std::to_string(number) + " 100000000\r\n";
    for (bool throughModule : {false, true}) {
        const std::string name = std::string("Dovecot/Top/") + (throughModule ? "Module" : "Direct");
        benchmark::RegisterBenchmark(name.c_str(),
                                     [command, throughModule, size](benchmark::State& state) {
                                         TimeAnswers(state, mailbox.target, throughModule, command, true, size);
                                     })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
}

// The console report, then each module figure over its direct one.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred || run.iterations == 0) continue;
            // With repetitions, the medians are compared.
            if (run.run_type == Run::RT_Aggregate ? run.aggregate_name != "median" : run.repetitions > 1) continue;
            m_times[run.benchmark_name()] = run.GetAdjustedRealTime();
        }
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        std::printf("\nmodule / direct wall time (RETR goal <= 1.3; pass-state goal <= 1.25, i.e. >= 0.8x throughput)\n");
        for (const auto& entry : m_times) {
            const std::string& name = entry.first;
            const std::size_t at = name.find("/Module");
            if (at == std::string::npos) continue;
            std::string direct = name;
            direct.replace(at, 7, "/Direct");
            const auto other = m_times.find(direct);
            if (other == m_times.end() || other->second <= 0) continue;
            const double ratio = entry.second / other->second;
            std::printf("  %-40s %6.2f  (throughput %.2fx)\n", name.c_str(), ratio, 1.0 / ratio);
        }
    }

private:
    std::map<std::string, double> m_times;
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // Direct and module side by side for each size, so that both meet the
    // same machine state.
    for (int megabytes : {1, 10, 50}) {
        for (bool throughModule : {false, true}) {
            const std::string name = std::string("Retr/") + (throughModule ? "Module" : "Direct");
            benchmark::RegisterBenchmark(name.c_str(), [throughModule](benchmark::State& state) {
                ScriptedRetr(state, throughModule);
            })->Arg(megabytes)->Unit(benchmark::kMillisecond)->UseRealTime();
        }
    }
    for (bool throughModule : {false, true}) {
        const std::string name = std::string("List/") + (throughModule ? "Module" : "Direct");
        benchmark::RegisterBenchmark(name.c_str(), [throughModule](benchmark::State& state) {
            ScriptedList(state, throughModule);
        })->Unit(benchmark::kMillisecond)->UseRealTime();
    }
    RegisterDovecot();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
