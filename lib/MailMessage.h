// The store that holds one retrieved message: in memory while it arrives,
// then unstuffed in a temporary file for the host to scan, then read back
// byte-stuffed for delivery.
#pragma once

#include <cstdio>
#include <string>

#include "Pop3Handler/LineParser.h"
#include "lib/HostInterface.h"

// First offset of pattern in the span, or -1 when there is none (also for a
// null span or one shorter than the pattern).
int FindBytes(const char* data, int length, const char* pattern, int patternLength);

class CMailMessage {
public:
    CMailMessage();
    virtual ~CMailMessage();
    CMailMessage(const CMailMessage&) = delete;
    CMailMessage& operator=(const CMailMessage&) = delete;

    // Creates the "tpx" file in directory and a hold buffer of
    // (limitSize + 10) KiB. 0, or -1 after logging and reporting the error.
    int Prepare(const char* directory, unsigned int limitSize, HostFunctionTable* pHostTable, int protocolId);

    // Takes the next chunk of the server's answer (what follows the status
    // line). True when the hold has ended and the file is written: either
    // the termination line was found (bOverLimit false) or more than the
    // limit is held (bOverLimit true; the rest then goes to the client
    // straight from the server).
    //  pConsumed:    bytes of this chunk that belong to the message, up to
    //                and including the termination line; whatever follows
    //                is the caller's to pass on. Otherwise the whole chunk,
    //                unless a chunk of more than 4095 bytes passes the limit
    //                part way: then the bytes up to that part.
    //  pWriteFailed: true when the hold ended but the file could not be
    //                written (already logged and reported to the host); the
    //                file must then not be delivered as a complete message.
    // When the limit is passed inside a line, that incomplete last line is
    // kept in the file exactly as received and read back unchanged, so the
    // client's bytes stay exact wherever the server's chunks end.
    bool WriteToFile(const char* data, int length, bool& bOverLimit, int* pConsumed = nullptr,
                     bool* pWriteFailed = nullptr);

    // The next part of the file, byte-stuffed for the client, into output
    // (size at least 4096). Bytes placed, or -1 when the file cannot be
    // opened (logged and reported each time; the next call tries again).
    int ReadFromFile(char* output, int size, bool& bEndOfFile);

    std::string GetFileName() const;
    // The host may name another file after its scan; it is read back
    // stuffed throughout.
    void SetFileName(const char* name);
    // Ends the current message: deletes the file, frees the buffer.
    void Clear();

    // Removes one leading dot from every line that begins with two dots, in
    // place and in one pass; the first byte of data starts a line. The hold
    // does the same chunk by chunk as the message arrives.
    static void RemoveDotStuffing(char* data, int length, int& newLength);

private:
    // How far the held bytes have been read: the state at the end of the
    // last byte, where the current line begins if it begins with a dot, and
    // the last line that lost its dot (-1 none); offsets into the buffer.
    struct HoldState {
        int iLineState;
        int iDottedLineStart;
        int iUnstuffedLineStart;
    };
    // Unstuffs [r, end) into w on (in place when w <= r lies in the same
    // bytes). With
    // bTermination, a termination line stops it: w then ends the message
    // and the result is the number of bytes up to and including that line;
    // -1 otherwise.
    static int Unstuff(char* base, char*& w, const char* r, const char* end, HoldState& hold, bool bTermination);

    int AppendToFile(const char* data, int length);
    bool EndHold(int messageLength, long long rawTailOffset);
    void CloseReadFile();
    void ReportError(HostFunctionTable* pHostTable, int protocolId, int code) const;

    std::string m_strFileName;
    unsigned int m_uLimitSize;
    HostFunctionTable* m_pHostTable;
    int m_iProtocolId;
    CMailLine m_MailLine;
    bool m_bDotInserted;
    bool m_bReadOpen;
    std::FILE* m_pReadFile;
    char* m_pBufferStart;
    char* m_pBufferEnd;
    // Where the bytes kept as received begin in the file; -1 when none.
    long long m_llRawTailOffset;
    // Bytes read back so far.
    long long m_llReadOffset;
    // The read stream's buffer while it is open.
    char* m_pReadBuffer;
    // Bytes received for the current message, before unstuffing.
    long long m_llHeld;
    HoldState m_Hold;
};
