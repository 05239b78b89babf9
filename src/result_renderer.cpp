/*
 * Draws one pipeline result onto a copy of its camera frame: a tinted and outlined door mask,
 * person boxes, arm and hand skeletons, hand hulls coloured by region risk and, on request, fixed
 * text panels for risk, CAN door positions and the brightness gate. renderResult is the entry
 * point. It copies the frame first, draws the overlays, then the panels, and last the person
 * labels, so that panels cannot cover them. renderVisualization builds a 1000x800 canvas with a
 * text header and fits the panel-free render below it. All colours are OpenCV scalars in blue,
 * green, red order.
 */
#include "result_renderer.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iomanip>
#include <locale>
#include <opencv2/imgproc.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace vys {

namespace {

const cv::Scalar kPanel(20, 24, 30);
const cv::Scalar kMask(255, 180, 0);
const cv::Scalar kPerson(0, 220, 255);
// Indexed by side: 0 uses joints 5, 7 and 9, which the result writer labels "left"; 1 uses 6, 8
// and 10, labelled "right".
const std::array<cv::Scalar, 2> kArm{cv::Scalar(40, 40, 255), cv::Scalar(30, 230, 30)};
const cv::Scalar kDashed(0, 140, 255);
const std::array<cv::Scalar, 2> kEligibleHand{cv::Scalar(255, 80, 220), cv::Scalar(255, 190, 40)};
const cv::Scalar kBodyFallback(0, 160, 255);
const cv::Scalar kLightText(235, 235, 235);
const cv::Scalar kGreyText(225, 225, 225);
const cv::Scalar kCalibration(0, 190, 255);
const cv::Scalar kNormal(80, 220, 90);
const cv::Scalar kNotNormal(0, 190, 255);
// Order matches the four entries of each channel's positions array, index 0 to 3.
const std::array<const char*, 4> kDoorLabels{"LF", "RF", "LR", "RR"};
// Last row of the brightness panel, the lowest of the text panels.
constexpr int kPanelsBottom = 279;

// Keypoints far outside any frame (or not numbers at all) are not drawn; the
// bound keeps integer conversion defined and dashed lines short.
constexpr double kMaxCoordinate = 65536.0;

// Unknown strings, including the "unavailable" passed for hands without a region, fall through to
// grey.
cv::Scalar color(const std::string& level) {
    if (level == "danger") return {40, 40, 255};
    if (level == "warning") return {0, 160, 255};
    if (level == "watch") return {0, 240, 240};
    if (level == "clear") return {80, 220, 90};
    return {190, 190, 190};
}

// Truncates a point to integer pixels; false when it cannot be drawn.
bool pixel(double x, double y, cv::Point& out) {
    // Written as a negated comparison so that NaN, for which every comparison is false, is
    // rejected too. The cast truncates toward zero, so 12.9 becomes 12 and -0.7 becomes 0.
    if (!(std::abs(x) <= kMaxCoordinate && std::abs(y) <= kMaxCoordinate)) return false;
    out = cv::Point(static_cast<int>(x), static_cast<int>(y));
    return true;
}

// Any type indexable with [0] as x and [1] as y; a score at [2] is ignored here.
template <typename Keypoint>
bool pixel(const Keypoint& keypoint, cv::Point& out) {
    return pixel(keypoint[0], keypoint[1], out);
}

// The classic locale keeps '.' as the decimal point whatever the global locale is; fixed(0.4567,
// 2) gives "0.46".
std::string fixed(double value, int decimals) {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << std::fixed << std::setprecision(decimals) << value;
    return out.str();
}

void text(cv::Mat& image, const std::string& line, cv::Point origin, double scale, const cv::Scalar& colour,
          int thickness = 1) {
    cv::putText(image, line, origin, cv::FONT_HERSHEY_SIMPLEX, scale, colour, thickness, cv::LINE_AA);
}

// Rounds in the current rounding mode, which is to-nearest with ties to even by default.
int nearestPixel(double value) { return static_cast<int>(std::nearbyint(value)); }

// Dashes of 8 px every 14 px from a towards b.
void dashedLine(cv::Mat& image, cv::Point a, cv::Point b, const cv::Scalar& colour, int thickness) {
    const double dx = b.x - a.x;
    const double dy = b.y - a.y;
    const double length = std::hypot(dx, dy);
    // Also avoids dividing by a near-zero length when the two points coincide.
    if (length < 1.0) return;
    const double ux = dx / length;
    const double uy = dy / length;
    // For a length of 30 this draws dashes over 0 to 8, 14 to 22 and 28 to 30; the last dash is
    // clipped to the end point.
    for (double t = 0.0; t < length; t += 14.0) {
        const double end = std::min(t + 8.0, length);
        cv::line(image, {nearestPixel(a.x + t * ux), nearestPixel(a.y + t * uy)},
                 {nearestPixel(a.x + end * ux), nearestPixel(a.y + end * uy)}, colour, thickness, cv::LINE_AA);
    }
}

void segment(cv::Mat& image, cv::Point a, cv::Point b, const cv::Scalar& colour, int thickness, bool solid) {
    if (solid) {
        cv::line(image, a, b, colour, thickness, cv::LINE_AA);
    } else {
        dashedLine(image, a, b, colour, thickness);
    }
}

void dot(cv::Mat& image, cv::Point centre, int radius, const cv::Scalar& colour) {
    cv::circle(image, centre, radius, colour, cv::FILLED, cv::LINE_AA);
}

// Draws shoulder to elbow and elbow to wrist. Consensus limbs are solid in the side's colour;
// other limbs are dashed in orange.
void drawArm(cv::Mat& image, const KeypointSet& keypoints, int side, const PersonSide& flags) {
    const std::array<int, 3> joints = side == 0 ? std::array<int, 3>{5, 7, 9} : std::array<int, 3>{6, 8, 10};
    for (std::size_t s = 0; s + 1 < joints.size(); ++s) {
        cv::Point from;
        cv::Point to;
        // A segment whose far joint cannot be drawn is skipped along with its dot. When only the
        // near joint is missing, the far joint still gets its dot, and the shoulder never gets
        // one.
        if (!pixel(keypoints[joints[s + 1]], to)) continue;
        if (pixel(keypoints[joints[s]], from)) {
            segment(image, from, to, flags.consensus ? kArm[side] : kDashed, 3, flags.consensus);
        }
        // Dots keep the side's colour even when the segment is dashed.
        dot(image, to, 4, kArm[side]);
    }
}

// Hand keypoints are 91 to 111 for side 0 and 112 to 132 for side 1, with the root first. Rejected
// hands are not drawn at all. Hands with distance_eligible set are solid in the side's colour;
// others are dashed.
void drawHand(cv::Mat& image, const KeypointSet& keypoints, int side, const PersonSide& flags) {
    if (flags.hand_state == "rejected") return;
    const int root = side == 0 ? 91 : 112;
    const cv::Scalar& colour = flags.distance_eligible ? kEligibleHand[side] : kDashed;
    for (int finger = 0; finger < 5; ++finger) {
        int previous = root;
        for (int joint = 1; joint <= 4; ++joint) {
            // Each finger chains root, root+4f+1, ..., root+4f+4. For side 0 and finger 2 this is
            // 91, 100, 101, 102, 103.
            const int next = root + 4 * finger + joint;
            cv::Point from;
            cv::Point to;
            if (pixel(keypoints[previous], from) && pixel(keypoints[next], to)) {
                segment(image, from, to, colour, 2, flags.distance_eligible);
            }
            previous = next;
        }
    }
    // All 21 points of the hand are dotted, each one independently of whether its segments were
    // drawable.
    for (int k = root; k <= root + 20; ++k) {
        cv::Point centre;
        if (pixel(keypoints[k], centre)) dot(image, centre, 3, colour);
    }
}

void drawPerson(cv::Mat& image, const PersonResult& person) {
    cv::Point corner1;
    cv::Point corner2;
    // The box needs both corners. The limbs are drawn even when the box is not.
    if (pixel(person.x1, person.y1, corner1) && pixel(person.x2, person.y2, corner2)) {
        cv::rectangle(image, corner1, corner2, kPerson, 2, cv::LINE_8);
    }
    for (int side = 0; side < 2; ++side) {
        drawArm(image, person.keypoints, side, person.sides[side]);
        drawHand(image, person.keypoints, side, person.sides[side]);
    }
}

// Linear search that returns the first region with the same track id and side, or null when none
// matches.
const RegionRisk* regionOf(const RiskResult& risk, const HandRegion& hand) {
    for (const RegionRisk& region : risk.regions) {
        if (region.trackId == hand.trackId && region.side == hand.side) return &region;
    }
    return nullptr;
}

void drawHandRegions(cv::Mat& image, const FrameResult& result) {
    for (const HandRegion& hand : result.hands) {
        std::vector<cv::Point> points(hand.keypoints.size());
        bool drawable = true;
        // Once one point fails, the && short-circuits and pixel is not called again, so the
        // remaining points keep their defaults. The whole hand is then skipped.
        for (std::size_t k = 0; k < points.size(); ++k) drawable = drawable && pixel(hand.keypoints[k], points[k]);
        if (!drawable) continue;
        std::vector<cv::Point> hull;
        // The outline is the convex hull of every hand keypoint, not a joint chain.
        cv::convexHull(points, hull);
        const RegionRisk* region = regionOf(result.risk, hand);
        cv::polylines(image, hull, true, color(region ? region->riskLevel : "unavailable"), 2, cv::LINE_AA);
    }
}

// Labels hang below a box's top edge; under the panels they hang below the panels' lower edge
// instead, so they stay readable.
int labelTop(int boxTop) { return std::max(boxTop, kPanelsBottom); }

void drawPersonLabels(cv::Mat& image, const FrameResult& result) {
    for (const PersonResult& person : result.persons) {
        cv::Point corner1;
        cv::Point corner2;
        // Labels read like "ID 7 0.93" and sit 25 px below the box top, or below the panels when
        // the box starts inside them.
        if (!pixel(person.x1, person.y1, corner1) || !pixel(person.x2, person.y2, corner2)) continue;
        text(image, "ID " + std::to_string(person.trackId) + " " + fixed(person.confidence, 2),
             {corner1.x + 4, labelTop(corner1.y) + 25}, 0.8, kPerson, 2);
    }
}

void drawBodyFallbackLabels(cv::Mat& image, const FrameResult& result) {
    for (const RegionRisk& region : result.risk.regions) {
        // Only regions whose risk came from the body-box fallback get this label, placed 25 px
        // under the ID label.
        if (region.source != "YOLO_BODY_BOX_FALLBACK") continue;
        const auto found = std::find(result.trackIds.begin(), result.trackIds.end(), region.trackId);
        // trackIds and boxes are read as parallel lists. An id that is not found gives an index
        // equal to trackIds.size(), which the bound check below skips.
        const auto index = static_cast<std::size_t>(found - result.trackIds.begin());
        cv::Point corner;
        if (index >= result.boxes.size() || !pixel(result.boxes[index][0], result.boxes[index][1], corner)) continue;
        text(image, "BODY FALLBACK", {corner.x + 4, labelTop(corner.y) + 50}, 0.65, kBodyFallback, 2);
    }
}

// An absent score prints "N/A"; otherwise three decimals, e.g. 0.41 becomes "0.410".
std::string riskScoreText(const RiskResult& risk) { return risk.riskScore ? fixed(*risk.riskScore, 3) : "N/A"; }

std::string calibrationText(bool verified) {
    return verified ? "door calibration verified" : "door calibration NOT verified (bring-up)";
}

// Only the exact state "NORMAL" is green; any other state is orange.
const cv::Scalar& gateColour(const BrightnessStatus& status) { return status.state == "NORMAL" ? kNormal : kNotNormal; }

// Ratios are shown as percentages: a darkRatio of 0.123 prints "12.3%".
std::string brightnessLine(const BrightnessStatus& status) {
    return "BRIGHTNESS " + status.state + " | median " + fixed(status.medianLuma, 1) + " | p75 " +
           fixed(status.p75Luma, 1) + " | dark<" + fixed(status.darkPixelLuma, 0) + " " +
           fixed(status.darkRatio * 100.0, 1) + "% | dark tiles " + fixed(status.darkTileRatio * 100.0, 1) + "%";
}

// Streaks are shown against their thresholds, e.g. "enter 2/5". The transition is appended only
// when it is non-empty, and "RISK INVALID" only while the gate blocks downstream use.
std::string gateDetailLine(const BrightnessStatus& status) {
    std::string line = status.reason + " | enter " + std::to_string(status.darkStreak) + "/" +
                       std::to_string(status.enterFrames) + " | recovery " + std::to_string(status.brightStreak) + "/" +
                       std::to_string(status.exitFrames);
    if (!status.transition.empty()) line += " | " + status.transition;
    if (!status.allowDownstream) line += " | RISK INVALID";
    return line;
}

// Negative positions print "--". The CAN reader only admits -1 as a negative value.
std::string positionText(std::int32_t position) { return position < 0 ? "--" : std::to_string(position); }

std::string counterText(const CanSnapshot& snapshot) {
    return "RX " + std::to_string(snapshot.received) + " TX " + std::to_string(snapshot.transmitted) + " | errors RX " +
           std::to_string(snapshot.receive_errors) + " TX " + std::to_string(snapshot.transmit_errors);
}

// Replayed snapshots show both channels; any other source shows only channel 0.
int shownChannels(const CanSnapshot& snapshot) { return snapshot.source == "replay" ? 2 : 1; }

// A channel is LIVE when valid, STALE when frames were received but it is not valid, and WAIT
// before anything arrives. Age, frame type and count are added only once a frame has been
// received.
std::string channelLine(int index, const CanChannelState& channel) {
    std::string line = "CH" + std::to_string(index) + " " +
                       (channel.valid          ? "LIVE"
                        : channel.received > 0 ? "STALE"
                                               : "WAIT") +
                       "  ";
    for (std::size_t k = 0; k < kDoorLabels.size(); ++k) {
        line += std::string(kDoorLabels[k]) + ": " + positionText(channel.positions[k]) + "   ";
    }
    if (channel.received > 0) {
        line += "age " + fixed(channel.age_ms, 0) + " ms  " + (channel.fd ? "CANFD" : "CAN") + " #" +
                std::to_string(channel.received);
    }
    return line;
}

// The dashboard's compact form: "CH0 LF:1 RF:-- LR:3 RR:4 | CH1 ...".
std::string compactChannels(const CanSnapshot& snapshot) {
    std::string line;
    for (int i = 0; i < shownChannels(snapshot); ++i) {
        if (i > 0) line += " | ";
        line += "CH" + std::to_string(i);
        for (std::size_t k = 0; k < kDoorLabels.size(); ++k) {
            line += " " + std::string(kDoorLabels[k]) + ":" + positionText(snapshot.channels[i].positions[k]);
        }
    }
    return line;
}

void drawPanels(cv::Mat& image, const FrameResult& result, const CanSnapshot& can) {
    const RiskResult& risk = result.risk;
    // Three bands, each filled before its text is drawn: rows 0 to 94 for risk, frame and
    // calibration, 96 to 190 for CAN, and 191 to kPanelsBottom for brightness.
    cv::rectangle(image, {0, 0}, {image.cols, 94}, kPanel, cv::FILLED, cv::LINE_8);
    text(image, "RISK " + riskScoreText(risk) + "  " + risk.riskLevel, {24, 30}, 0.72, color(risk.riskLevel));
    text(image,
         "camera frame " + std::to_string(result.frameIndex) + " | seq " +
             std::to_string(result.capture.driverSequence) + " | latency " + fixed(result.captureToResultMs, 1) + " ms",
         {24, 57}, 0.52, kLightText);
    text(image, calibrationText(result.calibrationVerified) + " | q/Esc: close preview", {24, 83}, 0.5, kCalibration);
    renderCanOverlay(image, can);
    cv::rectangle(image, {0, 191}, {image.cols, kPanelsBottom}, kPanel, cv::FILLED, cv::LINE_8);
    text(image, brightnessLine(result.brightness), {24, 220}, 0.58, gateColour(result.brightness));
    text(image, gateDetailLine(result.brightness), {24, 250}, 0.5, kGreyText);
}

// Validates the frame and deep-copies it, so drawing never writes into the result's buffer. The
// stride is in bytes and must cover width*3. For example, 640x480 with stride 1920 needs at least
// 921600 bytes. The checks use 64-bit products so the multiplication cannot overflow int.
cv::Mat copyOfFrame(const FrameResult& result) {
    if (!result.image) throw std::invalid_argument("Result has no frame image");
    const BgrImage& frame = *result.image;
    if (frame.width <= 0 || frame.height <= 0 ||
        static_cast<std::int64_t>(frame.stride) < static_cast<std::int64_t>(frame.width) * 3 ||
        frame.data.size() < static_cast<std::uint64_t>(frame.stride) * static_cast<std::uint64_t>(frame.height)) {
        throw std::invalid_argument("Malformed result image");
    }
    return cv::Mat(frame.height, frame.width, CV_8UC3, const_cast<std::uint8_t*>(frame.data.data()), frame.stride)
        .clone();
}

// The mask must match the image size, and every nonzero byte counts as door. Outside the door,
// painted equals image, so the 75/25 blend changes only door pixels. The outer contours are then
// drawn solid on top.
void drawDoorMask(cv::Mat& image, const BinaryMask& mask) {
    if (mask.width != image.cols || mask.height != image.rows || mask.stride < mask.width ||
        mask.data.size() < static_cast<std::uint64_t>(mask.stride) * static_cast<std::uint64_t>(mask.height)) {
        throw std::invalid_argument("Result mask does not match image");
    }
    const cv::Mat view(mask.height, mask.width, CV_8UC1, const_cast<std::uint8_t*>(mask.data.data()), mask.stride);
    const cv::Mat door = view != 0;
    cv::Mat painted = image.clone();
    painted.setTo(kMask, door);
    cv::addWeighted(image, 0.75, painted, 0.25, 0.0, image);
    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(door, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
    cv::drawContours(image, contours, -1, kMask, 2, cv::LINE_8);
}

}  // namespace

// Overlays are layered in order: mask, then persons, then hand hulls, then panels, then labels. A
// null can falls back to the snapshot stored in the result. With panels off, no text is drawn.
cv::Mat renderResult(const FrameResult& result, const CanSnapshot* can, bool panels) {
    cv::Mat image = copyOfFrame(result);
    if (result.doorMask) drawDoorMask(image, *result.doorMask);
    for (const PersonResult& person : result.persons) drawPerson(image, person);
    drawHandRegions(image, result);
    if (!panels) return image;
    drawPanels(image, result, can ? *can : result.can);
    // After the panels, which would otherwise cover the labels of people near the top of the frame.
    drawPersonLabels(image, result);
    drawBodyFallbackLabels(image, result);
    return image;
}

// Fills its own band from row 96 to 190, then writes a header and one line per shown channel, 24
// px apart: green when the channel is valid, orange otherwise.
void renderCanOverlay(cv::Mat& image, const CanSnapshot& snapshot) {
    cv::rectangle(image, {0, 96}, {image.cols, 190}, kPanel, cv::FILLED, cv::LINE_8);
    text(image,
         "CAN 0x391 ACTUAL POSITION | " + snapshot.source + " " + snapshot.status + " | " + counterText(snapshot),
         {24, 119}, 0.5, kLightText);
    for (int i = 0; i < shownChannels(snapshot); ++i) {
        const CanChannelState& channel = snapshot.channels[i];
        text(image, channelLine(i, channel), {24, 146 + 24 * i}, 0.52, channel.valid ? kNormal : kNotNormal);
    }
}

// The header takes rows 0 to 149. The frame is scaled uniformly into the 1000x650 area below and
// centred there.
cv::Mat renderVisualization(const FrameResult& result, const CanSnapshot& can) {
    cv::Mat canvas(800, 1000, CV_8UC3, kPanel);
    cv::rectangle(canvas, {0, 0}, {1000, 150}, kPanel, cv::FILLED, cv::LINE_8);
    const RiskResult& risk = result.risk;
    text(canvas,
         "RISK " + riskScoreText(risk) + "  " + risk.riskLevel + " | frame " + std::to_string(result.frameIndex) +
             " | latency " + fixed(result.captureToResultMs, 1) + " ms",
         {14, 24}, 0.55, color(risk.riskLevel));
    text(canvas, calibrationText(result.calibrationVerified), {14, 45}, 0.4, kCalibration);
    text(canvas, "CAN " + can.status + " | " + counterText(can), {14, 67}, 0.4, cv::Scalar(220, 220, 220));
    text(canvas, compactChannels(can), {14, 88}, 0.39, cv::Scalar(180, 210, 180));
    text(canvas, brightnessLine(result.brightness), {14, 112}, 0.43, gateColour(result.brightness));
    text(canvas, gateDetailLine(result.brightness), {14, 136}, 0.4, kGreyText);

    // No panels here: the canvas header already carries their text.
    const cv::Mat frame = renderResult(result, &can, false);
    // For a 1920x1080 frame, scale = min(0.5208, 0.6019) = 0.5208, giving 1000x563 placed at x 0,
    // y 150 + 43 = 193.
    const double scale = std::min(1000.0 / frame.cols, 650.0 / frame.rows);
    // Sizes round half away from zero (812.5 -> 813).
    const int width = std::max(1, static_cast<int>(std::lround(frame.cols * scale)));
    const int height = std::max(1, static_cast<int>(std::lround(frame.rows * scale)));
    cv::Mat scaled;
    // INTER_AREA averages source pixels, which suits downscaling.
    cv::resize(frame, scaled, cv::Size(width, height), 0, 0, cv::INTER_AREA);
    scaled.copyTo(canvas(cv::Rect((1000 - width) / 2, 150 + (650 - height) / 2, width, height)));
    return canvas;
}

}  // namespace vys
