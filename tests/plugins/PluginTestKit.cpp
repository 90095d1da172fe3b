// Helpers of the shipped plug-ins' tests.

#include "plugins/PluginTestKit.h"

#include <elf.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "support/TempDir.h"

// Supports the plug-in tests: it loads the real libraries, collects frames, runs ffmpeg, captures
// standard error, lists symbols and damages clips. Frames enter through the static OnFrame
// callback and reach the waiting test under a mutex and a condition variable. Both ways of running
// ffmpeg start the child with SpawnFfmpeg; RunFfmpeg waits for its exit status, while
// FfmpegProcess holds the pid until Kill. A plug-in that is not loaded, a failed ffmpeg start or a
// missing port throws std::runtime_error.
extern char** environ;

namespace ov::test {

std::string ShippedPluginDir()
{
    return OV_SHIPPED_PLUGIN_DIR;
}

ShippedPlugins::ShippedPlugins()
{
    manager.LoadDir(ShippedPluginDir());
}

// Returns a reference to the table in the manager's entry, not a copy, so this object has to live
// as long as the table is used.
const CamPluginApiV1& ShippedPlugins::Camera(const std::string& type) const
{
    const auto* entry = manager.cameras.Get(type);
    if (entry == nullptr)
        throw std::runtime_error("camera plug-in not loaded: " + type);
    return entry->api;
}

const VReaderPluginApiV1& ShippedPlugins::Reader(const std::string& type) const
{
    const auto* entry = manager.videoReaders.Get(type);
    if (entry == nullptr)
        throw std::runtime_error("video reader not loaded: " + type);
    return entry->api;
}

void FrameSink::OnFrame(void* user, const uint8_t* data, int32_t stride, int32_t width, int32_t height,
                        FrameFormat format)
{
    auto* sink = static_cast<FrameSink*>(user);
    CapturedFrame frame;
    frame.stride = stride;
    frame.width = width;
    frame.height = height;
    frame.format = static_cast<int32_t>(format);
    // The copy is made before the lock is taken, so a large picture does not hold up a test that
    // asks for the count. A null picture or a stride or height of zero or less leaves `bytes`
    // empty, yet the frame still counts.
    if (sink->keepBytes_ && data != nullptr && stride > 0 && height > 0)
        frame.bytes.assign(data, data + static_cast<size_t>(stride) * static_cast<size_t>(height));
    std::lock_guard<std::mutex> lock(sink->mutex_);
    // Count and list change under one lock, so a test woken by WaitFor finds the frames it waited
    // for in Frames().
    ++sink->count_;
    sink->frames_.push_back(std::move(frame));
    sink->arrived_.notify_all();
}

// The condition is tested before sleeping, so frames that came earlier count and a `count` of 0
// returns at once.
bool FrameSink::WaitFor(size_t count, double seconds)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return arrived_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return count_ >= count; });
}

size_t FrameSink::Count() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
}

std::vector<CapturedFrame> FrameSink::Frames() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
}

namespace {

pid_t SpawnFfmpeg(const std::vector<std::string>& args)
{
    std::vector<std::string> all = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
    all.insert(all.end(), args.begin(), args.end());
    // The pointers lead into the strings of `all`, so that list must be complete before the first
    // is taken and stay alive until the spawn returns.
    std::vector<char*> argv;
    for (auto& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error("cannot run the ffmpeg program");
    return pid;
}

}  // namespace

void RunFfmpeg(const std::vector<std::string>& args)
{
    const pid_t pid = SpawnFfmpeg(args);
    int status = 0;
    // A signal may interrupt the wait; without the retry the child would stay unreaped and
    // `status` would keep its 0, which reads as success.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal has no exit code and counts as failed too.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("the ffmpeg program failed");
}

FfmpegProcess::FfmpegProcess(const std::vector<std::string>& args) : pid_(SpawnFfmpeg(args)) {}

FfmpegProcess::~FfmpegProcess()
{
    Kill();
}

// Waiting after SIGKILL reaps the child, so no zombie stays behind. Setting pid_ to -1 turns a
// second call, such as the destructor's after an explicit Kill, into nothing; otherwise it could
// hit another process that got the same pid.
void FfmpegProcess::Kill()
{
    if (pid_ <= 0)
        return;
    kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

void FfmpegProcess::Signal(int signal)
{
    if (pid_ > 0)
        kill(pid_, signal);
}

// Binding with port 0 lets the kernel choose, and getsockname reads the choice back. The socket is
// closed before the return, so the port is not reserved for the caller.
int FreeLoopbackPort()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("no free loopback port");
    close(fd);
    return ntohs(address.sin_port);
}

StderrCapture::StderrCapture()
{
    char name[] = "/tmp/ov_stderr_XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0)
        throw std::runtime_error("cannot capture standard error");
    path_ = name;
    // Text buffered earlier belongs to the old target, so it has to leave before descriptor 2 is
    // switched. Replacing the descriptor itself also catches what loaded libraries write to it.
    fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    dup2(fd, STDERR_FILENO);
    close(fd);
}

StderrCapture::~StderrCapture()
{
    // Flushed while the file is still the target, or the last captured text would come out on the
    // restored standard error.
    fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    unlink(path_.c_str());
}

std::string StderrCapture::Text()
{
    fflush(stderr);
    return ReadFile(path_);
}

// Walks the section headers to each dynamic symbol table. Its sh_link is the index of the matching
// string table, and a symbol's st_name is an offset into that table. The structures are the 64-bit
// ones.
std::vector<std::string> ExportedSymbols(const std::filesystem::path& library)
{
    const std::string image = ReadFile(library);
    if (image.size() < sizeof(Elf64_Ehdr))
        throw std::runtime_error("not an ELF file: " + library.string());
    const char* base = image.data();
    Elf64_Ehdr header;
    std::memcpy(&header, base, sizeof header);
    auto section = [&](size_t i) {
        // Copied out with memcpy because an offset in the file image need not be aligned for the
        // structure.
        Elf64_Shdr s;
        std::memcpy(&s, base + header.e_shoff + i * header.e_shentsize, sizeof s);
        return s;
    };
    std::vector<std::string> names;
    for (size_t i = 0; i < header.e_shnum; ++i) {
        const Elf64_Shdr symbols = section(i);
        if (symbols.sh_type != SHT_DYNSYM)
            continue;
        const Elf64_Shdr strings = section(symbols.sh_link);
        for (size_t k = 0; k < symbols.sh_size / sizeof(Elf64_Sym); ++k) {
            Elf64_Sym symbol;
            std::memcpy(&symbol, base + symbols.sh_offset + k * sizeof(Elf64_Sym), sizeof symbol);
            const int binding = ELF64_ST_BIND(symbol.st_info);
            // Undefined entries are imports, and local ones cannot be bound from other libraries;
            // neither is an export.
            if (symbol.st_shndx == SHN_UNDEF || (binding != STB_GLOBAL && binding != STB_WEAK))
                continue;
            names.emplace_back(base + strings.sh_offset + symbol.st_name);
        }
    }
    return names;
}

std::vector<std::pair<std::string, std::string>> BrokenCopies(const std::string& clip)
{
    std::vector<std::pair<std::string, std::string>> files = {{"empty.mp4", ""}, {"text.mp4", "not a video\n"}};
    // A clip of 10000 bytes is cut to 16, 2000, 5000, 7500 and 9900 bytes.
    for (size_t cut : {size_t(16), clip.size() / 5, clip.size() / 2, clip.size() * 3 / 4, clip.size() - 100})
        files.emplace_back("cut" + std::to_string(cut) + ".mp4", clip.substr(0, std::min(cut, clip.size())));
    for (int seed = 1; seed <= 6; ++seed) {
        std::string damaged = clip;
        // Start, step and change depend on the seed alone, so every run damages the same bytes.
        // Seed 1 adds 37 to bytes 40, 108, 176 and so on; seed 2 adds 74 to bytes 80, 209, 338 and
        // so on.
        for (size_t k = 40 * seed; k < damaged.size(); k += 61 * seed + 7)
            damaged[k] = static_cast<char>(damaged[k] + 37 * seed);
        files.emplace_back("damaged" + std::to_string(seed) + ".mp4", damaged);
    }
    return files;
}

double NowSeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int OpensLeftWithoutReason(const CamPluginApiV1& cam, const char* device, int rounds)
{
    CamPluginCtx* ctx = nullptr;
    if (cam.create(&ctx) != PluginStatus::Ok)
        throw std::runtime_error("camera plug-in create failed");
    std::atomic<bool> opening{true};
    // Calls stop without a pause, so it can fall at any point of an open, also between two rounds.
    std::thread stopper([&] {
        while (opening.load())
            cam.stop(ctx);
    });
    int withoutReason = 0;
    for (int round = 0; round < rounds; ++round) {
        const PluginStatus status = cam.open(ctx, device, 0, 0, 0, "{}");
        const char* error = cam.get_last_error(ctx);
        if (status == PluginStatus::Ok || error == nullptr || *error == '\0')
            ++withoutReason;
    }
    opening = false;
    // Joined before destroy, so that no stop reaches a destroyed context.
    stopper.join();
    cam.destroy(ctx);
    return withoutReason;
}

}  // namespace ov::test
