// The short demo scene through the vision components in the inference loop's order
// (brightness gate, detector, box tracker, pose with isolated re-runs, fusion, pose
// record, door risk): the verdicts the demo is scripted to show, in that order.
#include "demo_scene.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "brightness_gate.hpp"
#include "demo_assets.hpp"
#include "demo_models.hpp"
#include "detector.hpp"
#include "door_risk.hpp"
#include "pose_engine.hpp"
#include "pose_fusion.hpp"
#include "pose_record.hpp"
#include "temp_dir.hpp"

namespace {

// Outcome of one frame: the door risk's level and decision strings, or
// "unavailable"/"BRIGHTNESS_GATE" when the gate withholds the frame, plus whether any box had its
// pose re-estimated in isolation.
struct FrameVerdict {
    std::string level;
    std::string decision;
    bool isolatedRun = false;
};

// A maximal stretch of consecutive frames with the same level and decision; first and last are
// inclusive frame indices.
struct VerdictRun {
    std::string level;
    std::string decision;
    int first = 0;
    int last = 0;
};

// Box area floored at 1, so a zero-size or inverted box still counts as a small positive area in
// the bystander test.
double area(const trelvo::Box& b) { return std::max(1.0, double(b.x2 - b.x1) * double(b.y2 - b.y1)); }

class SceneRunner {
  public:
    // Members are built in declaration order, so logger_ exists before the detector and pose
    // engines receive it. The detector keeps at most 3 people scoring above 0.3. The stream is
    // created in the body, after every engine is built.
    SceneRunner(const demo::Scene& scene, const std::filesystem::path& dir)
        : scene_(scene),
          detector_(dir / "yolo11s.engine", logger_, 0.3f, 3),
          pose_(dir / "rtmw_l_384.engine", logger_, scene.size().width, scene.size().height, 3),
          risk_(doorOptions(dir), scene.size().width, scene.size().height) {
        cudaStreamCreateWithFlags(&stream_, cudaStreamNonBlocking);
    }
    ~SceneRunner() { cudaStreamDestroy(stream_); }

    // Runs one frame in the loop's order. A withheld frame resets both trackers and gives the
    // fused tracker an empty update for that index, so tracking starts afresh when light returns.
    // Otherwise the box tracker, the raw poses, the isolated re-runs and fusion all see the same
    // boxes before the door risk scores the record.
    FrameVerdict process(int index) {
        const cv::Mat frame = scene_.render(index);
        if (!gate_.update(frame).allowDownstream) {
            tracker_ = trelvo::BoxTracker();
            fusion_ = trelvo::PoseFusionTracker();
            fusion_.update({}, {}, index);
            return {"unavailable", "BRIGHTNESS_GATE"};
        }
        FrameVerdict verdict;
        // Reference 0 keeps the minimum person height at a fifth of the frame height.
        std::vector<trelvo::Box> boxes = detector_.infer(frame, stream_, 0);
        tracker_.update(boxes, index, frame.cols, frame.rows);
        const auto raw = pose_.infer(frame, boxes, stream_);
        // Boxes without a smaller bystander keep their raw pose as the isolated one.
        auto isolated = raw;
        for (std::size_t i = 0; i < boxes.size(); ++i) {
            // Box i needs isolation when some box has under half its area. Comparing box i with
            // itself never matches, since no area is below half of itself. Example: with areas 400
            // and 150, only the 400 box is re-run.
            const bool bystander = std::any_of(boxes.begin(), boxes.end(), [&](const trelvo::Box& other) {
                return area(other) < 0.5 * area(boxes[i]);
            });
            if (!bystander) continue;
            // Smaller people are painted out of a copy of the frame and the pose is estimated for
            // box i alone; at(0) takes that single result.
            isolated[i] = pose_.infer(vys::maskOtherPeople(frame, boxes, i), {boxes[i]}, stream_).at(0);
            verdict.isolatedRun = true;
        }
        const auto fused = fusion_.update(raw, isolated, index);
        auto record = vys::makeRecord(index, raw, isolated, fused, false, false);
        const auto result = risk_.evaluate(index, record);
        verdict.level = result["risk_level"].get<std::string>();
        verdict.decision = result["decision"].get<std::string>();
        return verdict;
    }

  private:
    static vys::DoorOptions doorOptions(const std::filesystem::path& dir) {
        vys::DoorOptions options;
        options.mask = dir / "door_mask.json";
        return options;
    }

    const demo::Scene& scene_;
    trelvo::TrtLogger logger_;
    vys::Detector detector_;
    trelvo::RtmwEngine pose_;
    vys::DoorRisk risk_;
    vys::BrightnessGate gate_{vys::BrightnessGateConfig{}};
    trelvo::BoxTracker tracker_;
    trelvo::PoseFusionTracker fusion_;
    cudaStream_t stream_ = nullptr;
};

// Collapses per-frame verdicts into runs and ignores isolatedRun. Example: clear, clear, watch
// gives {clear, 0-1} and {watch, 2-2}.
std::vector<VerdictRun> runsOf(const std::vector<FrameVerdict>& verdicts) {
    std::vector<VerdictRun> runs;
    for (int i = 0; i < static_cast<int>(verdicts.size()); ++i) {
        const FrameVerdict& v = verdicts[i];
        if (runs.empty() || runs.back().level != v.level || runs.back().decision != v.decision) {
            runs.push_back({v.level, v.decision, i, i});
        } else {
            runs.back().last = i;
        }
    }
    return runs;
}

// Full light at both ends, one contiguous stretch below half, and a fade on the way down whose
// middle frame is interpolated.
TEST(DemoSceneTest, LightGoesOutAndComesBackLinearly) {
    const demo::Scene scene({{960, 768}, false});
    ASSERT_EQ(scene.frameCount(), 200);
    std::vector<int> dark;
    for (int i = 0; i < scene.frameCount(); ++i) {
        if (scene.light(i) < 0.5) dark.push_back(i);
    }
    ASSERT_FALSE(dark.empty());
    // One dark stretch, long enough for the gate to enter low light.
    EXPECT_EQ(dark.back() - dark.front() + 1, static_cast<int>(dark.size()));
    EXPECT_GE(static_cast<int>(dark.size()), vys::BrightnessGateConfig{}.enterFrames + 5);
    EXPECT_EQ(scene.light(0), 1.0);
    EXPECT_EQ(scene.light(scene.frameCount() - 1), 1.0);
    // The light fades over two frames: the middle one halfway.
    const int fade = dark.front() - 1;
    EXPECT_DOUBLE_EQ(scene.light(fade), (scene.light(fade - 1) + scene.light(fade + 1)) / 2);
}

// Runs every frame of the short scene through SceneRunner with test-built engines and a door mask.
// It prints the runs for diagnosis, then checks that the scripted verdicts appear as runs in
// order.
TEST(DemoSceneTest, ShortSceneShowsEveryVerdictInItsOrder) {
    testing_support::TempDir dir;
    const demo::Scene scene({{800, 640}, true});
    demo::writeEngines(dir.path());
    demo::writeDoorMask(scene, dir.path() / "door_mask.json", "scene.avi");
    SceneRunner runner(scene, dir.path());
    std::vector<FrameVerdict> verdicts;
    for (int i = 0; i < scene.frameCount(); ++i) verdicts.push_back(runner.process(i));
    const std::vector<VerdictRun> runs = runsOf(verdicts);
    for (const VerdictRun& r : runs)
        std::cout << r.level << " " << r.decision << " " << r.first << "-" << r.last << "\n";

    // The gate's start-up vote withholds the first frames.
    ASSERT_FALSE(runs.empty());
    EXPECT_EQ(runs.front().decision, "BRIGHTNESS_GATE");
    // Frames 0 through startupFrames - 2 are withheld, so the first scored verdict comes on frame
    // startupFrames - 1.
    EXPECT_EQ(runs.front().last, vys::BrightnessGateConfig{}.startupFrames - 2);

    // Clear, watch, warning, danger, clear again, then the low-light gate, each for a
    // few frames at least where the hand holds still.
    const std::vector<std::pair<std::string, int>> expected{{"clear", 3},  {"watch", 3}, {"warning", 3},
                                                            {"danger", 3}, {"clear", 3}, {"unavailable", 3}};
    std::size_t next = 0;
    int lowLight = -1;
    for (const VerdictRun& r : runs) {
        // Matching works as a subsequence. The start-up run is skipped, and runs that don't match
        // the next expected verdict, such as one-frame transitions, are passed over rather than
        // failing the test.
        if (r.first == 0 || next == expected.size()) continue;
        const bool gateRun = r.decision == "BRIGHTNESS_GATE";
        if (r.level == expected[next].first && r.last - r.first + 1 >= expected[next].second &&
            (r.level != "unavailable" || gateRun)) {
            if (gateRun) lowLight = r.first;
            ++next;
        }
    }
    // std::min keeps the index in range once every expected verdict has matched.
    EXPECT_EQ(next, expected.size()) << "verdict sequence stopped before "
                                     << expected[std::min(next, expected.size() - 1)].first;

    // Low light starts on the gate's 15th dark frame in a row.
    int firstDark = 0;
    while (firstDark < scene.frameCount() && scene.light(firstDark) >= 0.5) ++firstDark;
    // Example: if the first dark frame were 100 and enterFrames 15, the gated run must begin at
    // frame 114.
    EXPECT_EQ(lowLight, firstDark + vys::BrightnessGateConfig{}.enterFrames - 1);

    // The bystander made the reaching person's pose be estimated again without it.
    EXPECT_GE(std::count_if(verdicts.begin(), verdicts.end(), [](const FrameVerdict& v) { return v.isolatedRun; }), 10);
}

}  // namespace
