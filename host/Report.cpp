/*
 * Puts into words what the host prints, and tells from a few bytes or numbers whether standard
 * error is the journal or a client is starting TLS. The functions share no changing state, only a
 * constant table of codes. The ones that need the clock, the environment or the standard error
 * file ask the platform and hand the result to a function that works on its arguments alone, as
 * IsoLocalTimeNow does with IsoLocalTime. Text from a message header is cut and escaped here
 * before it reaches a line.
 */
#include "host/Report.h"

#include <cstdio>

#include "host/HostServices.h"
#include "lib/HostInterface.h"
#include "platform/Files.h"
#include "platform/Process.h"

namespace host {
namespace {

// Takes digits only: a sign, a blank or an empty text is refused. *out is written only on success.
// Twenty digits are the length of the largest 64-bit value, 18446744073709551615.
bool ParseDecimal(std::string_view text, unsigned long long* out)
{
    if (text.empty() || text.size() > 20) return false;
    unsigned long long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        const unsigned digit = static_cast<unsigned>(c - '0');
        // Tested before the multiplication, which would wrap unnoticed. With value
        // 1844674407370955161, digit 5 still fits, while digit 6 lowers the bound to
        // 1844674407370955160 and is refused.
        if (value > (~0ull - digit) / 10) return false;
        value = value * 10 + digit;
    }
    *out = value;
    return true;
}

struct CodeMeaning {
    std::int32_t code;
    const char* meaning;
};

// Every code the module passes to the error report, and the one our own
// configuration query answers with.
const CodeMeaning kCodeMeanings[] = {
    {kErrorNoServerAddress, "the module was given no server address"},
    {kErrorOutOfMemory, "no memory to hold the message"},
    {kErrorTempFile, "the held message's file could not be made, written or removed"},
    {kErrorFileNotOpened, "the held message could not be opened"},
    {kConfigurationQueryRejected, "dodarar refused the module's configuration query"},
};

} // namespace

std::string IsoLocalTime(const platform::SystemTime& time, int utcOffsetMinutes)
{
    // The sign is kept apart because the division loses it for less than an hour: -30 has to print
    // as "-00:30", and -570 as "-09:30".
    const char sign = utcOffsetMinutes < 0 ? '-' : '+';
    const int offset = utcOffsetMinutes < 0 ? -utcOffsetMinutes : utcOffsetMinutes;
    char text[64];
    std::snprintf(text, sizeof(text), "%04u-%02u-%02uT%02u:%02u:%02u.%03u%c%02d:%02d", time.year, time.month, time.day,
                  time.hour, time.minute, time.second, time.milliseconds, sign, offset / 60, offset % 60);
    return text;
}

std::string IsoLocalTimeNow()
{
    platform::SystemTime now = {};
    int offset = 0;
    platform::LocalTimeWithOffset(&now, &offset);
    return IsoLocalTime(now, offset);
}

bool JournalStreamNames(std::string_view value, unsigned long long device, unsigned long long inode)
{
    // Only the first colon splits. In "8:12:3" the second one lands in the inode part, where
    // ParseDecimal refuses it.
    const std::size_t colon = value.find(':');
    if (colon == std::string_view::npos) return false;
    unsigned long long named = 0;
    unsigned long long namedInode = 0;
    return ParseDecimal(value.substr(0, colon), &named) && ParseDecimal(value.substr(colon + 1), &namedInode) &&
           named == device && namedInode == inode;
}

bool StandardErrorIsJournal()
{
    std::string value;
    if (!platform::EnvironmentValue("JOURNAL_STREAM", &value)) return false;
    // Inherited by a program whose standard error went elsewhere, it names
    // another file.
    unsigned long long device = 0;
    unsigned long long inode = 0;
    return platform::StandardErrorFileId(&device, &inode) && JournalStreamNames(value, device, inode);
}

std::string StampedLine(const std::string& line, bool journal)
{
    return journal ? line : IsoLocalTimeNow() + " " + line;
}

std::string ErrorReportText(std::int32_t code)
{
    for (const CodeMeaning& entry : kCodeMeanings) {
        if (entry.code == code) return std::to_string(code) + ": " + entry.meaning;
    }
    // An unlisted code still shows its number, so the report can be traced.
    return std::to_string(code) + ": a code dodarar does not know";
}

std::string MessageIdForLine(std::string_view header)
{
    const std::vector<HeaderField> fields = ParseHeaderFields(header);
    const HeaderField* field = FindHeaderField(fields, "Message-ID");
    // A folded value: the line break goes, the blank after it stays.
    std::string value;
    // A missing field leaves value empty and so ends in the same "(no Message-ID)" as a field of
    // nothing but blanks.
    if (field) {
        for (std::size_t i = 0; i < field->value.size(); ++i) {
            // compare stops at the end of the string, so a lone final "\r" does not match; it is
            // kept and escaped further down.
            if (field->value.compare(i, 2, "\r\n") == 0) {
                ++i;
                continue;
            }
            value.push_back(field->value[i]);
        }
    }
    const std::size_t first = value.find_first_not_of(" \t");
    if (first == std::string::npos) return "(no Message-ID)";
    const std::size_t last = value.find_last_not_of(" \t");
    // A view into value, which must stay unchanged until the loop below is done.
    const std::string_view id = std::string_view(value).substr(first, last - first + 1);
    std::string out;
    for (std::size_t i = 0; i < id.size(); ++i) {
        // The limit counts bytes of the ID, not characters written: 160 escaped bytes become 640
        // characters. An ID of exactly 160 bytes gets no dots.
        if (i == kMaxMessageIdShown) {
            out += "...";
            break;
        }
        // Unsigned, because a negative char would be widened and print as "ffffffe9" instead of
        // "e9".
        const unsigned char c = static_cast<unsigned char>(id[i]);
        // Doubled, so that a backslash the sender wrote cannot pass for one of the escapes made
        // below.
        if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x20 || c >= 0x7f) {
            char escaped[5];
            std::snprintf(escaped, sizeof(escaped), "\\x%02x", c);
            out += escaped;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

bool LooksLikeTlsClientHello(std::string_view bytes)
{
    // A handshake record (22) of TLS 1.x (3.0 to 3.4), then at six bytes in
    // the handshake type ClientHello (1).
    if (bytes.size() < 3) return false;
    // The third byte is cast because as a signed char 0x80 and above would be negative and slip
    // under the bound.
    if (static_cast<unsigned char>(bytes[0]) != 0x16 || bytes[1] != 0x03 || static_cast<unsigned char>(bytes[2]) > 0x04)
        return false;
    // With three to five bytes the record header alone decides, so a yes may turn into a no once
    // the sixth byte is there.
    return bytes.size() < 6 || bytes[5] == 0x01;
}

std::string ScannerStartLine(const ScannerSettings& scanner, bool answered, const std::string& why)
{
    switch (scanner.engine) {
    case ScanEngine::BuiltIn:
        return "scanner: built-in (it finds the antivirus test file as it stands in a message, nothing else)";
    case ScanEngine::Clamd:
        if (answered) return "scanner: clamd at " + scanner.clamd.Text() + ", which answered PING";
        return "scanner: clamd at " + scanner.clamd.Text() + " does not answer PING (" + why +
               "): every scan fails until it does, and each message is " +
               (scanner.onError == ScanErrorAction::Pass ? "passed on unscanned (--scan-error pass)"
                                                         : "dropped and stays on the server (--scan-error drop)");
    case ScanEngine::Command: {
        std::string words;
        // Joined for reading only: a word that contains a blank looks like two here.
        for (const std::string& word : scanner.command) words += (words.empty() ? "" : " ") + word;
        return "scanner: the command '" + words + "', run on each held message";
    }
    }
    return "scanner: unknown";
}

std::string ConnectionEndText(ConnectionEnd end, const std::string& detail)
{
    // Only the unreachable server and the module's drop show the detail; an empty one leaves no
    // dangling colon.
    const std::string behind = detail.empty() ? std::string() : ": " + detail;
    switch (end) {
    case ConnectionEnd::Closed:
        return "the client or the server closed";
    case ConnectionEnd::ServerUnreachable:
        return "the server is unreachable" + behind;
    case ConnectionEnd::ClientSpokeTls:
        return "the client spoke TLS to this plain POP3 listener; set it to POP3 without encryption";
    case ConnectionEnd::DroppedByModule:
        return "dropped by the module" + behind;
    case ConnectionEnd::Stopping:
        return "broken off: dodarar is stopping";
    }
    return "ended";
}

} // namespace host
