// Allocation failure reaches the caller: under an address-space limit the
// station's allocation set-up answers std::bad_alloc or null as each caller
// expects, and the process carries on.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

struct Outcome {
    int status = -1;  // exit status; 128 + n when killed by signal n
    std::string output;
};

// Runs the allocation probe in a child whose address space is limited to
// `limit` bytes.
Outcome RunProbeWithin(rlim_t limit)
{
    int pipeFds[2];
    if (pipe(pipeFds) != 0) {
        return {};
    }
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipeFds[1], STDOUT_FILENO);
        close(pipeFds[0]);
        close(pipeFds[1]);
        const rlimit cap{limit, limit};
        if (setrlimit(RLIMIT_AS, &cap) != 0) {
            _exit(120);
        }
        execl(OV_ALLOCATION_PROBE, OV_ALLOCATION_PROBE, static_cast<char*>(nullptr));
        _exit(121);
    }
    close(pipeFds[1]);
    Outcome outcome;
    char buffer[256];
    for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof(buffer))) > 0;) {
        outcome.output.append(buffer, static_cast<size_t>(n));
    }
    close(pipeFds[0]);
    int raw = 0;
    if (pid > 0 && waitpid(pid, &raw, 0) == pid) {
        outcome.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : -1;
    }
    return outcome;
}

TEST(AllocationFailureTest, ImpossibleRequestsFailToTheCallerUnderAMemoryLimit)
{
    // 1 GiB asked for within 512 MiB of address space.
    const Outcome outcome = RunProbeWithin(rlim_t{512} << 20);
    EXPECT_EQ(outcome.status, 0) << outcome.output;
    for (const char* line : {"new[]: bad_alloc", "aligned new: bad_alloc", "vector: bad_alloc", "string: bad_alloc",
                             "nothrow new: null", "image block: null", "afterwards: allocated"}) {
        EXPECT_NE(outcome.output.find(std::string(line) + "\n"), std::string::npos) << line << "\n" << outcome.output;
    }
}

}  // namespace
