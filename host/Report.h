// How dodarar words what it prints: the time in front of each line, what an
// error report of the module means, how a message and the end of a
// connection are named. Small pure functions, so that each is tested alone.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "host/Scanners.h"
#include "platform/Clock.h"

namespace host {

// ISO 8601 local time with milliseconds and the offset from UTC:
// "2027-01-02T00:10:05.123+01:00".
std::string IsoLocalTime(const platform::SystemTime& time, int utcOffsetMinutes);
// The local time now, as IsoLocalTime writes it.
std::string IsoLocalTimeNow();

// Whether JOURNAL_STREAM's value ("DEVICE:INODE", decimal) names that file.
bool JournalStreamNames(std::string_view value, unsigned long long device, unsigned long long inode);
// Whether standard error goes to the systemd journal, which stamps every
// line itself.
bool StandardErrorIsJournal();
// The line as standard error gets it: behind the local time and a blank,
// unless the journal stamps it.
std::string StampedLine(const std::string& line, bool journal);

// What an error report of the module means: "-10: the held message could
// not be opened".
std::string ErrorReportText(std::int32_t code);

// What a scan line names a message by: its Message-ID as the header gives
// it (outside input: bounded, unprintable bytes escaped), or
// "(no Message-ID)". Never anything else of the header.
std::string MessageIdForLine(std::string_view header);
// The longest part of a Message-ID a line shows.
constexpr std::size_t kMaxMessageIdShown = 160;

// Whether the first bytes a client sent begin a TLS handshake (a
// ClientHello record), which no POP3 command does. Three bytes decide;
// with six, the handshake type must be ClientHello too.
bool LooksLikeTlsClientHello(std::string_view bytes);

// The start line that names the scanner. For clamd, answered says whether
// it answered PING, and why what came instead.
std::string ScannerStartLine(const ScannerSettings& scanner, bool answered, const std::string& why);

// Why a connection ended, as far as dodarar can tell.
enum class ConnectionEnd {
    Closed,            // the client or the server closed, as a dialogue ends
    ServerUnreachable, // dodarar could not connect to the server
    ClientSpokeTls,    // a TLS ClientHello came to this plain listener
    DroppedByModule,   // the module ended both sides: an error report or a held message withheld
    Stopping,          // dodarar broke it off on its way out
};
// The words behind "ended (...)"; detail is the error or the cause, may be empty.
std::string ConnectionEndText(ConnectionEnd end, const std::string& detail);

} // namespace host
