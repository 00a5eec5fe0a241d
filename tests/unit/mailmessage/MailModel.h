// A plain model of the message store, written for clarity, and a driver
// that runs the real store on the same input and names the first thing
// that differs. Shared by the unit tests and the fuzz target.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "lib/MailMessage.h"

namespace mailmodel {

// Lines begin at the start and after every CR LF.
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

// What a server sends for a composed message: a dot before every line that
// begins with one.
inline std::string Stuff(const std::string& message)
{
    std::string out;
    for (const std::string& line : SplitLines(message)) {
        if (line[0] == '.') out += '.';
        out += line;
    }
    return out;
}

inline std::string Unstuff(const std::string& data)
{
    std::string out;
    for (const std::string& line : SplitLines(data))
        out += line.compare(0, 2, "..") == 0 ? line.substr(1) : line;
    return out;
}

// The server's multi-line answer: the message stuffed, the termination line
// and whatever the server sends next.
inline std::string ServerAnswer(const std::string& message, const std::string& following = std::string())
{
    std::string composed = message;
    if (!composed.empty() && composed.compare(composed.size() - std::min<std::size_t>(2, composed.size()),
                                              std::string::npos, "\r\n") != 0)
        composed += "\r\n";
    return Stuff(composed) + ".\r\n" + following;
}

// Offset of the termination line, or npos.
inline std::size_t FindTermination(const std::string& server)
{
    std::size_t start = 0;
    while (start < server.size()) {
        if (server.compare(start, 3, ".\r\n") == 0) return start;
        const std::size_t crlf = server.find("\r\n", start);
        if (crlf == std::string::npos) break;
        start = crlf + 2;
    }
    return std::string::npos;
}

struct Outcome {
    bool ended = false;      // the hold ended with one of the chunks
    std::size_t chunk = 0;   // that chunk
    bool overLimit = false;
    int consumed = 0;        // of that chunk
    bool writeFailed = false;
    std::string file;        // what the file holds
    std::string readBack;    // what ReadFromFile gives back, all calls joined
};

inline Outcome Predict(const std::string& server, const std::vector<int>& chunks, unsigned limit)
{
    Outcome result;
    const std::size_t termination = FindTermination(server);
    const std::uint64_t limitBytes = static_cast<std::uint64_t>(limit) * 1024;
    std::size_t before = 0;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        const std::size_t held = before + static_cast<std::size_t>(chunks[i]);
        if (termination != std::string::npos && held >= termination + 3) {
            result.ended = true;
            result.chunk = i;
            result.consumed = static_cast<int>(termination + 3 - before);
            result.readBack = server.substr(0, termination);
            result.file = Unstuff(result.readBack);
            return result;
        }
        if (held > limitBytes) {
            // Complete lines unstuffed, the incomplete last one as received.
            const std::string heldBytes = server.substr(0, held);
            const std::size_t crlf = heldBytes.rfind("\r\n");
            const std::size_t lineStart = crlf == std::string::npos ? 0 : crlf + 2;
            result.ended = true;
            result.chunk = i;
            result.overLimit = true;
            result.consumed = chunks[i];
            result.readBack = heldBytes;
            result.file = Unstuff(heldBytes.substr(0, lineStart)) + heldBytes.substr(lineStart);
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

// Reads the store's file back the way delivery does. False on a broken
// call (negative result, more than 4096 bytes, no end of file in time).
inline bool ReadBack(CMailMessage& store, std::size_t fileSize, std::string& out, std::string& problem)
{
    out.clear();
    std::vector<char> buffer(4096);
    const std::size_t calls = fileSize / 3072 + 2;
    for (std::size_t call = 0; call < calls; ++call) {
        bool bEndOfFile = false;
        const int n = store.ReadFromFile(buffer.data(), static_cast<int>(buffer.size()), bEndOfFile);
        if (n < 0 || n > 4096) {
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

// Runs one message through a prepared-per-call store in directory and
// compares everything with the model: the end of the hold, the consumed
// count, the file, the read-back bytes, and what the client ends up with
// (read-back, the session's termination line for a complete message, then
// the rest straight from the server), which must be the server's bytes.
// Empty when all agree.
inline std::string CheckStore(CMailMessage& store, const std::string& directory, const std::string& server,
                              const std::vector<int>& chunks, unsigned limit)
{
    const Outcome expected = Predict(server, chunks, limit);
    if (store.Prepare(directory.c_str(), limit, nullptr, 1) != 0) return "Prepare failed";

    Outcome actual;
    std::size_t offset = 0;
    for (std::size_t i = 0; i < chunks.size() && !actual.ended; ++i) {
        bool bOverLimit = true;
        int consumed = -1;
        bool writeFailed = true;
        actual.ended = store.WriteToFile(server.data() + offset, chunks[i], bOverLimit, &consumed, &writeFailed);
        if (actual.ended) {
            actual.chunk = i;
            actual.overLimit = bOverLimit;
            actual.consumed = consumed;
            actual.writeFailed = writeFailed;
        } else if (bOverLimit || consumed != chunks[i] || writeFailed) {
            return "chunk " + std::to_string(i) + " held with overLimit/consumed/writeFailed " +
                   std::to_string(bOverLimit) + "/" + std::to_string(consumed) + "/" + std::to_string(writeFailed);
        }
        offset += static_cast<std::size_t>(chunks[i]);
    }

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
        if (!ReadWholeFile(store.GetFileName(), actual.file)) problem = "file missing";
        if (problem.empty()) problem = FirstDifference("file", expected.file, actual.file);
        if (problem.empty()) ReadBack(store, actual.file.size(), actual.readBack, problem);
        if (problem.empty()) problem = FirstDifference("read-back", expected.readBack, actual.readBack);
        if (problem.empty()) {
            std::size_t sent = 0;
            for (std::size_t i = 0; i < actual.chunk; ++i) sent += static_cast<std::size_t>(chunks[i]);
            sent += static_cast<std::size_t>(actual.consumed);
            const std::string client = actual.readBack + (actual.overLimit ? "" : ".\r\n") + server.substr(sent);
            problem = FirstDifference("client bytes", server, client);
        }
    }
    store.Clear();
    return problem;
}

// Chunk sizes of at most 4095 that cover the data, with boundaries at the
// given offsets.
inline std::vector<int> ChunksAt(std::size_t total, std::vector<std::size_t> cuts)
{
    cuts.push_back(total);
    std::vector<int> chunks;
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
        if (cut > total) cut = total;
        while (cut > from) {
            const std::size_t size = std::min<std::size_t>(cut - from, 4095);
            chunks.push_back(static_cast<int>(size));
            from += size;
        }
    }
    return chunks;
}

} // namespace mailmodel
