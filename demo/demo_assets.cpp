#include "demo_assets.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>
#include <stdexcept>

#include "demo_models.hpp"
#include "door_mask_annotator.hpp"

namespace demo {
namespace {

namespace fs = std::filesystem;

constexpr const char* kUsage = "Usage: demo_assets OUTDIR [--short] [--width W --height H]";
constexpr int kMinimumHeight = 600;  // a smaller bystander loses its hand keypoints

int sizeArgument(const std::vector<std::string>& arguments, std::size_t& i) {
    if (i + 1 >= arguments.size()) throw std::invalid_argument(kUsage);
    const std::string& text = arguments[++i];
    std::size_t used = 0;
    int value = 0;
    try {
        value = std::stoi(text, &used);
    } catch (const std::exception&) {
        throw std::invalid_argument(kUsage);
    }
    if (used != text.size()) throw std::invalid_argument(kUsage);
    return value;
}

void writeText(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) throw std::runtime_error("Cannot write " + path.string());
}

}  // namespace

AssetOptions parseAssetArguments(const std::vector<std::string>& arguments) {
    AssetOptions options;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& a = arguments[i];
        if (a == "--short") {
            options.scene.shortScene = true;
        } else if (a == "--width") {
            options.scene.size.width = sizeArgument(arguments, i);
        } else if (a == "--height") {
            options.scene.size.height = sizeArgument(arguments, i);
        } else if (a.empty() || a[0] == '-' || !options.directory.empty()) {
            throw std::invalid_argument(kUsage);
        } else {
            options.directory = a;
        }
    }
    const cv::Size size = options.scene.size;
    if (options.directory.empty()) throw std::invalid_argument(kUsage);
    // The camera delivers 4:2:2 pairs, so the width is even.
    if (size.width % 2 != 0 || size.width < size.height || size.width > 8192 || size.height < kMinimumHeight) {
        throw std::invalid_argument("Scene size must be an even width of at least the height, height at least " +
                                    std::to_string(kMinimumHeight));
    }
    return options;
}

void writeSceneVideo(const Scene& scene, const fs::path& path) {
    // FFV1 keeps every colour exact, so the simulated camera sees the rendered pixels.
    cv::VideoWriter writer(path.string(), cv::CAP_FFMPEG, cv::VideoWriter::fourcc('F', 'F', 'V', '1'), Scene::kFps,
                           scene.size());
    if (!writer.isOpened()) throw std::runtime_error("Cannot write scene video: " + path.string());
    for (int frame = 0; frame < scene.frameCount(); ++frame) writer.write(scene.render(frame));
}

void writeDoorMask(const Scene& scene, const fs::path& path, const std::string& sourceVideo) {
    // The door mask tool's own writer, so the demo's file is exactly what an operator would save.
    vys::EditorState state = vys::makeEditorState(scene.render(0));
    state.points = scene.doorPolygon();
    vys::DoorMaskAnnotationOptions options;
    options.outputPath = path;
    options.referencePath = path.parent_path() / "door_reference.jpg";
    options.force = true;
    options.sourceVideo = sourceVideo;
    options.sourceFrameIndex = 0;
    vys::writeFiles(state, options);
}

void writeConfiguration(const Scene& scene, const fs::path& path) {
    nlohmann::ordered_json config;
    config["camera"] = {{"device", "/dev/video5"},
                        {"width", scene.size().width},
                        {"height", scene.size().height},
                        {"fps", static_cast<int>(Scene::kFps)},
                        {"buffers", 4},
                        {"timeout_ms", 2000}};
    config["inference"] = {
        {"engine_directory", "."}, {"max_people", 3}, {"detector_confidence", 0.3}, {"queue_capacity", 2}};
    config["door"] = {{"mask", "door_mask.json"},
                      {"warning_relative", 0.3},
                      {"release_relative", 0.45},
                      {"calibration_verified", false}};
    config["brightness_gate"] = {{"enabled", true},
                                 {"roi", {0.02, 0.05, 0.88, 0.98}},
                                 {"dark_pixel_luma", 40.0},
                                 {"enter_median_luma", 18.0},
                                 {"enter_dark_ratio", 0.85},
                                 {"enter_dark_tile_ratio", 0.75},
                                 {"exit_median_luma", 24.0},
                                 {"exit_dark_ratio", 0.8},
                                 {"exit_dark_tile_ratio", 0.7},
                                 {"startup_frames", 5},
                                 {"enter_frames", 15},
                                 {"exit_frames", 15}};
    config["can"] = {{"enabled", true}, {"device_index", 0}, {"timeout_ms", 1000}, {"termination", true}};
    writeText(path, config.dump(2) + "\n");
}

void writeCanScript(const Scene& scene, const fs::path& path) {
    std::string text;
    const int step = 100;
    const int end = static_cast<int>(scene.frameCount() * 1000 / Scene::kFps);
    // The camera waits for the pipeline, so a slow machine takes longer than the
    // scene: the door then stays where the scene left it, for up to ten minutes.
    const int hold = std::max(end, 600000);
    for (int ms = 0; ms < hold; ms += step) {
        // Bytes 0..3: the door positions, 0 closed .. 255 open; all four sensors agree.
        const int position = scene.doorPosition(std::min(ms, end - step));
        char line[64];
        std::snprintf(line, sizeof line, "at %d inject 0 0x391 %02X%02X%02X%02X\n", ms, position, position, position,
                      position);
        text += line;
    }
    writeText(path, text);
}

void writeAssets(const AssetOptions& options) {
    fs::create_directories(options.directory);
    const Scene scene(options.scene);
    writeEngines(options.directory);
    writeSceneVideo(scene, options.directory / "scene.avi");
    writeDoorMask(scene, options.directory / "door_mask.json", "scene.avi");
    writeConfiguration(scene, options.directory / "camera.json");
    writeCanScript(scene, options.directory / "can_script.txt");
}

}  // namespace demo
