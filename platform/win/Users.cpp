#include "platform/Users.h"

namespace platform {

bool CheckUserName(const std::string&, std::string* why)
{
    *why = "switching users is not available on Windows; start dodarar as the user it should run as";
    return false;
}

bool SwitchToUser(const std::string& name, std::string* why)
{
    return CheckUserName(name, why);
}

std::string CurrentUserIds()
{
    return std::string();
}

} // namespace platform
