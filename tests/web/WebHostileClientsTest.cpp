// The station under hostile and idle web clients: a camera plays a clip
// with scripted meteors and event processing saves them, while a request
// asks for a thousand ranges of a large page, another process opens 400
// connections that never send a byte, 20 clients send their requests a
// byte at a time, and the process has only 256 descriptors. Every meteor is
// still saved, memory stays bounded and the state route answers at once
// throughout.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "WebTestKit.h"
#include "events/Detect.h"
#include "events/DetectContext.h"
#include "events/VideoExporter.h"
#include "support/Polling.h"
#include "support/SkyVideo.h"
#include "support/SyntheticSky.h"
#include "simd/SimdBase64.h"
#include "simd/SimdLib.h"

#if defined(__SANITIZE_ADDRESS__)
// Freed memory waits in the address checker's quarantine, 256 MB by
// default, and would count as resident: keep it small so that the bound
// below measures the station.
extern "C" const char* __asan_default_options()
{
    return "quarantine_size_mb=16";
}
#endif

namespace ov::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFps = 25;
constexpr rlim_t kStationFileLimit = 256;
constexpr int kIdleClients = 400;
constexpr int kSlowClients = 20;
constexpr int kRanges = 1000;
// Peak resident growth allowed while the clients do their worst; one full
// copy of the large page per range would be well over 400 MB.
constexpr long kResidentGrowthBoundKb = 150 * 1024;

struct ScriptedMeteor {
    SkyPoint begin, end;
};

// A 320x180 sky with three meteors, 2.5 s apart so that each is finished
// and saved on its own.
struct MeteorClip {
    fs::path file;
    std::vector<ScriptedMeteor> meteors;
};

const MeteorClip& Clip()
{
    static const TempDir dir;
    static const MeteorClip clip = [] {
        SkyOptions options;
        options.width = 320;
        options.height = 180;
        options.seed = 7;
        options.starCount = 20;
        options.fps = kFps;
        SyntheticSky sky(options);
        const struct {
            SkyPoint start, direction;
            double time;
        } scripts[] = {{{60, 45}, {1, 0.6}, 1.0}, {{250, 40}, {-1, 0.5}, 3.5}, {{70, 140}, {1, -0.3}, 6.0}};
        MeteorClip c;
        for (const auto& s : scripts) {
            MeteorScript m;
            m.start = s.start;
            m.direction = s.direction;
            m.speed = 250;
            m.length = 15;
            m.brightness = 200;
            m.duration = 0.5;
            m.startTime = s.time;
            const Mover& mover = sky.MoverAt(sky.AddMeteor(m));
            c.meteors.push_back({mover.BeginPoint(), mover.EndPoint()});
        }
        c.file = dir / "meteors.mp4";
        WriteSkyVideo(sky, c.file, static_cast<int64_t>(7.5 * kFps));
        return c;
    }();
    return clip;
}

bool OnPath(const MeteorRecord& e, const ScriptedMeteor& m)
{
    auto distance = [&](double x, double y) {
        const double dx = m.end.x - m.begin.x, dy = m.end.y - m.begin.y;
        const double t = std::clamp(((x - m.begin.x) * dx + (y - m.begin.y) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
        return std::hypot(x - (m.begin.x + t * dx), y - (m.begin.y + t * dy));
    };
    return distance(e.beginX, e.beginY) <= 20 && distance(e.endX, e.endY) <= 20;
}

// The Content-Length of a reply's head; 0 without one.
size_t ContentLength(const std::string& head)
{
    const std::string key = "Content-Length: ";
    const size_t at = head.find(key);
    return at == std::string::npos ? 0 : std::stoull(head.substr(at + key.size()));
}

// A value of /proc/self/status in kB ("VmRSS", "VmHWM").
long StatusKb(const std::string& key)
{
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(key + ":", 0) == 0)
            return std::stol(line.substr(key.size() + 1));
    }
    return -1;
}

// The process's open-file soft limit, lowered for the object's life.
class LoweredFileLimit {
public:
    explicit LoweredFileLimit(rlim_t soft)
    {
        getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = std::min(soft, saved_.rlim_cur);
        setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~LoweredFileLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }

private:
    rlimit saved_{};
};

// A process of its own (so that its descriptors do not count against the
// station's) that, once told the port, opens connections that never send a
// byte and holds them until told to go.
class IdleClientProcess {
public:
    explicit IdleClientProcess(int count)
    {
        if (pipe(toChild_) != 0 || pipe(fromChild_) != 0)
            return;
        // Forked before the station has any thread or socket.
        pid_ = fork();
        if (pid_ == 0)
            RunChild(count);
        close(toChild_[0]);
        close(fromChild_[1]);
    }

    ~IdleClientProcess()
    {
        Release();
        close(fromChild_[0]);
    }

    // Opens the connections; answers how many connects were started.
    int Connect(int port)
    {
        if (write(toChild_[1], &port, sizeof port) != sizeof port)
            return 0;
        int opened = 0;
        return read(fromChild_[0], &opened, sizeof opened) == sizeof opened ? opened : 0;
    }

    void Release()
    {
        if (pid_ <= 0)
            return;
        close(toChild_[1]);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    // Only system calls here: the child never returns into the test.
    [[noreturn]] void RunChild(int count)
    {
        close(toChild_[1]);
        close(fromChild_[0]);
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
        int port = 0;
        if (read(toChild_[0], &port, sizeof port) != sizeof port)
            _exit(1);
        const sockaddr_in addr = LoopbackAddress(port);
        int opened = 0;
        for (int i = 0; i < count; ++i) {
            // One after the other, as fast as the server accepts them; a
            // full accept queue delays each by at most 20 ms.
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            if (fd < 0)
                continue;
            if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
                ++opened;
            } else if (errno == EINPROGRESS) {
                pollfd p{fd, POLLOUT, 0};
                poll(&p, 1, 20);
                ++opened;
            }
        }
        if (write(fromChild_[1], &opened, sizeof opened) != sizeof opened)
            _exit(1);
        char byte;
        while (read(toChild_[0], &byte, 1) > 0) {
        }
        _exit(0);
    }

    int toChild_[2] = {-1, -1};
    int fromChild_[2] = {-1, -1};
    pid_t pid_ = -1;
};

// Asks for the state every 100 ms on a new connection until stopped; keeps
// the slowest answer and the failures, and counts the times the process
// had no descriptor left.
class StateProbe {
public:
    explicit StateProbe(int port)
        : thread_([this, port] {
              while (!stop_) {
                  httplib::Client client("127.0.0.1", port);
                  client.set_connection_timeout(5, 0);
                  client.set_read_timeout(5, 0);
                  const auto start = Clock::now();
                  const auto res = client.Get("/state");
                  const auto took = Clock::now() - start;
                  slowest_ = std::max(slowest_.load(), took);
                  ++requests_;
                  if (!res || res->status != 200)
                      ++failures_;
                  const int fd = dup(STDIN_FILENO);
                  if (fd < 0)
                      ++starved_;
                  else
                      close(fd);
                  std::this_thread::sleep_for(std::chrono::milliseconds(100));
              }
          })
    {
    }
    ~StateProbe() { Stop(); }
    void Stop()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }

    std::atomic<Clock::duration> slowest_{Clock::duration::zero()};
    std::atomic<int> requests_{0};
    std::atomic<int> failures_{0};
    std::atomic<int> starved_{0};

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Clients that send a request a byte every 100 ms, never finishing it.
class SlowClients {
public:
    SlowClients(int port, int count)
    {
        for (int i = 0; i < count; ++i)
            clients_.emplace_back(port);
        thread_ = std::thread([this] {
            const std::string head = "GET /state HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(1000, 'a');
            for (size_t i = 0; i < head.size() && !stop_; ++i) {
                for (auto& c : clients_)
                    c.Send(head.substr(i, 1));
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    }
    ~SlowClients()
    {
        stop_ = true;
        thread_.join();
    }

private:
    std::vector<RawConnection> clients_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// `size` zero bytes, Brotli-compressed: a few hundred bytes.
std::string BrotliOfZeros(size_t size)
{
    BrotliEncoderState* encoder = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
    BrotliEncoderSetParameter(encoder, BROTLI_PARAM_QUALITY, 5);
    const std::string zeros(1 << 20, '\0');
    std::string out;
    for (size_t left = size;;) {
        const size_t n = std::min(left, zeros.size());
        left -= n;
        size_t inLeft = n;
        const uint8_t* in = reinterpret_cast<const uint8_t*>(zeros.data());
        const BrotliEncoderOperation op = left == 0 ? BROTLI_OPERATION_FINISH : BROTLI_OPERATION_PROCESS;
        do {
            uint8_t buf[65536];
            size_t outLeft = sizeof buf;
            uint8_t* next = buf;
            BrotliEncoderCompressStream(encoder, op, &inLeft, &in, &outLeft, &next, nullptr);
            out.append(reinterpret_cast<const char*>(buf), sizeof buf - outLeft);
        } while (inLeft > 0 || BrotliEncoderHasMoreOutput(encoder) ||
                 (op == BROTLI_OPERATION_FINISH && !BrotliEncoderIsFinished(encoder)));
        if (left == 0) {
            break;
        }
    }
    BrotliEncoderDestroyInstance(encoder);
    return out;
}

// Sends `request` on a new connection and reads, dropping it, all that comes
// until the server closes the connection or 30 s pass; answers the status of
// the reply. The reply is not kept: memory measured is the server's.
int SendAndDrain(int port, const std::string& request, size_t& replyBytes)
{
    RawConnection client(port);
    if (!client.Send(request)) {
        return 0;
    }
    const std::string head = client.ReceiveUntil("\r\n\r\n", 30);
    replyBytes = head.size();
    const auto end = Clock::now() + std::chrono::seconds(30);
    for (long n = 0; n >= 0 && Clock::now() < end;) {
        n = client.ReadSome(1 << 16);
        replyBytes += static_cast<size_t>(std::max(n, 0L));
        if (n == 0) {
            client.ClosedByServer(0.1);
        }
    }
    return head.rfind("HTTP/1.1 ", 0) == 0 && head.size() >= 12 ? std::stoi(head.substr(9, 3)) : 0;
}

// Fields hidden behind a bare LF, which the library would take for fields of
// their own: a Content-Encoding whose 256 MiB body it would inflate, and a
// Range of 200 parts of a 1 MiB file whose reply it would build whole. Both
// are refused before anything reads them, and memory stays where it was.
class HiddenFieldsTest : public WebFixture, public ::testing::Test {
protected:
    void SetUp() override
    {
        WriteFile(fs::path(webRoot) / "big.bin", std::string(1 << 20, 'b'));
        StartServer();
        ASSERT_GT(port, 0);
    }
    LogCapture quiet;
};

TEST_F(HiddenFieldsTest, HiddenCodingOrRangeIsRefusedAndCostsNoMemory)
{
    const std::string bomb = BrotliOfZeros(size_t{256} << 20);
    ASSERT_LT(bomb.size(), 16u * 1024);
    std::string ranges = "bytes=0-";
    for (int i = 1; i < 200; ++i)
        ranges += ",0-";
    const struct {
        const char* name;
        std::string request;
    } cases[] = {
        {"Content-Encoding", "POST /cam/0/exp/1 HTTP/1.1\r\nHost: x\r\nX: a\nContent-Encoding: br\r\nContent-Length: " +
                                 std::to_string(bomb.size()) + "\r\nConnection: close\r\n\r\n" + bomb},
        {"Range", "GET /big.bin HTTP/1.1\r\nHost: x\r\nX: a\nRange: " + ranges + "\r\nConnection: close\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The peak is reset to what is resident now.
        std::ofstream("/proc/self/clear_refs") << "5";
        const long baselineKb = StatusKb("VmRSS");
        size_t replyBytes = 0;
        EXPECT_EQ(SendAndDrain(port, c.request, replyBytes), 400);
        EXPECT_LT(replyBytes, 64u * 1024);
        const long peakKb = StatusKb("VmHWM");
        EXPECT_LT(peakKb - baselineKb, 64 * 1024) << "baseline " << baselineKb << " kB, peak " << peakKb;
    }
    EXPECT_EQ(Client().Get("/state")->status, 200);
}

// FNV-1a over a stream of bytes: a reply checked whole without being kept.
class StreamHash {
public:
    void Add(std::string_view bytes)
    {
        for (const char c : bytes) {
            hash_ = (hash_ ^ static_cast<uint8_t>(c)) * 1099511628211ull;
        }
        size_ += bytes.size();
    }
    uint64_t Hash() const { return hash_; }
    size_t Size() const { return size_; }

private:
    uint64_t hash_ = 14695981039346656037ull;
    size_t size_ = 0;
};

// What one reader of a reply got: its status, and its body's size and hash.
struct ReplySeen {
    int status = 0;
    StreamHash body;
};

// Sends `request` (which asks the server to close) on a new connection and
// hashes the reply's body as it arrives, until the server closes.
ReplySeen ReadAndHash(int port, const std::string& request)
{
    ReplySeen seen;
    RawConnection client(port);
    if (!client.Send(request)) {
        return seen;
    }
    std::string head = client.ReceiveUntil("\r\n\r\n", 120);
    const size_t headEnd = head.find("\r\n\r\n");
    if (headEnd == std::string::npos || head.rfind("HTTP/1.1 ", 0) != 0) {
        return seen;
    }
    seen.status = std::stoi(head.substr(9, 3));
    seen.body.Add(std::string_view(head).substr(headEnd + 4));
    char buf[1 << 16];
    for (;;) {
        pollfd p{client.Fd(), POLLIN, 0};
        if (poll(&p, 1, 120000) <= 0) {
            break;  // nothing for two minutes
        }
        const ssize_t n = recv(client.Fd(), buf, sizeof buf, 0);
        if (n <= 0) {
            break;
        }
        seen.body.Add(std::string_view(buf, static_cast<size_t>(n)));
    }
    return seen;
}

// `readers` clients send `request` at once; what each got, once all are done.
std::vector<ReplySeen> ReadTogether(int port, const std::string& request, int readers)
{
    std::vector<ReplySeen> seen(static_cast<size_t>(readers));
    std::vector<std::thread> threads;
    for (int i = 0; i < readers; ++i)
        threads.emplace_back([&, i] { seen[static_cast<size_t>(i)] = ReadAndHash(port, request); });
    for (auto& t : threads)
        t.join();
    return seen;
}

// Every reader got a 200 and the whole of `expected`.
void ExpectEachGotItWhole(const std::vector<ReplySeen>& seen, const StreamHash& expected)
{
    for (size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE("reader " + std::to_string(i));
        EXPECT_EQ(seen[i].status, 200);
        EXPECT_EQ(seen[i].body.Size(), expected.Size());
        EXPECT_EQ(seen[i].body.Hash(), expected.Hash());
    }
}

// Eight readers of an event with a 60 MB clip at once, while twenty clients
// read the page and the state is asked: every reader gets the whole reply,
// the others are answered, and the station's memory grows by far less than
// a copy of the reply per reader.
class LargeClipTest : public WebFixture, public ::testing::Test {
protected:
    void SetUp() override
    {
        std::mt19937 random(11);
        std::string image(200 * 1024, '\0'), clip(60 << 20, '\0');
        for (auto* bytes : {&image, &clip}) {
            for (auto& b : *bytes)
                b = static_cast<char>(random());
        }
        fs::create_directories(dir / "ev");
        WriteFile(dir / "ev" / "big.png", image);
        WriteFile(dir / "ev" / "big.mp4", clip);
        MeteorRecord m;
        m.eventTime = 1000;
        m.picture = (dir / "ev" / "big.png").string();
        m.video = (dir / "ev" / "big.mp4").string();
        id = static_cast<int32_t>(db.Storage().Insert(m));
        // The reply the route has always given, as the JSON library writes it.
        expected.Add(nlohmann::json{{"full", "data:image/png;base64," + Simd::Base64Encode(image)},
                                    {"video", "data:video/mp4;base64," + Simd::Base64Encode(clip)}}
                         .dump());
        StartServer();
        ASSERT_GT(port, 0);
    }

    LogCapture quiet;
    int32_t id = 0;
    StreamHash expected;
};

TEST_F(LargeClipTest, EightReadersOfALargeClipGetItWholeInBoundedMemory)
{
    constexpr int kReaders = 8;
    constexpr int kPageReaders = 20;
    constexpr long kGrowthBoundKb = 512 * 1024;
    std::ofstream("/proc/self/clear_refs") << "5";
    const long baselineKb = StatusKb("VmRSS");
    StateProbe probe(port);
    std::atomic<bool> readersDone{false};
    std::atomic<int> pageReplies{0}, pageFailures{0};
    std::vector<std::thread> pageReaders;
    for (int i = 0; i < kPageReaders; ++i) {
        pageReaders.emplace_back([&] {
            httplib::Client client = Client();
            while (!readersDone) {
                for (const char* path : {"/", "/meteor/1/10/0/2000"}) {
                    const auto res = client.Get(path);
                    ++pageReplies;
                    if (!res || res->status != 200)
                        ++pageFailures;
                }
            }
        });
    }
    const std::string request =
        "GET /meteor/full/" + std::to_string(id) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    const std::vector<ReplySeen> seen = ReadTogether(port, request, kReaders);
    readersDone = true;
    for (auto& t : pageReaders)
        t.join();
    probe.Stop();
    const long peakKb = StatusKb("VmHWM");

    ExpectEachGotItWhole(seen, expected);
    EXPECT_GT(pageReplies.load(), 0);
    EXPECT_EQ(pageFailures.load(), 0);
    EXPECT_GT(probe.requests_.load(), 0);
    EXPECT_EQ(probe.failures_.load(), 0);
    EXPECT_LT(peakKb - baselineKb, kGrowthBoundKb) << "baseline " << baselineKb << " kB, peak " << peakKb;
    std::cout << "resident " << baselineKb / 1024 << " MB, peak " << peakKb / 1024 << " MB\n";
}

// A client that takes a large reply as fast as the server makes it does
// not keep the server from the others: the state, asked for once that
// reply is under way, is answered long before the reply is done.
TEST_F(LargeClipTest, AFastReaderOfALargeReplyHoldsUpNoOtherRequest)
{
    RawConnection reader(port);
    ASSERT_TRUE(reader.Send("GET /meteor/full/" + std::to_string(id) +
                            " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    std::atomic<size_t> received{0};
    std::atomic<bool> done{false};
    std::thread fast([&] {
        std::vector<char> buf(1 << 20);
        for (;;) {
            const ssize_t n = recv(reader.Fd(), buf.data(), buf.size(), 0);
            if (n <= 0)
                break;
            received += static_cast<size_t>(n);
        }
        done = true;
    });
    ASSERT_TRUE(WaitFor([&] { return received.load() > (size_t{1} << 20) || done; }, 30));
    const auto state = Client().Get("/state");
    const size_t receivedAtState = received;
    fast.join();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->status, 200);
    EXPECT_GT(received.load(), expected.Size());
    EXPECT_LT(receivedAtState, expected.Size() / 2)
        << "the state was answered after " << receivedAtState << " bytes of " << received.load();
}

// A thousand events saved before thumbnails existed: the event list gives
// each one's picture file, so one page of them is a reply of tens of
// megabytes.
class LargeListTest : public WebFixture, public ::testing::Test {
protected:
    static constexpr int kRows = 1000;

    void SetUp() override
    {
        // A few noise pictures (which do not compress) of about 16 KB,
        // written under a name of each event's own.
        constexpr size_t kSide = 72;
        std::mt19937 random(5);
        std::vector<std::string> pictures;
        for (int i = 0; i < 4; ++i) {
            std::vector<uint8_t> bgr(kSide * kSide * 3);
            for (auto& b : bgr)
                b = static_cast<uint8_t>(random());
            size_t size = 0;
            uint8_t* png = SimdImageSaveToMemory(bgr.data(), kSide * 3, kSide, kSide, SimdPixelFormatBgr24,
                                                 SimdImageFilePng, 80, &size);
            ASSERT_NE(png, nullptr);
            pictures.emplace_back(reinterpret_cast<const char*>(png), size);
            SimdFree(png);
        }
        fs::create_directories(dir / "ev");
        std::vector<MeteorRecord> rows(kRows);
        for (int i = 0; i < kRows; ++i) {
            MeteorRecord& m = rows[static_cast<size_t>(i)];
            m.eventTime = 1000 + i;
            m.picture = (dir / "ev" / (std::to_string(i) + ".png")).string();
            m.showerCode = i % 2 ? "PER" : "SPO";
            WriteFile(m.picture, pictures[static_cast<size_t>(i) % pictures.size()]);
        }
        db.Storage().RunTransaction([&] {
            for (auto& m : rows)
                m.id = static_cast<int32_t>(db.Storage().Insert(m));
            return true;
        });
        // The reply the route has always given, as the JSON library writes
        // it, a row at a time.
        expected.Add(R"({"meteors":[)");
        for (int i = 0; i < kRows; ++i) {
            const MeteorRecord& m = rows[static_cast<size_t>(i)];
            const std::string& picture = pictures[static_cast<size_t>(i) % pictures.size()];
            const nlohmann::json row{{"id", m.id},
                                     {"image", "data:image/png;base64," + Simd::Base64Encode(picture)},
                                     {"time", m.eventTime},
                                     {"type", m.type},
                                     {"group", m.group},
                                     {"duration", m.duration},
                                     {"magnitude", m.magnitude},
                                     {"speed", m.speed},
                                     {"pixelSpeed", m.pixelSpeed},
                                     {"cam", m.camid},
                                     {"showerState", m.showerState},
                                     {"showerCode", m.showerCode},
                                     {"showerIauNo", m.showerIauNo},
                                     {"showerScore", m.showerScore},
                                     {"showerSol", m.showerSol},
                                     {"showerRadiantSep", m.showerRadiantSep},
                                     {"showerRadiantRa", m.showerRadiantRa},
                                     {"showerRadiantDec", m.showerRadiantDec}};
            expected.Add((i > 0 ? "," : "") + row.dump());
        }
        expected.Add(R"(],"total":)" + std::to_string(kRows) + "}");
        StartServer();
        ASSERT_GT(port, 0);
    }

    LogCapture quiet;
    StreamHash expected;
};

// Eight clients ask for the whole list at once: each gets it whole, the
// state is answered meanwhile, and the station's memory grows by far less
// than a copy of the reply per client.
TEST_F(LargeListTest, EightReadersOfAThousandEventsGetTheListWholeInBoundedMemory)
{
    constexpr int kReaders = 8;
    constexpr long kGrowthBoundKb = 256 * 1024;
    ASSERT_GT(expected.Size(), size_t{20} << 20);
    std::ofstream("/proc/self/clear_refs") << "5";
    const long baselineKb = StatusKb("VmRSS");
    StateProbe probe(port);
    const std::string request = "GET /meteor/1/" + std::to_string(kRows) + "/0/" + std::to_string(1000 + kRows) +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    const std::vector<ReplySeen> seen = ReadTogether(port, request, kReaders);
    probe.Stop();
    const long peakKb = StatusKb("VmHWM");

    ExpectEachGotItWhole(seen, expected);
    EXPECT_GT(probe.requests_.load(), 0);
    EXPECT_EQ(probe.failures_.load(), 0);
    EXPECT_LT(peakKb - baselineKb, kGrowthBoundKb) << "baseline " << baselineKb << " kB, peak " << peakKb;
    std::cout << "resident " << baselineKb / 1024 << " MB, peak " << peakKb / 1024 << " MB; slowest state "
              << std::chrono::duration_cast<std::chrono::milliseconds>(probe.slowest_.load()).count() << " ms of "
              << probe.requests_.load() << "\n";
}

// A thousand events with thumbnails of 24 KiB: the thumbnails of a page of
// them, kept for its reply, are over a third of the bound of the reply bytes
// held for clients.
class ThumbnailListTest : public WebFixture, public ::testing::Test {
protected:
    static constexpr int kRows = 1000;

    void SetUp() override
    {
        std::mt19937 random(9);
        db.Storage().RunTransaction([&] {
            for (int i = 0; i < kRows; ++i) {
                MeteorRecord m;
                m.eventTime = 1000 + i;
                m.thumbnail.resize(24 * 1024);
                for (auto& b : m.thumbnail)
                    b = static_cast<uint8_t>(random());
                db.Storage().Insert(m);
            }
            return true;
        });
        StartServer();
        ASSERT_GT(port, 0);
    }

    const std::string page = "/meteor/1/" + std::to_string(kRows) + "/0/5000";
};

// While two clients that take nothing hold the thumbnails of a whole page
// each, a third whole page would pass the bound and is answered 503 with a
// warning, while a short page is still served. Once the two have gone,
// what their pages held is given back and a whole page is served again.
TEST_F(ThumbnailListTest, PagesHeldForClientsAreBoundedAndGivenBack)
{
    LogCapture log;
    {
        std::vector<RawConnection> stalled;
        for (int i = 0; i < 2; ++i) {
            stalled.emplace_back(port, 16 * 1024);
            ASSERT_TRUE(stalled.back().Send("GET " + page + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
            EXPECT_NE(stalled.back().ReceiveUntil("\r\n\r\n").find("HTTP/1.1 200 "), std::string::npos);
        }
        const auto refused = Client().Get(page);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 503);
        EXPECT_TRUE(log.ContainsFragment("answered 503"));
        const auto shortPage = Client().Get("/meteor/1/20/0/5000");
        ASSERT_TRUE(shortPage);
        EXPECT_EQ(shortPage->status, 200);
        EXPECT_EQ(nlohmann::json::parse(shortPage->body)["meteors"].size(), 20u);
    }
    EXPECT_TRUE(WaitFor(
        [&] {
            const auto res = Client().Get(page);
            return res && res->status == 200 && res->body.size() > size_t{kRows} * 32 * 1024;
        },
        20, std::chrono::milliseconds(200)));
}

// Forty clients ask at once for a page of a thousand events with
// thumbnails, 24 MiB each. A page is counted against the bound of the reply
// bytes held for clients (64 MiB) by its thumbnails' stored sizes before
// they are loaded, so the station grows by the bound and a fixed margin,
// not by a loaded page per worker; each client gets the whole page or a
// 503, and the state is answered meanwhile.
TEST_F(ThumbnailListTest, FortyReadersOfWholePagesStayWithinTheHeldBound)
{
    constexpr int kReaders = 40;
    constexpr long kHeldBoundKb = 64 * 1024;
    constexpr long kMarginKb = 48 * 1024;
    LogCapture quiet;
    std::ofstream("/proc/self/clear_refs") << "5";
    const long baselineKb = StatusKb("VmRSS");
    StateProbe probe(port);
    const std::string request = "GET " + page + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    const std::vector<ReplySeen> seen = ReadTogether(port, request, kReaders);
    probe.Stop();
    const long peakKb = StatusKb("VmHWM");

    int whole = 0;
    for (size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE("reader " + std::to_string(i));
        EXPECT_TRUE(seen[i].status == 200 || seen[i].status == 503) << seen[i].status;
        if (seen[i].status == 200) {
            ++whole;
            EXPECT_GT(seen[i].body.Size(), size_t{kRows} * 32 * 1024);
            EXPECT_EQ(seen[i].body.Hash(), seen.front().status == 200 ? seen.front().body.Hash() : seen[i].body.Hash());
        }
    }
    EXPECT_GT(whole, 0);
    EXPECT_GT(probe.requests_.load(), 0);
    EXPECT_EQ(probe.failures_.load(), 0);
    // About 0.1 s on a quiet machine; a sanitized build at a load of 16 on
    // eight cores took 2.7 s for its own turn. A state kept waiting behind
    // the readers would reach the probe's 5 s timeout and count as failed.
    EXPECT_LT(probe.slowest_.load(), std::chrono::seconds(4));
    EXPECT_LT(peakKb - baselineKb, kHeldBoundKb + kMarginKb) << "baseline " << baselineKb << " kB, peak " << peakKb;
    std::cout << whole << " whole pages; resident " << baselineKb / 1024 << " MB, peak " << peakKb / 1024
              << " MB; slowest state "
              << std::chrono::duration_cast<std::chrono::milliseconds>(probe.slowest_.load()).count() << " ms of "
              << probe.requests_.load() << "\n";
}

class StationUnderHostileClients : public WebFixture, public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(Clip().meteors.empty());
        manager.LoadDir(OV_TEST_SCAN_CAMERA_PLUGIN_DIR);
        manager.LoadDir(OV_TEST_VEXP_PLUGIN_DIR);
        ASSERT_NE(manager.cameras.Get("TESTSCAN"), nullptr);
        ASSERT_NE(manager.videoExporters.Get("OPENCV"), nullptr);
        cfg.data = (dir / "out").string();
        cfg.detConf = -1.0f;
        exporter.SetBackend(*manager.videoExporters.Get("OPENCV"));
        ASSERT_TRUE(exporter.Configure("{}"));
        SeedLargePage();
    }

    // Ten old events with large images: one page of them is about 550 KB.
    void SeedLargePage()
    {
        std::mt19937 random(3);
        for (int i = 0; i < 10; ++i) {
            MeteorRecord m;
            m.eventTime = 1000 + i;
            m.thumbnail.resize(40 * 1024);
            for (auto& b : m.thumbnail)
                b = static_cast<uint8_t>(random());
            db.Storage().Insert(m);
        }
    }

    void StartCamera()
    {
        CamCfg camCfg;
        camCfg.id = 1;
        camCfg.name = "roof";
        camCfg.type = "TESTSCAN";
        camCfg.device = "clip-roof";
        camCfg.fps = kFps;
        camCfg.daytimeDetect = true;
        camCfg.timeLimit = 1.0f;  // a finished meteor leaves the detector after 1 s
        camCfg.speedCVMax = 0;    // frames are stamped as they arrive: no test of steady speed
        camCfg.camera_plugin_options = nlohmann::json({{"test_clip", Clip().file.string()}}).dump();
        cfg.cameras = {camCfg};
        cam = std::make_shared<CamPlugin>(camCfg, &queue, StationCfg(), *manager.cameras.Get("TESTSCAN"),
                                          &manager.detectors);
        cameras.push_back(cam);
        cam->PrepareStart();
        ASSERT_TRUE(cam->Start());
    }

    // Event processing as the main loop runs it.
    void StartEventProcessing()
    {
        ctx.db = &db;
        ctx.config = &cfg;
        ctx.videoExporter = &exporter;
        ctx.dbMutex = &dbMutex;
        mainLoop = std::thread([this] {
            while (!stopMainLoop) {
                Detect(queue, ctx);
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    }

    std::vector<MeteorRecord> ScriptedMeteorsSaved()
    {
        std::lock_guard lock(dbMutex);
        std::vector<MeteorRecord> saved;
        for (const auto& m : db.Storage().GetAll<MeteorRecord>()) {
            if (m.eventTime > 100000)
                saved.push_back(m);
        }
        return saved;
    }

    void TearDown() override
    {
        stopMainLoop = true;
        if (mainLoop.joinable())
            mainLoop.join();
        StopServerAndCamera(cam);
    }

    LogCapture quiet;
    MeteorQueue queue{20};
    PluginManager manager;
    VideoExporter exporter;
    DetectContext ctx;
    std::shared_ptr<CamPlugin> cam;
    std::thread mainLoop;
    std::atomic<bool> stopMainLoop{false};
};

TEST_F(StationUnderHostileClients, EveryMeteorIsSavedAndTheStateAnswersAtOnce)
{
    IdleClientProcess idle(kIdleClients);
    const LoweredFileLimit limit(kStationFileLimit);
    StartServer();
    ASSERT_GT(port, 0);
    StartCamera();
    StartEventProcessing();

    // Memory from here on: the peak is reset to what is resident now.
    std::ofstream("/proc/self/clear_refs") << "5";
    const long baselineKb = StatusKb("VmRSS");
    StateProbe probe(port);

    std::string ranges = "bytes=0-";
    for (int i = 1; i < kRanges; ++i)
        ranges += ",0-";
    const std::string page = "/meteor/1/20/0/2000";
    std::string head;
    const int rangeStatus =
        RawRequest(port, "GET " + page + " HTTP/1.1\r\nHost: x\r\nRange: " + ranges + "\r\n\r\n", &head);
    const auto whole = Client().Get(page);
    ASSERT_TRUE(whole);
    const size_t pageSize = whole->body.size();

    EXPECT_EQ(idle.Connect(port), kIdleClients);
    {
        SlowClients slow(port, kSlowClients);
        EXPECT_TRUE(WaitFor([&] { return ScriptedMeteorsSaved().size() >= Clip().meteors.size(); }, 60,
                            std::chrono::milliseconds(50)));
    }
    idle.Release();
    probe.Stop();
    const long peakKb = StatusKb("VmHWM");

    // The ranges: refused, or the page once.
    EXPECT_TRUE(rangeStatus == 416 || rangeStatus == 200) << rangeStatus;
    EXPECT_LE(ContentLength(head), pageSize);
    EXPECT_GT(pageSize, 500u * 1024);

    const auto saved = ScriptedMeteorsSaved();
    for (const auto& m : Clip().meteors) {
        EXPECT_EQ(std::count_if(saved.begin(), saved.end(), [&](const auto& e) { return OnPath(e, m); }), 1)
            << "meteor from (" << m.begin.x << ", " << m.begin.y << ")";
    }
    for (const auto& e : saved)
        EXPECT_TRUE(fs::is_regular_file(e.picture)) << e.picture;

    EXPECT_GT(probe.requests_.load(), 10);
    EXPECT_EQ(probe.failures_.load(), 0);
    EXPECT_EQ(probe.starved_.load(), 0);
    // A client that held the server up would keep /state waiting for its
    // 15 s receive deadline; a sanitized build on a loaded machine takes
    // up to about a second for its own turn.
    EXPECT_LT(probe.slowest_.load(), std::chrono::seconds(3));
    EXPECT_LT(peakKb - baselineKb, kResidentGrowthBoundKb) << "baseline " << baselineKb << " kB, peak " << peakKb;
    std::cout << "resident " << baselineKb / 1024 << " MB, peak " << peakKb / 1024 << " MB; slowest state "
              << std::chrono::duration_cast<std::chrono::milliseconds>(probe.slowest_.load()).count() << " ms of "
              << probe.requests_.load() << "\n";
}

}  // namespace
}  // namespace ov::test
