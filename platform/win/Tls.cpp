// TLS on Windows: SChannel through SSPI. The handshake and the records run
// over our own buffers on a non-blocking socket; the certificate is checked
// by hand (SCH_CRED_MANUAL_CRED_VALIDATION): a chain built by CryptoAPI to
// the system's roots or to a CA of the file, and the name in its subject
// alternative names.
#include "platform/Tls.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <wincrypt.h>
#define SECURITY_WIN32
#include <security.h>
#include <schannel.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace platform {
namespace {

// Runs a TLS client over a caller's non-blocking socket, with SChannel doing the cryptography.
// TlsTrust::Open prepares the credentials and the extra CA certificates; TlsClient::Begin ties
// them to a socket and a server name, Handshake negotiates and checks the certificate, and then
// Read and Write carry data. Received bytes go from Fill into in, through DecryptMessage, and into
// plain; sent bytes go through EncryptMessage into out and leave by Flush. WantRead and WantWrite
// mean that the socket would block: the caller waits for it and calls again, while the buffers in
// State keep the progress.
std::string Hex(long code)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(code));
    return text;
}

// Whether a DNS name of the certificate (maybe "*.domain") covers name.
bool NameMatches(const std::string& pattern, const std::string& name)
{
    auto lower = [](std::string text) {
        for (char& c : text)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return text;
    };
    const std::string p = lower(pattern);
    const std::string n = lower(name);
    if (p.compare(0, 2, "*.") == 0) {
        const std::size_t dot = n.find('.');
        return dot != std::string::npos && dot > 0 && n.substr(dot) == p.substr(1);
    }
    return p == n;
}

} // namespace

bool TlsAvailable()
{
    return true;
}

// What Open builds and the clients share. The CA file's certificates are held twice: in extra,
// where the chain builder can find them, and as raw bytes in extraRoots, against which
// CheckCertificate compares a chain's root.
struct TlsTrust::State {
    CredHandle credentials = {};
    bool haveCredentials = false;
    HCERTSTORE extra = nullptr; // the CA file's certificates
    std::vector<std::vector<unsigned char>> extraRoots;
    ~State()
    {
        // The handle holds something to free only after a successful acquire, hence the flag; Open
        // can fail earlier, and this destructor still runs then.
        if (haveCredentials) FreeCredentialsHandle(&credentials);
        if (extra) CertCloseStore(extra, 0);
    }
};

TlsTrust::TlsTrust() = default;
TlsTrust::~TlsTrust() = default;

// Builds a fresh State and moves it into m_state as the last step, so a failed call leaves an
// earlier successful one in place. An empty caFile skips the file, and then the system's roots
// alone decide.
bool TlsTrust::Open(const std::string& caFile, std::string* error)
{
    auto state = std::make_unique<State>();
    if (!caFile.empty()) {
        std::ifstream in(caFile, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        const std::string pem = text.str();
        state->extra = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
        // Tests the file stream, which fails when the file cannot be opened. An empty file gets
        // past this point and is refused below, because it yields no certificate.
        if (!in || !state->extra) {
            *error = "cannot read the CA certificates in " + caFile + " (cannot open it)";
            return false;
        }
        const std::string begin = "-----BEGIN CERTIFICATE-----";
        const std::string end = "-----END CERTIFICATE-----";
        std::size_t at = 0;
        while ((at = pem.find(begin, at)) != std::string::npos) {
            const std::size_t stop = pem.find(end, at);
            // A block without its end line stops the search; the certificates found before it are
            // kept.
            if (stop == std::string::npos) break;
            const std::string block = pem.substr(at, stop + end.size() - at);
            // Moves past the block before decoding it, so that the continue statements below go on
            // to the next block instead of finding this one again.
            at = stop + end.size();
            DWORD size = 0;
            // The first call has no output buffer and just asks for the size; the second one
            // decodes. A block that cannot be decoded or added is skipped, and the file is refused
            // only if none remains.
            if (!CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER,
                                      nullptr, &size, nullptr, nullptr)) {
                continue;
            }
            std::vector<unsigned char> der(size);
            if (!CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER,
                                      der.data(), &size, nullptr, nullptr) ||
                !CertAddEncodedCertificateToStore(state->extra, X509_ASN_ENCODING, der.data(), size,
                                                  CERT_STORE_ADD_ALWAYS, nullptr)) {
                continue;
            }
            // The second call sets size to the bytes really written. The vector has to be exactly
            // that long, since CheckCertificate compares lengths before contents.
            der.resize(size);
            state->extraRoots.push_back(der);
        }
        if (state->extraRoots.empty()) {
            *error = "cannot read the CA certificates in " + caFile + " (no certificate in it)";
            return false;
        }
    }
    // Turns off SChannel's own certificate check, which makes CheckCertificate the one that
    // decides. Without default credentials, SChannel does not pick a client certificate by itself.
    SCHANNEL_CRED credentials = {};
    credentials.dwVersion = SCHANNEL_CRED_VERSION;
    credentials.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT;
    credentials.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
    TimeStamp expiry;
    SECURITY_STATUS status =
        AcquireCredentialsHandleA(nullptr, const_cast<char*>(UNISP_NAME_A), SECPKG_CRED_OUTBOUND, nullptr,
                                  &credentials, nullptr, nullptr, &state->credentials, &expiry);
    if (status != SEC_E_OK) {
        // Older systems know no TLS 1.3.
        credentials.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
        status = AcquireCredentialsHandleA(nullptr, const_cast<char*>(UNISP_NAME_A), SECPKG_CRED_OUTBOUND, nullptr,
                                           &credentials, nullptr, nullptr, &state->credentials, &expiry);
    }
    if (status != SEC_E_OK) {
        *error = "cannot set up TLS (AcquireCredentialsHandle " + Hex(status) + ")";
        return false;
    }
    state->haveCredentials = true;
    m_state = std::move(state);
    return true;
}

struct TlsClient::State {
    // Borrowed from the TlsTrust, not owned. Handshake and Close use its credentials, so that
    // state must outlive this client.
    const TlsTrust::State* trust = nullptr;
    // The caller's socket: the destructor below deletes the security context but does not close
    // the socket.
    SOCKET socket = INVALID_SOCKET;
    std::string name;
    CtxtHandle context = {};
    // Tells the first InitializeSecurityContextA call, which has no context to pass in, from the
    // later ones.
    bool haveContext = false;
    bool established = false;
    // Filled in at the end of Handshake; Write takes the header, trailer and largest data size of
    // a record from it.
    SecPkgContext_StreamSizes sizes = {};
    std::vector<char> in;    // ciphertext received, not yet used
    std::vector<char> out;   // ciphertext to send
    std::size_t outCounts = 0; // plain bytes the record in out carries
    std::vector<char> plain; // decrypted, not yet read
    // Set when the peer has announced the end of its data. Read still hands out what is in plain
    // before it reports Closed.
    bool closed = false;
    ~State()
    {
        if (haveContext) DeleteSecurityContext(&context);
    }

    // Sends what waits: true when all of it went, false on would-block
    // (*failed false) or failure (*failed true).
    bool Flush(bool* failed)
    {
        *failed = false;
        while (!out.empty()) {
            const int n = send(socket, out.data(), static_cast<int>(out.size()), 0);
            if (n > 0) {
                // send may take just a part. Dropping the sent bytes at once keeps out equal to
                // what is still owed, so a later call resumes at the right byte.
                out.erase(out.begin(), out.begin() + n);
                continue;
            }
            *failed = !(n == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK);
            return false;
        }
        return true;
    }

    // Receives more ciphertext: 1 some came, 0 would block, -1 closed, -2 failed.
    int Fill()
    {
        // One recv of at most 16896 bytes per call, appended to in. A record may arrive in pieces,
        // so the callers call again when SChannel finds it incomplete.
        char block[16 * 1024 + 512];
        const int n = recv(socket, block, sizeof block, 0);
        if (n > 0) {
            in.insert(in.end(), block, block + n);
            return 1;
        }
        if (n == 0) return -1;
        return WSAGetLastError() == WSAEWOULDBLOCK ? 0 : -2;
    }
};

TlsClient::TlsClient() = default;
TlsClient::~TlsClient() = default;

// Touches no network: it records the trust, the socket and the name for Handshake. The name is
// required because the certificate is checked against it. A second Begin replaces the State and so
// drops the earlier context and buffers.
bool TlsClient::Begin(const TlsTrust& trust, SOCKET s, const std::string& serverName, std::string* error)
{
    if (!trust.IsOpen() || serverName.empty()) {
        *error = "no trust or no server name";
        return false;
    }
    auto state = std::make_unique<State>();
    state->trust = trust.Get();
    state->socket = s;
    state->name = serverName;
    m_state = std::move(state);
    return true;
}

namespace {

// The certificate against the trust and the name: empty when it passes, else why not.
std::string CheckCertificate(const TlsTrust::State& trust, PCCERT_CONTEXT certificate, const std::string& name)
{
    // Asks for a chain whose certificates may be used for server authentication; one issued for
    // other purposes alone gets an error status.
    char* usages[] = {const_cast<char*>(szOID_PKIX_KP_SERVER_AUTH)};
    CERT_CHAIN_PARA para = {};
    para.cbSize = sizeof para;
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
    // The server's intermediates come in the handshake's store.
    HCERTSTORE collection = CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr);
    if (!collection) return "the server's certificate cannot be checked (no store)";
    // The collection lets the chain builder search the certificates the server sent and those of
    // the CA file together. Being found there does not make a certificate trusted; that is settled
    // from the chain status below.
    CertAddStoreToCollection(collection, certificate->hCertStore, 0, 0);
    if (trust.extra) CertAddStoreToCollection(collection, trust.extra, 0, 0);
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    const BOOL built = CertGetCertificateChain(nullptr, certificate, nullptr, collection, &para, 0, nullptr, &chain);
    CertCloseStore(collection, 0);
    if (!built || !chain) return "the server's certificate cannot be checked (error " + std::to_string(GetLastError()) + ")";
    DWORD status = chain->TrustStatus.dwErrorStatus;
    // No revocation check is requested, so an unknown revocation state must not count as an error.
    // The other error bits stay.
    status &= ~static_cast<DWORD>(CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION);
    if ((status & CERT_TRUST_IS_UNTRUSTED_ROOT) && chain->cChain > 0 && chain->rgpChain[0]->cElement > 0) {
        // A root of the CA file is trusted too.
        const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
        // The last element of the chain is its root. If its encoding equals a CA file certificate
        // byte for byte, the untrusted-root bit alone is cleared; an expired certificate, for
        // example, still fails below.
        PCCERT_CONTEXT root = simple->rgpElement[simple->cElement - 1]->pCertContext;
        for (const auto& der : trust.extraRoots) {
            if (der.size() == root->cbCertEncoded && std::memcmp(der.data(), root->pbCertEncoded, der.size()) == 0) {
                status &= ~static_cast<DWORD>(CERT_TRUST_IS_UNTRUSTED_ROOT);
            }
        }
    }
    CertFreeCertificateChain(chain);
    // The order picks the message when several bits are set: a chain that is both untrusted and
    // expired is reported as untrusted. Whatever bit is left after these two tests is refused as
    // well, with its number.
    if (status & (CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN)) {
        return "the server's certificate is not trusted (unable to get local issuer certificate)";
    }
    if (status & CERT_TRUST_IS_NOT_TIME_VALID) return "the server's certificate is not trusted (certificate has expired)";
    if (status != 0) return "the server's certificate is not trusted (chain status " + Hex(static_cast<long>(status)) + ")";

    // The name, from the subject alternative names.
    unsigned char address[16];
    int addressLength = 0;
    in_addr v4;
    in6_addr v6;
    // A name that parses as an IP address is compared as raw bytes in network order, 4 for IPv4 or
    // 16 for IPv6. An addressLength of 0 marks a DNS name.
    if (InetPtonA(AF_INET, name.c_str(), &v4) == 1) {
        std::memcpy(address, &v4, 4);
        addressLength = 4;
    } else if (InetPtonA(AF_INET6, name.c_str(), &v6) == 1) {
        std::memcpy(address, &v6, 16);
        addressLength = 16;
    }
    PCERT_EXTENSION extension = CertFindExtension(szOID_SUBJECT_ALT_NAME2, certificate->pCertInfo->cExtension,
                                                  certificate->pCertInfo->rgExtension);
    bool matched = false;
    CERT_ALT_NAME_INFO* names = nullptr;
    DWORD size = 0;
    // The decoder allocates names itself because of the flag, hence the LocalFree after the loop.
    // With no extension, or one that cannot be decoded, matched stays false and the certificate is
    // refused; the subject's common name is not consulted.
    if (extension && CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, extension->Value.pbData,
                                         extension->Value.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &names, &size)) {
        for (DWORD i = 0; i < names->cAltEntry && !matched; ++i) {
            const CERT_ALT_NAME_ENTRY& entry = names->rgAltEntry[i];
            // The kinds do not mix: a DNS name is tested against DNS entries and an address
            // against address entries, so a wildcard cannot cover an IP address.
            if (addressLength == 0 && entry.dwAltNameChoice == CERT_ALT_NAME_DNS_NAME) {
                std::string dns;
                for (const wchar_t* c = entry.pwszDNSName; *c; ++c) dns.push_back(static_cast<char>(*c));
                matched = NameMatches(dns, name);
            } else if (addressLength > 0 && entry.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS) {
                matched = entry.IPAddress.cbData == static_cast<DWORD>(addressLength) &&
                          std::memcmp(entry.IPAddress.pbData, address, addressLength) == 0;
            }
        }
        LocalFree(names);
    }
    if (!matched) return "the server's certificate is not for " + name;
    return std::string();
}

} // namespace

// Needs Begin first. Each round sends what waits, gets input if there is none, and passes it to
// SChannel, until that reports success, an error, or the socket would block. Once established,
// further calls return Done without touching the socket.
TlsStatus TlsClient::Handshake(std::string* error)
{
    State* s = m_state.get();
    if (!s) {
        *error = "not begun";
        return TlsStatus::Failed;
    }
    if (s->established) return TlsStatus::Done;
    for (;;) {
        bool failed = false;
        if (!s->Flush(&failed)) {
            if (failed) {
                *error = "the handshake failed (cannot send, error " + std::to_string(WSAGetLastError()) + ")";
                return TlsStatus::Failed;
            }
            return TlsStatus::WantWrite;
        }
        // The client speaks first: without a context there is nothing to wait for, and the first
        // call below produces the opening message. Later rounds read only if no bytes are left
        // over from the last one.
        if (s->haveContext && s->in.empty()) {
            const int got = s->Fill();
            if (got == 0) return TlsStatus::WantRead;
            if (got < 0) {
                *error = got == -1 ? "the server ended the handshake"
                                   : "the handshake failed (error " + std::to_string(WSAGetLastError()) + ")";
                return TlsStatus::Failed;
            }
        }
        // A TLS record begins with its content type, 20 to 23; a POP3 greeting does not.
        const unsigned char first = s->in.empty() ? 22 : static_cast<unsigned char>(s->in[0]);
        if (first < 20 || first > 23) {
            *error = "the handshake failed (the server does not speak TLS)";
            return TlsStatus::Failed;
        }
        SecBuffer inBuffers[2] = {};
        inBuffers[0].BufferType = SECBUFFER_TOKEN;
        inBuffers[0].pvBuffer = s->in.data();
        inBuffers[0].cbBuffer = static_cast<unsigned long>(s->in.size());
        // SChannel reports unused input through this second, empty buffer by changing its type to
        // SECBUFFER_EXTRA.
        inBuffers[1].BufferType = SECBUFFER_EMPTY;
        SecBufferDesc inDesc = {SECBUFFER_VERSION, 2, inBuffers};
        SecBuffer outBuffers[1] = {};
        outBuffers[0].BufferType = SECBUFFER_TOKEN;
        SecBufferDesc outDesc = {SECBUFFER_VERSION, 1, outBuffers};
        const unsigned long wanted = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                                     ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM | ISC_REQ_MANUAL_CRED_VALIDATION;
        unsigned long got = 0;
        TimeStamp expiry;
        // Only a DNS name goes out as SNI.
        in_addr v4;
        in6_addr v6;
        const bool numeric = InetPtonA(AF_INET, s->name.c_str(), &v4) == 1 || InetPtonA(AF_INET6, s->name.c_str(), &v6) == 1;
        SECURITY_STATUS status = InitializeSecurityContextA(
            const_cast<CredHandle*>(&s->trust->credentials), s->haveContext ? &s->context : nullptr,
            numeric ? nullptr : const_cast<char*>(s->name.c_str()), wanted, 0, 0, s->haveContext ? &inDesc : nullptr,
            0, &s->context, &outDesc, &got, &expiry);
        // SEC_E_INCOMPLETE_MESSAGE counts as a failure code, but the context lives on and the call
        // is repeated with more input.
        if (!FAILED(status) || status == SEC_E_INCOMPLETE_MESSAGE) s->haveContext = true;
        if (outBuffers[0].pvBuffer) {
            const char* token = static_cast<const char*>(outBuffers[0].pvBuffer);
            // A token can come with a failure too: it is then an alert for the server, sent by the
            // Flush before the error return. SChannel allocated the buffer, as
            // ISC_REQ_ALLOCATE_MEMORY asked, so it is freed whether or not it was copied.
            if (outBuffers[0].cbBuffer > 0 &&
                (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED || FAILED(status))) {
                s->out.insert(s->out.end(), token, token + outBuffers[0].cbBuffer);
            }
            FreeContextBuffer(outBuffers[0].pvBuffer);
        }
        // Nothing was used up, so in must stay whole while Fill appends to it. This has to come
        // before the trimming below, which would throw the partial record away.
        if (status == SEC_E_INCOMPLETE_MESSAGE) {
            const int more = s->Fill();
            if (more == 0) return TlsStatus::WantRead;
            if (more < 0) {
                *error = "the server ended the handshake";
                return TlsStatus::Failed;
            }
            continue;
        }
        // What the call did not use stays for the next one.
        if (inBuffers[1].BufferType == SECBUFFER_EXTRA && inBuffers[1].cbBuffer > 0) {
            // cbBuffer counts the unused bytes at the end of in. With 300 bytes in and 120 extra,
            // the first 180 are erased and the next round starts with the remaining 120.
            s->in.erase(s->in.begin(), s->in.end() - inBuffers[1].cbBuffer);
        } else if (status != SEC_E_INCOMPLETE_MESSAGE) {
            s->in.clear();
        }
        if (status == SEC_I_CONTINUE_NEEDED) continue;
        // Statuses other than success end the handshake here, even those that are not failure
        // codes.
        if (status != SEC_E_OK) {
            bool ignored = false;
            s->Flush(&ignored); // the alert, if any
            *error = "the handshake failed (SChannel " + Hex(status) + ")";
            return TlsStatus::Failed;
        }
        if (!s->Flush(&failed)) {
            if (failed) {
                *error = "the handshake failed (cannot send)";
                return TlsStatus::Failed;
            }
            return TlsStatus::WantWrite;
        }
        PCCERT_CONTEXT certificate = nullptr;
        if (QueryContextAttributesA(&s->context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &certificate) != SEC_E_OK ||
            !certificate) {
            *error = "the server sent no certificate";
            return TlsStatus::Failed;
        }
        // The context works by now, but established is set only after this check passes and the
        // stream sizes are known. Write cannot lay out a record without those sizes.
        const std::string why = CheckCertificate(*s->trust, certificate, s->name);
        CertFreeCertificateContext(certificate);
        if (!why.empty()) {
            *error = why;
            return TlsStatus::Failed;
        }
        if (QueryContextAttributesA(&s->context, SECPKG_ATTR_STREAM_SIZES, &s->sizes) != SEC_E_OK) {
            *error = "the handshake failed (no stream sizes)";
            return TlsStatus::Failed;
        }
        s->established = true;
        return TlsStatus::Done;
    }
}

// Needs a finished Handshake. Serves decrypted bytes first, then decrypts what is in in, and goes
// to the socket last. If a record holds 1000 bytes and size is 400, three calls return 400, 400
// and 200 without another recv.
TlsStatus TlsClient::Read(char* buffer, int size, int* count, std::string* error)
{
    *count = 0;
    State* s = m_state.get();
    for (;;) {
        if (!s->plain.empty()) {
            const int n = static_cast<int>(std::min<std::size_t>(s->plain.size(), static_cast<std::size_t>(size)));
            std::memcpy(buffer, s->plain.data(), static_cast<std::size_t>(n));
            s->plain.erase(s->plain.begin(), s->plain.begin() + n);
            *count = n;
            return TlsStatus::Done;
        }
        if (s->closed) return TlsStatus::Closed;
        if (!s->in.empty()) {
            SecBuffer buffers[4] = {};
            buffers[0].BufferType = SECBUFFER_DATA;
            buffers[0].pvBuffer = s->in.data();
            buffers[0].cbBuffer = static_cast<unsigned long>(s->in.size());
            for (int i = 1; i < 4; ++i) buffers[i].BufferType = SECBUFFER_EMPTY;
            SecBufferDesc desc = {SECBUFFER_VERSION, 4, buffers};
            // Decrypts in place: the data and extra buffers point into in. Both are therefore
            // copied out before in is replaced by the extra bytes, which belong to the following
            // records.
            const SECURITY_STATUS status = DecryptMessage(&s->context, &desc, 0, nullptr);
            if (status == SEC_E_OK || status == SEC_I_RENEGOTIATE || status == SEC_I_CONTEXT_EXPIRED) {
                std::vector<char> extra;
                for (const SecBuffer& b : buffers) {
                    if (b.BufferType == SECBUFFER_DATA && b.cbBuffer > 0) {
                        const char* data = static_cast<const char*>(b.pvBuffer);
                        s->plain.insert(s->plain.end(), data, data + b.cbBuffer);
                    } else if (b.BufferType == SECBUFFER_EXTRA && b.cbBuffer > 0) {
                        const char* data = static_cast<const char*>(b.pvBuffer);
                        extra.assign(data, data + b.cbBuffer);
                    }
                }
                s->in.swap(extra);
                if (status == SEC_I_CONTEXT_EXPIRED) s->closed = true;
                if (status == SEC_I_RENEGOTIATE) {
                    // TLS 1.3 messages after the handshake (tickets, key updates): SChannel
                    // wants them through the context once more.
                    s->established = false;
                    std::string why;
                    const TlsStatus again = Handshake(&why);
                    if (again == TlsStatus::Failed) {
                        *error = why;
                        return TlsStatus::Failed;
                    }
                }
                continue;
            }
            // An incomplete record is no error: in is left as it is and Fill below adds to it.
            if (status != SEC_E_INCOMPLETE_MESSAGE) {
                *error = "cannot decrypt (SChannel " + Hex(status) + ")";
                return TlsStatus::Failed;
            }
        }
        const int got = s->Fill();
        if (got == 0) return TlsStatus::WantRead;
        if (got == -1) {
            *error = "the server closed the connection";
            // An end of stream with nothing pending counts as closed; with part of a record still
            // in in, data was cut off and the read fails.
            return s->in.empty() ? TlsStatus::Closed : TlsStatus::Failed;
        }
        if (got < 0) {
            *error = "the connection failed (error " + std::to_string(WSAGetLastError()) + ")";
            return TlsStatus::Failed;
        }
    }
}

// Needs a finished Handshake, and sends at most one record per call. If cbMaximumMessage is 16384
// and length is 20000, count becomes 16384 and the caller passes the other 3616 in the next call.
TlsStatus TlsClient::Write(const char* data, int length, int* count, std::string* error)
{
    *count = 0;
    State* s = m_state.get();
    bool failed = false;
    // A new record is built only when the last one has gone out and been counted. Otherwise data
    // is not looked at, since its bytes are already encrypted in out; encrypting them again would
    // send them twice.
    if (s->out.empty() && s->outCounts == 0) {
        const unsigned long take = std::min<unsigned long>(static_cast<unsigned long>(length), s->sizes.cbMaximumMessage);
        std::vector<char> record(s->sizes.cbHeader + take + s->sizes.cbTrailer);
        std::memcpy(record.data() + s->sizes.cbHeader, data, take);
        SecBuffer buffers[4] = {};
        // Header, data and trailer lie next to each other in record, and EncryptMessage fills in
        // or encrypts them in place.
        buffers[0] = {s->sizes.cbHeader, SECBUFFER_STREAM_HEADER, record.data()};
        buffers[1] = {take, SECBUFFER_DATA, record.data() + s->sizes.cbHeader};
        buffers[2] = {s->sizes.cbTrailer, SECBUFFER_STREAM_TRAILER, record.data() + s->sizes.cbHeader + take};
        buffers[3].BufferType = SECBUFFER_EMPTY;
        SecBufferDesc desc = {SECBUFFER_VERSION, 4, buffers};
        const SECURITY_STATUS status = EncryptMessage(&s->context, 0, &desc, 0);
        if (status != SEC_E_OK) {
            *error = "cannot encrypt (SChannel " + Hex(status) + ")";
            return TlsStatus::Failed;
        }
        // Summed after the call, because EncryptMessage may set a shorter trailer than the maximum
        // reserved for it.
        const std::size_t total = buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer;
        s->out.assign(record.data(), record.data() + total);
        s->outCounts = take;
    }
    // As with OpenSSL: a record that did not go out whole is sent on by the
    // next call with the same bytes, which then counts them.
    if (!s->Flush(&failed)) {
        if (failed) {
            *error = "the connection failed (error " + std::to_string(WSAGetLastError()) + ")";
            return TlsStatus::Failed;
        }
        return TlsStatus::WantWrite;
    }
    *count = static_cast<int>(s->outCounts);
    // Back to 0 so that the next call builds a new record instead of counting this one again.
    s->outCounts = 0;
    return TlsStatus::Done;
}

// Tells the server that no more data follows. The shutdown token marks the context, and the next
// InitializeSecurityContextA call then produces the closing message. Does nothing without a
// context, and leaves the socket open.
void TlsClient::Close()
{
    State* s = m_state.get();
    if (!s || !s->haveContext) return;
    DWORD type = SCHANNEL_SHUTDOWN;
    SecBuffer token = {sizeof type, SECBUFFER_TOKEN, &type};
    SecBufferDesc tokenDesc = {SECBUFFER_VERSION, 1, &token};
    if (ApplyControlToken(&s->context, &tokenDesc) != SEC_E_OK) return;
    SecBuffer outBuffers[1] = {};
    outBuffers[0].BufferType = SECBUFFER_TOKEN;
    SecBufferDesc outDesc = {SECBUFFER_VERSION, 1, outBuffers};
    unsigned long got = 0;
    TimeStamp expiry;
    const SECURITY_STATUS status = InitializeSecurityContextA(
        const_cast<CredHandle*>(&s->trust->credentials), &s->context, nullptr,
        ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY | ISC_REQ_ALLOCATE_MEMORY |
            ISC_REQ_STREAM,
        0, 0, nullptr, 0, nullptr, &outDesc, &got, &expiry);
    if (outBuffers[0].pvBuffer) {
        if (status == SEC_E_OK && outBuffers[0].cbBuffer > 0) {
            // One try: a server that takes nothing now gets a plain close instead.
            send(s->socket, static_cast<const char*>(outBuffers[0].pvBuffer), static_cast<int>(outBuffers[0].cbBuffer), 0);
        }
        // Freed on every status, as SChannel allocated it.
        FreeContextBuffer(outBuffers[0].pvBuffer);
    }
}

std::string TlsClient::Description() const
{
    // Empty until the handshake is done; if the connection details cannot be read, the plain name
    // "SChannel" is returned.
    if (!m_state || !m_state->established) return std::string();
    SecPkgContext_ConnectionInfo info = {};
    if (QueryContextAttributesA(const_cast<CtxtHandle*>(&m_state->context), SECPKG_ATTR_CONNECTION_INFO, &info) !=
        SEC_E_OK) {
        return "SChannel";
    }
    const char* protocol = (info.dwProtocol & SP_PROT_TLS1_3_CLIENT)   ? "TLSv1.3"
                           : (info.dwProtocol & SP_PROT_TLS1_2_CLIENT) ? "TLSv1.2"
                                                                       : "TLS";
    return std::string(protocol) + " SChannel";
}

} // namespace platform
