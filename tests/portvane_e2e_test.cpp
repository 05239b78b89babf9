// portvane end to end: live through the simulated camera and adapter with a
// recording and saved outputs, stopped by SIGTERM; then the replay of that
// recording.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <opencv2/videoio.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "inference_session.hpp"
#include "portvane_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::ChildProcess;
using testing_support::PortvaneInstall;

std::size_t fileCount(const fs::path& directory) {
    if (!fs::is_directory(directory)) return 0;
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(directory)) count += entry.path().extension() != ".tmp";
    return count;
}

// Waits until `directory` holds `count` files, or 120 s have passed.
void waitForFiles(const fs::path& directory, std::size_t count, ChildProcess& child) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (fileCount(directory) < count && child.running() && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// The recorded frames of a session, in order.
std::vector<json> records(const fs::path& session) {
    std::vector<json> all;
    std::ifstream index(session / "frames.txt");
    for (std::string name; std::getline(index, name);)
        all.push_back(json(vys::readJson(session / "frames" / (name + ".json"))));
    return all;
}

// Saved result documents of one run, by frame index.
std::map<int, json> savedResults(const fs::path& directory) {
    std::map<int, json> results;
    for (const auto& entry : fs::directory_iterator(directory)) {
        std::ifstream in(entry.path());
        const json document = json::parse(in);
        results[document.at("frame_index").get<int>()] = document;
    }
    return results;
}

// Byte 0 of every 0x1F6 frame the adapter accepted on CH1.
std::vector<int> sentRisk(const fs::path& log) {
    std::vector<int> values;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string tx, adapter, channel, id, fd, extended, length, data;
        fields >> tx >> adapter >> channel >> id >> fd >> extended >> length >> data;
        if (channel == "1" && id == "0x1F6") values.push_back(std::stoi(data, nullptr, 16));
    }
    return values;
}

bool asserted(const std::string& level) { return level != "clear" && level != "watch" && level != "unavailable"; }

TEST(EndToEnd, LiveRecordingThenReplay) {
    PortvaneInstall install;
    const fs::path script = install.path() / "can.txt";
    std::ofstream(script) << "every 50 inject 0 0x391 0A141E28\n";
    const fs::path liveLog = install.path() / "live-tx.log";
    const fs::path session = install.path() / "recording";
    ChildProcess live(
        install.command(
            {"--record-session", session.string(), "--save-original", "--save-annotated", "--save-results"}),
        install.environment(
            {{"TBSIM_ADAPTERS", "1"}, {"TBSIM_SCRIPT", script.string()}, {"TBSIM_TX_LOG", liveLog.string()}}),
        install.path());
    // Long enough for the person to walk to the door and back once.
    waitForFiles(install.output() / "results", 120, live);
    ASSERT_TRUE(live.running()) << live.wait().err;
    ASSERT_EQ(kill(live.pid(), SIGTERM), 0);
    const auto liveRun = live.wait();
    ASSERT_EQ(liveRun.exitCode, 0) << liveRun.err;
    // the library's board line, then the missing display; nothing failed
    EXPECT_EQ(liveRun.err.substr(liveRun.err.find('\n') + 1),
              "No display session; inference continues without visualization.\n");
    EXPECT_EQ(liveRun.err.rfind("HWV=", 0), 0u) << liveRun.err;

    // A complete session: index, records and video agree.
    const std::vector<json> recorded = records(session);
    ASSERT_GE(recorded.size(), 120u);
    const json complete = json(vys::readJson(session / "complete.json"));
    EXPECT_EQ(complete.at("frame_count"), recorded.size());
    cv::VideoCapture video((session / "frames.mp4").string(), cv::CAP_FFMPEG);
    EXPECT_EQ(video.get(cv::CAP_PROP_FRAME_COUNT), double(recorded.size()));
    for (const char* kind : {"original", "annotated", "results"})
        EXPECT_EQ(fileCount(install.output() / kind), recorded.size()) << kind;

    // 0x1F6: the first state once, then only changes of the binary risk.
    std::vector<int> expected;
    bool doorSeen = false;
    std::set<std::string> levels;
    for (const json& record : recorded) {
        const json& result = record.at("result");
        const std::string level = result.at("risk").at("risk_level");
        levels.insert(level);
        if (result.at("risk").at("decision") == "BRIGHTNESS_GATE") continue;
        const int value = asserted(level) ? 0x11 : 0x00;
        if (expected.empty() || expected.back() != value) expected.push_back(value);
        const json& door = result.at("can").at("channels").at(0);
        doorSeen = doorSeen || door.at("positions") == json({10, 20, 30, 40});
        EXPECT_EQ(result.at("can").at("source"), "live");
    }
    EXPECT_TRUE(levels.count("danger")) << json(levels).dump();
    EXPECT_TRUE(levels.count("clear")) << json(levels).dump();
    EXPECT_TRUE(doorSeen);
    std::vector<int> sent = sentRisk(liveLog);
    // The stop may come between the last result and its transmission.
    if (sent.size() + 1 == expected.size()) expected.pop_back();
    EXPECT_EQ(sent, expected);

    // Replay: every recorded frame once, the same verdicts, recorded CAN only.
    const fs::path replayLog = install.path() / "replay-tx.log";
    fs::rename(install.output() / "results", install.path() / "live-results");
    const auto replayRun = testing_support::runProcess(
        install.command({"--replay-session", session.string(), "--save-results", "--no-visualize"}),
        install.environment({{"TBSIM_ADAPTERS", "1"}, {"TBSIM_TX_LOG", replayLog.string()}}), install.path());
    ASSERT_EQ(replayRun.exitCode, 0) << replayRun.err;
    EXPECT_EQ(replayRun.err, "");
    const std::map<int, json> replayed = savedResults(install.output() / "results");
    ASSERT_EQ(replayed.size(), recorded.size());
    for (const json& record : recorded) {
        const json& again = replayed.at(record.at("frame_index").get<int>());
        const json& original = record.at("result");
        EXPECT_EQ(again.at("risk").at("risk_level"), original.at("risk").at("risk_level"));
        EXPECT_EQ(again.at("track_ids"), original.at("track_ids"));
        EXPECT_EQ(again.at("can").at("source"), "replay");
        EXPECT_EQ(again.at("can").at("channels"), original.at("can").at("channels"));
    }
    EXPECT_FALSE(fs::exists(replayLog) && fs::file_size(replayLog) > 0);
}

// The camera belongs to portvane while it streams: the door mask tool, a second
// process on the same device, fails with the driver's busy answer.
TEST(EndToEnd, DoorMaskToolFindsTheCameraBusyWhilePortvaneStreams) {
    PortvaneInstall install;
    ChildProcess live(install.command({"--no-can", "--save-results", "--no-visualize"}), install.environment(),
                      install.path());
    waitForFiles(install.output() / "results", 1, live);  // a saved result: the camera streams
    ASSERT_TRUE(live.running()) << live.wait().err;
    // The tool checks only that a display is named before it opens the camera.
    const auto tool = testing_support::runProcess(
        {PORTVANE_BINARY_DIR "/bin/sillpen", "--output", (install.path() / "door.json").string(), "--camera",
         "--config", install.config().string()},
        install.environment({{"DISPLAY", ":404"}}), install.path());
    EXPECT_EQ(tool.exitCode, 1);
    EXPECT_EQ(tool.out, "Capturing annotation frame using " + install.config().string() + "\n");
    EXPECT_EQ(tool.err, "Door mask tool failed: VIDIOC_S_FMT: Device or resource busy\n");
    EXPECT_FALSE(fs::exists(install.path() / "door.json"));
    ASSERT_EQ(kill(live.pid(), SIGTERM), 0);
    EXPECT_EQ(live.wait().exitCode, 0);
}

TEST(EndToEnd, AbsentAdapterLeavesInferenceRunning) {
    PortvaneInstall install;
    ChildProcess live(install.command({"--save-results", "--no-visualize"}), install.environment(), install.path());
    waitForFiles(install.output() / "results", 10, live);
    ASSERT_TRUE(live.running()) << live.wait().err;
    ASSERT_EQ(kill(live.pid(), SIGINT), 0);
    const auto run = live.wait();
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.err.rfind("CAN unavailable; inference continues: ", 0), 0u) << run.err;
    const std::map<int, json> results = savedResults(install.output() / "results");
    ASSERT_GE(results.size(), 10u);
    EXPECT_EQ(results.rbegin()->second.at("can").at("status"), "UNAVAILABLE");
}

}  // namespace
