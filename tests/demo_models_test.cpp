// The demo engines through the real detector and pose estimator: they find the rendered
// people where the renderer put them, follow them when they move, and find nobody in an
// empty scene.
#include "demo_models.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <opencv2/imgproc.hpp>

#include "demo_palette.hpp"
#include "demo_scene.hpp"
#include "detector.hpp"
#include "pose_engine.hpp"
#include "temp_dir.hpp"

namespace {

// Same as the demo's default size, so the scene built from {kFrame, false} matches the one the
// demo writes when no --width or --height is given.
const cv::Size kFrame{960, 768};

// The offset moves both the feet and the right hand root while the height stays 460, so the whole
// figure is drawn the same distance away.
demo::PersonSpec reachingPerson(cv::Point2d offset = {}) {
    demo::PersonSpec person;
    person.height = 460;
    person.feet = cv::Point2d(480, 745) + offset;
    person.rightHandRoot = cv::Point2d(300, 390) + offset;
    return person;
}

// People are drawn in vector order over the background, so a later person covers an earlier one
// where they overlap.
cv::Mat render(const std::vector<demo::PersonSpec>& people) {
    cv::Mat frame = demo::renderBackground(kFrame);
    for (const auto& person : people) demo::drawPerson(frame, person);
    return frame;
}

// Bounding box (x, y, width, height) of the pixels where person i is visible: where the
// scene differs from the same scene without that person.
cv::Rect visibleExtent(const std::vector<demo::PersonSpec>& people, std::size_t i) {
    std::vector<demo::PersonSpec> others = people;
    others.erase(others.begin() + static_cast<std::ptrdiff_t>(i));
    cv::Mat difference, changed;
    // Pixels of the person hidden behind someone else render identically in both images and drop
    // out; a fully hidden person leaves an empty mask, and boundingRect then gives an empty
    // rectangle.
    cv::absdiff(render(people), render(others), difference);
    cv::cvtColor(difference, changed, cv::COLOR_BGR2GRAY);
    return cv::boundingRect(changed > 0);
}

// x2 and y2 are compared with x + width and y + height, the first column and row past the person,
// each within the tolerance.
void expectBoxAround(const trelvo::Box& box, const cv::Rect& extent, float tolerance) {
    EXPECT_NEAR(box.x1, extent.x, tolerance);
    EXPECT_NEAR(box.y1, extent.y, tolerance);
    EXPECT_NEAR(box.x2, extent.x + extent.width, tolerance);
    EXPECT_NEAR(box.y2, extent.y + extent.height, tolerance);
}

// Euclidean BGR distance scaled by 255: black to white is sqrt(3), about 1.73, and a shift of (7,
// -7, 7) is about 0.048.
double unitDistance(const cv::Scalar& a, const cv::Scalar& b) {
    return std::hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]) / 255.0;
}

// One colour per keypoint, none of them grey, every pair far enough apart that their tolerance
// balls never overlap, and every body slot colour outside every code's body tolerance.
TEST(DemoPaletteTest, CodeColoursAreDistinctAndApartFromBodiesAndGreys) {
    const auto& codes = demo::keypointColours();
    ASSERT_EQ(codes.size(), static_cast<std::size_t>(trelvo::kKeypointCount));
    for (std::size_t i = 0; i < codes.size(); ++i) {
        const auto [lo, hi] = std::minmax({codes[i][0], codes[i][1], codes[i][2]});
        // A spread of at least 102 between the largest and smallest channel, 0.4 of full scale,
        // keeps each code colour away from the greys.
        EXPECT_GE(hi - lo, 102) << "grey code colour " << i;
        for (std::size_t j = i + 1; j < codes.size(); ++j) {
            // Two code colours never both match one pixel.
            EXPECT_GE(unitDistance(codes[i], codes[j]), 2 * demo::kCodeTolerance) << i << " " << j;
        }
        for (int s = 0; s < demo::kPersonSlots; ++s) {
            // A body pixel never matches a code colour, nor a code pixel a body.
            EXPECT_GT(unitDistance(codes[i], demo::slotColour(s)), demo::kBodyTolerance) << i << " " << s;
        }
    }
    for (int s = 0; s < demo::kPersonSlots; ++s) {
        for (int t = s + 1; t < demo::kPersonSlots; ++t) {
            // Body slots stay more than twice the body tolerance apart, so one pixel can match at
            // most one slot's body.
            EXPECT_GT(unitDistance(demo::slotColour(s), demo::slotColour(t)), 2 * demo::kBodyTolerance);
        }
    }
}

// Closest approach of colour c to the mixtures of a and b that resampling makes.
double mixtureDistance(const cv::Scalar& c, const cv::Scalar& a, const cv::Scalar& b) {
    double nearest = unitDistance(c, a);
    // Samples the segment from a to b in 200 even steps, plus a itself, so the nearest mixture is
    // found to within 1/200 of the segment's length.
    for (int step = 1; step <= 200; ++step) nearest = std::min(nearest, unitDistance(c, a + (b - a) * (step / 200.0)));
    return nearest;
}

TEST(DemoPaletteTest, EdgesNeverPassForADrawnKeypoint) {
    // Resampled edges mix a disc with its body, and a body with another body or the
    // surroundings; none of these mixtures may come near the code colour of a drawn
    // keypoint (body, feet, hands), or that keypoint would be found on an edge.
    const auto& codes = demo::keypointColours();
    // Only drawn keypoints are checked: indices below 23 and those from the left hand root on; the
    // face indices in between get no disc.
    std::vector<int> drawn;
    for (int k = 0; k < trelvo::kKeypointCount; ++k) {
        if (k < 23 || k >= trelvo::kLeftHandRoot) drawn.push_back(k);
    }
    // The margin a mixture must keep from a code colour is kCodeTolerance / sqrt(2), about 0.71 of
    // the tolerance.
    const double matchRadius = demo::kCodeTolerance / std::sqrt(2.0);
    // Black and four fixed colours are the surroundings a body edge may blend into.
    const std::vector<cv::Scalar> surroundings{
        {0, 0, 0}, {124, 116, 104}, {72, 72, 72}, {140, 140, 140}, {205, 205, 205}};
    for (int s = 0; s < demo::kPersonSlots; ++s) {
        const cv::Scalar body = demo::slotColour(s);
        std::vector<cv::Scalar> neighbours = surroundings;
        // Every slot is added, the body's own included; that one reduces the mixture to the plain
        // body colour, the others stand for overlapping people.
        for (int t = 0; t < demo::kPersonSlots; ++t) neighbours.push_back(demo::slotColour(t));
        for (const int c : drawn) {
            for (const auto& other : neighbours) {
                EXPECT_GT(mixtureDistance(codes[c], body, other), matchRadius) << c << " body " << s << " " << other;
            }
            // Disc edges: the disc of keypoint a blending into the body must not come near the
            // code of any other drawn keypoint c.
            for (const int a : drawn) {
                if (a == c) continue;
                EXPECT_GT(mixtureDistance(codes[c], codes[a], body), matchRadius)
                    << c << " disc " << a << " body " << s;
            }
        }
    }
}

// Builds the demo engines, the detector and the pose estimator once for the whole suite, since
// every test shares them, and runs all inference on one non-blocking CUDA stream.
class DemoEnginesTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = std::make_unique<testing_support::TempDir>();
        demo::writeEngines(dir_->path());
        logger_ = std::make_unique<trelvo::TrtLogger>();
        // The detector gets 0.3 confidence and at most 3 people, the same values the demo
        // configuration carries.
        detector_ = std::make_unique<vys::Detector>(dir_->path() / "yolo11s.engine", *logger_, 0.3f, 3);
        pose_ = std::make_unique<trelvo::RtmwEngine>(dir_->path() / "rtmw_l_384.engine", *logger_, kFrame.width,
                                                     kFrame.height, 3);
        ASSERT_EQ(cudaStreamCreateWithFlags(&stream_, cudaStreamNonBlocking), cudaSuccess);
    }
    // Tears down in reverse order: the stream, then the pose engine and detector, and last the
    // temporary directory holding their engine files.
    static void TearDownTestSuite() {
        cudaStreamDestroy(stream_);
        pose_.reset();
        detector_.reset();
        dir_.reset();
    }

    // detect and estimate forward to the shared engines on the suite's stream; estimate takes the
    // boxes detect returned.
    std::vector<trelvo::Box> detect(const cv::Mat& frame) { return detector_->infer(frame, stream_, 0); }
    std::vector<trelvo::PersonPose> estimate(const cv::Mat& frame, const std::vector<trelvo::Box>& boxes) {
        return pose_->infer(frame, boxes, stream_);
    }

    static std::unique_ptr<testing_support::TempDir> dir_;
    static std::unique_ptr<trelvo::TrtLogger> logger_;
    static std::unique_ptr<vys::Detector> detector_;
    static std::unique_ptr<trelvo::RtmwEngine> pose_;
    static cudaStream_t stream_;
};

// Static members are defined once outside the class; the stream stays null until SetUpTestSuite
// creates it.
std::unique_ptr<testing_support::TempDir> DemoEnginesTest::dir_;
std::unique_ptr<trelvo::TrtLogger> DemoEnginesTest::logger_;
std::unique_ptr<vys::Detector> DemoEnginesTest::detector_;
std::unique_ptr<trelvo::RtmwEngine> DemoEnginesTest::pose_;
cudaStream_t DemoEnginesTest::stream_ = nullptr;

// Opens the engine files directly, without the wrappers, to pin tensor names and the detector's
// shapes: a 640x640 input and an output of 84 by 8400.
TEST_F(DemoEnginesTest, EnginesHaveTheRealTensorInterfaces) {
    const trelvo::TrtEngine detector(dir_->path() / "yolo11s.engine", *logger_);
    EXPECT_EQ(detector.inputs(), std::vector<std::string>{"images"});
    EXPECT_EQ(detector.outputs(), std::vector<std::string>{"output0"});
    const trelvo::TrtEngine pose(dir_->path() / "rtmw_l_384.engine", *logger_);
    EXPECT_EQ(pose.inputs(), std::vector<std::string>{"input"});
    EXPECT_EQ(pose.outputs(), (std::vector<std::string>{"simcc_x", "simcc_y"}));
    const nvinfer1::Dims32 input = detector.shape("images");
    ASSERT_EQ(input.nbDims, 4);
    EXPECT_EQ(input.d[2], 640);
    EXPECT_EQ(input.d[3], 640);
    const nvinfer1::Dims32 output = detector.shape("output0");
    ASSERT_EQ(output.nbDims, 3);
    EXPECT_EQ(output.d[1], 84);
    EXPECT_EQ(output.d[2], 8400);
}

TEST_F(DemoEnginesTest, FindsOnePersonWithItsBoxAndKeypoints) {
    const demo::PersonSpec person = reachingPerson();
    const cv::Mat frame = render({person});
    const auto boxes = detect(frame);
    ASSERT_EQ(boxes.size(), 1u);
    // The box must lie within 2 px of the pixels that actually changed, with a score above 0.9.
    expectBoxAround(boxes[0], visibleExtent({person}, 0), 2.0f);
    EXPECT_GT(boxes[0].score, 0.9f);

    const auto poses = estimate(frame, boxes);
    ASSERT_EQ(poses.size(), 1u);
    const demo::Figure figure = demo::makeFigure(person);
    double total = 0;
    int drawn = 0;
    // Each pose holds three floats per keypoint, x, y and score, so keypoint k starts at index 3k.
    for (int k = 0; k < trelvo::kKeypointCount; ++k) {
        // Body, feet and hands are drawn, the face is not.
        EXPECT_EQ(figure.radius[k] > 0, k < 23 || k >= trelvo::kLeftHandRoot) << "keypoint " << k;
        if (figure.radius[k] == 0) continue;
        const float* kp = &poses[0].keypoints[3 * k];
        const double error = std::hypot(kp[0] - figure.points[k].x, kp[1] - figure.points[k].y);
        EXPECT_LT(error, 3.0) << "keypoint " << k;
        EXPECT_GT(kp[2], 0.5f) << "keypoint " << k;
        total += error;
        ++drawn;
    }
    // 65 keypoints are drawn; each must lie within 3 px of where it was drawn with a score above
    // 0.5, and their mean error must stay below 1.5 px.
    EXPECT_EQ(drawn, 65);
    EXPECT_LT(total / drawn, 1.5);
}

TEST_F(DemoEnginesTest, FindsTwoOverlappingPeopleApart) {
    // The scene while the bystander stands in front of the reaching person.
    const demo::Scene scene({kFrame, false});
    // Frame 80 of the long scene is when the bystander stands in front of the reaching person; the
    // scene's own list confirms two people there.
    const int frame = 80;
    const auto people = scene.people(frame);
    ASSERT_EQ(people.size(), 2u);
    const auto boxes = detect(scene.render(frame));
    ASSERT_EQ(boxes.size(), 2u);  // left to right: the reaching person, then the bystander
    // Box i is compared with the visible extent of person i, so the detector must return people in
    // the scene's order, and the partly covered reaching person is measured only by the pixels
    // left showing.
    for (std::size_t i = 0; i < 2; ++i) expectBoxAround(boxes[i], visibleExtent(people, i), 2.0f);
    const auto area = [](const trelvo::Box& b) { return (b.x2 - b.x1) * (b.y2 - b.y1); };
    EXPECT_LT(area(boxes[1]), 0.5f * area(boxes[0]));  // small enough for the isolated re-run
}

TEST_F(DemoEnginesTest, MovedPersonMovesBoxAndKeypointsByTheSameOffset) {
    const cv::Mat still = render({reachingPerson()});
    const auto stillBoxes = detect(still);
    ASSERT_EQ(stillBoxes.size(), 1u);
    const auto stillPose = estimate(still, stillBoxes);
    const demo::Figure figure = demo::makeFigure(reachingPerson());
    // Box edges must move by the offset within 1.5 px and drawn keypoints within 2 px, measured
    // against the unmoved run, so any fixed detection error cancels out.
    for (const cv::Point2d offset : {cv::Point2d(9, 6), cv::Point2d(-12, 3), cv::Point2d(5, -7)}) {
        const cv::Mat moved = render({reachingPerson(offset)});
        const auto boxes = detect(moved);
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_NEAR(boxes[0].x1 - stillBoxes[0].x1, offset.x, 1.5) << offset;
        EXPECT_NEAR(boxes[0].x2 - stillBoxes[0].x2, offset.x, 1.5) << offset;
        EXPECT_NEAR(boxes[0].y1 - stillBoxes[0].y1, offset.y, 1.5) << offset;
        EXPECT_NEAR(boxes[0].y2 - stillBoxes[0].y2, offset.y, 1.5) << offset;
        const auto poses = estimate(moved, boxes);
        for (int k = 0; k < trelvo::kKeypointCount; ++k) {
            // Undrawn face keypoints have no disc to follow and are skipped.
            if (figure.radius[k] == 0) continue;
            EXPECT_NEAR(poses[0].keypoints[3 * k] - stillPose[0].keypoints[3 * k], offset.x, 2.0) << k << offset;
            EXPECT_NEAR(poses[0].keypoints[3 * k + 1] - stillPose[0].keypoints[3 * k + 1], offset.y, 2.0)
                << k << offset;
        }
    }
}

TEST_F(DemoEnginesTest, EmptySceneHasNobody) {
    // Frame 0 of the long scene holds nobody, and neither it nor the bare background may yield a
    // box.
    const demo::Scene scene({kFrame, false});
    EXPECT_TRUE(scene.people(0).empty());
    EXPECT_TRUE(detect(scene.render(0)).empty());
    EXPECT_TRUE(detect(demo::renderBackground(kFrame)).empty());
}

TEST_F(DemoEnginesTest, KeypointNotDrawnScoresLow) {
    const demo::PersonSpec person = reachingPerson();
    const demo::Figure figure = demo::makeFigure(person);
    const cv::Mat frame = render({person});
    const auto boxes = detect(frame);
    ASSERT_EQ(boxes.size(), 1u);
    // Three body keypoints and one from each hand, all drawn ones.
    for (const int k : {0, 10, 15, trelvo::kLeftHandRoot + 8, trelvo::kRightHandRoot + 12}) {
        cv::Mat hidden = frame.clone();
        // Paints over the keypoint's disc in the person's body colour, 2 px past its radius so no
        // rim of the code colour is left.
        cv::circle(hidden, cv::Point(cvRound(figure.points[k].x), cvRound(figure.points[k].y)),
                   cvRound(figure.radius[k]) + 2, demo::slotColour(person.slot), cv::FILLED);
        // Both estimates use the same boxes, so only the painted disc differs between them.
        const float shown = estimate(frame, boxes)[0].keypoints[3 * k + 2];
        const float gone = estimate(hidden, boxes)[0].keypoints[3 * k + 2];
        EXPECT_GT(shown, 0.5f) << "keypoint " << k;
        EXPECT_LT(gone, 0.25f) << "keypoint " << k;
    }
}

TEST_F(DemoEnginesTest, KeypointColoursTolerateCameraNoiseOnly) {
    const demo::PersonSpec person = reachingPerson();
    const cv::Mat frame = render({person});
    const auto boxes = detect(frame);
    ASSERT_EQ(boxes.size(), 1u);
    const auto reference = estimate(frame, boxes)[0];
    struct Case {
        cv::Scalar shift;  // added to every pixel of the keypoint's code colour
        bool found;
    };
    // The first two shifts move a code by about 0.048 and 0.041 in unitDistance and must still be
    // found; the last two move it by about 0.17 and 0.157 and must drop below a 0.25 score.
    const Case cases[] = {{{7, -7, 7}, true}, {{-6, 6, 6}, true}, {{25, 25, -25}, false}, {{0, 40, 0}, false}};
    for (const int k : {10, trelvo::kRightHandRoot + 8}) {
        const cv::Scalar code = demo::keypointColours()[k];
        for (const Case& c : cases) {
            cv::Mat shifted = frame.clone();
            cv::Mat pixels;
            // The code colour as both bounds selects only pixels exactly that colour, so resampled
            // disc edges keep their colour and only the disc interior shifts.
            cv::inRange(frame, code, code, pixels);
            shifted.setTo(code + c.shift, pixels);
            const auto poses = estimate(shifted, boxes);
            const float* kp = &poses[0].keypoints[3 * k];
            const float* ref = &reference.keypoints[3 * k];
            if (c.found) {
                // A found keypoint must keep its score within 2% and its position within 0.5 px of
                // the unshifted frame.
                EXPECT_NEAR(kp[2], ref[2], 0.02f * ref[2]) << k << " " << c.shift;
                EXPECT_NEAR(kp[0], ref[0], 0.5f) << k << " " << c.shift;
                EXPECT_NEAR(kp[1], ref[1], 0.5f) << k << " " << c.shift;
            } else {
                EXPECT_LT(kp[2], 0.25f) << k << " " << c.shift;
            }
        }
    }
}

}  // namespace
