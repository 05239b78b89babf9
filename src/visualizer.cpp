#include "visualizer.hpp"

#include <opencv2/highgui/highgui_c.h>

#include <chrono>
#include <opencv2/highgui.hpp>
#include <opencv2/imgproc.hpp>

#include "result_renderer.hpp"

namespace vys {

namespace {

constexpr const char* kWindowName = "VYS Portvane";
constexpr int kKeyPollMs = 16;
constexpr std::chrono::milliseconds kRefresh{100};

cv::Mat waitingImage(const CanSnapshot& can) {
    cv::Mat image(800, 1000, CV_8UC3, cv::Scalar(20, 24, 30));
    const cv::Scalar text(235, 235, 235);
    cv::putText(image, "Waiting for inference...", {24, 64}, cv::FONT_HERSHEY_SIMPLEX, 0.8, text, 2, cv::LINE_AA);
    cv::putText(image, can.status, {24, 120}, cv::FONT_HERSHEY_SIMPLEX, 0.6, text, 1, cv::LINE_AA);
    return image;
}

bool quitKey(int key) { return (key & ~0x20) == 0x51 || key == 27; }

// Some back ends (Qt) keep the window's handle after the window manager closed
// it and only report it as no longer visible.
bool windowClosed() {
    return cvGetWindowHandle(kWindowName) == nullptr || cv::getWindowProperty(kWindowName, cv::WND_PROP_VISIBLE) < 1;
}

}  // namespace

void runLocalVisualization(const CameraPipeline& pipeline, bool replay) {
    cv::namedWindow(kWindowName, cv::WINDOW_NORMAL);
    cv::resizeWindow(kWindowName, 1000, 800);
    std::shared_ptr<const FrameResult> shown;
    auto nextRefresh = std::chrono::steady_clock::now();
    for (;;) {
        const bool running = pipeline.running();
        if (!running && !replay) break;
        const std::shared_ptr<const FrameResult> latest = pipeline.latest();
        if (!running && !latest) break;
        const auto now = std::chrono::steady_clock::now();
        if (latest != shown || now >= nextRefresh) {
            const CanSnapshot can = pipeline.canStatus();
            cv::imshow(kWindowName, latest ? renderVisualization(*latest, can) : waitingImage(can));
            shown = latest;
            nextRefresh = now + kRefresh;
        }
        const int key = cv::waitKey(kKeyPollMs);
        if (quitKey(key) || windowClosed()) break;
    }
    if (cvGetWindowHandle(kWindowName) != nullptr) {
        cv::destroyWindow(kWindowName);
        cv::waitKey(1);  // lets the window system take the window away now, not at exit
    }
}

}  // namespace vys
