#include "utils.hpp"

#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <ctime>
#include <mutex>
#include <vector>

namespace tarnbus {

std::atomic<uint32_t> gdbg{0};
std::atomic<FILE*> g_log_fp{nullptr};

namespace {

constexpr const char* kLogPath = "./tarnbus.log";

// Logs of the thread helpers always go to standard output.
#define TB_THREAD_LOG(bits, level, ...)                                                    \
    do {                                                                                   \
        if (LogOn(bits)) LogLine(true, level, __PRETTY_FUNCTION__, __LINE__, __VA_ARGS__); \
    } while (0)

}  // namespace

namespace {

// A run of identical lines (a caller retrying against an unplugged adapter, say) is written up to
// kRunWritten times and then only counted, as system loggers do; the count goes out as its own line
// before the next different line (or at FlushLog). Shorter runs are written whole.
constexpr unsigned long kRunWritten = 10;

struct Repeats {
    std::mutex mutex;
    std::string last;       // level, function, source line and message of the last line
    size_t prefixSize = 0;  // its text up to the message, kept for the "repeated" line
    FILE* fp = nullptr;
    unsigned long run = 0;    // lines of the current run
    unsigned long count = 0;  // of them not written
};
Repeats& LogRepeats() {
    static Repeats repeats;
    return repeats;
}

// Returns the length of "%08lu.%06lu" written into `out`, or 0 when the clock cannot be read.
size_t TimeText(char (&out)[48]) {
    timeval tv{};
    if (gettimeofday(&tv, nullptr) != 0) {
        out[0] = '\0';
        return 0;
    }
    const int n = snprintf(out, sizeof out, "%08lu.%06lu", static_cast<unsigned long>(tv.tv_sec),
                           static_cast<unsigned long>(tv.tv_usec));
    return n > 0 ? static_cast<size_t>(n) : 0;
}

// One formatted write: the time, then the line's text.
void WriteLine(FILE* fp, const char* text, size_t size, const char* tail = "") {
    char now[48];
    TimeText(now);
    FILE* out = fp != nullptr ? fp : stdout;
    fprintf(out, "%s%.*s%s", now, static_cast<int>(size), text, tail);
    if (fp != nullptr) fflush(fp);
}

// Caller holds the mutex.
void WriteRepeats(Repeats& r) {
    if (r.count == 0) return;
    char tail[64];
    snprintf(tail, sizeof tail, "last line repeated %lu more times\n", r.count);
    WriteLine(r.fp, r.last.data(), r.prefixSize, tail);
    r.count = 0;
}

}  // namespace

// Lines are built in stack buffers: the log runs on the USB thread for every packet, and a long run
// of suppressed lines should cost no allocation.
void LogLine(bool stdoutOnly, const char* level, const char* func, int line, const char* fmt, ...) noexcept {
    va_list args;
    va_start(args, fmt);
    VLogLine(stdoutOnly, level, func, line, fmt, args);
    va_end(args);
}

void VLogLine(bool stdoutOnly, const char* level, const char* func, int line, const char* fmt, va_list args) noexcept {
    // A log line that cannot be built (out of memory) is lost; nothing may leave the library.
    try {
        char prefix[512];
        int n = snprintf(prefix, sizeof prefix, ": tarnbus: %s: %s<%d>: ", level, func, line);
        const size_t prefixSize = n < 0 ? 0 : std::min(static_cast<size_t>(n), sizeof prefix - 1);
        char small[1024];
        std::string large;
        va_list copy;
        va_copy(copy, args);
        n = vsnprintf(small, sizeof small, fmt, copy);
        va_end(copy);
        const char* message = small;
        size_t messageSize = n < 0 ? 0 : static_cast<size_t>(n);
        if (messageSize >= sizeof small) {
            large.resize(messageSize + 1);
            vsnprintf(&large[0], large.size(), fmt, args);
            message = large.c_str();
        }
        FILE* fp = stdoutOnly ? nullptr : g_log_fp.load(std::memory_order_acquire);
        Repeats& r = LogRepeats();
        std::lock_guard<std::mutex> lock(r.mutex);
        const bool same = fp == r.fp && r.prefixSize == prefixSize && r.last.size() == prefixSize + messageSize &&
                          r.last.compare(0, prefixSize, prefix, prefixSize) == 0 &&
                          r.last.compare(prefixSize, messageSize, message, messageSize) == 0;
        if (same) {
            if (++r.run > kRunWritten) {
                ++r.count;
                return;
            }
        } else {
            WriteRepeats(r);
            r.last.assign(prefix, prefixSize);
            r.last.append(message, messageSize);
            r.prefixSize = prefixSize;
            r.fp = fp;
            r.run = 1;
        }
        WriteLine(fp, r.last.data(), r.last.size());
    } catch (...) {
    }
}

void FlushLog() noexcept {
    Repeats& r = LogRepeats();
    std::lock_guard<std::mutex> lock(r.mutex);
    WriteRepeats(r);
    r.last.clear();
    r.run = 0;
}

void DumpBytes(const uint8_t* data, size_t size) {
    std::string text;
    text.reserve(size * 3 + 1);
    char hex[4];
    for (size_t i = 0; i < size; ++i) {
        snprintf(hex, sizeof hex, "%02x ", data[i]);
        text += hex;
    }
    text += "\n";
    Repeats& r = LogRepeats();
    std::lock_guard<std::mutex> lock(r.mutex);
    fputs(text.c_str(), stdout);
    // The next dump header belongs to these new bytes: it is no repeat of the last one.
    r.last.clear();
}

void OpenLogFile() {
    char cwd[4096];
    printf("tarnbus log path:%s\n", getcwd(cwd, sizeof cwd) != nullptr ? cwd : "");
    FILE* fp = fopen(kLogPath, "r+");
    if (fp == nullptr) printf("no open log file(%s)\n", kLogPath);
    // A start-up after a failed one opens the file again. The earlier stream is never closed: another
    // thread may be writing a line through it at this moment.
    g_log_fp.store(fp, std::memory_order_release);
    fflush(stdout);
}

XLock::XLock(XLock* parent) : parent_(parent) {
    if (parent_ == nullptr) {
        pthread_mutex_init(&mutex_, nullptr);
    } else {
        Root()->Lock();
    }
}

XLock::~XLock() {
    if (parent_ == nullptr) {
        pthread_mutex_destroy(&mutex_);
    } else {
        Root()->Unlock();
    }
}

XLock* XLock::Root() {
    XLock* lock = this;
    while (lock->parent_ != nullptr) lock = lock->parent_;
    return lock;
}

void XLock::Lock() { pthread_mutex_lock(Root()->Mutex()); }
void XLock::Unlock() { pthread_mutex_unlock(Root()->Mutex()); }
pthread_mutex_t* XLock::Mutex() { return &Root()->mutex_; }

XSignal::XSignal() { pthread_cond_init(&cond_, nullptr); }
XSignal::~XSignal() { pthread_cond_destroy(&cond_); }

void XSignal::Signal() {
    signaled_ = 1;
    pthread_cond_signal(&cond_);
}

void XSignal::Broadcast() {
    signaled_ = 1;
    pthread_cond_broadcast(&cond_);
}

void XSignal::Wait(int ms, XLock* lock) {
    if (signaled_ != 0) return;
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += ms / 1000;
    deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    pthread_cond_timedwait(&cond_, lock != nullptr ? lock->Mutex() : Mutex(), &deadline);
}

XThread::XThread(Func func, Cleanup cleanup, void* arg) : func_(func), cleanup_(cleanup), arg_(arg) {
    TB_THREAD_LOG(kLogDbg, "DBG", "*** threadcb=%p, cleanupcb=%p\n", reinterpret_cast<void*>(func_),
                  reinterpret_cast<void*>(cleanup_));
}

XThread::~XThread() { Stop(false); }

bool XThread::Start() {
    if (running_) {
        TB_THREAD_LOG(kLogWrn, "WRN", "running_\n");
        return false;
    }
    stop_.store(false);
    const int ret = pthread_create(&thread_, nullptr, &XThread::Body, this);
    if (ret != 0) {
        TB_THREAD_LOG(kLogErr, "ERR", "pthread_create failed: ret=%d\n", ret);
        return false;
    }
    TB_THREAD_LOG(kLogDbg, "DBG", "pthread_create succeeded: thread=0x%lx\n", static_cast<unsigned long>(thread_));
    running_ = true;
    return true;
}

void XThread::Stop(bool cancel) {
    if (!running_) return;
    stop_.store(true);
    if (cancel) {
        const int ret = pthread_cancel(thread_);
        if (ret != 0) TB_THREAD_LOG(kLogWrn, "WRN", "pthread_cancel failed: ret=%d\n", ret);
    }
    void* result = nullptr;
    const int ret = pthread_join(thread_, &result);
    if (ret != 0) {
        TB_THREAD_LOG(kLogWrn, "WRN", "pthread_join failed: ret=%d\n", ret);
    } else {
        TB_THREAD_LOG(kLogDbg, "DBG", "%s\n", result == PTHREAD_CANCELED ? "canceled" : "returned");
    }
    running_ = false;
}

namespace {
struct CleanupCall {
    XThread::Cleanup cleanup;
    void* arg;
};
void RunCleanup(void* call) {
    auto* c = static_cast<CleanupCall*>(call);
    if (c->cleanup != nullptr) c->cleanup(c->arg);
}
}  // namespace

void* XThread::Body(void* self) {
    auto* thread = static_cast<XThread*>(self);
    CleanupCall call{thread->cleanup_, thread->arg_};
    long result = 0;
    // Registered before anything else: writing a log line is a cancellation point too.
    pthread_cleanup_push(RunCleanup, &call);
    TB_THREAD_LOG(kLogDbg, "DBG", "+++ threadcb=%p, cleanupcb=%p\n", reinterpret_cast<void*>(thread->func_),
                  reinterpret_cast<void*>(thread->cleanup_));
    result = thread->func_(&thread->stop_, thread->arg_);
    TB_THREAD_LOG(kLogDbg, "DBG", "--- threadcb=%p, cleanupcb=%p\n", reinterpret_cast<void*>(thread->func_),
                  reinterpret_cast<void*>(thread->cleanup_));
    pthread_cleanup_pop(0);
    return reinterpret_cast<void*>(result);
}

void XTimer::Start() { start_ = XTime::Now(); }
void XTimer::Stop() { stop_ = XTime::Now(); }

uint64_t XTime::Now(uint64_t* out) {
    timeval tv{};
    const uint64_t now =
        gettimeofday(&tv, nullptr) == 0 ? static_cast<uint64_t>(tv.tv_sec) * 1000000ULL + tv.tv_usec : 0;
    if (out != nullptr) *out = now;
    return now;
}

std::string XTime::Text() {
    char text[48];
    TimeText(text);
    return text;
}

}  // namespace tarnbus
