// A dialogue from a seed: a mailbox of a few messages, the client's commands
// in random spellings and writes, and the server's answers, each from the
// seed, the command line and its ordinal only.
#include <cctype>
#include <cstdlib>

#include "tests/integration/dialogue/Dialogue.h"

namespace dialogue {
namespace {

// Unsigned arithmetic wraps here, so any pair of inputs gives a defined result. Callers pass the
// seed with a tag of their own, or a tag plus a number, and mostly start a fresh Rng from the
// result. More draws for one message or answer therefore leave the others as they were.
std::uint64_t Mix(std::uint64_t a, std::uint64_t b)
{
    std::uint64_t x = a * 0x9E3779B97F4A7C15ull ^ (b + 0x632BE59BD9B4E019ull + (a << 6) + (a >> 2));
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 27;
    return x;
}

// The remainder runs from 0 to 99, so 0 percent is never true and 100 percent always is. One
// number is drawn whatever the percentage.
bool Chance(Rng& rng, int percent)
{
    return static_cast<int>(rng() % 100) < percent;
}

// Both ends are included: Between(rng, 2, 4) takes a remainder by 3 and gives 2, 3 or 4. high must
// not be below low, since high == low - 1 would make the divisor 0.
int Between(Rng& rng, int low, int high)
{
    return low + static_cast<int>(rng() % static_cast<std::uint64_t>(high - low + 1));
}

const char* const kWords[] = {"alpha", "mail", "dot", "line", "server", "hello", "x", "POP3", "body", "end",
                              "CRLF", "from", "to", "message", "octets", "2024", "ok", "err", "test", "data"};

// The drawn length is a floor, not a cap, because whole words are added until it is reached. At 77
// characters with a length of 78, " message" still goes on and makes 85. No word holds a dot or a
// line end, so callers decide where those appear.
std::string Words(Rng& rng, int minLength, int maxLength)
{
    const int length = Between(rng, minLength, maxLength);
    std::string out;
    while (static_cast<int>(out.size()) < length) {
        if (!out.empty()) out += ' ';
        out += kWords[rng() % (sizeof(kWords) / sizeof(kWords[0]))];
    }
    return out;
}

// What kinds of lines a message has: each message mixes only some, so that
// a seed's failure points at fewer causes.
struct Style {
    // One of 0, 15 or 60, the chance that a line of this message ends in LF without a CR.
    int bareLfPercent;
    bool dotted;
    bool binary;
    bool longLines;
};

Style MessageStyle(Rng& rng)
{
    Style style;
    const int lf = Between(rng, 0, 99);
    // Of the draws 0 to 99, 55 give a message with CR LF throughout, 30 give a few bare LFs and 15
    // give mostly bare LFs. A draw of 60, for example, gives 15 percent.
    style.bareLfPercent = lf < 55 ? 0 : lf < 85 ? 15 : 60;
    style.dotted = Chance(rng, 80);
    style.binary = Chance(rng, 30);
    style.longLines = Chance(rng, 30);
    return style;
}

// One line of a message, unstuffed, with its end.
std::string MessageLine(Rng& rng, const Style& style)
{
    std::string text;
    // The branches below are tried in order, and a kind the style lacks falls through to a later
    // one. A pick of 42 in an undotted message ends at the plain words below 57; a pick of 64
    // without long lines becomes binary if the style has that, and otherwise a header line.
    const int pick = Between(rng, 0, 99);
    if (pick < 40) text = Words(rng, 1, 78);
    else if (pick < 48 && style.dotted) text = "." + Words(rng, 1, 30); // stuffed "..x"
    else if (pick < 53 && style.dotted) text = ".";                      // stuffed ".."
    else if (pick < 57 && style.dotted) text = "..";                     // stuffed "..."
    else if (pick < 57) text = Words(rng, 1, 20);
    else if (pick < 62) text = "";
    else if (pick < 67 && style.longLines) text = Words(rng, 2048, 9000);
    else if (pick < 72 && style.binary) {
        text.resize(static_cast<std::size_t>(Between(rng, 1, 200)));
        // Any byte, bare CR and LF among them: only CR LF ends a line.
        for (char& c : text) c = static_cast<char>(rng() & 0xFF);
    } else if (pick < 80) text = "X-Header-" + std::to_string(rng() % 100) + ": " + Words(rng, 1, 60);
    else text = Words(rng, 40, 76) + ".";
    // The end is added after random bytes too, so a binary text whose last byte is CR makes a CR
    // LF even with the bare "\n".
    return text + (Chance(rng, style.bareLfPercent) ? "\n" : "\r\n");
}

// The bytes depend on seed and number alone, so a message is made again on each request instead of
// being stored. RETR and TOP of the same number thus speak of the same message.
std::string Message(std::uint64_t seed, int number)
{
    Rng rng(Mix(seed, 0xB0D1000u + static_cast<std::uint64_t>(number)));
    const Style style = MessageStyle(rng);
    // The smallest size of the body: 8 in 100 messages are empty, 30 have a target up to 64 bytes,
    // 35 up to 8 KiB, 17 up to 64 KiB and 10 up to 200 KiB.
    std::size_t target;
    const int pick = Between(rng, 0, 99);
    if (pick < 8) target = 0;
    else if (pick < 38) target = static_cast<std::size_t>(Between(rng, 1, 64));
    else if (pick < 73) target = static_cast<std::size_t>(Between(rng, 64, 8192));
    else if (pick < 90) target = static_cast<std::size_t>(Between(rng, 8192, 65536));
    else target = static_cast<std::size_t>(Between(rng, 65536, 200 * 1024));
    // Lines are added whole, so the body can pass its target: with long lines a target of 1 may
    // give about 9000 bytes. A body that is not empty ends in LF.
    std::string body;
    while (body.size() < target) body += MessageLine(rng, style);
    return body;
}

// From 1 to 6 messages. RandomAnswer and RandomScript both work it out from the seed, so the
// commands and the answers agree on the mailbox without sharing any state.
int MailboxSize(std::uint64_t seed)
{
    return 1 + static_cast<int>(Mix(seed, 0xB0C5) % 6);
}

// The text is left out one time in five, so "+OK" or "-ERR" may stand alone, and 15 in 100 status
// lines end in a bare LF. An empty text draws no number for the first choice.
std::string Status(Rng& rng, bool positive, const std::string& text)
{
    std::string line = positive ? "+OK" : "-ERR";
    if (!text.empty() && !Chance(rng, 20)) line += " " + text;
    line += Chance(rng, 15) ? "\n" : "\r\n";
    return line;
}

// Chop gets the joined bytes together with the length of the status line, the point where status
// and rest meet. The other fields of the answer keep their defaults until the caller sets them.
Answer Shaped(Rng& rng, const std::string& status, const std::string& rest)
{
    Answer answer;
    answer.pieces = Chop(status + rest, status.size(), rng);
    return answer;
}

// The argument as a message number, 0 when it is none.
int Number(const std::string& text)
{
    // At most six digits are let through, which keeps atoi well inside the range of int. A sign is
    // no digit, so "-1" gives 0, the same as an empty text or "0" itself.
    if (text.empty() || text.size() > 6) return 0;
    for (char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c))) return 0;
    return std::atoi(text.c_str());
}

// Splits the line into a keyword and arguments, lets Classify choose the shape of the answer, and
// fills it with draws from a generator of this ordinal's own. The same command under another
// ordinal may thus be refused or cut differently, while message contents and LIST sizes stay the
// same.
Answer RandomAnswer(std::uint64_t seed, int ordinal, const std::string& line)
{
    Rng rng(Mix(seed, 0xA5000000u + static_cast<std::uint64_t>(ordinal)));
    // Line end and trailing blanks go first, so that "RETR 2 \t\r\n" is read as "RETR 2" and its
    // argument as "2".
    std::string text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '\t'))
        text.pop_back();
    std::string keyword = text.substr(0, text.find_first_of(" \t"));
    // Upper case here lets "retr" and "Retr" reach the same branches below as "RETR".
    for (char& c : keyword) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::vector<std::string> args;
    {
        std::size_t at = keyword.size();
        while (at < text.size()) {
            std::size_t start = text.find_first_not_of(" \t", at);
            if (start == std::string::npos) break;
            std::size_t end = text.find_first_of(" \t", start);
            if (end == std::string::npos) end = text.size();
            args.push_back(text.substr(start, end - start));
            at = end;
        }
    }
    const int messages = MailboxSize(seed);
    auto exists = [&](int n) { return n >= 1 && n <= messages; };
    // Classify sees the line as it came, before the trimming and the upper case above.
    const Kind kind = Classify(line);

    if (kind == Kind::Quit) {
        Answer answer = Shaped(rng, Status(rng, true, "bye"), "");
        answer.closeAfter = true;
        return answer;
    }
    if (kind == Kind::Held) {
        // args[0] is read without a look at its size, so this branch depends on Classify giving
        // Held only to a line that has an argument.
        const int n = Number(args[0]);
        // Beside numbers outside the mailbox, 8 in 100 requests for an existing message are
        // refused as well.
        if (!exists(n) || Chance(rng, 8)) return Shaped(rng, Status(rng, false, "no such message"), "");
        std::string message = Message(seed, n);
        if (keyword == "TOP") {
            // The first lines stand for the header; a count past the end
            // gives the whole message.
            const int lines = args.size() > 1 ? Number(args[1]) + 3 : 3;
            // end stays just past an LF, and bare LFs count as line ends too. "TOP 1 2" gives the
            // first 5 lines; a count that is no number becomes 0 and gives 3.
            std::size_t end = 0;
            for (int i = 0; i < lines && end < message.size(); ++i) {
                std::size_t lf = message.find('\n', end);
                end = lf == std::string::npos ? message.size() : lf + 1;
            }
            message.resize(end);
        }
        // This comes before the octet count, the body and the copy kept in the answer, so that all
        // three are made from the same bytes. The count announced is the size after stuffing.
        message = WithLineEnd(message);
        Answer answer = Shaped(rng, Status(rng, true, std::to_string(Stuff(message).size()) + " octets"),
                               MultiLineBody(message));
        answer.heldMessage = true;
        answer.message = message;
        return answer;
    }
    if (kind == Kind::Multi) {
        if (Chance(rng, 8)) return Shaped(rng, Status(rng, false, "not now"), "");
        std::string body;
        if (keyword == "CAPA") {
            body = "TOP\r\nUIDL\r\nUSER\r\nRESP-CODES\r\nPIPELINING\r\n";
        } else {
            // The numbers come from the seed and n, not from rng, so a repeated LIST or UIDL shows
            // the same values. LIST's number is drawn on its own and is not the length of Message.
            // Only the line ends differ from one answer to the next.
            for (int n = 1; n <= messages; ++n)
                body += std::to_string(n) + " " +
                        (keyword == "LIST" ? std::to_string(Mix(seed, static_cast<std::uint64_t>(n)) % 200000)
                                           : "uid" + std::to_string(Mix(seed, static_cast<std::uint64_t>(n)) % 99991)) +
                        (Chance(rng, 10) ? "\n" : "\r\n");
        }
        return Shaped(rng, Status(rng, true, keyword == "CAPA" ? "capabilities follow" : "listing follows"),
                      WithLineEnd(body) + ".\r\n");
    }
    // One status line.
    if (keyword == "LIST" || keyword == "UIDL" || keyword == "DELE") {
        // A missing argument becomes 0, which no mailbox has, so a bare DELE is answered with
        // -ERR.
        const int n = Number(args.empty() ? std::string() : args[0]);
        if (!exists(n)) return Shaped(rng, Status(rng, false, "no such message"), "");
        std::string what = keyword == "DELE" ? "message " + std::to_string(n) + " deleted"
                                             : std::to_string(n) + " " + std::to_string(rng() % 100000);
        // One in ten is refused although the message exists, and the -ERR then carries the same
        // text.
        return Shaped(rng, Status(rng, !Chance(rng, 10), what), "");
    }
    if (keyword == "STAT")
        return Shaped(rng, Status(rng, true, std::to_string(messages) + " " + std::to_string(rng() % 900000)), "");
    if (keyword == "USER" || keyword == "PASS")
        return Shaped(rng, Status(rng, !Chance(rng, 25), keyword == "USER" ? "user accepted" : "logged in"), "");
    if (keyword == "RSET" || keyword == "NOOP") return Shaped(rng, Status(rng, true, ""), "");
    return Shaped(rng, Status(rng, false, "unknown command"), "");
}

// Out of 100 picks, 12 give "retr", 8 give "Retr" and the other 80 leave the keyword as it is.
std::string SpelledAnyCase(Rng& rng, const std::string& keyword)
{
    const int pick = Between(rng, 0, 99);
    std::string out = keyword;
    if (pick < 12) {
        for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else if (pick < 20) {
        for (std::size_t i = 1; i < out.size(); ++i)
            out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
    }
    return out;
}

// Which of the unusual client habits a seed has: each seed only some, so
// that plain seeds exist and a failing seed points at fewer causes.
struct ClientStyle {
    bool spelling = false;  // lower or mixed case keywords
    bool blanks = false;    // trailing blanks and tabs
    bool bareLf = false;    // lines ending in LF alone
    bool pipelined = false; // several commands in one write
    bool unpaced = false;   // writes without waiting for the answers owed
    bool cut = false;       // a command line cut across two writes
    // The habits joined by commas for the script's name, such as "case,cut", or "plain" when none
    // is on.
    std::string Names() const
    {
        std::string names;
        auto add = [&](bool on, const char* name) {
            if (on) names += std::string(names.empty() ? "" : ",") + name;
        };
        add(spelling, "case");
        add(blanks, "blanks");
        add(bareLf, "bare-LF");
        add(pipelined, "pipelined");
        add(unpaced, "unpaced");
        add(cut, "cut");
        return names.empty() ? "plain" : names;
    }
};

// Picks a command by weight, then adds a number or text where it needs one, and last the blanks
// and line end the style allows. A habit that is off draws no number for its choice.
std::string CommandLine(Rng& rng, int messages, const ClientStyle& style)
{
    static const struct {
        const char* keyword;
        int weight;
    } kCommands[] = {{"RETR", 30}, {"LIST", 8}, {"LIST n", 6}, {"UIDL", 6}, {"UIDL n", 4}, {"TOP", 8}, {"STAT", 6},
                     {"NOOP", 8},  {"CAPA", 4}, {"DELE", 5},   {"RSET", 4}, {"USER", 3},   {"PASS", 3}};
    int total = 0;
    for (const auto& command : kCommands) total += command.weight;
    // The weights add up to 95, so pick is 0 to 94, and each entry passed takes its weight off. A
    // pick of 40 becomes 10 after RETR and 2 after LIST, which is below 6 and selects "LIST n".
    int pick = Between(rng, 0, total - 1);
    std::string keyword;
    for (const auto& command : kCommands) {
        if (pick < command.weight) {
            keyword = command.keyword;
            break;
        }
        pick -= command.weight;
    }
    // One past the last message is included on purpose of the range, so that some commands name a
    // message the server must refuse.
    const std::string number = std::to_string(Between(rng, 1, messages + 1));
    auto Spelled = [&](Rng& r, const std::string& word) { return style.spelling ? SpelledAnyCase(r, word) : word; };
    std::string line;
    // The " n" in the table only marks the form with an argument; substr(0, 4) takes it off before
    // the real number is added.
    if (keyword == "RETR" || keyword == "DELE") line = Spelled(rng, keyword) + " " + number;
    else if (keyword == "LIST n" || keyword == "UIDL n") line = Spelled(rng, keyword.substr(0, 4)) + " " + number;
    else if (keyword == "TOP") line = Spelled(rng, keyword) + " " + number + " " + std::to_string(Between(rng, 0, 10));
    else if (keyword == "USER") line = Spelled(rng, keyword) + " someone";
    else if (keyword == "PASS") line = Spelled(rng, keyword) + " secret" + std::to_string(rng() % 100);
    else line = Chance(rng, 70) ? keyword : Spelled(rng, keyword);
    static const char* const kTrailing[] = {" ", "  ", "\t", " \t"};
    if (style.blanks && Chance(rng, 30)) line += kTrailing[rng() % 4];
    return line + (style.bareLf && Chance(rng, 30) ? "\n" : "\r\n");
}

} // namespace

// The habits are drawn first, then the settings, the command lines and their grouping into writes,
// all from one generator. An added or moved draw therefore changes everything after it for a given
// seed.
Script RandomScript(std::uint64_t seed)
{
    Rng rng(Mix(seed, 0x5C41));
    Script script;
    ClientStyle style;
    style.spelling = Chance(rng, 35);
    style.blanks = Chance(rng, 35);
    style.bareLf = Chance(rng, 35);
    style.pipelined = Chance(rng, 35);
    style.unpaced = Chance(rng, 35);
    style.cut = Chance(rng, 35);
    script.name = "seed " + std::to_string(seed) + " {" + style.Names() + "}";
    static const std::uint32_t kIntervals[] = {0, 0, 20, 30, 50};
    script.settings.intervalMs = kIntervals[rng() % 5];
    script.settings.scanDelayMs = Chance(rng, 35) ? Between(rng, 25, 90) : 0;

    {
        // A generator of its own keeps the greeting's draws from shifting those of the script.
        Rng greetingRng(Mix(seed, 0x6EE7));
        script.server.greeting.pieces =
            Chop(Status(greetingRng, true, "POP3 ready <" + std::to_string(seed) + "@dialogue>"), std::string::npos,
                 greetingRng);
    }
    // The seed is captured by value, so the answers still work after this function has returned.
    script.server.answer = [seed](int ordinal, const std::string& line) { return RandomAnswer(seed, ordinal, line); };

    const int messages = MailboxSize(seed);
    std::vector<std::string> lines;
    if (Chance(rng, 50)) {
        lines.push_back("USER someone\r\n");
        lines.push_back("PASS secret\r\n");
    }
    const int count = Between(rng, 3, 24);
    for (int i = 0; i < count; ++i) lines.push_back(CommandLine(rng, messages, style));
    lines.push_back(style.spelling && Chance(rng, 30) ? "quit\r\n" : "QUIT\r\n");

    for (std::size_t i = 0; i < lines.size();) {
        std::size_t group = style.pipelined && Chance(rng, 35) ? static_cast<std::size_t>(Between(rng, 2, 4)) : 1;
        // The last group is cut to the lines left: with two lines to go, a group of 4 becomes 2.
        // QUIT, the last line, may so share a write with the commands before it.
        group = std::min(group, lines.size() - i);
        std::string text;
        for (std::size_t j = 0; j < group; ++j) text += lines[i + j];
        i += group;
        const bool wait = !style.unpaced || Chance(rng, script.client.empty() ? 70 : 60);
        if (style.cut && text.size() > 1 && Chance(rng, 25)) {
            // Both parts have at least one byte. For "QUIT\r\n" the cut is 1 to 5, and 5 parts the
            // CR from the LF. The second part has wait off, because the line it finishes cannot be
            // answered before it is written.
            const std::size_t cut = 1 + rng() % (text.size() - 1);
            script.client.push_back(ClientWrite{text.substr(0, cut), wait, Between(rng, 1, 8)});
            script.client.push_back(ClientWrite{text.substr(cut), false, 0});
        } else {
            script.client.push_back(ClientWrite{text, wait, Chance(rng, 20) ? Between(rng, 0, 3) : 0});
        }
    }
    return script;
}

} // namespace dialogue
