/*
 * Turns the solver registry and the configured type into a plan that automatic recalibration can
 * follow, and logs what stands in its way. Selection comes first, then a check that the chosen
 * solver can do fixed-scale pointing; failing either leaves a null entry and a reason word.
 * Logging works from the finished plan alone, with one general warning followed by a line per
 * affected camera.
 */
#include "app/RecalibrationPlan.h"

#include "plugin_host/PluginTables.h"
#include "skyfit/SkyFitSolverSelection.h"

#include <spdlog/spdlog.h>

EventRecalibrationRuntimePlan BuildEventRecalibrationRuntimePlan(const ov::SkyFitSolverRegistry& registry,
                                                                 const std::string& configuredType,
                                                                 const std::string& solverOptions)
{
    EventRecalibrationRuntimePlan plan;
    const bool configured = !configuredType.empty();
    const ov::SolverEntrySelection selection = ov::SelectAutomaticRecalibrationSolverEntry(registry, configuredType);
    plan.solver_entry = selection.entry;
    // The selection's message is kept only when it found nothing; a message that comes with a
    // usable entry is dropped.
    plan.warning_text = selection.entry != nullptr ? std::string() : selection.message;
    if (plan.solver_entry == nullptr) {
        plan.disable_reason = configured ? "configured_solver_missing" : "default_solver_missing";
    } else if (!ov::SupportsFixedScalePointing(plan.solver_entry->api)) {
        // The text reads the entry's type, so it must be built before the pointer is cleared.
        // Clearing it makes an unsuitable solver look like a missing one to users of the plan;
        // only the reason tells them apart.
        plan.warning_text = "Automatic recalibration solver backend '" + plan.solver_entry->type +
                            "' lacks fixed-scale pointing support";
        plan.solver_entry = nullptr;
        plan.disable_reason = configured ? "configured_solver_unsupported" : "default_solver_unsupported";
    }
    plan.solver_options = solverOptions;
    return plan;
}

void WarnEventRecalibrationStartup(const std::vector<ov::CamCfg>& cameras, const std::string& reason)
{
    for (const ov::CamCfg& cam : cameras) {
        // Cameras that never asked for recalibration lose nothing and get no line.
        if (cam.autoRecalibration.enabled)
            spdlog::warn("event_recalibration_startup camera_id={} state=disabled reason={}", cam.id, reason);
    }
}

void LogEventRecalibrationPlan(const EventRecalibrationRuntimePlan& plan, const std::vector<ov::CamCfg>& cameras)
{
    if (!plan.warning_text.empty())
        spdlog::warn("{}", plan.warning_text);
    if (plan.solver_entry == nullptr)
        WarnEventRecalibrationStartup(cameras, plan.disable_reason);
}
