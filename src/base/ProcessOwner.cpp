#include "base/ProcessOwner.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace ov {
namespace {

// The start time of process `pid` in clock ticks after boot (field 22 of its
// stat file), or empty when it does not run.
std::string ProcessStart(long pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat))
        return {};
    // The command name (field 2) is in parentheses and may hold anything.
    const auto close = stat.rfind(')');
    if (close == std::string::npos)
        return {};
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    for (int n = 3; n <= 22 && fields >> field; ++n) {
        if (n == 22)
            return field;
    }
    return {};
}

}  // namespace

std::string CurrentOwner()
{
    static const std::string owner = fmt::format("{}:{}", static_cast<long>(getpid()), ProcessStart(getpid()));
    return owner;
}

bool IsOwnerRunning(const std::string& owner)
{
    const auto colon = owner.find(':');
    if (colon == std::string::npos)
        return false;
    const long pid = std::strtol(owner.c_str(), nullptr, 10);
    const std::string start = owner.substr(colon + 1);
    return pid > 0 && !start.empty() && ProcessStart(pid) == start;
}

}  // namespace ov
