#include "door_risk.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <utility>

#include "json_input.hpp"

namespace vys {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// Rectangle and circle points are clamped to this many pixels around the origin: far beyond any
// camera, yet it keeps hostile files from stalling the fill loops.
constexpr int kCoordinateLimit = 1 << 15;
// Far above any real door annotation (one shape of a few dozen points). OpenCV's polygon fill grows
// faster than linearly with the points of a shape, and a mask directory pays it on every frame.
constexpr std::size_t kMaxShapes = 10000;
constexpr std::size_t kMaxShapePoints = 10000;
// A decoded raster mask may hold at most this many bytes: far above any camera's mask, yet a small
// file whose header claims a huge image cannot make the decoder allocate gigabytes.
constexpr std::size_t kMaxMaskImageBytes = std::size_t{1} << 28;
// Polygons are filled in fixed point with this many fractional bits, so the points a clip adds keep
// their sub-pixel position.
constexpr int kFillShift = 8;
// Polygons are clipped to the image rows (and one beyond each side) and to this many pixels left and
// right: the fill walks every row between a polygon's top and bottom, but far columns cost nothing.
constexpr double kFarColumn = 1 << 22;
// Fill spans may step one pixel past a far vertex's bounding box; measuring a
// little wider keeps the region counts and the scratch clean-up exact.
constexpr int kFillPadding = 2;

[[noreturn]] void typeError(const Json& value, const char* expected) {
    throw Json::type_error::create(302, std::string("type must be ") + expected + ", but is " + value.type_name(),
                                   &value);
}

const Json& arrayOf(const Json& value) {
    if (!value.is_array()) typeError(value, "array");
    return value;
}

// The library would read true as 1; a coordinate must really be a number.
double numberOf(const Json& value) {
    if (!value.is_number()) typeError(value, "number");
    return value.get<double>();
}

std::int32_t int32Of(const Json& value) {
    if (value.is_number_unsigned() && value.get<std::uint64_t>() <= std::numeric_limits<std::int32_t>::max())
        return static_cast<std::int32_t>(value.get<std::uint64_t>());
    if (value.is_number_integer() && !value.is_number_unsigned()) {
        const auto number = value.get<std::int64_t>();
        if (number >= std::numeric_limits<std::int32_t>::min() && number <= std::numeric_limits<std::int32_t>::max())
            return static_cast<std::int32_t>(number);
    }
    typeError(value, "a 32-bit integer");
}

// A coordinate read as a 32-bit float. Integers convert straight to float (through a
// double they could round twice); a double beyond the float range becomes an infinity
// instead of undefined behaviour.
float floatOf(const Json& value) {
    const double number = numberOf(value);
    if (!value.is_number_float()) return value.get<float>();
    if (std::isnan(number) || std::fabs(number) <= FLT_MAX) return static_cast<float>(number);
    return number > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
}

// Nearest integer, ties to even, clamped to the drawable range (NaN to its low end).
int pixel(double value) {
    if (!(value >= -kCoordinateLimit)) return -kCoordinateLimit;
    if (value > kCoordinateLimit) return kCoordinateLimit;
    return static_cast<int>(std::nearbyint(value));
}

int clampedPixel(double value, int highest) {
    const double rounded = std::nearbyint(value);
    if (!(rounded > 0)) return 0;
    return rounded > highest ? highest : static_cast<int>(rounded);
}

struct MaskImageTooLarge {};

// Set on a thread while it decodes a mask file.
thread_local bool decodingMask = false;

// Refuses, on a thread decoding a mask, an image larger than kMaxMaskImageBytes before any memory
// is taken; every other allocation goes to the allocator it wraps, which also frees the images.
class BoundedImageAllocator : public cv::MatAllocator {
  public:
    explicit BoundedImageAllocator(cv::MatAllocator* inner) : inner_(inner) {}
    cv::UMatData* allocate(int dims, const int* sizes, int type, void* data, size_t* step, cv::AccessFlag flags,
                           cv::UMatUsageFlags usage) const override {
        if (decodingMask) {
            double bytes = CV_ELEM_SIZE(type);
            for (int i = 0; i < dims; ++i) bytes *= sizes[i];
            if (bytes > static_cast<double>(kMaxMaskImageBytes)) throw MaskImageTooLarge();
        }
        return inner_->allocate(dims, sizes, type, data, step, flags, usage);
    }
    bool allocate(cv::UMatData* data, cv::AccessFlag flags, cv::UMatUsageFlags usage) const override {
        return inner_->allocate(data, flags, usage);
    }
    void deallocate(cv::UMatData* data) const override { inner_->deallocate(data); }

  private:
    cv::MatAllocator* inner_;
};

// OpenCV allocates what a file's header claims (up to a gigapixel) and falls back to its default
// allocator when an image's own one refuses, so the bound has to be the default allocator. It is
// installed once, when the first door risk is made (before the pipeline's threads start), and
// lives as long as the process, since every image allocated through it returns to it.
void installMaskImageBound() {
    static const BoundedImageAllocator* const bounded = [] {
        auto* allocator = new BoundedImageAllocator(cv::Mat::getDefaultAllocator());
        cv::Mat::setDefaultAllocator(allocator);
        return allocator;
    }();
    static_cast<void>(bounded);
}

class DecodingMask {
  public:
    DecodingMask() { decodingMask = true; }
    ~DecodingMask() { decodingMask = false; }
    DecodingMask(const DecodingMask&) = delete;
    DecodingMask& operator=(const DecodingMask&) = delete;
};

// OpenCV hands files with the DICOM signature to GDCM, which aborts the process on malformed ones;
// no door mask is a medical image.
bool isDicom(const std::vector<std::uint8_t>& bytes) {
    return bytes.size() >= 132 && std::memcmp(bytes.data() + 128, "DICM", 4) == 0;
}

// The image a mask file holds, unchanged, or an empty image when nothing could be decoded.
cv::Mat decodeMaskImage(const fs::path& path) {
    std::ifstream stream(path, std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    if (bytes.empty() || isDicom(bytes)) return {};
    const DecodingMask decoding;
    try {
        return cv::imdecode(bytes, cv::IMREAD_UNCHANGED);
    } catch (const MaskImageTooLarge&) {
        throw std::runtime_error("Door mask image larger than " + std::to_string(kMaxMaskImageBytes) +
                                 " bytes: " + path.string());
    }
}

std::string lowerAscii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::string lowerExtension(const fs::path& path) { return lowerAscii(path.extension().string()); }

bool isRasterExtension(const fs::path& path) {
    const std::string extension = lowerExtension(path);
    return extension == ".png" || extension == ".bmp" || extension == ".tif" || extension == ".tiff";
}

Json readJson(const fs::path& path) {
    std::ifstream stream(path, std::ios::binary);
    if (!stream) throw std::runtime_error("Cannot read mask: " + path.string());
    return parseJsonInput(stream, path);
}

// The value of the last run of decimal digits in the file stem, if any.
std::optional<std::int32_t> stemIndex(const fs::path& path) {
    const std::string stem = path.stem().string();
    const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    const auto last = std::find_if(stem.rbegin(), stem.rend(), isDigit);
    if (last == stem.rend()) return std::nullopt;
    const auto first = std::find_if_not(last, stem.rend(), isDigit);
    return std::stoi(std::string(first.base(), last.base()));
}

std::optional<std::int32_t> jsonIndex(const fs::path& path) {
    const Json root = readJson(path);
    if (!root.is_object()) return std::nullopt;
    for (const char* key : {"frame_index", "frameIndex"})
        if (root.contains(key)) return int32Of(root.at(key));
    return std::nullopt;
}

// Camera pixels per annotated pixel along one axis.
float axisScale(const Json& root, const char* key, int cameraExtent) {
    double annotated = cameraExtent;
    if (root.is_object() && root.contains(key) && !root.at(key).is_null()) annotated = numberOf(root.at(key));
    if (annotated == 0) annotated = cameraExtent;
    return static_cast<float>(cameraExtent / std::max(1.0, annotated));
}

// A coordinate rounded to a whole pixel, ties to even; NaN and the infinities become the far ends
// of the float range.
double wholePixel(float value) {
    if (std::isnan(value)) return -FLT_MAX;
    return std::nearbyint(std::clamp(static_cast<double>(value), -static_cast<double>(FLT_MAX), double{FLT_MAX}));
}

// One step of Sutherland-Hodgman: the part of a closed polygon on the inner side of one boundary.
// `inside` tells a vertex's side, `cross` where an edge from inside to outside (or back) meets it.
template <typename Inside, typename Cross>
std::vector<cv::Point2d> clipSide(const std::vector<cv::Point2d>& polygon, Inside inside, Cross cross) {
    std::vector<cv::Point2d> kept;
    for (std::size_t i = 0; i < polygon.size(); ++i) {
        const cv::Point2d& from = polygon[i == 0 ? polygon.size() - 1 : i - 1];
        const cv::Point2d& to = polygon[i];
        if (inside(from) != inside(to)) kept.push_back(cross(from, to));
        if (inside(to)) kept.push_back(to);
    }
    return kept;
}

cv::Point2d atColumn(const cv::Point2d& a, const cv::Point2d& b, double x) {
    return {x, a.y + (x - a.x) / (b.x - a.x) * (b.y - a.y)};
}

cv::Point2d atRow(const cv::Point2d& a, const cv::Point2d& b, double y) {
    return {a.x + (y - a.y) / (b.y - a.y) * (b.x - a.x), y};
}

// The polygon cut to `bounds`: within them it covers what the whole polygon covers, so far
// vertices keep the direction of their edges.
std::vector<cv::Point2d> clipPolygon(std::vector<cv::Point2d> polygon, const cv::Rect2d& bounds) {
    const double left = bounds.x, right = bounds.x + bounds.width;
    const double top = bounds.y, bottom = bounds.y + bounds.height;
    polygon = clipSide(polygon, [&](const cv::Point2d& p) { return p.x >= left; },
                       [&](const cv::Point2d& a, const cv::Point2d& b) { return atColumn(a, b, left); });
    polygon = clipSide(polygon, [&](const cv::Point2d& p) { return p.x <= right; },
                       [&](const cv::Point2d& a, const cv::Point2d& b) { return atColumn(a, b, right); });
    polygon = clipSide(polygon, [&](const cv::Point2d& p) { return p.y >= top; },
                       [&](const cv::Point2d& a, const cv::Point2d& b) { return atRow(a, b, top); });
    return clipSide(polygon, [&](const cv::Point2d& p) { return p.y <= bottom; },
                    [&](const cv::Point2d& a, const cv::Point2d& b) { return atRow(a, b, bottom); });
}

void fillPolygon(cv::Mat& image, const std::vector<cv::Point2d>& points) {
    const cv::Rect2d bounds(-kFarColumn, -1, 2 * kFarColumn, image.rows + 1);
    std::vector<cv::Point> fixed;
    for (const cv::Point2d& p : clipPolygon(points, bounds))
        fixed.emplace_back(static_cast<int>(std::nearbyint(p.x * (1 << kFillShift))),
                           static_cast<int>(std::nearbyint(p.y * (1 << kFillShift))));
    if (fixed.size() >= 3)
        cv::fillPoly(image, std::vector<std::vector<cv::Point>>{fixed}, cv::Scalar(255), cv::LINE_8, kFillShift);
}

void drawShape(cv::Mat& image, const std::string& type, const std::vector<cv::Point2d>& points) {
    const cv::Scalar door(255);
    const cv::Point first(pixel(points[0].x), pixel(points[0].y));
    const cv::Point second(pixel(points[1].x), pixel(points[1].y));
    if (type == "rectangle") {
        cv::rectangle(image, first, second, door, cv::FILLED, cv::LINE_8);
    } else if (type == "circle") {
        const double dx = second.x - first.x;
        const double dy = second.y - first.y;
        const int radius = static_cast<int>(std::nearbyint(std::sqrt(dx * dx + dy * dy)));
        cv::circle(image, first, radius, door, cv::FILLED, cv::LINE_8);
    } else if (points.size() >= 3) {
        fillPolygon(image, points);
    }
}

}  // namespace

struct DoorRisk::RegionStats {
    std::int64_t area = 0;
    std::int64_t overlap = 0;
    double minDistance = std::numeric_limits<double>::infinity();
};

DoorRisk::DoorRisk(DoorOptions options, std::int32_t cameraWidth, std::int32_t cameraHeight)
    : options_(std::move(options)), cameraSize_(cameraWidth, cameraHeight), format_(options_.format) {
    installMaskImageBound();
    if (options_.mask.empty() == options_.maskDirectory.empty())
        throw std::runtime_error("Provide exactly one constant mask or door-mask directory");
    // Written negated so that NaN thresholds are refused too.
    if (!(options_.warningRelative >= 0 && options_.warningRelative < options_.releaseRelative))
        throw std::runtime_error("Risk thresholds require 0 <= warning < release");
    if (!options_.mask.empty()) {
        std::error_code ignored;
        if (!fs::is_regular_file(options_.mask, ignored))
            throw std::runtime_error("Missing mask: " + options_.mask.string());
        if (format_ == "auto") format_ = lowerExtension(options_.mask) == ".json" ? "xanylabeling" : "raster";
    } else {
        indexDirectory();
    }
    if (format_ != "raster" && format_ != "xanylabeling") throw std::runtime_error("Unknown door mask format");
}

void DoorRisk::indexDirectory() {
    std::vector<fs::path> files;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(options_.maskDirectory))
        if (entry.is_regular_file()) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    if (format_ == "auto") {
        const bool polygons =
            std::any_of(files.begin(), files.end(), [](const fs::path& file) { return file.extension() == ".json"; });
        format_ = polygons ? "xanylabeling" : "raster";
    }
    const bool polygons = format_ == "xanylabeling";
    for (const fs::path& file : files) {
        if (polygons ? file.extension() != ".json" : !isRasterExtension(file)) continue;
        std::optional<std::int32_t> index = stemIndex(file);
        if (!index && polygons) index = jsonIndex(file);
        if (!index || *index < 0) continue;
        if (!indexedMasks_.emplace(*index, file).second)
            throw std::runtime_error("Duplicate mask frame: " + std::to_string(*index));
    }
    if (indexedMasks_.empty()) throw std::runtime_error("No indexed door masks in " + options_.maskDirectory.string());
}

void DoorRisk::load(std::int32_t frameIndex) {
    if (constantLoaded_) return;
    currentPath_.clear();
    mask_.release();
    distance_.release();
    maskArea_ = 0;
    maskBounds_ = cv::Rect();
    const bool constant = !options_.mask.empty();
    if (constant) {
        currentPath_ = options_.mask;
    } else {
        const std::int64_t key = std::int64_t{frameIndex} + options_.frameOffset;
        const bool representable =
            key >= std::numeric_limits<std::int32_t>::min() && key <= std::numeric_limits<std::int32_t>::max();
        const auto found = representable ? indexedMasks_.find(static_cast<std::int32_t>(key)) : indexedMasks_.end();
        if (found != indexedMasks_.end()) currentPath_ = found->second;
    }
    if (currentPath_.empty()) {
        maskStatus_ = "missing";
        if (options_.requireMask) throw std::runtime_error("No door mask for frame " + std::to_string(frameIndex));
        return;
    }
    mask_ = rasterize(currentPath_);
    maskArea_ = cv::countNonZero(mask_);
    maskBounds_ = cv::boundingRect(mask_);
    maskStatus_ = maskArea_ > 0 ? "loaded" : "empty";
    if (maskArea_ > 0) cv::distanceTransform(mask_ == 0, distance_, cv::DIST_L2, cv::DIST_MASK_PRECISE, CV_32F);
    constantLoaded_ = constant;
}

cv::Mat DoorRisk::rasterize(const fs::path& path) const {
    return format_ == "raster" ? rasterizeImage(path) : rasterizePolygons(path);
}

cv::Mat DoorRisk::rasterizePolygons(const fs::path& path) const {
    cv::Mat image = cv::Mat::zeros(cameraSize_, CV_8UC1);
    const Json root = readJson(path);
    const float sx = axisScale(root, "imageWidth", cameraSize_.width);
    const float sy = axisScale(root, "imageHeight", cameraSize_.height);
    if (!root.is_object() || !root.contains("shapes")) return image;
    const Json& shapes = arrayOf(root.at("shapes"));
    if (shapes.size() > kMaxShapes)
        throw std::runtime_error("Door mask has more than " + std::to_string(kMaxShapes) + " shapes: " + path.string());
    for (const Json& shape : shapes) {
        if (options_.labels.count(lowerAscii(shape.value("label", std::string()))) == 0) continue;
        const Json shapePoints = shape.value("points", Json::array());
        if (arrayOf(shapePoints).size() > kMaxShapePoints)
            throw std::runtime_error("Door mask shape has more than " + std::to_string(kMaxShapePoints) +
                                     " points: " + path.string());
        std::vector<cv::Point2d> points;
        for (const Json& point : shapePoints) {
            const float x = sx * floatOf(point.at(0));
            const float y = sy * floatOf(point.at(1));
            points.emplace_back(wholePixel(x), wholePixel(y));
        }
        if (points.size() < 2) continue;
        drawShape(image, lowerAscii(shape.value("shape_type", std::string("polygon"))), points);
    }
    return image;
}

cv::Mat DoorRisk::rasterizeImage(const fs::path& path) const {
    const cv::Mat image = decodeMaskImage(path);
    if (image.empty()) throw std::runtime_error("Cannot read mask: " + path.string());
    std::vector<cv::Mat> channels;
    cv::split(image, channels);
    // A fourth (alpha) channel does not mark door.
    cv::Mat value = channels[0];
    for (std::size_t c = 1; c < std::min<std::size_t>(channels.size(), 3); ++c) cv::max(value, channels[c], value);
    cv::Mat door;
    cv::compare(value, 0, door, cv::CMP_GT);
    if (door.size() != cameraSize_) cv::resize(door, door, cameraSize_, 0, 0, cv::INTER_NEAREST);
    return door;
}

// Counts the region pixels of the scratch image inside `bounds` against the
// door, and clears them again for the next region.
DoorRisk::RegionStats DoorRisk::collect(const cv::Rect& bounds) {
    RegionStats stats;
    const bool loaded = maskStatus_ == "loaded";
    float nearest = std::numeric_limits<float>::infinity();
    for (int y = bounds.y; y < bounds.y + bounds.height; ++y) {
        std::uint8_t* region = scratch_.ptr<std::uint8_t>(y) + bounds.x;
        const std::uint8_t* door = loaded ? mask_.ptr<std::uint8_t>(y) + bounds.x : nullptr;
        const float* distance = loaded ? distance_.ptr<float>(y) + bounds.x : nullptr;
        for (int x = 0; x < bounds.width; ++x) {
            if (region[x] == 0) continue;
            ++stats.area;
            if (!loaded) continue;
            stats.overlap += door[x] != 0;
            nearest = std::min(nearest, distance[x]);
        }
        std::memset(region, 0, static_cast<std::size_t>(bounds.width));
    }
    stats.minDistance = nearest;
    return stats;
}

bool DoorRisk::measureHand(const Json& keypoints, RegionStats& stats) {
    std::vector<cv::Point> points;
    for (const Json& point : arrayOf(keypoints)) {
        const float x = floatOf(point.at(0));
        const float y = floatOf(point.at(1));
        if (!std::isfinite(x) || !std::isfinite(y)) return false;
        points.emplace_back(pixel(x), pixel(y));
    }
    if (points.size() < 3) return false;
    std::vector<cv::Point> hull;
    cv::convexHull(points, hull, false, true);
    const cv::Rect reach = cv::boundingRect(hull);
    const cv::Rect bounds = cv::Rect(reach.x - kFillPadding, reach.y - kFillPadding, reach.width + 2 * kFillPadding,
                                     reach.height + 2 * kFillPadding) &
                            cv::Rect(cv::Point(0, 0), cameraSize_);
    if (bounds.empty()) return false;
    if (scratch_.size() != cameraSize_) scratch_ = cv::Mat::zeros(cameraSize_, CV_8UC1);
    cv::fillConvexPoly(scratch_, hull, cv::Scalar(255), cv::LINE_8);
    stats = collect(bounds);
    return stats.area > 0;
}

DoorRisk::RegionStats DoorRisk::measureBox(const cv::Rect& box) const {
    RegionStats stats;
    stats.area = box.area();
    if (maskStatus_ != "loaded") return stats;
    const cv::Rect doorPart = box & maskBounds_;
    stats.overlap = doorPart.empty() ? 0 : cv::countNonZero(mask_(doorPart));
    // Door pixels are at distance 0, so an overlapping box needs no search.
    if (stats.overlap > 0)
        stats.minDistance = 0;
    else
        cv::minMaxLoc(distance_(box), &stats.minDistance);
    return stats;
}

Json DoorRisk::score(const RegionStats& stats, const std::string& source, std::int32_t trackId, const std::string& side,
                     const std::string& state) const {
    Json region;
    if (maskStatus_ != "loaded") {
        region["status"] = "door_mask_" + maskStatus_;
        region["risk_score"] = nullptr;
        region["risk_level"] = "unavailable";
        region["decision"] = "EVIDENCE_UNAVAILABLE";
        region["source"] = source;
        region["track_id"] = trackId;
        region["side"] = side;
        return region;
    }
    const double scale = std::max(1.0, std::sqrt(static_cast<double>(stats.area)));
    const double relative = stats.minDistance / scale;
    double risk = 1.0;
    const char* level = "danger";
    const char* decision = "DANGER_INTERSECTION";
    if (stats.overlap == 0) {
        risk = std::clamp(1.0 - relative / options_.releaseRelative, 0.0, 1.0);
        if (relative <= options_.warningRelative) {
            level = "warning";
            decision = "WARNING_NEAR";
        } else if (relative <= options_.releaseRelative) {
            level = "watch";
            decision = "WATCH";
        } else {
            level = "clear";
            decision = "CLEAR";
        }
    }
    region["status"] = "calculated";
    region["risk_score"] = rounded(risk, 5);
    region["risk_level"] = level;
    region["decision"] = decision;
    region["source"] = source;
    region["track_id"] = trackId;
    region["side"] = side;
    region["state"] = state;
    region["region_area_px"] = stats.area;
    region["door_overlap_px"] = stats.overlap;
    region["region_overlap_ratio"] =
        rounded(static_cast<double>(stats.overlap) / static_cast<double>(std::max<std::int64_t>(1, stats.area)), 6);
    region["min_distance_px"] = rounded(stats.minDistance, 3);
    region["region_scale_px"] = rounded(scale, 3);
    region["distance_relative"] = rounded(relative, 6);
    return region;
}

// Scored regions in scoring order and the first of the highest rounded scores.
struct DoorRisk::RegionList {
    Json regions = Json::array();
    std::optional<std::size_t> best;
    bool scored = false;  // only calculated regions compete

    const Json& add(Json region) {
        if (scored && (!best || region["risk_score"].get<double>() > regions[*best]["risk_score"].get<double>()))
            best = regions.size();
        regions.push_back(std::move(region));
        return regions.back();
    }
};

namespace {

// A hand's track id: its owner's entry when "track_ids" is an array that has one.
std::int32_t handTrackId(const Json& trackIds, std::int64_t person) {
    if (person >= 0 && trackIds.is_array() && static_cast<std::size_t>(person) < trackIds.size())
        return int32Of(trackIds[static_cast<std::size_t>(person)]);
    return static_cast<std::int32_t>(person + 1);
}

// A body box's track id: entry k when "track_ids" has more than k elements.
std::int32_t boxTrackId(const Json& trackIds, std::size_t k) {
    return k < trackIds.size() ? int32Of(trackIds[k]) : static_cast<std::int32_t>(k + 1);
}

// The pixels of a body box, corners included; none when it collapses to a line.
std::optional<cv::Rect> boxPixels(const Json& box, const cv::Size& camera) {
    arrayOf(box);
    if (box.size() < 4) return std::nullopt;
    const int x1 = clampedPixel(numberOf(box[0]), camera.width - 1);
    const int y1 = clampedPixel(numberOf(box[1]), camera.height - 1);
    const int x2 = clampedPixel(numberOf(box[2]), camera.width - 1);
    const int y2 = clampedPixel(numberOf(box[3]), camera.height - 1);
    if (x1 == x2 || y1 == y2) return std::nullopt;
    return cv::Rect(cv::Point(std::min(x1, x2), std::min(y1, y2)),
                    cv::Point(std::max(x1, x2) + 1, std::max(y1, y2) + 1));
}

}  // namespace

std::set<std::int64_t> DoorRisk::scoreHands(Json& hands, const Json& trackIds, RegionList& list) {
    std::set<std::int64_t> persons;
    arrayOf(hands);
    for (Json& hand : hands) {
        if (!hand.is_object()) typeError(hand, "object");
        const std::int64_t person = hand.contains("person_id") ? std::int64_t{int32Of(hand["person_id"])} - 1 : -1;
        RegionStats stats;
        const Json keypoints = hand.contains("keypoints") ? hand["keypoints"] : Json::array();
        if (!measureHand(keypoints, stats)) {
            hand.erase("risk");  // a re-evaluated record keeps no stale verdict
            continue;
        }
        persons.insert(person);
        const std::string side = hand.value("side", std::string("unknown"));
        const std::string state = hand.value("state", std::string("unknown"));
        hand["risk"] = list.add(score(stats, "RTMW_HAND_KEYPOINTS", handTrackId(trackIds, person), side, state));
    }
    return persons;
}

Json DoorRisk::scoreBodies(const Json& boxes, const Json& trackIds, const std::set<std::int64_t>& personsWithHands,
                           RegionList& list) const {
    Json fallbacks = Json::array();
    for (std::size_t k = 0; k < boxes.size(); ++k) {
        if (personsWithHands.count(static_cast<std::int64_t>(k)) != 0) continue;
        const std::optional<cv::Rect> pixels = boxPixels(boxes[k], cameraSize_);
        if (!pixels) continue;
        const std::int32_t trackId = boxTrackId(trackIds, k);
        Json fallback;
        fallback["track_id"] = trackId;
        fallback["side"] = "body";
        fallback["state"] = "rtmw_hand_unavailable";
        fallback["body_zone_box"] = boxes[k];
        fallback["risk"] =
            list.add(score(measureBox(*pixels), "YOLO_BODY_BOX_FALLBACK", trackId, "body", "rtmw_hand_unavailable"));
        fallbacks.push_back(std::move(fallback));
    }
    return fallbacks;
}

Json DoorRisk::verdict(std::int32_t frameIndex, RegionList& list) const {
    const Json* best = list.best ? &list.regions[*list.best] : nullptr;
    Json result;
    result["status"] = maskStatus_ != "loaded" ? "door_mask_" + maskStatus_
                       : best                  ? "calculated"
                                               : "person_region_missing";
    for (const char* key : {"risk_score", "risk_level", "decision", "source", "track_id", "side"})
        result[key] = best ? best->at(key) : Json(nullptr);
    if (!best) {
        result["risk_level"] = "unavailable";
        result["decision"] = "EVIDENCE_UNAVAILABLE";
    }
    Json door;
    door["status"] = maskStatus_;
    door["annotation_index"] =
        options_.mask.empty() ? std::int64_t{frameIndex} + options_.frameOffset : std::int64_t{frameIndex};
    door["path"] = currentPath_.empty() ? Json(nullptr) : Json(fs::absolute(currentPath_).string());
    door["format"] = format_;
    door["area_px"] = maskArea_;
    result["door_mask"] = std::move(door);
    result["warning_distance_relative"] = options_.warningRelative;
    result["release_distance_relative"] = options_.releaseRelative;
    result["regions"] = std::move(list.regions);
    return result;
}

Json DoorRisk::evaluate(std::int32_t frameIndex, Json& record) {
    load(frameIndex);
    RegionList list;
    list.scored = maskStatus_ == "loaded";
    const Json trackIds = record.contains("track_ids") ? record["track_ids"] : Json::array();
    if (!record.contains("global_hands")) record["global_hands"] = Json::array();
    const std::set<std::int64_t> personsWithHands = scoreHands(record["global_hands"], trackIds, list);
    const Json boxes = record.contains("boxes") ? arrayOf(record["boxes"]) : Json::array();
    record["body_fallbacks"] = scoreBodies(boxes, trackIds, personsWithHands, list);
    return verdict(frameIndex, list);
}

}  // namespace vys
