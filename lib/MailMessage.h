// The store that holds one retrieved message: unstuffed into a temporary
// file as it arrives, for the host to scan, then read back byte-stuffed for
// delivery.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "lib/DotStream.h"
#include "lib/HostInterface.h"
#include "platform/MemoryBlock.h"

class CMailMessage {
public:
    CMailMessage();
    virtual ~CMailMessage();
    CMailMessage(const CMailMessage&) = delete;
    CMailMessage& operator=(const CMailMessage&) = delete;

    // Creates the "tpx" file in directory (an absolute path) and opens it
    // for the hold. 0, or -1 after logging and reporting the error.
    int Prepare(const char* directory, unsigned int limitSize, HostFunctionTable* pHostTable, int protocolId);

    // Takes the next raw piece of the answer's body (what follows the status
    // line; any size, cut anywhere), unstuffs it and appends it to the file.
    // True when the hold has ended, the file then flushed and closed: either
    // the termination line was found (bOverLimit false; *pConsumed the bytes
    // up to and including it, what follows is the caller's), or without one
    // in this piece more than limitSize KiB of body have been taken in all
    // (bOverLimit true; the whole piece is in the file, the rest goes to the
    // client straight from the server, after Decoder().Pending()).
    // False while still holding (*pConsumed = length).
    //  pWriteFailed: on true, the file could not be written whole (already
    //                logged and reported); it must not be delivered as a
    //                complete message.
    // data may be the room ReceiveRoom gave: the piece is then unstuffed
    // where it is, and when the hold ends inside it, the hold's block stays
    // for the bytes behind the end (see TakeBlock).
    bool WriteToFile(const char* data, int length, bool& bOverLimit, int* pConsumed = nullptr,
                     bool* pWriteFailed = nullptr);

    // Room in the hold's block for the next raw piece, so that it can be
    // received there and needs no block of its own: *pRoom bytes, at least
    // a quarter of the block. Null (and 0) when nothing is held.
    char* ReceiveRoom(int* pRoom);
    // After a hold that ended inside a piece placed at ReceiveRoom: the
    // block the bytes behind the end are in, now the caller's. Empty
    // otherwise. (Prepare and Clear give it back when nobody took it.)
    platform::MemoryBlock TakeBlock();

    // Where the body's grammar stands after the last WriteToFile.
    const CDotDecoder& Decoder() const { return m_Decoder; }

    // The next part of the file, byte-stuffed, into output: reads at most
    // size * 2 / 3 bytes, so the result always fits. Bytes placed (>= 0), -1
    // when the file cannot be opened (the caller may try again), -2 on a
    // read error (never the end of the file). The bytes are read straight
    // into the output and stuffed there, so no other buffer is needed; reads
    // of 64 KiB and more bypass the stream's own buffer.
    int ReadFromFile(char* output, int size, bool& bEndOfFile);
    // The termination line after the bytes read back (room for 5): ".\r\n",
    // or "\r\n.\r\n" when the file did not end at a line end. Its length.
    int GetTerminationLine(char* out) const;

    std::string GetFileName() const;
    // The host may name another file after its scan; it is read back
    // stuffed throughout, from its start. (Named during the hold, the rest
    // of the hold is appended to it; it is never created.)
    void SetFileName(const char* name);
    // Ends the current message: closes and deletes the file. A file that
    // cannot be deleted is logged and reported (kErrorTempFile); one that
    // is gone already is not.
    void Clear();

private:
    struct FileCloser {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };
    using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

    bool OpenHoldFile();
    static bool HoldingFolder(const std::string& folder);
    void FlushHold();
    bool EndHold(bool keepBlock);
    int HoldSize() const;
    char* ReceiveRoomStart() const;
    int ReceiveRoomSize() const;
    void CloseReadFile();
    void WriteFailed(int code);
    void ReportError(int code) const;

    std::string m_strFileName;
    unsigned int m_uLimitSize;
    HostFunctionTable* m_pHostTable;
    int m_iProtocolId;

    // The hold: unstuffed bytes gather in the block and go to the file in
    // blocks; the stream itself is unbuffered. The block is the system's,
    // so that it leaves the process with the hold.
    FilePtr m_pWriteFile;
    platform::MemoryBlock m_WriteBlock;
    int m_iWriteFill;
    // The block outlived the hold for bytes behind its end.
    bool m_bBlockKept;
    bool m_bHolding;
    bool m_bWriteFailed;
    // Content held of the current message: unstuffed, without its
    // termination line, as the limit counts it.
    unsigned long long m_ullHeld;
    CDotDecoder m_Decoder;

    // Reading back. The stream's buffer outlives the stream.
    std::unique_ptr<char[]> m_pReadBuffer;
    FilePtr m_pReadFile;
    bool m_bReadStreamSet;
    CDotEncoder m_Encoder;
    bool m_bReadDone;
    bool m_bReadErrorReported;
};
