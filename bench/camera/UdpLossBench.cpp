// What lost datagrams do to detection on a live UDP MPEG-TS camera: two
// minutes of a 640×360, 25 fps sky with a scripted meteor every 4 s
// (29 in all) and a blinking aircraft crossing low in the frame every 16 s
// (a slow mover whose track outlives the detector's time limit, so that it
// is never saved), encoded with a key frame every second or every two
// seconds (about 2.3 Mbit/s, some 225 datagrams of 1316 bytes a second), or
// with an x264 intra refresh instead of key frames, sent over loopback at
// the pace it was recorded with 0, 0.3 %, 1 % and 3 % of the datagrams dropped
// (seeded), received by the FFmpeg camera plug-in and detected by a real
// camera with the built-in detector. Reports false_rows (events at no
// scripted meteor, plus further events of one already found), found
// meteors, the meteors none of whose frames lost data and how many of those
// were found, the meteors every picture of which arrived whole (decoded
// from what arrived, the same within the meteor's box as the clip's own: an
// earlier loss in the same group of pictures garbles them too) and how many
// of those were found, the damaged pictures the plug-in counted, and the
// frames the camera's ring dropped and the time the sender waited for a
// camera that fell behind (both 0 on a machine that keeps up). Runs in real
// time: the time is not the figure.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include <spdlog/spdlog.h>

#include "camera/UdpLossKit.h"
#include "support/TempDir.h"

namespace {

void Run(benchmark::State& state, int gopSize, const char* x264Params)
{
    static ov::test::TempDir dir;  // each clip is written once for all runs
    ov::test::UdpLossScenario scenario;
    scenario.seconds = 120;
    scenario.width = 640;
    scenario.height = 360;
    scenario.gopSize = gopSize;
    scenario.x264Params = x264Params;
    scenario.aircraft = true;
    scenario.lossRate = static_cast<double>(state.range(0)) / 1000.0;
    // The drops' seed; OV_UDP_LOSS_SEED plays the same stream with others.
    const char* seed = std::getenv("OV_UDP_LOSS_SEED");
    scenario.seed = seed != nullptr ? static_cast<uint32_t>(std::strtoul(seed, nullptr, 10)) : 11;
    // OV_BENCH_DEBUG_DIR: where the camera writes the detector's debug tables.
    if (const char* debugDir = std::getenv("OV_BENCH_DEBUG_DIR"))
        scenario.debugDir = debugDir;
    ov::test::UdpLossOutcome outcome;
    for (auto _ : state)
        outcome = ov::test::RunUdpLoss(OV_SHIPPED_PLUGIN_DIR, dir.Path(), scenario);
    // Where each false row came from, for telling the aircraft's path from
    // damage of its own, and which whole meteors were missed.
    for (const std::string& stray : outcome.strayEvents)
        std::fprintf(stderr, "gop %d%s, loss %.1f %%, seed %u: event at no meteor: %s\n", gopSize,
                     *x264Params != 0 ? " intra refresh" : "", 100 * scenario.lossRate, scenario.seed, stray.c_str());
    for (const std::string& missed : outcome.missedWhole)
        std::fprintf(stderr, "gop %d%s, loss %.1f %%, seed %u: whole meteor missed: %s\n", gopSize,
                     *x264Params != 0 ? " intra refresh" : "", 100 * scenario.lossRate, scenario.seed, missed.c_str());
    state.counters["false_rows"] = outcome.FalseRows();
    state.counters["strays"] = outcome.strays;
    state.counters["repeats"] = outcome.repeats;
    state.counters["found"] = outcome.found;
    state.counters["scripted"] = outcome.scripted;
    state.counters["whole"] = outcome.whole;
    state.counters["whole_found"] = outcome.wholeFound;
    state.counters["whole_pictures"] = outcome.wholePictures;
    state.counters["whole_pictures_found"] = outcome.wholePicturesFound;
    state.counters["dropped_pct"] =
        outcome.datagrams > 0 ? 100.0 * static_cast<double>(outcome.dropped) / static_cast<double>(outcome.datagrams)
                              : 0.0;
    state.counters["damaged"] = static_cast<double>(outcome.setAside);
    state.counters["ring_drops"] = static_cast<double>(outcome.queueDrops);
    state.counters["sender_waited_s"] = outcome.waited;
}

void BM_UdpLoss(benchmark::State& state)
{
    Run(state, static_cast<int>(state.range(1)), "");
}
BENCHMARK(BM_UdpLoss)
    ->Name("LumenflowUdp/PacketLoss")
    ->ArgNames({"loss_per_mille", "gop_frames"})
    ->ArgsProduct({{0, 3, 10, 30}, {25, 50}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

void BM_UdpLossIntraRefresh(benchmark::State& state)
{
    Run(state, 25, "intra-refresh=1");
}
BENCHMARK(BM_UdpLossIntraRefresh)
    ->Name("LumenflowUdp/PacketLossIntraRefresh")
    ->ArgName("loss_per_mille")
    ->Arg(0)
    ->Arg(3)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
