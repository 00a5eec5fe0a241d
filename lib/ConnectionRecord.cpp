#include "lib/ConnectionRecord.h"

#include <cstring>
#include <new>

static_assert(sizeof(ProxyConnectionInfo) <= 0xFFFF, "a record's length fits the field");

bool CConnectionRecord::Keep(const ProxyConnectionInfo& info)
{
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&info);
    std::size_t length = sizeof(ProxyConnectionInfo);
    while (length > 0 && bytes[length - 1] == 0) --length;

    m_pTail.reset();
    std::memset(m_Head, 0, sizeof(m_Head));
    m_nLength = 0;
    if (length > kHeadBytes) {
        m_pTail.reset(new (std::nothrow) unsigned char[length - kHeadBytes]);
        if (!m_pTail) return false;
        std::memcpy(m_pTail.get(), bytes + kHeadBytes, length - kHeadBytes);
    }
    std::memcpy(m_Head, bytes, length < kHeadBytes ? length : kHeadBytes);
    m_nLength = static_cast<std::uint16_t>(length);
    return true;
}

void CConnectionRecord::CopyTo(ProxyConnectionInfo* out) const
{
    unsigned char* bytes = reinterpret_cast<unsigned char*>(out);
    std::memcpy(bytes, m_Head, kHeadBytes);
    const std::size_t tail = TailBytes();
    if (tail > 0) std::memcpy(bytes + kHeadBytes, m_pTail.get(), tail);
    std::memset(bytes + kHeadBytes + tail, 0, sizeof(ProxyConnectionInfo) - kHeadBytes - tail);
}

std::uint32_t CConnectionRecord::Cookie() const
{
    std::uint32_t cookie;
    std::memcpy(&cookie, m_Head + offsetof(ProxyConnectionInfo, remoteSocketCookie), sizeof(cookie));
    return cookie;
}
