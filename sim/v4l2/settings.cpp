#include "settings.hpp"

#include <linux/videodev2.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace v4l2sim {
namespace {

std::string environment(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : fallback;
}

std::string readScenario(const std::string& path) {
    if (path.empty()) {
        return {};
    }
    std::ifstream in(path);
    if (!in) {
        throw std::runtime_error("cannot read scenario " + path);
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

int positive(const std::string& text, const std::string& what) {
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || value < 1 || value > 1000000000) {
        throw std::runtime_error("bad " + what + ": " + text);
    }
    return static_cast<int>(value);
}

std::uint32_t number(std::istringstream& words, const std::string& what) {
    std::string word;
    words >> word;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(word.c_str(), &end, 10);
    if (word.empty() || *end != '\0' || value > 0xFFFFFFFFull) {
        throw std::runtime_error("bad " + what + ": '" + word + "'");
    }
    return static_cast<std::uint32_t>(value);
}

void parseSize(std::istringstream& words, Settings& settings) {
    std::string word;
    words >> word;
    const auto x = word.find('x');
    if (x == std::string::npos) {
        throw std::runtime_error("bad size: '" + word + "'");
    }
    settings.fixedWidth = positive(word.substr(0, x), "size");
    settings.fixedHeight = positive(word.substr(x + 1), "size");
}

FrameEvent parseEvent(std::istringstream& words) {
    static const std::map<std::string, FrameEvent::Kind> kinds{
        {"error", FrameEvent::Kind::error},       {"short", FrameEvent::Kind::shortFrame},
        {"sequence", FrameEvent::Kind::sequence}, {"repeat", FrameEvent::Kind::repeat},
        {"eio", FrameEvent::Kind::eio},           {"eagain", FrameEvent::Kind::eagain},
        {"eintr", FrameEvent::Kind::eintr},       {"bad-index", FrameEvent::Kind::badIndex},
        {"long", FrameEvent::Kind::overlong},     {"requeue-eio", FrameEvent::Kind::requeueEio},
        {"stall", FrameEvent::Kind::stall},       {"disconnect", FrameEvent::Kind::disconnect},
        {"hang", FrameEvent::Kind::hang}};
    std::string name;
    words >> name;
    const auto kind = kinds.find(name);
    if (kind == kinds.end()) {
        throw std::runtime_error("unknown frame event '" + name + "'");
    }
    FrameEvent event{kind->second};
    const bool takesValue = event.kind == FrameEvent::Kind::sequence || event.kind == FrameEvent::Kind::stall ||
                            event.kind == FrameEvent::Kind::disconnect;
    if (takesValue) {
        event.value = number(words, name);
    }
    return event;
}

void parseIoctlFault(std::istringstream& words, Settings& settings) {
    static const std::map<std::string, unsigned long> requests{
        {"VIDIOC_QUERYCAP", VIDIOC_QUERYCAP},  {"VIDIOC_S_FMT", VIDIOC_S_FMT},     {"VIDIOC_G_PARM", VIDIOC_G_PARM},
        {"VIDIOC_S_PARM", VIDIOC_S_PARM},      {"VIDIOC_REQBUFS", VIDIOC_REQBUFS}, {"VIDIOC_QUERYBUF", VIDIOC_QUERYBUF},
        {"VIDIOC_QBUF", VIDIOC_QBUF},          {"VIDIOC_DQBUF", VIDIOC_DQBUF},     {"VIDIOC_STREAMON", VIDIOC_STREAMON},
        {"VIDIOC_STREAMOFF", VIDIOC_STREAMOFF}};
    static const std::map<std::string, int> errors{
        {"EINTR", EINTR}, {"EIO", EIO}, {"EBUSY", EBUSY}, {"EINVAL", EINVAL}, {"ENOMEM", ENOMEM}};
    std::string name;
    std::string error;
    words >> name >> error;
    const auto request = requests.find(name);
    const auto code = errors.find(error);
    if (request == requests.end() || code == errors.end()) {
        throw std::runtime_error("bad fail: '" + name + " " + error + "'");
    }
    Settings::IoctlFault fault{code->second, 0};
    std::string times;
    if (words >> times) {
        fault.times = static_cast<std::uint32_t>(positive(times, "fail count"));
    }
    settings.ioctlFaults[request->second] = fault;
}

void parseLine(const std::string& line, Settings& settings) {
    std::istringstream words(line.substr(0, line.find('#')));
    std::string directive;
    if (!(words >> directive)) {
        return;
    }
    if (directive == "format") {
        std::string format;
        words >> format;
        if (format != "yuyv" && format != "uyvy") {
            throw std::runtime_error("bad format: '" + format + "'");
        }
        settings.yuyvOnly = format == "yuyv";
    } else if (directive == "size") {
        parseSize(words, settings);
    } else if (directive == "padding") {
        settings.padding = number(words, directive);
    } else if (directive == "fixed-rate") {
        settings.fixedRate = static_cast<int>(number(words, directive));
    } else if (directive == "no-timeperframe") {
        settings.timePerFrame = false;
    } else if (directive == "max-buffers") {
        settings.maxBuffers = number(words, directive);
    } else if (directive == "buffer-length") {
        settings.bufferLength = number(words, directive);
    } else if (directive == "multiplanar") {
        settings.multiplanar = true;
    } else if (directive == "keep-frames") {
        settings.keepFrames = true;
    } else if (directive == "bytes-per-line") {
        settings.bytesPerLine = number(words, directive);
    } else if (directive == "fail") {
        parseIoctlFault(words, settings);
    } else if (directive == "frame") {
        const std::uint64_t frame = number(words, "frame number");
        settings.events.emplace(frame, parseEvent(words));
    } else {
        throw std::runtime_error("unknown directive '" + directive + "'");
    }
    std::string extra;
    if (words >> extra) {
        throw std::runtime_error("unexpected '" + extra + "'");
    }
}

}  // namespace

std::string configuredDevice() { return environment("V4L2SIM_DEVICE", "/dev/video5"); }

std::string settingsKey() {
    const std::string scenario = environment("V4L2SIM_SCENARIO", "");
    std::string key = configuredDevice() + '\n' + environment("V4L2SIM_FPS", "30") + '\n' +
                      environment("V4L2SIM_SOURCE", "pattern") + '\n' + scenario + '\n';
    try {
        key += readScenario(scenario);
    } catch (const std::exception&) {
        key += "unreadable";  // loadSettings reports it
    }
    return key;
}

Settings loadSettings() {
    Settings settings;
    settings.device = configuredDevice();
    settings.fps = positive(environment("V4L2SIM_FPS", "30"), "V4L2SIM_FPS");
    settings.source = environment("V4L2SIM_SOURCE", "pattern");
    settings.scenarioPath = environment("V4L2SIM_SCENARIO", "");
    std::istringstream lines(readScenario(settings.scenarioPath));
    std::string line;
    for (int number = 1; std::getline(lines, line); ++number) {
        try {
            parseLine(line, settings);
        } catch (const std::exception& error) {
            throw std::runtime_error(settings.scenarioPath + ":" + std::to_string(number) + ": " + error.what());
        }
    }
    return settings;
}

}  // namespace v4l2sim
