// Idle sessions through the real dodarar: N clients connect, take their
// greeting and stay silent, while a server of our own greets each once and
// answers NOOP and QUIT. With all N open it reports what dodarar (and,
// with --also-pid, a second process such as the wineserver) holds per
// session from /proc (resident size, anonymous memory, descriptors,
// threads), then times new clients served meanwhile: connect to greeting,
// and a NOOP's round trip, for a fresh client and for open ones.
//
//   idle_load --dodarar PATH [--loader PATH] [--sessions N] [--rounds N] [--settle-ms N]
//             [--also-pid PID] [--output FILE]
//
// bench/load/idle.sh runs it natively under a descriptor limit and under Wine.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/load/ProcessFigures.h"
#include "platform/OpenFiles.h"
#include "platform/Process.h"
#include "platform/Sockets.h"
#include "tests/support/Loopback.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace testing_support;

const std::string kGreeting = "+OK idle server ready\r\n";

double MsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Greets every connection once; answers NOOP with +OK and QUIT with +OK and
// its close; anything else with -ERR. One thread over every connection.
class IdleServer {
public:
    explicit IdleServer(int backlog) : m_listener(backlog)
    {
        platform::SocketSetBlocking(m_listener.Get(), false);
        m_thread = std::thread([this] { Run(); });
    }
    ~IdleServer()
    {
        m_stop = true;
        m_thread.join();
    }
    int Port() const { return m_listener.Port(); }
    int Failures() const { return m_failures; }

private:
    struct Peer {
        platform::ScopedSocket socket;
        std::string line;
    };

    void Run()
    {
        std::vector<SOCKET> sockets;
        char buffer[4096];
        while (!m_stop) {
            sockets.assign(1, m_listener.Get());
            for (const Peer& p : m_peers) sockets.push_back(p.socket.Get());
            std::unique_ptr<bool[]> flags(new bool[sockets.size()]);
            const int n = platform::SocketSelectRead(sockets.data(), flags.get(), static_cast<int>(sockets.size()), 0,
                                                     100000);
            if (n <= 0) continue;
            if (flags[0]) Accept();
            std::vector<std::size_t> gone;
            for (std::size_t i = 1; i < sockets.size(); ++i) {
                if (!flags[i]) continue;
                Peer& peer = m_peers[i - 1];
                const int got = platform::SocketRecv(peer.socket.Get(), buffer, sizeof buffer);
                if (got <= 0) {
                    gone.push_back(i - 1);
                    continue;
                }
                peer.line.append(buffer, static_cast<std::size_t>(got));
                std::size_t end;
                while ((end = peer.line.find("\r\n")) != std::string::npos) {
                    const std::string command = peer.line.substr(0, end);
                    peer.line.erase(0, end + 2);
                    const bool quit = command == "QUIT";
                    const std::string answer = command == "NOOP" ? "+OK\r\n" : quit ? "+OK bye\r\n" : "-ERR idle\r\n";
                    if (!SendAll(peer.socket.Get(), answer)) ++m_failures;
                    if (quit) {
                        gone.push_back(i - 1);
                        break;
                    }
                }
            }
            for (auto it = gone.rbegin(); it != gone.rend(); ++it) m_peers.erase(m_peers.begin() + *it);
        }
    }

    void Accept()
    {
        for (;;) {
            platform::ScopedSocket s(platform::SocketAccept(m_listener.Get()));
            if (!s.Valid()) return;
            platform::SocketSetBlocking(s.Get(), true);
            if (!SendAll(s.Get(), kGreeting)) ++m_failures;
            m_peers.push_back(Peer{std::move(s), std::string()});
        }
    }

    Listener m_listener;
    std::vector<Peer> m_peers;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_failures{0};
    std::thread m_thread;
};

struct Options {
    std::string dodarar, loader, output = "idle-dodarar.log";
    int sessions = 9000, rounds = 20, settleMs = 3000;
    long alsoPid = 0;
};

int Usage()
{
    std::fprintf(stderr, "idle_load --dodarar PATH [--loader PATH] [--sessions N] [--rounds N] [--settle-ms N] "
                         "[--also-pid PID] [--output FILE]\n");
    return 2;
}

// The port dodarar listens on, from its first lines.
int ListeningPort(const std::string& log, int timeoutMs)
{
    const Clock::time_point start = Clock::now();
    while (MsSince(start) < timeoutMs) {
        std::ifstream in(log);
        std::string line;
        while (std::getline(in, line)) {
            const std::size_t at = line.find("listening on ");
            if (at == std::string::npos) continue;
            const std::size_t colon = line.find(':', at + 13);
            if (colon != std::string::npos) return std::atoi(line.c_str() + colon + 1);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return 0;
}

// One exchange: NOOP and its +OK.
bool Noop(SOCKET s, double* ms)
{
    const Clock::time_point start = Clock::now();
    if (!SendAll(s, "NOOP\r\n")) return false;
    const bool ok = ReadExactly(s, 5, 10000) == "+OK\r\n";
    *ms = MsSince(start);
    return ok;
}

double Percentile(std::vector<double> values, double p)
{
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5)];
}

int Run(const Options& options)
{
    StartSockets();
    const unsigned long limit = platform::RaiseOpenFileLimit();
    if (limit != 0 && limit < static_cast<unsigned long>(options.sessions) * 2 + 64)
        std::fprintf(stderr, "idle_load: %lu descriptors may be too few for %d sessions' two ends\n", limit,
                     options.sessions);
    IdleServer server(options.sessions + 64);

    // Every session comes from loopback, and stays idle on purpose: no cap
    // per address, and no idle watch (it would cost each a third descriptor).
    std::vector<std::string> arguments{"--listen",         "127.0.0.1:0", "--server",
                                       "127.0.0.1:" + std::to_string(server.Port()),
                                       "--max-per-client", "0",           "--idle-timeout", "0"};
    std::string program = options.dodarar;
    if (!options.loader.empty()) {
        // Windows sets no limit on descriptors for dodarar to size itself
        // by, and it then serves 1024 at once: room for the whole load.
        arguments.push_back("--max-connections");
        arguments.push_back(std::to_string(options.sessions + 64));
        arguments.insert(arguments.begin(), options.dodarar);
        program = options.loader;
    }
    platform::ChildProcess dodarar;
    if (!dodarar.Start(program, arguments, options.output)) {
        std::fprintf(stderr, "idle_load: cannot start %s\n", program.c_str());
        return 1;
    }
    const int port = ListeningPort(options.output, 60000);
    if (port <= 0) {
        std::fprintf(stderr, "idle_load: dodarar did not listen (see %s)\n", options.output.c_str());
        return 1;
    }
    const platform::SocketAddress address = LoopbackAddress(port);
    const long pid = dodarar.Id();
    std::printf("dodarar pid %ld, port %d\n", pid, port);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(options.settleMs));
    const ProcessFigures before = ReadProcess(pid);
    const ProcessFigures alsoBefore = ReadProcess(options.alsoPid);

    std::vector<platform::ScopedSocket> clients;
    clients.reserve(static_cast<std::size_t>(options.sessions));
    const Clock::time_point opening = Clock::now();
    int failed = 0;
    std::vector<double> greetMs;
    for (int i = 0; i < options.sessions; ++i) {
        const Clock::time_point start = Clock::now();
        platform::ScopedSocket client = ConnectTo(address);
        if (!client.Valid() || ReadExactly(client.Get(), kGreeting.size(), 30000) != kGreeting) {
            ++failed;
            if (failed >= 20) break;
            continue;
        }
        greetMs.push_back(MsSince(start));
        clients.push_back(std::move(client));
    }
    const double openSeconds = MsSince(opening) / 1000.0;
    std::this_thread::sleep_for(std::chrono::milliseconds(options.settleMs));
    const ProcessFigures open = ReadProcess(pid);
    const ProcessFigures alsoOpen = ReadProcess(options.alsoPid);

    // While every session stays open: new clients, and some of the open ones.
    std::vector<double> freshGreet, freshNoop, openNoop;
    int roundFailures = 0;
    for (int round = 0; round < options.rounds; ++round) {
        const Clock::time_point start = Clock::now();
        platform::ScopedSocket client = ConnectTo(address);
        double ms = 0;
        if (!client.Valid() || ReadExactly(client.Get(), kGreeting.size(), 10000) != kGreeting) {
            ++roundFailures;
            continue;
        }
        freshGreet.push_back(MsSince(start));
        if (!Noop(client.Get(), &ms)) ++roundFailures;
        freshNoop.push_back(ms);
        if (!SendAll(client.Get(), "QUIT\r\n") || ReadExactly(client.Get(), 9, 10000) != "+OK bye\r\n") ++roundFailures;
        if (!clients.empty()) {
            SOCKET existing = clients[static_cast<std::size_t>(round * 7919) % clients.size()].Get();
            if (!Noop(existing, &ms)) ++roundFailures;
            openNoop.push_back(ms);
        }
    }

    const int opened = static_cast<int>(clients.size());
    auto perSession = [opened](long later, long earlier) {
        return opened > 0 ? static_cast<double>(later - earlier) / opened : 0.0;
    };
    std::printf("sessions %d of %d open in %.1f s (%d failed), greeting median %.2f ms, p99 %.2f ms\n", opened,
                options.sessions, openSeconds, failed, Percentile(greetMs, 0.5), Percentile(greetMs, 0.99));
    std::printf("dodarar before: rss %ld KiB, anon %ld KiB, %ld threads, %ld descriptors\n", before.rssKib,
                before.anonKib, before.threads, before.descriptors);
    std::printf("dodarar open:   rss %ld KiB, anon %ld KiB, %ld threads, %ld descriptors\n", open.rssKib,
                open.anonKib, open.threads, open.descriptors);
    std::printf("per session: rss %.2f KiB, anon %.2f KiB, %.2f descriptors, %.2f threads\n",
                perSession(open.rssKib, before.rssKib), perSession(open.anonKib, before.anonKib),
                perSession(open.descriptors, before.descriptors), perSession(open.threads, before.threads));
    if (alsoBefore.valid) {
        std::printf("pid %ld before: rss %ld KiB, %ld descriptors; open: rss %ld KiB, %ld descriptors\n",
                    options.alsoPid, alsoBefore.rssKib, alsoBefore.descriptors, alsoOpen.rssKib, alsoOpen.descriptors);
        std::printf("pid %ld per session: rss %.2f KiB, %.2f descriptors\n", options.alsoPid,
                    perSession(alsoOpen.rssKib, alsoBefore.rssKib), perSession(alsoOpen.descriptors, alsoBefore.descriptors));
        std::printf("both per session: rss %.2f KiB\n",
                    perSession(open.rssKib + alsoOpen.rssKib, before.rssKib + alsoBefore.rssKib));
    }
    std::printf("with %d open, a new client: greeting median %.2f ms, max %.2f ms; NOOP median %.3f ms, max %.3f ms\n",
                opened, Percentile(freshGreet, 0.5), Percentile(freshGreet, 1.0), Percentile(freshNoop, 0.5),
                Percentile(freshNoop, 1.0));
    std::printf("an open session's NOOP: median %.3f ms, max %.3f ms; %d round failure(s), %d server failure(s)\n",
                Percentile(openNoop, 0.5), Percentile(openNoop, 1.0), roundFailures, server.Failures());
    std::fflush(stdout);

    clients.clear();
    dodarar.SendStopSignal();
    int exitCode = 0;
    if (!dodarar.Wait(120000, &exitCode)) {
        dodarar.Kill();
        std::fprintf(stderr, "idle_load: dodarar did not stop\n");
    }
    return failed == 0 && roundFailures == 0 && opened == options.sessions ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) return Usage();
        const std::string value = argv[++i];
        if (arg == "--dodarar") options.dodarar = value;
        else if (arg == "--loader") options.loader = value;
        else if (arg == "--output") options.output = value;
        else if (arg == "--sessions") options.sessions = std::atoi(value.c_str());
        else if (arg == "--rounds") options.rounds = std::atoi(value.c_str());
        else if (arg == "--settle-ms") options.settleMs = std::atoi(value.c_str());
        else if (arg == "--also-pid") options.alsoPid = std::atol(value.c_str());
        else return Usage();
    }
    if (options.dodarar.empty() || options.sessions < 1 || options.rounds < 1) return Usage();
    return Run(options);
}
