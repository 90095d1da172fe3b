// One event save in flight: its save record in the database and its staged
// files, from the first file written until the event is stored whole or
// nothing of it is left.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "events/ClassifierDecision.h"
#include "events/DetectContext.h"
#include "events/EventPaths.h"
#include "events/StagedFiles.h"

namespace ov {

// Unless it was published, placed or left to the next start, going out of
// scope removes the staged files and the save record, so that a save that
// fails or throws leaves nothing behind.
class InFlightSave {
public:
    InFlightSave(DetectContext& ctx, const OutputPath& path, std::string nameHead);
    ~InFlightSave();
    InFlightSave(const InFlightSave&) = delete;
    InFlightSave& operator=(const InFlightSave&) = delete;

    // Takes the id the database will most likely give and adds the save
    // record. Without a database the id follows `lastId`.
    bool Open(int32_t lastId, int32_t& id, std::string& why);

    StagedFiles& Files() { return *files_; }
    std::string FinalBase(int32_t id) const;

    // How Publish ended.
    enum class Publication {
        Placed,      // the rows stored and the files under their final names
        PlaceLater,  // the rows stored, but their commit not flushed: the next start places the files
        Failed,      // nothing of the event stored
    };

    // Stores the event's rows and renames its files into place, all under
    // the database mutex. `sidecar` builds the sidecar text of the meteor as
    // it stands (needed again when the database gives another id). `why`
    // tells what went wrong unless the answer is Placed.
    Publication Publish(MeteorRecord& meteor, const ClassifyResult& classification,
                        const std::optional<std::string>& clip, const std::function<std::string()>& sidecar,
                        std::string& why);

    // Without a database: the staged files take their final names.
    void Place(int32_t id);

private:
    // How the save ended; only an open one is discarded at the end of scope.
    enum class State {
        Open,              // nothing final yet: discarded when it goes out of scope
        Settled,           // stored and placed, placed without a database, or taken back whole
        LeftForNextStart,  // the start-up sweep finishes or undoes it
    };

    std::optional<SaveRenames> StoreRows(MeteorRecord& meteor, const ClassifyResult& classification,
                                         const std::optional<std::string>& clip,
                                         const std::function<std::string()>& sidecar, std::string& why);
    bool RewriteSidecar(const std::string& text, std::string& why);
    void Unstore(int32_t id, const SaveRenames& placed);
    void Discard();

    static constexpr int kMaxSkippedIds = 1000;

    DetectContext& ctx_;
    const OutputPath& path_;
    std::string head_;
    std::optional<StagedFiles> files_;
    std::optional<SaveRecord> record_;  // once the save record is added
    State state_ = State::Open;
};

}  // namespace ov
