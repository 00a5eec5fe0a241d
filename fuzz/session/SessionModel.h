// A deliberately plain model of the POP3 session, one byte at a time: the
// queue of owed answers (the greeting first), the classification of client
// lines, status lines, the dot grammar, the hold of every RETR and TOP body
// with its scan and stuffed delivery, the over-limit pass-through and the drop when
// the dialogue is out of step. Written for clarity, not speed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace sessionmodel {

enum class Kind { Line, Listing, Capabilities, Retrieve, StartTls, Refused, Auth };

// What the client gets for an STLS: the module answers it itself.
const char kStlsRefusal[] = "-ERR STLS is not available through this mail scanner\r\n";

inline char Upper(char c)
{
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

inline bool StartsNoCase(const std::string& text, const char* prefix)
{
    std::size_t i = 0;
    for (; prefix[i] != '\0'; ++i)
        if (i >= text.size() || Upper(text[i]) != prefix[i]) return false;
    return true;
}

// A client line (without its LF) to the kind of answer it gets: RETR and
// TOP are held, both being mail. cautious: blanks (space, tab, CR) before
// the keyword are skipped, any of them ends it and none counts as an
// argument, and RETR and TOP are held even without an argument.
inline Kind Classify(std::string line, bool cautious = false)
{
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.pop_back();
    if (cautious) {
        std::size_t start = 0;
        while (start < line.size() && (line[start] == ' ' || line[start] == '\t' || line[start] == '\r')) ++start;
        line.erase(0, start);
    }
    const std::size_t blank = line.find_first_of(cautious ? " \t\r" : " ");
    std::string keyword = line.substr(0, blank);
    for (char& c : keyword) c = Upper(c);
    bool argument = false;
    for (std::size_t i = blank == std::string::npos ? line.size() : blank; i < line.size(); ++i)
        if (line[i] != ' ' && (!cautious || (line[i] != '\t' && line[i] != '\r'))) argument = true;
    if (!cautious) argument = blank != std::string::npos && blank + 1 < line.size();
    if ((keyword == "RETR" || keyword == "TOP") && (argument || cautious)) return Kind::Retrieve;
    if ((keyword == "LIST" || keyword == "UIDL") && !argument) return Kind::Listing;
    if (keyword == "CAPA") return Kind::Capabilities;
    if (keyword == "STLS") return Kind::StartTls;
    if (keyword == "AUTH") return argument ? Kind::Auth : Kind::Listing;
    return Kind::Line;
}

enum class Status { Positive, Negative, Continuation, Other };

// A blank (space or tab), CR or LF.
inline bool EndsWord(const std::string& line, std::size_t at)
{
    return at < line.size() && (line[at] == ' ' || line[at] == '\t' || line[at] == '\r' || line[at] == '\n');
}

inline Status ClassifyStatus(const std::string& line)
{
    if (StartsNoCase(line, "+OK") && EndsWord(line, 3)) return Status::Positive;
    if (StartsNoCase(line, "-ERR") && EndsWord(line, 4)) return Status::Negative;
    if (!line.empty() && line[0] == '+' && EndsWord(line, 1)) return Status::Continuation;
    return Status::Other;
}

enum class Verdict { Unknown, Positive, Negative, Continuation, Other };

// What a status line is, as soon as its first bytes tell.
inline Verdict ClassifyPrefix(const std::string& line)
{
    auto word = [&line](const char* text, std::size_t length) {
        for (std::size_t i = 0; i < length; ++i) {
            if (i >= line.size()) return -1;
            if (Upper(line[i]) != text[i]) return 0;
        }
        if (length >= line.size()) return -1;
        return EndsWord(line, length) ? 1 : 0;
    };
    if (line.empty()) return Verdict::Unknown;
    if (line[0] == '+') {
        if (line.size() == 1) return Verdict::Unknown;
        if (EndsWord(line, 1)) return Verdict::Continuation;
        const int ok = word("+OK", 3);
        return ok < 0 ? Verdict::Unknown : ok ? Verdict::Positive : Verdict::Other;
    }
    const int err = word("-ERR", 4);
    return err < 0 ? Verdict::Unknown : err ? Verdict::Negative : Verdict::Other;
}

inline bool IsLoneDot(const std::string& line)
{
    return line == ".\r\n";
}

// Whether the bytes end a body line: at CR LF only.
inline bool EndsLine(const std::string& line)
{
    return line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0;
}

// Body lines end at CR LF only; the last may be incomplete.
inline std::vector<std::string> Lines(const std::string& data)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < data.size()) {
        const std::size_t crlf = data.find("\r\n", start);
        const std::size_t end = crlf == std::string::npos ? data.size() : crlf + 2;
        lines.push_back(data.substr(start, end - start));
        start = end;
    }
    return lines;
}

// What a client makes of a multi-line body: every leading dot removed, the
// termination line kept as it is and everything after it left out.
inline std::string UnstuffBody(const std::string& data)
{
    std::string out;
    for (const std::string& line : Lines(data)) {
        if (IsLoneDot(line)) return out + line;
        out += line[0] == '.' ? line.substr(1) : line;
    }
    return out;
}

inline std::string Printable(const std::string& bytes, std::size_t max = 120)
{
    std::string out;
    for (std::size_t i = 0; i < bytes.size() && i < max; ++i) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c < 32 || c >= 127) {
            const char* const hex = "0123456789abcdef";
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    if (bytes.size() > max) out += "...(" + std::to_string(bytes.size()) + " bytes)";
    return out;
}

inline std::string Stuff(const std::string& file)
{
    std::string out;
    for (const std::string& line : Lines(file)) {
        if (line[0] == '.') out += '.';
        out += line;
    }
    return out;
}

// The client's stream as pieces: bytes that must arrive exactly, and the
// bodies of over-limit messages, which must arrive the same after unstuffing.
struct Segment {
    bool overLimit = false;
    bool terminated = false;
    std::string bytes;
};

// The host's scan: gets the file's content, may give other content back.
using ScanFunction = std::function<std::string(const std::string& content)>;

class Model {
public:
    // strictStatus: the session's cautious readings: a line that is no
    // status line drops the connection whatever it answers (not only for
    // RETR and TOP), and client lines are classified cautiously (see Classify).
    Model(std::uint64_t limitBytes, bool holdFails, ScanFunction scan, bool strictStatus = false)
        : m_LimitBytes(limitBytes), m_bHoldFails(holdFails), m_bStrictStatus(strictStatus), m_Scan(std::move(scan))
    {
        m_Queue.push_back(Kind::Line); // the greeting
        m_Client.emplace_back();
    }

    // A client that takes less than it is sent: what reaches it waits
    // until the relay says it has been taken.
    void SlowClient(bool slow) { m_bSlowClient = slow; }
    // Whether the client has taken all it was sent; a QUIT waits until it has.
    void ClientPending(bool pending)
    {
        m_bClientPending = pending;
        if (!pending && !m_bDropped && !m_QuitBacklog.empty() && !RetrievalOwed()) {
            std::string waiting;
            waiting.swap(m_QuitBacklog);
            ClientBytes(waiting);
        }
    }

    void ClientBytes(const std::string& data)
    {
        for (std::size_t at = 0; at < data.size(); ++at) {
            const char c = data[at];
            if (m_bDropped || m_bAmbiguous) return;
            if (!m_QuitBacklog.empty()) {
                m_QuitBacklog += c;
                continue;
            }
            if (m_bSwallowing) {
                m_bSwallowing = c != '\n';
                continue;
            }
            if (m_ClientLine.empty()) m_LineStart = m_Server.size();
            m_Server += c;
            const Gate gate = QuitGate(c);
            if (gate == Gate::Stls && !AuthOutstanding()) {
                // Never sent: answered by the module in its turn.
                m_Server.resize(m_LineStart);
                m_ClientLine.clear();
                ResetGate();
                m_Queue.push_back(Kind::Refused);
                m_bSwallowing = c != '\n';
                AnswerRefusals();
                continue;
            }
            if (gate == Gate::Quit && RetrievalOwed()) {
                // A QUIT waits, with all after it, until every message
                // retrieved before it has been delivered.
                m_QuitBacklog = m_Server.substr(m_LineStart) + data.substr(at + 1);
                m_Server.resize(m_LineStart);
                m_ClientLine.clear();
                ResetGate();
                return;
            }
            m_ClientLine += c;
            if (c != '\n') continue;
            m_ClientLine.pop_back();
            if (m_bAuthReplyNext) {
                m_Queue.push_back(Kind::Auth);
                m_bAuthReplyNext = false;
            } else {
                m_Queue.push_back(Classify(m_ClientLine, m_bStrictStatus));
            }
            m_ClientLine.clear();
        }
    }

    // One piece as the session receives it: the limit is checked at its
    // end, so a piece that brings the termination line ends the message
    // however long it is ("more than the limit held without the
    // termination").
    void ServerBytes(const std::string& data)
    {
        for (char c : data) {
            if (m_bDropped || m_bAmbiguous) return;
            ServerByte(c);
        }
        if (!m_bDropped && !m_bAmbiguous && m_Phase == Phase::Held &&
            HeldContent() > m_LimitBytes)
            OverLimit();
    }

    // What the server owes next, for a generator of coherent answers; the
    // answer under way when one has begun.
    bool Owed(Kind& kind) const
    {
        if (m_Queue.empty()) return false;
        kind = m_Queue.front();
        return true;
    }
    bool Dropped() const { return m_bDropped; }
    // The dialogue reached a point the contract leaves open (lines queued
    // after AUTH before its continuation arrived).
    bool Ambiguous() const { return m_bAmbiguous; }
    // Inside a body (passed, held or over the limit) or a status line.
    bool InBody() const { return m_Phase != Phase::StatusLine; }
    bool InStatusLine() const { return m_Phase == Phase::StatusLine && !m_Line.empty(); }

    const std::vector<Segment>& Client() const { return m_Client; }
    // Bytes of the last exact segment the session must have sent by now
    // (the rest may wait for the end of a line).
    std::size_t Committed() const { return m_Committed; }
    const std::string& Server() const { return m_Server; }
    const std::vector<std::string>& Scans() const { return m_Scans; }
    const std::vector<int>& Errors() const { return m_Errors; }

private:
    enum class Phase { StatusLine, Body, Held, Raw };

    void Out(char c)
    {
        m_bClientPending = m_bClientPending || m_bSlowClient;
        if (m_Client.back().overLimit) {
            m_Client.emplace_back();
            m_Committed = 0;
        }
        m_Client.back().bytes += c;
    }
    void Out(const std::string& bytes)
    {
        m_bClientPending = m_bClientPending || (m_bSlowClient && !bytes.empty());
        if (m_Client.back().overLimit) {
            m_Client.emplace_back();
            m_Committed = 0;
        }
        m_Client.back().bytes += bytes;
    }
    void Commit()
    {
        if (!m_Client.back().overLimit) m_Committed = m_Client.back().bytes.size();
    }
    void Drop()
    {
        m_bDropped = true;
        m_QuitBacklog.clear();
    }
    void AnswerRefusals()
    {
        while (!m_bDropped && m_Phase == Phase::StatusLine && m_Line.empty() && !m_Queue.empty() &&
               m_Queue.front() == Kind::Refused) {
            m_Queue.pop_front();
            Out(kStlsRefusal);
            Commit();
        }
    }

    void EndAnswer()
    {
        m_Queue.pop_front();
        m_Phase = Phase::StatusLine;
        m_BodyLine.clear();
        AnswerRefusals();
        if (!m_QuitBacklog.empty() && !RetrievalOwed()) {
            std::string waiting;
            waiting.swap(m_QuitBacklog);
            ClientBytes(waiting);
        }
    }

    // While an AUTH exchange is under way a line may answer its question.
    bool AuthOutstanding() const
    {
        if (m_bAuthReplyNext) return true;
        for (Kind kind : m_Queue)
            if (kind == Kind::Auth) return true;
        return false;
    }

    bool RetrievalOwed() const
    {
        if (m_bClientPending) return true;
        for (Kind kind : m_Queue)
            if (kind == Kind::Retrieve) return true;
        return false;
    }

    // A line whose keyword, after leading blanks, is QUIT or STLS followed
    // by a blank or the line's end: told at the byte that tells.
    enum class Gate { None, Quit, Stls };
    Gate QuitGate(char c)
    {
        if (m_bGateDecided) {
            if (c == '\n') ResetGate();
            return Gate::None;
        }
        ++m_iGateSeen;
        const bool blank = c == ' ' || c == '\t';
        const bool end = c == '\r' || c == '\n';
        bool decided = false;
        Gate gate = Gate::None;
        if (blank || end) {
            if (m_GateWord == "QUIT") gate = Gate::Quit;
            else if (m_GateWord == "STLS") gate = Gate::Stls;
            decided = gate != Gate::None || !m_GateWord.empty() || end;
        } else if (m_GateWord.size() < 4 && (std::string("QUIT").compare(0, m_GateWord.size() + 1, m_GateWord + Upper(c)) == 0 ||
                                              std::string("STLS").compare(0, m_GateWord.size() + 1, m_GateWord + Upper(c)) == 0)) {
            m_GateWord += Upper(c);
        } else {
            decided = true;
        }
        if (!decided && m_iGateSeen >= 16) decided = true;
        if (decided) {
            m_bGateDecided = c != '\n';
            m_iGateSeen = 0;
            m_GateWord.clear();
        }
        return gate;
    }
    void ResetGate()
    {
        m_bGateDecided = false;
        m_iGateSeen = 0;
        m_GateWord.clear();
    }

    void ServerByte(char c)
    {
        if (m_Queue.empty()) {
            Drop(); // unsolicited
            return;
        }
        const Kind kind = m_Queue.front();
        switch (m_Phase) {
        case Phase::StatusLine:
            // Even a held answer's status line may pass before it is
            // known: it is no part of the message.
            m_Line += c;
            if (OutOfStep(kind)) {
                Drop();
                return;
            }
            Out(c);
            if (c == '\n') StatusLineEnded(kind);
            return;
        case Phase::Body:
            m_BodyLine += c;
            if (m_bCapabilities && !CapabilityShown()) {
                if (EndsLine(m_BodyLine)) m_BodyLine.clear();
                return;
            }
            if (m_bCapabilities && m_BodyLine.size() <= 5 && !m_bHeadOut) {
                m_bHeadOut = true;
                Out(m_BodyLine);
            } else {
                Out(c);
            }
            // No listing line is a status line: a body or its end is missing.
            if ((m_BodyLine.size() == 3 && StartsNoCase(m_BodyLine, "+OK")) ||
                (m_BodyLine.size() == 4 && StartsNoCase(m_BodyLine, "-ERR"))) {
                Drop();
                return;
            }
            if (!EndsLine(m_BodyLine)) return;
            m_bHeadOut = false;
            if (IsLoneDot(m_BodyLine)) EndAnswer();
            m_BodyLine.clear();
            Commit();
            return;
        case Phase::Held:
            HeldByte(c);
            return;
        case Phase::Raw:
            m_bClientPending = m_bClientPending || m_bSlowClient;
            m_Client.back().bytes += c;
            m_BodyLine += c;
            if (!EndsLine(m_BodyLine)) return;
            if (IsLoneDot(m_BodyLine)) {
                m_Client.back().terminated = true;
                EndAnswer();
                m_Client.emplace_back();
                m_Committed = 0;
            }
            m_BodyLine.clear();
            return;
        }
    }

    // A capability line is held back while it may be STLS; one that is
    // never reaches the client, up to its CR LF.
    bool CapabilityShown() const
    {
        const std::string& line = m_BodyLine;
        const std::size_t n = line.size() < 4 ? line.size() : 4;
        bool prefix = true;
        for (std::size_t i = 0; i < n; ++i) prefix = prefix && Upper(line[i]) == "STLS"[i];
        if (!prefix) return true;
        if (line.size() <= 4) return false;
        return !EndsWord(line, 4);
    }

    bool OutOfStep(Kind kind) const
    {
        const Verdict verdict = ClassifyPrefix(m_Line);
        if (kind == Kind::Retrieve) return verdict == Verdict::Other || verdict == Verdict::Continuation;
        if (!m_bStrictStatus) return false;
        return verdict == Verdict::Other || (verdict == Verdict::Continuation && kind != Kind::Auth);
    }

    void StatusLineEnded(Kind kind)
    {
        const Status status = ClassifyStatus(m_Line);
        m_Line.clear();
        switch (kind) {
        case Kind::Line:
            EndAnswer();
            break;
        case Kind::Auth:
            EndAnswer();
            if (status == Status::Continuation) {
                // The oldest line after the AUTH answers it, sent before
                // the question or after it.
                if (!m_Queue.empty())
                    m_Queue.front() = Kind::Auth;
                else
                    m_bAuthReplyNext = true;
            }
            break;
        case Kind::Listing:
        case Kind::Capabilities:
            m_bCapabilities = kind == Kind::Capabilities;
            m_bHeadOut = false;
            if (status == Status::Positive)
                m_Phase = Phase::Body;
            else
                EndAnswer();
            break;
        case Kind::StartTls:
            // The server would speak TLS now: it cannot be followed.
            if (status == Status::Positive) {
                Drop();
                return;
            }
            EndAnswer();
            break;
        case Kind::Refused:
            Drop(); // never owed by the server
            return;
        case Kind::Retrieve:
            if (status == Status::Positive) {
                Commit();
                if (m_bHoldFails) {
                    m_Errors.push_back(-8);
                    Drop();
                    return;
                }
                m_Phase = Phase::Held;
                m_Held.clear();
                m_nHeldContent = 0;
                m_BodyLine.clear();
            } else if (status == Status::Negative) {
                EndAnswer();
            } else {
                Drop();
                return;
            }
            break;
        }
        Commit();
    }

    // The limit is the content's: without the stuffing dots, and without a
    // last line that may still be the termination.
    std::uint64_t HeldContent() const
    {
        std::uint64_t content = m_nHeldContent;
        if (m_BodyLine != "." && m_BodyLine != ".\r")
            content += m_BodyLine.size() - (!m_BodyLine.empty() && m_BodyLine[0] == '.' ? 1 : 0);
        return content;
    }

    void HeldByte(char c)
    {
        m_BodyLine += c;
        if (EndsLine(m_BodyLine)) {
            if (IsLoneDot(m_BodyLine)) {
                Deliver();
                return;
            }
            m_Held += m_BodyLine;
            m_nHeldContent += m_BodyLine.size() - (m_BodyLine[0] == '.' ? 1 : 0);
            m_BodyLine.clear();
        }
    }

    // Over the limit: what is held and the rest come through as they are
    // (after unstuffing the same), with no scan.
    void OverLimit()
    {
        Segment over;
        over.overLimit = true;
        over.bytes = m_Held + m_BodyLine;
        m_Client.push_back(over);
        m_Phase = Phase::Raw;
        m_Held.clear();
        m_nHeldContent = 0;
    }

    void Deliver()
    {
        std::string file;
        for (const std::string& line : Lines(m_Held)) file += line[0] == '.' ? line.substr(1) : line;
        m_Scans.push_back(file);
        const std::string delivered = m_Scan(file);
        Out(Stuff(delivered));
        Out(delivered.empty() || EndsLine(delivered) ? ".\r\n" : "\r\n.\r\n");
        m_Held.clear();
        m_nHeldContent = 0;
        EndAnswer();
        Commit();
    }

    const std::uint64_t m_LimitBytes;
    const bool m_bHoldFails;
    const bool m_bStrictStatus;
    ScanFunction m_Scan;

    std::deque<Kind> m_Queue;
    bool m_bDropped = false;
    bool m_bAmbiguous = false;
    bool m_bSwallowing = false;
    std::string m_GateWord;
    bool m_bCapabilities = false;
    bool m_bHeadOut = false; // the current capability line's held head has gone out
    bool m_bAuthReplyNext = false;
    std::string m_ClientLine;
    // A QUIT that waits, and the gate that finds one.
    std::string m_QuitBacklog;
    bool m_bClientPending = false;
    bool m_bSlowClient = false;
    std::size_t m_LineStart = 0;
    bool m_bGateDecided = false;
    int m_iGateSeen = 0;

    Phase m_Phase = Phase::StatusLine;
    std::string m_Line;
    std::string m_BodyLine;
    std::string m_Held;
    std::uint64_t m_nHeldContent = 0;

    std::vector<Segment> m_Client;
    std::size_t m_Committed = 0;
    std::string m_Server;
    std::vector<std::string> m_Scans;
    std::vector<int> m_Errors;
};

// Where the session's client stream disagrees with the model's pieces;
// empty when it agrees. With prefixOnly the session may have sent less
// (it dropped); otherwise it must have sent every committed byte.
inline std::string CompareClient(const std::string& actual, const Model& model, bool prefixOnly)
{
    const std::vector<Segment>& segments = model.Client();
    std::size_t at = 0;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const Segment& segment = segments[i];
        const bool last = i + 1 == segments.size();
        if (!segment.overLimit) {
            const std::size_t available = actual.size() - at;
            const std::size_t compared = available < segment.bytes.size() ? available : segment.bytes.size();
            if (actual.compare(at, compared, segment.bytes, 0, compared) != 0) {
                std::size_t k = 0;
                while (actual[at + k] == segment.bytes[k]) ++k;
                const std::size_t from = k > 20 ? k - 20 : 0;
                return "client bytes differ at " + std::to_string(at + k) + ": expected \"" +
                       Printable(segment.bytes.substr(from, 60)) + "\" got \"" +
                       Printable(actual.substr(at + from, 60)) + "\"";
            }
            at += compared;
            if (compared < segment.bytes.size()) {
                if (prefixOnly) return std::string();
                if (!last || compared < model.Committed())
                    return "client bytes end early at " + std::to_string(at);
                return std::string();
            }
            continue;
        }
        // An over-limit body: up to the session's first lone dot line.
        std::size_t end = at;
        bool terminated = false;
        while (end < actual.size()) {
            const std::size_t crlf = actual.find("\r\n", end);
            const std::size_t next = crlf == std::string::npos ? actual.size() : crlf + 2;
            const std::string line = actual.substr(end, next - end);
            end = next;
            if (IsLoneDot(line)) {
                terminated = true;
                break;
            }
        }
        std::string part = actual.substr(at, end - at);
        // An unended last line may still turn out to be the termination.
        if (!terminated) part.resize(part.rfind("\r\n") == std::string::npos ? 0 : part.rfind("\r\n") + 2);
        const std::string got = UnstuffBody(part);
        const std::string want = UnstuffBody(segment.bytes);
        const std::string where = " at client offset " + std::to_string(at);
        if (terminated) {
            if (got != want) return "over-limit message differs after unstuffing" + where;
        } else {
            if (want.compare(0, got.size(), got) != 0) return "over-limit message differs after unstuffing" + where;
            if (segment.terminated && !prefixOnly) return "over-limit message not passed whole" + where;
        }
        at = end;
    }
    if (at != actual.size()) return "client got " + std::to_string(actual.size() - at) + " bytes more than expected";
    return std::string();
}

} // namespace sessionmodel
