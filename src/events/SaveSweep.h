// The start-up sweep: finishes or undoes the event saves that a killed
// process left, as their save records (database/SaveRecord.h) tell.
#pragma once

namespace ov {

class DataBase;

// For each save record in `db` whose owner no longer runs, makes the renames
// it owes when its rows were stored (and removes the event whole when it
// still cannot be made whole), else removes its temporaries; then removes
// the save record. Each outcome is logged; a failure leaves the save record
// for the next start. Runs before anything else uses the database.
void RecoverInterruptedSaves(DataBase& db);

}  // namespace ov
