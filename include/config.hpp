#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace vys {

struct CameraConfig {
    std::string device = "/dev/video5";
    std::int32_t width = 1920;
    std::int32_t height = 1536;
    std::int32_t fps = 30;
    std::int32_t buffers = 4;
    std::int32_t timeoutMs = 2000;
};

struct CanConfig {
    bool enabled = true;
    std::int32_t deviceIndex = 0;
    std::int32_t timeoutMs = 1000;
    bool termination = true;
};

// Each CAN setting with its JSON key, for the configuration reader and the session's record.
template <typename Can, typename Visit>
void forEachCanSetting(Can& can, Visit&& visit) {
    visit("enabled", can.enabled);
    visit("device_index", can.deviceIndex);
    visit("timeout_ms", can.timeoutMs);
    visit("termination", can.termination);
}

struct OutputOptions {
    bool saveOriginal = false;
    bool saveAnnotated = false;
    bool saveResults = false;
    std::filesystem::path directory;
};

struct BrightnessGateConfig {
    bool enabled = true;
    // left, top, right, bottom as fractions of the frame width and height
    std::array<double, 4> roi{0.02, 0.05, 0.88, 0.98};
    double darkPixelLuma = 40.0;
    double enterMedianLuma = 18.0;
    double enterDarkRatio = 0.85;
    double enterDarkTileRatio = 0.75;
    double exitMedianLuma = 24.0;
    double exitDarkRatio = 0.8;
    double exitDarkTileRatio = 0.7;
    std::int32_t startupFrames = 5;
    std::int32_t enterFrames = 15;
    std::int32_t exitFrames = 15;
};

// Each gate setting with its JSON key, in the configuration file's order: the one list the
// configuration reader and the session's writer and reader go through.
template <typename Gate, typename Visit>
void forEachBrightnessGateSetting(Gate& gate, Visit&& visit) {
    visit("enabled", gate.enabled);
    visit("roi", gate.roi);
    visit("dark_pixel_luma", gate.darkPixelLuma);
    visit("enter_median_luma", gate.enterMedianLuma);
    visit("enter_dark_ratio", gate.enterDarkRatio);
    visit("enter_dark_tile_ratio", gate.enterDarkTileRatio);
    visit("exit_median_luma", gate.exitMedianLuma);
    visit("exit_dark_ratio", gate.exitDarkRatio);
    visit("exit_dark_tile_ratio", gate.exitDarkTileRatio);
    visit("startup_frames", gate.startupFrames);
    visit("enter_frames", gate.enterFrames);
    visit("exit_frames", gate.exitFrames);
}

// sillpen compiles this reader with VYS_DOOR_MASK_TOOL: its record has no
// brightness gate and its reader never looks at that section.
struct PipelineConfig {
    CameraConfig camera;
    CanConfig can;
    OutputOptions output;
    std::filesystem::path recordSession;
    std::filesystem::path replaySession;
    std::filesystem::path engineDirectory;
    std::filesystem::path doorMask;
    double detectorConfidence = 0.3;
    std::int32_t maxPeople = 3;
    double warningRelative = 0.3;
    double releaseRelative = 0.45;
#ifndef VYS_DOOR_MASK_TOOL
    BrightnessGateConfig brightnessGate;
#endif
    std::size_t queueCapacity = 2;
    bool calibrationVerified = false;
};

// Reads the configuration file; relative paths inside it are taken relative to
// the file's directory. Throws std::runtime_error or the JSON library's errors.
PipelineConfig loadConfig(const std::filesystem::path& path);

}  // namespace vys
