#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "thread_safety.hpp"

namespace vys {

// systemd's service notification protocol: one datagram per state change to
// the socket named by NOTIFY_SOCKET. Without that variable (not started by
// systemd) every call does nothing.
class ServiceNotifier {
  public:
    // Reads NOTIFY_SOCKET ("/path" or "@abstract"), WATCHDOG_USEC and
    // WATCHDOG_PID. A value it cannot use leaves the notifier inactive.
    ServiceNotifier();
    ~ServiceNotifier();
    ServiceNotifier(const ServiceNotifier&) = delete;
    ServiceNotifier& operator=(const ServiceNotifier&) = delete;

    bool active() const { return fd_ >= 0; }
    // The watchdog time-out systemd enforces for this process; zero when
    // there is none (no watchdog configured, or it belongs to another PID).
    std::chrono::microseconds watchdogTimeout() const { return watchdogTimeout_; }

    void ready() { send("READY=1"); }
    void watchdog() { send("WATCHDOG=1"); }
    void stopping() { send("STOPPING=1"); }

  private:
    void send(const std::string& state);

    int fd_ = -1;
    sockaddr_un address_{};
    socklen_t addressLength_ = 0;
    std::chrono::microseconds watchdogTimeout_{0};
};

// Pings the watchdog at half its time-out while the pipeline makes progress:
// the progress counter moved within the last `grace` (the camera's recovery
// window). A pipeline whose threads are stuck stops the pings and systemd
// restarts the service.
class ProgressWatchdog {
  public:
    ProgressWatchdog(ServiceNotifier& notifier, std::function<std::uint64_t()> progress,
                     std::chrono::milliseconds grace);
    ~ProgressWatchdog();
    ProgressWatchdog(const ProgressWatchdog&) = delete;
    ProgressWatchdog& operator=(const ProgressWatchdog&) = delete;

  private:
    void run(std::chrono::microseconds period) EXCLUDES(mutex_);

    ServiceNotifier& notifier_;
    const std::function<std::uint64_t()> progress_;
    const std::chrono::milliseconds grace_;
    locking::Mutex mutex_;
    locking::ConditionVariable wake_;
    bool done_ GUARDED_BY(mutex_) = false;
    std::thread thread_;
};

}  // namespace vys
