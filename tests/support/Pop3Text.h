// What a server sends for a message made of CR LF lines: a dot before every
// line that begins with one (the termination line is the caller's).
#pragma once

#include <string>

namespace testing_support {

inline std::string Stuffed(const std::string& message)
{
    std::string out;
    std::size_t start = 0;
    while (start < message.size()) {
        std::size_t end = message.find("\r\n", start);
        end = (end == std::string::npos) ? message.size() : end + 2;
        if (message[start] == '.') out.push_back('.');
        out.append(message, start, end - start);
        start = end;
    }
    return out;
}

} // namespace testing_support
