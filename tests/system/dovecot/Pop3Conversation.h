// The Dovecot server that the CTest fixture started, and a small POP3
// client that takes answers apart the way a mail client does.
#pragma once

#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "platform/Sockets.h"
#include "tests/support/Loopback.h"

namespace dovecot_testing {

constexpr int kAnswerTimeoutMs = 120000; // generous: Wine and the sanitizers are slow

inline std::string ReadWholeFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// What dovecot-fixture.sh wrote: key=value lines.
struct ServerInfo {
    bool found = false;     // the fixture's file was there
    std::string unavailable; // why there is no server, when Dovecot is not installed
    int port = 0;
    std::string user, password;
    std::string messages; // the folder with a copy of each message, in mailbox order
    // With VEDA_FIXTURE_TLS=1: the POP3S port, the CA's PEM file and the
    // name in the server's certificate (the plain port then offers STLS).
    int tlsPort = 0;
    std::string ca, tlsName;
};

inline ServerInfo ReadServerInfo(const std::string& path)
{
    ServerInfo info;
    std::ifstream in(path, std::ios::binary);
    if (!in) return info;
    info.found = true;
    std::map<std::string, std::string> values;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::size_t eq = line.find('=');
        if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    info.unavailable = values["unavailable"];
    if (!values["port"].empty()) info.port = std::stoi(values["port"]);
    info.user = values["user"];
    info.password = values["password"];
    info.messages = values["messages"];
    if (!values["tls_port"].empty()) info.tlsPort = std::stoi(values["tls_port"]);
    info.ca = values["ca"];
    info.tlsName = values["tls_name"];
    return info;
}

// Whether the positive answer to this command runs to a termination line.
inline bool IsMultiLine(const std::string& command)
{
    std::string verb = command.substr(0, command.find(' '));
    for (char& c : verb) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    const bool hasArgument = command.find(' ') != std::string::npos;
    if (verb == "RETR" || verb == "TOP" || verb == "CAPA") return true;
    if (verb == "LIST" || verb == "UIDL") return !hasArgument;
    return false;
}

// The message as the server composed it: the answer's lines after the
// status line, up to the termination line, with the stuffing dot taken off.
inline std::string Unstuffed(const std::string& answer)
{
    std::size_t pos = answer.find("\r\n");
    if (pos == std::string::npos) return std::string();
    pos += 2;
    const std::size_t end = answer.size() >= 3 ? answer.size() - 3 : pos; // the ".\r\n"
    std::string out;
    out.reserve(end - pos);
    while (pos < end) {
        std::size_t lineEnd = answer.find("\r\n", pos);
        lineEnd = (lineEnd == std::string::npos || lineEnd + 2 > end) ? end : lineEnd + 2;
        if (answer.compare(pos, 2, "..") == 0) ++pos;
        out.append(answer, pos, lineEnd - pos);
        pos = lineEnd;
    }
    return out;
}

// One POP3 connection, seen from the client's end.
class Pop3Conversation {
public:
    explicit Pop3Conversation(platform::ScopedSocket socket) : m_socket(std::move(socket)) {}
    bool Valid() const { return m_socket.Valid(); }
    SOCKET Socket() const { return m_socket.Get(); }
    void Close() { m_socket.Reset(); }

    bool Send(const std::string& text) { return testing_support::SendAll(m_socket.Get(), text); }

    // The next line, CR LF included; what came short of it on time-out.
    std::string Line() { return Through("\r\n", std::string()); }

    // The answer to a command: its status line and, for a positive answer
    // to a multi-line command, everything up to the termination line.
    std::string Answer(const std::string& command)
    {
        std::string status = Line();
        if (!IsMultiLine(command) || status.compare(0, 3, "+OK") != 0) return status;
        // The termination line is the first lone dot at the start of a line;
        // the status line's own CR LF starts the search.
        return status + Through("\r\n.\r\n", "\r\n").substr(2);
    }

    // A command and its answer.
    std::string Ask(const std::string& command)
    {
        if (!Send(command + "\r\n")) return std::string();
        return Answer(command);
    }

    bool Login(const ServerInfo& server, std::string* transcript = nullptr)
    {
        std::string greeting = Line();
        std::string user = Ask("USER " + server.user);
        std::string pass = Ask("PASS " + server.password);
        if (transcript) *transcript = greeting + user + pass;
        return greeting.compare(0, 3, "+OK") == 0 && user.compare(0, 3, "+OK") == 0 &&
               pass.compare(0, 3, "+OK") == 0;
    }

    // True when the server closed the connection and nothing else came.
    bool ClosedByPeer(int timeoutMs = kAnswerTimeoutMs)
    {
        bool closed = false;
        m_buffer += testing_support::ReadUntilClosed(m_socket.Get(), timeoutMs, &closed);
        return closed && m_buffer.empty();
    }
    const std::string& Unread() const { return m_buffer; }

private:
    // prefix and what arrives, up to and including needle; the prefix
    // (bytes already taken) may begin the needle.
    std::string Through(const std::string& needle, const std::string& prefix)
    {
        const std::uint64_t deadline = platform::MonotonicMs() + kAnswerTimeoutMs;
        // Searched on from where the last search stopped: messages are MBs.
        std::size_t from = 0;
        std::string data = prefix + m_buffer;
        m_buffer.clear();
        char chunk[65536];
        for (;;) {
            std::size_t at = data.find(needle, from);
            if (at != std::string::npos) {
                m_buffer = data.substr(at + needle.size());
                data.resize(at + needle.size());
                return data;
            }
            from = data.size() >= needle.size() ? data.size() - needle.size() + 1 : 0;
            const std::uint64_t now = platform::MonotonicMs();
            if (now >= deadline) return data;
            const long left = static_cast<long>(deadline - now);
            SOCKET s = m_socket.Get();
            bool ready = false;
            if (platform::SocketSelectRead(&s, &ready, 1, left / 1000, (left % 1000) * 1000L) <= 0) return data;
            int n = platform::SocketRecv(s, chunk, sizeof(chunk));
            if (n <= 0) return data;
            data.append(chunk, static_cast<std::size_t>(n));
        }
    }

    platform::ScopedSocket m_socket;
    std::string m_buffer;
};

} // namespace dovecot_testing
