// The three line parsers and FindLineEnd fed random pieces, against a model
// that looks at the whole line seen so far.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "Pop3Handler/LineParser.h"
#include "fuzz/FuzzCheck.h"
#include "platform/Text.h"

namespace {

const char* const kTokens[] = {
    "\r\n", "\r", "\n", " ", ".", "..", ".\r\n", "USER ", "PASS ", "QUIT", "STAT", "LIST", "RETR ", "retr",
    "DELE ", "NOOP", "RSET", "TOP ", "UIDL", "APOP ", "+OK", "+ok ", "-ERR", "\xff", "\xe4", "1",
};

int ModelFindLineEnd(const char* data, std::size_t size)
{
    if (size == 0) return -1;
    if (data[0] == '\n') return 1;
    for (std::size_t i = 0; i + 2 < size; ++i)
        if (data[i] == '\r' && data[i + 1] == '\n') return static_cast<int>(i + 2);
    return -1;
}

// Keeps the whole line; the first table entry that the line's start
// matches decides, and a decision stays for the rest of the line.
struct LineModel {
    explicit LineModel(const CLineParser& parser) { count = parser.GetKeywordTable(table); }

    bool Feed(const std::string& piece, int& id)
    {
        line += piece;
        if (matched == 0) {
            for (int i = 0; i < count; ++i) {
                const int length = static_cast<int>(std::strlen(table[i].keyword));
                if (static_cast<int>(line.size()) >= length &&
                    platform::EqualIgnoreCase(line.data(), length, table[i].keyword, length)) {
                    matched = table[i].id;
                    break;
                }
            }
        }
        id = matched;
        if (line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0) {
            line.clear();
            matched = 0;
            return true;
        }
        return false;
    }

    const KeywordEntry* table = nullptr;
    int count = 0;
    std::string line;
    int matched = 0;
};

std::unique_ptr<CLineParser> MakeParser(int which)
{
    switch (which) {
    case 0: return std::make_unique<CPop3Command>();
    case 1: return std::make_unique<CPop3Response>();
    default: return std::make_unique<CMailLine>();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2) return 0;
    const int which = data[0] % 3;
    const bool cutAtLineEnds = (data[0] & 4) != 0;
    std::mt19937 random(data[1]);
    std::uniform_int_distribution<int> pieceLength(0, 1 + (data[1] % 16));
    const std::string stream = fuzzing::Decode(data + 2, size - 2, kTokens);

    std::unique_ptr<CLineParser> parser = MakeParser(which);
    LineModel model(*parser);
    std::size_t at = 0;
    while (at < stream.size()) {
        const char* const rest = stream.data() + at;
        const std::size_t restSize = stream.size() - at;
        // Cut at line ends, the search covers all the rest; else a window,
        // so that a long line does not make each piece cost its length.
        const std::size_t span = cutAtLineEnds ? restSize : std::min<std::size_t>(restSize, 64);
        const int lineEnd = FindLineEnd(rest, static_cast<int>(span));
        FUZZ_CHECK(lineEnd == ModelFindLineEnd(rest, span), "FindLineEnd " + std::to_string(lineEnd));

        std::size_t length;
        if (cutAtLineEnds) length = lineEnd < 0 ? span : static_cast<std::size_t>(lineEnd);
        else length = std::min<std::size_t>(restSize, static_cast<std::size_t>(pieceLength(random)));
        // A copy of its own, so that reading past the piece shows.
        const std::string piece(rest, length);

        int id = -1, expectedId = -1;
        const bool ended = parser->ParseLine(piece.data(), static_cast<int>(piece.size()), id);
        const bool expectedEnded = model.Feed(piece, expectedId);
        FUZZ_CHECK(id == expectedId, "parser " + std::to_string(which) + " id " + std::to_string(id) +
                                         ", model " + std::to_string(expectedId) + " at " + std::to_string(at));
        FUZZ_CHECK(ended == expectedEnded, "parser " + std::to_string(which) + " line end " +
                                               std::to_string(ended) + " at " + std::to_string(at));
        at += length;
    }
    return 0;
}
