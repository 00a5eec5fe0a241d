// One POP3 conversation through the module's exports, written as data: the
// host's settings, a script of what the client and the server write, and
// what each side must have received in the end. The table of conversations
// in ConversationTest.cpp is made of these.
#pragma once

#include <climits>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace conversation {

// What one side must have received: literal bytes, and the lines the module
// may add of its own (keep-alive) in the places a row allows them.
struct Segment {
    enum class Kind { Literal, Repeat, OneOf, Prefix };
    Kind kind = Kind::Literal;
    std::vector<std::string> texts; // Literal and Repeat: one; OneOf: the choices
    int min = 0;
    int max = 0;
};
using Pattern = std::vector<Segment>;

const std::string kComments = "Comments:  \r\n";
const std::string kNoop = "NOOP\r\n";

Segment Lit(std::string text);
// Keep-alive lines to the client, from min to max of them in this place.
Segment Comments(int min = 0, int max = INT_MAX);
// The module's own NOOPs to the server, from min to max in this place.
Segment Noops(int min = 0, int max = INT_MAX);
Segment Maybe(std::string text);
// Any first part of text, the whole of it and none of it too: what a side
// got of a message before the connection was dropped.
Segment PrefixOf(std::string text);
Segment OneOf(std::vector<std::string> texts);

bool FullMatch(const Pattern& pattern, const std::string& got);
// True while more bytes could still make got match: a row waits no longer
// once this turns false.
bool CouldStillMatch(const Pattern& pattern, const std::string& got);
std::string Describe(const Pattern& pattern);
// Bytes as a reader can take them in a failure message: CR and LF shown,
// the middle of a long text left out.
std::string Printable(const std::string& bytes);

struct Step {
    enum class Kind {
        Greet,           // the server writes the greeting; the client has it before the next step
        ClientWrites,    // pieces written one by one, pauseMs apart
        ServerWrites,    // likewise
        Pause,           // pauseMs
        ClientAwaits,    // text has arrived at the client (after what was awaited before)
        ServerAwaits,    // likewise at the server
        IfServerGets,    // as ServerAwaits, but when text does not come the script ends there
        Ask,             // the client writes text, the server awaits it and writes pieces
        ServerCloses,    // the server hangs up
        ClientEnds,      // the client ends its sending side and goes on reading
        ClientPauses,    // the client reads nothing for pauseMs from now on
        ServerPauses,    // likewise the server
        BothWrite,       // the client writes pieces[0] while the server writes pieces[1]
    };
    Kind kind = Kind::Pause;
    std::vector<std::string> pieces;
    std::string text;
    int pauseMs = 0;
};

Step Greet();
Step C(std::string text);
Step C(std::vector<std::string> pieces, int pauseMs = 0);
Step S(std::string text);
Step S(std::vector<std::string> pieces, int pauseMs = 0);
Step Pause(int ms);
Step AwaitC(std::string text);
Step AwaitS(std::string text);
Step IfServerGets(std::string text, int withinMs);
Step Ask(std::string command, std::vector<std::string> answerPieces, int pauseMs = 0);
Step ServerCloses();
Step ClientEnds();
Step ClientPausesReading(int ms);
Step ServerPausesReading(int ms);
Step BothWrite(std::string fromClient, std::string fromServer);

const std::string kGreeting = "+OK ready\r\n";

// ReplaceFileByLink: the held file becomes a link to a file of secrets
// (POSIX; the row is skipped where links cannot be made).
enum class ScanDoes {
    Nothing,
    ReturnError,
    RemoveFile,
    ReplaceFileByFolder,
    RewritePath,
    ReplaceFileByLink,
    ReplaceFileByAnotherUsers, // a second name of another user's file (skipped without one)
};

// What the file a link-making scan points at holds: it must never reach a client.
const std::string kSecret = "root's secret\r\n";
enum class NoopReply { Prompt, Split, Late, Never, Junk };
enum class TempFolder {
    Own,        // a fresh folder of the row's
    BelowAFile, // a folder that cannot be made: a plain file is in its path
    Empty,      // the host answers ""
    Relative,   // the host answers a relative path
    // POSIX only (the row is skipped on Windows):
    OpenToOthers, // a folder of the row's that group and others may read
    Link,         // a link to a folder of the row's alone
    Gone,         // a folder that is not there: the module makes it
    // Both targets, when the tests run as root (skipped otherwise):
    OfAnotherUser, // a folder another user owns
};

struct Row {
    explicit Row(std::string rowName) : name(std::move(rowName)) {}

    Row& Limit(std::uint32_t kib) { limitKiB = kib; return *this; }
    Row& Interval(std::uint32_t ms) { intervalMs = ms; return *this; }
    Row& SendDelay(std::uint32_t ms) { sendDelayMs = ms; return *this; }
    Row& Temp(TempFolder kind) { temp = kind; return *this; }
    Row& Scan(int delayMs, ScanDoes does = ScanDoes::Nothing, std::string replacementFile = {})
    {
        scanDelayMs = delayMs;
        scanDoes = does;
        replacement = std::move(replacementFile);
        return *this;
    }
    Row& NoopAnswers(NoopReply how, int lateMs = 250) { noopReply = how; noopLateMs = lateMs; return *this; }
    Row& Script(std::vector<Step> steps) { script = std::move(steps); return *this; }
    Row& Client(Pattern expected) { client = std::move(expected); return *this; }
    Row& Server(Pattern expected) { server = std::move(expected); return *this; }
    Row& Drops() { dropped = true; return *this; }
    Row& Scans(std::vector<std::string> contents) { scans = std::move(contents); return *this; }
    Row& Errors(std::vector<int> codes) { errors = std::move(codes); return *this; }
    Row& TpxLeft(int count) { tpxLeft = count; return *this; }
    Row& HostCalls(std::vector<std::string> names) { hostCalls = std::move(names); return *this; }
    Row& Within(int ms) { timeoutMs = ms; return *this; }
    // The module's deadlines for this row, as its environment gives them.
    Row& Deadlines(std::string text) { deadlines = std::move(text); return *this; }

    std::string name;
    std::uint32_t limitKiB = 10240;
    std::uint32_t intervalMs = 60000; // no keep-alive within a row unless it asks
    std::uint32_t sendDelayMs = 0;
    TempFolder temp = TempFolder::Own;
    int scanDelayMs = 0;
    ScanDoes scanDoes = ScanDoes::Nothing;
    std::string replacement; // RewritePath: the content of the file the host names instead
    NoopReply noopReply = NoopReply::Prompt;
    int noopLateMs = 250;
    std::vector<Step> script;
    Pattern client; // everything the client receives, the greeting included
    Pattern server; // everything the server receives
    bool dropped = false; // both sides see the connection end after their bytes
    std::vector<std::string> scans; // the content of each scanned file, in order
    std::vector<int> errors;        // the host's error reports, in order
    int tpxLeft = 0;                // regular files left in the temp folder
    std::vector<std::string> hostCalls; // when given: the host entries called before the end
    int timeoutMs = 5000; // for the expected bytes after the script
    std::string deadlines;
};

// A row shows as its name in test output.
inline void PrintTo(const Row& row, std::ostream* os)
{
    *os << row.name;
}

// Runs one row and reports every difference through GoogleTest.
void RunRow(const Row& row);

} // namespace conversation
