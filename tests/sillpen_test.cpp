// The door mask tool without a window: its command line, the frame sources'
// failures, the editor's event handling and drawing, and the mask writer.
#include <gtest/gtest.h>

#include <filesystem>
#include <opencv2/highgui.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "door_mask_annotator.hpp"
#include "door_risk.hpp"
#include "sillpen_harness.hpp"
#include "temp_dir.hpp"

namespace fs = std::filesystem;
using testing_support::EnvironmentChanges;
using testing_support::readText;
using testing_support::TempDir;

namespace {

const std::string kSillpen = PORTVANE_BINARY_DIR "/bin/sillpen";
const std::string kFailed = "Door mask tool failed: ";
const std::string kUsage =
    "sillpen --output MASK.json [--camera | --image IMAGE | --video VIDEO [--frame N]] [--config CAMERA.json] "
    "[--force]\n"
    "\n"
    "With no input option, --camera is used. Image and video modes never open the camera.\n"
    "Video mode opens a frame selector unless --frame selects a zero-based frame directly.\n"
    "The reference JPEG is stored beside MASK.json. Existing files are preserved unless --force is used.\n"
    "\n"
    "Mouse/keys: left click adds a point; right click or U undoes; R resets;\n"
    "S or Enter saves; Esc or Q cancels without writing files.\n";

// OpenCV's own warnings (a missing image file) would come between the lines compared.
const EnvironmentChanges kNoDisplay{
    {"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}, {"OPENCV_LOG_LEVEL", "SILENT"}};
// Any display name gets past the check; these runs fail before a window opens.
const EnvironmentChanges kSomeDisplay{
    {"DISPLAY", ":no-such-display"}, {"WAYLAND_DISPLAY", std::nullopt}, {"OPENCV_LOG_LEVEL", "SILENT"}};

// Puts the binary path in front as argv[0], so callers pass only the options. The vector is taken
// by value, so the caller's list stays as it was. The run happens in dir with the given
// environment changes.
testing_support::ProcessResult sillpen(std::vector<std::string> args, const EnvironmentChanges& env,
                                       const fs::path& dir) {
    args.insert(args.begin(), kSillpen);
    return testing_support::runProcess(args, env, dir);
}

// Writes a 64x48 MJPG video at 10 fps through the FFmpeg backend. Frame i has blue value 40*i, so
// three frames hold 0, 40 and 80 and differ from each other. The writer is released when it leaves
// scope, which finishes the file before the tool reads it.
void writeVideo(const fs::path& path, int frames) {
    cv::VideoWriter writer(path.string(), cv::CAP_FFMPEG, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 10, {64, 48});
    ASSERT_TRUE(writer.isOpened());
    for (int i = 0; i < frames; ++i) writer.write(cv::Mat(48, 64, CV_8UC3, cv::Scalar(40 * i, 100, 200)));
}

// Holds only file names, sorted, so that comparisons with expected vectors do not depend on
// directory iteration order, which is unspecified.
std::vector<fs::path> listing(const fs::path& dir) {
    std::vector<fs::path> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// One table row. display picks kSomeDisplay when true and kNoDisplay when false.
struct CommandCase {
    std::vector<std::string> args;
    bool display;
    std::string error;  // after "Door mask tool failed: "
};

// Each test gets its own TempDir. at() builds absolute path strings inside it.
class SillpenCommandLine : public ::testing::Test {
  protected:
    TempDir dir;
    std::string at(const std::string& name) const { return (dir.path() / name).string(); }
};

// Every row with display=true fails on parsing alone, since parsing errors come before the display
// check. Rows with false parse correctly and then stop at that check. "3x" and "-1" get the tool's
// own message, while text stoll cannot parse at all, or that overflows it, surfaces the std::stoll
// exception's message. "--bogus --help" fails, whereas "-h --bogus" further down prints the help:
// options are taken left to right.
TEST_F(SillpenCommandLine, RejectsBadArgumentsWithExactMessagesAndStatusOne) {
    const std::string out = at("m.json");
    const std::vector<CommandCase> cases{
        {{}, true, "--output MASK.json is required"},
        {{"--output"}, true, "--output needs a path"},
        {{"--output", out, "--image"}, true, "--image needs a path"},
        {{"--output", out, "--video"}, true, "--video needs a path"},
        {{"--output", out, "--config"}, true, "--config needs a path"},
        {{"--output", out, "--video", "v.avi", "--frame"}, true, "--frame needs a zero-based frame number"},
        {{"--output", out, "--bogus"}, true, "Unknown option: --bogus"},
        {{"--output", out, "-H"}, true, "Unknown option: -H"},
        {{"--bogus", "--help"}, true, "Unknown option: --bogus"},
        {{"--image", "a.png"}, true, "--output MASK.json is required"},
        {{"--output", out, "--image", "a.png", "--video", "v.avi"},
         true,
         "Choose exactly one input: --camera, --image, or --video"},
        {{"--output", out, "--camera", "--image", "a.png"},
         true,
         "Choose exactly one input: --camera, --image, or --video"},
        {{"--output", out, "--frame", "3"}, true, "--frame can only be used with --video"},
        {{"--output", out, "--image", "a.png", "--frame", "1"}, true, "--frame can only be used with --video"},
        {{"--output", out, "--video", "v.avi", "--frame", "3x"}, true, "--frame must be a non-negative integer"},
        {{"--output", out, "--video", "v.avi", "--frame", "-1"}, true, "--frame must be a non-negative integer"},
        {{"--output", out, "--video", "v.avi", "--frame", "abc"}, true, "stoll"},
        {{"--output", out, "--video", "v.avi", "--frame", "99999999999999999999"}, true, "stoll"},
        {{"--output", at("m.JSON"), "--image", "a.png"}, true, "Door mask output must use the .json extension"},
        {{"--output", at("m"), "--image", "a.png"}, true, "Door mask output must use the .json extension"},
        {{"--output", out, "--video", "v.avi", "--frame", "2"},
         false,
         "No graphical display is available for annotation"},
        // A repeated option replaces the earlier value.
        {{"--output", at("m.txt"), "--output", out, "--image", "a.png"},
         false,
         "No graphical display is available for annotation"},
        // Camera mode checks the display before it reads the configuration.
        {{"--output", out, "--config", at("missing.json")}, false, "No graphical display is available for annotation"},
    };
    // The joined arguments go into the trace, so a failing row can be identified.
    for (const CommandCase& c : cases) {
        std::string joined;
        for (const auto& arg : c.args) joined += arg + " ";
        SCOPED_TRACE(joined);
        const auto result = sillpen(c.args, c.display ? kSomeDisplay : kNoDisplay, dir.path());
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.err, kFailed + c.error + "\n");
        EXPECT_EQ(result.out, "");
    }
    // Each run leaves its two captured-output entries in dir and nothing else. This count
    // therefore proves that no row wrote a mask, a reference image or any other file.
    EXPECT_EQ(listing(dir.path()).size(), 2 * cases.size()) << "only the captured output files";
}

TEST_F(SillpenCommandLine, EmptyDisplayVariablesCountAsNoDisplay) {
    const auto result =
        sillpen({"--output", at("m.json"), "--image", "a.png"}, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}, dir.path());
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, kFailed + "No graphical display is available for annotation\n");
    // A Wayland session alone is enough to get past the check.
    const auto wayland = sillpen(
        {"--output", at("m.json"), "--image", at("missing.png")},
        {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", "wayland-9"}, {"OPENCV_LOG_LEVEL", "SILENT"}}, dir.path());
    // The missing image is reported here, yet the same kind of environment with a readable image
    // fails the display check in the next test. So the image is read between the two display
    // checks.
    EXPECT_EQ(wayland.err, kFailed + "Cannot read annotation image: " + at("missing.png") + "\n");
}

// Three environments times two inputs gives six runs. Each must fail with the same message and
// leave no files. The frame and video are both readable, so the failure comes after the input is
// opened.
TEST_F(SillpenCommandLine, UnreachableXDisplayFailsBeforeEitherWindowOpens) {
    cv::imwrite(at("frame.png"), cv::Mat(48, 64, CV_8UC3, cv::Scalar(1, 2, 3)));
    writeVideo(dir.path() / "three.avi", 3);
    // The window library only speaks X11: a Wayland session without DISPLAY
    // gets past the first check, and would end the program with an abort.
    const std::vector<EnvironmentChanges> displays{
        {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", "wayland-9"}},
        {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", "wayland-9"}},
        {{"DISPLAY", ":no-such-display"}, {"WAYLAND_DISPLAY", std::nullopt}}};
    for (const auto& display : displays) {
        for (const std::vector<std::string>& input :
             {std::vector<std::string>{"--image", at("frame.png")}, {"--video", at("three.avi")}}) {
            // Every environment in the list names DISPLAY, either with a value or as removed, so
            // at() always finds it. value_or prints "(unset)" for the removed case.
            SCOPED_TRACE(input[0] + " DISPLAY=" + display.at("DISPLAY").value_or("(unset)"));
            std::vector<std::string> args{"--output", at("m.json")};
            args.insert(args.end(), input.begin(), input.end());
            const auto result = sillpen(args, display, dir.path());
            EXPECT_EQ(result.exitCode, 1);
            EXPECT_EQ(result.err, kFailed + "No graphical display is available for annotation\n");
            EXPECT_EQ(result.out, "");
        }
    }
    EXPECT_FALSE(fs::exists(at("m.json")));
    EXPECT_FALSE(fs::exists(at("m_reference.jpg")));
}

// -h wins even after an invalid --output (x.txt) and before an unknown option. kNoDisplay shows
// that help needs no display.
TEST_F(SillpenCommandLine, HelpPrintsTheUsageAndExitsWithZero) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--help"}, {"-h"}, {"--output", "x.txt", "-h"}, {"-h", "--bogus"}}) {
        const auto result = sillpen(args, kNoDisplay, dir.path());
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(result.out, kUsage);
        EXPECT_EQ(result.err, "");
    }
}

// Each of the two files blocks the run on its own. The message always names the output path, even
// when only the reference exists.
TEST_F(SillpenCommandLine, ExistingOutputOrReferenceBlocksTheRunUnlessForced) {
    // The path is reported as written, not normalised.
    const std::string out = (dir.path() / "." / "door.json").string();
    for (const std::string existing : {"door.json", "door_reference.jpg"}) {
        SCOPED_TRACE(existing);
        dir.write(existing, "old");
        // This run fails on the existing file although no display is set, so the existence check
        // comes before the display check.
        const auto blocked = sillpen({"--output", out, "--image", "a.png"}, kNoDisplay, dir.path());
        EXPECT_EQ(blocked.exitCode, 1);
        EXPECT_EQ(blocked.err, kFailed + "Output already exists; use --force to replace it: " + out + "\n");
        // With --force the run gets past the check to the next one.
        const auto forced = sillpen({"--output", out, "--image", "a.png", "--force"}, kNoDisplay, dir.path());
        EXPECT_EQ(forced.err, kFailed + "No graphical display is available for annotation\n");
        // The forced run stopped at the display check before writing, so the old content survives.
        EXPECT_EQ(readText(dir.path() / existing), "old");
        // Removing the file lets the next iteration start with only the other one present.
        fs::remove(dir.path() / existing);
    }
    // Any kind of file counts, a dangling link too.
    fs::create_symlink(dir.path() / "nowhere", dir.path() / "door_reference.jpg");
    const auto blocked = sillpen({"--output", out, "--image", "a.png"}, kNoDisplay, dir.path());
    EXPECT_EQ(blocked.err, kFailed + "Output already exists; use --force to replace it: " + out + "\n");
}

// kSomeDisplay gets past the first display check. Each error below comes while opening the input,
// before the run could reach the X display check.
TEST_F(SillpenCommandLine, FrameSourceFailuresNameTheirFile) {
    writeVideo(dir.path() / "three.avi", 3);
    dir.write("not-a-video.avi", "text");
    const std::string out = at("m.json");
    // A text file fails both as an image (it does not decode) and as a video (it does not open).
    // --frame is zero-based, so a three-frame video accepts 0 to 2 and rejects 3. "+007" is
    // accepted as a number, and the message shows the parsed 7, not the text given.
    const std::vector<CommandCase> cases{
        {{"--output", out, "--image", at("missing.png")}, true, "Cannot read annotation image: " + at("missing.png")},
        {{"--output", out, "--image", at("not-a-video.avi")},
         true,
         "Cannot read annotation image: " + at("not-a-video.avi")},
        {{"--output", out, "--video", at("missing.avi")}, true, "Cannot open annotation video: " + at("missing.avi")},
        {{"--output", out, "--video", at("not-a-video.avi")},
         true,
         "Cannot open annotation video: " + at("not-a-video.avi")},
        {{"--output", out, "--video", at("three.avi"), "--frame", "3"}, true, "--frame is outside the video: 3"},
        {{"--output", out, "--video", at("three.avi"), "--frame", "+007"}, true, "--frame is outside the video: 7"},
    };
    for (const CommandCase& c : cases) {
        SCOPED_TRACE(c.error);
        const auto result = sillpen(c.args, kSomeDisplay, dir.path());
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.err, kFailed + c.error + "\n");
        EXPECT_EQ(result.out, "");
    }
    // None of these failures may leave a mask or a reference behind.
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(at("m_reference.jpg")));
}

// In camera mode the tool prints the configuration path to stdout before it tries to read it. So
// stdout and stderr both name the path, here given as an absolute path.
TEST_F(SillpenCommandLine, CameraModeReportsTheAbsoluteConfigurationPathFirst) {
    const fs::path config = dir.path() / "missing.json";
    const auto result =
        sillpen({"--output", at("m.json"), "--camera", "--config", config.string()}, kSomeDisplay, dir.path());
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "Capturing annotation frame using " + config.string() + "\n");
    EXPECT_EQ(result.err, kFailed + "Cannot read configuration: " + config.string() + "\n");
}

// With no --config, the tool uses the configuration under the build directory and reports its
// canonical path.
TEST_F(SillpenCommandLine, CameraModeDefaultsToTheInstalledConfiguration) {
    // Two levels above build/bin/sillpen; that file names /dev/video5, which no
    // test machine has, so the run ends at the camera.
    const fs::path config = fs::path(PORTVANE_BINARY_DIR) / "config/camera.json";
    ASSERT_TRUE(fs::exists(config));
    const auto result = sillpen({"--output", at("m.json")}, kSomeDisplay, dir.path());
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "Capturing annotation frame using " + fs::canonical(config).string() + "\n");
    // rfind(kFailed, 0) == 0 is a starts-with test. The rest of the camera error text is not
    // pinned.
    EXPECT_EQ(result.err.rfind(kFailed, 0), 0u) << result.err;
}

// ---- The editor without its window.

cv::Mat grey(int cols, int rows, int value = 100) { return cv::Mat(rows, cols, CV_8UC3, cv::Scalar::all(value)); }

// The frame is scaled by the smaller of 1280/cols and 720/rows, never enlarged, and rounded, with
// each side at least 1. For example, 2000x500 uses 0.64, giving 1280x320. 1281x100 gives 99.92,
// which rounds to 100. 20000x3 would give 0.192 but is kept at 1. 1x1 stays 1x1.
TEST(DoorPolygonEditor, DisplaySizeFitsTheFrameInto1280By720) {
    struct Case {
        int cols, rows, width, height;
    };
    for (const Case c :
         {Case{1920, 1080, 1280, 720}, Case{640, 480, 640, 480}, Case{2000, 500, 1280, 320}, Case{500, 2000, 180, 720},
          Case{1281, 100, 1280, 100}, Case{1, 1, 1, 1}, Case{20000, 3, 1280, 1}}) {
        const auto state = vys::makeEditorState(grey(c.cols, c.rows));
        EXPECT_EQ(state.displayWidth, c.width) << c.cols << "x" << c.rows;
        EXPECT_EQ(state.displayHeight, c.height) << c.cols << "x" << c.rows;
        // Only the display size shrinks. The state keeps the frame at full size.
        EXPECT_EQ(state.image.size(), cv::Size(c.cols, c.rows));
        EXPECT_EQ(state.status,
                  "Left click: add point   Right click/U: undo   R: reset   S/Enter: save   Esc/Q: cancel");
    }
}

// Only non-empty 8-bit three-channel frames are accepted. The empty, single-channel, 16-bit and
// four-channel cases each throw invalid_argument with the same message. The try/ADD_FAILURE
// pattern checks both the exception type and its text.
TEST(DoorPolygonEditor, RejectsFramesThatAreNotBgr) {
    for (const cv::Mat& image : {cv::Mat(), cv::Mat(4, 4, CV_8UC1), cv::Mat(4, 4, CV_16UC3), cv::Mat(4, 4, CV_8UC4)}) {
        try {
            vys::makeEditorState(image);
            ADD_FAILURE() << "accepted type " << image.type();
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Door mask annotation requires a non-empty BGR image");
        }
    }
    // The frame here is valid, so the only fault is outputPath, which is left default-constructed
    // and empty.
    vys::DoorMaskAnnotationOptions options;
    options.referencePath = "r.jpg";
    try {
        vys::annotateDoorMask(grey(4, 4), options);
        ADD_FAILURE() << "accepted an empty output path";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Door mask output paths cannot be empty");
    }
}

// The state holds its own copy of the pixels: clearing the caller's Mat afterwards leaves the
// state's pixel at 100.
TEST(DoorPolygonEditor, CopiesTheFrame) {
    cv::Mat image = grey(8, 8);
    const auto state = vys::makeEditorState(image);
    image.setTo(cv::Scalar::all(0));
    EXPECT_EQ(state.image.at<cv::Vec3b>(3, 3), cv::Vec3b(100, 100, 100));
}

// Display points map to image points as d*(imageSize-1)/(displaySize-1), rounded half away from
// zero and clamped to the image. For example, 640*1919/1279 = 960.15 gives 960, and 1*1919/1279 =
// 1.5004 gives 2. (5000, -4) clamps to (1919, 0).
TEST(DoorPolygonEditor, MapsDisplayPixelsToImagePixelsAndBack) {
    const auto state = vys::makeEditorState(grey(1920, 1080));
    struct Case {
        cv::Point display, image;
    };
    for (const Case c : {Case{{1279, 719}, {1919, 1079}}, Case{{0, 0}, {0, 0}}, Case{{640, 360}, {960, 540}},
                         Case{{1, 1}, {2, 2}}, Case{{5000, -4}, {1919, 0}}}) {
        EXPECT_EQ(vys::displayToImage(state, c.display), c.image) << c.display;
    }
    EXPECT_EQ(vys::imageToDisplay(state, {1919, 1079}), cv::Point(1279, 719));
    EXPECT_EQ(vys::imageToDisplay(state, {960, 540}), cv::Point(640, 360));
    // (3 - 1) * 1 / (5 - 1) = 0.5 rounds away from zero.
    auto small = vys::makeEditorState(grey(3, 3));
    // Setting the display width by hand gives a tiny image a non-unit scale. displayHeight stays
    // 3, so y maps 0 to 0.
    small.displayWidth = 5;
    EXPECT_EQ(vys::displayToImage(small, {1, 0}).x, 1);
}

// Points are stored in image coordinates. The display corner (1279, 719) is stored as (1919,
// 1079).
TEST(DoorPolygonEditor, MouseAddsAndRemovesPointsInsideTheShownImage) {
    auto state = vys::makeEditorState(grey(1920, 1080));
    // A right click with no points is a no-op, and the status is not checked here.
    vys::handleMouse(state, cv::EVENT_RBUTTONDOWN, 5, 5);  // nothing to remove
    EXPECT_TRUE(state.points.empty());
    vys::handleMouse(state, cv::EVENT_LBUTTONDOWN, 1279, 719);
    vys::handleMouse(state, cv::EVENT_LBUTTONDOWN, 0, 0);  // both corners of the image count
    ASSERT_EQ(state.points.size(), 2u);
    EXPECT_EQ(state.points[0], cv::Point(1919, 1079));
    EXPECT_EQ(state.points[1], cv::Point(0, 0));
    EXPECT_EQ(state.status, "Point added. Add at least 3 points, then press S or Enter.");
    // The text band under the image, outside the image and other buttons add nothing.
    for (const cv::Point p : {cv::Point(10, 720), cv::Point(10, 790), cv::Point(1280, 5), cv::Point(-1, 5)})
        vys::handleMouse(state, cv::EVENT_LBUTTONDOWN, p.x, p.y);
    // Mouse moves and button releases are ignored; only button presses act.
    vys::handleMouse(state, cv::EVENT_MOUSEMOVE, 5, 5);
    vys::handleMouse(state, cv::EVENT_LBUTTONUP, 5, 5);
    EXPECT_EQ(state.points.size(), 2u);
    vys::handleMouse(state, cv::EVENT_RBUTTONDOWN, 5, 5);
    EXPECT_EQ(state.points, std::vector<cv::Point>{cv::Point(1919, 1079)});
    EXPECT_EQ(state.status, "Last point removed.");
}

// A fourth point, (10, 40), turns the three collinear points into a valid polygon. Saving leaves
// the points as they are, so 'S', 13 and 10 each save the same state again.
TEST(DoorPolygonEditor, KeysUndoResetCancelAndSave) {
    const std::string refused = "A valid door polygon needs at least 3 non-collinear points.";
    auto state = vys::makeEditorState(grey(100, 100));
    // Points are pushed directly in image coordinates, bypassing the mouse mapping.
    for (const cv::Point p : {cv::Point(10, 10), cv::Point(20, 20), cv::Point(30, 30)}) state.points.push_back(p);
    EXPECT_EQ(vys::handleKey(state, 's'), vys::EditorAction::none);  // collinear
    EXPECT_EQ(state.status, refused);
    state.points.push_back({10, 40});
    EXPECT_EQ(vys::handleKey(state, 'S'), vys::EditorAction::save);
    EXPECT_EQ(vys::handleKey(state, 13), vys::EditorAction::save);
    EXPECT_EQ(vys::handleKey(state, 10), vys::EditorAction::save);
    state.points.push_back({60, 60});
    // Five points and five undo keys: each key removes exactly one point, ending with none. The
    // status is cleared before each key to prove that the key itself sets it.
    for (int key : {int('u'), int('U'), 127, 8, 0xFFFF}) {
        const auto before = state.points.size();
        state.status.clear();
        EXPECT_EQ(vys::handleKey(state, key), vys::EditorAction::none);
        EXPECT_EQ(state.points.size(), before - 1) << key;
        EXPECT_EQ(state.status, "Last point removed.");
    }
    state.status = "unchanged";
    // Undo with no points leaves the status as it was.
    EXPECT_EQ(vys::handleKey(state, 'u'), vys::EditorAction::none);  // nothing left to remove
    EXPECT_EQ(state.status, "unchanged");
    state.points = {{10, 10}, {90, 10}, {50, 80}};
    EXPECT_EQ(vys::handleKey(state, 'r'), vys::EditorAction::none);
    EXPECT_TRUE(state.points.empty());
    EXPECT_EQ(state.status, "Polygon cleared.");
    // Reset on an empty polygon is also accepted. Saving then fails, because there is nothing
    // left.
    EXPECT_EQ(vys::handleKey(state, 'R'), vys::EditorAction::none);
    EXPECT_EQ(vys::handleKey(state, 's'), vys::EditorAction::none);
    EXPECT_EQ(state.status, refused);
    for (int key : {27, int('q'), int('Q')}) EXPECT_EQ(vys::handleKey(state, key), vys::EditorAction::cancel) << key;
    // The arrow keys (X codes 0xFF51 to 0xFF54) end in the bytes of Q, R, S, T.
    for (int key : {-1, int('x'), int('a'), 0, 0xFF51, 0xFF52, 0xFF53, 0xFF54, 0xFF50, 0xFF57})
        EXPECT_EQ(vys::handleKey(state, key), vys::EditorAction::none) << key;
}

// Key codes as the window library reports them: characters up to 0xFF, other
// keys as X key codes whose low byte must not be taken for a character.
struct KeyCase {
    // Label printed when the row fails.
    const char* name;
    int key;
    // The value keyCharacter must return for key.
    int character;  // -1: none
};

// Codes 0 to 0xFF come back unchanged. Only BackSpace, Return, Escape and Delete among the X codes
// map to characters, and Delete maps to 127 rather than to its low byte. Every other code gives
// -1, including those whose low byte would look like a letter: the arrows, and 0x100073, whose low
// byte is 's'.
const std::vector<KeyCase> kKeyCases{
    {"no key", -1, -1},
    {"NUL", 0, 0},
    {"s", 's', 's'},
    {"Q", 'Q', 'Q'},
    {"ydiaeresis", 0xFF, 0xFF},
    {"BackSpace", 0xFF08, 8},
    {"Return", 0xFF0D, 13},
    {"Escape", 0xFF1B, 27},
    {"Delete", 0xFFFF, 127},
    {"Aogonek", 0x1A1, -1},
    {"dead_grave", 0xFE50, -1},
    {"dead_acute", 0xFE51, -1},
    {"dead_circumflex", 0xFE52, -1},
    {"dead_tilde", 0xFE53, -1},
    {"dead_breve", 0xFE55, -1},
    {"dead_diaeresis", 0xFE57, -1},
    {"Num_Lock", 0xFF7F, -1},
    {"Tab", 0xFF09, -1},
    {"KP_Enter", 0xFF8D, -1},
    {"Home", 0xFF50, -1},
    {"Left", 0xFF51, -1},
    {"Up", 0xFF52, -1},
    {"Right", 0xFF53, -1},
    {"Down", 0xFF54, -1},
    {"F1", 0xFFBE, -1},
    {"Shift_R", 0xFFE2, -1},
    {"a modifier bit with s", 0x100073, -1},
    {"Windows left arrow", 0x250000, -1},
};

// Each row is checked on its own, and failures are labelled with its name.
TEST(KeyCodes, OnlyCharactersAndFourNamedKeysMeanACharacter) {
    for (const KeyCase& c : kKeyCases) EXPECT_EQ(vys::keyCharacter(c.key), c.character) << c.name;
}

// Each row gets a fresh state, so a wrongly accepted key cannot affect the next row.
TEST(DoorPolygonEditor, KeysWithoutACharacterLeaveTheDrawingAlone) {
    const std::vector<cv::Point> drawn{{10, 10}, {90, 10}, {50, 80}, {20, 70}};
    for (const KeyCase& c : kKeyCases) {
        if (c.character >= 0) continue;
        auto state = vys::makeEditorState(grey(100, 100));
        state.points = drawn;
        state.status = "unchanged";
        EXPECT_EQ(vys::handleKey(state, c.key), vys::EditorAction::none) << c.name;
        EXPECT_EQ(state.points, drawn) << c.name;
        EXPECT_EQ(state.status, "unchanged") << c.name;
    }
    // BackSpace and Delete as X key codes undo, Return saves, Escape cancels.
    auto state = vys::makeEditorState(grey(100, 100));
    state.points = drawn;
    // The BackSpace and Delete X codes undo one point each, taking the four points down to two.
    for (int key : {0xFF08, 0xFFFF}) EXPECT_EQ(vys::handleKey(state, key), vys::EditorAction::none);
    EXPECT_EQ(state.points.size(), 2u);
    // The four points are restored so that Return has a valid polygon to save.
    state.points = drawn;
    EXPECT_EQ(vys::handleKey(state, 0xFF0D), vys::EditorAction::save);
    EXPECT_EQ(vys::handleKey(state, 0xFF1B), vys::EditorAction::cancel);
}

// The area test is inclusive and ignores orientation. A triangle with base 19 and height 1 has
// area 9.5 and is refused. With base 20 the area is exactly 10 and saving succeeds, and the
// reversed winding succeeds too.
TEST(DoorPolygonEditor, SavingNeedsAnAreaOfAtLeastTen) {
    auto state = vys::makeEditorState(grey(100, 100));
    state.points = {{0, 0}, {19, 0}, {0, 1}};  // area 9.5
    EXPECT_EQ(vys::handleKey(state, 's'), vys::EditorAction::none);
    state.points = {{0, 0}, {20, 0}, {0, 1}};  // area 10
    EXPECT_EQ(vys::handleKey(state, 's'), vys::EditorAction::save);
    state.points = {{0, 0}, {0, 1}, {20, 0}};  // clockwise counts too
    EXPECT_EQ(vys::handleKey(state, 's'), vys::EditorAction::save);
}

// The canvas is the display size plus a 72-pixel text band, so 1920x1080 gives 1280x792. A uniform
// grey frame stays 100 after scaling.
TEST(DoorPolygonEditor, DrawsTheScaledFramePolygonPointsAndTextBand) {
    auto state = vys::makeEditorState(grey(1920, 1080));
    const cv::Mat empty = vys::renderEditor(state);
    ASSERT_EQ(empty.size(), cv::Size(1280, 720 + 72));
    // The picture: two corners and the centre.
    for (const cv::Point p : {cv::Point(0, 0), cv::Point(640, 360), cv::Point(1279, 719)})
        EXPECT_EQ(empty.at<cv::Vec3b>(p), cv::Vec3b(100, 100, 100)) << p;
    // The band background is BGR (24, 27, 32).
    EXPECT_EQ(empty.at<cv::Vec3b>(720 + 2, 1279), cv::Vec3b(24, 27, 32));
    // Some text is drawn in the band.
    cv::Mat band = empty(cv::Rect(0, 720, 1280, 72)).clone();
    // Counts channel values, on a single-channel view of the band, that differ from all three
    // background values. Any text pixel produces some.
    EXPECT_GT(cv::countNonZero(cv::Mat(band.reshape(1) != cv::Scalar(24)) & (band.reshape(1) != 27) &
                               (band.reshape(1) != 32)),
              0);
    // Exactly: the point count over the status line, which starts as the hint.
    cv::Mat expectedBand(72, 1280, CV_8UC3, cv::Scalar(24, 27, 32));
    cv::putText(expectedBand, "Door polygon points: 0", {12, 25}, cv::FONT_HERSHEY_SIMPLEX, 0.62, {235, 235, 235}, 1,
                cv::LINE_AA);
    cv::putText(expectedBand, "Left click: add point   Right click/U: undo   R: reset   S/Enter: save   Esc/Q: cancel",
                {12, 54}, cv::FONT_HERSHEY_SIMPLEX, 0.48, {180, 220, 255}, 1, cv::LINE_AA);
    // Redraws the band with the same putText calls and requires identical pixels. Any change to
    // the font, scale, position, colour or wording must be mirrored here.
    EXPECT_EQ(cv::norm(band, expectedBand, cv::NORM_INF), 0);

    // This rectangle maps to display x 200 to 1000 and y 100 to 600. Display pixel (640, 400) lies
    // inside it and (50, 50) lies outside.
    state.points = {{300, 150}, {1500, 150}, {1500, 900}, {300, 900}};
    const cv::Mat drawn = vys::renderEditor(state);
    // Inside: 0.25 * fill + 0.75 * frame.
    const cv::Vec3b inside = drawn.at<cv::Vec3b>(400, 640);
    // The fill (30, 180, 255) is blended 1:3 with the grey 100, so the blue channel is 0.25*30 +
    // 75.
    EXPECT_NEAR(inside[0], 0.25 * 30 + 75, 1);
    EXPECT_NEAR(inside[1], 0.25 * 180 + 75, 1);
    EXPECT_NEAR(inside[2], 0.25 * 255 + 75, 1);
    EXPECT_EQ(drawn.at<cv::Vec3b>(50, 50), cv::Vec3b(100, 100, 100));  // outside the polygon
    // The corner (300, 150) maps to (1299.95/1919 ≈) (200, 100), and the marker colour is drawn
    // over the outline.
    const cv::Point corner = vys::imageToDisplay(state, {300, 150});
    EXPECT_EQ(drawn.at<cv::Vec3b>(corner), cv::Vec3b(20, 20, 255));  // the point marker
    // The midpoint between (200, 100) and (1000, 100) is (600, 100), which lies on the top edge.
    const cv::Point edge = (corner + vys::imageToDisplay(state, {1500, 150})) / 2;
    EXPECT_EQ(drawn.at<cv::Vec3b>(edge), cv::Vec3b(20, 230, 255));  // the outline

    // With two points the outline is still drawn, but the inside stays plain grey.
    state.points.resize(2);  // an open line, no fill
    const cv::Mat line = vys::renderEditor(state);
    EXPECT_EQ(line.at<cv::Vec3b>(edge), cv::Vec3b(20, 230, 255));
    EXPECT_EQ(line.at<cv::Vec3b>(400, 640), cv::Vec3b(100, 100, 100));
}

// ---- The mask writer.

class DoorMaskWriter : public ::testing::Test {
  protected:
    // Members are initialised in declaration order. state is built at construction from a 40x30
    // gradient; gradient is static so it can be used in that initialiser.
    TempDir dir;
    vys::EditorState state = vys::makeEditorState(gradient(40, 30));
    vys::DoorMaskAnnotationOptions options;

    // Blue rises with x, green with y, and red is fixed at 128. Integer division keeps values in 0
    // to 254. The varied pixels make the JPEG round trip a meaningful check.
    static cv::Mat gradient(int cols, int rows) {
        cv::Mat image(rows, cols, CV_8UC3);
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < cols; ++x) image.at<cv::Vec3b>(y, x) = cv::Vec3b(x * 255 / cols, y * 255 / rows, 128);
        return image;
    }

    // Both outputs go into a masks directory that does not exist yet, so every write must create
    // it.
    void SetUp() override {
        state.points = {{2, 3}, {35, 4}, {30, 25}};
        options.outputPath = dir.path() / "masks" / "door.json";
        options.referencePath = dir.path() / "masks" / "door_reference.jpg";
    }

    // Returns the exception text, or "no failure", so EXPECT_EQ reports whichever happened.
    std::string failure() {
        try {
            vys::writeFiles(state, options);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "no failure";
    }
};

// The expected text shows two-space indentation, each coordinate on its own line, a trailing
// newline, keys in insertion order, imagePath as the bare reference file name, and the frame size
// 40x30.
TEST_F(DoorMaskWriter, WritesTheDocumentInItsExactLayout) {
    vys::writeFiles(state, options);
    EXPECT_EQ(readText(options.outputPath), R"({
  "version": "x-anylabeling",
  "flags": {},
  "shapes": [
    {
      "label": "door",
      "points": [
        [
          2,
          3
        ],
        [
          35,
          4
        ],
        [
          30,
          25
        ]
      ],
      "group_id": null,
      "shape_type": "polygon",
      "flags": {}
    }
  ],
  "imagePath": "door_reference.jpg",
  "imageData": null,
  "imageHeight": 30,
  "imageWidth": 40,
  "constantDoorMask": true
}
)");
    // Only the two final files remain, with no temporary files.
    EXPECT_EQ(listing(dir.path() / "masks"), (std::vector<fs::path>{"door.json", "door_reference.jpg"}));
}

// The source fields appear only when a video is set, and they follow constantDoorMask. The
// expected order is insertion order, not alphabetical, for both the document and the shape.
TEST_F(DoorMaskWriter, VideoFramesAddTheirSourceAfterTheConstantFlag) {
    options.sourceVideo = "/videos/cab é.mp4";
    // 4000000000 does not fit in 32 bits, so the index must survive as a 64-bit number.
    options.sourceFrameIndex = 4000000000LL;
    const auto document = vys::doorMaskDocument(state, options, "door_reference.jpg");
    std::vector<std::string> keys;
    for (const auto& item : document.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "flags", "shapes", "imagePath", "imageData", "imageHeight",
                                              "imageWidth", "constantDoorMask", "sourceVideo", "sourceFrameIndex"}));
    std::vector<std::string> shapeKeys;
    for (const auto& item : document["shapes"][0].items()) shapeKeys.push_back(item.key());
    EXPECT_EQ(shapeKeys, (std::vector<std::string>{"label", "points", "group_id", "shape_type", "flags"}));
    vys::writeFiles(state, options);
    const std::string text = readText(options.outputPath);
    // The é is written as raw UTF-8, not escaped.
    EXPECT_NE(text.find("  \"constantDoorMask\": true,\n  \"sourceVideo\": \"/videos/cab é.mp4\",\n"
                        "  \"sourceFrameIndex\": 4000000000\n}\n"),
              std::string::npos)
        << text;
}

// The reference is the full frame: 1920x1080, not the 1280x720 display size.
TEST_F(DoorMaskWriter, ReferenceImageIsTheFullFrameAsJpeg) {
    state = vys::makeEditorState(gradient(1920, 1080));
    state.points = {{0, 0}, {1919, 0}, {1919, 1079}};
    vys::writeFiles(state, options);
    const std::string bytes = readText(options.referencePath);
    ASSERT_GE(bytes.size(), 3u);
    EXPECT_EQ(bytes.substr(0, 3), "\xFF\xD8\xFF");
    const cv::Mat back = cv::imread(options.referencePath.string(), cv::IMREAD_COLOR);
    ASSERT_EQ(back.size(), cv::Size(1920, 1080));
    EXPECT_LT(cv::norm(back, state.image, cv::NORM_INF), 24.0);  // JPEG at quality 95
}

// A round trip through DoorRisk. The saved JSON must load as an X-AnyLabeling mask, and its
// rasterised mask must match fillPoly of the same points pixel for pixel.
TEST_F(DoorMaskWriter, WrittenMaskLoadsAndRasterizesAsDrawn) {
    state = vys::makeEditorState(gradient(320, 240));
    state.points = {{40, 30}, {280, 50}, {260, 200}, {60, 210}};
    vys::writeFiles(state, options);
    vys::DoorOptions door;
    door.mask = options.outputPath;
    vys::DoorRisk risk(door, 320, 240);
    risk.load(0);
    EXPECT_EQ(risk.maskStatus(), "loaded");
    EXPECT_EQ(risk.format(), "xanylabeling");
    cv::Mat expected = cv::Mat::zeros(240, 320, CV_8UC1);
    cv::fillPoly(expected, std::vector<std::vector<cv::Point>>{state.points}, 255);
    const cv::Mat mask = risk.mask();
    ASSERT_EQ(mask.size(), expected.size());
    ASSERT_EQ(mask.type(), CV_8UC1);
    EXPECT_EQ(cv::countNonZero(mask != expected), 0);
    const double area = cv::contourArea(state.points);
    // The pixel count must stay within 3% of the polygon's area.
    EXPECT_NEAR(cv::countNonZero(mask), area, 0.03 * area);
}

// Either file alone blocks the save. Nothing else is written, and the blocking file keeps its
// content.
TEST_F(DoorMaskWriter, ExistingFilesAreKeptWithoutForce) {
    fs::create_directories(options.outputPath.parent_path());
    for (const fs::path& existing : {options.outputPath, options.referencePath}) {
        SCOPED_TRACE(existing);
        std::ofstream(existing) << "old";
        EXPECT_EQ(failure(), "Output already exists; use --force to replace it: " + options.outputPath.string());
        EXPECT_EQ(listing(existing.parent_path()), std::vector<fs::path>{existing.filename()});
        EXPECT_EQ(readText(existing), "old");
        fs::remove(existing);
    }
}

// The new JSON width (40) and image size (40x30) prove that both files now come from this state.
// The listing proves that no temporary files remain.
TEST_F(DoorMaskWriter, ForceReplacesBothFiles) {
    fs::create_directories(options.outputPath.parent_path());
    std::ofstream(options.outputPath) << "old";
    std::ofstream(options.referencePath) << "old";
    options.force = true;
    vys::writeFiles(state, options);
    EXPECT_EQ(nlohmann::json::parse(readText(options.outputPath))["imageWidth"], 40);
    EXPECT_EQ(cv::imread(options.referencePath.string()).size(), cv::Size(40, 30));
    EXPECT_EQ(listing(options.outputPath.parent_path()), (std::vector<fs::path>{"door.json", "door_reference.jpg"}));
}

// The reference's temporary name keeps the .jpg extension, so the image encoder is still chosen by
// extension. A failure here leaves neither final file.
TEST_F(DoorMaskWriter, ReferenceGoesThroughItsTemporaryName) {
    // A directory in the temporary file's place makes the image write fail.
    fs::create_directories(dir.path() / "masks" / "door_reference.tmp.jpg" / "x");
    EXPECT_EQ(failure(), "Cannot write reference image: " + options.referencePath.string());
    EXPECT_FALSE(fs::exists(options.referencePath));
    EXPECT_FALSE(fs::exists(options.outputPath));
}

// The document's temporary name is door.json.tmp. A directory there makes opening the stream throw
// ios_base::failure, before either final file is in place.
TEST_F(DoorMaskWriter, DocumentGoesThroughItsTemporaryNameBeforeAnythingIsInPlace) {
    fs::create_directories(dir.path() / "masks" / "door.json.tmp");
    EXPECT_THROW(vys::writeFiles(state, options), std::ios_base::failure);
    // Neither final file, and no temporary file of ours is left.
    EXPECT_EQ(listing(dir.path() / "masks"), std::vector<fs::path>{"door.json.tmp"});
    EXPECT_TRUE(fs::is_directory(dir.path() / "masks" / "door.json.tmp"));
}

// Byte 0xE9 on its own is not valid UTF-8, so serialising the document throws. Nothing is created,
// not even the masks directory, so the document is serialised before anything touches the disk.
TEST_F(DoorMaskWriter, TextTheJsonLibraryRefusesWritesNothing) {
    options.sourceVideo = std::string("/videos/cab\xE9.mp4");  // Latin-1, not UTF-8
    options.sourceFrameIndex = 7;
    EXPECT_THROW(vys::writeFiles(state, options), nlohmann::json::type_error);
    EXPECT_FALSE(fs::exists(dir.path() / "masks"));
    // The retry with a readable path needs no --force.
    options.sourceVideo = "/videos/cab.mp4";
    vys::writeFiles(state, options);
    EXPECT_EQ(listing(dir.path() / "masks"), (std::vector<fs::path>{"door.json", "door_reference.jpg"}));
}

// Writes to /dev/full are accepted into the buffer and fail only on flush. The save must check the
// close. Only the test's own link remains afterwards.
TEST_F(DoorMaskWriter, DocumentThatCannotBeStoredFailsTheSave) {
    // The document's temporary name leads to a full disk, which shows only when the file is closed.
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
    fs::create_directories(dir.path() / "masks");
    fs::create_symlink("/dev/full", dir.path() / "masks" / "door.json.tmp");
    EXPECT_THROW(vys::writeFiles(state, options), std::ios_base::failure);
    EXPECT_EQ(listing(dir.path() / "masks"), std::vector<fs::path>{"door.json.tmp"});
}

// With force, the mask's rename onto a non-empty directory throws filesystem_error. The reference,
// already moved into place, is removed again, and no temporary file is left.
TEST_F(DoorMaskWriter, MaskThatCannotBePutInPlaceTakesTheReferenceBack) {
    // With force, a directory holding a file stands where the mask goes.
    fs::create_directories(options.outputPath / "keep");
    options.force = true;
    EXPECT_THROW(vys::writeFiles(state, options), fs::filesystem_error);
    EXPECT_EQ(listing(dir.path() / "masks"), std::vector<fs::path>{"door.json"});
    EXPECT_TRUE(fs::exists(options.outputPath / "keep"));
}

// Moving the reference onto a non-empty directory fails. That leaves only the directory: no mask
// and no temporary file.
TEST_F(DoorMaskWriter, ReferenceThatCannotBePutInPlaceLeavesNoTemporaryFile) {
    fs::create_directories(options.referencePath / "keep");
    options.force = true;
    EXPECT_THROW(vys::writeFiles(state, options), fs::filesystem_error);
    EXPECT_EQ(listing(dir.path() / "masks"), std::vector<fs::path>{"door_reference.jpg"});
    EXPECT_TRUE(fs::exists(options.referencePath / "keep"));
}

// The two files live in separate directories, and each directory is created and holds only its own
// file.
TEST_F(DoorMaskWriter, CreatesTheDirectoriesOfBothFiles) {
    options.referencePath = dir.path() / "images" / "door_reference.jpg";
    vys::writeFiles(state, options);
    EXPECT_EQ(listing(dir.path() / "masks"), std::vector<fs::path>{"door.json"});
    EXPECT_EQ(listing(dir.path() / "images"), std::vector<fs::path>{"door_reference.jpg"});
}

// The extension check is case-sensitive. The failure creates nothing in dir.
TEST_F(DoorMaskWriter, OutputMustBeJson) {
    options.outputPath = dir.path() / "door.JSON";
    EXPECT_EQ(failure(), "Door mask output must use the .json extension");
    EXPECT_TRUE(listing(dir.path()).empty());
}

// Relative paths are resolved against the working directory at the time of the call. The directory
// is process-wide, so it is restored for the tests that follow.
TEST_F(DoorMaskWriter, RelativePathsAreWrittenAndNamedAbsolutely) {
    const fs::path before = fs::current_path();
    fs::current_path(dir.path());
    options.outputPath = "door.json";
    options.referencePath = "door_reference.jpg";
    vys::writeFiles(state, options);
    fs::current_path(before);
    EXPECT_TRUE(fs::exists(dir.path() / "door.json"));
    EXPECT_TRUE(fs::exists(dir.path() / "door_reference.jpg"));
}

}  // namespace
