#include "base/ProcessOwner.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace ov {
namespace {

namespace fs = std::filesystem;

// The owner text with its process part replaced by `process`.
std::string WithProcess(const std::string& process)
{
    const std::string owner = CurrentOwner();
    return process + owner.substr(owner.find(' '));
}

// `owner` with the value of `key` replaced by `value`.
std::string With(const std::string& key, const std::string& value)
{
    std::string owner = CurrentOwner();
    const std::string tag = " " + key + "=";
    const auto begin = owner.find(tag) + tag.size();
    const auto end = key == "host" ? std::string::npos : owner.find(' ', begin);
    return owner.replace(begin, end == std::string::npos ? std::string::npos : end - begin, value);
}

// The lock files in `folder`.
int LockFiles(const fs::path& folder)
{
    int count = 0;
    for (const auto& entry : fs::directory_iterator(folder))
        count += entry.path().filename().string().rfind(".orvanta-owner-", 0) == 0 ? 1 : 0;
    return count;
}

// The owner text of a process that took its lock in `folder` and was then
// killed: its lock file stays, no longer locked.
std::string OwnerKilledIn(const fs::path& folder)
{
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0)
        return {};
    const pid_t child = fork();
    if (child == 0) {
        close(pipe_fds[0]);
        auto* lock = new OwnerLock(folder.string());  // never ended: as a killed process leaves it
        const std::string owner = lock->Error().empty() ? CurrentOwner() : std::string();
        (void)!write(pipe_fds[1], owner.data(), owner.size());
        _exit(0);
    }
    close(pipe_fds[1]);
    std::string owner;
    char buffer[256];
    for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
        owner.append(buffer, static_cast<size_t>(n));
    close(pipe_fds[0]);
    waitpid(child, nullptr, 0);
    return owner;
}

TEST(ProcessOwnerTest, OwnersOfTheOlderFormsAreJudgedByTheirProcess)
{
    const std::string self = CurrentOwner();
    const std::string process = self.substr(0, self.find(' '));
    const std::string pid = process.substr(0, process.find(':'));
    const struct {
        const char* name;
        std::string owner;
        OwnerState state;
    } cases[] = {
        {"this process", self, OwnerState::Running},
        {"a process id that does not run", WithProcess("999999999:1"), OwnerState::Gone},
        {"this process id, started at another time", WithProcess(pid + ":1"), OwnerState::Gone},
        {"an earlier boot of this host", With("boot", "0123-earlier-boot"), OwnerState::Gone},
        {"another PID namespace", With("pidns", "pid:[1]"), OwnerState::Unknown},
        {"another host", With("host", "elsewhere"), OwnerState::Unknown},
        {"the older form, running", process, OwnerState::Running},
        {"the older form, gone", "999999999:1", OwnerState::Gone},
        {"not an owner", "nobody", OwnerState::Unknown},
        {"no start time", pid + ":", OwnerState::Unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const OwnerJudgement judgement = JudgeOwner(c.owner, ".");
        EXPECT_EQ(judgement.state, c.state) << c.owner;
        EXPECT_EQ(judgement.why.empty(), c.state != OwnerState::Unknown) << judgement.why;
    }
}

TEST(ProcessOwnerTest, TheOwnerNamesBootNamespaceAndHostWithoutALock)
{
    const std::string owner = CurrentOwner();
    EXPECT_NE(owner.find(" boot="), std::string::npos) << owner;
    EXPECT_NE(owner.find(" pidns=pid:["), std::string::npos) << owner;
    EXPECT_NE(owner.find(" host="), std::string::npos) << owner;
}

// While the lock is held the owner names it and runs; its end removes the
// file, and the owner is then gone.
TEST(ProcessOwnerTest, TheOwnerLockRunsUntilItEnds)
{
    test::TempDir dir;
    std::string owner;
    {
        const OwnerLock lock(dir.Path().string());
        ASSERT_EQ(lock.Error(), "");
        owner = CurrentOwner();
        EXPECT_EQ(owner.rfind("lock=.orvanta-owner-", 0), 0u) << owner;
        EXPECT_EQ(LockFiles(dir.Path()), 1);
        EXPECT_EQ(JudgeOwner(owner, dir.Path().string()).state, OwnerState::Running);
        EXPECT_EQ(RemoveStaleOwnerLocks(dir.Path().string()), 0);
        EXPECT_EQ(LockFiles(dir.Path()), 1);
    }
    EXPECT_EQ(LockFiles(dir.Path()), 0);
    EXPECT_EQ(CurrentOwner().rfind("lock=", 0), std::string::npos);
    EXPECT_EQ(JudgeOwner(owner, dir.Path().string()).state, OwnerState::Gone);
}

// A killed owner's lock is free: it is gone. While one judge holds its lock
// another finds it running (no two stations settle the same saves); the
// judgement's end removes the file.
TEST(ProcessOwnerTest, AKilledOwnerIsGoneAndItsLockFileRemoved)
{
    test::TempDir dir;
    const std::string owner = OwnerKilledIn(dir.Path());
    ASSERT_EQ(owner.rfind("lock=", 0), 0u) << owner;
    ASSERT_EQ(LockFiles(dir.Path()), 1);
    {
        const OwnerJudgement judgement = JudgeOwner(owner, dir.Path().string());
        EXPECT_EQ(judgement.state, OwnerState::Gone);
        EXPECT_EQ(JudgeOwner(owner, dir.Path().string()).state, OwnerState::Running);
    }
    EXPECT_EQ(LockFiles(dir.Path()), 0);
    EXPECT_EQ(JudgeOwner(owner, dir.Path().string()).state, OwnerState::Gone);
}

// Lock files of killed owners go; a held one and other files stay.
TEST(ProcessOwnerTest, StaleLockFilesAreRemoved)
{
    test::TempDir dir;
    ASSERT_FALSE(OwnerKilledIn(dir.Path()).empty());
    ASSERT_FALSE(OwnerKilledIn(dir.Path()).empty());
    test::WriteFile(dir / "ov.db", "x");
    const OwnerLock held(dir.Path().string());
    ASSERT_EQ(LockFiles(dir.Path()), 3);
    EXPECT_EQ(RemoveStaleOwnerLocks(dir.Path().string()), 2);
    EXPECT_EQ(LockFiles(dir.Path()), 1);
    EXPECT_EQ(JudgeOwner(CurrentOwner(), dir.Path().string()).state, OwnerState::Running);
    EXPECT_TRUE(fs::exists(dir / "ov.db"));
}

// A lock file that cannot be opened or tried, or a name this program does
// not give: counted as running, with the reason.
TEST(ProcessOwnerTest, AnOwnerWhoseLockCannotBeTriedIsUnknown)
{
    test::TempDir dir;
    fs::create_directories(dir / ".orvanta-owner-0123456789abcdef");
    const struct {
        const char* owner;
        const char* why;
    } cases[] = {
        {"lock=.orvanta-owner-0123456789abcdef pid=1 host=h", "cannot be opened: Is a directory"},
        {"lock=../.orvanta-owner-1 pid=1 host=h", "not an owner this station writes"},
        {"lock=ov.db pid=1 host=h", "not an owner this station writes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.owner);
        const OwnerJudgement judgement = JudgeOwner(c.owner, dir.Path().string());
        EXPECT_EQ(judgement.state, OwnerState::Unknown);
        EXPECT_NE(judgement.why.find(c.why), std::string::npos) << judgement.why;
    }
}

// Runs `judge` in a child process as the user nobody; answers its exit
// status, or -1 when it could not become nobody.
int AsNobody(const std::function<int()>& judge)
{
    const pid_t child = fork();
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(100);
        _exit(judge());
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) != 100 ? WEXITSTATUS(status) : -1;
}

// Another user, who may only read the lock file, under a folder of mode
// 0711: a held lock still reads as running; a free one cannot be judged, as
// read locks do not exclude each other and two such judges would both
// settle the same saves.
TEST(ProcessOwnerTest, AnotherUserWhoMayOnlyReadTheLockFileCannotJudgeAGoneOwner)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to judge as another user";
    test::TempDir dir;
    const fs::path folder = dir / "db";
    fs::create_directories(folder);
    fs::permissions(dir.Path(), fs::perms(0711));
    fs::permissions(folder, fs::perms(0711));
    const std::string killed = OwnerKilledIn(folder);
    const OwnerLock held(folder.string());
    ASSERT_EQ(held.Error(), "");
    const std::string running = CurrentOwner();
    for (const auto& [owner, state] :
         {std::pair{running, OwnerState::Running}, std::pair{killed, OwnerState::Unknown}}) {
        SCOPED_TRACE(owner);
        EXPECT_EQ(AsNobody([&] {
                      const OwnerJudgement judgement = JudgeOwner(owner, folder.string());
                      const bool named = judgement.why.find("may only be read here") != std::string::npos;
                      return static_cast<int>(judgement.state) | (named ? 8 : 0);
                  }),
                  static_cast<int>(state) | (state == OwnerState::Unknown ? 8 : 0));
    }
    EXPECT_EQ(LockFiles(folder), 2);
}

// In a folder with the sticky bit (a database in /tmp) another user may not
// remove a gone owner's lock file, even one it may write and lock: nothing
// is counted as removed, the file stays, and one warning names it, however
// often the sweep runs.
TEST(ProcessOwnerTest, ALockFileThatMayNotBeRemovedIsNotCountedAndWarnedAboutOnce)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to sweep as another user";
    test::TempDir dir;
    fs::permissions(dir.Path(), fs::perms(01777));
    ASSERT_FALSE(OwnerKilledIn(dir.Path()).empty());
    ASSERT_FALSE(OwnerKilledIn(dir.Path()).empty());
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(dir.Path()))
        files.push_back(entry.path());
    ASSERT_EQ(files.size(), 2u);
    fs::permissions(files[1], fs::perms(0666));  // this one nobody may write and lock
    EXPECT_EQ(AsNobody([&] {
                  test::LogCapture log;
                  int removed = 0;
                  for (int start = 0; start < 3; ++start)
                      removed += RemoveStaleOwnerLocks(dir.Path().string());
                  int warnings = 0;
                  for (const std::string& line : log.Texts(spdlog::level::warn))
                      warnings += line.find(files[1].string()) != std::string::npos &&
                                          line.find("cannot be removed: Operation not permitted") != std::string::npos
                                      ? 1
                                      : 0;
                  return removed * 16 + warnings;
              }),
              1);
    EXPECT_EQ(LockFiles(dir.Path()), 2);
    EXPECT_EQ(RemoveStaleOwnerLocks(dir.Path().string()), 2);
}

TEST(ProcessOwnerTest, TheProcessTokenIsRandomHex)
{
    const std::string token = ProcessToken();
    EXPECT_EQ(token.size(), 16u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
    EXPECT_EQ(ProcessToken(), token);
}

}  // namespace
}  // namespace ov
