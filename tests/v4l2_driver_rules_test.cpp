// Rules of a V4L2 capture driver that the camera code meets in the field, checked as a plain client
// sees them. The same program runs against the kernel's vivid driver in the kernel tier and against
// the simulated camera here, so any difference between the two fails one of the runs.
// PORTVANE_V4L2_DEVICE names the device; it must offer UYVY at 640x360.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t kWidth = 640;
constexpr std::uint32_t kHeight = 360;

std::string devicePath() {
    const char* path = std::getenv("PORTVANE_V4L2_DEVICE");
    return path ? path : "/dev/video0";
}

// One open descriptor of the device, closed with the object.
class Handle {
  public:
    Handle() : fd_(open(devicePath().c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)) {}
    ~Handle() { release(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    int fd() const { return fd_; }
    void release() {
        for (const auto& [address, length] : maps_) munmap(address, length);
        maps_.clear();
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

    // The ioctl's errno, or 0 on success.
    template <typename T>
    int call(unsigned long request, T& argument) {
        return ioctl(fd_, request, &argument) == 0 ? 0 : errno;
    }

    v4l2_format format() {
        v4l2_format f{};
        f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        EXPECT_EQ(call(VIDIOC_G_FMT, f), 0);
        return f;
    }
    int setFormat(std::uint32_t width, std::uint32_t height, v4l2_format* answer = nullptr) {
        v4l2_format f{};
        f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        f.fmt.pix.width = width;
        f.fmt.pix.height = height;
        f.fmt.pix.pixelformat = V4L2_PIX_FMT_UYVY;
        f.fmt.pix.field = V4L2_FIELD_NONE;
        const int error = call(VIDIOC_S_FMT, f);
        if (answer) *answer = f;
        return error;
    }
    int requestBuffers(std::uint32_t count, std::uint32_t* granted = nullptr) {
        v4l2_requestbuffers r{};
        r.count = count;
        r.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        r.memory = V4L2_MEMORY_MMAP;
        const int error = call(VIDIOC_REQBUFS, r);
        if (granted) *granted = r.count;
        return error;
    }
    static v4l2_buffer buffer(std::uint32_t index) {
        v4l2_buffer b{};
        b.index = index;
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        return b;
    }
    // Requests, maps and queues `count` buffers and starts streaming.
    void stream(std::uint32_t count) {
        std::uint32_t granted = 0;
        ASSERT_EQ(requestBuffers(count, &granted), 0);
        ASSERT_EQ(granted, count);
        for (std::uint32_t i = 0; i < granted; ++i) {
            auto b = buffer(i);
            ASSERT_EQ(call(VIDIOC_QUERYBUF, b), 0);
            void* address = mmap(nullptr, b.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, b.m.offset);
            ASSERT_NE(address, MAP_FAILED);
            maps_.emplace_back(address, b.length);
            ASSERT_EQ(call(VIDIOC_QBUF, b), 0);
        }
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        ASSERT_EQ(call(VIDIOC_STREAMON, type), 0);
    }
    // Waits for and dequeues the next frame.
    v4l2_buffer dequeue() {
        pollfd p{fd_, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 5000), 1);
        auto b = buffer(0);
        EXPECT_EQ(call(VIDIOC_DQBUF, b), 0) << std::strerror(errno);
        return b;
    }
    short pollEvents() {
        pollfd p{fd_, POLLIN, 0};
        poll(&p, 1, 0);
        return p.revents;
    }

  private:
    int fd_;
    std::vector<std::pair<void*, std::size_t>> maps_;
};

class V4l2DriverRules : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_GE(first.fd(), 0) << devicePath() << ": " << std::strerror(errno);
        ASSERT_EQ(first.setFormat(kWidth, kHeight), 0);
        // The rate is the device's and outlives a test that changed it. At its fastest interval, vivid
        // under emulation on a loaded host once gave the first two frames one sequence number.
        v4l2_streamparm parm{};
        parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        parm.parm.capture.timeperframe = {1, 30};
        ASSERT_EQ(first.call(VIDIOC_S_PARM, parm), 0);
    }
    Handle first;
};

TEST_F(V4l2DriverRules, CapabilitiesNameASingleplaneStreamingCaptureDevice) {
    v4l2_capability cap{};
    ASSERT_EQ(first.call(VIDIOC_QUERYCAP, cap), 0);
    for (const std::uint32_t flag : std::vector<std::uint32_t>{V4L2_CAP_VIDEO_CAPTURE, V4L2_CAP_STREAMING,
                                                               V4L2_CAP_DEVICE_CAPS, V4L2_CAP_EXT_PIX_FORMAT}) {
        EXPECT_NE(cap.capabilities & flag, 0u) << std::hex << flag;
    }
    EXPECT_EQ(cap.device_caps & V4L2_CAP_DEVICE_CAPS, 0u);
    EXPECT_NE(cap.device_caps & V4L2_CAP_VIDEO_CAPTURE, 0u);
    EXPECT_EQ(cap.device_caps & V4L2_CAP_VIDEO_CAPTURE_MPLANE, 0u);
    EXPECT_NE(cap.driver[0], 0);
    EXPECT_NE(cap.card[0], 0);
    EXPECT_NE(cap.bus_info[0], 0);
}

TEST_F(V4l2DriverRules, TheFormatBelongsToTheDeviceAndTryChangesNothing) {
    v4l2_format set{};
    ASSERT_EQ(first.setFormat(kWidth, kHeight, &set), 0);
    EXPECT_EQ(set.fmt.pix.pixelformat, V4L2_PIX_FMT_UYVY);
    EXPECT_EQ(set.fmt.pix.field, V4L2_FIELD_NONE);
    EXPECT_GE(set.fmt.pix.bytesperline, kWidth * 2);
    EXPECT_GE(set.fmt.pix.sizeimage, set.fmt.pix.bytesperline * kHeight);
    EXPECT_NE(set.fmt.pix.colorspace, 0u);

    Handle second;
    EXPECT_EQ(second.format().fmt.pix.width, kWidth);  // another descriptor sees the device's format
    EXPECT_EQ(second.format().fmt.pix.height, kHeight);

    v4l2_format tried = set;
    tried.fmt.pix.width = kWidth / 2;
    tried.fmt.pix.height = kHeight / 2;
    EXPECT_EQ(second.call(VIDIOC_TRY_FMT, tried), 0);
    EXPECT_EQ(first.format().fmt.pix.width, kWidth);
}

TEST_F(V4l2DriverRules, TheDescriptorOwningBuffersExcludesTheOthersUntilItCloses) {
    first.stream(2);
    Handle second;
    v4l2_format answer{};
    EXPECT_EQ(second.setFormat(kWidth, kHeight, &answer), EBUSY);
    EXPECT_EQ(second.requestBuffers(2), EBUSY);
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    EXPECT_EQ(second.call(VIDIOC_STREAMOFF, type), EBUSY);
    EXPECT_EQ(second.format().fmt.pix.width, kWidth);  // reading is allowed
    EXPECT_EQ(first.setFormat(kWidth, kHeight), EBUSY);  // not even the owner while streaming
    EXPECT_EQ(first.requestBuffers(2), EBUSY);
    first.release();
    EXPECT_EQ(second.setFormat(kWidth, kHeight), 0);
    EXPECT_EQ(second.requestBuffers(2), 0);
}

TEST_F(V4l2DriverRules, AHigherPriorityHandleLocksOutTheOthers) {
    Handle second;
    std::uint32_t priority = 0;
    ASSERT_EQ(second.call(VIDIOC_G_PRIORITY, priority), 0);
    EXPECT_EQ(priority, static_cast<std::uint32_t>(V4L2_PRIORITY_DEFAULT));
    std::uint32_t record = V4L2_PRIORITY_RECORD;
    ASSERT_EQ(first.call(VIDIOC_S_PRIORITY, record), 0);
    EXPECT_EQ(second.call(VIDIOC_S_PRIORITY, record), EBUSY);
    EXPECT_EQ(second.setFormat(kWidth, kHeight), EBUSY);
    ASSERT_EQ(second.call(VIDIOC_G_PRIORITY, priority), 0);
    EXPECT_EQ(priority, static_cast<std::uint32_t>(V4L2_PRIORITY_RECORD));
    first.release();  // closing gives the priority back
    EXPECT_EQ(second.setFormat(kWidth, kHeight), 0);
}

TEST_F(V4l2DriverRules, OneCameraInput) {
    v4l2_input input{};
    ASSERT_EQ(first.call(VIDIOC_ENUMINPUT, input), 0);
    EXPECT_EQ(input.type, static_cast<std::uint32_t>(V4L2_INPUT_TYPE_CAMERA));
    input = {};
    input.index = 1;
    EXPECT_EQ(first.call(VIDIOC_ENUMINPUT, input), EINVAL);
    int index = -1;
    ASSERT_EQ(first.call(VIDIOC_G_INPUT, index), 0);
    EXPECT_EQ(index, 0);
    index = 1;
    EXPECT_EQ(first.call(VIDIOC_S_INPUT, index), EINVAL);
    index = 0;
    EXPECT_EQ(first.call(VIDIOC_S_INPUT, index), 0);
}

// A rate the device cannot run is answered with one of the intervals it enumerates.
TEST_F(V4l2DriverRules, AFrameRateIsClampedToAnIntervalTheDeviceOffers) {
    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    ASSERT_EQ(first.call(VIDIOC_G_PARM, parm), 0);
    EXPECT_NE(parm.parm.capture.capability & V4L2_CAP_TIMEPERFRAME, 0u);
    parm.parm.capture.timeperframe = {1, 1000};
    ASSERT_EQ(first.call(VIDIOC_S_PARM, parm), 0);
    const v4l2_fract got = parm.parm.capture.timeperframe;
    ASSERT_NE(got.denominator, 0u);
    EXPECT_GT(got.numerator * 1000, got.denominator);  // slower than asked

    bool offered = false;
    v4l2_frmivalenum interval{};
    interval.pixel_format = V4L2_PIX_FMT_UYVY;
    interval.width = kWidth;
    interval.height = kHeight;
    while (!offered && first.call(VIDIOC_ENUM_FRAMEINTERVALS, interval) == 0) {
        if (interval.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
            offered = interval.discrete.numerator * got.denominator == got.numerator * interval.discrete.denominator;
        } else {
            const auto& s = interval.stepwise;  // got is within [min, max] interval
            offered = got.numerator * s.min.denominator >= s.min.numerator * got.denominator &&
                      got.numerator * s.max.denominator <= s.max.numerator * got.denominator;
        }
        ++interval.index;
    }
    EXPECT_TRUE(offered) << got.numerator << "/" << got.denominator;

    Handle second;
    v4l2_streamparm seen{};
    seen.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    ASSERT_EQ(second.call(VIDIOC_G_PARM, seen), 0);
    EXPECT_EQ(seen.parm.capture.timeperframe.numerator, got.numerator);  // the rate is the device's too
    EXPECT_EQ(seen.parm.capture.timeperframe.denominator, got.denominator);
}

TEST_F(V4l2DriverRules, StreamingFollowsTheQueueRules) {
    auto b = Handle::buffer(0);
    EXPECT_EQ(first.call(VIDIOC_DQBUF, b), EINVAL);  // no buffers yet
    // (No poll here: on a driver that also offers read(), polling a queue without buffers starts
    // read() streaming.)
    first.stream(3);
    auto outside = Handle::buffer(3);
    EXPECT_EQ(first.call(VIDIOC_QBUF, outside), EINVAL);
    auto queued = Handle::buffer(0);
    EXPECT_EQ(first.call(VIDIOC_QBUF, queued), EINVAL);  // already queued

    std::uint32_t previous = 0;
    for (int i = 0; i < 5; ++i) {
        auto frame = first.dequeue();
        EXPECT_EQ(frame.flags & V4L2_BUF_FLAG_TIMESTAMP_MASK, static_cast<std::uint32_t>(V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC));
        EXPECT_EQ(frame.field, static_cast<std::uint32_t>(V4L2_FIELD_NONE));
        EXPECT_GT(frame.bytesused, 0u);
        if (i == 0) {
            EXPECT_EQ(frame.sequence, 0u);
        } else {
            EXPECT_GT(frame.sequence, previous);
        }
        previous = frame.sequence;
        ASSERT_EQ(first.call(VIDIOC_QBUF, frame), 0);
    }

    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    ASSERT_EQ(first.call(VIDIOC_STREAMOFF, type), 0);
    EXPECT_EQ(first.call(VIDIOC_DQBUF, b), EINVAL);
    for (std::uint32_t i = 0; i < 3; ++i) {  // the driver gave every buffer back
        auto state = Handle::buffer(i);
        ASSERT_EQ(first.call(VIDIOC_QUERYBUF, state), 0);
        EXPECT_EQ(state.flags & (V4L2_BUF_FLAG_QUEUED | V4L2_BUF_FLAG_DONE), 0u) << i;
    }
    EXPECT_NE(first.pollEvents() & POLLERR, 0);  // not streaming
}

}  // namespace
