// The station program with an observer of its changes to stored events: with
// OV_SAVE_KILL_AT=k it kills itself with SIGKILL as the k-th step of its
// saves, its start-up sweep or a deletion completes, as a power cut or the
// out-of-memory killer would stop it; with OV_SAVE_KILL_STEP=name it does so
// as the first step of that name completes; with OV_SAVE_PAUSE_STEP=name it
// prints "paused at name" as the first step of that name completes and waits
// there, a station still at work: until the file OV_SAVE_RESUME_FILE names
// appears, else until it is killed. When it ends by itself it prints how many steps it passed ("save
// steps: N"). With OV_DELETE_EVENT=id it deletes that event from the
// database "ov.db" of the working folder, as the web interface of a running
// station does (the camera folder being "events", the station's lock held
// beside the database), instead of running the station. Everything else is
// the station's own entry.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <spdlog/spdlog.h>

#include "app/CommandLine.h"
#include "app/Logging.h"
#include "app/ProgramEntry.h"
#include "base/ProcessOwner.h"
#include "base/RuntimePaths.h"
#include "base/StepObserver.h"
#include "camera/Cam.h"
#include "database/DataBase.h"
#include "plugin_host/DynLib.h"

namespace {

long g_killAt = 0;
const char* g_killStep = nullptr;
const char* g_pauseStep = nullptr;
long g_steps = 0;

void CountStep(const char* step)
{
    if (++g_steps == g_killAt || (g_killStep != nullptr && std::strcmp(step, g_killStep) == 0))
        kill(getpid(), SIGKILL);
    if (g_pauseStep != nullptr && std::strcmp(step, g_pauseStep) == 0) {
        g_pauseStep = nullptr;
        std::printf("paused at %s\n", step);
        std::fflush(stdout);
        const char* resume = std::getenv("OV_SAVE_RESUME_FILE");
        while (resume == nullptr || access(resume, F_OK) != 0)
            usleep(50 * 1000);
    }
}

MeteorQueue meteorQueue(20);

}  // namespace

int main(int argc, char** argv)
{
    if (const char* at = std::getenv("OV_SAVE_KILL_AT"))
        g_killAt = std::strtol(at, nullptr, 10);
    g_killStep = std::getenv("OV_SAVE_KILL_STEP");
    g_pauseStep = std::getenv("OV_SAVE_PAUSE_STEP");
    ov::SetStepObserver(CountStep);
    ov::InitLogging();
    int status = 0;
    if (const char* id = std::getenv("OV_DELETE_EVENT")) {
        const ov::OwnerLock owner(ov::FolderOfFile("ov.db"));
        ov::DataBase database("ov.db");
        status = database.DelMeteor(static_cast<int32_t>(std::strtol(id, nullptr, 10)), "events") ? 0 : 1;
    } else {
        ov::DynLib::KeepClosedLibrariesMapped(true);
        ov::CommandLine args;
        std::string error;
        if (!ov::ParseCommandLine(argc, argv, args, error)) {
            spdlog::critical("{}", error);
            return 255;
        }
        status = ov::RunStation(args, ov::ChooseConfigPath(args), meteorQueue);
    }
    std::printf("save steps: %ld\n", g_steps);
    std::fflush(stdout);
    return status;
}
