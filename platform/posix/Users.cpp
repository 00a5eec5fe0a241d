#include "platform/Users.h"

#include <cerrno>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

#include <vector>

namespace platform {
namespace {

std::string Failed(const char* call, int error)
{
    return std::string(call) + " failed: " + std::strerror(error) + " (error " + std::to_string(error) + ")";
}

} // namespace

bool CheckUserName(const std::string& name, std::string* why)
{
    if (name.empty() || name.size() > 256) {
        *why = "expected a user name";
        return false;
    }
    for (char c : name) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u <= ' ' || u == 0x7F || c == ':' || c == '/') {
            *why = "a user name holds no blanks, control characters, ':' or '/'";
            return false;
        }
    }
    return true;
}

bool SwitchToUser(const std::string& name, std::string* why)
{
    if (!CheckUserName(name, why)) return false;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd entry = {};
    struct passwd* found = nullptr;
    int error = 0;
    while ((error = getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < (1u << 20)) {
        buffer.resize(buffer.size() * 2);
    }
    if (error != 0) {
        *why = Failed("looking up the user", error);
        return false;
    }
    if (!found) {
        *why = "there is no user named '" + name + "'";
        return false;
    }
    const uid_t uid = entry.pw_uid;
    const gid_t gid = entry.pw_gid;
    if (getuid() == uid && geteuid() == uid && getgid() == gid && getegid() == gid && uid != 0) {
        return true; // already that user, and no more
    }
    // Groups first: once the user is set, they could not be cleared.
    if (setgroups(0, nullptr) != 0) {
        *why = Failed("setgroups", errno);
        return false;
    }
    if (setgid(gid) != 0) {
        *why = Failed("setgid", errno);
        return false;
    }
    if (setuid(uid) != 0) {
        *why = Failed("setuid", errno);
        return false;
    }
    // Believe it only when it shows, and when root cannot be had back.
    if (getuid() != uid || geteuid() != uid || getgid() != gid || getegid() != gid ||
        getgroups(0, nullptr) != 0) {
        *why = "the ids did not change as asked";
        return false;
    }
    if (uid != 0 && (setuid(0) == 0 || seteuid(0) == 0)) {
        *why = "root could be had back after the switch";
        return false;
    }
    return true;
}

std::string CurrentUserIds()
{
    return "uid " + std::to_string(getuid()) + ", gid " + std::to_string(getgid());
}

} // namespace platform
