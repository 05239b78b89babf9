// The simulated camera as a plain V4L2 client sees it (libv4l2sim.so preloaded by CTest).
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pattern.hpp"
#include "temp_dir.hpp"

namespace {

// Exercises the simulated V4L2 camera through ordinary system calls (open, ioctl, mmap, poll, stat
// and fcntl) on the fixed device path below, which the preloaded library intercepts. Before each
// test, the V4l2SimTest fixture sets the environment the library reads: the device path, a 100 fps
// rate, no video source and a fresh scenario file whose lines change what the device offers or
// inject faults. Tests call the helpers in order: open the device non-blocking, set a format, map
// and queue buffers, start streaming, then poll and dequeue one buffer at a time. framesBegun
// reads the device's own frame counter, so timing-dependent tests can wait for a frame to have
// begun instead of sleeping blindly.
const std::string kDevice = "/dev/portvane-test-v4l2sim";

// Frames the simulated device has begun since its restart (its own count).
std::uint64_t framesBegun() {
    using Count = std::uint64_t (*)();
    // The lookup runs once, in the global symbol scope where the preloaded library's exports are
    // visible. The static also keeps a null result, so the throw below repeats on every call when
    // the library is absent.
    static const auto count = reinterpret_cast<Count>(dlsym(RTLD_DEFAULT, "v4l2sim_frames_begun"));
    if (count == nullptr) throw std::runtime_error("v4l2sim_frames_begun is not loaded");
    return count();
}

// Each test gets its own temporary directory for scenario files. The fixture owns at most one
// descriptor, fd_, plus the mappings the test made. Tests release those mappings through unmapAll,
// because TearDown only closes fd_.
class V4l2SimTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Without the preload, the later open would reach the real filesystem, so the test stops
        // here rather than failing in confusing ways.
        ASSERT_NE(std::getenv("LD_PRELOAD"), nullptr) << "the simulated camera must be preloaded";
        setenv("V4L2SIM_DEVICE", kDevice.c_str(), 1);
        // At 100 frames per second a frame begins every 10 ms, which is the step the waiting loops
        // in the tests sleep for.
        setenv("V4L2SIM_FPS", "100", 1);
        // Unset so the device serves its generated pattern unless a test names a video file.
        unsetenv("V4L2SIM_SOURCE");
        // An empty scenario gives every test the device's defaults. Tests that need other
        // behaviour call scenario again before opening.
        scenario("");
    }
    void TearDown() override {
        if (fd_ >= 0) close(fd_);
    }

    void scenario(const std::string& text) {
        // The counter is static and never reset, so every call, in any test, writes a new file
        // name instead of overwriting an earlier scenario. The variable then points at that new
        // file's path.
        static int serial = 0;
        setenv("V4L2SIM_SCENARIO", dir_.write("scenario" + std::to_string(serial++), text).c_str(), 1);
    }

    void openDevice() {
        // Non-blocking, so VIDIOC_DQBUF on an empty queue returns EAGAIN instead of hanging the
        // test; next() polls before dequeuing for the same reason.
        fd_ = open(kDevice.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd_, 0) << std::strerror(errno);
    }

    v4l2_format setFormat(std::uint32_t width, std::uint32_t height) {
        v4l2_format format{};
        format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        format.fmt.pix.width = width;
        format.fmt.pix.height = height;
        format.fmt.pix.pixelformat = V4L2_PIX_FMT_UYVY;
        // EXPECT rather than ASSERT, so callers still receive the format as the device adjusted it
        // (width rounded, pitch and image size filled in), which is what the tests inspect.
        EXPECT_EQ(ioctl(fd_, VIDIOC_S_FMT, &format), 0) << std::strerror(errno);
        return format;
    }

    // Requests, maps and queues `count` buffers, then starts streaming.
    void startStreaming(std::uint32_t count) {
        v4l2_requestbuffers request{};
        request.count = count;
        request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        request.memory = V4L2_MEMORY_MMAP;
        // The device may lower request.count (max-buffers 3 turns a request for 8 into 3), so the
        // loop runs over the granted count, not the one asked for.
        ASSERT_EQ(ioctl(fd_, VIDIOC_REQBUFS, &request), 0);
        for (std::uint32_t i = 0; i < request.count; ++i) {
            v4l2_buffer buffer = bufferAt(i);
            ASSERT_EQ(ioctl(fd_, VIDIOC_QUERYBUF, &buffer), 0);
            void* address = mmap(nullptr, buffer.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, buffer.m.offset);
            ASSERT_NE(address, MAP_FAILED);
            // Pushed in index order, so maps_[i] is buffer i's mapping; tests look it up with the
            // index a dequeue returns.
            maps_.push_back({static_cast<std::uint8_t*>(address), buffer.length});
            ASSERT_EQ(ioctl(fd_, VIDIOC_QBUF, &buffer), 0);
        }
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        ASSERT_EQ(ioctl(fd_, VIDIOC_STREAMON, &type), 0);
    }

    static v4l2_buffer bufferAt(std::uint32_t index) {
        v4l2_buffer buffer{};
        buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buffer.memory = V4L2_MEMORY_MMAP;
        buffer.index = index;
        return buffer;
    }

    // Waits for readiness and dequeues one buffer.
    v4l2_buffer next() {
        // Waits up to 5000 ms. A failure is recorded but the dequeue still runs, so a missing
        // frame shows up as failed expectations rather than a hang.
        pollfd p{fd_, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 5000), 1);
        EXPECT_EQ(p.revents, POLLIN);
        // Index 0 is only a starting value: VIDIOC_DQBUF fills in the index of whichever buffer it
        // hands back.
        v4l2_buffer buffer = bufferAt(0);
        EXPECT_EQ(ioctl(fd_, VIDIOC_DQBUF, &buffer), 0) << std::strerror(errno);
        return buffer;
    }

    void unmapAll() {
        // Must run before the test ends, because TearDown releases only fd_.
        for (const auto& m : maps_) munmap(m.first, m.second);
        maps_.clear();
    }

    testing_support::TempDir dir_;
    int fd_ = -1;
    std::vector<std::pair<std::uint8_t*, std::size_t>> maps_;
};

TEST_F(V4l2SimTest, AnswersCapabilitiesFormatAndRate) {
    openDevice();
    v4l2_capability caps{};
    ASSERT_EQ(ioctl(fd_, VIDIOC_QUERYCAP, &caps), 0);
    // device_caps must hold exactly capture, streaming and extended pixel format, and
    // V4L2_CAP_DEVICE_CAPS tells clients to read that field.
    EXPECT_EQ(caps.device_caps, std::uint32_t(V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING | V4L2_CAP_EXT_PIX_FORMAT));
    EXPECT_TRUE(caps.capabilities & V4L2_CAP_DEVICE_CAPS);

    // An odd width of 641 comes back as 640. At two bytes per UYVY pixel the pitch is 640 × 2 =
    // 1280, and the image is 1280 × 480 bytes.
    const v4l2_format format = setFormat(641, 480);  // widths are even
    EXPECT_EQ(format.fmt.pix.width, 640u);
    EXPECT_EQ(format.fmt.pix.bytesperline, 1280u);
    EXPECT_EQ(format.fmt.pix.sizeimage, 1280u * 480);
    EXPECT_EQ(format.fmt.pix.pixelformat, std::uint32_t(V4L2_PIX_FMT_UYVY));

    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    ASSERT_EQ(ioctl(fd_, VIDIOC_G_PARM, &parm), 0);
    EXPECT_TRUE(parm.parm.capture.capability & V4L2_CAP_TIMEPERFRAME);
    // The default interval follows V4L2SIM_FPS=100 from SetUp, giving 1/100 s.
    EXPECT_EQ(parm.parm.capture.timeperframe.denominator, 100u);
    parm.parm.capture.timeperframe = {1, 25};
    // S_PARM writes the granted interval back into parm; 1/25 is inside the offered range, so it
    // is kept as asked.
    ASSERT_EQ(ioctl(fd_, VIDIOC_S_PARM, &parm), 0);
    EXPECT_EQ(parm.parm.capture.timeperframe.numerator, 1u);
    EXPECT_EQ(parm.parm.capture.timeperframe.denominator, 25u);

    // An ioctl the device does not handle fails with ENOTTY, as with a real driver.
    EXPECT_EQ(ioctl(fd_, VIDIOC_LOG_STATUS), -1);
    EXPECT_EQ(errno, ENOTTY);
}

TEST_F(V4l2SimTest, MissingArgumentIsAFaultNotACrash) {
    openDevice();
    // Each listed request takes a pointer argument, and a null one must fail with EFAULT instead
    // of being dereferenced.
    for (const unsigned long request :
         {VIDIOC_QUERYCAP, VIDIOC_ENUM_FMT, VIDIOC_G_FMT, VIDIOC_TRY_FMT, VIDIOC_S_FMT, VIDIOC_G_PARM, VIDIOC_S_PARM,
          VIDIOC_REQBUFS, VIDIOC_QUERYBUF, VIDIOC_QBUF, VIDIOC_DQBUF, VIDIOC_STREAMON, VIDIOC_STREAMOFF}) {
        errno = 0;
        EXPECT_EQ(ioctl(fd_, request, nullptr), -1) << std::hex << request;
        EXPECT_EQ(errno, EFAULT) << std::hex << request;
    }
    EXPECT_EQ(ioctl(fd_, VIDIOC_LOG_STATUS, nullptr), -1);  // carries no argument: unknown, not a fault
    EXPECT_EQ(errno, ENOTTY);
}

TEST_F(V4l2SimTest, ScenarioChangesWhatTheDeviceOffers) {
    // Worked numbers: size overrides the asked 64x48, yuyv replaces UYVY, and padding 16 gives a
    // pitch of 320 × 2 + 16 = 656. The fixed rate turns the asked 1/30 into 1/15, and max-buffers
    // lowers a request for 8 to 3.
    scenario("format yuyv\nsize 320x200\npadding 16\nfixed-rate 15\nmax-buffers 3\n");
    openDevice();
    const v4l2_format format = setFormat(64, 48);
    EXPECT_EQ(format.fmt.pix.pixelformat, std::uint32_t(V4L2_PIX_FMT_YUYV));
    EXPECT_EQ(format.fmt.pix.width, 320u);
    EXPECT_EQ(format.fmt.pix.height, 200u);
    EXPECT_EQ(format.fmt.pix.bytesperline, 656u);
    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    parm.parm.capture.timeperframe = {1, 30};
    ASSERT_EQ(ioctl(fd_, VIDIOC_S_PARM, &parm), 0);
    EXPECT_EQ(parm.parm.capture.timeperframe.denominator, 15u);
    v4l2_requestbuffers request{};
    request.count = 8;
    request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    request.memory = V4L2_MEMORY_MMAP;
    ASSERT_EQ(ioctl(fd_, VIDIOC_REQBUFS, &request), 0);
    EXPECT_EQ(request.count, 3u);
}

TEST_F(V4l2SimTest, FailsNamedIoctlsAndServesAGivenRowPitch) {
    // The trailing 1 on the S_FMT line limits that failure to one call, while the G_PARM line has
    // no count and fails every time. bytes-per-line fixes the pitch at 100 whatever the width.
    scenario("fail VIDIOC_S_FMT EBUSY 1\nfail VIDIOC_G_PARM EIO\nbytes-per-line 100\n");
    openDevice();
    v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    format.fmt.pix.width = 64;
    format.fmt.pix.height = 48;
    EXPECT_EQ(ioctl(fd_, VIDIOC_S_FMT, &format), -1);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(setFormat(64, 48).fmt.pix.bytesperline, 100u);  // only the first call failed
    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // Two calls show that the uncounted failure does not wear off.
    for (int call = 0; call < 2; ++call) {
        EXPECT_EQ(ioctl(fd_, VIDIOC_G_PARM, &parm), -1);
        EXPECT_EQ(errno, EIO);
    }
}

TEST_F(V4l2SimTest, StreamsPatternFramesWithSequenceAndMonotonicTimestamps) {
    scenario("padding 8\nkeep-frames\n");  // a descheduled test must not lose a frame
    openDevice();
    setFormat(32, 16);
    startStreaming(4);
    // The pitch is 32 × 2 + 8 padding = 72 bytes, so one frame is 72 × 16 = 1152 bytes, the same
    // figure bytesused must report.
    std::vector<std::uint8_t> expected(72 * 16);
    std::uint64_t lastTimestamp = 0;
    for (std::uint32_t frame = 0; frame < 3; ++frame) {
        const v4l2_buffer buffer = next();
        EXPECT_EQ(buffer.sequence, frame);
        EXPECT_EQ(buffer.bytesused, 72u * 16);
        EXPECT_EQ(buffer.flags & V4L2_BUF_FLAG_TIMESTAMP_MASK, std::uint32_t(V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC));
        // Converted to microseconds; each frame must be strictly later than the one before.
        const std::uint64_t timestamp = std::uint64_t(buffer.timestamp.tv_sec) * 1000000 + buffer.timestamp.tv_usec;
        EXPECT_GT(timestamp, lastTimestamp);
        lastTimestamp = timestamp;
        // Rebuilds the frame the device should have drawn for this sequence number at the same
        // size and pitch, then compares it byte for byte, padding included.
        v4l2sim::fillPattern(expected.data(), 32, 16, 72, frame, false);
        EXPECT_EQ(std::memcmp(maps_[buffer.index].first, expected.data(), expected.size()), 0) << "frame " << frame;
        v4l2_buffer again = bufferAt(buffer.index);
        // Requeued at once so the four buffers keep circulating while sequences 0 to 2 are
        // checked.
        ASSERT_EQ(ioctl(fd_, VIDIOC_QBUF, &again), 0);
    }
    unmapAll();
}

TEST_F(V4l2SimTest, DropsFramesWhenNoBufferIsQueuedAndNeverBlocks) {
    openDevice();
    setFormat(32, 16);
    startStreaming(2);
    EXPECT_EQ(next().sequence, 0u);
    EXPECT_EQ(next().sequence, 1u);
    // Frame 2 arrives with both buffers held; it is over once frame 3 has begun.
    for (int i = 0; i < 1000 && framesBegun() < 4; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Up to 1000 × 10 ms of waiting. framesBegun() >= 4 means frames 0 to 3 have begun, so frame 2
    // has already gone for want of a free buffer.
    ASSERT_GE(framesBegun(), 4u);
    v4l2_buffer buffer = bufferAt(0);
    EXPECT_EQ(ioctl(fd_, VIDIOC_DQBUF, &buffer), -1);  // an empty queue does not block
    EXPECT_EQ(errno, EAGAIN);
    buffer = bufferAt(0);
    ASSERT_EQ(ioctl(fd_, VIDIOC_QBUF, &buffer), 0);
    // Only buffer 0 is back in the queue, so the next frame it receives is numbered 3 or later,
    // never the dropped 2.
    EXPECT_GT(next().sequence, 2u);
    unmapAll();
}

TEST_F(V4l2SimTest, FlagsFaultyBuffersAndFailsDequeuesOnce) {
    scenario(
        "frame 0 error\nframe 1 short\nframe 2 eio\nframe 3 eagain\nframe 4 eintr\nframe 5 long\n"
        "frame 6 bad-index\nframe 7 requeue-eio\n");
    openDevice();
    setFormat(32, 16);
    // Eight buffers and no requeueing give each of frames 0 to 7 a buffer of its own, so every
    // scripted fault is reached.
    startStreaming(8);
    const v4l2_buffer flagged = next();
    EXPECT_TRUE(flagged.flags & V4L2_BUF_FLAG_ERROR);
    // Frame 1's short buffer reports 32 × 16 = 512 bytes, half of the 32 × 2 × 16 = 1024-byte
    // image.
    EXPECT_EQ(next().bytesused, 32u * 16);
    // For frames 2 to 4, poll already reports readiness, yet the first dequeue fails with the
    // injected errno. The next() that follows still gets that same frame, and the ternary maps
    // EIO, EAGAIN and EINTR to sequences 2, 3 and 4.
    for (const int error : {EIO, EAGAIN, EINTR}) {
        pollfd p{fd_, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 5000), 1);
        v4l2_buffer buffer = bufferAt(0);
        EXPECT_EQ(ioctl(fd_, VIDIOC_DQBUF, &buffer), -1);
        EXPECT_EQ(errno, error);
        const std::uint32_t frame = error == EIO ? 2 : error == EAGAIN ? 3 : 4;
        EXPECT_EQ(next().sequence, frame);  // the frame is still there after the error
    }
    const v4l2_buffer overlong = next();
    EXPECT_EQ(overlong.bytesused, overlong.length + 1);
    // Frame 6 reports index 8, one past the last of the eight buffers (0 to 7).
    EXPECT_EQ(next().index, 8u);
    // Frame 7's buffer: its first requeue fails with EIO, and the retry below succeeds.
    const std::uint32_t index = next().index;
    v4l2_buffer buffer = bufferAt(index);
    EXPECT_EQ(ioctl(fd_, VIDIOC_QBUF, &buffer), -1);
    EXPECT_EQ(errno, EIO);
    buffer = bufferAt(index);
    EXPECT_EQ(ioctl(fd_, VIDIOC_QBUF, &buffer), 0);  // once only
    unmapAll();
}

TEST_F(V4l2SimTest, UnpluggedDeviceReportsPollErrorAndComesBack) {
    // Absent long enough that a descheduled test still finds it gone.
    scenario("frame 1 disconnect 1000\n");
    openDevice();
    setFormat(32, 16);
    startStreaming(4);
    v4l2_buffer first = next();
    ASSERT_EQ(ioctl(fd_, VIDIOC_QBUF, &first), 0);  // the unplug waits for it
    pollfd p{fd_, POLLIN, 0};
    // Polls in 100 ms slices, at most 100 times, until the unplug shows as POLLERR.
    for (int i = 0; i < 100 && (p.revents & POLLERR) == 0; ++i) {
        ASSERT_GE(poll(&p, 1, 100), 0);
    }
    EXPECT_TRUE(p.revents & POLLERR);
    v4l2_buffer buffer = bufferAt(0);
    EXPECT_EQ(ioctl(fd_, VIDIOC_DQBUF, &buffer), -1);
    EXPECT_EQ(errno, ENODEV);
    // While unplugged the path itself is gone, so a fresh open fails with ENOENT.
    EXPECT_EQ(open(kDevice.c_str(), O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);
    // The mappings and descriptor belong to the vanished device and are released before reopening.
    unmapAll();
    close(fd_);
    fd_ = -1;
    for (int i = 0; i < 500 && fd_ < 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Retries for up to 500 × 20 ms = 10 s. openat is used here, so this call also has to
        // reach the simulated device.
        fd_ = openat(AT_FDCWD, kDevice.c_str(), O_RDWR | O_NONBLOCK);
    }
    ASSERT_GE(fd_, 0);
    setFormat(32, 16);
    startStreaming(2);
    // The returned device counts afresh from sequence 0.
    EXPECT_EQ(next().sequence, 0u);
    unmapAll();
}

TEST_F(V4l2SimTest, ServesFramesOfAVideoFileScaledToTheFormat) {
    const auto video = (dir_.path() / "red.avi").string();
    {
        // Writes three 32x24 frames of pure red, (0, 0, 255) in OpenCV's BGR order. The writer's
        // scope closes the file before the device reads it.
        cv::VideoWriter writer(video, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 10, cv::Size(32, 24));
        ASSERT_TRUE(writer.isOpened());
        for (int i = 0; i < 3; ++i) writer.write(cv::Mat(24, 32, CV_8UC3, cv::Scalar(0, 0, 255)));
    }
    setenv("V4L2SIM_SOURCE", video.c_str(), 1);
    openDevice();
    // Asking for 64x48 makes the device scale the 32x24 video up to the format.
    setFormat(64, 48);
    startStreaming(2);
    for (int frame = 0; frame < 4; ++frame) {  // past the end, the video starts again
        const v4l2_buffer buffer = next();
        // Byte offset of the centre pixel pair: row 24 × pitch 128 (64 × 2) plus pixel 32 × 2
        // gives 3136. In UYVY order the bytes there are Cb, Y, Cr, Y.
        const std::uint8_t* middle = maps_[buffer.index].first + 24 * 128 + 32 * 2;
        EXPECT_NEAR(middle[0], 90, 6) << "Cb";  // BT.601 studio-range red: Cb 90, Y 81, Cr 240
        EXPECT_NEAR(middle[1], 81, 6) << "Y";
        EXPECT_NEAR(middle[2], 240, 6) << "Cr";
        v4l2_buffer again = bufferAt(buffer.index);
        ASSERT_EQ(ioctl(fd_, VIDIOC_QBUF, &again), 0);
    }
    unmapAll();
}

TEST_F(V4l2SimTest, OtherFilesPassThroughAndBadScenariosRefuseTheOpen) {
    // Descriptors for other files go to the real system call, which rejects a V4L2 ioctl with
    // ENOTTY.
    const int null = open("/dev/null", O_RDWR);
    ASSERT_GE(null, 0);
    v4l2_capability caps{};
    EXPECT_EQ(ioctl(null, VIDIOC_QUERYCAP, &caps), -1);
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(close(null), 0);
    // A scenario line the device cannot accept makes it refuse the open with EINVAL.
    scenario("frame 1 explode\n");
    EXPECT_EQ(open(kDevice.c_str(), O_RDWR), -1);
    EXPECT_EQ(errno, EINVAL);
}

}  // namespace

namespace {

// Opens without O_NONBLOCK; tests use it for a second client of the device, or to set the flag
// later with fcntl.
int openBlocking() { return open(kDevice.c_str(), O_RDWR | O_CLOEXEC); }

// Like setFormatOn and setPriority, returns 0 on success or the errno the ioctl left, so a test
// can compare the result with EBUSY or EINVAL in one expression.
int requestBuffers(int fd, std::uint32_t count) {
    v4l2_requestbuffers request{};
    request.count = count;
    request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    request.memory = V4L2_MEMORY_MMAP;
    return ioctl(fd, VIDIOC_REQBUFS, &request) == 0 ? 0 : errno;
}

// Height stays 48 and only the width varies, which lets formatWidth tell one setting from another.
int setFormatOn(int fd, std::uint32_t width) {
    v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    format.fmt.pix.width = width;
    format.fmt.pix.height = 48;
    format.fmt.pix.pixelformat = V4L2_PIX_FMT_UYVY;
    return ioctl(fd, VIDIOC_S_FMT, &format) == 0 ? 0 : errno;
}

std::uint32_t formatWidth(int fd) {
    v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    EXPECT_EQ(ioctl(fd, VIDIOC_G_FMT, &format), 0);
    return format.fmt.pix.width;
}

std::uint32_t priorityOf(int fd) {
    // Starts at 99, which no priority uses, so a failed ioctl shows up as a mismatch.
    std::uint32_t priority = 99;
    EXPECT_EQ(ioctl(fd, VIDIOC_G_PRIORITY, &priority), 0);
    return priority;
}

int setPriority(int fd, std::uint32_t priority) { return ioctl(fd, VIDIOC_S_PRIORITY, &priority) == 0 ? 0 : errno; }

// The first frame-interval entry for UYVY at a size: the ioctl's result.
int firstInterval(int fd, std::uint32_t width, std::uint32_t height, v4l2_frmivalenum& intervals) {
    // Zeroing also sets index 0, so the ioctl reports the first entry.
    intervals = {};
    intervals.pixel_format = V4L2_PIX_FMT_UYVY;
    intervals.width = width;
    intervals.height = height;
    return ioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &intervals);
}

v4l2_frmsizeenum firstSize(int fd) {
    // Zero-initialisation leaves index 0, so this asks for the first size entry.
    v4l2_frmsizeenum sizes{};
    sizes.pixel_format = V4L2_PIX_FMT_UYVY;
    EXPECT_EQ(ioctl(fd, VIDIOC_ENUM_FRAMESIZES, &sizes), 0);
    return sizes;
}

}  // namespace

// Like a driver, the device has one format, rate and buffer queue for all its
// descriptors: the one that owns the buffers alone may use the queue, and
// nobody changes the format while it does.
TEST_F(V4l2SimTest, DescriptorsShareTheFormatAndOneOwnsTheBuffers) {
    openDevice();
    const int other = openBlocking();
    ASSERT_GE(other, 0);
    // A width set through fd_ is seen through other: format and rate belong to the device, not to
    // a descriptor.
    ASSERT_EQ(setFormatOn(fd_, 64), 0);
    EXPECT_EQ(formatWidth(other), 64u);
    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    parm.parm.capture.timeperframe = {1, 25};
    ASSERT_EQ(ioctl(fd_, VIDIOC_S_PARM, &parm), 0);
    parm.parm.capture.timeperframe = {};
    ASSERT_EQ(ioctl(other, VIDIOC_G_PARM, &parm), 0);
    EXPECT_EQ(parm.parm.capture.timeperframe.denominator, 25u);

    // fd_ now owns the buffers. other is refused for any count, even 0, and also for querying
    // buffers, starting the stream and setting the format.
    ASSERT_EQ(requestBuffers(fd_, 2), 0);
    EXPECT_EQ(requestBuffers(other, 2), EBUSY);
    EXPECT_EQ(requestBuffers(other, 0), EBUSY);
    v4l2_buffer buffer = bufferAt(0);
    EXPECT_EQ(ioctl(other, VIDIOC_QUERYBUF, &buffer), -1);
    EXPECT_EQ(errno, EBUSY);
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    EXPECT_EQ(ioctl(other, VIDIOC_STREAMON, &type), -1);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(setFormatOn(other, 32), EBUSY);
    // While buffers exist, even their owner may not change the format.
    EXPECT_EQ(setFormatOn(fd_, 32), EBUSY);
    EXPECT_EQ(ioctl(fd_, VIDIOC_QUERYBUF, &buffer), 0);

    ASSERT_EQ(requestBuffers(fd_, 0), 0);  // gives the buffers up
    EXPECT_EQ(setFormatOn(other, 32), 0);
    EXPECT_EQ(requestBuffers(other, 2), 0);
    // Ownership moved with the buffers, so now fd_ is the one refused.
    EXPECT_EQ(requestBuffers(fd_, 1), EBUSY);
    close(other);  // closing gives them up too
    EXPECT_EQ(requestBuffers(fd_, 1), 0);
}

// The highest priority among the open descriptors rules: lower ones may look
// but not change the device, until the higher one is closed.
TEST_F(V4l2SimTest, ARecordingDescriptorLocksOutTheOthers) {
    openDevice();
    const int other = openBlocking();
    ASSERT_GE(other, 0);
    EXPECT_EQ(priorityOf(other), std::uint32_t(V4L2_PRIORITY_DEFAULT));
    // 0 is V4L2_PRIORITY_UNSET and 4 lies past V4L2_PRIORITY_RECORD (3), so both are rejected.
    for (const std::uint32_t invalid : {0u, 4u}) EXPECT_EQ(setPriority(fd_, invalid), EINVAL) << invalid;
    ASSERT_EQ(setPriority(fd_, V4L2_PRIORITY_RECORD), 0);
    // G_PRIORITY reports the highest priority among all open descriptors, so other reads RECORD
    // although it never set it.
    EXPECT_EQ(priorityOf(other), std::uint32_t(V4L2_PRIORITY_RECORD));
    // A second RECORD is refused while one is held.
    EXPECT_EQ(setPriority(other, V4L2_PRIORITY_RECORD), EBUSY);
    EXPECT_EQ(setFormatOn(other, 32), EBUSY);
    EXPECT_EQ(requestBuffers(other, 1), EBUSY);
    int input = 0;
    // Changing the input counts as a change too, so it is refused like the format and buffers.
    EXPECT_EQ(ioctl(other, VIDIOC_S_INPUT, &input), -1);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(formatWidth(other), formatWidth(fd_));  // looking is allowed
    EXPECT_EQ(setFormatOn(fd_, 32), 0);
    // Lowering fd_ to BACKGROUND leaves other's DEFAULT as the highest, so fd_ is the one locked
    // out now.
    ASSERT_EQ(setPriority(fd_, V4L2_PRIORITY_BACKGROUND), 0);
    EXPECT_EQ(priorityOf(other), std::uint32_t(V4L2_PRIORITY_DEFAULT));
    EXPECT_EQ(setFormatOn(fd_, 64), EBUSY);
    close(other);
    // With other closed, fd_'s BACKGROUND is the highest left and rules again.
    EXPECT_EQ(priorityOf(fd_), std::uint32_t(V4L2_PRIORITY_BACKGROUND));
    EXPECT_EQ(setFormatOn(fd_, 64), 0);
}

TEST_F(V4l2SimTest, FrameIntervalsAreClampedToWhatTheDeviceOffers) {
    openDevice();
    // Pairs are asked then granted. Intervals shorter than 1/240 rise to 1/240 and those longer
    // than 1/1 fall to 1/1. 2/480 is kept unreduced, and a zero numerator or denominator gives
    // 1001/30000.
    const std::vector<std::pair<v4l2_fract, v4l2_fract>> cases{
        {{1, 1000}, {1, 240}},          {{1, 241}, {1, 240}},    {{1, 240}, {1, 240}},
        {{2, 480}, {2, 480}},           {{2, 1}, {1, 1}},        {{1, 1}, {1, 1}},
        {{1001, 30000}, {1001, 30000}}, {{0, 0}, {1001, 30000}}, {{1, 0}, {1001, 30000}}};
    for (const auto& [asked, granted] : cases) {
        v4l2_streamparm parm{};
        parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        parm.parm.capture.timeperframe = asked;
        ASSERT_EQ(ioctl(fd_, VIDIOC_S_PARM, &parm), 0);
        EXPECT_EQ(parm.parm.capture.timeperframe.numerator, granted.numerator)
            << asked.numerator << "/" << asked.denominator;
        EXPECT_EQ(parm.parm.capture.timeperframe.denominator, granted.denominator)
            << asked.numerator << "/" << asked.denominator;
    }
    v4l2_frmivalenum intervals{};
    // The enumeration reports the same limits as a continuous range from 1/240 to 1/1.
    ASSERT_EQ(firstInterval(fd_, 64, 48, intervals), 0);
    EXPECT_EQ(intervals.type, std::uint32_t(V4L2_FRMIVAL_TYPE_CONTINUOUS));
    EXPECT_EQ(intervals.stepwise.min.denominator, 240u);
    EXPECT_EQ(intervals.stepwise.max.denominator, 1u);
    EXPECT_EQ(intervals.stepwise.step.numerator, 1u);  // a continuous range steps by 1/1
    EXPECT_EQ(intervals.stepwise.step.denominator, 1u);
    EXPECT_EQ(firstInterval(fd_, 63, 48, intervals), -1);  // not a size the device serves
    const v4l2_frmsizeenum sizes = firstSize(fd_);
    EXPECT_EQ(sizes.type, std::uint32_t(V4L2_FRMSIZE_TYPE_STEPWISE));
    // Widths step by 2, matching the rounding of odd widths.
    EXPECT_EQ(sizes.stepwise.step_width, 2u);
}

TEST_F(V4l2SimTest, AFixedRateIsTheOneIntervalOffered) {
    // A fixed rate and size reduce both enumerations to a single discrete entry: 1/15 at 320x200.
    scenario("fixed-rate 15\nsize 320x200\n");
    openDevice();
    v4l2_frmivalenum intervals{};
    ASSERT_EQ(firstInterval(fd_, 320, 200, intervals), 0);
    EXPECT_EQ(intervals.type, std::uint32_t(V4L2_FRMIVAL_TYPE_DISCRETE));
    EXPECT_EQ(intervals.discrete.denominator, 15u);
    const v4l2_frmsizeenum sizes = firstSize(fd_);
    EXPECT_EQ(sizes.type, std::uint32_t(V4L2_FRMSIZE_TYPE_DISCRETE));
    EXPECT_EQ(sizes.discrete.width, 320u);
}

// Buffers queued before a second VIDIOC_REQBUFS belong to the freed set: the
// new set starts unqueued, so two buffers queued once hold two frames.
TEST_F(V4l2SimTest, RequestingBuffersAgainForgetsTheQueuedOnes) {
    scenario("keep-frames\n");
    openDevice();
    setFormat(32, 16);
    // Two rounds of request-and-queue on buffers 0 and 1; only the second round's queue entries
    // may survive.
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(requestBuffers(fd_, 2), 0);
        for (std::uint32_t i = 0; i < 2; ++i) {
            v4l2_buffer buffer = bufferAt(i);
            ASSERT_EQ(ioctl(fd_, VIDIOC_QBUF, &buffer), 0);
            EXPECT_EQ(buffer.sequence, 0u);  // a queued buffer holds no frame yet
        }
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    ASSERT_EQ(ioctl(fd_, VIDIOC_STREAMON, &type), 0);
    // Frame 2 waits for a buffer; a stale queue entry would let it and frame 3 through.
    for (int i = 0; i < 50 && framesBegun() < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Waits up to 50 × 10 ms for frames 0 to 3 to begin. Exactly two frames should then be
    // waiting, one per queued buffer.
    EXPECT_EQ(next().sequence, 0u);
    EXPECT_EQ(next().sequence, 1u);
    v4l2_buffer extra = bufferAt(0);
    // A third dequeue finds nothing, which shows the first round's entries were dropped.
    EXPECT_EQ(ioctl(fd_, VIDIOC_DQBUF, &extra), -1);
    EXPECT_EQ(errno, EAGAIN);
}

// Tools stat the path and read its sysfs entry before they open it, and switch
// a descriptor to non-blocking with fcntl.
TEST_F(V4l2SimTest, LooksLikeACharacterDeviceWithASysfsEntry) {
    struct stat byPath {};
    ASSERT_EQ(stat(kDevice.c_str(), &byPath), 0);
    EXPECT_TRUE(S_ISCHR(byPath.st_mode));
    // 81 is the character major number Linux reserves for video4linux devices.
    EXPECT_EQ(major(byPath.st_rdev), 81u);
    fd_ = openBlocking();
    ASSERT_GE(fd_, 0);
    struct stat byDescriptor {};
    ASSERT_EQ(fstat(fd_, &byDescriptor), 0);
    EXPECT_EQ(byDescriptor.st_rdev, byPath.st_rdev);
    // The sysfs path is built from the device number stat reported, and its uevent must name the
    // device video-something.
    const std::string uevent = "/sys/dev/char/81:" + std::to_string(minor(byPath.st_rdev)) + "/uevent";
    std::ifstream entry(uevent);
    std::string text((std::istreambuf_iterator<char>(entry)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("\nDEVNAME=video"), std::string::npos) << text;

    // openBlocking leaves O_NONBLOCK off; after F_SETFL turns it on, F_GETFL must reflect the
    // change.
    EXPECT_EQ(fcntl(fd_, F_GETFL) & O_NONBLOCK, 0);
    ASSERT_EQ(fcntl(fd_, F_SETFL, O_NONBLOCK), 0);
    EXPECT_NE(fcntl(fd_, F_GETFL) & O_NONBLOCK, 0);
    scenario("fixed-rate 1\n");  // no frame during the test
    close(fd_);
    // Reopened so the one-frame-per-second scenario applies. Non-blocking is set only through
    // fcntl here, so the EAGAIN below depends on the device honouring that flag.
    fd_ = openBlocking();
    ASSERT_EQ(fcntl(fd_, F_SETFL, O_NONBLOCK), 0);
    setFormat(32, 16);
    startStreaming(2);
    v4l2_buffer buffer = bufferAt(0);
    EXPECT_EQ(ioctl(fd_, VIDIOC_DQBUF, &buffer), -1);  // would block: nothing yet
    EXPECT_EQ(errno, EAGAIN);
    unmapAll();
}

// VIDIOC_CREATE_BUFS adds buffers of a caller's size to the set (never too small
// for a frame, never past the device's limit), each at its own mapping offset.
TEST_F(V4l2SimTest, CreatedBuffersJoinTheSetAndCarryFrames) {
    scenario("max-buffers 3\nkeep-frames\n");
    openDevice();
    // For 32x16 UYVY the image is 32 × 2 × 16 = 1024 bytes.
    const std::uint32_t image = setFormat(32, 16).fmt.pix.sizeimage;
    v4l2_create_buffers create{};
    create.memory = V4L2_MEMORY_MMAP;
    create.format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    ASSERT_EQ(ioctl(fd_, VIDIOC_G_FMT, &create.format), 0);
    create.count = 1;
    create.format.fmt.pix.sizeimage = image - 1;  // also the first buffers must hold a frame
    EXPECT_EQ(ioctl(fd_, VIDIOC_CREATE_BUFS, &create), -1);
    EXPECT_EQ(errno, EINVAL);
    create.count = 0;
    ASSERT_EQ(requestBuffers(fd_, 2), 0);
    EXPECT_EQ(ioctl(fd_, VIDIOC_CREATE_BUFS, &create), 0);  // count 0: only says where new ones would go
    EXPECT_EQ(create.index, 2u);
    create.count = 1;
    create.format.fmt.pix.sizeimage = image - 1;
    EXPECT_EQ(ioctl(fd_, VIDIOC_CREATE_BUFS, &create), -1);
    EXPECT_EQ(errno, EINVAL);
    const int other = openBlocking();
    create.format.fmt.pix.sizeimage = image * 2;
    // Another descriptor may not add to a set that fd_ owns.
    EXPECT_EQ(ioctl(other, VIDIOC_CREATE_BUFS, &create), -1);
    EXPECT_EQ(errno, EBUSY);
    close(other);
    create.count = 5;
    // Five are asked for, but two of the three allowed already exist, so one buffer of image × 2 =
    // 2048 bytes is created at index 2.
    ASSERT_EQ(ioctl(fd_, VIDIOC_CREATE_BUFS, &create), 0);
    EXPECT_EQ(create.index, 2u);
    EXPECT_EQ(create.count, 1u);  // the device's limit is three
    // The set is full, so a further request fails with ENOBUFS.
    EXPECT_EQ(ioctl(fd_, VIDIOC_CREATE_BUFS, &create), -1);
    EXPECT_EQ(errno, ENOBUFS);

    std::vector<std::uint32_t> offsets;
    for (std::uint32_t i = 0; i < 3; ++i) {
        v4l2_buffer buffer = bufferAt(i);
        ASSERT_EQ(ioctl(fd_, VIDIOC_QUERYBUF, &buffer), 0);
        // The two requested buffers are one image long, while the created one keeps the caller's
        // doubled size.
        EXPECT_EQ(buffer.length, i < 2 ? image : image * 2);
        offsets.push_back(buffer.m.offset);
        void* address = mmap(nullptr, buffer.length, PROT_READ, MAP_SHARED, fd_, buffer.m.offset);
        ASSERT_NE(address, MAP_FAILED);
        maps_.push_back({static_cast<std::uint8_t*>(address), buffer.length});
    }
    EXPECT_LT(offsets[0], offsets[1]);
    EXPECT_LT(offsets[1], offsets[2]);
    // Only the created buffer is queued, so frame 0 must land in it.
    v4l2_buffer created = bufferAt(2);
    ASSERT_EQ(ioctl(fd_, VIDIOC_QBUF, &created), 0);
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    ASSERT_EQ(ioctl(fd_, VIDIOC_STREAMON, &type), 0);
    const v4l2_buffer filled = next();
    EXPECT_EQ(filled.index, 2u);
    // bytesused is the frame size, not the larger buffer length.
    EXPECT_EQ(filled.bytesused, image);
    std::vector<std::uint8_t> expected(image);
    // A pitch of 64 is 32 × 2 with no padding.
    v4l2sim::fillPattern(expected.data(), 32, 16, 64, 0, false);
    EXPECT_EQ(std::memcmp(maps_[2].first, expected.data(), image), 0);
    unmapAll();
}

// Other settings make another device (tests running side by side use their
// own): its buffers are its own, whoever owns those of the first.
TEST_F(V4l2SimTest, DevicesWithOtherSettingsDoNotShareBuffers) {
    // fd_ owns the buffers of the device with default settings.
    openDevice();
    ASSERT_EQ(requestBuffers(fd_, 2), 0);
    // A changed scenario makes a different device, so other is not blocked by fd_'s ownership of
    // the first.
    scenario("padding 2\n");
    const int other = openBlocking();
    ASSERT_GE(other, 0);
    EXPECT_EQ(requestBuffers(other, 2), 0);
    close(other);
}

// A driver answers poll with POLLERR while the device does not stream: there is
// nothing to wait for, so the call does not wait, and other descriptors in the
// same call are answered as well.
TEST_F(V4l2SimTest, PollReportsAnErrorWhileNotStreaming) {
    scenario("fixed-rate 1\n");  // no frame during the test
    openDevice();
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    pollfd both[2] = {{fd_, POLLIN, 0}, {ends[0], POLLIN, 0}};
    EXPECT_EQ(poll(both, 2, -1), 1);  // no waiting for the empty pipe
    EXPECT_EQ(both[0].revents, POLLERR);
    EXPECT_EQ(both[1].revents, 0);
    ASSERT_EQ(write(ends[1], "x", 1), 1);
    // With a byte in the pipe, both descriptors are reported.
    EXPECT_EQ(poll(both, 2, -1), 2);
    EXPECT_EQ(both[1].revents, POLLIN);
    pollfd pipeFirst[2] = {{ends[0], POLLIN, 0}, {fd_, POLLIN, 0}};
    EXPECT_EQ(poll(pipeFirst, 1, 0), 1);  // the device is not in this call
    EXPECT_EQ(pipeFirst[1].revents, 0);
    pollfd device{fd_, POLLIN, 0};
    const timespec wait{0, 1000000};
    // ppoll with a 1 ms timeout gives the same immediate POLLERR.
    EXPECT_EQ(ppoll(&device, 1, &wait, nullptr), 1);
    EXPECT_EQ(device.revents, POLLERR);

    setFormat(32, 16);
    startStreaming(2);
    device.revents = 0;
    EXPECT_EQ(poll(&device, 1, 0), 0);  // streaming: waits for a frame
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    ASSERT_EQ(ioctl(fd_, VIDIOC_STREAMOFF, &type), 0);
    // After STREAMOFF the error is reported again without waiting.
    EXPECT_EQ(poll(&device, 1, 0), 1);
    EXPECT_EQ(device.revents, POLLERR);
    unmapAll();
    close(ends[0]);
    close(ends[1]);
}
