// A POP3 dialogue played twice, once straight between a scripted client and
// a scripted server and once through the module, and the two compared.
//
// The server's answer to a command depends only on the script, the command
// line and its ordinal among the commands that are not "NOOP\r\n" (every
// "NOOP\r\n" gets "+OK\r\n"), so the module's own NOOPs change nothing the
// client sees and both runs get the same answers whatever the timing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace dialogue {

using Rng = std::mt19937_64;

// How the answer to a command line is shaped.
enum class Kind {
    Single, // one status line
    Multi,  // multi-line when positive (LIST, UIDL without argument, CAPA)
    Held,   // multi-line when positive, held and scanned by the module (RETR, TOP)
    Quit,   // one status line, then the server closes
};

// Keyword case-insensitive; trailing blanks, tabs and CR do not count.
Kind Classify(const std::string& line);
// "+OK" (any case) followed by a blank, CR, LF or nothing.
bool IsPositive(const std::string& statusLine);
// The dot grammar of a multi-line body: each line that begins with "." gets
// one more (Stuff) or loses one (Unstuff). Lines end at CR LF only; a bare
// CR or LF is content.
std::string Stuff(const std::string& body);
std::string Unstuff(const std::string& stuffed);
// The message as a server sends it: one that does not end at CR LF gets one.
std::string WithLineEnd(const std::string& message);
// The message stuffed, ended and terminated: the body of a multi-line answer.
std::string MultiLineBody(const std::string& message);

struct Piece {
    std::string bytes;
    int pauseMsAfter = 0;
};

// One answer as the server writes it.
struct Answer {
    std::vector<Piece> pieces;
    bool heldMessage = false; // a positive RETR or TOP answer: `message` is what a scan must see
    std::string message;      // unstuffed body
    bool closeAfter = false;
    std::string Bytes() const;
};

// The bytes cut into pieces at random offsets, some of them inside the
// status line (its first statusLength bytes) and inside the last five bytes
// (the termination of a multi-line answer); pauses of 0-3 ms between some.
std::vector<Piece> Chop(const std::string& bytes, std::size_t statusLength, Rng& rng);
// The bytes cut at the given offsets, with the same pause after each piece.
std::vector<Piece> CutAt(const std::string& bytes, const std::vector<std::size_t>& offsets, int pauseMs);

struct ServerScript {
    Answer greeting;
    int greetingDelayMs = 0;
    int noopDelayMs = 0; // how long each "NOOP\r\n" waits for its answer
    // The answer to the ordinal-th (from 0) command line that is not "NOOP\r\n".
    std::function<Answer(int ordinal, const std::string& line)> answer;
};

struct ClientWrite {
    std::string bytes;
    bool waitForAnswers = true; // every answer owed so far has arrived before this write
    int pauseMsAfter = 0;
};

struct Settings {
    std::uint32_t intervalMs = 0; // keep-alive interval (0 = off)
    int scanDelayMs = 0;          // how long each scan takes
    std::uint32_t limitKb = 10240;
};

struct Script {
    std::string name;
    Settings settings;
    ServerScript server;
    std::vector<ClientWrite> client;
    std::string Describe() const; // settings and the client's writes, for reports
};

// What one run saw.
struct RunResult {
    std::string clientReceived;           // raw
    std::string clientCleaned;            // without the module's "Comments:  \r\n" lines
    std::vector<std::string> clientMessages; // held bodies as the client unstuffs them
    int comments = 0;
    std::string serverReceived;           // raw
    std::vector<std::string> sentMessages; // bodies of the positive held answers the server sent
    std::vector<std::string> sentCommands; // the RETR or TOP line each of them answered
    int noops = 0;                        // "NOOP\r\n" lines the server answered
    std::vector<std::string> scans;       // file contents the host scanned
    bool throughModule = false;
    std::vector<std::string> problems;    // time-outs, early closes, a relay that did not end
    long elapsedMs = 0;
};

enum class Path { Direct, Module };

// Once per test program, before the first run through the module: the
// module initialised with the scripted host, scans recorded per connection.
void PrepareModule(const std::string& tempDirectory);

// Plays the script; a run that stalls ends after timeoutMs.
RunResult Run(const Script& script, Path path, int timeoutMs);

// Empty when the second run matches the first (and each is consistent in
// itself); otherwise what differs first, with context.
std::string Compare(const RunResult& direct, const RunResult& other);

// The lines of the text without those equal to "NOOP\r\n".
std::string WithoutNoops(const std::string& text);

// Strips the module's "Comments:  \r\n" lines from what a client received
// and unstuffs the held bodies, knowing the command lines it sent.
class ClientStream {
public:
    ClientStream() { m_Kinds.push_back(Kind::Single); } // the greeting
    void Expect(Kind kind) { m_Kinds.push_back(kind); }
    void Feed(const char* data, std::size_t size);
    void Finish(); // a last line without LF
    bool AllAnswered() const { return m_nCompleted >= m_Kinds.size(); }
    std::size_t Answered() const { return m_nCompleted; }
    const std::string& Cleaned() const { return m_Cleaned; }
    const std::vector<std::string>& Messages() const { return m_Messages; }
    int Comments() const { return m_nComments; }
    bool Unexpected() const { return m_bUnexpected; }

private:
    enum class Phase { Status, HeldHead, Body };
    void Line(const std::string& line);

    std::vector<Kind> m_Kinds;
    std::size_t m_nCompleted = 0;
    Phase m_Phase = Phase::Status;
    std::string m_Partial;
    std::string m_BodyLine; // a body line up to a bare LF, waiting for its CR LF
    std::string m_Cleaned;
    std::string m_Body;
    std::vector<std::string> m_Messages;
    int m_nComments = 0;
    bool m_bUnexpected = false;
};

// Text with CR, LF, tabs and bytes outside ASCII made visible.
std::string Escape(const std::string& text);

// A seeded random dialogue (RandomDialogue.cpp).
Script RandomScript(std::uint64_t seed);

} // namespace dialogue
