/*
 * Starts a program as a child process and gives back its exit status and everything it printed.
 * The constructor of RunningProgram forks, and the child sends both output streams to a file in
 * the working directory that the parent can read at any moment. A positive pid_ means the child
 * has not been reaped yet; whoever reaps it stores status_ and sets pid_ to -1, so later calls
 * neither signal nor wait for that process number again. The Run functions build on this by
 * putting env(1) or setpriv in front of the real program.
 */
#include "ProgramRunner.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "support/TempDir.h"

extern char** environ;

namespace ov::test {

namespace fs = std::filesystem;

namespace {

// Folds a raw wait status into one number the way a shell does: an exit with 3 gives 3, a death by
// SIGKILL (9) gives 137, and anything else gives -1.
int StatusOf(int raw)
{
    if (WIFEXITED(raw))
        return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw))
        return 128 + WTERMSIG(raw);
    return -1;
}

}  // namespace

RunningProgram::RunningProgram(const fs::path& program, const std::vector<std::string>& args, const fs::path& workDir,
                               const std::vector<std::string>& env)
{
    // The process id keeps test processes sharing a directory apart, and the counter does so for
    // several runs within one process, as in ".program-output-4242-1".
    static int serial = 0;
    outputFile_ = workDir / (".program-output-" + std::to_string(getpid()) + "-" + std::to_string(++serial));
    std::vector<std::string> argStrings{program.string()};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    // The pointers in argv and envp point into the string vectors, which must not change from here
    // until execve. All of this is built before the fork, so the child makes only plain system
    // calls.
    std::vector<char*> argv;
    for (std::string& a : argStrings)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStrings;
    for (char** e = environ; *e != nullptr; ++e)
        envStrings.emplace_back(*e);
    // Added entries follow the inherited ones, so a name that is already set appears twice in the
    // block.
    envStrings.insert(envStrings.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (std::string& e : envStrings)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string outPath = outputFile_.string();
    const std::string dir = workDir.string();

    pid_ = fork();
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // Opened before chdir, because a relative outPath counts from the parent's directory. A
        // relative program path, in contrast, is looked up from workDir, as execve comes after
        // chdir.
        const int fd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || chdir(dir.c_str()) != 0)
            _exit(120);
        // Both streams share one open file and its offset, so their text lands in the order it was
        // written.
        dup2(fd, STDOUT_FILENO);
        dup2(fd, STDERR_FILENO);
        close(fd);
        execve(argv[0], argv.data(), envp.data());
        // Reached only when execve fails. The caller sees 121 for that and 120 for an output file
        // or directory that cannot be used.
        _exit(121);
    }
}

RunningProgram::~RunningProgram()
{
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        int raw = 0;
        waitpid(pid_, &raw, 0);
    }
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove(outputFile_, ec);
}

std::string RunningProgram::Output() const
{
    return ReadFile(outputFile_);
}

bool RunningProgram::WaitForOutput(const std::string& text, double seconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (Output().find(text) != std::string::npos)
            return true;
        int raw = 0;
        // Reaping here records the status for a later Wait. The output is then read once more,
        // since the program may have written the text between the search above and its end.
        if (pid_ > 0 && waitpid(pid_, &raw, WNOHANG) == pid_) {
            status_ = StatusOf(raw);
            pid_ = -1;
            return Output().find(text) != std::string::npos;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

void RunningProgram::Signal(int signal)
{
    if (pid_ > 0)
        kill(pid_, signal);
}

ProgramResult RunningProgram::Wait()
{
    // Skipped when WaitForOutput or an earlier Wait has already reaped the child; the stored
    // status is returned then.
    if (pid_ > 0) {
        int raw = 0;
        waitpid(pid_, &raw, 0);
        status_ = StatusOf(raw);
        pid_ = -1;
    }
    return {status_, Output()};
}

ProgramResult RunProgram(const fs::path& program, const std::vector<std::string>& args, const fs::path& workDir,
                         const std::vector<std::string>& env)
{
    RunningProgram run(program, args, workDir, env);
    return run.Wait();
}

ProgramResult RunPreloaded(const fs::path& shim, const fs::path& program, const std::vector<std::string>& args,
                           const fs::path& workDir, const std::vector<std::string>& env)
{
    // Through env(1), whose settings replace the environment's own rather
    // than standing behind them.
    const char* asan = std::getenv("ASAN_OPTIONS");
    // Options already set are kept and the new one is appended after a colon. Since env(1) applies
    // LD_PRELOAD, the shim enters the program and not env itself, and env takes the first argument
    // without "=" as the command, so the settings must come before the program.
    std::vector<std::string> all = {
        "ASAN_OPTIONS=" + std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0",
        "LD_PRELOAD=" + shim.string()};
    all.insert(all.end(), env.begin(), env.end());
    all.push_back(program.string());
    all.insert(all.end(), args.begin(), args.end());
    return RunProgram("/usr/bin/env", all, workDir);
}

namespace {

constexpr const char* kSetpriv = "/usr/bin/setpriv";

}  // namespace

std::string WhyNotAsNobody()
{
    if (geteuid() != 0)
        return "running as another user needs root";
    if (access(kSetpriv, X_OK) != 0)
        return std::string(kSetpriv) + " is not installed";
    if (getpwnam("nobody") == nullptr || getgrnam("nogroup") == nullptr)
        return "no user nobody or group nogroup";
    return {};
}

ProgramResult RunStationAsNobody(const std::vector<std::string>& args, const fs::path& workDir)
{
    // setpriv replaces itself with the station, so the status and signals seen by the caller are
    // the station's own.
    std::vector<std::string> all = {"--reuid=nobody", "--regid=nogroup", "--clear-groups", StationProgram().string()};
    all.insert(all.end(), args.begin(), args.end());
    return RunProgram(kSetpriv, all, workDir);
}

void HandToNobody(const fs::path& parent, const fs::path& dir)
{
    fs::create_directories(dir);
    const passwd* nobody = getpwnam("nobody");
    // Changes the owner of the folder itself, not of entries already in it.
    if (nobody == nullptr || chown(dir.c_str(), nobody->pw_uid, nobody->pw_gid) != 0)
        throw std::runtime_error("cannot give " + dir.string() + " to nobody");
    fs::permissions(parent, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
}

fs::path StationProgram()
{
    return OV_STATION_PROGRAM;
}

fs::path ShippedPluginDir()
{
    return OV_SHIPPED_PLUGIN_DIR;
}

}  // namespace ov::test
