#pragma once
// A live HLS source over loopback for the camera plug-in's tests: an HTTP
// server whose playlist slides over a list of MPEG-TS segments, one more
// released every segment length, as an encoder that writes them in real
// time would publish them.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace ov::test {

// A synthetic night sky of `count` segments as an HLS encoder cuts it:
// MPEG-TS pieces of exactly `segmentSeconds` (160x90, `fps` frames a
// second, seed `seed`; or `width` x `height`), stamped on one timeline from 0, cut by FFmpeg's HLS
// muxer in `dir`/`name`-hls. Like any live packager's, its transport stream runs on from
// one segment into the next (continuity counters and all), so the joins are
// seamless; a generic splitter that starts every piece as a new stream
// would make each join look like lost data. The bytes of each segment.
std::vector<std::string> SkySegments(const std::filesystem::path& dir, const std::string& name, uint64_t seed,
                                     int count, int segmentSeconds, int fps, int width = 160, int height = 90);
// The bytes of each segment FFmpeg's HLS muxer cuts the MPEG-TS clip
// `whole` into, segments of `segmentSeconds` (cut at key frames), written
// beside it into a folder named after it once for all calls.
std::vector<std::string> CutIntoHlsSegments(const std::filesystem::path& whole, int segmentSeconds);

class HlsServer {
public:
    // Serves `segments` (the bytes of each .ts file, each `segmentSeconds`
    // long) with `initial` of them published at once; the playlist lists
    // the last five published.
    HlsServer(std::vector<std::string> segments, int segmentSeconds, int initial = 3);
    // Serves as if `seconds` (less than a segment length) of the next
    // segment had been captured already: the reader connects at that phase
    // of the packager's period. Call before any reader connects.
    void StartAtPhase(double seconds);
    // Answers each request for segment `index` of the list `seconds` late,
    // as a packager or CDN that is slow to hand one segment out; each call
    // names one more such segment.
    void AnswerLate(int index, double seconds);
    ~HlsServer();
    HlsServer(const HlsServer&) = delete;
    HlsServer& operator=(const HlsServer&) = delete;

    std::string Url() const;
    // A master playlist whose one variant is Url().
    std::string MasterUrl() const;
    // An address that answers 302 with a master playlist elsewhere
    // ("/s/abc/master.m3u8"), whose variant is named relative to it: only
    // a client that follows the redirect finds the stream.
    std::string RedirectUrl() const;
    // A master playlist whose first variant is `first` (any address, as a
    // hostile or broken playlist names it) and whose second is Url().
    std::string MasterUrlFirstNaming(const std::string& first);
    // Answers the next playlist request with 503, as a server that
    // restarts: the client loses the stream and comes back.
    void RefuseNextPlaylist();
    // Answers MasterUrl() once and with 404 from then on: a second reader
    // of the master playlist learns nothing from it.
    void ServeMasterOnce();
    // From now on publishes `segments` instead, from their first, under new
    // sequence numbers: an encoder that restarted (its stamps from 0 again).
    void Restart(std::vector<std::string> segments);
    // Segments published so far (of the current list).
    int Published() const;
    // Publishes `segments` more at once: a station that read the stream too
    // slowly finds the segments it would read next gone from the playlist
    // (and answered with 404, as live packagers drop them).
    void Jump(int segments);
    // The segments of the current list fetched so far, by index, in the
    // order they were asked for.
    std::vector<int> Fetched() const;
    // Seconds from the publication of segment `index` of the list to the
    // first answer to a request for it: how long after its last frame's
    // capture the reader got it. NaN before that.
    double FetchLag(int index) const;
    // Marks a discontinuity before each of these segments of the list (an
    // encoder piece stamped from 0 again).
    void SetDiscontinuities(std::vector<int> before);
    // From now on the master playlist sets a session cookie, and the media
    // playlist and the segments are refused (403) without it.
    void RequireCookie();
    // Adds a variant of the same stream at another size, with its own
    // segments published with the list's; the master playlist at
    // VariantsUrl() lists the variants in the order they were added.
    void AddVariant(int width, int height, std::vector<std::string> segments);
    std::string VariantsUrl() const;
    // How many segment requests variant `index` (in the order added) had.
    int SegmentRequests(int index) const;

private:
    struct Variant {
        int width, height;
        std::vector<std::string> segments;
        int requests = 0;
    };

    double Now() const;
    int PublishedLocked() const;  // Published, under mutex_
    // The media playlist of what is published, under mutex_.
    std::string PlaylistLocked() const;
    // The segment at sequence number `sequence` of `segments` while it is
    // listed, else null, under mutex_.
    const std::string* ListedLocked(const std::vector<std::string>& segments, int sequence) const;
    // Whether a request lacks the cookie the server requires, under mutex_.
    bool LacksCookieLocked(const std::string& cookieHeader) const;

    std::unique_ptr<httplib::Server> server_;
    std::thread listener_;
    int port_ = 0;
    int segmentSeconds_;
    int initial_;
    mutable std::mutex mutex_;
    std::vector<std::string> segments_;
    double start_;           // when the current list began, in Now() seconds
    int sequenceBase_ = 0;   // sequence number of the current list's first segment
    bool refuseNext_ = false;
    std::string firstVariant_;
    std::vector<int> fetched_;
    std::vector<double> firstAnswers_;  // Now() of each segment's first answer, by index; NaN: none
    std::vector<int> discontinuities_;
    bool cookie_ = false;
    std::vector<Variant> variants_;
    std::map<int, double> lateAnswers_;  // seconds late, by index of the segments answered late
    int masterServings_ =
        -1;  // how often MasterUrl() is still answered; -1 always  // of the master at MasterUrlFirstNaming
};

}  // namespace ov::test
