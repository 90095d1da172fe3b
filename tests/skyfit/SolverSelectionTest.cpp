// Choosing the plate solver among the registered ones, by both rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "skyfit/SkyFitSolverSelection.h"

namespace ov {
namespace {

// Runs a table of cases through the two rules for picking a plate solver and compares the chosen
// entry and the message. The strict rule takes the configured type, or DEFAULT if none is
// configured, and otherwise picks nothing. The lenient rule tries the requested type, the
// configured one, DEFAULT and then the first in order. Registry fills each registry with entries
// that carry only a type, since nothing is called through them.
SkyFitSolverRegistry Registry(const std::vector<std::string>& types)
{
    SkyFitSolverRegistry registry;
    for (const std::string& type : types) {
        SkyFitSolverRegistry::Entry entry;
        entry.type = type;
        registry.Register(type, entry);
    }
    return registry;
}

TEST(SolverSelection, TheSevenCases)
{
    struct Case {
        const char* what;
        bool strict;
        std::vector<std::string> registered;
        std::string configured;
        const char* requested;
        std::string chosen;  // "" = none
        // A message does not mean failure: the lenient rule can fall back to DEFAULT and still
        // report both missing types.
        std::string message;
    };
    const Case cases[] = {
        {"strict: configured type missing, DEFAULT not tried",
         true,
         {"DEFAULT"},
         "fast",
         nullptr,
         "",
         "Configured automatic recalibration solver backend 'fast' not found"},
        {"strict: DEFAULT is case-sensitive",
         true,
         {"Default"},
         "",
         nullptr,
         "",
         "Automatic recalibration DEFAULT solver backend not found"},
        {"strict: DEFAULT", true, {"DEFAULT", "a"}, "", nullptr, "DEFAULT", ""},
        {"lenient: requested type found", false, {"a", "b"}, "b", "a", "a", ""},
        {"lenient: both missing, DEFAULT",
         false,
         {"DEFAULT"},
         "b",
         "a",
         "DEFAULT",
         "Requested calibration solver backend 'a' from environment not found; Requested calibration solver "
         "backend 'b' from config not found"},
        {"lenient: first in order", false, {"zeta", "alpha"}, "", nullptr, "alpha", ""},
        {"lenient: empty request, empty registry", false, {}, "", "", "", ""},
    };
    for (const Case& c : cases) {
        const SkyFitSolverRegistry registry = Registry(c.registered);
        const SolverEntrySelection s = c.strict ? SelectAutomaticRecalibrationSolverEntry(registry, c.configured)
                                                : SelectSkyFitSolverEntry(registry, c.configured, c.requested);
        EXPECT_EQ(s.entry != nullptr ? s.entry->type : std::string(), c.chosen) << c.what;
        if (s.entry != nullptr) {
            // The selection points at the registry's own entry, not a copy, so the registry has to
            // outlive it.
            EXPECT_EQ(s.entry, registry.Get(c.chosen)) << c.what;
        }
        EXPECT_EQ(s.message, c.message) << c.what;
    }
}

}  // namespace
}  // namespace ov
