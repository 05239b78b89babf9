// The service manager's notification protocol: which environment makes the
// notifier talk, what it sends, and when the progress watchdog pings.
#include "service_notify.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "notify_socket.hpp"
#include "temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::NotifySocket;

// Sets the notification variables for one test and removes them afterwards.
class NotifyEnvironment {
  public:
    NotifyEnvironment(const std::optional<std::string>& socket, const std::optional<std::string>& usec,
                      const std::optional<std::string>& pid = std::nullopt) {
        set("NOTIFY_SOCKET", socket);
        set("WATCHDOG_USEC", usec);
        set("WATCHDOG_PID", pid);
    }
    ~NotifyEnvironment() {
        for (const char* name : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"}) unsetenv(name);
    }

  private:
    static void set(const char* name, const std::optional<std::string>& value) {
        if (value)
            setenv(name, value->c_str(), 1);
        else
            unsetenv(name);
    }
};

std::string abstractName() { return "@portvane-notify-test-" + std::to_string(getpid()); }

TEST(ServiceNotifierTest, SendsEachStateAsOneDatagramToPathAndAbstractSockets) {
    testing_support::TempDir temp;
    for (const std::string& name : {(temp.path() / "notify").string(), abstractName()}) {
        NotifySocket socket(name);
        NotifyEnvironment environment(name, std::nullopt);
        vys::ServiceNotifier notifier;
        ASSERT_TRUE(notifier.active()) << name;
        notifier.ready();
        notifier.watchdog();
        notifier.stopping();
        EXPECT_EQ(socket.receive(1s), "READY=1") << name;
        EXPECT_EQ(socket.receive(1s), "WATCHDOG=1") << name;
        EXPECT_EQ(socket.receive(1s), "STOPPING=1") << name;
    }
}

TEST(ServiceNotifierTest, EnvironmentDecidesWhetherItTalksAndWhetherTheWatchdogIsOurs) {
    const std::string self = std::to_string(getpid());
    struct Case {
        std::optional<std::string> socket, usec, pid;
        bool active;
        long long timeoutUs;
    } cases[] = {
        {std::nullopt, "200000", std::nullopt, false, 200000},  // not under systemd
        {"relative/notify", "200000", std::nullopt, false, 0},  // neither a path nor abstract
        {"/" + std::string(107, 'a'), std::nullopt, std::nullopt, false, 0},  // no room for the terminator
        {"@x", "200000", std::nullopt, true, 200000},
        {"@x", "200000", self, true, 200000},
        {"@x", "1900000", std::nullopt, true, 1900000},
        {"@x", "200000", "1", true, 0},  // the watchdog belongs to another process
        {"@x", "20x", std::nullopt, true, 0},
        {"@x", "-5", std::nullopt, true, 0},
        {"@x", std::nullopt, std::nullopt, true, 0},
    };
    for (const Case& c : cases) {
        NotifyEnvironment environment(c.socket, c.usec, c.pid);
        const vys::ServiceNotifier notifier;
        EXPECT_EQ(notifier.active(), c.active) << c.socket.value_or("unset");
        if (c.active) {
            EXPECT_EQ(notifier.watchdogTimeout().count(), c.timeoutUs) << c.usec.value_or("unset");
        }
    }
}

// Collects watchdog pings until none has come for `quiet`.
int pingsUntilQuiet(NotifySocket& socket, std::chrono::milliseconds quiet) {
    int pings = 0;
    while (const auto message = socket.receive(quiet)) pings += *message == "WATCHDOG=1";
    return pings;
}

TEST(ProgressWatchdogTest, PingsOnlyWhileProgressWasSeenWithinTheGrace) {
    NotifySocket socket(abstractName());
    NotifyEnvironment environment(socket.name(), "40000");  // a ping every 20 ms
    vys::ServiceNotifier notifier;
    std::atomic<std::uint64_t> results{0};
    const vys::ProgressWatchdog watchdog(notifier, [&results] { return results.load(); }, 200ms);

    // Progress: pings keep coming.
    for (int i = 0; i < 30; ++i) {
        ++results;
        std::this_thread::sleep_for(10ms);
    }
    int pings = 0;
    while (pings < 5 && socket.receive(2s)) ++pings;
    EXPECT_EQ(pings, 5);

    // Stalled: the pings stop once the grace has passed, and stay stopped.
    pingsUntilQuiet(socket, 1s);
    EXPECT_EQ(socket.receive(500ms), std::nullopt);

    // Progress again: pinging resumes.
    ++results;
    EXPECT_EQ(socket.receive(2s), "WATCHDOG=1");
}

TEST(ProgressWatchdogTest, SendsNothingWithoutAWatchdog) {
    NotifySocket socket(abstractName());
    NotifyEnvironment environment(socket.name(), std::nullopt);
    vys::ServiceNotifier notifier;
    std::atomic<std::uint64_t> results{0};
    {
        const vys::ProgressWatchdog watchdog(notifier, [&results] { return ++results; }, 10s);
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(socket.receive(100ms), std::nullopt);
    EXPECT_EQ(results.load(), 0u);
}

}  // namespace
