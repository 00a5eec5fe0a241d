// A stand-in for a scan command: scan_exit_helper CODE [FILE] exits with
// CODE once it has checked that FILE, when given, arrived as one argument
// and can be opened; CODE "hang" sleeps for a minute instead. CODE "fds=N"
// exits 0 when it inherited exactly N descriptors besides the standard
// three, and 100 plus the number otherwise.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/OpenFiles.h"

int main(int argc, char** argv)
{
    if (argc < 2) return 64;
    if (argc > 3) return 65; // the file's path came in pieces
    // Counted before anything of its own is open.
    const unsigned long inherited = platform::InheritableDescriptors();
    if (argc == 3) {
        std::FILE* file = std::fopen(argv[2], "rb");
        if (!file) return 66;
        std::fclose(file);
    }
    if (std::strncmp(argv[1], "fds=", 4) == 0) {
        const unsigned long expected = std::strtoul(argv[1] + 4, nullptr, 10);
        return inherited == expected ? 0 : static_cast<int>(100 + (inherited > 100 ? 100 : inherited));
    }
    if (std::strcmp(argv[1], "hang") == 0) {
        std::this_thread::sleep_for(std::chrono::seconds(60));
        return 0;
    }
    return std::atoi(argv[1]);
}
