#include "base/ProcessOwner.h"

#include <unistd.h>

#include <array>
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

std::string FirstLine(const char* path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// Where this process runs: boot, PID namespace and host; a part that cannot
// be read is empty.
struct Place {
    std::string boot;
    std::string pidns;
    std::string host;
};

Place CurrentPlace()
{
    Place place;
    place.boot = FirstLine("/proc/sys/kernel/random/boot_id");
    std::array<char, 64> link{};
    const ssize_t n = readlink("/proc/self/ns/pid", link.data(), link.size() - 1);
    if (n > 0)
        place.pidns.assign(link.data(), static_cast<size_t>(n));
    std::array<char, 256> host{};
    if (gethostname(host.data(), host.size() - 1) == 0)
        place.host = host.data();
    return place;
}

const Place& Here()
{
    static const Place place = CurrentPlace();
    return place;
}

// The value of ` key=` in `owner`, up to the next blank; the host name, the
// last, takes the rest of the text.
std::string Field(const std::string& owner, const std::string& key)
{
    const std::string tag = " " + key + "=";
    const auto at = owner.find(tag);
    if (at == std::string::npos)
        return {};
    const auto begin = at + tag.size();
    if (key == "host")
        return owner.substr(begin);
    return owner.substr(begin, owner.find(' ', begin) - begin);
}

OwnerState Unknown(std::string* why, const std::string& reason)
{
    if (why)
        *why = reason;
    return OwnerState::Unknown;
}

}  // namespace

std::string CurrentOwner()
{
    static const std::string owner = fmt::format("{}:{} boot={} pidns={} host={}", static_cast<long>(getpid()),
                                                 ProcessStart(getpid()), Here().boot, Here().pidns, Here().host);
    return owner;
}

OwnerState JudgeOwner(const std::string& owner, std::string* why)
{
    const std::string process = owner.substr(0, owner.find(' '));
    const auto colon = process.find(':');
    char* end = nullptr;
    const long pid = std::strtol(process.c_str(), &end, 10);
    const std::string start = colon == std::string::npos ? std::string() : process.substr(colon + 1);
    if (colon == std::string::npos || end != process.c_str() + colon || pid <= 0 || start.empty())
        return Unknown(why, "not an owner this station writes");
    if (process.size() < owner.size()) {
        const Place theirs{Field(owner, "boot"), Field(owner, "pidns"), Field(owner, "host")};
        const Place& ours = Here();
        if (ours.boot.empty() || ours.pidns.empty() || ours.host.empty())
            return Unknown(why, "this station cannot read its own boot id, PID namespace or host name");
        if (theirs.host != ours.host || theirs.pidns != ours.pidns)
            return Unknown(why, "another host or PID namespace");
        if (theirs.boot != ours.boot)
            return OwnerState::Gone;  // the same host, booted since
    }
    // The older form, "<pid>:<start ticks>", is judged as it always was: by
    // the process alone.
    return ProcessStart(pid) == start ? OwnerState::Running : OwnerState::Gone;
}

}  // namespace ov
