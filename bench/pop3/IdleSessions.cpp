// Idle sessions through the module: N connections relayed by ZuzaMain (in
// process, through the exports, a scripted host) to a scripted server that
// greets each client once and then says nothing. The program prints
// "ready N" once every client has its greeting, stays idle for the given
// seconds, then breaks all sessions and prints how long that took.
// idle-cpu.sh samples the CPU of this process (and of the wineserver under
// Wine) during the idle stretch.
//
//   idle_sessions [SESSIONS=1000] [IDLE_SECONDS=10]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "platform/Sockets.h"
#include "tests/support/Loopback.h"
#include "tests/support/ScriptedHost.h"

namespace {

using namespace testing_support;

const std::string kGreeting = "+OK idle server ready\r\n";

int Run(int sessions, int idleSeconds)
{
    StartSockets();
    ScriptedHost& host = ScriptedHost::Get();
    host.Reset();
    if (Module::Get().Init(host.Table(), nullptr) != 0) {
        std::fprintf(stderr, "ZuzaInit failed\n");
        return 1;
    }

    Listener server(sessions);
    static const ProxyConnectionInfo info = MakeConnectionInfo();
    std::vector<platform::ScopedSocket> clients;
    std::vector<platform::ScopedSocket> serverSides;
    std::vector<std::thread> relays;
    std::atomic<int> returned{0};
    clients.reserve(static_cast<std::size_t>(sessions));
    serverSides.reserve(static_cast<std::size_t>(sessions));
    relays.reserve(static_cast<std::size_t>(sessions));

    for (int i = 0; i < sessions; ++i) {
        SocketPair pair = MakeSocketPair();
        const SOCKET moduleEnd = pair.farEnd.Release();
        clients.push_back(std::move(pair.nearEnd));
        const platform::SocketAddress address = server.Address();
        relays.emplace_back([moduleEnd, address, &returned] {
            Module::Get().Main(moduleEnd, address.Get(), address.length, &info);
            ++returned;
        });
        platform::ScopedSocket serverSide = server.Accept(30000);
        if (!serverSide.Valid() || !SendAll(serverSide.Get(), kGreeting)) {
            std::fprintf(stderr, "session %d: the module did not connect to the server\n", i);
            Module::Get().DisconnectAll();
            for (std::thread& relay : relays) relay.join();
            return 1;
        }
        serverSides.push_back(std::move(serverSide));
    }
    int greeted = 0;
    for (platform::ScopedSocket& client : clients)
        greeted += ReadExactly(client.Get(), kGreeting.size(), 30000) == kGreeting ? 1 : 0;
    std::printf("ready %d\n", greeted);
    std::fflush(stdout);

    std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
    std::printf("idle done\n");
    std::fflush(stdout);

    const std::uint64_t start = platform::MonotonicMs();
    Module::Get().DisconnectAll();
    const std::uint64_t broken = platform::MonotonicMs() - start;
    for (std::thread& relay : relays) relay.join();
    Module::Get().Exit();
    std::printf("disconnect-all of %d sessions: %llu ms, %d calls returned\n", sessions,
                static_cast<unsigned long long>(broken), returned.load());
    std::fflush(stdout);
    return greeted == sessions ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    const int sessions = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int idleSeconds = argc > 2 ? std::atoi(argv[2]) : 10;
    if (sessions <= 0 || idleSeconds < 0) {
        std::fprintf(stderr, "usage: idle_sessions [SESSIONS] [IDLE_SECONDS]\n");
        return 2;
    }
    return Run(sessions, idleSeconds);
}
