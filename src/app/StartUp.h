#pragma once

// The start-up sequence that file-scan mode and camera mode share: the
// station's owner lock, the event database, the database mutex, the
// recalibration repository, the calibration store seeded from each camera's
// formal calibration, the plug-ins, the classifier and the one video
// exporter of all cameras.

#include <mutex>
#include <string>
#include <vector>

#include "base/ProcessOwner.h"
#include "config/Config.h"
#include "database/DataBase.h"
#include "events/Classifier.h"
#include "events/DetectContext.h"
#include "events/VideoExporter.h"
#include "frames/CameraMaskSnapshotStore.h"
#include "plugin_host/PluginManager.h"
#include "recalibration/EventRecalibrationRepository.h"
#include "skyfit/CalibrationStore.h"

namespace ov {

// The objects of the start-up sequence, created in member order and
// released in reverse order. Main thread only while it is being built.
class StationCore {
public:
    // Runs the whole sequence over `config`, which it may change in place
    // (seeded cameras' calibration fields, `detConf` forced to -1 without a
    // classifier). `configuredRoot` is the output root the configuration file
    // gave, before any --outdir override: the model search uses it. An
    // unopenable database throws.
    StationCore(Config& config, const std::string& configuredRoot);
    StationCore(const StationCore&) = delete;
    StationCore& operator=(const StationCore&) = delete;

    // The station's claim on its saves in flight, beside the database; first
    // in, last out, so that it outlives every save and deletion.
    OwnerLock owner;
    DataBase database;
    std::mutex dbMutex;
    EventRecalibrationRepository repository;
    CalibrationStore calibrations;
    PluginManager plugins;
    Classifier classifier;
    VideoExporter videoExporter;
};

// Makes sure the output root `root` (empty: the working folder) is a folder
// the station may make files in, creating it when missing, so that a root
// that cannot hold events is found before any scan or capture rather than at
// the first save. Why not, naming it; empty when it is.
std::string PrepareOutputRoot(const std::string& root);

// Warns, naming each, about the keys of `camera`'s "detector_options" that
// its detector does not know, as unknown configuration keys are: the
// built-in detector reads none, a detector plug-in those of its option list
// (one that lists none is not judged). `place` names the camera in the line
// ("cameras[0]"); `alsoKnown` are keys another reader takes.
void WarnUnknownDetectorOptions(const CamCfg& camera, const DetectorRegistry& detectors, const std::string& place,
                                const std::vector<std::string>& alsoKnown = {});

// Why the time zone `tz` (the TZ variable's value, null when unset) names
// no zone this system has, looked up below `zoneFolder` (the system's
// /usr/share/zoneinfo, or TZDIR): the C library then takes UTC in silence,
// and the dated event folders follow it. Empty for an unset or empty TZ, a
// zone file that exists, and a POSIX zone text with its offset ("JST-9").
std::string TimeZoneProblem(const char* tz, const std::string& zoneFolder);

// Raises the open-file soft limit to the hard limit, logging the change
// once: web clients, the database and the event files share the
// descriptors, and a common soft limit of 1024 is soon reached.
void RaiseOpenFileLimit();

// The event-processing context over the start-up objects, `config` and
// `masks`; the mode fills in the rest.
DetectContext StationDetectContext(StationCore& core, const Config& config, ::CameraMaskSnapshotStore& masks);

// The plug-in directory: the configured one, else the executable's.
std::string PluginDirectory(const Config& config);

// Loads the first candidate model that a classifier plug-in accepts: with a
// requested type only through that plug-in (a type that is not loaded is
// warned about and fails), else through every plug-in that accepts the file.
// On success the out-texts (when given) name the model and the plug-in type.
bool TryLoadClassifierFromCandidates(Classifier& classifier, const ClassifierRegistry& registry,
                                     const std::vector<std::string>& candidates, const std::string& requestedType,
                                     const std::string& options, std::string* modelOut, std::string* typeOut);

// The station's classifier: the first usable model in the configured output
// root, then in "models" beside the executable. Without one, classification
// is switched off by forcing `config.detConf` to -1 (with a warning when it
// was on).
void LoadStationClassifier(Classifier& classifier, const ClassifierRegistry& registry, Config& config,
                           const std::string& configuredRoot);

// The options text for the exporter of type `boundType`: that of the first
// camera of that type, else of the first camera without a type, else "{}".
// Warns when the cameras it could have taken disagree.
std::string SelectVideoExporterOptions(const std::vector<CamCfg>& cameras, const std::string& boundType);

// Binds one exporter for all cameras: the first type a camera names, else
// "OPENCV", "LIBAV", the first registered type; then configures it.
void BindVideoExporter(VideoExporter& exporter, const VideoExporterRegistry& registry,
                       const std::vector<CamCfg>& cameras);

}  // namespace ov
