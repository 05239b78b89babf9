/*
 * Sends service-manager notifications as datagrams to the socket named in NOTIFY_SOCKET, and feeds
 * the watchdog only while work is moving. ServiceNotifier reads the environment once, at
 * construction. ProgressWatchdog starts a thread only when the notifier is active and has a
 * timeout. The thread wakes every half timeout, samples a progress counter, and pings only while
 * the counter has changed within the grace period.
 */
#include "service_notify.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace vys {

namespace {

// A positive decimal number, or 0 for anything else.
unsigned long long positiveNumber(const char* text) {
    // Examples: "", "12a" and "-3" all give 0.
    if (!text || !*text) return 0;
    for (const char* c = text; *c; ++c)
        if (*c < '0' || *c > '9') return 0;
    return std::strtoull(text, nullptr, 10);
}

}  // namespace

ServiceNotifier::ServiceNotifier() {
    const char* socketName = std::getenv("NOTIFY_SOCKET");
    // Only absolute paths and '@' abstract names are accepted; for anything else, notifications
    // stay off.
    if (!socketName || (socketName[0] != '/' && socketName[0] != '@')) return;
    const std::size_t length = std::strlen(socketName);
    if (length >= sizeof address_.sun_path) return;

    address_.sun_family = AF_UNIX;
    std::memcpy(address_.sun_path, socketName, length);
    if (socketName[0] == '@') address_.sun_path[0] = '\0';  // abstract namespace: no terminator counts
    // For "/run/notify" (11 characters) the length is the path offset plus 12, counting the
    // terminator. For "@x" it is the offset plus 2: the leading NUL and 'x'.
    addressLength_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length + (socketName[0] == '/' ? 1 : 0));
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);

    const char* watchdogPid = std::getenv("WATCHDOG_PID");
    // A WATCHDOG_PID naming another process means the watchdog is not ours, and the timeout stays
    // unset.
    const bool ours = !watchdogPid || positiveNumber(watchdogPid) == static_cast<unsigned long long>(::getpid());
    if (ours) watchdogTimeout_ = std::chrono::microseconds(positiveNumber(std::getenv("WATCHDOG_USEC")));
}

ServiceNotifier::~ServiceNotifier() {
    if (fd_ >= 0) ::close(fd_);
}

// A lost datagram is harmless (systemd gone or restarting) and must never
// disturb inference, so failures are ignored.
void ServiceNotifier::send(const std::string& state) {
    if (fd_ < 0) return;
    (void)::sendto(fd_, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address_),
                   addressLength_);
}

ProgressWatchdog::ProgressWatchdog(ServiceNotifier& notifier, std::function<std::uint64_t()> progress,
                                   std::chrono::milliseconds grace)
    : notifier_(notifier), progress_(std::move(progress)), grace_(grace) {
    const auto timeout = notifier_.watchdogTimeout();
    // Pinging at half the timeout leaves one full period of slack before the manager's deadline.
    if (notifier_.active() && timeout.count() > 0) thread_ = std::thread(&ProgressWatchdog::run, this, timeout / 2);
}

ProgressWatchdog::~ProgressWatchdog() {
    {
        // done_ is set under the lock before notifying, so the waiting thread cannot miss the
        // wake-up between its predicate check and its wait.
        locking::MutexLock lock(mutex_);
        done_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void ProgressWatchdog::run(std::chrono::microseconds period) {
    using Clock = std::chrono::steady_clock;
    std::uint64_t lastCount = progress_();
    Clock::time_point lastProgress = Clock::now();
    locking::MutexLock lock(mutex_);
    // wait_for returns true only when done_ is set, which ends the loop; a timeout returns false
    // and runs one check.
    while (!wake_.wait_for(lock, period, [this]() REQUIRES(mutex_) { return done_; })) {
        const std::uint64_t count = progress_();
        const Clock::time_point now = Clock::now();
        if (count != lastCount) {
            lastCount = count;
            lastProgress = now;
        }
        // If the counter stays unchanged for longer than grace_, pings stop and the manager's own
        // timeout takes over.
        if (now - lastProgress <= grace_) notifier_.watchdog();
    }
}

}  // namespace vys
