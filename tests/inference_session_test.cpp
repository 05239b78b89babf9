/*
 * Checks the recorded inference session end to end. SessionWriter writes an H.264 video
 * (frames.pending.mp4, renamed on finish), one JSON record per frame under frames/, a frames.txt
 * index, session.json at start and complete.json on finish; SessionReader checks all of these and
 * replays the frames with the recorded inference settings. recoverSession trims an unfinished
 * session to the frames that the records, the index and the video all hold. The failure tests use
 * child processes, a file-size rlimit and a private tmpfs, to show that a failed write leaves no
 * half file under a final name.
 */
#include "inference_session.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <fstream>
#include <functional>
#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "output_capture.hpp"
#include "serialization.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using testing_support::TempDir;
using vys::CapturedFrame;
using vys::FrameResult;
using vys::PipelineConfig;
using vys::SessionReader;
using vys::SessionWriter;

// Even dimensions, as H.264 recording requires. Every frame and replay check below uses this size.
constexpr std::int32_t kWidth = 64;
constexpr std::int32_t kHeight = 48;

// Reads the whole file as bytes. A missing file gives an empty string, which countLines relies on
// before the index file exists.
std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Truncates any existing content before writing.
void writeText(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Smooth gradients that survive H.264 with small errors; each frame differs.
std::shared_ptr<const vys::BgrImage> makeImage(int seed, std::int32_t width = kWidth, std::int32_t height = kHeight) {
    // Each frame is a smooth gradient: blue 40+2x+20*seed, green 60+3y, red 200-30*seed.
    // Neighbouring seeds differ by 20 in blue and 30 in red, a mean of about 16.7 over three
    // channels. That is far above the codec error bound of 4.0 used below and the out-of-order
    // bound of 10.0.
    auto image = std::make_shared<vys::BgrImage>();
    image->width = width;
    image->height = height;
    image->stride = 3 * width;
    // The stride equals 3*width, so the buffer has no row padding: 64*3*48 = 9216 bytes.
    image->data.resize(static_cast<std::size_t>(image->stride * height));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            std::uint8_t* pixel = &image->data[static_cast<std::size_t>(y * image->stride + 3 * x)];
            pixel[0] = static_cast<std::uint8_t>(40 + 2 * x + 20 * seed);
            pixel[1] = static_cast<std::uint8_t>(60 + 3 * y);
            pixel[2] = static_cast<std::uint8_t>(200 - 30 * seed);
        }
    return image;
}

// Walks a's bytes, so b must hold at least as many. The result is the mean per-channel error.
double meanAbsDifference(const vys::BgrImage& a, const vys::BgrImage& b) {
    double sum = 0;
    for (std::size_t i = 0; i < a.data.size(); ++i) sum += std::abs(int(a.data[i]) - int(b.data[i]));
    return sum / static_cast<double>(a.data.size());
}

// Every field is offset by the frame index so each frame's metadata is distinct. driverSequence
// starts at 4000000000, above the signed 32-bit range, so it must survive as unsigned. The
// monotonic flag alternates with parity, and discardedErrorFrames is index+1 (frame 0 gives 1).
vys::CaptureMetadata makeCapture(std::int32_t frameIndex) {
    vys::CaptureMetadata capture;
    capture.frameIndex = static_cast<std::uint64_t>(frameIndex);
    capture.driverSequence = 4000000000u + static_cast<std::uint32_t>(frameIndex);
    capture.driverTimestampNs = 12345678901234567ull + static_cast<std::uint64_t>(frameIndex);
    capture.receivedMonotonicNs = 900000000000ull + static_cast<std::uint64_t>(frameIndex);
    capture.captureMonotonicNs = 900000000500ull + static_cast<std::uint64_t>(frameIndex);
    capture.driverTimestampMonotonic = frameIndex % 2 == 0;
    capture.skippedDriverFrames = static_cast<std::uint32_t>(frameIndex * 3);
    capture.discardedErrorFrames = static_cast<std::uint32_t>(frameIndex + 1);
    return capture;
}

// One track (id 7) with fractional box coordinates, so the serialized result carries non-integer
// values.
FrameResult makeResult(std::int32_t frameIndex, int seed) {
    FrameResult result;
    result.frameIndex = frameIndex;
    result.capture = makeCapture(frameIndex);
    result.image = makeImage(seed);
    result.trackIds = {7};
    result.boxes = {{1.5, 2.25, 30.0, 40.125}};
    return result;
}

// The keys are out of order and hold a nested null, so a record written with sorted keys must
// still compare equal as parsed JSON.
json makeStages(std::int32_t frameIndex) {
    return json::parse(R"({"zeta": [1, 2.5], "frame_index": )" + std::to_string(frameIndex) +
                       R"(, "alpha": {"b": null, "a": "x"}})");
}

struct Fixture {
    TempDir temp;
    PipelineConfig config;

    Fixture() {
        // Engine sizes of 5 and 10 bytes, which session.json reports under models.
        temp.write("engines/yolo11s.engine", "12345");
        temp.write("engines/rtmw_l_384.engine", "1234567890");
        // A polygon mask in JSON form; it is copied into each recorded session as door_mask.json.
        temp.write("door.json",
                   R"({"polygons": [[[1, 2], [30, 2], [30, 40]]], "image_width": 64, "format": "polygon"})");
        config.camera.width = kWidth;
        config.camera.height = kHeight;
        config.camera.fps = 15;
        config.engineDirectory = temp.path() / "engines";
        config.doorMask = temp.path() / "door.json";
        config.detectorConfidence = 0.45;
        config.maxPeople = 5;
        config.warningRelative = 0.25;
        config.releaseRelative = 0.5;
        // Together with the gate roi, exitFrames and CAN device below, these values are echoed
        // under config in session.json.
        config.calibrationVerified = true;
        config.brightnessGate.roi = {0.1, 0.2, 0.8, 0.9};
        config.brightnessGate.exitFrames = 9;
        config.can.deviceIndex = 2;
    }

    // Records frames with the given indices into `name`; `replayed` supplies the
    // record of the replayed frame per position, when set.
    fs::path record(const std::string& name, const std::vector<std::int32_t>& frameIndices,
                    const std::vector<std::shared_ptr<const ordered_json>>& replayed = {}) {
        // Works on a copy, so the fixture's config never gains a recordSession. Sessions go under
        // temp/sessions/<name>.
        PipelineConfig recording = config;
        recording.recordSession = temp.path() / "sessions" / name;
        SessionWriter writer(recording);
        // Images are seeded by position i, not by frame index, so replay order can be checked.
        // replayed[i], when given, is the earlier record the frame came from.
        for (std::size_t i = 0; i < frameIndices.size(); ++i)
            writer.write(makeResult(frameIndices[i], static_cast<int>(i)), makeStages(frameIndices[i]),
                         replayed.empty() ? nullptr : replayed[i].get());
        // Without finish there is no complete.json, and the reader refuses the session.
        writer.finish();
        return recording.recordSession;
    }

    // Reads until read() returns an empty optional.
    std::vector<CapturedFrame> replayAll(const fs::path& session) {
        PipelineConfig replay = config;
        replay.replaySession = session;
        // The reader rewrites the config it is given, so a copy keeps the fixture's settings for
        // later recordings.
        SessionReader reader(replay);
        std::vector<CapturedFrame> frames;
        while (auto frame = reader.read()) frames.push_back(std::move(*frame));
        return frames;
    }
};

// Names are zero-padded to 12 digits; a 13-digit index keeps all its digits.
TEST(InferenceSession, FrameNamesArePaddedToTwelveDigitsAndNeverCut) {
    const std::vector<std::pair<std::uint64_t, std::string>> cases = {{0, "000000000000"},
                                                                      {7, "000000000007"},
                                                                      {999999999999ull, "999999999999"},
                                                                      {1234567890123ull, "1234567890123"}};
    for (const auto& [index, name] : cases) EXPECT_EQ(vys::frameName(index), name) << index;
}

// The old content is longer than the new, so the test also shows the file is truncated rather than
// partly overwritten.
TEST(InferenceSession, WriteJsonSortsKeysIndentsAndLeavesNoTemporaryFile) {
    TempDir temp;
    const fs::path path = temp.path() / "x.json";
    writeText(path, "old content that is longer than the new one");
    // Converting ordered_json to json sorts the keys, and writeJson writes them in that order with
    // indent 2 and a final newline.
    vys::writeJson(path, json(ordered_json{{"b", 1}, {"a", {{"d", true}, {"c", nullptr}}}}));
    EXPECT_EQ(readText(path), "{\n  \"a\": {\n    \"c\": null,\n    \"d\": true\n  },\n  \"b\": 1\n}\n");
    EXPECT_FALSE(fs::exists(temp.path() / "x.json.tmp"));
    EXPECT_THROW(vys::writeJson(temp.path() / "missing" / "x.json", json::object()), std::exception);
}

TEST(InferenceSession, ReadJsonParsesStrictly) {
    TempDir temp;
    // readJson keeps the file's key order (b before a), so it returns insertion-ordered JSON.
    EXPECT_EQ(vys::readJson(temp.write("ok.json", R"({"b": 1, "a": 2})")).dump(), R"({"b":1,"a":2})");
    const fs::path missing = temp.path() / "none.json";
    try {
        vys::readJson(missing);
        FAIL();
    } catch (const std::runtime_error& error) {
        // A missing file raises runtime_error with the path in the message, not a parse error.
        EXPECT_EQ(std::string(error.what()), "Cannot read session file: " + missing.string());
    }
    // A trailing comma, trailing text, a comment and an empty file all fail: the parse accepts one
    // strict JSON value only.
    for (const char* text : {"{\"a\": 1,}", "{\"a\": 1} trailing", "// c\n{}", ""})
        EXPECT_THROW(vys::readJson(temp.write("bad.json", text)), json::parse_error) << text;
}

// Each bad case (odd width, odd height, zero width, an even width too large, zero fps, negative
// width) must fail with invalid_argument before anything is created on disk.
TEST(InferenceSession, RecordingRejectsDimensionsAndRatesH264CannotTake) {
    Fixture f;
    const std::vector<std::array<std::int32_t, 3>> bad = {{1281, 720, 30},  {1280, 721, 30}, {0, 720, 30},
                                                          {16386, 720, 30}, {1280, 720, 0},  {-2, 720, 30}};
    for (const auto& [width, height, fps] : bad) {
        PipelineConfig config = f.config;
        // Only width, height and fps vary; the device and the last two camera fields are the same
        // in every case.
        config.camera = {"/dev/video0", width, height, fps, 4, 2000};
        config.recordSession = f.temp.path() / "rejected";
        try {
            SessionWriter writer(config);
            ADD_FAILURE() << width << "x" << height << "@" << fps;
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), "H.264 recording requires positive even dimensions and positive FPS");
        }
        // The check runs before the session directory is created.
        EXPECT_FALSE(fs::exists(config.recordSession));
    }
    PipelineConfig config = f.config;
    config.camera.width = 1280;
    config.camera.height = 720;
    config.camera.fps = 30;
    // Missing parents a/b are created, and session.json is written as soon as the writer is built.
    config.recordSession = f.temp.path() / "a" / "b" / "hd";
    SessionWriter writer(config);
    EXPECT_TRUE(fs::exists(config.recordSession / "session.json"));
}

// An existing directory is never reused or cleared; its content stays as it was.
TEST(InferenceSession, RecordingIntoAnExistingDirectoryFailsAndLeavesItUntouched) {
    Fixture f;
    const fs::path existing = f.temp.write("existing/keep.txt", "mine").parent_path();
    PipelineConfig config = f.config;
    config.recordSession = existing;
    try {
        SessionWriter writer(config);
        FAIL();
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "Recording directory already exists: " + existing.string());
    }
    std::vector<fs::path> entries(fs::directory_iterator(existing), fs::directory_iterator{});
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(readText(existing / "keep.txt"), "mine");
}

// Any existing entry blocks recording: a file, a link to a directory (with or without a trailing
// slash), a dangling link, and a directory given with "//". The message names the path without
// trailing separators, so "link/" is reported as ".../link".
TEST(InferenceSession, RecordingPathTakenByAnyEntryFailsAndLeavesItAsItWas) {
    Fixture f;
    const fs::path target = f.temp.write("target/keep.txt", "mine").parent_path();
    const fs::path file = f.temp.write("taken.txt", "not a session");
    const fs::path linkToDirectory = f.temp.path() / "link";
    fs::create_directory_symlink(target, linkToDirectory);
    const fs::path dangling = f.temp.path() / "dangling";
    // The dangling link points at "nowhere", which must still not exist afterwards, so the writer
    // never follows it to create the target.
    fs::create_symlink(f.temp.path() / "nowhere", dangling);
    const std::vector<std::pair<std::string, fs::path>> cases = {
        {file.string(), file},
        {linkToDirectory.string(), linkToDirectory},
        {linkToDirectory.string() + "/", linkToDirectory},
        {dangling.string(), dangling},
        {target.string() + "//", target},
    };
    for (const auto& [given, path] : cases) {
        SCOPED_TRACE(given);
        PipelineConfig config = f.config;
        config.recordSession = given;
        try {
            SessionWriter writer(config);
            ADD_FAILURE();
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), "Recording directory already exists: " + path.string());
        }
    }
    EXPECT_EQ(readText(file), "not a session");
    EXPECT_EQ(fs::read_symlink(linkToDirectory), target);
    EXPECT_EQ(fs::read_symlink(dangling), f.temp.path() / "nowhere");
    EXPECT_FALSE(fs::exists(f.temp.path() / "nowhere"));
    // The linked target still holds only keep.txt.
    std::vector<fs::path> entries(fs::directory_iterator(target), fs::directory_iterator{});
    EXPECT_EQ(entries, std::vector<fs::path>{target / "keep.txt"});
}

TEST(InferenceSession, UncreatableRecordingDirectoryFailsWithItsFilesystemError) {
    Fixture f;
    PipelineConfig config = f.config;
    // A 300-character name is too long for one path component, so the filesystem_error passes
    // through with ENAMETOOLONG and the session path as path1.
    config.recordSession = f.temp.path() / "sessions" / std::string(300, 'x');
    try {
        SessionWriter writer(config);
        FAIL();
    } catch (const fs::filesystem_error& error) {
        EXPECT_EQ(error.code(), std::errc::filename_too_long);
        EXPECT_EQ(error.path1(), config.recordSession);
    }
    // The parent "sessions" was created and left empty: only the final component failed.
    EXPECT_TRUE(fs::is_empty(f.temp.path() / "sessions"));
}

TEST(InferenceSession, TrailingSeparatorNamesTheSessionDirectory) {
    Fixture f;
    PipelineConfig config = f.config;
    const fs::path directory = f.temp.path() / "sessions" / "run";
    // With a trailing slash, "run" itself is the session directory.
    config.recordSession = directory.string() + "/";
    {
        SessionWriter writer(config);
        writer.write(makeResult(4, 0), makeStages(4), nullptr);
        writer.finish();
    }
    EXPECT_TRUE(fs::exists(directory / "complete.json"));
    // Index names count video positions from zero, not the frame index 4.
    EXPECT_EQ(readText(directory / "frames.txt"), "000000000000\n");
    EXPECT_EQ(f.replayAll(directory).size(), 1u);
}

TEST(InferenceSession, StartFailuresLeaveNoSessionDescription) {
    Fixture f;
    PipelineConfig config = f.config;
    config.recordSession = f.temp.path() / "raster";
    // A mask that is not JSON fails with parse_error after frames/ exists, so session.json appears
    // only once every start step has succeeded.
    config.doorMask = f.temp.write("mask.png", "\x89PNG not json");
    EXPECT_THROW(SessionWriter writer(config), json::parse_error);
    EXPECT_TRUE(fs::is_directory(config.recordSession / "frames"));
    EXPECT_FALSE(fs::exists(config.recordSession / "session.json"));

    config.recordSession = f.temp.path() / "no-engine";
    config.doorMask = f.config.doorMask;
    fs::remove(f.temp.path() / "engines" / "rtmw_l_384.engine");
    // Removing an engine file makes the start fail with a filesystem error, again before
    // session.json is written.
    EXPECT_THROW(SessionWriter writer(config), fs::filesystem_error);
    EXPECT_FALSE(fs::exists(config.recordSession / "session.json"));
}

TEST(InferenceSession, InertWriterDoesNothing) {
    Fixture f;
    // With no recordSession set, the writer is inert: write skips even the image checks, and
    // finish may be called twice.
    SessionWriter writer(f.config);
    FrameResult empty;
    writer.write(empty, json::object(), nullptr);
    writer.finish();
    writer.finish();
    EXPECT_FALSE(fs::exists(f.temp.path() / "sessions"));
}

TEST(InferenceSession, RecordedSessionHasItsLayoutAndReplaysExactly) {
    Fixture f;
    const std::vector<std::int32_t> indices = {0, 1, 5, 6};
    const fs::path dir = f.record("live", indices);

    const json session = json::parse(readText(dir / "session.json"));
    // The text equals dump(2) plus a newline: sorted keys, indent 2.
    EXPECT_EQ(readText(dir / "session.json"), session.dump(2) + "\n");  // sorted keys, indent 2
    // Gate values not set by the fixture appear with their defaults; source_session is empty for a
    // live recording.
    const json expectedSession = json::parse(R"({
      "schema_version": 2, "format": "vys-inference-session", "variant": "inference-only",
      "video": {"file": "frames.mp4", "codec": "h264", "lossy": true},
      "config": {"width": 64, "height": 48, "fps": 15, "detector_confidence": 0.45, "max_people": 5,
        "warning_relative": 0.25, "release_relative": 0.5,
        "brightness_gate": {"enabled": true, "roi": [0.1, 0.2, 0.8, 0.9], "dark_pixel_luma": 40.0,
          "enter_median_luma": 18.0, "enter_dark_ratio": 0.85, "enter_dark_tile_ratio": 0.75,
          "exit_median_luma": 24.0, "exit_dark_ratio": 0.8, "exit_dark_tile_ratio": 0.7,
          "startup_frames": 5, "enter_frames": 15, "exit_frames": 9},
        "calibration_verified": true,
        "can": {"enabled": true, "device_index": 2, "timeout_ms": 1000, "termination": true}},
      "source_session": ""})");
    // models holds absolute paths into the temp directory, so it is checked apart from the rest.
    json withoutModels = session;
    withoutModels.erase("models");
    EXPECT_EQ(withoutModels, expectedSession);
    EXPECT_EQ(session["models"]["yolo11s.engine"],
              json({{"path", (f.config.engineDirectory / "yolo11s.engine").string()}, {"bytes", 5}}));
    EXPECT_EQ(session["models"]["rtmw_l_384.engine"],
              json({{"path", (f.config.engineDirectory / "rtmw_l_384.engine").string()}, {"bytes", 10}}));

    EXPECT_EQ(json::parse(readText(dir / "door_mask.json")), json::parse(readText(f.config.doorMask)));
    // Frames 0, 1, 5 and 6 are indexed by position: four consecutive names.
    EXPECT_EQ(readText(dir / "frames.txt"), "000000000000\n000000000001\n000000000002\n000000000003\n");
    // video_bytes is the final video's size. The reader compares it with the file on disk, so any
    // later change to the video is detected.
    EXPECT_EQ(json::parse(readText(dir / "complete.json")),
              json({{"frame_count", 4}, {"video_bytes", fs::file_size(dir / "frames.mp4")}}));
    // The pending video was renamed to frames.mp4 on finish.
    EXPECT_FALSE(fs::exists(dir / "frames.pending.mp4"));
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();

    const json first = json::parse(readText(dir / "frames" / "000000000000.json"));
    EXPECT_EQ(readText(dir / "frames" / "000000000000.json"), first.dump(2) + "\n");
    const FrameResult firstResult = makeResult(0, 0);
    // A record holds the video position, the frame index, the full capture metadata including both
    // monotonic times, the stages as given and the serialized result.
    const json expectedFirst = {{"video_frame_index", 0},
                                {"frame_index", 0},
                                {"capture",
                                 {{"frame_index", 0},
                                  {"driver_sequence", 4000000000u},
                                  {"driver_timestamp_ns", 12345678901234567ull},
                                  {"received_monotonic_ns", 900000000000ull},
                                  {"capture_monotonic_ns", 900000000500ull},
                                  {"driver_timestamp_monotonic", true},
                                  {"skipped_driver_frames", 0},
                                  {"discarded_error_frames", 1}}},
                                {"stages", makeStages(0)},
                                {"result", json(vys::serializeResult(firstResult))}};
    EXPECT_EQ(first, expectedFirst);

    const auto frames = f.replayAll(dir);
    ASSERT_EQ(frames.size(), indices.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const CapturedFrame& frame = frames[i];
        const vys::CaptureMetadata recorded = makeCapture(indices[i]);
        // The reader restores each frame's original index (0, 1, 5, 6) from its record, not its
        // position.
        EXPECT_EQ(frame.metadata.frameIndex, static_cast<std::uint64_t>(indices[i]));
        EXPECT_EQ(frame.metadata.driverSequence, recorded.driverSequence);
        EXPECT_EQ(frame.metadata.driverTimestampNs, recorded.driverTimestampNs);
        EXPECT_EQ(frame.metadata.driverTimestampMonotonic, recorded.driverTimestampMonotonic);
        EXPECT_EQ(frame.metadata.skippedDriverFrames, recorded.skippedDriverFrames);
        EXPECT_EQ(frame.metadata.discardedErrorFrames, recorded.discardedErrorFrames);
        // Recorded monotonic times are not restored; replay takes its own clock.
        EXPECT_NE(frame.metadata.receivedMonotonicNs, recorded.receivedMonotonicNs);
        // Both monotonic stamps are set to the same replay-time value.
        EXPECT_EQ(frame.metadata.captureMonotonicNs, frame.metadata.receivedMonotonicNs);

        ASSERT_TRUE(frame.image);
        EXPECT_EQ(frame.image->width, kWidth);
        EXPECT_EQ(frame.image->height, kHeight);
        EXPECT_EQ(frame.image->stride, 3 * kWidth);
        ASSERT_EQ(frame.image->data.size(), static_cast<std::size_t>(3 * kWidth * kHeight));
        const auto original = makeImage(static_cast<int>(i));
        // H.264 is lossy, so frames are compared by mean error: below 4 against their own source,
        // and above 10 against the previous one.
        EXPECT_LT(meanAbsDifference(*frame.image, *original), 4.0) << i;
        if (i > 0) {
            const auto previous = makeImage(static_cast<int>(i - 1));
            EXPECT_GT(meanAbsDifference(*frame.image, *previous), 10.0) << "frames out of order at " << i;
        }

        ASSERT_TRUE(frame.record);
        // The record handed out is the file's content, unchanged.
        EXPECT_EQ(json(*frame.record), json::parse(readText(dir / "frames" / (vys::frameName(i) + ".json"))));
    }
}

// The reader overwrites the inference settings in the config it is given with the recorded ones,
// and leaves the engines, queue, CAN, output and any gate field missing from the recording as they
// were.
TEST(InferenceSession, ReaderRewritesTheRecordedSettingsOnly) {
    Fixture f;
    const fs::path dir = f.record("settings", {0});
    json session = json::parse(readText(dir / "session.json"));
    session["config"]["brightness_gate"].erase("roi");
    session["config"]["brightness_gate"]["enabled"] = false;
    session["config"]["width"] = 32;  // the stored video stays 64 x 48: only the settings are read here
    vys::writeJson(dir / "session.json", session);

    PipelineConfig current;
    current.replaySession = dir;
    current.doorMask = f.temp.path() / "other-mask.json";
    current.engineDirectory = "/opt/engines";
    current.queueCapacity = 7;
    current.can.deviceIndex = 5;
    current.can.enabled = false;
    current.output.saveResults = true;
    current.brightnessGate.roi = {0.3, 0.3, 0.6, 0.6};
    current.brightnessGate.exitFrames = 1;
    SessionReader reader(current);

    // Width comes from the edited session.json, even though the video is still 64 pixels wide.
    EXPECT_EQ(current.camera.width, 32);
    EXPECT_EQ(current.camera.height, kHeight);
    EXPECT_EQ(current.camera.fps, 15);
    EXPECT_EQ(current.camera.device, "/dev/video5");
    EXPECT_EQ(current.detectorConfidence, 0.45);
    EXPECT_EQ(current.maxPeople, 5);
    EXPECT_EQ(current.warningRelative, 0.25);
    EXPECT_EQ(current.releaseRelative, 0.5);
    EXPECT_FALSE(current.brightnessGate.enabled);
    // roi was removed from the recording, so the current roi stays; exitFrames was recorded (9)
    // and overrides the current 1.
    EXPECT_EQ(current.brightnessGate.roi, (std::array<double, 4>{0.3, 0.3, 0.6, 0.6}));
    EXPECT_EQ(current.brightnessGate.exitFrames, 9);
    EXPECT_TRUE(current.calibrationVerified);
    // The mask path points at the session's own copy, not the current mask.
    EXPECT_EQ(current.doorMask, dir / "door_mask.json");
    EXPECT_EQ(current.engineDirectory, "/opt/engines");
    EXPECT_EQ(current.queueCapacity, 7u);
    EXPECT_EQ(current.can.deviceIndex, 5);
    EXPECT_FALSE(current.can.enabled);
    EXPECT_TRUE(current.output.saveResults);

    // The recorded size no longer matches the video's.
    try {
        // The read fails because the recorded size no longer matches the video, and the message
        // names the frame.
        reader.read();
        FAIL();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Missing or malformed session video frame: 000000000000");
    }
}

// Without the gate section, the whole current gate stays; its roi here is the default because
// `current` was default-constructed.
TEST(InferenceSession, ReaderWithoutGateSectionKeepsTheCurrentGate) {
    Fixture f;
    const fs::path dir = f.record("nogate", {0});
    json session = json::parse(readText(dir / "session.json"));
    session["config"].erase("brightness_gate");
    vys::writeJson(dir / "session.json", session);
    PipelineConfig current;
    current.replaySession = dir;
    current.brightnessGate.exitFrames = 3;
    SessionReader reader(current);
    EXPECT_EQ(current.brightnessGate.exitFrames, 3);
    EXPECT_EQ(current.brightnessGate.roi, vys::BrightnessGateConfig{}.roi);
}

TEST(InferenceSession, StoppingBeforeAnyFrameFinalizesAnEmptySession) {
    Fixture f;
    testing_support::OutputCapture capturedOut(stdout);
    const fs::path dir = f.record("with \"quote\"", {});
    EXPECT_TRUE(f.replayAll(dir).empty());
    // The path is printed quoted, with inner quotes escaped: with "quote" appears as "…/with
    // \"quote\"".
    const std::string quoted = "\"" + dir.parent_path().string() + "/with \\\"quote\\\"\"";
    EXPECT_EQ(capturedOut.Text(),
              "Recording inference session: " + quoted + "\nInference session finalized: 0 H.264 frames\n" +
                  "Replaying inference session: " + quoted + " (recorded inference settings, current engines)\n");
    // Even an empty session gets a final video, a complete.json with a count of 0 and an empty
    // index.
    EXPECT_TRUE(fs::exists(dir / "frames.mp4"));
    EXPECT_FALSE(fs::exists(dir / "frames.pending.mp4"));
    EXPECT_EQ(json::parse(readText(dir / "complete.json"))["frame_count"], 0);
    EXPECT_EQ(readText(dir / "frames.txt"), "");
}

TEST(InferenceSession, WriteChecksItsFrameAndRefusesAfterFinish) {
    Fixture f;
    PipelineConfig config = f.config;
    config.recordSession = f.temp.path() / "checks";
    SessionWriter writer(config);

    // Each case spoils one check: no image, a width or height other than the configured one, a
    // stride below 3*width, or too few bytes. Each must raise a runtime_error with the given
    // message.
    const std::vector<std::pair<std::string, std::function<void(FrameResult&, vys::BgrImage&)>>> bad = {
        {"Session frame has no image", [](FrameResult& r, vys::BgrImage&) { r.image.reset(); }},
        {"Invalid session image", [](FrameResult&, vys::BgrImage& i) { i.width = kWidth - 2; }},
        {"Invalid session image", [](FrameResult&, vys::BgrImage& i) { i.height = kHeight + 2; }},
        {"Invalid session image", [](FrameResult&, vys::BgrImage& i) { i.stride = 3 * kWidth - 1; }},
        {"Invalid session image", [](FrameResult&, vys::BgrImage& i) { i.data.pop_back(); }},
    };
    for (const auto& [message, spoil] : bad) {
        FrameResult result = makeResult(0, 0);
        // Copies the image, so each case spoils only its own copy and not makeResult's shared one.
        auto image = std::make_shared<vys::BgrImage>(*result.image);
        result.image = image;
        spoil(result, *image);
        try {
            writer.write(result, json::object(), nullptr);
            ADD_FAILURE() << message;
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(error.what(), message);
        }
    }
    // No refused frame reached the index.
    EXPECT_EQ(readText(config.recordSession / "frames.txt"), "");

    // A wider stride than 3 x width is accepted and its padding ignored.
    FrameResult padded = makeResult(0, 0);
    // A stride of 197 (3*64+5) with the padding filled with 255. If the writer encoded padding
    // bytes, the replayed frame would drift far from the tight source.
    auto image = std::make_shared<vys::BgrImage>();
    *image = *padded.image;
    image->stride = 3 * kWidth + 5;
    // 197 * 48 = 9456 bytes, all 255 before the rows are copied in.
    image->data.assign(static_cast<std::size_t>(image->stride * kHeight), 255);
    for (int y = 0; y < kHeight; ++y)
        std::copy_n(&padded.image->data[static_cast<std::size_t>(y * 3 * kWidth)], 3 * kWidth,
                    &image->data[static_cast<std::size_t>(y * image->stride)]);
    const auto tight = padded.image;
    padded.image = image;
    writer.write(padded, json::object(), nullptr);
    writer.finish();
    try {
        writer.write(padded, json::object(), nullptr);
        FAIL();
    } catch (const std::logic_error& error) {
        EXPECT_STREQ(error.what(), "Session is already finalized");
    }
    writer.finish();  // a second finish changes nothing
    EXPECT_EQ(json::parse(readText(config.recordSession / "complete.json"))["frame_count"], 1);
    const auto frames = f.replayAll(config.recordSession);
    ASSERT_EQ(frames.size(), 1u);
    // The replay matches the tight image, so only 3*width bytes per row were used.
    EXPECT_LT(meanAbsDifference(*frames[0].image, *tight), 4.0);
}

// Removing the pending video mid-session makes finish throw. complete.json is never written, so
// the reader refuses the session too.
TEST(InferenceSession, LostVideoLeavesTheSessionUnfinalized) {
    Fixture f;
    PipelineConfig config = f.config;
    config.recordSession = f.temp.path() / "lost";
    SessionWriter writer(config);
    writer.write(makeResult(0, 0), json::object(), nullptr);
    fs::remove(config.recordSession / "frames.pending.mp4");
    try {
        writer.finish();
        FAIL();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "H.264 recording is incomplete; session not finalized");
    }
    EXPECT_FALSE(fs::exists(config.recordSession / "complete.json"));
    PipelineConfig replay = f.config;
    replay.replaySession = config.recordSession;
    EXPECT_THROW(SessionReader reader(replay), std::runtime_error);
}

// Re-recording a replay stores the replayed record's capture as source_capture. Recording again
// from that replay keeps the first live capture, not the intermediate one.
TEST(InferenceSession, ReRecordingKeepsTheFirstLiveCapture) {
    Fixture f;
    const fs::path live = f.record("live", {3, 4});
    auto fromLive = f.replayAll(live);
    ASSERT_EQ(fromLive.size(), 2u);

    PipelineConfig second = f.config;
    second.replaySession = live;
    second.recordSession = f.temp.path() / "sessions" / "second";
    {
        SessionWriter writer(second);
        for (std::size_t i = 0; i < fromLive.size(); ++i) {
            // New frame indices (10, 11), so capture and source_capture can be told apart.
            FrameResult result = makeResult(10 + static_cast<std::int32_t>(i), static_cast<int>(i));
            writer.write(result, json::object(), fromLive[i].record.get());
        }
        writer.finish();
    }
    // source_session records the replayed directory.
    EXPECT_EQ(json::parse(readText(second.recordSession / "session.json"))["source_session"], live.string());
    const auto fromSecond = f.replayAll(second.recordSession);
    ASSERT_EQ(fromSecond.size(), 2u);

    const fs::path third = f.record("third", {20, 21}, {fromSecond[0].record, fromSecond[1].record});
    for (std::size_t i = 0; i < 2; ++i) {
        const json liveCapture = json(fromLive[i].record->at("capture"));
        EXPECT_EQ(json(fromSecond[i].record->at("source_capture")), liveCapture);
        const json record = json::parse(readText(third / "frames" / (vys::frameName(i) + ".json")));
        EXPECT_EQ(record["source_capture"], liveCapture);
        // capture holds the new frame index (20+i), while source_capture still holds the live one.
        EXPECT_EQ(record["capture"]["frame_index"], 20 + i);
    }
    // Live records have no source_capture at all.
    EXPECT_FALSE(fromLive[0].record->contains("source_capture"));
}

// One finalized three-frame session, copied and spoiled per case.
class ReaderFailure : public ::testing::Test {
  protected:
    // One good three-frame session is recorded for the whole suite; each case works on its own
    // copy of it.
    static void SetUpTestSuite() {
        fixture_ = new Fixture;
        good_ = fixture_->record("good", {0, 1, 2});
    }
    static void TearDownTestSuite() {
        delete fixture_;
        fixture_ = nullptr;
    }

    // Copies into the test's own temp directory. Each case removes its copy before the next,
    // because copying into an existing directory would merge the two.
    fs::path copy() {
        const fs::path dir = case_.path() / "session";
        fs::copy(good_, dir, fs::copy_options::recursive);
        return dir;
    }
    // Rewrites through writeJson, so an edited file keeps the recorder's format.
    static void editJson(const fs::path& path, const std::function<void(json&)>& edit) {
        json document = json::parse(readText(path));
        edit(document);
        vys::writeJson(path, document);
    }
    // A fresh config with only replaySession set: everything else must come from the session.
    PipelineConfig replayConfig(const fs::path& dir) const {
        PipelineConfig config;
        config.replaySession = dir;
        return config;
    }

    static Fixture* fixture_;
    static fs::path good_;
    TempDir case_;
};
Fixture* ReaderFailure::fixture_ = nullptr;
fs::path ReaderFailure::good_;

template <typename Exception>
void expectConstructionFailure(PipelineConfig config, const std::string& message, const std::string& label) {
    // Only the given exception type passes. JSON exceptions derive from std::exception and not
    // from std::runtime_error, so in a runtime case they reach the second handler and fail.
    try {
        SessionReader reader(config);
        ADD_FAILURE() << label;
    } catch (const Exception& error) {
        // An empty message means the library's own text is not compared.
        if (!message.empty()) {
            EXPECT_EQ(error.what(), message) << label;
        }
    } catch (const std::exception& error) {
        ADD_FAILURE() << label << ": unexpected " << error.what();
    }
}

TEST_F(ReaderFailure, ConstructionRejectsBadSessions) {
    struct Case {
        std::string label;
        std::function<void(const fs::path&)> spoil;
        std::function<std::string(const fs::path&)> message;
    };
    // Wraps a fixed message as a function of the directory.
    const auto text = [](std::string message) { return [message](const fs::path&) { return message; }; };
    // Captures key and value by copy, because the returned lambda outlives this call.
    const auto setConfig = [](const char* key, json value) {
        return [key, value](const fs::path& dir) {
            editJson(dir / "session.json", [&](json& s) { s["config"][key] = value; });
        };
    };
    // The schema version "2" as text is refused like 3, so the type is checked too. Appending one
    // byte to the video breaks the size check against video_bytes. Odd, zero and oversized
    // dimensions are refused at construction.
    const std::vector<Case> runtimeCases = {
        {"no session.json", [](const fs::path& dir) { fs::remove(dir / "session.json"); },
         [](const fs::path& dir) { return "Cannot read session file: " + (dir / "session.json").string(); }},
        {"schema 3",
         [](const fs::path& dir) { editJson(dir / "session.json", [](json& s) { s["schema_version"] = 3; }); },
         text("Unsupported inference session format")},
        {"schema text",
         [](const fs::path& dir) { editJson(dir / "session.json", [](json& s) { s["schema_version"] = "2"; }); },
         text("Unsupported inference session format")},
        {"format", [](const fs::path& dir) { editJson(dir / "session.json", [](json& s) { s["format"] = "other"; }); },
         text("Unsupported inference session format")},
        {"variant", [](const fs::path& dir) { editJson(dir / "session.json", [](json& s) { s["variant"] = "full"; }); },
         text("Session belongs to a different pipeline variant")},
        {"unfinalized", [](const fs::path& dir) { fs::remove(dir / "complete.json"); },
         [](const fs::path& dir) { return "Cannot read session file: " + (dir / "complete.json").string(); }},
        {"video grew", [](const fs::path& dir) { std::ofstream(dir / "frames.mp4", std::ios::app) << 'x'; },
         text("Session video size does not match finalized recording")},
        {"odd width", setConfig("width", 63), text("Invalid session dimensions")},
        {"zero height", setConfig("height", 0), text("Invalid session dimensions")},
        {"huge width", setConfig("width", 16386), text("Invalid session dimensions")},
        {"no index", [](const fs::path& dir) { fs::remove(dir / "frames.txt"); },
         text("Cannot open session frame index")},
    };
    for (const Case& c : runtimeCases) {
        const fs::path dir = copy();
        c.spoil(dir);
        expectConstructionFailure<std::runtime_error>(replayConfig(dir), c.message(dir), c.label);
        fs::remove_all(dir);
    }

    // Missing required keys surface as the library's out_of_range; no message is compared.
    const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> keyCases = {
        {"no schema_version",
         [](const fs::path& dir) { editJson(dir / "session.json", [](json& s) { s.erase("schema_version"); }); }},
        {"no variant",
         [](const fs::path& dir) { editJson(dir / "session.json", [](json& s) { s.erase("variant"); }); }},
        {"no config", [](const fs::path& dir) { editJson(dir / "session.json", [](json& s) { s.erase("config"); }); }},
        {"no fps",
         [](const fs::path& dir) { editJson(dir / "session.json", [](json& s) { s["config"].erase("fps"); }); }},
        {"no frame_count",
         [](const fs::path& dir) { editJson(dir / "complete.json", [](json& c) { c.erase("frame_count"); }); }},
    };
    for (const auto& [label, spoil] : keyCases) {
        const fs::path dir = copy();
        spoil(dir);
        expectConstructionFailure<json::out_of_range>(replayConfig(dir), "", label);
        fs::remove_all(dir);
    }

    // calibration_verified must be a boolean: "yes" and 1 are both refused.
    const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> typeCases = {
        {"session array", [](const fs::path& dir) { writeText(dir / "session.json", "[1, 2]"); }},
        {"calibration text", setConfig("calibration_verified", "yes")},
        {"calibration number", setConfig("calibration_verified", 1)},
        {"config array",
         [](const fs::path& dir) { editJson(dir / "session.json", [](json& s) { s["config"] = json::array(); }); }},
        {"gate text", setConfig("brightness_gate", "on")},
        {"width text", setConfig("width", "64")},
    };
    for (const auto& [label, spoil] : typeCases) {
        const fs::path dir = copy();
        spoil(dir);
        expectConstructionFailure<json::type_error>(replayConfig(dir), "", label);
        fs::remove_all(dir);
    }

    const fs::path dir = copy();
    // Truncated JSON gives parse_error.
    writeText(dir / "session.json", "{\"schema_version\": 2,");
    expectConstructionFailure<json::parse_error>(replayConfig(dir), "", "truncated session.json");
}

// Reads until the reader throws; returns the number of frames read before it and the message.
std::pair<std::size_t, std::string> readUntilFailure(const PipelineConfig& base) {
    // Copies the config, because the reader rewrites it. The count is the number of frames read
    // before the throw, and "no failure" means reading ended normally.
    PipelineConfig config = base;
    SessionReader reader(config);
    std::size_t frames = 0;
    try {
        while (reader.read()) ++frames;
    } catch (const std::exception& error) {
        return {frames, error.what()};
    }
    return {frames, "no failure"};
}

TEST_F(ReaderFailure, ReadingStopsAtTheFirstBadFrame) {
    struct Case {
        std::string label;
        std::function<void(const fs::path&)> spoil;
        std::size_t framesBefore;
        std::string message;
    };
    // A discarded value means "erase the key" rather than "set it".
    const auto setRecord = [](std::size_t frame, const char* key, json value) {
        return [frame, key, value](const fs::path& dir) {
            editJson(dir / "frames" / (vys::frameName(frame) + ".json"), [&](json& r) {
                if (value.is_discarded())
                    r.erase(key);
                else
                    r[key] = value;
            });
        };
    };
    // A discarded value is used as the erase marker because parsing never produces one.
    const json erase = json::value_t::discarded;
    // Traced: with no final newline, two frames are read and the third line fails. With only two
    // lines against a count of 3, the reader hits the end after two. An extra fourth line fails
    // after three. A second line naming 000000000002 fails after one. The text "0" fails even
    // though its value matches. Frame indices must strictly increase and fit int: a repeat, -1,
    // 2147483648 (one past INT_MAX) and 1.5 are refused.
    const std::vector<Case> cases = {
        {"last line without newline",
         [](const fs::path& dir) { writeText(dir / "frames.txt", "000000000000\n000000000001\n000000000002"); }, 2,
         "Invalid or truncated session frame index"},
        {"fewer lines", [](const fs::path& dir) { writeText(dir / "frames.txt", "000000000000\n000000000001\n"); }, 2,
         "Truncated session index"},
        {"extra line",
         [](const fs::path& dir) { std::ofstream(dir / "frames.txt", std::ios::app) << "000000000003\n"; }, 3,
         "Invalid or truncated session frame index"},
        {"wrong name",
         [](const fs::path& dir) { writeText(dir / "frames.txt", "000000000000\n000000000002\n000000000001\n"); }, 1,
         "Invalid or truncated session frame index"},
        {"short name", [](const fs::path& dir) { writeText(dir / "frames.txt", "0\n"); }, 0,
         "Invalid or truncated session frame index"},
        {"video index wrong", setRecord(1, "video_frame_index", 2), 1, "Video/record frame index mismatch"},
        {"video index missing", setRecord(2, "video_frame_index", erase), 2, "Video/record frame index mismatch"},
        {"video index text", setRecord(0, "video_frame_index", "0"), 0, "Video/record frame index mismatch"},
        {"repeated frame index", setRecord(2, "frame_index", 1), 2, "Session frame indices must increase and fit int"},
        {"negative frame index", setRecord(0, "frame_index", -1), 0, "Session frame indices must increase and fit int"},
        {"frame index beyond int", setRecord(2, "frame_index", 2147483648ll), 2,
         "Session frame indices must increase and fit int"},
        {"fractional frame index", setRecord(1, "frame_index", 1.5), 1,
         "Session frame indices must increase and fit int"},
        {"video with another count",
         [](const fs::path& dir) {
             // The two-frame session is recorded once and beside the good one, through the suite's
             // fixture.
             const fs::path other = ReaderFailure::good_.parent_path() / "two";
             if (!fs::exists(other)) ReaderFailure::fixture_->record("two", {0, 1});
             fs::copy_file(other / "frames.mp4", dir / "frames.mp4", fs::copy_options::overwrite_existing);
             // video_bytes is matched, so the size check passes and the frame-count check on
             // opening is what fails.
             editJson(dir / "complete.json", [&](json& c) { c["video_bytes"] = fs::file_size(dir / "frames.mp4"); });
         },
         0, "Cannot open complete session video"},
        {"video not a video",
         [](const fs::path& dir) {
             writeText(dir / "frames.mp4", "not a video");
             // 11 is the length of "not a video", so only the decoding fails.
             editJson(dir / "complete.json", [](json& c) { c["video_bytes"] = 11; });
         },
         0, "Cannot open complete session video"},
    };
    for (const Case& c : cases) {
        const fs::path dir = copy();
        c.spoil(dir);
        const auto [frames, message] = readUntilFailure(replayConfig(dir));
        EXPECT_EQ(frames, c.framesBefore) << c.label;
        EXPECT_EQ(message, c.message) << c.label;
        fs::remove_all(dir);
    }
}

TEST_F(ReaderFailure, ReadingRejectsMalformedRecords) {
    const fs::path dir = copy();
    // A missing record fails when reached, naming the file.
    fs::remove(dir / "frames" / "000000000001.json");
    EXPECT_EQ(readUntilFailure(replayConfig(dir)).second,
              "Cannot read session file: " + (dir / "frames" / "000000000001.json").string());
    fs::remove_all(dir);

    const fs::path deep = copy();
    const fs::path deepRecord = deep / "frames" / "000000000000.json";
    // 100000 levels of brackets must be refused with the reader's own depth message, not a crash.
    writeText(deepRecord, R"({"video_frame_index": 0, "frame_index": 0, "boxes": )" + std::string(100000, '[') +
                              std::string(100000, ']') + "}");
    EXPECT_EQ(readUntilFailure(replayConfig(deep)).second, "JSON nested deeper than 256 levels: " + deepRecord.string());
    fs::remove_all(deep);

    const std::vector<std::pair<std::string, std::string>> records = {
        {"array", "[1]"}, {"no capture", R"({"video_frame_index": 0, "frame_index": 0})"}, {"bad json", "{"}};
    for (const auto& [label, text] : records) {
        const fs::path spoiled = copy();
        writeText(spoiled / "frames" / "000000000000.json", text);
        PipelineConfig config = replayConfig(spoiled);
        SessionReader reader(config);
        EXPECT_THROW(reader.read(), nlohmann::json::exception) << label;
        fs::remove_all(spoiled);
    }
}

// ---------------------------------------------------------------------------
// Interrupted sessions, failing writes and recovery

std::size_t countLines(const fs::path& path) {
    // Counts newlines, so an unfinished last line is not counted. A missing file counts as zero.
    const std::string text = readText(path);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Every replayed frame is the recorded one, in order.
void expectReplayOfTheRecordedFrames(Fixture& f, const fs::path& dir, std::size_t frames) {
    // Matches recordUnfinished's i%4 seeds, and expects each record's video position to equal its
    // place in the replay.
    const auto replayed = f.replayAll(dir);
    ASSERT_EQ(replayed.size(), frames);
    for (std::size_t i = 0; i < frames; ++i) {
        EXPECT_LT(meanAbsDifference(*replayed[i].image, *makeImage(static_cast<int>(i % 4))), 4.0) << i;
        EXPECT_EQ(replayed[i].record->at("video_frame_index"), i);
    }
}

// What a finalized session may hold: no pending video, no temporary file, one
// record per indexed frame and nothing beyond.
void expectCleanSession(const fs::path& dir, std::size_t frames) {
    // A finalized session has no pending video or temporary file, an index of exactly `frames`
    // names in order, the same number of entries in frames/, and a complete.json that matches the
    // video.
    EXPECT_FALSE(fs::exists(dir / "frames.pending.mp4"));
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
    std::string index;
    for (std::size_t i = 0; i < frames; ++i) index += vys::frameName(i) + "\n";
    EXPECT_EQ(readText(dir / "frames.txt"), index);
    EXPECT_EQ(static_cast<std::size_t>(std::distance(fs::directory_iterator(dir / "frames"), fs::directory_iterator{})),
              frames);
    EXPECT_EQ(json::parse(readText(dir / "complete.json")),
              json({{"frame_count", frames}, {"video_bytes", fs::file_size(dir / "frames.mp4")}}));
}

// Records `frames` frames and stops without finishing, as a failed pipeline does.
fs::path recordUnfinished(Fixture& f, const std::string& name, std::int32_t frames) {
    // The writer is destroyed without finish, which leaves the session unfinalized for recovery.
    PipelineConfig config = f.config;
    config.recordSession = f.temp.path() / "sessions" / name;
    SessionWriter writer(config);
    for (std::int32_t i = 0; i < frames; ++i) writer.write(makeResult(i, i % 4), makeStages(i), nullptr);
    return config.recordSession;
}

TEST(SessionRecovery, KilledRecordingIsRecoveredAndReplaysTheKeptFrames) {
    Fixture f;
    PipelineConfig config = f.config;
    config.recordSession = f.temp.path() / "killed";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child writes without end until it is killed, and never returns to the test framework.
    if (child == 0) {
        SessionWriter writer(config);
        for (std::int32_t i = 0;; ++i) writer.write(makeResult(i, i % 4), makeStages(i), nullptr);
    }
    // Killed while it writes, well after its first fragments.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    // Waits for 100 indexed frames, or gives up after two minutes.
    while (countLines(config.recordSession / "frames.txt") < 100 && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_FALSE(fs::exists(config.recordSession / "complete.json"));

    // recoverSession reports the record, index-line and video-frame counts, how many frames it
    // kept and how many records it dropped.
    const vys::SessionRecovery found = vys::recoverSession(config.recordSession);
    EXPECT_FALSE(found.alreadyComplete);
    EXPECT_GE(found.indexLines, 100u);
    // Here the video is the limit: every frame it holds is kept.
    EXPECT_EQ(found.kept, found.videoFrames);
    // At most the fragment being filled is lost: less than a second of video.
    EXPECT_LT(found.indexLines - found.kept, static_cast<std::uint64_t>(config.camera.fps));
    // Records may exist beyond the index lines, so at least the unkept indexed frames are dropped.
    EXPECT_GE(found.droppedRecords, found.indexLines - found.kept);
    expectCleanSession(config.recordSession, found.kept);
    expectReplayOfTheRecordedFrames(f, config.recordSession, found.kept);

    // A second recovery finds complete.json and leaves it untouched (same write time).
    const auto before = fs::last_write_time(config.recordSession / "complete.json");
    EXPECT_TRUE(vys::recoverSession(config.recordSession).alreadyComplete);
    EXPECT_EQ(fs::last_write_time(config.recordSession / "complete.json"), before);
}

TEST(SessionRecovery, KeepsWhatRecordIndexAndVideoHaveInCommon) {
    Fixture f;
    constexpr std::int32_t kFrames = 20;
    const fs::path unfinished = recordUnfinished(f, "unfinished", kFrames);
    // Cuts the pending video to a fraction of its size.
    const auto truncateVideo = [](double share) {
        return [share](const fs::path& dir) {
            const fs::path video = dir / "frames.pending.mp4";
            fs::resize_file(video, static_cast<std::uintmax_t>(share * double(fs::file_size(video))));
        };
    };
    struct Case {
        std::string label;
        std::function<void(const fs::path&)> spoil;
        std::uint64_t records, indexLines, videoFrames, kept, droppedRecords;
    };
    const auto none = [](const fs::path&) {};
    // Traced from 20 frames: an index cut in the 13th name keeps 12 and drops 8. Out-of-order
    // lines keep 1 and drop 19. Missing record 7 keeps 7 and drops 12 (8 to 19). A cut-off record
    // 15 keeps 15 and drops 5. Record 9 nested 300 deep is refused like a bad one (9 kept, 11
    // dropped). A stray 000000000020.json is dropped and its .tmp removed. An already renamed
    // video is used as it is. No video, or a 100-byte video, keeps nothing.
    const std::vector<Case> cases = {
        {"whole", none, 20, 20, 20, 20, 0},
        {"index cut in a name",
         [](const fs::path& dir) {
             std::string index;
             for (int i = 0; i < 12; ++i) index += vys::frameName(i) + "\n";
             writeText(dir / "frames.txt", index + "0000000000");
         },
         12, 12, 20, 12, 8},
        {"index out of order",
         [](const fs::path& dir) { writeText(dir / "frames.txt", "000000000000\n000000000002\n"); }, 1, 1, 20, 1, 19},
        {"record missing", [](const fs::path& dir) { fs::remove(dir / "frames" / "000000000007.json"); }, 7, 20, 20, 7,
         12},
        {"record cut off", [](const fs::path& dir) { writeText(dir / "frames" / "000000000015.json", "{\"a\": "); }, 15,
         20, 20, 15, 5},
        {"record nested too deeply",
         [](const fs::path& dir) {
             writeText(dir / "frames" / "000000000009.json", std::string(300, '[') + std::string(300, ']'));
         },
         9, 20, 20, 9, 11},
        {"leftover temporary files",
         [](const fs::path& dir) {
             writeText(dir / "frames" / "000000000020.json.tmp", "{");
             writeText(dir / "frames" / "000000000020.json", "{}");
         },
         20, 20, 20, 20, 1},
        {"video renamed already",
         [](const fs::path& dir) { fs::rename(dir / "frames.pending.mp4", dir / "frames.mp4"); }, 20, 20, 20, 20, 0},
        {"no video", [](const fs::path& dir) { fs::remove(dir / "frames.pending.mp4"); }, 0, 20, 0, 0, 20},
        {"video without header", [](const fs::path& dir) { fs::resize_file(dir / "frames.pending.mp4", 100); }, 0, 20,
         0, 0, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path dir = f.temp.path() / "case";
        fs::copy(unfinished, dir, fs::copy_options::recursive);
        c.spoil(dir);
        const vys::SessionRecovery found = vys::recoverSession(dir);
        EXPECT_EQ(found.records, c.records);
        EXPECT_EQ(found.indexLines, c.indexLines);
        EXPECT_EQ(found.videoFrames, c.videoFrames);
        EXPECT_EQ(found.kept, c.kept);
        EXPECT_EQ(found.droppedRecords, c.droppedRecords);
        expectCleanSession(dir, c.kept);
        expectReplayOfTheRecordedFrames(f, dir, c.kept);
        fs::remove_all(dir);
    }

    // A video cut anywhere keeps a growing number of whole frames.
    std::uint64_t previous = 0;
    // Larger cuts keep no fewer frames, never all 20, and always exactly the video's whole frames.
    for (const double share : {0.3, 0.5, 0.7, 0.9}) {
        SCOPED_TRACE(share);
        const fs::path dir = f.temp.path() / "cut";
        fs::copy(unfinished, dir, fs::copy_options::recursive);
        truncateVideo(share)(dir);
        const vys::SessionRecovery found = vys::recoverSession(dir);
        EXPECT_GE(found.kept, previous);
        EXPECT_LT(found.kept, 20u);
        EXPECT_EQ(found.kept, found.videoFrames);
        previous = found.kept;
        expectCleanSession(dir, found.kept);
        expectReplayOfTheRecordedFrames(f, dir, found.kept);
        fs::remove_all(dir);
    }
    // At least the largest cut keeps some frames.
    EXPECT_GT(previous, 0u);
}

TEST(SessionRecovery, OnlyRecordsBeyondTheKeptFramesAreDropped) {
    Fixture f;
    const fs::path dir = recordUnfinished(f, "strays", 6);
    // Removing record 4 limits the kept frames to 4; only 000000000005.json lies beyond them.
    fs::remove(dir / "frames" / "000000000004.json");
    // Numbered like records but not records: an operator's note and a picture.
    writeText(dir / "frames" / "000000000005.txt", "note");
    writeText(dir / "frames" / "000000000009.png", "png");
    const vys::SessionRecovery found = vys::recoverSession(dir);
    EXPECT_EQ(found.kept, 4u);
    EXPECT_EQ(found.droppedRecords, 1u);  // 000000000005.json only
    EXPECT_TRUE(fs::exists(dir / "frames" / "000000000005.txt"));
    EXPECT_TRUE(fs::exists(dir / "frames" / "000000000009.png"));
    EXPECT_FALSE(fs::exists(dir / "frames" / "000000000005.json"));
}

TEST(SessionRecovery, CompleteSessionsAndNonSessionsAreLeftAlone) {
    Fixture f;
    const fs::path done = f.record("done", {0, 1});
    const std::string complete = readText(done / "complete.json");
    const auto videoTime = fs::last_write_time(done / "frames.mp4");
    fs::remove(done / "frames" / "000000000001.json");  // even a damaged one: recovery is not repair
    // complete.json decides the case: a finalized session is left alone, even with a missing
    // record.
    EXPECT_TRUE(vys::recoverSession(done).alreadyComplete);
    EXPECT_EQ(readText(done / "complete.json"), complete);
    EXPECT_EQ(fs::last_write_time(done / "frames.mp4"), videoTime);
    // No temporary file was created.
    EXPECT_FALSE(fs::exists(done / "frames" / "000000000000.json.tmp"));

    // Without session.json the directory is refused, and no complete.json appears.
    const fs::path notSession = f.temp.write("plain/frames.txt", "000000000000\n").parent_path();
    try {
        vys::recoverSession(notSession);
        FAIL();
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(error.what(), "Cannot read session file: " + (notSession / "session.json").string());
    }
    EXPECT_FALSE(fs::exists(notSession / "complete.json"));
}

// Makes every write beyond `bytes` in a file fail with EFBIG ("File too large")
// for the life of the object, as a file system that refuses more data does.
class FileSizeLimit {
  public:
    // Only the soft limit is lowered, so the saved value can be restored without privileges.
    // SIGXFSZ is ignored so that a write past the limit fails with EFBIG instead of ending the
    // process. The limit is process-wide, so it also covers the recorder's own writes.
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved_);
        previous_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved_;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        // Restores in the reverse order of setup.
        setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previous_);
    }

  private:
    rlimit saved_{};
    void (*previous_)(int) = nullptr;
};

TEST(SessionWriteFailure, AFailedWriteFailsTheSessionWithTheFileAndTheReason) {
    Fixture f;
    constexpr rlim_t kLimit = 16384;
    // 32768 bytes of padding, so frame 3's record alone is over the 16384-byte limit.
    const json big = {{"padding", std::string(2 * kLimit, 'x')}};
    struct Case {
        std::string label;
        std::int32_t bigRecord;  // frame whose record cannot be written, or -1
        std::string file;
    };
    // In the video case, the limit is hit as the pending video grows past 16 KiB.
    const std::vector<Case> cases = {{"video", -1, "frames.pending.mp4"}, {"record", 3, "frames/000000000003.json"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        PipelineConfig config = f.config;
        config.recordSession = f.temp.path() / c.label;
        SessionWriter writer(config);
        std::string message;
        std::int32_t handedOver = 0;
        {
            const FileSizeLimit limit(kLimit);
            try {
                // Stops at the first write that throws. The error may come from a frame handed
                // over earlier, so handedOver can exceed what was written.
                for (; handedOver < 5000; ++handedOver)
                    writer.write(makeResult(handedOver, handedOver % 4),
                                 handedOver == c.bigRecord ? big : makeStages(handedOver), nullptr);
            } catch (const std::runtime_error& error) {
                message = error.what();
            }
        }
        const fs::path failed = config.recordSession / c.file;
        // The message names the failing file and the system's reason.
        EXPECT_EQ(message, "Cannot write session file: " + failed.string() + ": File too large");
        // The write that failed stopped the recorder: the frames queued behind it were not written.
        EXPECT_LT(countLines(config.recordSession / "frames.txt"), static_cast<std::size_t>(handedOver));
        try {
            // finish reports the same stored failure and does not finalize.
            writer.finish();
            ADD_FAILURE() << "finish after a failed write";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(error.what(), message);
        }
        EXPECT_FALSE(fs::exists(config.recordSession / "complete.json"));
        EXPECT_FALSE(fs::exists(config.recordSession / "frames.mp4"));
        // The refused record leaves neither its final file nor its .tmp, and the index stops at
        // frames 0 to 2.
        if (c.bigRecord >= 0) {
            EXPECT_FALSE(fs::exists(failed));
            EXPECT_FALSE(fs::exists(failed.string() + ".tmp"));
            EXPECT_EQ(countLines(config.recordSession / "frames.txt"), static_cast<std::size_t>(c.bigRecord));
        }
        // Recovery still produces a playable session, never past the refused record.
        const vys::SessionRecovery found = vys::recoverSession(config.recordSession);
        EXPECT_LE(found.kept, c.bigRecord >= 0 ? std::uint64_t(c.bigRecord) : found.indexLines);
        expectReplayOfTheRecordedFrames(f, config.recordSession, found.kept);
    }
}

// Enters a mount namespace of its own (as root, or as root of a new user
// namespace) so that a tmpfs can be mounted; false where neither is allowed.
bool ownMountNamespace() {
    // Tries a plain mount namespace first, which needs privileges, and otherwise a new user
    // namespace that maps the caller to root. setgroups must be denied before gid_map can be
    // written.
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (unshare(CLONE_NEWNS) != 0) {
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
        writeText("/proc/self/setgroups", "deny");
        writeText("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
        writeText("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    }
    // Makes every mount private and recursive, so the tmpfs mounted later does not reach the
    // parent namespace.
    return mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

TEST(SessionWriteFailure, AFullDiskLeavesNoHalfFileUnderAFinalName) {
    Fixture f;
    const fs::path disk = f.temp.path() / "disk";
    const fs::path copy = f.temp.path() / "copy";
    const fs::path messageFile = f.temp.path() / "message.txt";
    // The mount point is created in the parent, but only the child mounts over it.
    fs::create_directory(disk);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The tiny disk exists only in this process's mount namespace: the
        // session is copied out for the checks below.
        if (!ownMountNamespace() || mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=96k") != 0) _exit(2);
        PipelineConfig config = f.config;
        config.recordSession = disk / "session";
        std::string message = "no failure";
        try {
            SessionWriter writer(config);
            // Writes until the 96 KiB disk is full or 5000 frames are written.
            for (std::int32_t i = 0; i < 5000; ++i) writer.write(makeResult(i, i % 4), makeStages(i), nullptr);
            writer.finish();
        } catch (const std::exception& error) {
            message = error.what();
        }
        // The message goes outside the tmpfs, so the parent can read it.
        writeText(messageFile, message);
        // The session is copied out before exiting, since the mount goes away with the child.
        fs::copy(config.recordSession, copy, fs::copy_options::recursive);
        // _exit skips the test framework's exit handlers in the child.
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    // Exit status 2 means no tmpfs could be mounted here.
    if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no tmpfs can be mounted here";
    ASSERT_EQ(WEXITSTATUS(status), 0);

    const std::string message = readText(messageFile);
    const std::string prefix = "Cannot write session file: " + (disk / "session").string() + "/";
    // rfind at position 0 tests that the message starts with the prefix; the file name after it is
    // not fixed.
    EXPECT_EQ(message.rfind(prefix, 0), 0u) << message;
    const std::string reason = ": No space left on device";
    // Tests the ending; min guards against a message shorter than the reason.
    EXPECT_EQ(message.substr(message.size() - std::min(message.size(), reason.size())), reason) << message;
    EXPECT_FALSE(fs::exists(copy / "complete.json"));
    EXPECT_FALSE(fs::exists(copy / "frames.mp4"));
    for (const auto& entry : fs::recursive_directory_iterator(copy)) {
        EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
        if (entry.path().extension() == ".json") {
            // Every file under a final .json name parses in full.
            EXPECT_NO_THROW(vys::readJson(entry.path())) << entry.path();
        }
    }
    const std::string index = readText(copy / "frames.txt");
    // The index is empty or ends with a newline: no half name.
    EXPECT_TRUE(index.empty() || index.back() == '\n') << index;
}

TEST(SessionReplay, SessionsRecordedBeforeTheFragmentedVideoReplayUnchanged) {
    Fixture f;
    const fs::path dir = f.record("old", {0, 1, 2, 3, 4, 5});
    // The earlier recorder wrote a plain MP4 through OpenCV's writer with the
    // encoder's defaults (B-frames included).
    fs::remove(dir / "frames.mp4");
    {
        // Replaces the video with a plain MP4 written through OpenCV's FFMPEG backend at 15 fps,
        // using images seeded i%4 to match the replay check.
        cv::VideoWriter old((dir / "frames.mp4").string(), cv::CAP_FFMPEG, cv::VideoWriter::fourcc('a', 'v', 'c', '1'),
                            15, cv::Size(kWidth, kHeight), true);
        ASSERT_TRUE(old.isOpened());
        for (int i = 0; i < 6; ++i) {
            const auto image = makeImage(i % 4);
            // cv::Mat takes a non-const pointer; writing only reads from it.
            old.write(cv::Mat(kHeight, kWidth, CV_8UC3, const_cast<std::uint8_t*>(image->data.data())));
        }
    }
    // video_bytes must match the new file, or the reader's size check refuses the session.
    vys::writeJson(dir / "complete.json", {{"frame_count", 6}, {"video_bytes", fs::file_size(dir / "frames.mp4")}});
    expectReplayOfTheRecordedFrames(f, dir, 6);
}

}  // namespace
