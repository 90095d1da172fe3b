#include "base/ProcessOwner.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace ov {
namespace {

namespace fs = std::filesystem;

// How the names of owner lock files begin.
constexpr std::string_view kLockPrefix = ".orvanta-owner-";
// How an owner text of the lock form begins.
constexpr std::string_view kLockTag = "lock=";

// The start time of process `pid` in clock ticks after boot (field 22 of its
// stat file), or empty when it does not run.
std::string ProcessStart(long pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat))
        return {};
    // The command name (field 2) is in parentheses and may hold anything.
    const auto close = stat.rfind(')');
    if (close == std::string::npos)
        return {};
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    for (int n = 3; n <= 22 && fields >> field; ++n) {
        if (n == 22)
            return field;
    }
    return {};
}

std::string FirstLine(const char* path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// Where this process runs: boot, PID namespace and host; a part that cannot
// be read is empty.
struct Place {
    std::string boot;
    std::string pidns;
    std::string host;
};

Place CurrentPlace()
{
    Place place;
    place.boot = FirstLine("/proc/sys/kernel/random/boot_id");
    std::array<char, 64> link{};
    const ssize_t n = readlink("/proc/self/ns/pid", link.data(), link.size() - 1);
    if (n > 0)
        place.pidns.assign(link.data(), static_cast<size_t>(n));
    std::array<char, 256> host{};
    if (gethostname(host.data(), host.size() - 1) == 0)
        place.host = host.data();
    return place;
}

const Place& Here()
{
    static const Place place = CurrentPlace();
    return place;
}

// The value of ` key=` in `owner`, up to the next blank; the host name, the
// last, takes the rest of the text.
std::string Field(const std::string& owner, const std::string& key)
{
    const std::string tag = " " + key + "=";
    const auto at = owner.find(tag);
    if (at == std::string::npos)
        return {};
    const auto begin = at + tag.size();
    if (key == "host")
        return owner.substr(begin);
    return owner.substr(begin, owner.find(' ', begin) - begin);
}

OwnerJudgement Judged(OwnerState state)
{
    OwnerJudgement judgement;
    judgement.state = state;
    return judgement;
}

OwnerJudgement Unknown(std::string reason)
{
    OwnerJudgement judgement;
    judgement.why = std::move(reason);
    return judgement;
}

// 16 random hexadecimal digits. Without the kernel's random source, the
// clock, the process id and the standard library's device are mixed.
std::string RandomHex()
{
    uint64_t value = 0;
    if (getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) {
        std::seed_seq seed{static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()),
                           static_cast<uint64_t>(getpid()), static_cast<uint64_t>(std::random_device{}())};
        std::mt19937_64 random(seed);
        value = random();
    }
    return fmt::format("{:016x}", value);
}

// The name of this process's lock file while it holds one; empty otherwise.
std::mutex g_lock_mutex;
std::string g_lock_name;

std::string OlderFormOwner()
{
    static const std::string owner = fmt::format("{}:{} boot={} pidns={} host={}", static_cast<long>(getpid()),
                                                 ProcessStart(getpid()), Here().boot, Here().pidns, Here().host);
    return owner;
}

// Tries a whole-file lock of `type` on `fd` without waiting: 0 when taken,
// else the errno (EAGAIN or EACCES: another holds it).
int TryLock(int fd, short type)
{
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    // Open-file-description locks: owned by this opening of the file, not
    // by the process, so they conflict within one process too, and closing
    // another descriptor of the file does not drop them.
    return fcntl(fd, F_OFD_SETLK, &lock) == 0 ? 0 : errno;
}

bool Refused(int error)
{
    return error == EAGAIN || error == EACCES;
}

// True when `path` still names the file open at `fd`.
bool StillNamed(int fd, const std::string& path)
{
    struct stat open {};
    struct stat named {};
    return fstat(fd, &open) == 0 && stat(path.c_str(), &named) == 0 && open.st_dev == named.st_dev &&
           open.st_ino == named.st_ino;
}

// Opens the lock file at `path` to try its lock: for writing, with the
// exclusive lock; for reading, with a shared one, where this process may not
// write it (another station's user). -1 with errno when it cannot be opened.
int OpenToTry(const std::string& path, short& type)
{
    type = F_WRLCK;
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS)) {
        type = F_RDLCK;
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    }
    return fd;
}

// The lock file named in an owner text of the lock form; empty when the name
// is not one this program gives.
std::string LockName(const std::string& owner)
{
    const std::string name = owner.substr(kLockTag.size(), owner.find(' ') - kLockTag.size());
    const bool ours = name.compare(0, kLockPrefix.size(), kLockPrefix) == 0 && name.size() > kLockPrefix.size() &&
                      name.find('/') == std::string::npos;
    return ours ? name : std::string();
}

OwnerJudgement JudgeByLock(const std::string& owner, const std::string& lockFolder)
{
    const std::string name = LockName(owner);
    if (name.empty())
        return Unknown("not an owner this station writes");
    const std::string path = (fs::path(lockFolder) / name).string();
    short type = F_WRLCK;
    const int fd = OpenToTry(path, type);
    if (fd < 0) {
        // Only the owner's normal end, or a station that took its lock,
        // removes the file.
        if (errno == ENOENT)
            return Judged(OwnerState::Gone);
        return Unknown(fmt::format("its lock file '{}' cannot be opened: {}", path, std::strerror(errno)));
    }
    const int error = TryLock(fd, type);
    if (error == 0 && type == F_WRLCK) {
        OwnerJudgement judgement = Judged(OwnerState::Gone);
        judgement.lock = LockFile(path, fd);
        return judgement;
    }
    close(fd);
    if (Refused(error))
        return Judged(OwnerState::Running);
    if (error == 0) {
        // Read locks do not exclude each other: two stations holding one
        // would both settle the gone owner's changes at once.
        return Unknown(
            fmt::format("its lock file '{}' may only be read here, and a read lock does not keep "
                        "another station out",
                        path));
    }
    return Unknown(fmt::format("its lock file '{}' cannot be tried: {}", path, std::strerror(error)));
}

// The judgement of the older forms, by the process id.
OwnerJudgement JudgeByProcess(const std::string& owner)
{
    const std::string process = owner.substr(0, owner.find(' '));
    const auto colon = process.find(':');
    char* end = nullptr;
    const long pid = std::strtol(process.c_str(), &end, 10);
    const std::string start = colon == std::string::npos ? std::string() : process.substr(colon + 1);
    if (colon == std::string::npos || end != process.c_str() + colon || pid <= 0 || start.empty())
        return Unknown("not an owner this station writes");
    if (process.size() < owner.size()) {
        const Place theirs{Field(owner, "boot"), Field(owner, "pidns"), Field(owner, "host")};
        const Place& ours = Here();
        if (ours.boot.empty() || ours.pidns.empty() || ours.host.empty())
            return Unknown("this station cannot read its own boot id, PID namespace or host name");
        if (theirs.host != ours.host || theirs.pidns != ours.pidns)
            return Unknown("another host or PID namespace");
        if (theirs.boot != ours.boot)
            return Judged(OwnerState::Gone);  // the same host, booted since
    }
    // The older form, "<pid>:<start ticks>", is judged as it always was: by
    // the process alone.
    return Judged(ProcessStart(pid) == start ? OwnerState::Running : OwnerState::Gone);
}

// Warns once per file and run that the lock file at `path` of an owner gone
// cannot be removed (a folder with the sticky bit, such as /tmp, where only
// the file's owner may), so that it is not reported at every start.
void WarnLockFileKept(const std::string& path, int failure)
{
    static std::mutex mutex;
    static std::set<std::string> warned;
    std::lock_guard guard(mutex);
    if (warned.insert(path).second)
        spdlog::warn("The lock file '{}' of a station gone cannot be removed: {}", path, std::strerror(failure));
}

}  // namespace

const std::string& ProcessToken()
{
    static const std::string token = RandomHex();
    return token;
}

std::string CurrentOwner()
{
    std::lock_guard guard(g_lock_mutex);
    if (g_lock_name.empty())
        return OlderFormOwner();
    return fmt::format("{}{} pid={} host={}", kLockTag, g_lock_name, static_cast<long>(getpid()), Here().host);
}

LockFile::~LockFile()
{
    Release();
}

LockFile::LockFile(LockFile&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_)
{
    other.fd_ = -1;
}

LockFile& LockFile::operator=(LockFile&& other) noexcept
{
    if (this != &other) {
        Release();
        path_ = std::move(other.path_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

void LockFile::Release()
{
    (void)Remove();
}

int LockFile::Remove()
{
    if (fd_ < 0)
        return ENOENT;
    // The file goes while the lock is still held, so that nobody takes the
    // lock of a file about to vanish; another station that opened it before
    // finds it gone or its lock free, both meaning its owner ended.
    const int failure = unlink(path_.c_str()) == 0 ? 0 : errno;
    close(fd_);
    fd_ = -1;
    return failure;
}

OwnerLock::OwnerLock(std::string folder) : folder_(std::move(folder))
{
    for (int attempt = 0; attempt < 8; ++attempt) {
        const std::string path = (fs::path(folder_) / (std::string(kLockPrefix) + RandomHex())).string();
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            error_ = fmt::format("cannot create the lock file '{}': {}", path, std::strerror(errno));
            return;
        }
        const int error = TryLock(fd, F_WRLCK);
        // A station sweeping stale lock files may take the lock of the new
        // file before this process does, and then removes it: a new name.
        if (error == 0 && StillNamed(fd, path)) {
            file_ = LockFile(path, fd);
            std::lock_guard guard(g_lock_mutex);
            g_lock_name = fs::path(path).filename().string();
            return;
        }
        close(fd);
        if (error != 0 && !Refused(error)) {
            unlink(path.c_str());
            error_ = fmt::format("cannot lock '{}': {}", path, std::strerror(error));
            return;
        }
    }
    error_ = fmt::format("cannot keep a lock file in '{}': others took each new one", folder_);
}

OwnerLock::~OwnerLock()
{
    if (!file_.Held())
        return;
    std::lock_guard guard(g_lock_mutex);
    g_lock_name.clear();
}

OwnerJudgement JudgeOwner(const std::string& owner, const std::string& lockFolder)
{
    if (owner.compare(0, kLockTag.size(), kLockTag) == 0)
        return JudgeByLock(owner, lockFolder);
    return JudgeByProcess(owner);
}

int RemoveStaleOwnerLocks(const std::string& folder)
{
    int removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.compare(0, kLockPrefix.size(), kLockPrefix) != 0)
            continue;
        OwnerJudgement judgement = JudgeByLock(std::string(kLockTag) + name, folder);
        if (!judgement.lock.Held())
            continue;
        const int failure = judgement.lock.Remove();
        if (failure == 0)
            ++removed;
        else if (failure != ENOENT)
            WarnLockFileKept(it->path().string(), failure);
    }
    return removed;
}

}  // namespace ov
