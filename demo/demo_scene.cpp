#include "demo_scene.hpp"

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>
#include <utility>

#include "demo_palette.hpp"

namespace demo {
namespace {

using trelvo::kKeypointCount;
using trelvo::kLeftHandRoot;
using trelvo::kRightHandRoot;

constexpr int kShift = 4;  // sub-pixel bits for drawing
constexpr double kShiftScale = 1 << kShift;

// Proportions in units of the person's height.
constexpr double kUpperArm = 0.16;
constexpr double kForearm = 0.18;  // elbow to hand root
constexpr double kHandLength = 0.19;
constexpr double kJointRadius = 0.016;
constexpr double kHeadPointRadius = 0.011;
constexpr double kHandPointRadius = 0.011;
constexpr double kFootPointRadius = 0.011;
constexpr double kHeadRadius = 0.075;

// Hand keypoints in hand lengths: along the forearm direction, then across it (thumb
// side negative). Order: root, then thumb, index, middle, ring and little finger from
// the knuckle out. Neighbours stay at least 0.14 hand lengths apart so discs never touch.
constexpr std::array<std::array<double, 2>, trelvo::kHandKeypointCount> kHandShape = {{
    {0, 0},        {0.12, -0.22}, {0.24, -0.36}, {0.36, -0.46}, {0.48, -0.54}, {0.42, -0.18}, {0.6, -0.21},
    {0.76, -0.24}, {0.92, -0.27}, {0.45, 0},     {0.64, 0},     {0.82, 0},     {1.0, 0},      {0.42, 0.18},
    {0.6, 0.21},   {0.76, 0.24},  {0.92, 0.27},  {0.36, 0.34},  {0.51, 0.4},   {0.65, 0.46},  {0.78, 0.52},
}};

cv::Point fixedPoint(const cv::Point2d& p) {
    return {static_cast<int>(std::lround(p.x * kShiftScale)), static_cast<int>(std::lround(p.y * kShiftScale))};
}

void disc(cv::Mat& frame, const cv::Point2d& centre, double radius, const cv::Scalar& colour) {
    cv::circle(frame, fixedPoint(centre), static_cast<int>(std::lround(radius * kShiftScale)), colour, cv::FILLED,
               cv::LINE_8, kShift);
}

void limb(cv::Mat& frame, const cv::Point2d& a, const cv::Point2d& b, double thickness, const cv::Scalar& colour) {
    cv::line(frame, fixedPoint(a), fixedPoint(b), colour, std::max(1, static_cast<int>(std::lround(thickness))),
             cv::LINE_8, kShift);
    disc(frame, a, thickness / 2, colour);
    disc(frame, b, thickness / 2, colour);
}

double length(const cv::Point2d& v) { return std::hypot(v.x, v.y); }

// Elbow of a two-segment arm from shoulder to hand root, bent outwards and down; the
// root is pulled in when out of reach. Returns (elbow, root).
std::pair<cv::Point2d, cv::Point2d> solveArm(const cv::Point2d& shoulder, cv::Point2d root, double upper, double fore,
                                             double outward) {
    double d = length(root - shoulder);
    const double reach = 0.98 * (upper + fore);
    if (d > reach) {
        root = shoulder + (root - shoulder) * (reach / d);
        d = reach;
    }
    const cv::Point2d u = (root - shoulder) / std::max(d, 1e-9);
    const cv::Point2d n(-u.y, u.x);
    const double x = (d * d + upper * upper - fore * fore) / (2 * d);
    const double h = std::sqrt(std::max(0.0, upper * upper - x * x));
    const cv::Point2d base = shoulder + u * x;
    const cv::Point2d preferred(outward, 1);
    const double side = n.dot(preferred) >= 0 ? 1 : -1;
    return {base + n * (h * side), root};
}

void placeHand(Figure& figure, int root, const cv::Point2d& elbow, const cv::Point2d& rootPoint, double height,
               bool left) {
    const cv::Point2d u = (rootPoint - elbow) / std::max(length(rootPoint - elbow), 1e-9);
    const cv::Point2d v = left ? cv::Point2d(u.y, -u.x) : cv::Point2d(-u.y, u.x);
    const double scale = kHandLength * height;
    for (int k = 0; k < trelvo::kHandKeypointCount; ++k) {
        figure.points[root + k] = rootPoint + (u * kHandShape[k][0] + v * kHandShape[k][1]) * scale;
        figure.radius[root + k] = kHandPointRadius * height;
    }
}

double interpolate(const std::vector<std::pair<double, double>>& keys, double t) {
    if (t <= keys.front().first) return keys.front().second;
    for (std::size_t i = 1; i < keys.size(); ++i) {
        if (t <= keys[i].first) {
            const auto& [t0, v0] = keys[i - 1];
            const auto& [t1, v1] = keys[i];
            return t1 > t0 ? v0 + (v1 - v0) * (t - t0) / (t1 - t0) : v1;
        }
    }
    return keys.back().second;
}

// Pixel area of a filled convex polygon: its area plus half its outline.
double filledArea(const std::vector<cv::Point2d>& points) {
    std::vector<cv::Point2f> hull, input(points.begin(), points.end());
    cv::convexHull(input, hull);
    return cv::contourArea(hull) + cv::arcLength(hull, true) / 2 + 1;
}

}  // namespace

Figure makeFigure(const PersonSpec& person) {
    Figure figure;
    const double h = person.height;
    const cv::Point2d top(person.feet.x, person.feet.y - h);
    auto at = [&](double u, double v) { return top + cv::Point2d(u * h, v * h); };
    auto set = [&](int index, const cv::Point2d& p, double radius) {
        figure.points[index] = p;
        figure.radius[index] = radius * h;
    };
    const double legSwing = 0.06 * person.swing * std::sin(person.stride);
    const double armSwing = 0.04 * person.swing * std::sin(person.stride);

    set(0, at(0, 0.085), kHeadPointRadius);
    set(1, at(0.028, 0.06), kHeadPointRadius);
    set(2, at(-0.028, 0.06), kHeadPointRadius);
    set(3, at(0.055, 0.075), kHeadPointRadius);
    set(4, at(-0.055, 0.075), kHeadPointRadius);
    set(5, at(0.12, 0.2), kJointRadius);
    set(6, at(-0.12, 0.2), kJointRadius);
    set(11, at(0.075, 0.52), kJointRadius);
    set(12, at(-0.075, 0.52), kJointRadius);
    set(13, at(0.08 + legSwing / 2, 0.72), kJointRadius);
    set(14, at(-0.08 - legSwing / 2, 0.72), kJointRadius);
    set(15, at(0.085 + legSwing, 0.93), kJointRadius);
    set(16, at(-0.085 - legSwing, 0.93), kJointRadius);
    // Feet: big toe inside, little toe outside, heel between and above.
    for (int side = 0; side < 2; ++side) {
        const double out = side == 0 ? 1 : -1;
        const cv::Point2d ankle = figure.points[15 + side];
        const int first = 17 + 3 * side;
        set(first, ankle + cv::Point2d(-0.028 * out * h, 0.055 * h), kFootPointRadius);
        set(first + 1, ankle + cv::Point2d(0.03 * out * h, 0.055 * h), kFootPointRadius);
        set(first + 2, ankle + cv::Point2d(0, 0.035 * h), kFootPointRadius);
    }
    // Arms: left (image right) always rests; the right one may reach for a point.
    for (int side = 0; side < 2; ++side) {
        const bool left = side == 0;
        const double out = left ? 1 : -1;
        const cv::Point2d shoulder = figure.points[5 + side];
        cv::Point2d target = at(out * 0.2 + (left ? armSwing : -armSwing), 0.52);
        if (!left && person.rightHandRoot) target = *person.rightHandRoot;
        const auto [elbow, root] = solveArm(shoulder, target, kUpperArm * h, kForearm * h, out);
        set(7 + side, elbow, kJointRadius);
        const cv::Point2d u = (root - elbow) / std::max(length(root - elbow), 1e-9);
        set(9 + side, root - u * (0.22 * kHandLength * h), kJointRadius);
        placeHand(figure, left ? kLeftHandRoot : kRightHandRoot, elbow, root, h, left);
    }
    return figure;
}

cv::Mat renderBackground(cv::Size size) {
    cv::Mat wall(size, CV_8UC3);
    const int floorTop = static_cast<int>(std::lround(0.9 * size.height));
    for (int y = 0; y < size.height; ++y) {
        auto* row = wall.ptr<cv::Vec3b>(y);
        for (int x = 0; x < size.width; ++x) {
            // Soft panels on the wall, a darker floor: grey only, so no colour matches.
            const double base =
                y < floorTop ? 150 + 10 * std::sin(x * 0.07) * std::sin(y * 0.05) : 118 + 6 * std::sin(x * 0.3);
            const auto grey = static_cast<unsigned char>(std::lround(base));
            row[x] = cv::Vec3b(grey, grey, grey);
        }
    }
    return wall;
}

void drawPerson(cv::Mat& frame, const PersonSpec& person) {
    const Figure f = makeFigure(person);
    const double h = person.height;
    const cv::Scalar body = slotColour(person.slot);
    const auto& p = f.points;
    const cv::Point2d top(person.feet.x, person.feet.y - h);

    // Torso, neck and head.
    const std::vector<cv::Point> torso{
        fixedPoint(p[5] + cv::Point2d(0.025 * h, -0.015 * h)), fixedPoint(p[6] + cv::Point2d(-0.025 * h, -0.015 * h)),
        fixedPoint(p[12] + cv::Point2d(-0.03 * h, 0.03 * h)), fixedPoint(p[11] + cv::Point2d(0.03 * h, 0.03 * h))};
    cv::fillConvexPoly(frame, torso, body, cv::LINE_8, kShift);
    limb(frame, top + cv::Point2d(0, 0.12 * h), (p[5] + p[6]) / 2, 0.06 * h, body);
    disc(frame, top + cv::Point2d(0, kHeadRadius * h), kHeadRadius * h, body);
    // Legs and feet.
    for (int side = 0; side < 2; ++side) {
        limb(frame, p[11 + side], p[13 + side], 0.07 * h, body);
        limb(frame, p[13 + side], p[15 + side], 0.06 * h, body);
        const cv::Point2d foot = p[15 + side] + cv::Point2d(0, 0.035 * h);
        cv::ellipse(frame, fixedPoint(foot),
                    cv::Size(static_cast<int>(0.065 * h * kShiftScale), static_cast<int>(0.04 * h * kShiftScale)), 0, 0,
                    360, body, cv::FILLED, cv::LINE_8, kShift);
    }
    // Arms and hands: the hand is a mitten around its keypoints.
    for (int side = 0; side < 2; ++side) {
        const int root = side == 0 ? kLeftHandRoot : kRightHandRoot;
        limb(frame, p[5 + side], p[7 + side], 0.055 * h, body);
        limb(frame, p[7 + side], p[root], 0.05 * h, body);
        std::vector<cv::Point> hand;
        for (int k = 0; k < trelvo::kHandKeypointCount; ++k) {
            hand.push_back(fixedPoint(p[root + k]));
            disc(frame, p[root + k], (kHandPointRadius + 0.01) * h, body);
        }
        std::vector<cv::Point> hull;
        cv::convexHull(hand, hull);
        cv::fillConvexPoly(frame, hull, body, cv::LINE_8, kShift);
    }
    const auto& colours = keypointColours();
    for (int k = 0; k < kKeypointCount; ++k) {
        if (f.radius[k] > 0) disc(frame, p[k], f.radius[k], colours[k]);
    }
}

// Times in seconds; reach keys are (time, reach weight, relative door distance).
struct Scene::Timing {
    double seconds;
    std::vector<std::pair<double, double>> mainX, bystanderX, light;
    std::vector<std::array<double, 3>> reach;
};

const Scene::Timing& Scene::timing() const {
    // x keys are in person heights from the stand position: 0 standing, kOff out of view.
    constexpr double kOff = 1.6;
    constexpr double kDark = 0.06;
    static const Timing full{
        20,
        {{0.8, kOff}, {4.5, 0}, {17, 0}, {20, kOff}},
        {{2.5, kOff}, {4.5, 0}, {9.8, 0}, {11.8, kOff}},
        {{12.0, 1}, {12.2, kDark}, {15.0, kDark}, {15.2, 1}},
        {{5.5, 0, 1.2},
         {6.3, 1, 1.2},
         {6.6, 1, 1.2},
         {6.8, 1, 0.375},
         {7.6, 1, 0.375},
         {7.8, 1, 0.15},
         {8.6, 1, 0.15},
         {8.8, 1, -0.6},
         {9.8, 1, -0.6},
         {10.2, 0, -0.6}},
    };
    static const Timing brief{
        6,
        {{0.2, kOff}, {1.3, 0}},
        {{0.5, kOff}, {1.3, 0}, {3.0, 0}, {3.6, kOff}},
        {{3.8, 1}, {3.9, kDark}},
        {{1.5, 0, 1.2},
         {1.7, 1, 1.2},
         {1.8, 1, 0.375},
         {2.2, 1, 0.375},
         {2.3, 1, 0.15},
         {2.7, 1, 0.15},
         {2.8, 1, -0.6},
         {3.3, 1, -0.6},
         {3.5, 0, -0.6}},
    };
    return options_.shortScene ? brief : full;
}

Scene::Scene(SceneOptions options)
    : options_(options),
      frameCount_(static_cast<int>(std::lround(timing().seconds * kFps))),
      mainHeight_(0.6 * options.size.height),
      doorRight_(0.26 * options.size.width),
      background_(renderBackground(options.size)) {
    const std::vector<cv::Point> door = doorPolygon();
    cv::fillConvexPoly(background_, door, cv::Scalar(72, 72, 72));
    cv::polylines(background_, door, true, cv::Scalar(205, 205, 205), std::max(2, options.size.width / 160));
}

std::vector<cv::Point> Scene::doorPolygon() const {
    const int left = static_cast<int>(std::lround(0.04 * options_.size.width));
    const int right = static_cast<int>(std::lround(doorRight_));
    const int top = static_cast<int>(std::lround(0.1 * options_.size.height));
    const int bottom = static_cast<int>(std::lround(0.96 * options_.size.height));
    return {{left, top}, {right, top}, {right, bottom}, {left, bottom}};
}

int Scene::doorPosition(int ms) const {
    const double t = ms / 1000.0;
    const double end = timing().seconds;
    // Opens as the person arrives, closes at the end of the scene.
    const std::vector<std::pair<double, double>> keys{{0.1 * end, 0}, {0.25 * end, 255}, {0.85 * end, 255}, {end, 0}};
    return static_cast<int>(std::lround(interpolate(keys, t)));
}

double Scene::light(int frame) const { return interpolate(timing().light, frame / kFps); }

cv::Point2d Scene::reachingRoot(const PersonSpec& person, double relativeDistance) const {
    // Hand root at shoulder height whose hand keypoints end relativeDistance hand
    // scales (square root of the filled hull area) right of the door edge.
    const double h = person.height;
    PersonSpec reaching = person;
    cv::Point2d root(doorRight_ + 0.3 * h, person.feet.y - 0.77 * h);
    for (int iteration = 0; iteration < 4; ++iteration) {
        reaching.rightHandRoot = root;
        const Figure f = makeFigure(reaching);
        std::vector<cv::Point2d> hand(f.points.begin() + kRightHandRoot,
                                      f.points.begin() + kRightHandRoot + trelvo::kHandKeypointCount);
        double minX = hand.front().x;
        for (const auto& q : hand) minX = std::min(minX, q.x);
        const double scale = std::sqrt(filledArea(hand));
        root.x += doorRight_ + relativeDistance * scale - minX;
    }
    return root;
}

std::vector<PersonSpec> Scene::people(int frame) const {
    const Timing& tm = timing();
    const double t = frame / kFps;
    const double h = mainHeight_;
    const double ground = 0.97 * options_.size.height;
    const double stand = doorRight_ + 0.51 * h;
    const double dt = 1 / kFps;
    std::vector<PersonSpec> people;

    auto walker = [&](int slot, double height, double x0, double groundY, const auto& keys) {
        PersonSpec p;
        p.slot = slot;
        p.height = height;
        const double x = x0 + interpolate(keys, t) * h;
        const double speed = std::abs(interpolate(keys, t + dt) - interpolate(keys, t)) * h / dt;
        p.feet = {x, groundY};
        p.stride = x / (0.45 * height) * M_PI;
        p.swing = std::min(1.0, speed / (0.5 * height));
        return p;
    };
    PersonSpec main = walker(0, h, stand, ground, tm.mainX);
    const double reachWeight = [&] {
        std::vector<std::pair<double, double>> w;
        for (const auto& k : tm.reach) w.emplace_back(k[0], k[1]);
        return interpolate(w, t);
    }();
    if (reachWeight > 0) {
        std::vector<std::pair<double, double>> d;
        for (const auto& k : tm.reach) d.emplace_back(k[0], k[2]);
        const cv::Point2d rest = makeFigure(main).points[kRightHandRoot];
        main.rightHandRoot = rest + (reachingRoot(main, interpolate(d, t)) - rest) * reachWeight;
    }
    const double bystanderHeight = 0.38 * options_.size.height;
    PersonSpec bystander = walker(1, bystanderHeight, stand + 0.26 * h, 0.99 * options_.size.height, tm.bystanderX);
    for (const PersonSpec& p : {main, bystander}) {
        if (p.feet.x - 0.4 * p.height < options_.size.width) people.push_back(p);
    }
    return people;
}

cv::Mat Scene::render(int frame) const {
    cv::Mat image = background_.clone();
    for (const PersonSpec& person : people(frame)) drawPerson(image, person);
    const double gain = light(frame);
    if (gain < 1) image.convertTo(image, CV_8UC3, gain);
    return image;
}

}  // namespace demo
