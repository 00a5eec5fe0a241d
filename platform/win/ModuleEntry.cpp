// The library's entry routine: records the instance handle on every call,
// whatever the reason, and reports success.
#include <windows.h>

#include "platform/Module.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
    (void)reason;
    (void)reserved;
    platform::RecordModuleInstance(instance);
    return TRUE;
}
