#include "demo_models.hpp"

#include <array>
#include <string>
#include <vector>

#include "demo_palette.hpp"
#include "gpu_preprocess.hpp"
#include "pose_types.hpp"

namespace demo {
namespace {

using onnx_builder::ModelBuilder;

constexpr int64_t kDetectorSize = 640;
constexpr int64_t kCandidates = 8400;
constexpr int64_t kDetectorChannels = 84;
constexpr int64_t kBoxValues = 5;  // cx, cy, w, h, person score
constexpr int64_t kKeypoints = trelvo::kKeypointCount;
constexpr int64_t kPoseWidth = trelvo::kInputWidth;
constexpr int64_t kPoseHeight = trelvo::kInputHeight;
// Half-width of the triangle that turns a flat disc profile into a peak at its centre;
// at least the radius of the largest disc in crop pixels.
constexpr int64_t kPeakHalfWidth = 10;
// Rows (columns) sampled for a column (row) profile: every fourth.
constexpr int64_t kSampling = 4;
// A disc five crop pixels wide after erosion scores about 1.
constexpr float kPeakNorm = 1.0f / (5 * kPeakHalfWidth - 6);

// Input plane k holds unit colour channel channel[k] as scale[k] * value + offset[k].
struct InputEncoding {
    std::array<int, 3> channel;  // index into RGB
    std::array<double, 3> scale;
    std::array<double, 3> offset;
};

const InputEncoding kDetectorEncoding{{0, 1, 2}, {1, 1, 1}, {0, 0, 0}};
// (byte - mean) / std with the bytes in BGR order: unit = (std * value + mean) / 255.
const InputEncoding kPoseEncoding{
    {2, 1, 0}, {58.395 / 255, 57.12 / 255, 57.375 / 255}, {123.675 / 255, 116.28 / 255, 103.53 / 255}};

// 1x1 convolution weights over [planes, planes squared] giving the match
// 1 - 2 d^2 / tol^2 per colour: 1 on the colour, 0 at tol / sqrt(2), negative beyond.
void colourMatchWeights(const std::vector<cv::Scalar>& colours, const InputEncoding& encoding, double tolerance,
                        std::vector<float>& weights, std::vector<float>& bias) {
    const double k = 2 / (tolerance * tolerance);
    for (const auto& colour : colours) {
        const auto rgb = toRgbUnit(colour);
        std::array<float, 6> w{};
        double constant = 1;
        for (int p = 0; p < 3; ++p) {
            const double a = encoding.scale[p];
            const double delta = encoding.offset[p] - rgb[encoding.channel[p]];
            w[p] = static_cast<float>(-k * 2 * a * delta);
            w[p + 3] = static_cast<float>(-k * a * a);
            constant -= k * delta * delta;
        }
        weights.insert(weights.end(), w.begin(), w.end());
        bias.push_back(static_cast<float>(constant));
    }
}

// Part of the network input that can hold what a model looks for (half-open bounds).
struct Region {
    int64_t top, bottom, left, right;
};

// Per colour: the column profile (best match in each column over every kSampling-th
// row of the region) and the row profile (likewise over every kSampling-th column),
// both laid out as [1, colours, 1, length] over the whole input and saturated to 1 near
// the colour. A chord through a disc is centred on the disc whichever row it follows,
// so sparse sampling across a profile keeps its positions exact; discs at least
// kSampling pixels wide are always hit. Pooling along the last axis is slow for many
// colours; transposeRows transposes the six feature planes instead, so both profiles
// pool along the second-last axis.
void addColourProfiles(ModelBuilder& model, const std::string& input, const std::vector<cv::Scalar>& colours,
                       const InputEncoding& encoding, double tolerance, int64_t height, int64_t width,
                       const Region& region, bool transposeRows) {
    std::vector<float> weights, bias;
    colourMatchWeights(colours, encoding, tolerance, weights, bias);
    const auto count = static_cast<int64_t>(colours.size());
    const bool whole = region.top == 0 && region.left == 0 && region.bottom == height && region.right == width;
    model.constant("match_w", {count, 6, 1, 1}, weights)
        .constant("match_b", {count}, bias)
        .constant("two", {1}, {2.0f})
        .constant("minus_one", {1}, {-1.0f})
        .constant("one", {1}, {1.0f})
        .node("Mul", {input, input}, {"squares"})
        .node("Concat", {input, "squares"}, {whole ? "col_features" : "features"}, {{"axis", int64_t{1}}});
    if (!whole) {
        model.constantInt64("region_starts", {2}, {region.top, region.left})
            .constantInt64("region_ends", {2}, {region.bottom, region.right})
            .constantInt64("region_axes", {2}, {2, 3})
            .constantInt64("col_pads", {8}, {0, 0, 0, region.left, 0, 0, 0, width - region.right})
            .constantInt64("row_pads", {8}, {0, 0, 0, region.top, 0, 0, 0, height - region.bottom})
            .node("Slice", {"features", "region_starts", "region_ends", "region_axes"}, {"col_features"});
    }
    if (transposeRows) {
        model.node("Transpose", {"col_features"}, {"row_features"}, {{"perm", std::vector<int64_t>{0, 1, 3, 2}}});
    } else {
        model.constantInt64("row_layout", {4}, {1, count, 1, region.bottom - region.top});
    }
    for (const std::string axis : {"col", "row"}) {
        const std::string p = axis + "_";
        const int64_t span = axis == "col" ? region.bottom - region.top : region.right - region.left;
        const int64_t sampled = (span - 1) / kSampling + 1;
        const std::string best = whole ? p + "best" : p + "region_best";
        if (axis == "col" || transposeRows) {
            model
                .node("Conv", {p + "features", "match_w", "match_b"}, {p + "match"},
                      {{"kernel_shape", std::vector<int64_t>{1, 1}}, {"strides", std::vector<int64_t>{kSampling, 1}}})
                .node("MaxPool", {p + "match"}, {best}, {{"kernel_shape", std::vector<int64_t>{sampled, 1}}});
        } else {
            model
                .node("Conv", {"col_features", "match_w", "match_b"}, {p + "match"},
                      {{"kernel_shape", std::vector<int64_t>{1, 1}}, {"strides", std::vector<int64_t>{1, kSampling}}})
                .node("MaxPool", {p + "match"}, {p + "best_column"},
                      {{"kernel_shape", std::vector<int64_t>{1, sampled}}})
                .node("Reshape", {p + "best_column", "row_layout"}, {best});
        }
        // Outside the region nothing matches.
        if (!whole) model.node("Pad", {p + "region_best", p + "pads"}, {p + "best"});
        // min(1, 2 max(0, best)) written as 1 - relu(1 - 2 relu(best)).
        model.node("Relu", {p + "best"}, {p + "positive"})
            .node("Mul", {p + "positive", "two"}, {p + "doubled"})
            .node("Mul", {p + "doubled", "minus_one"}, {p + "negated"})
            .node("Add", {p + "negated", "one"}, {p + "rest"})
            .node("Relu", {p + "rest"}, {p + "shortfall"})
            .node("Mul", {p + "shortfall", "minus_one"}, {p + "negated_shortfall"})
            .node("Add", {p + "negated_shortfall", "one"}, {p + "profile"});
    }
}

// Reshapes [1, S, 1, 1] to [1, 1, S] for stacking the box values.
void addScalarRow(ModelBuilder& model, const std::string& value) {
    model.node("Reshape", {value, "row_shape"}, {value + "_row"});
}

}  // namespace

ModelBuilder detectorModel() {
    std::vector<cv::Scalar> slots;
    for (int s = 0; s < kPersonSlots; ++s) slots.push_back(slotColour(s));
    const int64_t n = kPersonSlots;
    ModelBuilder model;
    model.input("images", {int64_t{1}, int64_t{3}, kDetectorSize, kDetectorSize})
        .output("output0", {int64_t{1}, kDetectorChannels, kCandidates});
    addColourProfiles(model, "images", slots, kDetectorEncoding, kBodyTolerance, kDetectorSize, kDetectorSize,
                      {0, kDetectorSize, 0, kDetectorSize}, false);

    // Extremes of the mask: the far edge from max(profile * (i + 1)), the near edge
    // from max(profile * (size - i)).
    std::vector<float> far, nearEdge;
    for (int64_t s = 0; s < n; ++s) {
        for (int64_t i = 0; i < kDetectorSize; ++i) {
            far.push_back(static_cast<float>(i + 1));
            nearEdge.push_back(static_cast<float>(kDetectorSize - i));
        }
    }
    const float span = static_cast<float>(kDetectorSize);
    model.constant("col_far", {1, n, 1, kDetectorSize}, far)
        .constant("col_near", {1, n, 1, kDetectorSize}, nearEdge)
        .constant("row_far", {1, n, 1, kDetectorSize}, far)
        .constant("row_near", {1, n, 1, kDetectorSize}, nearEdge)
        .constant("minus_span", {1}, {-span})
        .constant("half", {1}, {0.5f})
        .constantInt64("row_shape", {3}, {1, 1, n})
        .constantInt64("pads", {6}, {0, 0, 0, 0, kDetectorChannels - kBoxValues, kCandidates - n});
    const std::vector<onnx_builder::Attribute> all{{"axes", std::vector<int64_t>{2, 3}}, {"keepdims", int64_t{1}}};
    for (const std::string axis : {"col", "row"}) {
        const std::string p = axis + "_";
        // far = x2 (or y2), near = size - x1: centre = (far - near + size) / 2, extent = far + near - size.
        model.node("Mul", {p + "profile", p + "far"}, {p + "far_weighted"})
            .node("ReduceMax", {p + "far_weighted"}, {p + "far_edge"}, all)
            .node("Mul", {p + "profile", p + "near"}, {p + "near_weighted"})
            .node("ReduceMax", {p + "near_weighted"}, {p + "near_edge"}, all)
            .node("Sub", {p + "far_edge", p + "near_edge"}, {p + "edge_difference"})
            .node("Sub", {p + "edge_difference", "minus_span"}, {p + "double_centre"})
            .node("Mul", {p + "double_centre", "half"}, {p + "centre"})
            .node("Add", {p + "far_edge", p + "near_edge"}, {p + "edge_sum"})
            .node("Add", {p + "edge_sum", "minus_span"}, {p + "extent"});
        addScalarRow(model, p + "centre");
        addScalarRow(model, p + "extent");
    }
    model.node("ReduceMax", {"col_profile"}, {"score"}, all);
    addScalarRow(model, "score");
    model
        .node("Concat", {"col_centre_row", "row_centre_row", "col_extent_row", "row_extent_row", "score_row"},
              {"slots"}, {{"axis", int64_t{1}}})
        .node("Pad", {"slots", "pads"}, {"output0"});
    return model;
}

ModelBuilder poseModel() {
    ModelBuilder model;
    model.input("input", {int64_t{1}, int64_t{3}, kPoseHeight, kPoseWidth})
        .output("simcc_x", {int64_t{1}, kKeypoints, 2 * kPoseWidth})
        .output("simcc_y", {int64_t{1}, kKeypoints, 2 * kPoseHeight});
    // The crop is at least 1.25 times the person's box each way, centred on it, so the
    // person's keypoints lie in the middle 80 %: rows 38.4..345.6 and columns 28.8..259.2,
    // widened to multiples of the sampling step.
    addColourProfiles(model, "input", keypointColours(), kPoseEncoding, kCodeTolerance, kPoseHeight, kPoseWidth,
                      {36, 348, 28, 260}, true);

    std::vector<float> triangle;
    for (int64_t k = 0; k < kKeypoints; ++k) {
        for (int64_t i = -kPeakHalfWidth; i <= kPeakHalfWidth; ++i) {
            triangle.push_back(static_cast<float>(kPeakHalfWidth - std::abs(i)) * kPeakNorm);
        }
    }
    const int64_t taps = 2 * kPeakHalfWidth + 1;
    model.constant("peak", {kKeypoints, 1, 1, taps}, triangle)
        .constant("resize_roi", {0}, {})
        .constant("two_bins", {4}, {1, 1, 1, 2})
        .constantInt64("x_bins", {3}, {1, kKeypoints, 2 * kPoseWidth})
        .constantInt64("y_bins", {3}, {1, kKeypoints, 2 * kPoseHeight});
    for (const auto& [axis, output] : {std::pair<std::string, std::string>{"col", "simcc_x"}, {"row", "simcc_y"}}) {
        const std::string p = axis + "_";
        // Two bins per crop pixel: each value repeated once.
        model
            .node("Conv", {p + "profile", "peak"}, {p + "peaks"},
                  {{"kernel_shape", std::vector<int64_t>{1, taps}},
                   {"group", kKeypoints},
                   {"pads", std::vector<int64_t>{0, kPeakHalfWidth, 0, kPeakHalfWidth}}})
            .node("Resize", {p + "peaks", "resize_roi", "two_bins"}, {p + "bins"},
                  {{"mode", std::string("nearest")},
                   {"coordinate_transformation_mode", std::string("asymmetric")},
                   {"nearest_mode", std::string("floor")}})
            .node("Reshape", {p + "bins", axis == "col" ? "x_bins" : "y_bins"}, {output});
    }
    return model;
}

void writeEngines(const std::filesystem::path& directory) {
    std::filesystem::create_directories(directory);
    detectorModel().save(directory / "yolo11s.engine");
    poseModel().save(directory / "rtmw_l_384.engine");
}

}  // namespace demo
