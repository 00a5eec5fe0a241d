/*
 * Tests the streaming decoder and encoder for dot-stuffed bodies, the form in which POP3 sends a
 * message that ends with a lone dot. A simple model that sees the whole input at once says what
 * the decoder should give, and tables written by hand keep the model honest. The same inputs then
 * go through the decoder in pieces, cut at every offset or at random, since its result must not
 * depend on the cuts. The encoder is tested against a table in the same way, and at the end the
 * two are run back to back.
 */
#include "lib/DotStream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Shows CR and LF as \r and \n so that a failed comparison can be read; all other bytes pass
// through unchanged.
std::string Printable(const std::string& bytes)
{
    std::string out;
    for (char c : bytes) {
        if (c == '\r') out += "\\r";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

// What the decoder should make of a whole input, line by line; lines end
// at CR LF only.
struct Decoded {
    std::string out;      // unstuffed bytes written
    std::string pending;  // "", "." or ".\r" when the input stops there
    bool ended = false;
    // Counts the termination line but nothing after it: for "a\r\n.\r\nrest" it is 6.
    std::size_t consumed = 0;
};

// The reference for the decoder. It has the whole input at hand, so it needs no state from one
// piece to the next and can follow the rules line by line.
Decoded DecodeByLines(const std::string& in)
{
    Decoded d;
    std::size_t start = 0;
    while (start < in.size()) {
        const std::size_t crlf = in.find("\r\n", start);
        // Points at the LF of the pair. Without the test for npos, adding 1 would wrap to 0 and
        // look like a line end at the start.
        const std::size_t lf = crlf == std::string::npos ? crlf : crlf + 1;
        const std::size_t end = lf == std::string::npos ? in.size() : lf + 1;
        const std::string line = in.substr(start, end - start);
        start = end;
        // Only the full three bytes end the body. In "a\n.\nrest" the dot follows a bare LF, so it
        // is no line of its own and stays.
        if (line == ".\r\n") {
            d.ended = true;
            d.consumed = end;
            return d;
        }
        // An unfinished last line of "." or ".\r" may still become the termination, so it is held
        // back and counts as neither text nor end.
        if (lf == std::string::npos && (line == "." || line == ".\r")) {
            d.pending = line;
        } else {
            // One leading dot is dropped, whatever follows: "..x" becomes ".x" and ".x" becomes
            // "x". The line has at least one byte here because start lies before the end.
            d.out += line[0] == '.' ? line.substr(1) : line;
        }
    }
    d.consumed = in.size();
    return d;
}

// Runs the decoder over in, cut at the given offsets; with unstuff false the
// end is only looked for. In place, each piece is unstuffed where it lies,
// behind the room for the CR the decoder may owe, as the store receives.
Decoded DecodeInPieces(const std::string& in, const std::vector<std::size_t>& cuts, bool unstuff,
                       std::string& problem, bool inPlace = false)
{
    // One decoder takes all the pieces, so what it remembers at a cut is part of the test.
    CDotDecoder decoder;
    Decoded d;
    std::size_t from = 0;
    std::vector<std::size_t> bounds = cuts;
    bounds.push_back(in.size());
    for (std::size_t to : bounds) {
        // Only a bound that runs backwards is skipped. Two equal bounds feed an empty piece, which
        // must change nothing.
        if (to < from) continue;
        const int length = static_cast<int>(to - from);
        // One byte more than the piece, because a CR held back earlier may come out in front of
        // it.
        std::vector<char> out(static_cast<std::size_t>(length) + 1, '#');
        const char* piece = in.data() + from;
        if (inPlace) {
            // The piece is moved right by the number of bytes the decoder may write before it
            // reads, so that the owed CR does not overwrite the first byte.
            const int lead = decoder.LeadBytes();
            std::memcpy(out.data() + lead, piece, static_cast<std::size_t>(length));
            piece = out.data() + lead;
        }
        const CDotDecoder::Result r = decoder.Feed(piece, length, unstuff ? out.data() : nullptr);
        // The counts are checked before they are used as lengths, and the run stops at a bad one.
        if (r.consumed < 0 || r.consumed > length || r.produced < 0 || r.produced > length + 1) {
            problem = "piece at " + std::to_string(from) + ": consumed/produced " + std::to_string(r.consumed) + "/" +
                      std::to_string(r.produced);
            return d;
        }
        if (!unstuff && r.produced != 0) problem = "produced without out";
        // Until the end is found each piece must be taken whole; the caller is not meant to offer
        // bytes twice.
        if (!r.ended && r.consumed != length) problem = "not ended but consumed " + std::to_string(r.consumed);
        if (r.ended != decoder.Ended()) problem = "Ended() disagrees";
        d.out.append(out.data(), static_cast<std::size_t>(r.produced));
        d.consumed += static_cast<std::size_t>(r.consumed);
        if (r.ended) {
            d.ended = true;
            // Once the body has ended, further bytes belong to someone else: the decoder must take
            // none of them and go on reporting the end.
            const CDotDecoder::Result again = decoder.Feed("x\r\n", 3, nullptr);
            if (again.consumed != 0 || !again.ended) problem = "takes bytes after the end";
            return d;
        }
        from = to;
    }
    const char* bytes = nullptr;
    // Asked only when the input ran out before the end. No more than two bytes, ".\r", can be in
    // doubt.
    const int pending = decoder.Pending(&bytes);
    if (pending < 0 || pending > 2) problem = "pending " + std::to_string(pending);
    else d.pending.assign(bytes, static_cast<std::size_t>(pending));
    return d;
}

// Returns an empty string when both agree, otherwise the first difference. Pending bytes matter
// only while the body has not ended, and the text only when it was written out.
std::string Compare(const Decoded& expected, const Decoded& actual, bool unstuff)
{
    if (expected.ended != actual.ended) return "ended " + std::to_string(actual.ended);
    if (expected.consumed != actual.consumed) return "consumed " + std::to_string(actual.consumed);
    if (!expected.ended && expected.pending != actual.pending) return "pending \"" + Printable(actual.pending) + "\"";
    if (unstuff && expected.out != actual.out) return "out \"" + Printable(actual.out) + "\"";
    if (!unstuff && !actual.out.empty()) return "out written without out";
    return std::string();
}

// An input with what must come of it. The pending text is left unchecked when the body ends.
struct DecodeCase {
    std::string in;
    std::string out;
    std::string pending;
    bool ended;
    int consumed; // -1: all of it
};

// Most cases turn on what counts as a line end. In "x\r\n.\r.\r\n" the CR after the dot is not
// followed by LF, so the dot was stuffing and "\r.\r\n" remains. The last case holds zero bytes,
// so its strings need their lengths, 8 and 7.
const DecodeCase kDecodeCases[] = {
    {"", "", "", false, -1},
    {"..x\r\n", ".x\r\n", "", false, -1},
    {".x\r\n", "x\r\n", "", false, -1},
    {".\r\n", "", "", true, 3},
    {".\n", "\n", "", false, -1},
    {".\r\r\n", "\r\r\n", "", false, -1},
    {".\rx\r\n", "\rx\r\n", "", false, -1},
    {"a\r\n.\r\nrest", "a\r\n", "", true, 6},
    {"a\n.\nrest", "a\n.\nrest", "", false, -1},
    {"a\n.\r\nb\r\n.\r\n", "a\n.\r\nb\r\n", "", true, 11},
    {"a\r.\r\n", "a\r.\r\n", "", false, -1},
    {"a\r\r\n.\r\n", "a\r\r\n", "", true, 7},
    {"a\n\r\n.\r\n", "a\n\r\n", "", true, 7},
    {"a\r\n..\r\n.\r\n", "a\r\n.\r\n", "", true, 10},
    {"a\n..b\n", "a\n..b\n", "", false, -1},
    {"a\r\n..b\n.\n", "a\r\n.b\n.\n", "", false, -1},
    {"a\r..b\r\n", "a\r..b\r\n", "", false, -1},
    {"x.\r\n\r\n.", "x.\r\n\r\n", ".", false, -1},
    {"x\r\n.\r", "x\r\n", ".\r", false, -1},
    {"x\r\n..", "x\r\n.", "", false, -1},
    {"\r\n.\r\n", "\r\n", "", true, 5},
    {"\n\n.\n", "\n\n.\n", "", false, -1},
    {"...\r\n", "..\r\n", "", false, -1},
    {". \r\n.\r\n", " \r\n", "", true, 7},
    {"x\r\n.\r.\r\n", "x\r\n\r.\r\n", "", false, -1},
    {std::string("\0.\r\n.\0\r\n", 8), std::string("\0.\r\n\0\r\n", 7), "", false, -1},
};

// ---- Decoder --------------------------------------------------------------------

TEST(DotDecoderTest, TableInOnePiece)
{
    for (const DecodeCase& c : kDecodeCases) {
        // The end must be found at the same place whether the text is written out or only
        // searched.
        for (bool unstuff : {true, false}) {
            std::string problem;
            const Decoded actual = DecodeInPieces(c.in, {}, unstuff, problem);
            EXPECT_EQ("", problem) << Printable(c.in);
            EXPECT_EQ(c.ended, actual.ended) << Printable(c.in);
            EXPECT_EQ(c.consumed < 0 ? c.in.size() : static_cast<std::size_t>(c.consumed), actual.consumed)
                << Printable(c.in);
            if (unstuff) {
                EXPECT_EQ(Printable(c.out), Printable(actual.out)) << Printable(c.in);
            }
            if (!c.ended) {
                EXPECT_EQ(Printable(c.pending), Printable(actual.pending)) << Printable(c.in);
            }
        }
        // The line model agrees with the table, so the cuts below test against it.
        const Decoded model = DecodeByLines(c.in);
        // Only the text is compared here; it includes no termination line and nothing after one.
        EXPECT_EQ(Printable(c.out), Printable(model.out)) << "model: " << Printable(c.in);
    }
}

// Every case with one and with two cuts anywhere, in both modes.
TEST(DotDecoderTest, TableCutAtEveryOffset)
{
    for (const DecodeCase& c : kDecodeCases) {
        const Decoded expected = DecodeByLines(c.in);
        for (bool unstuff : {true, false}) {
            for (std::size_t a = 0; a <= c.in.size(); ++a) {
                // Starting at a allows both cuts to fall together, which gives an empty middle
                // piece. An input of five bytes is tried with 21 pairs.
                for (std::size_t b = a; b <= c.in.size(); ++b) {
                    std::string problem;
                    const Decoded actual = DecodeInPieces(c.in, {a, b}, unstuff, problem);
                    // A broken rule found while feeding comes first, because the result is then
                    // incomplete and not worth comparing.
                    if (problem.empty()) problem = Compare(expected, actual, unstuff);
                    ASSERT_EQ("", problem) << Printable(c.in) << " cut at " << a << "," << b << " unstuff "
                                           << unstuff;
                }
            }
        }
    }
}

// Unstuffing in place overwrites what was read: where a line ends must be
// told from the bytes as they came.
TEST(DotDecoderTest, TableCutAtEveryOffsetInPlace)
{
    for (const DecodeCase& c : kDecodeCases) {
        const Decoded expected = DecodeByLines(c.in);
        for (std::size_t a = 0; a <= c.in.size(); ++a) {
            for (std::size_t b = a; b <= c.in.size(); ++b) {
                std::string problem;
                // The first flag is true because only unstuffing writes anything; the second puts
                // input and output into the same buffer.
                const Decoded actual = DecodeInPieces(c.in, {a, b}, true, problem, true);
                if (problem.empty()) problem = Compare(expected, actual, true);
                ASSERT_EQ("", problem) << Printable(c.in) << " cut at " << a << "," << b;
            }
        }
    }
}

TEST(DotDecoderTest, PieceEndingInLineEndAndDotThenTermination)
{
    // "\r\n." ends the first piece: the dot is pending, not written.
    CDotDecoder decoder;
    char out[16];
    CDotDecoder::Result r = decoder.Feed("ab\r\n.", 5, out);
    EXPECT_FALSE(r.ended);
    EXPECT_EQ(5, r.consumed);
    EXPECT_EQ("ab\r\n", std::string(out, static_cast<std::size_t>(r.produced)));
    const char* bytes = nullptr;
    ASSERT_EQ(1, decoder.Pending(&bytes));
    EXPECT_EQ('.', bytes[0]);
    // A held dot already belongs to the line, so the decoder is no longer at its start.
    EXPECT_FALSE(decoder.AtLineStart());

    // The pending dot and this piece's ".\r\n" make the line "..\r\n": a
    // stuffed dot line, no termination.
    r = decoder.Feed(".\r\n", 3, out);
    EXPECT_FALSE(r.ended);
    EXPECT_EQ(3, r.consumed);
    EXPECT_EQ(".\r\n", std::string(out, static_cast<std::size_t>(r.produced)));
    EXPECT_TRUE(decoder.AtLineStart());
    EXPECT_EQ(0, decoder.Pending(&bytes));

    // Now the dot does stand at a line start and ends the body. Three of the seven bytes are
    // taken, and "next" is left to the caller.
    r = decoder.Feed(".\r\nnext", 7, out);
    EXPECT_TRUE(r.ended);
    EXPECT_EQ(3, r.consumed);
    EXPECT_EQ(0, r.produced);
}

TEST(DotDecoderTest, PendingCrComesOutInFrontOfTheNextPiece)
{
    CDotDecoder decoder;
    char out[8];
    // Both bytes are held back, since an LF could follow and complete the termination.
    CDotDecoder::Result r = decoder.Feed(".\r", 2, out);
    EXPECT_EQ(0, r.produced);
    const char* bytes = nullptr;
    ASSERT_EQ(2, decoder.Pending(&bytes));
    EXPECT_EQ(".\r", std::string(bytes, 2));
    // The x settles it: the dot was stuffing and is dropped, while the CR was text and comes out
    // before the x.
    r = decoder.Feed("x", 1, out);
    EXPECT_EQ(1, r.consumed);
    ASSERT_EQ(2, r.produced) << "one more than the piece: the room out must have";
    EXPECT_EQ("\rx", std::string(out, 2));
    EXPECT_EQ(0, decoder.Pending(&bytes));
}

TEST(DotDecoderTest, ResetStartsABody)
{
    CDotDecoder decoder;
    // Without an output buffer the decoder only looks for the end.
    ASSERT_TRUE(decoder.Feed("a\r\n.\r\n", 6, nullptr).ended);
    decoder.Reset();
    EXPECT_FALSE(decoder.Ended());
    EXPECT_TRUE(decoder.AtLineStart());
    const CDotDecoder::Result r = decoder.Feed(".\r\n", 3, nullptr);
    EXPECT_TRUE(r.ended) << "a lone dot right after Reset ends the body";
    EXPECT_EQ(3, r.consumed);

    // Leaves a dot pending on purpose, to show that the next body does not inherit it.
    decoder.Reset();
    decoder.Feed("x\r\n.", 4, nullptr);
    decoder.Reset();
    const char* bytes = nullptr;
    EXPECT_EQ(0, decoder.Pending(&bytes)) << "Reset forgets a pending dot";
}

TEST(DotDecoderTest, UnstuffsInPlace)
{
    // The line "..\r\n" becomes ".\r\n" and must not be taken for the end, although the buffer
    // then holds just those bytes.
    std::string data = "..a\r\nb\r\n..\r\n.c\r\n";
    // Input and output start at the same address. A fresh decoder owes no CR, so no room in front
    // is needed.
    const CDotDecoder::Result r =
        CDotDecoder().Feed(data.data(), static_cast<int>(data.size()), &data[0]);
    EXPECT_EQ(".a\r\nb\r\n.\r\nc\r\n", data.substr(0, static_cast<std::size_t>(r.produced)));
}

// Long random bodies of lines, dotted ones among them, in random pieces up
// to 64 KiB: large runs take the fast path, and it must agree with the lines.
TEST(DotDecoderTest, RandomBodiesInRandomPieces)
{
    static const char* const kParts[] = {"text", "\r\n", "\n", ".", "..", "\r", "x.y", ".\r\n", ".\n",
                                         "0123456789012345678901234567890123456789"};
    // The fixed seed gives the same sequence in each run, so a failure can be repeated.
    std::mt19937 random(7u);
    for (int run = 0; run < 200; ++run) {
        std::string in;
        // One run in four has a long body. Those runs are even, so they also get the large pieces
        // chosen below; odd runs use pieces of at most 7 bytes.
        const std::size_t size = run % 4 == 0 ? 200000 : 300;
        std::uniform_int_distribution<int> part(0, 9);
        while (in.size() < size) {
            // Parts 7 and 8 are the dot lines. They are let through about once in fifty draws.
            const int p = part(random);
            // Terminations rarely, so that most bodies run long.
            if ((p == 7 || p == 8) && random() % 50 != 0) continue;
            in += kParts[p];
        }
        std::vector<std::size_t> cuts;
        std::uniform_int_distribution<std::size_t> step(1, run % 2 == 0 ? 65536 : 7);
        // A step is at least 1, so the cuts always move forward.
        for (std::size_t at = step(random); at < in.size(); at += step(random)) cuts.push_back(at);
        const Decoded expected = DecodeByLines(in);
        for (bool unstuff : {true, false}) {
            std::string problem;
            const Decoded actual = DecodeInPieces(in, cuts, unstuff, problem);
            if (problem.empty()) problem = Compare(expected, actual, unstuff);
            ASSERT_EQ("", problem) << "run " << run << " unstuff " << unstuff;
        }
    }
}

// ---- Encoder --------------------------------------------------------------------

struct EncodeCase {
    std::string in;
    std::string out;
    // What Finish adds: ".\r\n" when the body is empty or ended with CR LF, otherwise "\r\n.\r\n",
    // which closes the open line first.
    std::string finish;
};

// A dot is doubled at the start of the body and after CR LF, but not after a bare LF or CR:
// "a\n.\n.\n" stays as it is. A body ending in a lone CR, "x\r", still gets a full CR LF before
// the final dot.
const EncodeCase kEncodeCases[] = {
    {"", "", ".\r\n"},
    {".", "..", "\r\n.\r\n"},
    {".\r\n", "..\r\n", ".\r\n"},
    {".x\r\n..y\n", "..x\r\n...y\n", "\r\n.\r\n"},
    {"a.\r\n.", "a.\r\n..", "\r\n.\r\n"},
    {"a\r.b", "a\r.b", "\r\n.\r\n"},
    {"a\n.\n.\n", "a\n.\n.\n", "\r\n.\r\n"},
    {"a\r\n.\n.\r\n", "a\r\n..\n.\r\n", ".\r\n"},
    {"a\r\r\n.", "a\r\r\n..", "\r\n.\r\n"},
    {"a\r.\r\n", "a\r.\r\n", ".\r\n"},
    {"\r\n", "\r\n", ".\r\n"},
    {"x\r", "x\r", "\r\n.\r\n"},
};

std::string EncodeInPieces(const std::string& in, const std::vector<std::size_t>& cuts, std::string& finish,
                           std::string& problem)
{
    CDotEncoder encoder;
    std::string out;
    std::size_t from = 0;
    std::vector<std::size_t> bounds = cuts;
    bounds.push_back(in.size());
    for (std::size_t to : bounds) {
        if (to < from) continue;
        const int length = static_cast<int>(to - from);
        // The room a caller has to provide: half as much again plus two. A piece of three bytes
        // may fill six.
        const std::size_t room = static_cast<std::size_t>(length) * 3 / 2 + 2;
        // The filler behind the room shows an overrun. No input here contains that character, so
        // finding it intact at the first byte past the room means that nothing was written there.
        std::vector<char> buffer(room + 8, '#');
        const int n = encoder.Feed(in.data() + from, length, buffer.data());
        if (n < 0 || static_cast<std::size_t>(n) > room || buffer[room] != '#') problem = "wrote past its room";
        // A negative count has been noted as a problem above; it must not be turned into a huge
        // length.
        out.append(buffer.data(), static_cast<std::size_t>(n > 0 ? n : 0));
        from = to;
    }
    char end[8] = {};
    const int n = encoder.Finish(end);
    finish.assign(end, static_cast<std::size_t>(n));
    const bool lineEnded = in.size() >= 2 && in.compare(in.size() - 2, 2, "\r\n") == 0;
    // Asked after Finish, so Finish must leave the answer as the body itself set it. An empty body
    // counts as a line start.
    if (encoder.AtLineStart() != (in.empty() || lineEnded)) problem = "AtLineStart disagrees";
    return out;
}

TEST(DotEncoderTest, TableCutAtEveryOffset)
{
    for (const EncodeCase& c : kEncodeCases) {
        for (std::size_t a = 0; a <= c.in.size(); ++a) {
            // As with the decoder, equal cuts give an empty piece between the two others.
            for (std::size_t b = a; b <= c.in.size(); ++b) {
                std::string finish, problem;
                const std::string out = EncodeInPieces(c.in, {a, b}, finish, problem);
                ASSERT_EQ("", problem) << Printable(c.in);
                ASSERT_EQ(Printable(c.out), Printable(out)) << Printable(c.in) << " cut at " << a << "," << b;
                ASSERT_EQ(Printable(c.finish), Printable(finish)) << Printable(c.in);
            }
        }
    }
}

// Lines of a lone dot each gain one; a dot after a bare LF gains none.
TEST(DotEncoderTest, OnlyDotLinesStayWithinTheRoom)
{
    std::string in;
    for (int i = 0; i < 1536; ++i) in += ".\r\n";
    std::vector<char> out(in.size() * 3 / 2 + 2);
    CDotEncoder encoder;
    // 1536 lines of 3 bytes are 4608 bytes, and one dot more for each makes 6144, within the room
    // of 6914.
    ASSERT_EQ(6144, encoder.Feed(in.data(), static_cast<int>(in.size()), out.data()));
    for (std::size_t i = 0; i < 6144; i += 4) ASSERT_EQ("..\r\n", std::string(&out[i], 4)) << i;
    encoder.Reset();
    EXPECT_EQ(5, encoder.Feed(".\n.\n", 4, out.data()));
    EXPECT_EQ("..\n.\n", std::string(out.data(), 5)) << "only the first line begins after a line end";
    encoder.Reset();
    EXPECT_TRUE(encoder.AtLineStart());
}

// What the encoder makes of any bytes, the decoder turns back into them,
// and the termination line the encoder adds is where the decoder ends.
TEST(DotStreamTest, EncodeThenDecodeGivesTheBytesBack)
{
    std::mt19937 random(11u);
    // Dots and LFs are listed twice to make them more frequent. The list is not a string, so
    // sizeof gives exactly its seven characters.
    const char alphabet[] = {'.', '.', '\r', '\n', '\n', 'a', ' '};
    for (int run = 0; run < 2000; ++run) {
        std::string in;
        // Every hundredth body is long; the others have 0 to 39 bytes, so empty ones occur as
        // well.
        const std::size_t size = run % 100 == 0 ? 100000 : random() % 40;
        for (std::size_t i = 0; i < size; ++i) in += alphabet[random() % sizeof(alphabet)];
        std::string finish, problem;
        std::vector<std::size_t> cuts;
        for (std::size_t at = random() % 9; at < in.size(); at += 1 + random() % 9000) cuts.push_back(at);
        // The five bytes after the termination stand for the next reply on the same connection,
        // which the decoder must leave alone.
        const std::string stuffed = EncodeInPieces(in, cuts, finish, problem) + finish + "+OK\r\n";
        ASSERT_EQ("", problem);
        const Decoded back = DecodeInPieces(stuffed, cuts, true, problem);
        ASSERT_EQ("", problem);
        ASSERT_TRUE(back.ended) << Printable(in);
        // Everything is taken except those five bytes, so the decoder stopped exactly at the line
        // that Finish added.
        ASSERT_EQ(stuffed.size() - 5, back.consumed) << Printable(in);
        // A body not ending at a line end gets one from the termination.
        const bool lineEnded = in.size() >= 2 && in.compare(in.size() - 2, 2, "\r\n") == 0;
        const std::string want = in.empty() || lineEnded ? in : in + "\r\n";
        ASSERT_EQ(Printable(want), Printable(back.out)) << "run " << run;
    }
}

} // namespace
