// The services dodarar gives the module through its function table: settings,
// temporary folder, scan contexts, error reports and a small scanner.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "host/Limits.h"
#include "host/Scanners.h"
#include "lib/HostInterface.h"
#include "platform/Clock.h"
#include "platform/Files.h"

namespace host {

// What the configuration and temporary-folder queries answer.
struct HostSettings {
    std::string tempDirectory;        // empty: the system's temporary folder
    std::uint32_t limitKib = 10240;
    std::uint32_t intervalMs = 15000;
    std::uint32_t sendDelayMs = 0;
    std::uint32_t scanDelayMs = 0;    // a pause inside each scan
    std::uint32_t maxHeldMib = 1024;  // the held files' bytes past which no folder is named; 0: no cap
    std::string quarantineDirectory;  // where infected messages are kept; empty: nowhere
    ScannerSettings scanner;          // the engine, and what a scan without a verdict does
};

// The largest size limit whose byte count plus the module's 10 KiB of
// headroom still fits 32 bits.
constexpr std::uint32_t kMaxLimitKib = (0xFFFFFFFFu - 10240u) / 1024u;
// The largest cap on held bytes: a TiB.
constexpr std::uint32_t kMaxHeldMib = 1048576;

// Returned by the configuration query when it is asked for something else
// than the 12-byte POP3 record.
constexpr std::int32_t kConfigurationQueryRejected = 87;

// ---- The built-in scanner and the replacement notice, as pure functions
// over the message bytes.

// The 68 bytes of the standard antivirus test file.
const std::string& TestVirusSignature();
bool ContainsTestVirus(std::string_view message);

struct HeaderField {
    std::string name;  // as written
    std::string value; // everything after the colon, continuation lines joined by CR LF
};
// The header fields up to the first empty line; lines may end in CR LF or
// LF, lines that begin with a space or a tab continue the field before.
std::vector<HeaderField> ParseHeaderFields(std::string_view message);
// The first field of that name, compared ignoring ASCII case; null if none.
const HeaderField* FindHeaderField(const std::vector<HeaderField>& fields, std::string_view name);

// ---- The notice that stands in for a removed message. It carries nothing
// of the message but a few header fields, each quoted as one line of at most
// kNoticeFieldLimit printable characters, and none that a scanner flags.

constexpr std::size_t kNoticeFieldLimit = 200;

// A field's value as the notice quotes it: unfolded into one line, tabs as
// blanks, every other control character and every 8-bit byte dropped, runs
// of blanks made one, trimmed, and cut to kNoticeFieldLimit characters
// (the last three "..." when it was longer).
std::string NoticeFieldValue(std::string_view value);

struct NoticeField {
    std::string name;  // "From", "To", "Date" or "Subject"
    std::string value; // as NoticeFieldValue makes it
};
// The fields of the header a notice may quote, in the notice's order.
std::vector<NoticeField> NoticeFields(std::string_view header);
// The notice's line for one field, with its CR LF: "From: ..." or
// "Subject: [removed] ...".
std::string NoticeLine(const NoticeField& field);

// The plain-text message that stands in for a removed one: the quoted
// fields as NoticeLine makes them, a "Subject: [removed]" line when the
// subject is not among them, and a body that says why. CR LF line ends
// throughout, ending in CR LF.
std::string BuildNotice(const std::vector<NoticeField>& quoted, std::uint64_t originalSize, std::string_view reason);

// Whether a notice may quote a field: the field's line is what a scanner
// would be given.
typedef std::function<bool(const std::string& line)> NoticeFieldCheck;
// The fields a check lets through.
std::vector<NoticeField> FieldsToQuote(std::string_view header, const NoticeFieldCheck& mayQuote);

// The notice for a message from its beginning (its header, at least) and
// its size, quoting the fields in which the built-in scanner finds nothing.
std::string BuildReplacementMessage(std::string_view header, std::uint64_t originalSize, std::string_view reason);
// The same from the whole message.
std::string BuildReplacementMessage(std::string_view original, std::string_view reason);
// The notice's reason for what an engine found: "the ENGINE scanner found NAME."
std::string ReplacementReason(std::string_view engine, std::string_view name);

// The name an infected message is kept under in the quarantine folder,
// without its ending: the local time to the millisecond, then the
// Message-ID without its angle brackets, every character but letters,
// digits and ".-_@+=" made '_', at most kQuarantineIdLimit of them
// ("no-message-id" when there is none).
constexpr std::size_t kQuarantineIdLimit = 64;
std::string QuarantineName(const platform::SystemTime& time, std::string_view messageId);

// A new file for a kept message: BASE.eml, or when that name is taken
// (also by a link, which is never written through) BASE-2.eml, BASE-3.eml
// and so on. Null with the last error set when none can be made; *name is
// the file's.
std::FILE* CreateQuarantineFile(const std::string& base, std::string* name);

struct ScanOutcome {
    bool infected = false;
    std::string threat;      // what was found
    std::string replacement; // the message to deliver instead, when infected
};
// What the built-in scanner makes of a message.
ScanOutcome ScanMessage(std::string_view message);

// ---- The services behind the table.

// Receives the one-line reports (scans, error reports) meant for the user.
typedef std::function<void(const std::string& line)> LineSink;
// Each line behind the local time, unless standard error is the journal.
LineSink StandardErrorSink();

// What one scan call saw, for whoever keeps count per connection.
struct ScanNote {
    std::string path;          // the message file the module named
    std::uint64_t bytes = 0;   // the message's size as it was scanned
    bool detected = false;
    bool failed = false;       // answered RARE_SCAN_RESULT_ERROR
    bool withheld = false;     // the message was taken away: the module drops the connection
};

// Told of every scan, on the thread that asked for it (for the module, the
// connection's own thread).
class ScanObserver {
public:
    virtual void ScanStarted(const std::string& path) = 0;
    virtual void ScanFinished(const ScanNote& note) = 0;
    // An error report, on the thread that made it.
    virtual void ErrorReported(std::int32_t code) = 0;

protected:
    ~ScanObserver() = default;
};

// Why a private folder cannot hold mail ("is open to other users"), null
// when it can.
const char* PrivateFolderProblem(platform::PrivateDirectoryStatus status);

class HostServices {
public:
    explicit HostServices(HostSettings settings, LineSink sink = StandardErrorSink());
    ~HostServices();
    HostServices(const HostServices&) = delete;
    HostServices& operator=(const HostServices&) = delete;

    const HostSettings& Settings() const { return m_settings; }
    // The folder the temporary-folder query answers, ending in a separator.
    const std::string& TempDirectory() const { return m_tempDirectory; }
    // Before the module is started: the private folder to answer instead.
    // Every query checks it again (made anew if it has gone) and answers ""
    // when it is no longer the user's alone.
    void UseTempDirectory(const std::string& folder);

    void ReportError(std::int32_t protocolId, std::int32_t code);
    void GetTempDirectory(char* buffer, std::int32_t size);
    std::int32_t GetConfiguration(std::int32_t kind, std::int32_t reserved, void* record, std::uint64_t* size);
    void* CreateScanContext(std::int32_t protocolId);
    void ReleaseScanContext(void* context);
    std::int32_t Scan(void* context, ScanRequest* request);
    void NotifyRemoteSocket(SOCKET socket, std::uint32_t cookie);

    // The engine the scans go to.
    const Scanner& ActiveScanner() const { return *m_scanner; }

    // Cuts every scan pause and every wait for a scanning engine short, now
    // and later: the host is stopping.
    void CancelScanDelays();
    // Before the module is started; null for none.
    void SetScanObserver(ScanObserver* observer) { m_observer = observer; }

    // Counters, for the user's summary and for tests.
    int LiveScanContexts() const { return m_liveContexts.load(); }
    int ScanContextsCreated() const { return m_contextsCreated.load(); }
    int Scans() const { return m_scans.load(); }
    int Detections() const { return m_detections.load(); }
    int ScanErrors() const { return m_scanErrors.load(); }
    int ErrorReports() const { return m_errorReports.load(); }
    std::int32_t LastErrorCode() const { return m_lastErrorCode.load(); }
    int RemoteSocketNotices() const { return m_remoteNotices.load(); }
    std::uint32_t LastRemoteCookie() const { return m_lastCookie.load(); }
    // Folder queries answered empty because the held bytes reached their cap.
    int HeldCapBites() const { return m_heldCapBites.load(); }
    // The held bytes as counted from the scans (files that went unnoticed included).
    std::uint64_t HeldBytesCounted() { return m_held.Counted(); }

private:
    void Emit(const std::string& line);
    // Why the private folder cannot be used now; null when it can (or there is none).
    const char* PrivateFolderGone();
    bool HeldCapReached();
    void PauseForScan();
    std::int32_t ScanFile(ScanRequest* request, ScanNote* note);
    std::string Replace(const std::string& path, const Verdict& verdict, std::uint64_t size, char* pathBuffer,
                        std::int32_t* result, ScanNote* note);
    std::string Withhold(const std::string& path, char* pathBuffer, ScanNote* note);
    // Copies the held file into the quarantine folder; *where names the copy.
    bool Quarantine(const std::string& path, std::string_view header, std::string* where, std::string* why);
    // Writes the notice in place of the held file, quoting only the fields
    // the active scanner passes.
    bool WriteNotice(const std::string& path, std::string_view header, std::uint64_t size, const std::string& reason);

    HostSettings m_settings;
    std::string m_tempDirectory;
    std::string m_privateFolder; // without the separator; empty when none
    std::string m_quarantineFolder; // without the separator; empty when none
    LineSink m_sink;
    std::mutex m_sinkLock;
    std::unique_ptr<Scanner> m_scanner;
    ScanObserver* m_observer = nullptr;

    HeldBytes m_held;
    BiteReport m_heldReport;

    std::mutex m_delayLock;
    std::condition_variable m_delayWake;
    bool m_delaysCancelled = false;

    std::atomic<int> m_liveContexts{0};
    std::atomic<int> m_contextsCreated{0};
    std::atomic<int> m_scans{0};
    std::atomic<int> m_detections{0};
    std::atomic<int> m_scanErrors{0};
    std::atomic<int> m_errorReports{0};
    std::atomic<std::int32_t> m_lastErrorCode{0};
    std::atomic<int> m_remoteNotices{0};
    std::atomic<std::uint32_t> m_lastCookie{0};
    std::atomic<int> m_heldCapBites{0};
};

// The table handed to ZuzaInit. Its entries are plain functions that forward
// to the services installed here (null uninstalls; the entries then answer
// as failures). The table itself lives as long as the program.
HostFunctionTable* InstallHostServices(HostServices* services);

} // namespace host
