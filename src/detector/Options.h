// Shared records of the meteor detector: tuning options and the public scene
// model.
#pragma once

#include <cstdint>

#include "simd/SimdView.h"

#include <memory>
#include <string>
#include <vector>

namespace Simd::Motion {

// Tuning values of the meteor detector. Filled by the camera from its
// configuration and sent field by field to detector plug-ins; the JSON key of
// each field equals its name. Plain record, copied by value.
struct Options {
    int CalibrationScaleLevelMax = 3;            // upper bound of the scene's scale level
    int DifferenceGrayFeatureWeight = 130;       // weight of the grey texture feature
    int DifferenceDxFeatureWeight = 0;           // weight of the horizontal-gradient feature
    int DifferenceDyFeatureWeight = 0;           // weight of the vertical-gradient feature
    bool DifferencePropagateForward = true;      // plug-in tuning value
    bool DifferenceRoiMaskEnable = true;         // restrict hits to the ROI mask
    double BackgroundGrowTime = 0.2;             // plug-in tuning value, seconds
    double BackgroundStatUpdateTime = 0.2;       // plug-in tuning value, seconds
    double BackgroundUpdateTime = 1.0;           // plug-in tuning value, seconds
    int BackgroundSabotageCountMax = 3;          // plug-in tuning value
    double SegmentationCreateThreshold = 0.1;    // create threshold, fraction of 255
    double SegmentationExpandCoefficient = 0.5;  // expand threshold, fraction of the create one
    double StabilityRegionAreaMax = 0.3;         // plug-in tuning value
    int TrackingTrajectoryMax = 300;             // most frames one tracked object keeps
    double TrackingRemoveTime = 0.3;             // seconds without a region before an object ends
    double TrackingAdditionalLinking = 1.1;      // margin factor of the link window
    int TrackingAveragingHalfRange = 12;         // latest regions averaged into an object's rectangle
    double ClassificationShiftMin = 0.0001;      // minimum shift, fraction of the frame diagonal
    double ClassificationTimeMin = 0.001;        // minimum age in seconds before classification
    int FrameBufferCount = 20;                   // frames in the frame buffer and post-end frames
    // Most bytes of frames that each of the frame buffer, one tracked
    // object's track, its after-frames and the pending meteors may keep: the
    // frame counts above shrink to what fits when frames are very large.
    uint64_t FrameMemoryLimit = uint64_t{1} << 30;
    double DurationLimit = 10.0;                 // longest object duration, seconds; pending idle time
    double PixelSpeedLimit = 20.0;               // speed limit, pixels a second
    double MinLength = 5.0;                      // shortest accepted track, pixels
    int UnlinearLimit = 5;                       // plug-in tuning value
    int DenoiseLevel = 0;                        // 1 Gaussian 3x3, 2 median 5x5, else none
    int MaxDetectSize = 1000;                    // regions this wide or high are dropped; <= 0 disables
    int brightThreshold = 15;                    // global difference threshold, 0..255
    int regionWidthThresh = 5;                   // regions no wider and higher than this are dropped
    int objectsLimit = 32;                       // most tracked objects; negative means no cap
    float LinkAngleThreshold = 30.0f;            // largest direction change when linking, degrees
    float linkAngleCos2 = 0.75f;                 // cos^2 of LinkAngleThreshold (derived)
    int SegmentationMergeBorder = 20;            // merge distance of regions of one frame, pixels
    int PersistenceSearchRadius = 60;            // chain matching tolerance, pixels; < 1 disables
    bool StrictConnectivity = false;             // require hit-map continuity when linking
    float MinAspectRatio = 0.0f;                 // smallest long-to-short side ratio; 0 disables
    int AccumFrames = 2;                         // frames accumulated before binarising
    float AdaptiveThreshK = 0.0f;                // factor of the block deviation; 0 = global only
    bool allowTooShortRescue = false;            // enable the too-short rescue
    float MaxDeviationRatio = 0.15f;             // deviation limit; <= 0 disables those tests
    bool AccumBeforeBinarize = true;             // accumulate differences before binarising
    float BboxDominance = 1.5f;                  // bounding-box dominance factor
    float BboxMinRatio = 0.25f;                  // bounding-box minimum ratio
    float monotonicMaxBacktrack = 0.25f;         // largest backtrack of a monotonic track
    float speedCVMax = 1.2f;                     // largest coefficient of variation of the speed
    float persistenceAngleTol = 25.0f;           // heading tolerance of chain matching, degrees
    int hitAccumIncrement = 8;                   // hit accumulator increment, 0..255
    int hitAccumDecay = 2;                       // hit accumulator decay, 0..255
    int hitAccumDecayInterval = 25;              // frames between decays
    int hitSuppressThreshold = 96;               // accumulator level that suppresses hits, 0..255
    int MotionChainLimit = 128;                  // chain capacity: <= 0 gives 128, else 32..1024
    float MotionChainHeadingTol = -1.0f;         // chain turn limit, degrees; negative = persistenceAngleTol
    bool builtinDebug = false;                   // write the debug tables
    std::string builtinDebugDir;                 // directory of the debug tables
    std::string sourceName;                      // source text written in the debug tables
};

// Scene model handed to the detector: minimum object size, region of
// interest and an optional mask.
struct Model {
    using Size = Simd::Point<double>;
    using Polygon = std::vector<Simd::Point<double>>;

    Size size;               // minimum object size as fractions of the frame width and height
    Polygon roi;             // region-of-interest polygon, -1..1 on both axes, y up
    View<MiAllocator> mask;  // optional grey mask, owned; empty when absent

    // Minimum size 0.1 x 0.1, the whole frame, no mask.
    Model();
    // Copies both; a polygon of fewer than three points means the whole frame.
    Model(const Size& size, const Polygon& roi);
    // A grey image becomes an owned copy of the mask with an empty polygon;
    // any other image gives the whole frame and no mask.
    Model(const Size& size, const View<MiAllocator>& mask);
    Model(const Model& other);
    Model& operator=(const Model& other);

    static Polygon WholeFrame();
};

}  // namespace Simd::Motion
