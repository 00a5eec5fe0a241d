// A large pass-state answer (LIST of a big mailbox) from a scripted server
// that answers from memory, read by a client straight from the server and
// through the module (ZuzaMain in process, a scripted host), on both
// targets, so that Wine can be measured too (pop3_bench is native only).
// Prints the median time of each and the module's throughput relative to
// direct.
//
//   pass_throughput [MESSAGES=1000000] [ROUNDS=15]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/Sockets.h"
#include "tests/support/Loopback.h"
#include "tests/support/ScriptedHost.h"

namespace {

using namespace testing_support;

std::string ListAnswer(long messages)
{
    std::string out = "+OK " + std::to_string(messages) + " messages\r\n";
    out.reserve(static_cast<std::size_t>(messages) * 16);
    for (long i = 1; i <= messages; ++i)
        out += std::to_string(i) + " " + std::to_string(1000 + (i * 7919) % 9000000) + "\r\n";
    return out + ".\r\n";
}

// Serves one connection: a greeting, then the answer to every LIST.
void Serve(platform::ScopedSocket connection, const std::string* answer)
{
    if (!SendAll(connection.Get(), "+OK scripted\r\n")) return;
    std::string pending;
    char chunk[4096];
    for (;;) {
        const int n = platform::SocketRecv(connection.Get(), chunk, sizeof chunk);
        if (n <= 0) return;
        pending.append(chunk, static_cast<std::size_t>(n));
        std::size_t end;
        while ((end = pending.find("\r\n")) != std::string::npos) {
            const std::string command = pending.substr(0, end);
            pending.erase(0, end + 2);
            // The answer goes out from where it is, not from a copy.
            if (command != "LIST") {
                SendAll(connection.Get(), "+OK bye\r\n");
                return;
            }
            if (!SendAll(connection.Get(), *answer)) return;
        }
    }
}

double Seconds(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// Seconds for one answer, or a negative value when it did not arrive whole.
double TimeAnswer(SOCKET client, std::size_t answerSize, std::vector<char>* buffer)
{
    const auto start = std::chrono::steady_clock::now();
    if (!SendAll(client, "LIST\r\n")) return -1;
    std::size_t got = 0;
    while (got < answerSize) {
        const int n = platform::SocketRecv(client, buffer->data(), static_cast<int>(buffer->size()));
        if (n <= 0) return -1;
        got += static_cast<std::size_t>(n);
    }
    return Seconds(std::chrono::steady_clock::now() - start);
}

double Median(std::vector<double> times)
{
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    const long messages = argc > 1 ? std::atol(argv[1]) : 1000000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 15;
    if (messages <= 0 || rounds <= 0) {
        std::fprintf(stderr, "usage: pass_throughput [MESSAGES] [ROUNDS]\n");
        return 2;
    }
    StartSockets();
    const std::string answer = ListAnswer(messages);
    Listener server;

    // Both ways are open at once and take turns, so that a busy moment of
    // the machine falls on both rather than on one of them.
    platform::ScopedSocket directClient = ConnectTo(server.Address());
    std::thread directServing(Serve, server.Accept(), &answer);

    ScriptedHost& host = ScriptedHost::Get();
    host.Reset();
    host.configuration = Pop3Configuration{10240, 600000, 0};
    if (Module::Get().Init(host.Table(), nullptr) != 0) return 1;
    SocketPair pair = MakeSocketPair();
    const SOCKET moduleEnd = pair.farEnd.Release();
    static const ProxyConnectionInfo info = MakeConnectionInfo();
    const platform::SocketAddress address = server.Address();
    std::thread relay([moduleEnd, address] { Module::Get().Main(moduleEnd, address.Get(), address.length, &info); });
    std::thread moduleServing(Serve, server.Accept(), &answer);

    double direct = 0;
    double module = 0;
    const bool greeted = ReadUntil(directClient.Get(), "\r\n").compare(0, 3, "+OK") == 0 &&
                         ReadUntil(pair.nearEnd.Get(), "\r\n").compare(0, 3, "+OK") == 0;
    if (greeted) {
        std::vector<char> buffer(1 << 18);
        std::vector<double> directTimes;
        std::vector<double> moduleTimes;
        for (int round = 0; round < rounds && direct >= 0 && module >= 0; ++round) {
            direct = TimeAnswer(directClient.Get(), answer.size(), &buffer);
            module = TimeAnswer(pair.nearEnd.Get(), answer.size(), &buffer);
            directTimes.push_back(direct);
            moduleTimes.push_back(module);
        }
        if (direct >= 0 && module >= 0) {
            direct = Median(directTimes);
            module = Median(moduleTimes);
        }
    }
    directClient.Reset();
    pair.nearEnd.Reset();
    directServing.join();
    moduleServing.join();
    relay.join();
    Module::Get().Exit();

    if (direct <= 0 || module <= 0) {
        std::fprintf(stderr, "an answer did not arrive whole\n");
        return 1;
    }
    const double mb = static_cast<double>(answer.size()) / 1e6;
    std::printf("answer %.1f MB, median of %d: direct %.2f ms (%.0f MB/s), through the module %.2f ms (%.0f MB/s)\n", mb,
                rounds, direct * 1e3, mb / direct, module * 1e3, mb / module);
    std::printf("module throughput / direct: %.2fx\n", direct / module);
    return 0;
}
