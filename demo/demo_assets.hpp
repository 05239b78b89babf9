// Everything the demo run needs besides the programs: engines, scene video, door mask,
// configuration and the CAN script of door positions.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "demo_scene.hpp"

namespace demo {

struct AssetOptions {
    std::filesystem::path directory;
    SceneOptions scene;
};

// Parses "OUTDIR [--short] [--width W --height H]"; throws std::invalid_argument with a
// usage message on anything else.
AssetOptions parseAssetArguments(const std::vector<std::string>& arguments);

// The scene as a losslessly compressed video the simulated camera loops.
void writeSceneVideo(const Scene& scene, const std::filesystem::path& path);

// The door polygon in the door mask tool's format, with its reference image beside it.
void writeDoorMask(const Scene& scene, const std::filesystem::path& path, const std::string& sourceVideo);

// A configuration for the demo camera, the generated engines and door mask.
void writeConfiguration(const Scene& scene, const std::filesystem::path& path);

// One door position frame (0x391 on channel 0) every 100 ms of the scene.
void writeCanScript(const Scene& scene, const std::filesystem::path& path);

// Writes all of the above into options.directory.
void writeAssets(const AssetOptions& options);

}  // namespace demo
