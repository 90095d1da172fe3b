// What lost datagrams do to detection on a live UDP MPEG-TS camera: two
// minutes of a 640×360, 25 fps sky with a scripted meteor every 4 s
// (29 in all), encoded with a key frame every second (about 2.3 Mbit/s,
// some 225 datagrams of 1316 bytes a second), sent over loopback at the
// pace it was recorded with 0, 0.3 % and 1 % of the datagrams dropped
// (seeded), received by the FFmpeg camera plug-in and detected by a real
// camera with the built-in detector. Reports false_rows (events at no
// scripted meteor, plus further events of one already found), found
// meteors, and the pictures the plug-in set aside as damaged. Runs in real
// time: the time is not the figure.

#include <benchmark/benchmark.h>

#include <spdlog/spdlog.h>

#include "camera/UdpLossKit.h"
#include "support/TempDir.h"

namespace {

void BM_UdpLoss(benchmark::State& state)
{
    static ov::test::TempDir dir;  // the clip is written once for all runs
    ov::test::UdpLossScenario scenario;
    scenario.seconds = 120;
    scenario.width = 640;
    scenario.height = 360;
    scenario.gopSize = 25;
    scenario.lossRate = static_cast<double>(state.range(0)) / 1000.0;
    scenario.seed = 11;
    ov::test::UdpLossOutcome outcome;
    for (auto _ : state)
        outcome = ov::test::RunUdpLoss(OV_SHIPPED_PLUGIN_DIR, dir.Path(), scenario);
    state.counters["false_rows"] = outcome.FalseRows();
    state.counters["strays"] = outcome.strays;
    state.counters["repeats"] = outcome.repeats;
    state.counters["found"] = outcome.found;
    state.counters["scripted"] = outcome.scripted;
    state.counters["dropped_pct"] =
        outcome.datagrams > 0 ? 100.0 * static_cast<double>(outcome.dropped) / static_cast<double>(outcome.datagrams)
                              : 0.0;
    state.counters["set_aside"] = static_cast<double>(outcome.setAside);
}
BENCHMARK(BM_UdpLoss)
    ->Name("LumenflowUdp/PacketLoss")
    ->ArgName("loss_per_mille")
    ->Arg(0)
    ->Arg(3)
    ->Arg(10)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
