/*
 * Turns peer and time-out text into values, and keeps the counts behind the connection, log and
 * held-byte limits. Bite reports and held bytes lock themselves, while client counts rely on their
 * owner's lock. Held sizes are summed from scans, and the disk is consulted only when that sum
 * meets the cap or many files are noted.
 */
#include "host/Limits.h"

namespace host {
namespace {

// Past this many files noted, the gone ones are looked for even below the
// cap, so that small messages do not pile up in the count.
constexpr std::size_t kRecountFiles = 4096;

} // namespace

std::string ClientAddressOf(const std::string& peer)
{
    const std::size_t colon = peer.rfind(':');
    // Several colons without a leading bracket mean a bare IPv6 address, so "::1" comes back whole
    // instead of losing its last group.
    if (colon == std::string::npos || (peer.find(':') != colon && peer[0] != '[')) return peer;
    return peer.substr(0, colon);
}

bool ParseIdleTimeout(const std::string& text, std::uint32_t* milliseconds)
{
    std::string digits = text;
    std::uint64_t unit = 1000;
    if (digits.size() > 2 && digits.compare(digits.size() - 2, 2, "ms") == 0) {
        digits.resize(digits.size() - 2);
        unit = 1;
    }
    // Ten digits at most keep the value below 10^10, so even times 1000 it cannot overflow 64
    // bits.
    if (digits.empty() || digits.size() > 10) return false;
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    value *= unit;
    // In seconds, "2147483" still passes and "2147484" is refused.
    if (value > 0x7FFFFFFFu) return false;
    *milliseconds = static_cast<std::uint32_t>(value);
    return true;
}

bool ClientCounts::TryEnter(const std::string& client, unsigned most)
{
    unsigned& open = m_open[client];
    if (most > 0 && open >= most) {
        if (open == 0) m_open.erase(client);
        return false;
    }
    ++open;
    return true;
}

void ClientCounts::Leave(const std::string& client)
{
    auto it = m_open.find(client);
    if (it == m_open.end()) return;
    // Dropping the entry at zero keeps the map to clients with open connections.
    if (--it->second == 0) m_open.erase(it);
}

unsigned ClientCounts::Open(const std::string& client) const
{
    auto it = m_open.find(client);
    return it == m_open.end() ? 0 : it->second;
}

bool BiteReport::Bite(std::uint64_t nowMs, std::uint64_t* unsaid)
{
    std::lock_guard<std::mutex> hold(m_lock);
    // With a period of 5000, bites at 0, 1000, 4999 and 5000 are said at 0 and 5000, the latter
    // with 2 unsaid.
    if (m_said && nowMs - m_lastMs < m_periodMs) {
        ++m_unsaid;
        return false;
    }
    *unsaid = m_unsaid;
    m_unsaid = 0;
    m_said = true;
    m_lastMs = nowMs;
    return true;
}

void HeldBytes::Scanned(const std::string& path, std::uint64_t size)
{
    std::lock_guard<std::mutex> hold(m_lock);
    auto found = m_files.find(path);
    if (found != m_files.end()) {
        // A rescanned file replaces its old size, so it is not counted twice.
        m_sum -= found->second;
        found->second = size;
    } else {
        m_files.emplace(path, size);
    }
    m_sum += size;
    if (m_files.size() >= kRecountFiles) Recount();
}

bool HeldBytes::Reached(std::uint64_t cap, std::uint64_t* held)
{
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_sum >= cap) Recount();
    *held = m_sum;
    return m_sum >= cap;
}

std::uint64_t HeldBytes::Counted()
{
    std::lock_guard<std::mutex> hold(m_lock);
    return m_sum;
}

void HeldBytes::Recount()
{
    // The size callback runs under m_lock, so it must not call back into this object.
    m_sum = 0;
    for (auto it = m_files.begin(); it != m_files.end();) {
        std::uint64_t size = 0;
        if (!m_sizeOf(it->first, &size)) {
            it = m_files.erase(it);
            continue;
        }
        it->second = size;
        m_sum += size;
        ++it;
    }
}

} // namespace host
