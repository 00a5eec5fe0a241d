/*
 * Tests the store that holds a mail message in a temporary file while it arrives from a server. A
 * test prepares a store, feeds it server bytes with WriteToFile until the hold ends by termination
 * line, passed limit or failure, then compares the file, the out-parameters and the bytes
 * ReadFromFile gives back. Dot stuffing is removed on the way into the file and put back on the
 * way out, so what is read back should match what the server sent. The larger tests leave the
 * comparing to a model and vary only the bytes, the chunk boundaries and the limit. Errors the
 * store reports to its host land in a global list, which the fixture empties before each test and
 * some loops empty between cases.
 */
#include "lib/MailMessage.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "platform/Files.h"
#include "tests/support/LogCapture.h"
#include "tests/unit/mailmessage/MailModel.h"

namespace fs = std::filesystem;
using mailmodel::CheckStore;
using mailmodel::ChunksAt;
using mailmodel::ServerAnswer;
using testing_support::LogCapture;

namespace {

// Pairs of protocol id and error code in the order they were reported. The list is global because
// the callback in the host table is a plain function without an argument that could lead back to
// the fixture.
std::vector<std::pair<int, int>> g_reports;

void RecordError(std::int32_t protocolId, std::int32_t code)
{
    g_reports.emplace_back(protocolId, code);
}

using Reports = std::vector<std::pair<int, int>>;

// A file that cannot be read fails the test but does not end it; the caller then compares whatever
// was read so far.
std::string ReadFile(const std::string& path)
{
    std::string content;
    EXPECT_TRUE(mailmodel::ReadWholeFile(path, content)) << path;
    return content;
}

// Replaces whatever the file held. Binary mode keeps CR LF and bare LF as given on platforms that
// translate line ends, and the stream closes on return, so the store finds the full content when
// it opens the file.
void WriteFile(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// Every test gets a folder of its own, so tests can run side by side.
class MailMessageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The list outlives a single test, so without this a report from an earlier test would
        // show up in the comparisons of the next one.
        g_reports.clear();
        m_Table.ReportError = &RecordError;
        std::random_device seed;
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The random number keeps apart two processes that run the same test at the same time; the
        // test name alone would give both the same folder.
        std::string name = std::string("mailmessage-") + info->name() + "-" + std::to_string(seed());
        // Parameterized tests have names such as "TwoChunksAtEveryOffset/plain". Left in, the
        // slash would make a folder within a folder instead of a single name.
        for (char& c : name)
            if (c == '/') c = '_';
        m_Root = fs::temp_directory_path() / name;
        fs::create_directories(m_Root);
        fs::permissions(m_Root, fs::perms::owner_all, fs::perm_options::replace);
    }

    void TearDown() override
    {
        // Taking the error code keeps remove_all from throwing on a file system error, so a failed
        // clean-up does not turn into a failed test.
        std::error_code ignored;
        fs::remove_all(m_Root, ignored);
    }

    // The folder as the host names it: with a trailing separator.
    std::string Dir() const { return m_Root.string() + platform::PathSeparator(); }

    // Gives the store protocol id 1, which is why the expected reports of tests that use this
    // helper begin with 1. The limit counts units of 1024 bytes.
    int Prepare(CMailMessage& store, unsigned limit)
    {
        return store.Prepare(Dir().c_str(), limit, &m_Table, 1);
    }

    // Feeds the chunks until the hold ends; the index of that chunk or -1.
    static int Feed(CMailMessage& store, const std::vector<std::string>& chunks, bool& bOverLimit, int& consumed,
                    bool& writeFailed)
    {
        // The out-parameters are overwritten by each call, so after the return they describe the
        // last chunk fed. Consumed therefore counts from the start of that chunk, not from the
        // start of the message. Chunks behind the ending one are not fed.
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            if (store.WriteToFile(chunks[i].data(), static_cast<int>(chunks[i].size()), bOverLimit, &consumed,
                                  &writeFailed))
                return static_cast<int>(i);
        }
        return -1;
    }

    static std::string ReadBack(CMailMessage& store)
    {
        // The text in problem says what went wrong and becomes the failure message; the test goes
        // on with the bytes collected so far.
        std::string out, problem;
        EXPECT_TRUE(mailmodel::ReadBack(store, 1 << 20, out, problem)) << problem;
        return out;
    }

    // Empty except for the entry SetUp fills in. The store is handed its address, so it has to
    // live as long as the stores do; as a fixture member it outlives those declared in a test
    // body.
    HostFunctionTable m_Table = {};
    fs::path m_Root;
};

// ---- The store against the model, chunk boundaries everywhere ----------

struct Message {
    // Becomes the end of the test's name, so it must be unique in the table and made of characters
    // googletest accepts there, which letters and digits are.
    const char* name;
    // The message before stuffing, from which ServerAnswer makes the server's bytes, unless raw is
    // set.
    std::string composed;
    // Bytes the server sends behind the message, such as the next answer. They do not belong to
    // the mail, even where they look like dot lines.
    std::string following;
    // Limits in KiB to run the message with; each one repeats the whole set of chunk boundaries.
    std::vector<unsigned> limits;
    bool raw = false; // composed is the server's body as it comes, termination included
};

// Lines of about 20 bytes, none beginning with a dot, of the given length.
std::string Filler(std::size_t length)
{
    std::size_t lines = length / 20;
    std::size_t rest = length % 20;
    // A line needs two bytes for its CR LF, so a rest of 1 cannot be a line of its own and is
    // joined with a full one. For 1021 that gives 50 lines of 20 bytes and one of 21. A length of
    // 1 has no full line to give up, so it must not be asked for.
    if (rest == 1) {
        --lines;
        rest = 21;
    }
    std::string out;
    // Each line is 18 letters and CR LF. The result ends at a line end, so text appended to it
    // starts a new line and a dot there counts as a leading one.
    for (std::size_t i = 0; i < lines; ++i) out += std::string(18, 'f') + "\r\n";
    if (rest > 0) out += std::string(rest - 2, 'g') + "\r\n";
    return out;
}

// googletest finds this by argument lookup and prints the name in failures instead of the raw
// bytes of the structure.
void PrintTo(const Message& message, std::ostream* os)
{
    *os << message.name;
}

// The inputs for both model tests. Where a text contains a NUL, the length is passed explicitly,
// because a string built from the bare literal would stop at the first one: the "nul" entry would
// be a single "a" instead of 17 bytes.
std::vector<Message> Messages()
{
    // With 0 the first byte of content passes the limit, with 1 it happens after 1024 bytes, and
    // 64 KiB is more than the longest message here, about 14000 bytes, so that one is held to its
    // end.
    const std::vector<unsigned> all = {0, 1, 64};
    std::vector<Message> messages = {
        {"plain", "From: a@example.org\r\nSubject: hello\r\n\r\nbody line\r\n", "", all},
        {"dotted", "a\r\n.b\r\n..c\r\n.\r\n...\r\nend\r\n", "", all},
        {"stuffedfirst", ".first\r\nsecond\r\n", "", all},
        {"onlydotline", ".\r\n", "", all},
        {"empty", "", "", all},
        {"eightbit", "\xe4\xf6\xfc\r\n\x80\xff.\r\n.\xe9\r\n", "", all},
        {"nul", std::string("a\0b\r\n\0\r\n.\0\r\n\0..\r\n", 17), "", all},
        {"barecr", "a\rb\r\n\r.x\r\nx\r\r\n.\r\r\n\r\n", "", all},
        {"barelf", "a\n.b\r\n\n..c\r\n", "", all},
        {"dotcrcr", ".\r\r\n.\r\r\n", "", all},
        {"longline", std::string(9000, 'x') + "\r\n.y\r\n" + std::string(5000, 'z') + "\r\n", "", {1, 64}},
        {"following", "x\r\n", "+OK 2 messages (320 octets)\r\n", all},
        {"followingdots", "x\r\n..y\r\n", ".\r\n..\r\n.", all},
    };
    // Servers that do not double every dot, or end with a bare LF.
    messages.push_back({"rawsingledots", ".x\r\n..y\r\n.\rz\r\n.\r\n", "+OK\r\n", all, true});
    messages.push_back({"rawbarelfend", "a\n.b\n.\nrest", "", all, true});
    // The bytes stop inside what may still become the termination line. The dot here, and the dot
    // and CR in the next entry, are undecided when the input ends.
    messages.push_back({"rawnoend", "a\r\n.", "", all, true});
    messages.push_back({"rawdotcrend", "a\r\n.\r", "", all, true});
    // A NUL, and a CR and NUL, as the last bytes of the first 3072 read back:
    // neither may make the next line look like a dotted one.
    messages.push_back({"nulatreadend", Filler(3071) + std::string("\0.x\r\n", 5), "", {64}});
    messages.push_back({"crnulatreadend", Filler(3069) + std::string("a\r\0\n.y\r\n", 9), "", {64}});
    // A stuffed line and the termination line at every position around the
    // point where a limit of 1 KiB is passed.
    static const char* const kDotNames[] = {"dotat1020", "dotat1021", "dotat1022", "dotat1023", "dotat1024",
                                            "dotat1025"};
    // For these the termination line starts at the given offset. At 1024 the content is exactly
    // the limit and can still be held; at 1025 it is one byte over, so the outcome depends on
    // whether the termination arrives in the same chunk.
    static const char* const kEndNames[] = {"endat1020", "endat1021", "endat1022", "endat1023", "endat1024",
                                            "endat1025"};
    for (int i = 0; i < 6; ++i) {
        // Runs from 1020 to 1025. With 1020 the four bytes of ".x" and its line end finish exactly
        // at the limit of 1024; with 1022 the limit falls behind the x; with 1025 the filler alone
        // has passed it.
        const std::size_t at = 1020 + static_cast<std::size_t>(i);
        messages.push_back({kDotNames[i], Filler(at) + ".x\r\n" + ".\r\n" + "tail\r\n", "+OK\r\n", {1}});
        messages.push_back({kEndNames[i], Filler(at), "-ERR next\r\n", {1}});
    }
    return messages;
}

// Joins the fixture's folder and table with a message as the parameter, so each message is
// reported as a test of its own.
class StoreModelTest : public MailMessageTest, public ::testing::WithParamInterface<Message> {};

TEST_P(StoreModelTest, TwoChunksAtEveryOffset)
{
    const Message& message = GetParam();
    // Raw messages are sent as written, since they hold what ServerAnswer would not produce.
    const std::string server =
        message.raw ? message.composed + message.following : ServerAnswer(message.composed, message.following);
    for (unsigned limit : message.limits) {
        // One store serves all the cuts of a limit, so state left over from one message would
        // spoil the next and show as a difference from the model.
        CMailMessage store;
        // Both ends are included, so the whole answer on one side of the cut is covered too.
        for (std::size_t cut = 0; cut <= server.size(); ++cut) {
            const std::string problem = CheckStore(store, Dir(), server, ChunksAt(server.size(), {cut}), limit);
            // One failure per limit is enough: a fault in the store tends to repeat at hundreds of
            // cuts. The other limits still run.
            if (!problem.empty()) {
                ADD_FAILURE() << "limit " << limit << ", cut at " << cut << ": " << problem;
                break;
            }
        }
    }
    EXPECT_TRUE(fs::is_empty(m_Root)) << "every file is deleted by Clear";
}

// Also with every chunk received into the store's block, as the session
// receives a held message.
TEST_P(StoreModelTest, ManyChunksAtRandomOffsets)
{
    const Message& message = GetParam();
    const std::string server =
        message.raw ? message.composed + message.following : ServerAnswer(message.composed, message.following);
    for (const bool received : {false, true}) {
        // The seed is fixed so that a failing run number can be repeated. Starting again from it
        // for each value of received gives both ways of receiving the same cuts, as long as no run
        // fails.
        std::mt19937 random(20240611u);
        for (unsigned limit : message.limits) {
            CMailMessage store;
            for (int run = 0; run < 150; ++run) {
                std::vector<std::size_t> cuts;
                // Every third run takes steps of 0 to 4 bytes and so cuts inside CR LF and dot
                // sequences many times; the others take up to 700. A step of 0 puts the same
                // offset into the list twice.
                std::uniform_int_distribution<std::size_t> step(0, run % 3 == 0 ? 4 : 700);
                for (std::size_t at = step(random); at < server.size(); at += step(random)) cuts.push_back(at);
                const std::string problem =
                    CheckStore(store, Dir(), server, ChunksAt(server.size(), cuts), limit, 4608, received);
                if (!problem.empty()) {
                    ADD_FAILURE() << "limit " << limit << ", run " << run << (received ? ", received" : "") << ": "
                                  << problem;
                    break;
                }
            }
        }
    }
}

// The generator turns the message name into the test name, for example
// Messages/StoreModelTest.TwoChunksAtEveryOffset/barecr, instead of a bare index.
INSTANTIATE_TEST_SUITE_P(Messages, StoreModelTest, ::testing::ValuesIn(Messages()),
                         [](const ::testing::TestParamInfo<Message>& param) { return std::string(param.param.name); });

// The store writes its file in blocks of 256 KiB: a stuffed line, a dot and
// CR that turn out not to end the message, or the termination line itself,
// at every position around the end of the first block.
TEST_F(MailMessageTest, LinesAtTheEndOfAWrittenBlockAgreeWithTheModel)
{
    constexpr std::size_t kBlock = 256 * 1024;
    // Starts the interesting line from 262140 to 262146, that is from four bytes before the end of
    // the 262144-byte block to two bytes behind it.
    for (std::size_t at = kBlock - 4; at <= kBlock + 2; ++at) {
        const struct {
            const char* name;
            std::string server;
        } cases[] = {
            {"stuffed", ServerAnswer(Filler(at) + ".x\r\n" + Filler(70000), "+OK\r\n")},
            {"dotcr", ServerAnswer(Filler(at) + ".\rz\r\n" + Filler(70000))},
            {"end", ServerAnswer(Filler(at), "-ERR next\r\n")},
        };
        for (const auto& c : cases) {
            std::vector<std::size_t> every4099;
            // 4099 does not divide the block size, so these cuts drift against it: the 63rd falls
            // at 258237 and the 64th at 262336, and the end of the block lies inside a chunk.
            for (std::size_t cut = 4099; cut < c.server.size(); cut += 4099) every4099.push_back(cut);
            const std::vector<std::vector<std::size_t>> cutSets = {
                {}, {at - 1, at, at + 1, at + 2, at + 3}, every4099};
            for (const auto& cuts : cutSets) {
                // Also received into the store's own block, which is written
                // out whenever less than a quarter of it is left.
                for (const bool received : {false, true}) {
                    CMailMessage store;
                    // The limit of 1024 KiB is well above the longest message here, about 332000
                    // bytes, so the hold has to end by the termination line.
                    const std::string problem =
                        CheckStore(store, Dir(), c.server, ChunksAt(c.server.size(), cuts), 1024, 4608, received);
                    EXPECT_TRUE(problem.empty()) << c.name << " at " << at << ", " << cuts.size() << " cuts"
                                                 << (received ? ", received" : "") << ": " << problem;
                }
            }
        }
    }
    EXPECT_TRUE(fs::is_empty(m_Root)) << "every file is deleted by Clear";
}

// ---- The hold, chunk by chunk -------------------------------------------

TEST_F(MailMessageTest, TerminationSplitBetweenChunks)
{
    // A line starts at the beginning of the message or after CR LF; a bare LF or CR does not start
    // one. Only a dot at such a start is stuffing or termination. So ".\n" loses its dot and goes
    // on as content, while the dot in "x\n.\n" stays.
    const struct {
        const char* name;
        std::vector<std::string> chunks;
        // Index of the chunk that completes the termination line; consumed is how much of that
        // chunk belongs to the message. For "x\r\n.\r\n+OK 1 2\r\n" that is 6, and the next answer
        // is left to the caller.
        int endingChunk;
        int consumed;
        std::string file;
    } cases[] = {
        {"dot at the end of the first chunk", {"a\r\nb\r\n.", "\r\n"}, 1, 2, "a\r\nb\r\n"},
        {"CR LF before the dot split", {"a\r", "\n.\r\n"}, 1, 4, "a\r\n"},
        {"one line, then the termination", {"x\r\n", ".\r\n"}, 1, 3, "x\r\n"},
        {"byte by byte", {"x", "\r", "\n", ".", "\r", "\n"}, 5, 1, "x\r\n"},
        {"termination at the start split", {".", "\r", "\n"}, 2, 1, ""},
        {"next answer behind the termination", {"x\r\n.\r\n+OK 1 2\r\n"}, 0, 6, "x\r\n"},
        {"a dot line is no termination", {"..\r\n", "x\r\n.\r\n"}, 1, 6, ".\r\nx\r\n"},
        {"dot CR without LF is no termination", {".\rx\r\n.\r\n"}, 0, 8, "\rx\r\n"},
        {"dot CR CR LF is a line", {".\r", "\r\n.\r\n"}, 1, 5, "\r\r\n"},
        {"a lone dot after a bare LF is content", {"x\n", ".\n\r\n.\r\n"}, 1, 7, "x\n.\n\r\n"},
        {"a dot LF line is no termination", {".\n", "\r\n.\r\n"}, 1, 5, "\n\r\n"},
        {"a single dot is unstuffed", {".x\r\n.", "\r\n"}, 1, 2, "x\r\n"},
    };
    for (const auto& c : cases) {
        CMailMessage store;
        ASSERT_EQ(0, Prepare(store, 64));
        // The flags start with the opposite of what is expected, so a store that forgets to set
        // them is noticed.
        bool bOverLimit = true, writeFailed = true;
        int consumed = -1;
        EXPECT_EQ(c.endingChunk, Feed(store, c.chunks, bOverLimit, consumed, writeFailed)) << c.name;
        EXPECT_FALSE(bOverLimit) << c.name;
        EXPECT_FALSE(writeFailed) << c.name;
        EXPECT_EQ(c.consumed, consumed) << c.name;
        EXPECT_EQ(c.file, ReadFile(store.GetFileName())) << c.name;
    }
    EXPECT_TRUE(g_reports.empty());
}

TEST_F(MailMessageTest, EmptyMessageLeavesAnEmptyFile)
{
    CMailMessage store;
    ASSERT_EQ(0, Prepare(store, 64));
    bool bOverLimit = true;
    int consumed = 0;
    // The start of the message counts as the start of a line, so the termination line is
    // recognized with nothing before it.
    EXPECT_TRUE(store.WriteToFile(".\r\n", 3, bOverLimit, &consumed));
    EXPECT_FALSE(bOverLimit);
    EXPECT_EQ(3, consumed);
    EXPECT_TRUE(fs::exists(store.GetFileName()));
    EXPECT_EQ("", ReadFile(store.GetFileName()));
    EXPECT_EQ("", ReadBack(store));
}

TEST_F(MailMessageTest, StuffingRemovedInTheFileAndPutBackOnReading)
{
    CMailMessage store;
    ASSERT_EQ(0, Prepare(store, 64));
    // One leading dot is taken from each stuffed line: "..." becomes ".." in the file, and ".. "
    // becomes ". ". Reading back adds it again.
    const std::string stuffed = "..first\r\nx\r\n..x\r\n...\r\n.. \r\n";
    bool bOverLimit = true;
    const std::string answer = stuffed + ".\r\n";
    ASSERT_TRUE(store.WriteToFile(answer.data(), static_cast<int>(answer.size()), bOverLimit));
    EXPECT_EQ(".first\r\nx\r\n.x\r\n..\r\n. \r\n", ReadFile(store.GetFileName()));
    EXPECT_EQ(stuffed, ReadBack(store));
}

TEST_F(MailMessageTest, SizeLimitIsPassedByMoreThanTheLimit)
{
    for (unsigned limit : {1u, 2u}) {
        const std::size_t limitBytes = limit * 1024u;
        // Exactly 1024 bytes for a limit of 1, line end included. The "b" that follows makes 1025,
        // and it is in the file too, because the piece that passes the limit is still written.
        std::string line = std::string(limitBytes - 2, 'a') + "\r\n";
        CMailMessage store;
        ASSERT_EQ(0, Prepare(store, limit));
        bool bOverLimit = true;
        int consumed = 0;
        EXPECT_FALSE(store.WriteToFile(line.data(), static_cast<int>(line.size()), bOverLimit, &consumed))
            << "exactly the limit is still held";
        EXPECT_FALSE(bOverLimit);
        EXPECT_EQ(static_cast<int>(line.size()), consumed);
        EXPECT_TRUE(store.WriteToFile("b", 1, bOverLimit, &consumed)) << "one byte more ends the hold";
        EXPECT_TRUE(bOverLimit);
        EXPECT_EQ(1, consumed);
        EXPECT_EQ(line + "b", ReadFile(store.GetFileName()));
    }
}

// A piece is taken whole: with the termination in it the message ends
// normally whatever the limit; without one, the whole piece is in the file.
TEST_F(MailMessageTest, PieceLargerThanTheLimit)
{
    const std::string body = std::string(9000, 'b') + "\r\n";
    const std::string withEnd = body + ".\r\n+OK\r\n";
    const struct {
        unsigned limit;
        std::string piece;
        bool overLimit;
        int consumed;
        std::string file;
    } cases[] = {
        {64, withEnd, false, static_cast<int>(body.size()) + 3, body},
        {1, withEnd, false, static_cast<int>(body.size()) + 3, body},
        {1, body + "..c", true, static_cast<int>(body.size()) + 3, body + ".c"},
        {8, body, true, static_cast<int>(body.size()), body},
    };
    for (const auto& c : cases) {
        CMailMessage store;
        ASSERT_EQ(0, Prepare(store, c.limit));
        bool bOverLimit = !c.overLimit;
        int consumed = 0;
        EXPECT_TRUE(store.WriteToFile(c.piece.data(), static_cast<int>(c.piece.size()), bOverLimit, &consumed));
        EXPECT_EQ(c.overLimit, bOverLimit) << c.limit;
        EXPECT_EQ(c.consumed, consumed) << c.limit;
        EXPECT_EQ(c.file, ReadFile(store.GetFileName())) << c.limit;
    }
}

TEST_F(MailMessageTest, LimitZero)
{
    CMailMessage store;
    ASSERT_EQ(0, Prepare(store, 0));
    bool bOverLimit = false;
    EXPECT_TRUE(store.WriteToFile("x", 1, bOverLimit));
    EXPECT_TRUE(bOverLimit);

    // Prepared again without a Clear between. bOverLimit is still true from the first message, so
    // the check below also shows that a normal end sets it back.
    ASSERT_EQ(0, Prepare(store, 0));
    EXPECT_TRUE(store.WriteToFile(".\r\n", 3, bOverLimit));
    EXPECT_FALSE(bOverLimit) << "the termination line still ends the message normally";
    EXPECT_EQ("", ReadFile(store.GetFileName()));
}

// Passing the limit inside a line: a dot (and CR) that may still begin the
// termination stays out of the file, pending; with it and the rest from the
// server the client gets exactly the server's bytes.
TEST_F(MailMessageTest, LimitPassedInsideALine)
{
    const struct {
        const char* name;
        // All of it counts as consumed, the pending bytes included, so the caller must send those
        // from the decoder and not from its own chunk.
        std::string held; // the chunk that passes a limit of 0
        std::string file;
        std::string pending;
    } cases[] = {
        {"first dot of a stuffed line", "a\r\n..b\r\n.", "a\r\n.b\r\n", "."},
        {"both dots of a stuffed line", "a\r\n..", "a\r\n.", ""},
        {"dot of the termination line", "a\r\n.", "a\r\n", "."},
        {"termination without LF", "a\r\n.\r", "a\r\n", ".\r"},
        {"CR of a line end", "..a\r", ".a\r", ""},
        {"no line end at all", "..", ".", ""},
        {"a dot after a bare LF is content", "a\n.", "a\n.", ""},
    };
    for (const auto& c : cases) {
        CMailMessage store;
        ASSERT_EQ(0, Prepare(store, 0));
        bool bOverLimit = false;
        int consumed = 0;
        ASSERT_TRUE(store.WriteToFile(c.held.data(), static_cast<int>(c.held.size()), bOverLimit, &consumed));
        EXPECT_TRUE(bOverLimit) << c.name;
        EXPECT_EQ(static_cast<int>(c.held.size()), consumed) << c.name;
        EXPECT_EQ(c.file, ReadFile(store.GetFileName())) << c.name;
        const char* bytes = nullptr;
        // Pending gives the number of bytes and points the argument at them. After "a\r\n." that
        // is one dot; after "a\r\n.." it is none, because the second dot settles that the first
        // was stuffing.
        const int pending = store.Decoder().Pending(&bytes);
        EXPECT_EQ(c.pending, std::string(bytes, static_cast<std::size_t>(pending))) << c.name;
        // The file alone would lose the undecided bytes. The file read back, followed by the
        // pending ones, must give what was fed in.
        EXPECT_EQ(c.held, ReadBack(store) + c.pending) << c.name;
    }
}

// ---- Reading back ---------------------------------------------------------

// Two thirds of the room are read, so that even the worst stuffing fits.
TEST_F(MailMessageTest, ReadsBackTwoThirdsOfTheRoom)
{
    // Of 4608 bytes of room 3072 are read, of 4096 it is 2730, rounded down, and of 98304 it is
    // 65536. The content has no dots, so the results equal the bytes taken from the file.
    const struct {
        std::size_t size;
        int room;
        // A read that is filled completely does not yet tell the end: a file of 3072 bytes gives
        // 3072 first and then 0 with the end flag. A short read, such as the 784 left of 10000,
        // carries the flag itself.
        std::vector<int> reads;
    } cases[] = {
        {3072, 4608, {3072, 0}},
        {10000, 4608, {3072, 3072, 3072, 784}},
        {0, 4608, {0}},
        {6000, 4096, {2730, 2730, 540}},
        {100000, 98304, {65536, 34464}},
    };
    for (const auto& c : cases) {
        CMailMessage store;
        ASSERT_EQ(0, Prepare(store, 64));
        std::string content;
        while (content.size() < c.size) content += std::string(40, 'm') + "\r\n";
        content.resize(c.size);
        WriteFile(store.GetFileName(), content);

        std::vector<char> output(static_cast<std::size_t>(c.room));
        for (std::size_t i = 0; i < c.reads.size(); ++i) {
            bool bEndOfFile = true;
            EXPECT_EQ(c.reads[i], store.ReadFromFile(output.data(), c.room, bEndOfFile)) << c.size << " read " << i;
            EXPECT_EQ(i + 1 == c.reads.size(), bEndOfFile) << c.size << " read " << i;
        }
    }
}

// Lone-dot lines, the most stuffing a file can need, stay within the room.
TEST_F(MailMessageTest, ReadBackOfOnlyDotLinesStaysWithinTheOutput)
{
    CMailMessage store;
    ASSERT_EQ(0, Prepare(store, 64));
    std::string content;
    // Three bytes in the file become four on reading. The first 3072 bytes are 1024 such lines and
    // give 4096 bytes, which is below the room of 4608; the file has 6144 bytes, so this is not
    // its end.
    for (int i = 0; i < 2048; ++i) content += ".\r\n";
    WriteFile(store.GetFileName(), content);

    // The 16 bytes beyond the announced room are marked, so that a write past the end shows.
    std::vector<char> output(4608 + 16, '#');
    bool bEndOfFile = true;
    ASSERT_EQ(4096, store.ReadFromFile(output.data(), 4608, bEndOfFile));
    EXPECT_FALSE(bEndOfFile);
    std::string expected;
    for (int i = 0; i < 1024; ++i) expected += "..\r\n";
    EXPECT_EQ(expected, std::string(output.data(), 4096));
    EXPECT_EQ('#', output[4608]);
}

TEST_F(MailMessageTest, HostNamesAnotherFile)
{
    CMailMessage store;
    ASSERT_EQ(0, Prepare(store, 0));
    bool bOverLimit = false;
    // Leaves a dot pending from the server's message. Once another file is named, that dot must
    // not influence how the new file is stuffed or ended.
    ASSERT_TRUE(store.WriteToFile("a\r\n.", 4, bOverLimit));
    const std::string own = store.GetFileName();
    const std::string other = Dir() + "rewritten.eml";
    WriteFile(other, ".cleaned\r\n.");

    store.SetFileName(other.c_str());
    EXPECT_EQ(other, store.GetFileName());
    EXPECT_EQ("..cleaned\r\n..", ReadBack(store)) << "another file is stuffed throughout";
    char line[8] = {};
    // The file ends with a dot and no line end, so CR LF has to come before the termination line.
    // Without it the client would see "...\r\n" as one more line and go on waiting. Five bytes fit
    // the buffer of eight.
    EXPECT_EQ("\r\n.\r\n", std::string(line, static_cast<std::size_t>(store.GetTerminationLine(line))))
        << "it does not end at a line end";
    store.Clear();
    EXPECT_FALSE(fs::exists(other));
    EXPECT_TRUE(fs::exists(own)) << "the store's own file is the host's now";
    EXPECT_EQ("", store.GetFileName());
}

// ---- Lifecycle ----------------------------------------------------------------

TEST_F(MailMessageTest, FileLifecycle)
{
    std::string first;
    {
        CMailMessage store;
        const std::string nested = Dir() + "a" + platform::PathSeparator() + "b" + platform::PathSeparator();
        ASSERT_EQ(0, store.Prepare(nested.c_str(), 1, &m_Table, 1)) << "a missing folder is created";
        first = store.GetFileName();
        // Searching backwards from position 0 can match only at the start, so a result of 0 means
        // the name begins with the folder and "tpx".
        EXPECT_EQ(0u, first.rfind(nested + "tpx", 0)) << first;
        EXPECT_TRUE(fs::exists(first));
        EXPECT_EQ(0u, fs::file_size(first)) << "created empty";
        if (platform::PathSeparator() == '/') {
            EXPECT_EQ(fs::perms::owner_read | fs::perms::owner_write,
                      fs::status(first).permissions() & fs::perms::all)
                << "it holds somebody's mail";
        }

        ASSERT_EQ(0, Prepare(store, 1));
        EXPECT_FALSE(fs::exists(first)) << "a new message clears the old one";
        const std::string second = store.GetFileName();
        EXPECT_NE(first, second);
        store.Clear();
        EXPECT_FALSE(fs::exists(second));
        EXPECT_EQ("", store.GetFileName());
        // A second Clear without a file must do nothing and, as the last check of this test shows,
        // report nothing.
        store.Clear();

        // Left in the middle of reading back.
        ASSERT_EQ(0, Prepare(store, 64));
        first = store.GetFileName();
        const std::string answer = std::string(5000, 'x') + "\r\n.\r\n";
        bool bOverLimit = false;
        ASSERT_TRUE(store.WriteToFile(answer.data(), static_cast<int>(answer.size()), bOverLimit));
        std::vector<char> output(4608);
        bool bEndOfFile = true;
        // 3072 of the 5002 bytes are read, so the file is still open when the block ends and the
        // destructor has to close it before deleting, which matters where an open file cannot be
        // removed.
        EXPECT_EQ(3072, store.ReadFromFile(output.data(), 4608, bEndOfFile));
        EXPECT_FALSE(bEndOfFile);
    }
    EXPECT_FALSE(fs::exists(first)) << "the destructor closes and deletes the file";
    EXPECT_TRUE(g_reports.empty());
}

TEST_F(MailMessageTest, ClearWhileReadingBackClosesAndDeletes)
{
    CMailMessage store;
    ASSERT_EQ(0, Prepare(store, 64));
    // Written around the store, directly into its file: reading back depends on what the file
    // holds, not on what went through WriteToFile.
    WriteFile(store.GetFileName(), std::string(5000, 'q'));
    std::vector<char> output(4608);
    bool bEndOfFile = true;
    ASSERT_EQ(3072, store.ReadFromFile(output.data(), 4608, bEndOfFile));
    ASSERT_FALSE(bEndOfFile);
    const std::string name = store.GetFileName();
    store.Clear();
    EXPECT_FALSE(fs::exists(name));
}

// ---- Failures and what the host is told --------------------------------------

TEST_F(MailMessageTest, NoTemporaryFile)
{
    const std::string blocker = Dir() + "plainfile";
    WriteFile(blocker, "x");
    // A folder below a plain file cannot be created on any platform, whatever rights the test runs
    // with.
    const std::string impossible = blocker + platform::PathSeparator() + "sub" + platform::PathSeparator();
    CMailMessage store;
    EXPECT_EQ(-1, store.Prepare(impossible.c_str(), 1, &m_Table, 1));
    // The protocol id passed to Prepare, with -8, the code that failed writes and removals also
    // give in the tests below.
    EXPECT_EQ((Reports{{1, -8}}), g_reports);
    EXPECT_EQ("", store.GetFileName());
}

// Mail never goes wherever the host happens to run.
TEST_F(MailMessageTest, RelativeOrEmptyFolderFails)
{
    // The random part makes it unlikely that a folder of this name already lies in the working
    // directory, which would upset the existence check.
    const std::string relative = "mailmessage-relative-" + std::to_string(std::random_device()());
    for (const std::string& folder : {std::string(), relative, relative + platform::PathSeparator()}) {
        g_reports.clear();
        CMailMessage store;
        EXPECT_EQ(-1, store.Prepare(folder.c_str(), 1, &m_Table, 3)) << folder;
        EXPECT_EQ((Reports{{3, -8}}), g_reports) << folder;
        EXPECT_EQ("", store.GetFileName());
        EXPECT_FALSE(fs::exists(relative)) << "no folder made in the working directory";
    }
    CMailMessage store;
    // A null folder fails like an empty one; only the result is checked here.
    EXPECT_EQ(-1, store.Prepare(nullptr, 1, &m_Table, 3));
}

// The limit is a count, not a buffer: any limit can be held.
TEST_F(MailMessageTest, HugeLimitHolds)
{
    // The limits are in KiB, so the first is almost 4 TiB and does not fit 32 bits when counted in
    // bytes. The second is 2147473408 bytes, 10240 below 2 to the power of 31. A store that
    // reserved the limit as memory would fail here.
    for (unsigned limit : {0xFFFFFFFFu, 2097142u}) {
        g_reports.clear();
        CMailMessage store;
        ASSERT_EQ(0, store.Prepare(Dir().c_str(), limit, &m_Table, 7)) << limit;
        const std::string body = std::string(100000, 'h') + "\r\n";
        bool bOverLimit = true;
        EXPECT_FALSE(store.WriteToFile(body.data(), static_cast<int>(body.size()), bOverLimit)) << limit;
        EXPECT_TRUE(store.WriteToFile(".\r\n", 3, bOverLimit)) << limit;
        EXPECT_FALSE(bOverLimit);
        EXPECT_EQ(body, ReadFile(store.GetFileName()));
        EXPECT_TRUE(g_reports.empty());
    }
}

TEST_F(MailMessageTest, NothingPreparedNothingHeld)
{
    CMailMessage store;
    bool bOverLimit = true, writeFailed = false;
    // The chunk has no termination line, yet the hold ends at once: with no file to write to, the
    // caller is told of the failure instead of feeding the rest of the mail. The count of consumed
    // bytes may be left out with a null pointer.
    EXPECT_TRUE(store.WriteToFile("x\r\n", 3, bOverLimit, nullptr, &writeFailed));
    EXPECT_TRUE(writeFailed);
}

TEST_F(MailMessageTest, FileRemovedBeforeReadingBack)
{
    CMailMessage store;
    ASSERT_EQ(0, Prepare(store, 64));
    bool bOverLimit = false;
    ASSERT_TRUE(store.WriteToFile("..a\r\n.\r\n", 8, bOverLimit));
    const std::string name = store.GetFileName();
    ASSERT_TRUE(platform::RemoveFile(name.c_str()));

    std::vector<char> output(4608);
    bool bEndOfFile = true;
    EXPECT_EQ(-1, store.ReadFromFile(output.data(), 4608, bEndOfFile));
    // The second attempt fails in the same way but adds no report, so a caller that tries again
    // does not flood the host.
    EXPECT_EQ(-1, store.ReadFromFile(output.data(), 4608, bEndOfFile));
    EXPECT_EQ((Reports{{1, -10}}), g_reports) << "reported on the first attempt only";

    WriteFile(name, ".a\r\n");
    // Four bytes in the file and one dot put back make five. The earlier failures leave nothing
    // behind that would keep the file from being opened.
    EXPECT_EQ(5, store.ReadFromFile(output.data(), 4608, bEndOfFile)) << "the next call opens it again";
    EXPECT_TRUE(bEndOfFile);
    EXPECT_EQ("..a\r\n", std::string(output.data(), 5));
}

// The file is opened once for the hold: one that goes away meanwhile is not
// made again (it would be made with the default rights).
TEST_F(MailMessageTest, HeldFileRemovedIsNotMadeAgain)
{
    CMailMessage store;
    ASSERT_EQ(0, Prepare(store, 64));
    const std::string name = store.GetFileName();
    if (!platform::RemoveFile(name.c_str())) GTEST_SKIP() << "an open file cannot be removed here";
    bool bOverLimit = true, writeFailed = true;
    // Where an open file can be removed, writing goes on through the handle already held. The test
    // therefore asks only that the hold ends and the name does not come back, and leaves
    // writeFailed unchecked.
    EXPECT_TRUE(store.WriteToFile("x\r\n.\r\n", 6, bOverLimit, nullptr, &writeFailed));
    EXPECT_FALSE(fs::exists(name));
}

TEST_F(MailMessageTest, OpeningFailsIsReported)
{
    CMailMessage store;
    ASSERT_EQ(0, Prepare(store, 64));
    const std::string own = store.GetFileName();
    const std::string folder = Dir() + "afolder";
    fs::create_directory(folder); // a name that cannot be opened as a file
    // Naming a file gives up the one opened by Prepare, so the next write has to open the new
    // name, and fails.
    store.SetFileName(folder.c_str());
    EXPECT_FALSE(fs::is_regular_file(folder)) << "never created";

    bool bOverLimit = true, writeFailed = false;
    int consumed = 0;
    // The decoding goes on without a file: the termination line is still found and all 6 bytes are
    // consumed, so the caller keeps its place in the server's stream although the mail was not
    // stored.
    EXPECT_TRUE(store.WriteToFile("x\r\n.\r\n", 6, bOverLimit, &consumed, &writeFailed));
    EXPECT_FALSE(bOverLimit);
    EXPECT_EQ(6, consumed);
    EXPECT_TRUE(writeFailed);
    EXPECT_EQ((Reports{{1, -10}}), g_reports);
    // The destructor deletes the file the store names at that time, so it gets back the one it
    // made.
    store.SetFileName(own.c_str());
}

TEST_F(MailMessageTest, WritingFailsIsReportedOnce)
{
    // A device that takes no bytes, where there is one.
    const std::string full = "/dev/full";
    if (!platform::PathExists(full.c_str())) GTEST_SKIP() << "no device that refuses writes";

    CMailMessage store;
    ASSERT_EQ(0, Prepare(store, 1024));
    const std::string own = store.GetFileName();
    store.SetFileName(full.c_str());
    const std::string body = std::string(200000, 'w') + "\r\n";
    bool bOverLimit = true, writeFailed = false;
    // The results are kept and checked further down, so that the store gets its own name back
    // first. The limit of 1024 KiB is far above the 200002 bytes, so only a failure could end the
    // hold here.
    const bool early = store.WriteToFile(body.data(), static_cast<int>(body.size()), bOverLimit, nullptr, &writeFailed);
    const bool ended = store.WriteToFile(".\r\n", 3, bOverLimit, nullptr, &writeFailed);
    store.SetFileName(own.c_str()); // before anything can delete the device
    EXPECT_FALSE(early) << "a failed block does not end the hold";
    EXPECT_TRUE(ended);
    EXPECT_TRUE(writeFailed);
    EXPECT_EQ((Reports{{1, -8}}), g_reports);
}

// A file that opens but cannot be read is an error, never the end of the mail.
TEST_F(MailMessageTest, ReadErrorIsNoEndOfFile)
{
    CMailMessage store;
    ASSERT_EQ(0, Prepare(store, 64));
    bool bOverLimit = true;
    ASSERT_TRUE(store.WriteToFile(".\r\n", 3, bOverLimit));
    const std::string own = store.GetFileName();
    const std::string folder = Dir() + "afolder";
    fs::create_directory(folder);
    store.SetFileName(folder.c_str());
    std::vector<char> output(4608);
    bool bEndOfFile = true;
    const int first = store.ReadFromFile(output.data(), 4608, bEndOfFile);
    // -1 means the file did not open, -2 that it opened and reading failed. Some systems open a
    // folder and refuse the read, others refuse to open it, and there this case cannot be made.
    if (first == -1) {
        store.SetFileName(own.c_str());
        GTEST_SKIP() << "a folder does not open as a file here";
    }
    EXPECT_EQ(-2, first);
    EXPECT_FALSE(bEndOfFile);
    // The error stays on the next call, still without the end flag: a caller that took it for the
    // end would hand the client a cut-off mail as complete.
    EXPECT_EQ(-2, store.ReadFromFile(output.data(), 4608, bEndOfFile));
    EXPECT_FALSE(bEndOfFile);
    EXPECT_EQ((Reports{{1, -10}}), g_reports) << "reported once";
    store.SetFileName(own.c_str());
}

// A held file that cannot be removed is logged with the system's error and
// reported as a temporary file that failed, where the store still has the
// host's table (its destructor no longer has); one already gone is no failure.
TEST_F(MailMessageTest, FailedRemovalIsLoggedAndReported)
{
    LogCapture log;
    ASSERT_TRUE(log.Bound());
    enum class Before { Nothing, RemovedByHost, SomethingInTheWay };
    struct RemovalCase {
        const char* name;
        Before before;
        bool destroyed; // ended by the destructor instead of Clear
        // The destructor case that cannot remove the file expects no report but still a log entry,
        // since logging does not need the host's table.
        Reports reports;
        bool logged;
    };
    const RemovalCase cases[] = {
        {"removed", Before::Nothing, false, {}, false},
        {"removed by the destructor", Before::Nothing, true, {}, false},
        {"already gone", Before::RemovedByHost, false, {}, false},
        {"already gone, destructor", Before::RemovedByHost, true, {}, false},
        {"cannot be removed", Before::SomethingInTheWay, false, {{1, -8}}, true},
        {"cannot be removed, destructor", Before::SomethingInTheWay, true, {}, true},
    };
    // The log text is matched word for word up to the bracket, and the number is read right behind
    // it, so a change of the wording in the store has to be made here as well.
    const std::string prefix = "!!! <VedaDiz3> [CMailMessage] the held file could not be removed (";
    for (const RemovalCase& c : cases) {
        SCOPED_TRACE(c.name);
        g_reports.clear();
        // Held by pointer so that the destructor can run in the middle of the case, with the
        // reports and the log looked at afterwards.
        std::unique_ptr<CMailMessage> store(new CMailMessage);
        ASSERT_EQ(0, Prepare(*store, 64));
        bool bOverLimit = true;
        ASSERT_TRUE(store->WriteToFile("x\r\n.\r\n", 6, bOverLimit));
        const std::string name = store->GetFileName();
        if (c.before == Before::RemovedByHost) {
            ASSERT_TRUE(platform::RemoveFile(name.c_str()));
        }
        if (c.before == Before::SomethingInTheWay) {
            // A folder of the file's name: no file removal takes it away.
            ASSERT_TRUE(platform::RemoveFile(name.c_str()));
            ASSERT_TRUE(fs::create_directory(name));
        }
        // The capture collects over all cases, so only what is added from here on belongs to this
        // one.
        const std::size_t logBefore = log.Text().size();

        if (c.destroyed)
            store.reset();
        else
            store->Clear();

        EXPECT_EQ(c.reports, g_reports);
        const std::string logged = log.Text().substr(logBefore);
        const std::size_t at = logged.find(prefix);
        EXPECT_EQ(c.logged, at != std::string::npos) << logged;
        if (at != std::string::npos) {
            // Parsing starts at the first character behind the prefix. Text that is not a number
            // would give 0 and fail the check just as a missing error code would.
            const long error = std::strtol(logged.c_str() + at + prefix.size(), nullptr, 10);
            EXPECT_NE(0, error) << "the system's error: " << logged;
        }
        EXPECT_EQ(c.before == Before::SomethingInTheWay, fs::exists(name));
        if (store) {
            // The name is given up even when the removal failed, so a later Clear does not try the
            // same file again.
            EXPECT_EQ("", store->GetFileName());
        }
    }
}

TEST_F(MailMessageTest, NoHostTableNoReport)
{
    CMailMessage store;
    const std::string blocker = Dir() + "plainfile";
    WriteFile(blocker, "x");
    const std::string impossible = blocker + platform::PathSeparator();
    // The table may be null. The failure then shows only in the result, and the global list stays
    // empty because there is no callback to call.
    EXPECT_EQ(-1, store.Prepare(impossible.c_str(), 1, nullptr, 1));
    EXPECT_TRUE(g_reports.empty());
}

} // namespace
