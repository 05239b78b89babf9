/*
 * Checks the person detector from its pure helpers up to full engines. Letterbox geometry,
 * candidate decoding from the channel-major [1,84,N] output, score-ordered overlap suppression and
 * placement back into frame pixels are each tested on host data, and masking paints smaller
 * bystanders into a copy. DetectorEngineTest then saves small ONNX models, most with constant
 * outputs, as engine files, so infer runs the whole chain of preprocess, engine, decode, suppress
 * and place. The GPU preprocessing is compared with an OpenCV letterbox, and fault injection fails
 * single CUDA or NPP calls to check each error message and the recovery after it.
 */
#include "detector.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <opencv2/imgproc.hpp>
#include <stdexcept>

#include "cuda_fault_injection.h"
#include "onnx_builder.hpp"
#include "temp_dir.hpp"
#include "test_engines.hpp"

namespace {

using trelvo::Box;

// Non-finite values that decoding must reject wherever they appear.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// A raw YOLO output of `count` candidates, all scores zero.
struct RawOutput {
    // Each candidate has 84 channels: centre x, centre y, width, height, then 80 class scores.
    // They are stored channel-major, so candidate i of channel c sits at c × n + i, as in a
    // [1,84,N] output.
    explicit RawOutput(int count) : n(count), values(std::size_t(84) * count, 0.0f) {}
    void box(int i, float cx, float cy, float w, float h) {
        at(0, i) = cx;
        at(1, i) = cy;
        at(2, i) = w;
        at(3, i) = h;
    }
    float& at(int channel, int i) { return values[std::size_t(channel) * n + i]; }
    // Class 0 is the person class the decoder keeps.
    float& score(int cls, int i) { return at(4 + cls, i); }
    int n;
    std::vector<float> values;
};

// Detections always carry id 0, and expectBox checks it.
Box box(float x1, float y1, float x2, float y2, float score = 0.9f) { return Box{x1, y1, x2, y2, score, 0}; }

// EXPECT_FLOAT_EQ allows only a few units in the last place, so decoded coordinates must match the
// hand-computed ones almost exactly.
void expectBox(const Box& actual, const Box& expected) {
    EXPECT_FLOAT_EQ(actual.x1, expected.x1);
    EXPECT_FLOAT_EQ(actual.y1, expected.y1);
    EXPECT_FLOAT_EQ(actual.x2, expected.x2);
    EXPECT_FLOAT_EQ(actual.y2, expected.y2);
    EXPECT_FLOAT_EQ(actual.score, expected.score);
    EXPECT_EQ(actual.id, 0);
}

// Scale is the smaller of width/cols and height/rows. The scaled size rounds half to even, and
// each pad is half the leftover minus 0.1, rounded. Example: 641 × 480 into 640 × 640 gives scale
// 640/641 and height 479.25 → 479, so padY is (640 - 479)/2 - 0.1 = 80.4 → 80.
TEST(LetterboxTest, Geometry) {
    struct Case {
        int cols, rows, width, height;
        double scale;
        int newW, newH, padX, padY;
    };
    const Case cases[] = {
        {1920, 1080, 640, 640, 1.0 / 3, 640, 360, 0, 140},
        {1080, 1920, 640, 640, 1.0 / 3, 360, 640, 140, 0},
        {640, 640, 640, 640, 1.0, 640, 640, 0, 0},
        {5, 10, 100, 5, 0.5, 2, 5, 49, 0},  // 2.5 rounds to 2
        {7, 10, 100, 5, 0.5, 4, 5, 48, 0},  // 3.5 rounds to 4
        {10, 5, 5, 100, 0.5, 5, 2, 0, 49},
        {641, 480, 640, 640, 640.0 / 641, 640, 479, 0, 80},  // 80.5 - 0.1 rounds down
        {480, 641, 640, 640, 640.0 / 641, 479, 640, 80, 0},
    };
    for (const Case& c : cases) {
        const vys::Letterbox g = vys::letterboxGeometry(c.cols, c.rows, c.width, c.height);
        EXPECT_DOUBLE_EQ(g.scale, c.scale) << c.cols << "x" << c.rows;
        EXPECT_EQ(g.newW, c.newW) << c.cols << "x" << c.rows;
        EXPECT_EQ(g.newH, c.newH) << c.cols << "x" << c.rows;
        EXPECT_EQ(g.padX, c.padX) << c.cols << "x" << c.rows;
        EXPECT_EQ(g.padY, c.padY) << c.cols << "x" << c.rows;
    }
}

// A candidate is kept only when the person score is the best class (ties go to the person), lies
// strictly above the confidence and is finite, and the box is finite with positive size. Corners
// are the centre ∓ half the size; for example, candidate 0 (cx 100, w 40) spans x 80 to 120.
TEST(YoloCandidatesTest, KeepsOnlyPersonsAboveConfidence) {
    RawOutput out(10);
    for (int i = 0; i < out.n; ++i) out.box(i, 100 + i, 200, 40, 80);
    out.score(0, 0) = 0.9f;  // plain person
    out.score(0, 1) = 0.9f;  // another class beats the person
    out.score(7, 1) = 0.95f;
    out.score(0, 2) = 0.9f;  // tie with a later class: person kept
    out.score(79, 2) = 0.9f;
    out.score(0, 3) = 0.5f;  // exactly the confidence: dropped
    out.score(0, 4) = std::nextafter(0.5f, 1.0f);
    out.score(0, 5) = kNaN;
    out.score(0, 6) = kInf;
    out.score(0, 7) = 0.8f;  // no width
    out.box(7, 107, 200, 0, 80);
    out.score(0, 8) = 0.8f;  // infinite centre
    out.box(8, kInf, 200, 40, 80);
    out.score(0, 9) = 0.7f;  // NaN in another class never wins
    out.score(3, 9) = kNaN;

    // Only candidates 0, 2, 4 and 9 survive, in output order.
    const std::vector<Box> candidates = vys::yoloCandidates(out.values.data(), out.n, 0.5f);
    ASSERT_EQ(candidates.size(), 4u);
    expectBox(candidates[0], box(80, 160, 120, 240, 0.9f));
    expectBox(candidates[1], box(82, 160, 122, 240, 0.9f));
    expectBox(candidates[2], box(84, 160, 124, 240, std::nextafter(0.5f, 1.0f)));
    expectBox(candidates[3], box(89, 160, 129, 240, 0.7f));
}

TEST(YoloCandidatesTest, NegativeHeightIsRejected) {
    RawOutput out(2);
    out.box(0, 50, 50, 10, -1);
    out.box(1, 50, 50, 10, kNaN);
    out.score(0, 0) = out.score(0, 1) = 0.9f;
    EXPECT_TRUE(vys::yoloCandidates(out.values.data(), out.n, 0.25f).empty());
}

// A stable sort orders boxes by score, and a box is dropped when its intersection over union with
// a kept box is above 0.3. Box (0,0,10,3) against (0,0,10,10) gives 30/100 = 0.3, so it is kept;
// (0,5,10,8.01) gives 30.1/100 ≈ 0.301, so it is dropped.
TEST(SuppressionTest, StableScoreOrderAndOverlapLimit) {
    const std::vector<Box> candidates{
        box(500, 0, 510, 10, 0.6f),  // equal scores keep their order
        box(600, 0, 610, 10, 0.6f),  box(0, 0, 10, 10, 0.7f),
        box(0, 0, 10, 3, 0.65f),      // overlap exactly 0.3 with the box above: kept
        box(0, 5, 10, 8.01f, 0.64f),  // overlap just above 0.3 with the first box: dropped
        box(700, 0, 710, 10, 0.9f),
    };
    const std::vector<Box> kept = vys::suppressOverlaps(candidates);
    ASSERT_EQ(kept.size(), 5u);
    EXPECT_EQ(kept[0].x1, 700);
    EXPECT_EQ(kept[1].x1, 0);
    EXPECT_EQ(kept[1].y2, 10);
    EXPECT_EQ(kept[2].y2, 3);
    EXPECT_EQ(kept[3].x1, 500);
    EXPECT_EQ(kept[4].x1, 600);
}

// Scores are 0.001 × i, and boxes spaced 20 apart never overlap, so only the cap acts: i = 399
// down to i = 100 stay.
TEST(SuppressionTest, KeepsAtMostThreeHundredHighestScores) {
    std::vector<Box> candidates;
    for (int i = 0; i < 400; ++i) candidates.push_back(box(20.0f * i, 0, 20.0f * i + 10, 10, 0.001f * i));
    const std::vector<Box> kept = vys::suppressOverlaps(candidates);
    ASSERT_EQ(kept.size(), 300u);
    EXPECT_FLOAT_EQ(kept.front().score, 0.399f);
    EXPECT_FLOAT_EQ(kept.back().score, 0.1f);
}

// With scale 1/3 and padY 140, a point maps to ((x - padX) × 3, (y - padY) × 3) and is then
// clamped to 1920 × 1080. Box (100,200,300,500) becomes (300,180,900,1380→1080), and
// (-10,130,90,600) becomes (0,0,270,1080), which comes first because the output is ordered by x1.
TEST(PlacePeopleTest, MapsBackAndClamps) {
    const vys::Letterbox g = vys::letterboxGeometry(1920, 1080, 640, 640);
    const std::vector<Box> placed =
        vys::placePeople({box(100, 200, 300, 500), box(-10, 130, 90, 600)}, g, 1920, 1080, 0, 10);
    ASSERT_EQ(placed.size(), 2u);
    expectBox(placed[0], box(0, 0, 270, 1080));
    expectBox(placed[1], box(300, 180, 900, 1080));
}

// Identity geometry isolates the filters. A box is dropped when its centre x lies right of 0.8 ×
// frame width, or its height is under a fifth of the frame height, or of the reference when that
// is nonzero. Example: frame height 1080 needs 216, reference 2000 needs 400, and reference 150
// needs 30.
TEST(PlacePeopleTest, RightFifthAndMinimumHeight) {
    const vys::Letterbox identity{1.0, 1000, 1080, 0, 0};
    struct Case {
        Box b;
        int reference;
        bool kept;
    };
    const Case cases[] = {
        {box(700, 0, 900, 500), 0, true},       // centre exactly at 0.8 × width
        {box(700, 0, 900.25f, 500), 0, false},  // slightly to the right
        {box(0, 100, 50, 316), 0, true},        // exactly a fifth of the frame height
        {box(0, 100, 50, 315.9f), 0, false},   {box(0, 0, 50, 399), 2000, false},  // a fifth of the reference instead
        {box(0, 0, 50, 400), 2000, true},      {box(0, 0, 50, 30), 150, true},
    };
    for (const Case& c : cases) {
        const auto placed = vys::placePeople({c.b}, identity, 1000, 1080, c.reference, 5);
        EXPECT_EQ(placed.size(), c.kept ? 1u : 0u) << c.b.x1 << "," << c.b.y1 << "," << c.b.x2 << "," << c.b.y2;
    }
}

// The cap keeps the highest scores before the left-to-right sort. With 2, the 0.9 box at x 500 and
// the 0.8 box at x 100 are kept and returned as 100, 500; a cap of 0 keeps none.
TEST(PlacePeopleTest, MaxPeopleKeepsBestThenOrdersLeftToRight) {
    const vys::Letterbox identity{1.0, 1000, 1000, 0, 0};
    const std::vector<Box> byScore{box(500, 0, 600, 400, 0.9f), box(100, 0, 200, 400, 0.8f),
                                   box(300, 0, 400, 400, 0.7f)};
    const auto two = vys::placePeople(byScore, identity, 1000, 1000, 0, 2);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].x1, 100);
    EXPECT_EQ(two[1].x1, 500);
    const auto all = vys::placePeople(byScore, identity, 1000, 1000, 0, 3);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[1].x1, 300);
    EXPECT_TRUE(vys::placePeople(byScore, identity, 1000, 1000, 0, 0).empty());
}

// Random BGR pixels, so any unwanted change to a pixel shows in the comparisons.
cv::Mat patternFrame(int cols, int rows) {
    cv::Mat frame(rows, cols, CV_8UC3);
    cv::randu(frame, 0, 256);
    return frame;
}

// Even with nothing to mask, the result is a separate copy with identical pixels. An index past
// the last box throws out_of_range.
TEST(MaskOtherPeopleTest, SingleBoxGivesUnchangedCopy) {
    const cv::Mat frame = patternFrame(40, 30);
    const cv::Mat masked = vys::maskOtherPeople(frame, {box(5, 5, 20, 25)}, 0);
    EXPECT_NE(masked.data, frame.data);
    EXPECT_EQ(cv::norm(masked, frame, cv::NORM_INF), 0);
    EXPECT_THROW(vys::maskOtherPeople(frame, {box(5, 5, 20, 25)}, 1), std::out_of_range);
}

// Only boxes with area strictly below half the kept box are painted, in BGR (124, 116, 104).
// Rounded edges are painted inclusively and clamped to the last column and row, so (35,25,60,32)
// fills x 35–39 and y 25–29. The input frame stays untouched.
TEST(MaskOtherPeopleTest, PaintsSmallerBystandersOnly) {
    const cv::Mat frame = patternFrame(40, 30);
    const cv::Mat original = frame.clone();
    const std::vector<Box> boxes{
        box(0, 0, 20, 20),            // kept person, area 400
        box(2.5f, 3.5f, 5.5f, 6.5f),  // small: edges round half to even to 2, 4, 6, 6
        box(30, 0, 50, 10),           // area exactly half: untouched
        box(35, 25, 60, 32),          // area 175 (under half), clamped to the frame
    };
    const cv::Mat masked = vys::maskOtherPeople(frame, boxes, 0);
    EXPECT_EQ(cv::norm(frame, original, cv::NORM_INF), 0);

    cv::Mat expected = original.clone();
    const cv::Vec3b paint(124, 116, 104);
    for (int y = 4; y <= 6; ++y)
        for (int x = 2; x <= 6; ++x) expected.at<cv::Vec3b>(y, x) = paint;
    for (int y = 25; y <= 29; ++y)
        for (int x = 35; x <= 39; ++x) expected.at<cv::Vec3b>(y, x) = paint;
    EXPECT_EQ(cv::norm(masked, expected, cv::NORM_INF), 0);
}

TEST(MaskOtherPeopleTest, EdgesClampAndInvertedBoxesPaintNothing) {
    const cv::Mat frame = patternFrame(40, 30);
    // Left of the frame: both edges clamp to column 0, so the column is painted;
    // an inverted box paints nothing.
    const cv::Mat masked = vys::maskOtherPeople(frame, {box(0, 0, 40, 30), box(-10, 0, -5, 5), box(10, 10, 5, 12)}, 0);
    cv::Mat expected = frame.clone();
    for (int y = 0; y <= 5; ++y) expected.at<cv::Vec3b>(y, 0) = cv::Vec3b(124, 116, 104);
    EXPECT_EQ(cv::norm(masked, expected, cv::NORM_INF), 0);
}

// Engines built by the tests: small ONNX models saved as engine files.
class DetectorEngineTest : public ::testing::Test {
  protected:
    // Each test gets its own non-blocking stream; a failed creation stops the test before its body
    // runs.
    void SetUp() override { ASSERT_EQ(cudaStreamCreateWithFlags(&stream_, cudaStreamNonBlocking), cudaSuccess); }
    void TearDown() override { cudaStreamDestroy(stream_); }

    // A counter gives each saved model its own file in the temp directory, so engines built within
    // one test never overwrite each other.
    std::filesystem::path save(const onnx_builder::ModelBuilder& model) {
        const auto path = dir_.path() / ("yolo" + std::to_string(++models_) + ".engine");
        model.save(path);
        return path;
    }

    // A detector whose engine always outputs `raw`, for a width × height input.
    vys::Detector fixedDetector(const RawOutput& raw, int width, int height, float confidence, int maxPeople) {
        // The input shape fixes the network size the detector letterboxes to.
        const auto model =
            onnx_builder::constantOutputModel("images", {int64_t{1}, int64_t{3}, int64_t{height}, int64_t{width}},
                                              {{"output0", {1, 84, raw.n}, raw.values}});
        return vys::Detector(save(model), logger_, confidence, maxPeople);
    }

    testing_support::TempDir dir_;
    trelvo::TrtLogger logger_;
    cudaStream_t stream_ = nullptr;
    int models_ = 0;
};

// Each model breaks one expectation of the input or output shape, and construction must throw
// runtime_error with exactly the listed message.
TEST_F(DetectorEngineTest, ConstructionChecks) {
    using onnx_builder::ConstantOutput;
    using onnx_builder::Shape;
    const Shape nchw{int64_t{1}, int64_t{3}, int64_t{32}, int64_t{32}};
    const std::vector<float> yolo(84 * 4, 0.0f);
    struct Case {
        const char* name;
        onnx_builder::ModelBuilder model;
        const char* message;
    };
    const Case cases[] = {
        {"two outputs",
         onnx_builder::constantOutputModel("images", nchw, {{"output0", {1, 84, 4}, yolo}, {"extra", {1, 1}, {0.0f}}}),
         "Expected YOLO raw ONNX output (one input/output)"},
        {"one channel",
         onnx_builder::constantOutputModel("images", {int64_t{1}, int64_t{1}, int64_t{32}, int64_t{32}},
                                           {{"output0", {1, 84, 4}, yolo}}),
         "Expected fixed YOLO NCHW input"},
        {"symbolic height",
         onnx_builder::constantOutputModel("images", {int64_t{1}, int64_t{3}, std::string("h"), int64_t{32}},
                                           {{"output0", {1, 84, 4}, yolo}}),
         "Expected fixed YOLO NCHW input"},
        {"rank 3",
         onnx_builder::constantOutputModel("images", {int64_t{1}, int64_t{3}, int64_t{32}},
                                           {{"output0", {1, 84, 4}, yolo}}),
         "Expected fixed YOLO NCHW input"},
        {"80 channels",
         onnx_builder::constantOutputModel("images", nchw, {{"output0", {1, 80, 4}, std::vector<float>(320)}}),
         "Expected YOLO output [1,84,N]"},
        {"batch 2 output",
         onnx_builder::constantOutputModel("images", nchw, {{"output0", {2, 84, 4}, std::vector<float>(672)}}),
         "Expected YOLO output [1,84,N]"},
    };
    // Any other exception type escapes the catch and also fails the test.
    for (const Case& c : cases) {
        try {
            vys::Detector detector(save(c.model), logger_, 0.5f, 5);
            ADD_FAILURE() << c.name << ": no error";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.message) << c.name;
        }
    }
}

TEST_F(DetectorEngineTest, RejectsIntegerOutput) {
    onnx_builder::ModelBuilder model;
    // A 1×1 convolution to 84 channels, reshaped to [1,84,64] and cast to the declared int32
    // output, gives a valid graph whose only flaw is the output type.
    model.input("images", {int64_t{1}, int64_t{3}, int64_t{8}, int64_t{8}})
        .output("output0", {int64_t{1}, int64_t{84}, int64_t{64}}, onnx_builder::ElementType::kInt32)
        .constantInt64("shape", {3}, {1, 84, 64})
        .constant("weights", {84, 3, 1, 1}, std::vector<float>(84 * 3, 1.0f))
        .node("Conv", {"images", "weights"}, {"conv"}, {{"kernel_shape", std::vector<int64_t>{1, 1}}})
        .node("Reshape", {"conv", "shape"}, {"flat"})
        .node("Cast", {"flat"}, {"output0"}, {{"to", int64_t{6}}});
    try {
        vys::Detector detector(save(model), logger_, 0.5f, 5);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Expected float32 engine I/O");
    }
}

TEST_F(DetectorEngineTest, DecodesFixedOutputEndToEnd) {
    // Input 80 × 64 and frame 160 × 100: scale 0.5, no horizontal padding, padY 7.
    // Frame x = 2 × x, frame y = 2 × (y - 7); the minimum height is 20 frame pixels.
    RawOutput out(9);
    out.box(0, 10, 30, 6, 40);  // frame (14, 6, 26, 86)
    out.score(0, 0) = 0.8f;
    out.box(1, 25, 20, 8, 16);  // another class is best
    out.score(0, 1) = 0.9f;
    out.score(5, 1) = 0.95f;
    out.box(2, 25, 40, 8, 16);  // tie with the last class keeps the person: frame (42, 50, 58, 82)
    out.score(0, 2) = 0.7f;
    out.score(79, 2) = 0.7f;
    out.box(3, 40, 20, 8, 16);  // exactly the confidence
    out.score(0, 3) = 0.5f;
    out.box(4, 64, 20, 8, 16);  // centre exactly at 0.8 × 160: frame (120, 10, 136, 42)
    out.score(0, 4) = 0.95f;
    // Centre 64.5 maps to frame x 129, past 0.8 × 160 = 128, so even the highest score is dropped.
    out.box(5, 64.5f, 45, 8, 16);  // half a frame pixel further right
    out.score(0, 5) = 0.96f;
    // In network pixels, box 6 is (7,10,13,22) and box 0 is (7,10,13,50), giving IoU 72/240 = 0.3,
    // so box 6 is kept. Box 7's (7,10,13,23) gives 78/240 = 0.325, so it is dropped.
    out.box(6, 10, 16, 6, 12);  // overlap with box 0 exactly 0.3: frame (14, 6, 26, 30)
    out.score(0, 6) = 0.75f;
    out.box(7, 10, 16.5f, 6, 13);  // overlap with box 0 above 0.3
    out.score(0, 7) = 0.74f;
    out.box(8, 40, 45, 8, 16);  // just above the confidence: frame (72, 60, 88, 92)
    out.score(0, 8) = std::nextafter(0.5f, 1.0f);

    const cv::Mat frame(100, 160, CV_8UC3, cv::Scalar(30, 60, 90));
    vys::Detector all = fixedDetector(out, 80, 64, 0.5f, 10);
    const std::vector<Box> boxes = all.infer(frame, stream_, 0);
    ASSERT_EQ(boxes.size(), 5u);
    expectBox(boxes[0], box(14, 6, 26, 86, 0.8f));  // equal x1: score order kept
    expectBox(boxes[1], box(14, 6, 26, 30, 0.75f));
    expectBox(boxes[2], box(42, 50, 58, 82, 0.7f));
    expectBox(boxes[3], box(72, 60, 88, 92, std::nextafter(0.5f, 1.0f)));
    expectBox(boxes[4], box(120, 10, 136, 42, 0.95f));

    // A larger reference raises the minimum height to 40: only the tall box stays.
    const std::vector<Box> tall = all.infer(frame, stream_, 200);
    ASSERT_EQ(tall.size(), 1u);
    expectBox(tall[0], box(14, 6, 26, 86, 0.8f));

    // The two best scores, returned left to right.
    vys::Detector two = fixedDetector(out, 80, 64, 0.5f, 2);
    const std::vector<Box> best = two.infer(frame, stream_, 0);
    ASSERT_EQ(best.size(), 2u);
    expectBox(best[0], box(14, 6, 26, 86, 0.8f));
    expectBox(best[1], box(120, 10, 136, 42, 0.95f));
}

// Each case fails the first call of one CUDA function during infer. The message must start with
// the failing expression and name detector.cpp.
TEST_F(DetectorEngineTest, ReportsOutputCopyFailures) {
    struct Case {
        const char* function;
        std::string prefix;
    };
    const Case cases[] = {
        {"cudaMemcpyAsync",
         "CUDA failure: cudaMemcpyAsync(outputHost_.data(),engine_.device(output_),engine_.bytes(output_),"
         "cudaMemcpyDeviceToHost,stream) at "},
        {"cudaStreamSynchronize", "CUDA failure: cudaStreamSynchronize(stream) at "},
    };
    RawOutput out(4);
    vys::Detector detector = fixedDetector(out, 32, 32, 0.5f, 5);
    const cv::Mat frame(24, 32, CV_8UC3, cv::Scalar::all(0));
    for (const Case& c : cases) {
        cuda_fault::Scope faults;
        cuda_fault::failNthCall(c.function, 1, cudaErrorLaunchFailure);
        try {
            detector.infer(frame, stream_, 0);
            ADD_FAILURE() << c.function << ": no error";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.prefix, 0), 0u) << e.what();
            EXPECT_NE(std::string(e.what()).find("detector.cpp:"), std::string::npos) << e.what();
        }
    }
    // Once the faults are cleared, the same detector still runs; its all-zero scores stay under
    // 0.5, so it returns no boxes.
    EXPECT_TRUE(detector.infer(frame, stream_, 0).empty());
}

// With one slot and three equal scores, the first output candidate wins. The frame equals the
// input size, so its centre 50 and width 8 give x1 46.
TEST_F(DetectorEngineTest, EqualScoresKeepOutputOrder) {
    RawOutput out(3);
    out.box(0, 50, 30, 8, 30);
    out.box(1, 10, 30, 8, 30);
    out.box(2, 30, 30, 8, 30);
    out.score(0, 0) = out.score(0, 1) = out.score(0, 2) = 0.6f;
    const cv::Mat frame(64, 80, CV_8UC3, cv::Scalar::all(0));
    vys::Detector detector = fixedDetector(out, 80, 64, 0.25f, 1);
    const std::vector<Box> boxes = detector.infer(frame, stream_, 0);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_FLOAT_EQ(boxes[0].x1, 46);
}

TEST_F(DetectorEngineTest, LetterboxAndNormalisationEndToEnd) {
    struct Case {
        const char* name;
        int cols, rows;
        cv::Rect red, blue;
        Box expected;
    };
    const Case cases[] = {
        // 64 × 48: scale 0.5, padY 4; red lands on letterbox x 10..13, y 9..12 and
        // the first of them, (10, 9), wins: network box (6.5, 1.5, 14.5, 17.5).
        {"landscape", 64, 48, {20, 10, 8, 8}, {40, 10, 8, 8}, box(13, 0, 29, 27, 1.0f)},
        // 48 × 64: scale 0.5, padX 4; red lands on x 9..12, y 10..13: (5.5, 2.5, 13.5, 18.5).
        {"portrait", 48, 64, {10, 20, 8, 8}, {30, 40, 8, 8}, box(3, 5, 19, 37, 1.0f)},
    };
    vys::Detector detector(save(testing_support::redSpotModel(32)), logger_, 0.9f, 5);
    for (const Case& c : cases) {
        cv::Mat frame(c.rows, c.cols, CV_8UC3, cv::Scalar::all(0));
        frame(c.red).setTo(cv::Scalar(0, 0, 255));
        frame(c.blue).setTo(cv::Scalar(255, 0, 0));  // blue is not red: no candidate
        const std::vector<Box> boxes = detector.infer(frame, stream_, 0);
        ASSERT_EQ(boxes.size(), 1u) << c.name;
        // In landscape, network y 1.5 maps to (1.5 - 4) × 2 = -5, clamped to 0. The other edges
        // are 6.5 × 2 = 13, 14.5 × 2 = 29 and (17.5 - 4) × 2 = 27.
        expectBox(boxes[0], c.expected);
    }
}

// The letterbox computed independently on the host with OpenCV.
std::vector<float> referenceInput(const cv::Mat& frame, int width, int height) {
    // Builds the expected network input: pad colour 114, a bilinear resize into the letterbox,
    // then planar channel-first RGB scaled to [0, 1]. p[2 - c] reverses OpenCV's BGR so that plane
    // 0 is red.
    const vys::Letterbox g = vys::letterboxGeometry(frame.cols, frame.rows, width, height);
    cv::Mat canvas(height, width, CV_8UC3, cv::Scalar::all(114)), resized;
    cv::resize(frame, resized, cv::Size(g.newW, g.newH), 0, 0, cv::INTER_LINEAR);
    resized.copyTo(canvas(cv::Rect(g.padX, g.padY, g.newW, g.newH)));
    std::vector<float> planes(std::size_t(3) * width * height);
    const std::size_t n = std::size_t(width) * height;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const cv::Vec3b p = canvas.at<cv::Vec3b>(y, x);
            const std::size_t i = std::size_t(y) * width + x;
            for (int c = 0; c < 3; ++c) planes[c * n + i] = p[2 - c] / 255.0f;
        }
    }
    return planes;
}

// Each frame is a view into a wider matrix, so its rows are not contiguous and the upload must
// follow frame.step. The tolerance allows one 8-bit level of difference between the GPU resize and
// OpenCV's.
TEST(YoloPreprocessTest, MatchesIndependentLetterbox) {
    const int width = 48, height = 40;
    vys::YoloPreprocess preprocess(width, height);
    std::vector<float> input(std::size_t(3) * width * height);
    // Growing, shrinking and growing again reuses and enlarges the source copy.
    const cv::Size sizes[] = {{30, 20}, {96, 50}, {20, 60}, {101, 77}};
    for (const cv::Size& size : sizes) {
        cv::Mat wide = patternFrame(size.width + 7, size.height);
        const cv::Mat frame = wide(cv::Rect(3, 0, size.width, size.height));  // a padded row step
        preprocess.enqueue(frame, input.data(), nullptr);
        const std::vector<float> expected = referenceInput(frame, width, height);
        float worst = 0;
        for (std::size_t i = 0; i < input.size(); ++i) worst = std::max(worst, std::abs(input[i] - expected[i]));
        EXPECT_LE(worst, 1.0f / 255 + 1e-6f) << size;
    }
}

TEST(YoloPreprocessTest, RejectsFramesThatAreNotBgr) {
    vys::YoloPreprocess preprocess(16, 16);
    std::vector<float> input(3 * 16 * 16);
    // An empty matrix and a single-channel one both throw invalid_argument.
    EXPECT_THROW(preprocess.enqueue(cv::Mat(), input.data(), nullptr), std::invalid_argument);
    EXPECT_THROW(preprocess.enqueue(cv::Mat(8, 8, CV_8UC1, cv::Scalar(1)), input.data(), nullptr),
                 std::invalid_argument);
}

TEST(YoloPreprocessTest, ReportsCudaAndNppFailures) {
    struct Case {
        const char* function;
        std::string prefix;
    };
    const Case cases[] = {
        {"cudaMalloc", "CUDA failure: cudaMalloc(&source_,bytes) at "},
        {"cudaMemcpy2DAsync",
         "CUDA failure: cudaMemcpy2DAsync(source_,frame.cols*3,frame.data,frame.step,frame.cols*3,frame.rows,"
         "cudaMemcpyHostToDevice,stream) at "},
        {"cudaStreamGetFlags", "CUDA failure: cudaStreamGetFlags(stream,&c.nStreamFlags) at "},
        {"cudaLaunchKernel", "CUDA failure: cudaGetLastError() at "},
    };
    const cv::Mat frame = patternFrame(20, 10);
    std::vector<float> input(3 * 16 * 16);
    for (const Case& c : cases) {
        // A fresh preprocessor for each case makes each injected failure hit the first call of
        // that function. A failed kernel launch is reported through the cudaGetLastError check.
        vys::YoloPreprocess preprocess(16, 16);
        cuda_fault::Scope faults;
        cuda_fault::failNthCall(c.function, 1, cudaErrorMemoryAllocation);
        try {
            preprocess.enqueue(frame, input.data(), nullptr);
            ADD_FAILURE() << c.function << ": no error";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.prefix, 0), 0u) << e.what();
            EXPECT_NE(std::string(e.what()).find("gpu_preprocess.cpp:"), std::string::npos) << e.what();
        }
    }
    // NPP failures report the numeric status, and NPP_SIZE_ERROR is -6.
    for (const char* function : {"nppiSet_8u_C3R_Ctx", "nppiResizeSqrPixel_8u_C3R_Ctx"}) {
        vys::YoloPreprocess preprocess(16, 16);
        cuda_fault::Scope faults;
        cuda_fault::failNthCall(function, 1, NPP_SIZE_ERROR);
        try {
            preprocess.enqueue(frame, input.data(), nullptr);
            ADD_FAILURE() << function << ": no error";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "NPP error -6") << function;
        }
    }
    // A warning status is not an error.
    vys::YoloPreprocess preprocess(16, 16);
    cuda_fault::Scope faults;
    cuda_fault::failNthCall("nppiSet_8u_C3R_Ctx", 1, NPP_NO_OPERATION_WARNING);
    EXPECT_NO_THROW(preprocess.enqueue(frame, input.data(), nullptr));
}

TEST(YoloPreprocessTest, SourceBufferThatFailedToGrowIsAllocatedAgain) {
    vys::YoloPreprocess preprocess(16, 16);
    std::vector<float> input(3 * 16 * 16);
    preprocess.enqueue(patternFrame(20, 10), input.data(), nullptr);
    {
        cuda_fault::Scope faults;
        cuda_fault::failNthCall("cudaMalloc", 1, cudaErrorMemoryAllocation);
        EXPECT_THROW(preprocess.enqueue(patternFrame(40, 20), input.data(), nullptr), std::runtime_error);
    }
    // The growth freed the old block, so even the small frame needs a new one.
    cuda_fault::Scope faults;
    preprocess.enqueue(patternFrame(20, 10), input.data(), nullptr);
    // callCount counts only within the new Scope, so the small frame costs exactly one new
    // allocation.
    EXPECT_EQ(cuda_fault::callCount("cudaMalloc"), 1);
}

TEST(YoloPreprocessTest, ReportsLetterAllocationFailure) {
    cuda_fault::Scope faults;
    cuda_fault::failNthCall("cudaMalloc", 1, cudaErrorMemoryAllocation);
    try {
        // The letterbox buffer of width × height × 3 bytes is allocated in the constructor, so a
        // failed allocation throws from construction itself.
        vys::YoloPreprocess preprocess(16, 16);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("CUDA failure: cudaMalloc(&letter_,size_t(width)*height*3) at ", 0), 0u)
            << e.what();
    }
}

}  // namespace
