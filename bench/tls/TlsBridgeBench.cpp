// What dodarar's TLS bridge costs. One large RETR, timed from the command to
// the termination line, four ways in turns each round, so that a busy moment
// of the machine falls on all of them:
//   TLS direct     a TLS client straight to the POP3S port
//   TLS dodarar    a plain client through dodarar, which speaks TLS
//   plain direct   a plain client straight to the plain port
//   plain dodarar  a plain client through dodarar, plain to the server
// dodarar's own cost (hold, scan, delivery) is in both dodarar rows, the
// bridge's (decrypting, and one more hop over a local socket pair) in the
// TLS row alone.
//   tls_bridge_bench SERVER_TXT [ROUNDS=5]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "host/HostProgram.h"
#include "platform/Clock.h"
#include "platform/Tls.h"
#include "tests/support/Loopback.h"
#include "tests/system/dovecot/Pop3Conversation.h"

namespace {

using dovecot_testing::ServerInfo;

constexpr int kWaitMs = 60000;

// A byte stream the client reads and writes: plain or TLS, with a deadline.
class Stream {
public:
    virtual ~Stream() = default;
    virtual bool Send(const std::string& text) = 0;
    // Appends what comes; false on close, failure or time-out.
    virtual bool Receive(std::string* into) = 0;

    // Reads up to and including needle; the bytes after it stay for the next call.
    bool Until(const std::string& needle, std::string* out)
    {
        std::size_t from = 0;
        for (;;) {
            const std::size_t at = m_buffer.find(needle, from);
            if (at != std::string::npos) {
                *out = m_buffer.substr(0, at + needle.size());
                m_buffer.erase(0, at + needle.size());
                return true;
            }
            from = m_buffer.size() >= needle.size() ? m_buffer.size() - needle.size() + 1 : 0;
            if (!Receive(&m_buffer)) return false;
        }
    }

private:
    std::string m_buffer;
};

bool WaitFor(SOCKET s, unsigned want)
{
    unsigned ready = 0;
    return platform::SocketWait(&s, &want, &ready, 1, kWaitMs) > 0;
}

class PlainStream final : public Stream {
public:
    explicit PlainStream(platform::ScopedSocket s) : m_socket(std::move(s)) {}
    bool Send(const std::string& text) override { return testing_support::SendAll(m_socket.Get(), text); }
    bool Receive(std::string* into) override
    {
        if (!WaitFor(m_socket.Get(), platform::kSocketReadable)) return false;
        const int got = platform::SocketRecv(m_socket.Get(), m_block, sizeof m_block);
        if (got <= 0) return false;
        into->append(m_block, static_cast<std::size_t>(got));
        return true;
    }

private:
    platform::ScopedSocket m_socket;
    char m_block[256 * 1024];
};

class TlsStream final : public Stream {
public:
    bool Open(const platform::TlsTrust& trust, int port, const std::string& name, std::string* why)
    {
        m_socket = testing_support::ConnectTo(testing_support::LoopbackAddress(port));
        if (!m_socket.Valid() || platform::SocketSetBlocking(m_socket.Get(), false) != 0) {
            *why = "cannot connect";
            return false;
        }
        if (!m_tls.Begin(trust, m_socket.Get(), name, why)) return false;
        for (;;) {
            const platform::TlsStatus status = m_tls.Handshake(why);
            if (status == platform::TlsStatus::Done) return true;
            if (!Wait(status)) return false;
        }
    }
    bool Send(const std::string& text) override
    {
        std::size_t sent = 0;
        while (sent < text.size()) {
            int n = 0;
            std::string why;
            const platform::TlsStatus status =
                m_tls.Write(text.data() + sent, static_cast<int>(text.size() - sent), &n, &why);
            if (status == platform::TlsStatus::Done) {
                sent += static_cast<std::size_t>(n);
            } else if (!Wait(status)) {
                return false;
            }
        }
        return true;
    }
    bool Receive(std::string* into) override
    {
        for (;;) {
            int n = 0;
            std::string why;
            const platform::TlsStatus status = m_tls.Read(m_block, sizeof m_block, &n, &why);
            if (status == platform::TlsStatus::Done) {
                into->append(m_block, static_cast<std::size_t>(n));
                return true;
            }
            if (!Wait(status)) return false;
        }
    }
    ~TlsStream() override { m_tls.Close(); }

private:
    bool Wait(platform::TlsStatus status)
    {
        if (status == platform::TlsStatus::WantRead) return WaitFor(m_socket.Get(), platform::kSocketReadable);
        if (status == platform::TlsStatus::WantWrite) return WaitFor(m_socket.Get(), platform::kSocketWritable);
        return false;
    }

    platform::ScopedSocket m_socket;
    platform::TlsClient m_tls;
    char m_block[256 * 1024];
};

bool Login(Stream* stream, const ServerInfo& server)
{
    std::string line;
    return stream->Until("\r\n", &line) && line.compare(0, 3, "+OK") == 0 && stream->Send("USER " + server.user + "\r\n") &&
           stream->Until("\r\n", &line) && stream->Send("PASS " + server.password + "\r\n") &&
           stream->Until("\r\n", &line) && line.compare(0, 3, "+OK") == 0;
}

// Milliseconds for one RETR, or a negative number when it failed; *answer is what came.
double TimedRetr(Stream* stream, int message, std::string* answer)
{
    const auto start = std::chrono::steady_clock::now();
    if (!stream->Send("RETR " + std::to_string(message) + "\r\n") || !stream->Until("\r\n.\r\n", answer)) return -1;
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::string bye;
    stream->Send("QUIT\r\n");
    stream->Until("\r\n", &bye);
    return ms;
}

// dodarar in this process, serving on a thread until it is destroyed.
class Dodarar {
public:
    Dodarar(const ServerInfo& server, bool tls)
    {
        host::ProgramOptions options;
        options.listenHost = "127.0.0.1";
        options.listenPort = 0;
        options.serverHost = "127.0.0.1";
        options.serverPort = tls ? server.tlsPort : server.port;
        options.settings.limitKib = 65536; // the large message is held and scanned
        if (tls) {
            options.serverTls.mode = host::ServerTlsMode::Implicit;
            options.serverTls.caFile = server.ca;
            options.serverTls.serverName = server.tlsName;
        }
        m_program = std::make_unique<host::HostProgram>(options, host::LineSink());
        std::string error;
        if (!m_program->Start(&error)) {
            std::fprintf(stderr, "dodarar does not start: %s\n", error.c_str());
            std::exit(1);
        }
        m_serving = std::async(std::launch::async, [this] { return m_program->Serve(); });
    }
    ~Dodarar()
    {
        m_program->RequestStop();
        m_serving.wait();
    }
    int Port() const { return m_program->ListenPort(); }

private:
    std::unique_ptr<host::HostProgram> m_program;
    std::future<int> m_serving;
};

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s SERVER_TXT [ROUNDS=5]\n", argv[0]);
        return 2;
    }
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const ServerInfo server = dovecot_testing::ReadServerInfo(argv[1]);
    if (!server.unavailable.empty() || server.tlsPort == 0) {
        std::fprintf(stderr, "no Dovecot with TLS in %s %s\n", argv[1], server.unavailable.c_str());
        return 1;
    }
    testing_support::StartSockets();
    platform::TlsTrust trust;
    std::string why;
    if (!trust.Open(server.ca, &why)) {
        std::fprintf(stderr, "%s\n", why.c_str());
        return 1;
    }

    // The largest message of the mailbox is the one timed.
    int message = 0;
    std::size_t size = 0;
    {
        PlainStream list(testing_support::ConnectTo(testing_support::LoopbackAddress(server.port)));
        std::string answer;
        if (!Login(&list, server) || !list.Send("LIST\r\n") || !list.Until("\r\n.\r\n", &answer)) {
            std::fprintf(stderr, "cannot list the mailbox\n");
            return 1;
        }
        std::size_t at = answer.find("\r\n") + 2;
        while (at < answer.size()) {
            int number = 0;
            unsigned long octets = 0;
            if (std::sscanf(answer.c_str() + at, "%d %lu", &number, &octets) == 2 && octets > size) {
                size = octets;
                message = number;
            }
            at = answer.find("\r\n", at) + 2;
        }
    }
    std::printf("RETR %d (%zu octets) from Dovecot on loopback, %d round(s), the four ways in turns\n", message, size,
                rounds);

    Dodarar tlsDodarar(server, true);
    Dodarar plainDodarar(server, false);
    struct Way {
        const char* name;
        std::function<std::unique_ptr<Stream>()> open;
        std::vector<double> ms;
    };
    std::vector<Way> ways = {
        {"TLS direct", [&] {
             auto stream = std::make_unique<TlsStream>();
             std::string error;
             if (!stream->Open(trust, server.tlsPort, server.tlsName, &error)) return std::unique_ptr<Stream>();
             return std::unique_ptr<Stream>(std::move(stream));
         }, {}},
        {"TLS dodarar", [&] {
             return std::unique_ptr<Stream>(std::make_unique<PlainStream>(
                 testing_support::ConnectTo(testing_support::LoopbackAddress(tlsDodarar.Port()))));
         }, {}},
        {"plain direct", [&] {
             return std::unique_ptr<Stream>(std::make_unique<PlainStream>(
                 testing_support::ConnectTo(testing_support::LoopbackAddress(server.port))));
         }, {}},
        {"plain dodarar", [&] {
             return std::unique_ptr<Stream>(std::make_unique<PlainStream>(
                 testing_support::ConnectTo(testing_support::LoopbackAddress(plainDodarar.Port()))));
         }, {}},
    };
    std::string reference;
    for (int round = 0; round <= rounds; ++round) { // round 0 warms the caches and is not counted
        for (Way& way : ways) {
            std::unique_ptr<Stream> stream = way.open();
            std::string answer;
            if (!stream || !Login(stream.get(), server)) {
                std::fprintf(stderr, "%s: cannot log in\n", way.name);
                return 1;
            }
            const double ms = TimedRetr(stream.get(), message, &answer);
            if (ms < 0) {
                std::fprintf(stderr, "%s: the RETR failed\n", way.name);
                return 1;
            }
            // Keep-alive lines the client got while dodarar held the message.
            const std::size_t body = answer.find("\r\n") + 2;
            std::size_t skip = body;
            while (answer.compare(skip, 13, "Comments:  \r\n") == 0) skip += 13;
            if (skip > body) {
                std::fprintf(stderr, "%s: %zu keep-alive line(s)\n", way.name, (skip - body) / 13);
                answer.erase(body, skip - body);
            }
            if (reference.empty()) reference = answer;
            if (answer != reference) {
                std::fprintf(stderr, "%s: the answer differs from the first (%zu and %zu bytes)\n", way.name,
                             answer.size(), reference.size());
                return 1;
            }
            if (round > 0) way.ms.push_back(ms);
        }
    }
    const double mib = static_cast<double>(reference.size()) / (1024.0 * 1024.0);
    std::printf("%-14s %10s %10s %10s %10s\n", "way", "median ms", "min ms", "max ms", "MiB/s");
    for (const Way& way : ways) {
        const double median = Median(way.ms);
        std::printf("%-14s %10.1f %10.1f %10.1f %10.0f\n", way.name, median,
                    *std::min_element(way.ms.begin(), way.ms.end()), *std::max_element(way.ms.begin(), way.ms.end()),
                    mib / (median / 1000.0));
    }
    const double tlsDirect = Median(ways[0].ms);
    const double tlsThrough = Median(ways[1].ms);
    const double plainDirect = Median(ways[2].ms);
    const double plainThrough = Median(ways[3].ms);
    // Over TLS the bridge decrypts while the module holds, where a direct
    // client decrypts on its own time: the two costs overlap, so the
    // difference of differences is no measure of the bridge alone.
    std::printf("through dodarar: over TLS %.2f x the direct time (%+.1f ms), in plain text %.2f x (%+.1f ms)\n",
                tlsThrough / tlsDirect, tlsThrough - tlsDirect, plainThrough / plainDirect, plainThrough - plainDirect);
    return 0;
}
