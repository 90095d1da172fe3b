// The start-up sweep: finishes or undoes the event saves that a killed
// process left, as their save records (database/SaveRecord.h) tell.
#pragma once

#include <string>

namespace ov {

class DataBase;

// For each save record in `db` whose owner no longer runs (base/ProcessOwner.h;
// owner lock files are looked for in `ownerLockFolder`), makes the renames
// it owes when its rows were stored (a temporary whose final name holds the
// same bytes counts as placed, and goes; the event is removed whole when it
// still cannot be made whole), else removes its temporaries; then removes
// the save record. An owner that cannot be judged keeps its saves, with one
// warning. Each outcome is logged; a failure leaves the save record for the
// next start. Then removes the lock files of owners gone. Runs before
// anything else uses the database.
void RecoverInterruptedSaves(DataBase& db, const std::string& ownerLockFolder);

}  // namespace ov
