// TLS on POSIX: OpenSSL. The socket is read and written through a BIO of our
// own, so that a send to a server that has gone never raises SIGPIPE.
#include "platform/Tls.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <string>
#include <sys/socket.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace platform {
namespace {

int Fd(SOCKET s)
{
    return static_cast<int>(s);
}

std::string LastOpenSslError()
{
    unsigned long code = ERR_get_error();
    unsigned long next = 0;
    while ((next = ERR_get_error()) != 0) code = next; // the innermost says the most
    if (code == 0) return "no detail";
    const char* reason = ERR_reason_error_string(code);
    return reason ? reason : "error " + std::to_string(code);
}

int SocketBioWrite(BIO* bio, const char* data, int length)
{
    BIO_clear_retry_flags(bio);
    const ssize_t sent = send(static_cast<int>(BIO_get_fd(bio, nullptr)), data, static_cast<size_t>(length),
                              MSG_NOSIGNAL);
    if (sent >= 0) return static_cast<int>(sent);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(bio);
    return -1;
}

int SocketBioRead(BIO* bio, char* buffer, int size)
{
    BIO_clear_retry_flags(bio);
    const ssize_t got = recv(static_cast<int>(BIO_get_fd(bio, nullptr)), buffer, static_cast<size_t>(size), 0);
    if (got >= 0) return static_cast<int>(got);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_read(bio);
    return -1;
}

int SocketBioPuts(BIO* bio, const char* text)
{
    return SocketBioWrite(bio, text, static_cast<int>(std::char_traits<char>::length(text)));
}

long SocketBioCtrl(BIO* bio, int command, long number, void* pointer)
{
    switch (command) {
    case BIO_C_SET_FD:
        BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(*static_cast<int*>(pointer))));
        BIO_set_init(bio, 1);
        (void)number;
        return 1;
    case BIO_C_GET_FD: {
        const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
        if (pointer) *static_cast<int*>(pointer) = fd;
        return fd;
    }
    case BIO_CTRL_FLUSH:
        return 1;
    default:
        return 0;
    }
}

// Made once; OpenSSL keeps no reference to it that outlives the process.
BIO_METHOD* SocketBioMethod()
{
    static BIO_METHOD* method = [] {
        BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                        "dodarar socket");
        if (!made) return made;
        BIO_meth_set_write(made, SocketBioWrite);
        BIO_meth_set_read(made, SocketBioRead);
        BIO_meth_set_puts(made, SocketBioPuts);
        BIO_meth_set_ctrl(made, SocketBioCtrl);
        return made;
    }();
    return method;
}

bool IsNumericAddress(const std::string& name)
{
    unsigned char bytes[16];
    return inet_pton(AF_INET, name.c_str(), bytes) == 1 || inet_pton(AF_INET6, name.c_str(), bytes) == 1;
}

} // namespace

bool TlsAvailable()
{
    return true;
}

struct TlsTrust::State {
    SSL_CTX* context = nullptr;
    ~State()
    {
        if (context) SSL_CTX_free(context);
    }
};

TlsTrust::TlsTrust() = default;
TlsTrust::~TlsTrust() = default;

bool TlsTrust::Open(const std::string& caFile, std::string* error)
{
    auto state = std::make_unique<State>();
    ERR_clear_error();
    state->context = SSL_CTX_new(TLS_client_method());
    if (!state->context) {
        *error = "cannot set up TLS (" + LastOpenSslError() + ")";
        return false;
    }
    SSL_CTX_set_min_proto_version(state->context, TLS1_2_VERSION);
    SSL_CTX_set_verify(state->context, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_mode(state->context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (SSL_CTX_set_default_verify_paths(state->context) != 1) {
        *error = "cannot read the system's trusted certificates (" + LastOpenSslError() + ")";
        return false;
    }
    if (!caFile.empty() && SSL_CTX_load_verify_locations(state->context, caFile.c_str(), nullptr) != 1) {
        *error = "cannot read the CA certificates in " + caFile + " (" + LastOpenSslError() + ")";
        return false;
    }
    if (!SocketBioMethod()) {
        *error = "cannot set up TLS (no socket BIO)";
        return false;
    }
    m_state = std::move(state);
    return true;
}

struct TlsClient::State {
    SSL* ssl = nullptr;
    std::string name;
    ~State()
    {
        if (ssl) SSL_free(ssl);
    }
};

TlsClient::TlsClient() = default;
TlsClient::~TlsClient() = default;

bool TlsClient::Begin(const TlsTrust& trust, SOCKET s, const std::string& serverName, std::string* error)
{
    if (!trust.IsOpen() || serverName.empty()) {
        *error = "no trust or no server name";
        return false;
    }
    auto state = std::make_unique<State>();
    ERR_clear_error();
    state->ssl = SSL_new(trust.Get()->context);
    BIO* bio = state->ssl ? BIO_new(SocketBioMethod()) : nullptr;
    if (!bio) {
        *error = "cannot set up TLS (" + LastOpenSslError() + ")";
        return false;
    }
    int fd = Fd(s);
    BIO_ctrl(bio, BIO_C_SET_FD, 0, &fd);
    SSL_set_bio(state->ssl, bio, bio);
    bool named = false;
    if (IsNumericAddress(serverName)) {
        named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(state->ssl), serverName.c_str()) == 1;
    } else {
        named = SSL_set1_host(state->ssl, serverName.c_str()) == 1 &&
                SSL_set_tlsext_host_name(state->ssl, serverName.c_str()) == 1;
    }
    if (!named) {
        *error = "cannot check for the name " + serverName + " (" + LastOpenSslError() + ")";
        return false;
    }
    state->name = serverName;
    m_state = std::move(state);
    return true;
}

namespace {

TlsStatus Outcome(SSL* ssl, int result, std::string* error)
{
    switch (SSL_get_error(ssl, result)) {
    case SSL_ERROR_NONE:
        return TlsStatus::Done;
    case SSL_ERROR_WANT_READ:
        return TlsStatus::WantRead;
    case SSL_ERROR_WANT_WRITE:
        return TlsStatus::WantWrite;
    case SSL_ERROR_ZERO_RETURN:
        return TlsStatus::Closed;
    case SSL_ERROR_SYSCALL:
        if (ERR_peek_error() == 0) {
            *error = errno != 0 && result < 0 ? "the connection failed (error " + std::to_string(errno) + ")"
                                              : "the server closed the connection";
            return TlsStatus::Failed;
        }
        *error = LastOpenSslError();
        return TlsStatus::Failed;
    default:
        *error = LastOpenSslError();
        return TlsStatus::Failed;
    }
}

} // namespace

TlsStatus TlsClient::Handshake(std::string* error)
{
    if (!m_state) {
        *error = "not begun";
        return TlsStatus::Failed;
    }
    ERR_clear_error();
    errno = 0;
    const int result = SSL_connect(m_state->ssl);
    if (result == 1) return TlsStatus::Done;
    TlsStatus status = Outcome(m_state->ssl, result, error);
    if (status != TlsStatus::Failed && status != TlsStatus::Closed) return status;
    const long verified = SSL_get_verify_result(m_state->ssl);
    if (verified == X509_V_ERR_HOSTNAME_MISMATCH || verified == X509_V_ERR_IP_ADDRESS_MISMATCH) {
        *error = "the server's certificate is not for " + m_state->name;
    } else if (verified != X509_V_OK) {
        *error = std::string("the server's certificate is not trusted (") +
                 X509_verify_cert_error_string(verified) + ")";
    } else if (status == TlsStatus::Closed) {
        *error = "the server ended the handshake";
    } else {
        *error = "the handshake failed (" + *error + ")";
    }
    return TlsStatus::Failed;
}

TlsStatus TlsClient::Read(char* buffer, int size, int* count, std::string* error)
{
    *count = 0;
    ERR_clear_error();
    errno = 0;
    const int result = SSL_read(m_state->ssl, buffer, size);
    if (result > 0) {
        *count = result;
        return TlsStatus::Done;
    }
    return Outcome(m_state->ssl, result, error);
}

TlsStatus TlsClient::Write(const char* data, int length, int* count, std::string* error)
{
    *count = 0;
    ERR_clear_error();
    errno = 0;
    const int result = SSL_write(m_state->ssl, data, length);
    if (result > 0) {
        *count = result;
        return TlsStatus::Done;
    }
    return Outcome(m_state->ssl, result, error);
}

void TlsClient::Close()
{
    if (!m_state) return;
    ERR_clear_error();
    // One try: a server that takes nothing now gets a plain close instead.
    (void)SSL_shutdown(m_state->ssl);
    ERR_clear_error();
}

std::string TlsClient::Description() const
{
    if (!m_state) return std::string();
    return std::string(SSL_get_version(m_state->ssl)) + " " + SSL_get_cipher_name(m_state->ssl);
}

} // namespace platform
