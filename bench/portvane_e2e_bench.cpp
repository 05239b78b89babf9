// portvane end to end through the simulated camera and adapter: frames per
// second, capture-to-result latency, stage times from the saved result
// documents, and resident memory over the run.
//
//   portvane_e2e_bench --assets DIR [--seconds S] [--record] [--images]
//
// DIR holds a demo installation's camera.json (engines, door mask, camera
// size), scene.avi and can_script.txt, as demo_assets writes them.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "sillpen_harness.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Options {
    fs::path assets;
    int seconds = 60;
    bool record = false;
    bool images = false;
};

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--assets" && i + 1 < argc) {
            options.assets = argv[++i];
        } else if (arg == "--seconds" && i + 1 < argc) {
            options.seconds = std::stoi(argv[++i]);
        } else if (arg == "--record") {
            options.record = true;
        } else if (arg == "--images") {
            options.images = true;
        } else {
            throw std::invalid_argument("usage: portvane_e2e_bench --assets DIR [--seconds S] [--record] [--images]");
        }
    }
    if (options.assets.empty()) throw std::invalid_argument("--assets is required");
    return options;
}

long residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, std::size_t(p * double(values.size())))];
}

double mean(const std::vector<double>& values) {
    double sum = 0;
    for (double v : values) sum += v;
    return values.empty() ? 0 : sum / double(values.size());
}

}  // namespace

int main(int argc, char** argv) try {
    const Options options = parse(argc, argv);
    testing_support::TempDir install;
    fs::create_directories(install.path() / "bin");
    fs::copy_file(PORTVANE_BINARY_DIR "/bin/portvane", install.path() / "bin/portvane");
    fs::create_directory_symlink(PORTVANE_BINARY_DIR "/lib", install.path() / "lib");
    const fs::path assets = fs::absolute(options.assets);
    std::vector<std::string> argv2{(install.path() / "bin/portvane").string(), "--config",
                                   (assets / "camera.json").string(), "--no-visualize", "--save-results"};
    if (options.record) argv2.insert(argv2.end(), {"--record-session", (install.path() / "session").string()});
    if (options.images) argv2.insert(argv2.end(), {"--save-original", "--save-annotated"});
    const testing_support::EnvironmentChanges env{
        {"LD_PRELOAD", PORTVANE_V4L2SIM_PRELOAD},
        {"LD_LIBRARY_PATH", PORTVANE_BINARY_DIR "/sim/usb"},
        {"V4L2SIM_SOURCE", (assets / "scene.avi").string()},
        {"TBSIM_ADAPTERS", "1"},
        {"TBSIM_SCRIPT", (assets / "can_script.txt").string()},
        {"DISPLAY", std::nullopt},
        {"WAYLAND_DISPLAY", std::nullopt}};
    testing_support::ChildProcess child(argv2, env, install.path());
    const auto begin = Clock::now();
    long rssMinute = -1;
    while (child.running() && Clock::now() - begin < std::chrono::seconds(options.seconds)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (rssMinute < 0 && Clock::now() - begin >= std::chrono::seconds(60)) rssMinute = residentKiB(child.pid());
    }
    const long rssEnd = residentKiB(child.pid());
    const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
    kill(child.pid(), SIGTERM);
    const auto run = child.wait(std::chrono::seconds(300));
    if (run.exitCode != 0) throw std::runtime_error("portvane failed: " + run.err);

    std::vector<double> detector, pose, fusion, latency;
    for (const auto& entry : fs::directory_iterator(install.path() / "output/results")) {
        std::ifstream in(entry.path());
        const auto timing = nlohmann::json::parse(in).at("timing");
        detector.push_back(timing.at("detector_ms"));
        pose.push_back(timing.at("pose_ms"));
        fusion.push_back(timing.at("fusion_risk_ms"));
        latency.push_back(timing.at("capture_to_result_ms"));
    }
    std::printf("results %zu in %.1f s: %.2f frames/s%s%s\n", latency.size(), elapsed,
                double(latency.size()) / elapsed, options.record ? ", recording" : "",
                options.images ? ", original+annotated images" : "");
    std::printf("capture-to-result ms: p50 %.1f  p99 %.1f\n", percentile(latency, 0.5), percentile(latency, 0.99));
    std::printf("mean ms: gate+detector %.1f  pose %.1f  fusion+risk %.2f\n", mean(detector), mean(pose),
                mean(fusion));
    std::printf("resident KiB: after 60 s %ld, at the end %ld\n", rssMinute, rssEnd);
    return 0;
} catch (const std::exception& e) {
    std::cerr << e.what() << '\n';
    return 1;
}
