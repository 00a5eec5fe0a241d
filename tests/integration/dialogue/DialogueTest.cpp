// Random and hand-written POP3 dialogues: through the module the client and
// the server must see what they see talking directly (the module's keep-alive
// lines and NOOPs aside), and every positive RETR or TOP answer is scanned as
// the message (or head) it carries.
//
// VEDA_DIALOGUE_SEED=N       replays one seed (and prints its script)
// VEDA_DIALOGUE_SEEDS=count  seeds 1..count (VEDA_DIALOGUE_FIRST moves the start)
// VEDA_DIALOGUE_SELFCHECK=1  both runs direct: checks the harness itself
// VEDA_DIALOGUE_WHOLE_ANSWERS=1  every server answer in one write (is it the chunking?)
// VEDA_DIALOGUE_REPORTS      how many failing seeds are reported in full (25)
// VEDA_DIALOGUE_THREADS, VEDA_DIALOGUE_TIMEOUT_MS, VEDA_DIALOGUE_BUDGET_S
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <thread>

#include "platform/Clock.h"
#include "tests/integration/dialogue/Dialogue.h"
#include "tests/support/Workload.h"

namespace dialogue {
namespace {

namespace fs = std::filesystem;
using testing_support::EnvironmentHas;
using testing_support::EnvironmentNumber;
using testing_support::Workload;
using testing_support::WorkloadFromEnvironment;

// Decides what the second run of each comparison is. Zero or unset plays it through the module;
// any other number plays it directly as well, so a difference then comes from the harness or the
// script and not from the module.
bool SelfCheck()
{
    return EnvironmentNumber("VEDA_DIALOGUE_SELFCHECK", 0) != 0;
}

// Limit for one run, not for one script. A script is played twice, so one that stalls both ways
// can take about twice this long.
int TimeoutMs()
{
    return static_cast<int>(WorkloadFromEnvironment("VEDA_DIALOGUE_TIMEOUT_MS", 5000, 10000));
}

// Gives the tests the prepared module and a scratch folder. Both are set up per suite and not per
// test, which is why the hooks and the folder are static: no fixture object exists when they run.
class DialogueTest : public ::testing::Test {
protected:
    // The folder name joins the process id and a clock reading, so processes running side by side
    // do not share a folder, nor does a reused process id easily meet an old one. The folder must
    // exist before PrepareModule is given its path.
    static void SetUpTestSuite()
    {
        // Every test of this program runs as a process of its own, several at once.
        s_Folder = fs::temp_directory_path() / ("dialogue-" + std::to_string(platform::CurrentProcessId()) + "-" +
                                                std::to_string(platform::MonotonicMs()));
        fs::create_directories(s_Folder);
        // Replaces the whole mode, so group and other bits that the umask let through are gone
        // before the module gets the path.
        fs::permissions(s_Folder, fs::perms::owner_all, fs::perm_options::replace);
        PrepareModule(s_Folder.string() + std::string(1, fs::path::preferred_separator));
    }
    static void TearDownTestSuite()
    {
        // The overload with an error code does not throw, so a file that cannot be removed leaves
        // litter behind but does not fail the suite.
        std::error_code ignored;
        fs::remove_all(s_Folder, ignored);
    }

    static fs::path s_Folder;
};
fs::path DialogueTest::s_Folder;

// What a worker thread hands back for one seed. It holds plain values only, so the main thread can
// do all the counting and reporting after the workers have ended.
struct Outcome {
    // Needed because an empty report means that the runs matched: without this flag a seed skipped
    // when the time budget ran out would count as a pass.
    bool played = false;
    std::uint64_t seed = 0;
    std::string report; // empty: the same
    std::string script;
    // Both runs together, so the slowest seed is judged by its total cost.
    long elapsedMs = 0;
    int comments = 0;
    // NOOPs beyond those of the direct run. If the client sends one itself and the server answers
    // four in the module run, this is 4 - 1 = 3.
    int moduleNoops = 0;
    std::size_t scans = 0;
};

// Plays one script directly, then again through the module, and keeps the comparison as text. It
// makes no test assertion, so workers can call it and leave the reporting to the main thread. Both
// runs share one Script, so its answer function must give the same answers the second time.
Outcome Play(const Script& script, std::uint64_t seed)
{
    Outcome outcome;
    outcome.seed = seed;
    const RunResult direct = dialogue::Run(script, Path::Direct, TimeoutMs());
    const RunResult other = dialogue::Run(script, SelfCheck() ? Path::Direct : Path::Module, TimeoutMs());
    outcome.report = Compare(direct, other);
    outcome.script = script.Describe();
    outcome.elapsedMs = direct.elapsedMs + other.elapsedMs;
    outcome.comments = other.comments;
    outcome.moduleNoops = other.noops - direct.noops;
    outcome.scans = other.scans.size();
    return outcome;
}

// Workers share out the seeds, each seed being played from its own script; results are gathered by
// index and reported in seed order once all threads are joined, however the threads interleaved.
// Running out of time is not a failure in itself, as long as at least one seed was played.
TEST_F(DialogueTest, RandomSeedsMatchTheDirectDialogue)
{
    std::vector<std::uint64_t> seeds;
    const bool replay = EnvironmentHas("VEDA_DIALOGUE_SEED");
    // A replay seed takes precedence over the range settings and is the only seed played.
    if (replay) {
        seeds.push_back(static_cast<std::uint64_t>(EnvironmentNumber("VEDA_DIALOGUE_SEED", 1)));
    } else {
        const long first = EnvironmentNumber("VEDA_DIALOGUE_FIRST", 1);
        const long count = WorkloadFromEnvironment("VEDA_DIALOGUE_SEEDS", 300, 300);
        // The count is a number of seeds, not an end: first 101 and count 50 play 101 to 150. A
        // count of 0 leaves the list empty, and the test then fails because nothing ran.
        for (long i = 0; i < count; ++i) seeds.push_back(static_cast<std::uint64_t>(first + i));
    }
    // At least one worker, since with none no seed would be played.
    const int threads = static_cast<int>(std::max(1L, WorkloadFromEnvironment("VEDA_DIALOGUE_THREADS", 4, 4)));
    const std::uint64_t budgetMs = static_cast<std::uint64_t>(WorkloadFromEnvironment("VEDA_DIALOGUE_BUDGET_S", 90, 120)) * 1000;

    const std::uint64_t started = platform::MonotonicMs();
    // Sized before the threads start and never resized, so each worker can write its own element
    // without a lock.
    std::vector<Outcome> outcomes(seeds.size());
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            for (;;) {
                // The atomic increment gives each index to one worker only. Values past the end
                // are harmless: each worker draws one at most and then returns.
                const std::size_t i = next++;
                // The budget is checked only before a seed starts. A dialogue under way is
                // finished, so the total can exceed the budget by the length of the last ones. An
                // index drawn after the budget is spent stays unplayed.
                if (i >= seeds.size() || platform::MonotonicMs() - started > budgetMs) return;
                outcomes[i] = Play(RandomScript(seeds[i]), seeds[i]);
                outcomes[i].played = true;
            }
        });
    }
    // The outcomes may be read only after this point: joining ends the writes and makes them
    // visible to this thread.
    for (std::thread& worker : workers) worker.join();
    const long elapsed = static_cast<long>(platform::MonotonicMs() - started);

    std::size_t ran = 0, failed = 0, scans = 0;
    long comments = 0, noops = 0;
    std::string failing, reasons;
    long slowest = 0;
    std::uint64_t slowestSeed = 0;
    // Goes by index and not by order of completion, so the lists of failing seeds come out
    // ascending.
    for (std::size_t i = 0; i < seeds.size(); ++i) {
        if (!outcomes[i].played) continue;
        const Outcome& outcome = outcomes[i];
        ++ran;
        comments += outcome.comments;
        noops += outcome.moduleNoops;
        scans += outcome.scans;
        if (outcome.elapsedMs > slowest) {
            slowest = outcome.elapsedMs;
            slowestSeed = outcome.seed;
        }
        if (replay) std::cout << "seed " << outcome.seed << ": " << outcome.script << "\n";
        if (outcome.report.empty()) continue;
        ++failed;
        failing += " " + std::to_string(outcome.seed);
        // Only the first line of the report goes into the summary; a report without a line break
        // is taken whole, as find then returns npos.
        reasons += "  seed " + std::to_string(outcome.seed) + ": " +
                   outcome.report.substr(0, outcome.report.find('\n')) + "\n";
        // The failure has been counted already, so a limit of 25 reports the first 25 in full.
        // Later ones still appear in the summary and still fail the test through the final check.
        if (failed <= static_cast<std::size_t>(EnvironmentNumber("VEDA_DIALOGUE_REPORTS", 25)))
            ADD_FAILURE() << "seed " << outcome.seed << " differs (replay with VEDA_DIALOGUE_SEED=" << outcome.seed
                          << ")\n"
                          << outcome.report << "script: " << outcome.script;
    }
    std::cout << (SelfCheck() ? "[self-check] " : "") << ran << " of " << seeds.size() << " seeds in " << elapsed
              << " ms on " << threads << " threads (slowest seed " << slowestSeed << ": " << slowest
              << " ms); " << scans << " scans, " << comments << " keep-alive lines, "
              << noops << " module NOOPs; " << failed << " failing" << (failing.empty() ? "" : ":") << failing << "\n";
    std::cout << reasons;
    if (ran < seeds.size())
        std::cout << "time budget spent: " << seeds.size() - ran << " seeds not played\n";
    // Guards against a pass that proves nothing: with no seed played, the count of failures would
    // be 0 too.
    EXPECT_GT(ran, 0u);
    EXPECT_EQ(0u, failed) << "failing seeds:" << failing;
}

// ---------------------------------------------------------------------------
// Hand-written peers

Answer Text(const std::string& bytes, std::vector<std::size_t> cuts = {}, int pauseMs = 0)
{
    // The held flag stays false here, so the answer is not counted among the messages a scan must
    // see, even if its bytes form a multi-line body. Held sets the flag itself.
    Answer answer;
    answer.pieces = CutAt(bytes, cuts, pauseMs);
    return answer;
}

Answer Bye()
{
    // The server closes the connection after these bytes, so this has to be the last answer of a
    // script.
    Answer answer = Text("+OK bye\r\n");
    answer.closeAfter = true;
    return answer;
}

// A positive RETR or TOP answer for the message, stuffed and terminated;
// cuts count from the start of the whole answer.
Answer Held(const std::string& status, const std::string& message, std::vector<std::size_t> cuts = {},
            int pauseMs = 0)
{
    // The wire bytes and the expected message differ on purpose. For "a\r\n.\r\n" the body sent is
    // "a\r\n..\r\n.\r\n", with a stuffed dot and the terminator, while the message kept for
    // comparison is "a\r\n.\r\n".
    Answer answer = Text(status + MultiLineBody(message), cuts, pauseMs);
    answer.heldMessage = true;
    answer.message = WithLineEnd(message);
    return answer;
}

// The answers in command order; anything past them is a script error.
std::function<Answer(int, const std::string&)> InOrder(std::vector<Answer> answers)
{
    // Captures the list by value, so it outlives the function that built the script. It keeps no
    // position of its own: the ordinal alone picks the answer, which lets the same script be
    // played twice. A "NOOP\r\n" has no ordinal and so takes no entry in the list.
    return [answers](int ordinal, const std::string&) {
        return ordinal < static_cast<int>(answers.size()) ? answers[static_cast<std::size_t>(ordinal)]
                                                           : Text("-ERR not in the script\r\n");
    };
}

// By default a write waits until all earlier answers are in. Passing false is what makes a command
// overtake the greeting or an answer still on its way.
ClientWrite Send(const std::string& bytes, bool wait = true, int pauseMs = 0)
{
    return ClientWrite{bytes, wait, pauseMs};
}

// Every dotted line kind, lines ending in CR LF: what each case is about
// stays the only unusual thing in it.
const std::string kMessage = "Subject: x\r\n\r\n..starts with a dot\r\n.\r\n.x\r\n...\r\nend\r\n";
// Bare-LF lines, with dots after them: only CR LF ends a line, so none of
// them is stuffed, unstuffed or taken for the end.
const std::string kBareLfMessage = "Subject: y\n\nbare\n.dotted after a bare LF\n.\r\n.\nend\r\n\r.\r\n..\r\n";

// Keep-alive every 20 ms, and scans that take scanDelayMs: a keep-alive line
// or NOOP may come between any two pieces of a held answer.
Script KeptAwake(const char* name, int scanDelayMs)
{
    // The status of the greeting is a default that a script may replace afterwards. Scripts that
    // do not start from here keep the interval at 0, so no keep-alive takes part in them.
    Script script;
    script.name = name;
    script.settings.intervalMs = 20;
    script.settings.scanDelayMs = scanDelayMs;
    script.server.greeting = Text("+OK\r\n");
    return script;
}

// CAPA goes out at once while the greeting takes 80 ms, so the command is pending before the
// server has said anything. The greeting must not be taken for the answer to CAPA, or each later
// answer would be matched to the wrong command. RETR waits for both.
Script CommandBeforeGreeting()
{
    Script script;
    script.name = "command before the greeting";
    script.server.greeting = Text("+OK late greeting\r\n");
    script.server.greetingDelayMs = 80;
    script.server.answer = InOrder({Text("+OK\r\nTOP\r\nUIDL\r\n.\r\n"), Held("+OK\r\n", kMessage), Bye()});
    script.client = {Send("CAPA\r\n", false), Send("RETR 1\r\n"), Send("QUIT\r\n")};
    return script;
}

// A trailing blank or tab is no argument, so both listings are multi-line. The cuts fall inside
// lines as well: in the first answer, offset 3 follows "+OK" and offset 20 splits "120" into "12"
// and "0". In the RETR answer, offset 9 is one byte past the 8-byte status line.
Script ListWithBlank()
{
    Script script;
    script.name = "LIST and UIDL with trailing blanks";
    script.server.greeting = Text("+OK\r\n");
    script.server.answer = InOrder({Text("+OK 2 messages\r\n1 120\r\n2 64\r\n.\r\n", {3, 20}, 20),
                                    Text("+OK\n1 a\n2 b\r\n.\r\n", {4}, 20), Held("+OK 64\r\n", kMessage, {9}, 10),
                                    Bye()});
    script.client = {Send("LIST \r\n"), Send("uidl\t\n"), Send("RETR 2 \r\n"), Send("QUIT\r\n")};
    return script;
}

// The server takes 60 ms over each NOOP, three keep-alive intervals, while a scan lasts 150 ms, so
// replies to NOOPs can still be owed when the next command is due. The client sends a NOOP of its
// own, whose reply it must receive. That one uses no entry in the answers: four commands, three
// answers.
Script NoopAnsweredLate()
{
    Script script = KeptAwake("NOOP answered late", 150);
    script.server.noopDelayMs = 60;
    script.server.answer = InOrder({Held("+OK\r\n", kMessage), Text("+OK 1 64\r\n"), Bye()});
    script.client = {Send("NOOP\r\n"), Send("RETR 1\r\n"), Send("STAT\r\n"), Send("QUIT\r\n")};
    return script;
}

// Status lines end in a bare LF here, the greeting included, while the message bodies keep CR LF.
// The first is cut at 3, so its LF arrives apart from "+OK". The "-ERR\n" in between has no body,
// so the next command must be answered straight after it. The last RETR also ends in a bare LF.
Script BareLfRetrStatus()
{
    Script script = KeptAwake("bare-LF RETR status lines", 60);
    script.server.greeting = Text("+OK\n");
    script.server.answer =
        InOrder({Held("+OK\n", kMessage, {3}, 20), Text("-ERR\n"), Held("+OK message follows\n", kMessage), Bye()});
    script.client = {Send("RETR 1\r\n"), Send("RETR 9\r\n"), Send("RETR 2\n"), Send("QUIT\r\n")};
    return script;
}

Script BareLfBodyLines()
{
    Script script;
    script.name = "bare-LF lines in a message";
    script.server.greeting = Text("+OK\r\n");
    // Stuffing touches just two lines of this message, ".\nend" and "..", because only these start
    // with a dot right after a CR LF. The ".\r\n" after a bare LF must not end the body.
    script.server.answer = InOrder({Held("+OK\r\n", kBareLfMessage), Bye()});
    script.client = {Send("RETR 1\r\n"), Send("QUIT\r\n")};
    return script;
}

// The empty message has its terminator right after the status line. In the second one the body
// starts with CR LF, which belongs to the message. The STAT between them shows whether the end of
// the empty message was found: if not, its answer would be taken for body.
Script EmptyAndBlankFirstLine()
{
    Script script = KeptAwake("an empty message and one that starts with an empty line", 0);
    script.server.answer =
        InOrder({Held("+OK 0 octets\r\n", ""), Text("+OK 2 99\r\n"), Held("+OK\r\n", "\r\nbody\r\n"), Bye()});
    script.client = {Send("RETR 1\r\n"), Send("STAT\r\n"), Send("RETR 2\r\n"), Send("QUIT\r\n")};
    return script;
}

Script RetrSpelledOtherwise()
{
    Script script;
    script.name = "RETR in lower and mixed case, with a trailing blank";
    script.server.greeting = Text("+OK\r\n");
    script.server.answer = InOrder({Held("+OK\r\n", kMessage), Held("+OK\r\n", kMessage), Bye()});
    script.client = {Send("retr 1\r\n"), Send("Retr 2 \r\n"), Send("QUIT\r\n")};
    return script;
}

// Three commands arrive together and their answers have three shapes: multi-line, held and a
// single line. The end of each answer has to be found in order to know which command the next one
// belongs to.
Script ListingThenRetrPipelined()
{
    Script script;
    script.name = "a listing and a RETR in one write";
    script.server.greeting = Text("+OK\r\n");
    script.server.answer =
        InOrder({Text("+OK\r\n1 uid1\r\n2 uid2\r\n.\r\n"), Held("+OK\r\n", kMessage), Text("+OK 2 99\r\n"), Bye()});
    script.client = {Send("UIDL\r\nRETR 1\r\nSTAT\r\n"), Send("QUIT\r\n")};
    return script;
}

Script ChunkInsideTermination()
{
    Script script = KeptAwake("chunk boundaries inside the termination", 0);
    const std::string status = "+OK\r\n";
    const std::string message = "a\r\n.\r\n";
    // For this message the total is 5 + 7 + 3 = 15: the status line, the stuffed "a\r\n..\r\n" and
    // the terminator.
    const std::size_t total = status.size() + Stuff(message).size() + 3; // ".\r\n"
    std::vector<Answer> answers;
    // Between CR and LF of the status line, then each offset of "\r\n.\r\n".
    answers.push_back(Held(status, message, {4}, 30));
    // Cuts at 14, 13, 12 and 11, one in each answer. Offset 11 splits the CR LF that ends the last
    // body line, 12 falls before the final dot, 13 after it and 14 inside the last CR LF.
    for (std::size_t back = 1; back <= 4; ++back) answers.push_back(Held(status, message, {total - back}, 30));
    // Cuts at 11, 13 and 14, so the end arrives as "\n.", "\r" and "\n", after a first piece that
    // ends in CR.
    answers.push_back(Held(status, message, {total - 4, total - 2, total - 1}, 20));
    answers.push_back(Bye());
    script.server.answer = InOrder(answers);
    // One RETR for each held answer above: one cut in the status line, four single cuts and one
    // triple cut. Adding an answer means raising this count, or QUIT would get a message instead
    // of the goodbye.
    for (int i = 1; i <= 6; ++i) script.client.push_back(Send("RETR " + std::to_string(i) + "\r\n"));
    script.client.push_back(Send("QUIT\r\n"));
    return script;
}

// RETR and the lower-case TOP share one write, so the second command is already pending while the
// first answer is held for its 60 ms scan. The refused TOP carries no body and adds no message to
// scan.
Script TopsAmongRetrs()
{
    Script script = KeptAwake("TOPs held and scanned among RETRs, slowly", 60);
    script.server.answer = InOrder({Held("+OK\r\n", "Subject: x\r\n\r\n", {3}, 20), Held("+OK\r\n", kMessage),
                                    Held("+OK top follows\r\n", kMessage, {}, 0), Text("-ERR no such message\r\n"),
                                    Bye()});
    script.client = {Send("TOP 1 0\r\n"), Send("RETR 1\r\ntop 1 100\r\n"), Send("TOP 9 0\r\n"),
                     Send("QUIT\r\n")};
    return script;
}

// The first write ends in the middle of "STAT", and the rest follows 40 ms later without waiting
// for answers. Two keep-alive intervals pass in that gap, so a NOOP of the module could land
// between "ST" and "AT", where it would spoil the command.
Script PipelinedWithCutLine()
{
    Script script = KeptAwake("pipelined RETRs and a command line cut across writes", 50);
    script.server.answer = InOrder({Held("+OK\r\n", kMessage, {2}, 5), Held("+OK\r\n", "", {}, 0),
                                    Text("+OK 2 99\r\n"), Bye()});
    script.client = {Send("RETR 1\r\nRETR 2\r\nST", true, 40), Send("AT\r\n", false), Send("QUIT\r\n")};
    return script;
}

// Holds the builder and not the finished script, so a script is built only inside the test that
// plays it.
struct Case {
    const char* name;
    Script (*make)();
};

// Makes GoogleTest show the name of a case instead of its raw bytes. It is found by
// argument-dependent lookup, so it has to stay in the namespace of Case.
void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

// Takes the folder and the module set-up from the base fixture and adds only the parameter.
class UnusualPeer : public DialogueTest, public ::testing::WithParamInterface<Case> {};

// An empty comparison is not enough to pass: two runs that both delivered nothing might agree too.
// The direct run must therefore have sent at least one held message, and a new script needs one as
// well.
TEST_P(UnusualPeer, MatchesTheDirectDialogue)
{
    const Script script = GetParam().make();
    const RunResult direct = dialogue::Run(script, Path::Direct, TimeoutMs());
    const RunResult other = dialogue::Run(script, SelfCheck() ? Path::Direct : Path::Module, TimeoutMs());
    EXPECT_EQ("", Compare(direct, other)) << script.Describe();
    // The script means what it says: every RETR or TOP it answers positively arrives.
    EXPECT_FALSE(direct.sentMessages.empty());
}

// The names become part of the test names, so they must be unique and made of letters, digits or
// underscores. The free text with blanks belongs in the script's own name.
INSTANTIATE_TEST_SUITE_P(Dialogue, UnusualPeer,
                         ::testing::Values(Case{"CommandBeforeGreeting", &CommandBeforeGreeting},
                                           Case{"ListWithBlank", &ListWithBlank},
                                           Case{"NoopAnsweredLate", &NoopAnsweredLate},
                                           Case{"BareLfRetrStatus", &BareLfRetrStatus},
                                           Case{"BareLfBodyLines", &BareLfBodyLines},
                                           Case{"EmptyAndBlankFirstLine", &EmptyAndBlankFirstLine},
                                           Case{"RetrSpelledOtherwise", &RetrSpelledOtherwise},
                                           Case{"ListingThenRetrPipelined", &ListingThenRetrPipelined},
                                           Case{"ChunkInsideTermination", &ChunkInsideTermination},
                                           Case{"TopsAmongRetrs", &TopsAmongRetrs},
                                           Case{"PipelinedWithCutLine", &PipelinedWithCutLine}),
                         [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

// ---------------------------------------------------------------------------
// The comparison ignores exactly what the module may add

struct StreamCase {
    // The received text starts with the greeting, which ClientStream expects before any command;
    // the commands explain the answers after it.
    const char* name;
    std::vector<std::string> commands;
    std::string received;
    std::string cleaned;
    int comments;
};

// The same line is dropped or kept depending only on where it stands. Right after a positive RETR
// or TOP status it is the module's; once a body line has come it is content. After "-ERR", a
// listing's status or the greeting it must stay, or a real difference would be hidden.
TEST(ClientStreamTest, DropsKeepAliveLinesOnlyRightAfterAPositiveHeldStatus)
{
    const std::string c = "Comments:  \r\n";
    const StreamCase cases[] = {
        {"after +OK", {"RETR 1\r\n"}, "+OK\r\n+OK\r\n" + c + c + "a\r\n.\r\n", "+OK\r\n+OK\r\na\r\n.\r\n", 2},
        {"after bare-LF +OK", {"retr 1\n"}, "+OK\n+OK\n" + c + ".\r\n", "+OK\n+OK\n.\r\n", 1},
        {"after a TOP's +OK", {"TOP 1 0\r\n"}, "+OK\r\n+OK\r\n" + c + "a\r\n.\r\n", "+OK\r\n+OK\r\na\r\n.\r\n", 1},
        {"inside the body", {"RETR 1\r\n"}, "+OK\r\n+OK\r\na\r\n" + c + ".\r\n", "+OK\r\n+OK\r\na\r\n" + c + ".\r\n",
         0},
        {"after -ERR", {"RETR 1\r\n", "STAT\r\n"}, "+OK\r\n-ERR\r\n" + c, "+OK\r\n-ERR\r\n" + c, 0},
        {"after LIST", {"LIST\r\n"}, "+OK\r\n+OK\r\n" + c + ".\r\n", "+OK\r\n+OK\r\n" + c + ".\r\n", 0},
        {"after the greeting", {}, "+OK\r\n" + c, "+OK\r\n" + c, 0},
    };
    for (const StreamCase& sample : cases) {
        ClientStream stream;
        // All kinds are queued before the first byte is fed, since the stream needs them to know
        // the shape of each answer.
        for (const std::string& command : sample.commands) stream.Expect(Classify(command));
        // A byte at a time: line ends may fall anywhere.
        for (char byte : sample.received) stream.Feed(&byte, 1);
        stream.Finish();
        // Both sides are escaped so that a missing CR or LF can be seen in the failure message.
        EXPECT_EQ(Escape(sample.cleaned), Escape(stream.Cleaned())) << sample.name;
        EXPECT_EQ(sample.comments, stream.Comments()) << sample.name;
    }
}

// Feeds the greeting, a held answer and a listing in one block, so the stream has to find the
// borders itself. The dotted line of the listing yields no message, which is why exactly one is
// expected, while all three answers count as complete.
TEST(ClientStreamTest, UnstuffsHeldBodiesAsTheServerMeantThem)
{
    ClientStream stream;
    stream.Expect(Kind::Held);
    stream.Expect(Kind::Multi);
    const std::string received = "+OK\r\n+OK\r\n" + Stuff(kMessage) + ".\r\n+OK\r\n..x\r\n.\r\n";
    stream.Feed(received.data(), received.size());
    ASSERT_EQ(1u, stream.Messages().size());
    EXPECT_EQ(kMessage, stream.Messages()[0]);
    EXPECT_EQ(kMessage, Unstuff(Stuff(kMessage)));
    EXPECT_TRUE(stream.AllAnswered());
}

// The argument decides along with the keyword: "LIST \r\n" is multi-line but "LIST 2\r\n" is not,
// and "RETR\r\n" without a number is a single line. A wrong kind would shift the borders of all
// answers after it.
TEST(ClientStreamTest, ClassifiesAsTheSessionDoes)
{
    const struct {
        const char* line;
        Kind kind;
    } cases[] = {{"RETR 1\r\n", Kind::Held}, {"retr 1 \n", Kind::Held},   {"RETR\r\n", Kind::Single},
                 {"LIST\r\n", Kind::Multi},  {"LIST \r\n", Kind::Multi},  {"list\t\n", Kind::Multi},
                 {"LIST 2\r\n", Kind::Single}, {"UIDL 1\r\n", Kind::Single}, {"TOP 1 2\r\n", Kind::Held},
                 {"top 1 0\n", Kind::Held},   {"CAPA\r\n", Kind::Multi},  {"QUIT\r\n", Kind::Quit},
                 {"NOOP\r\n", Kind::Single}};
    for (const auto& sample : cases) EXPECT_EQ(sample.kind, Classify(sample.line)) << Escape(sample.line);
}

// Only a whole line equal to "NOOP\r\n" is removed. A lower-case one, one ending in a bare LF, and
// one run into a half-sent command as "STNOOP\r\n" stay in the text, so a NOOP put in the wrong
// place remains visible.
TEST(ClientStreamTest, ServerSideComparisonDropsOnlyWholeNoopLines)
{
    EXPECT_EQ("STAT\r\nQUIT\r\n", WithoutNoops("NOOP\r\nSTAT\r\nNOOP\r\nQUIT\r\n"));
    EXPECT_EQ("STNOOP\r\nAT\r\nnoop\r\nNOOP\n", WithoutNoops("STNOOP\r\nAT\r\nnoop\r\nNOOP\n"));
}

} // namespace
} // namespace dialogue
