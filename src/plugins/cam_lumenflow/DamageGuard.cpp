// Damage tracking of the FFmpeg camera plug-in's live capture.

#include "plugins/cam_lumenflow/DamageGuard.h"

extern "C" {
#include <libavutil/time.h>
}

#include <algorithm>

#include "plugins/common/PluginRuntime.h"

using orvanta::plugin::plog;

namespace lumenflow {
namespace {

constexpr int kLogInfo = 2;
constexpr int kLogWarn = 3;
// Set-aside pictures are reported at most this often (microseconds).
constexpr int64_t kReportInterval = 10'000'000;
// A stretch that no whole key frame ends within this time (microseconds)
// is ended anyway: a source that sends no key frames, or marks none, would
// otherwise stay dark for good.
constexpr int64_t kLongestStretch = 30'000'000;
// Pictures after a key frame in decode order but before it in display
// order may predict from pictures before it; only the next few packets can
// hold them.
constexpr int64_t kLeadingWindow = 32;

}  // namespace

DamageGuard::~DamageGuard()
{
    Report(true);
}

void DamageGuard::NotePacket(AVPacket& packet)
{
    const int64_t place = next_++;
    // The demuxer hands a packet on once the next one has begun, and its
    // parser moves the damage flag of the data read to the packet it
    // completes: a flag marks damage in its own packet or in the next one.
    const bool flagged = (packet.flags & AV_PKT_FLAG_CORRUPT) != 0;
    const bool suspect = flagged || flaggedLast_;
    flaggedLast_ = flagged;
    if (suspect) {
        if (!open_)
            OpenStretch(place);
    } else if (open_ && (packet.flags & AV_PKT_FLAG_KEY) != 0) {
        CloseStretch(packet);
    } else if (open_ && av_gettime_relative() - openedAt_ > kLongestStretch) {
        plog(kLogWarn, "[cam_lumenflow] %s: no whole key frame within %lld s of damage; passing its pictures on again",
             logSource_.c_str(), static_cast<long long>(kLongestStretch / 1'000'000));
        open_ = false;
    }
    damaged_[static_cast<std::size_t>(place % kRemembered)] = open_;
    packet.pos = place;
}

void DamageGuard::NoteRefused()
{
    if (next_ == 0)
        return;
    if (!open_)
        OpenStretch(next_ - 1);
    MarkDamaged(next_ - 1, next_);
}

bool DamageGuard::Keep(const AVFrame& picture)
{
    const int64_t place = picture.pkt_pos;
    const bool decoderSaw = picture.decode_error_flags != 0 || (picture.flags & AV_FRAME_FLAG_CORRUPT) != 0;
    if (decoderSaw && !Damaged(place)) {
        // Damage the demuxer did not flag: the packets sent since this
        // picture's may build on it.
        const int64_t from = place >= 0 && place < next_ ? place : next_ - 1;
        if (!open_)
            OpenStretch(from);
        MarkDamaged(from, next_);
    }
    const bool aside = decoderSaw || Damaged(place) || LeadsKeyFrame(place, picture.pts);
    if (aside)
        Count();
    return !aside;
}

bool DamageGuard::TakeGap()
{
    const bool gap = gap_;
    gap_ = false;
    return gap;
}

void DamageGuard::Restart()
{
    flaggedLast_ = false;
    gap_ = false;
    open_ = false;
    damaged_.reset();
    keyPlace_ = -1;
    keyPts_ = AV_NOPTS_VALUE;
}

void DamageGuard::OpenStretch(int64_t from)
{
    open_ = true;
    openedAt_ = av_gettime_relative();
    ++stretchesTotal_;
    MarkDamaged(from, next_);
}

void DamageGuard::CloseStretch(const AVPacket& key)
{
    open_ = false;
    keyPlace_ = next_ - 1;
    keyPts_ = key.pts;
    Report(false);
}

void DamageGuard::MarkDamaged(int64_t from, int64_t to)
{
    // Before the first noted packet (from -1) there is no place to mark.
    for (int64_t place = std::max({from, to - kRemembered, int64_t{0}}); place < to; ++place)
        damaged_[static_cast<std::size_t>(place % kRemembered)] = true;
}

bool DamageGuard::Damaged(int64_t place) const
{
    // A picture not tagged by us, or from a packet too old to remember,
    // shares the state of the latest packets.
    if (place < 0 || place >= next_ || next_ - place > kRemembered)
        return open_;
    return damaged_[static_cast<std::size_t>(place % kRemembered)];
}

bool DamageGuard::LeadsKeyFrame(int64_t place, int64_t pts) const
{
    return keyPlace_ >= 0 && place > keyPlace_ && place - keyPlace_ <= kLeadingWindow && pts != AV_NOPTS_VALUE &&
           keyPts_ != AV_NOPTS_VALUE && pts < keyPts_;
}

void DamageGuard::Count()
{
    ++setAsideTotal_;
    ++unreportedPictures_;
    gap_ = true;
    Report(false);
}

void DamageGuard::Report(bool force)
{
    if (unreportedPictures_ == 0)
        return;
    const int64_t now = av_gettime_relative();
    if (!force && reportedAt_ != 0 && now - reportedAt_ < kReportInterval)
        return;
    plog(kLogInfo,
         "[cam_lumenflow] %s: set aside %llu damaged pictures (from a loss up to the next whole key frame); %llu in %llu "
         "stretches since capture began",
         logSource_.c_str(), static_cast<unsigned long long>(unreportedPictures_),
         static_cast<unsigned long long>(setAsideTotal_), static_cast<unsigned long long>(stretchesTotal_));
    unreportedPictures_ = 0;
    reportedAt_ = now;
}

}  // namespace lumenflow
