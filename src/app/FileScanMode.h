#pragma once

// File-scan mode: runs the station's detection once over recorded video
// files, on the main thread, one file after the other, and files every
// meteor found as a live camera's would be filed, on a saving thread beside
// the scan.

#include <set>
#include <string>
#include <vector>

#include "app/CommandLine.h"
#include "app/StartUp.h"
#include "camera/Cam.h"
#include "config/Config.h"
#include "frames/CameraMaskSnapshotStore.h"

namespace ov {

// Appends to `out` the regular files (links followed) under `dir`, at every
// depth, whose extension is `extension` in any letter case, in the order the file
// system lists each directory; links to directories are not descended. A
// directory that cannot be read is warned about (once for each directory
// in `unreadable`, when given, which collects them) and skipped.
void ListVideoFiles(const std::string& dir, const std::string& extension, std::vector<std::string>& out,
                    std::set<std::string>* unreadable = nullptr);

// An --ext value as an extension: "avi" means ".avi".
std::string ScanExtension(const std::string& ext);

// Why the --dir values cannot be scanned, naming the first one at fault (it
// does not exist, is not a folder, or cannot be looked at or listed); empty
// when each is a folder that can be listed.
std::string ScanFolderProblem(const CommandLine& args);

// The files to scan: every --file value as given, then for each --dir value
// that is a directory its files of each --ext extension in turn (".mp4"
// when none is given), with one line per folder and extension saying how
// many matched. Duplicates stay. The folders below that could not be listed
// are warned about and added to `unreadable` when given.
std::vector<std::string> ListScanFiles(const CommandLine& args, std::set<std::string>* unreadable = nullptr);

// The camera record used for every file: the first configured camera (else
// the camera defaults with id 0) with the command-line overrides
// (ScanCameraSettings, already checked by CommandLineProblem), the field of
// view read from --detectorOptions included.
CamCfg BuildFileCameraRecord(const Config& config, const CommandLine& args);

// Publishes the file camera's mask under the record's id, erases it when the
// camera has none or an invalid one.
void PublishFileCameraMask(::CameraMaskSnapshotStore& store, const CamCfg& record, const Cam::Image& mask);

// The whole mode over the objects of the start-up sequence. Returns the
// exit status: 0 when done, 1 when a file or a folder below a --dir value
// could not be read or an event found could not be saved, 255
// when files were listed but no camera plug-in can scan files, 128 + the
// signal number after SIGINT or SIGTERM.
int RunFileScanMode(StationCore& core, Config& config, const CommandLine& args, MeteorQueue& queue);

}  // namespace ov
