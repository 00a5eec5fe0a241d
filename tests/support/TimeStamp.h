// What the tests compare dodarar's time stamps with: the shape
// "2027-01-02T00:10:05.123+01:00", each digit a digit.
#pragma once

#include <cstddef>
#include <string_view>

namespace testing_support {

constexpr std::string_view kTimeStampShape = "dddd-dd-ddTdd:dd:dd.ddd+dd:dd";

inline bool IsTimeStamp(std::string_view text)
{
    if (text.size() != kTimeStampShape.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char want = kTimeStampShape[i];
        const char c = text[i];
        if (want == 'd') {
            if (c < '0' || c > '9') return false;
        } else if (want == '+') {
            if (c != '+' && c != '-') return false;
        } else if (c != want) {
            return false;
        }
    }
    return true;
}

// A line that begins with a stamp and a blank; *rest gets what follows.
inline bool StartsWithTimeStamp(std::string_view line, std::string_view* rest = nullptr)
{
    const std::size_t size = kTimeStampShape.size();
    if (line.size() <= size || line[size] != ' ' || !IsTimeStamp(line.substr(0, size))) return false;
    if (rest) *rest = line.substr(size + 1);
    return true;
}

} // namespace testing_support
