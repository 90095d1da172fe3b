#pragma once
// Setting aside the pictures of a live stream that lost data on the way (a
// UDP datagram dropped, a TS packet missing) and every picture that builds
// on them, up to the next key frame that arrived whole. The decoder conceals
// a loss; the concealed picture, the pictures predicted from it and the
// repair at the next key frame would otherwise reach the detector as a sky
// that changes.

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <bitset>
#include <cstdint>
#include <string>

namespace lumenflow {

class DamageGuard {
public:
    // `logSource` names the source in log lines (secrets masked).
    explicit DamageGuard(std::string logSource) : logSource_(std::move(logSource)) {}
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
    // Whether a decoded picture may go on; one to set aside is counted.
    bool Keep(const AVFrame& picture);
    // Whether pictures were set aside since the last one let through (the
    // next picture does not follow the last); clears the mark.
    bool TakeGap();
    // A new decoder after a reconnection: nothing it makes builds on the
    // old one's pictures. The counts stay.
    void Restart();

    uint64_t SetAsideTotal() const { return setAsideTotal_; }

private:
    // Packets remembered by their place in decode order: far more than any
    // decoder holds back before it hands out a picture.
    static constexpr int64_t kRemembered = 512;

    void OpenStretch(int64_t from);
    void CloseStretch(const AVPacket& key);
    void MarkDamaged(int64_t from, int64_t to);
    bool Damaged(int64_t sequence) const;
    bool LeadsKeyFrame(int64_t sequence, int64_t pts) const;
    void Count();
    void Report(bool force);

    std::string logSource_;
    int64_t next_ = 0;              // decode-order place of the next packet
    bool flaggedLast_ = false;      // the last packet carried the demuxer's damage flag
    bool open_ = false;             // packets are damaged until a whole key frame
    int64_t openedAt_ = 0;          // av_gettime_relative() when the stretch opened
    std::bitset<kRemembered> damaged_;  // by decode-order place modulo kRemembered
    int64_t keyPlace_ = -1;         // the key frame that closed the last stretch
    int64_t keyPts_ = AV_NOPTS_VALUE;
    bool gap_ = false;
    uint64_t setAsideTotal_ = 0;
    uint64_t stretchesTotal_ = 0;
    uint64_t unreportedPictures_ = 0;
    int64_t reportedAt_ = 0;        // av_gettime_relative() of the last report; 0 none yet
};

}  // namespace lumenflow
