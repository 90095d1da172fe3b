#pragma once

// The running process as the owner of changes in flight, and the judgement
// whether the owner named by a stored text still runs.

#include <string>

namespace ov {

// The running process as an owner: "<pid>:<start ticks> boot=<boot id>
// pidns=<PID namespace> host=<host name>". The start time keeps a recycled
// process id from passing for the same process; the boot id tells a process
// of an earlier boot; the PID namespace and host name tell whose process
// ids these are (a container, a second station on a shared tree).
std::string CurrentOwner();

enum class OwnerState {
    Running,  // the owner runs: its changes are its own
    Gone,     // the owner is known to have ended
    Unknown,  // another host or PID namespace, or nothing to judge by: counts as running
};

// Judges the owner `owner` names; `why` (when given) receives the reason
// for Unknown. An owner of the older form "<pid>:<start ticks>" is judged
// by its process alone.
OwnerState JudgeOwner(const std::string& owner, std::string* why = nullptr);

}  // namespace ov
