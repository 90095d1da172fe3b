// Which decoded pictures the FFmpeg camera plug-in sets aside: the damage
// the demuxer flags, refused data and the decoder's own error flags, up to
// the next key frame that arrived whole. Packets and pictures are made by
// hand, as the demuxer and the decoder would hand them over.

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "plugins/cam_lumenflow/DamageGuard.h"
#include "plugins/common/PluginRuntime.h"

namespace ov::test {
namespace {

using lumenflow::DamageGuard;

// One packet: a key frame ("K"), flagged as damaged by the demuxer ("C"),
// both or neither, with its presentation time.
struct PacketSpec {
    PacketSpec(std::string kind, int64_t pts, std::vector<uint8_t> data = {})
        : kind(std::move(kind)), pts(pts), data(std::move(data))
    {
    }
    std::string kind;
    int64_t pts = 0;
    std::vector<uint8_t> data;  // the packet's bytes; none when empty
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
            if (!spec.data.empty()) {
                ASSERT_EQ(av_new_packet(packet, static_cast<int>(spec.data.size())), 0);
                std::copy(spec.data.begin(), spec.data.end(), packet->data);
            }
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

// H.264 packets as an MPEG-TS demuxer hands them over (Annex B). A
// recovery point message (SEI payload 6) whose recovery_frame_cnt is 2:
// ue(v) "011", then the two flags and changing_slice_group_idc, all zero.
const std::vector<uint8_t> kRecoveryPointSei = {0, 0, 1, 6, 6, 1, 0x60, 0x80};
const std::vector<uint8_t> kReferenceSlice = {0, 0, 1, 0x41, 0x9a, 0x10};
const std::vector<uint8_t> kNonReferenceSlice = {0, 0, 1, 0x01, 0x9e, 0x10};
const std::vector<uint8_t> kIdrSlice = {0, 0, 1, 0x65, 0x88, 0x10};

std::vector<uint8_t> Joined(std::vector<uint8_t> a, const std::vector<uint8_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// An intra refresh: the demuxer marks a recovery point as a key packet, but
// the picture is whole only once the refresh has swept it, two reference
// pictures later; a picture not used for reference does not count. Damage
// during the refresh keeps the pictures damaged until a refresh begun after
// it, or a key frame, has made them whole.
TEST(DamageGuard, AStretchEndsWhereAnIntraRefreshHasMadeThePictureWhole)
{
    DamageGuard guard("udp://camera", AV_CODEC_ID_H264);
    GuardRun run(guard);
    const std::vector<uint8_t> recovery = Joined(kRecoveryPointSei, kReferenceSlice);
    run.Send({{"K", 0, kIdrSlice},
              {"", 3600, kReferenceSlice},
              {"C", 7200, kReferenceSlice},
              {"", 10800, kReferenceSlice},
              {"K", 14400, recovery},           // 4: the refresh begins
              {"", 18000, kNonReferenceSlice},  // 5
              {"", 21600, kReferenceSlice},     // 6: first reference after it
              {"", 25200, kReferenceSlice},     // 7: second: whole
              {"", 28800, kReferenceSlice},
              {"K", 32400, recovery},         // 9: no stretch open: whole
              {"C", 36000, kReferenceSlice},  // 10
              {"K", 39600, recovery},         // 11: a refresh begins
              {"C", 43200, kReferenceSlice},  // 12: and is damaged
              {"", 46800, kReferenceSlice},
              {"", 50400, kReferenceSlice},
              {"", 54000, kReferenceSlice},  // 15
              {"K", 57600, kIdrSlice}});     // 16: whole at once
    std::vector<std::size_t> all(17);
    for (std::size_t i = 0; i < all.size(); ++i)
        all[i] = i;
    EXPECT_EQ(run.KeepEach(all), (std::vector<bool>{true, true, false, false, false, false, false, true, true, true,
                                                    false, false, false, false, false, false, true}));
}

// A small BGR picture of `blocksX` × 2 blocks of 16 pixels, every pixel at
// `level`.
struct Picture {
    static constexpr int kHeight = 32;
    int blocksX;
    int width = blocksX * 16;
    std::vector<uint8_t> bgr = std::vector<uint8_t>(static_cast<std::size_t>(width) * 3 * kHeight);

    explicit Picture(uint8_t level, int blocksX = 4) : blocksX(blocksX) { std::fill(bgr.begin(), bgr.end(), level); }
    // Sets every pixel of block (bx, by) to `level`.
    Picture& Block(int bx, int by, uint8_t level)
    {
        for (int y = by * 16; y < by * 16 + 16; ++y)
            std::fill_n(bgr.begin() + (y * width + bx * 16) * 3, 16 * 3, level);
        return *this;
    }
    uint8_t At(int bx, int by) const { return bgr[static_cast<std::size_t>((by * 16 + 8) * width + bx * 16 + 8) * 3]; }
    // The level of each block, row by row.
    std::vector<int> Blocks() const
    {
        std::vector<int> levels;
        for (int by = 0; by < 2; ++by)
            for (int bx = 0; bx < blocksX; ++bx)
                levels.push_back(At(bx, by));
        return levels;
    }
    bool Cover(DamageGuard& guard) { return guard.Cover(bgr.data(), width * 3, width, kHeight); }
};

// Damaged pictures go on with the blocks where the damage struck (and a
// block around them) held as they were last handed on, so that neither the
// damage nor a jump back to an earlier picture is seen there; the first
// damaged picture is set aside, and the rest of each picture is its own.
// (They were held at the first damaged picture's pixels before: its garbled
// block was handed on, and a block struck later jumped back to it.) The
// detector hears of the picture set aside, of every covered picture, and of
// the return of the held blocks at the next whole picture.
TEST(DamageGuard, DamagedPicturesGoOnWithTheStruckBlocksHeldStill)
{
    DamageGuard guard("udp://camera");
    GuardRun run(guard);
    run.Send(Packets({"K", "", "C", "", "", "", "K"}));
    struct Step {
        Picture picture;
        bool passed;
        bool gap;
        bool partsHeld;
        std::vector<int> delivered;
    };
    // Block (0, 0) garbled by the loss (the flag may mark the next packet
    // too, whose picture shows nothing new here); block (3, 1) lit by a
    // mover.
    std::vector<Step> steps = {
        {Picture(40), true, false, false, {40, 40, 40, 40, 40, 40, 40, 40}},
        {Picture(41), true, false, false, {41, 41, 41, 41, 41, 41, 41, 41}},
        {std::move(Picture(40).Block(0, 0, 200)), false, false, false, {}},
        {std::move(Picture(41).Block(0, 0, 200)), true, true, true, {41, 41, 41, 41, 41, 41, 41, 41}},
        {std::move(Picture(42).Block(0, 0, 90).Block(3, 1, 60)), true, false, true, {41, 41, 42, 42, 41, 41, 42, 60}},
        {std::move(Picture(43).Block(0, 0, 120)), true, false, true, {41, 41, 43, 43, 41, 41, 43, 43}},
        {Picture(44), true, true, false, {44, 44, 44, 44, 44, 44, 44, 44}},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        Step& step = steps[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(run.Keep(i), i < 2 || i == 6);
        EXPECT_EQ(step.picture.Cover(guard), step.passed);
        if (!step.passed)
            continue;
        EXPECT_EQ(guard.TakeGap(), step.gap);
        EXPECT_EQ(guard.PartsHeld(), step.partsHeld);
        EXPECT_EQ(step.picture.Blocks(), step.delivered);
    }
}

// An intra refresh that ends with damage since its recovery point still
// mends what struck before it: those blocks come back to the sky as it is
// (with a gap told), while the later damage stays held. (Every loss put
// the refresh off to the next recovery point before: on a stream losing a
// datagram every third of a second the held blocks only grew, to a quarter
// of the sky, and a meteor crossing them was lost.)
TEST(DamageGuard, ARefreshMendsTheDamageBeforeItThoughLaterDamageCame)
{
    DamageGuard guard("udp://camera", AV_CODEC_ID_H264);
    GuardRun run(guard);
    const std::vector<uint8_t> recovery = Joined(kRecoveryPointSei, kReferenceSlice);
    struct Step {
        PacketSpec packet;
        Picture picture;
        std::vector<int> delivered;  // none: set aside
        bool gap = false;
    };
    // 8 × 2 blocks: block (0, 0) garbled by the first loss, block (7, 1) by
    // the second.
    const auto garbled = [](int level) { return std::move(Picture(static_cast<uint8_t>(level), 8).Block(0, 0, 200)); };
    const auto twice = [&] { return std::move(garbled(40).Block(7, 1, 200)); };
    const std::vector<int> sky(16, 40);
    std::vector<Step> steps;
    steps.push_back({{"K", 0, kIdrSlice}, Picture(40, 8), sky});
    steps.push_back({{"", 3600, kReferenceSlice}, Picture(40, 8), sky});
    steps.push_back({{"C", 7200, kReferenceSlice}, garbled(40), {}});  // block (0, 0) garbled
    steps.push_back({{"", 10800, kReferenceSlice}, garbled(40), sky, true});
    steps.push_back({{"K", 14400, recovery}, garbled(40), sky});     // the refresh begins
    steps.push_back({{"C", 18000, kReferenceSlice}, twice(), sky});  // block (3, 1) garbled
    steps.push_back({{"", 21600, kReferenceSlice}, twice(), sky});
    steps.push_back({{"", 25200, kReferenceSlice}, twice(), sky});  // first whole reference
    steps.push_back({{"", 28800, kReferenceSlice},                  // the refresh's end
                     std::move(Picture(41, 8).Block(7, 1, 200)),
                     {41, 41, 41, 41, 41, 40, 40, 40, 41, 41, 41, 41, 41, 40, 40, 40},
                     true});
    steps.push_back({{"K", 32400, kIdrSlice}, Picture(42, 8), std::vector<int>(16, 42), true});
    // The decoder hands a picture out once the next packet is in.
    run.Send({steps[0].packet});
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        Step& step = steps[i];
        if (i + 1 < steps.size())
            run.Send({steps[i + 1].packet});
        EXPECT_EQ(run.Keep(i), i < 2 || i + 1 == steps.size());
        EXPECT_EQ(step.picture.Cover(guard), !step.delivered.empty());
        if (step.delivered.empty())
            continue;
        EXPECT_EQ(guard.TakeGap(), step.gap);
        EXPECT_EQ(step.picture.Blocks(), step.delivered);
    }
}

// A meteor crossing a stretch of damaged pictures beside the blocks the
// damage struck, or where a fresh loss struck, is held in the block it
// came to beside them and seen again as it moves on: damage spreads only to
// blocks beside those held since an earlier picture, and what goes on by a
// block a picture is in the sky. (It was held from block to block as it
// went, hidden for the whole stretch.) The damage stays held throughout.
TEST(DamageGuard, AMeteorMovingOnFromTheStruckBlocksIsSeen)
{
    DamageGuard guard("udp://camera");
    GuardRun run(guard);
    // 8 × 2 blocks at 40: block (0, 0) garbled by the first loss, a meteor
    // along the lower row, then one along the upper row as a second loss
    // strikes where it is.
    const auto sky = [] { return Picture(40, 8); };
    const auto damaged = [&] { return std::move(sky().Block(0, 0, 90)); };
    struct Step {
        std::string packet;
        int x = -1, y = -1;  // the meteor's block; none at -1
        bool seen = false;   // delivered at the meteor's level, else held at the sky's
    };
    // The picture after a flagged packet's may show the loss as well: the
    // first loss's shows nothing new.
    std::vector<Step> steps = {{"K"}, {""}, {"C"}, {""}, {"", 2, 1, false}};  // beside the damage: held
    for (int x = 3; x <= 5; ++x)
        steps.push_back({"", x, 1, true});
    steps.push_back({""});
    steps.push_back({"C", 3, 0, false});  // struck where the meteor is
    steps.push_back({"", 4, 0, false});   // beside it: held
    steps.push_back({"", 5, 0, false});   // one more block on
    steps.push_back({"", 6, 0, true});
    steps.push_back({"K"});
    // The decoder hands a picture out once the next packet is in.
    const auto send = [&](std::size_t i) { run.Send({{steps[i].packet, static_cast<int64_t>(i) * 3600}}); };
    send(0);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        const Step& step = steps[i];
        const bool whole = i < 2 || i + 1 == steps.size();
        Picture picture = whole ? sky() : damaged();
        if (i == 2)
            picture.Block(0, 0, 200);
        if (step.x >= 0)
            picture.Block(step.x, step.y, 200);
        if (i + 1 < steps.size())
            send(i + 1);
        EXPECT_EQ(run.Keep(i), whole);
        if (!picture.Cover(guard)) {
            EXPECT_EQ(i, 2u);
            continue;
        }
        EXPECT_EQ(static_cast<int>(picture.At(0, 0)), 40);
        if (step.x >= 0) {
            EXPECT_EQ(static_cast<int>(picture.At(step.x, step.y)), step.seen ? 200 : 40);
        }
        if (whole) {
            EXPECT_EQ(picture.Blocks(), std::vector<int>(16, 40));
        }
    }
}

// The demuxer's flag marks damage in its own packet or in the next one, and
// the next may carry a flag of its own: the picture of every packet a flag
// may point at can show the loss anywhere, and the blocks it struck there
// are held. (Only the first picture after a flag was taken for fresh
// damage: a loss that showed in the next picture passed as motion, and a
// key frame it struck put back a band of sky that a 1 % loss stream
// delivered as a meteor.)
struct LateDamageCase {
    const char* name;
    std::vector<std::string> packets;  // every picture after the first flag is damaged, to the last key frame
    std::size_t struck;                // the picture in which the loss shows
};

void PrintTo(const LateDamageCase& c, std::ostream* out)
{
    *out << c.name;
}

class DamageGuardLateDamage : public ::testing::TestWithParam<LateDamageCase> {};

TEST_P(DamageGuardLateDamage, ALossShowingInAPictureAFlagPointsAtIsHeld)
{
    const LateDamageCase& c = GetParam();
    DamageGuard guard("udp://camera");
    GuardRun run(guard);
    run.Send(Packets(c.packets));
    const std::size_t firstFlag = 2;
    for (std::size_t i = 0; i + 1 < c.packets.size(); ++i) {
        SCOPED_TRACE(i);
        Picture picture(40);
        if (i >= c.struck)
            picture.Block(1, 0, 200);
        EXPECT_EQ(run.Keep(i), i < firstFlag);
        if (!picture.Cover(guard)) {
            EXPECT_EQ(i, firstFlag);
            continue;
        }
        EXPECT_EQ(picture.Blocks(), std::vector<int>(8, 40));
    }
}

INSTANTIATE_TEST_SUITE_P(Flags, DamageGuardLateDamage,
                         ::testing::Values(LateDamageCase{"InThePacketAfterTheFlagged", {"K", "", "C", "", "", "K"}, 3},
                                           LateDamageCase{"InAKeyFrameAfterTheFlagged",
                                                          {"K", "", "C", "K", "", "K"},
                                                          3},
                                           LateDamageCase{"AfterTwoFlaggedPackets", {"K", "", "C", "C", "", "", "K"}, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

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

// While pictures are damaged the log says once a minute, at warning
// level, what share of that minute's pictures was damaged; a minute
// without damage says nothing.
TEST(DamageGuard, TheShareOfDamagedPicturesIsToldOnceAMinute)
{
    static int64_t now = 0;
    static std::vector<std::pair<int, std::string>> lines;
    lines.clear();
    orvanta::plugin::SetLog([](void*, int level, const char* message) { lines.emplace_back(level, message); },
                            nullptr);
    const auto shares = [] {
        std::vector<std::pair<int, std::string>> found;
        std::copy_if(lines.begin(), lines.end(), std::back_inserter(found),
                     [](const auto& line) { return line.second.find("of the last minute") != std::string::npos; });
        return found;
    };
    {
        DamageGuard guard("udp://camera");
        guard.SetClock([] { return now; });
        GuardRun run(guard);
        // The first minute: 10 pictures, 3 of them damaged.
        run.Send(Packets({"K", "C", "", "", "K", "", "", "", "", ""}));
        now = 1'000'000;
        run.KeepEach({0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
        EXPECT_TRUE(shares().empty());
        // The second minute, whole: its first picture tells the first
        // minute's share, and no line tells its own.
        run.Send({{"K", 10 * 3600}, {"", 11 * 3600}, {"", 12 * 3600}, {"", 13 * 3600}});
        now = 61'000'000;
        run.KeepEach({10, 11, 12, 13});
        ASSERT_EQ(shares().size(), 1u) << ::testing::PrintToString(lines);
        EXPECT_EQ(shares()[0].first, 3);
        EXPECT_NE(shares()[0].second.find("udp://camera: 30.0 % of the pictures of the last minute were damaged "
                                          "(3 of 10)"),
                  std::string::npos)
            << shares()[0].second;
        now = 121'000'000;
        run.KeepEach({13});
    }
    orvanta::plugin::SetLog(nullptr, nullptr);
    EXPECT_EQ(shares().size(), 1u) << ::testing::PrintToString(lines);
}

// A source whose data comes whole (an HLS stream's segments) flags joins,
// not damage: without the demuxer's flags its pictures all go on, and the
// decoder's own error flags still count.
TEST(DamageGuard, WithoutTheDemuxersFlagsOnlyTheDecoderFindsDamage)
{
    DamageGuard guard("http://camera/live.m3u8", AV_CODEC_ID_NONE, /*demuxerFlags=*/false);
    GuardRun run(guard);
    run.Send(Packets({"K", "", "C", "K", "", ""}));
    EXPECT_EQ(run.KeepEach({0, 1, 2, 3, 4}), (std::vector<bool>{true, true, true, true, true}));
    EXPECT_FALSE(guard.TakeGap());
    EXPECT_FALSE(run.Keep(5, /*errors=*/1));
    run.Send({{"K", 6 * 3600}});
    EXPECT_TRUE(run.Keep(6));
}

}  // namespace
}  // namespace ov::test
