/*
 * Turns a finalized session into per-frame series and draws them as one picture. readTimeline
 * pulls each record through the replay reader, timelineFrame extracts risk, gate, vision flag,
 * detection count and CH0 door bytes, and markRiskSends then derives, from the whole sequence, the
 * frames on which a 0x1F6 send would happen. drawTimeline stacks six lanes from layoutLanes
 * (sends, risk level, risk score, gate, detections, door CH0) over one shared FrameAxis that gives
 * each frame index a column cell. It addresses those lanes by position, so the order of
 * layoutLanes' weights and the lane indices in drawTimeline must change together.
 */
#include "session_timeline.hpp"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <memory>
#include <opencv2/imgproc.hpp>
#include <streambuf>
#include <utility>

#include "camera_pipeline.hpp"
#include "can_bus.hpp"
#include "config.hpp"
#include "inference_session.hpp"
#include "serialization.hpp"

namespace vys {
namespace fs = std::filesystem;

namespace {

using Json = nlohmann::ordered_json;

// Colours (BGR). Each series has its own colour so the picture reads at a glance.
const cv::Scalar kBackground(255, 255, 255);
// Lane fill and border, grid lines and the text colour shared by all lanes.
const cv::Scalar kLaneBackground(246, 246, 246);
const cv::Scalar kLaneBorder(200, 200, 200);
const cv::Scalar kGrid(225, 225, 225);
const cv::Scalar kInk(30, 30, 30);
const cv::Scalar kScoreLine(150, 70, 20);
const cv::Scalar kDetectionBar(150, 140, 40);
const cv::Scalar kSendMark(200, 0, 200);
const cv::Scalar kOtherLevel(60, 60, 60);

// The table order is also the legend order; names missing from a table are drawn in kOtherLevel.
const std::vector<std::pair<std::string, cv::Scalar>> kLevelColours = {{"clear", cv::Scalar(80, 175, 76)},
                                                                       {"watch", cv::Scalar(59, 220, 255)},
                                                                       {"warning", cv::Scalar(0, 140, 255)},
                                                                       {"danger", cv::Scalar(40, 40, 220)},
                                                                       {"unavailable", cv::Scalar(170, 170, 170)}};
const std::vector<std::pair<std::string, cv::Scalar>> kGateColours = {{"INITIALIZING", cv::Scalar(205, 215, 225)},
                                                                      {"NORMAL", cv::Scalar(190, 235, 190)},
                                                                      {"LOW_LIGHT", cv::Scalar(110, 50, 30)}};
// One colour per CH0 position byte, indexed 0 to 3 in both the door lane and the legend.
const std::array<cv::Scalar, 4> kDoorByteColours = {cv::Scalar(200, 90, 0), cv::Scalar(0, 110, 230),
                                                    cv::Scalar(30, 150, 30), cv::Scalar(140, 40, 140)};

constexpr int kFont = cv::FONT_HERSHEY_SIMPLEX;
constexpr double kTextScale = 0.5;
constexpr int kLeftMargin = 150;
constexpr int kRightMargin = 40;
// The plot starts below the two legend rows drawn at y 66 and 90; the bottom margin holds the
// frame-axis ticks and label.
constexpr int kPlotTop = 104;
constexpr int kBottomMargin = 70;
constexpr int kLaneGap = 20;

// Keeps the replay reader's progress line off the tool's own output.
class QuietStdout {
  public:
    // With a null buffer every output to std::cout sets badbit and writes nothing; restoring the
    // saved buffer through rdbuf clears the stream state again, so later output works.
    QuietStdout() : saved_(std::cout.rdbuf(nullptr)) {}
    ~QuietStdout() { std::cout.rdbuf(saved_); }
    QuietStdout(const QuietStdout&) = delete;
    QuietStdout& operator=(const QuietStdout&) = delete;

  private:
    std::streambuf* saved_;
};

// Linear search of a small table; an unknown name falls back to kOtherLevel.
cv::Scalar colourOf(const std::vector<std::pair<std::string, cv::Scalar>>& table, const std::string& name) {
    for (const auto& [key, colour] : table)
        if (key == name) return colour;
    return kOtherLevel;
}

std::optional<std::array<std::int32_t, 4>> doorPositionOf(const Json& result) {
    // As in replay: a result without "can" carries no recorded bus state.
    if (!result.is_object() || !result.contains("can")) return std::nullopt;
    // Channel 0 is the CH0 door. A negative position byte counts as not received, so a frame draws
    // door steps only when the channel is valid and all four bytes are zero or more.
    const CanChannelState channel = deserializeCan(result.at("can")).channels[0];
    const bool received =
        std::all_of(channel.positions.begin(), channel.positions.end(), [](std::int32_t value) { return value >= 0; });
    if (!channel.valid || !received) return std::nullopt;
    return channel.positions;
}

struct Lane {
    std::string label;
    int top = 0;
    int height = 0;
    int bottom() const { return top + height; }
};

// Maps frame indices to columns: each index owns one cell of the plot width.
class FrameAxis {
  public:
    // span is the count of frame indices, last - first + 1, held as double so the columnAt
    // division is fractional. Example: first 10, last 19, left 150, right 1560 gives span 10 and
    // width 1410, so frame 10 owns columns 150 to 291 and centre(12) is 150 + lround(2.5 * 141) =
    // 503.
    FrameAxis(std::int32_t first, std::int32_t last, int left, int right)
        : first_(first), span_(static_cast<double>(last) - first + 1), left_(left), width_(right - left) {}
    int cellStart(std::int32_t frameIndex) const { return columnAt(frameIndex - first_); }
    int cellEnd(std::int32_t frameIndex) const { return columnAt(frameIndex - first_ + 1.0); }
    int centre(std::int32_t frameIndex) const { return columnAt(frameIndex - first_ + 0.5); }
    double span() const { return span_; }
    std::int32_t first() const { return first_; }

  private:
    // Rounds to the nearest pixel; when frames outnumber pixels several cells round to the same
    // column and cellEnd - 1 can fall before cellStart, which callers guard with std::max.
    int columnAt(double offset) const { return left_ + static_cast<int>(std::lround(offset * width_ / span_)); }
    std::int32_t first_;
    double span_;
    int left_;
    int width_;
};

// 1, 2 or 5 times a power of ten, so that at most `maxTicks` ticks cover `span`.
std::int64_t tickStep(double span, int maxTicks) {
    // Tries 1, 2, 5, 10, 20, 50, ... and returns the first step whose tick count fits. Example:
    // span 1000 with 15 ticks fails up to 50 (20 ticks) and returns 100 (10 ticks). Ends because
    // span is at least 1 for any FrameAxis built here.
    for (std::int64_t power = 1;; power *= 10)
        for (const std::int64_t factor : {1, 2, 5})
            if (span / static_cast<double>(factor * power) <= maxTicks) return factor * power;
}

void drawText(cv::Mat& image, const std::string& text, cv::Point origin, double scale = kTextScale,
              const cv::Scalar& colour = kInk) {
    cv::putText(image, text, origin, kFont, scale, colour, 1, cv::LINE_AA);
}

void drawRightAligned(cv::Mat& image, const std::string& text, cv::Point end) {
    int baseline = 0;
    const cv::Size size = cv::getTextSize(text, kFont, kTextScale, 1, &baseline);
    // Right edge at end.x and text centred vertically on end.y, used for value labels beside a
    // grid line.
    drawText(image, text, {end.x - size.width, end.y + size.height / 2});
}

// Splits the height between plot top and frame axis by weight, after one gap per lane. Example
// 1600x900: axis at 830, 606 pixels to share over weight 83, giving lanes of 51, 65, 160, 51, 116
// and 160; integer division leaves a few pixels unused.
std::vector<Lane> layoutLanes(cv::Size size) {
    const std::vector<std::pair<std::string, int>> weights = {{"0x1F6 sent", 7}, {"risk level", 9},  {"risk score", 22},
                                                              {"gate", 7},       {"detections", 16}, {"door CH0", 22}};
    int total = 0;
    for (const auto& weight : weights) total += weight.second;
    const int axisY = size.height - kBottomMargin;
    const int available = axisY - kPlotTop - kLaneGap * static_cast<int>(weights.size());
    std::vector<Lane> lanes;
    int top = kPlotTop;
    for (const auto& [label, weight] : weights) {
        const int height = available * weight / total;
        lanes.push_back({label, top, height});
        top += height + kLaneGap;
    }
    return lanes;
}

// A value axis on the left of a lane: grid line and label per value.
void drawValueTicks(cv::Mat& image, const Lane& lane, int left, int right, const std::vector<double>& values,
                    double maximum) {
    for (const double value : values) {
        // Rows count up from the lane bottom: value 0 sits on the bottom edge, maximum on the top
        // edge.
        const int y = lane.bottom() - static_cast<int>(std::lround(value / maximum * lane.height));
        cv::line(image, {left, y}, {right, y}, kGrid, 1);
        // std::to_string prints six decimals, so trailing zeros and then a bare point are trimmed:
        // 0.5 becomes "0.5", 1.0 becomes "1" and 0.0 becomes "0".
        std::string text = std::to_string(value);
        text.erase(text.find_last_not_of('0') + 1);
        if (text.back() == '.') text.pop_back();
        drawRightAligned(image, text, {left - 6, y});
    }
}

int valueRow(const Lane& lane, double value, double maximum) {
    return lane.bottom() - static_cast<int>(std::lround(value / maximum * lane.height));
}

// A step line: one level per frame cell, joined where neighbouring frames both have a value.
template <typename ValueOf>
void drawSteps(cv::Mat& image, const std::vector<TimelineFrame>& frames, const FrameAxis& axis, const Lane& lane,
               double maximum, const cv::Scalar& colour, ValueOf valueOf) {
    // A frame without a value resets previousRow, so the line breaks there; a skipped frame index
    // also breaks it because the vertical join needs consecutive indices.
    std::optional<int> previousRow;
    std::int32_t previousIndex = 0;
    for (const TimelineFrame& frame : frames) {
        const std::optional<double> value = valueOf(frame);
        if (!value) {
            previousRow.reset();
            continue;
        }
        // Values outside 0..maximum are pinned to the lane edges rather than drawn outside it.
        const int row = valueRow(lane, std::clamp(*value, 0.0, maximum), maximum);
        const int start = axis.cellStart(frame.frameIndex);
        if (previousRow && previousIndex + 1 == frame.frameIndex)
            cv::line(image, {start, *previousRow}, {start, row}, colour, 2);
        // std::max keeps at least a one-pixel segment when a cell rounds to zero or one column.
        cv::line(image, {start, row}, {std::max(start, axis.cellEnd(frame.frameIndex) - 1), row}, colour, 2);
        previousRow = row;
        previousIndex = frame.frameIndex;
    }
}

// Paints each frame's whole cell in the colour of the string member chosen by field, e.g.
// riskLevel or gateState.
void fillCells(cv::Mat& image, const std::vector<TimelineFrame>& frames, const FrameAxis& axis, const Lane& lane,
               const std::vector<std::pair<std::string, cv::Scalar>>& colours, std::string TimelineFrame::*field) {
    for (const TimelineFrame& frame : frames)
        cv::rectangle(image, {axis.cellStart(frame.frameIndex), lane.top},
                      {std::max(axis.cellStart(frame.frameIndex), axis.cellEnd(frame.frameIndex) - 1), lane.bottom()},
                      colourOf(colours, frame.*field), cv::FILLED);
}

void drawSendMarks(cv::Mat& image, const std::vector<TimelineFrame>& frames, const FrameAxis& axis, const Lane& lane) {
    // Triangle half-width scales with the lane but never drops below 4 pixels.
    const int half = std::max(4, lane.height / 3);
    for (const TimelineFrame& frame : frames) {
        if (!frame.riskSent) continue;
        const int x = axis.centre(frame.frameIndex);
        const std::vector<cv::Point> triangle = {
            {x - half, lane.top + 2}, {x + half, lane.top + 2}, {x, lane.bottom()}};
        cv::fillConvexPoly(image, triangle, kSendMark, cv::LINE_AA);
        // The label gives the binary value sent on that frame.
        drawText(image, *frame.riskSent ? "1" : "0", {x + half + 3, lane.top + 14}, 0.45, kSendMark);
    }
}

void drawDetections(cv::Mat& image, const std::vector<TimelineFrame>& frames, const FrameAxis& axis, const Lane& lane,
                    double maximum) {
    for (const TimelineFrame& frame : frames) {
        // Frames with no detections leave the cell empty; others get a bar from the bottom up to
        // the count's row.
        if (frame.detections == 0) continue;
        const int row = valueRow(lane, static_cast<double>(frame.detections), maximum);
        cv::rectangle(image, {axis.cellStart(frame.frameIndex), row},
                      {std::max(axis.cellStart(frame.frameIndex), axis.cellEnd(frame.frameIndex) - 1), lane.bottom()},
                      kDetectionBar, cv::FILLED);
    }
}

void drawFrameAxis(cv::Mat& image, const FrameAxis& axis, int left, int right, int axisY) {
    cv::line(image, {left, axisY}, {right, axisY}, kInk, 2);
    // About one tick per 90 pixels, at least 2.
    const std::int64_t step = tickStep(axis.span(), std::max(2, (right - left) / 90));
    const std::int64_t last = axis.first() + static_cast<std::int64_t>(axis.span()) - 1;
    // The first tick is first rounded up to a multiple of step, e.g. first 10 with step 100 gives
    // 100; ticks sit at cell centres up to the last frame index.
    for (std::int64_t tick = (axis.first() + step - 1) / step * step; tick <= last; tick += step) {
        const int x = axis.centre(static_cast<std::int32_t>(tick));
        cv::line(image, {x, axisY}, {x, axisY + 7}, kInk, 1);
        const std::string text = std::to_string(tick);
        int baseline = 0;
        const cv::Size size = cv::getTextSize(text, kFont, kTextScale, 1, &baseline);
        drawText(image, text, {x - size.width / 2, axisY + 24});
    }
    drawText(image, "frame index", {(left + right) / 2 - 45, axisY + 52}, 0.6);
}

// One legend entry: a swatch and its name; returns where the next entry starts.
int legendEntry(cv::Mat& image, int x, int y, const cv::Scalar& colour, const std::string& name) {
    // A 14-pixel swatch with a light border, then the name 20 pixels right of its left edge.
    cv::rectangle(image, {x, y - 11}, {x + 14, y + 3}, colour, cv::FILLED);
    cv::rectangle(image, {x, y - 11}, {x + 14, y + 3}, kLaneBorder, 1);
    drawText(image, name, {x + 20, y});
    int baseline = 0;
    // Next entry starts 18 pixels after this name ends.
    return x + 20 + cv::getTextSize(name, kFont, kTextScale, 1, &baseline).width + 18;
}

// Two fixed rows between the title and the plot: level and gate colours at y 66, series colours at
// y 90.
void drawLegend(cv::Mat& image) {
    int x = kLeftMargin;
    drawText(image, "risk level:", {x, 66});
    x += 90;
    for (const auto& [name, colour] : kLevelColours) x = legendEntry(image, x, 66, colour, name);
    drawText(image, "gate:", {x + 10, 66});
    x += 60;
    for (const auto& [name, colour] : kGateColours) x = legendEntry(image, x, 66, colour, name);

    x = kLeftMargin;
    x = legendEntry(image, x, 90, kSendMark, "0x1F6 sent (binary risk 1/0)");
    x = legendEntry(image, x, 90, kScoreLine, "risk score");
    x = legendEntry(image, x, 90, kDetectionBar, "detections");
    for (std::size_t byte = 0; byte < kDoorByteColours.size(); ++byte)
        x = legendEntry(image, x, 90, kDoorByteColours[byte], "door byte " + std::to_string(byte));
    drawText(image, "(gaps: no valid door position)", {x, 90});
}

}  // namespace

TimelineFrame timelineFrame(const Json& record) {
    const Json& result = record.at("result");
    const Json& risk = result.at("risk");
    TimelineFrame frame;
    frame.riskLevel = risk.at("risk_level").get<std::string>();
    frame.riskScore = optionalField<double>(risk, "risk_score");
    frame.gateState = result.at("brightness").at("state").get<std::string>();
    frame.visionEnabled = result.at("vision_enabled").get<bool>();
    // get_ref throws unless "boxes" is an array; the count is its element count.
    frame.detections = result.at("boxes").get_ref<const Json::array_t&>().size();
    frame.doorPosition = doorPositionOf(result);
    return frame;
}

// lastQueued compares unequal to both values while empty, so the first vision-enabled frame always
// sends. Frames with vision disabled neither send nor change lastQueued, so a change across them
// sends on the next enabled frame. Example asserted values true, true, off, false give sends on
// frames one (true) and four (false).
void markRiskSends(std::vector<TimelineFrame>& frames) {
    std::optional<bool> lastQueued;
    for (TimelineFrame& frame : frames) {
        // Cleared first so a vector marked before is marked afresh.
        frame.riskSent.reset();
        if (!frame.visionEnabled) continue;
        const bool asserted = assertedRisk(frame.riskLevel);
        if (lastQueued == asserted) continue;
        frame.riskSent = asserted;
        lastQueued = asserted;
    }
}

std::vector<TimelineFrame> readTimeline(const fs::path& session) {
    PipelineConfig config;
    config.replaySession = session;
    std::unique_ptr<SessionReader> reader;
    {
        QuietStdout quiet;
        reader = std::make_unique<SessionReader>(config);
    }
    std::vector<TimelineFrame> frames;
    while (const std::optional<CapturedFrame> captured = reader->read()) {
        TimelineFrame frame = timelineFrame(*captured->record);
        // The frame index comes from the captured metadata and is narrowed to 32 bits for the
        // axis.
        frame.frameIndex = static_cast<std::int32_t>(captured->metadata.frameIndex);
        frames.push_back(std::move(frame));
    }
    // Needs the whole sequence in read order, so it runs once after every frame is collected.
    markRiskSends(frames);
    return frames;
}

cv::Mat drawTimeline(const std::vector<TimelineFrame>& frames, cv::Size size, const std::string& title) {
    cv::Mat image(size, CV_8UC3, kBackground);
    const int left = kLeftMargin;
    const int right = size.width - kRightMargin;
    // The axis spans the first to the last frame as read, so frames are taken to be in index
    // order; with no frames the axis covers index 0 only and stays a one-cell span.
    const std::int32_t first = frames.empty() ? 0 : frames.front().frameIndex;
    const std::int32_t last = frames.empty() ? 0 : frames.back().frameIndex;
    const FrameAxis axis(first, last, left, right);
    const std::vector<Lane> lanes = layoutLanes(size);

    drawText(image, title, {left, 34}, 0.7);
    drawLegend(image);
    for (const Lane& lane : lanes) {
        cv::rectangle(image, {left, lane.top}, {right, lane.bottom()}, kLaneBackground, cv::FILLED);
        drawText(image, lane.label, {14, lane.top + lane.height / 2 + 5}, 0.55);
    }

    // Starts at 1 so the detection lane never divides by zero and shows a 0..1 axis when nothing
    // was detected.
    std::size_t maxDetections = 1;
    for (const TimelineFrame& frame : frames) maxDetections = std::max(maxDetections, frame.detections);
    const double detectionMax = static_cast<double>(maxDetections);

    // Lane positions follow layoutLanes: 0 sends, 1 risk level, 2 risk score, 3 gate, 4
    // detections, 5 door CH0.
    drawValueTicks(image, lanes[2], left, right, {0.0, 0.5, 1.0}, 1.0);
    drawValueTicks(image, lanes[4], left, right, {0.0, detectionMax}, detectionMax);
    drawValueTicks(image, lanes[5], left, right, {0.0, 128.0, 255.0}, 255.0);

    drawSendMarks(image, frames, axis, lanes[0]);
    fillCells(image, frames, axis, lanes[1], kLevelColours, &TimelineFrame::riskLevel);
    drawSteps(image, frames, axis, lanes[2], 1.0, kScoreLine, [](const TimelineFrame& f) { return f.riskScore; });
    fillCells(image, frames, axis, lanes[3], kGateColours, &TimelineFrame::gateState);
    drawDetections(image, frames, axis, lanes[4], detectionMax);
    // One step line per door byte over the same 0..255 lane; frames without a valid door position
    // leave gaps in all four.
    for (std::size_t byte = 0; byte < kDoorByteColours.size(); ++byte)
        drawSteps(image, frames, axis, lanes[5], 255.0, kDoorByteColours[byte],
                  [byte](const TimelineFrame& f) -> std::optional<double> {
                      if (!f.doorPosition) return std::nullopt;
                      return (*f.doorPosition)[byte];
                  });

    // Borders go on last so cell fills and bars do not cover them.
    for (const Lane& lane : lanes) cv::rectangle(image, {left, lane.top}, {right, lane.bottom()}, kLaneBorder, 1);
    drawFrameAxis(image, axis, left, right, size.height - kBottomMargin);
    if (frames.empty()) drawText(image, "no frames recorded", {(left + right) / 2 - 80, lanes[2].top + 40}, 0.7);
    return image;
}

}  // namespace vys
