// The simulated camera under tools nobody here wrote: v4l2-compliance's checks
// of a capture driver, and captures with ffmpeg and v4l2-ctl.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "pattern.hpp"
#include "temp_dir.hpp"

namespace {

constexpr int kWidth = 64;
constexpr int kHeight = 48;
constexpr std::size_t kFrameBytes = kWidth * kHeight * 2;
constexpr int kFrames = 5;

struct ToolRun {
    int status;
    std::string output;  // standard output and error
};

ToolRun run(const std::string& command) {
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return {-1, "cannot run " + command};
    std::string output;
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) output.append(chunk, n);
    const int status = pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

bool installed(const std::string& tool) { return run("command -v " + tool).status == 0; }

std::vector<std::uint8_t> contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class V4l2ToolsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* tool : {"v4l2-compliance", "v4l2-ctl", "ffmpeg"}) {
            if (!installed(tool)) GTEST_SKIP() << tool << " is not installed (scripts/setup installs it)";
        }
        // Only the tools run with the simulator; a path of this run's own keeps
        // parallel runs from sharing the device.
        setenv("LD_PRELOAD", PORTVANE_V4L2SIM_PRELOAD, 1);
        setenv("V4L2SIM_DEVICE", device_.c_str(), 1);
        setenv("V4L2SIM_FPS", "30", 1);
        setenv("ASAN_OPTIONS", "detect_leaks=0", 1);  // sanitizer builds: the tools' own leaks are not ours
        unsetenv("V4L2SIM_SOURCE");
        unsetenv("V4L2SIM_SCENARIO");
    }

    // The frames of a capture file: all of them there, the first one the
    // generated picture below the moving square (which depends on timing).
    static void expectPatternFrames(const std::string& path, const std::string& log) {
        const std::vector<std::uint8_t> bytes = contents(path);
        ASSERT_EQ(bytes.size(), kFrames * kFrameBytes) << log;
        std::vector<std::uint8_t> expected(kFrameBytes);
        v4l2sim::fillPattern(expected.data(), kWidth, kHeight, kWidth * 2, 0, false);
        const std::size_t below = static_cast<std::size_t>(v4l2sim::squareSide(kHeight)) * kWidth * 2;
        EXPECT_TRUE(std::equal(expected.begin() + below, expected.end(), bytes.begin() + below));
    }

    const std::string device_ = "/dev/v4l2sim-tools-" + std::to_string(getpid());
    testing_support::TempDir dir_;
};

TEST_F(V4l2ToolsTest, ComplianceFindsNoFailure) {
    const ToolRun result = run("v4l2-compliance -d " + device_ + " -s");
    const std::regex total(
        "Total for v4l2sim device [^:]*: ([0-9]+), Succeeded: ([0-9]+), Failed: 0, Warnings: 0");
    std::smatch found;
    ASSERT_TRUE(std::regex_search(result.output, found, total)) << result.output;
    EXPECT_EQ(found[1], found[2]) << result.output;
    EXPECT_EQ(result.status, 0) << result.output;
}

TEST_F(V4l2ToolsTest, FfmpegCapturesUyvyFrames) {
    const std::string out = (dir_.path() / "ffmpeg.yuv").string();
    const ToolRun result =
        run("ffmpeg -nostdin -hide_banner -loglevel error -f v4l2 -input_format uyvy422 -video_size " +
            std::to_string(kWidth) + "x" + std::to_string(kHeight) + " -i " + device_ + " -frames:v " +
            std::to_string(kFrames) + " -f rawvideo " + out);
    ASSERT_EQ(result.status, 0) << result.output;
    expectPatternFrames(out, result.output);
}

TEST_F(V4l2ToolsTest, V4l2CtlStreamsMappedBuffersToAFile) {
    const std::string out = (dir_.path() / "v4l2-ctl.yuv").string();
    const ToolRun result =
        run("v4l2-ctl -d " + device_ + " --set-fmt-video=width=" + std::to_string(kWidth) +
            ",height=" + std::to_string(kHeight) +
            ",pixelformat=UYVY --stream-mmap --stream-count=" + std::to_string(kFrames) + " --stream-to=" + out);
    ASSERT_EQ(result.status, 0) << result.output;
    expectPatternFrames(out, result.output);
}

}  // namespace
