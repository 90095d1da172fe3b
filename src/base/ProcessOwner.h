#pragma once

// The running process as the owner of changes in flight, and the judgement
// whether the owner named by a stored text still runs.

#include <string>

namespace ov {

// The running process as an owner: its process id and start time, so that
// a recycled process id does not pass for the same process.
std::string CurrentOwner();

// True when the process `owner` names still runs.
bool IsOwnerRunning(const std::string& owner);

}  // namespace ov
