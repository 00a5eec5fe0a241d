#include "lib/RelayDeadlines.h"

#include <cstring>
#include <string>

#include "platform/Process.h"

namespace {

bool ParseNumber(const char* text, std::size_t length, std::uint32_t* out)
{
    if (length == 0 || length > 9) return false;
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < length; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + static_cast<std::uint32_t>(text[i] - '0');
    }
    if (value == 0) return false;
    *out = value;
    return true;
}

} // namespace

RelayDeadlines RelayDeadlines::Parse(const char* text)
{
    RelayDeadlines d;
    if (text == nullptr) return d;
    struct Item {
        const char* name;
        std::uint32_t RelayDeadlines::*field;
    };
    static const Item kItems[] = {
        {"stall", &RelayDeadlines::peerStallMs},
        {"connect", &RelayDeadlines::connectMs},
        {"noop", &RelayDeadlines::noopAnswerGraceMs},
        {"owed", &RelayDeadlines::maxOwedAnswers},
    };
    const char* at = text;
    while (*at != '\0') {
        const char* end = std::strchr(at, ',');
        const std::size_t length = end ? static_cast<std::size_t>(end - at) : std::strlen(at);
        const char* equals = static_cast<const char*>(std::memchr(at, '=', length));
        if (equals != nullptr) {
            const std::size_t nameLength = static_cast<std::size_t>(equals - at);
            for (const Item& item : kItems)
                if (std::strlen(item.name) == nameLength && std::strncmp(item.name, at, nameLength) == 0)
                    ParseNumber(equals + 1, length - nameLength - 1, &(d.*item.field));
        }
        at += length;
        if (*at == ',') ++at;
    }
    return d;
}

RelayDeadlines RelayDeadlines::Current()
{
    std::string text;
    if (!platform::EnvironmentValue("VEDADIZ3_DEADLINES", &text)) return RelayDeadlines();
    return Parse(text.c_str());
}
