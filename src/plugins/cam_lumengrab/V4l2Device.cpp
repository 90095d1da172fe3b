// The V4L2 device layer: opening, negotiation and buffer handling.

#include "plugins/cam_lumengrab/V4l2Device.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "plugins/cam_lumengrab/SystemCalls.h"

namespace lumengrab {
namespace {

int Ioctl(int fd, unsigned long request, void* argument)
{
    return Sys().ioctl(fd, request, argument);
}

// The rate is set as a time per frame: 30 becomes 1/30 of a second. The capture and output members
// of the union hold this field at the same place, so one form serves both types.
void SetFrameRate(int fd, v4l2_buf_type type, int fps)
{
    v4l2_streamparm param{};
    param.type = type;
    param.parm.capture.timeperframe.numerator = 1;
    param.parm.capture.timeperframe.denominator = static_cast<unsigned>(fps);
    Ioctl(fd, VIDIOC_S_PARM, &param);  // a driver without rate control keeps its own
}

}  // namespace

// A buffer record of this device's memory-mapped buffers.
static v4l2_buffer MmapBuffer(v4l2_buf_type type, unsigned int index)
{
    v4l2_buffer buf{};
    buf.index = index;
    buf.type = type;
    buf.memory = V4L2_MEMORY_MMAP;
    return buf;
}

// A null name becomes empty. Format 0 leaves the format list empty, which makes configureFormat
// adopt the device's current format.
V4L2DeviceParameters::V4L2DeviceParameters(const char* devname, unsigned int format, unsigned int width,
                                           unsigned int height, int fps, V4l2IoType ioType, int verbose, int openFlags)
    : m_devName(devname != nullptr ? devname : ""),
      m_width(width),
      m_height(height),
      m_fps(fps),
      m_iotype(ioType),
      m_verbose(verbose),
      m_openFlags(openFlags)
{
    if (format != 0)
        m_formatList.push_back(format);
}

V4l2Device::V4l2Device(const V4L2DeviceParameters& params, v4l2_buf_type deviceType)
    : m_params(params), m_deviceType(deviceType)
{
}

V4l2Device::~V4l2Device()
{
    close();
}

// May be called repeatedly: the descriptor is reset to -1, so it is closed only once.
void V4l2Device::close()
{
    if (m_fd != -1)
        Sys().close(m_fd);
    m_fd = -1;
}

// A character device goes through full negotiation. Another path is opened only for output; for
// capture it opens nothing and the result is false.
bool V4l2Device::init(unsigned int mandatoryCapabilities)
{
    struct stat info = {};
    if (Sys().stat(m_params.m_devName.c_str(), &info) == 0 && S_ISCHR(info.st_mode)) {
        initdevice(m_params.m_devName.c_str(), mandatoryCapabilities);
    } else if (m_deviceType == V4L2_BUF_TYPE_VIDEO_OUTPUT) {
        // Output to a plain file: written frames go into it.
        m_fd = Sys().open(m_params.m_devName.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0700);
    }
    return m_fd != -1;
}

int V4l2Device::initdevice(const char* devName, unsigned int mandatoryCapabilities)
{
    m_fd = Sys().open(devName, m_params.m_openFlags, 0);
    if (m_fd < 0) {
        // Normalised because close and init compare with exactly -1.
        m_fd = -1;
        return -1;
    }
    // The checks run before any rate is set, and a failure closes the node, which is how init
    // learns of it.
    if (checkCapabilities(m_fd, mandatoryCapabilities) != 0 || configureFormat(m_fd) != 0) {
        close();
        return -1;
    }
    // Comes after the format, since the rates a driver offers depend on format and size. The
    // result is ignored, so a camera that refuses the rate still opens.
    configureParam(m_fd, m_params.m_fps);
    return m_fd;
}

// Each requested bit must be present, not just one: a capture device without streaming fails when
// both are asked for.
int V4l2Device::checkCapabilities(int fd, unsigned int mandatoryCapabilities)
{
    v4l2_capability cap{};
    if (Ioctl(fd, VIDIOC_QUERYCAP, &cap) != 0)
        return -1;
    return (cap.capabilities & mandatoryCapabilities) == mandatoryCapabilities ? 0 : -1;
}

// Tries the wanted formats in list order and keeps the first the driver accepts. Width or height 0
// means the device's current value.
int V4l2Device::configureFormat(int fd)
{
    // The query also fills m_width and m_height, which serve as fallbacks below, so it must run
    // even when a format list was given.
    if (queryFormat() == 0 && m_params.m_formatList.empty() && m_format != 0)
        m_params.m_formatList.push_back(m_format);
    if (m_params.m_formatList.empty())
        return -1;
    const unsigned int width = m_params.m_width != 0 ? m_params.m_width : m_width;
    const unsigned int height = m_params.m_height != 0 ? m_params.m_height : m_height;
    for (const unsigned int format : m_params.m_formatList) {
        if (configureFormat(fd, format, width, height) == 0) {
            queryFormat();  // the driver's final word, when it gives one
            return 0;
        }
    }
    return -1;
}

// One attempt at one format. The members change only on success, so a refused format leaves the
// previous description in place.
int V4l2Device::configureFormat(int fd, unsigned int format, unsigned int width, unsigned int height)
{
    v4l2_format fmt{};
    fmt.type = m_deviceType;
    // Starting from the current settings keeps valid values in the fields not set here.
    if (Ioctl(fd, VIDIOC_G_FMT, &fmt) == -1)
        return -1;
    if (width != 0)
        fmt.fmt.pix.width = width;
    if (height != 0)
        fmt.fmt.pix.height = height;
    if (format != 0)
        fmt.fmt.pix.pixelformat = format;
    // A driver may accept the call yet substitute another pixel format, so that is compared and
    // refused. A changed size is accepted and recorded below, so callers must use the stored size,
    // not the requested one.
    if (Ioctl(fd, VIDIOC_S_FMT, &fmt) == -1 || fmt.fmt.pix.pixelformat != format)
        return -1;
    m_format = fmt.fmt.pix.pixelformat;
    m_width = fmt.fmt.pix.width;
    m_height = fmt.fmt.pix.height;
    m_bytesPerLine = fmt.fmt.pix.bytesperline;
    m_bufferSize = fmt.fmt.pix.sizeimage;
    return 0;
}

// An fps of 0 leaves the device's rate alone.
int V4l2Device::configureParam(int fd, int fps)
{
    if (fps != 0)
        SetFrameRate(fd, m_deviceType, fps);
    return 0;
}

// Refreshes the stored description from the driver; on failure the old values stay.
int V4l2Device::queryFormat()
{
    v4l2_format fmt{};
    fmt.type = m_deviceType;
    const int result = Ioctl(m_fd, VIDIOC_G_FMT, &fmt);
    if (result == 0) {
        m_format = fmt.fmt.pix.pixelformat;
        m_width = fmt.fmt.pix.width;
        m_height = fmt.fmt.pix.height;
        m_bytesPerLine = fmt.fmt.pix.bytesperline;
        m_bufferSize = fmt.fmt.pix.sizeimage;
    }
    return result;
}

// The first character sits in the lowest byte: 0x59565955 reads as "UYVY". A zero byte ends the
// text early.
std::string V4l2Device::fourcc(unsigned int format)
{
    char text[5] = {static_cast<char>(format & 0xff), static_cast<char>((format >> 8) & 0xff),
                    static_cast<char>((format >> 16) & 0xff), static_cast<char>((format >> 24) & 0xff), 0};
    return text;
}

// The reverse packing, from at most four characters; a shorter text leaves the upper bytes 0, so
// "AB" gives 0x4241. The unsigned char cast keeps a high byte from spreading its sign over the
// others.
unsigned int V4l2Device::fourcc(const char* format)
{
    if (format == nullptr)
        return 0;
    unsigned int code = 0;
    for (int i = 0; i < 4 && format[i] != '\0'; ++i)
        code |= static_cast<unsigned int>(static_cast<unsigned char>(format[i])) << (8 * i);
    return code;
}

V4l2MmapDevice::V4l2MmapDevice(const V4L2DeviceParameters& params, v4l2_buf_type deviceType)
    : V4l2Device(params, deviceType)
{
}

// Runs before the base destructor closes the descriptor, which stop still needs for its requests.
// It tests m_requested, so buffers from a start that failed halfway are released too.
V4l2MmapDevice::~V4l2MmapDevice()
{
    if (m_fd != -1 && m_requested)
        stop();
}

bool V4l2MmapDevice::init(unsigned int mandatoryCapabilities)
{
    return V4l2Device::init(mandatoryCapabilities) && start();
}

// Takes the buffers through the order streaming needs: request, map, queue, then stream on. A
// single failed buffer does not stop the loop but makes the result false; what was acquired is
// left for stop.
bool V4l2MmapDevice::start()
{
    v4l2_requestbuffers request{};
    request.count = kMaxBuffers;
    request.type = m_deviceType;
    request.memory = V4L2_MEMORY_MMAP;
    if (Ioctl(m_fd, VIDIOC_REQBUFS, &request) == -1) {
        if (errno != EINVAL)  // EINVAL: the device has no memory-mapped streaming
            perror("VIDIOC_REQBUFS");
        return false;
    }
    m_requested = true;
    bool ok = true;
    // Cleared first, so a slot whose query or mapping fails keeps a null start and stop will not
    // unmap it.
    std::fill(std::begin(m_buffer), std::end(m_buffer), Slot{});
    // A driver may grant more than asked; only the slot table's worth is used.
    n_buffers = std::min(request.count, kMaxBuffers);
    for (unsigned int i = 0; i < n_buffers; ++i) {
        v4l2_buffer buf = MmapBuffer(m_deviceType, i);
        if (Ioctl(m_fd, VIDIOC_QUERYBUF, &buf) < 0) {
            perror("VIDIOC_QUERYBUF");
            ok = false;
            continue;
        }
        // The stored length bounds each later copy and must be the same one given to munmap. The
        // driver's offset is a token for mmap that names the buffer.
        m_buffer[i].length = buf.length != 0 ? buf.length : buf.bytesused;
        void* start = Sys().mmap(nullptr, m_buffer[i].length, PROT_READ | PROT_WRITE, MAP_SHARED, m_fd, buf.m.offset);
        if (start == MAP_FAILED) {
            perror("mmap");
            m_buffer[i] = Slot{};
            ok = false;
            continue;
        }
        m_buffer[i].start = start;
    }
    // The driver can only fill, or for output hand back, buffers it has been given, so they are
    // queued before streaming begins.
    for (unsigned int i = 0; i < n_buffers; ++i) {
        v4l2_buffer buf = MmapBuffer(m_deviceType, i);
        if (Ioctl(m_fd, VIDIOC_QBUF, &buf) < 0) {
            perror("VIDIOC_QBUF");
            ok = false;
        }
    }
    int type = m_deviceType;
    if (Ioctl(m_fd, VIDIOC_STREAMON, &type) == -1) {
        perror("VIDIOC_STREAMON");
        return false;
    }
    return ok;
}

// Undoes start in reverse: streaming off, unmap, then free with a count of 0. The order matters
// because a driver may refuse to free buffers that are still mapped. Each step runs even after an
// earlier one failed.
bool V4l2MmapDevice::stop()
{
    bool ok = true;
    int type = m_deviceType;
    if (Ioctl(m_fd, VIDIOC_STREAMOFF, &type) == -1) {
        perror("VIDIOC_STREAMOFF");
        ok = false;
    }
    for (unsigned int i = 0; i < n_buffers; ++i) {
        if (m_buffer[i].start != nullptr && Sys().munmap(m_buffer[i].start, m_buffer[i].length) == -1) {
            perror("munmap");
            ok = false;
        }
        m_buffer[i] = Slot{};
    }
    v4l2_requestbuffers request{};
    request.count = 0;
    request.type = m_deviceType;
    request.memory = V4L2_MEMORY_MMAP;
    if (Ioctl(m_fd, VIDIOC_REQBUFS, &request) == -1) {
        perror("VIDIOC_REQBUFS");
        ok = false;
    }
    n_buffers = 0;
    m_requested = false;
    return ok;
}

// Takes one buffer from the driver. Index 0 is only a placeholder that the driver overwrites. The
// caller then holds the buffer and must give it back through queue, or streaming runs out of
// buffers.
bool V4l2MmapDevice::dequeue(v4l2_buffer& buf)
{
    buf = MmapBuffer(m_deviceType, 0);
    if (Ioctl(m_fd, VIDIOC_DQBUF, &buf) < 0) {
        perror("VIDIOC_DQBUF");
        return false;
    }
    return true;
}

bool V4l2MmapDevice::queue(v4l2_buffer& buf)
{
    if (Ioctl(m_fd, VIDIOC_QBUF, &buf) < 0) {
        perror("VIDIOC_QBUF");
        return false;
    }
    return true;
}

// Copies one frame and returns its buffer. Zero means no buffers; failure is -1 cast to size_t,
// the largest value, so test for that before using the result as a length.
size_t V4l2MmapDevice::readInternal(char* buffer, size_t size)
{
    if (n_buffers == 0)
        return 0;
    v4l2_buffer buf;
    if (!dequeue(buf))
        return static_cast<size_t>(-1);
    if (buf.index >= n_buffers)
        return 0;
    // The smallest of three limits wins: room for 1000, 1500 bytes stated and 1200 mapped copies
    // 1000. The rest of the frame is lost when the buffer is requeued.
    const size_t count = std::min<size_t>(size, std::min<size_t>(buf.bytesused, m_buffer[buf.index].length));
    std::memcpy(buffer, m_buffer[buf.index].start, count);
    return queue(buf) ? count : static_cast<size_t>(-1);
}

// Passes the frame without copying. The pointer is valid only during the callback, because the
// buffer goes back to the driver right after it and may be overwritten.
int V4l2MmapDevice::readInternal(const V4l2FrameCallback& callback)
{
    if (n_buffers == 0)
        return 0;
    v4l2_buffer buf;
    if (!dequeue(buf))
        return -1;
    if (buf.index >= n_buffers)
        return 0;
    // Never state more bytes than the mapping holds.
    const size_t used = std::min<size_t>(buf.bytesused, m_buffer[buf.index].length);
    callback(static_cast<const uint8_t*>(m_buffer[buf.index].start), used);
    return queue(buf) ? static_cast<int>(used) : -1;
}

size_t V4l2MmapDevice::writeInternal(char* buffer, size_t size)
{
    if (n_buffers == 0)
        return 0;
    v4l2_buffer buf;
    if (!dequeue(buf))
        return static_cast<size_t>(-1);
    if (buf.index >= n_buffers)
        return 0;
    // Data beyond the slot is cut off and the return value tells how much went in: 5000 bytes into
    // a 4096-byte slot returns 4096.
    const size_t count = std::min(size, m_buffer[buf.index].length);
    std::memcpy(m_buffer[buf.index].start, buffer, count);
    // Must be set before queueing, as this is how the driver learns the length of the frame.
    buf.bytesused = static_cast<uint32_t>(count);
    return queue(buf) ? count : static_cast<size_t>(-1);
}

// Holds one dequeued buffer across several writePartialInternal calls until endPartialWrite queues
// it. A second start is refused, since it would overwrite the record of the buffer still held.
bool V4l2MmapDevice::startPartialWrite()
{
    if (n_buffers == 0 || m_partialWriteInProgress)
        return false;
    if (!dequeue(m_partialWriteBuf))
        return false;
    // The dequeued record may carry the count of an earlier frame; here it becomes the append
    // position.
    m_partialWriteBuf.bytesused = 0;
    m_partialWriteInProgress = true;
    return true;
}

size_t V4l2MmapDevice::writePartialInternal(char* buffer, size_t size)
{
    if (n_buffers == 0 || !m_partialWriteInProgress || m_partialWriteBuf.index >= n_buffers)
        return 0;
    const Slot& slot = m_buffer[m_partialWriteBuf.index];
    const size_t used = m_partialWriteBuf.bytesused;
    // Limits the piece to the space left: with a length of 100 and 80 used, a piece of 30 adds 20,
    // and the next adds 0.
    const size_t count = std::min(size, slot.length > used ? slot.length - used : 0);
    std::memcpy(static_cast<char*>(slot.start) + used, buffer, count);
    m_partialWriteBuf.bytesused += static_cast<uint32_t>(count);
    return count;
}

bool V4l2MmapDevice::endPartialWrite()
{
    if (!m_partialWriteInProgress)
        return false;
    queue(m_partialWriteBuf);
    m_partialWriteInProgress = false;
    return true;
}

// A failed write's -1 becomes the largest size_t, the same failure mark the memory-mapped device
// uses.
size_t V4l2ReadWriteDevice::writeInternal(char* buffer, size_t size)
{
    return static_cast<size_t>(Sys().write(m_fd, buffer, size));
}

size_t V4l2ReadWriteDevice::readInternal(char* buffer, size_t size)
{
    return static_cast<size_t>(Sys().read(m_fd, buffer, size));
}

// Gives a positive number when ready, 0 on timeout and -1 on error. A hang-up reported together
// with a wanted event still counts as ready, so pending data can be read first.
int V4l2Access::waitReady(short events, int timeoutMs)
{
    pollfd fd{m_device->getFd(), events, 0};
    const int ready = Sys().poll(&fd, 1, timeoutMs);
    if (ready > 0 && (fd.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 && (fd.revents & events) == 0)
        return -1;  // the device went away
    return ready;
}

namespace {

// Builds the device for the I/O type, initialises it and moves it into the access object, which
// then owns it. An unknown type or a failed init gives null, and the device's destructor releases
// what it had opened.
template <class Access>
std::unique_ptr<Access> CreateAccess(const V4L2DeviceParameters& params, v4l2_buf_type type, unsigned int direction)
{
    std::unique_ptr<V4l2Device> device;
    if (params.m_iotype == IOTYPE_MMAP)
        device = std::make_unique<V4l2MmapDevice>(params, type);
    else if (params.m_iotype == IOTYPE_READWRITE)
        device = std::make_unique<V4l2ReadWriteDevice>(params, type);
    else
        return nullptr;
    // The I/O method needs its own capability bit; joined with the direction, both become
    // mandatory in checkCapabilities.
    const unsigned int io = params.m_iotype == IOTYPE_MMAP ? V4L2_CAP_STREAMING : V4L2_CAP_READWRITE;
    if (!device->init(direction | io))
        return nullptr;
    return std::make_unique<Access>(std::move(device));
}

}  // namespace

std::unique_ptr<V4l2Capture> V4l2Capture::create(const V4L2DeviceParameters& params)
{
    return CreateAccess<V4l2Capture>(params, V4L2_BUF_TYPE_VIDEO_CAPTURE, V4L2_CAP_VIDEO_CAPTURE);
}

std::unique_ptr<V4l2Output> V4l2Output::create(const V4L2DeviceParameters& params)
{
    return CreateAccess<V4l2Output>(params, V4L2_BUF_TYPE_VIDEO_OUTPUT, V4L2_CAP_VIDEO_OUTPUT);
}

}  // namespace lumengrab
