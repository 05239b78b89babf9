#include "door_risk.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "door_risk_reference.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing_support::TempDir;
using vys::DoorOptions;
using vys::DoorRisk;

fs::path writeImage(const TempDir& dir, const fs::path& name, const cv::Mat& image) {
    const fs::path path = dir.path() / name;
    fs::create_directories(path.parent_path());
    EXPECT_TRUE(cv::imwrite(path.string(), image)) << path;
    return path;
}

fs::path writeJson(const TempDir& dir, const fs::path& name, const Json& document) {
    return dir.write(name, document.dump());
}

DoorOptions constantMask(const fs::path& path) {
    DoorOptions options;
    options.mask = path;
    return options;
}

DoorOptions maskDirectory(const fs::path& path) {
    DoorOptions options;
    options.maskDirectory = path;
    return options;
}

Json shape(const std::string& label, const Json& points, const std::optional<std::string>& type = std::nullopt) {
    Json object{{"label", label}, {"points", points}};
    if (type) object["shape_type"] = *type;
    return object;
}

Json polygonDocument(const Json& shapes) { return Json{{"shapes", shapes}}; }

cv::Mat blank(int width, int height) { return cv::Mat::zeros(height, width, CV_8UC1); }

int differingPixels(const cv::Mat& a, const cv::Mat& b) {
    EXPECT_EQ(a.size(), b.size());
    EXPECT_EQ(a.type(), b.type());
    return cv::countNonZero(a != b);
}

std::vector<std::string> keysOf(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& item : object.items()) keys.push_back(item.key());
    return keys;
}

template <typename Error>
std::string messageOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const Error& error) {
        return error.what();
    }
    return "<no exception>";
}

// ---------------------------------------------------------------- construction

TEST(DoorRiskConstruction, RejectsBadOptionsWithExactMessages) {
    TempDir dir;
    const fs::path file = writeImage(dir, "door.png", blank(4, 4));
    struct Case {
        const char* name;
        std::function<DoorOptions()> options;
        std::string message;
    };
    const std::vector<Case> cases{
        {"neither source", [] { return DoorOptions{}; }, "Provide exactly one constant mask or door-mask directory"},
        {"both sources",
         [&] {
             DoorOptions o = constantMask(file);
             o.maskDirectory = dir.path();
             return o;
         },
         "Provide exactly one constant mask or door-mask directory"},
        {"negative warning",
         [&] {
             DoorOptions o = constantMask(file);
             o.warningRelative = -0.1;
             return o;
         },
         "Risk thresholds require 0 <= warning < release"},
        {"warning equals release",
         [&] {
             DoorOptions o = constantMask(file);
             o.warningRelative = 0.45;
             return o;
         },
         "Risk thresholds require 0 <= warning < release"},
        {"NaN warning",
         [&] {
             DoorOptions o = constantMask(file);
             o.warningRelative = std::nan("");
             return o;
         },
         "Risk thresholds require 0 <= warning < release"},
        {"missing constant mask", [&] { return constantMask(dir.path() / "absent.png"); },
         "Missing mask: " + (dir.path() / "absent.png").string()},
        {"directory as constant mask", [&] { return constantMask(dir.path()); },
         "Missing mask: " + dir.path().string()},
        {"unknown format",
         [&] {
             DoorOptions o = constantMask(file);
             o.format = "svg";
             return o;
         },
         "Unknown door mask format"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(messageOf<std::runtime_error>([&] { DoorRisk door(c.options(), 4, 4); }), c.message) << c.name;
    }
}

TEST(DoorRiskConstruction, ResolvesTheFormatOfAConstantMask) {
    TempDir dir;
    const struct {
        const char* name;
        const char* format;
        const char* resolved;
    } cases[] = {
        {"door.json", "auto", "xanylabeling"},
        {"door.JSON", "auto", "xanylabeling"},
        {"door.png", "auto", "raster"},
        {"door.txt", "auto", "raster"},
        {"door.png", "xanylabeling", "xanylabeling"},
        {"door.json", "raster", "raster"},
    };
    for (const auto& c : cases) {
        const fs::path file = dir.write(c.name, "{}");
        DoorOptions options = constantMask(file);
        options.format = c.format;
        const DoorRisk door(options, 8, 6);
        EXPECT_EQ(door.format(), c.resolved) << c.name << " " << c.format;
        EXPECT_EQ(door.maskStatus(), "") << "construction must not read the mask";
    }
}

// ------------------------------------------------------------ polygon masks

TEST(DoorMaskPolygons, ScalesPointsByTheAnnotatedImageSize) {
    TempDir dir;
    const Json rectangle = Json::array({shape("door", {{300, 150}, {903, 452}}, "rectangle")});
    const struct {
        const char* name;
        Json size;
        cv::Point first, second;
    } cases[] = {
        // 2/3 scale: 903 * 2/3 = 602, 452 * 2/3 = 301.33
        {"1920x1080 annotation", {{"imageWidth", 1920}, {"imageHeight", 1080}}, {200, 100}, {602, 301}},
        {"no size keys", Json::object(), {300, 150}, {903, 452}},
        {"null sizes", {{"imageWidth", nullptr}, {"imageHeight", nullptr}}, {300, 150}, {903, 452}},
        {"zero width", {{"imageWidth", 0}, {"imageHeight", 720}}, {300, 150}, {903, 452}},
        // half scale: 150 and 452 halve exactly, 903/2 = 451.5 ties to even 452, 300/2 = 150
        {"double-size annotation", {{"imageWidth", 2560}, {"imageHeight", 1440}}, {150, 75}, {452, 226}},
    };
    for (const auto& c : cases) {
        Json document = c.size;
        document["shapes"] = rectangle;
        const fs::path file = writeJson(dir, "door.json", document);
        const DoorRisk door(constantMask(file), 1280, 720);
        cv::Mat expected = blank(1280, 720);
        cv::rectangle(expected, c.first, c.second, cv::Scalar(255), cv::FILLED, cv::LINE_8);
        EXPECT_EQ(differingPixels(door.rasterize(file), expected), 0) << c.name;
    }
}

TEST(DoorMaskPolygons, WidthBelowOnePixelScalesByTheCameraWidth) {
    TempDir dir;
    const fs::path file =
        writeJson(dir, "door.json",
                  {{"imageWidth", 0.5}, {"shapes", Json::array({shape("door", {{0.1, 2}, {0.3, 5}}, "rectangle")})}});
    const DoorRisk door(constantMask(file), 40, 10);
    cv::Mat expected = blank(40, 10);
    cv::rectangle(expected, {4, 2}, {12, 5}, cv::Scalar(255), cv::FILLED, cv::LINE_8);
    EXPECT_EQ(differingPixels(door.rasterize(file), expected), 0);
}

TEST(DoorMaskPolygons, IntegerCoordinatesAreReadStraightAsFloats) {
    // 2^60 + 2^36 + 1 is nearest to the float 2^60 + 2^37; widened to a double first it
    // would become the tie 2^60 + 2^36 and then round to 2^60. Scaled by 1024 / 2^71 the
    // two give x = 0.5 + 2^-24 (pixel 1) and x = 0.5 (pixel 0).
    TempDir dir;
    const fs::path file = dir.write("door.json", R"({"imageWidth": 2361183241434822606848, "shapes": [
        {"label": "door", "shape_type": "rectangle",
         "points": [[1152921573326323713, 0], [1152921573326323713, 10]]}]})");
    const DoorRisk door(constantMask(file), 1024, 16);
    cv::Mat expected = blank(1024, 16);
    expected(cv::Rect(1, 0, 1, 11)).setTo(255);
    EXPECT_EQ(differingPixels(door.rasterize(file), expected), 0);
}

TEST(DoorMaskPolygons, CountsOnlyDoorLabels) {
    TempDir dir;
    const struct {
        Json label;
        bool door;
    } cases[] = {
        {"door", true},    {"Door", true}, {"DOOR", true},   {"车门", true},  {"door ", false},
        {"window", false}, {"", false},    {"doors", false}, {"DÖOR", false},
    };
    for (const auto& c : cases) {
        const fs::path file =
            writeJson(dir, "door.json",
                      polygonDocument(Json::array({{{"label", c.label}, {"points", {{1, 1}, {6, 1}, {6, 6}}}}})));
        DoorRisk door(constantMask(file), 8, 8);
        door.load(0);
        EXPECT_EQ(door.maskStatus(), c.door ? "loaded" : "empty") << c.label;
    }
    // A shape without a label never counts.
    const fs::path unlabeled =
        writeJson(dir, "unlabeled.json", polygonDocument({{{"points", {{1, 1}, {6, 1}, {6, 6}}}}}));
    DoorRisk door(constantMask(unlabeled), 8, 8);
    door.load(0);
    EXPECT_EQ(door.maskStatus(), "empty");
}

TEST(DoorMaskPolygons, DrawsEachShapeType) {
    TempDir dir;
    using Draw = std::function<void(cv::Mat&)>;
    const cv::Scalar white(255);
    const struct {
        const char* name;
        Json shape;
        Draw expected;
    } cases[] = {
        {"polygon by default", shape("door", {{2, 2}, {20, 3}, {12, 15}}),
         [&](cv::Mat& m) {
             cv::fillPoly(m, std::vector<std::vector<cv::Point>>{{{2, 2}, {20, 3}, {12, 15}}}, white, cv::LINE_8);
         }},
        {"unknown type is a polygon", shape("door", {{2, 2}, {20, 3}, {12, 15}, {3, 12}}, "spline"),
         [&](cv::Mat& m) {
             cv::fillPoly(m, std::vector<std::vector<cv::Point>>{{{2, 2}, {20, 3}, {12, 15}, {3, 12}}}, white,
                          cv::LINE_8);
         }},
        {"polygon of two points draws nothing", shape("door", {{2, 2}, {20, 3}}, "polygon"), [](cv::Mat&) {}},
        {"a single point draws nothing", shape("door", {{2, 2}}, "rectangle"), [](cv::Mat&) {}},
        {"rectangle ignores further points", shape("door", {{18, 12}, {4, 3}, {0, 0}, {23, 19}}, "Rectangle"),
         [&](cv::Mat& m) { cv::rectangle(m, cv::Point(4, 3), cv::Point(18, 12), white, cv::FILLED); }},
        {"circle", shape("door", {{12, 10}, {15, 12}}, "CIRCLE"),  // radius round(sqrt(13)) = 4
         [&](cv::Mat& m) { cv::circle(m, cv::Point(12, 10), 4, white, cv::FILLED, cv::LINE_8); }},
        {"points beyond y are ignored", shape("door", {{1, 1, 99}, {9, 1, 99}, {9, 9, 99}}),
         [&](cv::Mat& m) {
             cv::fillPoly(m, std::vector<std::vector<cv::Point>>{{{1, 1}, {9, 1}, {9, 9}}}, white, cv::LINE_8);
         }},
        {"coordinates round half to even", shape("door", {{2.5, 3.5}, {10.5, 12.5}}, "rectangle"),
         [&](cv::Mat& m) { cv::rectangle(m, cv::Point(2, 4), cv::Point(10, 12), white, cv::FILLED); }},
    };
    for (const auto& c : cases) {
        const fs::path file = writeJson(dir, "door.json", polygonDocument(Json::array({c.shape})));
        const DoorRisk door(constantMask(file), 24, 20);
        cv::Mat expected = blank(24, 20);
        c.expected(expected);
        EXPECT_EQ(differingPixels(door.rasterize(file), expected), 0) << c.name;
    }
}

TEST(DoorMaskPolygons, ShapesAreUnited) {
    TempDir dir;
    const fs::path file = writeJson(dir, "door.json",
                                    polygonDocument(Json::array({shape("door", {{0, 0}, {3, 3}}, "rectangle"),
                                                                 shape("window", {{0, 0}, {9, 9}}, "rectangle"),
                                                                 shape("door", {{6, 6}, {9, 9}}, "rectangle")})));
    DoorRisk door(constantMask(file), 10, 10);
    door.load(0);
    EXPECT_EQ(cv::countNonZero(door.mask()), 32);
}

TEST(DoorMaskPolygons, WronglyShapedJsonThrowsTheLibraryErrors) {
    TempDir dir;
    const struct {
        const char* name;
        std::string text;
    } typeErrors[] = {
        {"non-string label", R"({"shapes":[{"label":5,"points":[[0,0],[3,0],[3,3]]}]})"},
        {"point not an array", R"({"shapes":[{"label":"door","points":[[0,0],7,[3,3]]}]})"},
        {"non-numeric coordinate", R"({"shapes":[{"label":"door","points":[[0,"1"],[3,0],[3,3]]}]})"},
        {"boolean coordinate", R"({"shapes":[{"label":"door","points":[[0,true],[3,0],[3,3]]}]})"},
        {"shapes not an array", R"({"shapes":{"label":"door"}})"},
        {"points not an array", R"({"shapes":[{"label":"door","points":"0,0"}]})"},
        {"shape not an object", R"({"shapes":[3]})"},
        {"non-string shape type", R"({"shapes":[{"label":"door","points":[[0,0],[3,3]],"shape_type":1}]})"},
        {"string image width", R"({"imageWidth":"wide","shapes":[]})"},
    };
    for (const auto& c : typeErrors) {
        const fs::path file = dir.write("door.json", c.text);
        DoorRisk door(constantMask(file), 8, 8);
        EXPECT_THROW(door.load(0), nlohmann::json::type_error) << c.name;
    }
    const fs::path broken = dir.write("broken.json", "{\"shapes\": [");
    DoorRisk door(constantMask(broken), 8, 8);
    EXPECT_THROW(door.load(0), nlohmann::json::parse_error);
    EXPECT_TRUE(door.mask().empty());
}

TEST(DoorMaskPolygons, HostileFilesNeitherCrashNorHang) {
    TempDir dir;
    Json shapes = Json::array();
    for (int i = 0; i < 3000; ++i) {
        const double far = i % 2 == 0 ? 1e30 : -1e30;
        shapes.push_back(shape("door", {{far, -far}, {5, 5}, {-far, far}, {1e39, 3}}, i % 3 == 0 ? "circle" : ""));
        shapes.push_back(shape("door", {{-2e9, -2e9}, {2e9, 2e9}}, "rectangle"));
    }
    const struct {
        const char* name;
        Json document;
    } cases[] = {
        {"thousands of far shapes", polygonDocument(shapes)},
        {"huge image width",
         {{"imageWidth", 1e300},
          {"imageHeight", 1e300},
          {"shapes", Json::array({shape("door", {{1e300, 1e300}, {0, 3}, {4, 4}})})}}},
        {"negative image width",
         {{"imageWidth", -1e300}, {"shapes", Json::array({shape("door", {{1e6, 1}, {0, 3}, {4, 4}})})}}},
    };
    for (const auto& c : cases) {
        const fs::path file = writeJson(dir, "door.json", c.document);
        DoorRisk door(constantMask(file), 64, 48);
        EXPECT_NO_THROW(door.load(0)) << c.name;
        EXPECT_EQ(door.mask().size(), cv::Size(64, 48)) << c.name;
    }
}

TEST(DoorMaskPolygons, FarVerticesKeepTheDirectionOfTheirEdges) {
    TempDir dir;
    // Triangles reaching a million and a hundred million pixels to the right along the same edges: in
    // the image OpenCV's fill of either, 8-connected edges included, covers 369,220 pixels (369,101
    // pixel centres lie in the closed triangle; clamping the far vertex left 185,251).
    for (const double far : {1e6, 1e8}) {
        const fs::path triangle = writeJson(
            dir, "door.json", polygonDocument(Json::array({shape("door", {{100, 100}, {far, far / 2}, {100, 600}})})));
        EXPECT_EQ(cv::countNonZero(DoorRisk(constantMask(triangle), 1280, 720).rasterize(triangle)), 369220) << far;
    }

    // Where the fill handles the polygon directly (far columns, or rows not far enough for its
    // per-row steps to drift), the clipped polygon fills exactly the same pixels.
    using Polygon = std::vector<cv::Point>;
    const struct {
        const char* name;
        Polygon points;
    } cases[] = {
        {"past the left", {{-9000, 5}, {30, 2}, {20, 40}}},
        {"past the right", {{3, 3}, {25000, 17}, {10, 44}}},
        {"around the image", {{-20000, -150}, {20000, -190}, {17000, 180}, {-15000, 200}}},
        {"out and back in, concave", {{2, 2}, {-20000, 24}, {2, 46}, {60, 46}, {30, 24}, {20000, 2}}},
        {"crossing itself beyond the image", {{-20000, -200}, {20000, 200}, {20000, -200}, {-20000, 200}}},
        {"every vertex outside, edges through", {{-50, 10}, {30, -50}, {110, 30}, {40, 100}}},
        {"wholly outside", {{-500, -500}, {-100, -500}, {-300, -100}}},
    };
    for (const auto& c : cases) {
        Json points = Json::array();
        for (const cv::Point& p : c.points) points.push_back({p.x, p.y});
        const fs::path file = writeJson(dir, "door.json", polygonDocument(Json::array({shape("door", points)})));
        cv::Mat expected = blank(64, 48);
        cv::fillPoly(expected, std::vector<Polygon>{c.points}, cv::Scalar(255), cv::LINE_8);
        EXPECT_EQ(differingPixels(DoorRisk(constantMask(file), 64, 48).rasterize(file), expected), 0) << c.name;
    }

    // Rows far off drift in the fill's own per-row steps, so there every pixel whose centre lies in the
    // polygon is filled, and every filled pixel lies within a pixel of it.
    const Polygon farRows[] = {
        {{4, -20000}, {60, 10}, {2, 30}},
        {{5, 2}, {50, 9}, {31, 19999}},
        {{-30, -20000}, {70, 20}, {-40, 20000}},
    };
    for (const Polygon& points : farRows) {
        Json list = Json::array();
        std::vector<cv::Point2f> contour;
        for (const cv::Point& p : points) {
            list.push_back({p.x, p.y});
            contour.emplace_back(static_cast<float>(p.x), static_cast<float>(p.y));
        }
        const fs::path file = writeJson(dir, "door.json", polygonDocument(Json::array({shape("door", list)})));
        const cv::Mat mask = DoorRisk(constantMask(file), 64, 48).rasterize(file);
        int missing = 0, stray = 0;
        for (int y = 0; y < mask.rows; ++y)
            for (int x = 0; x < mask.cols; ++x) {
                const double inside = cv::pointPolygonTest(contour, cv::Point2f(x, y), true);
                const bool filled = mask.at<std::uint8_t>(y, x) != 0;
                missing += inside >= 0 && !filled;
                stray += filled && inside < -1;
            }
        EXPECT_EQ(missing, 0) << points[0] << points[1] << points[2];
        EXPECT_EQ(stray, 0) << points[0] << points[1] << points[2];
    }
}

TEST(DoorMaskPolygons, RefusesMoreShapesOrPointsThanAnyDoorHas) {
    TempDir dir;
    const auto square = [](std::size_t points) {
        Json list = Json::array();
        for (std::size_t i = 0; i < points; ++i) list.push_back({i % 4 < 2 ? 1 : 30, i % 4 == 0 || i % 4 == 3 ? 1 : 30});
        return list;
    };
    const struct {
        const char* name;
        std::size_t shapes, points;
        const char* refusal;  // empty: accepted
    } cases[] = {
        {"10000 shapes", 10000, 4, ""},
        {"10001 shapes", 10001, 4, "Door mask has more than 10000 shapes: "},
        {"10000 points", 1, 10000, ""},
        {"10001 points", 1, 10001, "Door mask shape has more than 10000 points: "},
    };
    for (const auto& c : cases) {
        const fs::path file = writeJson(dir, "door.json", polygonDocument(Json::array()));
        Json shapes = Json::array();
        for (std::size_t i = 0; i < c.shapes; ++i) shapes.push_back(shape("door", square(c.points)));
        writeJson(dir, "door.json", polygonDocument(shapes));
        DoorRisk door(constantMask(file), 32, 32);
        const std::string refusal = c.refusal;
        EXPECT_EQ(messageOf<std::runtime_error>([&] { door.load(0); }),
                  refusal.empty() ? "<no exception>" : refusal + file.string())
            << c.name;
    }
    // A shape of another label is not read, so its points are not counted.
    Json shapes = Json::array({shape("window", square(10001)), shape("door", square(4))});
    const fs::path file = writeJson(dir, "door.json", polygonDocument(shapes));
    DoorRisk door(constantMask(file), 32, 32);
    door.load(0);
    EXPECT_EQ(door.maskStatus(), "loaded");
}

TEST(DoorMaskPolygons, RefusesJsonNestedTooDeeply) {
    TempDir dir;
    const fs::path file = dir.write("door.json", std::string(100000, '[') + std::string(100000, ']'));
    DoorRisk door(constantMask(file), 8, 8);
    EXPECT_EQ(messageOf<std::runtime_error>([&] { door.load(0); }),
              "JSON nested deeper than 256 levels: " + file.string());
}

// ------------------------------------------------------------- raster masks

TEST(DoorMaskRasters, AnyOfTheFirstThreeChannelsMarksDoor) {
    TempDir dir;
    const struct {
        const char* name;
        int type;
        cv::Scalar value;
        bool door;
    } cases[] = {
        {"grey", CV_8UC1, {1}, true},
        {"grey zero", CV_8UC1, {0}, false},
        {"blue", CV_8UC3, {7, 0, 0}, true},
        {"red", CV_8UC3, {0, 0, 1}, true},
        {"BGRA green", CV_8UC4, {0, 200, 0, 0}, true},
        {"BGRA alpha only", CV_8UC4, {0, 0, 0, 255}, false},
        {"16-bit 256", CV_16UC1, {256}, true},
        {"16-bit 1", CV_16UC1, {1}, true},
        {"16-bit zero", CV_16UC1, {0}, false},
        {"16-bit BGR red", CV_16UC3, {0, 0, 512}, true},
    };
    for (const auto& c : cases) {
        cv::Mat image(6, 8, c.type, cv::Scalar::all(0));
        image(cv::Rect(2, 1, 3, 2)).setTo(c.value);
        const fs::path file = writeImage(dir, "door.png", image);
        const DoorRisk door(constantMask(file), 8, 6);
        cv::Mat expected = blank(8, 6);
        if (c.door) expected(cv::Rect(2, 1, 3, 2)).setTo(255);
        EXPECT_EQ(differingPixels(door.rasterize(file), expected), 0) << c.name;
    }
}

TEST(DoorMaskRasters, ResizesWithNearestNeighbour) {
    TempDir dir;
    cv::Mat image = blank(2, 2);
    image.at<std::uint8_t>(0, 0) = 9;
    image.at<std::uint8_t>(1, 1) = 3;
    const fs::path file = writeImage(dir, "door.png", image);
    const DoorRisk door(constantMask(file), 4, 4);
    cv::Mat expected = blank(4, 4);
    expected(cv::Rect(0, 0, 2, 2)).setTo(255);
    expected(cv::Rect(2, 2, 2, 2)).setTo(255);
    EXPECT_EQ(differingPixels(door.rasterize(file), expected), 0);
}

TEST(DoorMaskRasters, UndecodableImageIsReported) {
    TempDir dir;
    // The second is a malformed file with the DICOM signature, on which OpenCV's reader aborts.
    for (const std::string& text : {std::string("not an image"), std::string(128, '\x1f') + "DICM"}) {
        const fs::path file = dir.write("door.png", text);
        DoorRisk door(constantMask(file), 4, 4);
        EXPECT_EQ(messageOf<std::runtime_error>([&] { door.load(0); }), "Cannot read mask: " + file.string());
    }
}

TEST(DoorMaskRasters, RefusesImagesLargerThanAnyMask) {
    // A 78-byte BMP whose header claims 1544 x 524294 pixels of 1 bit, decoded as 3 bytes each: 2.4 GB,
    // refused before any is taken.
    const std::string bmp("\x42\x4d\xc6\x00\x00\x00\x00\x00\x00\x00\x38\x00\x00\x00\x28\x00\x00\x00\x08\x06\x00\x00\x06\x00\x08\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x04\x61\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x08\x00\x00\x11\x06\x00\x08\x00\x00\x00\x01\x00\x00\xff\xff\xff\xff\xfe\x1f\x00\x00\x00\x40\x00", 78);
    TempDir dir;
    const fs::path huge = dir.write("huge.bmp", bmp);
    DoorRisk hugeDoor(constantMask(huge), 8, 6);
    EXPECT_EQ(messageOf<std::runtime_error>([&] { hugeDoor.load(0); }),
              "Door mask image larger than 268435456 bytes: " + huge.string());
    // Grey images of exactly 256 MB and one row more: the first decodes as far as the file goes.
    for (const int rows : {16384, 16385}) {
        const fs::path pgm = dir.write("door.pgm", "P5\n16384 " + std::to_string(rows) + "\n255\n");
        DoorRisk door(constantMask(pgm), 8, 6);
        EXPECT_EQ(messageOf<std::runtime_error>([&] { door.load(0); }),
                  (rows == 16384 ? "Cannot read mask: " : "Door mask image larger than 268435456 bytes: ") +
                      pgm.string());
    }
    // The bound holds only while a mask decodes: the same thread's other images may be larger.
    EXPECT_NO_THROW(cv::Mat(16385, 16384, CV_8UC1));
}

TEST(DoorMaskRasters, DistanceIsExactEuclidean) {
    TempDir dir;
    cv::Mat image = blank(23, 17);
    std::mt19937 random(7);
    for (int i = 0; i < 5; ++i) image.at<std::uint8_t>(random() % 17, random() % 23) = 255;
    DoorRisk door(constantMask(writeImage(dir, "door.png", image)), 23, 17);
    door.load(0);
    ASSERT_EQ(door.maskStatus(), "loaded");
    ASSERT_EQ(door.distance().type(), CV_32FC1);
    for (int y = 0; y < 17; ++y) {
        for (int x = 0; x < 23; ++x) {
            double nearest = 1e9;
            for (int v = 0; v < 17; ++v)
                for (int u = 0; u < 23; ++u)
                    if (image.at<std::uint8_t>(v, u)) nearest = std::min(nearest, std::hypot(u - x, v - y));
            ASSERT_NEAR(door.distance().at<float>(y, x), nearest, 1e-4) << x << "," << y;
        }
    }
}

// ------------------------------------------------------------ mask directory

TEST(DoorMaskDirectory, IndexesFilesByTheirLastDigitRun) {
    TempDir dir;
    cv::Mat door = blank(4, 4);
    door.at<std::uint8_t>(1, 1) = 255;
    writeImage(dir, "cam_3_frame_0042.png", door);
    writeImage(dir, "nested/deeper/frame7.BMP", door);
    writeImage(dir, "frame9.tif", door);
    writeImage(dir, "frame11.tiff", door);
    writeImage(dir, "frame13.jpg", door);   // not a mask extension
    writeImage(dir, "nodigits.png", door);  // no index
    dir.write("notes12.txt", "ignored");
    const DoorRisk risk(maskDirectory(dir.path()), 4, 4);
    EXPECT_EQ(risk.format(), "raster");
    std::vector<std::int32_t> indices;
    for (const auto& [index, path] : risk.indexedMasks()) indices.push_back(index);
    EXPECT_EQ(indices, (std::vector<std::int32_t>{7, 9, 11, 42}));
    EXPECT_EQ(risk.indexedMasks().at(7), dir.path() / "nested/deeper/frame7.BMP");
}

TEST(DoorMaskDirectory, ReportsCollisionsAndEmptyDirectories) {
    const struct {
        const char* name;
        std::vector<std::string> files;
        std::string message;  // "{dir}" stands for the directory
    } cases[] = {
        {"same index", {"cam_3_frame_0042.png", "frame42.png"}, "Duplicate mask frame: 42"},
        {"same json index", {"a.json=7", "b.json=7"}, "Duplicate mask frame: 7"},
        {"empty directory", {}, "No indexed door masks in {dir}"},
        {"no indexed file", {"door.png", "readme.txt"}, "No indexed door masks in {dir}"},
        {"negative json index", {"door.json=-3"}, "No indexed door masks in {dir}"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        for (const std::string& file : c.files) {
            const auto equals = file.find('=');
            if (equals != std::string::npos)
                dir.write(file.substr(0, equals), Json{{"frame_index", std::stoi(file.substr(equals + 1))}}.dump());
            else if (fs::path(file).extension() == ".txt")
                dir.write(file, "text");
            else
                writeImage(dir, file, blank(2, 2));
        }
        std::string expected = c.message;
        if (expected.find("{dir}") != std::string::npos)
            expected.replace(expected.find("{dir}"), 5, dir.path().string());
        EXPECT_EQ(messageOf<std::runtime_error>([&] { DoorRisk risk(maskDirectory(dir.path()), 2, 2); }), expected)
            << c.name;
    }
}

TEST(DoorMaskDirectory, AbsentDirectoryThrowsTheFilesystemError) {
    TempDir dir;
    EXPECT_THROW(DoorRisk(maskDirectory(dir.path() / "absent"), 2, 2), fs::filesystem_error);
}

TEST(DoorMaskDirectory, DigitRunTooLargeForThirtyTwoBitsAborts) {
    TempDir dir;
    writeImage(dir, "frame99999999999.png", blank(2, 2));
    EXPECT_THROW(DoorRisk(maskDirectory(dir.path()), 2, 2), std::out_of_range);
}

TEST(DoorMaskDirectory, PolygonFilesWithoutDigitsUseTheirFrameIndexKeys) {
    TempDir dir;
    const Json shapes = Json::array({shape("door", {{0, 0}, {1, 1}}, "rectangle")});
    writeJson(dir, "first.json", {{"frame_index", 3}, {"frameIndex", 99}, {"shapes", shapes}});
    writeJson(dir, "second.json", {{"frameIndex", 4}, {"shapes", shapes}});
    writeJson(dir, "third.json", {{"shapes", shapes}});       // no index: skipped
    writeJson(dir, "mask_0005.json", {{"frame_index", 77}});  // the name wins
    writeImage(dir, "frame6.png", blank(2, 2));               // polygon format: images skipped
    dir.write("upper8.JSON", "{}");                           // exact ".json" only
    const DoorRisk risk(maskDirectory(dir.path()), 4, 4);
    EXPECT_EQ(risk.format(), "xanylabeling");
    std::vector<std::int32_t> indices;
    for (const auto& [index, path] : risk.indexedMasks()) indices.push_back(index);
    EXPECT_EQ(indices, (std::vector<std::int32_t>{3, 4, 5}));

    TempDir broken;
    broken.write("nodigits.json", "{");
    EXPECT_THROW(DoorRisk(maskDirectory(broken.path()), 2, 2), nlohmann::json::parse_error);
    TempDir stringIndex;
    stringIndex.write("nodigits.json", R"({"frame_index":"7"})");
    EXPECT_THROW(DoorRisk(maskDirectory(stringIndex.path()), 2, 2), nlohmann::json::type_error);
}

TEST(DoorMaskDirectory, UpperCaseJsonDoesNotSwitchToPolygons) {
    TempDir dir;
    dir.write("frame1.JSON", "{}");
    writeImage(dir, "frame2.png", blank(2, 2));
    const DoorRisk risk(maskDirectory(dir.path()), 2, 2);
    EXPECT_EQ(risk.format(), "raster");
    EXPECT_EQ(risk.indexedMasks().size(), 1u);
    EXPECT_EQ(risk.indexedMasks().count(2), 1u);
}

TEST(DoorMaskDirectory, FrameOffsetSelectsTheAnnotationIndex) {
    TempDir dir;
    cv::Mat image = blank(4, 4);
    image.at<std::uint8_t>(2, 2) = 255;
    const fs::path file = writeImage(dir, "frame105.png", image);
    DoorOptions options = maskDirectory(dir.path());
    options.frameOffset = 100;
    DoorRisk risk(options, 4, 4);
    const struct {
        int frame;
        const char* status;
        bool hasPath;
    } frames[] = {{5, "loaded", true}, {6, "missing", false}, {105, "missing", false}, {5, "loaded", true}};
    for (const auto& f : frames) {
        risk.load(f.frame);
        EXPECT_EQ(risk.maskStatus(), f.status) << f.frame;
        EXPECT_EQ(risk.currentPath().empty(), !f.hasPath) << f.frame;
        EXPECT_EQ(risk.mask().empty(), !f.hasPath) << f.frame;
        EXPECT_EQ(risk.distance().empty(), !f.hasPath) << f.frame;
    }
    EXPECT_EQ(risk.currentPath(), file);

    options.requireMask = true;
    DoorRisk strict(options, 4, 4);
    EXPECT_EQ(messageOf<std::runtime_error>([&] { strict.load(6); }), "No door mask for frame 6");
}

TEST(DoorMaskDirectory, MasksAreReadAgainOnEveryLoad) {
    TempDir dir;
    cv::Mat image = blank(4, 4);
    image.at<std::uint8_t>(0, 0) = 255;
    const fs::path file = writeImage(dir, "frame1.png", image);
    DoorRisk risk(maskDirectory(dir.path()), 4, 4);
    risk.load(1);
    EXPECT_EQ(cv::countNonZero(risk.mask()), 1);
    image.setTo(255);
    writeImage(dir, "frame1.png", image);
    risk.load(1);
    EXPECT_EQ(cv::countNonZero(risk.mask()), 16);
    writeImage(dir, "frame1.png", blank(4, 4));
    risk.load(1);
    EXPECT_EQ(risk.maskStatus(), "empty");
    EXPECT_TRUE(risk.distance().empty());
}

TEST(DoorMaskConstant, IsReadOnceWhetherLoadedOrEmpty) {
    for (const bool hasDoor : {true, false}) {
        TempDir dir;
        cv::Mat image = blank(4, 4);
        if (hasDoor) image.at<std::uint8_t>(3, 3) = 255;
        const fs::path file = writeImage(dir, "door.png", image);
        DoorRisk risk(constantMask(file), 4, 4);
        risk.load(0);
        const char* status = hasDoor ? "loaded" : "empty";
        EXPECT_EQ(risk.maskStatus(), status);
        EXPECT_EQ(risk.distance().empty(), !hasDoor);
        dir.write("door.png", "no longer an image");
        for (int frame = 1; frame < 4; ++frame) {
            EXPECT_NO_THROW(risk.load(frame));
            EXPECT_EQ(risk.maskStatus(), status);
            EXPECT_EQ(risk.currentPath(), file);
            EXPECT_EQ(cv::countNonZero(risk.mask()), hasDoor ? 1 : 0);
        }
    }
}

TEST(DoorMaskConstant, PolygonFileGoneBeforeTheFirstLoadIsReported) {
    TempDir dir;
    const fs::path file = writeJson(dir, "door.json", polygonDocument(Json::array()));
    DoorRisk risk(constantMask(file), 4, 4);
    fs::remove(file);
    EXPECT_EQ(messageOf<std::runtime_error>([&] { risk.load(0); }), "Cannot read mask: " + file.string());
}

TEST(DoorMaskConstant, FailedLoadIsRetried) {
    TempDir dir;
    const fs::path file = dir.write("door.png", "garbage");
    DoorRisk risk(constantMask(file), 4, 4);
    EXPECT_THROW(risk.load(0), std::runtime_error);
    EXPECT_TRUE(risk.mask().empty());
    cv::Mat image = blank(4, 4);
    image.setTo(255);
    writeImage(dir, "door.png", image);
    risk.load(1);
    EXPECT_EQ(risk.maskStatus(), "loaded");
}

// ----------------------------------------------------------------- evaluation

// A camera of 40 × 30 with a door column at x = 30, rows 0..29.
struct Scene {
    TempDir dir;
    DoorOptions options;
    Scene(double warning = 0.3, double release = 0.45) {
        cv::Mat image = blank(40, 30);
        image.col(30).setTo(255);
        options = constantMask(writeImage(dir, "door.png", image));
        options.warningRelative = warning;
        options.releaseRelative = release;
    }
};

Json square(double left, double top, double size) {
    return Json::array({{left, top}, {left + size, top}, {left + size, top + size}, {left, top + size}});
}

Json handObject(int personId, const Json& keypoints, const char* side = "left") {
    return Json{{"person_id", personId}, {"side", side}, {"state", "observed"}, {"keypoints", keypoints}};
}

TEST(DoorRiskEvaluate, LevelsFollowTheRelativeDistance) {
    // Boxes of 10 × 10 pixels (scale 10) whose right edge is d pixels left of the door.
    const struct {
        const char* name;
        int gap;
        const char* level;
        const char* decision;
        double score;
    } cases[] = {
        {"overlap", 0, "danger", "DANGER_INTERSECTION", 1.0},
        {"warning exactly at 0.3", 3, "warning", "WARNING_NEAR", vys::rounded(1 - 0.3 / 0.45, 5)},
        {"watch", 4, "watch", "WATCH", vys::rounded(1 - 0.4 / 0.45, 5)},
        {"clear beyond release", 5, "clear", "CLEAR", 0.0},
        {"warning close by", 1, "warning", "WARNING_NEAR", vys::rounded(1 - 0.1 / 0.45, 5)},
    };
    for (const auto& c : cases) {
        Scene scene;
        DoorRisk risk(scene.options, 40, 30);
        const double right = 30 - c.gap;
        Json record{{"track_ids", {17}}, {"boxes", {{right - 9, 5, right, 14}}}};
        const Json verdict = risk.evaluate(0, record);
        EXPECT_EQ(verdict["risk_level"], c.level) << c.name;
        EXPECT_EQ(verdict["decision"], c.decision) << c.name;
        EXPECT_EQ(verdict["risk_score"].get<double>(), c.score) << c.name;
        EXPECT_EQ(verdict["source"], "YOLO_BODY_BOX_FALLBACK") << c.name;
        EXPECT_EQ(verdict["track_id"], 17) << c.name;
        EXPECT_EQ(verdict["side"], "body") << c.name;
        const Json& region = verdict["regions"][0];
        EXPECT_EQ(region["region_area_px"], 100) << c.name;
        EXPECT_EQ(region["door_overlap_px"], c.gap == 0 ? 10 : 0) << c.name;
        EXPECT_EQ(region["min_distance_px"].get<double>(), c.gap) << c.name;
        EXPECT_EQ(region["region_scale_px"].get<double>(), 10.0) << c.name;
        EXPECT_EQ(region["distance_relative"].get<double>(), c.gap / 10.0) << c.name;
    }
}

TEST(DoorRiskEvaluate, AHandTouchingTheDoorByOnePixelIsDanger) {
    Scene scene;
    DoorRisk risk(scene.options, 40, 30);
    // A triangle whose only pixel on the door column is its tip at (30, 10).
    Json record{{"global_hands", {handObject(1, {{20, 5}, {20, 15}, {30, 10}})}}};
    const Json verdict = risk.evaluate(0, record);
    EXPECT_EQ(verdict["risk_level"], "danger");
    EXPECT_EQ(verdict["risk_score"].get<double>(), 1.0);
    EXPECT_EQ(verdict["regions"][0]["door_overlap_px"], 1);
    EXPECT_EQ(verdict["source"], "RTMW_HAND_KEYPOINTS");
    EXPECT_EQ(record["global_hands"][0]["risk"], verdict["regions"][0]);
}

TEST(DoorRiskEvaluate, EqualScoresKeepTheEarlierRegion) {
    Scene scene;
    DoorRisk risk(scene.options, 40, 30);
    Json record{{"track_ids", {5, 6, 7}},
                {"boxes", {{0, 0, 9, 9}, {0, 0, 9, 9}, {0, 20, 9, 29}}},
                {"global_hands", {handObject(2, square(0, 0, 9), "right"), handObject(1, square(0, 20, 9))}}};
    const Json verdict = risk.evaluate(0, record);
    EXPECT_EQ(verdict["risk_score"].get<double>(), 0.0);
    EXPECT_EQ(verdict["track_id"], 6);
    EXPECT_EQ(verdict["side"], "right");
    // Person 3 has no hand and falls back to its box, scored after the hands.
    ASSERT_EQ(verdict["regions"].size(), 3u);
    EXPECT_EQ(verdict["regions"][2]["track_id"], 7);
    ASSERT_EQ(record["body_fallbacks"].size(), 1u);
    EXPECT_EQ(record["body_fallbacks"][0]["track_id"], 7);
}

TEST(DoorRiskEvaluate, HandsDecideWhichPeopleFallBackToTheirBox) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        const char* name;
        Json hand;
        std::vector<int> fallbackTracks;
        std::optional<int> handTrack;
    } cases[] = {
        {"hand of person 1 blocks box 1", handObject(1, square(2, 2, 5)), {12}, 11},
        {"person_id 0 blocks nothing", handObject(0, square(2, 2, 5)), {11, 12}, 0},
        {"absent person_id blocks nothing", {{"keypoints", square(2, 2, 5)}}, {11, 12}, 0},
        {"non-finite keypoint skips the hand", handObject(1, {{2, 2}, {7, 2}, {nan, 7}}), {11, 12}, std::nullopt},
        {"beyond float range skips the hand", handObject(1, {{2, 2}, {7, 2}, {1e39, 7}}), {11, 12}, std::nullopt},
        {"two points are no region", handObject(1, {{2, 2}, {7, 2}}), {11, 12}, std::nullopt},
        {"hand outside the image is no region", handObject(1, square(-50, -50, 10)), {11, 12}, std::nullopt},
        {"person without a track id", handObject(3, square(2, 2, 5)), {11, 12}, 3},
    };
    for (const auto& c : cases) {
        Scene scene;
        DoorRisk risk(scene.options, 40, 30);
        Json record{{"track_ids", {11, 12}}, {"boxes", {{0, 0, 9, 9}, {0, 15, 9, 25}}}, {"global_hands", {c.hand}}};
        const Json verdict = risk.evaluate(0, record);
        std::vector<int> fallbackTracks;
        for (const Json& fallback : record["body_fallbacks"]) fallbackTracks.push_back(fallback["track_id"]);
        EXPECT_EQ(fallbackTracks, c.fallbackTracks) << c.name;
        const Json& hand = record["global_hands"][0];
        EXPECT_EQ(hand.contains("risk"), c.handTrack.has_value()) << c.name;
        if (c.handTrack) {
            EXPECT_EQ(hand["risk"]["track_id"], *c.handTrack) << c.name;
        }
        EXPECT_EQ(verdict["regions"].size(), fallbackTracks.size() + (c.handTrack ? 1 : 0)) << c.name;
    }
}

TEST(DoorRiskEvaluate, TrackIdsThatAreNoArrayLeaveThePositionsToCount) {
    const struct {
        const char* name;
        Json trackIds;
        Json boxes;
    } cases[] = {
        {"null", nullptr, {{0, 0, 9, 9}, {0, 15, 9, 25}}},
        {"object, hands only", {{"a", 5}}, Json::array()},
    };
    for (const auto& c : cases) {
        Scene scene;
        DoorRisk risk(scene.options, 40, 30);
        Json record{{"track_ids", c.trackIds}, {"boxes", c.boxes}, {"global_hands", {handObject(1, square(2, 2, 5))}}};
        risk.evaluate(0, record);
        EXPECT_EQ(record["global_hands"][0]["risk"]["track_id"], 1) << c.name;
        std::vector<int> fallbackTracks;
        for (const Json& fallback : record["body_fallbacks"]) fallbackTracks.push_back(fallback["track_id"]);
        EXPECT_EQ(fallbackTracks, c.boxes.empty() ? std::vector<int>{} : std::vector<int>{2}) << c.name;
    }
}

TEST(DoorRiskEvaluate, BoxesAreRoundedClampedAndDegenerateOnesSkipped) {
    const struct {
        const char* name;
        Json box;
        std::optional<int> area;
    } cases[] = {
        {"zero width", {5, 5, 5, 40}, std::nullopt},
        {"zero width after rounding", {5.4, 5, 4.6, 20}, std::nullopt},
        {"entirely left of the image", {-50, 5, -10, 20}, std::nullopt},
        {"entirely below the image", {5, 40, 10, 90}, std::nullopt},
        {"short box", {1, 2, 3}, std::nullopt},
        {"corners in any order", {9, 9, 0, 0}, 100},
        {"partly outside is clamped", {-20, -5, 4, 4}, 25},
        {"clamped to the last pixel", {35, 25, 100, 100}, 25},
        {"rounding ties to even", {0.5, 0.5, 2.5, 2.5}, 9},  // 0..2 in both axes
    };
    for (const auto& c : cases) {
        Scene scene;
        DoorRisk risk(scene.options, 40, 30);
        Json record{{"boxes", {c.box}}};
        const Json verdict = risk.evaluate(0, record);
        ASSERT_EQ(record["body_fallbacks"].size(), c.area ? 1u : 0u) << c.name;
        if (!c.area) {
            EXPECT_EQ(verdict["status"], "person_region_missing") << c.name;
            continue;
        }
        const Json& fallback = record["body_fallbacks"][0];
        EXPECT_EQ(keysOf(fallback), (std::vector<std::string>{"track_id", "side", "state", "body_zone_box", "risk"}));
        EXPECT_EQ(fallback["track_id"], 1) << "without track ids the position counts from 1";
        EXPECT_EQ(fallback["body_zone_box"], c.box) << c.name;
        EXPECT_EQ(fallback["risk"]["region_area_px"], *c.area) << c.name;
    }
}

TEST(DoorRiskEvaluate, VerdictAndRegionKeysComeInOrder) {
    Scene scene;
    DoorRisk risk(scene.options, 40, 30);
    Json record{{"boxes", {{0, 0, 9, 9}}}};
    const Json verdict = risk.evaluate(3, record);
    EXPECT_EQ(keysOf(verdict), (std::vector<std::string>{"status", "risk_score", "risk_level", "decision", "source",
                                                         "track_id", "side", "door_mask", "warning_distance_relative",
                                                         "release_distance_relative", "regions"}));
    EXPECT_EQ(keysOf(verdict["door_mask"]),
              (std::vector<std::string>{"status", "annotation_index", "path", "format", "area_px"}));
    EXPECT_EQ(keysOf(verdict["regions"][0]),
              (std::vector<std::string>{"status", "risk_score", "risk_level", "decision", "source", "track_id", "side",
                                        "state", "region_area_px", "door_overlap_px", "region_overlap_ratio",
                                        "min_distance_px", "region_scale_px", "distance_relative"}));
    EXPECT_EQ(verdict["status"], "calculated");
    EXPECT_EQ(verdict["door_mask"]["status"], "loaded");
    EXPECT_EQ(verdict["door_mask"]["annotation_index"], 3);
    EXPECT_EQ(verdict["door_mask"]["path"], fs::absolute(scene.options.mask).string());
    EXPECT_EQ(verdict["door_mask"]["format"], "raster");
    EXPECT_EQ(verdict["door_mask"]["area_px"], 30);
    EXPECT_EQ(verdict["warning_distance_relative"].get<double>(), 0.3);
    EXPECT_EQ(verdict["release_distance_relative"].get<double>(), 0.45);
    EXPECT_EQ(keysOf(record), (std::vector<std::string>{"boxes", "global_hands", "body_fallbacks"}));
}

TEST(DoorRiskEvaluate, WithoutAUsableMaskEveryRegionIsUnavailable) {
    TempDir dir;
    writeImage(dir, "masks/frame4.png", blank(40, 30));
    cv::Mat door = blank(40, 30);
    door.col(30).setTo(255);
    writeImage(dir, "masks/frame5.png", door);
    DoorRisk risk(maskDirectory(dir.path() / "masks"), 40, 30);
    const struct {
        int frame;
        const char* status;
        bool hasPath;
        int area;
    } cases[] = {{3, "missing", false, 0}, {4, "empty", true, 0}, {5, "loaded", true, 30}};
    for (const auto& c : cases) {
        Json record{{"track_ids", {8}}, {"boxes", {{0, 0, 9, 9}}}, {"global_hands", {handObject(2, square(2, 2, 5))}}};
        const Json verdict = risk.evaluate(c.frame, record);
        const bool loaded = std::string(c.status) == "loaded";
        EXPECT_EQ(verdict["status"], loaded ? "calculated" : "door_mask_" + std::string(c.status)) << c.frame;
        EXPECT_EQ(verdict["door_mask"]["path"].is_null(), !c.hasPath) << c.frame;
        EXPECT_EQ(verdict["door_mask"]["area_px"], c.area) << c.frame;
        EXPECT_EQ(verdict["door_mask"]["annotation_index"], c.frame) << c.frame;
        ASSERT_EQ(verdict["regions"].size(), 2u) << c.frame;
        if (loaded) continue;
        for (const char* key : {"risk_score", "source", "track_id", "side"}) EXPECT_TRUE(verdict[key].is_null()) << key;
        EXPECT_EQ(verdict["risk_level"], "unavailable");
        EXPECT_EQ(verdict["decision"], "EVIDENCE_UNAVAILABLE");
        const Json& region = verdict["regions"][0];
        EXPECT_EQ(keysOf(region), (std::vector<std::string>{"status", "risk_score", "risk_level", "decision", "source",
                                                            "track_id", "side"}));
        EXPECT_EQ(region["status"], "door_mask_" + std::string(c.status));
        EXPECT_EQ(region["track_id"], 2) << "person 2 has no track id, so its position counts";
        EXPECT_EQ(verdict["regions"][1]["track_id"], 8);
    }
}

TEST(DoorRiskEvaluate, AFrameWithoutPeopleHasNoRegion) {
    Scene scene;
    DoorRisk risk(scene.options, 40, 30);
    Json record{{"frame_index", 0}, {"track_ids", Json::array()}, {"boxes", Json::array()}};
    const Json verdict = risk.evaluate(0, record);
    EXPECT_EQ(verdict["status"], "person_region_missing");
    EXPECT_EQ(verdict["risk_level"], "unavailable");
    EXPECT_EQ(verdict["decision"], "EVIDENCE_UNAVAILABLE");
    EXPECT_TRUE(verdict["risk_score"].is_null());
    EXPECT_TRUE(verdict["regions"].empty());
    EXPECT_EQ(record["global_hands"], Json::array());
    EXPECT_EQ(record["body_fallbacks"], Json::array());
}

TEST(DoorRiskEvaluate, DirectoryModeReportsTheOffsetAnnotationIndex) {
    TempDir dir;
    cv::Mat door = blank(40, 30);
    door.col(30).setTo(255);
    writeImage(dir, "frame107.png", door);
    DoorOptions options = maskDirectory(dir.path());
    options.frameOffset = 100;
    DoorRisk risk(options, 40, 30);
    Json record = Json::object();
    EXPECT_EQ(risk.evaluate(7, record)["door_mask"]["annotation_index"], 107);
}

TEST(DoorRiskEvaluate, WronglyShapedRecordsThrowTheLibraryTypeError) {
    const struct {
        const char* name;
        Json record;
    } cases[] = {
        {"keypoint not an array", {{"global_hands", {{{"keypoints", {{1, 2}, 3, {4, 5}}}}}}}},
        {"non-numeric coordinate", {{"global_hands", {{{"keypoints", {{1, "2"}, {3, 3}, {4, 5}}}}}}}},
        {"boolean coordinate", {{"global_hands", {{{"keypoints", {{1, true}, {3, 3}, {4, 5}}}}}}}},
        {"string person_id", {{"global_hands", {handObject(1, square(1, 1, 3))}}}},
        {"fractional person_id", {{"global_hands", {handObject(1, square(1, 1, 3))}}}},
        {"box not an array", {{"boxes", {7}}}},
        {"non-numeric box value", {{"boxes", {{0, "0", 9, 9}}}}},
        {"track id not an integer", {{"track_ids", {"a"}}, {"boxes", {{0, 0, 9, 9}}}}},
        {"global_hands not an array", {{"global_hands", 3}}},
        {"hand not an object", {{"global_hands", {3}}}},
        {"non-string side", {{"global_hands", {{{"side", 1}, {"keypoints", square(1, 1, 3)}}}}}},
    };
    for (const auto& c : cases) {
        Scene scene;
        DoorRisk risk(scene.options, 40, 30);
        Json record = c.record;
        if (std::string(c.name) == "string person_id") record["global_hands"][0]["person_id"] = "1";
        if (std::string(c.name) == "fractional person_id") record["global_hands"][0]["person_id"] = 1.5;
        EXPECT_THROW(risk.evaluate(0, record), nlohmann::json::type_error) << c.name;
    }
}

TEST(DoorRiskEvaluate, HostileHandCoordinatesNeitherCrashNorHang) {
    Scene scene;
    DoorRisk risk(scene.options, 40, 30);
    Json hands = Json::array();
    for (int i = 0; i < 200; ++i)
        hands.push_back(handObject(1, {{-3e38, -3e38}, {3e38, 10}, {10, 3e38}, {-2e9, 2e9}, {15, 12}}));
    Json record{{"global_hands", hands}};
    const Json verdict = risk.evaluate(0, record);
    EXPECT_EQ(verdict["regions"].size(), 200u);
    EXPECT_EQ(verdict["risk_level"], "danger");
}

// ---------------------------------------------- identical to the literal form

class Generator {
  public:
    explicit Generator(unsigned seed) : random_(seed) {}
    int integer(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
    double real(double low, double high) { return std::uniform_real_distribution<double>(low, high)(random_); }
    bool chance(double p) { return std::bernoulli_distribution(p)(random_); }

    cv::Mat mask(cv::Size size) {
        cv::Mat image = cv::Mat::zeros(size, CV_8UC1);
        const int kind = integer(0, 5);
        if (kind == 0) return image;  // empty
        if (kind == 1) {              // single pixels, often on the border
            for (int i = integer(1, 3); i > 0; --i)
                image.at<std::uint8_t>(chance(0.5) ? 0 : integer(0, size.height - 1),
                                       chance(0.5) ? size.width - 1 : integer(0, size.width - 1)) = 255;
            return image;
        }
        for (int i = integer(1, 3); i > 0; --i) {
            std::vector<cv::Point> polygon;
            for (int k = integer(3, 6); k > 0; --k)
                polygon.emplace_back(integer(-10, size.width + 10), integer(-10, size.height + 10));
            cv::fillPoly(image, std::vector<std::vector<cv::Point>>{polygon}, cv::Scalar(255));
        }
        return image;
    }

    // Points near the door, across the image edges, or anywhere.
    cv::Point2d anchor(const cv::Mat& door) {
        std::vector<cv::Point> doorPixels;
        cv::findNonZero(door, doorPixels);
        if (!doorPixels.empty() && chance(0.5)) return doorPixels[integer(0, static_cast<int>(doorPixels.size()) - 1)];
        return {real(-15, door.cols + 15), real(-15, door.rows + 15)};
    }

    Json hand(const cv::Mat& door, int people) {
        const cv::Point2d centre = anchor(door);
        const double spread = real(0, 12);
        Json keypoints = Json::array();
        for (int k = integer(0, 21); k > 0; --k)
            keypoints.push_back({centre.x + real(-spread, spread), centre.y + real(-spread, spread)});
        if (chance(0.1) && !keypoints.empty())
            keypoints[0][1] = chance(0.5) ? std::numeric_limits<double>::infinity() : std::nan("");
        Json hand{{"side", chance(0.5) ? "left" : "right"}, {"state", "observed"}, {"keypoints", keypoints}};
        if (chance(0.9)) hand["person_id"] = integer(0, people + 1);
        return hand;
    }

    Json box(const cv::Mat& door) {
        const cv::Point2d a = anchor(door);
        const double w = chance(0.1) ? 0 : real(-20, 20);
        const double h = chance(0.1) ? 0.3 : real(-20, 20);
        return {a.x, a.y, a.x + w, a.y + h};
    }

  private:
    std::mt19937 random_;
};

TEST(DoorRiskEvaluate, MatchesTheLiteralFullFrameComputation) {
    TempDir dir;
    Generator generate(20261212);
    int danger = 0, calculated = 0, unavailable = 0, onePixelTouches = 0;
    for (int iteration = 0; iteration < 400; ++iteration) {
        const cv::Size size(generate.integer(1, 72), generate.integer(1, 54));
        const cv::Mat door = generate.mask(size);
        DoorOptions options = constantMask(writeImage(dir, "door" + std::to_string(iteration % 7) + ".png", door));
        options.warningRelative = generate.real(0, 0.5);
        options.releaseRelative = options.warningRelative + generate.real(0.01, 0.5);
        DoorRisk ours(options, size.width, size.height);
        DoorRisk literal(options, size.width, size.height);

        const int people = generate.integer(0, 5);
        Json record{{"frame_index", iteration}, {"track_ids", Json::array()}, {"boxes", Json::array()}};
        for (int p = 0; p < people; ++p) {
            record["boxes"].push_back(generate.box(door));
            if (generate.chance(0.9)) record["track_ids"].push_back(generate.integer(1, 99));
        }
        Json hands = Json::array();
        for (int h = generate.integer(0, 5); h > 0; --h) hands.push_back(generate.hand(door, people));
        if (generate.chance(0.9)) record["global_hands"] = hands;
        if (generate.chance(0.05)) record["track_ids"] = nullptr;

        Json literalRecord = record;
        const Json expected = door_risk_reference::evaluateLiterally(literal, iteration, literalRecord);
        // Twice: the second run must not see anything left over from the first.
        for (int run = 0; run < 2; ++run) {
            Json copy = record;
            ASSERT_EQ(ours.evaluate(iteration, copy).dump(), expected.dump()) << "iteration " << iteration;
            ASSERT_EQ(copy.dump(), literalRecord.dump()) << "iteration " << iteration;
        }
        danger += expected["risk_level"] == "danger";
        calculated += expected["status"] == "calculated";
        unavailable += expected["risk_level"] == "unavailable";
        for (const Json& region : expected["regions"]) onePixelTouches += region.value("door_overlap_px", 0) == 1;
    }
    // The generator must reach every branch, or the comparison proves little.
    EXPECT_GT(danger, 40);
    EXPECT_GT(calculated, 150);
    EXPECT_GT(unavailable, 40);
    EXPECT_GT(onePixelTouches, 10);
}

}  // namespace
