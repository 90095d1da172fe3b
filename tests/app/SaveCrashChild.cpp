// The station program with an observer of its event saves: with
// OV_SAVE_KILL_AT=k it kills itself with SIGKILL as the k-th step of its
// saves completes, as a power cut or the out-of-memory killer would stop it.
// When it ends by itself it prints how many steps it passed
// ("save steps: N"). Everything else is the station's own entry.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <spdlog/spdlog.h>

#include "app/CommandLine.h"
#include "app/Logging.h"
#include "app/ProgramEntry.h"
#include "camera/Cam.h"
#include "base/StepObserver.h"
#include "plugin_host/DynLib.h"

namespace {

long g_killAt = 0;
long g_steps = 0;

void CountStep(const char* /*step*/)
{
    if (++g_steps == g_killAt)
        kill(getpid(), SIGKILL);
}

MeteorQueue meteorQueue(20);

}  // namespace

int main(int argc, char** argv)
{
    if (const char* at = std::getenv("OV_SAVE_KILL_AT"))
        g_killAt = std::strtol(at, nullptr, 10);
    ov::SetStepObserver(CountStep);
    ov::InitLogging();
    ov::DynLib::KeepClosedLibrariesMapped(true);
    ov::CommandLine args;
    std::string error;
    if (!ov::ParseCommandLine(argc, argv, args, error)) {
        spdlog::critical("{}", error);
        return 255;
    }
    const int status = ov::RunStation(args, ov::ChooseConfigPath(args), meteorQueue);
    std::printf("save steps: %ld\n", g_steps);
    std::fflush(stdout);
    return status;
}
