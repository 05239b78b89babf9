// Door risk evaluation at 1920 × 1536 with 6 hand regions and 3 body boxes:
// the literal full-frame computation against DoorRisk::evaluate.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "door_risk.hpp"
#include "door_risk_reference.hpp"
#include "temp_dir.hpp"

namespace {

using Json = nlohmann::ordered_json;

constexpr int kWidth = 1920;
constexpr int kHeight = 1536;

// A door opening on the right of the frame and a loaded mask.
struct Scene {
    testing_support::TempDir dir;
    std::unique_ptr<vys::DoorRisk> door;
    Json record;

    Scene() {
        cv::Mat mask = cv::Mat::zeros(kHeight, kWidth, CV_8UC1);
        const std::vector<cv::Point> opening{{1350, 120}, {1720, 90}, {1760, 1480}, {1330, 1500}};
        cv::fillPoly(mask, std::vector<std::vector<cv::Point>>{opening}, cv::Scalar(255));
        const auto path = dir.path() / "door.png";
        cv::imwrite(path.string(), mask);
        vys::DoorOptions options;
        options.mask = path;
        door = std::make_unique<vys::DoorRisk>(options, kWidth, kHeight);
        door->load(0);
        record = makeRecord();
    }

    // Six people: the first three show both hands, the last three only their boxes.
    static Json makeRecord() {
        Json record{{"frame_index", 0}, {"track_ids", Json::array()}, {"boxes", Json::array()}};
        Json hands = Json::array();
        for (int person = 0; person < 6; ++person) {
            const double left = 150 + person * 230;
            record["track_ids"].push_back(person + 1);
            record["boxes"].push_back({left, 200.0, left + 420, 1450.0});
            if (person >= 3) continue;
            for (int side = 0; side < 2; ++side) {
                const double cx = left + 200 + side * 180 + person * 120;
                const double cy = 700 + side * 90;
                Json keypoints = Json::array();
                for (int k = 0; k < 21; ++k)
                    keypoints.push_back({cx + 45 * std::cos(k * 0.3) + k, cy + 60 * std::sin(k * 0.3) - k});
                hands.push_back({{"person_id", person + 1},
                                 {"side", side == 0 ? "left" : "right"},
                                 {"state", "observed"},
                                 {"keypoints", keypoints}});
            }
        }
        record["global_hands"] = hands;
        return record;
    }
};

Scene& scene() {
    static Scene instance;
    return instance;
}

void checkIdentical() {
    Json ours = scene().record;
    Json literal = scene().record;
    const Json a = scene().door->evaluate(0, ours);
    const Json b = door_risk_reference::evaluateLiterally(*scene().door, 0, literal);
    if (a.dump() != b.dump() || ours.dump() != literal.dump() || a["regions"].size() != 9) {
        std::cerr << "door risk evaluation differs from the literal computation\n";
        std::abort();
    }
}

void BM_DoorRiskLiteral(benchmark::State& state) {
    checkIdentical();
    for (auto _ : state) {
        Json record = scene().record;
        benchmark::DoNotOptimize(door_risk_reference::evaluateLiterally(*scene().door, 0, record));
    }
}
BENCHMARK(BM_DoorRiskLiteral)->Unit(benchmark::kMillisecond);

void BM_DoorRiskEvaluate(benchmark::State& state) {
    checkIdentical();
    for (auto _ : state) {
        Json record = scene().record;
        benchmark::DoNotOptimize(scene().door->evaluate(0, record));
    }
}
BENCHMARK(BM_DoorRiskEvaluate)->Unit(benchmark::kMillisecond);

// The one-off cost of a constant mask: rasterizing and the distance transform.
void BM_DoorMaskLoad(benchmark::State& state) {
    vys::DoorOptions options;
    options.mask = scene().dir.path() / "door.png";
    for (auto _ : state) {
        vys::DoorRisk door(options, kWidth, kHeight);
        door.load(0);
        benchmark::DoNotOptimize(door.distance().data);
    }
}
BENCHMARK(BM_DoorMaskLoad)->Unit(benchmark::kMillisecond);

// Polygon files at the largest accepted size, drawn at 1280 x 720: one shape whose 10,000 points
// zigzag between rows far above and below the image (every edge crosses every row), and 10,000
// such shapes of 4 points. Arguments: points per shape, shapes.
void BM_DoorPolygonsAtTheBound(benchmark::State& state) {
    const auto points = static_cast<int>(state.range(0));
    const auto shapeCount = static_cast<int>(state.range(1));
    Json shapes = Json::array();
    for (int s = 0; s < shapeCount; ++s) {
        Json list = Json::array();
        for (int i = 0; i < points; ++i) list.push_back({i * 1280.0 / points, i % 2 == 0 ? -1e9 : 1e9});
        shapes.push_back({{"label", "door"}, {"points", list}});
    }
    testing_support::TempDir dir;
    const auto path = dir.write("door.json", Json{{"shapes", shapes}}.dump());
    vys::DoorOptions options;
    options.mask = path;
    for (auto _ : state) {
        vys::DoorRisk door(options, 1280, 720);
        door.load(0);
        benchmark::DoNotOptimize(door.mask().data);
    }
}
BENCHMARK(BM_DoorPolygonsAtTheBound)->Args({1000, 1})->Args({10000, 1})->Args({4, 10000})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
