#include "database/DataBase.h"

#include "database/Migration.h"

namespace ov {

namespace {
constexpr int kBusyTimeoutMs = 5000;
}  // namespace

DataBase::DataBase(const std::string& path) : storage_(initStorage(path))
{
    // The connection stays open for the whole run; the members' destructors
    // close it when anything below throws.
    storage_.Open();
    storage_.Conn().SetBusyTimeout(kBusyTimeoutMs);
    MigrateEventSchema(storage_.Conn(), path, [this] { storage_.SyncSchema(); });
}

}  // namespace ov
