// Exceptions of the common library. They are thrown as pointers to heap
// objects and never leave the library: the catcher deletes them through
// the root.
#pragma once

#include <cstdint>
#include <string>

namespace VaDadavu {

// Codes of the library's own components (Win32 values on every target).
namespace ErrorCode {
constexpr std::int32_t OutOfMemory = 6;
constexpr std::int32_t InvalidData = 13;
constexpr std::int32_t BadArguments = 160;
} // namespace ErrorCode

namespace Exception {

class Base {
public:
    virtual ~Base() = default;
};

// A code and the source unit that raised it; one subclass per component.
class Record : public Base {
public:
    Record(std::int32_t code, const char* source) : m_lCode(code), m_strSource(source ? source : "") {}
    std::int32_t Code() const { return m_lCode; }
    const std::string& Source() const { return m_strSource; }

private:
    std::int32_t m_lCode;
    std::string m_strSource;
};

} // namespace Exception

namespace Storage {
class Exception : public VaDadavu::Exception::Record {
public:
    using Record::Record;
};
} // namespace Storage

namespace AccessControl {
class Exception : public VaDadavu::Exception::Record {
public:
    using Record::Record;
};
} // namespace AccessControl

namespace String {
class Exception : public VaDadavu::Exception::Record {
public:
    using Record::Record;
};
} // namespace String

} // namespace VaDadavu
