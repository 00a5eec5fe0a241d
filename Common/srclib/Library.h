// Run-time binding of libraries: a loaded-library holder, a wrapper with a
// "ready" state and a resolving hook, and the binding of the trace library.
#pragma once

#include <cstdint>

#include "platform/DynamicLibrary.h"

namespace VaDadavu {

// The records handed to the trace library.
struct NarrowDebugConfig;
struct WideDebugConfig;

namespace Library {

// The trace library's five exports.
extern "C" {
typedef std::int32_t (*PFN_ZuZavInitialize)(std::uint64_t* handle, const WideDebugConfig* config);
typedef std::int32_t (*PFN_ZuZavUninitialize)(std::uint64_t handle);
typedef std::int32_t (*PFN_ZuZavTrace)(std::uint64_t handle, const void* localTime, const char16_t* line);
typedef std::int32_t (*PFN_ZuZavSetDebugConfig)(std::uint64_t handle, const NarrowDebugConfig* config);
typedef std::int32_t (*PFN_ZuZavGetDebugConfig)(std::uint64_t handle, NarrowDebugConfig* config);
}

// Owns at most one loaded library and unloads it on destruction.
class Base {
public:
    Base() = default;
    virtual ~Base();
    Base(const Base&) = delete;
    Base& operator=(const Base&) = delete;

    // False for a null path, when a library is already loaded, or when it
    // cannot be loaded.
    bool Load(const char* path);
    // Error 6 without a library; otherwise the system's code on failure.
    bool Unload(std::uint32_t* error);
    // Error 160 for a null out pointer or name, 6 without a library, the
    // system's code when the name is not exported.
    bool GetFunction(platform::Function* function, const char* name, std::uint32_t* error);
    template <typename F>
    bool GetFunction(F* function, const char* name, std::uint32_t* error)
    {
        platform::Function found = nullptr;
        const bool result = GetFunction(function ? &found : nullptr, name, error);
        if (function) *function = reinterpret_cast<F>(found);
        return result;
    }
    bool IsLoaded() const { return m_hModule != nullptr; }

private:
    platform::LibraryHandle m_hModule = nullptr;
};

// A library that is "ready" once a derived binding has resolved what it needs.
class Wrapper : public Base {
public:
    // False when already ready or when the library cannot be loaded; a library
    // that loads but fails OnLoad stays loaded and not ready.
    bool Open(const char* path);
    bool Close();
    bool IsReady() const { return m_bReady; }

protected:
    virtual bool OnLoad(bool load, std::uint32_t* error);
    bool m_bReady = false;
};

// The trace library and its five functions.
class ZuZav : public Wrapper {
public:
    ~ZuZav() override;

    PFN_ZuZavInitialize m_pfnInitialize = nullptr;
    PFN_ZuZavUninitialize m_pfnUninitialize = nullptr;
    PFN_ZuZavTrace m_pfnTrace = nullptr;
    PFN_ZuZavSetDebugConfig m_pfnSetDebugConfig = nullptr;
    PFN_ZuZavGetDebugConfig m_pfnGetDebugConfig = nullptr;

protected:
    bool OnLoad(bool load, std::uint32_t* error) override;
};

} // namespace Library
} // namespace VaDadavu
