// INI files read and written by this process itself. A look-up reads at
// most the first MiB of the file; a change reads it whole and writes it back
// whole. CR LF and LF line ends read
// alike, and new lines take the ending the file already uses.
#include "platform/Profile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "platform/Text.h"

namespace platform {

namespace {

// Held by each public call from reading the file to its end, so threads of this process cannot
// lose each other's changes. It is not recursive, and the helpers below expect it to be held
// already; other processes are not held off.
std::mutex g_profileLock;

const char kUtf8Bom[] = "\xEF\xBB\xBF";
// The profile calls read a number from at most this many characters.
constexpr std::size_t kNumberTextLimit = 29;
// Settings files are small: a huge one must not cost seconds and gigabytes
// at every look-up.
constexpr std::size_t kLookUpLimit = 1024 * 1024;
constexpr std::size_t kWhole = static_cast<std::size_t>(-1);
bool g_cutReported = false; // under g_profileLock

// Key and value are trimmed, but the value still has its quotes. The line is an index into the
// profile's lines, counted from 0.
struct Entry {
    std::string key;
    std::string value;
    std::size_t line;
};

struct Section {
    std::string name;
    bool named;             // false for the lines before the first header
    std::size_t firstLine;  // the header, or 0
    std::size_t endLine;    // one past the section's last line
    std::size_t lastContent; // one past its last entry, comment or header line
    std::vector<Entry> entries;
};

// The sections refer to the lines by index. Inserting or erasing a line makes those indexes stale,
// so a change edits the lines once and then writes them without using the sections again.
struct Profile {
    bool bom = false;
    bool crlf = false;
    std::vector<std::string> lines;
    std::vector<Section> sections;
};

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

std::string Trim(const std::string& text)
{
    std::size_t begin = 0, end = text.size();
    while (begin < end && IsBlank(text[begin])) ++begin;
    while (end > begin && IsBlank(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

bool SameName(const std::string& a, const char* b)
{
    return EqualIgnoreCase(a.c_str(), static_cast<int>(a.size()), b, static_cast<int>(std::strlen(b)));
}

// At most limit bytes of the file; a file cut there loses its last, partial
// line too. False when the file cannot be read; errno tells why.
bool ReadWhole(const char* path, std::string& content, std::size_t limit = kWhole)
{
    content.clear();
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // Read straight into the text: a session's thread has a small stack.
    constexpr std::size_t kChunk = 65536;
    for (;;) {
        // One byte past the limit tells whether there is more.
        std::size_t want = kChunk;
        if (limit != kWhole && limit + 1 - content.size() < want) want = limit + 1 - content.size();
        const std::size_t had = content.size();
        content.resize(had + want);
        const ssize_t n = ::read(fd, &content[had], want);
        content.resize(n > 0 ? had + static_cast<std::size_t>(n) : had);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            ::close(fd);
            errno = error;
            return false;
        }
        if (n == 0) break;
        if (content.size() > limit) {
            const std::size_t lastEnd = content.rfind('\n', limit - 1);
            content.resize(lastEnd == std::string::npos ? 0 : lastEnd + 1);
            if (!g_cutReported) {
                g_cutReported = true;
                std::fprintf(stderr, "%s: only the first 1 MiB is read\n", path);
            }
            break;
        }
    }
    ::close(fd);
    return true;
}

enum class LineKind { Blank, Header, Comment, Entry, Other };

// What one line is; a header's name or an entry's key and value go to
// name and value.
LineKind Classify(const std::string& line, std::string& name, std::string& value)
{
    const std::string text = Trim(line);
    if (text.empty()) return LineKind::Blank;
    const std::size_t close = text[0] == '[' ? text.find(']') : std::string::npos;
    if (close != std::string::npos) {
        name = Trim(text.substr(1, close - 1));
        return LineKind::Header;
    }
    if (text[0] == ';') return LineKind::Comment;
    const std::size_t equals = text.find('=');
    if (equals == std::string::npos) return LineKind::Other;
    name = Trim(text.substr(0, equals));
    if (name.empty()) return LineKind::Other;
    value = Trim(text.substr(equals + 1));
    return LineKind::Entry;
}

void Parse(const std::string& content, Profile& profile)
{
    std::size_t start = 0;
    if (content.compare(0, 3, kUtf8Bom) == 0) {
        profile.bom = true;
        start = 3;
    }
    while (start < content.size()) {
        std::size_t end = content.find('\n', start);
        std::string line = content.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
            if (end != std::string::npos) profile.crlf = true;
        }
        profile.lines.push_back(line);
        if (end == std::string::npos) break;
        start = end + 1;
    }

    profile.sections.push_back(Section{std::string(), false, 0, 0, 0, {}});
    std::string name, value;
    for (std::size_t i = 0; i < profile.lines.size(); ++i) {
        const LineKind kind = Classify(profile.lines[i], name, value);
        if (kind == LineKind::Blank) continue;
        if (kind == LineKind::Header) {
            profile.sections.back().endLine = i;
            profile.sections.push_back(Section{name, true, i, i, i + 1, {}});
            continue;
        }
        profile.sections.back().lastContent = i + 1;
        if (kind == LineKind::Entry) profile.sections.back().entries.push_back(Entry{name, value, i});
    }
    profile.sections.back().endLine = profile.lines.size();
}

// The first section of that name wins; entries of a later one with the same name are not reached.
// The pointer leads into the profile and is good only while its sections stay unchanged.
Section* FindSection(Profile& profile, const char* name)
{
    for (Section& section : profile.sections)
        if (SameName(section.name, name)) return &section;
    return nullptr;
}

Entry* FindEntry(Section& section, const char* key)
{
    for (Entry& entry : section.entries)
        if (SameName(entry.key, key)) return &entry;
    return nullptr;
}

// One pair of enclosing quotes, double or single, is not part of the value.
std::string Unquote(const std::string& value)
{
    if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0])
        return value.substr(1, value.size() - 2);
    return value;
}

unsigned long CopyValue(const std::string& value, char* buffer, unsigned long size)
{
    // The size must be at least 1, as size - 1 would wrap at 0; ProfileString turns 0 away first.
    // A longer value is cut to leave room for the NUL.
    const std::size_t n = value.size() < size - 1 ? value.size() : size - 1;
    std::memcpy(buffer, value.data(), n);
    buffer[n] = '\0';
    return static_cast<unsigned long>(n);
}

// Names, each NUL-terminated, and a second NUL at the end.
unsigned long CopyList(const std::vector<std::string>& names, char* buffer, unsigned long size)
{
    std::string list;
    for (const std::string& name : names) {
        list += name;
        list += '\0';
    }
    if (list.size() + 1 <= size) {
        std::memcpy(buffer, list.data(), list.size());
        buffer[list.size()] = '\0';
        // An empty list has no name to supply the first NUL, so the second one is written here
        // when there is room.
        if (list.empty() && size > 1) buffer[1] = '\0';
        return static_cast<unsigned long>(list.size());
    }
    if (size < 2) {
        buffer[0] = '\0';
        return 0;
    }
    // A list that does not fit is cut, even within a name, and still ends in two NULs. "ab" and
    // "cd" make 6 bytes; with a size of 6, four are kept, so the caller sees "ab" and "c" and gets
    // 4 back.
    std::memcpy(buffer, list.data(), size - 2);
    buffer[size - 2] = '\0';
    buffer[size - 1] = '\0';
    return size - 2;
}

// The value as the caller sees it, or false when the key is missing.
bool LookUp(const char* section, const char* key, const char* path, std::string& value)
{
    std::string content;
    if (path == nullptr || !ReadWhole(path, content, kLookUpLimit)) return false;
    // Line by line, as Parse and FindSection would see it, keeping nothing:
    // the first section of that name, its first entry of that key.
    std::size_t start = content.compare(0, 3, kUtf8Bom) == 0 ? 3 : 0;
    bool inSection = SameName(std::string(), section); // the lines before the first header
    bool seen = inSection;
    std::string line, name, text;
    while (start < content.size()) {
        const std::size_t end = content.find('\n', start);
        line.assign(content, start, end == std::string::npos ? std::string::npos : end - start);
        start = end == std::string::npos ? content.size() : end + 1;
        switch (Classify(line, name, text)) {
        case LineKind::Header:
            if (inSection) return false;
            inSection = !seen && SameName(name, section);
            seen = seen || inSection;
            break;
        case LineKind::Entry:
            if (inSection && SameName(name, key)) {
                value = Unquote(text);
                return true;
            }
            break;
        case LineKind::Blank:
        case LineKind::Comment:
        case LineKind::Other:
            break;
        }
    }
    return false;
}

// Leading blanks, a sign, then decimal digits, or 0x, 0o or 0b and digits of
// that base, up to the first other character; 32 bits, wrapping.
unsigned ParseNumber(const std::string& text)
{
    std::size_t i = 0;
    while (i < text.size() && IsBlank(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    unsigned base = 10;
    if (i + 1 < text.size() && text[i] == '0') {
        if (text[i + 1] == 'x') base = 16;
        else if (text[i + 1] == 'o') base = 8;
        else if (text[i + 1] == 'b') base = 2;
        // Only lower-case prefixes count: "0x1F" is 31, while "0X1F" stays decimal and stops at
        // the X with 0.
        if (base != 10) i += 2;
    }
    unsigned value = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        unsigned digit;
        if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
        else break;
        // A digit too large for the base ends the number like any other character: "12a" is 12 in
        // decimal.
        if (digit >= base) break;
        value = value * base + digit;
    }
    // Negation wraps within 32 bits: "-5" returns 4294967291, which is -5 again when the caller
    // converts it to int.
    return negative ? 0u - value : value;
}

bool WriteWhole(const char* path, const Profile& profile)
{
    const char* eol = profile.crlf ? "\r\n" : "\n";
    std::string content = profile.bom ? kUtf8Bom : "";
    for (const std::string& line : profile.lines) {
        content += line;
        // The last line gets an ending too, even if it had none in the file.
        content += eol;
    }
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    std::size_t done = 0;
    while (done < content.size()) {
        // write may take only part of the bytes, so the loop goes on from what has been done.
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            ::close(fd);
            errno = error;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only on close, so its result counts as well.
    if (::close(fd) != 0) return false;
    return true;
}

} // namespace

unsigned ProfileInt(const char* section, const char* key, int defaultValue, const char* path)
{
    if (section == nullptr || key == nullptr) return static_cast<unsigned>(defaultValue);
    std::lock_guard<std::mutex> hold(g_profileLock);
    std::string value;
    // An empty value gives the default just as a missing key does, but text that does not start
    // with a number gives 0.
    if (!LookUp(section, key, path, value) || value.empty()) return static_cast<unsigned>(defaultValue);
    return ParseNumber(value.substr(0, kNumberTextLimit));
}

unsigned long ProfileString(const char* section, const char* key, const char* defaultValue, char* buffer,
                            unsigned long size, const char* path)
{
    if (buffer == nullptr || size == 0) return 0;
    std::lock_guard<std::mutex> hold(g_profileLock);

    if (section == nullptr || key == nullptr) {
        std::vector<std::string> names;
        std::string content;
        if (path != nullptr && ReadWhole(path, content, kLookUpLimit)) {
            Profile profile;
            Parse(content, profile);
            if (section == nullptr) {
                for (const Section& s : profile.sections)
                    if (s.named && !s.name.empty()) names.push_back(s.name);
            } else if (Section* found = FindSection(profile, section)) {
                for (const Entry& entry : found->entries) names.push_back(entry.key);
            }
        }
        return CopyList(names, buffer, size);
    }

    std::string value;
    if (!LookUp(section, key, path, value)) {
        // The default loses its trailing blanks.
        value = defaultValue ? defaultValue : "";
        while (!value.empty() && IsBlank(value.back())) value.pop_back();
    }
    return CopyValue(value, buffer, size);
}

// A null key deletes the section and a null value deletes the key; otherwise the value is set.
// Deleting something that is not there succeeds and leaves the file untouched.
bool WriteProfileEntry(const char* section, const char* key, const char* value, const char* path)
{
    // Nothing is cached, so there is nothing to write out.
    if (section == nullptr && key == nullptr && value == nullptr) return true;
    if (section == nullptr || path == nullptr) {
        errno = EINVAL;
        return false;
    }
    std::lock_guard<std::mutex> hold(g_profileLock);

    std::string content;
    if (!ReadWhole(path, content)) {
        // Only a missing file may be taken as empty. After any other read error, writing would
        // replace contents that were never seen.
        if (errno != ENOENT) return false;
        // Nothing to delete from a file that does not exist.
        if (key == nullptr || value == nullptr) return true;
        content.clear();
    }
    Profile profile;
    Parse(content, profile);
    Section* found = FindSection(profile, section);

    if (key == nullptr) {
        if (found == nullptr) return true;
        profile.lines.erase(profile.lines.begin() + static_cast<std::ptrdiff_t>(found->firstLine),
                            profile.lines.begin() + static_cast<std::ptrdiff_t>(found->endLine));
    } else if (value == nullptr) {
        Entry* entry = found ? FindEntry(*found, key) : nullptr;
        if (entry == nullptr) return true;
        profile.lines.erase(profile.lines.begin() + static_cast<std::ptrdiff_t>(entry->line));
    } else if (found == nullptr) {
        profile.lines.push_back("[" + std::string(section) + "]");
        profile.lines.push_back(std::string(key) + "=" + value);
    } else if (Entry* entry = FindEntry(*found, key)) {
        // The key keeps the spelling it has in the file, whatever case the caller used; blanks
        // around '=' are not kept.
        profile.lines[entry->line] = entry->key + "=" + value;
    } else {
        // After the section's last line that is not blank.
        const std::size_t at = found->named || found->lastContent > 0 ? found->lastContent : 0;
        profile.lines.insert(profile.lines.begin() + static_cast<std::ptrdiff_t>(at), std::string(key) + "=" + value);
    }
    return WriteWhole(path, profile);
}

} // namespace platform
