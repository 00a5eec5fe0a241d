// Windows counts handles per process without a settable limit; sockets are
// handles too.
#include "platform/OpenFiles.h"

namespace platform {

unsigned long RaiseOpenFileLimit()
{
    return 0;
}

bool SetOpenFileLimit(unsigned long)
{
    return false;
}

unsigned long OpenFileLimit()
{
    return 0;
}

unsigned long InheritableDescriptors()
{
    return 0;
}

} // namespace platform
