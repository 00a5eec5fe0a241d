// Configuration storage: where a configuration lives (Key), the abstract
// storage interface (Base) and its INI-file implementation (IniFile).
// Failures are thrown as Storage::Exception* and deleted by the catcher.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Common/srclib/Exception.h"

namespace VaDadavu {
namespace Storage {

namespace KeyKind {
constexpr std::int32_t IniFile = 1;
}

// Names a configuration: a kind, a folder and a file. The strings are not owned.
class Key {
public:
    Key(std::int32_t kind, const char* folder, const char* file) : m_lKind(kind), m_pszFolder(folder), m_pszFile(file) {}
    virtual ~Key() = default;

    std::int32_t Kind() const { return m_lKind; }
    const char* Folder() const { return m_pszFolder; }
    const char* File() const { return m_pszFile; }

private:
    std::int32_t m_lKind;
    const char* m_pszFolder;
    const char* m_pszFile;
};

class Base {
public:
    virtual ~Base() = default;

    virtual bool Open(const Key& key, const char* name) = 0;
    virtual bool Create(const Key& key, const char* name) = 0;
    virtual bool OpenForWrite(const Key& key, const char* name);
    virtual bool OpenForEnumeration(const Key& key, const char* name);
    virtual bool Close(const bool* flush) = 0;
    virtual bool Flush() = 0;
    // The Try variants never raise; these base versions read nothing.
    virtual bool TryGetBinary(const char* name, std::vector<unsigned char>& buffer, std::int32_t* error);
    virtual bool GetBinary(const char* name, std::vector<unsigned char>& buffer);
    virtual std::string TryGetString(const char* name, const char* defaultValue, std::int32_t* error);
    virtual std::string GetString(const char* name, const char* defaultValue) = 0;
    virtual std::uint32_t TryGetInteger(const char* name, std::uint32_t defaultValue, std::int32_t* error);
    virtual std::uint32_t GetInteger(const char* name, std::uint32_t defaultValue) = 0;
    virtual bool SetBinary(const char* name, const std::vector<unsigned char>& data);
    virtual bool SetString(const char* name, const char* value) = 0;
    virtual bool SetInteger(const char* name, std::uint32_t value) = 0;
    virtual bool EnumerateKeys(std::vector<std::string>& keys);
    virtual bool EnumerateValues(std::vector<std::string>& values);
};

// One section of one INI file, read and written through the profile calls.
class IniFile : public Base {
public:
    bool Open(const Key& key, const char* name) override;
    // An INI file has no section to create: always raises code 160.
    bool Create(const Key& key, const char* name) override;
    bool Close(const bool* flush) override;
    bool Flush() override;
    std::string GetString(const char* name, const char* defaultValue) override;
    std::uint32_t GetInteger(const char* name, std::uint32_t defaultValue) override;
    bool SetString(const char* name, const char* value) override;
    bool SetInteger(const char* name, std::uint32_t value) override;

    const std::string& Path() const { return m_strPath; }
    const std::string& Section() const { return m_strSection; }

private:
    void CheckName(const char* name) const;

    std::string m_strPath;
    std::string m_strSection;
};

} // namespace Storage
} // namespace VaDadavu
