// demo_assets: its command line and the files a demo run reads.
#include "demo_assets.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>
#include <regex>
#include <stdexcept>

#include "config.hpp"
#include "detector.hpp"
#include "door_risk.hpp"
#include "pose_engine.hpp"
#include "temp_dir.hpp"

namespace {

TEST(DemoAssetArgumentsTest, AcceptedCommandLines) {
    struct Case {
        std::vector<std::string> arguments;
        cv::Size size;
        bool shortScene;
    };
    const Case cases[] = {
        {{"out"}, {960, 768}, false},
        {{"out", "--short"}, {960, 768}, true},
        {{"--short", "out", "--width", "1280", "--height", "720"}, {1280, 720}, true},
        {{"out", "--height", "640", "--width", "800"}, {800, 640}, false},
        {{"out", "--width", "640", "--height", "640"}, {640, 640}, false},
        {{"out", "--width", "8192", "--height", "768"}, {8192, 768}, false},
    };
    for (const Case& c : cases) {
        const demo::AssetOptions options = demo::parseAssetArguments(c.arguments);
        EXPECT_EQ(options.directory, "out");
        EXPECT_EQ(options.scene.size, c.size);
        EXPECT_EQ(options.scene.shortScene, c.shortScene);
    }
}

// Every malformed line must throw std::invalid_argument: no directory at all, a second positional
// argument, an unknown flag, a flag with no value after it, or a value that is not wholly digits
// ("800px" fails as well as "wide").
TEST(DemoAssetArgumentsTest, RejectedCommandLines) {
    const std::vector<std::vector<std::string>> cases{
        {},
        {"--short"},
        {"out", "other"},
        {"out", "--long"},
        {"out", "--width"},
        {"out", "--width", "wide"},
        {"out", "--width", "800px"},
        {"out", "--width", "801", "--height", "640"},  // the camera needs an even width
        {"out", "--width", "600", "--height", "640"},  // narrower than high
        {"out", "--width", "640", "--height", "598"},  // too small for the bystander's hand keypoints
        {"out", "--width", "8194", "--height", "768"},
    };
    // The printed arguments name the case that failed to throw, since the loop itself gives no
    // other hint.
    for (const auto& arguments : cases) {
        EXPECT_THROW(demo::parseAssetArguments(arguments), std::invalid_argument)
            << ::testing::PrintToString(arguments);
    }
}

// The "missing" subdirectory is never created inside the temporary directory, so the video cannot
// be opened for writing, and that must surface as std::runtime_error.
TEST(DemoAssetsTest, UnwritableVideoIsAnError) {
    testing_support::TempDir dir;
    const demo::Scene scene({{640, 640}, true});
    EXPECT_THROW(demo::writeSceneVideo(scene, dir.path() / "missing" / "scene.avi"), std::runtime_error);
}

// Writes a short 720x600 scene into a fresh "demo" subdirectory, then reads every asset back
// through the loaders a run uses: the configuration, both engines, the door mask and its JSON, the
// video and the CAN script.
TEST(DemoAssetsTest, WritesEverythingADemoRunReads) {
    testing_support::TempDir dir;
    demo::AssetOptions options;
    options.directory = dir.path() / "demo";
    options.scene = {{720, 600}, true};
    demo::writeAssets(options);
    const demo::Scene scene(options.scene);
    // Sixty frames at the configured 10 fps make a six-second scene; the CAN script checks further
    // down rely on that length.
    ASSERT_EQ(scene.frameCount(), 60);

    // The configuration names the camera size, the engines and the door mask beside it.
    const vys::PipelineConfig config = vys::loadConfig(options.directory / "camera.json");
    EXPECT_EQ(config.camera.width, 720);
    EXPECT_EQ(config.camera.height, 600);
    EXPECT_EQ(config.camera.fps, 10);
    // equivalent() rather than string equality, so a differently spelled path to the same
    // directory still passes.
    EXPECT_TRUE(std::filesystem::equivalent(config.engineDirectory, options.directory));
    EXPECT_EQ(config.camera.device, "/dev/video5");
    EXPECT_EQ(config.camera.buffers, 4);
    EXPECT_EQ(config.camera.timeoutMs, 2000);
    EXPECT_EQ(config.maxPeople, 3);
    EXPECT_DOUBLE_EQ(config.detectorConfidence, 0.3);
    EXPECT_EQ(config.queueCapacity, 2u);
    EXPECT_DOUBLE_EQ(config.warningRelative, 0.3);
    EXPECT_DOUBLE_EQ(config.releaseRelative, 0.45);
    EXPECT_FALSE(config.calibrationVerified);
    // The gate's defaults, which the scene's dark stretch is timed for.
    const vys::BrightnessGateConfig gate;
    EXPECT_EQ(config.brightnessGate.roi, gate.roi);
    EXPECT_EQ(config.brightnessGate.enterMedianLuma, gate.enterMedianLuma);
    EXPECT_EQ(config.brightnessGate.exitMedianLuma, gate.exitMedianLuma);
    EXPECT_EQ(config.brightnessGate.startupFrames, gate.startupFrames);
    EXPECT_EQ(config.brightnessGate.enterFrames, gate.enterFrames);
    EXPECT_EQ(config.brightnessGate.exitFrames, gate.exitFrames);
    EXPECT_TRUE(config.can.enabled);
    EXPECT_EQ(config.can.deviceIndex, 0);
    trelvo::TrtLogger logger;
    // Constructing both engines from the configured directory proves the written engine files
    // load; the pose engine takes the same 720x600 frame size as the camera and the same limit of
    // 3 people.
    EXPECT_NO_THROW(vys::Detector(config.engineDirectory / "yolo11s.engine", logger, 0.3f, config.maxPeople));
    EXPECT_NO_THROW(trelvo::RtmwEngine(config.engineDirectory / "rtmw_l_384.engine", logger, 720, 600, 3));

    // The door mask is the scene's door opening.
    vys::DoorOptions door;
    door.mask = config.doorMask;
    vys::DoorRisk risk(door, 720, 600);
    // Loading must report the "loaded" status and the "xanylabeling" format before the mask itself
    // is counted.
    risk.load(0);
    EXPECT_EQ(risk.maskStatus(), "loaded");
    EXPECT_EQ(risk.format(), "xanylabeling");
    const auto polygon = scene.doorPolygon();
    // Built from the polygon's first and third corners, with one pixel added so the bottom-right
    // corner is included; corners (100, 50) and (199, 149) give a 100x100 opening of 10000 pixels.
    const cv::Rect opening(polygon[0], polygon[2] + cv::Point(1, 1));
    // Both counts equal the opening's area: the first says no mask pixel lies outside it, the
    // second that every pixel inside is set, so the mask is exactly that rectangle.
    EXPECT_EQ(cv::countNonZero(risk.mask()), opening.area());
    EXPECT_EQ(cv::countNonZero(risk.mask()(opening)), opening.area());
    EXPECT_TRUE(std::filesystem::is_regular_file(options.directory / "door_reference.jpg"));
    // Laid out as the door mask tool writes it.
    std::ifstream maskFile(options.directory / "door_mask.json");
    // ordered_json keeps the keys in file order, which is what the key lists below compare
    // against.
    const auto document = nlohmann::ordered_json::parse(maskFile);
    std::vector<std::string> keys;
    for (const auto& item : document.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "flags", "shapes", "imagePath", "imageData", "imageHeight",
                                              "imageWidth", "constantDoorMask", "sourceVideo", "sourceFrameIndex"}));
    ASSERT_EQ(document["shapes"].size(), 1u);
    std::vector<std::string> shapeKeys;
    for (const auto& item : document["shapes"][0].items()) shapeKeys.push_back(item.key());
    EXPECT_EQ(shapeKeys, (std::vector<std::string>{"label", "points", "group_id", "shape_type", "flags"}));
    EXPECT_EQ(document["shapes"][0]["points"].size(), polygon.size());
    EXPECT_EQ(document["imagePath"], "door_reference.jpg");
    EXPECT_EQ(document["sourceVideo"], "scene.avi");
    EXPECT_EQ(document["sourceFrameIndex"], 0);

    // The video holds the rendered frames unchanged.
    cv::VideoCapture video((options.directory / "scene.avi").string());
    ASSERT_TRUE(video.isOpened());
    EXPECT_EQ(video.get(cv::CAP_PROP_FRAME_COUNT), scene.frameCount());
    cv::Mat frame;
    for (int i = 0; i < scene.frameCount(); ++i) {
        ASSERT_TRUE(video.read(frame)) << i;
        // Frames 15, 35 and 55 are compared pixel for pixel; an infinity norm of zero means no
        // channel of any pixel differs.
        if (i % 20 == 15) {
            EXPECT_EQ(cv::norm(frame, scene.render(i), cv::NORM_INF), 0) << i;
        }
    }

    // One door position frame every 100 ms; the door opens and closes again.
    std::ifstream script(options.directory / "can_script.txt");
    // Each line must read "at <ms> inject 0 0x391" followed by one hex byte written four times;
    // the backreferences force all four bytes to be equal, and the captured byte is the door
    // position.
    const std::regex line("at (\\d+) inject 0 0x391 ([0-9A-F]{2})\\2\\2\\2");
    std::string text;
    std::vector<int> positions;
    // The expected timestamp advances 100 ms per line, so the fourth line must say "at 300".
    for (int expectedMs = 0; std::getline(script, text); expectedMs += 100) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(text, match, line)) << text;
        EXPECT_EQ(std::stoi(match[1]), expectedMs);
        positions.push_back(std::stoi(match[2], nullptr, 16));
    }
    // then the final position is held for ten minutes in all
    ASSERT_EQ(positions.size(), 6000u);
    EXPECT_EQ(positions.front(), 0);
    EXPECT_EQ(*std::max_element(positions.begin(), positions.begin() + 60), 255);
    EXPECT_LT(positions[59], 255);
    EXPECT_TRUE(std::all_of(positions.begin() + 60, positions.end(), [&](int p) { return p == positions[59]; }));
}

}  // namespace
