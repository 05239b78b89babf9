/*
 * Tests the pose stage: crop geometry and the affine transform derived from a person box, the host
 * decoding of per-keypoint x and y bin scores into frame coordinates and a score, and RtmwEngine
 * built from small generated ONNX models. Engine tests use either a constant-output model, so
 * decoding and per-box bookkeeping can be checked against worked values, or a model that slices
 * its input into its outputs, so the crop and normalisation become visible. CUDA and NPP calls are
 * counted or made to fail inside cuda_fault scopes to check messages, cleanup and call counts.
 */
#include "pose_engine.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <opencv2/imgproc.hpp>
#include <stdexcept>

#include "cuda_fault_injection.h"
#include "onnx_builder.hpp"
#include "temp_dir.hpp"

namespace {

using trelvo::Box;
using trelvo::PoseCrop;

// NaN and infinity are planted in bin rows to check that a NaN after the first bin is ignored and
// that non-finite maxima throw.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Crops keep a 3:4 width-to-height ratio around the box centre and are 1.25 times the limiting
// side: 100 × 100 is width-limited (100 > 0.75 × 100), giving 125 wide and 125 / 0.75 high, while
// 100 × 200 is height-limited, giving 250 high and 0.75 × 250 = 187.5 wide.
TEST(PoseCropTest, Geometry) {
    struct Case {
        Box box;
        PoseCrop expected;
    };
    const Case cases[] = {
        {{0, 0, 100, 100, 1, 0}, {50, 50, 125, 125 / 0.75}},  // width-limited
        {{0, 0, 100, 200, 1, 0}, {50, 100, 187.5, 250}},      // height-limited
        {{10, 20, 85, 120, 1, 0}, {47.5, 70, 93.75, 125}},    // exactly 3:4 takes the height branch
        {{200, 100, 500, 200, 1, 0}, {350, 150, 375, 500}},
    };
    for (const Case& c : cases) {
        const PoseCrop crop = trelvo::poseCrop(c.box);
        EXPECT_DOUBLE_EQ(crop.cx, c.expected.cx);
        EXPECT_DOUBLE_EQ(crop.cy, c.expected.cy);
        EXPECT_DOUBLE_EQ(crop.width, c.expected.width);
        EXPECT_DOUBLE_EQ(crop.height, c.expected.height);
    }
}

// The transform maps the crop onto the 288 × 384 network input at one scale: this 144 × 192 crop
// is doubled, its centre lands on (144, 192) and its corners (228, 104) and (372, 296) land on (0,
// 0) and (288, 384); the zero off-diagonal terms rule out rotation and shear.
TEST(PoseCropTest, TransformCentresAndScalesTheCrop) {
    const PoseCrop crop{300, 200, 144, 192};
    const cv::Mat m = trelvo::cropTransform(crop);
    ASSERT_EQ(m.type(), CV_64F);
    auto apply = [&](double x, double y) {
        return cv::Point2d(m.at<double>(0, 0) * x + m.at<double>(0, 1) * y + m.at<double>(0, 2),
                           m.at<double>(1, 0) * x + m.at<double>(1, 1) * y + m.at<double>(1, 2));
    };
    EXPECT_NEAR(apply(300, 200).x, 144, 1e-9);
    EXPECT_NEAR(apply(300, 200).y, 192, 1e-9);
    EXPECT_NEAR(apply(228, 104).x, 0, 1e-9);  // top-left corner of the crop region
    EXPECT_NEAR(apply(228, 104).y, 0, 1e-9);
    EXPECT_NEAR(apply(372, 296).x, 288, 1e-9);
    EXPECT_NEAR(apply(372, 296).y, 384, 1e-9);
    EXPECT_NEAR(m.at<double>(0, 1), 0, 1e-12);
    EXPECT_NEAR(m.at<double>(1, 0), 0, 1e-12);
}

TEST(PoseCropTest, TransformCornersRoundOnceFromDouble) {
    // 100.1 - 5.175 rounds to 94.9250031 in one step but to 94.9249954 when
    // both terms are rounded to float first.
    const PoseCrop crop{100.1, 100.1, 10.35, 13.8};
    // Centre and corner are one offset of 5.175 apart, which is 144 input pixels along both axes,
    // hence the targets (144, 48) and (0, 48); the infinity norm must be exactly zero, not merely
    // small.
    const float centre = float(100.1), corner = float(100.1 - 0.5 * 10.35);
    const cv::Point2f source[3] = {{centre, centre}, {centre, corner}, {corner, corner}};
    const cv::Point2f target[3] = {{144, 192}, {144, 48}, {0, 48}};
    EXPECT_EQ(cv::norm(trelvo::cropTransform(crop), cv::getAffineTransform(source, target), cv::NORM_INF), 0);
}

// Zeroed host copies of both outputs, one row per keypoint, kSimccXBins long for x and kSimccYBins
// for y, so atX(k, bin) is keypoint k's bin; decode returns x, y, score triples.
struct Simcc {
    std::vector<float> x = std::vector<float>(trelvo::kSimccXFloats, 0.0f);
    std::vector<float> y = std::vector<float>(trelvo::kSimccYFloats, 0.0f);
    float& atX(int k, int bin) { return x[std::size_t(k) * trelvo::kSimccXBins + bin]; }
    float& atY(int k, int bin) { return y[std::size_t(k) * trelvo::kSimccYBins + bin]; }
    std::vector<float> decode(const PoseCrop& crop) {
        std::vector<float> keypoints(trelvo::kKeypointCount * 3);
        trelvo::decodeSimcc(x.data(), y.data(), crop, keypoints.data());
        return keypoints;
    }
};

TEST(SimccDecodeTest, PeaksTiesAndNonPositiveScores) {
    const PoseCrop crop{500, 400, 150, 200};
    Simcc s;
    s.atX(0, 100) = 0.8f;  // clear peak
    s.atY(0, 301) = 0.6f;
    s.atX(1, 20) = 0.5f;  // equal maxima: the lowest bin wins
    s.atX(1, 10) = 0.5f;
    s.atY(1, 700) = 0.4f;
    s.atY(1, 5) = 0.4f;
    for (int b = 0; b < trelvo::kSimccXBins; ++b) s.atX(3, b) = -1.0f;  // negative everywhere
    s.atX(4, 575) = 0.3f;                                               // sum exactly zero
    s.atY(4, 767) = -0.3f;
    for (int b = 0; b < trelvo::kSimccYBins; ++b) s.atY(4, b) = std::min(s.atY(4, b), -0.3f);
    s.atX(5, 7) = kNaN;  // NaN after the first bin never wins
    s.atX(5, 9) = 0.2f;
    s.atY(5, 767) = 0.4f;

    const std::vector<float> k = s.decode(crop);
    auto expectKeypoint = [&](int i, double x, double y, float score) {
        EXPECT_FLOAT_EQ(k[3 * i], float(x)) << "keypoint " << i;
        EXPECT_FLOAT_EQ(k[3 * i + 1], float(y)) << "keypoint " << i;
        EXPECT_FLOAT_EQ(k[3 * i + 2], score) << "keypoint " << i;
    };
    // A bin is half an input pixel: x bin 100 is column 50 of 288 and y bin 301 is row 150.5 of
    // 384, scaled to the 150 × 200 crop from its top-left corner; the score is the mean of both
    // maxima, (0.8 + 0.6) / 2 = 0.7.
    expectKeypoint(0, 500 + 50.0 / 288 * 150 - 75, 400 + 150.5 / 384 * 200 - 100, 0.7f);
    // The ties go to the lowest bins, x 10 and y 5, and the score is (0.5 + 0.4) / 2 = 0.45.
    expectKeypoint(1, 500 + 5.0 / 288 * 150 - 75, 400 + 2.5 / 384 * 200 - 100, 0.45f);
    // A mean score that is not positive puts both axes at bin −1, half an input pixel left of and
    // above the crop corner, even when one axis has a positive peak, as keypoint 4 (x 0.3, y −0.3)
    // shows.
    const double binMinusOneX = 500 - 75 - 150.0 / 576, binMinusOneY = 400 - 100 - 200.0 / 768;
    expectKeypoint(2, binMinusOneX, binMinusOneY, 0.0f);  // all zeros
    // Keypoint 3's maxima are −1 and 0, so its score is −0.5: negative scores are reported, not
    // clamped.
    expectKeypoint(3, binMinusOneX, binMinusOneY, -0.5f);
    expectKeypoint(4, binMinusOneX, binMinusOneY, 0.0f);
    // The NaN at x bin 7 loses to 0.2 at bin 9, giving 4.5 / 288; y bin 767 gives 383.5 / 384; the
    // score is (0.2 + 0.4) / 2 = 0.3.
    expectKeypoint(5, 500 + 4.5 / 288 * 150 - 75, 400 + 383.5 / 384 * 200 - 100, 0.3f);
}

// A NaN in the first bin, an infinite peak, or an x array that is −inf everywhere each raise the
// same runtime_error; the planted values sit in keypoint 40's rows.
TEST(SimccDecodeTest, NonFiniteScoreThrows) {
    struct Case {
        const char* name;
        bool inX;
        int bin;
        float value;
    };
    const Case cases[] = {
        {"NaN in the first x bin", true, 0, kNaN},
        {"NaN in the first y bin", false, 0, kNaN},
        {"infinite x maximum", true, 300, kInf},
        {"infinite y maximum", false, 12, kInf},
    };
    for (const Case& c : cases) {
        Simcc s;
        (c.inX ? s.atX(40, c.bin) : s.atY(40, c.bin)) = c.value;
        try {
            s.decode(PoseCrop{100, 100, 50, 60});
            ADD_FAILURE() << c.name << " did not throw";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Non-finite RTMW output") << c.name;
        }
    }
    Simcc minusInfinity;
    std::fill(minusInfinity.x.begin(), minusInfinity.x.end(), -kInf);
    EXPECT_THROW(minusInfinity.decode(PoseCrop{100, 100, 50, 60}), std::runtime_error);
}

// The pose input, batch 1 with 3 planes of 384 rows by 288 columns; every engine model here takes
// this input.
const onnx_builder::Shape kPoseInput{int64_t{1}, int64_t{3}, int64_t{384}, int64_t{288}};

// Outputs are the fixed contents of `s` whatever the input, so every person decodes to the same
// keypoints relative to its own crop.
onnx_builder::ModelBuilder constantPoseModel(const Simcc& s) {
    return onnx_builder::constantOutputModel("input", kPoseInput,
                                             {{"simcc_x", {1, 133, 576}, s.x}, {"simcc_y", {1, 133, 768}, s.y}});
}

// simcc_x = plane 0 + plane 2 over the first 76 608 pixels of the crop and
// simcc_y = plane 1 over the first 102 144: the outputs reveal the crop itself.
// integerY makes simcc_y an int32 tensor.
onnx_builder::ModelBuilder planeSliceModel(bool integerY = false) {
    // One plane holds 110 592 values, more than either slice takes (76 608 for x, 102 144 for y),
    // so no slice crosses into the next plane.
    const int64_t plane = 288 * 384;
    onnx_builder::ModelBuilder model;
    model.input("input", kPoseInput)
        .output("simcc_x", {int64_t{1}, int64_t{133}, int64_t{576}})
        .output("simcc_y", {int64_t{1}, int64_t{133}, int64_t{768}},
                integerY ? onnx_builder::ElementType::kInt32 : onnx_builder::ElementType::kFloat)
        .constantInt64("flat_shape", {2}, {1, 3 * plane})
        .constantInt64("x_shape", {3}, {1, 133, 576})
        .constantInt64("y_shape", {3}, {1, 133, 768})
        .constantInt64("axis", {1}, {1})
        .constantInt64("b_start", {1}, {0})
        .constantInt64("b_end", {1}, {trelvo::kSimccXFloats})
        .constantInt64("r_start", {1}, {2 * plane})
        .constantInt64("r_end", {1}, {2 * plane + trelvo::kSimccXFloats})
        .constantInt64("g_start", {1}, {plane})
        .constantInt64("g_end", {1}, {plane + trelvo::kSimccYFloats})
        .node("Reshape", {"input", "flat_shape"}, {"flat"})
        .node("Slice", {"flat", "b_start", "b_end", "axis"}, {"b"})
        .node("Slice", {"flat", "r_start", "r_end", "axis"}, {"r"})
        .node("Slice", {"flat", "g_start", "g_end", "axis"}, {"g"})
        .node("Add", {"b", "r"}, {"br"})
        .node("Reshape", {"br", "x_shape"}, {"simcc_x"})
        .node("Reshape", {"g", "y_shape"}, {integerY ? "y_float" : "simcc_y"});
    // With integerY the reshaped plane goes through a Cast, so that simcc_y is the int32 output.
    if (integerY) model.node("Cast", {"y_float"}, {"simcc_y"}, {{"to", int64_t{6}}});
    return model;
}

// Each test gets a non-blocking stream and a logger, and save writes models as rtmw1.engine,
// rtmw2.engine and so on, so several models in one test do not overwrite each other.
class RtmwEngineTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(cudaStreamCreateWithFlags(&stream_, cudaStreamNonBlocking), cudaSuccess); }
    void TearDown() override { cudaStreamDestroy(stream_); }

    std::filesystem::path save(const onnx_builder::ModelBuilder& model) {
        const auto path = dir_.path() / ("rtmw" + std::to_string(++models_) + ".engine");
        model.save(path);
        return path;
    }

    testing_support::TempDir dir_;
    trelvo::TrtLogger logger_;
    cudaStream_t stream_ = nullptr;
    int models_ = 0;
};

// Each case breaks one output shape (575 x bins, 17 y keypoints, swapped bin counts, no batch
// dimension), and all must be refused with the same message.
TEST_F(RtmwEngineTest, ConstructionChecks) {
    const std::vector<float> x(trelvo::kSimccXFloats), y(trelvo::kSimccYFloats);
    struct Case {
        const char* name;
        std::vector<onnx_builder::ConstantOutput> outputs;
    };
    const Case cases[] = {
        {"x bins", {{"simcc_x", {1, 133, 575}, std::vector<float>(133 * 575)}, {"simcc_y", {1, 133, 768}, y}}},
        {"y keypoints", {{"simcc_x", {1, 133, 576}, x}, {"simcc_y", {1, 17, 768}, std::vector<float>(17 * 768)}}},
        {"swapped", {{"simcc_x", {1, 133, 768}, y}, {"simcc_y", {1, 133, 576}, x}}},
        {"rank 2", {{"simcc_x", {133, 576}, x}, {"simcc_y", {1, 133, 768}, y}}},
    };
    for (const Case& c : cases) {
        try {
            trelvo::RtmwEngine engine(save(onnx_builder::constantOutputModel("input", kPoseInput, c.outputs)), logger_,
                                      64, 48, 2);
            ADD_FAILURE() << c.name << ": no error";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "RTMW engine I/O shape does not match the 133-point model") << c.name;
        }
    }
}

// The input and simcc_x are float, so the single int32 output is what must be refused.
TEST_F(RtmwEngineTest, RejectsIntegerOutput) {
    try {
        trelvo::RtmwEngine engine(save(planeSliceModel(true)), logger_, 64, 48, 2);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "RTMW requires float32 I/O bindings");
    }
}

TEST_F(RtmwEngineTest, FailedAllocationLeavesNothingBehind) {
    const auto path = save(constantPoseModel(Simcc{}));
    // The engine's three tensors come first, then the crops, the network input and the frame copy.
    for (int nth : {4, 5, 6}) {
        cuda_fault::Scope faults;
        cuda_fault::failNthCall("cudaMalloc", nth, cudaErrorMemoryAllocation);
        try {
            trelvo::RtmwEngine engine(path, logger_, 64, 48, 2);
            ADD_FAILURE() << "allocation " << nth << ": no error";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind("CUDA failure: cudaMalloc(", 0), 0u) << e.what();
        }
        // The free count must be nth − 1: every allocation made before the failing one is freed
        // exactly once.
        EXPECT_EQ(cuda_fault::callCount("cudaFree"), nth - 1) << "allocation " << nth;
    }
}

// The constant outputs decode alike for every box; only the crop differs, so expectations are
// built from each box's crop.
TEST_F(RtmwEngineTest, DecodesFixedOutputsPerBox) {
    Simcc s;
    s.atX(0, 100) = 0.8f;
    s.atY(0, 301) = 0.6f;
    // The tie goes to x bin 40, input column 20 of 288; the score is (0.5 + 0.3) / 2 = 0.4.
    s.atX(9, 40) = s.atX(9, 500) = 0.5f;  // tie: the lower bin
    s.atY(9, 700) = 0.3f;
    // Keypoint 10 scores (−0.4 − 0.2) / 2 = −0.3, so both axes fall at bin −1, −1/576 and −1/768
    // of the crop.
    for (int b = 0; b < trelvo::kSimccXBins; ++b) s.atX(10, b) = -0.4f;  // negative score: bin -1
    for (int b = 0; b < trelvo::kSimccYBins; ++b) s.atY(10, b) = -0.2f;
    trelvo::RtmwEngine engine(save(constantPoseModel(s)), logger_, 640, 480, 2);

    const std::vector<Box> boxes{{100, 100, 200, 200, 0.9f, 7}, {300, 50, 400, 250, 0.8f, 3}, {0, 0, 10, 10, 0.7f, 9}};
    const cv::Mat frame(480, 640, CV_8UC3, cv::Scalar(10, 20, 30));
    const std::vector<trelvo::PersonPose> poses = engine.infer(frame, boxes, stream_);
    ASSERT_EQ(poses.size(), 2u);  // the third box is beyond maxPeople

    // Crops: 100 × 100 box gives 125 × 166.67 around (150, 150); 100 × 200 gives 187.5 × 250 around (350, 150).
    const PoseCrop crops[] = {{150, 150, 125, 125 / 0.75}, {350, 150, 187.5, 250}};
    for (int p = 0; p < 2; ++p) {
        const trelvo::PersonPose& pose = poses[p];
        // Each pose keeps the box it came from, in input order.
        EXPECT_EQ(pose.box.id, boxes[p].id);
        EXPECT_EQ(pose.box.x1, boxes[p].x1);
        EXPECT_EQ(pose.box.score, boxes[p].score);
        const PoseCrop& c = crops[p];
        auto expectAt = [&](int k, double fx, double fy, float score) {
            EXPECT_FLOAT_EQ(pose.keypoints[3 * k], float(c.cx + fx * c.width - 0.5 * c.width)) << p << " " << k;
            EXPECT_FLOAT_EQ(pose.keypoints[3 * k + 1], float(c.cy + fy * c.height - 0.5 * c.height)) << p << " " << k;
            EXPECT_FLOAT_EQ(pose.keypoints[3 * k + 2], score) << p << " " << k;
        };
        expectAt(0, 50.0 / 288, 150.5 / 384, 0.7f);
        expectAt(9, 20.0 / 288, 350.0 / 384, 0.4f);
        expectAt(10, -1.0 / 576, -1.0 / 768, -0.3f);
        // Keypoint 50 was never set: all zeros give score 0 and bin −1.
        expectAt(50, -1.0 / 576, -1.0 / 768, 0.0f);
    }
}

TEST_F(RtmwEngineTest, ZeroWidthBoxAtTheFrameEdgeTakesItsCropFromTheHeight) {
    // A box clamped to the frame's right edge can have no width; its crop is
    // 0.75 × 1.25 × its height wide, so it still warps and decodes.
    Simcc s;
    s.atX(0, 100) = 0.8f;
    s.atY(0, 301) = 0.6f;
    trelvo::RtmwEngine engine(save(constantPoseModel(s)), logger_, 64, 48, 1);
    const cv::Mat frame(48, 64, CV_8UC3, cv::Scalar::all(0));
    // The box has zero width and height 48, so the height branch gives 60 high and 0.75 × 60 = 45
    // wide, centred on the right edge at x 64.
    const std::vector<trelvo::PersonPose> poses = engine.infer(frame, {{64, 0, 64, 48, 0.9f, 4}}, stream_);
    ASSERT_EQ(poses.size(), 1u);
    // Crop 45 × 60 around (64, 24).
    EXPECT_FLOAT_EQ(poses[0].keypoints[0], float(64 + 50.0 / 288 * 45 - 22.5));
    EXPECT_FLOAT_EQ(poses[0].keypoints[1], float(24 + 150.5 / 384 * 60 - 30));
    EXPECT_FLOAT_EQ(poses[0].keypoints[2], 0.7f);
}

TEST_F(RtmwEngineTest, NonFiniteOutputThrows) {
    Simcc s;
    s.atX(0, 0) = kNaN;
    // The NaN sits in keypoint 0's first x bin, so it passes through the engine and surfaces with
    // the host decoder's message.
    trelvo::RtmwEngine engine(save(constantPoseModel(s)), logger_, 64, 48, 1);
    const cv::Mat frame(48, 64, CV_8UC3, cv::Scalar::all(0));
    try {
        engine.infer(frame, {{0, 0, 10, 20, 1, 1}}, stream_);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Non-finite RTMW output");
    }
}

TEST_F(RtmwEngineTest, AllocationLimitsAndTimings) {
    trelvo::RtmwEngine engine(save(constantPoseModel(Simcc{})), logger_, 64, 48, 2);
    // The engine was sized for 64 × 48 frames, so one extra column or row exceeds it.
    const cv::Mat tooWide(48, 65, CV_8UC3, cv::Scalar::all(0)), tooTall(49, 64, CV_8UC3, cv::Scalar::all(0));
    {
        // An empty box list returns at once, even for an oversized frame: no frame copy,
        // synchronisation or device query happens.
        cuda_fault::Scope calls;
        EXPECT_TRUE(engine.infer(tooWide, {}, stream_).empty());
        EXPECT_EQ(cuda_fault::callCount("cudaMemcpy2DAsync") + cuda_fault::callCount("cudaStreamSynchronize") +
                      cuda_fault::callCount("cudaGetDevice"),
                  0);
    }
    for (const cv::Mat* frame : {&tooWide, &tooTall}) {
        try {
            engine.infer(*frame, {{0, 0, 10, 20, 1, 1}}, stream_);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Pose input exceeds allocation");
        }
    }
    // A single-channel frame is refused with invalid_argument rather than runtime_error.
    EXPECT_THROW(engine.infer(cv::Mat(48, 64, CV_8UC1, cv::Scalar(0)), {{0, 0, 10, 20, 1, 1}}, stream_),
                 std::invalid_argument);

    // The timings start at −1, so one left unwritten fails the non-negative checks.
    float pre = -1, inference = -1, post = -1;
    const cv::Mat fits(48, 64, CV_8UC3, cv::Scalar::all(0));
    EXPECT_EQ(engine.infer(fits, {{0, 0, 10, 20, 1, 1}, {5, 5, 30, 40, 1, 2}}, stream_, &pre, &inference, &post).size(),
              2u);
    EXPECT_GE(pre, 0);
    EXPECT_GE(inference, 0);
    EXPECT_GE(post, 0);
}

// Although three people fit, warmup runs twice on one box: two warps and two event records per
// run.
TEST_F(RtmwEngineTest, WarmupRunsTwiceOnOneBox) {
    trelvo::RtmwEngine engine(save(constantPoseModel(Simcc{})), logger_, 64, 48, 3);
    cuda_fault::Scope faults;
    engine.warmup(stream_);
    EXPECT_EQ(cuda_fault::callCount("nppiWarpAffine_8u_C3R_Ctx"), 2);
    EXPECT_EQ(cuda_fault::callCount("cudaEventRecord"), 4);
}

// NPP failures report the injected status number, CUDA failures start with "CUDA failure: ", and a
// later call on the same engine still succeeds.
TEST_F(RtmwEngineTest, ReportsNppAndCudaFailures) {
    trelvo::RtmwEngine engine(save(constantPoseModel(Simcc{})), logger_, 64, 48, 2);
    const cv::Mat frame(48, 64, CV_8UC3, cv::Scalar::all(0));
    const std::vector<Box> boxes{{0, 0, 10, 20, 1, 1}};
    for (const char* function : {"nppiSet_8u_C3R_Ctx", "nppiWarpAffine_8u_C3R_Ctx"}) {
        cuda_fault::Scope faults;
        cuda_fault::failNthCall(function, 1, NPP_COEFFICIENT_ERROR);
        try {
            engine.infer(frame, boxes, stream_);
            ADD_FAILURE() << function << ": no error";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "NPP error -56") << function;
        }
    }
    for (const char* function : {"cudaMemcpy2DAsync", "cudaLaunchKernel", "cudaEventCreate", "cudaMemcpyAsync"}) {
        cuda_fault::Scope faults;
        cuda_fault::failNthCall(function, 1, cudaErrorInvalidValue);
        try {
            engine.infer(frame, boxes, stream_);
            ADD_FAILURE() << function << ": no error";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind("CUDA failure: ", 0), 0u) << e.what();
        }
    }
    // The engine stays usable after a reported failure.
    EXPECT_EQ(engine.infer(frame, boxes, stream_).size(), 1u);
}

// The crop, normalisation and slicing of planeSliceModel computed on the host.
std::vector<float> referenceKeypoints(const cv::Mat& crop, const Box& box) {
    // The index uses crop.cols as its row length, so the crop must be exactly the 288 × 384 input;
    // each channel is normalised in double, rounded to float once, and stored in the plane of the
    // same index.
    const std::size_t plane = std::size_t(trelvo::kInputWidth) * trelvo::kInputHeight;
    std::vector<float> planes(3 * plane);
    for (int y = 0; y < crop.rows; ++y) {
        for (int x = 0; x < crop.cols; ++x) {
            const cv::Vec3b p = crop.at<cv::Vec3b>(y, x);
            const std::size_t i = std::size_t(y) * crop.cols + x;
            planes[i] = float((p[0] - 123.675) / 58.395);
            planes[plane + i] = float((p[1] - 116.28) / 57.12);
            planes[2 * plane + i] = float((p[2] - 103.53) / 57.375);
        }
    }
    // As in planeSliceModel, x is plane 0 plus plane 2 summed in float and y is the start of plane
    // 1, decoded with the box's own crop.
    std::vector<float> x(trelvo::kSimccXFloats),
        y(planes.begin() + plane, planes.begin() + plane + trelvo::kSimccYFloats);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = planes[i] + planes[2 * plane + i];
    std::vector<float> keypoints(trelvo::kKeypointCount * 3);
    trelvo::decodeSimcc(x.data(), y.data(), trelvo::poseCrop(box), keypoints.data());
    return keypoints;
}

TEST_F(RtmwEngineTest, CropAndNormalisationEndToEnd) {
    // Boxes 230.4 wide give crops of 288 × 384 frame pixels around whole-pixel
    // centres, so each crop is an exact copy of a frame region.
    cv::Mat frame(500, 400, CV_8UC3);
    cv::randu(frame, 0, 256);
    // Box 1 is 230.4 × 300; since 0.75 × 300 = 225 < 230.4, its crop is 1.25 × 230.4 = 288 wide
    // and 384 high around (216, 200), starting at x 72, y 8; box 2, centred on (176, 260), starts
    // at x 32, y 68.
    const std::vector<Box> boxes{{100.8f, 50, 331.2f, 350, 0.9f, 1}, {60.8f, 110, 291.2f, 410, 0.8f, 2}};
    const cv::Rect regions[] = {{72, 8, 288, 384}, {32, 68, 288, 384}};
    trelvo::RtmwEngine engine(save(planeSliceModel()), logger_, 400, 500, 2);
    const std::vector<trelvo::PersonPose> poses = engine.infer(frame, boxes, stream_);
    ASSERT_EQ(poses.size(), 2u);
    for (int p = 0; p < 2; ++p) {
        const std::vector<float> expected = referenceKeypoints(frame(regions[p]), boxes[p]);
        // Exact float equality needs the engine's crop, normalisation and decoding to match the
        // host reference bit for bit.
        EXPECT_EQ(std::vector<float>(poses[p].keypoints.begin(), poses[p].keypoints.end()), expected) << "person " << p;
    }
}

// The crop holds two crop pixels per frame pixel and reaches 22 pixels left of the
// frame, so the frame's first column is blended into its own crop columns: a white
// first column must change the output.
TEST_F(RtmwEngineTest, CropReadsTheFramesFirstColumn) {
    const cv::Mat black(200, 300, CV_8UC3, cv::Scalar::all(0));
    cv::Mat firstColumnWhite = black.clone();
    firstColumnWhite.col(0).setTo(cv::Scalar::all(255));
    // The 115.2 × 100 box is width-limited: its crop is 144 × 192 around (50, 100), doubled to the
    // 288-wide input, so its left edge sits at x −22.
    const Box box{50 - 57.6f, 50, 50 + 57.6f, 150, 1, 1};
    trelvo::RtmwEngine engine(save(planeSliceModel()), logger_, 300, 200, 1);
    const auto dark = engine.infer(black, {box}, stream_).at(0).keypoints;
    const auto lit = engine.infer(firstColumnWhite, {box}, stream_).at(0).keypoints;
    // Frame column 0 lies in every crop row, and the x output sums the crop's first 266 rows, so
    // lighting that column must change the result.
    EXPECT_NE(lit, dark);
}

TEST_F(RtmwEngineTest, CropOutsideTheFrameStaysBlack) {
    // A white frame and a crop reaching 40 pixels left of and 60 above the frame.
    const cv::Mat frame(300, 200, CV_8UC3, cv::Scalar::all(255));
    // The box is 230.4 × 290 and 0.75 × 290 = 217.5 < 230.4, so the crop is 288 × 384 around (104,
    // 132), starting at x −40, y −60 at a scale of 1.
    const Box box{-40 + 28.8f, -60 + 47, -40 + 259.2f, -60 + 337, 1, 1};
    trelvo::RtmwEngine engine(save(planeSliceModel()), logger_, 200, 300, 1);
    const std::vector<trelvo::PersonPose> poses = engine.infer(frame, {box}, stream_);
    ASSERT_EQ(poses.size(), 1u);
    // A white row's x maximum is plane 0 plus plane 2 of a white pixel and its y maximum is plane
    // 1; the score is their mean.
    const float white =
        (float((255 - 123.675) / 58.395) + float((255 - 103.53) / 57.375) + float((255 - 116.28) / 57.12)) * 0.5f;
    const PoseCrop crop = trelvo::poseCrop(box);
    for (int k = 0; k < trelvo::kKeypointCount; ++k) {
        const float* kp = &poses[0].keypoints[3 * k];
        // Keypoint k's x row is flat values 576k to 576k + 575, crop rows 2k and 2k + 1; its y
        // chunk covers crop rows 768k / 288 to 768(k + 1) / 288; crop rows 0 to 59 lie above the
        // frame.
        if (2 * k + 1 < 60) {
            // Both rows of the x distribution and the whole y chunk lie above the frame.
            if (768 * (k + 1) <= 60 * 288) {
                // Pixels outside the frame are black, which normalises below zero in every plane,
                // so the score is negative and x falls at bin −1, width / 576 left of the crop.
                EXPECT_LT(kp[2], 0) << k;
                EXPECT_FLOAT_EQ(kp[0], float(crop.cx - 0.5 * crop.width - crop.width / 576)) << k;
            }
        } else if (2 * k >= 61 && 768 * k >= 61 * 288) {
            // Rows inside the frame: the first white value is column 40 (the frame's left
            // edge, give or take the edge pixel), decoded as half a bin per value.
            EXPECT_FLOAT_EQ(kp[2], white) << k;
            EXPECT_NEAR(kp[0], crop.cx - 0.5 * crop.width + 20.0 / 288 * crop.width, 0.6) << k;
        }
    }
}

}  // namespace
