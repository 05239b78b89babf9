// portvane's dashboard window on a private Xvfb server, driven by xdotool and
// judged by the pixels of screenshots: the waiting image, the rendered results,
// closing by key, by the window manager and by a stop signal, live and replay.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "portvane_fixture.hpp"
#include "xvfb.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::ChildProcess;
using testing_support::EnvironmentChanges;
using testing_support::PortvaneInstall;
using testing_support::ProcessResult;
using testing_support::runProcess;
using testing_support::TempDir;
using testing_support::Xvfb;

constexpr const char* kWindowTitle = "^VYS Portvane$";
const cv::Vec3b kPanel(20, 24, 30);
constexpr auto kPatience = std::chrono::seconds(60);

// Polls `done` every 100 ms until it holds or `limit` has passed.
bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = kPatience) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

std::size_t fileCount(const fs::path& directory) {
    std::size_t count = 0;
    if (fs::is_directory(directory))
        for (const auto& entry : fs::directory_iterator(directory)) count += entry.path().extension() != ".tmp";
    return count;
}

bool near(const cv::Vec3b& pixel, const cv::Vec3b& colour, int tolerance) {
    for (int c = 0; c < 3; ++c)
        if (std::abs(pixel[c] - colour[c]) > tolerance) return false;
    return true;
}

// The camera picture of the test video (mid grey) as drawn on the dashboard.
bool cameraGrey(const cv::Vec3b& pixel) { return near(pixel, cv::Vec3b(110, 110, 110), 14); }

// Where the 1000 x 800 dashboard image lies in a screenshot of the window: the
// bounding box of its panel colour, which both the waiting image and a rendered
// result show along their borders.
cv::Rect imageArea(const cv::Mat& window) {
    cv::Mat panel(window.size(), CV_8U);
    for (int y = 0; y < window.rows; ++y)
        for (int x = 0; x < window.cols; ++x) panel.at<uchar>(y, x) = near(window.at<cv::Vec3b>(y, x), kPanel, 3);
    return cv::boundingRect(panel);
}

double share(const cv::Mat& image, const std::function<bool(const cv::Vec3b&)>& test) {
    std::size_t count = 0;
    for (auto pixel = image.begin<cv::Vec3b>(); pixel != image.end<cv::Vec3b>(); ++pixel) count += test(*pixel);
    return image.empty() ? 0.0 : double(count) / double(image.total());
}

// The waiting image as drawn before the first result, CAN status line included.
cv::Mat waitingImage(const std::string& status) {
    cv::Mat image(800, 1000, CV_8UC3, cv::Scalar(20, 24, 30));
    const cv::Scalar text(235, 235, 235);
    cv::putText(image, "Waiting for inference...", {24, 64}, cv::FONT_HERSHEY_SIMPLEX, 0.8, text, 2, cv::LINE_AA);
    cv::putText(image, status, {24, 120}, cv::FONT_HERSHEY_SIMPLEX, 0.6, text, 1, cv::LINE_AA);
    return image;
}

// Pixels of the dashboard image shown at its own size in `window` that differ
// from `expected`; -1 when it is not shown at that size.
int differingPixels(const cv::Mat& window, const cv::Mat& expected) {
    const cv::Rect area = imageArea(window);
    if (area.size() != expected.size()) return -1;
    cv::Mat difference;
    cv::absdiff(window(area), expected, difference);
    return cv::countNonZero(difference.reshape(1));
}

// True when `window` shows a rendered result: a panel framing the camera picture.
bool showsResult(const cv::Mat& window) {
    const cv::Rect area = imageArea(window);
    return area.width >= 500 && share(window(area), cameraGrey) > 0.3;
}

// How the user closes the window: a key, or the window manager's close.
struct Closer {
    std::string name;
    std::string key;  // empty: the window manager closes the window
};

const Closer kWindowManager{"WindowManager", ""};

class PortvaneWindow : public ::testing::Test {
  protected:
    void SetUp() override {
        x_ = std::make_unique<Xvfb>(scratch_.path());
        ASSERT_TRUE(x_->ready()) << "Xvfb did not start: " << testing_support::readText(scratch_.path() / "child1.err");
        runtime_ = scratch_.path() / "runtime";
        fs::create_directory(runtime_);
        fs::permissions(runtime_, fs::perms::owner_all);
    }

    void TearDown() override {
        if (x_) x_->xdotool({"keyup", "q", "Escape", "shift"});
    }

    // portvane in `install` with a display; Qt wants a private runtime directory.
    // Without a session bus, Qt's D-Bus library would fork to launch one, and
    // the child, closing every descriptor, would close the simulated camera's
    // too, which waits for a capture thread that a forked child does not have.
    std::unique_ptr<ChildProcess> start(const PortvaneInstall& install, const std::vector<std::string>& args,
                                        EnvironmentChanges extra = {}) {
        extra["DISPLAY"] = x_->display();
        extra["XDG_RUNTIME_DIR"] = runtime_.string();
        extra["DBUS_SESSION_BUS_ADDRESS"] = "disabled:";
        return std::make_unique<ChildProcess>(install.command(args), install.environment(extra), install.path());
    }

    // The id of the program's visible dashboard window; empty if none appeared.
    std::string window(ChildProcess& program) {
        std::string id;
        eventually([&] {
            id = currentWindow(program);
            return !id.empty() || !program.running();
        });
        return id;
    }

    std::string currentWindow(const ChildProcess& program) const {
        const ProcessResult found =
            x_->xdotool({"search", "--onlyvisible", "--pid", std::to_string(program.pid()), "--name", kWindowTitle});
        return found.exitCode == 0 ? found.out.substr(0, found.out.find('\n')) : std::string();
    }

    bool windowGone(const ChildProcess& program) const {
        return eventually([&] { return currentWindow(program).empty(); });
    }

    // The window's pixels now; empty if the window or the screen is not there.
    cv::Mat shot(const std::string& window) {
        return x_->shot(window, PORTVANE_X11_PROBE, scratch_.path() / "screen.png");
    }

    // Polls screenshots of `window` until `accepts` one; keeps the last for
    // failure messages.
    bool shows(const std::string& window, const std::function<bool(const cv::Mat&)>& accepts,
               std::chrono::seconds limit = kPatience) {
        return eventually(
            [&] {
                last_ = shot(window);
                return !last_.empty() && accepts(last_);
            },
            limit);
    }

    // Saves the last screenshot where a failing test can be looked at.
    std::string lastShot(const std::string& name) const {
        const fs::path file = fs::path(PORTVANE_BINARY_DIR) / "tests" / ("portvane_window_" + name + ".png");
        if (!last_.empty()) cv::imwrite(file.string(), last_);
        return "last screenshot: " + file.string();
    }

    // Grows the window by what its tool and status bars take, so that the
    // dashboard image is shown pixel for pixel rather than scaled to fit.
    void showActualSize(const std::string& window) {
        ASSERT_TRUE(shows(window, [](const cv::Mat& w) { return imageArea(w).height > 0; })) << lastShot("size");
        const int bars = last_.rows - imageArea(last_).height;
        ASSERT_EQ(x_->xdotool({"windowsize", window, "1000", std::to_string(800 + bars)}).exitCode, 0);
    }

    // Focuses the window and types one key, as a user at the keyboard would.
    void press(const std::string& window, const std::string& key) {
        ASSERT_EQ(x_->xdotool({"windowfocus", "--sync", window}).exitCode, 0);
        ASSERT_EQ(x_->xdotool({"key", key}).exitCode, 0);
    }

    void closeWith(const std::string& window, const Closer& closer) {
        if (closer.key.empty())
            ASSERT_EQ(x_->run({PORTVANE_X11_PROBE, "close", window}).exitCode, 0);
        else
            press(window, closer.key);
    }

    // Results keep coming: the saved result count grows by `more`.
    static bool producing(const PortvaneInstall& install, ChildProcess& program, std::size_t more = 5) {
        const std::size_t before = fileCount(install.output() / "results");
        return eventually(
                   [&] { return fileCount(install.output() / "results") >= before + more || !program.running(); }) &&
               program.running();
    }

    TempDir scratch_;
    fs::path runtime_;
    std::unique_ptr<Xvfb> x_;
    cv::Mat last_;
};

TEST_F(PortvaneWindow, WaitingImageUntilTheFirstResult) {
    PortvaneInstall install;
    const fs::path scenario = scratch_.path() / "stall.txt";
    // Long enough for a slow start of the program and its window; the camera
    // waits longer than that before it gives up.
    const auto stall = std::chrono::seconds(20);
    std::ofstream(scenario) << "frame 0 stall " << std::chrono::milliseconds(stall).count() << "\n";
    nlohmann::json config = nlohmann::json::parse(testing_support::readText(install.config()));
    config["camera"]["timeout_ms"] = 5000;
    std::ofstream(install.config()) << config.dump();
    auto program = start(install, {"--no-can", "--save-results"}, {{"V4L2SIM_SCENARIO", scenario.string()}});
    const std::string id = window(*program);
    ASSERT_FALSE(id.empty()) << program->wait().err;
    showActualSize(id);
    const cv::Mat expected = waitingImage("DISABLED");
    int differing = -1;
    EXPECT_TRUE(shows(
        id, [&](const cv::Mat& w) { return (differing = differingPixels(w, expected)) == 0; }, stall))
        << differing << " pixels differ; " << lastShot("waiting");
    EXPECT_EQ(fileCount(install.output() / "results"), 0u) << "the stall ended before the waiting image was seen";
    EXPECT_TRUE(shows(id, showsResult)) << lastShot("first_result");
    ASSERT_EQ(kill(program->pid(), SIGTERM), 0);
    EXPECT_EQ(program->wait().exitCode, 0);
}

class LiveWindowClosed : public PortvaneWindow, public ::testing::WithParamInterface<Closer> {};

TEST_P(LiveWindowClosed, InferenceRunsOnUntilSigterm) {
    PortvaneInstall install;
    auto program = start(install, {"--no-can", "--save-results"});
    const std::string id = window(*program);
    ASSERT_FALSE(id.empty()) << program->wait().err;
    ASSERT_TRUE(shows(id, showsResult)) << lastShot("live_" + GetParam().name);
    closeWith(id, GetParam());
    EXPECT_TRUE(windowGone(*program)) << lastShot("open_" + GetParam().name);
    EXPECT_TRUE(producing(install, *program));
    ASSERT_EQ(kill(program->pid(), SIGTERM), 0);
    const ProcessResult run = program->wait();
    EXPECT_EQ(run.exitCode, 0) << run.err;
}

INSTANTIATE_TEST_SUITE_P(Closers, LiveWindowClosed,
                         ::testing::Values(Closer{"q", "q"}, Closer{"Q", "shift+q"}, Closer{"Escape", "Escape"},
                                           kWindowManager),
                         [](const auto& info) { return info.param.name; });

TEST_F(PortvaneWindow, LiveWindowOpensAt1000x800AndClosesWithTheProgramOnSigterm) {
    PortvaneInstall install;
    auto program = start(install, {"--no-can"});
    const std::string id = window(*program);
    ASSERT_FALSE(id.empty()) << program->wait().err;
    EXPECT_TRUE(shows(id, [](const cv::Mat& w) { return w.size() == cv::Size(1000, 800); })) << lastShot("size");
    ASSERT_TRUE(shows(id, showsResult)) << lastShot("sigterm");
    ASSERT_EQ(kill(program->pid(), SIGTERM), 0);
    EXPECT_TRUE(windowGone(*program));
    const ProcessResult run = program->wait();
    EXPECT_EQ(run.exitCode, 0) << run.err;
}

// In replay mode the program ends when the window is closed, so this also
// tells whether the program saw the window manager's close at all.
class ReplayWindowClosed : public PortvaneWindow, public ::testing::WithParamInterface<Closer> {};

TEST_P(ReplayWindowClosed, KeepsItsLastFrameUntilClosed) {
    PortvaneInstall install;
    const fs::path session = install.path() / "recording";
    {
        ChildProcess live(
            install.command({"--record-session", session.string(), "--no-can", "--no-visualize", "--save-results"}),
            install.environment(), install.path());
        ASSERT_TRUE(eventually([&] { return fileCount(install.output() / "results") >= 20 || !live.running(); }));
        ASSERT_EQ(kill(live.pid(), SIGTERM), 0);
        ASSERT_EQ(live.wait().exitCode, 0);
    }
    const std::size_t frames =
        nlohmann::json::parse(testing_support::readText(session / "complete.json")).at("frame_count");
    ASSERT_GE(frames, 20u);
    fs::remove_all(install.output() / "results");

    auto program = start(install, {"--replay-session", session.string(), "--save-results"});
    const std::string id = window(*program);
    ASSERT_FALSE(id.empty()) << program->wait().err;
    ASSERT_TRUE(eventually([&] { return fileCount(install.output() / "results") == frames; }));
    // The replay is over; the last frame stays on screen for as long as one looks.
    ASSERT_TRUE(shows(id, showsResult)) << lastShot("replay");
    for (int look = 0; look < 5; ++look) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        last_ = shot(id);
        ASSERT_TRUE(showsResult(last_)) << lastShot("replay_end");
        ASSERT_TRUE(program->running());
    }
    EXPECT_EQ(fileCount(install.output() / "results"), frames);
    closeWith(id, GetParam());
    const ProcessResult run = program->wait();
    EXPECT_EQ(run.exitCode, 0) << run.err;
}

INSTANTIATE_TEST_SUITE_P(Closers, ReplayWindowClosed, ::testing::Values(Closer{"q", "q"}, kWindowManager),
                         [](const auto& info) { return info.param.name; });

}  // namespace
