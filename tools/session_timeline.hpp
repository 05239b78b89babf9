// The per-frame series of a recorded session (risk, brightness gate,
// detections, CAN door position, binary risk changes) and their timeline picture.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <vector>

namespace vys {

struct TimelineFrame {
    std::int32_t frameIndex = 0;
    std::string riskLevel;
    std::optional<double> riskScore;
    std::string gateState;
    bool visionEnabled = false;
    std::size_t detections = 0;
    // CH0 door position bytes; empty when nothing valid was received
    std::optional<std::array<std::int32_t, 4>> doorPosition;
    // The binary risk that goes out as 0x1F6 on this frame; empty when nothing is sent
    std::optional<bool> riskSent;
};

// One frame's series from its session record ("result" document); the frame
// index is left to the caller. Throws the JSON library's and the CAN record's errors.
TimelineFrame timelineFrame(const nlohmann::ordered_json& record);

// Marks the frames on which the CAN link would send the binary risk: the first
// frame whose vision verdict the brightness gate allows, then every change.
// Withheld frames queue nothing, so they never send.
void markRiskSends(std::vector<TimelineFrame>& frames);

// Reads every frame of a finalized session with the replay reader's checks
// (and its exceptions) and marks the risk sends.
std::vector<TimelineFrame> readTimeline(const std::filesystem::path& session);

// Draws the series over the frame index into a white picture of `size`.
cv::Mat drawTimeline(const std::vector<TimelineFrame>& frames, cv::Size size, const std::string& title);

}  // namespace vys
