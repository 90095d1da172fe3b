// The V4L2 device layer on the fake kernel, linked into this binary.

#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>

#include "plugins/PluginTestKit.h"
#include "plugins/cam_lumengrab/V4l2Device.h"
#include "plugins/fake_v4l2/FakeV4l2.h"

namespace lumengrab {
namespace {

using ov::test::StderrCapture;

// Runs V4l2Capture, V4l2Output and the fourcc helpers against the in-process fake kernel. Each
// test starts from a freshly reset fake, adjusts its single node, creates a device through a
// factory and then compares the device's answers with what the fake recorded. Node settings have
// to be in place before create, because format negotiation, the buffer request and the mapping all
// happen inside it. Devices must be gone before the next SetUp, since Reset zeroes the counters
// without closing open descriptors.
class V4l2Layer : public ::testing::Test {
protected:
    void SetUp() override { fake_v4l2()->Reset(); }
    // Refers into a vector that Reset reassigns, so fetch it anew rather than keeping it across a
    // reset.
    fakev4l2::Node& node() { return fake_v4l2()->nodes[0]; }
    static V4L2DeviceParameters Params(unsigned format, unsigned width = 0, unsigned height = 0, int fps = 0)
    {
        // Memory mapping is the I/O type that can deliver frames here, as the fake's read call
        // fails with EINVAL.
        return V4L2DeviceParameters("/dev/video0", format, width, height, fps, IOTYPE_MMAP, 1, O_RDWR | O_NONBLOCK);
    }
};

TEST_F(V4l2Layer, NegotiatesFormatSizeAndRate)
{
    auto capture = V4l2Capture::create(Params(V4L2_PIX_FMT_UYVY, 0, 0, 25));
    ASSERT_NE(capture, nullptr);
    EXPECT_EQ(capture->getFormat(), unsigned(V4L2_PIX_FMT_UYVY));
    EXPECT_EQ(capture->getWidth(), 640u);  // 0 x 0 keeps the current size
    EXPECT_EQ(capture->getHeight(), 480u);
    EXPECT_EQ(node().rateDenominator, 25u);
    capture.reset();

    // The fake now answers S_FMT with 320 x 240 whatever was asked, and the capture has to report
    // that size instead of 1920 x 1080.
    node().setFormat = fakev4l2::SetFormat::SettleSize;
    capture = V4l2Capture::create(Params(V4L2_PIX_FMT_MJPEG, 1920, 1080));
    ASSERT_NE(capture, nullptr);
    EXPECT_EQ(capture->getWidth(), 320u);
    EXPECT_EQ(capture->getHeight(), 240u);
    capture.reset();

    // S_FMT succeeds here but hands back YUYV, so create can only notice by comparing the returned
    // format with the requested one.
    node().setFormat = fakev4l2::SetFormat::SwapFormat;
    EXPECT_EQ(V4l2Capture::create(Params(V4L2_PIX_FMT_UYVY)), nullptr);
    node().setFormat = fakev4l2::SetFormat::Refuse;
    EXPECT_EQ(V4l2Capture::create(Params(V4L2_PIX_FMT_UYVY)), nullptr);
    // Failed creates have to close their descriptor as well, or the count would stay above zero.
    EXPECT_EQ(fake_v4l2()->openDescriptors, 0);
}

TEST_F(V4l2Layer, FormatListIsTriedInOrder)
{
    V4L2DeviceParameters params = Params(V4L2_PIX_FMT_MJPEG);
    params.m_formatList.push_back(V4L2_PIX_FMT_UYVY);
    auto capture = V4l2Capture::create(params);
    ASSERT_NE(capture, nullptr);
    EXPECT_EQ(capture->getFormat(), unsigned(V4L2_PIX_FMT_MJPEG));
    // An empty list keeps the device's current format.
    capture.reset();
    // The first capture left MJPEG as the node's format, so reading UYVY back shows that it came
    // from the device.
    node().format = V4L2_PIX_FMT_UYVY;
    capture = V4l2Capture::create(Params(0));
    ASSERT_NE(capture, nullptr);
    EXPECT_EQ(capture->getFormat(), unsigned(V4L2_PIX_FMT_UYVY));
}

TEST_F(V4l2Layer, BufferRequestFailuresAndTheirPerrorLines)
{
    {
        StderrCapture err;
        // EINVAL makes create fail without a line on stderr, unlike the EIO case below.
        node().reqbufsErrno = EINVAL;
        EXPECT_EQ(V4l2Capture::create(Params(V4L2_PIX_FMT_UYVY)), nullptr);
        EXPECT_EQ(err.Text(), "");
    }
    {
        StderrCapture err;
        node().reqbufsErrno = EIO;
        EXPECT_EQ(V4l2Capture::create(Params(V4L2_PIX_FMT_UYVY)), nullptr);
        EXPECT_NE(err.Text().find("VIDIOC_REQBUFS: "), std::string::npos);
    }
    {
        StderrCapture err;
        // Clearing this error lets the buffer request succeed, so the failure moves on to
        // queueing.
        node().reqbufsErrno = 0;
        node().qbufErrno = EIO;
        EXPECT_EQ(V4l2Capture::create(Params(V4L2_PIX_FMT_UYVY)), nullptr);
        EXPECT_NE(err.Text().find("VIDIOC_QBUF: Input/output error"), std::string::npos);
    }
    EXPECT_EQ(fake_v4l2()->openDescriptors, 0);
    // Queueing fails after buffers were granted, so a mapping that was not undone would show up
    // here.
    EXPECT_TRUE(fake_v4l2()->mapped.empty());
}

TEST_F(V4l2Layer, ZeroOrTooManyGrantedBuffers)
{
    // With no buffers granted create still succeeds, and both kinds of read return 0 without
    // running the callback.
    node().grantBuffers = 0;
    auto capture = V4l2Capture::create(Params(V4L2_PIX_FMT_UYVY));
    ASSERT_NE(capture, nullptr);
    char buffer[16];
    EXPECT_EQ(capture->read(buffer, sizeof buffer), 0u);
    EXPECT_EQ(capture->read([](const uint8_t*, size_t) { FAIL(); }), 0);
    capture.reset();

    node().grantBuffers = 12;
    capture = V4l2Capture::create(Params(V4L2_PIX_FMT_UYVY));
    ASSERT_NE(capture, nullptr);
    // Of the 12 granted buffers the device maps and keeps 10.
    EXPECT_EQ(fake_v4l2()->mapped.size(), 10u);
    EXPECT_EQ(static_cast<V4l2MmapDevice&>(capture->device()).bufferCount(), 10u);
}

TEST_F(V4l2Layer, CopyingAndCallbackReads)
{
    // A tiny UYVY frame keeps the numbers small: 8 pixels x 2 bytes x 2 rows is 32 bytes.
    node().width = 8;
    node().height = 2;
    auto capture = V4l2Capture::create(Params(V4L2_PIX_FMT_UYVY));
    ASSERT_NE(capture, nullptr);
    EXPECT_GT(capture->isReadable(10), 0);
    char small[5];
    // The 32-byte frame is cut to the caller's 5 bytes. The next read delivers a full 32 bytes,
    // not the remaining 27.
    EXPECT_EQ(capture->read(small, sizeof small), 5u);
    const uint8_t* seen = nullptr;
    size_t seenSize = 0;
    EXPECT_EQ(capture->read([&](const uint8_t* data, size_t size) {
        seen = data;
        seenSize = size;
    }),
              32);
    EXPECT_EQ(seenSize, 32u);
    const auto& mapped = fake_v4l2()->mapped;
    // The callback must see the mapped buffer itself, so its pointer equals one of the addresses
    // that mmap returned.
    EXPECT_NE(std::find(mapped.begin(), mapped.end(), static_cast<const void*>(seen)), mapped.end());
}

TEST_F(V4l2Layer, OutputWritesAndPartialWrites)
{
    node().capabilities = V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_STREAMING;
    auto output = V4l2Output::create(Params(V4L2_PIX_FMT_UYVY));
    ASSERT_NE(output, nullptr);
    char data[64] = {};
    EXPECT_EQ(output->write(data, sizeof data), sizeof data);
    ASSERT_TRUE(output->startPartialWrite());
    EXPECT_FALSE(output->startPartialWrite());
    // Each call returns its own byte count, not a running total: 10, then 20.
    EXPECT_EQ(output->writePartial(data, 10), 10u);
    EXPECT_EQ(output->writePartial(data, 20), 20u);
    EXPECT_TRUE(output->endPartialWrite());
    EXPECT_FALSE(output->endPartialWrite());
    EXPECT_EQ(output->writePartial(data, 10), 0u);
}

TEST_F(V4l2Layer, FourccBothWays)
{
    EXPECT_EQ(V4l2Device::fourcc(V4L2_PIX_FMT_MJPEG), "MJPG");
    EXPECT_EQ(V4l2Device::fourcc("UYVY"), unsigned(V4L2_PIX_FMT_UYVY));
    EXPECT_EQ(V4l2Device::fourcc(static_cast<const char*>(nullptr)), 0u);
    // Characters come from the lowest byte upwards, 0x59 'Y' and then 0x58 'X', and the two zero
    // bytes on top are left out.
    EXPECT_EQ(V4l2Device::fourcc(0x00005859u), "YX");
}

TEST_F(V4l2Layer, DestroyUnmapsReleasesAndCloses)
{
    auto capture = V4l2Capture::create(Params(V4L2_PIX_FMT_UYVY));
    ASSERT_NE(capture, nullptr);
    EXPECT_EQ(fake_v4l2()->mapped.size(), 4u);
    capture.reset();
    EXPECT_TRUE(fake_v4l2()->mapped.empty());
    // Only a REQBUFS with count 0 raises this counter; closing the descriptor alone would leave it
    // at 0.
    EXPECT_EQ(fake_v4l2()->freedBuffers, 1);
    EXPECT_EQ(fake_v4l2()->openDescriptors, 0);
}

}  // namespace
}  // namespace lumengrab
