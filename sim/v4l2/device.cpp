#include "device.hpp"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frame_source.hpp"
#include "libc.hpp"
#include "ownership.hpp"
#include "settings.hpp"

namespace v4l2sim {
namespace {

using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC, like V4L2 timestamps

constexpr std::uint32_t kMaxDimension = 8192;
// Frame intervals the device can run at: 1/kMaxRate s up to 1 s.
constexpr std::uint32_t kMaxRate = 240;

int fail(int error) {
    errno = error;
    return -1;
}

std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

std::uint32_t pixelFormat(const Settings& settings) {
    return settings.yuyvOnly ? V4L2_PIX_FMT_YUYV : V4L2_PIX_FMT_UYVY;
}

// The format the device would serve for a request: its one pixel format, the
// asked size within limits (or its one size), rows with the configured padding.
v4l2_pix_format adjustFormat(const Settings& settings, const v4l2_pix_format& asked) {
    v4l2_pix_format served{};
    served.width = settings.fixedWidth ? settings.fixedWidth : std::clamp(asked.width & ~1u, 2u, kMaxDimension);
    served.height = settings.fixedHeight ? settings.fixedHeight : std::clamp(asked.height, 1u, kMaxDimension);
    served.pixelformat = pixelFormat(settings);
    served.field = V4L2_FIELD_NONE;
    served.bytesperline = settings.bytesPerLine ? settings.bytesPerLine : served.width * 2 + settings.padding;
    served.sizeimage = served.bytesperline * served.height;
    served.colorspace = V4L2_COLORSPACE_SMPTE170M;
    served.priv = V4L2_PIX_FMT_PRIV_MAGIC;  // the extended fields below are valid
    served.ycbcr_enc = V4L2_YCBCR_ENC_601;
    served.quantization = V4L2_QUANTIZATION_LIM_RANGE;
    served.xfer_func = V4L2_XFER_FUNC_709;
    return served;
}

// The frame interval the device runs at for an asked one: clamped to what it
// can do; a zero fraction keeps the current one.
v4l2_fract clampInterval(v4l2_fract asked, v4l2_fract current) {
    if (asked.numerator == 0 || asked.denominator == 0) {
        return current;
    }
    if (asked.denominator > std::uint64_t{asked.numerator} * kMaxRate) {
        return {1, kMaxRate};
    }
    if (asked.numerator > asked.denominator) {
        return {1, 1};
    }
    return asked;
}

v4l2_fract initialInterval(const Settings& settings) {
    if (settings.fixedRate) {
        return {1, static_cast<std::uint32_t>(settings.fixedRate)};
    }
    return clampInterval({1, static_cast<std::uint32_t>(settings.fps)}, {1, 1});
}

// What the process-wide device knows beyond each open descriptor: the settings
// in force, the picture source, the frame count that scenario events refer to,
// whether the device is unplugged, and what every descriptor shares as with a
// real driver: the format, the frame interval and the descriptors' priorities.
struct Device {
    std::mutex mutex;
    std::string key;
    std::shared_ptr<const Settings> settings;
    std::shared_ptr<FrameSource> source;
    std::uint64_t nextFrame = 0;
    std::int64_t absentUntilNs = 0;
    // The open descriptors, under a mutex of their own: every stat, fcntl and close
    // of the process looks here, also while the picture source is being opened.
    std::mutex handlesMutex;
    std::map<int, std::shared_ptr<Handle>> handles;
    v4l2_pix_format format{};
    v4l2_fract timePerFrame{};
    std::array<int, V4L2_PRIORITY_RECORD + 1> priorities{};  // open descriptors at each priority
};

// The highest priority any open descriptor holds.
std::uint32_t highestPriority(const Device& d) {
    for (std::uint32_t priority = V4L2_PRIORITY_RECORD; priority > V4L2_PRIORITY_UNSET; --priority) {
        if (d.priorities[priority] > 0) return priority;
    }
    return V4L2_PRIORITY_UNSET;
}

// Never destroyed: intercepted calls may still arrive while the process exits.
Device& device() {
    static Device* instance = new Device;
    return *instance;
}

struct Ticket {
    std::uint64_t frame = 0;
    std::vector<FrameEvent> events;
};

Ticket claimFrame(const Settings& settings) {
    Device& d = device();
    std::lock_guard<std::mutex> lock(d.mutex);
    Ticket ticket{d.nextFrame++, {}};
    const auto range = settings.events.equal_range(ticket.frame);
    for (auto event = range.first; event != range.second; ++event) {
        ticket.events.push_back(event->second);
    }
    return ticket;
}

void unplug(std::uint32_t milliseconds) {
    Device& d = device();
    std::lock_guard<std::mutex> lock(d.mutex);
    d.absentUntilNs = nowNs() + std::int64_t{milliseconds} * 1000000;
}

}  // namespace

// One open descriptor: its format, rate, buffer queue and the thread that
// produces frames while it streams.
class Handle {
  public:
    Handle(int fd, int eventFd, int flags, std::string key, std::shared_ptr<const Settings> settings,
           std::shared_ptr<FrameSource> source)
        : fd_(fd),
          eventFd_(eventFd),
          key_(std::move(key)),
          settings_(std::move(settings)),
          source_(std::move(source)),
          fileFlags_(flags & (O_ACCMODE | O_NONBLOCK)) {}

    ~Handle() {
        stopProducer();
        freeBuffers();
        releaseOwnership();
        libc::close(eventFd_);
    }

    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    void stopProducer() {
        std::unique_lock<std::mutex> lock(mutex_);
        joinProducer(lock);
    }

    // F_GETFL and F_SETFL: only O_NONBLOCK matters to the device; the eventfd
    // behind the descriptor itself stays non-blocking for the simulator's reads.
    int fileFlags(int command, int flags) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (command == F_SETFL) {
            fileFlags_ = (fileFlags_ & ~O_NONBLOCK) | (flags & O_NONBLOCK);
            return 0;
        }
        return fileFlags_;
    }

    bool idle() {
        std::lock_guard<std::mutex> lock(mutex_);
        return !streaming_ && !dead_;
    }

    // A descriptor's priority counts in the device's from open to close.
    std::uint32_t priority() const { return priority_; }

    int ioctl(unsigned long request, void* argument) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (dead_) {
            return fail(ENODEV);
        }
        // A driver copies the argument in before it looks at the request, and out after
        // answering a request it knows, so a missing one is EFAULT for those.
        if (argument == nullptr && _IOC_SIZE(request) != 0 && ((_IOC_DIR(request) & _IOC_WRITE) || known(request))) {
            return fail(EFAULT);
        }
        if (const int error = injectedFailure(request)) {
            return fail(error);
        }
        if (changesDevice(request) && outranked()) {
            return fail(EBUSY);
        }
        if (usesQueue(request) && !owns() && buffersOwned(key_)) {
            return fail(EBUSY);  // another descriptor owns the buffers
        }
        switch (request) {
            case VIDIOC_QUERYCAP:
                return queryCapabilities(*static_cast<v4l2_capability*>(argument));
            case VIDIOC_G_PRIORITY:
            case VIDIOC_S_PRIORITY:
                return priorityRequest(request, *static_cast<std::uint32_t*>(argument));
            case VIDIOC_ENUMINPUT:
                return enumerateInput(*static_cast<v4l2_input*>(argument));
            case VIDIOC_G_INPUT:
            case VIDIOC_S_INPUT:
                return input(request, *static_cast<int*>(argument));
            case VIDIOC_ENUM_FMT:
                return enumerateFormat(*static_cast<v4l2_fmtdesc*>(argument));
            case VIDIOC_ENUM_FRAMESIZES:
                return enumerateSizes(*static_cast<v4l2_frmsizeenum*>(argument));
            case VIDIOC_ENUM_FRAMEINTERVALS:
                return enumerateIntervals(*static_cast<v4l2_frmivalenum*>(argument));
            case VIDIOC_G_FMT:
            case VIDIOC_TRY_FMT:
            case VIDIOC_S_FMT:
                return format(request, *static_cast<v4l2_format*>(argument));
            case VIDIOC_G_PARM:
            case VIDIOC_S_PARM:
                return parameters(request, *static_cast<v4l2_streamparm*>(argument));
            case VIDIOC_REQBUFS:
                return requestBuffers(*static_cast<v4l2_requestbuffers*>(argument));
            case VIDIOC_CREATE_BUFS:
                return createBuffers(*static_cast<v4l2_create_buffers*>(argument));
            case VIDIOC_QUERYBUF:
                return queryBuffer(*static_cast<v4l2_buffer*>(argument));
            case VIDIOC_QBUF:
                return queueBuffer(*static_cast<v4l2_buffer*>(argument));
            case VIDIOC_DQBUF:
                return dequeueBuffer(lock, *static_cast<v4l2_buffer*>(argument));
            case VIDIOC_STREAMON:
                return streamOn(*static_cast<int*>(argument));
            case VIDIOC_STREAMOFF:
                return streamOff(lock, *static_cast<int*>(argument));
            default:
                return fail(ENOTTY);
        }
    }

    void* map(void* address, std::size_t length, int protection, int flags, off_t offset) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (dead_) {
            return errno = ENODEV, MAP_FAILED;
        }
        const auto slot = std::find_if(slots_.begin(), slots_.end(), [offset](const Slot& candidate) {
            return offset >= 0 && static_cast<std::size_t>(offset) == candidate.offset;
        });
        if (!(flags & MAP_SHARED) || slot == slots_.end() || length == 0 || length > slot->mapped) {
            return errno = EINVAL, MAP_FAILED;
        }
        return libc::mmap(address, length, protection, flags, memFd_, offset);
    }

  private:
    struct Slot {
        enum class State { dequeued, queued, filling, done } state = State::dequeued;
        std::uint32_t bytesUsed = 0;
        std::uint32_t flags = 0;
        std::uint32_t sequence = 0;
        timeval timestamp{};
        int failOnce = 0;                // the dequeue that would return it fails first with this errno
        bool hang = false;               // the dequeue that would return it never returns
        bool badIndex = false;           // dequeued with an index past the last buffer
        bool failRequeue = false;        // the next VIDIOC_QBUF of it fails with EIO
        std::size_t offset = 0;          // where a client maps it
        std::uint32_t length = 0;        // its length in bytes
        std::size_t mapped = 0;          // the whole pages behind it
        std::uint8_t* memory = nullptr;  // the simulator's own mapping of them
    };

    // Mappings stay valid after the buffers are freed: they map the memfd.
    static constexpr std::uint32_t kBufferCapabilities =
        V4L2_BUF_CAP_SUPPORTS_MMAP | V4L2_BUF_CAP_SUPPORTS_ORPHANED_BUFS;

    // The scenario's failure for this request, while it still has failures to give.
    int injectedFailure(unsigned long request) {
        const auto fault = settings_->ioctlFaults.find(request);
        if (fault == settings_->ioctlFaults.end()) {
            return 0;
        }
        std::uint32_t& failed = injectedFailures_[request];
        if (fault->second.times != 0 && failed >= fault->second.times) {
            return 0;
        }
        ++failed;
        return fault->second.error;
    }

    bool captureType(std::uint32_t type) const {
        return type == V4L2_BUF_TYPE_VIDEO_CAPTURE && !settings_->multiplanar;
    }

    static bool known(unsigned long request) {
        static constexpr std::array<unsigned long, 21> requests{
            VIDIOC_CREATE_BUFS, VIDIOC_QUERYCAP,  VIDIOC_G_PRIORITY,
            VIDIOC_S_PRIORITY,  VIDIOC_ENUMINPUT, VIDIOC_G_INPUT,
            VIDIOC_S_INPUT,     VIDIOC_ENUM_FMT,  VIDIOC_ENUM_FRAMESIZES,
            VIDIOC_G_FMT,       VIDIOC_TRY_FMT,   VIDIOC_S_FMT,
            VIDIOC_G_PARM,      VIDIOC_S_PARM,    VIDIOC_REQBUFS,
            VIDIOC_QUERYBUF,    VIDIOC_QBUF,      VIDIOC_DQBUF,
            VIDIOC_STREAMON,    VIDIOC_STREAMOFF, VIDIOC_ENUM_FRAMEINTERVALS};
        return std::find(requests.begin(), requests.end(), request) != requests.end();
    }

    // Requests a descriptor of lower priority than another may not make.
    static bool changesDevice(unsigned long request) {
        return request == VIDIOC_S_PRIORITY || request == VIDIOC_S_INPUT || request == VIDIOC_S_FMT ||
               request == VIDIOC_S_PARM || request == VIDIOC_REQBUFS || request == VIDIOC_CREATE_BUFS ||
               request == VIDIOC_STREAMON || request == VIDIOC_STREAMOFF;
    }

    // Requests on the buffer queue, which only the owner of the buffers may make.
    static bool usesQueue(unsigned long request) {
        return request == VIDIOC_REQBUFS || request == VIDIOC_CREATE_BUFS || request == VIDIOC_QUERYBUF ||
               request == VIDIOC_QBUF || request == VIDIOC_DQBUF || request == VIDIOC_STREAMON ||
               request == VIDIOC_STREAMOFF;
    }

    bool outranked() const {
        Device& d = device();
        std::lock_guard<std::mutex> lock(d.mutex);
        return priority_ < highestPriority(d);
    }

    bool owns() const { return owner_ >= 0; }

    void releaseOwnership() {
        if (owner_ >= 0) {
            libc::close(owner_);
            owner_ = -1;
        }
    }

    int priorityRequest(unsigned long request, std::uint32_t& value) {
        Device& d = device();
        std::lock_guard<std::mutex> lock(d.mutex);
        if (request == VIDIOC_G_PRIORITY) {
            value = highestPriority(d);
            return 0;
        }
        if (value < V4L2_PRIORITY_BACKGROUND || value > V4L2_PRIORITY_RECORD) {
            return fail(EINVAL);
        }
        --d.priorities[priority_];
        priority_ = value;
        ++d.priorities[priority_];
        return 0;
    }

    // One input, the camera itself.
    static int enumerateInput(v4l2_input& description) {
        if (description.index != 0) {
            return fail(EINVAL);
        }
        description = {};
        std::snprintf(reinterpret_cast<char*>(description.name), sizeof description.name, "Camera");
        description.type = V4L2_INPUT_TYPE_CAMERA;
        return 0;
    }

    static int input(unsigned long request, int& index) {
        if (request == VIDIOC_G_INPUT) {
            index = 0;
            return 0;
        }
        return index == 0 ? 0 : fail(EINVAL);
    }

    int queryCapabilities(v4l2_capability& caps) const {
        caps = {};
        std::snprintf(reinterpret_cast<char*>(caps.driver), sizeof caps.driver, "v4l2sim");
        std::snprintf(reinterpret_cast<char*>(caps.card), sizeof caps.card, "Simulated UYVY camera");
        std::snprintf(reinterpret_cast<char*>(caps.bus_info), sizeof caps.bus_info, "platform:v4l2sim");
        caps.version = (6u << 16) | (1u << 8);
        caps.device_caps = (settings_->multiplanar ? V4L2_CAP_VIDEO_CAPTURE_MPLANE : V4L2_CAP_VIDEO_CAPTURE) |
                           V4L2_CAP_STREAMING | V4L2_CAP_EXT_PIX_FORMAT;
        caps.capabilities = caps.device_caps | V4L2_CAP_DEVICE_CAPS;
        return 0;
    }

    int enumerateFormat(v4l2_fmtdesc& description) const {
        if (!captureType(description.type) || description.index != 0) {
            return fail(EINVAL);
        }
        const std::uint32_t index = description.index;
        const std::uint32_t type = description.type;
        description = {};
        description.index = index;
        description.type = type;
        description.pixelformat = pixelFormat(*settings_);
        std::snprintf(reinterpret_cast<char*>(description.description), sizeof description.description, "%s",
                      settings_->yuyvOnly ? "YUYV 4:2:2" : "UYVY 4:2:2");
        return 0;
    }

    // Any even size within limits in steps of two columns and one row, or the one fixed size.
    int enumerateSizes(v4l2_frmsizeenum& sizes) const {
        if (sizes.index != 0 || sizes.pixel_format != pixelFormat(*settings_) || settings_->multiplanar) {
            return fail(EINVAL);
        }
        const std::uint32_t format = sizes.pixel_format;
        sizes = {};
        sizes.pixel_format = format;
        if (settings_->fixedWidth) {
            sizes.type = V4L2_FRMSIZE_TYPE_DISCRETE;
            sizes.discrete = {static_cast<std::uint32_t>(settings_->fixedWidth),
                              static_cast<std::uint32_t>(settings_->fixedHeight)};
        } else {
            sizes.type = V4L2_FRMSIZE_TYPE_STEPWISE;
            sizes.stepwise = {2, kMaxDimension, 2, 1, kMaxDimension, 1};
        }
        return 0;
    }

    // Any interval from 1/kMaxRate s to 1 s, or the one fixed rate.
    int enumerateIntervals(v4l2_frmivalenum& intervals) const {
        v4l2_pix_format asked{};
        asked.width = intervals.width;
        asked.height = intervals.height;
        const v4l2_pix_format served = adjustFormat(*settings_, asked);
        if (!settings_->timePerFrame) {
            return fail(ENOTTY);
        }
        if (intervals.index != 0 || intervals.pixel_format != pixelFormat(*settings_) || settings_->multiplanar ||
            served.width != intervals.width || served.height != intervals.height) {
            return fail(EINVAL);
        }
        intervals.type = settings_->fixedRate ? V4L2_FRMIVAL_TYPE_DISCRETE : V4L2_FRMIVAL_TYPE_CONTINUOUS;
        std::memset(intervals.reserved, 0, sizeof intervals.reserved);
        if (settings_->fixedRate) {
            intervals.discrete = initialInterval(*settings_);
        } else {
            intervals.stepwise = {{1, kMaxRate}, {1, 1}, {1, 1}};
        }
        return 0;
    }

    // Changing the format is refused while any descriptor owns buffers.
    int format(unsigned long request, v4l2_format& fmt) {
        if (!captureType(fmt.type)) {
            return fail(EINVAL);
        }
        Device& d = device();
        if (request == VIDIOC_G_FMT) {
            std::lock_guard<std::mutex> lock(d.mutex);
            fmt.fmt.pix = d.format;
            return 0;
        }
        if (request == VIDIOC_S_FMT && (owns() || buffersOwned(key_))) {
            return fail(EBUSY);
        }
        fmt.fmt.pix = adjustFormat(*settings_, fmt.fmt.pix);
        if (request == VIDIOC_S_FMT) {
            std::lock_guard<std::mutex> lock(d.mutex);
            d.format = fmt.fmt.pix;
        }
        return 0;
    }

    int parameters(unsigned long request, v4l2_streamparm& parm) {
        if (!captureType(parm.type)) {
            return fail(EINVAL);
        }
        Device& d = device();
        std::lock_guard<std::mutex> lock(d.mutex);
        if (request == VIDIOC_S_PARM && settings_->timePerFrame && !settings_->fixedRate) {
            d.timePerFrame = clampInterval(parm.parm.capture.timeperframe, d.timePerFrame);
        }
        parm.parm.capture = {};
        parm.parm.capture.capability = settings_->timePerFrame ? V4L2_CAP_TIMEPERFRAME : 0;
        parm.parm.capture.timeperframe = d.timePerFrame;
        return 0;
    }

    int requestBuffers(v4l2_requestbuffers& request) {
        if (!captureType(request.type) || request.memory != V4L2_MEMORY_MMAP) {
            return fail(EINVAL);
        }
        if (streaming_) {
            return fail(EBUSY);
        }
        freeBuffers();
        request.capabilities = kBufferCapabilities;
        request.flags = 0;  // no cache hints
        std::memset(request.reserved, 0, sizeof request.reserved);
        request.count = std::min(request.count, settings_->maxBuffers);
        if (request.count == 0) {
            releaseOwnership();
            return settings_->maxBuffers == 0 ? fail(ENOMEM) : 0;
        }
        if (!owns() && (owner_ = claimBuffers(key_)) < 0) {
            return -1;
        }
        format_ = deviceFormat();
        const std::uint32_t length = settings_->bufferLength ? settings_->bufferLength : format_.sizeimage;
        if (allocateBuffers(request.count, length) != request.count) {
            freeBuffers();
            releaseOwnership();
            return fail(ENOMEM);
        }
        return 0;
    }

    // Adds buffers to the set, also while streaming, each long enough for the
    // format the caller names (at least a frame of the current one).
    int createBuffers(v4l2_create_buffers& create) {
        if (!captureType(create.format.type) || create.memory != V4L2_MEMORY_MMAP) {
            return fail(EINVAL);
        }
        create.index = static_cast<std::uint32_t>(slots_.size());
        create.capabilities = kBufferCapabilities;
        create.flags = 0;
        std::memset(create.reserved, 0, sizeof create.reserved);
        if (create.count == 0) {
            return 0;
        }
        if (slots_.empty()) {
            format_ = deviceFormat();
        }
        if (create.format.fmt.pix.sizeimage < format_.sizeimage) {
            return fail(EINVAL);
        }
        const std::uint32_t room = settings_->maxBuffers - std::min<std::uint32_t>(create.index, settings_->maxBuffers);
        create.count = std::min(create.count, room);
        if (create.count == 0) {
            return fail(ENOBUFS);
        }
        if (!owns() && (owner_ = claimBuffers(key_)) < 0) {
            return -1;
        }
        create.count = allocateBuffers(create.count, create.format.fmt.pix.sizeimage);
        if (create.count == 0) {
            if (slots_.empty()) releaseOwnership();
            return fail(ENOMEM);
        }
        return 0;
    }

    static v4l2_pix_format deviceFormat() {
        Device& d = device();
        std::lock_guard<std::mutex> lock(d.mutex);
        return d.format;
    }

    // Adds up to count buffers of `length` bytes, each in whole pages of one
    // growing memfd; returns how many it added.
    std::uint32_t allocateBuffers(std::uint32_t count, std::uint32_t length) {
        const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        const std::size_t size = (std::max(length, 1u) + page - 1) / page * page;
        if (memFd_ < 0 && (memFd_ = memfd_create("v4l2sim-buffers", MFD_CLOEXEC)) < 0) {
            return 0;
        }
        if (ftruncate(memFd_, static_cast<off_t>(memfdSize_ + size * count)) != 0) {
            return 0;
        }
        for (std::uint32_t i = 0; i < count; ++i) {
            void* memory =
                libc::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, memFd_, static_cast<off_t>(memfdSize_));
            if (memory == MAP_FAILED) {
                return i;
            }
            Slot slot;
            slot.offset = memfdSize_;
            slot.length = length;
            slot.mapped = size;
            slot.memory = static_cast<std::uint8_t*>(memory);
            slots_.push_back(slot);
            memfdSize_ += size;
        }
        return count;
    }

    void freeBuffers() {
        for (const Slot& slot : slots_) {
            munmap(slot.memory, slot.mapped);
        }
        if (memFd_ >= 0) {
            libc::close(memFd_);
            memFd_ = -1;
        }
        slots_.clear();
        queued_.clear();  // buffers queued before a new VIDIOC_REQBUFS are gone with it
        memfdSize_ = 0;
    }

    void describe(std::uint32_t index, v4l2_buffer& buffer) const {
        const Slot& slot = slots_[index];
        const std::uint32_t type = buffer.type;
        buffer = {};
        buffer.index = index;
        buffer.type = type;
        buffer.memory = V4L2_MEMORY_MMAP;
        buffer.m.offset = static_cast<std::uint32_t>(slot.offset);
        buffer.length = slot.length;
        buffer.field = V4L2_FIELD_NONE;
        buffer.bytesused = slot.bytesUsed;
        buffer.sequence = slot.sequence;
        buffer.timestamp = slot.timestamp;
        buffer.flags = slot.flags | V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC | V4L2_BUF_FLAG_TSTAMP_SRC_EOF;
        if (slot.state == Slot::State::queued || slot.state == Slot::State::filling) {
            buffer.flags |= V4L2_BUF_FLAG_QUEUED;
        } else if (slot.state == Slot::State::done) {
            buffer.flags |= V4L2_BUF_FLAG_DONE;
        }
    }

    bool validBuffer(const v4l2_buffer& buffer) const {
        return captureType(buffer.type) && buffer.memory == V4L2_MEMORY_MMAP && buffer.index < slots_.size();
    }

    int queryBuffer(v4l2_buffer& buffer) const {
        if (!captureType(buffer.type) || buffer.index >= slots_.size()) {
            return fail(EINVAL);
        }
        describe(buffer.index, buffer);
        return 0;
    }

    int queueBuffer(v4l2_buffer& buffer) {
        if (!validBuffer(buffer) || slots_[buffer.index].state != Slot::State::dequeued) {
            return fail(EINVAL);
        }
        Slot& slot = slots_[buffer.index];
        if (slot.failRequeue) {
            slot.failRequeue = false;
            return fail(EIO);
        }
        slot.state = Slot::State::queued;
        slot.flags = 0;
        slot.bytesUsed = 0;
        slot.sequence = 0;  // a queued buffer carries no frame yet
        slot.timestamp = {};
        queued_.push_back(buffer.index);
        describe(buffer.index, buffer);
        changed_.notify_all();
        return 0;
    }

    int dequeueBuffer(std::unique_lock<std::mutex>& lock, v4l2_buffer& buffer) {
        if (!captureType(buffer.type) || buffer.memory != V4L2_MEMORY_MMAP) {
            return fail(EINVAL);
        }
        for (;;) {
            if (dead_) {
                return fail(ENODEV);
            }
            if (!streaming_) {
                return fail(EINVAL);
            }
            if (!done_.empty()) {
                break;
            }
            if (fileFlags_ & O_NONBLOCK) {
                return fail(EAGAIN);
            }
            changed_.wait(lock);
        }
        const std::uint32_t index = done_.front();
        if (slots_[index].hang) {
            lock.unlock();
            for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
        }
        if (const int error = slots_[index].failOnce) {
            slots_[index].failOnce = 0;
            return fail(error);
        }
        done_.pop_front();
        std::uint64_t count = 0;
        (void)!::read(eventFd_, &count, sizeof count);  // one ready frame fewer
        slots_[index].state = Slot::State::dequeued;
        describe(index, buffer);
        if (slots_[index].badIndex) {
            buffer.index = static_cast<std::uint32_t>(slots_.size());
        }
        changed_.notify_all();  // an unplug may be waiting for the queue to drain
        return 0;
    }

    int streamOn(int type) {
        if (!captureType(static_cast<std::uint32_t>(type)) || slots_.empty()) {
            return fail(EINVAL);
        }
        if (!streaming_) {
            streaming_ = true;
            stopping_ = false;
            nextSequence_ = 0;
            haveSequence_ = false;
            producer_ = std::thread(&Handle::produce, this);
        }
        return 0;
    }

    int streamOff(std::unique_lock<std::mutex>& lock, int type) {
        if (!captureType(static_cast<std::uint32_t>(type))) {
            return fail(EINVAL);
        }
        joinProducer(lock);
        streaming_ = false;
        queued_.clear();
        done_.clear();
        for (Slot& slot : slots_) {
            slot.state = Slot::State::dequeued;
        }
        std::uint64_t count = 0;
        while (::read(eventFd_, &count, sizeof count) > 0) {
        }
        changed_.notify_all();
        return 0;
    }

    void joinProducer(std::unique_lock<std::mutex>& lock) {
        if (!producer_.joinable()) {
            return;
        }
        stopping_ = true;
        changed_.notify_all();
        lock.unlock();
        producer_.join();
        lock.lock();
    }

    // The device's current frame interval (a client may change it while streaming).
    static Clock::duration period() {
        Device& d = device();
        std::lock_guard<std::mutex> lock(d.mutex);
        return std::chrono::nanoseconds(std::uint64_t{d.timePerFrame.numerator} * 1000000000u /
                                        std::max(1u, d.timePerFrame.denominator));
    }

    // Waits until `until` unless streaming stops first; returns whether it stopped.
    bool stoppedBefore(std::unique_lock<std::mutex>& lock, Clock::time_point until) {
        return changed_.wait_until(lock, until, [this] { return stopping_; });
    }

    void produce() {
        std::unique_lock<std::mutex> lock(mutex_);
        Clock::time_point next = Clock::now() + period();
        while (!stoppedBefore(lock, next)) {
            const Ticket ticket = claimFrame(*settings_);
            if (!applyEvents(lock, ticket)) {
                return;
            }
            deliver(lock, ticket);
            next = std::max(next + period(), Clock::now());
        }
    }

    // Stalls and unplugs before frame production; returns false when the thread must end.
    bool applyEvents(std::unique_lock<std::mutex>& lock, const Ticket& ticket) {
        for (const FrameEvent& event : ticket.events) {
            if (event.kind == FrameEvent::Kind::stall &&
                stoppedBefore(lock, Clock::now() + std::chrono::milliseconds(event.value))) {
                return false;
            }
            if (event.kind == FrameEvent::Kind::disconnect) {
                // Frames already delivered are dequeued and handed back first, so
                // what a client receives before the unplug does not depend on its
                // timing (an unplug between its DQBUF and QBUF would drop a frame).
                changed_.wait(lock, [this] { return stopping_ || (done_.empty() && !clientHoldsBuffer()); });
                if (!stopping_) disconnect(event.value);
                return false;
            }
        }
        return true;
    }

    bool clientHoldsBuffer() const {
        return std::any_of(slots_.begin(), slots_.end(),
                           [](const Slot& slot) { return slot.state == Slot::State::dequeued; });
    }

    // The open descriptor turns into the write end of a pipe without a reader,
    // so poll reports POLLERR exactly as for a vanished device; a poll already
    // waiting on the old descriptor is woken.
    void disconnect(std::uint32_t milliseconds) {
        unplug(milliseconds);
        dead_ = true;
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) == 0) {
            libc::close(ends[0]);
            dup3(ends[1], fd_, O_CLOEXEC);
            libc::close(ends[1]);
        }
        signalReady();
        changed_.notify_all();
    }

    void signalReady() {
        const std::uint64_t one = 1;
        (void)!::write(eventFd_, &one, sizeof one);
    }

    std::uint32_t assignSequence(const Ticket& ticket) {
        std::uint32_t sequence = nextSequence_;
        for (const FrameEvent& event : ticket.events) {
            if (event.kind == FrameEvent::Kind::sequence) {
                sequence = event.value;
            } else if (event.kind == FrameEvent::Kind::repeat && haveSequence_) {
                sequence = lastSequence_;
            }
        }
        lastSequence_ = sequence;
        haveSequence_ = true;
        nextSequence_ = sequence + 1;
        return sequence;
    }

    static bool has(const Ticket& ticket, FrameEvent::Kind kind) {
        return std::any_of(ticket.events.begin(), ticket.events.end(),
                           [kind](const FrameEvent& event) { return event.kind == kind; });
    }

    static int dequeueFailure(const Ticket& ticket) {
        if (has(ticket, FrameEvent::Kind::eio)) return EIO;
        if (has(ticket, FrameEvent::Kind::eagain)) return EAGAIN;
        if (has(ticket, FrameEvent::Kind::eintr)) return EINTR;
        return 0;
    }

    void deliver(std::unique_lock<std::mutex>& lock, const Ticket& ticket) {
        if (settings_->keepFrames) {
            changed_.wait(lock, [this] { return stopping_ || !queued_.empty(); });
        }
        const std::uint32_t sequence = assignSequence(ticket);
        if (queued_.empty()) {
            return;  // no buffer: the frame is lost
        }
        const std::uint32_t index = queued_.front();
        queued_.pop_front();
        slots_[index].state = Slot::State::filling;
        const v4l2_pix_format format = format_;
        std::uint8_t* target = slots_[index].memory;
        const std::size_t imageBytes = std::min<std::size_t>(format.sizeimage, slots_[index].length);
        lock.unlock();  // the client may queue or create other buffers meanwhile
        const std::uint32_t rows = static_cast<std::uint32_t>(imageBytes / format.bytesperline);
        if (format.bytesperline >= format.width * 2) {  // rows that overlap would overrun the buffer
            source_->fill(target, static_cast<int>(format.width), static_cast<int>(rows), format.bytesperline,
                          ticket.frame, settings_->yuyvOnly);
        }
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        lock.lock();
        Slot& slot = slots_[index];
        slot.state = Slot::State::done;
        slot.sequence = sequence;
        slot.timestamp = {now.tv_sec, now.tv_nsec / 1000};
        slot.bytesUsed =
            static_cast<std::uint32_t>(has(ticket, FrameEvent::Kind::shortFrame) ? imageBytes / 2 : imageBytes);
        if (has(ticket, FrameEvent::Kind::overlong)) {
            slot.bytesUsed = slot.length + 1;
        }
        slot.flags = has(ticket, FrameEvent::Kind::error) ? V4L2_BUF_FLAG_ERROR : 0;
        slot.failOnce = dequeueFailure(ticket);
        slot.hang = has(ticket, FrameEvent::Kind::hang);
        slot.badIndex = has(ticket, FrameEvent::Kind::badIndex);
        slot.failRequeue = has(ticket, FrameEvent::Kind::requeueEio);
        done_.push_back(index);
        signalReady();
        changed_.notify_all();
    }

    const int fd_;
    const int eventFd_;      // the same eventfd as fd_ until an unplug replaces fd_
    const std::string key_;  // names the device to every process that simulates it
    const std::shared_ptr<const Settings> settings_;
    const std::shared_ptr<FrameSource> source_;

    std::mutex mutex_;
    std::condition_variable changed_;
    int fileFlags_;
    std::uint32_t priority_ = V4L2_PRIORITY_DEFAULT;  // guarded by the device's mutex
    int owner_ = -1;                                  // held while this descriptor owns the buffers
    v4l2_pix_format format_{};                        // the device's format when the buffers were made
    int memFd_ = -1;
    std::size_t memfdSize_ = 0;
    std::vector<Slot> slots_;
    std::deque<std::uint32_t> queued_;
    std::deque<std::uint32_t> done_;
    bool streaming_ = false;
    bool stopping_ = false;
    bool dead_ = false;
    std::uint32_t nextSequence_ = 0;
    std::uint32_t lastSequence_ = 0;
    bool haveSequence_ = false;
    std::thread producer_;
    std::map<unsigned long, std::uint32_t> injectedFailures_;  // by request code
};

bool isDevicePath(const char* path) { return path != nullptr && configuredDevice() == path; }

namespace {

// Brings the device's settings up to date with the environment; a change
// restarts the device.
void refreshSettings(Device& d) {
    std::string key = settingsKey();
    if (d.settings && key == d.key) {
        return;
    }
    auto settings = std::make_shared<const Settings>(loadSettings());
    d.source = std::make_shared<FrameSource>(settings->source);
    d.settings = std::move(settings);
    d.key = std::move(key);
    d.nextFrame = 0;
    d.absentUntilNs = 0;
    v4l2_pix_format initial{};
    initial.width = 1920;
    initial.height = 1536;
    d.format = adjustFormat(*d.settings, initial);
    d.timePerFrame = initialInterval(*d.settings);
}

}  // namespace

int openDevice(int flags) {
    Device& d = device();
    std::lock_guard<std::mutex> lock(d.mutex);
    try {
        refreshSettings(d);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "v4l2sim: %s\n", error.what());
        return fail(EINVAL);
    }
    if (nowNs() < d.absentUntilNs) {
        return fail(ENOENT);
    }
    const int fd = eventfd(0, EFD_SEMAPHORE | EFD_NONBLOCK | ((flags & O_CLOEXEC) ? EFD_CLOEXEC : 0));
    if (fd < 0) {
        return -1;
    }
    const int internal = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (internal < 0) {
        const int error = errno;
        libc::close(fd);
        return fail(error);
    }
    auto handle = std::make_shared<Handle>(fd, internal, flags, d.key, d.settings, d.source);
    ++d.priorities[handle->priority()];
    std::lock_guard<std::mutex> handlesLock(d.handlesMutex);
    d.handles[fd] = std::move(handle);
    return fd;
}

std::shared_ptr<Handle> findHandle(int fd) {
    Device& d = device();
    std::lock_guard<std::mutex> lock(d.handlesMutex);
    const auto found = d.handles.find(fd);
    return found == d.handles.end() ? nullptr : found->second;
}

bool releaseHandle(int fd) {
    Device& d = device();
    std::shared_ptr<Handle> handle;
    {
        std::lock_guard<std::mutex> lock(d.handlesMutex);
        const auto found = d.handles.find(fd);
        if (found == d.handles.end()) {
            return false;
        }
        handle = std::move(found->second);
        d.handles.erase(found);
    }
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        --d.priorities[handle->priority()];
    }
    handle->stopProducer();  // before the caller closes fd, which the producer may still replace
    return true;
}

int deviceIoctl(Handle& handle, unsigned long request, void* argument) { return handle.ioctl(request, argument); }

bool deviceIdle(Handle& handle) { return handle.idle(); }

int deviceFileFlags(Handle& handle, int command, int flags) { return handle.fileFlags(command, flags); }

void* deviceMmap(Handle& handle, void* address, std::size_t length, int protection, int flags, off_t offset) {
    return handle.map(address, length, protection, flags, offset);
}

}  // namespace v4l2sim

extern "C" __attribute__((visibility("default"))) std::uint64_t v4l2sim_frames_begun() {
    v4l2sim::Device& d = v4l2sim::device();
    std::lock_guard<std::mutex> lock(d.mutex);
    return d.nextFrame;
}
