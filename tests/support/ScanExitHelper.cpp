// A stand-in for a scan command: scan_exit_helper CODE [FILE] exits with
// CODE once it has checked that FILE, when given, arrived as one argument
// and can be opened; CODE "hang" sleeps for a minute instead.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

int main(int argc, char** argv)
{
    if (argc < 2) return 64;
    if (argc > 3) return 65; // the file's path came in pieces
    if (argc == 3) {
        std::FILE* file = std::fopen(argv[2], "rb");
        if (!file) return 66;
        std::fclose(file);
    }
    if (std::strcmp(argv[1], "hang") == 0) {
        std::this_thread::sleep_for(std::chrono::seconds(60));
        return 0;
    }
    return std::atoi(argv[1]);
}
