// The end of a multi-line answer, found wherever the stream is cut.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "Pop3Handler/Pop3Session.h"

namespace {

// Offset just past the first termination line of an answer body, or npos.
std::size_t ReferenceEnd(const std::string& body)
{
    if (body.compare(0, 3, ".\r\n") == 0) return 3;
    const std::size_t at = body.find("\r\n.\r\n");
    return at == std::string::npos ? at : at + 5;
}

// Feeds the body in the given pieces; the offset in the whole body where
// the scanner reported the end, or npos.
std::size_t ScannerEnd(const std::string& body, const std::vector<std::size_t>& cuts)
{
    CTerminationScanner scanner;
    std::size_t from = 0;
    for (std::size_t i = 0; i <= cuts.size(); ++i) {
        const std::size_t to = i < cuts.size() ? cuts[i] : body.size();
        const int end = scanner.Feed(body.data() + from, static_cast<int>(to - from));
        if (end >= 0) return from + static_cast<std::size_t>(end);
        from = to;
    }
    return std::string::npos;
}

TEST(TerminationScanner, TableOfBodies)
{
    struct Case {
        const char* body;
        std::size_t end;
    } cases[] = {
        {".\r\n", 3},
        {"x\r\n.\r\n", 6},
        {"..\r\n.\r\n", 7},
        {".x\r\n", std::string::npos},
        {"a\r\n.\r", std::string::npos},
        {"a\r\n..\r\n", std::string::npos},
        {"a\r.\r\n", std::string::npos}, // a bare CR does not end a line
        {"a\n.\r\n", std::string::npos}, // nor does a bare LF
        {"a\r\n.\r\nmore\r\n.\r\n", 6},
        {"\r\n.\r\n", 5},
    };
    for (const auto& c : cases) {
        const std::string body(c.body);
        EXPECT_EQ(c.end, ScannerEnd(body, {})) << "whole: " << body;
        for (std::size_t cut = 1; cut < body.size(); ++cut)
            EXPECT_EQ(c.end, ScannerEnd(body, {cut})) << "cut at " << cut << ": " << body;
    }
}

TEST(TerminationScanner, AgreesWithTheReferenceOnRandomStreamsCutAnywhere)
{
    std::mt19937 random(12345);
    const char alphabet[] = {'.', '\r', '\n', 'x', '.', '\r', '\n'};
    for (int round = 0; round < 20000; ++round) {
        std::string body;
        const std::size_t length = 1 + random() % 40;
        for (std::size_t i = 0; i < length; ++i) body += alphabet[random() % sizeof(alphabet)];
        std::vector<std::size_t> cuts;
        for (std::size_t at = 1 + random() % 7; at < body.size(); at += 1 + random() % 9) cuts.push_back(at);
        ASSERT_EQ(ReferenceEnd(body), ScannerEnd(body, cuts)) << "round " << round;
    }
}

TEST(TerminationScanner, FindsTheEndBehindLongLinesAndManyChunks)
{
    std::string body;
    for (int i = 0; i < 2000; ++i) body += std::string(static_cast<std::size_t>(i % 97), 'y') + "\r\n";
    body += ".\r\nafter";
    std::vector<std::size_t> cuts;
    for (std::size_t at = 4093; at < body.size(); at += 4095) cuts.push_back(at);
    EXPECT_EQ(body.size() - 5, ScannerEnd(body, cuts));
}

} // namespace
