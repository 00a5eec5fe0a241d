/*
 * Recognises protocol and mail lines by their first bytes while they arrive in pieces of any size.
 * ParseLine gathers the start of the line, compares it with the table its subclass supplies, and
 * separately follows the last two bytes to notice CR LF. A CR LF in the middle of a piece goes
 * unnoticed, so the data must first be cut at line ends, which is what FindLineEnd is for. State
 * lasts from one piece to the next, so each stream needs its own parser.
 */
#include "Pop3Handler/LineParser.h"

#include <algorithm>
#include <cstring>

#include "platform/Text.h"

namespace {

// Table order decides ties.
const KeywordEntry kPop3Commands[] = {
    {"USER ", 1},   {"PASS ", 2},   {"QUIT\r\n", 3}, {"STAT\r\n", 4}, {"LIST ", 5},
    {"LIST\r\n", 13}, {"RETR ", 6}, {"DELE ", 7},    {"NOOP\r\n", 8}, {"RSET\r\n", 9},
    {"TOP ", 10},   {"UIDL ", 11},  {"UIDL\r\n", 14}, {"APOP ", 12},
};

// The space or CR LF belongs to the keyword, so a line beginning "+OKAY" matches neither form and
// keeps id 0.
const KeywordEntry kPop3Responses[] = {
    {"+OK ", 1},
    {"+OK\r\n", 1},
    {"-ERR ", 2},
    {"-ERR\r\n", 2},
};

// ".." before "." so that a stuffed line is told from any other dotted one.
const KeywordEntry kMailLines[] = {
    {"..", 1},
    {".\r\n", 2},
    {".", 3},
};

template <std::size_t N>
int TableOf(const KeywordEntry (&table)[N], const KeywordEntry*& pTable)
{
    // The array is taken by reference so that its size is deduced; a new table row needs no count
    // changed.
    pTable = table;
    return static_cast<int>(N);
}

} // namespace

CLineParser::CLineParser()
{
    Reset();
}

CLineParser::~CLineParser() = default;

void CLineParser::Reset()
{
    std::memset(m_szPrefix, 0, sizeof(m_szPrefix));
    std::memset(m_szTail, 0, sizeof(m_szTail));
    m_iMatchedId = 0;
    m_bContinued = false;
    m_iPrefixLength = 0;
    m_iTailLength = 0;
}

bool CLineParser::ParseLine(const char* data, int length, int& id)
{
    if (data == nullptr || length < 0) length = 0;

    // Once found, an id holds until the line ends. Until then each piece may complete a keyword:
    // "RE" matches nothing, but a following "TR 1" makes "RETR 1", id 6.
    if (m_iMatchedId == 0) {
        // The start of the line as far as it is known: the saved prefix and
        // the head of this piece.
        char candidate[2 * kPrefixSize];
        int candidateLength = 0;
        const int head = std::min(length, kPrefixSize);
        if (m_bContinued) {
            std::memcpy(candidate, m_szPrefix, static_cast<std::size_t>(m_iPrefixLength));
            candidateLength = m_iPrefixLength;
            // With ten bytes saved the start is complete and later bytes cannot alter it. Keywords
            // must therefore not be longer than kPrefixSize.
            if (m_iPrefixLength < kPrefixSize) {
                std::memcpy(candidate + candidateLength, data, static_cast<std::size_t>(head));
                candidateLength += head;
            }
        } else {
            if (head > 0) std::memcpy(candidate, data, static_cast<std::size_t>(head));
            candidateLength = head;
        }

        const KeywordEntry* pTable = nullptr;
        const int count = GetKeywordTable(pTable);
        for (int i = 0; i < count; ++i) {
            const int keywordLength = static_cast<int>(std::strlen(pTable[i].keyword));
            // A start still shorter than the keyword is passed over, not ruled out, and is tried
            // again with the next piece.
            if (candidateLength >= keywordLength &&
                platform::EqualIgnoreCase(candidate, keywordLength, pTable[i].keyword, keywordLength)) {
                m_iMatchedId = pTable[i].id;
                break;
            }
        }

        m_iPrefixLength = std::min(candidateLength, kPrefixSize);
        std::memcpy(m_szPrefix, candidate, static_cast<std::size_t>(m_iPrefixLength));
        m_szPrefix[m_iPrefixLength] = '\0';
    }
    // Set before the Reset below, so the caller gets the id even when this piece ends the line.
    id = m_iMatchedId;

    // The line's last two bytes so far.
    char last[kTailSize * 2];
    int lastLength = 0;
    const int take = std::min(length, kTailSize);
    // A piece of fewer than two bytes needs the saved tail. After "QUIT\r" the tail is "T\r"; a
    // lone "\n" makes "T\r\n", whose last two bytes end the line.
    if (take < kTailSize && m_bContinued) {
        std::memcpy(last, m_szTail, static_cast<std::size_t>(m_iTailLength));
        lastLength = m_iTailLength;
    }
    if (take > 0) {
        std::memcpy(last + lastLength, data + length - take, static_cast<std::size_t>(take));
        lastLength += take;
    }
    const char* pLast = last;
    if (lastLength > kTailSize) {
        pLast += lastLength - kTailSize;
        lastLength = kTailSize;
    }

    if (lastLength == kTailSize && pLast[0] == '\r' && pLast[1] == '\n') {
        Reset();
        return true;
    }
    std::memcpy(m_szTail, pLast, static_cast<std::size_t>(lastLength));
    m_szTail[lastLength] = '\0';
    m_iTailLength = lastLength;
    m_bContinued = true;
    return false;
}

CPop3Command::~CPop3Command() = default;

int CPop3Command::GetKeywordTable(const KeywordEntry*& pTable) const
{
    return TableOf(kPop3Commands, pTable);
}

CPop3Response::~CPop3Response() = default;

int CPop3Response::GetKeywordTable(const KeywordEntry*& pTable) const
{
    return TableOf(kPop3Responses, pTable);
}

CMailLine::~CMailLine() = default;

int CMailLine::GetKeywordTable(const KeywordEntry*& pTable) const
{
    return TableOf(kMailLines, pTable);
}

int FindLineEnd(const char* data, int length)
{
    if (data == nullptr || length <= 0) return -1;
    if (data[0] == '\n') return 1;

    // A CR LF counts only while its LF is not the last byte.
    const char* const end = data + length - 1;
    const char* p = data;
    while (p < end) {
        const char* cr = static_cast<const char*>(std::memchr(p, '\r', static_cast<std::size_t>(end - p)));
        if (cr == nullptr) return -1;
        // "abc\r\ndef" gives 5, but "abc\r\n" gives -1, as the line end is then the end of the
        // data.
        if (cr[1] == '\n') return cr + 2 < data + length ? static_cast<int>(cr + 2 - data) : -1;
        // A CR without LF is ordinary text, so the search goes on behind it.
        p = cr + 1;
    }
    return -1;
}
