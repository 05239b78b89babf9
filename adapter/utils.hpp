#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>

#include "thread_safety.hpp"

namespace tarnbus {

// Level mask bits of the log.
enum : uint32_t {
    kLogDbg = 0x00000001,
    kLogXfer = 0x00000002,
    kLogRecv = 0x00000004,
    kLogTimeout = 0x00000008,
    kLogDump = 0x00000010,
    kLogErr = 0x20000000,
    kLogWrn = 0x40000000,
    kLogInf = 0x80000000,
};

// Plain process-wide state in the original design; atomics here so concurrent readers stay race-free.
extern std::atomic<uint32_t> gdbg;
extern std::atomic<FILE*> g_log_fp;

inline bool LogOn(uint32_t bits) { return (gdbg.load(std::memory_order_relaxed) & bits) != 0; }

// Writes one levelled line: "<time>: tarnbus: <level>: <func><<line>>: <message>".
// A long run of one identical line is cut short: the rest of the run is counted and reported by a
// "last line repeated N more times" line before the next different line.
void LogLine(bool stdoutOnly, const char* level, const char* func, int line, const char* fmt, ...) noexcept
    __attribute__((format(printf, 5, 6)));
// LogLine with the message's arguments already gathered.
void VLogLine(bool stdoutOnly, const char* level, const char* func, int line, const char* fmt, va_list args) noexcept
    __attribute__((format(printf, 5, 0)));
// Writes the count of a run of repeated lines now (the log is about to go quiet).
void FlushLog() noexcept;
// The bytes of a hex dump, always on standard output.
void DumpBytes(const uint8_t* data, size_t size);
// Opens "./tarnbus.log" for writing in place, or reports that logging goes to standard output.
void OpenLogFile();

// A mutex. Constructed with a parent it is a guard instead: it holds the root of the parent's chain
// for its lifetime (the library itself holds its locks with XGuard, which the lock checks can follow).
class CAPABILITY("mutex") XLock {
  public:
    explicit XLock(XLock* parent = nullptr);
    virtual ~XLock();
    XLock(const XLock&) = delete;
    XLock& operator=(const XLock&) = delete;

    void Lock() ACQUIRE();
    void Unlock() RELEASE();
    pthread_mutex_t* Mutex();

  private:
    XLock* Root();

    pthread_mutex_t mutex_;
    XLock* parent_;
};

// Holds `lock` for its scope.
class SCOPED_CAPABILITY XGuard {
  public:
    explicit XGuard(XLock* lock) ACQUIRE(lock) : lock_(lock) { lock_->Lock(); }
    ~XGuard() RELEASE() { lock_->Unlock(); }
    XGuard(const XGuard&) = delete;
    XGuard& operator=(const XGuard&) = delete;

  private:
    XLock* lock_;
};

class XSignal : public XLock {
  public:
    XSignal();
    ~XSignal() override;

    void Reset() { signaled_ = 0; }
    void Signal();
    // Wakes every waiter; for ending all waits at once.
    void Broadcast();
    bool Signaled() const { return signaled_ != 0; }
    // One timed wait (no loop); the caller holds the mutex of `lock` (or of this signal when null).
    void Wait(int ms, XLock* lock = nullptr);

  private:
    uint32_t signaled_ = 0;
    pthread_cond_t cond_;
};

class XThread {
  public:
    using Func = long (*)(std::atomic<bool>* stop, void* arg);
    using Cleanup = void (*)(void* arg);

    XThread(Func func, Cleanup cleanup, void* arg);
    virtual ~XThread();
    XThread(const XThread&) = delete;
    XThread& operator=(const XThread&) = delete;

    bool Start();
    void Stop(bool cancel);
    bool Running() const { return running_; }

  private:
    static void* Body(void* self);

    Func func_;
    Cleanup cleanup_;
    void* arg_;
    pthread_t thread_{};
    bool running_ = false;
    std::atomic<bool> stop_{false};
};

class XTimer {
  public:
    XTimer() { Start(); }
    void Start();
    void Stop();
    uint64_t usecs() const { return stop_ - start_; }
    uint64_t msecs() const { return usecs() / 1000; }
    uint64_t secs() const { return usecs() / 1000000; }

  private:
    uint64_t start_ = 0;
    uint64_t stop_ = 0;
};

struct XTime {
    // Microseconds since the epoch, or 0 when the clock cannot be read.
    static uint64_t Now(uint64_t* out = nullptr);
    static std::string Text();
};

}  // namespace tarnbus

#define TB_LOG_AT(bits, level, func, line, ...)                                                \
    do {                                                                                       \
        if (::tarnbus::LogOn(bits)) ::tarnbus::LogLine(false, level, func, line, __VA_ARGS__); \
    } while (0)
#define TB_DBG(...) TB_LOG_AT(::tarnbus::kLogDbg, "DBG", __PRETTY_FUNCTION__, __LINE__, __VA_ARGS__)
#define TB_INF(...) TB_LOG_AT(::tarnbus::kLogInf, "INF", __PRETTY_FUNCTION__, __LINE__, __VA_ARGS__)
#define TB_WRN(...) TB_LOG_AT(::tarnbus::kLogWrn, "WRN", __PRETTY_FUNCTION__, __LINE__, __VA_ARGS__)
#define TB_ERR(...) TB_LOG_AT(::tarnbus::kLogErr, "ERR", __PRETTY_FUNCTION__, __LINE__, __VA_ARGS__)
#define TB_XDBG(...) TB_LOG_AT(::tarnbus::kLogXfer, "DBG", __PRETTY_FUNCTION__, __LINE__, __VA_ARGS__)
