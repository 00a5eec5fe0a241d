// What a process holds and has used, from Linux's /proc: the load and the
// idle benchmarks read dodarar (and the wineserver) this way.
#pragma once

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

struct ProcessFigures {
    bool valid = false;
    long rssKib = 0;
    // Of it, anonymous memory (heap, stacks) and pages of files mapped in
    // (the program and its libraries, and what a scanner maps).
    long anonKib = 0;
    long fileKib = 0;
    long hwmKib = 0;
    long threads = 0;
    long descriptors = 0;
    double cpuSeconds = 0;
    // Of it, in the program itself (the rest is in the system's calls).
    double userSeconds = 0;
    long descriptorLimit = 0;
};

// /proc reports processor time in USER_HZ, which Linux fixes at 100 for
// user space whatever the kernel's own tick.
constexpr double kUserHz = 100.0;

inline ProcessFigures ReadProcess(long pid)
{
    ProcessFigures figures;
    if (pid <= 0) return figures;
    const std::string base = "/proc/" + std::to_string(pid);
    std::ifstream status(base + "/status");
    std::string line;
    while (std::getline(status, line)) {
        auto field = [&line](const char* name, long* out) {
            const std::size_t length = std::strlen(name);
            if (line.compare(0, length, name) == 0) *out = std::atol(line.c_str() + length);
        };
        field("VmRSS:", &figures.rssKib);
        field("RssAnon:", &figures.anonKib);
        field("RssFile:", &figures.fileKib);
        field("VmHWM:", &figures.hwmKib);
        field("Threads:", &figures.threads);
    }
    std::ifstream stat(base + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t close = all.rfind(')');
    if (close == std::string::npos) return figures;
    std::istringstream fields(all.substr(close + 2));
    std::vector<std::string> values;
    std::string value;
    while (fields >> value) values.push_back(value);
    // Fields 14 and 15 of stat, counted from the state (field 3).
    if (values.size() > 12) {
        figures.userSeconds = std::atof(values[11].c_str()) / kUserHz;
        figures.cpuSeconds = figures.userSeconds + std::atof(values[12].c_str()) / kUserHz;
    }
    std::error_code error;
    for (std::filesystem::directory_iterator it(base + "/fd", error), end; !error && it != end; it.increment(error))
        ++figures.descriptors;
    std::ifstream limits(base + "/limits");
    while (std::getline(limits, line)) {
        if (line.compare(0, 14, "Max open files") == 0) figures.descriptorLimit = std::atol(line.c_str() + 26);
    }
    figures.valid = figures.rssKib > 0;
    return figures;
}
