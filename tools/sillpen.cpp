// sillpen: takes one reference frame (camera, image file or chosen video frame),
// lets the operator draw the door polygon and writes the door mask file.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <opencv2/highgui.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <optional>
#include <stdexcept>
#include <string>

#include "camera.hpp"
#include "config.hpp"
#include "door_mask_annotator.hpp"

namespace fs = std::filesystem;

namespace {

// The trackbar is created inside this window, so both names must stay paired in every trackbar
// call.
const char* const kSelectorWindow = "Select Door Mask Reference Frame";
const char* const kTrackbar = "Frame";

// Exit status when the operator cancels.
constexpr int kCancelled = 2;

// Raw options as typed. The frame number stays as text until validate has confirmed that --video
// was given, and validate turns camera on when no input was chosen.
struct CommandLine {
    fs::path output;
    fs::path image;
    fs::path video;
    fs::path config;
    bool camera = false;
    std::string frameText;
    bool frameGiven = false;
    bool force = false;
    bool help = false;
};

// The frame picked for annotation and its zero-based position in the video. Camera and image modes
// never build one.
struct SelectedFrame {
    cv::Mat image;
    std::int64_t index = 0;
};

void printUsage() {
    std::cout << "sillpen --output MASK.json [--camera | --image IMAGE | --video VIDEO [--frame N]] "
                 "[--config CAMERA.json] [--force]\n"
                 "\n"
                 "With no input option, --camera is used. Image and video modes never open the camera.\n"
                 "Video mode opens a frame selector unless --frame selects a zero-based frame directly.\n"
                 "The reference JPEG is stored beside MASK.json. Existing files are preserved unless --force is "
                 "used.\n"
                 "\n"
                 "Mouse/keys: left click adds a point; right click or U undoes; R resets;\n"
                 "S or Enter saves; Esc or Q cancels without writing files.\n";
}

// Consumes the option's argument by advancing i, so the caller's loop skips it. If the option is
// the last word, there is nothing to take, and it throws with the given message.
std::string value(int argc, char** argv, int& i, const std::string& missing) {
    if (i + 1 >= argc) throw std::invalid_argument(missing);
    return argv[++i];
}

// Parses left to right; stops at --help.
CommandLine parse(int argc, char** argv) {
    CommandLine line;
    // A repeated option simply overwrites the earlier value, so the last one wins.
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--help" || option == "-h") {
            line.help = true;
            return line;
        }
        if (option == "--output") {
            line.output = value(argc, argv, i, "--output needs a path");
        } else if (option == "--camera") {
            line.camera = true;
        } else if (option == "--image") {
            line.image = value(argc, argv, i, "--image needs a path");
        } else if (option == "--video") {
            line.video = value(argc, argv, i, "--video needs a path");
        } else if (option == "--frame") {
            line.frameText = value(argc, argv, i, "--frame needs a zero-based frame number");
            line.frameGiven = true;
        } else if (option == "--config") {
            line.config = value(argc, argv, i, "--config needs a path");
        } else if (option == "--force") {
            line.force = true;
        } else {
            throw std::invalid_argument("Unknown option: " + option);
        }
    }
    return line;
}

// std::stoll throws for text with no leading digits or for overflow. Comparing used with the
// length rejects trailing junk: "12x" stops at 2 of 3 characters. The sign test rejects "-3".
std::int64_t parseFrame(const std::string& text) {
    std::size_t used = 0;
    const long long frame = std::stoll(text, &used, 10);
    if (used != text.size() || frame < 0) throw std::invalid_argument("--frame must be a non-negative integer");
    return frame;
}

// A variable that is present but empty counts as unset.
bool set(const char* name) {
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0';
}

// Checks the command line before anything is opened; returns the reference path.
fs::path validate(CommandLine& line, std::optional<std::int64_t>& frame) {
    if (line.output.empty()) throw std::invalid_argument("--output MASK.json is required");
    // Each input kind adds one to the count, so two or three given options are rejected and none
    // means camera.
    const int inputs = int(line.camera) + int(!line.image.empty()) + int(!line.video.empty());
    if (inputs > 1) throw std::invalid_argument("Choose exactly one input: --camera, --image, or --video");
    if (inputs == 0) line.camera = true;
    if (line.frameGiven && line.video.empty()) throw std::invalid_argument("--frame can only be used with --video");
    if (line.frameGiven) frame = parseFrame(line.frameText);
    if (line.output.extension() != ".json")
        throw std::invalid_argument("Door mask output must use the .json extension");
    const fs::path reference = line.output.parent_path() / (line.output.stem().string() + "_reference.jpg");
    // Existing files are checked before any camera, image or video is opened, so a refusal wastes
    // no capture or selection.
    if (!line.force && (vys::pathExists(line.output) || vys::pathExists(reference)))
        throw std::runtime_error("Output already exists; use --force to replace it: " + line.output.string());
    if (!set("DISPLAY") && !set("WAYLAND_DISPLAY"))
        throw std::runtime_error("No graphical display is available for annotation");
    return reference;
}

// The installation's configuration: two levels above the executable.
fs::path defaultConfig() {
    // This only works where /proc/self/exe exists. For /opt/x/bin/sillpen it gives
    // /opt/x/config/camera.json. A failed read throws a filesystem error that main reports.
    return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "config/camera.json";
}

cv::Mat cameraFrame(fs::path config) {
    if (config.empty()) config = defaultConfig();
    std::cout << "Capturing annotation frame using " << fs::absolute(config).string() << std::endl;
    const vys::PipelineConfig settings = vys::loadConfig(config);
    std::optional<vys::CapturedFrame> latest;
    {
        vys::Camera camera(settings.camera);
        // Reads that return nothing keep the previous frame, so latest holds the last frame
        // delivered out of five tries.
        for (int i = 0; i < 5; ++i) {
            if (auto frame = camera.read()) latest = std::move(frame);
        }
        // Stopping inside the inner scope means the camera is destroyed before the image is
        // converted, while latest keeps the captured data alive.
        camera.requestStop();
    }
    if (!latest || !latest->image) throw std::runtime_error("Camera stopped before an annotation frame was captured");
    const vys::BgrImage& image = *latest->image;
    // The Mat only wraps the camera buffer, using its stride. The clone gives the returned image
    // its own pixels, which it needs because latest is destroyed when the function returns.
    return cv::Mat(image.height, image.width, CV_8UC3, const_cast<std::uint8_t*>(image.data.data()),
                   static_cast<std::size_t>(image.stride))
        .clone();
}

cv::Mat imageFrame(const fs::path& path) {
    // IMREAD_COLOR always yields three-channel BGR, the same layout as the camera path.
    cv::Mat image = cv::imread(path.string(), cv::IMREAD_COLOR);
    if (image.empty()) throw std::runtime_error("Cannot read annotation image: " + path.string());
    return image;
}

cv::Mat readVideoFrame(cv::VideoCapture& video, std::int64_t index) {
    // A seek is needed for every request, because the trackbar can jump anywhere.
    if (!video.set(cv::CAP_PROP_POS_FRAMES, static_cast<double>(index)))
        throw std::runtime_error("Cannot seek to video frame " + std::to_string(index));
    cv::Mat frame;
    if (!video.read(frame) || frame.empty())
        throw std::runtime_error("Cannot decode video frame " + std::to_string(index));
    return frame;
}

// The selector's picture: the scaled frame over two lines of text.
cv::Mat selectorCanvas(const cv::Mat& frame, int position, int last, double milliseconds) {
    // The frame is only ever shrunk. For 1920x1080 the factors are 0.63, 0.67 and 1.0, so it
    // becomes 1209x680, and 58 rows below hold the two text lines.
    const double scale = std::min({680.0 / frame.rows, 1280.0 / frame.cols, 1.0});
    const int width = std::max(1, cvRound(frame.cols * scale));
    const int height = std::max(1, cvRound(frame.rows * scale));
    cv::Mat canvas(height + 58, width, CV_8UC3, cv::Scalar(24, 27, 32));
    cv::resize(frame, canvas(cv::Rect(0, 0, width, height)), {width, height}, 0, 0, cv::INTER_AREA);
    const std::string status = "Frame " + std::to_string(position) + " / " + std::to_string(last) + "   " +
                               std::to_string(static_cast<long long>(std::llround(milliseconds))) + " ms";
    cv::putText(canvas, status, {12, height + 23}, cv::FONT_HERSHEY_SIMPLEX, 0.6, {235, 235, 235}, 1, cv::LINE_AA);
    cv::putText(canvas, "Trackbar or A/D: previous/next   J/L: -/+30   S/Enter: select   Esc/Q: cancel",
                {12, height + 47}, cv::FONT_HERSHEY_SIMPLEX, 0.45, {180, 220, 255}, 1, cv::LINE_AA);
    return canvas;
}

// How far a key moves the selector; nullopt for keys that do not move it.
std::optional<int> step(int key) {
    // These full key codes are only recognisable from waitKeyEx values. Letters go through
    // keyCharacter and tolower, so upper and lower case act alike.
    if (key == 0x250000 || key == 65361) return -1;
    if (key == 0x270000 || key == 65363) return 1;
    switch (std::tolower(vys::keyCharacter(key))) {
        case 'a':
            return -1;
        case 'd':
            return 1;
        case 'j':
            return -30;
        case 'l':
            return 30;
        default:
            return std::nullopt;
    }
}

std::optional<SelectedFrame> runSelector(cv::VideoCapture& video, int count) {
    // There is no callback, so the loop polls the trackbar each pass. Its range is 0 to count-1.
    cv::createTrackbar(kTrackbar, kSelectorWindow, nullptr, count - 1);
    cv::setTrackbarPos(kTrackbar, kSelectorWindow, 0);
    // Index -1 matches no trackbar position, so the first pass always decodes frame 0.
    SelectedFrame shown{cv::Mat(), -1};
    vys::WindowPresence window(kSelectorWindow);
    double milliseconds = 0;
    for (;;) {
        int position = std::clamp(cv::getTrackbarPos(kTrackbar, kSelectorWindow), 0, count - 1);
        // Only a position change decodes a frame. The redraw every 20 ms reuses the cached image.
        if (position != shown.index) {
            shown.image = readVideoFrame(video, position);
            shown.index = position;
            // The time is read after the decode, so it is whatever position the backend reports at
            // that point.
            milliseconds = video.get(cv::CAP_PROP_POS_MSEC);
        }
        cv::imshow(kSelectorWindow, selectorCanvas(shown.image, position, count - 1, milliseconds));
        // The full code: with waitKey the arrow keys would arrive as 'Q' and 'S'.
        const int key = cv::waitKeyEx(20);
        // Closing the window counts as cancel.
        if (window.closed()) return std::nullopt;
        const int code = vys::keyCharacter(key);
        const int letter = std::tolower(code);
        // Code 27 is Esc.
        if (code == 27 || letter == 'q') return std::nullopt;
        // Both 10 and 13 are accepted as Enter.
        if (letter == 's' || code == 10 || code == 13) return shown;
        if (const auto delta = step(key)) {
            position = std::clamp(position + *delta, 0, count - 1);
            // Only the trackbar is moved here. The next pass reads it back and loads the new
            // frame.
            cv::setTrackbarPos(kTrackbar, kSelectorWindow, position);
        }
    }
}

// The frame given by --frame, the only frame, or the one the operator picks.
std::optional<SelectedFrame> videoFrame(const fs::path& path, std::optional<std::int64_t> requested) {
    cv::VideoCapture video(path.string(), cv::CAP_FFMPEG);
    if (!video.isOpened()) throw std::runtime_error("Cannot open annotation video: " + path.string());
    const double reported = video.get(cv::CAP_PROP_FRAME_COUNT);
    // The count is checked before the cast: NaN, values below one and anything beyond int range
    // are refused, since the trackbar takes an int.
    if (!std::isfinite(reported) || reported < 1 || reported > 2147483647.0)
        throw std::runtime_error("Annotation video does not report a usable frame count: " + path.string());
    // Counts are rounded to the nearest whole number, for example 299.6 becomes 300.
    const int count = static_cast<int>(std::lround(reported));
    if (requested) {
        if (*requested >= count) throw std::out_of_range("--frame is outside the video: " + std::to_string(*requested));
        return SelectedFrame{readVideoFrame(video, *requested), *requested};
    }
    // A one-frame video skips the selector, whose trackbar would otherwise have a range of zero.
    if (count == 1) return SelectedFrame{readVideoFrame(video, 0), 0};
    vys::openToolWindow(kSelectorWindow);
    // The window is destroyed on both the normal and the exception path before control leaves.
    try {
        auto selected = runSelector(video, count);
        cv::destroyWindow(kSelectorWindow);
        return selected;
    } catch (...) {
        cv::destroyWindow(kSelectorWindow);
        throw;
    }
}

int run(int argc, char** argv) {
    CommandLine line = parse(argc, argv);
    if (line.help) {
        printUsage();
        return 0;
    }
    std::optional<std::int64_t> requestedFrame;
    vys::DoorMaskAnnotationOptions options;
    // All argument checks run before any input is opened.
    options.referencePath = validate(line, requestedFrame);
    options.outputPath = line.output;
    options.force = line.force;
    cv::Mat frame;
    if (line.camera) {
        frame = cameraFrame(line.config);
    } else if (!line.image.empty()) {
        frame = imageFrame(line.image);
    } else {
        const auto selected = videoFrame(line.video, requestedFrame);
        if (!selected) {
            std::cout << "Video frame selection cancelled; no files written." << std::endl;
            return kCancelled;
        }
        frame = selected->image;
        // The source video and frame index are recorded only in video mode. Camera and image modes
        // leave them unset.
        options.sourceVideo = fs::absolute(line.video).string();
        options.sourceFrameIndex = selected->index;
    }
    // A false result means the operator cancelled, and this uses the same exit status as
    // cancelling the selector.
    if (!vys::annotateDoorMask(frame, options)) {
        std::cout << "Annotation cancelled; no files written." << std::endl;
        return kCancelled;
    }
    std::cout << "Door mask saved: " << fs::absolute(options.outputPath).string() << '\n'
              << "Reference image saved: " << fs::absolute(options.referencePath).string() << std::endl;
    return 0;
}

}  // namespace

// Exit status is 0 on success or help, kCancelled when the operator backs out, and 1 for any
// std::exception, including bad arguments.
int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& error) {
        std::cerr << "Door mask tool failed: " << error.what() << std::endl;
        return 1;
    }
}
