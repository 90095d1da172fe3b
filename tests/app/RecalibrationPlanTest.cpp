// Camera mode's choice of the recalibration solver, over the real test
// plate-solver plug-in in its table variants, and the lines it logs.
#include "app/RecalibrationPlan.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "plugin_host/PluginManager.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace ov {
namespace {

// One variant of the test solver (type "DEFAULT") loaded from a directory of
// its own; "" loads none.
class Solvers {
public:
    // Copies the chosen variant into an empty directory first, so that LoadDir finds just that one
    // library.
    explicit Solvers(const std::string& variant)
    {
        if (!variant.empty()) {
            std::filesystem::copy_file(std::filesystem::path(OV_TEST_SFSOLVE_PLUGIN_DIR) / variant / "sfsolve_test.so",
                                       dir_.Path() / "sfsolve_test.so");
            manager_.LoadDir(dir_.Path().string());
        }
    }
    const SkyFitSolverRegistry& Registry() const { return manager_.skyFitSolvers; }

private:
    // Declared before manager_ and so destroyed after it: the copied library stays on disk for as
    // long as the manager lives.
    test::TempDir dir_;
    PluginManager manager_;
};

// Cameras 1 and 3 have recalibration on and camera 2 keeps its default, so the test also shows
// that camera 2 gets no line.
std::vector<CamCfg> Cameras()
{
    std::vector<CamCfg> cameras(3);
    for (int i = 0; i < 3; ++i)
        cameras[i].id = i + 1;
    cameras[0].autoRecalibration.enabled = true;
    cameras[2].autoRecalibration.enabled = true;
    return cameras;
}

TEST(RecalibrationPlan, SolverChoiceAndTheLinesOfEachFailure)
{
    struct Case {
        const char* variant;
        const char* configured;
        const char* reason;  // empty: the solver is used
        const char* warning;
    };
    // The cases hold pointers into this string, so it has to outlive them.
    const std::string unsupported =
        "Automatic recalibration solver backend 'DEFAULT' lacks fixed-scale pointing support";
    // The reason begins with "default_" when no solver is configured and with "configured_" when
    // one is named, even if the name is "DEFAULT" itself.
    const Case cases[] = {
        {"default", "", "", ""},
        {"default", "DEFAULT", "", ""},
        {"", "", "default_solver_missing", "Automatic recalibration DEFAULT solver backend not found"},
        {"default", "OTHER", "configured_solver_missing",
         "Configured automatic recalibration solver backend 'OTHER' not found"},
        {"nofixed", "", "default_solver_unsupported", unsupported.c_str()},
        {"minor1", "DEFAULT", "configured_solver_unsupported", unsupported.c_str()},
        {"size88", "", "default_solver_unsupported", unsupported.c_str()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.variant) + " / '" + c.configured + "'");
        Solvers solvers(c.variant);
        // Begins after the plug-in is loaded, so that only lines from building and logging the
        // plan are compared.
        test::LogCapture log;
        const auto plan = BuildEventRecalibrationRuntimePlan(solvers.Registry(), c.configured, "{\"k\":1}");
        EXPECT_EQ(plan.disable_reason, c.reason);
        // A plan has either a solver or a reason for having none, never both or neither.
        EXPECT_EQ(plan.solver_entry == nullptr, *c.reason != '\0');
        if (plan.solver_entry != nullptr) {
            EXPECT_EQ(plan.solver_entry, solvers.Registry().Get("DEFAULT"));
        }
        EXPECT_EQ(plan.warning_text, c.warning);
        // The options pass through unchanged even when no solver is chosen.
        EXPECT_EQ(plan.solver_options, "{\"k\":1}");

        LogEventRecalibrationPlan(plan, Cameras());
        // The warning comes first, then one line for each enabled camera in order. The "OTHER"
        // case thus expects three lines, and a case with a usable solver expects none.
        std::vector<std::string> expected;
        if (*c.warning != '\0')
            expected.push_back(c.warning);
        if (*c.reason != '\0') {
            for (int id : {1, 3})
                expected.push_back("event_recalibration_startup camera_id=" + std::to_string(id) +
                                   " state=disabled reason=" + c.reason);
        }
        EXPECT_EQ(log.Texts(spdlog::level::warn), expected);
        // Equal counts mean that nothing was logged at another level.
        EXPECT_EQ(log.Texts(spdlog::level::warn).size(), log.Lines().size());
    }
}

}  // namespace
}  // namespace ov
