// Keyword-table line parsers: they classify the line a received piece
// belongs to by the keyword it begins with and tell when that line ends,
// carrying only a short prefix and the last two bytes from piece to piece.
#pragma once

// One row of a keyword table. Id 0 is reserved for a line without keyword.
struct KeywordEntry {
    const char* keyword;
    int id;
};

class CLineParser {
public:
    CLineParser();
    virtual ~CLineParser();

    // The subclass's table through pTable; returns its number of entries.
    virtual int GetKeywordTable(const KeywordEntry*& pTable) const = 0;

    // Feeds the next piece of the current line. id receives the id of the
    // line (0 while no keyword has matched). True when the piece ends the
    // line with CR LF; the parser is then back in its initial state. Only
    // the start of the line and the piece's last two bytes are looked at.
    bool ParseLine(const char* data, int length, int& id);

    // Back to the initial state: at the start of a line, nothing kept.
    void Reset();
    // True in the initial state, when no piece of the current line has been seen.
    bool AtLineStart() const { return !m_bContinued; }

private:
    static constexpr int kPrefixSize = 10;
    static constexpr int kTailSize = 2;

    // Counted, so that a NUL or CR inside a line cannot pass for its end.
    char m_szPrefix[kPrefixSize + 1];
    char m_szTail[kTailSize + 1];
    int m_iMatchedId;
    bool m_bContinued;
    int m_iPrefixLength;
    int m_iTailLength;
};

// Commands of the mail client.
class CPop3Command : public CLineParser {
public:
    ~CPop3Command() override;
    int GetKeywordTable(const KeywordEntry*& pTable) const override;
};

// Status lines of the POP3 server: 1 positive, 2 negative.
class CPop3Response : public CLineParser {
public:
    ~CPop3Response() override;
    int GetKeywordTable(const KeywordEntry*& pTable) const override;
};

// Mail lines that begin with a dot: 1 two dots, 2 the termination line,
// 3 any other line with a leading dot.
class CMailLine : public CLineParser {
public:
    ~CMailLine() override;
    int GetKeywordTable(const KeywordEntry*& pTable) const override;
};

// Length of the first piece of data: 1 when it begins with LF (the end of a
// CR LF split between chunks), else just past the first CR LF whose LF is
// not the last byte, else -1 (callers then take the whole length).
int FindLineEnd(const char* data, int length);
