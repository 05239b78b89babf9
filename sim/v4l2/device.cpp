#include "device.hpp"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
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
#include "settings.hpp"

namespace v4l2sim {
namespace {

using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC, like V4L2 timestamps

constexpr std::uint32_t kMaxDimension = 8192;
constexpr std::uint32_t kMaxRate = 1000;

int fail(int error) {
    errno = error;
    return -1;
}

std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// What the process-wide device knows beyond each open descriptor: the settings
// in force, the picture source, the frame count that scenario events refer to
// and whether the device is unplugged.
struct Device {
    std::mutex mutex;
    std::string key;
    std::shared_ptr<const Settings> settings;
    std::shared_ptr<FrameSource> source;
    std::uint64_t nextFrame = 0;
    std::int64_t absentUntilNs = 0;
    std::map<int, std::shared_ptr<Handle>> handles;
};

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
    Handle(int fd, int eventFd, bool nonblocking, std::shared_ptr<const Settings> settings,
           std::shared_ptr<FrameSource> source)
        : fd_(fd),
          eventFd_(eventFd),
          nonblocking_(nonblocking),
          settings_(std::move(settings)),
          source_(std::move(source)) {
        v4l2_pix_format initial{};
        initial.width = 1920;
        initial.height = 1536;
        format_ = adjustFormat(initial);
        timePerFrame_ = {1, static_cast<std::uint32_t>(settings_->fixedRate ? settings_->fixedRate : settings_->fps)};
    }

    ~Handle() {
        stopProducer();
        freeBuffers();
        libc::close(eventFd_);
    }

    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    void stopProducer() {
        std::unique_lock<std::mutex> lock(mutex_);
        joinProducer(lock);
    }

    int ioctl(unsigned long request, void* argument) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (dead_) {
            return fail(ENODEV);
        }
        // A driver copies the argument in before it looks at the request, so a missing one is EFAULT.
        if (argument == nullptr && _IOC_SIZE(request) != 0) {
            return fail(EFAULT);
        }
        if (const int error = injectedFailure(request)) {
            return fail(error);
        }
        switch (request) {
            case VIDIOC_QUERYCAP:
                return queryCapabilities(*static_cast<v4l2_capability*>(argument));
            case VIDIOC_ENUM_FMT:
                return enumerateFormat(*static_cast<v4l2_fmtdesc*>(argument));
            case VIDIOC_G_FMT:
            case VIDIOC_TRY_FMT:
            case VIDIOC_S_FMT:
                return format(request, *static_cast<v4l2_format*>(argument));
            case VIDIOC_G_PARM:
            case VIDIOC_S_PARM:
                return parameters(request, *static_cast<v4l2_streamparm*>(argument));
            case VIDIOC_REQBUFS:
                return requestBuffers(*static_cast<v4l2_requestbuffers*>(argument));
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
        const bool aligned = slotSize_ != 0 && offset >= 0 && static_cast<std::size_t>(offset) % slotSize_ == 0;
        if (!(flags & MAP_SHARED) || !aligned || static_cast<std::size_t>(offset) / slotSize_ >= slots_.size() ||
            length == 0 || length > slotSize_) {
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
        int failOnce = 0;          // the dequeue that would return it fails first with this errno
        bool hang = false;         // the dequeue that would return it never returns
        bool badIndex = false;     // dequeued with an index past the last buffer
        bool failRequeue = false;  // the next VIDIOC_QBUF of it fails with EIO
    };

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

    int queryCapabilities(v4l2_capability& caps) const {
        caps = {};
        std::snprintf(reinterpret_cast<char*>(caps.driver), sizeof caps.driver, "v4l2sim");
        std::snprintf(reinterpret_cast<char*>(caps.card), sizeof caps.card, "Simulated UYVY camera");
        std::snprintf(reinterpret_cast<char*>(caps.bus_info), sizeof caps.bus_info, "platform:v4l2sim");
        caps.version = (6u << 16) | (1u << 8);
        caps.device_caps =
            (settings_->multiplanar ? V4L2_CAP_VIDEO_CAPTURE_MPLANE : V4L2_CAP_VIDEO_CAPTURE) | V4L2_CAP_STREAMING;
        caps.capabilities = caps.device_caps | V4L2_CAP_DEVICE_CAPS;
        return 0;
    }

    std::uint32_t pixelFormat() const { return settings_->yuyvOnly ? V4L2_PIX_FMT_YUYV : V4L2_PIX_FMT_UYVY; }

    int enumerateFormat(v4l2_fmtdesc& description) const {
        if (!captureType(description.type) || description.index != 0) {
            return fail(EINVAL);
        }
        const std::uint32_t index = description.index;
        const std::uint32_t type = description.type;
        description = {};
        description.index = index;
        description.type = type;
        description.pixelformat = pixelFormat();
        std::snprintf(reinterpret_cast<char*>(description.description), sizeof description.description, "%s",
                      settings_->yuyvOnly ? "YUYV 4:2:2" : "UYVY 4:2:2");
        return 0;
    }

    // The format the device would serve for a request: its one pixel format, the
    // asked size within limits (or its one size), rows with the configured padding.
    v4l2_pix_format adjustFormat(const v4l2_pix_format& asked) const {
        v4l2_pix_format served{};
        served.width = settings_->fixedWidth ? settings_->fixedWidth : std::clamp(asked.width & ~1u, 2u, kMaxDimension);
        served.height = settings_->fixedHeight ? settings_->fixedHeight : std::clamp(asked.height, 1u, kMaxDimension);
        served.pixelformat = pixelFormat();
        served.field = V4L2_FIELD_NONE;
        served.bytesperline = settings_->bytesPerLine ? settings_->bytesPerLine : served.width * 2 + settings_->padding;
        served.sizeimage = served.bytesperline * served.height;
        served.colorspace = V4L2_COLORSPACE_SMPTE170M;
        return served;
    }

    int format(unsigned long request, v4l2_format& fmt) {
        if (!captureType(fmt.type)) {
            return fail(EINVAL);
        }
        if (request == VIDIOC_G_FMT) {
            fmt.fmt.pix = format_;
            return 0;
        }
        if (request == VIDIOC_S_FMT && !slots_.empty()) {
            return fail(EBUSY);
        }
        fmt.fmt.pix = adjustFormat(fmt.fmt.pix);
        if (request == VIDIOC_S_FMT) {
            format_ = fmt.fmt.pix;
        }
        return 0;
    }

    int parameters(unsigned long request, v4l2_streamparm& parm) {
        if (!captureType(parm.type)) {
            return fail(EINVAL);
        }
        const v4l2_fract asked = parm.parm.capture.timeperframe;
        if (request == VIDIOC_S_PARM && settings_->timePerFrame && !settings_->fixedRate && asked.numerator != 0 &&
            asked.denominator != 0) {
            const bool tooFast = asked.denominator / asked.numerator >= kMaxRate;
            timePerFrame_ = tooFast ? v4l2_fract{1, kMaxRate} : asked;
        }
        parm.parm.capture = {};
        parm.parm.capture.capability = settings_->timePerFrame ? V4L2_CAP_TIMEPERFRAME : 0;
        parm.parm.capture.timeperframe = timePerFrame_;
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
        request.capabilities = V4L2_BUF_CAP_SUPPORTS_MMAP;
        request.count = std::min(request.count, settings_->maxBuffers);
        if (request.count == 0) {
            return settings_->maxBuffers == 0 ? fail(ENOMEM) : 0;
        }
        return allocateBuffers(request.count) ? 0 : fail(ENOMEM);
    }

    bool allocateBuffers(std::uint32_t count) {
        const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        bufferLength_ = settings_->bufferLength ? settings_->bufferLength : format_.sizeimage;
        slotSize_ = (bufferLength_ + page - 1) / page * page;
        const std::size_t total = slotSize_ * count;
        memFd_ = memfd_create("v4l2sim-buffers", MFD_CLOEXEC);
        if (memFd_ < 0 || ftruncate(memFd_, static_cast<off_t>(total)) != 0) {
            freeBuffers();
            return false;
        }
        void* memory = libc::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, memFd_, 0);
        if (memory == MAP_FAILED) {
            freeBuffers();
            return false;
        }
        memory_ = static_cast<std::uint8_t*>(memory);
        slots_.assign(count, Slot{});
        return true;
    }

    void freeBuffers() {
        if (memory_ != nullptr) {
            munmap(memory_, slotSize_ * slots_.size());
            memory_ = nullptr;
        }
        if (memFd_ >= 0) {
            libc::close(memFd_);
            memFd_ = -1;
        }
        slots_.clear();
        slotSize_ = 0;
    }

    void describe(std::uint32_t index, v4l2_buffer& buffer) const {
        const Slot& slot = slots_[index];
        const std::uint32_t type = buffer.type;
        buffer = {};
        buffer.index = index;
        buffer.type = type;
        buffer.memory = V4L2_MEMORY_MMAP;
        buffer.m.offset = static_cast<std::uint32_t>(index * slotSize_);
        buffer.length = bufferLength_;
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
            if (nonblocking_) {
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

    Clock::duration period() const {
        return std::chrono::nanoseconds(std::uint64_t{timePerFrame_.numerator} * 1000000000u /
                                        std::max(1u, timePerFrame_.denominator));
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
        std::uint8_t* target = memory_ + index * slotSize_;
        lock.unlock();  // the client may queue other buffers meanwhile
        const std::size_t imageBytes = std::min<std::size_t>(format.sizeimage, bufferLength_);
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
            slot.bytesUsed = bufferLength_ + 1;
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
    const int eventFd_;  // the same eventfd as fd_ until an unplug replaces fd_
    const bool nonblocking_;
    const std::shared_ptr<const Settings> settings_;
    const std::shared_ptr<FrameSource> source_;

    std::mutex mutex_;
    std::condition_variable changed_;
    v4l2_pix_format format_{};
    v4l2_fract timePerFrame_{};
    int memFd_ = -1;
    std::uint8_t* memory_ = nullptr;
    std::size_t slotSize_ = 0;
    std::uint32_t bufferLength_ = 0;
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
    d.handles[fd] = std::make_shared<Handle>(fd, internal, (flags & O_NONBLOCK) != 0, d.settings, d.source);
    return fd;
}

std::shared_ptr<Handle> findHandle(int fd) {
    Device& d = device();
    std::lock_guard<std::mutex> lock(d.mutex);
    const auto found = d.handles.find(fd);
    return found == d.handles.end() ? nullptr : found->second;
}

bool releaseHandle(int fd) {
    std::shared_ptr<Handle> handle;
    {
        Device& d = device();
        std::lock_guard<std::mutex> lock(d.mutex);
        const auto found = d.handles.find(fd);
        if (found == d.handles.end()) {
            return false;
        }
        handle = std::move(found->second);
        d.handles.erase(found);
    }
    handle->stopProducer();  // before the caller closes fd, which the producer may still replace
    return true;
}

int deviceIoctl(Handle& handle, unsigned long request, void* argument) { return handle.ioctl(request, argument); }

void* deviceMmap(Handle& handle, void* address, std::size_t length, int protection, int flags, off_t offset) {
    return handle.map(address, length, protection, flags, offset);
}

}  // namespace v4l2sim

extern "C" __attribute__((visibility("default"))) std::uint64_t v4l2sim_frames_begun() {
    v4l2sim::Device& d = v4l2sim::device();
    std::lock_guard<std::mutex> lock(d.mutex);
    return d.nextFrame;
}
