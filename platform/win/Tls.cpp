// TLS on Windows: not in this build yet. Every connection fails to open and
// says so, and dodarar refuses its TLS options at start.
#include "platform/Tls.h"

namespace platform {

namespace {
const char* const kNotAvailable = "TLS is not available in the Windows build yet";
}

bool TlsAvailable()
{
    return false;
}

struct TlsTrust::State {};
TlsTrust::TlsTrust() = default;
TlsTrust::~TlsTrust() = default;

bool TlsTrust::Open(const std::string&, std::string* error)
{
    *error = kNotAvailable;
    return false;
}

struct TlsClient::State {};
TlsClient::TlsClient() = default;
TlsClient::~TlsClient() = default;

bool TlsClient::Begin(const TlsTrust&, SOCKET, const std::string&, std::string* error)
{
    *error = kNotAvailable;
    return false;
}

TlsStatus TlsClient::Handshake(std::string* error)
{
    *error = kNotAvailable;
    return TlsStatus::Failed;
}

TlsStatus TlsClient::Read(char*, int, int* count, std::string* error)
{
    *count = 0;
    *error = kNotAvailable;
    return TlsStatus::Failed;
}

TlsStatus TlsClient::Write(const char*, int, int* count, std::string* error)
{
    *count = 0;
    *error = kNotAvailable;
    return TlsStatus::Failed;
}

void TlsClient::Close() {}

std::string TlsClient::Description() const
{
    return std::string();
}

} // namespace platform
