// A private X server for one window test: Xvfb on a display number it picks
// itself (-displayfd), so tests running side by side never share a keyboard or
// a window; optionally with a window manager. xdotool and other X clients run
// against it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "sillpen_harness.hpp"

namespace testing_support {

// Polls `done` every 50 ms until it holds or `limit` has passed.
inline bool eventually(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

class Xvfb {
  public:
    explicit Xvfb(const std::filesystem::path& directory, const std::string& screen = "1280x1024x24")
        : directory_(directory) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        server_ = std::make_unique<ChildProcess>(
            // Without -noreset the server resets whenever its last client leaves
            // and refuses connections meanwhile.
            std::vector<std::string>{"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"},
            EnvironmentChanges{}, directory, fds[1], 3);
        close(fds[1]);
        display_ = readDisplay(fds[0]);
        close(fds[0]);
    }
    // Asked to end, so that it takes its socket and lock file with it.
    ~Xvfb() {
        windowManager_.reset();
        if (server_->running()) kill(server_->pid(), SIGTERM);
        server_->wait(std::chrono::seconds(10));
    }
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    // True once a client can connect.
    bool ready() const {
        return !display_.empty() &&
               eventually([&] { return xdotool({"getdisplaygeometry"}).exitCode == 0; }, std::chrono::seconds(30));
    }

    // Starts a window manager and waits until `announced` (a command that
    // succeeds once one manages the screen) says so.
    bool manageWindows(const std::vector<std::string>& announced) {
        // Xvfb has only its built-in fonts.
        windowManager_ = std::make_unique<ChildProcess>(std::vector<std::string>{"evilwm", "-fn", "fixed"},
                                                        EnvironmentChanges{{"DISPLAY", display_}}, directory_);
        return eventually([&] { return run(announced).exitCode == 0; }, std::chrono::seconds(30));
    }

    const std::string& display() const { return display_; }

    ProcessResult xdotool(std::vector<std::string> args) const {
        args.insert(args.begin(), "xdotool");
        return run(args);
    }

    ProcessResult run(const std::vector<std::string>& argv) const {
        return runProcess(argv, {{"DISPLAY", display_}}, directory_, std::chrono::seconds(30));
    }

    // Where the window lies on the screen; empty if it is not there.
    cv::Rect geometry(const std::string& window) const {
        const ProcessResult shell = xdotool({"getwindowgeometry", "--shell", window});
        cv::Rect box;
        std::istringstream lines(shell.out);
        for (std::string line; std::getline(lines, line);) {
            const auto value = [&](const char* key) { return std::stoi(line.substr(std::strlen(key))); };
            if (line.rfind("X=", 0) == 0) box.x = value("X=");
            if (line.rfind("Y=", 0) == 0) box.y = value("Y=");
            if (line.rfind("WIDTH=", 0) == 0) box.width = value("WIDTH=");
            if (line.rfind("HEIGHT=", 0) == 0) box.height = value("HEIGHT=");
        }
        return shell.exitCode == 0 ? box : cv::Rect();
    }

    // The window's pixels now, through a screenshot `probe` (x11_probe) saves
    // to `file`; empty if the window or the screen is not there.
    cv::Mat shot(const std::string& window, const std::string& probe, const std::filesystem::path& file) const {
        const cv::Rect box = geometry(window);
        if (box.empty() || run({probe, "shot", file.string()}).exitCode != 0) return {};
        const cv::Mat screen = cv::imread(file.string());
        return screen.empty() ? screen : screen(box & cv::Rect({}, screen.size())).clone();
    }

  private:
    // Xvfb writes its display number and a newline once it listens.
    static std::string readDisplay(int fd) {
        std::string number;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 200) <= 0) continue;
            char c = 0;
            if (read(fd, &c, 1) != 1) return {};
            if (c == '\n') return number.empty() ? std::string() : ":" + number;
            number += c;
        }
        return {};
    }

    std::filesystem::path directory_;
    std::unique_ptr<ChildProcess> server_;
    std::unique_ptr<ChildProcess> windowManager_;
    std::string display_;
};

}  // namespace testing_support
