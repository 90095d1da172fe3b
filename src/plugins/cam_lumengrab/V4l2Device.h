#pragma once
// A small layer over the Linux V4L2 interface: a device node opened and
// negotiated (format, size, rate), frames moved through memory-mapped
// streaming buffers or plain read/write. Failures are return values; failed
// buffer calls also print a perror line. No locks: one thread at a time.

#include <linux/videodev2.h>
#include <poll.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace lumengrab {

// How frames move.
enum V4l2IoType { IOTYPE_READWRITE = 0, IOTYPE_MMAP = 1 };

struct V4L2DeviceParameters {
    V4L2DeviceParameters(const char* devname, unsigned int format, unsigned int width, unsigned int height, int fps,
                         V4l2IoType ioType = IOTYPE_MMAP, int verbose = 0, int openFlags = 0);

    std::string m_devName;
    std::vector<unsigned int> m_formatList;  // tried in order; empty keeps the current format
    unsigned int m_width;                    // 0 keeps the current width
    unsigned int m_height;                   // 0 keeps the current height
    int m_fps;                               // 0 leaves the rate alone
    V4l2IoType m_iotype;
    int m_verbose;
    int m_openFlags;
};

// Called with a dequeued buffer's data and the bytes the driver filled.
using V4l2FrameCallback = std::function<void(const uint8_t* data, size_t size)>;

class V4l2Device {
public:
    V4l2Device(const V4L2DeviceParameters& params, v4l2_buf_type deviceType);
    virtual ~V4l2Device();
    V4l2Device(const V4l2Device&) = delete;
    V4l2Device& operator=(const V4l2Device&) = delete;

    virtual bool init(unsigned int mandatoryCapabilities);
    virtual size_t writeInternal(char*, size_t) { return static_cast<size_t>(-1); }
    virtual bool startPartialWrite() { return false; }
    virtual size_t writePartialInternal(char*, size_t) { return static_cast<size_t>(-1); }
    virtual bool endPartialWrite() { return false; }
    virtual size_t readInternal(char*, size_t) { return static_cast<size_t>(-1); }
    virtual int readInternal(const V4l2FrameCallback&) { return -1; }
    virtual bool isReady() { return m_fd != -1; }
    virtual bool start() { return true; }
    virtual bool stop() { return true; }

    int getFd() const { return m_fd; }
    unsigned int getBufferSize() const { return m_bufferSize; }
    unsigned int getFormat() const { return m_format; }
    unsigned int getWidth() const { return m_width; }
    unsigned int getHeight() const { return m_height; }
    unsigned int getBytesPerLine() const { return m_bytesPerLine; }
    v4l2_buf_type getBufferType() const { return m_deviceType; }

    int checkCapabilities(int fd, unsigned int mandatoryCapabilities);
    int configureFormat(int fd);
    int configureFormat(int fd, unsigned int format, unsigned int width, unsigned int height);
    int configureParam(int fd, int fps);
    int queryFormat();
    void close();

    static std::string fourcc(unsigned int format);
    static unsigned int fourcc(const char* format);

protected:
    int initdevice(const char* devName, unsigned int mandatoryCapabilities);

    V4L2DeviceParameters m_params;
    int m_fd = -1;
    v4l2_buf_type m_deviceType;
    unsigned int m_bufferSize = 0;
    unsigned int m_format = 0;
    unsigned int m_width = 0;
    unsigned int m_height = 0;
    unsigned int m_bytesPerLine = 0;  // negotiated row stride
};

class V4l2MmapDevice : public V4l2Device {
public:
    // The slot table: a driver granting more gets only this many mapped.
    static constexpr unsigned int kMaxBuffers = 10;

    V4l2MmapDevice(const V4L2DeviceParameters& params, v4l2_buf_type deviceType);
    ~V4l2MmapDevice() override;

    bool init(unsigned int mandatoryCapabilities) override;
    size_t writeInternal(char* buffer, size_t size) override;
    bool startPartialWrite() override;
    size_t writePartialInternal(char* buffer, size_t size) override;
    bool endPartialWrite() override;
    size_t readInternal(char* buffer, size_t size) override;
    int readInternal(const V4l2FrameCallback& callback) override;
    bool isReady() override { return m_fd != -1 && n_buffers > 0; }
    bool start() override;
    bool stop() override;

    unsigned int bufferCount() const { return n_buffers; }

protected:
    // Dequeues one buffer into `buffer`; false (with a perror line) on failure.
    bool dequeue(v4l2_buffer& buffer);
    bool queue(v4l2_buffer& buffer);

    v4l2_buffer m_partialWriteBuf{};
    bool m_partialWriteInProgress = false;
    bool m_requested = false;  // buffers requested from the driver: stop releases them
    unsigned int n_buffers = 0;
    struct Slot {
        void* start = nullptr;
        size_t length = 0;
    } m_buffer[kMaxBuffers];
};

class V4l2ReadWriteDevice : public V4l2Device {
public:
    using V4l2Device::readInternal;
    using V4l2Device::V4l2Device;
    size_t writeInternal(char* buffer, size_t size) override;
    size_t readInternal(char* buffer, size_t size) override;
};

// Owns one device and offers one direction's operations.
class V4l2Access {
public:
    explicit V4l2Access(std::unique_ptr<V4l2Device> device) : m_device(std::move(device)) {}
    virtual ~V4l2Access() = default;
    V4l2Device& device() { return *m_device; }
    int getFd() const { return m_device->getFd(); }
    unsigned int getFormat() const { return m_device->getFormat(); }
    unsigned int getWidth() const { return m_device->getWidth(); }
    unsigned int getHeight() const { return m_device->getHeight(); }
    unsigned int getBufferSize() const { return m_device->getBufferSize(); }
    bool isReady() { return m_device->isReady(); }

protected:
    // Waits until the descriptor is ready for `events`: poll's result
    // (positive ready, 0 time-out, negative error). poll, unlike select,
    // takes descriptors above 1023.
    int waitReady(short events, int timeoutMs);

    std::unique_ptr<V4l2Device> m_device;
};

class V4l2Capture : public V4l2Access {
public:
    static std::unique_ptr<V4l2Capture> create(const V4L2DeviceParameters& params);
    using V4l2Access::V4l2Access;
    size_t read(char* buffer, size_t size) { return m_device->readInternal(buffer, size); }
    int read(const V4l2FrameCallback& callback) { return m_device->readInternal(callback); }
    int isReadable(int timeoutMs) { return waitReady(POLLIN, timeoutMs); }
};

class V4l2Output : public V4l2Access {
public:
    static std::unique_ptr<V4l2Output> create(const V4L2DeviceParameters& params);
    using V4l2Access::V4l2Access;
    size_t write(char* buffer, size_t size) { return m_device->writeInternal(buffer, size); }
    bool startPartialWrite() { return m_device->startPartialWrite(); }
    size_t writePartial(char* buffer, size_t size) { return m_device->writePartialInternal(buffer, size); }
    bool endPartialWrite() { return m_device->endPartialWrite(); }
    int isWritable(int timeoutMs) { return waitReady(POLLOUT, timeoutMs); }
};

}  // namespace lumengrab
