#pragma once

// Runs the built station program as a child process in a chosen working
// directory, with its standard output and error collected in a file.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace ov::test {

struct ProgramResult {
    int status = -1;  // exit status; 128 + n when killed by signal n
    std::string output;
};

class RunningProgram {
public:
    // Starts `program` with `args` in `workDir`; `env` entries ("NAME=value")
    // are added to the environment.
    RunningProgram(const std::filesystem::path& program, const std::vector<std::string>& args,
                   const std::filesystem::path& workDir, const std::vector<std::string>& env = {});
    // Kills a program still running and waits for it.
    ~RunningProgram();
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;

    // What it has written so far.
    std::string Output() const;
    // Waits (polling) until the output contains `text`; false when the
    // program ended or `seconds` passed first.
    bool WaitForOutput(const std::string& text, double seconds);
    void Signal(int signal);
    // Waits for the end; the exit status and the whole output.
    ProgramResult Wait();

private:
    std::filesystem::path outputFile_;
    pid_t pid_ = -1;
    int status_ = -1;
};

// Runs to the end.
ProgramResult RunProgram(const std::filesystem::path& program, const std::vector<std::string>& args,
                         const std::filesystem::path& workDir, const std::vector<std::string>& env = {});

// Runs `program` with `args` to the end with the library `shim` preloaded
// and `env` entries ("NAME=value") set over the environment's own. The
// sanitizers' runtime is told to accept a library loaded ahead of it.
ProgramResult RunPreloaded(const std::filesystem::path& shim, const std::filesystem::path& program,
                           const std::vector<std::string>& args, const std::filesystem::path& workDir,
                           const std::vector<std::string>& env = {});

// Why the station cannot be run as another user here (not root, no
// setpriv); empty when it can.
std::string WhyNotAsNobody();
// Runs the station program to the end as the user nobody (group nogroup,
// no other groups), in `workDir`, which that user must be able to reach.
ProgramResult RunStationAsNobody(const std::vector<std::string>& args, const std::filesystem::path& workDir);
// Gives `dir` (made when missing) to the user nobody and lets every user
// pass through `parent`, which holds it: mode 0711, as a home or service
// folder of another user is.
void HandToNobody(const std::filesystem::path& parent, const std::filesystem::path& dir);

// The station program of this build, and the folder of its shipped plug-ins.
std::filesystem::path StationProgram();
std::filesystem::path ShippedPluginDir();

}  // namespace ov::test
