// portvane's command line, run as a program: exit status and exact lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inference_session.hpp"
#include "portvane_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::PortvaneInstall;

// Exact stdout of --help. The tests compare whole strings, so any change to the program's usage
// wording must be copied here.
const std::string kUsage =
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

// Prefix of every startup failure on stderr. Each expected error is built as kFailed, then the
// reason, then a newline.
const std::string kFailed = "Camera pipeline failed: ";
// Printed on stderr when visualization is on and no display exists. Replay still finishes with
// status 0.
const std::string kNoDisplay = "No display session; inference continues without visualization.\n";

// Google Test builds a new fixture for each test, so each test gets its own PortvaneInstall and
// may move or overwrite its files freely.
class CommandLineTest : public ::testing::Test {
  protected:
    // Runs the installed program with the given arguments, the installation's environment and its
    // directory as working directory. It captures the exit code, stdout and stderr.
    testing_support::ProcessResult run(const std::vector<std::string>& arguments) {
        return testing_support::runProcess(install_.command(arguments), install_.environment(), install_.path());
    }

    // A finalized two-frame session recorded with the installation's settings.
    fs::path session() {
        vys::PipelineConfig config = vys::loadConfig(install_.config());
        config.recordSession = install_.path() / "session";
        vys::SessionWriter writer(config);
        for (int i = 0; i < 2; ++i) {
            vys::FrameResult result;
            result.frameIndex = i;
            result.capture.frameIndex = std::uint64_t(i);
            auto image = std::make_shared<vys::BgrImage>();
            image->width = 64;
            image->height = 48;
            // Stride counts bytes per row: 64 pixels times 3 BGR bytes gives 192, and 192 × 48 =
            // 9216 bytes, all set to 100.
            image->stride = 192;
            image->data.assign(192 * 48, 100);
            result.image = image;
            writer.write(result, nlohmann::json::object(), nullptr);
        }
        writer.finish();
        return config.recordSession;
    }

    PortvaneInstall install_;
};

// Arguments are read left to right. --help exits 0 with the usage text before the configuration is
// read, unless an unknown option or a missing value comes first; that exits 1 with a single stderr
// line.
TEST_F(CommandLineTest, HelpAndArgumentErrors) {
    const std::string config = install_.config().string();
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string out;
        std::string err;
    } cases[] = {
        {{"--help"}, 0, kUsage, ""},
        // valid options first; the configuration is never read
        {{"--no-can", "--save-results", "--config", "/nonexistent", "--help", "--bogus"}, 0, kUsage, ""},
        {{"--bogus", "--help"}, 1, "", kFailed + "Unknown option: --bogus\n"},
        {{"--save-results", "extra"}, 1, "", kFailed + "Unknown option: extra\n"},
        {{"--config"}, 1, "", kFailed + "--config needs a file\n"},
        {{"--record-session"}, 1, "", kFailed + "--record-session needs a directory\n"},
        {{"--no-can", "--replay-session"}, 1, "", kFailed + "--replay-session needs a directory\n"},
        // a value that looks like an option is still a value
        {{"--config", "--no-can"}, 1, "", kFailed + "Cannot read configuration: --no-can\n"},
        {{"--config", "--help"}, 1, "", kFailed + "Cannot read configuration: --help\n"},
        {{"--replay-session", install_.path().string()},
         1,
         "",
         kFailed + "Cannot read session file: " + (install_.path() / "session.json").string() + "\n"},
    };
    for (const Case& c : cases) {
        const auto result = run(c.arguments);
        // Labels each failure by its first and last argument, e.g. "--config ... --help", which is
        // enough to tell the cases apart.
        const std::string name = c.arguments.front() + " ... " + c.arguments.back();
        EXPECT_EQ(result.exitCode, c.status) << name;
        EXPECT_EQ(result.out, c.out) << name;
        EXPECT_EQ(result.err, c.err) << name;
    }
}

TEST_F(CommandLineTest, ConfigurationAndStartFailuresLeaveNothingHalfWritten) {
    const fs::path mask = install_.path() / "masks/door_mask.json";
    const fs::path moved = install_.path() / "moved.json";
    const std::string fresh = (install_.path() / "new").string();
    const std::string taken = (install_.path() / "taken").string();
    // Hiding the door mask makes startup fail. The expected path keeps config/.. unnormalized, so
    // the relative mask path is joined onto the configuration's directory exactly as written.
    fs::rename(mask, moved);
    auto result = run({"--record-session", fresh});
    EXPECT_EQ(result.exitCode, 1);
    // relative paths in the configuration are taken from its directory
    EXPECT_EQ(result.err,
              kFailed + "Missing door mask: " + (install_.path() / "config/../masks/door_mask.json").string() + "\n");
    // Restored so that the next runs get past the mask check and fail at the engine instead.
    fs::rename(moved, mask);

    const fs::path engine = install_.path() / "models/rtmw_l_384.engine";
    // With the pose engine moved away, the failure must name the file, and the recording directory
    // new must not have been created.
    fs::rename(engine, install_.path() / "pose.engine");
    result = run({"--no-can", "--record-session", fresh});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err.rfind(kFailed, 0), 0u) << result.err;
    EXPECT_NE(result.err.find("rtmw_l_384.engine"), std::string::npos) << result.err;
    EXPECT_FALSE(fs::exists(install_.path() / "new"));
    // An unreadable engine at the right path must also fail before the recording directory
    // appears.
    std::ofstream(engine) << "not a model";
    result = run({"--no-can", "--record-session", fresh});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_FALSE(fs::exists(install_.path() / "new"));

    fs::create_directory(install_.path() / "taken");
    std::ofstream(install_.path() / "taken/keep.txt") << "mine";
    // With the engine back, only the existing directory blocks startup, and the file already
    // inside it must survive.
    fs::rename(install_.path() / "pose.engine", engine);
    // --no-visualize keeps any no-display notice out of stderr, which is compared exactly here.
    result = run({"--no-can", "--no-visualize", "--record-session", taken});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, kFailed + "Recording directory already exists: " + taken + "\n");
    EXPECT_EQ(testing_support::readText(install_.path() / "taken/keep.txt"), "mine");

    // Truncates the configuration to a lone brace. The run then fails with the JSON library's
    // parse error as its reason.
    std::ofstream(install_.config()) << "{";
    result = run({});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err.rfind(kFailed + "[json.exception.parse_error", 0), 0u) << result.err;
}

// Replay runs to the end by itself; the window switch decides whether the
// missing display is reported.
TEST_F(CommandLineTest, VisualizeSwitchOrderWithoutDisplay) {
    // One recorded session serves all three runs, and each run ends by itself at the end of the
    // recording.
    const std::string source = session().string();
    struct Case {
        std::vector<std::string> switches;
        std::string err;
    } cases[] = {
        {{}, kNoDisplay},
        {{"--visualize", "--no-visualize"}, ""},
        {{"--no-visualize", "--visualize"}, kNoDisplay},
    };
    for (const Case& c : cases) {
        // The switches come after the fixed arguments, so the later switch wins. No switch leaves
        // visualization on, --visualize then --no-visualize turns it off, and the reverse order
        // turns it on again.
        std::vector<std::string> arguments{"--replay-session", source, "--no-can"};
        arguments.insert(arguments.end(), c.switches.begin(), c.switches.end());
        const auto result = run(arguments);
        // A missing display is not a failure, so every case must exit 0.
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.err, c.err);
        EXPECT_NE(result.out.find("Replaying inference session: "), std::string::npos);
    }
}

}  // namespace
