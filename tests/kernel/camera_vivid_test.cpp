// The camera against the kernel's virtual video driver vivid, inside the kernel tier's VM
// (scripts/kernel-tests). The guest script loads vivid with one webcam input on a capture-only node;
// the tests take its path from PORTVANE_VIVID_DEVICE.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "camera.hpp"

namespace {

using vys::Camera;
using vys::CameraConfig;
using vys::CapturedFrame;

std::string devicePath() {
    const char* path = std::getenv("PORTVANE_VIVID_DEVICE");
    return path ? path : "/dev/video0";
}

CameraConfig config(int width = 640, int height = 360, int fps = 30, int buffers = 4) {
    CameraConfig c;
    c.device = devicePath();
    c.width = width;
    c.height = height;
    c.fps = fps;
    c.buffers = buffers;
    c.timeoutMs = 2000;
    return c;
}

CapturedFrame readFrame(Camera& camera) {
    auto frame = camera.read();
    if (!frame) throw std::logic_error("read returned no frame");
    return *frame;
}

std::string constructionError(const CameraConfig& c) {
    try {
        Camera camera(c);
    } catch (const std::exception& error) {
        return error.what();
    }
    return "no error";
}

// vivid's fault controls are private to the driver: found by name, set on a descriptor of our own
// (controls belong to the device, so the camera's descriptor sees them).
class VividControls {
  public:
    VividControls() : fd_(open(devicePath().c_str(), O_RDWR | O_CLOEXEC)) {
        if (fd_ < 0) throw std::runtime_error("cannot open " + devicePath());
    }
    ~VividControls() { close(fd_); }
    VividControls(const VividControls&) = delete;
    VividControls& operator=(const VividControls&) = delete;

    void set(const std::string& name, int value) {
        v4l2_control control{};
        control.id = find(name);
        control.value = value;
        if (ioctl(fd_, VIDIOC_S_CTRL, &control) != 0) throw std::runtime_error("cannot set " + name);
    }

  private:
    std::uint32_t find(const std::string& name) {
        v4l2_queryctrl query{};
        query.id = V4L2_CTRL_FLAG_NEXT_CTRL;
        while (ioctl(fd_, VIDIOC_QUERYCTRL, &query) == 0) {
            if (name == reinterpret_cast<const char*>(query.name)) return query.id;
            query.id |= V4L2_CTRL_FLAG_NEXT_CTRL;
        }
        throw std::runtime_error("vivid has no control " + name);
    }

    int fd_;
};

TEST(CameraOnVivid, NegotiatesTheFormatAndRefusesWhatTheDriverCannotServe) {
    // The webcam input's larger sizes have fewer frame intervals: 1280x720 runs at most 12.5 fps.
    for (const auto& [width, height, fps] : std::vector<std::array<int, 3>>{{640, 360, 30}, {1280, 720, 10}, {320, 180, 60}}) {
        Camera camera(config(width, height, fps));
        const auto image = readFrame(camera).image;
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(image->width, width);
        EXPECT_EQ(image->height, height);
        EXPECT_EQ(image->stride, width * 3);
    }
    // Only discrete sizes: the driver answers with its nearest one.
    EXPECT_EQ(constructionError(config(64, 48)),
              "Camera rejected the configured UYVY resolution; refusing mismatched mask coordinates");
}

TEST(CameraOnVivid, SetsTheFrameRateOrRefusesOneTheDriverRoundsAway) {
    EXPECT_EQ(constructionError(config(640, 360, 25)), "no error");
    // Discrete intervals: 7 fps is answered with another one, and so is 30 fps at 1280x720.
    EXPECT_EQ(constructionError(config(640, 360, 7)), "Camera rejected requested frame rate");
    EXPECT_EQ(constructionError(config(1280, 720, 30)), "Camera rejected requested frame rate");
}

// The driver stamps each frame with its nominal end-of-frame time: one period per sequence number.
// (vivid's stamps run up to a frame ahead of the moment the frame is dequeued.)
TEST(CameraOnVivid, StreamsFramesWithIncreasingSequenceAndMonotonicTimestamps) {
    Camera camera(config(640, 360, 30, 8));
    std::vector<vys::CaptureMetadata> seen;
    for (int i = 0; i < 60; ++i) seen.push_back(readFrame(camera).metadata);
    EXPECT_EQ(seen.front().frameIndex, 0u);
    for (std::size_t i = 1; i < seen.size(); ++i) {
        const auto& a = seen[i - 1];
        const auto& b = seen[i];
        ASSERT_GT(b.driverSequence, a.driverSequence) << i;
        EXPECT_EQ(b.frameIndex - a.frameIndex, b.driverSequence - a.driverSequence) << i;
        EXPECT_EQ(b.skippedDriverFrames, b.driverSequence - a.driverSequence - 1) << i;
        EXPECT_GT(b.driverTimestampNs, a.driverTimestampNs) << i;
        EXPECT_TRUE(b.driverTimestampMonotonic) << i;
        EXPECT_GT(b.receivedMonotonicNs, a.receivedMonotonicNs) << i;
    }
    const double periodMs = static_cast<double>(seen.back().driverTimestampNs - seen.front().driverTimestampNs) /
                            (seen.back().driverSequence - seen.front().driverSequence) / 1e6;
    EXPECT_NEAR(periodMs, 1000.0 / 30, 1.0);
}

// The driver's 32-bit sequence wraps: the frame index goes on by one, with no reopen.
TEST(CameraOnVivid, FrameIndexCarriesOnWhenTheSequenceWraps) {
    VividControls controls;
    controls.set("Wrap Sequence Number", 1);
    Camera camera(config(320, 180, 60, 8));
    const auto first = readFrame(camera).metadata;
    ASSERT_GT(first.driverSequence, 0xffff0000u);  // the driver starts close to the wrap
    bool wrapped = false;
    for (int i = 0; i < 200 && !wrapped; ++i) {
        const auto m = readFrame(camera).metadata;
        EXPECT_EQ(m.frameIndex, static_cast<std::uint32_t>(m.driverSequence - first.driverSequence)) << i;
        wrapped = m.driverSequence < first.driverSequence;
    }
    controls.set("Wrap Sequence Number", 0);
    EXPECT_TRUE(wrapped);
}

// With two buffers and a slow reader the driver must drop frames; the gaps show as skipped frames.
TEST(CameraOnVivid, FewBuffersAndASlowReaderSkipDriverFrames) {
    {
        Camera camera(config(640, 360, 30, 2));
        auto previous = readFrame(camera).metadata;
        std::uint32_t skipped = 0;
        for (int i = 0; i < 5; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            const auto m = readFrame(camera).metadata;
            EXPECT_EQ(m.frameIndex - previous.frameIndex, m.driverSequence - previous.driverSequence);
            EXPECT_EQ(m.skippedDriverFrames, m.driverSequence - previous.driverSequence - 1);
            skipped += m.skippedDriverFrames;
            previous = m;
        }
        EXPECT_GT(skipped, 0u);
    }
    EXPECT_EQ(constructionError(config(640, 360, 30, 32)), "no error");
}

// vivid's default picture is 75% colour bars: white, yellow, cyan, green, magenta, red, blue, black.
TEST(CameraOnVivid, ConvertsTheTestPatternToTheBarColours) {
    Camera camera(config());
    const auto image = readFrame(camera).image;
    const std::array<std::array<int, 3>, 8> bgr{{{191, 191, 191},
                                                 {0, 191, 191},
                                                 {191, 191, 0},
                                                 {0, 191, 0},
                                                 {191, 0, 191},
                                                 {0, 0, 191},
                                                 {191, 0, 0},
                                                 {0, 0, 0}}};
    const int y = image->height / 2;
    const int barWidth = image->width / 8;
    for (std::size_t bar = 0; bar < bgr.size(); ++bar) {
        const int x = static_cast<int>(bar) * barWidth + barWidth / 2;
        for (std::size_t c = 0; c < 3; ++c) {
            const int got = image->data[static_cast<std::size_t>(y) * image->stride + x * 3 + c];
            EXPECT_NEAR(got, bgr[bar][c], 3) << "bar " << bar << " channel " << c;
        }
    }
}

TEST(CameraOnVivid, StopWakesAReadBlockedOnADriverThatDropsEveryFrame) {
    VividControls controls;
    controls.set("Percentage of Dropped Buffers", 100);
    Camera camera(config());
    std::atomic<bool> returned{false};
    std::optional<CapturedFrame> result;
    std::thread reader([&] {
        result = camera.read();
        returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(returned);
    camera.requestStop();
    reader.join();
    controls.set("Percentage of Dropped Buffers", 0);
    EXPECT_FALSE(result.has_value());
}

TEST(CameraOnVivid, DropsABufferTheDriverFlagsAsCorrupt) {
    Camera camera(config());
    readFrame(camera);
    VividControls controls;
    controls.set("Inject V4L2_BUF_FLAG_ERROR", 0);
    std::uint32_t discarded = 0;
    for (int i = 0; i < 10 && discarded == 0; ++i) discarded = readFrame(camera).metadata.discardedErrorFrames;
    EXPECT_EQ(discarded, 1u);
}

// A fatal streaming error or a failed re-queue makes the camera reopen the device (the driver's
// sequence starts again at 0); the first frame after it has the next index and no skipped frames.
TEST(CameraOnVivid, ReopensAfterDriverErrorsAndTheIndexGoesOnByOne) {
    for (const char* fault : {"Inject Fatal Streaming Error", "Inject VIDIOC_QBUF Error"}) {
        Camera camera(config());
        vys::CaptureMetadata last{};
        for (int i = 0; i < 3; ++i) last = readFrame(camera).metadata;
        VividControls controls;
        controls.set(fault, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const auto next = readFrame(camera).metadata;
        EXPECT_EQ(next.driverSequence, 0u) << fault;
        EXPECT_EQ(next.frameIndex, last.frameIndex + 1) << fault;
        EXPECT_EQ(next.skippedDriverFrames, 0u) << fault;
    }
    // Everything was given back: a new camera opens the same device at once.
    Camera again(config());
    EXPECT_EQ(readFrame(again).metadata.frameIndex, 0u);
}

// A real driver lets a second descriptor open the node but keeps the format and the buffers with the
// descriptor that streams.
TEST(CameraOnVivid, ASecondCameraOnAStreamingDeviceIsRefusedAsBusy) {
    Camera camera(config());
    readFrame(camera);
    EXPECT_EQ(constructionError(config()), "VIDIOC_S_FMT: Device or resource busy");
    readFrame(camera);
}

}  // namespace
