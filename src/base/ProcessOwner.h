#pragma once

// The running process as the owner of changes in flight, and the judgement
// whether the owner named by a stored text still runs.
//
// A station holds an exclusive lock on a small file of its own, in a folder
// every station sharing its changes sees, for as long as it runs; its owner
// text names that file. Another station judges the owner by trying the lock
// without waiting: taken means the owner is gone, refused means it runs. A
// station that may only read the file takes no exclusive lock and cannot
// tell a gone owner (read locks do not exclude each other).
// Unlike a process id this holds across PID namespaces, boots and hosts
// sharing a network file system (open-file-description locks are the kind
// NFS passes on to the server; flock is emulated with them there).

#include <string>
#include <utility>

namespace ov {

// A random text drawn once per process, for names that no other process
// anywhere (another PID namespace, another host) picks at the same time.
const std::string& ProcessToken();

// The running process as an owner. While an OwnerLock is held: "lock=<lock
// file name> pid=<pid> host=<host name>". Without one, the older form
// "<pid>:<start ticks> boot=<boot id> pidns=<PID namespace> host=<host
// name>": the start time keeps a recycled process id from passing for the
// same process; the boot id tells a process of an earlier boot; the PID
// namespace and host name tell whose process ids these are.
std::string CurrentOwner();

// A lock file taken by this process: the file is removed, then the lock
// released, when the object ends.
class LockFile {
public:
    LockFile() = default;
    LockFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
    ~LockFile();
    LockFile(LockFile&& other) noexcept;
    LockFile& operator=(LockFile&& other) noexcept;
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;

    bool Held() const { return fd_ >= 0; }
    const std::string& Path() const { return path_; }
    // Removes the file, then releases the lock, at once; the error number
    // of the removal, 0 when the file went (ENOENT when none was held).
    int Remove();

private:
    void Release();

    std::string path_;
    int fd_ = -1;
};

// This process as the owner of its changes in flight while the object
// lives: an exclusive lock on a new file in `folder`, which CurrentOwner()
// names. When the lock cannot be taken, Error() tells why and
// CurrentOwner() keeps the older form. Its end removes the file. One at a
// time in a process.
class OwnerLock {
public:
    explicit OwnerLock(std::string folder);
    ~OwnerLock();
    OwnerLock(const OwnerLock&) = delete;
    OwnerLock& operator=(const OwnerLock&) = delete;

    const std::string& Folder() const { return folder_; }
    const std::string& Error() const { return error_; }

private:
    std::string folder_;
    std::string error_;
    LockFile file_;
};

enum class OwnerState {
    Running,  // the owner runs: its changes are its own
    Gone,     // the owner is known to have ended
    Unknown,  // nothing to judge by: counts as running
};

// The judgement of one stored owner. An owner found gone by its lock keeps
// that lock taken by this object, so that no other station settles the same
// changes at once; its end removes the gone owner's lock file.
struct OwnerJudgement {
    OwnerState state = OwnerState::Unknown;
    std::string why;  // the reason for Unknown
    LockFile lock;
};

// Judges the owner `owner` names, its lock file looked for in
// `lockFolder`. A lock file that is not there counts as gone: only its
// owner's normal end, or a station that took its lock, removes it. One that
// cannot be opened or tried counts as Unknown, and so does a free one this
// process may only read: its read lock would not keep another judge out. The older forms are judged by
// the process as before: "<pid>:<start ticks>" by its process alone; with
// boot, PID namespace and host, only on the same host and PID namespace
// (or as gone after a boot).
OwnerJudgement JudgeOwner(const std::string& owner, const std::string& lockFolder);

// Removes the lock files in `folder` whose owners are gone (their lock can be
// taken), so that they never pile up; answers how many went. A file that
// may not be removed stays, with one warning per file and run.
int RemoveStaleOwnerLocks(const std::string& folder);

}  // namespace ov
