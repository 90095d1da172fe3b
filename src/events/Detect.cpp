// Draining the meteor queue.
#include "events/Detect.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>

#include <spdlog/spdlog.h>

#include "database/DataBase.h"
#include "events/ClassifierDecision.h"
#include "events/EventImages.h"
#include "events/EventPaths.h"
#include "events/EventSave.h"
#include "events/RecalibrationHandOff.h"
#include "frames/CameraMaskSnapshotStore.h"
#include "skyfit_meteor/MeteorAstrometry.h"

namespace ov {

namespace {

using MeteorPtr = Simd::Motion::DetectorRecords::MeteorPtr;
using Reservation = EventRecalibrationService::QueueReservation;

// Asks for a slot and, when one is granted, makes the task's images; a slot
// whose images cannot be made is given back at once.
std::optional<Reservation> ReserveTask(const DetectContext& ctx, int32_t camid, const EventImage& composite,
                                       TaskImages& images)
{
    if (ctx.recalibration == nullptr)
        return std::nullopt;
    std::optional<Reservation> reservation = ctx.recalibration->TryReserve(camid);
    if (!reservation)
        return std::nullopt;
    const CameraMaskSnapshotStore::Snapshot mask = ctx.maskStore != nullptr ? ctx.maskStore->Get(camid) : nullptr;
    if (!PrepareTaskImages(ctx, composite, mask.get(), images))
        return std::nullopt;  // `reservation` gives its slot back here
    return reservation;
}

// Frames (which hold the camera's frame bundles), track and thumbnail go once
// the save was attempted; the row fields stay for whoever keeps the meteor.
void ReleaseBulk(MeteorRecord& meteor)
{
    meteor.frames = {};
    meteor.track = {};
    meteor.thumbnail = {};
}

void AppendSaved(const DetectContext& ctx, const MeteorPtr& meteor)
{
    if (ctx.savedMeteors == nullptr)
        return;
    const auto lock = LockIfSet(ctx.savedMeteorsMutex);
    ctx.savedMeteors->push_back(meteor);
}

// What became of one meteor taken off the queue.
enum class Outcome { Saved, Failed, Rejected };

// Every step of one meteor. A reservation still held when this returns or
// throws gives its slot back.
Outcome HandleMeteor(DetectContext& ctx, const MeteorPtr& meteorPtr, int32_t& lastId)
{
    MeteorRecord& meteor = *meteorPtr;
    if (meteor.frames.empty())
        return Outcome::Rejected;
    EventImage composite;
    if (!BuildMaxComposite(meteor.frames, composite))
        return Outcome::Rejected;

    ClassifyResult result;
    const std::string_view decision = ClassifyMeteor(ctx, meteor, composite, result);
    WriteClassifierDebug(ctx, meteor, result, decision);
    if (decision == kDecisionReject)
        return Outcome::Rejected;

    ComputeMeteorAstrometry(meteor, ctx.calibrationStore, *ctx.config, composite);

    OutputPath path = MakeOutputPath(*ctx.config, meteor.camid, meteor.eventTime);
    if (!PrepareEventDir(path, meteor.camid))
        return Outcome::Failed;

    TaskImages images;
    std::optional<Reservation> reservation = ReserveTask(ctx, meteor.camid, composite, images);

    const SaveMeteorResult saved = SaveMeteorEvent(meteor, ctx, composite, result, path, lastId);
    if (saved.saved && reservation)
        SubmitEventTask(*ctx.recalibration, std::move(*reservation), meteor, saved.eventId, saved.imagePath,
                        std::move(images));

    ReleaseBulk(meteor);
    AppendSaved(ctx, meteorPtr);
    return saved.saved ? Outcome::Saved : Outcome::Failed;
}

void Count(DrainTotals& totals, Outcome outcome)
{
    switch (outcome) {
    case Outcome::Saved:
        ++totals.saved;
        break;
    case Outcome::Failed:
        ++totals.failed;
        break;
    case Outcome::Rejected:
        ++totals.rejected;
        break;
    }
}

}  // namespace

DrainTotals DrainMeteorQueue(MeteorQueue& queue, DetectContext& ctx, int32_t& lastId)
{
    DrainTotals totals;
    MeteorPtr meteor;
    while (queue.try_dequeue(meteor)) {
        if (meteor) {
            ++totals.taken;
            try {
                Count(totals, HandleMeteor(ctx, meteor, lastId));
            } catch (const std::exception& e) {
                spdlog::error("Fail to save meteor: {}", e.what());
                ++totals.failed;
            }
        }
        meteor.reset();
    }
    return totals;
}

DrainTotals Detect(MeteorQueue& queue, DetectContext& ctx)
{
    static int32_t last_id = 0;
    return DrainMeteorQueue(queue, ctx, last_id);
}

}  // namespace ov
