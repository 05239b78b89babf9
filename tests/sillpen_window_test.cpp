// sillpen in real windows, each test on its own Xvfb server: xdotool types and
// clicks through the server's keyboard and mouse, and the tests judge the files
// written and the windows' pixels (the editor's against its own drawing of the
// state the clicks and keys should have made).
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <opencv2/highgui.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "door_mask_annotator.hpp"
#include "sillpen_harness.hpp"
#include "temp_dir.hpp"
#include "xvfb.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::ChildProcess;
using testing_support::EnvironmentChanges;
using testing_support::eventually;
using testing_support::ProcessResult;
using testing_support::readText;
using testing_support::runProcess;
using testing_support::TempDir;
using testing_support::Xvfb;

const std::string kSillpen = PORTVANE_BINARY_DIR "/bin/sillpen";
const std::string kEditorTitle = "Door Mask Annotator";
const std::string kSelectorTitle = "Select Door Mask Reference Frame";
const std::string kEditorCancelled = "Annotation cancelled; no files written.\n";
const std::string kSelectorCancelled = "Video frame selection cancelled; no files written.\n";
const cv::Vec3b kBand(24, 27, 32);
constexpr auto kPatience = std::chrono::seconds(60);

bool near(const cv::Vec3b& pixel, const cv::Vec3b& colour, int tolerance = 10) {
    for (int c = 0; c < 3; ++c)
        if (std::abs(pixel[c] - colour[c]) > tolerance) return false;
    return true;
}

// Frame i of the test videos: one colour per frame, far enough apart to tell
// them from each other after compression.
cv::Vec3b frameColour(int index) { return cv::Vec3b(static_cast<uchar>(30 * index), 100, 200); }

void writeVideo(const fs::path& path, int frames, cv::Size size = {320, 240}) {
    cv::VideoWriter writer(path.string(), cv::CAP_FFMPEG, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 10, size);
    ASSERT_TRUE(writer.isOpened());
    for (int i = 0; i < frames; ++i) writer.write(cv::Mat(size, CV_8UC3, cv::Scalar(frameColour(i))));
}

// A picture with something to see: a light rectangle on a dark green field.
cv::Mat scene(int cols, int rows) {
    cv::Mat image(rows, cols, CV_8UC3, cv::Scalar(70, 90, 60));
    cv::rectangle(image, {cols / 4, rows / 4, cols / 2, rows / 2}, {200, 200, 200}, cv::FILLED);
    return image;
}

// How the operator leaves a window without choosing: a key, the window
// manager's close, or the window destroyed by another program.
enum class Leave { key, windowManager, destroy };

struct Closer {
    std::string name;
    Leave leave;
    std::string key;
};

const std::vector<Closer> kClosers{{"Escape", Leave::key, "Escape"},
                                   {"q", Leave::key, "q"},
                                   {"Q", Leave::key, "shift+q"},
                                   {"WindowManager", Leave::windowManager, ""},
                                   {"Destroyed", Leave::destroy, ""}};

// Keys an operator on a German, French or US-International layout presses on
// the way to an accent, and Num Lock.
const std::vector<std::string> kKeysWithoutCharacter{"dead_acute", "dead_circumflex", "dead_tilde", "dead_breve",
                                                     "Num_Lock"};

class SillpenWindow : public ::testing::Test {
  protected:
    void SetUp() override {
        x_ = std::make_unique<Xvfb>(scratch_.path(), "1600x1200x24");
        ASSERT_TRUE(x_->ready()) << "Xvfb did not start: " << readText(scratch_.path() / "child1.err");
        fs::create_directory(scratch_.path() / "runtime");
        fs::permissions(scratch_.path() / "runtime", fs::perms::owner_all);
    }

    // sillpen on the private display. Qt wants a private runtime directory;
    // without a session bus it would fork a launcher.
    std::unique_ptr<ChildProcess> start(std::vector<std::string> args, EnvironmentChanges extra = {}) {
        args.insert(args.begin(), kSillpen);
        extra["DISPLAY"] = x_->display();
        extra["WAYLAND_DISPLAY"] = std::nullopt;
        extra["XDG_RUNTIME_DIR"] = (scratch_.path() / "runtime").string();
        extra["DBUS_SESSION_BUS_ADDRESS"] = "disabled:";
        return std::make_unique<ChildProcess>(args, extra, scratch_.path());
    }

    std::string at(const std::string& name) const { return (scratch_.path() / name).string(); }

    // x11_probe on the private display: shot, close, wmclose, destroy.
    bool probe(const std::string& command, const std::string& argument) const {
        return x_->run({PORTVANE_X11_PROBE, command, argument}).exitCode == 0;
    }

    // The program's visible window with this title now; empty if none.
    std::string visibleWindow(const ChildProcess& program, const std::string& title) const {
        const ProcessResult found = x_->xdotool(
            {"search", "--all", "--onlyvisible", "--pid", std::to_string(program.pid()), "--name", "^" + title + "$"});
        return found.exitCode == 0 ? found.out.substr(0, found.out.find('\n')) : std::string();
    }

    // The program's visible window with this title once its size `fits`;
    // empty if none appeared (or the program ended).
    std::string window(ChildProcess& program, const std::string& title, const std::function<bool(cv::Size)>& fits) {
        std::string id;
        eventually(
            [&] {
                id = visibleWindow(program, title);
                return (!id.empty() && fits(geometry(id).size())) || !program.running();
            },
            kPatience);
        return program.running() ? id : std::string();
    }

    std::string window(ChildProcess& program, const std::string& title, cv::Size size) {
        return window(program, title, [&](cv::Size shown) { return shown == size; });
    }

    bool gone(const ChildProcess& program, const std::string& title) {
        return eventually([&] { return visibleWindow(program, title).empty(); }, kPatience);
    }

    cv::Rect geometry(const std::string& window) const { return x_->geometry(window); }

    // The window's pixels now; empty if the window or the screen is not there.
    cv::Mat shot(const std::string& window) {
        return x_->shot(window, PORTVANE_X11_PROBE, scratch_.path() / "screen.png");
    }

    // Polls screenshots of `window` until `accepts` one; keeps the last.
    bool shows(const std::string& window, const std::function<bool(const cv::Mat&)>& accepts) {
        return eventually(
            [&] {
                last_ = shot(window);
                return !last_.empty() && accepts(last_);
            },
            kPatience);
    }

    // Waits until the window shows `expected` pixel for pixel.
    bool showsExactly(const std::string& window, const cv::Mat& expected) {
        return shows(window, [&](const cv::Mat& picture) {
            return picture.size() == expected.size() && cv::norm(picture, expected, cv::NORM_INF) == 0;
        });
    }

    // Saves the last screenshot where a failing test can be looked at.
    std::string lastShot(const std::string& name) const {
        const fs::path file = fs::path(PORTVANE_BINARY_DIR) / "tests" / ("sillpen_window_" + name + ".png");
        if (!last_.empty()) cv::imwrite(file.string(), last_);
        return "last screenshot: " + file.string();
    }

    // Focuses the window and types one key on the keyboard, as an operator
    // would: the server sees press and release, whatever the press does.
    void press(const std::string& window, const std::string& key) {
        ASSERT_EQ(x_->xdotool({"windowfocus", "--sync", window}).exitCode, 0);
        ASSERT_EQ(x_->xdotool({"key", key}).exitCode, 0);
    }

    // Moves the mouse to window pixel `at` and clicks button 1 (left), 2
    // (middle), 3 (right), 4 or 5 (the wheel) `times` times.
    void click(const std::string& window, cv::Point at, int button = 1, int times = 1) {
        ASSERT_EQ(x_->xdotool({"mousemove", "--window", window, std::to_string(at.x), std::to_string(at.y), "click",
                               "--repeat", std::to_string(times), std::to_string(button)})
                      .exitCode,
                  0);
    }

    void leave(const std::string& window, const Closer& closer) {
        switch (closer.leave) {
            case Leave::key:
                press(window, closer.key);
                break;
            case Leave::windowManager:
                ASSERT_TRUE(probe("wmclose", window));
                break;
            case Leave::destroy:
                ASSERT_TRUE(probe("destroy", window));
                break;
        }
    }

    bool nothingWritten() const { return !fs::exists(at("door.json")) && !fs::exists(at("door_reference.jpg")); }

    std::string savedLines() const {
        return "Door mask saved: " + at("door.json") + "\nReference image saved: " + at("door_reference.jpg") + "\n";
    }

    std::vector<cv::Point> savedPoints() const {
        const auto document = nlohmann::json::parse(readText(at("door.json")));
        std::vector<cv::Point> points;
        for (const auto& point : document["shapes"][0]["points"]) points.emplace_back(point[0], point[1]);
        return points;
    }

    TempDir scratch_;
    std::unique_ptr<Xvfb> x_;
    cv::Mat last_;
};

// The editor as the test expects it to be: clicks and keys go to the window and
// to `state_`, and the window must then show the state's drawing.
class EditorWindow : public SillpenWindow {
  protected:
    // Starts sillpen on `image` and waits for its editor window.
    void open(const cv::Mat& image, std::vector<std::string> extra = {}) {
        cv::imwrite(at("frame.png"), image);
        std::vector<std::string> args{"--output", at("door.json"), "--image", at("frame.png")};
        args.insert(args.end(), extra.begin(), extra.end());
        program_ = start(args);
        expect(image);
    }

    // Waits for the editor of `frame` in the running program.
    void expect(const cv::Mat& frame) {
        state_ = vys::makeEditorState(frame);
        id_ = window(*program_, kEditorTitle, {state_.displayWidth, state_.displayHeight + 72});
        ASSERT_FALSE(id_.empty()) << "no editor window: " << program_->wait().err;
        ASSERT_TRUE(showsState()) << lastShot("editor_open");
    }

    // Clicks at display pixel `at`, as the expected state's mouse handler does.
    void clickAt(cv::Point at, int button = 1) {
        click(id_, at, button);
        vys::handleMouse(state_, button == 1 ? cv::EVENT_LBUTTONDOWN : cv::EVENT_RBUTTONDOWN, at.x, at.y);
    }

    // Types a key whose character the expected state's key handler gets.
    void type(const std::string& key, int character) {
        press(id_, key);
        vys::handleKey(state_, character);
    }

    bool showsState() { return showsExactly(id_, vys::renderEditor(state_)); }

    std::unique_ptr<ChildProcess> program_;
    std::string id_;
    vys::EditorState state_;
};

TEST_F(EditorWindow, ClicksUndoClearRefusalAndSaveShowAndWriteWhatWasDrawn) {
    // 1600 x 900 is shown at 1280 x 720; clicks map back to image pixels.
    const cv::Mat image = scene(1600, 900);
    open(image);
    for (const cv::Point p : {cv::Point(100, 100), cv::Point(1279, 80), cv::Point(1100, 719), cv::Point(150, 600)}) {
        clickAt(p);
        ASSERT_TRUE(showsState()) << lastShot("add");
    }
    clickAt({600, 750});   // the text band: no point
    clickAt({10, 10}, 3);  // right click: undo
    ASSERT_TRUE(showsState()) << lastShot("right_click");
    ASSERT_EQ(state_.points.size(), 3u);
    type("u", 'u');
    ASSERT_TRUE(showsState()) << lastShot("undo");
    type("r", 'r');
    ASSERT_EQ(state_.status, "Polygon cleared.");
    ASSERT_TRUE(showsState()) << lastShot("reset");
    for (const cv::Point p : {cv::Point(50, 50), cv::Point(100, 100), cv::Point(150, 150)}) clickAt(p);
    type("s", 's');
    ASSERT_EQ(state_.status, "A valid door polygon needs at least 3 non-collinear points.");
    ASSERT_TRUE(showsState()) << lastShot("refused");
    clickAt({50, 600});
    ASSERT_TRUE(showsState()) << lastShot("fourth");
    press(id_, "shift+s");
    const ProcessResult run = program_->wait();
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, savedLines());
    EXPECT_EQ(savedPoints(), state_.points);
    // 1599 * 50 / 1279 = 62.51 and 899 * 600 / 719 = 750.2.
    EXPECT_EQ(state_.points.back(), cv::Point(63, 750));
    const cv::Mat reference = cv::imread(at("door_reference.jpg"));
    ASSERT_EQ(reference.size(), image.size());
    EXPECT_LT(cv::norm(reference, image, cv::NORM_INF), 40.0);  // JPEG at quality 95, sharp edges
}

TEST_F(EditorWindow, ReturnSavesOverExistingFilesWithForce) {
    std::ofstream(at("door.json")) << "old";
    std::ofstream(at("door_reference.jpg")) << "old";
    open(scene(200, 150), {"--force"});
    for (const cv::Point p : {cv::Point(10, 10), cv::Point(190, 10), cv::Point(100, 140)}) clickAt(p);
    ASSERT_TRUE(showsState()) << lastShot("force");
    press(id_, "Return");
    const ProcessResult run = program_->wait();
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(savedPoints(), state_.points);
    EXPECT_EQ(cv::imread(at("door_reference.jpg")).size(), cv::Size(200, 150));
}

TEST_F(EditorWindow, KeysWithoutACharacterNeitherCancelSaveNorEditTheDrawing) {
    open(scene(400, 300));
    for (const cv::Point p : {cv::Point(20, 20), cv::Point(380, 20), cv::Point(380, 280)}) clickAt(p);
    ASSERT_TRUE(showsState()) << lastShot("dead_keys_start");
    // A click after each key shows whether the key did anything.
    int x = 40;
    for (const std::string& key : kKeysWithoutCharacter) {
        press(id_, key);
        clickAt({x += 40, 250});
        ASSERT_TRUE(showsState()) << key << "; " << lastShot("dead_key");
    }
    press(id_, "s");
    const ProcessResult run = program_->wait();
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(savedPoints(), state_.points);
    EXPECT_EQ(state_.points.size(), 3 + kKeysWithoutCharacter.size());
}

TEST_F(EditorWindow, MouseWheelLeavesThePictureAsItIs) {
    open(scene(400, 300));
    for (const cv::Point p : {cv::Point(20, 20), cv::Point(380, 20), cv::Point(300, 280)}) clickAt(p);
    ASSERT_TRUE(showsState()) << lastShot("wheel_start");
    click(id_, {200, 150}, 4, 5);  // wheel up: Qt's viewer would zoom in
    click(id_, {390, 290}, 5, 2);
    clickAt({20, 280});  // processed after the wheel
    EXPECT_TRUE(showsState()) << lastShot("wheel");
    press(id_, "Escape");
    EXPECT_EQ(program_->wait().exitCode, 2);
}

class EditorLeft : public EditorWindow, public ::testing::WithParamInterface<Closer> {};

TEST_P(EditorLeft, WritesNothingAndEndsWithTwo) {
    if (GetParam().leave == Leave::windowManager) {
        ASSERT_TRUE(x_->manageWindows({PORTVANE_X11_PROBE, "wmready", "-"}));
    }
    open(scene(200, 150));
    for (const cv::Point p : {cv::Point(10, 10), cv::Point(190, 10), cv::Point(100, 140)}) clickAt(p);
    ASSERT_TRUE(showsState()) << lastShot("leave_" + GetParam().name);
    leave(id_, GetParam());
    const ProcessResult run = program_->wait(std::chrono::seconds(60));
    EXPECT_EQ(run.exitCode, 2) << run.err;
    EXPECT_EQ(run.out, kEditorCancelled);
    EXPECT_TRUE(nothingWritten());
}

INSTANTIATE_TEST_SUITE_P(Closers, EditorLeft, ::testing::ValuesIn(kClosers),
                         [](const auto& info) { return info.param.name; });

// ---- The frame selector.

class SelectorWindow : public EditorWindow {
  protected:
    // Starts sillpen on a video of `frames` frames and waits for the selector.
    void openSelector(int frames) {
        writeVideo(at("clip.avi"), frames);
        program_ = start({"--output", at("door.json"), "--video", at("clip.avi")});
        // The canvas (the frame over a 58-row band) with the trackbar under it.
        selector_ = window(*program_, kSelectorTitle,
                           [](cv::Size shown) { return shown.width == 320 && shown.height > kCanvasRows; });
        ASSERT_FALSE(selector_.empty()) << "no frame selector: " << program_->wait().err;
        ASSERT_TRUE(showsFrame(0)) << lastShot("selector_open");
    }

    // The middle of the trackbar row under the canvas.
    int trackbarRow() { return (kCanvasRows + geometry(selector_).height) / 2; }

    // The selector shows frame `index` over its unmoved text band.
    bool showsFrame(int index) {
        return shows(selector_, [&](const cv::Mat& w) {
            return w.rows > kCanvasRows && near(w.at<cv::Vec3b>(5, 5), frameColour(index)) &&
                   near(w.at<cv::Vec3b>(235, 315), frameColour(index)) && w.at<cv::Vec3b>(242, 316) == kBand &&
                   w.at<cv::Vec3b>(296, 2) == kBand;
        });
    }

    // The frame as the program decodes it.
    cv::Mat decoded(int index) const {
        cv::VideoCapture video(at("clip.avi"), cv::CAP_FFMPEG);
        video.set(cv::CAP_PROP_POS_FRAMES, index);
        cv::Mat frame;
        video.read(frame);
        return frame;
    }

    static constexpr int kCanvasRows = 240 + 58;
    std::string selector_;
};

TEST_F(SelectorWindow, TrackbarAndKeysChooseTheFrameTheEditorShowsAndTheMaskNames) {
    openSelector(8);
    // A middle click puts the trackbar where it lands: its right end.
    click(selector_, {317, trackbarRow()}, 2);
    ASSERT_TRUE(showsFrame(7)) << lastShot("trackbar");
    struct Step {
        std::string key;
        int frame;
    };
    for (const Step& step : {Step{"a", 6}, Step{"Left", 5}, Step{"Right", 6}, Step{"D", 7}, Step{"d", 7}, Step{"j", 0},
                             Step{"A", 0}, Step{"l", 7}, Step{"J", 0}, Step{"L", 7}, Step{"a", 6}}) {
        press(selector_, step.key);
        ASSERT_TRUE(showsFrame(step.frame)) << step.key << "; " << lastShot("selector_key");
    }
    press(selector_, "s");
    ASSERT_NO_FATAL_FAILURE(expect(decoded(6)));
    EXPECT_TRUE(gone(*program_, kSelectorTitle));
    for (const cv::Point p : {cv::Point(10, 10), cv::Point(300, 10), cv::Point(150, 230)}) clickAt(p);
    ASSERT_TRUE(showsState()) << lastShot("selected_editor");
    press(id_, "s");
    const ProcessResult run = program_->wait();
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, savedLines());
    const auto document = nlohmann::ordered_json::parse(readText(at("door.json")));
    EXPECT_EQ(document["sourceVideo"], at("clip.avi"));
    EXPECT_EQ(document["sourceFrameIndex"], 6);
    EXPECT_EQ(savedPoints(), state_.points);
    const cv::Scalar mean = cv::mean(cv::imread(at("door_reference.jpg")));
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(mean[c], frameColour(6)[c], 8) << c;
}

TEST_F(SelectorWindow, KeysWithoutACharacterAndTheWheelLeaveItWhereItIs) {
    openSelector(8);
    int frame = 0;
    for (const std::string& key : kKeysWithoutCharacter) {
        press(selector_, key);
        press(selector_, "d");
        ASSERT_TRUE(showsFrame(++frame)) << key << "; " << lastShot("selector_dead_key");
    }
    click(selector_, {160, 120}, 4, 5);  // wheel over the picture
    press(selector_, "d");
    ASSERT_TRUE(showsFrame(++frame)) << lastShot("selector_wheel");
    press(selector_, "Return");
    ASSERT_NO_FATAL_FAILURE(expect(decoded(frame)));
    press(id_, "q");
    const ProcessResult run = program_->wait();
    EXPECT_EQ(run.exitCode, 2) << run.err;
    EXPECT_EQ(run.out, kEditorCancelled);
}

class SelectorLeft : public SelectorWindow, public ::testing::WithParamInterface<Closer> {};

TEST_P(SelectorLeft, WritesNothingAndEndsWithTwo) {
    if (GetParam().leave == Leave::windowManager) {
        ASSERT_TRUE(x_->manageWindows({PORTVANE_X11_PROBE, "wmready", "-"}));
    }
    openSelector(3);
    leave(selector_, GetParam());
    const ProcessResult run = program_->wait(std::chrono::seconds(60));
    EXPECT_EQ(run.exitCode, 2) << run.err;
    EXPECT_EQ(run.out, kSelectorCancelled);
    EXPECT_TRUE(nothingWritten());
}

INSTANTIATE_TEST_SUITE_P(Closers, SelectorLeft, ::testing::ValuesIn(kClosers),
                         [](const auto& info) { return info.param.name; });

// ---- The camera source, through the simulated camera.

TEST_F(EditorWindow, CameraFrameIsDrawnOnAndSavedAtFullSize) {
    const cv::Size camera(640, 480);
    writeVideo(at("camera.avi"), 10, camera);
    std::ofstream(at("camera.json")) << R"({
  "camera": {"device": "/dev/video5", "width": 640, "height": 480, "fps": 30, "buffers": 4, "timeout_ms": 2000},
  "inference": {"engine_directory": "models", "max_people": 3, "detector_confidence": 0.5, "queue_capacity": 2},
  "door": {"mask": "door.json", "warning_relative": 0.3, "release_relative": 0.45, "calibration_verified": false},
  "can": {"enabled": false, "device_index": 0, "timeout_ms": 1000, "termination": true}
})";
    program_ = start({"--output", at("door.json"), "--camera", "--config", at("camera.json")},
                     {{"LD_PRELOAD", PORTVANE_V4L2SIM_PRELOAD}, {"V4L2SIM_SOURCE", at("camera.avi")}});
    id_ = window(*program_, kEditorTitle, {camera.width, camera.height + 72});
    ASSERT_FALSE(id_.empty()) << "no editor window: " << program_->wait().err;
    // The picture is one of the video's frames, whichever the camera delivered.
    ASSERT_TRUE(shows(id_, [&](const cv::Mat& w) {
        return w.size() == cv::Size(camera.width, camera.height + 72) &&
               near(w.at<cv::Vec3b>(5, 5), cv::Vec3b(w.at<cv::Vec3b>(5, 5)[0], 100, 200), 12) &&
               near(w.at<cv::Vec3b>(camera.height - 5, camera.width - 5), w.at<cv::Vec3b>(5, 5), 6) &&
               w.at<cv::Vec3b>(camera.height + 2, 5) == kBand;
    })) << lastShot("camera");
    for (const cv::Point p : {cv::Point(10, 10), cv::Point(600, 20), cv::Point(320, 470)}) click(id_, p);
    press(id_, "s");
    const ProcessResult run = program_->wait();
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "Capturing annotation frame using " + at("camera.json") + "\n" + savedLines());
    EXPECT_EQ(savedPoints(), (std::vector<cv::Point>{{10, 10}, {600, 20}, {320, 470}}));
    const cv::Mat reference = cv::imread(at("door_reference.jpg"));
    ASSERT_EQ(reference.size(), camera);
    const cv::Vec3b centre = reference.at<cv::Vec3b>(240, 320);
    EXPECT_NEAR(centre[1], 100, 12) << centre;
    EXPECT_NEAR(centre[2], 200, 12) << centre;
}

}  // namespace
