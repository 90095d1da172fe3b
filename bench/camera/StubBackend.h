// A detector back-end for detect-loop benchmarks: everything but the step
// does nothing; a benchmark's back-end overrides NextFrame.
#pragma once

#include "detector/IDetectorBackend.h"

#include <string>
#include <vector>

namespace ov::bench {

class StubBackend : public IDetectorBackend {
public:
    int PreferredFormat() override { return 0; }
    void Configure(const Simd::Motion::Options&, const Mask&) override {}
    MeteorList Finish() override { return {}; }
    MeteorList FinishStopped() override { return {}; }
    void Clear() override {}
    void SetOption(const std::string&, const std::string&) override {}
    int TrackingObjectCount() override { return 0; }
    int MovingRegionCount() override { return 0; }
    std::vector<std::string> DescribeMemory() override { return {}; }
};

}  // namespace ov::bench
