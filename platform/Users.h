// The user a program runs as: a service started by root gives up root once
// its privileged port is bound.
#pragma once

#include <string>

namespace platform {

// Whether name can name a user to switch to here; false with *why. On
// Windows never: a program cannot switch users there.
bool CheckUserName(const std::string& name, std::string* why);

// Makes the process run as user name from now on: its user and group ids
// become the user's and its group's, with no supplementary groups, for
// good (no way back to root). A process that already runs as that user
// and no other changes nothing. False with *why when the user is unknown
// or any step fails; the process may then be half-way, so it must not go on.
bool SwitchToUser(const std::string& name, std::string* why);

// The user and group ids the process runs as, for a line that says so:
// "uid 65534, gid 65534". Empty on Windows.
std::string CurrentUserIds();

} // namespace platform
