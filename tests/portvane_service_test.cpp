// portvane under a service manager: the notification protocol spoken to a
// socket the test owns while the simulated camera first delivers and then
// hangs inside the driver, as a stuck pipeline would.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "notify_socket.hpp"
#include "portvane_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::NotifySocket;
using testing_support::PortvaneInstall;

// A shorter camera time-out keeps the recovery window, and so the watchdog's
// grace, at 3 s.
void setCameraTimeout(const PortvaneInstall& install, int milliseconds) {
    nlohmann::ordered_json config = nlohmann::ordered_json::parse(std::ifstream(install.config()));
    config["camera"]["timeout_ms"] = milliseconds;
    std::ofstream(install.config()) << config.dump(2);
}

TEST(ServiceTest, ReadyThenPingsWhileFramesFlowThenSilentWhenStuckAndStoppingOnSigterm) {
    PortvaneInstall install;
    setCameraTimeout(install, 500);
    const auto scenario = install.path() / "scenario.txt";
    std::ofstream(scenario) << "keep-frames\nframe 45 hang\n";
    NotifySocket socket((install.path() / "notify").string());
    ChildProcess service(install.command({"--no-visualize", "--no-can"}),
                         install.environment({{"V4L2SIM_SCENARIO", scenario.string()},
                                              {"NOTIFY_SOCKET", socket.name()},
                                              {"WATCHDOG_USEC", "400000"}}),
                         install.path());

    ASSERT_EQ(socket.receive(120s), "READY=1") << service.wait(0s).err;
    // Frames flow until the camera hangs at frame 45 (1.5 s); then the pings
    // stop once the grace has passed, while the process is still there.
    int pings = 0;
    while (const auto message = socket.receive(4s)) {
        ASSERT_EQ(*message, "WATCHDOG=1");
        ++pings;
    }
    EXPECT_GE(pings, 3);
    ASSERT_TRUE(service.running()) << service.wait(0s).err;
    EXPECT_EQ(socket.receive(2s), std::nullopt);

    ASSERT_EQ(kill(service.pid(), SIGTERM), 0);
    EXPECT_EQ(socket.receive(10s), "STOPPING=1");
}

}  // namespace
