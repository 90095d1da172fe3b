#pragma once
// A fake V4L2 kernel behind the V4L2 plug-in's system-call table: device
// nodes with capabilities, format policies, controls, enumerations, mmap
// buffers in real shared memory, a frame queue, and unplugging. Tests set
// it up through FakeV4l2Instance() (in the test binary) or the exported
// fake_v4l2() of the test plug-in library.

#include <linux/videodev2.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace fakev4l2 {

struct Control {
    int32_t minimum = 0, maximum = 100, step = 1, defaultValue = 0, value = 0;
    uint32_t type = V4L2_CTRL_TYPE_INTEGER;
    uint32_t flags = 0;
    std::vector<uint32_t> menu;  // menu indices that QUERYMENU accepts
};

struct FrameSize {
    uint32_t type = V4L2_FRMSIZE_TYPE_DISCRETE;
    uint32_t width = 0, height = 0;        // discrete
    uint32_t maxWidth = 0, maxHeight = 0;  // stepwise: width/height are the minimum
    std::vector<v4l2_fract> intervals;     // discrete intervals; empty: the query fails
    bool stepwiseIntervals = false;        // intervals[0] min, intervals[1] max
};

enum class SetFormat { Accept, SettleSize, SwapFormat, Refuse };

struct Node {
    std::string path = "/dev/video0";
    uint32_t capabilities = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
    uint32_t deviceCaps = 0;  // used when capabilities has V4L2_CAP_DEVICE_CAPS
    std::string card = "Fake Camera";
    std::string bus = "usb-0000:00:14.0-1";
    std::vector<uint32_t> formats = {V4L2_PIX_FMT_UYVY, V4L2_PIX_FMT_MJPEG};
    std::map<uint32_t, std::vector<FrameSize>> sizes;  // per format
    uint32_t format = V4L2_PIX_FMT_YUYV, width = 640, height = 480;
    SetFormat setFormat = SetFormat::Accept;
    uint32_t settleWidth = 320, settleHeight = 240;
    uint32_t rowPadding = 0;  // bytes added to each row
    int grantBuffers = 4;
    int reqbufsErrno = 0;    // REQBUFS with a count above 0 fails with this
    int qbufErrno = 0;       // QBUF fails with this
    bool silent = false;     // poll times out
    bool present = true;     // false: unplugged (ENODEV, POLLERR)
    int64_t bytesUsed = -1;  // per frame; -1: sizeimage
    std::map<uint32_t, Control> controls;
    // Observations.
    std::vector<std::pair<uint32_t, int32_t>> writes;  // S_CTRL in order
    uint32_t rateDenominator = 0;                      // last S_PARM
    int opens = 0;
    int streamOns = 0;
};

struct Fake {
    std::recursive_mutex mutex;
    std::vector<Node> nodes;
    std::vector<std::string> devEntries;  // listing of "/dev"; empty with devReadable false: cannot open
    bool devReadable = true;
    std::vector<int64_t> sleeps;  // back-off slices, ms
    bool realSleep = false;       // sleep the slices for real
    std::vector<void*> mapped;    // addresses handed out by mmap
    int openDescriptors = 0;
    int freedBuffers = 0;  // REQBUFS with count 0

    Node* Find(const std::string& path)
    {
        for (auto& n : nodes)
            if (n.path == path)
                return &n;
        return nullptr;
    }
    // Resets everything but leaves one standard node.
    void Reset()
    {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        nodes.assign(1, Node{});
        devEntries = {"null", "video0"};
        devReadable = true;
        sleeps.clear();
        realSleep = false;
        mapped.clear();
        openDescriptors = 0;
        freedBuffers = 0;
    }
};

}  // namespace fakev4l2

// The fake of the library the caller is linked into.
extern "C" __attribute__((visibility("default"))) fakev4l2::Fake* fake_v4l2();
