#include "web/WebServer.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <httplib.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ReadBinaryFile.h"
#include "base/RuntimePaths.h"
#include "camera/Cam.h"
#include "database/DataBase.h"
#include "events/EventPaths.h"
#include "frames/FrameBundle.h"
#include "simd/SimdBase64.h"
#include "simd/SimdLib.h"
#include "web/Base64Reply.h"
#include "web/GuardedHttpServer.h"
#include "web/RequestHead.h"

namespace ov {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr const char* kNoFrame = "Fail to get frame";
constexpr size_t kMaxBody = 64 * 1024;
constexpr int64_t kMaxPageSize = 1000;
// Meteors an event list walks past in one turn of the database: a few
// milliseconds of the time index at most.
constexpr int64_t kWalkStretch = 5000;

// A path capture as a value from 0 to `max`; none for a value outside it.
std::optional<int64_t> PathValue(const httplib::Request& req, size_t group, int64_t max)
{
    const std::string text = req.matches[group].str();
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9' || value > (max - (c - '0')) / 10) {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
    }
    if (text.empty()) {
        return std::nullopt;
    }
    return value;
}

// A path capture as a 32-bit signed value; none for a value outside it.
std::optional<int32_t> PathNumber(const httplib::Request& req, size_t group)
{
    const auto value = PathValue(req, group, std::numeric_limits<int32_t>::max());
    return value ? std::optional<int32_t>(static_cast<int32_t>(*value)) : std::nullopt;
}

// A path capture as a time in Unix seconds: 64 bits, as the database keeps
// them; none for a value outside them.
std::optional<int64_t> PathTime(const httplib::Request& req, size_t group)
{
    return PathValue(req, group, std::numeric_limits<int64_t>::max());
}

void SetJson(httplib::Response& res, const json& body)
{
    res.set_content(body.dump(), "application/json");
}

// Whether `addr` is a numeric loopback address: 127.0.0.0/8, ::1, or
// 127.0.0.0/8 mapped into IPv6.
bool IsLoopback(const std::string& addr)
{
    in_addr v4{};
    if (inet_pton(AF_INET, addr.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, addr.c_str(), &v6) != 1) {
        return false;
    }
    return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
}

// The name and port of a Host field ("name", "name:port", "[v6]:port"),
// port 80 when it has none; none when the field does not parse.
std::optional<std::pair<std::string, int>> HostAndPort(std::string_view host)
{
    std::string_view name = host;
    std::string_view port;
    if (!host.empty() && host.front() == '[') {
        const size_t close = host.find(']');
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        name = host.substr(1, close - 1);
        const std::string_view rest = host.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') {
            return std::nullopt;
        }
        port = rest.substr(std::min<size_t>(1, rest.size()));
    } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
        name = host.substr(0, colon);
        port = host.substr(colon + 1);
    }
    if (port.empty()) {
        return std::pair(std::string(name), 80);
    }
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    return std::pair(std::string(name), std::stoi(std::string(port)));
}

// Whether a Host field names the station as this machine reaches it.
bool NamesThisStation(const std::string& host, const std::string& webaddr, int port)
{
    const auto hostAndPort = HostAndPort(host);
    if (!hostAndPort || hostAndPort->second != port) {
        return false;
    }
    const std::string& name = hostAndPort->first;
    return IsLoopback(name) || SameWord(name, "localhost") ||
           (!webaddr.empty() && SameWord(name, webaddr));
}

// Equal texts, in time that does not depend on where they differ.
bool SameSecret(const std::string& a, const std::string& b)
{
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    for (size_t i = 0; i < a.size(); ++i) {
        diff |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : 0));
    }
    return diff == 0;
}

// The configured web root, or the front-end folder beside the program when
// it is empty or "/" (which would serve the whole file system).
std::string ChooseWebRoot(const std::string& configured)
{
    if (!configured.empty() && fs::path(configured).lexically_normal() != fs::path("/")) {
        return configured;
    }
    const std::string beside = (ExecutableDirectory() / "web").string();
    spdlog::info("webroot '{}' is not served; serving {}", configured, beside);
    return beside;
}

// The connection handling's bounds: as many connections as a quarter of the
// open-file limit allows, the library's defaults otherwise.
ConnectionLimits WebConnectionLimits()
{
    ConnectionLimits limits;
    limits.maxConnections = ConnectionBoundForFileLimit(OpenFileSoftLimit());
    limits.maxBodyBytes = kMaxBody;
    return limits;
}

// The HTML page of every reply of status 400 or more.
std::string ErrorPage(int status)
{
    char page[8192];
    std::snprintf(page, sizeof page, "<p>Error Status: <span style='color:red;'>%d</span></p>", status);
    return page;
}

json MeteorJson(const MeteorRecord& m, const std::string& image)
{
    return json{{"id", m.id},
                {"image", image},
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
}

// One event of the list: its JSON object, whose "image" is the data URL of
// its thumbnail, else of its picture file (read when the client reaches
// it), else "". The thumbnail is moved into the reply.
void AddListedMeteor(Base64Reply& body, MeteorRecord& m)
{
    constexpr std::string_view kImageKey = R"("image":)";
    constexpr const char* kPngUrl = R"("data:image/png;base64,)";
    const std::string text = MeteorJson(m, "").dump();
    // The keys before "image" hold numbers: its first mention is the key.
    const size_t image = text.find(kImageKey) + kImageKey.size();
    body.AddText(text.substr(0, image));
    if (!m.thumbnail.empty()) {
        body.AddText(kPngUrl);
        body.AddBytes(std::move(m.thumbnail));
        body.AddText("\"");
    } else if (const RegularFile picture(m.picture, kMaxImageFileBytes);
               !m.picture.empty() && picture.IsOpen() && picture.Size() > 0) {
        body.AddLateFileString(kPngUrl, m.picture, picture.Size(), kMaxImageFileBytes);
    } else {
        body.AddText(R"("")");
    }
    body.AddText(text.substr(image + 2));
}

// Walks the meteors of [from, to] from past `at` over at most `most` of
// them, a stretch at a time, holding the database only for each stretch;
// answers how many it passed (fewer only at the range's end), keeps their
// ids in `ids` when given, and moves `at` past them. Throws the database's
// errors.
int64_t WalkMeteors(DataBase& db, std::mutex& dbMutex, int64_t from, int64_t to, std::optional<MeteorPlace>& at,
                    int64_t most, std::vector<int32_t>* ids)
{
    int64_t passed = 0;
    while (passed < most) {
        const int64_t ask = std::min(kWalkStretch, most - passed);
        MeteorStretch stretch;
        {
            std::lock_guard lock(dbMutex);
            stretch = db.NextMeteors(from, to, at, ask);
        }
        const auto count = static_cast<int64_t>(stretch.ids.size());
        passed += count;
        if (stretch.last) {
            at = stretch.last;
        }
        if (ids != nullptr) {
            ids->insert(ids->end(), stretch.ids.begin(), stretch.ids.end());
        }
        if (count < ask) {
            break;
        }
    }
    return passed;
}

// The fields a proxy adds to a request it passes on.
constexpr const char* kForwardingFields[] = {"Forwarded", "X-Forwarded-For", "X-Real-IP", "Via"};

// The first field of a proxy that `req` carries; empty when none.
std::string ForwardingField(const httplib::Request& req)
{
    for (const char* field : kForwardingFields) {
        if (req.has_header(field)) {
            return field;
        }
    }
    return {};
}

// The tail of a rate-limited warning that counts the lines held back.
std::string MoreSince(size_t heldBack)
{
    return heldBack == 0 ? std::string() : fmt::format(" ({} more since the last such line)", heldBack);
}

}  // namespace

std::optional<size_t> RateLimitedWarning::Due(int64_t now)
{
    constexpr int64_t kInterval = 60;
    std::lock_guard lock(mutex_);
    // A clock set back starts a new interval.
    if (last_ && now >= *last_ && now - *last_ < kInterval) {
        ++heldBack_;
        return std::nullopt;
    }
    last_ = now;
    return std::exchange(heldBack_, 0);
}

std::string EncodeLivePreview(const Simd::View<Simd::MiAllocator>& bgr)
{
    const size_t w = bgr.width / 2;
    const size_t h = bgr.height / 2;
    if (w == 0 || h == 0 || bgr.data == nullptr) {
        return {};
    }
    Simd::View<Simd::MiAllocator> half(w, h, Simd::View<Simd::MiAllocator>::Bgr24);
    void* resizer = SimdResizerInit(bgr.width, bgr.height, w, h, 3, SimdResizeChannelByte, SimdResizeMethodBilinear);
    if (resizer == nullptr) {
        return {};
    }
    SimdResizerRun(resizer, bgr.data, bgr.stride, half.data, half.stride);
    SimdRelease(resizer);
    size_t size = 0;
    uint8_t* png =
        SimdImageSaveToMemory(half.data, half.stride, w, h, SimdPixelFormatBgr24, SimdImageFilePng, 80, &size);
    if (png == nullptr) {
        return {};
    }
    std::string text = Simd::Base64Encode(png, size);
    SimdFree(png);
    return text;
}

WebServer::WebServer(const Config& config, DataBase* db, CameraList* cameras, std::mutex* dbMutex)
    : config_(config),
      db_(db),
      cameras_(cameras),
      server_(std::make_unique<GuardedHttpServer>(WebConnectionLimits())),
      dbMutex_(dbMutex),
      clock_([] {
          return static_cast<int64_t>(
              std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count());
      })
{
    webRoot_ = ChooseWebRoot(config_.webroot);
    // A configured web root that is not a folder serves no page (404 on
    // "/"): said at start-up, naming it.
    if (!server_->ServeFolder("/", webRoot_) && webRoot_ == config_.webroot)
        spdlog::warn("Web root {} is not a folder (\"webroot\"); the web page is not served", webRoot_);
    spdlog::debug("webroot:{}", webRoot_);
    RegisterRoutes();
}

WebServer::~WebServer()
{
    try {
        Stop();
    } catch (...) {
    }
}

void WebServer::RegisterRoutes()
{
    httplib::Server& s = *server_;
    s.Get(R"(/live/(\d+))", [this](const auto& req, auto& res) { Live(req, res); });
    s.Get("/state", [this](const auto& req, auto& res) { State(req, res); });
    s.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        res.set_content(ErrorPage(res.status), "text/html");
    });
    server_->SetRefusalPage(ErrorPage);
    s.Post(R"(/cam/(\d+)/exp/(\d+))", [this](const auto& req, auto& res) { CamControl(req, res, true); });
    s.Post(R"(/cam/(\d+)/gain/(\d+))", [this](const auto& req, auto& res) { CamControl(req, res, false); });
    s.Get(R"(/meteor/(\d+)/(\d+)/(\d+)/(\d+))", [this](const auto& req, auto& res) { MeteorList(req, res); });
    s.Delete(R"(/meteor/del/(\d+))", [this](const auto& req, auto& res) { MeteorDelete(req, res); });
    s.Get(R"(/meteor/full/(\d+))", [this](const auto& req, auto& res) { MeteorFull(req, res); });

    // The library would send the exception's text in a header; it goes to the log only.
    s.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
        try {
            std::rethrow_exception(ep);
        } catch (const std::exception& e) {
            spdlog::error("web {} {} failed: {}", req.method, req.path, e.what());
        } catch (...) {
            spdlog::error("web {} {} failed", req.method, req.path);
        }
        res.status = 500;
    });
    server_->SetPreRoutingHandler([](const httplib::Request& req, httplib::Response& res) {
        auto& r = const_cast<httplib::Request&>(req);
        // A file name would end at the NUL and name another file.
        if (req.path.find('\0') != std::string::npos) {
            res.status = 400;
            return httplib::Server::HandlerResponse::Handled;
        }
        // The library prefers Brotli; the interface answers gzip only.
        auto it = r.headers.find("Accept-Encoding");
        if (it != r.headers.end()) {
            it->second = it->second.find("gzip") != std::string::npos ? "gzip" : "";
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    // Without SO_REUSEPORT, so that a port in use fails the bind.
    s.set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
}

bool WebServer::Start()
{
    if (!server_ || listener_.joinable()) {
        return false;
    }
    // An empty address is the documented default, not the library's loopback.
    const std::string addr = config_.webaddr.empty() ? std::string(kDefaultListenAddress) : config_.webaddr;
    const int port = config_.webport;
    bool bound = false;
    if (port == 0) {
        const int got = server_->bind_to_any_port(addr);
        bound = got > 0;
        port_ = got;
    } else if (port > 0 && port <= 65535) {
        bound = server_->bind_to_port(addr, port);
        port_ = port;
    }
    if (!bound) {
        const int cause = errno;
        port_ = -1;
        // Below 1024 only root or a program given CAP_NET_BIND_SERVICE may listen.
        const bool privileged = cause == EACCES && port > 0 && port < 1024;
        spdlog::error("web server: cannot listen on {}:{}: {}{}; the station runs on without its web interface", addr,
                      port, port < 0 || port > 65535 ? "invalid port" : std::strerror(cause),
                      privileged ? " (ports below 1024 need root or CAP_NET_BIND_SERVICE)" : "");
        return false;
    }
    try {
        server_->Open();
    } catch (const std::exception& e) {
        port_ = -1;
        spdlog::error("{}", e.what());
        return false;
    }
    listenerDone_ = false;
    listener_ = std::thread([this] {
        server_->listen_after_bind();
        listenerDone_ = true;
    });
    // An IPv6 address in brackets, as in a URL: "[::]:8080".
    spdlog::info("web server listening on {}:{}", addr.find(':') == std::string::npos ? addr : "[" + addr + "]", port_);
    spdlog::debug("web server: at most {} connections, {} workers", server_->Limits().maxConnections,
                  server_->Limits().workers);
    return true;
}

size_t WebServer::MaxConnections() const
{
    return server_->Limits().maxConnections;
}

void WebServer::Stop()
{
    if (!listener_.joinable()) {
        return;
    }
    // stop() is ignored until the accept loop has begun: repeat it until the
    // listener has ended.
    while (true) {
        server_->stop();
        if (listenerDone_.load()) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    listener_.join();
    listener_ = std::thread();
    server_->Close();
}

void WebServer::Live(const httplib::Request& req, httplib::Response& res)
{
    const auto cam = PathNumber(req, 1);
    if (!cam) {
        res.status = 400;
        return;
    }
    if (static_cast<size_t>(*cam) >= cameras_->size()) {
        res.status = 404;
        res.set_content(kNoFrame, "text/plain");
        return;
    }
    const std::shared_ptr<FrameBundle> frame = (*cameras_)[static_cast<size_t>(*cam)]->GetFrame();
    std::string text = frame ? EncodeLivePreview(frame->BGR24()) : std::string();
    if (text.empty()) {
        res.set_content(kNoFrame, "text/plain");
        return;
    }
    res.set_content(std::move(text), "image/png");
}

MeteorSeries WebServer::Series(int64_t from, int64_t to, bool hourly)
{
    const int64_t step = hourly ? 3600 : 86400;
    MeteorSeries series;
    for (int64_t start = from - from % step; start < to; start += step) {
        series.starts.push_back(start);
    }
    series.counts.assign(series.starts.size(), 0);
    BucketSeries rows;
    try {
        rows = hourly ? db_->CountHourlyMeteors(from, to) : db_->CountDailyMeteors(from, to);
    } catch (const std::exception& e) {
        spdlog::error("DB state series failed: {}", e.what());
        rows.clear();
    }
    for (const auto& [start, count] : rows) {
        for (size_t i = 0; i < series.starts.size(); ++i) {
            if (series.starts[i] == start) {
                series.counts[i] = count;
                break;
            }
        }
    }
    return series;
}

void WebServer::State(const httplib::Request&, httplib::Response& res)
{
    const int64_t now = clock_();
    int64_t day = 0;
    int64_t week = 0;
    int64_t month = 0;
    MeteorSeries hours;
    MeteorSeries weekDays;
    MeteorSeries monthDays;
    {
        // One turn of the database for all of it, short as its queries are:
        // taken in several, each would wait anew behind the large requests
        // (event lists) that take it in turn meanwhile.
        std::lock_guard lock(*dbMutex_);
        try {
            day = db_->CountMeteors(now - 86400, now);
            week = db_->CountMeteors(now - 604800, now);
            month = db_->CountMeteors(now - 2592000, now);
        } catch (const std::exception& e) {
            spdlog::error("DB state count failed: {}", e.what());
            day = week = month = 0;
        }
        hours = Series(now - 86400, now, true);
        weekDays = Series(now - 604800, now, false);
        monthDays = Series(now - 2592000, now, false);
    }
    auto seriesJson = [](const MeteorSeries& s) { return json::array({s.starts, s.counts}); };
    json body;
    body["camnum"] = cameras_->size();
    body["day"] = day;
    body["week"] = week;
    body["month"] = month;
    body["day_hourly"] = seriesJson(hours);
    body["week_daily"] = seriesJson(weekDays);
    body["month_daily"] = seriesJson(monthDays);
    SetJson(res, body);
}

void WebServer::CamControl(const httplib::Request& req, httplib::Response& res, bool exposure)
{
    const auto cam = PathNumber(req, 1);
    const auto value = PathNumber(req, 2);
    if (!cam || !value) {
        res.status = 400;
        return;
    }
    // A page of another site must not reach the cameras either.
    if (!MayChange(req, "camera control")) {
        res.status = 403;
        return;
    }
    if (static_cast<size_t>(*cam) >= cameras_->size()) {
        res.status = 404;
        return;
    }
    Cam& c = *(*cameras_)[static_cast<size_t>(*cam)];
    exposure ? c.SetExposure(*value) : c.SetGain(*value);
}

void WebServer::MeteorList(const httplib::Request& req, httplib::Response& res)
{
    const auto page = PathNumber(req, 1);
    const auto size = PathNumber(req, 2);
    const auto from = PathTime(req, 3);
    const auto to = PathTime(req, 4);
    if (!page || !size || !from || !to || *size > kMaxPageSize) {
        res.status = 400;
        return;
    }
    // The JSON text the route has always given, made a piece at a time as
    // the client takes it: the pictures of events without a thumbnail are
    // read from their files only then, one at a time, and the thumbnails
    // are kept as the database gave them, counted among the reply bytes
    // held for clients before they are loaded (by their stored sizes), so
    // that a page that would pass the bound is never loaded at all. A page
    // of large pictures thus costs the station little more than its rows.
    // The rows are loaded a few at a time, the database free for the state
    // and for event processing between them, and each few are added to the
    // reply with the database free. The page is found, and its range
    // counted, by walking the range's time index a stretch at a time, the
    // database free between stretches too: a list of years, or a page far
    // into one, holds neither the state nor event processing up longer than
    // a short one does.
    auto body = std::make_shared<Base64Reply>();
    std::vector<int32_t> ids;
    std::optional<MeteorPlace> at;  // past the page's last event, once found
    int64_t upToPage = 0;           // events of the range up to there
    bool rangeDone = false;         // none lies past there
    int64_t total = 0;
    std::optional<uint64_t> refusedBytes;  // of a page that would pass the bound
    bool failed = false;                   // what was loaded is sent, with a total of 0
    const auto dbFailed = [&failed](const std::exception& e) {
        spdlog::error("DB meteor list failed: {}", e.what());
        failed = true;
    };
    try {
        const int64_t skip = (std::max<int64_t>(*page, 1) - 1) * *size;
        const int64_t skipped = WalkMeteors(*db_, *dbMutex_, *from, *to, at, skip, nullptr);
        if (skipped == skip) {
            WalkMeteors(*db_, *dbMutex_, *from, *to, at, *size, &ids);
        }
        upToPage = skipped + static_cast<int64_t>(ids.size());
        rangeDone = skipped < skip || static_cast<int64_t>(ids.size()) < *size;
        std::lock_guard lock(*dbMutex_);
        const uint64_t thumbnails = db_->StoredThumbnailBytes(ids);
        if (thumbnails > std::numeric_limits<size_t>::max() || !body->HoldAhead(*server_, thumbnails)) {
            refusedBytes = thumbnails;
        }
    } catch (const std::exception& e) {
        dbFailed(e);
        ids.clear();
    }
    if (!refusedBytes) {
        constexpr size_t kRowsPerLoad = 50;
        body->AddText(R"({"meteors":[)");
        bool first = true;
        for (size_t at = 0; !failed && at < ids.size(); at += kRowsPerLoad) {
            const std::vector<int32_t> some(
                ids.begin() + static_cast<ptrdiff_t>(at),
                ids.begin() + static_cast<ptrdiff_t>(std::min(ids.size(), at + kRowsPerLoad)));
            std::vector<std::shared_ptr<MeteorRecord>> meteors;
            try {
                std::lock_guard lock(*dbMutex_);
                meteors = db_->GetMeteorsById(some);
            } catch (const std::exception& e) {
                dbFailed(e);
            }
            for (const auto& m : meteors) {
                if (!m) {
                    continue;
                }
                if (!first) {
                    body->AddText(",");
                }
                first = false;
                AddListedMeteor(*body, *m);
            }
        }
        try {
            if (!failed) {
                total = upToPage + (rangeDone ? 0
                                              : WalkMeteors(*db_, *dbMutex_, *from, *to, at,
                                                            std::numeric_limits<int64_t>::max(), nullptr));
            }
        } catch (const std::exception& e) {
            dbFailed(e);
        }
        body->AddText(R"(],"total":)" + std::to_string(failed ? 0 : total) + "}");
        if (!body->HoldWithin(*server_)) {
            refusedBytes = body->KeptBytes();
        }
    }
    if (refusedBytes) {
        if (const auto heldBack = busyLists_.Due(clock_())) {
            spdlog::warn(
                "web: an event list of {} events answered 503: with its {} KiB the replies held for "
                "clients would pass {} MiB (a page of fewer events holds less){}",
                ids.size(), *refusedBytes >> 10, server_->Limits().maxPendingReplyBytes >> 20, MoreSince(*heldBack));
        }
        res.status = 503;
        return;
    }
    Base64Reply::Send(std::move(body), "application/json", res);
}

bool MayDeleteEvents(const std::string& token, const DeleteRequest& request, const std::string& webaddr, int port,
                     std::string* refusal)
{
    const auto refuse = [refusal](std::string why) {
        if (refusal != nullptr) {
            *refusal = std::move(why);
        }
        return false;
    };
    if (!token.empty()) {
        // The scheme's name is case-insensitive, then one or more blanks.
        constexpr std::string_view kScheme = "Bearer ";
        const std::string_view field(request.authorization);
        const size_t credentials = field.size() < kScheme.size() || !SameWord(field.substr(0, kScheme.size()), kScheme)
                                       ? std::string_view::npos
                                       : field.find_first_not_of(' ', kScheme.size());
        if (credentials == std::string_view::npos || !SameSecret(std::string(field.substr(credentials)), token)) {
            return refuse("it does not carry the webtoken");
        }
        return true;
    }
    // A proxy on this machine makes every client a loopback peer, and may
    // name the station in Host for it.
    if (!request.forwardedBy.empty()) {
        return refuse("it came through a proxy (" + request.forwardedBy + "), and no webtoken is set");
    }
    if (!IsLoopback(request.peer)) {
        return refuse("it comes from another machine, and no webtoken is set");
    }
    if (!NamesThisStation(request.host, webaddr, port)) {
        constexpr size_t kShown = 80;
        return refuse("its Host '" + request.host.substr(0, kShown) + (request.host.size() > kShown ? "..." : "") +
                      "' does not name the station, and no webtoken is set");
    }
    return true;
}

bool WebServer::MayChange(const httplib::Request& req, const char* what)
{
    const DeleteRequest request{req.get_header_value("Authorization"), req.remote_addr, req.get_header_value("Host"),
                                ForwardingField(req)};
    std::string refusal;
    if (MayDeleteEvents(config_.webtoken, request, config_.webaddr, port_, &refusal)) {
        return true;
    }
    if (const auto heldBack = refusals_.Due(clock_())) {
        spdlog::warn("web: {} refused for peer {}: {}{}", what, req.remote_addr, refusal, MoreSince(*heldBack));
    }
    return false;
}

void WebServer::MeteorDelete(const httplib::Request& req, httplib::Response& res)
{
    const auto id = PathNumber(req, 1);
    if (!id) {
        res.status = 400;
        return;
    }
    if (!MayChange(req, "delete")) {
        res.status = 403;
        return;
    }
    try {
        std::lock_guard lock(*dbMutex_);
        const std::optional<MeteorRecord> meteor = db_->Storage().GetOptional<MeteorRecord>(*id);
        if (!meteor) {
            res.status = 404;
            return;
        }
        // A stored clip is removed only inside the camera's own folder.
        if (!db_->DelMeteor(*id, CameraRootDirectory(config_, meteor->camid))) {
            spdlog::error("DB meteor delete failed: {}", *id);
            res.status = 500;
        }
    } catch (const std::exception& e) {
        spdlog::error("DB meteor delete failed: {}", e.what());
        res.status = 500;
    }
}

void WebServer::MeteorFull(const httplib::Request& req, httplib::Response& res)
{
    const auto id = PathNumber(req, 1);
    if (!id) {
        res.status = 400;
        return;
    }
    FullViewFiles files;
    try {
        std::lock_guard lock(*dbMutex_);
        files = db_->GetFullViewFiles(*id);
    } catch (const std::exception& e) {
        spdlog::error("DB meteor full failed: {}", e.what());
    }
    // The files are opened without the lock, and read through these
    // descriptors as the client takes the reply: a large clip holds up no
    // other request and no event being saved, the reply's length is known
    // before any of it is made, and an event deleted meanwhile is still
    // sent whole.
    const auto image = std::make_shared<const RegularFile>(files.image, kMaxImageFileBytes);
    if (files.image.empty() || !image->IsOpen() || image->Size() == 0) {
        res.status = 404;
        res.set_content(kNoFrame, "text/plain");
        return;
    }
    // The JSON text the route has always given, {"full":…,"video":…}:
    // Base64 needs no escape.
    auto body = std::make_shared<Base64Reply>();
    body->AddText(R"({"full":"data:image/png;base64,)");
    body->AddFile(image, files.image);
    const auto clip =
        files.clip.empty() ? nullptr : std::make_shared<const RegularFile>(files.clip, kMaxWholeFileBytes);
    if (clip && clip->IsOpen() && clip->Size() > 0) {
        char start[3] = {};
        const bool gif = clip->Size() >= 4 && clip->ReadAt(0, sizeof start, start) &&
                         std::string_view(start, sizeof start) == "GIF";
        body->AddText(std::string(R"(","video":"data:)") + (gif ? "image/gif" : "video/mp4") + ";base64,");
        body->AddFile(clip, files.clip);
    }
    body->AddText(R"("})");
    Base64Reply::Send(std::move(body), "application/json", res);
}

}  // namespace ov
