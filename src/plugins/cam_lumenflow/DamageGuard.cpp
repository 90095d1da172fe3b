// Damage tracking of the FFmpeg camera plug-in's live capture.

#include "plugins/cam_lumenflow/DamageGuard.h"

extern "C" {
#include <libavutil/time.h>
}

#include <algorithm>
#include <cstdlib>

#include "plugins/common/PluginRuntime.h"

using orvanta::plugin::plog;

namespace lumenflow {
namespace {

constexpr int kLogInfo = 2;
constexpr int kLogWarn = 3;
// Set-aside pictures are reported at most this often (microseconds).
constexpr int64_t kReportInterval = 10'000'000;
// The share of damaged pictures is told once a minute (microseconds).
constexpr int64_t kShareInterval = 60'000'000;
// A stretch that no whole key frame ends within this time (microseconds)
// is ended anyway: a source that sends no key frames, or marks none, would
// otherwise stay dark for good.
constexpr int64_t kLongestStretch = 30'000'000;
// Pictures after a key frame in decode order but before it in display
// order may predict from pictures before it; only the next few packets can
// hold them.
constexpr int64_t kLeadingWindow = 32;
// A block whose mean level or texture moves by more than this between two
// pictures is taken as struck by damage: more than a slow mover or noise
// moves them, less than a concealed or mispredicted block does.
constexpr int kStruckStep = 6;

// What an H.264 packet says of its picture: the reference pictures after it
// up to the one the decoder has made whole again (a recovery point's
// recovery_frame_cnt; -1 without one), and whether it is a reference.
struct H264Picture {
    int64_t recoveryFrames = -1;
    bool reference = false;
};

// Reads Exp-Golomb and plain bits from a NAL unit's payload, skipping its
// emulation prevention bytes; reads past the end give zeros.
class NalBits {
public:
    NalBits(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    int Bit()
    {
        if (bit_ == 0) {
            if (at_ >= size_)
                return 0;
            if (at_ >= 2 && data_[at_] == 3 && data_[at_ - 1] == 0 && data_[at_ - 2] == 0)
                ++at_;  // emulation prevention
            if (at_ >= size_)
                return 0;
            byte_ = data_[at_++];
            bit_ = 8;
        }
        return (byte_ >> --bit_) & 1;
    }
    int64_t Bits(int count)
    {
        int64_t value = 0;
        while (count-- > 0)
            value = (value << 1) | Bit();
        return value;
    }
    int64_t Golomb()
    {
        int zeros = 0;
        while (Bit() == 0 && zeros < 32)
            ++zeros;
        return (int64_t{1} << zeros) - 1 + Bits(zeros);
    }
    bool AtEnd() const { return at_ >= size_ && bit_ == 0; }

private:
    const uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
    uint8_t byte_ = 0;
    int bit_ = 0;
};

// The recovery_frame_cnt of an SEI NAL unit's recovery point message; -1
// without one.
int64_t RecoveryFrames(const uint8_t* sei, std::size_t size)
{
    NalBits bits(sei, size);
    while (!bits.AtEnd()) {
        int64_t type = 0, length = 0, byte = 0;
        while ((byte = bits.Bits(8)) == 0xff)
            type += 0xff;
        type += byte;
        while ((byte = bits.Bits(8)) == 0xff)
            length += 0xff;
        length += byte;
        if (type == 6)
            return bits.Golomb();
        if (type == 0x80 || length == 0)
            break;  // the trailing bits
        bits.Bits(static_cast<int>(std::min<int64_t>(length, 1 << 16) * 8));
    }
    return -1;
}

// Reads the NAL units of an H.264 packet in Annex B form (as MPEG-TS and
// RTP demuxers hand them over).
H264Picture ReadH264Picture(const uint8_t* data, std::size_t size)
{
    H264Picture picture;
    std::size_t at = 0;
    const auto nextStart = [&](std::size_t from) {
        for (std::size_t i = from; i + 3 <= size; ++i) {
            if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1)
                return i;
        }
        return size;
    };
    for (at = nextStart(0); at < size;) {
        const std::size_t header = at + 3;
        const std::size_t end = nextStart(header);
        if (header < end) {
            const int type = data[header] & 0x1f;
            if (type == 6)
                picture.recoveryFrames =
                    std::max(picture.recoveryFrames, RecoveryFrames(data + header + 1, end - header - 1));
            else if (type == 1 || type == 5)
                picture.reference = picture.reference || (data[header] & 0x60) != 0;
        }
        at = end;
    }
    return picture;
}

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
    const bool flagged = demuxerFlags_ && (packet.flags & AV_PKT_FLAG_CORRUPT) != 0;
    const bool suspect = flagged || flaggedLast_;
    flaggedLast_ = flagged;
    if (suspect) {
        // A refresh under way goes on: it still mends the damage before it.
        NoteFresh(place);
        if (!open_)
            OpenStretch(place);
    } else if (open_) {
        NoteWholePacket(packet, place);
    }
    damaged_[static_cast<std::size_t>(place % kRemembered)] = open_;
    packet.pos = place;
}

void DamageGuard::NoteWholePacket(const AVPacket& packet, int64_t place)
{
    const bool key = (packet.flags & AV_PKT_FLAG_KEY) != 0;
    H264Picture picture;
    if (codec_ == AV_CODEC_ID_H264 && (key || refreshCount_ > 0) && packet.data != nullptr && packet.size > 0)
        picture = ReadH264Picture(packet.data, static_cast<std::size_t>(packet.size));
    if (picture.reference) {
        // The refreshes under way: each is whole at its last reference
        // picture.
        std::size_t kept = 0;
        for (std::size_t i = 0; i < refreshCount_; ++i) {
            Refresh& refresh = refreshes_[i];
            if (--refresh.left > 0)
                refreshes_[kept++] = refresh;
            else if (open_)
                Refreshed(refresh.from, packet, place);
        }
        refreshCount_ = open_ ? kept : 0;
    }
    if (open_ && key && picture.recoveryFrames > 0) {
        // Demuxers mark a recovery point as a key frame, but the decoder
        // makes the picture whole only as the refresh sweeps across it.
        if (refreshCount_ == kRefreshes) {
            // The newest recovery point mends all the oldest would.
            std::move(refreshes_.begin() + 1, refreshes_.end(), refreshes_.begin());
            --refreshCount_;
        }
        refreshes_[refreshCount_++] = {place, picture.recoveryFrames};
    } else if (open_ && key) {
        CloseStretch(packet);
    }
    if (open_ && now_() - openedAt_ > kLongestStretch) {
        plog(kLogWarn, "[cam_lumenflow] %s: no whole key frame within %lld s of damage; passing its pictures on again",
             logSource_.c_str(), static_cast<long long>(kLongestStretch / 1'000'000));
        open_ = false;
        refreshCount_ = 0;
        healBefore_ = -1;
    }
}

void DamageGuard::Refreshed(int64_t from, const AVPacket& packet, int64_t place)
{
    if (latestDamage_ < from) {
        CloseStretch(packet);
        return;
    }
    // Damage came during the refresh: the picture is not whole, but what
    // struck before the refresh began is mended; the stretch goes on, as
    // young as that damage.
    healBefore_ = from;
    healPts_ = packet.pts;
    healPlace_ = place;
    openedAt_ = now_();
}

void DamageGuard::NoteRefused()
{
    if (next_ == 0)
        return;
    NoteFresh(next_ - 1);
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
    if (decoderSaw)
        latestDamage_ = std::max(latestDamage_, place >= 0 && place < next_ ? place : next_ - 1);
    const bool aside = decoderSaw || Damaged(place) || LeadsKeyFrame(place, picture.pts);
    pictureWhole_ = !aside;
    // The first picture shown from the end of a refresh on (by its stamp:
    // one shown before it may still predict from the damage).
    pictureMends_ = -1;
    if (aside && healBefore_ >= 0 &&
        (picture.pts != AV_NOPTS_VALUE && healPts_ != AV_NOPTS_VALUE ? picture.pts >= healPts_ : place >= healPlace_)) {
        pictureMends_ = healBefore_;
        healBefore_ = -1;
    }
    // The picture of each packet damage was noted at since the last such
    // picture (or a later one, should the decoder hand none of those out)
    // may show it anywhere; the pictures after them show where it spreads.
    pictureFresh_ = decoderSaw || (aside && freshFrom_ >= 0 && (place < 0 || place >= freshFrom_));
    if (pictureFresh_ && (place < 0 || place >= freshTo_))
        freshFrom_ = -1;
    ReportShare();
    ++sharePictures_;
    shareDamaged_ += aside ? 1 : 0;
    if (aside)
        Count();
    return !aside;
}

bool DamageGuard::Cover(uint8_t* bgr, int stride, int width, int height)
{
    if (width != coverWidth_ || height != coverHeight_) {
        coverWidth_ = width;
        coverHeight_ = height;
        blocksX_ = (width + kBlock - 1) / kBlock;
        blocksY_ = (height + kBlock - 1) / kBlock;
        const auto blocks = static_cast<std::size_t>(blocksX_) * static_cast<std::size_t>(blocksY_);
        seen_.assign(blocks, {});
        look_.assign(blocks, {});
        struck_.assign(blocks, 0);
        spread_.assign(blocks, 0);
        struckBy_.assign(blocks, -1);
        spreadBy_.assign(blocks, -1);
        levelSums_.assign(static_cast<std::size_t>(blocksX_), 0);
        textureSums_.assign(static_cast<std::size_t>(blocksX_), 0);
        handedOn_.assign(static_cast<std::size_t>(width) * 3 * static_cast<std::size_t>(height), 0);
        seenValid_ = false;
        handedOnValid_ = false;
        setAside_ = false;
    }
    Look(bgr, stride, width, height);
    if (pictureWhole_) {
        // The blocks held still come back to the sky as it is now: a change
        // the next picture must not be compared across.
        if (covering_)
            gap_ = true;
        covering_ = false;
        setAside_ = false;
        seen_.swap(look_);
        seenValid_ = true;
        // Copying each picture costs a source that never loses data (a
        // file) for nothing: that starts with its first damage, which holds
        // the blocks it struck at its own pixels.
        if (stretchesTotal_ > 0)
            KeepHandedOn(bgr, stride);
        return true;
    }
    if (!setAside_) {
        // Where it differs from the last picture let through, the damage
        // struck; without one to compare, everywhere, held at this one.
        std::fill(struck_.begin(), struck_.end(), seenValid_ ? 0 : kHeld);
        std::fill(struckBy_.begin(), struckBy_.end(), latestDamage_);
        if (seenValid_)
            Strike(true);
        if (!handedOnValid_)
            KeepHandedOn(bgr, stride);
        setAside_ = true;
        seen_.swap(look_);
        seenValid_ = true;
        return false;
    }
    Strike(pictureFresh_);
    const bool mended = pictureMends_ >= 0 && Mend(pictureMends_);
    HoldStruckBlocks(bgr, stride);
    KeepHandedOn(bgr, stride);
    seen_.swap(look_);
    // Only the first picture after the one set aside follows a gap, and one
    // where mended blocks come back to the sky as it is.
    gap_ = !covering_ || mended;
    covering_ = true;
    ++coveredTotal_;
    return true;
}

void DamageGuard::KeepHandedOn(const uint8_t* bgr, int stride)
{
    const auto row = static_cast<std::size_t>(coverWidth_) * 3;
    for (int y = 0; y < coverHeight_; ++y)
        std::copy_n(bgr + static_cast<std::ptrdiff_t>(y) * stride, row,
                    handedOn_.begin() + static_cast<std::ptrdiff_t>(y * row));
    handedOnValid_ = true;
}

void DamageGuard::Look(const uint8_t* bgr, int stride, int width, int height)
{
    for (int by = 0; by < blocksY_; ++by) {
        std::fill(levelSums_.begin(), levelSums_.end(), 0);
        std::fill(textureSums_.begin(), textureSums_.end(), 0);
        const int top = by * kBlock, bottom = std::min(height, top + kBlock);
        for (int y = top; y < bottom; ++y) {
            const uint8_t* green = bgr + static_cast<std::ptrdiff_t>(y) * stride + 1;
            for (int x = 0; x < width; ++x) {
                const int level = green[3 * x];
                levelSums_[static_cast<std::size_t>(x / kBlock)] += level;
                if (x + 1 < width)
                    textureSums_[static_cast<std::size_t>(x / kBlock)] += std::abs(green[3 * x + 3] - level);
            }
        }
        for (int bx = 0; bx < blocksX_; ++bx) {
            const int pixels = (std::min(width, (bx + 1) * kBlock) - bx * kBlock) * (bottom - top);
            BlockLook& look = look_[static_cast<std::size_t>(by * blocksX_ + bx)];
            look.level = levelSums_[static_cast<std::size_t>(bx)] / pixels;
            look.texture = textureSums_[static_cast<std::size_t>(bx)] / pixels;
        }
    }
}

bool DamageGuard::Changed(std::size_t block) const
{
    return std::abs(look_[block].level - seen_[block].level) > kStruckStep ||
           std::abs(look_[block].texture - seen_[block].texture) > kStruckStep;
}

void DamageGuard::Strike(bool anywhere)
{
    // Fresh damage strikes where the picture changed, and a block beyond
    // it. Damage spreads to changed blocks beside those held since an
    // earlier picture; what moves on by a block or more a picture, as a
    // meteor does, is in the sky and is seen beyond the block it was first
    // held in.
    // Each held block remembers the newest damage it is held for: where the
    // damage is fresh, a held block that changes may show it. (A held block
    // that changes in another picture takes nothing from beside it: an
    // intra refresh sweeping across old damage would carry the newest
    // damage's place along its sweep.)
    for (std::size_t block = 0; block < struck_.size(); ++block) {
        spread_[block] = struck_[block] != 0 ? kHeld : 0;
        spreadBy_[block] = struckBy_[block];
    }
    for (int by = 0; by < blocksY_; ++by) {
        for (int bx = 0; bx < blocksX_; ++bx) {
            const auto block = static_cast<std::size_t>(by * blocksX_ + bx);
            if (!Changed(block))
                continue;
            if (struck_[block] != 0) {
                if (anywhere)
                    spreadBy_[block] = std::max(spreadBy_[block], latestDamage_);
                continue;
            }
            if (!anywhere) {
                if (BesideHeld(bx, by)) {
                    spread_[block] = kJustReached;
                    spreadBy_[block] = NewestBeside(bx, by);
                }
                continue;
            }
            for (int dy = -1; dy <= 1; ++dy) {
                for (int dx = -1; dx <= 1; ++dx) {
                    const int x = bx + dx, y = by + dy;
                    if (x < 0 || y < 0 || x >= blocksX_ || y >= blocksY_)
                        continue;
                    const auto beside = static_cast<std::size_t>(y * blocksX_ + x);
                    spread_[beside] = kHeld;
                    spreadBy_[beside] = std::max(spreadBy_[beside], latestDamage_);
                }
            }
        }
    }
    struck_.swap(spread_);
    struckBy_.swap(spreadBy_);
}

int64_t DamageGuard::NewestBeside(int bx, int by) const
{
    int64_t newest = -1;
    for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
            const int x = bx + dx, y = by + dy;
            const auto block = static_cast<std::size_t>(y * blocksX_ + x);
            if (x >= 0 && y >= 0 && x < blocksX_ && y < blocksY_ && struck_[block] == kHeld)
                newest = std::max(newest, struckBy_[block]);
        }
    }
    return newest;
}

bool DamageGuard::Mend(int64_t before)
{
    bool mended = false;
    for (std::size_t block = 0; block < struck_.size(); ++block) {
        if (struck_[block] != 0 && struckBy_[block] < before) {
            struck_[block] = 0;
            mended = true;
        }
    }
    return mended;
}

bool DamageGuard::BesideHeld(int bx, int by) const
{
    for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
            const int x = bx + dx, y = by + dy;
            if (x >= 0 && y >= 0 && x < blocksX_ && y < blocksY_ &&
                struck_[static_cast<std::size_t>(y * blocksX_ + x)] == kHeld)
                return true;
        }
    }
    return false;
}

void DamageGuard::HoldStruckBlocks(uint8_t* bgr, int stride) const
{
    const auto row = static_cast<std::size_t>(coverWidth_) * 3;
    for (int by = 0; by < blocksY_; ++by) {
        const int top = by * kBlock, bottom = std::min(coverHeight_, top + kBlock);
        for (int bx = 0; bx < blocksX_; ++bx) {
            if (struck_[static_cast<std::size_t>(by * blocksX_ + bx)] == 0)
                continue;
            const auto left = static_cast<std::size_t>(bx * kBlock) * 3;
            const auto width = static_cast<std::size_t>(std::min(coverWidth_, (bx + 1) * kBlock) - bx * kBlock) * 3;
            for (int y = top; y < bottom; ++y)
                std::copy_n(handedOn_.begin() + static_cast<std::ptrdiff_t>(y * row + left), width,
                            bgr + static_cast<std::ptrdiff_t>(y) * stride + static_cast<std::ptrdiff_t>(left));
        }
    }
}

bool DamageGuard::TakeGap()
{
    const bool gap = gap_;
    gap_ = false;
    return gap;
}

void DamageGuard::NoteFresh(int64_t place)
{
    if (freshFrom_ < 0)
        freshFrom_ = place;
    freshTo_ = std::max(freshTo_, place);
    latestDamage_ = std::max(latestDamage_, place);
}

void DamageGuard::Restart()
{
    flaggedLast_ = false;
    gap_ = false;
    open_ = false;
    refreshCount_ = 0;
    healBefore_ = -1;
    freshFrom_ = -1;
    freshTo_ = -1;
    seenValid_ = false;
    handedOnValid_ = false;
    setAside_ = false;
    covering_ = false;
    damaged_.reset();
    keyPlace_ = -1;
    keyPts_ = AV_NOPTS_VALUE;
}

void DamageGuard::OpenStretch(int64_t from)
{
    open_ = true;
    // A refresh begun before the damage mends none of it.
    refreshCount_ = 0;
    healBefore_ = -1;
    openedAt_ = now_();
    ++stretchesTotal_;
    MarkDamaged(from, next_);
}

void DamageGuard::CloseStretch(const AVPacket& key)
{
    open_ = false;
    refreshCount_ = 0;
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

void DamageGuard::ReportShare()
{
    const int64_t now = now_();
    if (shareFrom_ < 0)
        shareFrom_ = now;
    if (now - shareFrom_ < kShareInterval)
        return;
    if (shareDamaged_ > 0)
        plog(kLogWarn, "[cam_lumenflow] %s: %.1f %% of the pictures of the last minute were damaged (%llu of %llu)",
             logSource_.c_str(), 100.0 * static_cast<double>(shareDamaged_) / static_cast<double>(sharePictures_),
             static_cast<unsigned long long>(shareDamaged_), static_cast<unsigned long long>(sharePictures_));
    sharePictures_ = 0;
    shareDamaged_ = 0;
    shareFrom_ = now;
}

void DamageGuard::Report(bool force)
{
    if (unreportedPictures_ == 0)
        return;
    const int64_t now = now_();
    if (!force && reportedAt_ != 0 && now - reportedAt_ < kReportInterval)
        return;
    plog(kLogInfo,
         "[cam_lumenflow] %s: %llu damaged pictures (from a loss up to the next picture the decoder makes whole), "
         "the first of each stretch set aside and the others passed on with the blocks the damage struck held "
         "still; %llu in %llu stretches since capture began",
         logSource_.c_str(), static_cast<unsigned long long>(unreportedPictures_),
         static_cast<unsigned long long>(setAsideTotal_), static_cast<unsigned long long>(stretchesTotal_));
    unreportedPictures_ = 0;
    reportedAt_ = now;
}

}  // namespace lumenflow
