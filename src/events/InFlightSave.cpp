#include "events/InFlightSave.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <set>
#include <stdexcept>

#include "base/AtomicFile.h"
#include "base/ProcessOwner.h"
#include "base/StepObserver.h"
#include "database/DataBase.h"

namespace ov {
namespace {

// Extras rows announced so far in this process; only the first five are.
std::atomic<int> g_extra_write_log{0};

// Folders made durable in their parents by this process.
std::mutex g_synced_folders_mutex;
std::set<std::string> g_synced_folders;

// Makes every folder on the way to `dir` durable in its parent, once per
// process and folder: a new dated or camera folder (or one a killed run made)
// must not vanish in a power cut with the events the rows name in it.
bool SyncFoldersOnce(const std::string& dir, std::string* error)
{
    std::lock_guard lock(g_synced_folders_mutex);
    if (g_synced_folders.count(dir) != 0) {
        return true;
    }
    if (!SyncFolderChain(dir, error)) {
        return false;
    }
    g_synced_folders.insert(dir);
    return true;
}

MeteorExtra ExtraRow(const MeteorRecord& meteor, const ClassifyResult& classification)
{
    MeteorExtra extra{};
    extra.meteor_id = meteor.id;
    Simd::Rectangle<int64_t> box;
    if (classification.label == 1 && classification.hasBox) {
        box = classification.box;
    } else if (meteor.bbox.right > meteor.bbox.left && meteor.bbox.bottom > meteor.bbox.top) {
        box = meteor.bbox;
    }
    extra.rect_left = static_cast<int32_t>(box.left);
    extra.rect_top = static_cast<int32_t>(box.top);
    extra.rect_right = static_cast<int32_t>(box.right);
    extra.rect_bottom = static_cast<int32_t>(box.bottom);
    extra.yolo_label = classification.label;
    extra.yolo_conf = classification.confidence;
    extra.yolo_time = classification.label >= 0 ? meteor.eventTime : 0.0;
    return extra;
}

}  // namespace

InFlightSave::InFlightSave(DetectContext& ctx, const OutputPath& path, std::string nameHead)
    : ctx_(ctx), path_(path), head_(std::move(nameHead))
{
}

InFlightSave::~InFlightSave()
{
    if (state_ == State::Open) {
        Discard();
    }
}

std::string InFlightSave::FinalBase(int32_t id) const
{
    return EventFilePath(path_.eventDir, head_ + std::to_string(id));
}

bool InFlightSave::Open(int32_t lastId, int32_t& id, std::string& why)
{
    static std::atomic<unsigned> serial{0};
    // Not the process id: stations in containers are all process 1.
    const std::string suffix = fmt::format(".tmp-{}-{}", ProcessToken(), serial++);
    if (ctx_.db == nullptr) {
        id = lastId + 1;
        files_.emplace(path_.eventDir, "." + head_ + std::to_string(id) + suffix);
        return true;
    }
    try {
        auto lock = LockIfSet(ctx_.dbMutex);
        id = std::max(ctx_.db->MaxMeteorId(), 0) + 1;
        files_.emplace(path_.eventDir, "." + head_ + std::to_string(id) + suffix);
        SaveRecord record;
        record.key = CurrentOwner() + "/" + files_->Prefix();
        record.owner = CurrentOwner();
        record.dir = path_.eventDir;
        record.prefix = files_->Prefix();
        ctx_.db->AddSaveRecord(record);
        record_ = record;
        // The record must outlast a power cut before the first temporary is
        // written: without it no start would find and remove them.
        if (std::string error; !ctx_.db->FlushCommit(&error)) {
            spdlog::error("DB AddMeteor failed: the save record cannot be made durable: {}", error);
            ctx_.db->RemoveSaveRecord(record.key);
            record_.reset();
            why = error;
            files_.reset();
            return false;
        }
    } catch (const std::exception& e) {
        spdlog::error("DB AddMeteor failed: the save record cannot be added: {}", e.what());
        why = e.what();
        record_.reset();
        files_.reset();
        return false;
    }
    PassStep("opened");
    return true;
}

InFlightSave::Publication InFlightSave::Publish(MeteorRecord& meteor, const ClassifyResult& classification,
                                                const std::optional<std::string>& clip,
                                                const std::function<std::string()>& sidecar, std::string& why)
{
    files_->RemoveStrays();
    // Everything the rows will name must survive a power cut before they
    // commit: the exporter's clip, the staged names and every folder on the
    // way to the event's.
    if (!files_->SyncAdopted(&why) || !SyncDirectory(path_.eventDir, &why) || !SyncFoldersOnce(path_.eventDir, &why)) {
        return Publication::Failed;
    }
    auto lock = LockIfSet(ctx_.dbMutex);
    std::optional<SaveRenames> renames = StoreRows(meteor, classification, clip, sidecar, why);
    if (!renames) {
        return Publication::Failed;
    }
    PassStep("committed");
    if (!ctx_.db->FlushCommit(&why)) {
        // The rows may still be rolled back by a power cut: no file takes
        // its final name now. The next start makes the renames the save
        // record holds once the rows stand, or undoes the save. Taking the
        // rows back instead would need a commit of its own, no more durable
        // than this one.
        why = "the database's folder is not flushed: " + why;
        state_ = State::LeftForNextStart;
        return Publication::PlaceLater;
    }
    for (size_t placed = 0; placed < renames->size(); ++placed) {
        if (!PlaceEventFile(path_.eventDir, (*renames)[placed], &why)) {
            Unstore(meteor.id, SaveRenames(renames->begin(), renames->begin() + static_cast<std::ptrdiff_t>(placed)));
            return Publication::Failed;
        }
        PassStep("renamed");
    }
    std::string error;
    if (!SyncDirectory(path_.eventDir, &error)) {
        // The renames may not be durable yet: the save record stays, and the
        // next start finds the files in place or makes the renames again.
        spdlog::warn("Save record of event {} kept for the next start: {}", meteor.id, error);
        state_ = State::LeftForNextStart;
        return Publication::Placed;
    }
    state_ = State::Settled;
    try {
        ctx_.db->RemoveSaveRecord(record_->key);
    } catch (const std::exception& e) {
        // Harmless: the next start finds every file in place and drops it.
        spdlog::warn("Save record of event {} kept: {}", meteor.id, e.what());
    }
    PassStep("closed");
    return Publication::Placed;
}

void InFlightSave::Place(int32_t id)
{
    files_->RemoveStrays();
    for (const auto& rename : files_->Renames(head_ + std::to_string(id))) {
        std::string error;
        if (!PlaceEventFile(path_.eventDir, rename, &error)) {
            spdlog::error("Cannot place an event file: {}", error);
        }
    }
    state_ = State::Settled;
    files_->RemoveAll();
}

std::optional<SaveRenames> InFlightSave::StoreRows(MeteorRecord& meteor, const ClassifyResult& classification,
                                                   const std::optional<std::string>& clip,
                                                   const std::function<std::string()>& sidecar, std::string& why)
{
    EventStorage& storage = ctx_.db->Storage();
    const int32_t staged = meteor.id;
    std::optional<db::Transaction> transaction;
    int32_t id = 0;
    try {
        transaction.emplace(storage.Conn());
        const int64_t answered = ctx_.db->InsertMeteor(meteor);
        if (answered <= 0 || answered > std::numeric_limits<int32_t>::max()) {
            throw std::runtime_error(fmt::format("the database gave the id {}", answered));
        }
        id = static_cast<int32_t>(answered);
        // An id whose file names are taken (files no row names, left by
        // an older database) moves on: no existing file is ever replaced.
        for (int skipped = 0; files_->FinalNameTaken(head_ + std::to_string(id)); ++skipped) {
            if (skipped == kMaxSkippedIds || id == std::numeric_limits<int32_t>::max()) {
                throw std::runtime_error("the event's file names are taken");
            }
            ctx_.db->MoveMeteorRow(id, id + 1);
            ++id;
        }
    } catch (const std::exception& e) {
        spdlog::error("DB AddMeteor failed: the event's row cannot be inserted: {}", e.what());
        why = e.what();
        return std::nullopt;
    }
    meteor.id = id;
    if (id != staged) {
        // Another writer took the id: the files and the row follow the
        // database's.
        meteor.picture = FinalBase(id) + ".png";
        meteor.video = clip ? FinalBase(id) + *clip : std::string();
        try {
            if (!storage.Update(meteor)) {
                throw std::runtime_error("the inserted row is gone");
            }
        } catch (const std::exception& e) {
            spdlog::error("DB UpdateMeteor path failed: {}", e.what());
            why = e.what();
            return std::nullopt;
        }
        if (!RewriteSidecar(sidecar(), why)) {
            return std::nullopt;
        }
        // The new sidecar's name must not come back old after a power cut.
        if (!SyncDirectory(path_.eventDir, &why)) {
            spdlog::error("Write json failed: {}", why);
            return std::nullopt;
        }
    }
    const MeteorExtra extra = ExtraRow(meteor, classification);
    if (g_extra_write_log.fetch_add(1) < 5) {
        spdlog::warn("meteorExtra write: meteor_id={} yolo_label={} yolo_conf={}", extra.meteor_id, extra.yolo_label,
                     extra.yolo_conf);
    }
    if (!ctx_.db->UpsertMeteorExtra(extra)) {
        spdlog::error("UpsertMeteorExtra failed for meteor_id={}", extra.meteor_id);
        why = "the classifier row was not stored";
        return std::nullopt;
    }
    try {
        SaveRenames renames = files_->Renames(head_ + std::to_string(id));
        ctx_.db->RecordStoredEvent(record_->key, id, EncodeRenames(renames));
        PassStep("rows");
        transaction->Commit();
        return renames;
    } catch (const std::exception& e) {
        spdlog::error("DB AddMeteor failed: the save record or the commit of the event's rows: {}", e.what());
        why = e.what();
        return std::nullopt;
    }
}

// The sidecar of the event under its new id, in place of the staged one.
// Not ReplaceFileContents: its temporary would not carry the save's
// prefix, and a crash before the rename would leave it to no sweep.
bool InFlightSave::RewriteSidecar(const std::string& text, std::string& why)
{
    const std::string staged = files_->TemporaryBase() + ".json";
    const std::string fresh = files_->TemporaryBase() + ".json-new";
    if (!WriteNewFile(fresh, text, &why) || std::rename(fresh.c_str(), staged.c_str()) != 0) {
        if (why.empty()) {
            why = fmt::format("cannot replace '{}': {}", staged, std::strerror(errno));
        }
        spdlog::error("Write json failed: {}", why);
        return false;
    }
    return true;
}

// Takes the event back once its files could not all be placed: the files
// placed so far and the temporaries go first, the rows and the save record
// last. Whatever is not done is left for the next start.
void InFlightSave::Unstore(int32_t id, const SaveRenames& placed)
{
    SaveRecord record = *record_;
    record.eventId = id;
    std::vector<std::string> files;
    for (const auto& rename : placed) {
        files.push_back(EventFilePath(path_.eventDir, rename.second));
    }
    try {
        if (ctx_.db->TakeBackEvent(record, files)) {
            state_ = State::Settled;  // nothing of it is left
            return;
        }
    } catch (const std::exception& e) {
        spdlog::error("Event {} is left for the next start: {}", id, e.what());
    }
    state_ = State::LeftForNextStart;
}

// Removes the staged files, then the save record; when a file cannot be
// removed the save record stays for the next start.
void InFlightSave::Discard()
{
    if (!files_) {
        return;
    }
    const bool cleared = files_->RemoveAll();
    if (!record_) {
        return;
    }
    std::string error;
    if (!cleared || !SyncDirectory(path_.eventDir, &error)) {
        spdlog::warn("Save record kept for the next start: {}", cleared ? error : "a temporary cannot be removed");
        return;
    }
    try {
        auto lock = LockIfSet(ctx_.dbMutex);
        ctx_.db->RemoveSaveRecord(record_->key);
    } catch (const std::exception& e) {
        spdlog::warn("Save record kept for the next start: {}", e.what());
    }
}

}  // namespace ov
