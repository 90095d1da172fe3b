#pragma once

// The host side of one plate-solver plug-in: binds it, owns its context,
// configures it and runs its solves on the system's own records, checking
// every answer against the plug-in contract.

#include <string>
#include <vector>

#include "base/CatalogStar.h"
#include "plugin_host/PluginRegistry.h"
#include "skyfit/CalibrationStore.h"
#include "skyfit/SkyFitMatcher.h"
#include "skyfit/SkyFitProjection.h"
#include "skyfit/SkyFitStarMeasure.h"

namespace ov {

// The residual of one match as the plug-in reports it.
struct ResidualSample {
    double dx = 0.0;  // pixels
    double dy = 0.0;
    double radial_error_px = 0.0;
    double angular_error_arcsec = 0.0;
};

// Not thread-safe: solves run one at a time on one thread; only
// SupportsFixedScalePointing may be asked from another thread meanwhile.
// Must not outlive the plug-in manager that keeps the library open.
class SkyFitSolverBackend {
public:
    SkyFitSolverBackend() = default;
    ~SkyFitSolverBackend();
    SkyFitSolverBackend(const SkyFitSolverBackend&) = delete;
    SkyFitSolverBackend& operator=(const SkyFitSolverBackend&) = delete;

    bool SetBackend(const SkyFitSolverRegistry::Entry& entry);
    bool Configure(const std::string& optionsJson);
    bool SupportsFixedScalePointing() const;

    bool SolvePointingFixedScale(const std::vector<ImageStarObs>& obs, const std::vector<CatalogStar>& stars,
                                 const std::vector<StarMatch>& matches, double cx, double cy,
                                 PlateCalibSolution& solution, const ProjectionContext& context) const;
    bool SolvePointingOnly(const std::vector<ImageStarObs>& obs, const std::vector<CatalogStar>& stars,
                           const std::vector<StarMatch>& matches, double cx, double cy, PlateCalibSolution& solution,
                           const ProjectionContext& context) const;
    bool SolveWithDistortion(const std::vector<ImageStarObs>& obs, const std::vector<CatalogStar>& stars,
                             const std::vector<StarMatch>& matches, double cx, double cy, PlateCalibSolution& solution,
                             const ProjectionContext& context) const;
    bool RefinePointingAndDistortion(const std::vector<ImageStarObs>& obs, const std::vector<CatalogStar>& stars,
                                     const std::vector<StarMatch>& matches, double cx, double cy,
                                     PlateCalibSolution& solution, const ProjectionContext& context) const;
    bool ComputeResiduals(const std::vector<ImageStarObs>& obs, const std::vector<CatalogStar>& stars,
                          const std::vector<StarMatch>& matches, const PlateCalibSolution& solution, double cx,
                          double cy, std::vector<ResidualSample>& out, const ProjectionContext& context) const;
    bool SolvePhotometry(const std::vector<CatalogStar>& stars, const std::vector<StarMatch>& matches, double cx,
                         double cy, std::vector<ImageStarObs>& obs, PlateCalibSolution& solution,
                         const ProjectionContext& context) const;

    void Reset();
    const std::string& LastError() const { return lastError_; }

private:
    bool Ready(const void* slot) const;
    void SetFailure(const char* fallback) const;
    void SetFailureFrom(const char* (*getLastError)(SfsolvePluginCtx*), SfsolvePluginCtx* ctx,
                        const char* fallback) const;
    bool SolveFit(SfsolveFitFn slot, const char* notReady, const char* refused, const char* failed,
                  const std::vector<ImageStarObs>& obs, const std::vector<CatalogStar>& stars,
                  const std::vector<StarMatch>& matches, double cx, double cy, const PlateCalibSolution& solution,
                  const ProjectionContext& context, PlateCalibSolution& result) const;

    SkyFitSolverRegistry::Entry entry_;
    SfsolvePluginCtx* ctx_ = nullptr;
    std::string boundType_;
    mutable std::string lastError_;
    bool configured_ = false;
};

}  // namespace ov
