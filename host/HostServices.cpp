#include "host/HostServices.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>

#include "host/Report.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Threads.h"

namespace host {
namespace {

// What the module holds as an opaque pointer between create and release. The tag lets
// ReleaseScanContext tell such a block from other memory before it deletes it.
struct ScanContext {
    std::uint32_t tag;
    std::int32_t protocolId;
    int serial;
};
constexpr std::uint32_t kScanContextTag = 0x53434e58; // "XNCS"

// Changes A to Z alone and ignores the locale, so header names compare the same on each system.
char LowerAscii(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b)
{
    // Besides being quick, this keeps b[i] in range in the loop below.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
    }
    return true;
}

std::string_view TrimWhitespace(std::string_view text)
{
    const char* blanks = " \t\r\n";
    std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    std::size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

// One line of the header without its line end; advances pos past the end.
std::string_view NextLine(std::string_view text, std::size_t* pos)
{
    std::size_t start = *pos;
    std::size_t lf = text.find('\n', start);
    std::size_t end = (lf == std::string_view::npos) ? text.size() : lf;
    *pos = (lf == std::string_view::npos) ? text.size() : lf + 1;
    // The end > start test keeps an empty line from looking at the byte before it. For "A\r\nB"
    // the line feed is at 2, so pos becomes 3 and the line shrinks from "A\r" to "A".
    if (end > start && text[end - 1] == '\r') --end;
    return text.substr(start, end - start);
}

// The first bytes of a file, enough for its header in all but odd cases.
bool ReadFileStart(const char* path, std::size_t limit, std::string* out)
{
    // Never through a link: the notice must not carry another file's header.
    std::FILE* file = platform::OpenOwnFile(path, false);
    if (!file) return false;
    out->assign(limit, '\0');
    const std::size_t got = std::fread(&(*out)[0], 1, limit, file);
    out->resize(got);
    const bool ok = std::ferror(file) == 0;
    std::fclose(file);
    return ok;
}

// Only the held file itself: not through a link, and not made when gone.
bool WriteWholeFile(const char* path, const std::string& bytes)
{
    std::FILE* file = platform::OpenOwnFile(path, true);
    if (!file) return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    ok = (std::fclose(file) == 0) && ok;
    return ok;
}

// "0.3": a small message's scan takes well under a millisecond.
std::string TenthsOfMs(std::chrono::steady_clock::duration elapsed)
{
    const long long tenths = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count() / 100;
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

std::string DefaultTempDirectory()
{
    char buffer[260] = {};
    if (!platform::SystemTempDirectory(buffer, sizeof(buffer))) return std::string();
    return buffer;
}

// An empty folder stays empty, since a lone separator would name the root. A trailing '/' is
// accepted whatever the platform's own separator is.
std::string WithSeparator(std::string directory)
{
    if (!directory.empty() && directory.back() != platform::PathSeparator() && directory.back() != '/') {
        directory.push_back(platform::PathSeparator());
    }
    return directory;
}

// The table's functions carry no object pointer, so this is how they find one. While it is null
// each entry falls back to a refusal, an empty answer or nothing at all.
std::atomic<HostServices*> g_services{nullptr};

// Names tried for one kept message before the quarantine counts as failed.
constexpr unsigned kQuarantineAttempts = 1000;

// ---- The table's entries: plain functions over the installed services.

void EntryReportError(std::int32_t protocolId, std::int32_t code)
{
    if (HostServices* services = g_services.load()) {
        services->ReportError(protocolId, code);
    } else {
        const std::string line = "dodarar: error report from the module: protocol " + std::to_string(protocolId) + ", " +
                                 ErrorReportText(code);
        std::fprintf(stderr, "%s\n", StampedLine(line, StandardErrorIsJournal()).c_str());
    }
}

void EntryGetTempDirectory(char* buffer, std::int32_t size)
{
    if (HostServices* services = g_services.load()) {
        services->GetTempDirectory(buffer, size);
    } else if (buffer && size > 0) {
        // The module still gets a terminated string, and an empty one means no folder.
        buffer[0] = '\0';
    }
}

std::int32_t EntryGetConfiguration(std::int32_t kind, std::int32_t reserved, void* record, std::uint64_t* size)
{
    HostServices* services = g_services.load();
    return services ? services->GetConfiguration(kind, reserved, record, size) : kConfigurationQueryRejected;
}

void EntryReserved() {}

void* EntryCreateScanContext(std::int32_t protocolId)
{
    HostServices* services = g_services.load();
    return services ? services->CreateScanContext(protocolId) : nullptr;
}

void EntryReleaseScanContext(void* context)
{
    if (HostServices* services = g_services.load()) services->ReleaseScanContext(context);
}

std::int32_t EntryScan(void* context, ScanRequest* request)
{
    HostServices* services = g_services.load();
    // With no services there is no verdict, so the answer is an error and not a pass.
    return services ? services->Scan(context, request) : RARE_SCAN_RESULT_ERROR;
}

void EntryNotifyRemoteSocket(SOCKET socket, std::uint32_t cookie)
{
    if (HostServices* services = g_services.load()) services->NotifyRemoteSocket(socket, cookie);
}

// The entries are matched by position, so their order has to follow HostFunctionTable. The
// reserved slots hold a function that does nothing, so a call through one returns harmlessly
// instead of jumping to null.
HostFunctionTable g_table = {
    EntryReportError,
    EntryGetTempDirectory,
    EntryGetConfiguration,
    {EntryReserved, EntryReserved, EntryReserved, EntryReserved, EntryReserved},
    EntryCreateScanContext,
    EntryReleaseScanContext,
    EntryScan,
    EntryNotifyRemoteSocket,
};

} // namespace

// ---- Scanner

bool ContainsTestVirus(std::string_view message)
{
    return FindTestVirus(message) != std::string_view::npos;
}

// Values keep the blank after the colon and the line breaks of folded lines, so writing name,
// colon and value gives the field back as it was. Parsing stops at the first empty line, and
// duplicates stay in order of appearance.
std::vector<HeaderField> ParseHeaderFields(std::string_view message)
{
    std::vector<HeaderField> fields;
    bool inField = false; // whether a continuation line belongs to the last field
    std::size_t pos = 0;
    while (pos < message.size()) {
        std::string_view line = NextLine(message, &pos);
        if (line.empty()) break; // end of the header
        // A line of blanks alone is not empty, so it counts as a continuation and does not end the
        // header.
        if (line[0] == ' ' || line[0] == '\t') {
            if (inField) {
                fields.back().value += "\r\n";
                fields.back().value.append(line.data(), line.size());
            }
            continue;
        }
        std::size_t colon = line.find(':');
        std::string_view name = (colon == std::string_view::npos) ? std::string_view() : TrimWhitespace(line.substr(0, colon));
        // A line that is no field (an mbox "From " line, say) is skipped with its continuations.
        inField = !name.empty() && name.find_first_of(" \t") == std::string_view::npos;
        // This also covers a line with no colon, where colon + 1 below would be meaningless. "From
        // alice Mon 10:20" does have one, but the name before it contains blanks, so it is dropped
        // too.
        if (!inField) continue;
        std::string_view value = line.substr(colon + 1);
        fields.push_back(HeaderField{std::string(name), std::string(value)});
    }
    return fields;
}

// Returns the first match, or null. The pointer leads into the vector, so it is good only while
// that lives unchanged.
const HeaderField* FindHeaderField(const std::vector<HeaderField>& fields, std::string_view name)
{
    for (const HeaderField& field : fields) {
        if (EqualsIgnoreAsciiCase(field.name, name)) return &field;
    }
    return nullptr;
}

std::string NoticeFieldValue(std::string_view value)
{
    std::string out;
    bool blank = false;
    for (char c : value) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte == ' ' || byte == '\t' || byte == '\r' || byte == '\n') {
            // Unfolded: the line breaks go, the blanks around them become one.
            blank = !out.empty();
            continue;
        }
        if (byte < 0x20 || byte >= 0x7f) continue;
        if (blank) out.push_back(' ');
        blank = false;
        out.push_back(c);
        if (out.size() > kNoticeFieldLimit) break;
    }
    if (out.size() > kNoticeFieldLimit) {
        out.resize(kNoticeFieldLimit - 3);
        out += "...";
    }
    return out;
}

std::vector<NoticeField> NoticeFields(std::string_view header)
{
    const std::vector<HeaderField> fields = ParseHeaderFields(header);
    std::vector<NoticeField> out;
    for (const char* name : {"From", "To", "Date", "Subject"}) {
        if (const HeaderField* field = FindHeaderField(fields, name)) {
            out.push_back(NoticeField{name, NoticeFieldValue(field->value)});
        }
    }
    return out;
}

std::string NoticeLine(const NoticeField& field)
{
    if (field.name == "Subject") {
        return "Subject: [removed]" + (field.value.empty() ? std::string() : " " + field.value) + "\r\n";
    }
    return field.name + ": " + field.value + "\r\n";
}

std::string BuildNotice(const std::vector<NoticeField>& quoted, std::uint64_t originalSize, std::string_view reason)
{
    std::string out;
    bool subject = false;
    for (const NoticeField& field : quoted) {
        out += NoticeLine(field);
        subject = subject || field.name == "Subject";
    }
    if (!subject) out += "Subject: [removed]\r\n";
    out += "MIME-Version: 1.0\r\n"
           "Content-Type: text/plain; charset=us-ascii\r\n"
           "Content-Transfer-Encoding: 7bit\r\n"
           "\r\n"
           "The original message was removed by the dodarar mail scanner before\r\n"
           "it reached you.\r\n"
           "\r\n"
           "Reason: ";
    out.append(reason.data(), reason.size());
    out += "\r\n"
           "Original size: " + std::to_string(originalSize) + " bytes.\r\n";
    return out;
}

std::vector<NoticeField> FieldsToQuote(std::string_view header, const NoticeFieldCheck& mayQuote)
{
    std::vector<NoticeField> out;
    for (NoticeField& field : NoticeFields(header)) {
        if (mayQuote(NoticeLine(field))) out.push_back(std::move(field));
    }
    return out;
}

std::string BuildReplacementMessage(std::string_view header, std::uint64_t originalSize, std::string_view reason)
{
    const auto builtInFindsNothing = [](const std::string& line) { return !ContainsTestVirus(line); };
    return BuildNotice(FieldsToQuote(header, builtInFindsNothing), originalSize, reason);
}

std::string BuildReplacementMessage(std::string_view original, std::string_view reason)
{
    return BuildReplacementMessage(original, original.size(), reason);
}

std::string ReplacementReason(std::string_view engine, std::string_view name)
{
    return "the " + std::string(engine) + " scanner found " + std::string(name) + ".";
}

std::string QuarantineName(const platform::SystemTime& time, std::string_view messageId)
{
    char stamp[64];
    std::snprintf(stamp, sizeof(stamp), "%04u%02u%02u-%02u%02u%02u-%03u", time.year, time.month, time.day, time.hour,
                  time.minute, time.second, time.milliseconds);
    std::string id;
    for (char c : TrimWhitespace(messageId)) {
        if (id.size() >= kQuarantineIdLimit) break;
        if (c == '<' || c == '>') continue;
        const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          std::strchr(".-_@+=", c) != nullptr;
        id.push_back(kept && c != '\0' ? c : '_');
    }
    return std::string(stamp) + "-" + (id.empty() ? std::string("no-message-id") : id);
}

std::FILE* CreateQuarantineFile(const std::string& base, std::string* name)
{
    // A name that is taken (the same moment and Message-ID) gets a number.
    for (unsigned attempt = 1; attempt <= kQuarantineAttempts; ++attempt) {
        *name = base + (attempt > 1 ? "-" + std::to_string(attempt) : std::string()) + ".eml";
        if (std::FILE* file = platform::CreateNewFile(name->c_str())) return file;
        if (platform::LastErrorCode() != platform::kErrorAlreadyExists) break;
    }
    return nullptr;
}

ScanOutcome ScanMessage(std::string_view message)
{
    ScanOutcome outcome;
    if (!ContainsTestVirus(message)) return outcome;
    outcome.infected = true;
    outcome.threat = kBuiltInSignatureName;
    outcome.replacement = BuildReplacementMessage(message, ReplacementReason("built-in", kBuiltInSignatureName));
    return outcome;
}

// ---- Services

const char* PrivateFolderProblem(platform::PrivateDirectoryStatus status)
{
    switch (status) {
    case platform::PrivateDirectoryStatus::Created:
    case platform::PrivateDirectoryStatus::Existing:
        return nullptr;
    case platform::PrivateDirectoryStatus::NotADirectory:
        return "is no folder";
    case platform::PrivateDirectoryStatus::NotOwned:
        return "belongs to another user";
    case platform::PrivateDirectoryStatus::OpenToOthers:
        return "is open to other users";
    case platform::PrivateDirectoryStatus::Failed:
        return "cannot be made";
    }
    return "cannot be used";
}

LineSink StandardErrorSink()
{
    const bool journal = StandardErrorIsJournal();
    return [journal](const std::string& line) {
        std::fprintf(stderr, "%s\n", StampedLine(line, journal).c_str());
        std::fflush(stderr);
    };
}

HostServices::HostServices(HostSettings settings, LineSink sink)
    : m_settings(std::move(settings)),
      m_sink(std::move(sink)),
      m_scanner(MakeScanner(m_settings.scanner)),
      m_held([](const std::string& path, std::uint64_t* size) {
          unsigned long long bytes = 0;
          if (!platform::FileSize(path.c_str(), &bytes)) return false;
          *size = bytes;
          return true;
      }),
      m_heldReport(kBiteReportMs)
{
    m_tempDirectory = WithSeparator(m_settings.tempDirectory.empty() ? DefaultTempDirectory() : m_settings.tempDirectory);
    m_quarantineFolder = m_settings.quarantineDirectory;
    // Without the separator: a trailing one would make the check follow a link.
    while (m_quarantineFolder.size() > 1 &&
           (m_quarantineFolder.back() == '/' || m_quarantineFolder.back() == platform::PathSeparator())) {
        m_quarantineFolder.pop_back();
    }
}

void HostServices::UseTempDirectory(const std::string& folder)
{
    m_tempDirectory = WithSeparator(folder);
    // Without the separator: a trailing one would make the check follow a link.
    m_privateFolder = m_tempDirectory.substr(0, m_tempDirectory.size() - 1);
}

const char* HostServices::PrivateFolderGone()
{
    if (m_privateFolder.empty()) return nullptr;
    // A temp cleaner may have removed it since the start, and another user
    // may have put his own in its place.
    platform::PrivateDirectoryStatus status = platform::MakePrivateDirectory(m_privateFolder.c_str());
    if (status == platform::PrivateDirectoryStatus::Created) {
        Emit("dodarar: made " + m_privateFolder + " again: it had gone");
        status = platform::MakePrivateDirectory(m_privateFolder.c_str());
        if (status == platform::PrivateDirectoryStatus::Created) status = platform::PrivateDirectoryStatus::Failed;
    }
    return PrivateFolderProblem(status);
}

HostServices::~HostServices()
{
    // Never leave the table pointing at a dead object.
    HostServices* self = this;
    // Clears the pointer only if it still names this object, so services installed later stay in
    // place.
    g_services.compare_exchange_strong(self, nullptr);
}

void HostServices::Emit(const std::string& line)
{
    if (!m_sink) return;
    // Keeps lines from different threads apart. The lock is held during the call, so a sink must
    // not call Emit itself.
    std::lock_guard<std::mutex> hold(m_sinkLock);
    m_sink(line);
}

void HostServices::ReportError(std::int32_t protocolId, std::int32_t code)
{
    m_lastErrorCode.store(code);
    m_errorReports.fetch_add(1);
    if (m_observer) m_observer->ErrorReported(code);
    Emit("dodarar: error report from the module: protocol " + std::to_string(protocolId) + ", " + ErrorReportText(code));
}

void HostServices::GetTempDirectory(char* buffer, std::int32_t size)
{
    if (!buffer || size <= 0) return;
    std::size_t room = static_cast<std::size_t>(size) - 1;
    std::size_t length = m_tempDirectory.size();
    if (const char* problem = PrivateFolderGone()) {
        // No folder: the module fails the hold and the mail stays on the server.
        Emit("dodarar: no temporary folder for the module: " + m_privateFolder + " " + problem);
        length = 0;
    }
    if (length > 0 && HeldCapReached()) length = 0;
    // A folder that does not fit is no folder: better an empty answer than a cut path.
    if (length > room) length = 0;
    std::memcpy(buffer, m_tempDirectory.data(), length);
    buffer[length] = '\0';
}

// Past the cap the module holds no more mail: it drops that retrieval (-8),
// and the message stays on the server for a later fetch.
bool HostServices::HeldCapReached()
{
    if (m_settings.maxHeldMib == 0) return false;
    const std::uint64_t cap = static_cast<std::uint64_t>(m_settings.maxHeldMib) << 20;
    std::uint64_t held = 0;
    if (!m_held.Reached(cap, &held)) return false;
    m_heldCapBites.fetch_add(1);
    std::uint64_t unsaid = 0;
    if (m_heldReport.Bite(platform::MonotonicMs(), &unsaid)) {
        Emit("dodarar: no temporary folder for the module: " + std::to_string(held) +
             " bytes of messages are held, the cap is " + std::to_string(m_settings.maxHeldMib) +
             " MiB (--max-held-mib); the message stays on the server" +
             (unsaid > 0 ? " (" + std::to_string(unsaid) + " more since the last such line)" : std::string()));
    }
    return true;
}

// On entry *size is the room in the record, on success the bytes written. A rejected query leaves
// both untouched.
std::int32_t HostServices::GetConfiguration(std::int32_t kind, std::int32_t, void* record, std::uint64_t* size)
{
    if (kind != kPop3ProtocolId || !record || !size || *size < sizeof(Pop3Configuration)) {
        return kConfigurationQueryRejected;
    }
    Pop3Configuration configuration = {};
    configuration.LimitSize = m_settings.limitKib;
    configuration.IntervalLength = m_settings.intervalMs;
    configuration.SendDelay = m_settings.sendDelayMs;
    // Copying from a local asks no alignment of the module's buffer.
    std::memcpy(record, &configuration, sizeof(configuration));
    *size = sizeof(configuration);
    return 0;
}

void* HostServices::CreateScanContext(std::int32_t protocolId)
{
    // Running out of memory gives the module a null pointer instead of an exception it would have
    // to handle.
    ScanContext* context = new (std::nothrow) ScanContext{kScanContextTag, protocolId, 0};
    if (!context) return nullptr;
    context->serial = m_contextsCreated.fetch_add(1) + 1;
    m_liveContexts.fetch_add(1);
    return context;
}

void HostServices::ReleaseScanContext(void* context)
{
    ScanContext* scanContext = static_cast<ScanContext*>(context);
    if (!scanContext || scanContext->tag != kScanContextTag) return;
    scanContext->tag = 0;
    delete scanContext;
    m_liveContexts.fetch_sub(1);
}

void HostServices::PauseForScan()
{
    if (m_settings.scanDelayMs == 0) return;
    std::unique_lock<std::mutex> hold(m_delayLock);
    // Waits for the configured delay or until the flag is set, whichever comes first. The
    // predicate ignores spurious wakeups and returns at once if the cancel came earlier.
    m_delayWake.wait_for(hold, std::chrono::milliseconds(m_settings.scanDelayMs),
                         [this] { return m_delaysCancelled; });
}

void HostServices::CancelScanDelays()
{
    {
        // Setting the flag under the waiters' lock means none can test it, miss the notification
        // and then sleep the full delay.
        std::lock_guard<std::mutex> hold(m_delayLock);
        m_delaysCancelled = true;
    }
    m_delayWake.notify_all();
    m_scanner->Cancel();
}

// The header the notice keeps is read back from the file; this much of it
// is plenty.
constexpr std::size_t kNoticeHeaderLimit = 64 * 1024;
// Where a scan line looks for the Message-ID: a header rarely runs longer.
constexpr std::size_t kMessageIdSearchLimit = 16 * 1024;


// The observer hears of the path before the file is touched, and hears the end on failure too, so
// the two calls come in pairs. A request without a file is reported with the note's path left
// unset.
std::int32_t HostServices::Scan(void*, ScanRequest* request)
{
    ScanNote note;
    if (request && request->path) note.path = request->path;
    if (m_observer) m_observer->ScanStarted(note.path);
    const std::int32_t result = ScanFile(request, &note);
    note.failed = result == RARE_SCAN_RESULT_ERROR;
    if (m_observer) m_observer->ScanFinished(note);
    return result;
}

std::int32_t HostServices::ScanFile(ScanRequest* request, ScanNote* note)
{
    const auto started = std::chrono::steady_clock::now();
    m_scans.fetch_add(1);
    if (!request || !request->path) {
        Emit("dodarar: scan without a file: error");
        return RARE_SCAN_RESULT_ERROR;
    }
    const std::string path(request->path);
    unsigned long long size = 0;
    const bool sized = platform::FileSize(path.c_str(), &size);
    // Held from here until the module deletes it after delivery.
    if (sized && m_settings.maxHeldMib > 0) m_held.Scanned(path, size);
    // The line names the message as its header does, before a notice replaces it.
    std::string header;
    ReadFileStart(path.c_str(), kMessageIdSearchLimit, &header);
    const std::string message = MessageIdForLine(header);
    PauseForScan();

    const Verdict verdict = m_scanner->ScanFile(path);
    std::string said;
    if (sized) note->bytes = size;
    note->detected = verdict.kind == VerdictKind::Infected;
    std::int32_t result = 0;
    switch (verdict.kind) {
    case VerdictKind::Clean:
        said = "clean";
        break;
    case VerdictKind::Infected:
        m_detections.fetch_add(1);
        said = "infected (" + verdict.detail + "), " + Replace(path, verdict, size, request->path, &result, note);
        break;
    case VerdictKind::Error:
        m_scanErrors.fetch_add(1);
        result = RARE_SCAN_RESULT_ERROR;
        said = "error (" + verdict.detail + "), ";
        // Without a verdict the message waits on the server for a later
        // fetch, unless the user chose to let it through unscanned.
        said += m_settings.scanner.onError == ScanErrorAction::Pass ? "passed" : Withhold(path, request->path, note);
        break;
    }
    Emit("dodarar: scan " + message + ": " + (sized ? std::to_string(size) : std::string("?")) + " bytes, " + said +
         ", " + m_scanner->Engine() + ", " + TenthsOfMs(std::chrono::steady_clock::now() - started) + " ms");
    return result;
}

std::string HostServices::Replace(const std::string& path, const Verdict& verdict, std::uint64_t size,
                                  char* pathBuffer, std::int32_t* result, ScanNote* note)
{
    std::string header;
    const bool read = ReadFileStart(path.c_str(), kNoticeHeaderLimit, &header);
    std::string kept;
    if (!m_quarantineFolder.empty()) {
        // No copy, no notice: the message stays on the server rather than
        // being replaced with nowhere to get it back from.
        std::string where;
        std::string why = "cannot read the file";
        if (!read || !Quarantine(path, header, &where, &why)) {
            *result = RARE_SCAN_RESULT_ERROR;
            return "not quarantined (" + why + "), " + Withhold(path, pathBuffer, note);
        }
        kept = "quarantined as " + where + ", ";
    }
    if (read && WriteNotice(path, header, size, ReplacementReason(m_scanner->Engine(), verdict.detail))) {
        return kept + "replaced";
    }
    // The original must never reach the client, not even cut short.
    *result = RARE_SCAN_RESULT_ERROR;
    return kept + "not rewritten, " + Withhold(path, pathBuffer, note);
}

bool HostServices::WriteNotice(const std::string& path, std::string_view header, std::uint64_t size,
                               const std::string& reason)
{
    // The fields are the message's own text: each goes into the notice only
    // if the engine that flagged the message finds nothing in it, as the
    // notice writes it. The whole notice first; one field at a time only
    // when that is flagged.
    const auto passes = [this, &path](const std::string& text) {
        return WriteWholeFile(path.c_str(), text) && m_scanner->ScanFile(path).kind == VerdictKind::Clean;
    };
    std::vector<NoticeField> fields = NoticeFields(header);
    if (!fields.empty()) {
        const std::string notice = BuildNotice(fields, size, reason);
        if (passes(notice)) return true;
        std::vector<NoticeField> quoted;
        for (NoticeField& field : fields) {
            if (passes(NoticeLine(field))) quoted.push_back(std::move(field));
        }
        if (!quoted.empty() && passes(BuildNotice(quoted, size, reason))) return true;
    }
    // Nothing of the message's: nothing left to flag.
    return WriteWholeFile(path.c_str(), BuildNotice({}, size, reason));
}

bool HostServices::Quarantine(const std::string& path, std::string_view header, std::string* where, std::string* why)
{
    // Checked at every use, as the temporary folder is: somebody may have
    // put another folder, or a link, in its place since the start.
    if (!platform::IsPrivateFolder(m_quarantineFolder.c_str())) {
        *why = m_quarantineFolder + " is not this user's alone";
        return false;
    }
    std::string messageId;
    const std::vector<HeaderField> fields = ParseHeaderFields(header);
    if (const HeaderField* field = FindHeaderField(fields, "Message-ID")) {
        messageId = NoticeFieldValue(field->value);
    }
    platform::SystemTime now = {};
    platform::LocalTime(&now);
    const std::string base = m_quarantineFolder + platform::PathSeparator() + QuarantineName(now, messageId);

    std::string name;
    std::FILE* copy = CreateQuarantineFile(base, &name);
    if (copy == nullptr) {
        *why = "cannot make a file in " + m_quarantineFolder + " (error " + std::to_string(platform::LastErrorCode()) +
               ")";
        return false;
    }
    std::FILE* held = platform::OpenOwnFile(path.c_str(), false);
    bool ok = held != nullptr;
    std::vector<char> buffer(64 * 1024);
    while (ok) {
        const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), held);
        if (got == 0) break;
        ok = std::fwrite(buffer.data(), 1, got, copy) == got;
    }
    ok = ok && std::ferror(held) == 0;
    if (held) std::fclose(held);
    // On the disk before the notice takes the message's place.
    ok = platform::FlushToDisk(copy) && ok;
    ok = std::fclose(copy) == 0 && ok;
    if (!ok) {
        platform::RemoveFile(name.c_str());
        *why = "cannot write " + name;
        return false;
    }
    *where = name;
    return true;
}

// The module delivers the file the request names; without one it drops
// both connections and sends no termination line.
std::string HostServices::Withhold(const std::string& path, char* pathBuffer, ScanNote* note)
{
    note->withheld = true;
    if (platform::RemoveFile(path.c_str()) || !platform::PathExists(path.c_str())) return "dropped";
    // The file stays, but it is no longer what the module delivers.
    pathBuffer[0] = '\0';
    return "dropped (the file could not be removed and is left in place)";
}

void HostServices::NotifyRemoteSocket(SOCKET, std::uint32_t cookie)
{
    m_lastCookie.store(cookie);
    m_remoteNotices.fetch_add(1);
}

// There is one table for the whole process, so a second call redirects it to the new services, and
// null detaches it. The services stay the caller's, and the returned table is static and must not
// be freed.
HostFunctionTable* InstallHostServices(HostServices* services)
{
    g_services.store(services);
    return &g_table;
}

} // namespace host
