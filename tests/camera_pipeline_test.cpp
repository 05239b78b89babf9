// The camera pipeline with its three threads: replays of sessions made here,
// live runs through the simulated camera, the CAN link on the simulated adapter.
#include "camera_pipeline.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "inference_session.hpp"
#include "tarnbus_sim.h"
#include "temp_dir.hpp"
#include "test_engines.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vys::CameraPipeline;
using vys::PipelineConfig;

// The frames, the door mask's imageWidth and imageHeight, and the camera configuration all use
// this 64 by 48 size, so mask coordinates and detector pixels line up without scaling.
constexpr int kWidth = 64;
constexpr int kHeight = 48;

// A grey frame, or a dark one, with an optional red square (a "person" to the
// red-spot detector) centred at spotX.
std::shared_ptr<const vys::BgrImage> frame(bool bright, int spotX) {
    // Pixels are three bytes in B, G, R order with no row padding. The square covers rows 22 to 27
    // and columns spotX-3 to spotX+2, so callers keep spotX between 3 and 61 to stay inside the
    // row.
    auto image = std::make_shared<vys::BgrImage>();
    image->width = kWidth;
    image->height = kHeight;
    image->stride = 3 * kWidth;
    // Bright frames fill every byte with 110 and dark ones with 3. The dark scenes are the ones
    // the brightness gate withholds in WithheldFramesResetTracking.
    image->data.assign(std::size_t(image->stride) * kHeight, bright ? 110 : 3);
    for (int y = 22; y < 28 && spotX > 0; ++y)
        for (int x = spotX - 3; x < spotX + 3; ++x) {
            // For example, y = 22 and x = 9 (spotX 12) gives offset 22 * 192 + 27 = 4251. The
            // third byte there is set to 255, making the pixel pure red.
            std::uint8_t* pixel = &image->data[std::size_t(y) * image->stride + 3 * x];
            pixel[0] = 0;
            pixel[1] = 0;
            pixel[2] = 255;
        }
    return image;
}

struct Scene {
    bool bright = true;
    int spotX = 0;  // 0: no person
};

class PipelineTest : public ::testing::Test {
  protected:
    // Every test starts from this valid configuration and changes one thing. The door rectangle
    // spans columns 50 to 63 over the full height, which is checked pixel by pixel in
    // ReplayReportsStatsAndKeepsLastResult.
    void SetUp() override {
        fs::create_directories(temp_.path() / "engines");
        // Both engine files are written under the names the pipeline loads at start. Removing one
        // makes start fail, as StartFailureLeavesNoThreadAndCannotBeRetried shows.
        testing_support::redSpotModel(32).save(temp_.path() / "engines/yolo11s.engine");
        testing_support::blindPoseModel().save(temp_.path() / "engines/rtmw_l_384.engine");
        temp_.write("door.json", R"({"shapes": [{"label": "door", "shape_type": "rectangle",
            "points": [[50, 0], [63, 47]]}], "imageWidth": 64, "imageHeight": 48})");
        config_.camera.width = kWidth;
        config_.camera.height = kHeight;
        config_.engineDirectory = temp_.path() / "engines";
        config_.doorMask = temp_.path() / "door.json";
        config_.detectorConfidence = 0.5;
        // With CAN off, live runs need no adapter and report the CAN status as DISABLED.
        config_.can.enabled = false;
        // With every gate count at 1, a change in brightness takes effect on the very next frame.
        // The expected levels at records 2, 3 and 4 in WithheldFramesResetTracking depend on that.
        // A startupFrames of 0 is refused by the detector thread.
        config_.brightnessGate.startupFrames = 1;
        config_.brightnessGate.enterFrames = 1;
        config_.brightnessGate.exitFrames = 1;
    }

    // A finalized session of the given scenes, frame indices 10, 11, ...
    fs::path session(const std::string& name, const std::vector<Scene>& scenes) {
        // The copy keeps config_ unchanged, so the same fixture can still replay the session after
        // it is recorded.
        PipelineConfig recording = config_;
        recording.recordSession = temp_.path() / name;
        vys::SessionWriter writer(recording);
        for (std::size_t i = 0; i < scenes.size(); ++i) {
            vys::FrameResult result;
            // Both indices are set to the same value. The first positions value is the scene's
            // position in the list, so a replay can check each frame's CAN state against its
            // order.
            result.frameIndex = std::int32_t(10 + i);
            result.capture.frameIndex = 10 + i;
            result.image = frame(scenes[i].bright, scenes[i].spotX);
            result.can.status = "OPEN";
            result.can.channels[0].positions = {int(i), 2, 3, 4};
            writer.write(result, json::object(), nullptr);
        }
        // finish runs before the path is returned, so the session is complete before any pipeline
        // tries to replay it.
        writer.finish();
        return recording.recordSession;
    }

    // Replays `source` to its end, recording it again into "again"; the records.
    std::vector<json> replay(const fs::path& source, PipelineConfig config) {
        // Every call records into the same "again" directory. join blocks until the replay has run
        // out of frames.
        config.replaySession = source;
        config.recordSession = temp_.path() / "again";
        CameraPipeline pipeline(config);
        pipeline.start();
        pipeline.join();
        EXPECT_FALSE(pipeline.running());
        std::vector<json> records;
        // frames.txt lists record names in write order. Each name maps to frames/<name>.json, so
        // the returned vector follows the recorded order.
        std::ifstream index(config.recordSession / "frames.txt");
        for (std::string name; std::getline(index, name);)
            records.push_back(json(vys::readJson(config.recordSession / "frames" / (name + ".json"))));
        return records;
    }

    testing_support::TempDir temp_;
    PipelineConfig config_;
};

// Returns the message of a std::exception, or "no exception" if the action returns normally.
// Exceptions of any other type pass through to the test.
std::string failure(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no exception";
}

TEST_F(PipelineTest, ConstructionValidatesInOrderBeforeLoadingAnything) {
    // Construction still succeeds with this directory, which shows engines are loaded only by
    // start.
    config_.engineDirectory = temp_.path() / "no-engines";  // never read by the constructor
    const fs::path missing = temp_.path() / "missing.json";
    struct Case {
        std::function<void(PipelineConfig&)> change;
        std::string message;
    } cases[] = {
        {[](PipelineConfig& c) { c.queueCapacity = 0; }, "Queue capacity must be positive"},
        {[&](PipelineConfig& c) { c.queueCapacity = 9, c.doorMask = missing; },
         "Queue capacity must be between 1 and 8"},
        {[&](PipelineConfig& c) { c.maxPeople = 17, c.doorMask = missing; }, "Invalid detector configuration"},
        {[](PipelineConfig& c) { c.maxPeople = 0; }, "Invalid detector configuration"},
        {[](PipelineConfig& c) { c.detectorConfidence = 1.0; }, "Invalid detector configuration"},
        {[](PipelineConfig& c) { c.detectorConfidence = 0.0; }, "Invalid detector configuration"},
        {[](PipelineConfig& c) { c.detectorConfidence = std::nan(""); }, "Invalid detector configuration"},
        {[&](PipelineConfig& c) { c.doorMask = missing; }, "Missing door mask: " + missing.string()},
        {[&](PipelineConfig& c) { c.doorMask = temp_.path(); }, "Missing door mask: " + temp_.path().string()},
        {[&](PipelineConfig& c) { c.replaySession = temp_.path(); },
         "Cannot read session file: " + (temp_.path() / "session.json").string()},
    };
    // Each case starts from a fresh copy of config_, so only its own change is tested.
    for (const Case& c : cases) {
        PipelineConfig config = config_;
        c.change(config);
        EXPECT_EQ(failure([&] { CameraPipeline pipeline(config); }), c.message);
    }
    // The range limits themselves, 8 and 16 and then 1 and 1, must be accepted.
    PipelineConfig edge = config_;
    edge.queueCapacity = 8;
    edge.maxPeople = 16;
    EXPECT_NO_THROW(CameraPipeline pipeline(edge));
    edge.queueCapacity = 1;
    edge.maxPeople = 1;
    EXPECT_NO_THROW(CameraPipeline pipeline(edge));
}

// The second start is refused while the first run goes on, and join afterwards still ends the
// replay.
TEST_F(PipelineTest, StartsOnlyOnce) {
    const fs::path source = session("source", {{true, 12}, {true, 12}});
    PipelineConfig config = config_;
    config.replaySession = source;
    CameraPipeline pipeline(config);
    pipeline.start();
    EXPECT_EQ(failure([&] { pipeline.start(); }), "CameraPipeline can only be started once");
    pipeline.join();

    // requestStop before any start uses up the one allowed start. Calling it twice is harmless,
    // and the pipeline never reports running.
    CameraPipeline stopped(config);
    stopped.requestStop();
    stopped.requestStop();
    EXPECT_EQ(failure([&] { stopped.start(); }), "CameraPipeline can only be started once");
    EXPECT_FALSE(stopped.running());
}

// After a failed start no thread is running, so join must return without throwing. A retry is
// refused like any second start.
TEST_F(PipelineTest, StartFailureLeavesNoThreadAndCannotBeRetried) {
    PipelineConfig config = config_;
    config.replaySession = session("source", {{true, 12}});
    fs::remove(temp_.path() / "engines/rtmw_l_384.engine");
    CameraPipeline pipeline(config);
    EXPECT_NE(failure([&] { pipeline.start(); }).find("rtmw_l_384.engine"), std::string::npos);
    EXPECT_FALSE(pipeline.running());
    EXPECT_EQ(failure([&] { pipeline.start(); }), "CameraPipeline can only be started once");
    EXPECT_NO_THROW(pipeline.join());
}

// The only shape is labelled "window", so the file exists and passes construction. start then
// finds no door pixels in it.
TEST_F(PipelineTest, DoorMaskWithoutDoorPixelsFailsStart) {
    temp_.write("door.json", R"({"shapes": [{"label": "window", "shape_type": "rectangle",
        "points": [[50, 0], [63, 47]]}], "imageWidth": 64, "imageHeight": 48})");
    PipelineConfig config = config_;
    config.replaySession = session("source", {{true, 12}});
    config.doorMask = temp_.path() / "door.json";
    CameraPipeline pipeline(config);
    EXPECT_EQ(failure([&] { pipeline.start(); }), "Door mask has no usable region");
}

// Capacity 1 keeps the producers blocked most of the time; every recorded frame
// must still come out once, in order, with the recorded CAN state.
TEST_F(PipelineTest, ReplayProcessesEveryFrameInOrder) {
    // The record file named 000000000003 is the fourth scene, frame index 13. With its "can" entry
    // erased, replay must report NOT_RECORDED with first position -1, while the other frames keep
    // their recorded values.
    std::vector<Scene> scenes(12, Scene{true, 12});
    const fs::path source = session("source", scenes);
    json unrecorded = json(vys::readJson(source / "frames/000000000003.json"));
    unrecorded["result"].erase("can");
    vys::writeJson(source / "frames/000000000003.json", unrecorded);

    PipelineConfig config = config_;
    // A queue capacity of 1 keeps the producers blocked most of the time.
    config.queueCapacity = 1;
    config.replaySession = source;
    // The probe is never started. Before any frame it reports a replay CAN source in WAITING, and
    // it rejects sending in replay mode.
    CameraPipeline probe(config);
    EXPECT_EQ(probe.canStatus().source, "replay");
    EXPECT_EQ(probe.canStatus().status, "WAITING");
    EXPECT_EQ(failure([&] { probe.sendCan(vys::CanFrame{}); }), "CAN transmission is disabled during replay");

    const std::vector<json> records = replay(source, config);
    ASSERT_EQ(records.size(), scenes.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        const json& can = records[i].at("result").at("can");
        EXPECT_EQ(records[i].at("frame_index"), 10 + i);
        EXPECT_EQ(can.at("source"), "replay");
        EXPECT_EQ(can.at("status"), i == 3 ? "NOT_RECORDED" : "OPEN") << i;
        EXPECT_EQ(can.at("channels").at(0).at("positions").at(0), i == 3 ? -1 : int(i)) << i;
    }
}

// With five scenes at indices 10 to 14, the last result is frame 14. The door mask is a
// single-channel 64-wide image. Row 10, column 55 falls inside the rectangle from column 50 to 63
// and must be 255, and column 5 outside it must be 0.
TEST_F(PipelineTest, ReplayReportsStatsAndKeepsLastResult) {
    PipelineConfig config = config_;
    config.replaySession = session("source", std::vector<Scene>(5, Scene{true, 12}));
    CameraPipeline pipeline(config);
    pipeline.start();
    pipeline.join();
    const vys::PipelineStats stats = pipeline.stats();
    EXPECT_EQ(stats.capturedFrames, 5u);
    EXPECT_EQ(stats.resultFrames, 5u);
    EXPECT_GT(stats.meanCaptureToResultMs, 0.0);
    ASSERT_TRUE(pipeline.latest());
    EXPECT_EQ(pipeline.latest()->frameIndex, 14);
    EXPECT_EQ(pipeline.canStatus().source, "replay");
    ASSERT_EQ(pipeline.latest()->trackIds.size(), 1u);
    ASSERT_TRUE(pipeline.latest()->doorMask);
    EXPECT_EQ(pipeline.latest()->doorMask->data[std::size_t(10) * kWidth + 55], 255);
    EXPECT_EQ(pipeline.latest()->doorMask->data[std::size_t(10) * kWidth + 5], 0);
}

// Low light drops all tracking history: the person seen again after the dark
// frames is track 1, although it stands where the old track could not match.
TEST_F(PipelineTest, WithheldFramesResetTracking) {
    // The person moves from x = 12 to x = 44 across the two dark frames. A track kept through them
    // would not match at the new place, so track id 1 afterwards shows that tracking was reset.
    const std::vector<Scene> scenes{{true, 12}, {true, 12}, {false, 0}, {false, 0}, {true, 44}, {true, 44}};
    const std::vector<json> records = replay(session("source", scenes), config_);
    ASSERT_EQ(records.size(), scenes.size());
    std::vector<std::string> levels;
    for (const json& record : records) {
        const json& result = record.at("result");
        const json& risk = result.at("risk");
        levels.push_back(risk.at("risk_level"));
        if (risk.at("risk_level") == "unavailable") {
            EXPECT_EQ(risk.at("decision"), "BRIGHTNESS_GATE");
            EXPECT_EQ(risk.at("source"), "brightness_gate");
            EXPECT_TRUE(result.at("skeletons").empty());
            // A pose time of zero shows pose estimation did not run on withheld frames.
            EXPECT_EQ(result.at("timing").at("pose_ms"), 0);
        }
    }
    EXPECT_EQ(levels[2], "unavailable");
    EXPECT_EQ(levels[3], "unavailable");
    EXPECT_NE(levels[4], "unavailable");
    for (std::size_t i : {0u, 1u, 4u, 5u}) {
        const json& result = records[i].at("result");
        EXPECT_EQ(result.at("track_ids"), json({1})) << i;
        ASSERT_EQ(result.at("skeletons").size(), 1u) << i;
        EXPECT_EQ(result.at("skeletons").at(0).at("track_id"), 1) << i;
    }
}

TEST_F(PipelineTest, ThreadErrorReachesJoin) {
    // Construction accepts startupFrames 0. The detector thread throws on it, and join rethrows
    // that error after all threads have ended, with no results published.
    config_.brightnessGate.startupFrames = 0;  // the detector thread refuses it
    PipelineConfig config = config_;
    config.replaySession = session("source", std::vector<Scene>(3, Scene{true, 12}));
    CameraPipeline pipeline(config);
    pipeline.start();
    EXPECT_EQ(failure([&] { pipeline.join(); }), "Invalid brightness gate configuration");
    EXPECT_FALSE(pipeline.running());
    EXPECT_EQ(pipeline.stats().resultFrames, 0u);
}

// The adapter answers the CAN link's first command only after two seconds, so
// start is still inside the link's start when the stop arrives.
TEST_F(PipelineTest, StopDuringStartEndsQuietly) {
    // The reset clears simulator state left by earlier tests. The adapter's first acknowledgement
    // is held back long enough that start is still waiting when the stop arrives.
    tbsim_reset();
    const int adapter = tbsim_add_adapter(0x04CC, 0x1240);
    tbsim_set_ack_fault(adapter, -1, TBSIM_ACK_LATE, 2000, 1);
    PipelineConfig config = config_;
    config.can.enabled = true;
    CameraPipeline pipeline(config);
    // The stopper waits until the link has sent at least one command, giving up after 30 seconds,
    // then requests the stop. start must return without throwing, and nothing must be running.
    std::thread stopper([&] {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (tbsim_cmd_count(adapter) == 0 && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        pipeline.requestStop();
    });
    pipeline.start();
    stopper.join();
    EXPECT_GT(tbsim_cmd_count(adapter), 0);
    EXPECT_FALSE(pipeline.running());
    EXPECT_NO_THROW(pipeline.join());
    EXPECT_EQ(pipeline.stats().resultFrames, 0u);
    // The second reset keeps this adapter and its fault out of later tests.
    tbsim_reset();
}

// The simulated camera jumps its sequence so that the third frame's index no
// longer fits the 32-bit frame indices of results.
TEST_F(PipelineTest, FrameIndexLimitStopsLiveRun) {
    // Frame 0 arrives with sequence 0 and index 0. Frame 1 jumps to sequence 2147483647, the
    // largest 32-bit signed value, so its index is 2147483647 with 2147483646 frames skipped. The
    // third frame would need index 2147483648, so the run stops after two results.
    const fs::path scenario = temp_.write("scenario.txt", "keep-frames\nframe 1 sequence 2147483647\n");
    // The variable is set before the pipeline is built, since this run has no replay session and
    // captures live from the simulated camera.
    setenv("V4L2SIM_SCENARIO", scenario.c_str(), 1);
    CameraPipeline pipeline(config_);
    pipeline.start();
    EXPECT_EQ(failure([&] { pipeline.join(); }), "Frame index limit reached; restart pipeline");
    unsetenv("V4L2SIM_SCENARIO");
    ASSERT_TRUE(pipeline.latest());
    EXPECT_EQ(pipeline.latest()->frameIndex, 2147483647);
    EXPECT_EQ(pipeline.stats().resultFrames, 2u);
    EXPECT_EQ(pipeline.stats().skippedDriverFrames, 2147483646u);
    EXPECT_EQ(pipeline.canStatus().status, "DISABLED");
}

// The cases pin a rule. Box i is flagged when some other box's area, with areas below 1 raised to
// 1, is less than half of box i's area. For example, 100 against 10,000 flags the larger box, and
// 100 against 4,000 flags the 4,000 box.
TEST(IsolatedRunTest, ByBoxAreas) {
    // Each box starts at the origin, so its area is width times height.
    const auto box = [](float width, float height) { return trelvo::Box{0, 0, width, height, 0.9f, 0}; };
    struct Case {
        std::vector<trelvo::Box> boxes;
        std::vector<bool> expected;
    } cases[] = {
        {{box(100, 100), box(40, 100)}, {true, false}},   // 4,000 < 5,000
        {{box(100, 100), box(60, 100)}, {false, false}},  // 6,000 is not
        {{box(100, 100), box(50, 100)}, {false, false}},  // exactly half is not
        {{box(1, 1), box(0, 0)}, {false, false}},         // zero area counts as 1
        {{box(3, 1), box(0, 0)}, {true, false}},
        {{box(100, 100)}, {false}},
        {{box(10, 10), box(100, 100), box(40, 100)}, {false, true, true}},
    };
    // On failure, the message gives the number of boxes and the index being checked.
    for (const Case& c : cases)
        for (std::size_t i = 0; i < c.boxes.size(); ++i)
            EXPECT_EQ(vys::detail::needsIsolatedRun(c.boxes, i), c.expected[i]) << c.boxes.size() << " " << i;
}

}  // namespace
