// What a live source's capture learns about it: its normal silences and
// the frames it delivered.

#include "plugins/cam_lumenflow/LiveStream.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "plugin_api/cam_plugin_api_v1.h"

namespace lumenflow {
namespace {

// Frames remembered for recognising a replay: over a minute at 60 frames a
// second, more than an HLS source replays (three segments and the outage).
constexpr std::size_t kRemembered = 4096;
// Bytes of a picture that go into its fingerprint.
constexpr int64_t kSampledBytes = 4096;

}  // namespace

int64_t SilenceLimit::Limit(int64_t announcedGap) const
{
    const int64_t learnt = std::min(std::max(current_, previous_), kLearntCap);
    return std::max({kFloor, 2 * announcedGap, 2 * learnt});
}

void SilenceLimit::NoteGap(int64_t micros, int64_t now)
{
    if (windowStart_ < 0 || now - windowStart_ >= 2 * kWindow) {
        previous_ = 0;
        current_ = 0;
        windowStart_ = now;
    } else if (now - windowStart_ >= kWindow) {
        previous_ = current_;
        current_ = 0;
        windowStart_ += kWindow;
    }
    current_ = std::max(current_, micros);
}

uint64_t PictureFingerprint(const uint8_t* data, int32_t stride, int32_t height)
{
    const int64_t size = static_cast<int64_t>(stride) * height;
    const int64_t step = std::max<int64_t>(1, size / kSampledBytes);
    uint64_t hash = 1469598103934665603ULL;  // FNV-1a
    for (int64_t at = 0; at < size; at += step) {
        hash ^= data[at];
        hash *= 1099511628211ULL;
    }
    return hash;
}

ReplayFilter::ReplayFilter() : seen_(kRemembered) {}

void ReplayFilter::Delivered(int64_t stamp, uint64_t fingerprint)
{
    seen_[next_] = {stamp, fingerprint};
    next_ = (next_ + 1) % seen_.size();
    count_ = std::min(count_ + 1, seen_.size());
}

bool ReplayFilter::IsReplay(int64_t stamp, uint64_t fingerprint)
{
    if (!checking_)
        return false;
    // Newest first: a replay repeats the last frames delivered.
    for (std::size_t i = 1; i <= count_ && stamp != CAM_NO_TIMESTAMP; ++i) {
        const Seen& s = seen_[(next_ + seen_.size() - i) % seen_.size()];
        if (s.stamp == stamp && s.fingerprint == fingerprint) {
            ++heldBack_;
            return true;
        }
    }
    checking_ = false;
    return false;
}

int64_t ReplayFilter::TakeHeldBack()
{
    if (checking_)
        return 0;
    const int64_t held = heldBack_;
    heldBack_ = 0;
    return held;
}

SegmentSkips::SegmentSkips() : last_(CAM_NO_TIMESTAMP) {}

void SegmentSkips::OnAvLine(void* self, const char* line)
{
    // FFmpeg's HLS reader: "skipping 3 segments ahead, expired from playlist(s)".
    const char* at = std::strstr(line, "skipping ");
    if (at == nullptr || std::strstr(at, " segments ahead, expired from playlist") == nullptr)
        return;
    const long count = std::strtol(at + 9, nullptr, 10);
    if (count > 0)
        static_cast<SegmentSkips*>(self)->pending_ += static_cast<int>(std::min<long>(count, 1 << 20));
}

int SegmentSkips::SkippedBefore(int64_t stamp, int64_t segment)
{
    if (pending_ == 0)
        return 0;
    const bool leaps = stamp == CAM_NO_TIMESTAMP || last_ == CAM_NO_TIMESTAMP || stamp < last_ ||
                       stamp - last_ > segment / 2;
    return leaps ? std::exchange(pending_, 0) : 0;
}

}  // namespace lumenflow
