// The fake kernel behind the V4L2 plug-in's system-call table.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>

#include "plugins/cam_lumengrab/SystemCalls.h"
#include "plugins/fake_v4l2/FakeV4l2.h"

using fakev4l2::Fake;
using fakev4l2::Node;

namespace {

// Emulates V4L2 device nodes in memory behind the table of system calls that Sys() returns.
// OpenNode enters a descriptor in g_open, and later calls use it to find the streaming state and,
// by path, the node in g_fake that tests configure and inspect. A buffer request creates a
// shared-memory file, Map maps pieces of it, and QBUF and DQBUF pass buffer indices through a
// queue. Frames flow only once streaming is on and a buffer is queued. The state is shared between
// threads and guarded by the mutex in g_fake.
Fake g_fake;
constexpr int kFirstFd = 5000;  // above 1023, as poll must take

// One open descriptor: its node and streaming state.
struct Open {
    std::string path;
    bool streaming = false;
    // Backs the buffers of this descriptor; -1 while none are allocated.
    int memfd = -1;
    size_t bufferSize = 0;
    unsigned count = 0;
    // Buffer indices in the order of QBUF; the front one is delivered next.
    std::deque<unsigned> queued;
    uint64_t frames = 0;
};
// Keyed by the made-up descriptor numbers. Fake::Reset does not touch this map, so an entry lives
// until CloseNode.
std::map<int, Open> g_open;
// Numbers are not reused, so a call on a closed descriptor gets EBADF instead of reaching a newer
// one.
int g_nextFd = kFirstFd;

// Sets errno and returns -1, the way a system call reports failure, so handlers can return it
// directly.
int Fail(int error)
{
    errno = error;
    return -1;
}

uint32_t SizeImage(const Node& n)
{
    // MJPEG counts as one byte per pixel and everything else as two: 640 x 480 without padding
    // gives 307200 or 614400 bytes.
    const uint32_t bytesPerPixel = n.format == V4L2_PIX_FMT_MJPEG ? 1 : 2;
    return (n.width * bytesPerPixel + n.rowPadding) * n.height;
}

void FillFormat(const Node& n, v4l2_format* f)
{
    f->fmt.pix.pixelformat = n.format;
    f->fmt.pix.width = n.width;
    f->fmt.pix.height = n.height;
    // Compressed frames have no fixed row length, hence 0 for MJPEG.
    f->fmt.pix.bytesperline = n.format == V4L2_PIX_FMT_MJPEG ? 0 : n.width * 2 + n.rowPadding;
    f->fmt.pix.sizeimage = SizeImage(n);
}

// Can be called repeatedly, and with nothing allocated. Existing mappings stay usable after the
// file is closed, until they are unmapped.
int ReleaseBuffers(Open& o)
{
    if (o.memfd >= 0)
        ::close(o.memfd);
    o.memfd = -1;
    o.count = 0;
    o.queued.clear();
    o.streaming = false;
    return 0;
}

int RequestBuffers(Node& n, Open& o, v4l2_requestbuffers* r)
{
    // Freeing is handled before the injected error is looked at, so cleanup works even while
    // requests are set to fail.
    if (r->count == 0) {
        ++g_fake.freedBuffers;
        return ReleaseBuffers(o);
    }
    if (n.reqbufsErrno != 0)
        return Fail(n.reqbufsErrno);
    ReleaseBuffers(o);
    // The node's setting decides the number of buffers, not the count asked for; the caller learns
    // it from r->count.
    o.count = static_cast<unsigned>(n.grantBuffers);
    // Rounded up to 4096 because buffer offsets are multiples of this size and mmap wants
    // page-aligned offsets. A 32-byte image takes 4096 bytes, while 614400 is already 150 full
    // blocks.
    o.bufferSize = (SizeImage(n) + 4095) / 4096 * 4096;
    if (o.count > 0) {
        o.memfd = memfd_create("fake_v4l2", 0);
        // The file must span all buffers, as touching a mapped page beyond its end raises SIGBUS.
        if (ftruncate(o.memfd, static_cast<off_t>(o.bufferSize * o.count)) != 0)
            return Fail(ENOMEM);
    }
    r->count = o.count;
    return 0;
}

const fakev4l2::Control* FindControl(Node& n, uint32_t id)
{
    const auto it = n.controls.find(id);
    return it == n.controls.end() ? nullptr : &it->second;
}

int Dequeue(Node& n, Open& o, v4l2_buffer* b)
{
    // Never blocks: without streaming or a queued buffer it fails with EAGAIN, as a non-blocking
    // descriptor would.
    if (!o.streaming || o.queued.empty())
        return Fail(EAGAIN);
    const unsigned index = o.queued.front();
    // The buffer now belongs to the caller and is not delivered again until it is queued again.
    o.queued.pop_front();
    b->index = index;
    // A negative setting means a full image. Larger settings are cut to the buffer, so 5000 bytes
    // in a 4096-byte buffer are reported as 4096.
    const int64_t used = n.bytesUsed >= 0 ? n.bytesUsed : SizeImage(n);
    b->bytesused = static_cast<uint32_t>(std::min<int64_t>(used, static_cast<int64_t>(o.bufferSize)));
    // Counts frames per open descriptor and runs on through stream stops and new buffer requests.
    b->sequence = static_cast<uint32_t>(o.frames++);
    return 0;
}

int Ioctl(int fd, unsigned long request, void* arg)
{
    std::lock_guard<std::recursive_mutex> lock(g_fake.mutex);
    const auto it = g_open.find(fd);
    if (it == g_open.end())
        return Fail(EBADF);
    Open& o = it->second;
    // Looked up afresh on each call, since tests may replace the nodes; unplugging one therefore
    // takes effect at the next ioctl.
    Node* node = g_fake.Find(o.path);
    if (node == nullptr || !node->present)
        return Fail(ENODEV);
    Node& n = *node;
    switch (request) {
        case VIDIOC_QUERYCAP: {
            auto* cap = static_cast<v4l2_capability*>(arg);
            *cap = {};
            std::strncpy(reinterpret_cast<char*>(cap->driver), "fake", sizeof cap->driver);
            // Cut to the field's size; shorter names are ended by the zeroes written above.
            std::memcpy(cap->card, n.card.data(), std::min(n.card.size(), sizeof cap->card));
            std::memcpy(cap->bus_info, n.bus.data(), std::min(n.bus.size(), sizeof cap->bus_info));
            cap->capabilities = n.capabilities;
            cap->device_caps = n.deviceCaps;
            return 0;
        }
        case VIDIOC_G_FMT:
            FillFormat(n, static_cast<v4l2_format*>(arg));
            return 0;
        case VIDIOC_S_FMT: {
            auto* f = static_cast<v4l2_format*>(arg);
            // The policy edits the request first; the result is then both stored in the node and
            // reported back. Refuse returns before anything is stored.
            switch (n.setFormat) {
                case fakev4l2::SetFormat::Refuse:
                    return Fail(EINVAL);
                case fakev4l2::SetFormat::SwapFormat:
                    f->fmt.pix.pixelformat = V4L2_PIX_FMT_YUYV;
                    break;
                case fakev4l2::SetFormat::SettleSize:
                    f->fmt.pix.width = n.settleWidth;
                    f->fmt.pix.height = n.settleHeight;
                    break;
                case fakev4l2::SetFormat::Accept:
                    break;
            }
            n.format = f->fmt.pix.pixelformat;
            n.width = f->fmt.pix.width;
            n.height = f->fmt.pix.height;
            // Also fills in the row length and image size that follow from the settled format.
            FillFormat(n, f);
            return 0;
        }
        case VIDIOC_S_PARM:
            n.rateDenominator = static_cast<v4l2_streamparm*>(arg)->parm.capture.timeperframe.denominator;
            return 0;
        case VIDIOC_REQBUFS:
            return RequestBuffers(n, o, static_cast<v4l2_requestbuffers*>(arg));
        case VIDIOC_QUERYBUF: {
            auto* b = static_cast<v4l2_buffer*>(arg);
            // After a release count is 0, so every index is refused.
            if (b->index >= o.count)
                return Fail(EINVAL);
            b->length = static_cast<uint32_t>(o.bufferSize);
            // The caller passes this offset on to mmap, where it selects the buffer's part of the
            // shared file: buffer 2 of 614400 bytes starts at 1228800.
            b->m.offset = static_cast<uint32_t>(b->index * o.bufferSize);
            return 0;
        }
        case VIDIOC_QBUF: {
            auto* b = static_cast<v4l2_buffer*>(arg);
            if (n.qbufErrno != 0)
                return Fail(n.qbufErrno);
            if (b->index >= o.count)
                return Fail(EINVAL);
            o.queued.push_back(b->index);
            return 0;
        }
        case VIDIOC_DQBUF:
            return Dequeue(n, o, static_cast<v4l2_buffer*>(arg));
        case VIDIOC_STREAMON:
            o.streaming = true;
            ++n.streamOns;
            return 0;
        case VIDIOC_STREAMOFF:
            o.streaming = false;
            return 0;
        case VIDIOC_QUERYCTRL: {
            auto* q = static_cast<v4l2_queryctrl*>(arg);
            const auto* c = FindControl(n, q->id);
            if (c == nullptr)
                return Fail(EINVAL);
            q->minimum = c->minimum;
            q->maximum = c->maximum;
            q->step = c->step;
            q->default_value = c->defaultValue;
            q->type = c->type;
            q->flags = c->flags;
            return 0;
        }
        case VIDIOC_QUERYMENU: {
            auto* m = static_cast<v4l2_querymenu*>(arg);
            const auto* c = FindControl(n, m->id);
            // Menus may have gaps: with entries 0 and 2, index 1 fails while 2 is accepted.
            if (c == nullptr || std::find(c->menu.begin(), c->menu.end(), m->index) == c->menu.end())
                return Fail(EINVAL);
            return 0;
        }
        case VIDIOC_G_CTRL: {
            auto* g = static_cast<v4l2_control*>(arg);
            const auto* c = FindControl(n, g->id);
            if (c == nullptr)
                return Fail(EINVAL);
            g->value = c->value;
            return 0;
        }
        case VIDIOC_S_CTRL: {
            auto* s = static_cast<v4l2_control*>(arg);
            auto cit = n.controls.find(s->id);
            if (cit == n.controls.end())
                return Fail(EINVAL);
            // Logged and stored as sent, without limiting to minimum and maximum, so tests see the
            // exact value the plug-in wrote.
            n.writes.emplace_back(s->id, s->value);
            cit->second.value = s->value;
            return 0;
        }
        case VIDIOC_ENUM_FMT: {
            auto* d = static_cast<v4l2_fmtdesc*>(arg);
            // EINVAL past the last entry is how V4L2 enumerations end.
            if (d->index >= n.formats.size())
                return Fail(EINVAL);
            d->pixelformat = n.formats[d->index];
            return 0;
        }
        case VIDIOC_ENUM_FRAMESIZES: {
            auto* s = static_cast<v4l2_frmsizeenum*>(arg);
            // Indexing adds an empty list for an unknown format, so the query then fails at index
            // 0.
            const auto& sizes = n.sizes[s->pixel_format];
            if (s->index >= sizes.size())
                return Fail(EINVAL);
            const auto& z = sizes[s->index];
            s->type = z.type;
            if (z.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
                s->discrete.width = z.width;
                s->discrete.height = z.height;
            } else {
                // The order is minimum, maximum and step, first for width and then for height; the
                // step is 8 for both.
                s->stepwise = {z.width, z.maxWidth, 8, z.height, z.maxHeight, 8};
            }
            return 0;
        }
        case VIDIOC_ENUM_FRAMEINTERVALS: {
            auto* v = static_cast<v4l2_frmivalenum*>(arg);
            for (const auto& z : n.sizes[v->pixel_format]) {
                // A ranged size matches only at its smallest or largest corner; sizes in between
                // find nothing and end in EINVAL.
                const bool matches =
                    (z.width == v->width && z.height == v->height) ||
                    (z.type != V4L2_FRMSIZE_TYPE_DISCRETE && z.maxWidth == v->width && z.maxHeight == v->height);
                if (!matches)
                    continue;
                // A range needs both ends, so at least two intervals, and is given as the answer
                // to index 0.
                if (z.stepwiseIntervals && v->index == 0 && z.intervals.size() >= 2) {
                    v->type = V4L2_FRMIVAL_TYPE_STEPWISE;
                    v->stepwise.min = z.intervals[0];
                    v->stepwise.max = z.intervals[1];
                    return 0;
                }
                if (v->index >= z.intervals.size())
                    return Fail(EINVAL);
                v->type = V4L2_FRMIVAL_TYPE_DISCRETE;
                v->discrete = z.intervals[v->index];
                return 0;
            }
            return Fail(EINVAL);
        }
        default:
            // The usual errno for an ioctl that a device does not know.
            return Fail(ENOTTY);
    }
}

int OpenNode(const char* path, int, mode_t)
{
    std::lock_guard<std::recursive_mutex> lock(g_fake.mutex);
    Node* n = g_fake.Find(path);
    // An unknown path gives ENOENT, while a known but unplugged node gives ENODEV.
    if (n == nullptr)
        return Fail(ENOENT);
    if (!n->present)
        return Fail(ENODEV);
    ++n->opens;
    ++g_fake.openDescriptors;
    const int fd = g_nextFd++;
    g_open[fd].path = path;
    return fd;
}

int CloseNode(int fd)
{
    std::lock_guard<std::recursive_mutex> lock(g_fake.mutex);
    const auto it = g_open.find(fd);
    if (it == g_open.end())
        return Fail(EBADF);
    // Frees the buffers without raising freedBuffers, so tests can tell an explicit release from a
    // plain close.
    ReleaseBuffers(it->second);
    g_open.erase(it);
    --g_fake.openDescriptors;
    return 0;
}

void* Map(void*, size_t length, int protection, int flags, int fd, off_t offset)
{
    std::lock_guard<std::recursive_mutex> lock(g_fake.mutex);
    const auto it = g_open.find(fd);
    // Fails until a buffer request has granted at least one buffer, as there is no shared file
    // before that.
    if (it == g_open.end() || it->second.memfd < 0) {
        errno = EINVAL;
        return MAP_FAILED;
    }
    void* address = ::mmap(nullptr, length, protection, flags, it->second.memfd, offset);
    if (address != MAP_FAILED)
        g_fake.mapped.push_back(address);
    return address;
}

int Unmap(void* address, size_t length)
{
    std::lock_guard<std::recursive_mutex> lock(g_fake.mutex);
    auto& mapped = g_fake.mapped;
    // Taken off the list so that an empty list means everything was unmapped.
    mapped.erase(std::remove(mapped.begin(), mapped.end(), address), mapped.end());
    return ::munmap(address, length);
}

int PollNow(pollfd* fds, nfds_t count)
{
    std::lock_guard<std::recursive_mutex> lock(g_fake.mutex);
    int ready = 0;
    for (nfds_t i = 0; i < count; ++i) {
        fds[i].revents = 0;
        const auto it = g_open.find(fds[i].fd);
        Node* n = it == g_open.end() ? nullptr : g_fake.Find(it->second.path);
        if (n == nullptr || !n->present)
            fds[i].revents = POLLERR;
        else if (!n->silent && it->second.streaming && !it->second.queued.empty())
            fds[i].revents = static_cast<short>(fds[i].events & (POLLIN | POLLOUT));
        ready += fds[i].revents != 0;
    }
    return ready;
}

// A silent device times out at once (no real wait); a streaming one gives
// a frame about every millisecond.
int Poll(pollfd* fds, nfds_t count, int)
{
    // PollNow releases the mutex before the sleep, so other threads can use the fake meanwhile.
    // The caller's timeout is not used.
    const int ready = PollNow(fds, count);
    if (ready > 0)
        usleep(1000);
    return ready;
}

ssize_t Read(int, void*, size_t)
{
    errno = EINVAL;
    return -1;
}

ssize_t Write(int, const void*, size_t size)
{
    // Claims that all bytes were written and drops them.
    return static_cast<ssize_t>(size);
}

int Stat(const char* path, struct stat* info)
{
    std::lock_guard<std::recursive_mutex> lock(g_fake.mutex);
    *info = {};
    Node* n = g_fake.Find(path);
    if (n == nullptr || !n->present)
        return Fail(ENOENT);
    // Makes the path look like a character device, as real video nodes are.
    info->st_mode = S_IFCHR | 0660;
    return 0;
}

bool ListDirectory(const char* path, std::vector<std::string>* names)
{
    std::lock_guard<std::recursive_mutex> lock(g_fake.mutex);
    if (std::string(path) != "/dev" || !g_fake.devReadable)
        return false;
    *names = g_fake.devEntries;
    return true;
}

// Records each back-off slice; sleeps it for real only when asked, else a
// millisecond so that a reconnecting thread does not spin.
void SleepMs(int64_t milliseconds)
{
    bool real;
    {
        std::lock_guard<std::recursive_mutex> lock(g_fake.mutex);
        g_fake.sleeps.push_back(milliseconds);
        // Copied under the lock so that the sleep itself runs without it; a long back-off would
        // otherwise stall every other call.
        real = g_fake.realSleep;
    }
    usleep(static_cast<useconds_t>(real ? milliseconds * 1000 : 1000));
}

// Filled by position, so the order must follow the members of SystemCalls.
const lumengrab::SystemCalls kFake = {OpenNode, CloseNode, Ioctl, Map,           Unmap,  Poll,
                                      Read,     Write,     Stat,  ListDirectory, SleepMs};

}  // namespace

namespace lumengrab {

const SystemCalls& Sys()
{
    return kFake;
}

}  // namespace lumengrab

// C linkage keeps the symbol name plain, so it can be looked up by name in a loaded library.
extern "C" fakev4l2::Fake* fake_v4l2()
{
    return &g_fake;
}
