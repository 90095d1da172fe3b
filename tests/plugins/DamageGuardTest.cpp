// Which decoded pictures the FFmpeg camera plug-in sets aside: the damage
// the demuxer flags, refused data and the decoder's own error flags, up to
// the next key frame that arrived whole. Packets and pictures are made by
// hand, as the demuxer and the decoder would hand them over.

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "plugins/cam_lumenflow/DamageGuard.h"
#include "plugins/common/PluginRuntime.h"

namespace ov::test {
namespace {

using lumenflow::DamageGuard;

// One packet: a key frame ("K"), flagged as damaged by the demuxer ("C"),
// both or neither, with its presentation time.
struct PacketSpec {
    std::string kind;
    int64_t pts = 0;
};

// Sends packets through a guard and asks it about the pictures made of
// them, each named by its packet's index.
class GuardRun {
public:
    explicit GuardRun(DamageGuard& guard) : guard_(guard) {}

    void Send(const std::vector<PacketSpec>& packets)
    {
        for (const PacketSpec& spec : packets) {
            AVPacket* packet = av_packet_alloc();
            packet->pts = spec.pts;
            packet->pos = 1'000'000;  // the demuxer's byte position, replaced by the guard
            if (spec.kind.find('K') != std::string::npos)
                packet->flags |= AV_PKT_FLAG_KEY;
            if (spec.kind.find('C') != std::string::npos)
                packet->flags |= AV_PKT_FLAG_CORRUPT;
            guard_.NotePacket(*packet);
            places_.push_back(packet->pos);
            pts_.push_back(spec.pts);
            av_packet_free(&packet);
        }
    }

    // Whether the picture of packet `index` may go on; `errors` are the
    // decoder's error flags on it.
    bool Keep(std::size_t index, int errors = 0)
    {
        AVFrame* picture = av_frame_alloc();
        picture->pkt_pos = places_.at(index);
        picture->pts = pts_.at(index);
        picture->decode_error_flags = errors;
        const bool kept = guard_.Keep(*picture);
        av_frame_free(&picture);
        return kept;
    }

    // Keep for each of `indexes`, in that order.
    std::vector<bool> KeepEach(const std::vector<std::size_t>& indexes)
    {
        std::vector<bool> kept;
        for (std::size_t index : indexes)
            kept.push_back(Keep(index));
        return kept;
    }

private:
    DamageGuard& guard_;
    std::vector<int64_t> places_;
    std::vector<int64_t> pts_;
};

std::vector<PacketSpec> Packets(const std::vector<std::string>& kinds)
{
    std::vector<PacketSpec> packets;
    for (std::size_t i = 0; i < kinds.size(); ++i)
        packets.push_back({kinds[i], static_cast<int64_t>(i) * 3600});
    return packets;
}

struct FlagCase {
    const char* name;
    std::vector<std::string> packets;  // one picture each, handed out in packet order
    std::vector<bool> kept;
};

void PrintTo(const FlagCase& c, std::ostream* out)
{
    *out << c.name;
}

class DamageGuardFlags : public ::testing::TestWithParam<FlagCase> {};

TEST_P(DamageGuardFlags, PicturesFromTheDamageToTheNextWholeKeyFrameAreSetAside)
{
    const FlagCase& c = GetParam();
    DamageGuard guard("udp://camera");
    GuardRun run(guard);
    std::vector<std::size_t> all;
    for (std::size_t i = 0; i < c.packets.size(); ++i) {
        run.Send({{c.packets[i], static_cast<int64_t>(i) * 3600}});
        all.push_back(i);
    }
    std::vector<bool> kept;
    for (std::size_t i : all)
        kept.push_back(run.Keep(i));
    EXPECT_EQ(kept, c.kept);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DamageGuardFlags,
    ::testing::Values(
        FlagCase{"NoDamage", {"K", "", "", "K", ""}, {true, true, true, true, true}},
        // The parser hands a packet's damage flag to the packet before it:
        // the flagged packet and the one after are both suspect.
        FlagCase{"FlagToKeyFrame", {"K", "", "", "C", "", "", "K", ""}, {true, true, true, false, false, false, true, true}},
        FlagCase{"FlagRightBeforeAKeyFrameSpoilsIt",
                 {"K", "", "C", "K", "", "K", ""},
                 {true, true, false, false, false, true, true}},
        FlagCase{"FlaggedKeyFrameIsNoRecovery", {"K", "C", "KC", "", "K"}, {true, false, false, false, true}},
        FlagCase{"TwoLossesOneStretch", {"K", "C", "", "C", "", "K"}, {true, false, false, false, false, true}}),
    [](const auto& info) { return info.param.name; });

// A decoder hands pictures out late: those of packets sent before the
// damage are kept even when they come out after it.
TEST(DamageGuard, PicturesOfPacketsBeforeTheDamageAreKeptWhenTheyComeOutLate)
{
    DamageGuard guard("udp://camera");
    GuardRun run(guard);
    run.Send(Packets({"K", "", "", "C", "", "K"}));
    EXPECT_EQ(run.KeepEach({0, 1, 2, 3, 4, 5}), (std::vector<bool>{true, true, true, false, false, true}));
}

// Damage only the decoder saw (flags on its picture): that picture and the
// pictures of every packet sent since are set aside up to a whole key frame.
TEST(DamageGuard, DamageOnlyTheDecoderSawRunsToTheNextKeyFrame)
{
    DamageGuard guard("udp://camera");
    GuardRun run(guard);
    run.Send(Packets({"K", "", "", ""}));
    EXPECT_TRUE(run.Keep(0));
    EXPECT_TRUE(run.Keep(1));
    EXPECT_FALSE(run.Keep(2, FF_DECODE_ERROR_CONCEALMENT_ACTIVE));
    run.Send({{"", 4 * 3600}, {"K", 5 * 3600}, {"", 6 * 3600}});
    EXPECT_EQ(run.KeepEach({3, 4, 5, 6}), (std::vector<bool>{false, false, true, true}));
}

// Data the decoder refused: the pictures after it are set aside up to a
// whole key frame.
TEST(DamageGuard, RefusedDataRunsToTheNextKeyFrame)
{
    DamageGuard guard("udp://camera");
    GuardRun run(guard);
    run.Send(Packets({"K", "", ""}));
    guard.NoteRefused();
    run.Send({{"", 3 * 3600}, {"K", 4 * 3600}});
    EXPECT_EQ(run.KeepEach({0, 1, 2, 3, 4}), (std::vector<bool>{true, true, false, false, true}));
}

// Pictures sent after the recovering key frame but shown before it may
// predict from the damaged pictures before it.
TEST(DamageGuard, PicturesShownBeforeTheRecoveringKeyFrameAreSetAside)
{
    DamageGuard guard("udp://camera");
    GuardRun run(guard);
    run.Send({{"K", 0}, {"C", 3600}, {"", 7200}, {"K", 36000}, {"", 28800}, {"", 32400}, {"", 43200}});
    EXPECT_EQ(run.KeepEach({0, 1, 2, 3, 4, 5, 6}), (std::vector<bool>{true, false, false, true, false, false, true}));
}

// A damaged picture of a packet the probe sent, out of the decoder before
// capture noted its first packet: set aside, and the packets that follow
// build on it up to a whole key frame.
TEST(DamageGuard, DamageBeforeTheFirstNotedPacketIsSetAside)
{
    DamageGuard guard("udp://camera");
    AVFrame* picture = av_frame_alloc();
    picture->pkt_pos = -1;
    picture->decode_error_flags = FF_DECODE_ERROR_CONCEALMENT_ACTIVE;
    EXPECT_FALSE(guard.Keep(*picture));
    av_frame_free(&picture);
    GuardRun run(guard);
    run.Send(Packets({"", "K", ""}));
    EXPECT_EQ(run.KeepEach({0, 1, 2}), (std::vector<bool>{false, true, true}));
}

// The host hears of a gap once, before the first picture let through after
// pictures were set aside.
TEST(DamageGuard, AGapIsToldOnceAfterPicturesWereSetAside)
{
    DamageGuard guard("udp://camera");
    GuardRun run(guard);
    run.Send(Packets({"K", "", "C", "", "K", ""}));
    EXPECT_TRUE(run.Keep(0));
    EXPECT_TRUE(run.Keep(1));
    EXPECT_FALSE(guard.TakeGap());
    EXPECT_FALSE(run.Keep(2));
    EXPECT_FALSE(run.Keep(3));
    EXPECT_TRUE(guard.TakeGap());
    EXPECT_FALSE(guard.TakeGap());
    EXPECT_TRUE(run.Keep(4));
    EXPECT_TRUE(run.Keep(5));
    EXPECT_FALSE(guard.TakeGap());
    EXPECT_EQ(guard.SetAsideTotal(), 2u);
}

// A reconnection brings a new decoder: nothing before it spoils what follows.
TEST(DamageGuard, ARestartForgetsTheOpenDamage)
{
    DamageGuard guard("udp://camera");
    GuardRun run(guard);
    run.Send(Packets({"K", "C", ""}));
    EXPECT_FALSE(run.Keep(1));
    guard.Restart();
    EXPECT_FALSE(guard.TakeGap());
    run.Send({{"", 3 * 3600}, {"", 4 * 3600}});
    EXPECT_EQ(run.KeepEach({3, 4}), (std::vector<bool>{true, true}));
}

// What is set aside is logged: the first picture at once, then at most one
// line every 10 s, and the rest when the guard goes away.
TEST(DamageGuard, SetAsidePicturesAreLoggedWithTheirCount)
{
    static std::vector<std::string> lines;
    lines.clear();
    orvanta::plugin::SetLog([](void*, int, const char* message) { lines.emplace_back(message); }, nullptr);
    {
        DamageGuard guard("udp://camera");
        GuardRun run(guard);
        run.Send(Packets({"K", "C", "", "", "K"}));
        run.KeepEach({0, 1, 2, 3, 4});
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("udp://camera: 1 damaged pictures"), std::string::npos) << lines[0];
    }
    orvanta::plugin::SetLog(nullptr, nullptr);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find(": 2 damaged pictures"), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find("3 in 1 stretches since capture began"), std::string::npos) << lines[1];
}

}  // namespace
}  // namespace ov::test
