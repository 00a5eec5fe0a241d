// The engines dodarar scans a message file with: the built-in search for the
// antivirus test file, a clamd daemon over its INSTREAM protocol, or a
// command run on the file. All answer the same question the same way.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace host {

enum class VerdictKind { Clean, Infected, Error };

struct Verdict {
    VerdictKind kind = VerdictKind::Error;
    std::string detail; // Infected: what was found; Error: why there is no verdict

    static Verdict Clean() { return Verdict{VerdictKind::Clean, std::string()}; }
    static Verdict Infected(std::string name) { return Verdict{VerdictKind::Infected, std::move(name)}; }
    static Verdict Error(std::string reason) { return Verdict{VerdictKind::Error, std::move(reason)}; }
};

class Scanner {
public:
    virtual ~Scanner() = default;
    // "built-in", "clamd" or "command": the name the scan lines carry.
    virtual const char* Engine() const = 0;
    // Scans the file at path; called from many connection threads at once.
    virtual Verdict ScanFile(const std::string& path) = 0;

    // The host is stopping: scans under way end within a fraction of a
    // second with an error, and so do all later ones.
    void Cancel() { m_cancelled.store(true); }
    bool Cancelled() const { return m_cancelled.load(); }

private:
    std::atomic<bool> m_cancelled{false};
};

// ---- Built-in: the 68 bytes of the standard antivirus test file.

constexpr const char* kBuiltInSignatureName = "EICAR test file";

// The offset of the first test string in the bytes, or npos. Linear time.
std::size_t FindTestVirus(std::string_view bytes);

class BuiltInScanner : public Scanner {
public:
    // The file is read once, block by block, into a buffer the scans take
    // from a small pool and give back; each block is searched together with
    // the string's length less one byte of the block before, so that a
    // string across a boundary is found. No file is mapped: with a thousand
    // connections at once, every map and unmap takes the process's mapping
    // lock and flushes the other processors' address caches. readBlock 0:
    // 64 KiB blocks, below the size the heap would map.
    explicit BuiltInScanner(std::size_t readBlock = 0) : m_readBlock(readBlock ? readBlock : kDefaultReadBlock) {}
    const char* Engine() const override { return "built-in"; }
    Verdict ScanFile(const std::string& path) override;

    static constexpr std::size_t kDefaultReadBlock = 64u << 10;

private:
    std::size_t m_readBlock;
};

// ---- clamd: "zINSTREAM\0", the file in chunks each behind a 4-byte
// big-endian length, a zero length, then one answer.

struct ClamdAddress {
    bool local = false; // a unix-domain socket at path, else TCP to host:port
    std::string path;
    std::string host;
    int port = 0;
    std::string Text() const; // as given on the command line
};

// "unix:PATH" or "HOST:PORT" (IPv6 in brackets). On Error, *error says why.
bool ParseClamdAddress(const std::string& text, ClamdAddress* address, std::string* error);

// What clamd's answer to one stream means: "stream: OK", "stream: NAME
// FOUND", "... ERROR", anything else an error.
Verdict ParseClamdAnswer(std::string_view answer);

class ClamdScanner : public Scanner {
public:
    // timeoutMs bounds the connect, every wait while the file goes out, and
    // the wait for the answer after it.
    ClamdScanner(ClamdAddress address, std::uint32_t timeoutMs, std::size_t chunkSize = 64u << 10);
    const char* Engine() const override { return "clamd"; }
    Verdict ScanFile(const std::string& path) override;
    // Asks clamd "zPING" within the timeout: true when it answers "PONG".
    // Otherwise *why says what came instead.
    bool Ping(std::string* why);
    const ClamdAddress& Address() const { return m_address; }

private:
    ClamdAddress m_address;
    std::uint32_t m_timeoutMs;
    std::size_t m_chunkSize;
};

// ---- A command: exit 0 clean, 1 infected, anything else an error.

// Splits an option's text into words the way a simple shell line reads:
// blanks separate words; '...' keeps everything inside literally; "..."
// too, except that \" and \\ stand for " and \. Outside quotes a backslash
// is an ordinary character, so Windows paths need no doubling. False, with
// *error set, for an unterminated quote or no words at all.
bool SplitCommandWords(const std::string& text, std::vector<std::string>* words, std::string* error);

// The words with every "{}" replaced by the path, each word staying one
// argument; without any "{}" the path is added as the last word.
std::vector<std::string> CommandForFile(const std::vector<std::string>& words, const std::string& path);

class CommandScanner : public Scanner {
public:
    // A command that runs longer than timeoutMs is killed: an error.
    CommandScanner(std::vector<std::string> words, std::uint32_t timeoutMs);
    const char* Engine() const override { return "command"; }
    Verdict ScanFile(const std::string& path) override;

private:
    std::vector<std::string> m_words;
    std::uint32_t m_timeoutMs;
};

// ---- Which engine, and what happens without a verdict.

enum class ScanEngine { BuiltIn, Clamd, Command };
enum class ScanErrorAction { Drop, Pass };

constexpr std::uint32_t kDefaultScanTimeoutMs = 30000;

struct ScannerSettings {
    ScanEngine engine = ScanEngine::BuiltIn;
    ClamdAddress clamd;
    std::vector<std::string> command;
    std::uint32_t timeoutMs = kDefaultScanTimeoutMs;
    ScanErrorAction onError = ScanErrorAction::Drop;
};

std::unique_ptr<Scanner> MakeScanner(const ScannerSettings& settings);

} // namespace host
