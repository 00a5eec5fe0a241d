// The dot grammar of multi-line answers, resumable over pieces of any size.
// Lines end at CR LF only: a bare CR or LF is content, so a body that holds
// "\n.\r\n" is not cut there. A line that begins with a dot loses it, unless
// the line is a lone dot (".\r\n"): that ends the answer. One implementation
// for the store, the pass-through of multi-line answers and delivery, so
// that all of them agree on where an answer ends.
#pragma once

class CDotDecoder {
public:
    struct Result {
        int consumed;  // input bytes taken: up to and including the termination line when ended
        int produced;  // bytes written to out (0 when out is null)
        bool ended;    // the termination line was found
    };
    // Takes the next piece of a body. With out the unstuffed bytes are
    // written there; with out null the end is only looked for. out has room
    // for length + 1 bytes: a CR held back at the end of the previous piece
    // (".\r", see Pending) comes out in front when the line turns out to be
    // no termination. In the same buffer, out may be data - LeadBytes() or
    // anywhere before it: unstuffing in place never overtakes its input.
    // After ended, nothing more is taken until Reset.
    Result Feed(const char* data, int length, char* out);
    // At the start of a body (a line start).
    void Reset();
    bool Ended() const;
    bool AtLineStart() const;
    // Bytes taken but not written out yet because they may begin the
    // termination line: "" (0), "." (1) or ".\r" (2). *bytes points to them.
    int Pending(const char** bytes) const;
    // What the next Feed may write before it takes a byte: the CR held back
    // after a line's first dot (1), otherwise nothing (0).
    int LeadBytes() const;

private:
    // kInLineCR: inside a line, right after a CR (a LF next ends the line).
    enum State { kLineStart, kInLine, kInLineCR, kDot, kDotCR, kEnded };
    State m_State = kLineStart;
};

class CDotEncoder {
public:
    // Writes data byte-stuffed to out, which has room for length * 3 / 2 + 2 bytes; returns bytes written.
    // (At most length + (length + 1) / 2: one dot per line of two bytes.)
    // out may also begin before data in the same buffer, as long as data
    // starts at least as many bytes after out as dots are put in.
    int Feed(const char* data, int length, char* out);
    void Reset();
    bool AtLineStart() const;
    // The termination line into out (room for 5): ".\r\n", preceded by "\r\n"
    // when the data so far did not end at a line end. Returns its length.
    int Finish(char* out) const;

private:
    bool m_bLineStart = true;
    bool m_bAfterCR = false; // the last byte was a CR
};
