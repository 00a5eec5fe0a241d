// Which answer the server is sending: the answers it still owes, in the
// order it owes them, and the status line that begins each of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The first bytes of a status line decide what it says; its end is the
// first LF, with or without CR before it.
class CStatusLine {
public:
    enum class Status : std::uint8_t {
        Unknown,      // too few bytes yet to tell
        Positive,     // "+OK"
        Negative,     // "-ERR"
        Continuation, // "+ ": the server asks the client for another line
        Other,        // neither: the session has lost step
    };

    // Bytes of data that belong to the current line: up to and including
    // its LF, or all of them.
    int Feed(const char* data, int length);
    bool Ended() const { return m_bEnded; }
    // Known as soon as the line's first few bytes are.
    Status Classify() const;
    // The line's first bytes, which the session keeps back until it knows
    // what the line says.
    const char* Head() const { return m_szHead; }
    int HeadLength() const { return m_iHeadLength; }
    // The bytes kept back have gone to the client; the rest of the line
    // follows as it comes.
    bool Released() const { return m_bReleased; }
    void Release() { m_bReleased = true; }
    void Reset();

private:
    static constexpr int kHeadSize = 5; // "-ERR" and what follows it

    char m_szHead[kHeadSize] = {};
    int m_iHeadLength = 0;
    bool m_bEnded = false;
    bool m_bReleased = false;
};

class CAnswerTracker {
public:
    enum class Kind : std::uint8_t {
        Line,       // one status line; the greeting too
        Listing,    // a status line and, when positive, listing or capability lines up to a
                    // lone dot, none of which is a status line
        Capabilities, // CAPA: a listing whose STLS line the client never sees
        Retrieve,   // RETR and TOP: the message, or its head, is held, scanned and delivered
        StartTls,   // an STLS that reached the server: a positive answer cannot be followed
        Refused,    // an STLS the module answers itself, when its turn comes
        Auth,       // AUTH with a mechanism: "+ " asks for the client's next line
        ModuleNoop, // a NOOP of the module's own: its answer never reaches the client
    };

    // The greeting is owed from the start.
    CAnswerTracker();

    // Follows the client's bytes, cut anywhere: every line that ends (at
    // LF) queues the answer its command gets. May throw std::bad_alloc.
    void FollowClient(const char* data, int length);
    // Part of a client line has gone to the server without its end.
    bool ClientLineOpen() const { return m_bLineOpen; }

    void QueueModuleNoop();
    // A client line the module answers itself, in its turn: it never went
    // to the server.
    void QueueRefusal();
    bool Empty() const { return m_Owed.Empty(); }
    std::size_t Size() const { return m_Owed.Size(); }
    Kind Head() const { return m_Owed.Front(); }
    void Pop()
    {
        if (m_Owed.Front() == Kind::Retrieve) --m_nRetrieves;
        if (m_Owed.Front() == Kind::Auth) --m_nAuths;
        m_Owed.PopFront();
    }
    // An AUTH exchange is under way: the client's next lines may answer the
    // server's questions rather than be commands.
    bool AuthOutstanding() const { return m_nAuths > 0 || m_bContinuationDue; }
    // RETR and TOP answers still owed, the one being read included.
    std::size_t RetrievesOwed() const { return m_nRetrieves; }
    // The server asked for another line ("+ "): the oldest client line
    // sent after the command answers it, whatever it says, whether it was
    // sent before the question or comes after it. Call once the question
    // has been popped.
    void ExpectClientContinuation();

private:
    static constexpr int kKeywordSize = 4; // the longest name in the command table

    Kind Classify() const;
    void EndLine();

    // The answers owed, oldest first: a few in the tracker itself, more on
    // the heap only for a client that pipelines, so that an idle session
    // allocates nothing for them.
    class OwedQueue {
    public:
        bool Empty() const { return m_nCount == 0; }
        std::size_t Size() const { return m_nCount; }
        Kind& Front() { return Data()[m_nHead]; }
        Kind Front() const { return Data()[m_nHead]; }
        // May throw std::bad_alloc.
        void PushBack(Kind kind)
        {
            if (m_nCount == Capacity()) Grow();
            Data()[(m_nHead + m_nCount) % Capacity()] = kind;
            ++m_nCount;
        }
        void PopFront()
        {
            m_nHead = (m_nHead + 1) % Capacity();
            --m_nCount;
        }

    private:
        static constexpr std::size_t kInline = 16;
        std::size_t Capacity() const { return m_More.empty() ? kInline : m_More.size(); }
        Kind* Data() { return m_More.empty() ? m_Inline : m_More.data(); }
        const Kind* Data() const { return m_More.empty() ? m_Inline : m_More.data(); }
        void Grow()
        {
            std::vector<Kind> more(Capacity() * 2);
            for (std::size_t i = 0; i < m_nCount; ++i) more[i] = Data()[(m_nHead + i) % Capacity()];
            m_More.swap(more);
            m_nHead = 0;
        }

        Kind m_Inline[kInline] = {};
        std::vector<Kind> m_More;
        std::size_t m_nHead = 0;
        std::size_t m_nCount = 0;
    };

    OwedQueue m_Owed;
    std::size_t m_nRetrieves = 0;
    std::size_t m_nAuths = 0;
    // The command line in progress: its keyword, whether an argument
    // followed it, and whether any byte of it has been seen.
    char m_szKeyword[kKeywordSize] = {};
    int m_iKeywordLength = 0;
    bool m_bKeywordTooLong = false;
    bool m_bKeywordDone = false;
    bool m_bHasArgument = false;
    bool m_bLineOpen = false;
    bool m_bContinuationDue = false;
};
