// Camera against the simulated V4L2 device (libv4l2sim.so preloaded by CTest).
#include "camera.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cuda_fault_injection.h"
#include "pattern.hpp"
#include "temp_dir.hpp"

namespace {

using vys::Camera;
using vys::CameraConfig;
using vys::CapturedFrame;

const std::string kDevice = "/dev/portvane-test-camera";

// BT.601 studio-range decoding, rounded to the nearest byte: B, G, R.
std::array<int, 3> expectedBgr(const v4l2sim::Ycbcr& c) {
    const double y = (c.y - 16) * 255.0 / 219.0;
    const double cb = (c.cb - 128) * 255.0 / 224.0;
    const double cr = (c.cr - 128) * 255.0 / 224.0;
    const auto byte = [](double v) { return std::clamp(static_cast<int>(std::lround(v)), 0, 255); };
    return {byte(y + 1.772 * cb), byte(y - 0.344136 * cb - 0.714136 * cr), byte(y + 1.402 * cr)};
}

int countOpenDescriptors() {
    return static_cast<int>(
        std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator{}));
}

bool simulatorBuffersMapped() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.find("v4l2sim-buffers") != std::string::npos) return true;
    }
    return false;
}

// What the tests compare of a delivered frame's metadata.
struct Seen {
    std::uint64_t index;
    std::uint32_t sequence;
    std::uint32_t skipped;
    std::uint32_t discarded;
    bool operator==(const Seen& o) const {
        return index == o.index && sequence == o.sequence && skipped == o.skipped && discarded == o.discarded;
    }
};

void PrintTo(const Seen& s, std::ostream* out) {
    *out << "{index " << s.index << " seq " << s.sequence << " skipped " << s.skipped << " discarded " << s.discarded
         << "}";
}

class CameraTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(std::getenv("LD_PRELOAD"), nullptr) << "the simulated camera must be preloaded";
        setenv("V4L2SIM_DEVICE", kDevice.c_str(), 1);
        setenv("V4L2SIM_FPS", "50", 1);
        scenario("");
    }

    // Each scenario lives in a fresh file, so the simulated device restarts with it.
    // Frames wait for a free buffer, so a busy machine cannot turn into sequence gaps.
    void scenario(const std::string& text) {
        static int serial = 0;
        const auto path = dir_.write("scenario" + std::to_string(serial++), "keep-frames\n" + text);
        setenv("V4L2SIM_SCENARIO", path.c_str(), 1);
    }

    static CameraConfig config(int timeoutMs = 1000) {
        CameraConfig c;
        c.device = kDevice;
        c.width = 64;
        c.height = 48;
        c.fps = 50;
        c.buffers = 4;
        c.timeoutMs = timeoutMs;
        return c;
    }

    static CapturedFrame readFrame(Camera& camera) {
        auto frame = camera.read();
        if (!frame) throw std::logic_error("read returned no frame");
        return *frame;
    }

    static std::vector<Seen> readSeen(Camera& camera, int count) {
        std::vector<Seen> seen;
        for (int i = 0; i < count; ++i) {
            const auto m = readFrame(camera).metadata;
            seen.push_back({m.frameIndex, m.driverSequence, m.skippedDriverFrames, m.discardedErrorFrames});
        }
        return seen;
    }

    static std::string constructionError(const CameraConfig& c) {
        try {
            Camera camera(c);
        } catch (const std::exception& error) {
            return error.what();
        }
        return "no error";
    }

    testing_support::TempDir dir_;
};

TEST_F(CameraTest, RejectsInvalidConfigurations) {
    const std::vector<std::pair<const char*, void (*)(CameraConfig&)>> cases{
        {"width 1921", [](CameraConfig& c) { c.width = 1921; }},
        {"width 0", [](CameraConfig& c) { c.width = 0; }},
        {"width 8194", [](CameraConfig& c) { c.width = 8194; }},
        {"height 0", [](CameraConfig& c) { c.height = 0; }},
        {"height 8193", [](CameraConfig& c) { c.height = 8193; }},
        {"fps 0", [](CameraConfig& c) { c.fps = 0; }},
        {"fps 241", [](CameraConfig& c) { c.fps = 241; }},
        {"buffers 1", [](CameraConfig& c) { c.buffers = 1; }},
        {"buffers 33", [](CameraConfig& c) { c.buffers = 33; }},
        {"timeout 0", [](CameraConfig& c) { c.timeoutMs = 0; }},
    };
    for (const auto& [name, change] : cases) {
        CameraConfig c = config();
        change(c);
        EXPECT_THROW(
            {
                try {
                    Camera camera(c);
                } catch (const std::invalid_argument& error) {
                    EXPECT_STREQ(error.what(), "Invalid camera configuration") << name;
                    throw;
                }
            },
            std::invalid_argument)
            << name;
    }
}

// With no file descriptor left the stop event cannot be made; the camera says so
// instead of going on to open the device.
TEST_F(CameraTest, ReportsAStopEventItCannotCreate) {
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    const int lowestFree = ::dup(0);
    ASSERT_GE(lowestFree, 0);
    ::close(lowestFree);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowestFree);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::exception_ptr failure;
    try {
        Camera camera(config());
    } catch (...) {
        failure = std::current_exception();
    }
    setrlimit(RLIMIT_NOFILE, &saved);
    // The error is read with descriptors to spare: UBSan's check of the call needs one.
    ASSERT_TRUE(failure);
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        EXPECT_STREQ(error.what(), "Cannot create camera stop event");
    }
}

TEST_F(CameraTest, AcceptsTheLimitsOfEveryRange) {
    const std::vector<std::pair<const char*, void (*)(CameraConfig&)>> cases{
        {"width 2", [](CameraConfig& c) { c.width = 2; }},
        {"width 8192", [](CameraConfig& c) { c.width = 8192, c.height = 1; }},
        {"height 1", [](CameraConfig& c) { c.height = 1; }},
        {"height 8192", [](CameraConfig& c) { c.width = 2, c.height = 8192; }},
        {"fps 1", [](CameraConfig& c) { c.fps = 1; }},
        {"fps 240", [](CameraConfig& c) { c.fps = 240; }},
        {"buffers 2", [](CameraConfig& c) { c.buffers = 2; }},
        {"buffers 32", [](CameraConfig& c) { c.buffers = 32; }},
        {"timeout 1", [](CameraConfig& c) { c.timeoutMs = 1; }},
    };
    for (const auto& [name, change] : cases) {
        CameraConfig c = config();
        change(c);
        EXPECT_EQ(constructionError(c), "no error") << name;
    }
}

TEST_F(CameraTest, DeliversConvertedFramesWithMetadata) {
    // Taken before the device starts, so the first frame's driver time is later.
    const std::uint64_t before = vys::monotonicNs();
    Camera camera(config());
    const auto frame = readFrame(camera);
    const auto& m = frame.metadata;
    EXPECT_EQ(m.frameIndex, 0u);
    EXPECT_EQ(m.driverSequence, 0u);
    EXPECT_TRUE(m.driverTimestampMonotonic);
    // The driver's microseconds become nanoseconds on the same monotonic clock.
    EXPECT_EQ(m.driverTimestampNs % 1000, 0u);
    EXPECT_GE(m.driverTimestampNs + 1000, before);
    EXPECT_LE(m.driverTimestampNs, m.receivedMonotonicNs);
    EXPECT_GE(m.receivedMonotonicNs, before);
    EXPECT_EQ(m.captureMonotonicNs, m.receivedMonotonicNs);
    EXPECT_EQ(frame.record, nullptr);
    ASSERT_NE(frame.image, nullptr);
    EXPECT_EQ(frame.image->width, 64);
    EXPECT_EQ(frame.image->height, 48);
    EXPECT_EQ(frame.image->stride, 64 * 3);
    EXPECT_EQ(frame.image->data.size(), 64u * 48 * 3);
    const auto second = readFrame(camera).metadata;
    EXPECT_EQ(second.frameIndex, 1u);
    EXPECT_GT(second.driverTimestampNs, m.driverTimestampNs);
}

// Padded driver rows must be skipped: bars are checked in the last row, where a
// reader that ignored the padding would be furthest off.
TEST_F(CameraTest, ConvertsPaddedRowsToTheBarColours) {
    for (const char* padding : {"padding 0", "padding 24", "padding 13"}) {
        scenario(padding);
        Camera camera(config());
        const auto image = readFrame(camera).image;
        const int y = image->height - 1;
        for (int bar = 0; bar < 8; ++bar) {
            const int x = bar * 8 + 3;  // middle of the bar's columns
            const auto want = expectedBgr(v4l2sim::kBars[static_cast<std::size_t>(bar)]);
            for (int c = 0; c < 3; ++c) {
                const int got = image->data[static_cast<std::size_t>(y) * image->stride + x * 3 + c];
                EXPECT_NEAR(got, want[static_cast<std::size_t>(c)], 1) << padding << " bar " << bar << " channel " << c;
            }
        }
    }
}

TEST_F(CameraTest, RefusesDevicesThatCannotServeTheConfiguration) {
    struct Case {
        const char* scenario;
        std::string message;
    };
    const std::vector<Case> cases{
        {"format yuyv", "Camera rejected the configured UYVY resolution; refusing mismatched mask coordinates"},
        {"size 640x480", "Camera rejected the configured UYVY resolution; refusing mismatched mask coordinates"},
        {"fixed-rate 15", "Camera rejected requested frame rate"},
        {"max-buffers 1", "Insufficient V4L2 buffers"},
        {"buffer-length 4096", "Camera buffer smaller than negotiated frame"},
        {"multiplanar", "Camera does not support single-plane streaming capture"},
        {"bytes-per-line 127", "Invalid camera row stride"},
        {"fail VIDIOC_QUERYCAP EIO", "VIDIOC_QUERYCAP: Input/output error"},
        {"fail VIDIOC_S_FMT EBUSY", "VIDIOC_S_FMT: Device or resource busy"},
        {"fail VIDIOC_S_PARM EINVAL", "VIDIOC_S_PARM: Invalid argument"},
        {"fail VIDIOC_REQBUFS ENOMEM", "VIDIOC_REQBUFS: Cannot allocate memory"},
        {"fail VIDIOC_QUERYBUF EINVAL", "VIDIOC_QUERYBUF: Invalid argument"},
        {"fail VIDIOC_QBUF EIO", "VIDIOC_QBUF: Input/output error"},
        {"fail VIDIOC_STREAMON EIO", "VIDIOC_STREAMON: Input/output error"},
    };
    const int descriptors = countOpenDescriptors();
    for (const auto& c : cases) {
        scenario(c.scenario);
        EXPECT_EQ(constructionError(config()), c.message) << c.scenario;
        EXPECT_EQ(countOpenDescriptors(), descriptors) << c.scenario;
        EXPECT_FALSE(simulatorBuffersMapped()) << c.scenario;
    }
    CameraConfig missing = config();
    missing.device = "/dev/portvane-no-such-camera";
    EXPECT_EQ(constructionError(missing), "Cannot open /dev/portvane-no-such-camera: No such file or directory");
    EXPECT_EQ(countOpenDescriptors(), descriptors);
}

TEST_F(CameraTest, AcceptsDriversWithoutRateControlWithFewBuffersOrInterruptedCalls) {
    const char* interrupted =
        "fail VIDIOC_QUERYCAP EINTR 2\nfail VIDIOC_S_FMT EINTR 2\nfail VIDIOC_S_PARM EINTR 2\n"
        "fail VIDIOC_REQBUFS EINTR 2\nfail VIDIOC_QUERYBUF EINTR 2\nfail VIDIOC_QBUF EINTR 2\n"
        "fail VIDIOC_STREAMON EINTR 2\n";
    for (const char* text : {"no-timeperframe", "fail VIDIOC_G_PARM EINVAL", "max-buffers 2", interrupted}) {
        scenario(text);
        Camera camera(config());
        EXPECT_EQ(readFrame(camera).metadata.frameIndex, 0u) << text;
    }
}

TEST_F(CameraTest, ReleasesEverythingOnDestruction) {
    const int descriptors = countOpenDescriptors();
    {
        Camera camera(config());
        readFrame(camera);
        EXPECT_TRUE(simulatorBuffersMapped());
    }
    EXPECT_EQ(countOpenDescriptors(), descriptors);
    EXPECT_FALSE(simulatorBuffersMapped());
}

// A device whose buffers another client owns refuses the format, as a driver
// does; once that client is gone, the device is free again.
TEST_F(CameraTest, SecondCameraFindsTheDeviceBusyUntilTheFirstIsGone) {
    {
        Camera first(config());
        readFrame(first);
        EXPECT_EQ(constructionError(config()), "VIDIOC_S_FMT: Device or resource busy");
        readFrame(first);  // the failed open took nothing from the first
    }
    Camera again(config());
    EXPECT_NO_THROW(readFrame(again));
}

TEST_F(CameraTest, FrameIndexFollowsDriverSequenceGaps) {
    scenario("frame 0 sequence 10\nframe 2 sequence 14\n");
    Camera camera(config());
    const std::vector<Seen> want{{0, 10, 0, 0}, {1, 11, 0, 0}, {4, 14, 2, 0}, {5, 15, 0, 0}};
    EXPECT_EQ(readSeen(camera, 4), want);
}

TEST_F(CameraTest, DropsCorruptAndShortBuffersAndCountsThem) {
    scenario("frame 1 error\nframe 2 short\nframe 4 error\nframe 6 long\n");
    Camera camera(config());
    const std::vector<Seen> want{{0, 0, 0, 0}, {3, 3, 2, 2}, {5, 5, 1, 1}, {7, 7, 1, 1}};
    EXPECT_EQ(readSeen(camera, 4), want);
}

// The discarded count belongs to the camera, not to one open of the device.
TEST_F(CameraTest, DiscardedCountSurvivesAReopen) {
    scenario("frame 2 error\nframe 3 sequence 0\n");
    Camera camera(config());
    const std::vector<Seen> want{{0, 0, 0, 0}, {1, 1, 0, 0}, {2, 0, 0, 1}};
    EXPECT_EQ(readSeen(camera, 3), want);
}

TEST_F(CameraTest, TransientDequeueFailuresKeepTheDeviceOpen) {
    for (const char* text : {"frame 1 eio\n", "frame 1 eagain\n", "frame 1 eintr\n"}) {
        scenario(text);
        Camera camera(config());
        // A reopen would restart the driver's sequence at 0.
        const std::vector<Seen> want{{0, 0, 0, 0}, {1, 1, 0, 0}, {2, 2, 0, 0}};
        EXPECT_EQ(readSeen(camera, 3), want) << text;
    }
}

// After a reopen the driver counts from 0 again and the index goes on by one,
// however many reopens it took; the converter is made once.
TEST_F(CameraTest, ReopensAfterFaultsAndTheIndexGoesOnByOne) {
    const std::vector<const char*> cases{
        "frame 2 repeat\n",                              // a repeated sequence is not delivered
        "frame 2 sequence 0\n",                          // nor a smaller one
        "frame 2 bad-index\n",                           // nor a buffer the camera never mapped
        "frame 2 disconnect 150\n",                      // unplugged and back within the window
        "frame 2 disconnect 0\nframe 3 disconnect 0\n",  // gone again before a frame arrives
    };
    for (const char* text : cases) {
        scenario(text);
        cuda_fault::Scope calls;
        Camera camera(config(1000));
        const std::vector<Seen> want{{0, 0, 0, 0}, {1, 1, 0, 0}, {2, 0, 0, 0}, {3, 1, 0, 0}};
        EXPECT_EQ(readSeen(camera, 4), want) << text;
        EXPECT_EQ(cuda_fault::callCount("cudaMallocHost"), 1) << text;
    }
}

// A buffer the driver will not take back ends the capture: the converted frame
// is dropped, and the first frame after the reopen is one above the last delivered.
TEST_F(CameraTest, RequeueFailureDropsTheFrameAndReopens) {
    scenario("frame 1 requeue-eio\n");
    Camera camera(config());
    const std::vector<Seen> want{{0, 0, 0, 0}, {1, 0, 0, 0}, {2, 1, 0, 0}};
    EXPECT_EQ(readSeen(camera, 3), want);
}

TEST_F(CameraTest, GivesUpAfterSixWindowsWithTheLastError) {
    struct Case {
        const char* scenario;
        std::string lastError;
    };
    const std::vector<Case> cases{
        {"frame 1 disconnect 100000", "Cannot open " + kDevice + ": No such file or directory"},
        {"frame 1 stall 100000", "no camera frame"},
        {"frame 1 error\nframe 2 error\nframe 3 error\nframe 4 error\nframe 5 error\nframe 6 error\n"
         "frame 7 error\nframe 8 error\nframe 9 error\nframe 10 error\nframe 11 error\nframe 12 error\n"
         "frame 13 stall 100000",
         "corrupt or incomplete camera frame"},
    };
    // Windows long enough that the fault is met well before the sixth ends, even
    // on a loaded machine, so the last error is always the scenario's own.
    constexpr int kWindowMs = 100;
    for (const auto& c : cases) {
        scenario(c.scenario);
        Camera camera(config(kWindowMs));
        readFrame(camera);
        const std::uint64_t start = vys::monotonicNs();
        try {
            camera.read();
            ADD_FAILURE() << c.scenario << ": read did not give up";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(error.what(), "Camera capture failed 6 consecutive times: " + kDevice + ": " + c.lastError)
                << c.scenario;
        }
        // Six whole windows must have passed; no schedule can make this bound fail.
        EXPECT_GE(vys::monotonicNs() - start, 6u * kWindowMs * 1000000u) << c.scenario;
    }
}

// Every dequeue fails and every reopen meets the same failure: the dequeue's own error is the last.
TEST_F(CameraTest, PersistentDequeueFailureIsTheLastError) {
    scenario("fail VIDIOC_DQBUF EINVAL\n");
    Camera camera(config(100));
    try {
        camera.read();
        ADD_FAILURE() << "read did not give up";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(
            error.what(),
            ("Camera capture failed 6 consecutive times: " + kDevice + ": VIDIOC_DQBUF: Invalid argument").c_str());
    }
}

TEST_F(CameraTest, StopWakesABlockedRead) {
    scenario("frame 1 stall 100000\n");
    Camera camera(config(60000));
    readFrame(camera);
    std::atomic<bool> returned{false};
    std::optional<CapturedFrame> result;
    std::thread reader([&] {
        result = camera.read();
        returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(returned);
    camera.requestStop();
    reader.join();  // a read deaf to the stop would block for six minutes, past the test's time-out
    EXPECT_FALSE(result.has_value());
    EXPECT_FALSE(camera.read().has_value());
}

// A signal that interrupts the wait for a frame is no camera fault: the wait
// goes on and no reopen happens (a reopen would restart the sequence at 0).
TEST_F(CameraTest, InterruptedWaitGoesOnWithoutReopening) {
    struct sigaction quiet {};
    quiet.sa_handler = [](int) {};
    sigemptyset(&quiet.sa_mask);
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR1, &quiet, &previous), 0);  // no SA_RESTART: poll fails with EINTR
    scenario("frame 1 stall 300\n");
    Camera camera(config(60000));
    readFrame(camera);
    std::atomic<bool> returned{false};
    std::vector<Seen> seen;
    std::thread reader([&] {
        seen = readSeen(camera, 1);
        returned = true;
    });
    while (!returned) {  // signals until the stalled frame arrives, most of them during the wait
        pthread_kill(reader.native_handle(), SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    reader.join();
    sigaction(SIGUSR1, &previous, nullptr);
    const std::vector<Seen> want{{1, 1, 0, 0}};
    EXPECT_EQ(seen, want);
}

TEST_F(CameraTest, StopBeforeReadReturnsEmpty) {
    Camera camera(config());
    camera.requestStop();
    EXPECT_FALSE(camera.read().has_value());
}

TEST_F(CameraTest, ConversionFailurePropagatesAndTheLostFrameIsCountedOnce) {
    cuda_fault::Scope faults;
    Camera camera(config());
    EXPECT_EQ(readFrame(camera).metadata.frameIndex, 0u);
    cuda_fault::failNthCall("cudaMemcpy2DAsync", 1, cudaErrorInvalidValue);
    try {
        camera.read();
        ADD_FAILURE() << "conversion failure was not reported";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()).rfind("CUDA failure: cudaMemcpy2DAsync(", 0), 0u) << error.what();
    }
    // The failed frame had sequence 1; it is one skipped frame, not two.
    const std::vector<Seen> want{{2, 2, 1, 0}};
    EXPECT_EQ(readSeen(camera, 1), want);
}

}  // namespace
