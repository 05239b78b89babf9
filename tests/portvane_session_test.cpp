// portvane-session: the real binary on sessions recorded here with SessionWriter.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "inference_session.hpp"
#include "serialization.hpp"
#include "session_timeline.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::TempDir;

// The tool's built binary. runTool single-quotes it so the shell takes the path as one word.
const std::string kTool = std::string(PORTVANE_BINARY_DIR) + "/bin/portvane-session";

// Colours the picture promises (BGR).
const cv::Vec3b kSendMark(200, 0, 200);
// Compared pixel for pixel with ==, so each value must equal the colour the tool draws; near
// shades do not count.
const cv::Vec3b kDoorByte0(200, 90, 0);
const cv::Vec3b kDetectionBar(150, 140, 40);
const cv::Vec3b kLowLight(110, 50, 30);
const cv::Vec3b kNormalGate(190, 235, 190);
const cv::Vec3b kScoreLine(150, 70, 20);
// One band colour per risk level. In each frame's column only that frame's own level colour may
// appear.
const std::map<std::string, cv::Vec3b> kLevelColours = {{"clear", {80, 175, 76}},
                                                        {"watch", {59, 220, 255}},
                                                        {"warning", {0, 140, 255}},
                                                        {"danger", {40, 40, 220}},
                                                        {"unavailable", {170, 170, 170}}};
// Lanes start below the title and the legend.
constexpr int kLanesTop = 100;

// Expected content of one frame's column in the timeline, and also the inputs that resultFor turns
// into a recorded result.
struct FrameCase {
    std::string level;
    std::optional<double> score;
    std::string gate;
    int people;
    bool canValid;
    // Follows from kFrames. Withheld frames 0, 5 and 6 never send, and frame 1 is the first
    // allowed frame, so it sends 0. Frame 3 sends on warning, 8 on clear, 10 on warning and 11 on
    // watch, while frames 2, 4, 7 and 9 keep the previous binary value.
    bool sent;  // expected 0x1F6 mark
};

// Frames 0..11. The gate withholds 0, 5 and 6; 4 has an invalid CAN position and
// 0 never received one; 9's record loses its "can" member after recording.
const std::vector<FrameCase> kFrames = {
    {"unavailable", std::nullopt, "INITIALIZING", 0, false, false},
    {"clear", 0.0, "NORMAL", 1, true, true},
    {"watch", 0.3, "NORMAL", 1, true, false},
    {"warning", 0.7, "NORMAL", 2, true, true},
    {"danger", 1.0, "NORMAL", 2, false, false},
    {"unavailable", std::nullopt, "LOW_LIGHT", 0, true, false},
    {"unavailable", std::nullopt, "LOW_LIGHT", 0, true, false},
    {"danger", 1.0, "NORMAL", 1, true, false},
    {"clear", 0.1, "NORMAL", 1, true, true},
    {"unavailable", std::nullopt, "NORMAL", 0, true, false},
    {"warning", 0.6, "NORMAL", 1, true, true},
    {"watch", 0.4, "NORMAL", 1, true, true},
};

// Reads the whole file byte for byte. A file that cannot be opened gives an empty string.
std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// status stays -1 unless the tool exited normally.
struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the tool through the shell with stdout and stderr redirected to files in temp, then reads
// both back; each call overwrites the previous run's files. args is inserted as raw shell text, so
// callers quote paths with quoted().
ToolRun runTool(const TempDir& temp, const std::string& args) {
    const fs::path out = temp.path() / "stdout.txt";
    const fs::path err = temp.path() / "stderr.txt";
    const std::string command = "'" + kTool + "' " + args + " >'" + out.string() + "' 2>'" + err.string() + "'";
    const int raw = std::system(command.c_str());
    ToolRun run;
    // std::system returns a wait status. WEXITSTATUS extracts the exit code only when WIFEXITED
    // holds, so a tool killed by a signal reports -1.
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    run.out = readText(out);
    run.err = readText(err);
    return run;
}

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// A uniform mid-grey BGR image with tightly packed rows: 64x48 gives a stride of 192 and 9216
// bytes of 128.
std::shared_ptr<const vys::BgrImage> grey(std::int32_t width, std::int32_t height) {
    auto image = std::make_shared<vys::BgrImage>();
    image->width = width;
    image->height = height;
    image->stride = 3 * width;
    image->data.assign(static_cast<std::size_t>(image->stride * height), 128);
    return image;
}

// Builds the recorded result for one frame index from its FrameCase. It adds one track id (1, 2,
// ...) and one box per person, sets the gate state with downstream allowed only for NORMAL, and
// puts live CAN on channel 0.
vys::FrameResult resultFor(std::int32_t index, const FrameCase& want) {
    vys::FrameResult result;
    result.frameIndex = index;
    result.capture.frameIndex = static_cast<std::uint64_t>(index);
    result.image = grey(64, 48);
    for (int person = 0; person < want.people; ++person) {
        result.trackIds.push_back(person + 1);
        result.boxes.push_back({1.0 + person, 2.0, 20.0, 30.0});
    }
    result.risk.status = "calculated";
    result.risk.riskLevel = want.level;
    result.risk.riskScore = want.score;
    result.risk.decision = "X";
    result.brightness.state = want.gate;
    result.brightness.allowDownstream = want.gate == "NORMAL";
    result.can.source = "live";
    result.can.status = "OPEN";
    vys::CanChannelState& channel = result.can.channels[0];
    // Byte 0 rises 20 per frame, e.g. 40 at frame 2 and 60 at frame 3, which is the step the
    // timeline test looks for. Frame 0 gets no positions.
    if (index > 0) channel.positions = {20 * index, 90, 170, 250};
    channel.valid = want.canValid;
    channel.received = static_cast<std::uint64_t>(index);
    return result;
}

// One good session is recorded once per suite under the static temp_ and shared by all tests.
// Tests that spoil a session work on a copy in their own case_ directory, so good_ stays as
// recorded.
class PortvaneSession : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        temp_ = new TempDir;
        temp_->write("engines/yolo11s.engine", "1");
        temp_->write("engines/rtmw_l_384.engine", "2");
        // A door mask made of a single triangle, which sessionConfig points to.
        temp_->write("door.json", R"({"polygons": [[[1, 2], [30, 2], [30, 40]]], "format": "polygon"})");
        vys::PipelineConfig config = sessionConfig();
        config.recordSession = temp_->path() / "good";
        {
            vys::SessionWriter writer(config);
            for (std::size_t i = 0; i < kFrames.size(); ++i) {
                const auto index = static_cast<std::int32_t>(i);
                writer.write(resultFor(index, kFrames[i]), json::object(), nullptr);
            }
            writer.finish();
        }
        // Frame 9 loses its CAN member, so the timeline must draw no door position there while
        // still drawing the other series.
        editRecord(config.recordSession, 9, [](json& record) { record["result"].erase("can"); });
        good_ = config.recordSession;
    }
    static void TearDownTestSuite() {
        delete temp_;
        temp_ = nullptr;
    }

    // 64x48 at 10 fps matches grey(64, 48) in resultFor. The engine directory and door mask point
    // at the files that SetUpTestSuite writes.
    static vys::PipelineConfig sessionConfig() {
        vys::PipelineConfig config;
        config.camera.width = 64;
        config.camera.height = 48;
        config.camera.fps = 10;
        config.engineDirectory = temp_->path() / "engines";
        config.doorMask = temp_->path() / "door.json";
        return config;
    }

    // Rewrites one frame's record in place: it reads frames/<frameName(frame)>.json, applies edit
    // and writes the file back.
    static void editRecord(const fs::path& session, std::size_t frame, const std::function<void(json&)>& edit) {
        const fs::path path = session / "frames" / (vys::frameName(frame) + ".json");
        json record = json::parse(readText(path));
        edit(record);
        vys::writeJson(path, record);
    }

    // Recursively copies the good session into this test's case_ directory. The
    // unreadable-sessions loop removes each copy after use, so the same name can be copied again.
    fs::path copyOfGood(const std::string& name) const {
        const fs::path dir = case_.path() / name;
        fs::copy(good_, dir, fs::copy_options::recursive);
        return dir;
    }

    static TempDir* temp_;
    static fs::path good_;
    // Per-test temporary directory for outputs and copies, fresh for each test.
    TempDir case_;
};
// Static members defined out of class; SetUpTestSuite sets temp_.
TempDir* PortvaneSession::temp_ = nullptr;
fs::path PortvaneSession::good_;

// Counts the rows in [fromRow, toRow) of one column whose pixel equals colour exactly.
int countColour(const cv::Mat& image, int column, int fromRow, int toRow, const cv::Vec3b& colour) {
    int count = 0;
    for (int row = fromRow; row < toRow; ++row) count += image.at<cv::Vec3b>(row, column) == colour;
    return count;
}

// Rows of one column that hold `colour`, top to bottom.
std::vector<int> rowsOf(const cv::Mat& image, int column, int fromRow, int toRow, const cv::Vec3b& colour) {
    std::vector<int> rows;
    for (int row = fromRow; row < toRow; ++row)
        if (image.at<cv::Vec3b>(row, column) == colour) rows.push_back(row);
    return rows;
}

// The same count taken over every column, e.g. across the legend strip between row 40 and
// kLanesTop.
int countInRows(const cv::Mat& image, int fromRow, int toRow, const cv::Vec3b& colour) {
    int count = 0;
    for (int column = 0; column < image.cols; ++column) count += countColour(image, column, fromRow, toRow, colour);
    return count;
}

// Near-black means all three channels are below 60. Used to find the axis line and its tick marks.
bool dark(const cv::Vec3b& pixel) { return pixel[0] < 60 && pixel[1] < 60 && pixel[2] < 60; }

// -1 in any field means the axis was not found.
struct FrameAxisFound {
    int row = -1;
    int left = -1;
    int right = -1;
};

// The x axis: the lowest row dark across the middle of the picture, and where its dark run ends.
FrameAxisFound findFrameAxis(const cv::Mat& image) {
    FrameAxisFound axis;
    // Scans upward from the bottom row; the first row that is dark across the middle half wins,
    // e.g. columns 400 to 1199 of a 1600-wide picture.
    for (int row = image.rows - 1; row >= 0 && axis.row < 0; --row) {
        bool across = true;
        for (int column = image.cols / 4; column < image.cols * 3 / 4 && across; ++column)
            across = dark(image.at<cv::Vec3b>(row, column));
        if (across) axis.row = row;
    }
    if (axis.row < 0) return axis;
    // The dark run is extended each way from the middle column, which gives the two ends of the
    // axis.
    axis.left = axis.right = image.cols / 2;
    while (axis.left > 0 && dark(image.at<cv::Vec3b>(axis.row, axis.left - 1))) --axis.left;
    while (axis.right + 1 < image.cols && dark(image.at<cv::Vec3b>(axis.row, axis.right + 1))) ++axis.right;
    return axis;
}

// The default picture is 1600x900, with the frame axis running from about column 150 to 1560. Each
// of the 12 frames owns an equal cell along it.
TEST_F(PortvaneSession, TimelineShowsEverySeriesAtItsFrame) {
    const fs::path png = case_.path() / "timeline.png";
    const ToolRun run = runTool(case_, "timeline " + quoted(good_) + " -o " + quoted(png));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "Session timeline written: " + png.string() + "\n");
    EXPECT_EQ(run.err, "");

    const cv::Mat image = cv::imread(png.string(), cv::IMREAD_COLOR);
    ASSERT_EQ(image.cols, 1600);
    ASSERT_EQ(image.rows, 900);
    const FrameAxisFound axis = findFrameAxis(image);
    ASSERT_GT(axis.row, image.rows * 3 / 4);
    EXPECT_NEAR(axis.left, 150, 2);
    EXPECT_NEAR(axis.right, 1560, 2);

    // Every series has its swatch in the legend above the lanes.
    for (const auto& [level, colour] : kLevelColours) EXPECT_GT(countInRows(image, 40, kLanesTop, colour), 20) << level;
    for (const cv::Vec3b& colour : {kSendMark, kDoorByte0, kDetectionBar, kLowLight})
        EXPECT_GT(countInRows(image, 40, kLanesTop, colour), 20) << colour;

    // (1560 - 150) / 12 = 117.5 pixels per frame.
    const double cell = (axis.right - axis.left) / static_cast<double>(kFrames.size());
    // The door position steps from frame 2 to frame 3 (40 to 60) with a vertical joint at the cell border.
    const int border = axis.left + static_cast<int>(std::lround(3 * cell));
    int joint = 0;
    for (int column = border - 1; column <= border + 1; ++column)
        joint = std::max(joint, countColour(image, column, kLanesTop, axis.row, kDoorByte0));
    EXPECT_GE(joint, 10);
    int previousBar = 0;
    for (std::size_t i = 0; i < kFrames.size(); ++i) {
        const FrameCase& want = kFrames[i];
        // Centre of cell i, e.g. frame 0 at 150 + 58 = 208.
        const int x = axis.left + static_cast<int>((static_cast<double>(i) + 0.5) * cell);
        const auto count = [&](const cv::Vec3b& colour) { return countColour(image, x, kLanesTop, axis.row, colour); };
        // Tick marks hang below the axis. They are checked 4 rows down, must lie within one pixel
        // of the centre, and must be absent half a cell to the right.
        const auto tickAt = [&](int column) { return dark(image.at<cv::Vec3b>(axis.row + 4, column)); };
        EXPECT_TRUE(tickAt(x - 1) || tickAt(x) || tickAt(x + 1)) << "tick at frame " << i;
        EXPECT_FALSE(tickAt(x + static_cast<int>(cell / 2))) << "after frame " << i;
        // The level band lies above the score line.
        const std::vector<int> levelRows = rowsOf(image, x, kLanesTop, axis.row, kLevelColours.at(want.level));
        const std::vector<int> scoreRows = rowsOf(image, x, kLanesTop, axis.row, kScoreLine);
        // A score line appears exactly when the frame has a score; the unavailable frames have
        // none.
        EXPECT_EQ(scoreRows.empty(), !want.score) << "score at frame " << i;
        if (!levelRows.empty() && !scoreRows.empty()) {
            EXPECT_LT(levelRows.back(), scoreRows.front()) << "frame " << i;
        }
        // Below the score comes the gate band, then the detections.
        const std::vector<int> gateRows = rowsOf(image, x, kLanesTop, axis.row, kNormalGate);
        const std::vector<int> barRows = rowsOf(image, x, kLanesTop, axis.row, kDetectionBar);
        // The NORMAL gate band appears only for NORMAL frames, so the LOW_LIGHT and INITIALIZING
        // frames show none.
        EXPECT_EQ(gateRows.empty(), want.gate != "NORMAL") << "gate at frame " << i;
        if (!scoreRows.empty() && !gateRows.empty()) {
            EXPECT_LT(scoreRows.back(), gateRows.front()) << "frame " << i;
        }
        if (!gateRows.empty() && !barRows.empty()) {
            EXPECT_LT(gateRows.back(), barRows.front()) << "frame " << i;
        }
        // Only the frame's own level colour may appear in its column, with more than 20 pixels of
        // it.
        for (const auto& [level, colour] : kLevelColours) {
            if (level == want.level)
                EXPECT_GT(count(colour), 20) << "frame " << i << " " << level;
            else
                EXPECT_EQ(count(colour), 0) << "frame " << i << " " << level;
        }
        EXPECT_EQ(count(kSendMark) > 5, want.sent) << "0x1F6 mark at frame " << i;
        // A door position is drawn only for a valid channel, and not for frame 9, whose record has
        // no can member.
        EXPECT_EQ(count(kDoorByte0) > 0, want.canValid && i != 9) << "door position at frame " << i;
        EXPECT_EQ(count(kLowLight) > 20, want.gate == "LOW_LIGHT") << "gate at frame " << i;
        // Detection bars scale with the count. Each one-person frame stores its bar height, and
        // the two-person frames 3 and 4 must be twice the last stored height, within 3 pixels.
        const int bar = count(kDetectionBar);
        if (want.people == 0) {
            EXPECT_EQ(bar, 0) << "frame " << i;
        } else if (want.people == 2) {
            EXPECT_NEAR(bar, 2 * previousBar, 3) << "frame " << i;
        } else {
            previousBar = bar;
        }
    }
    // Frame 11 has one person. A height above 20 proves the bars were drawn, since with zero
    // heights the doubling check would pass trivially.
    EXPECT_GT(previousBar, 20);
}

// A session finished with no frames still gives the default picture size and the same axis end.
TEST_F(PortvaneSession, EmptySessionDrawsBareAxes) {
    vys::PipelineConfig config = sessionConfig();
    config.recordSession = case_.path() / "empty";
    {
        vys::SessionWriter writer(config);
        writer.finish();
    }
    const fs::path png = case_.path() / "empty.png";
    const ToolRun run = runTool(case_, "timeline " + quoted(config.recordSession) + " -o " + quoted(png));
    ASSERT_EQ(run.status, 0) << run.err;
    const cv::Mat image = cv::imread(png.string(), cv::IMREAD_COLOR);
    ASSERT_EQ(image.size(), cv::Size(1600, 900));
    EXPECT_NEAR(findFrameAxis(image).right, 1560, 2);
}

TEST_F(PortvaneSession, SizeOptionSetsThePictureSize) {
    const fs::path png = case_.path() / "small.png";
    const ToolRun run = runTool(case_, "timeline " + quoted(good_) + " --size 800x600 -o " + quoted(png));
    ASSERT_EQ(run.status, 0) << run.err;
    const cv::Mat image = cv::imread(png.string(), cv::IMREAD_COLOR);
    EXPECT_EQ(image.size(), cv::Size(800, 600));
    // At 800x600 the axis ends at 760, which is 40 pixels from the right edge, as at 1600 wide.
    EXPECT_NEAR(findFrameAxis(image).right, 760, 2);
}

// Each case spoils a fresh copy of the good session. The tool must exit 1, print only
// portvane-session: plus the reader's message on stderr, and write no picture.
TEST_F(PortvaneSession, UnreadableSessionsFailWithTheReadersMessage) {
    struct Case {
        std::string label;
        std::function<void(const fs::path&)> spoil;
        std::function<std::string(const fs::path&)> message;
    };
    const std::vector<Case> cases = {
        {"missing directory", [](const fs::path& dir) { fs::remove_all(dir); },
         [](const fs::path& dir) { return "Cannot read session file: " + (dir / "session.json").string(); }},
        {"no complete.json", [](const fs::path& dir) { fs::remove(dir / "complete.json"); },
         [](const fs::path& dir) { return "Cannot read session file: " + (dir / "complete.json").string(); }},
        {"truncated record",
         [](const fs::path& dir) { std::ofstream(dir / "frames" / "000000000003.json", std::ios::trunc) << "{"; },
         [](const fs::path& dir) {
             // The expected text is whatever vys::readJson throws for the truncated file, so the
             // test follows the reader's own parse message. If nothing were thrown, the string
             // "parses" would fail the comparison.
             try {
                 vys::readJson(dir / "frames" / "000000000003.json");
             } catch (const std::exception& error) {
                 return std::string(error.what());
             }
             return std::string("parses");
         }},
        {"record index", [](const fs::path& dir) { editRecord(dir, 2, [](json& r) { r["video_frame_index"] = 5; }); },
         [](const fs::path&) { return std::string("Video/record frame index mismatch"); }},
        {"CAN positions",
         [](const fs::path& dir) {
             // Channel 0 of frame 1 gets five positions instead of four.
             editRecord(dir, 1, [](json& r) { r["result"]["can"]["channels"][0]["positions"] = {1, 2, 3, 4, 5}; });
         },
         [](const fs::path&) { return std::string("Invalid recorded CAN positions"); }},
        {"no result", [](const fs::path& dir) { editRecord(dir, 0, [](json& r) { r.erase("result"); }); },
         [](const fs::path&) { return std::string("[json.exception.out_of_range.403] key 'result' not found"); }},
    };
    for (const Case& c : cases) {
        const fs::path dir = copyOfGood("spoiled");
        c.spoil(dir);
        const fs::path png = case_.path() / "out.png";
        const ToolRun run = runTool(case_, "timeline " + quoted(dir) + " -o " + quoted(png));
        EXPECT_EQ(run.status, 1) << c.label;
        EXPECT_EQ(run.err, "portvane-session: " + c.message(dir) + "\n") << c.label;
        EXPECT_EQ(run.out, "") << c.label;
        EXPECT_FALSE(fs::exists(png)) << c.label;
        // Removed so the next case can copy to the same name.
        fs::remove_all(dir);
    }
}

TEST_F(PortvaneSession, UnwritablePictureFails) {
    // The parent directory missing is never created, so writing the PNG fails and the tool exits
    // 1.
    const fs::path png = case_.path() / "missing" / "timeline.png";
    const ToolRun run = runTool(case_, "timeline " + quoted(good_) + " -o " + quoted(png));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "portvane-session: Cannot write timeline image: " + png.string() + "\n");
}

// Usage errors exit 2 and print the message, a newline, then the usage text. The cases show that
// --size accepts 640x480 up to 8192x8192 inclusive. A zero side or one a pixel short is out of
// range, and a negative side is a format error.
TEST_F(PortvaneSession, UsageErrorsExitWithStatusTwo) {
    const std::string session = quoted(good_);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "a command is required"},
        {"draw " + session, "unknown command draw"},
        {"timeline " + session, "timeline needs -o FILE.png"},
        {"timeline -o x.png", "timeline needs exactly one SESSION_DIR"},
        {"timeline " + session + " other -o x.png", "timeline needs exactly one SESSION_DIR"},
        {"timeline " + session + " -o", "-o needs a value"},
        {"timeline " + session + " -o x.jpg", "the timeline is written as PNG; -o must name a .png file"},
        {"timeline " + session + " -o x.png --fast", "unknown option --fast"},
        {"timeline " + session + " -o x.png --size 1600", "--size must be WIDTHxHEIGHT, for example 1600x900"},
        {"timeline " + session + " -o x.png --size 16x00", "--size must be between 640x480 and 8192x8192"},
        {"timeline " + session + " -o x.png --size 639x480", "--size must be between 640x480 and 8192x8192"},
        {"timeline " + session + " -o x.png --size 640x479", "--size must be between 640x480 and 8192x8192"},
        {"timeline " + session + " -o x.png --size 8193x900", "--size must be between 640x480 and 8192x8192"},
        {"timeline " + session + " -o x.png --size 800x-600", "--size must be WIDTHxHEIGHT, for example 1600x900"},
        {"recover", "recover needs exactly one SESSION_DIR"},
        {"recover " + session + " " + session, "recover needs exactly one SESSION_DIR"},
        {"recover --force " + session, "recover needs exactly one SESSION_DIR"},
    };
    for (const auto& [args, message] : cases) {
        const ToolRun run = runTool(case_, args);
        EXPECT_EQ(run.status, 2) << args;
        EXPECT_EQ(run.err.rfind("portvane-session: " + message + "\nusage: portvane-session timeline", 0), 0u)
            << args << "\n"
            << run.err;
    }
    // --help prints the usage text on stdout with status 0, and that text documents status 2.
    const ToolRun help = runTool(case_, "timeline --help");
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: portvane-session timeline SESSION_DIR -o FILE.png", 0), 0u);
    EXPECT_NE(help.out.find("2 usage error"), std::string::npos);
}

// The session is cut off mid-run: records exist for all 12 frames, but complete.json is never
// written.
TEST_F(PortvaneSession, RecoverFinalizesAnInterruptedSessionOnce) {
    vys::PipelineConfig config = sessionConfig();
    config.recordSession = case_.path() / "cut";
    {
        // Destroyed without finish, as when the pipeline fails.
        vys::SessionWriter writer(config);
        for (std::size_t i = 0; i < kFrames.size(); ++i)
            writer.write(resultFor(static_cast<std::int32_t>(i), kFrames[i]), json::object(), nullptr);
    }
    std::string index;
    for (std::size_t i = 0; i < 9; ++i) index += vys::frameName(i) + "\n";
    // frames.txt is rewritten to the first 9 names plus an unterminated partial name.
    std::ofstream(config.recordSession / "frames.txt", std::ios::trunc) << index << "00000";

    // Recover keeps the 9 indexed frames and drops the other 3 records and 3 video frames. After
    // that, timeline reads 9 frames.
    const ToolRun recovered = runTool(case_, "recover " + quoted(config.recordSession));
    EXPECT_EQ(recovered.status, 0) << recovered.err;
    EXPECT_EQ(recovered.out, "Recovered session: " + config.recordSession.string() +
                                 "\nKept 9 frames; dropped 3 records, 0 index lines, 3 video frames\n");
    const fs::path png = case_.path() / "cut.png";
    const ToolRun timeline = runTool(case_, "timeline " + quoted(config.recordSession) + " -o " + quoted(png));
    EXPECT_EQ(timeline.status, 0) << timeline.err;
    EXPECT_EQ(vys::readTimeline(config.recordSession).size(), 9u);

    // A second recover must leave complete.json byte-identical.
    const std::string complete = readText(config.recordSession / "complete.json");
    const ToolRun again = runTool(case_, "recover " + quoted(config.recordSession));
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.out, "Session is already complete; left untouched: " + config.recordSession.string() + "\n");
    EXPECT_EQ(readText(config.recordSession / "complete.json"), complete);

    // A missing session directory fails with status 1 and the session reader's message.
    const ToolRun missing = runTool(case_, "recover " + quoted(case_.path() / "none"));
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "portvane-session: Cannot read session file: " +
                               (case_.path() / "none" / "session.json").string() + "\n");
}

// markRiskSends leaves riskSent empty where nothing goes out. Where a send is due, it holds the
// binary risk, true for asserted levels. Withheld frames never send. Any level other than clear,
// watch or unavailable counts as asserted, and the match is case-sensitive, so Clear sends true.
TEST(SessionTimeline, RiskGoesOutOnTheFirstAllowedFrameAndOnEveryChange) {
    struct Case {
        std::string label;
        std::vector<std::pair<std::string, bool>> frames;  // level, vision allowed
        std::vector<std::optional<bool>> sent;
    };
    const std::optional<bool> none;
    const std::vector<Case> cases = {
        {"first frame sends", {{"clear", true}, {"watch", true}, {"unavailable", true}}, {false, none, none}},
        {"asserted levels",
         {{"warning", true}, {"danger", true}, {"unknown", true}, {"", true}, {"watch", true}},
         {true, none, none, none, false}},
        {"withheld frames send nothing",
         {{"unavailable", false}, {"danger", true}, {"unavailable", false}, {"danger", true}, {"clear", true}},
         {none, true, none, none, false}},
        {"case-sensitive levels", {{"clear", true}, {"Clear", true}}, {false, true}},
    };
    for (const Case& c : cases) {
        std::vector<vys::TimelineFrame> frames(c.frames.size());
        for (std::size_t i = 0; i < frames.size(); ++i) {
            frames[i].riskLevel = c.frames[i].first;
            frames[i].visionEnabled = c.frames[i].second;
            frames[i].riskSent = true;  // stale marks are replaced
        }
        vys::markRiskSends(frames);
        for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i].riskSent, c.sent[i]) << c.label << " " << i;
    }
}

// A door position comes out only when channel 0 is valid and has no negative position such as -1;
// 255 is kept.
TEST(SessionTimeline, DoorPositionNeedsAValidCompleteChannelZero) {
    const auto recordWith = [](const vys::CanChannelState& channel) {
        vys::FrameResult result = resultFor(3, kFrames[3]);
        result.can.channels[0] = channel;
        json record;
        // The result is serialized as a recorded frame record, under the key result.
        record["result"] = json(vys::serializeResult(result));
        return nlohmann::ordered_json(record);
    };
    vys::CanChannelState channel;
    channel.positions = {1, 2, 3, 255};
    channel.valid = true;
    EXPECT_EQ(vys::timelineFrame(recordWith(channel)).doorPosition, (std::array<std::int32_t, 4>{1, 2, 3, 255}));
    channel.valid = false;
    EXPECT_FALSE(vys::timelineFrame(recordWith(channel)).doorPosition);
    channel.valid = true;
    channel.positions = {1, 2, -1, 4};
    EXPECT_FALSE(vys::timelineFrame(recordWith(channel)).doorPosition);

    // The remaining fields come from frame 3's case: warning, a score of 0.7, a NORMAL gate with
    // vision enabled, and two detections.
    const vys::TimelineFrame frame = vys::timelineFrame(recordWith(channel));
    EXPECT_EQ(frame.riskLevel, "warning");
    EXPECT_EQ(frame.riskScore, 0.7);
    EXPECT_EQ(frame.gateState, "NORMAL");
    EXPECT_TRUE(frame.visionEnabled);
    EXPECT_EQ(frame.detections, 2u);
}

}  // namespace
