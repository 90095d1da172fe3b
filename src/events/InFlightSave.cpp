#include "events/InFlightSave.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "base/AtomicFile.h"
#include "base/ProcessOwner.h"
#include "base/StepObserver.h"
#include "database/DataBase.h"

namespace ov {
namespace {

namespace fs = std::filesystem;

// Extras rows announced so far in this process; only the first five are.
std::atomic<int> g_extra_write_log{0};

// Holds the database mutex for one database call when the context has one.
std::unique_lock<std::mutex> DbLock(const DetectContext& ctx)
{
    return ctx.dbMutex != nullptr ? std::unique_lock<std::mutex>(*ctx.dbMutex) : std::unique_lock<std::mutex>();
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
    const std::string suffix = fmt::format(".tmp-{}-{}", static_cast<long>(getpid()), serial++);
    if (ctx_.db == nullptr) {
        id = lastId + 1;
        files_.emplace(path_.eventDir, "." + head_ + std::to_string(id) + suffix);
        return true;
    }
    try {
        auto lock = DbLock(ctx_);
        id = std::max(ctx_.db->MaxMeteorId(), 0) + 1;
        files_.emplace(path_.eventDir, "." + head_ + std::to_string(id) + suffix);
        SaveRecord record;
        record.key = CurrentOwner() + "/" + files_->Prefix();
        record.owner = CurrentOwner();
        record.dir = path_.eventDir;
        record.prefix = files_->Prefix();
        ctx_.db->AddSaveRecord(record);
        recordKey_ = record.key;
    } catch (const std::exception& e) {
        spdlog::error("DB AddMeteor failed: {}", e.what());
        why = e.what();
        files_.reset();
        return false;
    }
    PassStep("opened");
    return true;
}

bool InFlightSave::Publish(MeteorRecord& meteor, const ClassifyResult& classification,
                           const std::optional<std::string>& clip, const std::function<std::string()>& sidecar,
                           std::string& why)
{
    files_->RemoveStrays();
    SyncDirectory(path_.eventDir);
    auto lock = DbLock(ctx_);
    std::optional<SaveRenames> renames = StoreRows(meteor, classification, clip, sidecar, why);
    if (!renames) {
        return false;
    }
    PassStep("committed");
    for (const auto& rename : *renames) {
        if (!PlaceEventFile(path_.eventDir, rename, &why)) {
            Unstore(meteor.id, *renames);
            return false;
        }
        PassStep("renamed");
    }
    SyncDirectory(path_.eventDir);
    state_ = State::Stored;
    try {
        ctx_.db->RemoveSaveRecord(recordKey_);
    } catch (const std::exception& e) {
        // Harmless: the next start finds every file in place and drops it.
        spdlog::warn("Save record of event {} kept: {}", meteor.id, e.what());
    }
    PassStep("closed");
    return true;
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
    state_ = State::Stored;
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
        const int64_t answered = storage.Insert(meteor);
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
            auto move = storage.Conn().Cached("UPDATE \"meteor\" SET \"id\" = ?1 WHERE \"id\" = ?2");
            move->BindInt64(1, id + 1);
            move->BindInt64(2, id);
            move->Step();
            ++id;
        }
    } catch (const std::exception& e) {
        spdlog::error("DB AddMeteor failed: {}", e.what());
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
        ctx_.db->RecordStoredEvent(recordKey_, id, EncodeRenames(renames));
        PassStep("rows");
        transaction->Commit();
        return renames;
    } catch (const std::exception& e) {
        spdlog::error("DB AddMeteor failed: {}", e.what());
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

// Takes back rows whose files could not all be placed: the rows and the
// save record's renames go together, then the files placed so far. Should
// that fail, everything is left for the next start to finish or undo.
void InFlightSave::Unstore(int32_t id, const SaveRenames& renames)
{
    try {
        db::WriteScope scope = ctx_.db->Storage().BeginWriteScope();
        ctx_.db->RemoveMeteorRows(id);
        ctx_.db->RecordStoredEvent(recordKey_, -1, "");
        scope.Commit();
    } catch (const std::exception& e) {
        spdlog::error("Event {} is left for the next start: {}", id, e.what());
        state_ = State::LeftForNextStart;
        return;
    }
    for (const auto& rename : renames) {
        if (!EntryExists(EventFilePath(path_.eventDir, rename.first))) {
            std::error_code ec;
            fs::remove_all(EventFilePath(path_.eventDir, rename.second), ec);
        }
    }
}

// Removes the staged files, then the save record.
void InFlightSave::Discard()
{
    if (!files_) {
        return;
    }
    files_->RemoveAll();
    if (recordKey_.empty()) {
        return;
    }
    SyncDirectory(path_.eventDir);
    try {
        auto lock = DbLock(ctx_);
        ctx_.db->RemoveSaveRecord(recordKey_);
    } catch (const std::exception& e) {
        spdlog::warn("Save record kept for the next start: {}", e.what());
    }
}

}  // namespace ov
