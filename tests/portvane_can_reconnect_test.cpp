// portvane end to end: the simulated adapter is unplugged for 5 s during a live run and plugged
// back in; the CAN link reports the loss, reopens the adapter and sends the current risk again,
// while inference goes on frame by frame.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "portvane_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::ChildProcess;
using testing_support::PortvaneInstall;

// What the simulated adapter logged: byte 0 of the 0x1F6 frames it accepted, split at the unplug
// and at the return.
struct RiskFrames {
    std::vector<int> before, during, after;
    bool unplugged = false;
    bool replugged = false;
};

RiskFrames riskFrames(const fs::path& log) {
    RiskFrames frames;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string kind, adapter, channel, id, fd, extended, length, data;
        fields >> kind >> adapter >> channel >> id >> fd >> extended >> length >> data;
        frames.unplugged = frames.unplugged || kind == "unplug";
        frames.replugged = frames.replugged || kind == "replug";
        if (kind != "tx" || channel != "1" || id != "0x1F6") continue;
        auto& part = frames.replugged ? frames.after : frames.unplugged ? frames.during : frames.before;
        part.push_back(std::stoi(data, nullptr, 16));
    }
    return frames;
}

std::size_t resultCount(const fs::path& directory) {
    if (!fs::is_directory(directory)) return 0;
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(directory)) count += entry.path().extension() == ".json";
    return count;
}

// Waits until `done` holds, the program ends, or 120 s have passed.
template <typename Done>
void waitWhileRunning(ChildProcess& child, Done done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!done() && child.running() && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// The recorded frames of a session, in order.
std::vector<json> records(const fs::path& session) {
    std::vector<json> all;
    std::ifstream index(session / "frames.txt");
    for (std::string name; std::getline(index, name);) {
        std::ifstream in(session / "frames" / (name + ".json"));
        all.push_back(json::parse(in));
    }
    return all;
}

// The risk frames the link owes for `results` from its (re)open on: the first binary value once,
// then every change.
std::vector<int> owedFrames(std::vector<json>::const_iterator first, std::vector<json>::const_iterator last) {
    std::vector<int> owed;
    for (auto it = first; it != last; ++it) {
        const json& risk = it->at("risk");
        if (risk.at("decision") == "BRIGHTNESS_GATE") continue;
        const std::string level = risk.at("risk_level");
        const int value = level == "clear" || level == "watch" || level == "unavailable" ? 0x00 : 0x11;
        if (owed.empty() || owed.back() != value) owed.push_back(value);
    }
    return owed;
}

bool isPrefix(const std::vector<int>& part, const std::vector<int>& whole) {
    return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

TEST(CanReconnect, UnpluggedAdapterComesBackWhileInferenceGoesOn) {
    PortvaneInstall install;
    const fs::path script = install.path() / "can.txt";
    std::ofstream(script) << "every 50 inject 0 0x391 0A141E28\n"
                             "at 6000 unplug\n"
                             "at 11000 replug\n";
    const fs::path txLog = install.path() / "tx.log";
    const fs::path session = install.path() / "recording";
    ChildProcess live(
        install.command({"--record-session", session.string(), "--save-results", "--no-visualize"}),
        install.environment(
            {{"TBSIM_ADAPTERS", "1"}, {"TBSIM_SCRIPT", script.string()}, {"TBSIM_TX_LOG", txLog.string()}}),
        install.path());
    // Until the link has sent a frame after the return, then a second of frames more.
    const fs::path results = install.output() / "results";
    waitWhileRunning(live, [&] { return !riskFrames(txLog).after.empty(); });
    const std::size_t backAt = resultCount(results);
    waitWhileRunning(live, [&] { return resultCount(results) >= backAt + 30; });
    ASSERT_TRUE(live.running()) << live.wait().err;
    ASSERT_EQ(kill(live.pid(), SIGTERM), 0);
    const auto run = live.wait();
    ASSERT_EQ(run.exitCode, 0) << run.err;

    // A handful of lines: the loss, the failing attempts once, the return (the library prints its
    // board line at each open).
    std::vector<std::string> lines;
    std::istringstream err(run.err);
    for (std::string line; std::getline(err, line);)
        if (line.rfind("HWV=", 0) != 0) lines.push_back(line);
    EXPECT_EQ(lines, (std::vector<std::string>{"CAN receive failed; inference continues without live CAN",
                                               "CAN reopen failed; retrying: VCI_OpenDevice failed",
                                               "CAN device 0 reopened; live CAN resumes"}))
        << run.err;

    // One result per frame the camera delivered (a loaded machine may make the driver drop some,
    // which the next frame counts), with the link OPEN, then ERROR, then OPEN again.
    const std::vector<json> recorded = records(session);
    ASSERT_FALSE(recorded.empty());
    std::vector<json> inOrder;
    std::vector<std::string> statuses;
    for (std::size_t i = 0; i < recorded.size(); ++i) {
        if (i > 0) {
            EXPECT_EQ(recorded[i].at("frame_index").get<long>() - recorded[i - 1].at("frame_index").get<long>(),
                      1 + recorded[i].at("capture").at("skipped_driver_frames").get<long>())
                << i;
        }
        const json& result = recorded[i].at("result");
        inOrder.push_back(result);
        const std::string status = result.at("can").at("status");
        if (statuses.empty() || statuses.back() != status) statuses.push_back(status);
    }
    EXPECT_EQ(resultCount(results), recorded.size());
    ASSERT_EQ(statuses, (std::vector<std::string>{"OPEN", "ERROR", "OPEN"}));
    const auto lost =
        std::find_if(inOrder.begin(), inOrder.end(), [](const json& r) { return r.at("can").at("status") == "ERROR"; });
    const auto back =
        std::find_if(lost, inOrder.end(), [](const json& r) { return r.at("can").at("status") == "OPEN"; });
    // Door positions lapse while the adapter is away and come back with it.
    for (auto it = lost; it != back; ++it) EXPECT_FALSE(it->at("can").at("channels").at(0).at("valid"));
    EXPECT_TRUE(
        std::any_of(back, inOrder.end(), [](const json& r) { return r.at("can").at("channels").at(0).at("valid"); }));

    // Risk frames before the unplug (the ones the adapter still took), none while it was away,
    // and after the return the current risk once, then only changes. The first result after the
    // return may have queued its level just before the link opened, so its successor's level may
    // be the first one sent.
    const RiskFrames frames = riskFrames(txLog);
    ASSERT_TRUE(frames.unplugged && frames.replugged);
    EXPECT_FALSE(frames.before.empty());
    EXPECT_TRUE(isPrefix(frames.before, owedFrames(inOrder.begin(), lost)));
    EXPECT_TRUE(frames.during.empty());
    ASSERT_FALSE(frames.after.empty());
    ASSERT_NE(back, inOrder.end());
    std::vector<int> owed = owedFrames(back, inOrder.end());
    std::vector<int> owedLater = owedFrames(back + 1, inOrder.end());
    // The stop may come between the last result and its transmission.
    for (std::vector<int>* expected : {&owed, &owedLater})
        if (frames.after.size() + 1 == expected->size()) expected->pop_back();
    EXPECT_TRUE(frames.after == owed || frames.after == owedLater)
        << json(frames.after).dump() << " " << json(owed).dump() << " " << json(owedLater).dump();
}

}  // namespace
