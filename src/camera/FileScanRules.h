// The rules of a whole-file scan that stand apart from the scanning camera:
// which camera plug-in scans files, the detector options of a file run, the
// time of each decoded frame, and whether two candidates are pieces of one
// meteor.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "base/Meteor.h"
#include "config/Config.h"
#include "plugin_host/PluginRegistry.h"

namespace ov {

// The camera plug-in that scans video files: the requested type when it can,
// else "LIBAV", "GSTREAMER" or "OPENCV" in that order, else the first type
// (in byte order) that can; null when none can. A plug-in can scan files
// when its table has `scan_file`.
const CameraRegistry::Entry* SelectFileCameraEntry(const CameraRegistry& registry, const std::string& requestedType);

// The detector options of a whole-file run for `cam`, as (key, value) pairs in
// the order they are sent.
std::vector<std::pair<std::string, std::string>> FileScanDetectorOptions(const CamCfg& cam);

// The frame rate a file is timed at: the plug-in's report when it is finite,
// positive and at most 1000, else 25.
double FileFrameRate(double reported);

// Seconds of frame `index`: the file's birth time when known (positive),
// else `baseTime`, plus index / rate.
double FileFrameTime(int64_t birthTime, double baseTime, double rate, int64_t index);

// How a later candidate `b` relates to `a` in a merge pass over candidates
// sorted by event time.
enum class CandidateRelation {
    kBeyondReach,  // b starts more than 1 s after a ends: so do all later ones
    kApart,        // not pieces of one meteor
    kMerge,        // b continues a
};
CandidateRelation RelateCandidates(const Simd::Motion::DetectorRecords::Meteor& a,
                                   const Simd::Motion::DetectorRecords::Meteor& b);

// The merge of a whole file's raw candidates: more than one are sorted by
// event time (equal times keep their order) and merged pass after pass
// until a pass merges nothing; then, with a positive `maxDeviationRatio`,
// candidates of implausible shape are removed (order kept), whatever the
// count.
void MergeAndFilterFileCandidates(Simd::Motion::DetectorRecords::MeteorList& candidates, float maxDeviationRatio);

// The whole-file merge done while a scan goes on, so that a candidate's
// frames need not wait for the end of the file. Raw candidates are added as
// the back-end hands them out; TakeSettled gives back, merged and shape-
// filtered in event-time order, those that no candidate added later can
// join. Everything taken out this way, in order, equals what
// MergeAndFilterFileCandidates makes of all the candidates in the order they
// were added, as long as no candidate starts before a horizon given earlier.
class FileCandidateMerger {
public:
    using MeteorList = Simd::Motion::DetectorRecords::MeteorList;
    using MeteorPtr = Simd::Motion::DetectorRecords::MeteorPtr;

    explicit FileCandidateMerger(float maxDeviationRatio) : maxDeviationRatio_(maxDeviationRatio) {}

    void Add(MeteorPtr candidate);
    // The held candidates that none starting at `horizon` (seconds) or
    // later can join.
    MeteorList TakeSettled(double horizon);
    // Everything still held: the end of the file.
    MeteorList TakeAll();
    size_t HeldCount() const { return held_.size(); }

private:
    // Sorts the held candidates by event time, keeping the order of arrival
    // among equal times.
    void SortHeld();
    // Takes out the first `count` held candidates, merged and filtered.
    MeteorList TakeFirst(size_t count);

    float maxDeviationRatio_;
    MeteorList held_;
    bool sorted_ = true;
    // The latest end among the candidates taken out, for noticing a late one.
    double takenEnd_ = -std::numeric_limits<double>::infinity();
};

}  // namespace ov
