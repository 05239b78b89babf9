// The demo scene: colour-coded people in front of a door, rendered so that the demo
// engines find their bodies and keypoints, and the choreography of the demo video.
#pragma once

#include <array>
#include <opencv2/core.hpp>
#include <optional>
#include <vector>

#include "pose_types.hpp"

namespace demo {

// One rendered person. Coordinates are frame pixels; the person faces the camera, so
// the left side is on the right of the image.
struct PersonSpec {
    int slot = 0;                              // body colour
    double height = 400;                       // crown to soles
    cv::Point2d feet;                          // ground point between the soles
    double stride = 0;                         // walking phase, radians
    double swing = 0;                          // 0 standing still, 1 full walking swing
    std::optional<cv::Point2d> rightHandRoot;  // reaching hand (keypoint 112), else resting
};

// Keypoint positions of a person and which of them are drawn (the 68 face points are not).
struct Figure {
    std::array<cv::Point2d, trelvo::kKeypointCount> points{};
    std::array<double, trelvo::kKeypointCount> radius{};  // 0: not drawn
};

Figure makeFigure(const PersonSpec& person);

// Grey textured wall and floor; no colour of either matches a body or code colour.
cv::Mat renderBackground(cv::Size size);

// Draws the body in its slot colour and the keypoint discs in their code colours.
void drawPerson(cv::Mat& frame, const PersonSpec& person);

struct SceneOptions {
    cv::Size size{960, 768};
    bool shortScene = false;  // about 6 s for CI instead of about 20 s
};

// The scripted demo: a person walks in from the right, reaches into the door opening and
// out again while a smaller bystander overlaps them, then the light goes out for a while.
class Scene {
  public:
    explicit Scene(SceneOptions options);

    static constexpr double kFps = 10;
    int frameCount() const { return frameCount_; }
    cv::Size size() const { return options_.size; }

    std::vector<PersonSpec> people(int frame) const;
    double light(int frame) const;  // 1 full light, lower is dimmer
    cv::Mat render(int frame) const;

    // The door opening as the door mask polygon (clockwise from the top left corner).
    std::vector<cv::Point> doorPolygon() const;
    // Door position (0 closed .. 255 open) at a time in milliseconds.
    int doorPosition(int ms) const;

  private:
    struct Timing;
    const Timing& timing() const;
    cv::Point2d reachingRoot(const PersonSpec& person, double relativeDistance) const;

    SceneOptions options_;
    int frameCount_;
    double mainHeight_;
    double doorRight_;
    cv::Mat background_;
};

}  // namespace demo
