/*
 * Loads a library at run time, looks up its functions and tracks whether the binding is usable.
 * Open loads the file and then calls the virtual OnLoad to resolve the exports; Close unloads it
 * and calls OnLoad again to clear them. Function pointers are valid only while the library stays
 * loaded.
 */
#include "Common/srclib/Library.h"

#include "Common/srclib/Exception.h"
#include "platform/Threads.h"

namespace VaDadavu {
namespace Library {

namespace {
void SetError(std::uint32_t* error, std::uint32_t code)
{
    if (error) *error = code;
}
} // namespace

Base::~Base()
{
    if (m_hModule) platform::FreeLibraryHandle(m_hModule);
}

bool Base::Load(const char* path)
{
    // A second load is refused because it would overwrite the handle of the first, which could
    // then not be released.
    if (path == nullptr || m_hModule != nullptr) return false;
    m_hModule = platform::LoadLibraryPath(path);
    return m_hModule != nullptr;
}

bool Base::Unload(std::uint32_t* error)
{
    if (m_hModule == nullptr) {
        SetError(error, ErrorCode::OutOfMemory);
        return false;
    }
    // On failure the handle is kept, so the destructor still tries to release it.
    if (!platform::FreeLibraryHandle(m_hModule)) {
        SetError(error, static_cast<std::uint32_t>(platform::LastErrorCode()));
        return false;
    }
    m_hModule = nullptr;
    SetError(error, 0);
    return true;
}

bool Base::GetFunction(platform::Function* function, const char* name, std::uint32_t* error)
{
    if (function == nullptr || name == nullptr) {
        SetError(error, ErrorCode::BadArguments);
        return false;
    }
    if (m_hModule == nullptr) {
        SetError(error, ErrorCode::OutOfMemory);
        return false;
    }
    *function = platform::FindFunction(m_hModule, name);
    if (*function == nullptr) {
        SetError(error, static_cast<std::uint32_t>(platform::LastErrorCode()));
        return false;
    }
    SetError(error, 0);
    return true;
}

bool Wrapper::Open(const char* path)
{
    if (m_bReady) return false;
    if (!Load(path)) return false;
    return OnLoad(true, nullptr);
}

bool Wrapper::Close()
{
    if (!m_bReady) return false;
    // If unloading fails, OnLoad is not called, so the pointers and the ready state stay in force.
    if (!Unload(nullptr)) return false;
    return OnLoad(false, nullptr);
}

bool Wrapper::OnLoad(bool, std::uint32_t*)
{
    // Leaves m_bReady unchanged: a derived binding has to set it itself.
    return true;
}

ZuZav::~ZuZav()
{
    // Closed here because virtual calls made from a base destructor would no longer reach this
    // class's OnLoad. A library that is loaded but not ready is left to the Base destructor.
    if (m_bReady) Close();
}

bool ZuZav::OnLoad(bool load, std::uint32_t* error)
{
    if (!load) {
        m_pfnInitialize = nullptr;
        m_pfnUninitialize = nullptr;
        m_pfnTrace = nullptr;
        m_pfnSetDebugConfig = nullptr;
        m_pfnGetDebugConfig = nullptr;
        m_bReady = false;
        return true;
    }
    // Every export is looked up even after a miss; the last miss's code wins.
    bool result = true;
    // Kept apart from *error because a successful lookup writes 0: a miss on ZuZavTrace followed
    // by two hits still reports the miss.
    std::uint32_t code = 0;
    if (!GetFunction(&m_pfnInitialize, "ZuZavInitialize", &code)) {
        result = false;
        SetError(error, code);
    }
    if (!GetFunction(&m_pfnUninitialize, "ZuZavUninitialize", &code)) {
        result = false;
        SetError(error, code);
    }
    if (!GetFunction(&m_pfnTrace, "ZuZavTrace", &code)) {
        result = false;
        SetError(error, code);
    }
    if (!GetFunction(&m_pfnSetDebugConfig, "ZuZavSetDebugConfig", &code)) {
        result = false;
        SetError(error, code);
    }
    if (!GetFunction(&m_pfnGetDebugConfig, "ZuZavGetDebugConfig", &code)) {
        result = false;
        SetError(error, code);
    }
    // One missing export is enough to leave the binding not ready.
    m_bReady = result;
    return result;
}

} // namespace Library
} // namespace VaDadavu
