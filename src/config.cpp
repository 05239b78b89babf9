#include "config.hpp"

#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "json_input.hpp"

namespace vys {
namespace {

using Json = nlohmann::ordered_json;

std::filesystem::path resolvePath(const std::filesystem::path& configFile, const std::string& value) {
    const std::filesystem::path path(value);
    if (path.has_root_directory()) return std::filesystem::absolute(path);
    return std::filesystem::absolute(configFile.parent_path() / path);
}

// Reads `key` into `field` only when the object has it.
template <typename T>
void readOptional(const Json& section, const char* key, T& field) {
    if (section.contains(key)) field = section.at(key).get<T>();
}

// An optional section that is present but not an object gets the library's own
// type error, the same one a required section of the wrong type gets.
void requireObject(const Json& section) {
    if (!section.is_object()) (void)section.at("enabled");
}

void readCamera(const Json& root, CameraConfig& camera) {
    const Json& section = root.at("camera");
    camera.device = section.at("device").get<std::string>();
    camera.width = section.at("width").get<std::int32_t>();
    camera.height = section.at("height").get<std::int32_t>();
    camera.fps = section.at("fps").get<std::int32_t>();
    camera.buffers = section.at("buffers").get<std::int32_t>();
    camera.timeoutMs = section.at("timeout_ms").get<std::int32_t>();
}

#ifndef VYS_DOOR_MASK_TOOL
// The region is exactly four numbers, where the library would take an array of any length.
void readOptional(const Json& section, const char* key, std::array<double, 4>& roi) {
    if (!section.contains(key)) return;
    const Json& values = section.at(key);
    if (!values.is_array() || values.size() != 4)
        throw std::runtime_error("brightness_gate.roi must contain four normalized coordinates");
    for (std::size_t i = 0; i < 4; ++i) roi[i] = values.at(i).get<double>();
}

void readBrightnessGate(const Json& section, BrightnessGateConfig& gate) {
    requireObject(section);
    forEachBrightnessGateSetting(gate, [&](const char* key, auto& field) { readOptional(section, key, field); });
}
#endif

void readCan(const Json& section, CanConfig& can) {
    requireObject(section);
    forEachCanSetting(can, [&](const char* key, auto& field) { readOptional(section, key, field); });
}

}  // namespace

PipelineConfig loadConfig(const std::filesystem::path& path) {
    std::ifstream stream(path);
    if (!stream) throw std::runtime_error("Cannot read configuration: " + path.string());
    const Json root = parseJsonInput(stream, path);

    PipelineConfig config;
    readCamera(root, config.camera);

    const Json& inference = root.at("inference");
    config.engineDirectory = resolvePath(path, inference.at("engine_directory").get<std::string>());
    config.maxPeople = inference.at("max_people").get<std::int32_t>();
    config.detectorConfidence = inference.at("detector_confidence").get<double>();
    config.queueCapacity = inference.at("queue_capacity").get<std::size_t>();

    const Json& door = root.at("door");
    config.doorMask = resolvePath(path, door.at("mask").get<std::string>());
    config.warningRelative = door.at("warning_relative").get<double>();
    config.releaseRelative = door.at("release_relative").get<double>();
    config.calibrationVerified = door.at("calibration_verified").get<bool>();

#ifndef VYS_DOOR_MASK_TOOL
    if (root.contains("brightness_gate")) readBrightnessGate(root.at("brightness_gate"), config.brightnessGate);
#endif
    if (root.contains("can")) readCan(root.at("can"), config.can);
    return config;
}

}  // namespace vys
