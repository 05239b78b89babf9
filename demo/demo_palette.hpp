// Colours shared by the demo scene and the demo engines: each person slot has a body
// colour, each of the 133 whole-body keypoints a code colour.
#pragma once

#include <array>
#include <opencv2/core.hpp>
#include <vector>

namespace demo {

// Number of people the demo detector can find in one frame.
constexpr int kPersonSlots = 3;

// Matching radii in RGB units scaled to [0, 1]. Body colours sit in the middle of a
// cell of the code colour grid, so no body pixel matches a code colour and no code
// pixel matches a body colour.
constexpr double kBodyTolerance = 0.14;
constexpr double kCodeTolerance = 0.1;

// Body colour of person slot `slot` (BGR, 0..255).
cv::Scalar slotColour(int slot);

// Code colour of every keypoint in COCO-WholeBody order (BGR, 0..255).
const std::vector<cv::Scalar>& keypointColours();

// A colour as RGB in [0, 1], the detector's channel order and scale.
std::array<double, 3> toRgbUnit(const cv::Scalar& bgr);

}  // namespace demo
