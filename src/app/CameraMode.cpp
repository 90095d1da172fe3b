#include "app/CameraMode.h"

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <ctime>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "app/CameraMasks.h"
#include "app/MemoryMonitor.h"
#include "app/MemoryReportLines.h"
#include "app/RecalibrationPlan.h"
#include "app/ScanInterrupt.h"
#include "base/UrlRedaction.h"
#include "camera/CamPlugin.h"
#include "camera/CameraStartRetry.h"
#include "config/CameraName.h"
#include "events/Detect.h"
#include "events/DetectContext.h"
#include "recalibration/EventRecalibrationService.h"
#include "skyfit/StationDaylight.h"
#include "web/WebServer.h"

namespace ov {
namespace {

using CameraList = std::vector<std::shared_ptr<Cam>>;
using ServiceHolder = std::unique_ptr<EventRecalibrationService>;

constexpr std::chrono::milliseconds kServiceStopLimit{5000};

// The wall clock in Unix seconds, with the fraction.
double WallSeconds()
{
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count()) / 1e9;
}

// The recalibration service, started, or none: the plan's warnings and the
// cameras' lines tell why not.
ServiceHolder StartRecalibrationService(StationCore& core, const Config& config,
                                        const EventRecalibrationRuntimePlan& plan)
{
    LogEventRecalibrationPlan(plan, config.cameras);
    if (plan.solver_entry == nullptr)
        return nullptr;
    auto service = std::make_unique<EventRecalibrationService>(core.repository, core.calibrations, config.station,
                                                               config.cameras, *plan.solver_entry, plan.solver_options);
    std::string error;
    if (!service->Start(&error)) {
        WarnEventRecalibrationStartup(config.cameras, error.empty() ? "service_start_failed" : error);
        return nullptr;
    }
    service->Tick(WallSeconds());
    for (const CamCfg& cam : config.cameras) {
        if (!cam.autoRecalibration.enabled)
            continue;
        const EventRecalibrationStatus status = service->GetStatus(cam.id);
        if (status.state == "Disabled")
            spdlog::warn("event_recalibration_startup camera_id={} state={} reason={}", cam.id, status.state,
                         status.last_reason.empty() ? "service_disabled" : status.last_reason);
        else if (status.last_reason == "unsupported_solver")
            spdlog::warn("event_recalibration_startup camera_id={} state={} reason={}", cam.id, status.state,
                         status.last_reason);
    }
    return service;
}

// The camera plug-in for `cam`: its own type, else the loaded type that sorts
// first, which then becomes the camera's type in its row and in `config`.
const CameraRegistry::Entry* ChooseCameraEntry(StationCore& core, Config& config, CamCfg& cam)
{
    const CameraRegistry& registry = core.plugins.cameras;
    if (const CameraRegistry::Entry* entry = registry.Get(cam.type))
        return entry;
    if (registry.empty()) {
        spdlog::warn("No plugin for camera type '{}', skipping '{}'", cam.type, CameraShownName(cam));
        return nullptr;
    }
    const CameraRegistry::Entry& fallback = registry.begin()->second;
    if (cam.type.empty())
        spdlog::warn("Camera '{}' has no \"type\"; using '{}'", CameraShownName(cam), fallback.type);
    else
        spdlog::warn("Camera '{}' type '{}' not available, falling back to '{}'", CameraShownName(cam), cam.type,
                     fallback.type);
    CamCfg row = cam;
    row.type = fallback.type;
    try {
        std::lock_guard lock(core.dbMutex);
        core.database.UpdateCamera(row);
    } catch (const std::exception& e) {
        spdlog::error("Camera '{}': cannot store the fallback type '{}': {}", CameraShownName(cam), fallback.type,
                      e.what());
    }
    const std::string name = cam.name, device = cam.device;
    for (CamCfg& other : config.cameras) {
        if (other.name == name && other.device == device)
            other.type = fallback.type;
    }
    cam.type = fallback.type;
    return &fallback;
}

// The first start of each camera, on a thread of its own: a source that is
// slow to answer (a network stream opening against its deadlines) holds up
// neither the other cameras nor the web server. The threads are joined when
// the object goes, after the cameras were stopped, which makes an open in
// progress give up.
class FirstStarts {
public:
    FirstStarts() = default;
    ~FirstStarts() { Join(); }
    FirstStarts(const FirstStarts&) = delete;
    FirstStarts& operator=(const FirstStarts&) = delete;

    // Starts `camera`; one that cannot start yet goes to `retry`.
    void Begin(std::shared_ptr<CamPlugin> camera, CameraStartRetry& retry)
    {
        threads_.emplace_back([camera = std::move(camera), &retry] {
            try {
                if (camera->Start())
                    spdlog::info("Opened {} camera: {}", camera->cfg.type, RedactSourceSecrets(camera->cfg.device));
                else
                    retry.Add(camera);  // the camera logged why
            } catch (const std::exception& e) {
                spdlog::error("Camera '{}' could not start: {}", CameraShownName(camera->cfg), e.what());
            }
        });
    }
    void Join()
    {
        for (std::thread& thread : threads_) {
            if (thread.joinable())
                thread.join();
        }
    }

private:
    std::vector<std::thread> threads_;
};

// Every configured camera that can run, in configuration order, each being
// started by `starts`; a camera that cannot start yet is then tried again by
// `retry`. Each one's mask is published whether it starts or not. A camera
// without a device, or whose plug-in context could not be made, is refused
// with an error line.
CameraList StartCameras(StationCore& core, Config& config, MeteorQueue& queue, ::CameraMaskSnapshotStore& masks,
                        CameraStartRetry& retry, FirstStarts& starts)
{
    CameraList cameras;
    for (std::size_t i = 0; i < config.cameras.size(); ++i) {
        // A copy: a fallback rewrites the configuration's cameras.
        CamCfg cfg = config.cameras[i];
        if (cfg.device.empty()) {
            // Nothing to open, now or later: said once, not retried.
            spdlog::error("Camera cameras[{}] '{}' has no \"device\"; it is not started", i, CameraShownName(cfg));
            continue;
        }
        const CameraRegistry::Entry* entry = ChooseCameraEntry(core, config, cfg);
        if (entry == nullptr)
            continue;
        auto camera = std::make_shared<CamPlugin>(cfg, &queue, config.station, *entry, &core.plugins.detectors);
        PublishCameraMask(masks, cfg, BinarizedMask(camera->mask), "Camera");
        camera->PrepareStart();
        if (!camera->HasContext()) {
            camera->Start();  // it never can: this logs why
            continue;
        }
        starts.Begin(camera, retry);
        cameras.push_back(std::move(camera));
    }
    return cameras;
}

DetectContext CameraModeDetectContext(StationCore& core, const Config& config, EventRecalibrationService* service,
                                      ::CameraMaskSnapshotStore& masks)
{
    DetectContext ctx = StationDetectContext(core, config, masks);
    ctx.recalibration = service;
    // The recalibration worker and the web handlers share the database.
    ctx.dbMutex = &core.dbMutex;
    return ctx;
}

// 100 ms, resumed with the remaining time when a signal interrupts it.
void SleepOnePass()
{
    timespec remaining{0, 100000000};
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

// Without a "station" block day and night are judged at the built-in site,
// which may be far from the cameras: say so, since detection pauses by day.
void WarnOfBuiltInSite(const Config& config)
{
    if (config.stationSiteGiven)
        return;
    const char* what = config.stationGiven ? "The \"station\" block does not give both \"latitude\" and \"longitude\""
                                           : "The configuration has no \"station\" block";
    spdlog::warn("{}: detection pauses while the Sun is up at the built-in site {}; set \"station\" (\"longitude\", "
                 "\"latitude\", \"utcoffset\") to the cameras' own site",
                 what, DescribeSite(config.station));
}

// One step of the main loop that must not end the station: an exception
// out of it would skip the shutdown that saves the queued meteors, so it is
// logged and the loop goes on. A failure that repeats is logged once, and
// again when it changes.
class LoopStep {
public:
    explicit LoopStep(const char* name) : name_(name) {}

    template <class Step>
    void Run(Step&& step)
    {
        try {
            step();
            lastFailure_.clear();
        } catch (const std::exception& e) {
            Report(e.what());
        } catch (...) {
            Report("unknown exception");
        }
    }

private:
    void Report(const std::string& what)
    {
        if (what == lastFailure_)
            return;
        lastFailure_ = what;
        spdlog::error("Main loop: {} failed: {}; the station runs on", name_, what);
    }

    const char* name_;
    std::string lastFailure_;
};

}  // namespace

int RunCameraMode(StationCore& core, Config& config, MeteorQueue& queue)
{
    // SIGTERM, SIGINT and SIGHUP only raise the exit flag; one during set-up
    // skips the loop.
    const ScanInterrupt exitSignals;
    const std::atomic<bool>& exitApp = ScanInterrupt::Flag();
    spdlog::info("Orvanta");
    WarnOfBuiltInSite(config);
    WarnOfMemoryLimit(config.cameras);

    ServiceHolder service;
    const EventRecalibrationRuntimePlan plan = BuildEventRecalibrationRuntimePlan(
        core.plugins.skyFitSolvers, config.skyfit_solver_type, config.skyfit_solver_options);
    service = StartRecalibrationService(core, config, plan);

    CameraList cameras;
    ::CameraMaskSnapshotStore masks;
    CameraStartRetry retry;
    FirstStarts starts;
    cameras = StartCameras(core, config, queue, masks, retry, starts);

    WebServer web(config, &core.database, &cameras, &core.dbMutex);
    // A failed bind is logged by the server; the station runs on without HTTP.
    if (web.Start())
        spdlog::info("Web Server Started");

    DetectContext ctx = CameraModeDetectContext(core, config, service.get(), masks);
    MemoryMonitor monitor(CurrentMemoryMonitorConfig(config)(), BuildMemoryReportLines(cameras, &queue),
                          CurrentMemoryMonitorConfig(config));

    LoopStep tick("the recalibration tick"), detect("the detect pass"), poll("the memory monitor");
    while (!exitApp.load()) {
        if (service)
            tick.Run([&] { service->Tick(WallSeconds()); });
        detect.Run([&] { Detect(queue, ctx); });
        poll.Run([&] { monitor.Poll(); });
        SleepOnePass();
    }

    spdlog::info("Exiting Orvanta");
    web.Stop();
    retry.Stop();
    // Each camera hands its unfinished and pending meteors over as it stops;
    // the last pass saves them before the service goes.
    for (const auto& camera : cameras)
        camera->Stop(false);
    starts.Join();
    Detect(queue, ctx);
    if (service)
        service->Stop(kServiceStopLimit);
    return 0;
}

}  // namespace ov
