// Camera mode's choice of the plate solver that automatic recalibration
// runs on, and the start-up warnings when it runs on none.
#pragma once

#include "config/Config.h"
#include "plugin_host/PluginRegistry.h"

#include <string>
#include <vector>

struct EventRecalibrationRuntimePlan {
    // Points into the solver registry and owns nothing; null when no usable
    // solver was found, exactly when disable_reason is set.
    const ov::SkyFitSolverRegistry::Entry* solver_entry = nullptr;
    std::string warning_text;  // for the log at warning level; empty: nothing to say
    std::string solver_options;
    // "default_solver_missing", "configured_solver_missing",
    // "default_solver_unsupported" or "configured_solver_unsupported".
    std::string disable_reason;
};

// The configured solver type (never another one), else "DEFAULT"; a solver
// without fixed-scale pointing is not used.
EventRecalibrationRuntimePlan BuildEventRecalibrationRuntimePlan(const ov::SkyFitSolverRegistry& registry,
                                                                 const std::string& configuredType,
                                                                 const std::string& solverOptions);

// One warning line for each camera with automatic recalibration: it will not
// be recalibrated, for `reason`.
void WarnEventRecalibrationStartup(const std::vector<ov::CamCfg>& cameras, const std::string& reason);

// The plan's warning, then, when it chose no solver, the cameras' lines.
void LogEventRecalibrationPlan(const EventRecalibrationRuntimePlan& plan, const std::vector<ov::CamCfg>& cameras);
