// The limits that keep one client from starving the others: connections per
// client address, sessions left idle, bytes held at once, and how often a
// limit that bites is said.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace host {

// The client's address without its port, as connections are counted per
// client: "10.0.0.7:40112" -> "10.0.0.7", "[::1]:40112" -> "[::1]".
std::string ClientAddressOf(const std::string& peer);

// The idle time-out as given: whole seconds ("600"), or milliseconds behind
// "ms" ("250ms"); 0 switches it off. At most 2147483647 ms.
bool ParseIdleTimeout(const std::string& text, std::uint32_t* milliseconds);

// Connections open per client address. Not locked: its owner holds a lock.
class ClientCounts {
public:
    // Counts one more for the client unless `most` are open (0: no cap).
    bool TryEnter(const std::string& client, unsigned most);
    void Leave(const std::string& client);
    unsigned Open(const std::string& client) const;

private:
    std::map<std::string, unsigned> m_open;
};

// How often a limit that keeps biting is said at most.
constexpr std::uint64_t kBiteReportMs = 5000;

// A limit that bites during a flood must not flood the log: the first bite
// is said, later ones at most once a period, with how many went unsaid.
class BiteReport {
public:
    explicit BiteReport(std::uint64_t periodMs) : m_periodMs(periodMs) {}
    // True when this bite is to be said; *unsaid then holds how many bites
    // since the last line went unsaid. From any thread.
    bool Bite(std::uint64_t nowMs, std::uint64_t* unsaid);

private:
    std::mutex m_lock;
    const std::uint64_t m_periodMs;
    bool m_said = false;
    std::uint64_t m_lastMs = 0;
    std::uint64_t m_unsaid = 0;
};

// How long a connection has moved no byte, from the system's running count
// of its bytes. A scan that is open counts as traffic: the session waits for
// it, not for the client.
class IdleWatch {
public:
    void Start(std::uint64_t nowMs, std::uint64_t bytes)
    {
        m_bytes = bytes;
        m_sinceMs = nowMs;
    }
    // The time since the count last changed (or a scan was last open).
    std::uint64_t Observe(std::uint64_t nowMs, std::uint64_t bytes, bool scanOpen)
    {
        if (bytes != m_bytes || scanOpen) {
            m_bytes = bytes;
            m_sinceMs = nowMs;
        }
        return nowMs >= m_sinceMs ? nowMs - m_sinceMs : 0;
    }

private:
    std::uint64_t m_bytes = 0;
    std::uint64_t m_sinceMs = 0;
};

// The bytes of the held message files, counted from the scans: a file counts
// with the size its scan saw from its scan on, until it is found gone. The
// module deletes a file without saying so, so the sum may count files that
// went; before it says the cap is reached it looks at each file again, and
// the gone ones drop out. Below the cap a question costs no file system call.
class HeldBytes {
public:
    // The size of a file now; false when it is gone.
    typedef std::function<bool(const std::string& path, std::uint64_t* size)> SizeOf;
    explicit HeldBytes(SizeOf sizeOf) : m_sizeOf(std::move(sizeOf)) {}

    void Scanned(const std::string& path, std::uint64_t size);
    // Whether the files held come to `cap` bytes or more; *held gets their sum.
    bool Reached(std::uint64_t cap, std::uint64_t* held);
    // The sum as counted, files that went unnoticed included.
    std::uint64_t Counted();

private:
    void Recount(); // under m_lock

    SizeOf m_sizeOf;
    std::mutex m_lock;
    std::map<std::string, std::uint64_t> m_files;
    std::uint64_t m_sum = 0;
};

} // namespace host
