#pragma once
// Keeping the damage of a live stream that lost data on the way (a UDP
// datagram dropped, a TS packet missing) from reaching the detector as a
// sky that changes. The decoder conceals a loss; the concealed picture, the
// pictures predicted from it and the repair at the next whole picture would
// otherwise show motion that is not there. A stretch of damaged pictures
// runs from the first one the demuxer or the decoder finds damaged to the
// next picture the decoder makes whole: a key frame that arrived whole, or
// the end of an intra refresh that began at a recovery point after the
// last damage. The first
// picture of a stretch is set aside; the others go on with the blocks where
// the damage struck held as they were last handed on, so that the rest of
// the sky, and what moves in it, goes on being seen, and a block the damage
// reaches later stops where it was instead of jumping back. Where damage
// came during an intra refresh, its end still mends what struck before the
// refresh began: those blocks come back to the sky as it is.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/time.h>
}

#include <array>
#include <bitset>
#include <cstdint>
#include <string>
#include <vector>

namespace lumenflow {

class DamageGuard {
public:
    // `logSource` names the source in log lines (secrets masked); `codec`
    // is the stream's (an H.264 stream's recovery points are read).
    // Without `demuxerFlags` the demuxer's damage flags are not taken as
    // damage (a source whose data comes whole, where they mark only joins),
    // and only what the decoder finds is.
    explicit DamageGuard(std::string logSource, AVCodecID codec = AV_CODEC_ID_NONE, bool demuxerFlags = true)
        : logSource_(std::move(logSource)), codec_(codec), demuxerFlags_(demuxerFlags)
    {
    }
    // Logs what was set aside and not reported yet.
    ~DamageGuard();
    DamageGuard(const DamageGuard&) = delete;
    DamageGuard& operator=(const DamageGuard&) = delete;

    // A video packet on its way to the decoder: notes what its flags say of
    // damage and of a key frame, and tags it with its place in decode order
    // (its `pos`, which the decoder hands on to the picture made of it).
    void NotePacket(AVPacket& packet);
    // The decoder refused data since the last noted packet as broken.
    void NoteRefused();
    // Whether a decoded picture is whole; a damaged one is counted.
    bool Keep(const AVFrame& picture);
    // The picture Keep judged last, converted to packed BGR: a whole one is
    // remembered as the sky as it is; a damaged one has the blocks where the
    // damage struck held as they were last handed on. False when it is to be
    // set aside: the first damaged picture of a stretch.
    bool Cover(uint8_t* bgr, int stride, int width, int height);
    // Whether the next picture does not follow the last one let through
    // (pictures were set aside, or the blocks held still come back to the
    // sky as it is); clears the mark.
    bool TakeGap();
    // A new decoder after a reconnection: nothing it makes builds on the
    // old one's pictures. The counts stay.
    void Restart();

    // Whether the picture Cover let through last is a covered one: what
    // moves in it may go unseen.
    bool PartsHeld() const { return covering_; }

    // The clock the guard reads (microseconds, monotonic): FFmpeg's
    // av_gettime_relative unless a test sets another.
    void SetClock(int64_t (*now)()) { now_ = now; }

    uint64_t SetAsideTotal() const { return setAsideTotal_; }
    uint64_t CoveredTotal() const { return coveredTotal_; }

private:
    // Side of the square blocks in which damage is looked for and covered.
    static constexpr int kBlock = 16;
    // How one block looks: its mean green level and the mean step between
    // neighbouring pixels along its rows.
    struct BlockLook {
        int level = 0;
        int texture = 0;
    };

    // A block's mark in struck_: held since an earlier picture (kHeld), or
    // reached by the damage spreading in the last one (kJustReached).
    static constexpr uint8_t kHeld = 1;
    static constexpr uint8_t kJustReached = 2;

    // Packets remembered by their place in decode order: far more than any
    // decoder holds back before it hands out a picture.
    static constexpr int64_t kRemembered = 512;

    // Damage noted at `place` has not shown in a picture yet.
    void NoteFresh(int64_t place);
    void OpenStretch(int64_t from);
    void CloseStretch(const AVPacket& key);
    void MarkDamaged(int64_t from, int64_t to);
    bool Damaged(int64_t sequence) const;
    bool LeadsKeyFrame(int64_t sequence, int64_t pts) const;
    void NoteWholePacket(const AVPacket& packet, int64_t place);
    // The intra refresh from the recovery point at `from` has swept the
    // picture of `packet` (at `place`).
    void Refreshed(int64_t from, const AVPacket& packet, int64_t place);
    // Lets go of the blocks held for damage from before the place a refresh
    // began at; whether there were any.
    bool Mend(int64_t before);
    void Look(const uint8_t* bgr, int stride, int width, int height);
    bool Changed(std::size_t block) const;
    void Strike(bool anywhere);
    // Whether a block beside (bx, by) was held before the last picture.
    bool BesideHeld(int bx, int by) const;
    // The newest damage a held block beside (bx, by) is held for.
    int64_t NewestBeside(int bx, int by) const;
    void HoldStruckBlocks(uint8_t* bgr, int stride) const;
    // Remembers the picture as it is handed on.
    void KeepHandedOn(const uint8_t* bgr, int stride);
    void Count();
    void Report(bool force);
    // Once a minute while pictures are damaged: what share of them was.
    void ReportShare();

    std::string logSource_;
    AVCodecID codec_;
    bool demuxerFlags_;
    int64_t next_ = 0;              // decode-order place of the next packet
    bool flaggedLast_ = false;      // the last packet carried the demuxer's damage flag
    bool open_ = false;             // packets are damaged until a whole key frame
    int64_t openedAt_ = 0;          // av_gettime_relative() when the stretch opened
    std::bitset<kRemembered> damaged_;  // by decode-order place modulo kRemembered
    int64_t keyPlace_ = -1;         // the key frame that closed the last stretch
    int64_t keyPts_ = AV_NOPTS_VALUE;
    // An intra refresh under way: the place of the recovery point it began
    // at (one that arrived whole) and the reference pictures still to come
    // before the decoder has refreshed the whole picture. A refresh may
    // run longer than the stretch between two recovery points.
    struct Refresh {
        int64_t from = 0;
        int64_t left = 0;
    };
    static constexpr std::size_t kRefreshes = 4;
    std::array<Refresh, kRefreshes> refreshes_{};
    std::size_t refreshCount_ = 0;
    // The newest place damage was noted at; -1 none.
    int64_t latestDamage_ = -1;
    // A refresh ended with damage since its recovery point: from the picture
    // shown at healPts_ (or made of the packet at healPlace_) on, the blocks
    // held for damage before healBefore_ are whole; -1 none.
    int64_t healBefore_ = -1;
    int64_t healPts_ = AV_NOPTS_VALUE;
    int64_t healPlace_ = 0;
    // Damage noted at places freshFrom_ to freshTo_ may not have shown in a
    // picture yet: the picture of each of them may show it anywhere (a
    // demuxer's flag marks damage in its packet or the next, and the next
    // may carry a flag of its own). freshFrom_ -1: none.
    int64_t freshFrom_ = -1;
    int64_t freshTo_ = -1;
    bool gap_ = false;

    // What Keep found of the last picture.
    bool pictureWhole_ = true;
    bool pictureFresh_ = false;  // may show damage noted since the last one anywhere
    int64_t pictureMends_ = -1;  // the blocks held for damage before this place are whole in it; -1 none
    // Covering: block looks of the last picture handled and of the one at
    // hand, the struck blocks and the pixels last handed on, sized once per
    // picture size.
    int coverWidth_ = 0, coverHeight_ = 0, blocksX_ = 0, blocksY_ = 0;
    std::vector<BlockLook> seen_, look_;
    std::vector<int> levelSums_, textureSums_;
    std::vector<uint8_t> struck_, spread_;
    // For each held block, the newest place of damage it is held for.
    std::vector<int64_t> struckBy_, spreadBy_;
    std::vector<uint8_t> handedOn_;
    bool seenValid_ = false;    // seen_ describes the last picture handled
    bool handedOnValid_ = false;  // handedOn_ holds a picture of this size
    bool setAside_ = false;       // the open stretch's first picture was set aside
    bool covering_ = false;     // the last picture let through was covered
    uint64_t setAsideTotal_ = 0;
    uint64_t coveredTotal_ = 0;
    uint64_t stretchesTotal_ = 0;
    uint64_t unreportedPictures_ = 0;
    int64_t reportedAt_ = 0;        // av_gettime_relative() of the last report; 0 none yet
    int64_t (*now_)() = av_gettime_relative;
    // The pictures judged and the damaged ones among them since shareFrom_
    // (now_; -1 before the first picture).
    uint64_t sharePictures_ = 0;
    uint64_t shareDamaged_ = 0;
    int64_t shareFrom_ = -1;
};

}  // namespace lumenflow
