// portvane: live door-risk inference from the camera, session recording and
// replay, saved outputs and the local dashboard.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>

#include "camera_pipeline.hpp"
#include "config.hpp"
#include "service_notify.hpp"
#include "visualizer.hpp"

namespace fs = std::filesystem;

namespace {

constexpr const char* kUsage =
    "portvane [--record-session NEW_DIR] [--replay-session DIR] [--save-original] [--save-annotated] "
    "[--save-results] [--config FILE] [--no-can] [--visualize|--no-visualize]\n"
    "Live CAN/CANFD reception on CH0 and change-triggered 0x1F6 binary risk transmission on CH1 are enabled by "
    "default.\n"
    "Risk: clear/watch/unavailable=0, warning/danger/unknown=1; send initial state once, then only binary changes. "
    "No automatic retries. --no-can disables reception and transmission.\n"
    "Replay uses recorded CAN only and never transmits.\n"
    "Visualization is enabled by default for live inference, recording and replay.\n"
    "Continuous camera inference; replay runs to EOF without a camera.\n"
    "H.264 sessions require a new recording directory. Stop with Ctrl+C or SIGTERM to finalize video.\n";

// SIGINT and SIGTERM are blocked in every thread created after this object and
// taken only by its waiter thread, which tells the service manager and asks the
// pipeline to stop.
class StopSignals {
  public:
    StopSignals(vys::CameraPipeline& pipeline, vys::ServiceNotifier& notifier)
        : pipeline_(pipeline), notifier_(notifier) {
        sigemptyset(&signals_);
        sigaddset(&signals_, SIGINT);
        sigaddset(&signals_, SIGTERM);
        if (pthread_sigmask(SIG_BLOCK, &signals_, &previous_) != 0)
            throw std::runtime_error("Cannot block termination signals");
        try {
            waiter_ = std::thread(&StopSignals::wait, this);
        } catch (...) {
            pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
            throw;
        }
    }
    ~StopSignals() {
        done_ = true;
        waiter_.join();
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

  private:
    void wait() {
        const timespec timeout{0, 100000000};
        for (;;) {
            if (done_) return;
            const int signal = sigtimedwait(&signals_, nullptr, &timeout);
            if (signal == SIGINT || signal == SIGTERM) break;
        }
        notifier_.stopping();
        pipeline_.requestStop();
    }

    vys::CameraPipeline& pipeline_;
    vys::ServiceNotifier& notifier_;
    sigset_t signals_;
    sigset_t previous_;
    std::atomic<bool> done_{false};
    std::thread waiter_;
};

struct CommandLine {
    fs::path configFile;
    vys::OutputOptions output;
    fs::path recordSession;
    fs::path replaySession;
    bool noCan = false;
    bool visualize = true;
    bool help = false;
};

// Options left to right; a value option takes the next argument whatever it
// looks like; later occurrences win. Stops at "--help".
CommandLine parse(int argc, char** argv, const fs::path& root) {
    CommandLine line;
    line.configFile = root / "config/camera.json";
    line.output.directory = root / "output";
    const auto value = [&](int& i, const char* missing) {
        if (++i >= argc) throw std::invalid_argument(missing);
        return fs::path(argv[i]);
    };
    const std::map<std::string, std::function<void(int&)>> options{
        {"--record-session", [&](int& i) { line.recordSession = value(i, "--record-session needs a directory"); }},
        {"--replay-session", [&](int& i) { line.replaySession = value(i, "--replay-session needs a directory"); }},
        {"--save-original", [&](int&) { line.output.saveOriginal = true; }},
        {"--save-annotated", [&](int&) { line.output.saveAnnotated = true; }},
        {"--save-results", [&](int&) { line.output.saveResults = true; }},
        {"--no-can", [&](int&) { line.noCan = true; }},
        {"--visualize", [&](int&) { line.visualize = true; }},
        {"--no-visualize", [&](int&) { line.visualize = false; }},
        {"--config", [&](int& i) { line.configFile = value(i, "--config needs a file"); }},
        {"--help", [&](int&) { line.help = true; }},
    };
    for (int i = 1; i < argc && !line.help; ++i) {
        const auto option = options.find(argv[i]);
        if (option == options.end()) throw std::invalid_argument(std::string("Unknown option: ") + argv[i]);
        option->second(i);
    }
    return line;
}

bool displaySession() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value && *value) return true;
    }
    return false;
}

void showWindow(const vys::CameraPipeline& pipeline, bool replay) {
    if (!displaySession()) {
        std::cerr << "No display session; inference continues without visualization.\n";
        return;
    }
    try {
        vys::runLocalVisualization(pipeline, replay);
    } catch (const std::exception& e) {
        std::cerr << "Visualization unavailable; inference continues: " << e.what() << '\n';
    }
}

int run(int argc, char** argv) {
    const fs::path root = fs::canonical("/proc/self/exe").parent_path().parent_path();
    const CommandLine line = parse(argc, argv, root);
    if (line.help) {
        std::cout << kUsage << std::flush;
        return 0;
    }
    vys::PipelineConfig config = vys::loadConfig(line.configFile);
    config.output = line.output;
    config.recordSession = line.recordSession;
    config.replaySession = line.replaySession;
    if (line.noCan) config.can.enabled = false;

    vys::ServiceNotifier notifier;
    vys::CameraPipeline pipeline(config);
    StopSignals signals(pipeline, notifier);
    pipeline.start();
    notifier.ready();
    // A frame may take the camera's whole recovery window (six time-outs) to come.
    const vys::ProgressWatchdog watchdog(
        notifier, [&pipeline] { return pipeline.stats().resultFrames; },
        std::chrono::milliseconds(6LL * config.camera.timeoutMs));
    if (line.visualize) showWindow(pipeline, !line.replaySession.empty());
    pipeline.join();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "Camera pipeline failed: " << e.what() << '\n';
        return 1;
    }
}
