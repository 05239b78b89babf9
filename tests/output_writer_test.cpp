/*
 * Tests vys::OutputWriter end to end against a temporary directory. Building the writer picks the
 * output directory, prints where it saves and creates the original, annotated and results
 * subdirectories. Each write then stores JPEGs and a JSON result document, named by run identifier
 * and padded frame index. Helpers build a deterministic frame and result, read files back, list a
 * directory tree and re-encode images so the test can compare bytes exactly. The cases cover
 * naming, document layout, image content, the default directory, frame validation, encoder, rename
 * and flush failures, and two processes sharing one directory.
 */
#include "output_writer.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iterator>
#include <opencv2/imgcodecs.hpp>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "output_capture.hpp"
#include "result_renderer.hpp"
#include "serialization.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing_support::TempDir;

// Builds a tightly packed BGR frame with stride width * 3 and a deterministic byte pattern (i * 7
// % 251), so that encoded images differ from frame to frame. For example, byte 36 holds 252 % 251
// = 1. A zero width or height leaves the data empty.
std::shared_ptr<vys::BgrImage> frame(int width, int height) {
    auto image = std::make_shared<vys::BgrImage>();
    image->width = width;
    image->height = height;
    image->stride = width * 3;
    image->data.resize(static_cast<std::size_t>(image->stride) * height);
    for (std::size_t i = 0; i < image->data.size(); ++i) image->data[i] = static_cast<std::uint8_t>(i * 7 % 251);
    return image;
}

// A result at the given frame index with a 320x300 frame and fixed risk, CAN and brightness
// fields, so the serialized document is never trivial.
vys::FrameResult result(std::int32_t frameIndex) {
    vys::FrameResult r;
    r.frameIndex = frameIndex;
    r.image = frame(320, 300);
    r.risk.status = "ok";
    r.risk.riskLevel = "watch";
    r.risk.riskScore = 0.25;
    r.can.source = "live";
    r.can.status = "OPEN";
    r.brightness.state = "NORMAL";
    return r;
}

vys::OutputOptions options(const fs::path& directory, bool original, bool annotated, bool results) {
    vys::OutputOptions o;
    o.saveOriginal = original;
    o.saveAnnotated = annotated;
    o.saveResults = results;
    o.directory = directory;
    return o;
}

// Reads the whole file as bytes. A path that cannot be opened yields an empty string.
std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Lists every non-directory entry below the directory as a forward-slash relative path, sorted so
// comparisons do not depend on iteration order. Empty subdirectories add nothing, and a missing
// directory makes the iterator throw.
std::vector<std::string> filesIn(const fs::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(directory)) {
        if (!entry.is_directory()) names.push_back(fs::relative(entry.path(), directory).generic_string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Encodes at JPEG quality 95. The image tests compare these bytes with the writer's files, so they
// match only while both use the same encoder and quality.
std::string jpeg(const cv::Mat& image) {
    std::vector<std::uint8_t> bytes;
    cv::imencode(".jpg", image, bytes, {cv::IMWRITE_JPEG_QUALITY, 95});
    return std::string(bytes.begin(), bytes.end());
}

// Wraps the frame's bytes without copying, using its stride. The const_cast only satisfies
// cv::Mat's constructor, and the Mat must not outlive the image.
cv::Mat view(const vys::BgrImage& image) {
    return cv::Mat(image.height, image.width, CV_8UC3, const_cast<std::uint8_t*>(image.data.data()), image.stride);
}

// Returns the message of the std::runtime_error the action throws, or records a failure and
// returns empty if nothing is thrown. Other exception types propagate.
std::string expectRuntimeError(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    ADD_FAILURE() << "no std::runtime_error";
    return {};
}

// With all three switches off, construction prints nothing and creates no directory, the run id
// stays empty, and a write leaves no trace.
TEST(OutputWriter, InertWithoutSwitches) {
    TempDir temp;
    testing_support::OutputCapture capturedOut(stdout);
    vys::OutputWriter writer(options(temp.path() / "out", false, false, false));
    writer.write(result(1));
    EXPECT_EQ(capturedOut.Text(), "");
    EXPECT_FALSE(fs::exists(temp.path() / "out"));
    EXPECT_EQ(writer.runId(), "");
}

// The run id is a compact UTC timestamp, "Z_", and the process id. The timestamp is bracketed by
// clock readings taken around construction, to the second.
TEST(OutputWriter, RunIdentifierNamesEveryFile) {
    TempDir temp;
    const std::time_t before = std::time(nullptr);
    testing_support::OutputCapture capturedOut(stdout);
    vys::OutputWriter writer(options(temp.path() / "a" / "b", false, false, true));
    const std::string printed = capturedOut.Text();
    const std::time_t after = std::time(nullptr);

    EXPECT_EQ(printed, "Saving selected outputs to \"" + (temp.path() / "a" / "b").string() + "\"\n");
    const std::string& id = writer.runId();
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(id, parts, std::regex(R"((\d{8}T\d{6})Z_(\d+))"))) << id;
    EXPECT_EQ(parts[2].str(), std::to_string(::getpid()));
    std::tm utc{};
    // timegm reads the parsed fields as UTC, matching the Z in the identifier.
    std::istringstream(parts[1].str()) >> std::get_time(&utc, "%Y%m%dT%H%M%S");
    const std::time_t stamped = timegm(&utc);
    EXPECT_GE(stamped, before);
    EXPECT_LE(stamped, after);

    writer.write(result(42));
    writer.write(result(1234567890));
    writer.write(result(-5));  // the sign stays in front of the padding
    // Frame indices are padded to ten characters with the sign first, so -5 becomes -000000005.
    // That name sorts first because '-' precedes '0'.
    EXPECT_EQ(filesIn(temp.path() / "a" / "b"), (std::vector<std::string>{"results/" + id + "_frame_-000000005.json",
                                                                          "results/" + id + "_frame_0000000042.json",
                                                                          "results/" + id + "_frame_1234567890.json"}));
    // All three subdirectories exist even though only results are saved.
    for (const char* sub : {"original", "annotated", "results"}) {
        EXPECT_TRUE(fs::is_directory(temp.path() / "a" / "b" / sub)) << sub;
    }
}

// Runs each combination of the two image switches with results on.
TEST(OutputWriter, ResultDocumentAppendsRunAndImages) {
    struct Case {
        bool original;
        bool annotated;
    };
    for (const Case c : {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
        SCOPED_TRACE(std::to_string(c.original) + std::to_string(c.annotated));
        TempDir temp;
        testing_support::OutputCapture capturedOut(stdout);
        vys::OutputWriter writer(options(temp.path(), c.original, c.annotated, true));
        // Reads off the constructor's announcement, which this test does not check.
        capturedOut.Text();
        const vys::FrameResult r = result(42);
        writer.write(r);

        const std::string stem = writer.runId() + "_frame_0000000042";
        const std::string text = readAll(temp.path() / "results" / (stem + ".json"));
        // The document is serializeResult's output with schema_version, run_id and images
        // appended. Each image entry is a path relative to the output directory, or null when that
        // image is off. It is dumped with two-space indent and a final newline.
        Json expected = vys::serializeResult(r);
        expected["schema_version"] = 1;
        expected["run_id"] = writer.runId();
        expected["images"] = {{"original", c.original ? Json("original/" + stem + ".jpg") : Json(nullptr)},
                              {"annotated", c.annotated ? Json("annotated/" + stem + ".jpg") : Json(nullptr)}};
        EXPECT_EQ(text, expected.dump(2) + "\n");
        const Json parsed = Json::parse(text);
        std::vector<std::string> keys;
        for (const auto& item : parsed.items()) keys.push_back(item.key());
        // ordered_json keeps insertion order, so the last three keys show the appended fields come
        // after everything serialized.
        ASSERT_GE(keys.size(), 3u);
        EXPECT_EQ(std::vector<std::string>(keys.end() - 3, keys.end()),
                  (std::vector<std::string>{"schema_version", "run_id", "images"}));
        EXPECT_EQ(fs::exists(temp.path() / "original" / (stem + ".jpg")), c.original);
        EXPECT_EQ(fs::exists(temp.path() / "annotated" / (stem + ".jpg")), c.annotated);
    }
}

// Results are off here, so only the two JPEGs may appear.
TEST(OutputWriter, ImagesAreJpegQuality95OfFrameAndRendering) {
    TempDir temp;
    testing_support::OutputCapture capturedOut(stdout);
    vys::OutputWriter writer(options(temp.path(), true, true, false));
    capturedOut.Text();
    vys::FrameResult r = result(3);
    vys::CanSnapshot other;
    other.source = "replay";
    other.status = "REPLAY";
    r.can.status = "OWN";
    writer.write(r);

    const std::string stem = writer.runId() + "_frame_0000000003";
    const std::string original = readAll(temp.path() / "original" / (stem + ".jpg"));
    const std::string annotated = readAll(temp.path() / "annotated" / (stem + ".jpg"));
    EXPECT_EQ(original, jpeg(view(*r.image)));
    // The annotated image is renderResult with no second CAN snapshot. The inequality against a
    // render with another snapshot shows the snapshot argument really changes the picture.
    EXPECT_EQ(annotated, jpeg(vys::renderResult(r, nullptr, true)));
    EXPECT_NE(annotated, jpeg(vys::renderResult(r, &other, true)));
    EXPECT_EQ(filesIn(temp.path()),
              (std::vector<std::string>{"annotated/" + stem + ".jpg", "original/" + stem + ".jpg"}));

    // A second write of the same frame replaces the files.
    r.image = frame(64, 48);
    // Rewriting the same frame index with a smaller image replaces the original's content and
    // leaves no extra or temporary file.
    writer.write(r);
    EXPECT_EQ(readAll(temp.path() / "original" / (stem + ".jpg")), jpeg(view(*r.image)));
    EXPECT_EQ(filesIn(temp.path()).size(), 2u);
}

// An empty directory option means "output" under the working directory. directory() still names
// the temp path after the working directory is restored, so the writer keeps the resolved path
// rather than the relative one.
TEST(OutputWriter, EmptyDirectoryMeansOutputInWorkingDirectory) {
    TempDir temp;
    const fs::path previous = fs::current_path();
    fs::current_path(temp.path());
    testing_support::OutputCapture capturedOut(stdout);
    vys::OutputWriter writer(options({}, true, false, false));
    const std::string printed = capturedOut.Text();
    fs::current_path(previous);
    EXPECT_EQ(writer.directory(), temp.path() / "output");
    EXPECT_EQ(printed, "Saving selected outputs to \"" + (temp.path() / "output").string() + "\"\n");
    for (const char* sub : {"original", "annotated", "results"}) {
        EXPECT_TRUE(fs::is_directory(temp.path() / "output" / sub)) << sub;
    }
}

// Each case saves one image kind plus results. Because no file remains after the error, validation
// must finish before anything is written, the JSON included.
TEST(OutputWriter, FrameProblemsFailWithTheirMessages) {
    struct Case {
        const char* name;
        bool original;
        std::function<void(vys::FrameResult&)> change;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"no image", true, [](vys::FrameResult& r) { r.image.reset(); },
         "Cannot save original image: frame is missing"},
        {"zero width", true, [](vys::FrameResult& r) { r.image = frame(0, 3); },
         "Cannot save malformed original image"},
        {"zero height", true, [](vys::FrameResult& r) { r.image = frame(3, 0); },
         "Cannot save malformed original image"},
        {"narrow stride", true,
         [](vys::FrameResult& r) {
             auto image = frame(4, 3);
             // 11 is one byte short of 4 * 3 = 12.
             image->stride = 11;
             r.image = image;
         },
         "Cannot save malformed original image"},
        {"short data", true,
         [](vys::FrameResult& r) {
             auto image = frame(4, 3);
             // A 4x3 frame needs 12 * 3 = 36 bytes, and this leaves 35.
             image->data.pop_back();
             r.image = image;
         },
         "Cannot save malformed original image"},
        {"annotated without image", false, [](vys::FrameResult& r) { r.image.reset(); }, "Result has no frame image"},
        {"annotated with wrong mask", false,
         [](vys::FrameResult& r) {
             auto mask = std::make_shared<vys::BinaryMask>();
             mask->width = 5;
             mask->height = 5;
             mask->stride = 5;
             mask->data.assign(25, 1);
             // A 5x5 mask against the 320x300 frame from result().
             r.doorMask = mask;
         },
         "Result mask does not match image"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir temp;
        testing_support::OutputCapture capturedOut(stdout);
        vys::OutputWriter writer(options(temp.path(), c.original, !c.original, true));
        capturedOut.Text();
        vys::FrameResult r = result(8);
        c.change(r);
        EXPECT_EQ(expectRuntimeError([&] { writer.write(r); }), c.message);
        EXPECT_TRUE(filesIn(temp.path()).empty());
    }
}

TEST(OutputWriter, JpegEncoderRefusalNamesTheFile) {
    TempDir temp;
    testing_support::OutputCapture capturedOut(stdout);
    vys::OutputWriter writer(options(temp.path(), true, false, true));
    capturedOut.Text();
    vys::FrameResult r = result(5);
    // The error names the final .jpg path, not a temporary one, and the failed attempt leaves
    // nothing in the directory.
    r.image = frame(70000, 1);  // wider than JPEG allows
    const fs::path target = temp.path() / "original" / (writer.runId() + "_frame_0000000005.jpg");
    EXPECT_EQ(expectRuntimeError([&] { writer.write(r); }), "JPEG encoding failed: " + target.string());
    EXPECT_TRUE(filesIn(temp.path()).empty());
}

TEST(OutputWriter, FailedWriteLeavesNoTemporaryAndKeepsEarlierFiles) {
    TempDir temp;
    testing_support::OutputCapture capturedOut(stdout);
    vys::OutputWriter writer(options(temp.path(), true, true, true));
    capturedOut.Text();
    const std::string stem = writer.runId() + "_frame_0000000009";

    // The result's final name is taken by a non-empty directory: the rename fails.
    const fs::path blocked = temp.path() / "results" / (stem + ".json");
    fs::create_directories(blocked / "inside");
    EXPECT_EQ(expectRuntimeError([&] { writer.write(result(9)); }), "Cannot save output file: " + blocked.string());
    // Both JPEGs stay, so images are saved before the result document, and the failed rename
    // removes its .tmp file.
    EXPECT_EQ(filesIn(temp.path()),
              (std::vector<std::string>{"annotated/" + stem + ".jpg", "original/" + stem + ".jpg"}));
    EXPECT_FALSE(fs::exists(temp.path() / "results" / (stem + ".json.tmp")));

    // The temporary name cannot be opened: nothing of that file is written.
    fs::remove_all(blocked);
    // A directory occupying the annotated temporary name makes that open fail. The error names the
    // final path, and the result JSON is never reached.
    const fs::path annotatedTemporary = temp.path() / "annotated" / (stem + ".jpg.tmp");
    fs::create_directories(annotatedTemporary / "inside");
    EXPECT_EQ(expectRuntimeError([&] { writer.write(result(9)); }),
              "Cannot save output file: " + (temp.path() / "annotated" / (stem + ".jpg")).string());
    EXPECT_FALSE(fs::exists(blocked));
}

TEST(OutputWriter, DataThatCannotBeFlushedFailsTheWrite) {
    TempDir temp;
    testing_support::OutputCapture capturedOut(stdout);
    vys::OutputWriter writer(options(temp.path(), true, false, false));
    capturedOut.Text();
    const fs::path saved = temp.path() / "original" / (writer.runId() + "_frame_0000000003.jpg");
    vys::FrameResult small = result(3);
    // The writer therefore has to detect the failure when the stream is closed, not only during
    // output.
    small.image = frame(2, 2);  // a JPEG under 1 KiB stays in the stream's buffer until it is closed
    // In a child, a file size limit makes that flush fail, as a full disk would.
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        // Ignoring SIGXFSZ turns writes past the 100-byte limit into errors instead of killing the
        // child. The limit applies only inside the child.
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{100, 100};
        setrlimit(RLIMIT_FSIZE, &limit);
        bool refused = false;
        try {
            writer.write(small);
        } catch (const std::runtime_error& error) {
            refused = error.what() == "Cannot save output file: " + saved.string();
        }
        // The child's exit code carries the verdict: 0 only for the expected message.
        _exit(refused ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The failed flush leaves neither the JPEG nor its temporary file.
    EXPECT_EQ(filesIn(temp.path()), std::vector<std::string>{});
}

// Parent and child each build their own writer in the same directory and write frame 42. Different
// process ids must give different run ids and two files.
TEST(OutputWriter, TwoRunsInOneDirectoryKeepTheirFilesApart) {
    TempDir temp;
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        int status = 1;
        try {
            vys::OutputWriter writer(options(temp.path(), false, false, true));
            writer.write(result(42));
            status = 0;
        } catch (...) {
        }
        // _exit skips stdio cleanup, so stdout is flushed by hand. The catch-all keeps any
        // exception from unwinding into the test framework in the child.
        std::fflush(stdout);
        _exit(status);
    }
    testing_support::OutputCapture capturedOut(stdout);
    vys::OutputWriter writer(options(temp.path(), false, false, true));
    capturedOut.Text();
    writer.write(result(42));
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    const std::vector<std::string> files = filesIn(temp.path());
    ASSERT_EQ(files.size(), 2u);
    std::vector<std::string> runs;
    for (const std::string& name : files) {
        const Json document = Json::parse(readAll(temp.path() / name));
        // Each file's run_id must match the identifier in its name.
        runs.push_back(document["run_id"].get<std::string>());
        EXPECT_EQ(name, "results/" + runs.back() + "_frame_0000000042.json");
    }
    EXPECT_NE(runs[0], runs[1]);
}

}  // namespace
