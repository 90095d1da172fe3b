#include "camera/CameraStartRetry.h"

#include <algorithm>

#include <spdlog/spdlog.h>

#include "base/UrlRedaction.h"
#include "config/CameraName.h"

CameraStartRetry::CameraStartRetry(std::chrono::milliseconds second) : second_(second) {}

CameraStartRetry::~CameraStartRetry()
{
    Stop();
}

void CameraStartRetry::Add(std::shared_ptr<CamPlugin> camera)
{
    if (!camera)
        return;
    camera->QuietStartFailures(true);
    std::lock_guard lock(mutex_);
    if (stopping_)
        return;
    Pending pending;
    pending.camera = std::move(camera);
    Schedule(pending);
    pending_.push_back(std::move(pending));
    if (!thread_.joinable())
        thread_ = std::thread([this] { Run(); });
    wake_.notify_all();
}

void CameraStartRetry::Stop()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // After any PrepareStart of the retry thread, which runs under the
        // lock: a Start in progress sees the request and undoes itself.
        for (const Pending& pending : pending_)
            pending.camera->RequestStop();
    }
    wake_.notify_all();
    if (!thread_.joinable())
        return;
    {
        // A request that reached a plug-in just before its open began is
        // lost there: say it again until the start in progress gives up.
        std::unique_lock lock(mutex_);
        while (!wake_.wait_for(lock, std::chrono::milliseconds(100), [this] { return ended_; })) {
            for (const Pending& pending : pending_)
                pending.camera->RequestStop();
        }
    }
    thread_.join();
}

std::size_t CameraStartRetry::Waiting() const
{
    std::lock_guard lock(mutex_);
    return pending_.size();
}

void CameraStartRetry::Schedule(Pending& pending)
{
    const int32_t wait = pending.backoff.NextDelay();
    pending.due = std::chrono::steady_clock::now() + wait * second_;
    const ov::CamCfg& cfg = pending.camera->cfg;
    spdlog::log(wait > pending.wait ? spdlog::level::err : spdlog::level::debug,
                "Camera '{}' ({}) is not running: {}; next attempt in {} s", ov::CameraShownName(cfg),
                ov::RedactSourceSecrets(cfg.device), pending.camera->LastStartFailure(), wait);
    pending.wait = wait;
}

void CameraStartRetry::Run()
{
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (pending_.empty()) {
            wake_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
            continue;
        }
        const auto next = std::min_element(pending_.begin(), pending_.end(),
                                           [](const Pending& a, const Pending& b) { return a.due < b.due; });
        if (const auto due = next->due; std::chrono::steady_clock::now() < due) {
            // A copy: Add may move the list while the lock is released.
            wake_.wait_until(lock, due);
            continue;
        }
        const std::shared_ptr<CamPlugin> camera = next->camera;
        camera->PrepareStart();
        lock.unlock();
        // Opening may block for seconds (a network stream's deadlines): the
        // lock is not held meanwhile, so Stop can ask the start to give up.
        const bool started = camera->Start();
        lock.lock();
        const auto it = std::find_if(pending_.begin(), pending_.end(),
                                     [&](const Pending& p) { return p.camera == camera; });
        if (started) {
            camera->QuietStartFailures(false);
            spdlog::info("Opened {} camera: {}", camera->entry->type, ov::RedactSourceSecrets(camera->cfg.device));
            pending_.erase(it);
        } else if (!stopping_) {
            Schedule(*it);
        }
    }
    ended_ = true;
    wake_.notify_all();
}
