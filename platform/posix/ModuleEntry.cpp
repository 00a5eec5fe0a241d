// Records the shared object's own address when it is loaded, before any of
// its C++ globals are constructed, so that its path can be found from it.
#include "platform/Module.h"

namespace {

__attribute__((constructor(101))) void RecordThisModule()
{
    platform::RecordModuleInstance(reinterpret_cast<void*>(&RecordThisModule));
}

} // namespace
