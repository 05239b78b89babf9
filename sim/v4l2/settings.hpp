#pragma once

// Simulated V4L2 camera: configuration.
//
// Preload libv4l2sim.so (LD_PRELOAD; under ASan or TSan put the sanitizer runtime
// first, e.g. LD_PRELOAD="$(gcc -print-file-name=libasan.so):build/lib/libv4l2sim.so").
// Opening the configured path then yields a single-planar UYVY capture device
// with memory-mapped streaming; every other path and descriptor goes to the C
// library unchanged.
//
// Environment (read at every open of the device path):
//   V4L2SIM_DEVICE    device path (default "/dev/video5")
//   V4L2SIM_FPS       frame rate until a client sets one with VIDIOC_S_PARM (default 30)
//   V4L2SIM_SOURCE    "pattern" (default: colour bars with a square moving along the
//                     top rows) or the path of a video file (OpenCV videoio; looped and
//                     scaled to the negotiated size)
//   V4L2SIM_SCENARIO  optional path of a scenario file (below)
//
// When any of these (or the scenario file's text) differs from what is in force,
// the next open restarts the simulated device: frame count 0, no pending fault.
//
// Scenario file: one directive per line, '#' starts a comment.
//   Device properties:
//     format yuyv           only YUYV is offered
//     size WxH              only this size is offered (default: any even size asked for)
//     padding N             N bytes of padding after every row (bytes per line grows)
//     fixed-rate N          the device runs at N fps whatever VIDIOC_S_PARM asks
//     no-timeperframe       no frame-rate control (VIDIOC_G_PARM lacks V4L2_CAP_TIMEPERFRAME)
//     max-buffers N         VIDIOC_REQBUFS grants at most N buffers (default 32)
//     buffer-length N       every buffer is N bytes long (default: one image)
//     multiplanar           the device is a multi-planar capture device
//     keep-frames           a frame that finds no queued buffer waits for one instead of
//                           being dropped (for tests that must not depend on timing)
//     bytes-per-line N      rows are N bytes apart whatever the width (default: width * 2
//                           plus the padding); below width * 2 frames carry no picture
//     fail IOCTL ERRNO [N]  the named ioctl (VIDIOC_QUERYCAP, ..._S_FMT, ..._G_PARM, ..._S_PARM,
//                           ..._REQBUFS, ..._QUERYBUF, ..._QBUF, ..._DQBUF, ..._STREAMON,
//                           ..._STREAMOFF) fails with ERRNO (EINTR, EIO, EBUSY, EINVAL or
//                           ENOMEM): the first N calls on each open descriptor, or every call
//   Events, by frame number (frames the device produced since the restart, dropped
//   frames included, counted across reopens; several lines may name one frame):
//     frame N error         the buffer carries V4L2_BUF_FLAG_ERROR
//     frame N short         the buffer reports half the image as bytes used
//     frame N sequence S    sequence number S; later frames count on from it
//     frame N repeat        the previous frame's sequence number again
//     frame N eio           the VIDIOC_DQBUF that would return frame N fails with EIO once;
//                           the frame stays queued for the next one
//     frame N eagain        the same with EAGAIN (a wake-up with nothing to dequeue)
//     frame N eintr         the same with EINTR
//     frame N bad-index     the buffer of frame N is dequeued with an index past the last buffer
//     frame N long          the buffer reports one byte more in use than its length
//     frame N requeue-eio   the VIDIOC_QBUF that gives frame N's buffer back fails with EIO once
//     frame N stall MS      nothing is produced for MS milliseconds before frame N
//     frame N hang          the VIDIOC_DQBUF that would return frame N never returns, like a
//                           driver stuck in the kernel (only killing the process ends it)
//     frame N disconnect MS the device is unplugged instead of producing frame N, once
//                           the frames before it have been dequeued and their buffers
//                           queued back: the open descriptor
//                           reports POLLERR and ENODEV from then on, and opening the
//                           path fails with ENOENT for MS milliseconds
//
// Frames are produced at the negotiated rate; a frame that finds no queued buffer
// is dropped and its sequence number is lost, as with a real driver.
//
// Like a driver, the device keeps one format, frame interval (1/240 s to 1 s;
// VIDIOC_S_PARM clamps to that range) and priority state for all descriptors of
// the process. The descriptor that requests or creates buffers owns them: other
// descriptors, in this process or in another one simulating the same path with
// the same settings, get EBUSY for the buffer ioctls and VIDIOC_S_FMT until the
// owner frees its buffers or closes. The path and its descriptors look like a
// V4L2 character device (81:240) to the stat family, and
// /sys/dev/char/81:240/uevent names it, so v4l-utils and ffmpeg accept it.
//
// Tests that must know how far the device has got look up, with dlsym, the
// exported C function
//   std::uint64_t v4l2sim_frames_begun(void)
// the number of frames the device has begun since the restart (dropped frames
// included; frame N is over, delivered or dropped, once N + 2 have begun).

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace v4l2sim {

struct FrameEvent {
    enum class Kind {
        error,
        shortFrame,
        sequence,
        repeat,
        eio,
        eagain,
        eintr,
        badIndex,
        overlong,
        requeueEio,
        stall,
        hang,
        disconnect
    };
    Kind kind;
    std::uint32_t value = 0;  // sequence number or milliseconds
};

struct Settings {
    std::string device = "/dev/video5";
    int fps = 30;
    std::string source = "pattern";
    std::string scenarioPath;

    bool yuyvOnly = false;
    int fixedWidth = 0;  // 0: any size
    int fixedHeight = 0;
    std::uint32_t padding = 0;
    int fixedRate = 0;  // 0: as asked
    bool timePerFrame = true;
    std::uint32_t maxBuffers = 32;
    std::uint32_t bufferLength = 0;  // 0: one image
    bool multiplanar = false;
    bool keepFrames = false;
    std::uint32_t bytesPerLine = 0;  // 0: width * 2 + padding
    struct IoctlFault {
        int error = 0;
        std::uint32_t times = 0;  // 0: every call
    };
    std::map<unsigned long, IoctlFault> ioctlFaults;  // by request code
    std::multimap<std::uint64_t, FrameEvent> events;
};

// The configured device path (V4L2SIM_DEVICE or its default).
std::string configuredDevice();

// Everything the settings are made of (environment and scenario text); equal
// keys mean equal settings.
std::string settingsKey();

// Reads the environment and the scenario file; throws std::runtime_error with a
// readable message on a malformed scenario.
Settings loadSettings();

}  // namespace v4l2sim
