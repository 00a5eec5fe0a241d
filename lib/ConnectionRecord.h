// The session's own copy of the host's connection record. Handed back whole
// in every scan request, but a host fills little of it (dodarar writes its
// first bytes and the cookie): the bytes behind the last one that is not
// zero are not kept, and what lies beyond the cookie goes to the heap only
// when there is any.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "lib/HostInterface.h"

class CConnectionRecord {
public:
    CConnectionRecord() = default;
    CConnectionRecord(const CConnectionRecord&) = delete;
    CConnectionRecord& operator=(const CConnectionRecord&) = delete;

    // A copy of info as it is now; false when no memory could be had for
    // its tail, and then the record kept is all zero.
    bool Keep(const ProxyConnectionInfo& info);
    // The 824 bytes kept, as they were given.
    void CopyTo(ProxyConnectionInfo* out) const;
    std::uint32_t Cookie() const;
    // Bytes the copy holds beyond the head, on the heap (0 for dodarar's).
    std::size_t TailBytes() const { return m_nLength > kHeadBytes ? m_nLength - kHeadBytes : 0; }

    // Up to and including the cookie, kept inline.
    static constexpr std::size_t kHeadBytes = offsetof(ProxyConnectionInfo, remoteSocketCookie) + 4;

private:
    unsigned char m_Head[kHeadBytes] = {};
    std::unique_ptr<unsigned char[]> m_pTail;
    // The record's bytes up to its last that is not zero.
    std::uint16_t m_nLength = 0;
};
