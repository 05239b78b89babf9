#include "demo_palette.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "pose_types.hpp"

namespace demo {
namespace {

constexpr int kGridLevels = 6;  // 0, 51, ..., 255 per channel
constexpr double kGridStep = 255.0 / (kGridLevels - 1);
constexpr double kMinimumChroma = 2 * kGridStep;  // greys stay free for the background
constexpr double kBodyClearance = 0.25;           // code colours keep this far from body colours
constexpr double kMixClearance = 0.09;            // beyond the code match radius, kCodeTolerance / sqrt(2)

// Mid-cell colours (RGB): orange, blue, violet. Moderate saturation leaves more code
// colours clear of the mixtures at body outlines.
using Rgb = std::array<double, 3>;

constexpr std::array<Rgb, kPersonSlots> kSlotRgb = {{
    {229.5, 127.5, 76.5},
    {76.5, 127.5, 229.5},
    {178.5, 76.5, 229.5},
}};

double unitDistance(const Rgb& a, const Rgb& b) { return std::hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]) / 255.0; }

// Distance from c to the segment a-b: the colours that resampling mixes from a and b.
double segmentDistance(const Rgb& c, const Rgb& a, const Rgb& b) {
    double along = 0, squared = 0;
    for (int i = 0; i < 3; ++i) {
        along += (c[i] - a[i]) * (b[i] - a[i]);
        squared += (b[i] - a[i]) * (b[i] - a[i]);
    }
    const double t = squared > 0 ? std::clamp(along / squared, 0.0, 1.0) : 0.0;
    return unitDistance(c, {a[0] + t * (b[0] - a[0]), a[1] + t * (b[1] - a[1]), a[2] + t * (b[2] - a[2])});
}

// Keypoints the scene draws: body, feet and hands; the 68 face points are not drawn.
bool drawnKeypoint(int k) { return k < 23 || k >= trelvo::kLeftHandRoot; }

std::vector<cv::Scalar> chooseKeypointColours() {
    // Non-grey grid colours away from the body colours.
    std::vector<Rgb> candidates;
    for (int r = 0; r < kGridLevels; ++r) {
        for (int g = 0; g < kGridLevels; ++g) {
            for (int b = 0; b < kGridLevels; ++b) {
                const Rgb rgb{r * kGridStep, g * kGridStep, b * kGridStep};
                const auto [lo, hi] = std::minmax({rgb[0], rgb[1], rgb[2]});
                const bool nearBody = std::any_of(kSlotRgb.begin(), kSlotRgb.end(), [&](const Rgb& slot) {
                    return unitDistance(rgb, slot) < kBodyClearance;
                });
                if (hi - lo >= kMinimumChroma && !nearBody) candidates.push_back(rgb);
            }
        }
    }
    // Mixtures that resampling makes at body outlines: a body colour with another body,
    // black (outside the frame), the painted-out colour and the background greys.
    std::vector<std::pair<Rgb, Rgb>> outlines;
    const std::vector<Rgb> surroundings{{0, 0, 0},       {104, 116, 124}, {72, 72, 72},
                                        {118, 118, 118}, {160, 160, 160}, {205, 205, 205}};
    for (std::size_t s = 0; s < kSlotRgb.size(); ++s) {
        for (const Rgb& other : surroundings) outlines.emplace_back(kSlotRgb[s], other);
        for (std::size_t t = s + 1; t < kSlotRgb.size(); ++t) outlines.emplace_back(kSlotRgb[s], kSlotRgb[t]);
    }
    // Drawn keypoints: no disc-body mixture and no body outline comes near another drawn
    // code colour, so resampled edges never pass for a keypoint.
    constexpr std::size_t kDrawnCount = 23 + 2 * trelvo::kHandKeypointCount;
    std::vector<Rgb> drawn, spare;
    for (const Rgb& a : candidates) {
        bool clear = drawn.size() < kDrawnCount && std::all_of(outlines.begin(), outlines.end(), [&](const auto& o) {
                         return segmentDistance(a, o.first, o.second) >= kMixClearance;
                     });
        for (const Rgb& c : drawn) {
            for (const Rgb& body : kSlotRgb) {
                clear = clear && segmentDistance(c, a, body) >= kMixClearance &&
                        segmentDistance(a, c, body) >= kMixClearance;
            }
        }
        (clear ? drawn : spare).push_back(a);
    }
    std::vector<cv::Scalar> colours;
    std::size_t nextDrawn = 0, nextSpare = 0;
    for (int k = 0; k < trelvo::kKeypointCount; ++k) {
        auto& pool = drawnKeypoint(k) ? drawn : spare;
        auto& next = drawnKeypoint(k) ? nextDrawn : nextSpare;
        if (next >= pool.size()) throw std::logic_error("Demo palette has too few code colours");
        const Rgb& rgb = pool[next++];
        colours.emplace_back(rgb[2], rgb[1], rgb[0]);
    }
    return colours;
}

}  // namespace

cv::Scalar slotColour(int slot) {
    const auto& rgb = kSlotRgb.at(static_cast<std::size_t>(slot));
    return {rgb[2], rgb[1], rgb[0]};
}

const std::vector<cv::Scalar>& keypointColours() {
    static const std::vector<cv::Scalar> colours = chooseKeypointColours();
    return colours;
}

std::array<double, 3> toRgbUnit(const cv::Scalar& bgr) { return {bgr[2] / 255.0, bgr[1] / 255.0, bgr[0] / 255.0}; }

}  // namespace demo
