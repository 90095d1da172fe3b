// The V4L2 listings: devices, modes and controls.

#include "plugins/cam_lumengrab/Listings.h"

#include <fcntl.h>
#include <linux/videodev2.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <tuple>
#include <vector>

#include "plugins/cam_lumengrab/CameraControls.h"
#include "plugins/cam_lumengrab/SystemCalls.h"

namespace ov {

// Writes the object in one fixed key order, with each key present even for an unsupported control,
// so a reader can tell "unsupported" from "missing". The name and the unit go in unescaped, so
// both must be plain text without quotes or backslashes.
void AppendControlJson(std::string& text, const char* name, const CameraControlCapability& c, bool commaFirst)
{
    // Twelve significant digits hide binary rounding: 156 / 10.0 comes out as 15.6, and a whole
    // number such as 64 gets no decimal point.
    auto number = [](double v) {
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "%.12g", v);
        return std::string(buffer);
    };
    auto flag = [](bool b) { return b ? "true" : "false"; };
    if (commaFirst)
        text += ',';
    // A null unit is written as "raw", because adding a null pointer to a string is undefined.
    text += std::string("\"") + name + "\":{\"supported\":" + flag(c.supported) + ",\"min\":" + number(c.min) +
            ",\"max\":" + number(c.max) + ",\"step\":" + number(c.step) + ",\"default\":" + number(c.defaultValue) +
            ",\"value\":" + number(c.value) + ",\"auto_supported\":" + flag(c.autoSupported) +
            ",\"manual_supported\":" + flag(c.manualSupported) + ",\"auto\":" + flag(c.autoOn) + ",\"unit\":\"" +
            (c.unit != nullptr ? c.unit : "raw") + "\"}";
}

}  // namespace ov

namespace lumengrab {
namespace {

// The number serves only to sort; the id keeps the digits as they stand in the node's name, so
// leading zeros survive.
struct V4l2DeviceInfo {
    int32_t number;
    std::string id;
    std::string name;
};

struct V4l2FormatInfo {
    int32_t width;
    int32_t height;
    int32_t fps;
    std::string format;
    // Compares all four fields; AddFormatEntry relies on this to drop repeated modes.
    bool operator==(const V4l2FormatInfo& o) const
    {
        return std::tie(width, height, fps, format) == std::tie(o.width, o.height, o.fps, o.format);
    }
};

// A node opened for queries only; closed when the object goes.
class Node {
public:
    // O_NONBLOCK is added to the caller's flags for a node that is only queried. The mode is 0
    // because no caller asks for a file to be created.
    Node(const std::string& path, int flags) : fd_(Sys().open(path.c_str(), flags | O_NONBLOCK, 0)) {}
    ~Node()
    {
        if (fd_ >= 0)
            Sys().close(fd_);
    }
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;
    bool IsOpen() const { return fd_ >= 0; }
    int Fd() const { return fd_; }
    // Collapses each failure into false, which the enumeration loops also take as the end of a
    // list.
    bool Ioctl(unsigned long request, void* argument) const { return Sys().ioctl(fd_, request, argument) == 0; }

    // The node's own capabilities; false when it cannot say.
    bool IsCaptureNode(v4l2_capability* cap) const
    {
        *cap = {};
        if (!Ioctl(VIDIOC_QUERYCAP, cap))
            return false;
        // The capabilities field describes the whole physical device, which may own several nodes;
        // device_caps describes just this one. Without this choice a camera's metadata node would
        // pass as a second camera. Drivers that do not set the flag leave only the wider field to
        // go by.
        const uint32_t caps = (cap->capabilities & V4L2_CAP_DEVICE_CAPS) != 0 ? cap->device_caps : cap->capabilities;
        return (caps & V4L2_CAP_VIDEO_CAPTURE) != 0;
    }

private:
    int fd_;
};

// The driver's fixed-size text fields are cut at the first NUL or at the field's end, whichever
// comes first, so a field filled to the last byte is not read past.
std::string BoundedString(const uint8_t* bytes, size_t size)
{
    const auto* text = reinterpret_cast<const char*>(bytes);
    return std::string(text, strnlen(text, size));
}

// Copies the text with its final NUL into malloc memory that the caller owns and V1FreeString
// releases. Gives null when the allocation fails.
char* Allocate(const std::string& text)
{
    char* out = static_cast<char*>(std::malloc(text.size() + 1));
    if (out != nullptr)
        std::memcpy(out, text.c_str(), text.size() + 1);
    return out;
}

// The digits of "video<digits>", or empty for any other name.
std::string VideoDigits(const std::string& name)
{
    // The length test refuses a bare "video", for which all_of over no digits would otherwise be
    // true.
    if (name.size() <= 5 || name.compare(0, 5, "video") != 0)
        return {};
    const std::string digits = name.substr(5);
    return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) ? digits
                                                                                                  : std::string();
}

// Turns seconds per frame into whole frames per second, rounded to nearest: 1001/30000 gives
// (30000 + 500) / 1001 = 30, and 2/15, which is 7.5, gives 8.
uint32_t RateOf(const v4l2_fract& interval)
{
    // A zero numerator would divide by zero. The 0 returned here becomes 30 in AddFormatEntry.
    if (interval.numerator == 0 || interval.denominator == 0)
        return 0;
    return (interval.denominator + interval.numerator / 2) / interval.numerator;
}

// The single way into the list: it drops sizes below 1 and replaces a rate below 1 with 30, so
// later code sees positive numbers only.
void AddFormatEntry(std::vector<V4l2FormatInfo>& list, int32_t width, int32_t height, int32_t fps,
                    const std::string& format)
{
    if (width < 1 || height < 1)
        return;
    const V4l2FormatInfo entry{width, height, fps < 1 ? 30 : fps, format};
    // Rounding can make two intervals equal, for example 1/30 and 1001/30000, which both become
    // 30. The pair is listed once.
    if (std::find(list.begin(), list.end(), entry) == list.end())
        list.push_back(entry);
}

// Adds the rates of one format at one size. A first query at index 0 tells which kind of answer
// the driver gives; only a discrete list is then walked, again from index 0.
void AddFrameIntervals(const Node& node, uint32_t pixelFormat, uint32_t width, uint32_t height,
                       const std::string& format, std::vector<V4l2FormatInfo>& list)
{
    // Clamped before the cast, since a value above INT32_MAX would turn negative and be dropped as
    // an invalid size. The driver is still asked with the unclamped numbers.
    const auto w = static_cast<int32_t>(std::min<uint32_t>(width, INT32_MAX));
    const auto h = static_cast<int32_t>(std::min<uint32_t>(height, INT32_MAX));
    v4l2_frmivalenum ival{};
    ival.pixel_format = pixelFormat;
    ival.width = width;
    ival.height = height;
    // A driver that does not list intervals still offers the size, so it is listed once at 30.
    if (!node.Ioctl(VIDIOC_ENUM_FRAMEINTERVALS, &ival)) {
        AddFormatEntry(list, w, h, 30, format);
        return;
    }
    // A range is listed by its two ends alone. The smallest interval is the highest rate: 1/60 to
    // 1/5 gives 60, then 5.
    if (ival.type != V4L2_FRMIVAL_TYPE_DISCRETE) {
        AddFormatEntry(list, w, h, static_cast<int32_t>(RateOf(ival.stepwise.min)), format);
        AddFormatEntry(list, w, h, static_cast<int32_t>(RateOf(ival.stepwise.max)), format);
        return;
    }
    for (uint32_t index = 0;; ++index) {
        // The driver overwrites the record with each answer, so it is cleared and its inputs set
        // again before the next query.
        ival = {};
        ival.index = index;
        ival.pixel_format = pixelFormat;
        ival.width = width;
        ival.height = height;
        if (!node.Ioctl(VIDIOC_ENUM_FRAMEINTERVALS, &ival))
            return;
        AddFormatEntry(list, w, h, static_cast<int32_t>(std::min<uint32_t>(RateOf(ival.discrete), INT32_MAX)), format);
    }
}

// Walks the sizes of one pixel format until the driver refuses an index, and hands each to
// AddFrameIntervals. A format without any listed size adds nothing.
void AddFrameSizes(const Node& node, uint32_t pixelFormat, const std::string& format, std::vector<V4l2FormatInfo>& list)
{
    for (uint32_t index = 0;; ++index) {
        v4l2_frmsizeenum size{};
        size.index = index;
        size.pixel_format = pixelFormat;
        if (!node.Ioctl(VIDIOC_ENUM_FRAMESIZES, &size))
            return;
        if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
            AddFrameIntervals(node, pixelFormat, size.discrete.width, size.discrete.height, format, list);
            continue;
        }
        // One stepwise or continuous record covers the whole range, so its smallest and largest
        // sizes stand for it and the walk ends. If both are equal, AddFormatEntry drops the
        // repeats.
        AddFrameIntervals(node, pixelFormat, size.stepwise.min_width, size.stepwise.min_height, format, list);
        AddFrameIntervals(node, pixelFormat, size.stepwise.max_width, size.stepwise.max_height, format, list);
        return;
    }
}

// True when the control exists and is not disabled. The record is cleared and refilled on each
// call, so callers that reuse it must first copy out what they need.
bool QueryEnabled(const Node& node, uint32_t control, v4l2_queryctrl* query)
{
    *query = {};
    query->id = control;
    return node.Ioctl(VIDIOC_QUERYCTRL, query) && (query->flags & V4L2_CTRL_FLAG_DISABLED) == 0;
}

// Leaves the value untouched on failure; the callers pass an uninitialised variable and read it
// only after true.
bool ReadControl(const Node& node, uint32_t control, int32_t* value)
{
    v4l2_control get{};
    get.id = control;
    if (!node.Ioctl(VIDIOC_G_CTRL, &get))
        return false;
    *value = get.value;
    return true;
}

// Builds the description in stages, and each failed query returns what is known so far: no
// exposure control leaves it unsupported, and no auto mode control leaves a manual-only one.
ov::CameraControlCapability ExposureControl(const Node& node)
{
    ov::CameraControlCapability c;
    c.unit = "ms";
    v4l2_queryctrl query;
    if (!QueryEnabled(node, V4L2_CID_EXPOSURE_ABSOLUTE, &query))
        return c;
    // The control counts 100 µs units; the listing says milliseconds.
    c.supported = c.manualSupported = true;
    c.min = query.minimum / 10.0;
    c.max = query.maximum / 10.0;
    // The default stands in for the current value until the read below succeeds.
    c.defaultValue = c.value = query.default_value / 10.0;
    // A driver may report step 0; the result is never finer than one control unit, 0.1 ms. A step
    // of 5 becomes 0.5.
    c.step = std::max(query.step / 10.0, 0.1);
    int32_t current;
    if (ReadControl(node, V4L2_CID_EXPOSURE_ABSOLUTE, &current))
        c.value = current / 10.0;
    if (!QueryEnabled(node, V4L2_CID_EXPOSURE_AUTO, &query))
        return c;
    // The presence of the mode control is not enough: at least one of the modes in
    // kAutoExposureModes must be offered by this node.
    c.autoSupported = std::any_of(std::begin(kAutoExposureModes), std::end(kAutoExposureModes),
                                  [&](int32_t mode) { return OffersExposureMode(node.Fd(), query, mode); });
    // Read only when an auto mode is offered; each mode other than manual then counts as auto
    // being on.
    if (c.autoSupported && ReadControl(node, V4L2_CID_EXPOSURE_AUTO, &current))
        c.autoOn = current != V4L2_EXPOSURE_MANUAL;
    return c;
}

// Same staging as ExposureControl, but in the driver's own units without scaling.
ov::CameraControlCapability GainControl(const Node& node)
{
    ov::CameraControlCapability c;
    c.unit = "raw";
    v4l2_queryctrl query;
    if (!QueryEnabled(node, V4L2_CID_GAIN, &query))
        return c;
    c.supported = c.manualSupported = true;
    c.min = query.minimum;
    c.max = query.maximum;
    c.defaultValue = c.value = query.default_value;
    // Steps of 0 or less are raised to 1, so a step taken from the listing always moves the value.
    c.step = query.step >= 2 ? query.step : 1;
    int32_t current;
    if (ReadControl(node, V4L2_CID_GAIN, &current))
        c.value = current;
    // Reuses the query record, which is possible because the gain's range was copied out above.
    // Without an enabled auto gain control both auto flags stay false.
    if (QueryEnabled(node, V4L2_CID_AUTOGAIN, &query)) {
        c.autoSupported = true;
        if (ReadControl(node, V4L2_CID_AUTOGAIN, &current))
            c.autoOn = current != 0;
    }
    return c;
}

}  // namespace

// Looks only at how the id starts and does not check that the node exists; a wrong id shows up
// when the path is opened.
std::string DevicePathFromId(const char* id)
{
    if (id == nullptr || id[0] == '\0')
        return {};
    const std::string text(id);
    if (text.rfind("/dev/", 0) == 0)
        return text;
    if (text.rfind("video", 0) == 0)
        return "/dev/" + text;
    return "/dev/video" + text;
}

// Escapes what JSON forbids inside a string and passes bytes from 0x80 up unchanged, so UTF-8 text
// in device names survives.
std::string JsonEscape(const std::string& text)
{
    std::string out;
    for (const char ch : text) {
        // Where char is signed, bytes from 0x80 up are negative and would fall under the control
        // character test below without this cast.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            default:
                if (c < 0x20) {
                    char buffer[8];
                    std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
                    out += buffer;
                } else {
                    out += ch;
                }
        }
    }
    return out;
}

// Gives an empty array, not null, when /dev cannot be read or holds no usable camera; null here
// means only that the allocation failed.
char* cam_plugin_list_devices()
{
    std::vector<std::string> names;
    std::vector<V4l2DeviceInfo> devices;
    if (Sys().listDirectory("/dev", &names)) {
        for (const std::string& name : names) {
            const std::string digits = VideoDigits(name);
            if (digits.empty())
                continue;
            const std::string path = "/dev/" + name;
            const Node node(path, O_RDONLY);
            v4l2_capability cap;
            // Nodes that cannot be opened or do not capture are left out without failing the
            // listing. The node closes at the end of each turn, so one descriptor is open at a
            // time.
            if (!node.IsOpen() || !node.IsCaptureNode(&cap))
                continue;
            // The label is the card name, or the path if that is empty, followed by the bus in
            // brackets. The bus tells two cameras of the same model apart.
            std::string label = BoundedString(cap.card, sizeof cap.card);
            if (label.empty())
                label = path;
            const std::string bus = BoundedString(cap.bus_info, sizeof cap.bus_info);
            if (!bus.empty())
                label += " (" + bus + ")";
            // Sorting by number puts video2 before video10, which a text sort would not. Overlong
            // digits saturate in strtol and are clamped to INT32_MAX.
            const long number = std::strtol(digits.c_str(), nullptr, 10);
            devices.push_back({static_cast<int32_t>(std::min<long>(number, INT32_MAX)), digits, label});
        }
    }
    // A stable sort keeps directory order for names with equal numbers, such as video1 and
    // video01.
    std::stable_sort(devices.begin(), devices.end(),
                     [](const V4l2DeviceInfo& a, const V4l2DeviceInfo& b) { return a.number < b.number; });
    std::string text = "[";
    for (size_t i = 0; i < devices.size(); ++i) {
        if (i > 0)
            text += ',';
        text += "{\"id\":\"" + JsonEscape(devices[i].id) + "\",\"name\":\"" + JsonEscape(devices[i].name) + "\"}";
    }
    return Allocate(text + "]");
}

// Lists the UYVY and MJPEG modes only. A capture node with neither gives an empty array, while a
// node that cannot be opened or does not capture gives null.
char* cam_plugin_list_formats(const char* deviceId)
{
    const std::string path = DevicePathFromId(deviceId);
    if (path.empty())
        return nullptr;
    std::vector<V4l2FormatInfo> list;
    {
        const Node node(path, O_RDONLY);
        v4l2_capability cap;
        if (!node.IsOpen() || !node.IsCaptureNode(&cap))
            return nullptr;
        // Indexes run from 0 until the driver refuses one; other pixel formats are passed over.
        for (uint32_t index = 0;; ++index) {
            v4l2_fmtdesc desc{};
            desc.index = index;
            desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            if (!node.Ioctl(VIDIOC_ENUM_FMT, &desc))
                break;
            if (desc.pixelformat == V4L2_PIX_FMT_UYVY)
                AddFrameSizes(node, desc.pixelformat, "UYVY", list);
            else if (desc.pixelformat == V4L2_PIX_FMT_MJPEG)
                AddFrameSizes(node, desc.pixelformat, "MJPEG", list);
        }
    }
    // The swapped a and b give descending width, height and rate but ascending format: 1920x1080
    // comes before 1280x720, 60 before 30, and at equal numbers MJPEG before UYVY.
    std::sort(list.begin(), list.end(), [](const V4l2FormatInfo& a, const V4l2FormatInfo& b) {
        return std::tie(b.width, b.height, b.fps, a.format) < std::tie(a.width, a.height, a.fps, b.format);
    });
    std::string text = "[";
    for (size_t i = 0; i < list.size(); ++i) {
        if (i > 0)
            text += ',';
        text += "{\"width\":" + std::to_string(list[i].width) + ",\"height\":" + std::to_string(list[i].height) +
                ",\"fps\":" + std::to_string(list[i].fps) + ",\"format\":\"" + JsonEscape(list[i].format) + "\"}";
    }
    return Allocate(text + "]");
}

// Does not ask whether the node captures. An open node with neither control still gives both
// objects, each marked unsupported.
char* cam_plugin_list_controls(const char* deviceId)
{
    const std::string path = DevicePathFromId(deviceId);
    if (path.empty())
        return nullptr;
    const Node node(path, O_RDWR);
    if (!node.IsOpen())
        return nullptr;
    std::string text = "{";
    ov::AppendControlJson(text, "exposure", ExposureControl(node), false);
    ov::AppendControlJson(text, "gain", GainControl(node), true);
    return Allocate(text + "}");
}

}  // namespace lumengrab
