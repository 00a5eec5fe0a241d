#include "Pop3Handler/AnswerTracker.h"

#include <cstring>

namespace {

char AsciiUpper(char c)
{
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r';
}

bool EndsWord(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

} // namespace

// ---------------------------------------------------------------------------
// Status lines

int CStatusLine::Feed(const char* data, int length)
{
    if (m_bEnded || length <= 0) return 0;
    const void* lf = std::memchr(data, '\n', static_cast<std::size_t>(length));
    const int piece = lf ? static_cast<int>(static_cast<const char*>(lf) - data) + 1 : length;
    for (int i = 0; i < piece && m_iHeadLength < kHeadSize; ++i) m_szHead[m_iHeadLength++] = data[i];
    m_bEnded = lf != nullptr;
    return piece;
}

CStatusLine::Status CStatusLine::Classify() const
{
    // Compared with what the line must begin with, one byte at a time, so
    // that a verdict comes as soon as the bytes allow one.
    auto matches = [this](const char* word, int length) {
        for (int i = 0; i < length; ++i) {
            if (i >= m_iHeadLength) return m_bEnded ? 0 : -1;
            if (AsciiUpper(m_szHead[i]) != word[i]) return 0;
        }
        if (length >= m_iHeadLength) return m_bEnded ? 1 : -1; // the line ended right after the word
        return EndsWord(m_szHead[length]) ? 1 : 0;
    };
    if (m_iHeadLength == 0) return m_bEnded ? Status::Other : Status::Unknown;
    if (m_szHead[0] == '+') {
        if (m_iHeadLength == 1) return m_bEnded ? Status::Continuation : Status::Unknown;
        if (EndsWord(m_szHead[1])) return Status::Continuation;
        const int ok = matches("+OK", 3);
        return ok < 0 ? Status::Unknown : ok ? Status::Positive : Status::Other;
    }
    const int err = matches("-ERR", 4);
    return err < 0 ? Status::Unknown : err ? Status::Negative : Status::Other;
}

void CStatusLine::Reset()
{
    m_iHeadLength = 0;
    m_bEnded = false;
    m_bReleased = false;
}

// ---------------------------------------------------------------------------
// The answers owed

CAnswerTracker::CAnswerTracker()
{
    m_Owed.PushBack(Kind::Line);
}

void CAnswerTracker::QueueModuleNoop()
{
    m_Owed.PushBack(Kind::ModuleNoop);
}

void CAnswerTracker::QueueRefusal()
{
    m_Owed.PushBack(Kind::Refused);
}

// Only the keyword and whether an argument follows it matter, so a line
// is followed a byte at a time and never kept.
void CAnswerTracker::FollowClient(const char* data, int length)
{
    for (int i = 0; i < length; ++i) {
        const char c = data[i];
        if (c == '\n') {
            EndLine();
            continue;
        }
        m_bLineOpen = true;
        if (!m_bKeywordDone) {
            if (IsBlank(c)) {
                // Blanks before the keyword are skipped: a lenient server
                // may take " RETR 1" for RETR.
                if (m_iKeywordLength > 0 || m_bKeywordTooLong) m_bKeywordDone = true;
            } else if (m_iKeywordLength < kKeywordSize) {
                m_szKeyword[m_iKeywordLength++] = AsciiUpper(c);
            } else {
                m_bKeywordTooLong = true;
            }
        } else if (!IsBlank(c)) {
            m_bHasArgument = true;
        }
    }
}

void CAnswerTracker::ExpectClientContinuation()
{
    // A client that pipelines its response has sent it already: the line
    // was taken for a command of its own when it ended.
    if (m_Owed.Empty()) {
        m_bContinuationDue = true;
        return;
    }
    if (m_Owed.Front() == Kind::Retrieve) --m_nRetrieves;
    if (m_Owed.Front() != Kind::Auth) ++m_nAuths;
    m_Owed.Front() = Kind::Auth;
}

void CAnswerTracker::EndLine()
{
    const Kind kind = m_bContinuationDue ? Kind::Auth : Classify();
    m_bContinuationDue = false;
    m_Owed.PushBack(kind);
    if (kind == Kind::Retrieve) ++m_nRetrieves;
    if (kind == Kind::Auth) ++m_nAuths;
    m_iKeywordLength = 0;
    m_bKeywordTooLong = false;
    m_bKeywordDone = false;
    m_bHasArgument = false;
    m_bLineOpen = false;
}

namespace {

using Kind = CAnswerTracker::Kind;

// The commands the session knows and the answer each gets, after a keyword
// with an argument and after one without; any other line gets one status
// line. Adding a command is one row.
struct CommandRow {
    const char* name;
    Kind withArgument;
    Kind withoutArgument;
};

// Any RETR or TOP is held, with an argument or without: a line in doubt is
// taken for what holds more, and the head of a message is mail as much as
// the whole of it.
constexpr CommandRow kCommands[] = {
    {"USER", Kind::Line, Kind::Line},
    {"PASS", Kind::Line, Kind::Line},
    {"QUIT", Kind::Line, Kind::Line},
    {"STAT", Kind::Line, Kind::Line},
    {"LIST", Kind::Line, Kind::Listing},
    {"RETR", Kind::Retrieve, Kind::Retrieve},
    {"DELE", Kind::Line, Kind::Line},
    {"NOOP", Kind::Line, Kind::Line},
    {"RSET", Kind::Line, Kind::Line},
    {"TOP", Kind::Retrieve, Kind::Retrieve},
    {"UIDL", Kind::Line, Kind::Listing},
    {"APOP", Kind::Line, Kind::Line},
    {"CAPA", Kind::Capabilities, Kind::Capabilities},
    {"STLS", Kind::StartTls, Kind::StartTls},
    {"AUTH", Kind::Auth, Kind::Listing},
};

constexpr int LongestName()
{
    int longest = 0;
    for (const CommandRow& row : kCommands) {
        int length = 0;
        while (row.name[length] != '\0') ++length;
        if (length > longest) longest = length;
    }
    return longest;
}

} // namespace

CAnswerTracker::Kind CAnswerTracker::Classify() const
{
    // A keyword longer than any name is no command of the table.
    static_assert(kKeywordSize == LongestName(), "the keyword buffer fits the longest name");
    if (m_bKeywordTooLong) return Kind::Line;
    for (const CommandRow& row : kCommands) {
        if (std::strlen(row.name) == static_cast<std::size_t>(m_iKeywordLength) &&
            std::memcmp(m_szKeyword, row.name, static_cast<std::size_t>(m_iKeywordLength)) == 0)
            return m_bHasArgument ? row.withArgument : row.withoutArgument;
    }
    return Kind::Line;
}
