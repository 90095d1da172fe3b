#pragma once

// The recalibration service started over real parts with cameras made to
// collect for an open night, for the tests of its queue and worker.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ServiceFixture.h"
#include "database/Records.h"
#include "recalibration/EventRecalibrationRepository.h"

namespace ov::test {

// Stands in for the processing of event stacks: while held, every call
// waits inside until the gate opens; each call answers what `answer` gives.
class ProcessGate {
public:
    using Answer = std::function<EventRecalibrationProcessResult(const EventRecalibrationTask&)>;

    void Hold()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = false;
    }
    void Open()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            open_ = true;
        }
        cv_.notify_all();
    }
    // Lets one call through while held.
    void Step()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++permits_;
        }
        cv_.notify_all();
    }
    void SetAnswer(Answer answer)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        answer_ = std::move(answer);
    }
    int Calls() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    // Waits until `calls` calls have entered; false after ten seconds.
    bool WaitCalls(int calls)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return calls_ >= calls; });
    }

    EventRecalibrationProcessResult operator()(const EventRecalibrationTask& task)
    {
        Answer answer;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            ++calls_;
            cv_.notify_all();
            cv_.wait(lock, [&] { return open_ || permits_ > 0; });
            if (!open_)
                --permits_;
            answer = answer_;
        }
        return answer ? answer(task) : EventRecalibrationProcessResult{};
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = true;
    int permits_ = 0;
    int calls_ = 0;
    Answer answer_;
};

// A qualified processing result with a usable solution.
inline EventRecalibrationProcessResult QualifiedResult(const EventRecalibrationTask&)
{
    EventRecalibrationProcessResult r;
    r.quality.accepted = true;
    r.quality.reason = CandidateRejectReason::none;
    r.quality.background_median = 12.0;
    r.candidate.qualified = true;
    r.candidate.solution = UsableSolution();
    r.candidate.metrics.rank_score = 0.5;
    return r;
}

class IntakeTest : public ServiceTest {
protected:
    void TearDown() override
    {
        gate.Open();
        service.reset();
    }

    // Starts `service` over the cameras with the gate as its processing.
    Impl& StartGated(std::vector<CamCfg> cameras, const SolverPlugin* plugin = nullptr)
    {
        EventRecalibrationServiceDependencies d = clocks.Dependencies();
        d.process = [this](const EventRecalibrationTask& task, const CalibrationSnapshot&, const StationCfg&,
                           const EventRecalibrationConfig&, SkyFitSolverBackend&) { return gate(task); };
        d.before_candidate_commit_hook = [this] {
            if (before_commit)
                before_commit();
        };
        service = std::make_unique<Impl>(repository, store, station, std::move(cameras),
                                         (plugin ? *plugin : solverPlugin).Entry(), "{}", std::move(d));
        std::string error;
        EXPECT_TRUE(service->Start(&error)) << error;
        return *service;
    }

    // Waits until `done` holds under the service mutex; false after ten seconds.
    template <class Done>
    bool WaitFor(Done&& done)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < until) {
            {
                std::lock_guard<std::mutex> lock(service->reservation_state->mutex);
                if (done(*service->reservation_state))
                    return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    // Waits until the camera has nothing queued or in flight.
    bool WaitSettled(int32_t camera_id)
    {
        return WaitFor([&](Impl::ReservationState& s) {
            const CameraState& c = s.cameras.at(camera_id);
            return c.queued == 0 && c.in_flight == 0 && s.work.empty();
        });
    }

    using Reservation = EventRecalibrationService::QueueReservation;
    using WorkItem = Impl::WorkItem;

    // A calibrated 1920 x 1080 camera with recalibration enabled.
    CamCfg EnabledCamera(int32_t id, int32_t capacity = 4)
    {
        CamCfg cam;
        cam.id = id;
        cam.name = "cam" + std::to_string(id);
        cam.width = 1920;
        cam.height = 1080;
        cam.activeCalibrationId = StoreCalibration(UsableSnapshot(id, 1920, 1080));
        cam.autoRecalibration.enabled = true;
        cam.autoRecalibration.queue_capacity = capacity;
        repository.EnsureCameraRow(cam);
        return cam;
    }

    // Opens a night row for the camera and makes its runtime collect for it.
    int32_t Collect(Impl& impl, const CamCfg& cam, const std::string& key = "2024-06-09")
    {
        const int32_t night = Night(cam, key).id;
        Edit(impl, cam.id, [&](CameraState& c) {
            c.status.state = "Collecting";
            c.status.night_key = key;
            c.night_id = night;
            c.eligible = true;
        });
        return night;
    }

    // A task for the camera with an owned stack of the given size.
    static EventRecalibrationTask Task(int32_t camera_id, int32_t event_id = 5, size_t width = 1920,
                                       size_t height = 1080)
    {
        EventRecalibrationTask task;
        task.camera_id = camera_id;
        task.event_id = event_id;
        task.event_time = 1718060000.0 + event_id;
        task.image_path = "/events/" + std::to_string(event_id) + ".jpg";
        task.stack_image = Simd::View<Simd::MiAllocator>(width, height, Simd::View<Simd::MiAllocator>::Gray8);
        return task;
    }

    // Reserves and submits one task; true when it was queued.
    static bool Queue(Impl& impl, int32_t camera_id, int32_t event_id = 5)
    {
        auto ticket = impl.TryReserve(camera_id);
        return ticket && impl.Submit(std::move(*ticket), Task(camera_id, event_id));
    }

    // Holds the gate and queues one event, which the worker takes and keeps
    // in flight; false when it was refused or not taken within ten seconds.
    bool HoldInFirst(Impl& impl, int32_t camera_id, int32_t event_id)
    {
        const int calls = gate.Calls();
        gate.Hold();
        return Queue(impl, camera_id, event_id) && gate.WaitCalls(calls + 1);
    }

    // The camera ids of the queued items, front first.
    static std::vector<int32_t> QueuedCameras(Impl& impl)
    {
        std::lock_guard<std::mutex> lock(impl.reservation_state->mutex);
        std::vector<int32_t> ids;
        for (const WorkItem& item : impl.reservation_state->work)
            ids.push_back(item.task.camera_id);
        return ids;
    }

    std::vector<CameraAutoCalibrationCandidate> Candidates(int32_t camera_id)
    {
        return repository.LoadCandidatesForCamera(camera_id, 100);
    }

    ProcessGate gate;
    std::function<void()> before_commit;  // set before the service starts
    std::unique_ptr<Impl> service;
};

}  // namespace ov::test
