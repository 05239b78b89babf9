// An installation of portvane for tests that run the real program: a copy of
// the program (it finds its configuration and output directory from its own
// location) beside the build's libraries, small engines, a door mask, the
// default configuration file, a camera video, and the environment that puts
// the simulated camera and adapter under the program.
#pragma once

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <string>
#include <vector>

#include "sillpen_harness.hpp"
#include "temp_dir.hpp"
#include "test_engines.hpp"

namespace testing_support {

constexpr int kPortvaneWidth = 64;
constexpr int kPortvaneHeight = 48;

// Where a red "person" stands in each frame of the camera video (0: nobody).
// The door is the right edge of the picture (x 50..63).
inline std::vector<int> walkToDoorAndBack() {
    std::vector<int> spots;
    for (int x : {12, 28, 40, 48, 40, 28, 12}) spots.insert(spots.end(), 15, x);
    return spots;
}

class PortvaneInstall {
  public:
    explicit PortvaneInstall(const std::vector<int>& spots = walkToDoorAndBack()) {
        std::filesystem::create_directories(temp_.path() / "bin");
        std::filesystem::copy_file(PORTVANE_BINARY_DIR "/bin/portvane", binary());
        std::filesystem::create_directory_symlink(PORTVANE_BINARY_DIR "/lib", temp_.path() / "lib");
        std::filesystem::create_directories(temp_.path() / "models");
        redSpotModel(32).save(temp_.path() / "models/yolo11s.engine");
        blindPoseModel().save(temp_.path() / "models/rtmw_l_384.engine");
        temp_.write("masks/door_mask.json", R"({"shapes": [{"label": "door", "shape_type": "rectangle",
            "points": [[50, 0], [63, 47]]}], "imageWidth": 64, "imageHeight": 48})");
        writeVideo(spots);
        config_ = temp_.write("config/camera.json", R"({
  "camera": {"device": "/dev/video5", "width": 64, "height": 48, "fps": 30, "buffers": 4, "timeout_ms": 2000},
  "inference": {"engine_directory": "../models", "max_people": 3, "detector_confidence": 0.5, "queue_capacity": 2},
  "door": {"mask": "../masks/door_mask.json", "warning_relative": 0.3, "release_relative": 0.45,
           "calibration_verified": false},
  "brightness_gate": {"startup_frames": 1, "enter_frames": 1, "exit_frames": 1},
  "can": {"enabled": true, "device_index": 0, "timeout_ms": 1000, "termination": true}
})");
    }

    const std::filesystem::path& path() const { return temp_.path(); }
    const std::filesystem::path& config() const { return config_; }
    std::filesystem::path binary() const { return temp_.path() / "bin/portvane"; }
    std::filesystem::path output() const { return temp_.path() / "output"; }
    std::filesystem::path video() const { return temp_.path() / "camera.avi"; }

    // The simulated camera serves the video; TBSIM_* settings (adapters, script,
    // transmit log) go to the simulated adapter; no display unless given.
    EnvironmentChanges environment(const EnvironmentChanges& extra = {}) const {
        EnvironmentChanges env{{"LD_PRELOAD", PORTVANE_V4L2SIM_PRELOAD},
                               {"LD_LIBRARY_PATH", PORTVANE_BINARY_DIR "/sim/usb"},
                               {"V4L2SIM_SOURCE", video().string()},
                               {"V4L2SIM_SCENARIO", std::nullopt},
                               {"DISPLAY", std::nullopt},
                               {"WAYLAND_DISPLAY", std::nullopt},
                               {"TBSIM_ADAPTERS", std::nullopt},
                               {"TBSIM_SCRIPT", std::nullopt},
                               {"TBSIM_TX_LOG", std::nullopt},
                               {"NOTIFY_SOCKET", std::nullopt},
                               {"WATCHDOG_USEC", std::nullopt},
                               {"WATCHDOG_PID", std::nullopt},
                               // only read by sanitizer builds
                               {"LSAN_OPTIONS", "suppressions=" PORTVANE_SOURCE_DIR "/tests/lsan.supp"}};
        for (const auto& [name, value] : extra) env[name] = value;
        return env;
    }

    // The installed program with `arguments`.
    std::vector<std::string> command(const std::vector<std::string>& arguments) const {
        std::vector<std::string> argv{binary().string()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return argv;
    }

  private:
    void writeVideo(const std::vector<int>& spots) const {
        cv::VideoWriter writer(video().string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 30,
                               {kPortvaneWidth, kPortvaneHeight});
        for (int x : spots) {
            cv::Mat frame(kPortvaneHeight, kPortvaneWidth, CV_8UC3, cv::Scalar(110, 110, 110));
            if (x > 0) {
                // A brighter core on one 2 x 2 block gives the test detector a single
                // strongest cell; a flat spot would leave its box to the codec's noise.
                cv::rectangle(frame, cv::Rect(x - 3, 21, 6, 6), cv::Scalar(0, 0, 170), cv::FILLED);
                cv::rectangle(frame, cv::Rect(x, 22, 2, 2), cv::Scalar(0, 0, 255), cv::FILLED);
            }
            writer.write(frame);
        }
    }

    TempDir temp_;
    std::filesystem::path config_;
};

}  // namespace testing_support
