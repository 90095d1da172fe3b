#pragma once

// The station's one handle on the event database file: the storage of its
// twelve tables, opened, synchronised and repaired at construction.

#include <string>

#include "config/Config.h"
#include "database/CalibrationTables.h"
#include "database/ConfigTables.h"
#include "database/MeteorTables.h"
#include "database/Records.h"

namespace ov {

// The storage of the twelve tables over the file at `path`, in declaration
// order. Declaring it touches no file; DataBase opens it.
inline auto initStorage(const std::string& path)
{
    return db::MakeStorage(path, ConfigTable(), StationTable(), CameraTable(), MeteorTable(), MeteorTypeTable(),
                           MeteorExtraTable(), CameraCalibrationTable(), CameraCalibrationStarTable(),
                           CameraCalibrationMatchTable(), CameraCalibrationStateTable(),
                           CameraAutoCalibrationNightTable(), CameraAutoCalibrationCandidateTable());
}

using EventStorage = decltype(initStorage(std::string()));

// Owns the storage and its connection, open from construction to
// destruction. Takes no lock of its own: callers that may run at the same
// time serialise every call with the program's database mutex.
class DataBase {
public:
    // Opens (creating) the file, sets a 5000 ms busy timeout, brings the
    // tables to the declared schema keeping every row, and repairs columns an
    // older version left half-migrated. Throws on any failure (the storage's
    // SqliteError, or std::runtime_error naming the failed step); logs nothing.
    explicit DataBase(const std::string& path);
    ~DataBase() = default;
    DataBase(const DataBase&) = delete;
    DataBase& operator=(const DataBase&) = delete;

    EventStorage& Storage() { return storage_; }

private:
    EventStorage storage_;
};

}  // namespace ov
