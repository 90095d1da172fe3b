// The loopback HLS server of the camera plug-in's tests.

#include "plugins/HlsServer.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>
#include <utility>

#include "plugins/PluginTestKit.h"
#include "support/SkyVideo.h"
#include "support/TempDir.h"

namespace ov::test {

// Makes MPEG-TS segments from a synthetic sky and serves them over loopback as a live HLS stream.
// Nothing is pushed as time passes: each request works out from the clock how many segments are
// out, so moving `start_` is enough to shift the stream. Playlists and segment answers share that
// count and one listing window, so they agree on what is available. Handlers run on the server's
// threads while a test calls the public methods, so changing state is guarded by `mutex_`, and the
// methods ending in Locked expect it held.
std::vector<std::string> SkySegments(const std::filesystem::path& dir, const std::string& name, uint64_t seed,
                                     int count, int segmentSeconds, int fps, int width, int height)
{
    SkyOptions options;
    options.width = width;
    options.height = height;
    options.fps = fps;
    options.seed = seed;
    options.starCount = 10;
    SyntheticSky sky(options);
    VideoWriteOptions video;
    video.fps = fps;
    // Two groups of pictures a segment, so each cut falls on a key frame: 2 s at 10 fps is 20
    // frames, with key frames at 0, 10, 20. The product has to be even for this.
    video.gopSize = segmentSeconds * fps / 2;
    // No key frame at a scene cut either (as a camera's encoder with a fixed
    // group of pictures): x264's would move the muxer's cuts, and a segment
    // longer than `segmentSeconds`, published at that pace, would be out
    // before its last frame was captured.
    video.x264Params = "scenecut=0";
    const std::filesystem::path whole = dir / (name + ".ts");
    // Widened before multiplying, so a long clip's frame count is computed in 64 bits; 3 segments
    // of 2 s at 10 fps give 60 frames.
    WriteSkyVideo(sky, whole, static_cast<int64_t>(count) * segmentSeconds * fps, video);
    return CutIntoHlsSegments(whole, segmentSeconds);
}

std::vector<std::string> CutIntoHlsSegments(const std::filesystem::path& whole, int segmentSeconds)
{
    std::filesystem::path folder = whole;
    // "sky.ts" gives the folder "sky-hls" beside it.
    folder.replace_extension();
    folder += "-hls";
    // The playlist marks the clip as cut already. The segment length isn't part of the folder's
    // name, so a later call with another length gets the pieces of the first.
    if (!std::filesystem::exists(folder / "index.m3u8")) {
        std::filesystem::create_directories(folder);
        // Copies the stream without encoding it again, so cuts can only fall on key frames the
        // clip already has. List size 0 keeps every segment in the index.
        RunFfmpeg({"-i", whole.string(), "-c", "copy", "-f", "hls", "-hls_time", std::to_string(segmentSeconds),
                   "-hls_list_size", "0", "-hls_segment_filename", (folder / "%d.ts").string(),
                   (folder / "index.m3u8").string()});
    }
    std::vector<std::string> segments;
    // The pieces are numbered from 0, and the first missing number ends the list.
    for (int i = 0; std::filesystem::exists(folder / (std::to_string(i) + ".ts")); ++i)
        segments.push_back(ReadFile(folder / (std::to_string(i) + ".ts")));
    return segments;
}

namespace {

// Used for the playlist and for segment requests alike, so a segment that slid out of the playlist
// is answered with 404 too.
constexpr int kListed = 5;
constexpr const char* kCookie = "session=7f3a";

}  // namespace

// Registers every handler before the listener starts. The handlers capture `this`, so the object
// must stay where it is while the server runs.
HlsServer::HlsServer(std::vector<std::string> segments, int segmentSeconds, int initial)
    : server_(std::make_unique<httplib::Server>()),
      segmentSeconds_(segmentSeconds),
      initial_(initial),
      segments_(std::move(segments)),
      start_(Now())
{
    server_->Get("/master.m3u8", [this](const httplib::Request&, httplib::Response& res) {
        const std::lock_guard lock(mutex_);
        // Negative means unlimited and is never counted down; 1 allows one answer, drops to 0, and
        // from then on gives 404.
        if (masterServings_ == 0) {
            res.status = 404;
            return;
        }
        if (masterServings_ > 0)
            --masterServings_;
        if (cookie_)
            res.set_header("Set-Cookie", std::string(kCookie) + "; Path=/");
        res.set_content("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=200000,RESOLUTION=160x90\nlive.m3u8\n",
                        "application/vnd.apple.mpegurl");
    });
    server_->Get("/redirect/live.m3u8",
                 [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/s/abc/master.m3u8", 302); });
    // The variant's relative name resolves to /s/abc/index.m3u8 only against the address
    // redirected to, not the one first asked for.
    server_->Get("/s/abc/master.m3u8", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=200000,RESOLUTION=160x90\nindex.m3u8\n",
                        "application/vnd.apple.mpegurl");
    });
    server_->Get("/mixed.m3u8", [this](const httplib::Request&, httplib::Response& res) {
        const std::lock_guard lock(mutex_);
        res.set_content("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=300000,RESOLUTION=160x90\n" + firstVariant_ +
                            "\n#EXT-X-STREAM-INF:BANDWIDTH=200000,RESOLUTION=160x90\nlive.m3u8\n",
                        "application/vnd.apple.mpegurl");
    });
    // The media playlist and its segments, also where the redirect leads.
    server_->Get(R"((?:/s/abc/index|/live)\.m3u8)", [this](const httplib::Request& req, httplib::Response& res) {
        const std::lock_guard lock(mutex_);
        if (LacksCookieLocked(req.get_header_value("Cookie"))) {
            res.status = 403;
            return;
        }
        // Reads and clears the flag in one step, so one request is refused. The cookie check comes
        // first, so a request without the cookie doesn't use the refusal up.
        if (std::exchange(refuseNext_, false)) {
            res.status = 503;
            return;
        }
        res.set_content(PlaylistLocked(), "application/vnd.apple.mpegurl");
    });
    server_->Get(R"((?:/s/abc)?/seg(\d+)\.ts)", [this](const httplib::Request& req, httplib::Response& res) {
        const int sequence = std::stoi(req.matches[1].str());
        double late = 0.0;
        {
            // The lock is let go before the sleep, so a late segment doesn't hold up other
            // requests or the test's own calls.
            const std::lock_guard lock(mutex_);
            if (const auto found = lateAnswers_.find(sequence - sequenceBase_); found != lateAnswers_.end())
                late = found->second;
        }
        if (late > 0.0)
            std::this_thread::sleep_for(std::chrono::duration<double>(late));
        // Whether the segment is listed is decided after the delay: one that slid out meanwhile
        // gets 404. The lock is kept until the bytes are handed over, as `segment` points into a
        // list `Restart` replaces.
        const std::lock_guard lock(mutex_);
        const std::string* segment = ListedLocked(segments_, sequence);
        if (LacksCookieLocked(req.get_header_value("Cookie"))) {
            res.status = 403;
            return;
        }
        if (segment == nullptr) {
            res.status = 404;
            return;
        }
        const int index = sequence - sequenceBase_;
        fetched_.push_back(index);
        // Gaps are filled with NaN: if index 4 is fetched first, 0 to 3 still read as unanswered.
        if (firstAnswers_.size() <= static_cast<std::size_t>(index))
            firstAnswers_.resize(static_cast<std::size_t>(index) + 1, std::nan(""));
        // Repeated requests keep the time of the first answer.
        if (std::isnan(firstAnswers_[static_cast<std::size_t>(index)]))
            firstAnswers_[static_cast<std::size_t>(index)] = Now();
        res.set_content(*segment, "video/mp2t");
    });
    server_->Get("/variants.m3u8", [this](const httplib::Request&, httplib::Response& res) {
        const std::lock_guard lock(mutex_);
        std::string master = "#EXTM3U\n";
        for (std::size_t v = 0; v < variants_.size(); ++v) {
            const Variant& variant = variants_[v];
            master += "#EXT-X-STREAM-INF:BANDWIDTH=" + std::to_string(variant.width * variant.height * 4) +
                      ",RESOLUTION=" + std::to_string(variant.width) + "x" + std::to_string(variant.height) + "\nv" +
                      std::to_string(v) + "/live.m3u8\n";
        }
        res.set_content(master, "application/vnd.apple.mpegurl");
    });
    server_->Get(R"(/v(\d+)/live\.m3u8)", [this](const httplib::Request& req, httplib::Response& res) {
        const std::lock_guard lock(mutex_);
        // Variants are numbered from 0 in the order added. All of them get the same playlist,
        // whose relative segment names resolve below /v0/, /v1/ and so on.
        if (std::stoul(req.matches[1].str()) >= variants_.size()) {
            res.status = 404;
            return;
        }
        res.set_content(PlaylistLocked(), "application/vnd.apple.mpegurl");
    });
    server_->Get(R"(/v(\d+)/seg(\d+)\.ts)", [this](const httplib::Request& req, httplib::Response& res) {
        const std::lock_guard lock(mutex_);
        const std::size_t v = std::stoul(req.matches[1].str());
        // The variant number is checked before it is used as an index; a variant with fewer
        // segments than the main list yields null for the missing ones.
        const std::string* segment =
            v < variants_.size() ? ListedLocked(variants_[v].segments, std::stoi(req.matches[2].str())) : nullptr;
        if (segment == nullptr) {
            res.status = 404;
            return;
        }
        ++variants_[v].requests;
        res.set_content(*segment, "video/mp2t");
    });
    // Binding here, not on the listener thread, means the port is known to the URL methods once
    // the constructor returns.
    port_ = server_->bind_to_any_port("127.0.0.1");
    listener_ = std::thread([this] { server_->listen_after_bind(); });
}

HlsServer::~HlsServer()
{
    server_->stop();
    // `listen_after_bind` blocks its thread until `stop`, so the join has to come second;
    // destroying a thread still joinable would end the program.
    listener_.join();
}

std::string HlsServer::Url() const
{
    return "http://127.0.0.1:" + std::to_string(port_) + "/live.m3u8";
}

std::string HlsServer::MasterUrl() const
{
    return "http://127.0.0.1:" + std::to_string(port_) + "/master.m3u8";
}

std::string HlsServer::RedirectUrl() const
{
    return "http://127.0.0.1:" + std::to_string(port_) + "/redirect/live.m3u8";
}

std::string HlsServer::MasterUrlFirstNaming(const std::string& first)
{
    {
        const std::lock_guard lock(mutex_);
        firstVariant_ = first;
    }
    return "http://127.0.0.1:" + std::to_string(port_) + "/mixed.m3u8";
}

void HlsServer::ServeMasterOnce()
{
    const std::lock_guard lock(mutex_);
    masterServings_ = 1;
}

void HlsServer::RefuseNextPlaylist()
{
    const std::lock_guard lock(mutex_);
    refuseNext_ = true;
}

void HlsServer::Restart(std::vector<std::string> segments)
{
    const std::lock_guard lock(mutex_);
    // Must read the old size before the list is replaced. After 6 segments from number 0 the new
    // list starts at seg6.ts, and old numbers give a negative index, hence 404.
    sequenceBase_ += static_cast<int>(segments_.size());
    segments_ = std::move(segments);
    firstAnswers_.clear();
    start_ = Now();
}

int HlsServer::Published() const
{
    const std::lock_guard lock(mutex_);
    return PublishedLocked();
}

void HlsServer::StartAtPhase(double seconds)
{
    const std::lock_guard lock(mutex_);
    // An earlier start counts as time already elapsed: 0.5 with 2 s segments brings the next one
    // out after 1.5 s.
    start_ -= seconds;
}

void HlsServer::AnswerLate(int index, double seconds)
{
    const std::lock_guard lock(mutex_);
    lateAnswers_[index] = seconds;
}

void HlsServer::Jump(int segments)
{
    const std::lock_guard lock(mutex_);
    // Shifts by whole periods, so the phase within the current segment stays the same.
    start_ -= static_cast<double>(segments) * segmentSeconds_;
}

std::vector<int> HlsServer::Fetched() const
{
    const std::lock_guard lock(mutex_);
    return fetched_;
}

// With 3 initial segments of 2 s, index 2 counts as published at `start_` and index 3 two seconds
// later. An unanswered segment's NaN carries through the subtraction.
double HlsServer::FetchLag(int index) const
{
    const std::lock_guard lock(mutex_);
    if (index < 0 || static_cast<std::size_t>(index) >= firstAnswers_.size())
        return std::nan("");
    // Published once `initial_` and the periods since made it count.
    const double published = start_ + static_cast<double>(index - initial_ + 1) * segmentSeconds_;
    return firstAnswers_[static_cast<std::size_t>(index)] - published;
}

void HlsServer::SetDiscontinuities(std::vector<int> before)
{
    const std::lock_guard lock(mutex_);
    discontinuities_ = std::move(before);
}

void HlsServer::RequireCookie()
{
    const std::lock_guard lock(mutex_);
    cookie_ = true;
}

void HlsServer::AddVariant(int width, int height, std::vector<std::string> segments)
{
    const std::lock_guard lock(mutex_);
    variants_.push_back({width, height, std::move(segments)});
}

std::string HlsServer::VariantsUrl() const
{
    return "http://127.0.0.1:" + std::to_string(port_) + "/variants.m3u8";
}

int HlsServer::SegmentRequests(int index) const
{
    const std::lock_guard lock(mutex_);
    // An index that was never added throws `std::out_of_range`.
    return variants_.at(static_cast<std::size_t>(index)).requests;
}

// With 7 published it lists indexes 2 to 6. No end tag is written even when the list runs out, so
// clients go on polling as for a live stream.
std::string HlsServer::PlaylistLocked() const
{
    const int published = PublishedLocked();
    const int first = std::max(0, published - kListed);
    const auto before = [&](int index) {
        return std::count(discontinuities_.begin(), discontinuities_.end(), index) > 0;
    };
    // Counts the marks that slid out of the window, so the numbering holds as it moves: marks at 1
    // and 4 with `first` 2 give sequence 1, and a tag before 4.
    const auto discontinuitiesBefore = std::count_if(discontinuities_.begin(), discontinuities_.end(),
                                                     [&](int index) { return index < first; });
    std::string playlist = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:" + std::to_string(segmentSeconds_) +
                           "\n#EXT-X-MEDIA-SEQUENCE:" + std::to_string(sequenceBase_ + first) + "\n";
    if (!discontinuities_.empty())
        playlist += "#EXT-X-DISCONTINUITY-SEQUENCE:" +
                    std::to_string(discontinuitiesBefore) + "\n";
    for (int i = first; i < published; ++i) {
        if (before(i))
            playlist += "#EXT-X-DISCONTINUITY\n";
        playlist += "#EXTINF:" + std::to_string(segmentSeconds_) + ".0,\nseg" +
                    std::to_string(sequenceBase_ + i) + ".ts\n";
    }
    return playlist;
}

// The pointer is into `segments`, so it may be used only while the lock is held.
const std::string* HlsServer::ListedLocked(const std::vector<std::string>& segments, int sequence) const
{
    const int published = PublishedLocked();
    const int index = sequence - sequenceBase_;
    if (index < std::max(0, published - kListed) || index >= published ||
        index >= static_cast<int>(segments.size()))
        return nullptr;
    return &segments[static_cast<std::size_t>(index)];
}

bool HlsServer::LacksCookieLocked(const std::string& cookieHeader) const
{
    return cookie_ && cookieHeader.find(kCookie) == std::string::npos;
}

int HlsServer::PublishedLocked() const
{
    // The cast drops the unfinished period: 5 s into 2 s segments with 3 initial gives 3 + 2 = 5.
    // The cap at the list's length then leaves the last window listed for good.
    const int released = initial_ + static_cast<int>((Now() - start_) / segmentSeconds_);
    return std::min(released, static_cast<int>(segments_.size()));
}

double HlsServer::Now() const
{
    // A steady clock, so changes to the system time can't publish or withdraw segments.
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace ov::test
