// The module's five exports; each forwards to the module object unchanged.
#include "Pop3Handler/Pop3Handle.h"

extern "C" {

VEDA_EXPORT std::int32_t ZuzaInit(HostFunctionTable* pFunc, void* reserved)
{
    return g_Pop3Handle.Init(pFunc, reserved);
}

VEDA_EXPORT std::int32_t ZuzaExit()
{
    return g_Pop3Handle.Exit();
}

VEDA_EXPORT std::int32_t ZuzaMain(SOCKET clientSocket, const sockaddr* serverAddress, std::int32_t addressLength,
                                  const ProxyConnectionInfo* info)
{
    return g_Pop3Handle.Main(clientSocket, serverAddress, addressLength, info);
}

VEDA_EXPORT std::int32_t ZuzaMainEx(SOCKET clientSocket, SOCKET serverSocket, const ProxyConnectionInfo* info)
{
    return g_Pop3Handle.MainEx(clientSocket, serverSocket, info);
}

VEDA_EXPORT std::int32_t ZuzaDisconnectAllSessions()
{
    return g_Pop3Handle.DisconnectAllSessions();
}

} // extern "C"
