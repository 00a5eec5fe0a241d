// A plain model of the message store, written for clarity, and a driver
// that runs the real store on the same input and names the first thing
// that differs. Shared by the unit tests and the fuzz target.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lib/MailMessage.h"
#include "platform/MemoryBlock.h"

namespace mailmodel {

// Lines end at CR LF only; the last may have no end.
inline std::vector<std::string> SplitLines(const std::string& data)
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

inline bool IsTermination(const std::string& line)
{
    return line == ".\r\n";
}

// What a server sends for a composed message, and what delivery makes of a
// file: a dot before every line that begins with one.
inline std::string Stuff(const std::string& message)
{
    std::string out;
    for (const std::string& line : SplitLines(message)) {
        if (line[0] == '.') out += '.';
        out += line;
    }
    return out;
}

// A body up to (not including) its termination line: every line that
// begins with a dot loses it.
inline std::string Unstuff(const std::string& body)
{
    std::string out;
    for (const std::string& line : SplitLines(body)) out += line[0] == '.' ? line.substr(1) : line;
    return out;
}

// The server's multi-line answer: the message stuffed, the termination line
// and whatever the server sends next.
inline std::string ServerAnswer(const std::string& message, const std::string& following = std::string())
{
    std::string composed = message;
    if (!composed.empty() && (composed.size() < 2 || composed.compare(composed.size() - 2, 2, "\r\n") != 0))
        composed += "\r\n";
    return Stuff(composed) + ".\r\n" + following;
}

// Offset of the termination line and its length, or npos.
inline std::size_t FindTermination(const std::string& server, std::size_t* length = nullptr)
{
    std::size_t start = 0;
    for (const std::string& line : SplitLines(server)) {
        if (IsTermination(line)) {
            if (length != nullptr) *length = line.size();
            return start;
        }
        start += line.size();
    }
    return std::string::npos;
}

// A conforming server doubles every dot that begins a line of the body, and
// a client then gets exactly the server's bytes.
inline bool Conforming(const std::string& body)
{
    for (const std::string& line : SplitLines(body))
        if (line[0] == '.' && line.compare(0, 2, "..") != 0 && line != "." && line != ".\r") return false;
    return true;
}

struct Outcome {
    bool ended = false;      // the hold ended with one of the chunks
    std::size_t chunk = 0;   // that chunk
    bool overLimit = false;
    int consumed = 0;        // of that chunk
    bool writeFailed = false;
    std::string file;        // what the file holds
    std::string readBack;    // what ReadFromFile gives back, all calls joined
    std::string pending;     // held back at an over-limit end: "", "." or ".\r"
};

inline Outcome Predict(const std::string& server, const std::vector<int>& chunks, unsigned limit)
{
    Outcome result;
    std::size_t terminationLength = 0;
    const std::size_t termination = FindTermination(server, &terminationLength);
    const std::uint64_t limitBytes = static_cast<std::uint64_t>(limit) * 1024;
    std::size_t before = 0;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        const std::size_t held = before + static_cast<std::size_t>(chunks[i]);
        if (termination != std::string::npos && held >= termination + terminationLength) {
            result.ended = true;
            result.chunk = i;
            result.consumed = static_cast<int>(termination + terminationLength - before);
            result.file = Unstuff(server.substr(0, termination));
            result.readBack = Stuff(result.file);
            return result;
        }
        // The limit is the content's: without the stuffing dots, and
        // without a last line that may still turn out to be the termination.
        std::string heldBytes = server.substr(0, held);
        const std::size_t crlf = heldBytes.rfind("\r\n");
        const std::string last = heldBytes.substr(crlf == std::string::npos ? 0 : crlf + 2);
        std::string pending;
        if (last == "." || last == ".\r") {
            pending = last;
            heldBytes.resize(heldBytes.size() - last.size());
        }
        if (Unstuff(heldBytes).size() > limitBytes) {
            result.pending = pending;
            result.ended = true;
            result.chunk = i;
            result.overLimit = true;
            result.consumed = chunks[i];
            result.file = Unstuff(heldBytes);
            result.readBack = Stuff(result.file);
            return result;
        }
        before = held;
    }
    return result;
}

inline bool ReadWholeFile(const std::string& path, std::string& content)
{
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    content.clear();
    char buffer[4096];
    std::size_t count;
    while ((count = std::fread(buffer, 1, sizeof(buffer), file)) > 0) content.append(buffer, count);
    std::fclose(file);
    return true;
}

// Reads the store's file back the way delivery does, in calls with room for
// size bytes. False on a broken call (negative result, more than size, no
// end of file in time).
inline bool ReadBack(CMailMessage& store, std::size_t fileSize, std::string& out, std::string& problem,
                     int size = 4608)
{
    out.clear();
    std::vector<char> buffer(static_cast<std::size_t>(size));
    const std::size_t calls = fileSize / static_cast<std::size_t>(size * 2 / 3) + 2;
    for (std::size_t call = 0; call < calls; ++call) {
        bool bEndOfFile = false;
        const int n = store.ReadFromFile(buffer.data(), size, bEndOfFile);
        if (n < 0 || n > size) {
            problem = "ReadFromFile returned " + std::to_string(n);
            return false;
        }
        out.append(buffer.data(), static_cast<std::size_t>(n));
        if (bEndOfFile) return true;
    }
    problem = "ReadFromFile never reported the end of the file";
    return false;
}

inline std::string Printable(const std::string& bytes, std::size_t max = 160)
{
    std::string out;
    for (std::size_t i = 0; i < bytes.size() && i < max; ++i) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c == '\r') out += "\\r";
        else if (c == '\n') out += "\\n";
        else if (c < 32 || c >= 127) {
            char hex[8];
            std::snprintf(hex, sizeof(hex), "\\x%02x", c);
            out += hex;
        } else out += static_cast<char>(c);
    }
    if (bytes.size() > max) out += "...";
    return out;
}

inline std::string FirstDifference(const char* what, const std::string& expected, const std::string& actual)
{
    if (expected == actual) return std::string();
    std::size_t at = 0;
    while (at < expected.size() && at < actual.size() && expected[at] == actual[at]) ++at;
    const std::size_t from = at > 20 ? at - 20 : 0;
    return std::string(what) + " differs at " + std::to_string(at) + " (sizes " + std::to_string(expected.size()) +
           "/" + std::to_string(actual.size()) + "): expected \"" + Printable(expected.substr(from, 60)) +
           "\" got \"" + Printable(actual.substr(from, 60)) + "\"";
}

// Runs one answer body through a prepared-per-call store in directory and
// compares everything with the model: the end of the hold, the consumed
// count, the file, the read-back bytes, the pending bytes, and what the
// client ends up with: read-back, then the store's termination line for a
// complete message, or the pending bytes and the rest straight from the
// server up to the end a copy of the store's decoder finds. For a
// conforming server that is exactly the server's bytes; otherwise the same
// message after unstuffing. Empty when all agree. received: every chunk is
// placed where ReceiveRoom says, as a receive would place it, and the bytes
// behind the end of the hold must then be there still, in the block the
// store hands over.
inline std::string CheckStore(CMailMessage& store, const std::string& directory, const std::string& server,
                              const std::vector<int>& chunks, unsigned limit, int readSize = 4608,
                              bool received = false)
{
    if (store.Prepare(directory.c_str(), limit, nullptr, 1) != 0) return "Prepare failed";
    // The pieces as the store was given them: received, a chunk may take
    // several, and the model must see the same ones (where the limit is
    // crossed decides what is held).
    std::vector<int> fed;

    Outcome actual;
    std::size_t offset = 0;
    platform::MemoryBlock kept;
    for (std::size_t i = 0; i < chunks.size() && !actual.ended; ++i) {
        bool bOverLimit = true;
        int consumed = -1;
        bool writeFailed = true;
        const char* piece = server.data() + offset;
        // Received, a chunk arrives in as many receives as the rooms take:
        // [from, from + length) of it is the piece that was last written.
        char* room = nullptr;
        int from = 0;
        int length = chunks[i];
        if (received) {
            for (;;) {
                int size = -1;
                room = store.ReceiveRoom(&size);
                // Receives stay large: a quarter of the first block at least,
                // of the large block once the message has outgrown the first.
                const int least = offset + static_cast<std::size_t>(from) > 32 * 1024 ? 64 * 1024 : 4 * 1024;
                if (room == nullptr || size < least)
                    return "chunk " + std::to_string(i) + ": room for " + std::to_string(size) + " bytes";
                length = std::min(size, chunks[i] - from);
                std::memcpy(room, piece + from, static_cast<std::size_t>(length));
                fed.push_back(length);
                actual.ended = store.WriteToFile(room, length, bOverLimit, &consumed, &writeFailed);
                if (actual.ended || from + length == chunks[i]) break;
                if (bOverLimit || consumed != length || writeFailed)
                    return "chunk " + std::to_string(i) + " piece at " + std::to_string(from) +
                           " held with overLimit/consumed/writeFailed " + std::to_string(bOverLimit) + "/" +
                           std::to_string(consumed) + "/" + std::to_string(writeFailed);
                from += length;
            }
        } else {
            fed.push_back(chunks[i]);
            actual.ended = store.WriteToFile(piece, chunks[i], bOverLimit, &consumed, &writeFailed);
        }
        if (actual.ended) {
            actual.chunk = fed.size() - 1;
            actual.overLimit = bOverLimit;
            actual.consumed = consumed;
            actual.writeFailed = writeFailed;
            kept = store.TakeBlock();
            const bool behind = received && consumed < length;
            if (static_cast<bool>(kept) != behind) return "block handed over: " + std::to_string(bool(kept));
            if (behind && std::memcmp(room + consumed,
                                      server.data() + offset + static_cast<std::size_t>(from + consumed),
                                      static_cast<std::size_t>(length - consumed)) != 0)
                return "the bytes behind the end changed";
            if (store.TakeBlock()) return "block handed over twice";
        } else if (bOverLimit || from + consumed != chunks[i] || writeFailed) {
            return "chunk " + std::to_string(i) + " held with overLimit/consumed/writeFailed " +
                   std::to_string(bOverLimit) + "/" + std::to_string(consumed) + "/" + std::to_string(writeFailed);
        }
        offset += static_cast<std::size_t>(chunks[i]);
    }

    const Outcome expected = Predict(server, fed, limit);
    std::string problem;
    if (actual.ended != expected.ended) problem = "hold ended " + std::to_string(actual.ended);
    else if (!actual.ended) problem.clear();
    else if (actual.chunk != expected.chunk) problem = "ended with chunk " + std::to_string(actual.chunk) +
                                                       ", expected " + std::to_string(expected.chunk);
    else if (actual.overLimit != expected.overLimit) problem = "overLimit " + std::to_string(actual.overLimit);
    else if (actual.consumed != expected.consumed)
        problem = "consumed " + std::to_string(actual.consumed) + ", expected " + std::to_string(expected.consumed);
    else if (actual.writeFailed) problem = "write failed";

    if (problem.empty() && actual.ended) {
        const char* pendingBytes = nullptr;
        const int pending = store.Decoder().Pending(&pendingBytes);
        actual.pending.assign(pendingBytes, static_cast<std::size_t>(pending));
        if (actual.overLimit) problem = FirstDifference("pending", expected.pending, actual.pending);
        else if (!store.Decoder().Ended()) problem = "decoder not ended";
        if (problem.empty() && !ReadWholeFile(store.GetFileName(), actual.file)) problem = "file missing";
        if (problem.empty()) problem = FirstDifference("file", expected.file, actual.file);
        if (problem.empty()) ReadBack(store, actual.file.size(), actual.readBack, problem, readSize);
        if (problem.empty()) problem = FirstDifference("read-back", expected.readBack, actual.readBack);
        if (problem.empty()) {
            std::size_t sent = 0;
            for (std::size_t i = 0; i < actual.chunk; ++i) sent += static_cast<std::size_t>(fed[i]);
            sent += static_cast<std::size_t>(actual.consumed);
            std::string client = actual.readBack;
            std::size_t bodyEnd = sent; // the end of the answer in the server's bytes
            if (actual.overLimit) {
                client += actual.pending;
                CDotDecoder rest = store.Decoder();
                const CDotDecoder::Result r =
                    rest.Feed(server.data() + sent, static_cast<int>(server.size() - sent), nullptr);
                bodyEnd = sent + static_cast<std::size_t>(r.consumed);
                client += server.substr(sent, bodyEnd - sent);
            } else {
                char line[8] = {};
                client.append(line, static_cast<std::size_t>(store.GetTerminationLine(line)));
            }
            // The model's client: the file stuffed line by line, then the
            // termination, or the pending bytes and the rest of the body as
            // the server sent it.
            std::size_t terminationLength = 0;
            const std::size_t termination = FindTermination(server, &terminationLength);
            const std::size_t expectedEnd =
                termination == std::string::npos ? server.size() : termination + terminationLength;
            std::string model = Stuff(expected.file);
            model += actual.overLimit ? expected.pending + server.substr(sent, expectedEnd - sent) : ".\r\n";
            const std::string body = server.substr(0, std::min(termination, server.size()));
            if (bodyEnd != expectedEnd) problem = "answer ends at " + std::to_string(bodyEnd);
            if (problem.empty()) problem = FirstDifference("client bytes", model, client);
            if (problem.empty() && Conforming(body) && (actual.overLimit || terminationLength == 3))
                problem = FirstDifference("client bytes of a conforming server", server.substr(0, bodyEnd), client);
        }
    }
    store.Clear();
    return problem;
}

// Chunk sizes of at most 64 KiB (what one receive gives) that cover the
// data, with boundaries at the given offsets.
inline std::vector<int> ChunksAt(std::size_t total, std::vector<std::size_t> cuts)
{
    cuts.push_back(total);
    std::vector<int> chunks;
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
        if (cut > total) cut = total;
        while (cut > from) {
            const std::size_t size = std::min<std::size_t>(cut - from, 65536);
            chunks.push_back(static_cast<int>(size));
            from += size;
        }
    }
    return chunks;
}

} // namespace mailmodel
