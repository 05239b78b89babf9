#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "brightness_gate.hpp"
#include "camera.hpp"
#include "can_types.hpp"
#include "config.hpp"
#include "door_risk.hpp"
#include "pose_types.hpp"

namespace vys {

// 133 COCO-WholeBody keypoints as x, y, score.
using KeypointSet = std::array<std::array<double, 3>, trelvo::kKeypointCount>;

// Fusion flags of one arm of a person.
struct PersonSide {
    std::string hand_state;
    std::string hand_source;
    bool consensus = false;
    bool distance_eligible = false;
    bool alarm_eligible = false;
};

// One fused person of a frame. Keypoints are the fusion result's floats widened,
// never rounded.
struct PersonResult {
    std::int32_t trackId = 0;
    double confidence = 0;
    double x1 = 0;
    double y1 = 0;
    double x2 = 0;
    double y2 = 0;
    KeypointSet keypoints{};            // temporal-selected pose
    KeypointSet smoothedKeypoints{};    // temporal (smoothed) pose
    KeypointSet temporalKeypoints{};    // v2 pose: tracked hands, constrained elbows
    std::array<PersonSide, 2> sides{};  // left, right
};

// Everything known about one processed frame. Built on the inference thread and
// immutable once published; image and door mask are shared, never copied.
struct FrameResult {
    std::int32_t frameIndex = 0;
    std::vector<std::int32_t> trackIds;        // one per tracked box, detection order
    std::vector<std::array<double, 4>> boxes;  // x1, y1, x2, y2
    RiskResult risk;
    CanSnapshot can;
    CaptureMetadata capture;
    double detectorMs = 0;
    double poseMs = 0;
    double fusionRiskMs = 0;
    double captureToResultMs = 0;
    std::vector<PersonResult> persons;  // same order as trackIds
    std::vector<HandRegion> hands;
    std::shared_ptr<const BgrImage> image;
    std::shared_ptr<const BinaryMask> doorMask;
    bool calibrationVerified = false;
    BrightnessStatus brightness;
};

// The value of a key that may be missing or null; a present value of another
// type throws the JSON library's type error.
template <typename T>
std::optional<T> optionalField(const nlohmann::ordered_json& object, const std::string& key) {
    static_assert(std::is_same_v<T, std::string> || std::is_same_v<T, std::int32_t> || std::is_same_v<T, double>,
                  "optional fields are strings, int32 or double");
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return std::nullopt;
    return found->template get<T>();
}

// Frame index, track ids, boxes, capture metadata and the typed verdict of one
// frame; the inference loop attaches the rest. Throws the JSON library's
// exceptions for a missing required key or a wrongly typed value.
FrameResult makeFrameResult(const nlohmann::ordered_json& record, const nlohmann::ordered_json& verdict,
                            const CaptureMetadata& capture);

// Counters of a pipeline run.
struct PipelineStats {
    std::uint64_t capturedFrames = 0;
    std::uint64_t resultFrames = 0;
    std::uint64_t skippedDriverFrames = 0;
    std::uint64_t discardedErrorFrames = 0;
    double meanCaptureToResultMs = 0;  // 0 before the first result
};

// The whole per-frame processing of portvane on three threads (capture,
// detector, inference) joined by two bounded queues. Live from the camera, or
// replaying a recorded session to its end. The first error of any thread stops
// everything and comes back from join().
class CameraPipeline {
  public:
    // Validates the configuration; starts nothing and opens no device.
    explicit CameraPipeline(PipelineConfig config);
    ~CameraPipeline();
    CameraPipeline(const CameraPipeline&) = delete;
    CameraPipeline& operator=(const CameraPipeline&) = delete;

    // Loads engines and the door mask, warms up, opens the camera and starts
    // the threads. Once only.
    void start();
    // Stops asynchronously; any thread, any time, any number of times.
    void requestStop();
    // Waits for every thread and rethrows the first error.
    void join();

    bool running() const;
    std::shared_ptr<const FrameResult> latest() const;
    PipelineStats stats() const;
    // The link's state live; in replay the newest result's recorded state.
    CanSnapshot canStatus() const;
    // Sends one frame on the CAN link; refused in replay.
    bool sendCan(const CanFrame& frame);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

namespace detail {

// True when some other box has less than half the area of box i, so person i
// gets a second pose run with those bystanders painted out.
bool needsIsolatedRun(const std::vector<trelvo::Box>& boxes, std::size_t i);

// Appends one person per fused pose and one hand region per global hand.
// Internal to the pipeline; declared here for its tests.
void attachPoses(FrameResult& result, const trelvo::PoseFrameResult& fusion);

}  // namespace detail

}  // namespace vys
