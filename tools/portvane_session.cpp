// portvane-session: tools for recorded inference sessions. `recover` finalizes
// a session that was cut off (power cut, killed process, full disk) so that it
// replays; `timeline` draws a session's risk, brightness gate, detections, CAN
// door position and 0x1F6 sends over the frame index into a PNG picture.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <iostream>
#include <opencv2/imgcodecs.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "inference_session.hpp"
#include "session_timeline.hpp"

namespace fs = std::filesystem;

namespace {

// Exit statuses returned by main: kFailed for any other exception from reading, recovering or
// writing, kUsageError for command-line mistakes; success returns 0 directly.
constexpr int kFailed = 1;
constexpr int kUsageError = 2;
// Pixel bounds that parseSize enforces for --size; for example 639x480 and 1600x8193 are both
// rejected.
constexpr int kMinWidth = 640;
constexpr int kMinHeight = 480;
constexpr int kMaxSide = 8192;

const char* const kUsage =
    "usage: portvane-session timeline SESSION_DIR -o FILE.png [--size WIDTHxHEIGHT]\n"
    "       portvane-session recover SESSION_DIR\n"
    "\n"
    "recover   finalizes a session that was interrupted before it was finished: keeps every\n"
    "          frame whose record, index line and video frame all exist, drops the rest and\n"
    "          writes complete.json, so that replay accepts it; a complete session is left as it is.\n"
    "timeline  draws the risk level and score, brightness gate state, detections per frame,\n"
    "          CAN door position (CH0) and the frames where 0x1F6 would be sent, over the\n"
    "          frame index of a finalized session; --size defaults to 1600x900 (at least 640x480).\n"
    "\n"
    "Exit status: 0 done, 1 unreadable session or output, 2 usage error.\n";

// A command-line mistake: reported with the usage text and exit status 2.
struct UsageError : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

struct TimelineCommand {
    fs::path session;
    fs::path output;
    cv::Size size{1600, 900};
};

// Splits at the first 'x'. Each side must be one to five ASCII digits, so signs, spaces, an
// uppercase 'X' and a second 'x' (which lands in the height digits) all fail, and the five-digit
// cap keeps std::stoi from overflowing before the range check. "1600x900" yields width 1600,
// height 900.
cv::Size parseSize(const std::string& text) {
    const std::size_t separator = text.find('x');
    const auto number = [&text](std::size_t begin, std::size_t end) {
        const std::string digits = text.substr(begin, end - begin);
        if (digits.empty() || digits.size() > 5 ||
            !std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); }))
            throw UsageError("--size must be WIDTHxHEIGHT, for example 1600x900");
        return std::stoi(digits);
    };
    if (separator == std::string::npos) throw UsageError("--size must be WIDTHxHEIGHT, for example 1600x900");
    const cv::Size size(number(0, separator), number(separator + 1, text.size()));
    if (size.width < kMinWidth || size.height < kMinHeight || size.width > kMaxSide || size.height > kMaxSide)
        throw UsageError("--size must be between 640x480 and 8192x8192");
    return size;
}

// Compares the extension case-insensitively, so "out.PNG" passes. A bare ".png" has no extension
// under std::filesystem (a leading dot starts the stem) and is rejected.
bool endsWithPng(const fs::path& path) {
    std::string extension = path.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension == ".png";
}

// Options may come before or after SESSION_DIR; a repeated -o or --size replaces the earlier
// value. The value after -o or --size is taken as it is even when it starts with '-'.
TimelineCommand parseTimeline(const std::vector<std::string>& args) {
    TimelineCommand command;
    std::vector<std::string> positional;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "-o" || arg == "--size") {
            if (i + 1 >= args.size()) throw UsageError(arg + " needs a value");
            const std::string& value = args[++i];
            if (arg == "-o")
                command.output = value;
            else
                command.size = parseSize(value);
        } else if (!arg.empty() && arg[0] == '-') {
            throw UsageError("unknown option " + arg);
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.size() != 1) throw UsageError("timeline needs exactly one SESSION_DIR");
    if (command.output.empty()) throw UsageError("timeline needs -o FILE.png");
    // Checked only after -o is known to be present, so a missing -o reports its own message first.
    if (!endsWithPng(command.output)) throw UsageError("the timeline is written as PNG; -o must name a .png file");
    command.session = positional.front();
    return command;
}

// Read errors from readTimeline propagate as exceptions and end with exit status 1; imwrite
// reports a failed write by returning false.
int runTimeline(const TimelineCommand& command) {
    const std::vector<vys::TimelineFrame> frames = vys::readTimeline(command.session);
    const std::string title = "Session " + command.session.string() + ": " + std::to_string(frames.size()) + " frames";
    if (!cv::imwrite(command.output.string(), vys::drawTimeline(frames, command.size, title)))
        throw std::runtime_error("Cannot write timeline image: " + command.output.string());
    std::cout << "Session timeline written: " << command.output.string() << '\n';
    return 0;
}

int runRecover(const std::vector<std::string>& args) {
    // A dash-led argument is refused rather than treated as a directory name.
    if (args.size() != 1 || (!args.front().empty() && args.front()[0] == '-'))
        throw UsageError("recover needs exactly one SESSION_DIR");
    const fs::path session = args.front();
    const vys::SessionRecovery found = vys::recoverSession(session);
    if (found.alreadyComplete) {
        std::cout << "Session is already complete; left untouched: " << session.string() << '\n';
        return 0;
    }
    // Index lines and video frames beyond the kept frames are reported as differences from the
    // kept count, which is taken to be no larger than either.
    std::cout << "Recovered session: " << session.string() << '\n'
              << "Kept " << found.kept << " frames; dropped " << found.droppedRecords << " records, "
              << found.indexLines - found.kept << " index lines, " << found.videoFrames - found.kept
              << " video frames\n";
    return 0;
}

// Help is looked for among all arguments before anything else, so "portvane-session bogus -h"
// prints the usage and exits 0.
int run(const std::vector<std::string>& args) {
    if (std::find_if(args.begin(), args.end(), [](const std::string& a) { return a == "-h" || a == "--help"; }) !=
        args.end()) {
        std::cout << kUsage;
        return 0;
    }
    if (args.empty()) throw UsageError("a command is required");
    // Everything after the command name goes to the subcommand.
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (args.front() == "recover") return runRecover(rest);
    if (args.front() != "timeline") throw UsageError("unknown command " + args.front());
    return runTimeline(parseTimeline(rest));
}

}  // namespace

// argv[0] is skipped. UsageError derives from std::exception, so it must be caught first to get
// the usage text and status 2.
int main(int argc, char** argv) {
    try {
        return run({argv + 1, argv + argc});
    } catch (const UsageError& error) {
        std::cerr << "portvane-session: " << error.what() << '\n' << kUsage;
        return kUsageError;
    } catch (const std::exception& error) {
        std::cerr << "portvane-session: " << error.what() << '\n';
        return kFailed;
    }
}
