/*
 * Looks up a solver entry by type name, falling through a list of candidates until one is
 * registered. The strict function tries a single name, so a mistyped setting ends in an error; the
 * lenient one goes on and collects a note for each miss. Both return a pointer into the registry,
 * which must therefore outlive the selection.
 */
#include "skyfit/SkyFitSolverSelection.h"

namespace ov {
namespace {

constexpr const char* kDefaultType = "DEFAULT";

void AppendNote(std::string& message, const std::string& note)
{
    if (!message.empty())
        message += "; ";
    message += note;
}

}  // namespace

SolverEntrySelection SelectAutomaticRecalibrationSolverEntry(const SkyFitSolverRegistry& registry,
                                                             const std::string& configuredType)
{
    SolverEntrySelection selection;
    if (!configuredType.empty()) {
        // A configured name that isn't registered ends here with a null entry; DEFAULT is not
        // tried in its place.
        selection.entry = registry.Get(configuredType);
        if (selection.entry == nullptr)
            selection.message = "Configured automatic recalibration solver backend '" + configuredType + "' not found";
        return selection;
    }
    selection.entry = registry.Get(kDefaultType);
    if (selection.entry == nullptr)
        selection.message = "Automatic recalibration DEFAULT solver backend not found";
    return selection;
}

SolverEntrySelection SelectSkyFitSolverEntry(const SkyFitSolverRegistry& registry, const std::string& configuredType,
                                             const char* requestedType)
{
    SolverEntrySelection selection;
    if (requestedType != nullptr && *requestedType != '\0') {
        const std::string requested(requestedType);
        // A hit returns at once. In this function a message can accompany a valid entry: if "A" is
        // requested but missing and "B" is configured and present, the result is B plus a note
        // about A.
        if ((selection.entry = registry.Get(requested)) != nullptr)
            return selection;
        AppendNote(selection.message,
                   "Requested calibration solver backend '" + requested + "' from environment not found");
    }
    if (!configuredType.empty()) {
        if ((selection.entry = registry.Get(configuredType)) != nullptr)
            return selection;
        AppendNote(selection.message,
                   "Requested calibration solver backend '" + configuredType + "' from config not found");
    }
    if ((selection.entry = registry.Get(kDefaultType)) != nullptr)
        return selection;
    // The last resort is whichever entry the registry iterates first. With an empty registry the
    // entry stays null, and the message is empty too if no type was named, so callers must test
    // the entry.
    if (!registry.empty())
        selection.entry = &registry.begin()->second;
    return selection;
}

}  // namespace ov
