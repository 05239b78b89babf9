#include "config.hpp"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>

#include "temp_dir.hpp"

namespace {

using nlohmann::ordered_json;
using testing_support::TempDir;

ordered_json minimalConfig() {
    return ordered_json::parse(R"({
      "camera": {"device": "/dev/video0", "width": 1280, "height": 720, "fps": 25, "buffers": 6, "timeout_ms": 500},
      "inference": {"engine_directory": "models", "max_people": 2, "detector_confidence": 0.4, "queue_capacity": 3},
      "door": {"mask": "masks/door.json", "warning_relative": 0.25, "release_relative": 0.5, "calibration_verified": true}
    })");
}

// Loads `text` written as <tmp>/config/camera.json.
vys::PipelineConfig loadText(const TempDir& dir, const std::string& text) {
    return vys::loadConfig(dir.write("config/camera.json", text));
}

std::string messageOf(const TempDir& dir, const std::string& text) {
    try {
        loadText(dir, text);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

TEST(LoadConfig, MinimalFileKeepsGateAndCanDefaults) {
    TempDir dir;
    const auto config = loadText(dir, minimalConfig().dump());
    EXPECT_EQ(config.camera.device, "/dev/video0");
    EXPECT_EQ(config.camera.width, 1280);
    EXPECT_EQ(config.camera.height, 720);
    EXPECT_EQ(config.camera.fps, 25);
    EXPECT_EQ(config.camera.buffers, 6);
    EXPECT_EQ(config.camera.timeoutMs, 500);
    EXPECT_EQ(config.maxPeople, 2);
    EXPECT_DOUBLE_EQ(config.detectorConfidence, 0.4);
    EXPECT_EQ(config.queueCapacity, 3u);
    EXPECT_DOUBLE_EQ(config.warningRelative, 0.25);
    EXPECT_DOUBLE_EQ(config.releaseRelative, 0.5);
    EXPECT_TRUE(config.calibrationVerified);

    const vys::BrightnessGateConfig gate;
    EXPECT_EQ(config.brightnessGate.roi, gate.roi);
    EXPECT_TRUE(config.brightnessGate.enabled);
    EXPECT_EQ(config.brightnessGate.startupFrames, 5);
    EXPECT_TRUE(config.can.enabled);
    EXPECT_EQ(config.can.deviceIndex, 0);
    EXPECT_EQ(config.can.timeoutMs, 1000);
    EXPECT_TRUE(config.can.termination);
    EXPECT_TRUE(config.recordSession.empty());
    EXPECT_FALSE(config.output.saveOriginal);
}

TEST(LoadConfig, InstalledDefaultConfigurationMatchesTheRecordDefaults) {
    const auto config = vys::loadConfig(PORTVANE_SOURCE_DIR "/config/camera.json");
    const vys::PipelineConfig defaults;
    EXPECT_EQ(config.camera.device, defaults.camera.device);
    EXPECT_EQ(config.camera.width, defaults.camera.width);
    EXPECT_EQ(config.camera.height, defaults.camera.height);
    EXPECT_EQ(config.camera.fps, defaults.camera.fps);
    EXPECT_EQ(config.camera.buffers, defaults.camera.buffers);
    EXPECT_EQ(config.camera.timeoutMs, defaults.camera.timeoutMs);
    EXPECT_EQ(config.maxPeople, defaults.maxPeople);
    EXPECT_EQ(config.detectorConfidence, defaults.detectorConfidence);
    EXPECT_EQ(config.queueCapacity, defaults.queueCapacity);
    EXPECT_EQ(config.warningRelative, defaults.warningRelative);
    EXPECT_EQ(config.releaseRelative, defaults.releaseRelative);
    EXPECT_EQ(config.calibrationVerified, defaults.calibrationVerified);
    const auto& gate = config.brightnessGate;
    const auto& expected = defaults.brightnessGate;
    EXPECT_EQ(gate.enabled, expected.enabled);
    EXPECT_EQ(gate.roi, expected.roi);
    EXPECT_EQ(gate.darkPixelLuma, expected.darkPixelLuma);
    EXPECT_EQ(gate.enterMedianLuma, expected.enterMedianLuma);
    EXPECT_EQ(gate.enterDarkRatio, expected.enterDarkRatio);
    EXPECT_EQ(gate.enterDarkTileRatio, expected.enterDarkTileRatio);
    EXPECT_EQ(gate.exitMedianLuma, expected.exitMedianLuma);
    EXPECT_EQ(gate.exitDarkRatio, expected.exitDarkRatio);
    EXPECT_EQ(gate.exitDarkTileRatio, expected.exitDarkTileRatio);
    EXPECT_EQ(gate.startupFrames, expected.startupFrames);
    EXPECT_EQ(gate.enterFrames, expected.enterFrames);
    EXPECT_EQ(gate.exitFrames, expected.exitFrames);
    EXPECT_EQ(config.can.enabled, defaults.can.enabled);
    EXPECT_EQ(config.can.deviceIndex, defaults.can.deviceIndex);
    EXPECT_EQ(config.can.timeoutMs, defaults.can.timeoutMs);
    EXPECT_EQ(config.can.termination, defaults.can.termination);
}

TEST(LoadConfig, PathsResolveAgainstTheConfigurationDirectory) {
    TempDir dir;
    auto json = minimalConfig();
    json["inference"]["engine_directory"] = "/opt/engines/../engines";
    const auto config = loadText(dir, json.dump());
    EXPECT_EQ(config.doorMask, dir.path() / "config" / "masks/door.json");
    EXPECT_EQ(config.engineDirectory, std::filesystem::path("/opt/engines/../engines"));
}

TEST(LoadConfig, RelativeConfigurationPathResolvesFromTheWorkingDirectory) {
    TempDir dir;
    dir.write("x/config/camera.json", minimalConfig().dump());
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path() / "x");
    const auto config = vys::loadConfig("config/camera.json");
    std::filesystem::current_path(previous);
    EXPECT_EQ(config.doorMask, dir.path() / "x/config/masks/door.json");
    EXPECT_TRUE(config.engineDirectory.is_absolute());
}

TEST(LoadConfig, OptionalSections) {
    struct Case {
        const char* name;
        const char* patch;  // merged into the minimal configuration
        bool canEnabled;
        int canIndex;
        int canTimeout;
        bool termination;
        double roiLeft;
        int enterFrames;
    };
    const Case cases[] = {
        {"empty can", R"({"can": {}})", true, 0, 1000, true, 0.02, 15},
        {"can off only", R"({"can": {"enabled": false}})", false, 0, 1000, true, 0.02, 15},
        {"all can keys", R"({"can": {"enabled": true, "device_index": 2, "timeout_ms": 50, "termination": false}})",
         true, 2, 50, false, 0.02, 15},
        {"gate roi and frames", R"({"brightness_gate": {"roi": [0.1, 0.2, 0.3, 0.4], "enter_frames": 3}})", true, 0,
         1000, true, 0.1, 3},
        {"gate without roi", R"({"brightness_gate": {"enabled": false}})", true, 0, 1000, true, 0.02, 15},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto json = minimalConfig();
        json.update(ordered_json::parse(c.patch));
        const auto config = loadText(dir, json.dump());
        EXPECT_EQ(config.can.enabled, c.canEnabled);
        EXPECT_EQ(config.can.deviceIndex, c.canIndex);
        EXPECT_EQ(config.can.timeoutMs, c.canTimeout);
        EXPECT_EQ(config.can.termination, c.termination);
        EXPECT_DOUBLE_EQ(config.brightnessGate.roi[0], c.roiLeft);
        EXPECT_EQ(config.brightnessGate.enterFrames, c.enterFrames);
    }
}

TEST(LoadConfig, EveryBrightnessGateKeyFillsItsOwnField) {
    TempDir dir;
    auto json = minimalConfig();
    json["brightness_gate"] = ordered_json::parse(R"({
      "enabled": false, "roi": [0.1, 0.2, 0.7, 0.9], "dark_pixel_luma": 1.5, "enter_median_luma": 2.5,
      "enter_dark_ratio": 3.5, "enter_dark_tile_ratio": 4.5, "exit_median_luma": 5.5, "exit_dark_ratio": 6.5,
      "exit_dark_tile_ratio": 7.5, "startup_frames": 8, "enter_frames": 9, "exit_frames": 10
    })");
    const auto gate = loadText(dir, json.dump()).brightnessGate;
    EXPECT_FALSE(gate.enabled);
    EXPECT_EQ(gate.roi, (std::array<double, 4>{0.1, 0.2, 0.7, 0.9}));
    EXPECT_EQ(gate.darkPixelLuma, 1.5);
    EXPECT_EQ(gate.enterMedianLuma, 2.5);
    EXPECT_EQ(gate.enterDarkRatio, 3.5);
    EXPECT_EQ(gate.enterDarkTileRatio, 4.5);
    EXPECT_EQ(gate.exitMedianLuma, 5.5);
    EXPECT_EQ(gate.exitDarkRatio, 6.5);
    EXPECT_EQ(gate.exitDarkTileRatio, 7.5);
    EXPECT_EQ(gate.startupFrames, 8);
    EXPECT_EQ(gate.enterFrames, 9);
    EXPECT_EQ(gate.exitFrames, 10);
}

TEST(LoadConfig, NumbersUseTheLibrarysTypedAccess) {
    TempDir dir;
    auto json = minimalConfig();
    json["camera"]["width"] = 1280.9;
    json["camera"]["height"] = -7.9;
    json["inference"]["queue_capacity"] = -1;
    const auto config = loadText(dir, json.dump());
    EXPECT_EQ(config.camera.width, 1280);
    EXPECT_EQ(config.camera.height, -7);
    EXPECT_EQ(config.queueCapacity, std::numeric_limits<std::size_t>::max());
}

TEST(LoadConfig, ErrorsAndTheirOrder) {
    struct Case {
        const char* name;
        std::function<void(ordered_json&)> edit;
        std::string message;
    };
    const Case cases[] = {
        {"camera before inference",
         [](ordered_json& j) {
             j.erase("camera");
             j.erase("inference");
         },
         "[json.exception.out_of_range.403] key 'camera' not found"},
        {"width before fps",
         [](ordered_json& j) {
             j["camera"].erase("fps");
             j["camera"].erase("width");
         },
         "[json.exception.out_of_range.403] key 'width' not found"},
        {"inference keys before door keys",
         [](ordered_json& j) {
             j["door"].erase("mask");
             j["inference"].erase("queue_capacity");
         },
         "[json.exception.out_of_range.403] key 'queue_capacity' not found"},
        {"boolean as number", [](ordered_json& j) { j["door"]["calibration_verified"] = 1; },
         "[json.exception.type_error.302] type must be boolean, but is number"},
        {"device as number", [](ordered_json& j) { j["camera"]["device"] = 5; },
         "[json.exception.type_error.302] type must be string, but is number"},
        {"camera not an object", [](ordered_json& j) { j["camera"] = ordered_json::array(); },
         "[json.exception.type_error.304] cannot use at() with array"},
        {"top level not an object", [](ordered_json& j) { j = ordered_json::array({1}); },
         "[json.exception.type_error.304] cannot use at() with array"},
        {"roi of three",
         [](ordered_json& j) {
             j["brightness_gate"]["roi"] = {0.1, 0.2, 0.3};
         },
         "brightness_gate.roi must contain four normalized coordinates"},
        {"roi as string", [](ordered_json& j) { j["brightness_gate"]["roi"] = "0,0,1,1"; },
         "brightness_gate.roi must contain four normalized coordinates"},
        {"roi element not a number",
         [](ordered_json& j) {
             j["brightness_gate"]["roi"] = {0.1, "x", 0.3, 0.4};
         },
         "[json.exception.type_error.302] type must be number, but is string"},
        {"gate not an object", [](ordered_json& j) { j["brightness_gate"] = 3; },
         "[json.exception.type_error.304] cannot use at() with number"},
        {"can not an object", [](ordered_json& j) { j["can"] = "on"; },
         "[json.exception.type_error.304] cannot use at() with string"},
        {"can enabled as string", [](ordered_json& j) { j["can"]["enabled"] = "yes"; },
         "[json.exception.type_error.302] type must be boolean, but is string"},
        {"required sections before the gate",
         [](ordered_json& j) {
             j["brightness_gate"] = 3;
             j["door"].erase("calibration_verified");
         },
         "[json.exception.out_of_range.403] key 'calibration_verified' not found"},
        {"gate before can",
         [](ordered_json& j) {
             j["can"] = "on";
             j["brightness_gate"]["exit_frames"] = "x";
         },
         "[json.exception.type_error.302] type must be number, but is string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto json = minimalConfig();
        c.edit(json);
        EXPECT_EQ(messageOf(dir, json.dump()), c.message);
    }
}

TEST(LoadConfig, UnreadableOrInvalidFiles) {
    TempDir dir;
    const auto missing = dir.path() / "nope.json";
    EXPECT_EQ(messageOf(dir, "{}").substr(0, 23), "[json.exception.out_of_");
    try {
        vys::loadConfig(missing);
        FAIL() << "missing file loaded";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot read configuration: " + missing.string());
    }
    EXPECT_THROW(loadText(dir, "{\"camera\": }"), nlohmann::ordered_json::parse_error);
    EXPECT_THROW(loadText(dir, minimalConfig().dump() + " {}"), nlohmann::ordered_json::parse_error);
    EXPECT_THROW(loadText(dir, "// comment\n" + minimalConfig().dump()), nlohmann::ordered_json::parse_error);
    EXPECT_EQ(messageOf(dir, R"({"camera": )" + std::string(100000, '[') + std::string(100000, ']') + "}"),
              "JSON nested deeper than 256 levels: " + (dir.path() / "config/camera.json").string());
}

}  // namespace
