/*
 * Stores settings as named entries in one section of an INI file, through the platform's profile
 * calls. Open must come first: it joins the key's folder and file into a path and keeps that with
 * the section name. Reads and writes then check both, and the entry name, before they pass them
 * on. No value is cached here, so each read asks the profile call again. Close forgets path and
 * section, after which reads and writes raise until the next Open.
 */
#include "Common/srclib/RiVevo_IniFile.h"

#include <new>

#include "Common/srclib/RiVevo_String.h"
#include "Common/srclib/Utility.h"
#include "platform/Profile.h"
#include "platform/Threads.h"

namespace VaDadavu {
namespace Storage {

namespace {

const char kSource[] = "..\\..\\..\\Common\\srclib\\RiVevo_IniFile";

[[noreturn]] void Raise(std::int32_t code)
{
    throw new Storage::Exception(code, kSource);
}

// Call this straight after the failing call, since any system call in between may replace the last
// error.
[[noreturn]] void RaiseSystemError()
{
    Raise(static_cast<std::int32_t>(platform::LastErrorCode()));
}

std::string BuildPath(const Key& key)
{
    // A null folder becomes an empty text, which AppendBackslash leaves alone, so the file name
    // stands by itself. With both parts null the path is empty, which Open rejects.
    std::string path = key.Folder() ? key.Folder() : "";
    AppendBackslash(path);
    if (key.File()) path += key.File();
    return path;
}

} // namespace

// These defaults report failure or hand back the default value. They leave the output vectors and
// the error pointer untouched, so a caller must set its error variable beforehand.
bool Base::OpenForWrite(const Key&, const char*) { return false; }
bool Base::OpenForEnumeration(const Key&, const char*) { return false; }
bool Base::TryGetBinary(const char*, std::vector<unsigned char>&, std::int32_t*) { return false; }
bool Base::GetBinary(const char*, std::vector<unsigned char>&) { return false; }
std::string Base::TryGetString(const char*, const char* defaultValue, std::int32_t*)
{
    return defaultValue ? defaultValue : "";
}
std::uint32_t Base::TryGetInteger(const char*, std::uint32_t defaultValue, std::int32_t*) { return defaultValue; }
bool Base::SetBinary(const char*, const std::vector<unsigned char>&) { return false; }
bool Base::EnumerateKeys(std::vector<std::string>&) { return false; }
bool Base::EnumerateValues(std::vector<std::string>&) { return false; }

bool IniFile::Open(const Key& key, const char* name)
{
    std::string path = BuildPath(key);
    std::string section = name ? name : "";
    if (path.empty() || section.empty()) Raise(ErrorCode::BadArguments);
    // Swapped in only after the check, so an Open that raises leaves the earlier path and section
    // in place.
    m_strPath.swap(path);
    m_strSection.swap(section);
    return true;
}

bool IniFile::Create(const Key& key, const char*)
{
    std::string path = BuildPath(key);
    std::string section;
    if (path.empty() || section.empty()) Raise(ErrorCode::BadArguments);
    return true;
}

bool IniFile::Close(const bool* flush)
{
    bool result = true;
    // Flush needs the path, so it runs before the clearing. If it raises, path and section stay
    // set.
    if (flush && *flush) result = Flush();
    m_strPath.clear();
    m_strSection.clear();
    return result;
}

bool IniFile::Flush()
{
    if (m_strPath.empty()) Raise(ErrorCode::BadArguments);
    if (!platform::WriteProfileEntry(nullptr, nullptr, nullptr, m_strPath.c_str())) RaiseSystemError();
    return true;
}

void IniFile::CheckName(const char* name) const
{
    // In the Windows profile calls a null name means the whole section: a read lists its names and
    // a write deletes it. Such a name must not get past this point.
    if (m_strPath.empty() || m_strSection.empty() || name == nullptr || *name == '\0')
        Raise(ErrorCode::BadArguments);
}

std::string IniFile::GetString(const char* name, const char* defaultValue)
{
    CheckName(name);
    // A value of 300 characters fills 255 of the first 256 bytes, then arrives whole in 512. One
    // of exactly 255 also takes a second pass, because its length looks the same as a cut one.
    for (std::size_t size = kBufferStartSize;; size += kBufferGrowSize) {
        char* buffer = new (std::nothrow) char[size]();
        if (buffer == nullptr) Raise(ErrorCode::OutOfMemory);
        const unsigned long length = platform::ProfileString(m_strSection.c_str(), name, defaultValue, buffer,
                                                             static_cast<unsigned long>(size), m_strPath.c_str());
        // A value that filled the buffer may have been cut: read again with more room.
        if (length == size - 1) {
            delete[] buffer;
            continue;
        }
        std::string value;
        try {
            value.assign(buffer, length);
        } catch (const std::bad_alloc&) {
            // The buffer is a raw array and Raise does not return, so it has to be freed first.
            delete[] buffer;
            Raise(ErrorCode::OutOfMemory);
        }
        delete[] buffer;
        return value;
    }
}

std::uint32_t IniFile::GetInteger(const char* name, std::uint32_t defaultValue)
{
    CheckName(name);
    // The cast keeps the bits of a large default: 0xFFFFFFFF goes in as -1.
    return platform::ProfileInt(m_strSection.c_str(), name, static_cast<int>(defaultValue), m_strPath.c_str());
}

bool IniFile::SetString(const char* name, const char* value)
{
    CheckName(name);
    if (!platform::WriteProfileEntry(m_strSection.c_str(), name, value, m_strPath.c_str())) RaiseSystemError();
    return true;
}

bool IniFile::SetInteger(const char* name, std::uint32_t value)
{
    CheckName(name);
    std::string text;
    try {
        FormatString(text, "%u", static_cast<unsigned>(value));
    } catch (String::Exception* e) {
        // The code is copied before the exception is deleted, then raised again as a Storage
        // exception, so callers have one type to catch.
        const std::int32_t code = e->Code();
        delete e;
        Raise(code);
    }
    if (!platform::WriteProfileEntry(m_strSection.c_str(), name, text.c_str(), m_strPath.c_str()))
        RaiseSystemError();
    return true;
}

} // namespace Storage
} // namespace VaDadavu
