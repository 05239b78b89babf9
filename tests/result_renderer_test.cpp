/*
 * Checks the OpenCV drawing of frame results against images rebuilt here with the same OpenCV
 * primitives. Each test builds a FrameResult with the helpers below and renders it with
 * renderResult, renderCanOverlay or renderVisualization. It then compares the whole output pixel
 * for pixel with same(), or probes single pixels with at(). The colour constants are the BGR
 * values the renderer must produce. The expected dashes, dots and text are drawn with put, dash
 * and dot, which fix the font, line type and anti-aliasing, so that exact equality can hold.
 */
#include "result_renderer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using vys::FrameResult;

// Fill of every test frame; a probed pixel still equal to it means nothing was drawn there.
const cv::Scalar kBackground(50, 60, 70);
// Fill of the text panels and of the dashboard canvas around the scaled frame.
const cv::Scalar kPanel(20, 24, 30);
// Colour of person boxes and their ID labels.
const cv::Scalar kPerson(0, 220, 255);
// Joints and solid bones of side 0's arm; kRightArm below is the same for side 1.
const cv::Scalar kLeftArm(40, 40, 255);
const cv::Scalar kRightArm(30, 230, 30);
// Used for dashed bones of either side and for hands that are not distance-eligible, so the colour
// alone does not tell the side.
const cv::Scalar kDashed(0, 140, 255);
// Blend colour and outline colour of the door mask.
const cv::Scalar kMask(255, 180, 0);

// Builds a BGR image whose rows are stride = width * 3 + padding bytes apart. All bytes start at 7
// and only the pixel bytes get the fill, so a renderer that copied padding as pixels would show
// it. Example: width 16 and padding 5 give stride 53 and 477 bytes for 9 rows.
std::shared_ptr<vys::BgrImage> frame(int width, int height, const cv::Scalar& fill, int padding = 0) {
    auto image = std::make_shared<vys::BgrImage>();
    image->width = width;
    image->height = height;
    image->stride = width * 3 + padding;
    image->data.assign(static_cast<std::size_t>(image->stride) * height, 7);
    // Wraps the buffer without copying and with the explicit row step, so setTo writes pixels only
    // and leaves the padding at 7.
    cv::Mat view(height, width, CV_8UC3, image->data.data(), image->stride);
    view.setTo(fill);
    return image;
}

// Base for expected images: a continuous mat filled with one colour.
cv::Mat canvas(int width, int height, const cv::Scalar& fill = kBackground) {
    return cv::Mat(height, width, CV_8UC3, fill);
}

// Smallest result the renderer accepts: a background frame and risk level clear; tests then add
// persons, hands, masks and regions.
FrameResult result(int width, int height) {
    FrameResult r;
    r.image = frame(width, height, kBackground);
    r.risk.riskLevel = "clear";
    return r;
}

// Exact equality: same size and type and a largest per-channel difference of zero.
bool same(const cv::Mat& a, const cv::Mat& b) {
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

// Reads pixel (x, y); Mat::at takes the row first, hence (y, x). The result is a Scalar so it
// compares directly with the colour constants.
cv::Scalar at(const cv::Mat& image, int x, int y) {
    const cv::Vec3b p = image.at<cv::Vec3b>(y, x);
    return {double(p[0]), double(p[1]), double(p[2])};
}

// Text drawn the way the panels and labels are expected to be: Hershey simplex font, anti-aliased.
void put(cv::Mat& image, const std::string& line, cv::Point origin, double scale, const cv::Scalar& colour,
         int thickness = 1) {
    cv::putText(image, line, origin, cv::FONT_HERSHEY_SIMPLEX, scale, colour, thickness, cv::LINE_AA);
}

// One dash of a dashed bone, a plain anti-aliased line between the dash's rounded end points.
void dash(cv::Mat& image, cv::Point a, cv::Point b, const cv::Scalar& colour, int thickness) {
    cv::line(image, a, b, colour, thickness, cv::LINE_AA);
}

// A joint marker: a filled, anti-aliased circle.
void dot(cv::Mat& image, cv::Point centre, int radius, const cv::Scalar& colour) {
    cv::circle(image, centre, radius, colour, cv::FILLED, cv::LINE_AA);
}

// Places keypoint index at (x, y) with score 0.9.
void setPoint(vys::KeypointSet& keypoints, int index, double x, double y) { keypoints[index] = {x, y, 0.9}; }

// Person with track id 5 and the given box. Both sides' hand_state is rejected, so no hand is
// drawn until a test changes a side.
vys::PersonResult person(double x1, double y1, double x2, double y2) {
    vys::PersonResult p;
    p.trackId = 5;
    p.x1 = x1;
    p.y1 = y1;
    p.x2 = x2;
    p.y2 = y2;
    for (auto& side : p.sides) side.hand_state = "rejected";
    return p;
}

// The frame has five padding bytes per row and nothing else to draw. The output must equal the
// fill and be continuous, so the padding is dropped. It must also own its own buffer instead of
// pointing into the input's.
TEST(ResultRenderer, FrameWithoutContentIsCopiedUnchanged) {
    FrameResult r;
    r.image = frame(16, 9, kBackground, 5);
    // nullptr means no CAN snapshot in place of the result's own; false means no panels.
    const cv::Mat out = vys::renderResult(r, nullptr, false);
    EXPECT_TRUE(same(out, canvas(16, 9)));
    ASSERT_TRUE(out.isContinuous());
    EXPECT_NE(out.data, r.image->data.data());
}

// Every malformation must throw std::invalid_argument with its exact message, whether or not
// panels are drawn.
TEST(ResultRenderer, RejectsMissingOrMalformedImagesAndMasks) {
    struct Case {
        const char* name;
        std::function<void(FrameResult&)> change;
        const char* message;
    };
    // Builds an all-zero mask with chosen geometry and byte count, so only its shape can be at
    // fault.
    auto mask = [](int width, int height, int stride, std::size_t bytes) {
        auto m = std::make_shared<vys::BinaryMask>();
        m->width = width;
        m->height = height;
        m->stride = stride;
        m->data.assign(bytes, 0);
        return m;
    };
    // The image cases break the frame itself. The mask cases pair a door mask with the 6 x 4 frame
    // that result(6, 4) builds below, and each breaks one property: width 5, height 5, stride 5
    // (below width 6), or 23 bytes (one short of 6 * 4).
    const std::vector<Case> cases = {
        {"no image", [](FrameResult& r) { r.image.reset(); }, "Result has no frame image"},
        {"zero width", [](FrameResult& r) { r.image = frame(0, 4, kBackground); }, "Malformed result image"},
        {"zero height", [](FrameResult& r) { r.image = frame(4, 0, kBackground); }, "Malformed result image"},
        {"narrow stride",
         [](FrameResult& r) {
             // A stride of 17 is below width * 3 = 18, so rows would overlap.
             auto image = frame(6, 4, kBackground);
             image->stride = 17;
             r.image = image;
         },
         "Malformed result image"},
        {"short data",
         [](FrameResult& r) {
             // One byte short of stride * height = 72.
             auto image = frame(6, 4, kBackground);
             image->data.pop_back();
             r.image = image;
         },
         "Malformed result image"},
        {"mask width", [&](FrameResult& r) { r.doorMask = mask(5, 4, 5, 20); }, "Result mask does not match image"},
        {"mask height", [&](FrameResult& r) { r.doorMask = mask(6, 5, 6, 30); }, "Result mask does not match image"},
        {"mask stride", [&](FrameResult& r) { r.doorMask = mask(6, 4, 5, 24); }, "Result mask does not match image"},
        {"mask data", [&](FrameResult& r) { r.doorMask = mask(6, 4, 6, 23); }, "Result mask does not match image"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FrameResult r = result(6, 4);
        c.change(r);
        // Both rendering modes must check their input before drawing anything.
        for (bool panels : {false, true}) {
            try {
                vys::renderResult(r, nullptr, panels);
                // Reached only when renderResult returned normally.
                ADD_FAILURE() << "no exception";
            } catch (const std::invalid_argument& error) {
                EXPECT_STREQ(error.what(), c.message);
            }
        }
    }
}

TEST(ResultRenderer, DoorMaskIsBlendedAndOutlined) {
    FrameResult r;
    r.image = frame(40, 30, cv::Scalar(100, 100, 100));
    auto mask = std::make_shared<vys::BinaryMask>();
    mask->width = 40;
    mask->height = 30;
    mask->stride = 43;  // padding bytes are not pixels
    mask->data.assign(43 * 30, 0);
    // Column 41 is past width 40, so it lies in the padding. Setting it to 255 checks that only
    // the first width bytes of each row count as pixels.
    for (int y = 0; y < 30; ++y) mask->data[y * 43 + 41] = 255;
    // A 20 x 10 door region from (5, 10) to (24, 19) with byte value 1.
    for (int y = 10; y <= 19; ++y) {
        for (int x = 5; x <= 24; ++x) mask->data[y * 43 + x] = 1;  // any non-zero byte is door
    }
    r.doorMask = mask;
    const cv::Mat out = vys::renderResult(r, nullptr, false);

    // 100 * 0.75 + (255, 180, 0) * 0.25 = (138.75, 120, 75)
    cv::Mat expected = canvas(40, 30, cv::Scalar(100, 100, 100));
    // 138.75 rounds to 139 in the 8-bit image.
    expected(cv::Rect(5, 10, 20, 10)).setTo(cv::Scalar(139, 120, 75));
    // The 2 px outline is drawn over the blend along the region border, so corner pixel (5, 10) is
    // pure kMask.
    cv::rectangle(expected, {5, 10}, {24, 19}, kMask, 2, cv::LINE_8);
    EXPECT_TRUE(same(out, expected));
    EXPECT_EQ(at(out, 12, 14), cv::Scalar(139, 120, 75));
    EXPECT_EQ(at(out, 5, 10), kMask);
    // Right of the region and below the padding column: left untouched.
    EXPECT_EQ(at(out, 30, 14), cv::Scalar(100, 100, 100));
}

TEST(ResultRenderer, ArmsAreSolidWithConsensusElseDashed) {
    FrameResult r = result(200, 200);
    // Box corners truncate to (20, 30) and (150, 160), as the expected rectangle shows.
    vys::PersonResult p = person(20.9, 30.7, 150.2, 160.9);
    setPoint(p.keypoints, 5, 40.6, 50.9);  // truncated to (40, 50)
    setPoint(p.keypoints, 7, 90, 50);
    setPoint(p.keypoints, 9, 90, 100);
    setPoint(p.keypoints, 6, 120.7, 60.2);
    setPoint(p.keypoints, 8, 120, 90);
    setPoint(p.keypoints, 10, 140, 90);
    // Side 0 has no consensus, so its bones are dashed in kDashed while its joints keep kLeftArm.
    // Side 1 has consensus and is drawn solid.
    p.sides[0].consensus = false;
    p.sides[1].consensus = true;
    r.persons.push_back(p);
    const cv::Mat out = vys::renderResult(r, nullptr, false);

    cv::Mat expected = canvas(200, 200);
    cv::rectangle(expected, {20, 30}, {150, 160}, kPerson, 2, cv::LINE_8);
    // The 50 px bone from x 40 to x 90 gets 8 px dashes every 14 px, starting at 40, 54, 68 and
    // 82. The last dash ends exactly at 90, and pixel 51 falls in the gap between 48 and 54.
    for (int x : {40, 54, 68, 82}) dash(expected, {x, 50}, {x + 8, 50}, kDashed, 3);
    // Drawing order matters because later strokes cover earlier ones. Each bone is drawn, then a
    // dot at its far end. The first joints (40, 50) and (120, 60) get no dot.
    dot(expected, {90, 50}, 4, kLeftArm);
    for (int y : {50, 64, 78, 92}) dash(expected, {90, y}, {90, y + 8}, kDashed, 3);
    dot(expected, {90, 100}, 4, kLeftArm);
    cv::line(expected, {120, 60}, {120, 90}, kRightArm, 3, cv::LINE_AA);
    dot(expected, {120, 90}, 4, kRightArm);
    cv::line(expected, {120, 90}, {140, 90}, kRightArm, 3, cv::LINE_AA);
    dot(expected, {140, 90}, 4, kRightArm);
    EXPECT_TRUE(same(out, expected));
    EXPECT_EQ(at(out, 44, 50), kDashed);
    EXPECT_NE(at(out, 51, 50), kDashed);  // gap between dashes
    EXPECT_EQ(at(out, 120, 75), kRightArm);
}

TEST(ResultRenderer, DashEndsRoundToNearestPixelAndShortSegmentsVanish) {
    FrameResult r = result(100, 100);
    // A zero-size box at the origin still produces a rectangle at (0, 0).
    vys::PersonResult p = person(0, 0, 0, 0);
    setPoint(p.keypoints, 5, 10, 10);
    setPoint(p.keypoints, 7, 40, 50);      // length 50 along (0.6, 0.8)
    setPoint(p.keypoints, 9, 40.9, 50.9);  // same pixel: nothing drawn but the joint
    r.persons.push_back(p);
    const cv::Mat out = vys::renderResult(r, nullptr, false);

    cv::Mat expected = canvas(100, 100);
    cv::rectangle(expected, {0, 0}, {0, 0}, kPerson, 2, cv::LINE_8);
    // Dash ends are the start plus d * (0.6, 0.8), rounded. d = 8 gives (14.8, 16.4), which rounds
    // to (15, 16); d = 14 gives (18.4, 21.2), which rounds to (18, 21). The last dash, from 42 to
    // 50, ends on the joint (40, 50).
    dash(expected, {10, 10}, {15, 16}, kDashed, 3);
    dash(expected, {18, 21}, {23, 28}, kDashed, 3);
    dash(expected, {27, 32}, {32, 39}, kDashed, 3);
    dash(expected, {35, 44}, {40, 50}, kDashed, 3);
    // Keypoints 7 and 9 share a pixel, so both far-end dots land at (40, 50). Drawing the
    // anti-aliased dot a second time changes its edge pixels, so the expected image repeats it.
    dot(expected, {40, 50}, 4, kLeftArm);
    dot(expected, {40, 50}, 4, kLeftArm);
    // Side 1's keypoints keep their defaults and are drawn at (0, 0). Its zero-length bones leave
    // no dash, so only its two dots show.
    dot(expected, {0, 0}, 4, kRightArm);
    dot(expected, {0, 0}, 4, kRightArm);
    EXPECT_TRUE(same(out, expected));
}

TEST(ResultRenderer, HandsFollowStateSideAndEligibility) {
    struct Case {
        int side;
        const char* state;
        bool eligible;
        cv::Scalar colour;  // background when nothing is drawn
        bool solid;
    };
    const std::vector<Case> cases = {
        {0, "tracked", true, cv::Scalar(255, 80, 220), true},
        {0, "tracked", false, kDashed, false},
        {1, "observed", true, cv::Scalar(255, 190, 40), true},
        {1, "observed", false, kDashed, false},
        {0, "rejected", true, kBackground, false},
        {1, "rejected", false, kBackground, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.side) + " " + c.state + " " + std::to_string(c.eligible));
        FrameResult r = result(220, 200);
        vys::PersonResult p = person(200, 5, 210, 15);
        // Arm keypoints all sit at (5, 5), so the arms shrink to dots in the corner, away from
        // every probed pixel.
        for (int k : {5, 6, 7, 8, 9, 10}) setPoint(p.keypoints, k, 5, 5);
        // Side 0's hand starts at keypoint 91 and side 1's at 112. Each hand is a root followed by
        // five fingers of four points, root + 4 * f + j.
        const int root = c.side == 0 ? 91 : 112;
        setPoint(p.keypoints, root, 100, 180);
        setPoint(p.keypoints, c.side == 0 ? 112 : 91, 200, 100);  // the other hand's root: that hand is rejected
        for (int f = 0; f < 5; ++f) {
            // Finger f runs straight up at x = 40 + 30f through y 150, 130, 110 and 90, giving
            // three 20 px bones per finger.
            for (int j = 1; j <= 4; ++j) setPoint(p.keypoints, root + 4 * f + j, 40 + 30 * f, 150 - 20 * (j - 1));
        }
        p.sides[c.side].hand_state = c.state;
        p.sides[c.side].distance_eligible = c.eligible;
        r.persons.push_back(p);
        const cv::Mat out = vys::renderResult(r, nullptr, false);

        // A solid hand colours the whole bone. A dashed hand leaves the pixel 11 px along a bone
        // in the gap after the first 8 px dash. A rejected hand draws nothing, including the root.
        const cv::Scalar drawnInGap = c.solid ? c.colour : kBackground;
        EXPECT_EQ(at(out, 100, 180), c.colour);  // hand root
        // The other side's root is drawn nowhere because that hand is rejected.
        EXPECT_EQ(at(out, 200, 100), kBackground);
        for (int f = 0; f < 5; ++f) {
            const int x = 40 + 30 * f;
            SCOPED_TRACE(f);
            for (int y : {150, 130, 110, 90}) EXPECT_EQ(at(out, x, y), c.colour);  // joints
            for (int y : {145, 125, 105}) EXPECT_EQ(at(out, x, y), c.colour);      // first 8 px of each bone
            for (int y : {139, 119, 99}) EXPECT_EQ(at(out, x, y), drawnInGap);     // 11 px along: dash gap
            EXPECT_EQ(at(out, x + 15, 120), kBackground);                          // between fingers
        }
    }
}

TEST(ResultRenderer, HandRegionOutlineTakesTheMatchingRegionsColour) {
    struct Case {
        const char* level;  // nullptr: no matching region
        cv::Scalar colour;
    };
    // Level names must match exactly, including case. 'unavailable', unknown names, 'Danger' and
    // having no match all give grey (190, 190, 190).
    const std::vector<Case> cases = {
        {"danger", cv::Scalar(40, 40, 255)},        {"warning", cv::Scalar(0, 160, 255)},
        {"watch", cv::Scalar(0, 240, 240)},         {"clear", cv::Scalar(80, 220, 90)},
        {"unavailable", cv::Scalar(190, 190, 190)}, {"unknown", cv::Scalar(190, 190, 190)},
        {"Danger", cv::Scalar(190, 190, 190)},      {nullptr, cv::Scalar(190, 190, 190)},
    };
    auto region = [](std::int32_t trackId, const char* side, const char* level) {
        vys::RegionRisk region;
        region.trackId = trackId;
        region.side = side;
        region.riskLevel = level;
        region.source = "HAND";
        return region;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level ? c.level : "none");
        FrameResult r = result(80, 80);
        vys::HandRegion hand;
        hand.person_id = 1;
        hand.trackId = 9;
        hand.side = "left";
        // All 21 hand keypoints sit at (40.5, 40.5) except four. Those truncate to the corners
        // (20, 20), (60, 20), (60, 60) and (20, 60), and the probes below are the midpoints of the
        // edges between them.
        for (auto& k : hand.keypoints) k = {40.5, 40.5, 0.9};
        hand.keypoints[3] = {20.7, 20.2, 0.9};
        hand.keypoints[8] = {60, 20, 0.9};
        hand.keypoints[12] = {60.9, 60.9, 0.9};
        hand.keypoints[20] = {20, 60, 0.9};
        r.hands.push_back(hand);
        // A match needs track id 9 and side left. The right-side region on track 9 and the region
        // whose track id equals the hand's person_id do not count.
        r.risk.regions.push_back(region(9, "right", "danger"));
        r.risk.regions.push_back(region(1, "left", "danger"));  // person id is not the track id
        if (c.level) {
            r.risk.regions.push_back(region(9, "left", c.level));
            r.risk.regions.push_back(region(9, "left", "watch"));  // only the first match counts
        }
        const cv::Mat out = vys::renderResult(r, nullptr, false);
        for (cv::Point p : {cv::Point(40, 20), cv::Point(60, 40), cv::Point(40, 60), cv::Point(20, 40)}) {
            EXPECT_EQ(at(out, p.x, p.y), c.colour) << p;
        }
        // Hand keypoints themselves are not drawn, so the centre where most of them sit stays
        // background.
        EXPECT_EQ(at(out, 40, 40), kBackground);
        EXPECT_EQ(at(out, 70, 40), kBackground);
    }
}

// Expected text and colours for three bands. The header holds risk, frame and calibration. The CAN
// band holds a summary plus one line per shown channel. The brightness band holds a gate state
// line and a detail line.
struct PanelText {
    std::string risk;
    cv::Scalar riskColour;
    std::string frame;
    std::string calibration;
    std::string can;
    std::vector<std::pair<std::string, cv::Scalar>> channels;
    std::string brightness;
    cv::Scalar gateColour;
    std::string detail;
};

// Rebuilds the panels at the exact geometry the renderer must use. Rows 0–94, 96–190 and 191–279
// are filled with kPanel, and rows 95 and 280 stay untouched. Channel lines step 24 px down from
// baseline 146.
void drawExpectedPanels(cv::Mat& image, const PanelText& t) {
    cv::rectangle(image, {0, 0}, {image.cols, 94}, kPanel, cv::FILLED, cv::LINE_8);
    put(image, t.risk, {24, 30}, 0.72, t.riskColour);
    put(image, t.frame, {24, 57}, 0.52, cv::Scalar(235, 235, 235));
    put(image, t.calibration, {24, 83}, 0.5, cv::Scalar(0, 190, 255));
    cv::rectangle(image, {0, 96}, {image.cols, 190}, kPanel, cv::FILLED, cv::LINE_8);
    put(image, t.can, {24, 119}, 0.5, cv::Scalar(235, 235, 235));
    for (std::size_t i = 0; i < t.channels.size(); ++i) {
        put(image, t.channels[i].first, {24, 146 + 24 * int(i)}, 0.52, t.channels[i].second);
    }
    cv::rectangle(image, {0, 191}, {image.cols, 279}, kPanel, cv::FILLED, cv::LINE_8);
    put(image, t.brightness, {24, 220}, 0.58, t.gateColour);
    put(image, t.detail, {24, 250}, 0.5, cv::Scalar(225, 225, 225));
}

// A live CAN source with channel 0 valid over CAN FD, plus a brightness gate that blocks
// downstream use.
FrameResult liveWarning() {
    FrameResult r = result(640, 320);
    r.frameIndex = 42;
    r.capture.driverSequence = 17;
    r.captureToResultMs = 12.345;
    r.risk.riskScore = 0.4567;
    r.risk.riskLevel = "warning";
    r.brightness.state = "LOW_LIGHT";
    r.brightness.reason = "dark_median";
    r.brightness.transition = "NORMAL->LOW_LIGHT";
    r.brightness.allowDownstream = false;
    r.brightness.medianLuma = 12.34;
    r.brightness.p75Luma = 20.06;
    r.brightness.darkPixelLuma = 40;
    r.brightness.darkRatio = 0.5123;
    r.brightness.darkTileRatio = 0.75;
    r.brightness.darkStreak = 3;
    r.brightness.enterFrames = 5;
    r.brightness.brightStreak = 0;
    r.brightness.exitFrames = 10;
    r.can.source = "live";
    r.can.status = "OPEN";
    r.can.received = 12;
    r.can.transmitted = 3;
    r.can.receive_errors = 1;
    r.can.transmit_errors = 2;
    // -1 marks a missing position and prints as '--'; 255 prints as a number.
    r.can.channels[0].positions = {0, 20, -1, 255};
    r.can.channels[0].valid = true;
    r.can.channels[0].received = 7;
    r.can.channels[0].age_ms = 12.6;
    r.can.channels[0].fd = true;
    r.can.channels[1].valid = true;  // not shown live
    return r;
}

// A replay source in which only channel 1 holds data, invalid and 1500 ms old. Calibration is
// verified, the gate is open and there is no risk score.
FrameResult replayUnavailable() {
    FrameResult r = result(700, 300);
    r.frameIndex = 7;
    // The largest 32-bit sequence, which must print in full.
    r.capture.driverSequence = 4294967295u;
    r.captureToResultMs = 0.04;
    r.risk.riskLevel = "unavailable";
    r.calibrationVerified = true;
    r.brightness.state = "NORMAL";
    r.brightness.reason = "bright";
    r.brightness.allowDownstream = true;
    r.brightness.medianLuma = 120;
    r.brightness.p75Luma = 140.25;
    r.brightness.darkPixelLuma = 39.6;
    r.brightness.darkRatio = 0.001;
    r.brightness.darkTileRatio = 0;
    r.brightness.darkStreak = 0;
    r.brightness.enterFrames = 5;
    r.brightness.brightStreak = 12;
    r.brightness.exitFrames = 10;
    r.can.source = "replay";
    r.can.status = "REPLAY";
    r.can.channels[1].positions = {-1, 3, 4, -1};
    r.can.channels[1].received = 4;
    r.can.channels[1].age_ms = 1500.4;
    return r;
}

TEST(ResultRenderer, PanelsShowVerdictCaptureCalibrationCanAndGate) {
    // live (green) is used for a LIVE channel line and an open gate. notLive (orange) is used for
    // waiting or stale channels, a closed gate and unverified calibration.
    const cv::Scalar live(80, 220, 90);
    const cv::Scalar notLive(0, 190, 255);
    struct Case {
        FrameResult result;
        PanelText text;
    };
    // Traced from liveWarning: score 0.4567 prints as 0.457, latency 12.345 as 12.3, channel age
    // 12.6 as 13 ms, dark ratio 0.5123 as 51.2% and p75 20.06 as 20.1. enter is
    // darkStreak/enterFrames (3/5) and recovery is brightStreak/exitFrames (0/10). The closed gate
    // appends RISK INVALID and turns the state line orange. Only CH0 is listed, although CH1 is
    // valid.
    const std::vector<Case> cases = {
        {liveWarning(),
         {"RISK 0.457  warning",
          cv::Scalar(0, 160, 255),
          "camera frame 42 | seq 17 | latency 12.3 ms",
          "door calibration NOT verified (bring-up) | q/Esc: close preview",
          "CAN 0x391 ACTUAL POSITION | live OPEN | RX 12 TX 3 | errors RX 1 TX 2",
          {{"CH0 LIVE  LF: 0   RF: 20   LR: --   RR: 255   age 13 ms  CANFD #7", live}},
          "BRIGHTNESS LOW_LIGHT | median 12.3 | p75 20.1 | dark<40 51.2% | dark tiles 75.0%",
          notLive,
          "dark_median | enter 3/5 | recovery 0/10 | NORMAL->LOW_LIGHT | RISK INVALID"}},
        {replayUnavailable(),
         {"RISK N/A  unavailable",
          cv::Scalar(190, 190, 190),
          "camera frame 7 | seq 4294967295 | latency 0.0 ms",
          "door calibration verified | q/Esc: close preview",
          "CAN 0x391 ACTUAL POSITION | replay REPLAY | RX 0 TX 0 | errors RX 0 TX 0",
          {{"CH0 WAIT  LF: --   RF: --   LR: --   RR: --   ", notLive},
           {"CH1 STALE  LF: --   RF: 3   LR: 4   RR: --   age 1500 ms  CAN #4", notLive}},
          "BRIGHTNESS NORMAL | median 120.0 | p75 140.2 | dark<40 0.1% | dark tiles 0.0%",
          live,
          "bright | enter 0/5 | recovery 12/10"}},
    };
    // In the replay case the missing score prints N/A, 0.04 ms prints 0.0 and darkPixelLuma 39.6
    // prints as 40. Both channels are listed: CH0, with nothing received, shows WAIT and no age.
    // CH1, with four frames but not valid, shows STALE, its age and CAN instead of CANFD.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.risk);
        const cv::Mat out = vys::renderResult(c.result, nullptr, true);
        cv::Mat expected = canvas(c.result.image->width, c.result.image->height);
        drawExpectedPanels(expected, c.text);
        EXPECT_TRUE(same(out, expected));
        EXPECT_EQ(at(out, 5, 95), kBackground);  // the row between header and CAN panel
        // Row 280, just below the brightness band, also stays background.
        EXPECT_EQ(at(out, 5, 280), kBackground);
    }
}

// A non-null snapshot pointer is drawn in place of result.can, so live with replay's CAN looks
// exactly like the replay result itself.
TEST(ResultRenderer, GivenSnapshotReplacesTheResultsOwn) {
    const FrameResult live = liveWarning();
    FrameResult replay = liveWarning();
    replay.can = replayUnavailable().can;
    const cv::Mat withPointer = vys::renderResult(live, &replay.can, true);
    EXPECT_TRUE(same(withPointer, vys::renderResult(replay, nullptr, true)));
    EXPECT_FALSE(same(withPointer, vys::renderResult(live, nullptr, true)));
}

// renderCanOverlay paints only rows 96–190 of an existing image and leaves every other row as it
// was. The live source lists channel 0 only.
TEST(ResultRenderer, CanOverlayDrawsOnlyItsBand) {
    cv::Mat image = canvas(500, 260);
    const vys::CanSnapshot snapshot = liveWarning().can;
    vys::renderCanOverlay(image, snapshot);
    cv::Mat expected = canvas(500, 260);
    cv::rectangle(expected, {0, 96}, {500, 190}, kPanel, cv::FILLED, cv::LINE_8);
    put(expected, "CAN 0x391 ACTUAL POSITION | live OPEN | RX 12 TX 3 | errors RX 1 TX 2", {24, 119}, 0.5,
        cv::Scalar(235, 235, 235));
    put(expected, "CH0 LIVE  LF: 0   RF: 20   LR: --   RR: 255   age 13 ms  CANFD #7", {24, 146}, 0.52,
        cv::Scalar(80, 220, 90));
    EXPECT_TRUE(same(image, expected));
}

TEST(ResultRenderer, LabelsForPeopleAndBodyFallbacks) {
    FrameResult r = result(400, 500);
    // trackIds and boxes run in parallel: box i belongs to track i.
    r.trackIds = {3, 7};
    r.boxes = {{10, 300, 100, 400}, {200.8, 320.6, 300, 450}};
    vys::PersonResult p = person(30.9, 300.2, 120, 420);
    p.confidence = 0.876;
    r.persons.push_back(p);
    const cv::Mat plain = vys::renderResult(r, nullptr, true);

    cv::Mat expectedPerson = vys::renderResult(r, nullptr, false);
    // The ID label reads the track id and the confidence to two decimals. Its baseline is at x 30
    // + 4 and y 300 + 25, from the box corner truncated to (30, 300).
    put(expectedPerson, "ID 5 0.88", {34, 325}, 0.8, kPerson, 2);
    // Rows from 280 down lie below the panels, so the label is the only difference from the
    // panel-free render there.
    EXPECT_TRUE(same(plain.rowRange(280, 500), expectedPerson.rowRange(280, 500)));

    // Only a YOLO_BODY_BOX_FALLBACK region whose track id has a box gets a label. Track 7 has one,
    // track 9 has no box, and the HAND region on track 3 adds nothing.
    for (auto [trackId, source] : std::vector<std::pair<int, const char*>>{
             {7, "YOLO_BODY_BOX_FALLBACK"}, {9, "YOLO_BODY_BOX_FALLBACK"}, {3, "HAND"}}) {
        vys::RegionRisk region;
        region.trackId = trackId;
        region.source = source;
        region.riskLevel = "danger";
        r.risk.regions.push_back(region);
    }
    const cv::Mat labelled = vys::renderResult(r, nullptr, true);
    cv::Mat expected = plain.clone();
    // Track 7's box truncates to (200, 320). The label sits at x + 4, 25 px below the ID line's
    // place at 320 + 25, in the warning orange.
    put(expected, "BODY FALLBACK", {204, 370}, 0.65, cv::Scalar(0, 160, 255), 2);
    EXPECT_TRUE(same(labelled, expected));
    EXPECT_FALSE(same(labelled, plain));
}

// A frame drawn without panels, with the panel bands of a 400 x 500 result without people on top.
cv::Mat withPanelBands(cv::Mat frame) {
    const cv::Mat panels = vys::renderResult(result(400, 500), nullptr, true);
    // Row 95 is not painted by the panels and keeps whatever the given frame has there.
    for (const cv::Range band : {cv::Range(0, 95), cv::Range(96, 280)})
        panels.rowRange(band).copyTo(frame.rowRange(band));
    return frame;
}

TEST(ResultRenderer, LabelsOfPeopleUnderThePanelsHangBelowThem) {
    struct Case {
        double top;
        int idBaseline;
        int fallbackBaseline;
    };
    // Tops of 279 or less push the ID baseline down to 304, which is 25 below the last panel row
    // 279. A top of 290.2 truncates to 290 and gives 315. The fallback line always sits 25 px
    // below the ID line.
    for (const Case& c : std::vector<Case>{{40, 304, 329}, {200.7, 304, 329}, {279, 304, 329}, {290.2, 315, 340}}) {
        SCOPED_TRACE(c.top);
        FrameResult r = result(400, 500);
        vys::PersonResult p = person(30.9, c.top, 120, 420);
        p.confidence = 0.876;
        r.persons.push_back(p);
        r.trackIds = {5};
        // The box's track id 5 matches the person and the fallback region, so both labels apply to
        // this box.
        r.boxes = {{30.9, c.top, 120, 420}};
        vys::RegionRisk region;
        region.trackId = 5;
        region.source = "YOLO_BODY_BOX_FALLBACK";
        r.risk.regions.push_back(region);
        const cv::Mat out = vys::renderResult(r, nullptr, true);

        cv::Mat expected = withPanelBands(vys::renderResult(r, nullptr, false));
        put(expected, "ID 5 0.88", {34, c.idBaseline}, 0.8, kPerson, 2);
        put(expected, "BODY FALLBACK", {34, c.fallbackBaseline}, 0.65, cv::Scalar(0, 160, 255), 2);
        EXPECT_TRUE(same(out, expected));
        // The label's text really shows (left of the box's right edge at x 120).
        const cv::Mat idRows = out(cv::Range(c.idBaseline - 18, c.idBaseline + 1), cv::Range(34, 110));
        cv::Mat labelPixels;
        cv::inRange(idRows, kPerson, kPerson, labelPixels);
        EXPECT_GT(cv::countNonZero(labelPixels), 20);
    }
}

TEST(ResultRenderer, PersonWithoutADrawableBoxHasNoLabel) {
    FrameResult r = result(400, 500);
    // A NaN corner makes the box undrawable, so panel mode adds nothing beyond the panel bands.
    r.persons.push_back(person(30.9, 300, std::numeric_limits<double>::quiet_NaN(), 420));
    EXPECT_TRUE(same(vys::renderResult(r, nullptr, true), withPanelBands(vys::renderResult(r, nullptr, false))));
}

TEST(ResultRenderer, DashboardScalesAndCentresTheFrameBelowItsPanel) {
    struct Case {
        int width;
        int height;
        cv::Rect placed;
    };
    // The dashboard is 1000 x 800 with the frame area in rows 150–799 (650 rows). Scale is the
    // smaller of 1000 / w and 650 / h. For 1920 x 1536 that gives 0.423: 812.5 wide, rounded to
    // 813, and x (1000 − 813) / 2 = 93. 100 x 50 scales by 10 to 1000 x 500 at y 150 + 75. 4000 x
    // 2 scales by 0.25 to one row at y 474.
    const std::vector<Case> cases = {
        {1920, 1536, cv::Rect(93, 150, 813, 650)},  // 812.5 rounds up
        {100, 50, cv::Rect(0, 225, 1000, 500)},
        {4000, 2, cv::Rect(0, 474, 1000, 1)},  // 0.5 rows kept as one
    };
    const cv::Scalar colour(10, 200, 30);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        FrameResult r;
        r.image = frame(c.width, c.height, colour);
        r.risk.riskLevel = "clear";
        // An empty snapshot; only the frame area below row 150 is compared.
        const cv::Mat out = vys::renderVisualization(r, vys::CanSnapshot{});
        ASSERT_EQ(out.size(), cv::Size(1000, 800));
        cv::Mat expected = canvas(1000, 800, kPanel);
        expected(c.placed).setTo(colour);
        EXPECT_TRUE(same(out.rowRange(150, 800), expected.rowRange(150, 800)));
    }
}

TEST(ResultRenderer, DashboardPanelTexts) {
    FrameResult r = liveWarning();
    r.image = frame(100, 80, kBackground);
    const vys::CanSnapshot snapshot = replayUnavailable().can;
    // The snapshot argument replaces r.can, so the CAN lines show replay data while the risk and
    // brightness lines come from liveWarning. Both channels are packed onto one line here.
    const cv::Mat out = vys::renderVisualization(r, snapshot);

    cv::Mat expected = canvas(1000, 800, kPanel);
    put(expected, "RISK 0.457  warning | frame 42 | latency 12.3 ms", {14, 24}, 0.55, cv::Scalar(0, 160, 255));
    put(expected, "door calibration NOT verified (bring-up)", {14, 45}, 0.4, cv::Scalar(0, 190, 255));
    put(expected, "CAN REPLAY | RX 0 TX 0 | errors RX 0 TX 0", {14, 67}, 0.4, cv::Scalar(220, 220, 220));
    put(expected, "CH0 LF:-- RF:-- LR:-- RR:-- | CH1 LF:-- RF:3 LR:4 RR:--", {14, 88}, 0.39, cv::Scalar(180, 210, 180));
    put(expected, "BRIGHTNESS LOW_LIGHT | median 12.3 | p75 20.1 | dark<40 51.2% | dark tiles 75.0%", {14, 112}, 0.43,
        cv::Scalar(0, 190, 255));
    put(expected, "dark_median | enter 3/5 | recovery 0/10 | NORMAL->LOW_LIGHT | RISK INVALID", {14, 136}, 0.4,
        cv::Scalar(225, 225, 225));
    // Only the 150-row panel is compared; placement of the frame below is covered by the previous
    // test.
    EXPECT_TRUE(same(out.rowRange(0, 150), expected.rowRange(0, 150)));

    // Live: one channel only.
    const cv::Mat live = vys::renderVisualization(r, r.can);
    cv::Mat liveLine = canvas(1000, 100, kPanel);
    put(liveLine, "CH0 LF:0 RF:20 LR:-- RR:255", {14, 88}, 0.39, cv::Scalar(180, 210, 180));
    // Rows 72–94 contain just the channel line (baseline 88), so they can be compared without the
    // other text. The live source again shows channel 0 only.
    for (int row = 72; row < 95; ++row) EXPECT_TRUE(same(live.row(row), liveLine.row(row))) << row;
}

// A 1e12 box corner, NaN arm keypoints and one infinite hand keypoint leave the frame untouched.
// The box, arms and hand outline are all skipped, not clipped.
TEST(ResultRenderer, PointsOutsideAnyFrameAreNotDrawn) {
    FrameResult r = result(50, 50);
    vys::PersonResult p = person(1e12, 0, 10, 10);
    for (int k : {5, 7, 9, 6, 8, 10}) setPoint(p.keypoints, k, std::nan(""), 20);
    r.persons.push_back(p);
    vys::HandRegion hand;
    hand.side = "left";
    hand.keypoints[4] = {std::numeric_limits<double>::infinity(), 3, 1};
    r.hands.push_back(hand);
    EXPECT_TRUE(same(vys::renderResult(r, nullptr, false), canvas(50, 50)));
}

}  // namespace
