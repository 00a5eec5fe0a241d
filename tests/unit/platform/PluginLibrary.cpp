// The test library's one export: the path of its own file, as the module
// finds its folder.
#include "platform/Module.h"

extern "C" PLUGIN_EXPORT unsigned long PlatformTestModulePath(char* buffer, unsigned long size)
{
    return platform::ModuleFileName(platform::ModuleInstance(), buffer, size);
}
