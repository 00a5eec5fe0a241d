// The module's five exports; each forwards to the module object unchanged
// and lets no exception out to the host: one that comes this far gives -1.
#include "Pop3Handler/Pop3Handle.h"

namespace {

template <typename Call>
std::int32_t Guarded(Call call) noexcept
{
    try {
        return call();
    } catch (...) {
        return -1;
    }
}

} // namespace

extern "C" {

VEDA_EXPORT std::int32_t ZuzaInit(HostFunctionTable* pFunc, void* reserved)
{
    return Guarded([&] { return g_Pop3Handle.Init(pFunc, reserved); });
}

VEDA_EXPORT std::int32_t ZuzaExit()
{
    return Guarded([] { return g_Pop3Handle.Exit(); });
}

VEDA_EXPORT std::int32_t ZuzaMain(SOCKET clientSocket, const sockaddr* serverAddress, std::int32_t addressLength,
                                  const ProxyConnectionInfo* info)
{
    return Guarded([&] { return g_Pop3Handle.Main(clientSocket, serverAddress, addressLength, info); });
}

VEDA_EXPORT std::int32_t ZuzaMainEx(SOCKET clientSocket, SOCKET serverSocket, const ProxyConnectionInfo* info)
{
    return Guarded([&] { return g_Pop3Handle.MainEx(clientSocket, serverSocket, info); });
}

VEDA_EXPORT std::int32_t ZuzaDisconnectAllSessions()
{
    return Guarded([] { return g_Pop3Handle.DisconnectAllSessions(); });
}

} // extern "C"
