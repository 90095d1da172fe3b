#include "ReadMarks.h"

extern "C" {
#include <libavutil/time.h>
}

#include <algorithm>

namespace {

thread_local uint64_t callsOnThread = 0;

}  // namespace

void ReadMarks::Start(const AVFormatContext* format)
{
    count_ = 0;
    probedCount_ = 0;
    keptUntil_ = -1;
    format_ = format;
    reader_.store(std::this_thread::get_id());
}

uint64_t ReadMarks::CallsOnThisThread()
{
    return callsOnThread;
}

void ReadMarks::NoteHandOver(bool read)
{
    if (read)
        keptUntil_ = -1;
}

void ReadMarks::Note()
{
    ++callsOnThread;
    // FFmpeg's own threads (a UDP receiver) call the callback too; only the
    // reads of the thread that opens move the demuxer's byte stream.
    if (reader_.load() != std::this_thread::get_id())
        return;
    const AVIOContext* io = format_ != nullptr ? format_->pb : nullptr;
    if (io == nullptr || count_ == kCapacity)
        return;
    // The bytes up to `pos` have come by now; only the first moment a
    // place was reached tells when they came.
    if (count_ > 0 && io->pos <= marks_[count_ - 1].pos)
        return;
    marks_[count_++] = {io->pos, av_gettime_relative()};
}

void ReadMarks::Stop()
{
    if (reader_.exchange(std::thread::id{}) != std::thread::id{})
        keptUntil_ = av_gettime_relative();
    format_ = nullptr;
}

void ReadMarks::Forget()
{
    Stop();
    count_ = 0;
    keptUntil_ = -1;
}

int64_t ReadMarks::ArrivalOf(int64_t end) const
{
    const Mark* last = marks_.data() + count_;
    const Mark* mark =
        std::lower_bound(marks_.data(), last, end, [](const Mark& m, int64_t place) { return m.pos < place; });
    return mark == last ? -1 : mark->at;
}

int64_t ReadMarks::DataArrival(const AVPacket& packet, int64_t handed) const
{
    const int64_t read = packet.pos >= 0 ? ArrivalOf(packet.pos + packet.size) : -1;
    if (read >= 0)
        return std::min(read, handed);
    return keptUntil_ >= 0 ? std::min(keptUntil_, handed) : handed;
}

void ReadMarks::TagProbed(AVPacket& packet, int64_t handed)
{
    const int64_t arrived = DataArrival(packet, handed);
    if (probedCount_ == kProbed) {
        packet.pos = -1;
        return;
    }
    probed_[probedCount_] = arrived;
    packet.pos = -2 - static_cast<int64_t>(probedCount_++);
}

int64_t ReadMarks::ProbedArrival(int64_t place) const
{
    const int64_t index = -2 - place;
    return index >= 0 && static_cast<std::size_t>(index) < probedCount_ ? probed_[static_cast<std::size_t>(index)]
                                                                        : -1;
}
