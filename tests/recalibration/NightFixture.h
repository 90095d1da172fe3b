#pragma once

// The recalibration service's night cycle over real parts: a station at
// 23 N 110 E (UTC+8) whose nights and days the tests step through with
// `Tick`, and tools to hold the worker back, queue items and read the
// service's status records.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ServiceFixture.h"
#include "recalibration/CandidatePayloads.h"
#include "skyfit/SkyFitAstrometry.h"
#include "skyfit/SkyFitProjection.h"
#include "support/LogCapture.h"
#include "support/Polling.h"

namespace ov::test {

// 2024-06-10 22:00 local: the night of 2024-06-10.
constexpr double kFirstNight = 1718028000.0;
// 2024-06-11 12:00 local: the day after it.
constexpr double kFirstDay = 1718078400.0;
// 2024-06-11 22:00 local: the night of 2024-06-11.
constexpr double kSecondNight = 1718114400.0;
// 2024-06-12 12:00 local.
constexpr double kSecondDay = 1718164800.0;
// 2024-06-12 22:00 local: the night of 2024-06-12.
constexpr double kThirdNight = 1718200800.0;

// The reason words of the service's status records, in order.
inline std::vector<std::string> Reasons(const LogCapture& log)
{
    std::vector<std::string> reasons;
    for (const std::string& text : log.Texts(spdlog::level::info)) {
        if (text.rfind("event_recalibration ", 0) != 0)
            continue;
        const std::size_t at = text.find(" reason=");
        const std::size_t end = text.find(' ', at + 8);
        reasons.push_back(text.substr(at + 8, end - at - 8));
    }
    return reasons;
}

class NightTest : public ServiceTest {
protected:
    NightTest()
    {
        station.latitude = 23.0f;
        station.longitude = 110.0f;
        station.utcoffset = 8.0f;
    }

    // A calibrated camera with automatic recalibration enabled.
    CamCfg EnabledCamera(int32_t id)
    {
        CamCfg cam = CalibratedCamera(id);
        cam.autoRecalibration.enabled = true;
        Exec("UPDATE camera SET autoRecalibrationEnabled = 1 WHERE id = " + std::to_string(id));
        // A stored root of its lineage, as start-up of the station leaves it.
        Exec("UPDATE cameraCalibration SET root_fingerprint = '" + Loaded(cam).root_fingerprint +
             "' WHERE id = " + std::to_string(cam.activeCalibrationId));
        return cam;
    }

    // The station's sky at `time`.
    ProjectionContext StationContext(double time) const
    {
        return ProjectionContext{station.latitude * kPi / 180.0, station.longitude * kPi / 180.0, UnixToJD(time), true};
    }

    // The task of an event of camera `camera_id` with its image at `image`.
    static EventRecalibrationTask EventTask(int32_t camera_id, int32_t event_id, double event_time,
                                            const std::string& image)
    {
        EventRecalibrationTask task;
        task.camera_id = camera_id;
        task.event_id = event_id;
        task.event_time = event_time;
        task.image_path = image;
        return task;
    }

    // A qualified candidate of an event at `event_time`: the base's camera,
    // unmoved, as seen at the event, with figures that pass every gate. The
    // caller adds the stars.
    EventRecalibrationProcessResult QualifiedFromBase(const CalibrationSnapshot& base, double event_time,
                                                      double validation_rms) const
    {
        EventRecalibrationProcessResult result;
        result.quality.accepted = true;
        result.quality.reason = CandidateRejectReason::none;
        EventRecalibrationCandidateResult& c = result.candidate;
        c.qualified = true;
        c.solution = base.solution;
        CorrectedPointingModel(base.solution.pointing, StationContext(event_time), base.image_width * 0.5,
                               base.image_height * 0.5, c.solution.pointing, &base.solution.distortion);
        c.solution.pointing.ref_time_unix = event_time;
        c.metrics.inlier_count = 4;
        c.metrics.grid_cell_count = 4;
        c.metrics.inlier_ratio = 1.0;
        c.metrics.train_rms_px = 0.3;
        c.metrics.base_validation_rms_px = 2.0;
        c.metrics.validation_rms_px = validation_rms;
        c.metrics.validation_p90_px = 0.5;
        c.metrics.validation_max_px = 0.6;
        c.metrics.center_shift_px = 1.0;
        c.metrics.edge_shift_px = 1.5;
        c.metrics.rank_score = 1.0;
        return result;
    }

    // Stores `result` as a qualified candidate row of `night` over `base`;
    // answers its id.
    int32_t SaveQualifiedRow(const EventRecalibrationTask& task, const CalibrationSnapshot& base, int32_t night,
                             const EventRecalibrationProcessResult& result)
    {
        CameraAutoCalibrationCandidate row = BuildRow(task, base, night, result, CandidateRejectReason::none);
        row.image_width = base.image_width;
        row.image_height = base.image_height;
        return repository.SaveCandidate(row, base.calibration_id, base.root_fingerprint);
    }

    // Lets the worker leave, so that items put into the queue stay there.
    static void ParkWorker(Impl& impl)
    {
        {
            std::lock_guard<std::mutex> lock(impl.reservation_state->mutex);
            impl.reservation_state->worker_exit = true;
        }
        impl.reservation_state->cv.notify_all();
        if (impl.worker.joinable())
            impl.worker.join();
    }

    // Waits until the worker has published `word` as the camera's state and
    // let go of the control lock it publishes under: a tick while the worker
    // still holds that lock is skipped, as on the main loop.
    static bool WaitForWorkerState(Impl& impl, int32_t id, const std::string& word)
    {
        if (!WaitFor([&] { return Runtime(impl, id).status.state == word; }, 60.0))
            return false;
        std::lock_guard<std::mutex> released(impl.control_mutex);
        return true;
    }

    // Puts one counted item of the camera's current night into the queue.
    static void QueueItem(Impl& impl, int32_t id, int32_t event_id)
    {
        std::lock_guard<std::mutex> lock(impl.reservation_state->mutex);
        CameraState& camera = impl.reservation_state->cameras.at(id);
        Impl::WorkItem item;
        item.task.camera_id = id;
        item.task.event_id = event_id;
        item.night_id = camera.night_id;
        item.service_epoch = camera.service_epoch;
        item.runtime_token = camera.runtime_token;
        item.eligibility = camera.eligibility;
        impl.reservation_state->work.push_back(std::move(item));
        ++camera.queued;
        camera.status.queued = camera.queued;
    }

    // Event ids of the queued items, in queue order.
    static std::vector<int32_t> QueuedEvents(Impl& impl)
    {
        std::lock_guard<std::mutex> lock(impl.reservation_state->mutex);
        std::vector<int32_t> ids;
        for (const Impl::WorkItem& item : impl.reservation_state->work)
            ids.push_back(item.task.event_id);
        return ids;
    }

    std::string NightState(int32_t night_id)
    {
        return Text("SELECT state FROM camera_auto_calibration_night WHERE id = " + std::to_string(night_id));
    }
    // The first column of the first row of `sql`, empty when there is none.
    std::string Text(const std::string& sql)
    {
        db::Connection c(path);
        db::Statement stmt = c.Prepare(sql);
        return stmt.Step() ? stmt.ColumnText(0) : std::string();
    }
};

}  // namespace ov::test
