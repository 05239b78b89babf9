#include "brightness_gate.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using vys::BrightnessGate;
using vys::BrightnessGateConfig;
using vys::BrightnessStatus;

// Grey BGR values have exactly that luma.
cv::Mat uniform(int value, int width = 160, int height = 120) {
    return cv::Mat(height, width, CV_8UC3, cv::Scalar::all(value));
}

constexpr int kDark = 5;   // median 5, every pixel and tile dark
constexpr int kBand = 20;  // neither dark (median > 18) nor bright (median < 24)
constexpr int kBright = 100;

BrightnessGateConfig wholeFrame() {
    BrightnessGateConfig config;
    config.roi = {0, 0, 1, 1};
    return config;
}

TEST(BrightnessGateConstruction, RejectsInvalidSettings) {
    const double nan = std::nan("");
    const struct {
        const char* name;
        std::function<void(BrightnessGateConfig&)> change;
    } cases[] = {
        {"no start-up frames", [](auto& c) { c.startupFrames = 0; }},
        {"negative enter frames", [](auto& c) { c.enterFrames = -1; }},
        {"no exit frames", [](auto& c) { c.exitFrames = 0; }},
        {"left below 0",
         [](auto& c) {
             c.roi = {-0.01, 0, 1, 1};
         }},
        {"top below 0",
         [](auto& c) {
             c.roi = {0, -0.5, 1, 1};
         }},
        {"right beyond 1",
         [](auto& c) {
             c.roi = {0, 0, 1.01, 1};
         }},
        {"bottom beyond 1",
         [](auto& c) {
             c.roi = {0, 0, 1, 2};
         }},
        {"right equal to left",
         [](auto& c) {
             c.roi = {0.4, 0, 0.4, 1};
         }},
        {"bottom above top",
         [](auto& c) {
             c.roi = {0, 0.6, 1, 0.5};
         }},
        {"NaN fraction",
         [=](auto& c) {
             c.roi = {nan, 0, 1, 1};
         }},
    };
    for (const auto& c : cases) {
        BrightnessGateConfig config;
        c.change(config);
        try {
            BrightnessGate gate(config);
            ADD_FAILURE() << c.name << " was accepted";
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), "Invalid brightness gate configuration") << c.name;
        }
    }
    BrightnessGateConfig thresholds;
    thresholds.darkPixelLuma = -7;  // luma thresholds are not validated
    thresholds.exitMedianLuma = 999;
    EXPECT_NO_THROW(BrightnessGate{thresholds});
    EXPECT_NO_THROW(BrightnessGate{wholeFrame()});
}

TEST(BrightnessGateUpdate, RejectsFramesThatAreNotBgr) {
    const cv::Mat frames[] = {cv::Mat(), cv::Mat(12, 16, CV_8UC1, cv::Scalar(9)),
                              cv::Mat(12, 16, CV_8UC4, cv::Scalar::all(9)),
                              cv::Mat(12, 16, CV_16UC3, cv::Scalar::all(9))};
    for (const cv::Mat& frame : frames) {
        BrightnessGate gate{BrightnessGateConfig{}};
        try {
            gate.update(frame);
            ADD_FAILURE() << "type " << frame.type() << " was accepted";
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), "Brightness gate requires a non-empty BGR frame");
        }
    }
}

TEST(BrightnessGateUpdate, ReadsCapturedImagesInPlace) {
    vys::BgrImage image;
    image.width = 16;
    image.height = 12;
    image.stride = 16 * 3 + 8;  // padded rows
    image.data.assign(static_cast<std::size_t>(image.stride) * image.height, 0);
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width * 3; ++x) image.data[y * image.stride + x] = y < 6 ? 10 : 90;
    BrightnessGate fromImage(wholeFrame());
    BrightnessGate fromMat(wholeFrame());
    cv::Mat mat = uniform(90, 16, 12);
    mat.rowRange(0, 6).setTo(cv::Scalar::all(10));
    const BrightnessStatus a = fromImage.update(image);
    const BrightnessStatus b = fromMat.update(mat);
    EXPECT_EQ(a.medianLuma, b.medianLuma);
    EXPECT_EQ(a.meanLuma, b.meanLuma);
    EXPECT_EQ(a.darkTileRatio, b.darkTileRatio);
    EXPECT_EQ(a.meanLuma, 50.0);

    const struct {
        const char* name;
        std::function<void(vys::BgrImage&)> damage;
    } malformed[] = {
        {"no width", [](auto& i) { i.width = 0; }},
        {"negative height", [](auto& i) { i.height = -1; }},
        {"stride shorter than a row", [](auto& i) { i.stride = 47; }},
        {"data shorter than the rows", [](auto& i) { i.data.resize(i.data.size() - 1); }},
    };
    // The smallest frame, a single pixel, is measured.
    const vys::BgrImage pixel{1, 1, 3, {90, 90, 90}};
    EXPECT_EQ(BrightnessGate(wholeFrame()).update(pixel).meanLuma, 90.0);
    for (const auto& m : malformed) {
        vys::BgrImage broken = image;
        m.damage(broken);
        try {
            fromImage.update(broken);
            ADD_FAILURE() << m.name << " was accepted";
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), "Brightness gate requires a non-empty BGR frame") << m.name;
        }
    }
}

TEST(BrightnessStatusRecord, DefaultsBeforeAnyFrame) {
    const BrightnessStatus status;
    EXPECT_EQ(status.state, "INITIALIZING");
    EXPECT_EQ(status.reason, "initializing");
    EXPECT_EQ(status.transition, "");
    EXPECT_FALSE(status.allowDownstream);
    EXPECT_EQ(status.darkPixelLuma, 40.0);
    for (const double value :
         {status.medianLuma, status.p75Luma, status.meanLuma, status.darkRatio, status.darkTileRatio})
        EXPECT_EQ(value, 0.0);
    for (const int value : {status.darkStreak, status.brightStreak, status.enterFrames, status.exitFrames})
        EXPECT_EQ(value, 0);
}

TEST(BrightnessGateMeasurement, PercentilesRatiosAndTiles) {
    struct Case {
        const char* name;
        std::function<cv::Mat()> frame;
        double median, p75, mean, darkRatio, darkTileRatio;
    };
    const auto split = [](int left, int right) {
        cv::Mat frame = uniform(right);
        frame.colRange(0, 80).setTo(cv::Scalar::all(left));
        return frame;
    };
    const std::vector<Case> cases{
        {"uniform dark", [] { return uniform(10); }, 10, 10, 10, 1, 1},
        {"uniform bright", [] { return uniform(200); }, 200, 200, 200, 0, 0},
        // 9,600 values of 10 and 9,600 of 30: the median interpolates halfway.
        {"two dark halves", [&] { return split(10, 30); }, 20, 30, 20, 1, 1},
        {"dark and bright halves", [&] { return split(0, 200); }, 100, 200, 100, 0.5, 0.5},
        // 9,600 values of 10, a single 50 and 9,599 of 200: the median interpolates towards that 50.
        {"single value next above the median",
         [&] {
             cv::Mat frame = split(10, 200);
             frame.at<cv::Vec3b>(119, 159) = cv::Vec3b(50, 50, 50);
             return frame;
         },
         30, 200, 2015850.0 / 19200, 0.5, 0.5},
        // 14,400 zeros and 4,800 values of 100: p75 sits a quarter of the way up.
        {"bright bottom quarter",
         [] {
             cv::Mat frame = uniform(0);
             frame.rowRange(90, 120).setTo(cv::Scalar::all(100));
             return frame;
         },
         0, 25, 25, 0.75, 0.75},
        {"one bright tile",
         [] {
             cv::Mat frame = uniform(0);
             frame(cv::Rect(0, 0, 40, 30)).setTo(cv::Scalar::all(200));
             return frame;
         },
         0, 0, 12.5, 0.9375, 0.9375},
        // Every tile holds 600 values of 30 and 600 of 50: tile medians of exactly 40 are not dark.
        {"tile medians at the threshold",
         [] {
             cv::Mat frame = uniform(50);
             for (int x = 0; x < 160; x += 40) frame.colRange(x, x + 20).setTo(cv::Scalar::all(30));
             return frame;
         },
         40, 50, 40, 0.5, 0},
    };
    for (const Case& c : cases) {
        BrightnessGate gate(wholeFrame());
        const BrightnessStatus status = gate.update(c.frame());
        EXPECT_DOUBLE_EQ(status.medianLuma, c.median) << c.name;
        EXPECT_DOUBLE_EQ(status.p75Luma, c.p75) << c.name;
        EXPECT_DOUBLE_EQ(status.meanLuma, c.mean) << c.name;
        EXPECT_DOUBLE_EQ(status.darkRatio, c.darkRatio) << c.name;
        EXPECT_DOUBLE_EQ(status.darkTileRatio, c.darkTileRatio) << c.name;
        EXPECT_EQ(status.darkPixelLuma, 40.0) << c.name;
    }
}

TEST(BrightnessGateMeasurement, MeasuresOnlyTheRegionOfInterest) {
    // White everywhere except exactly the default region: x 2..87, y 5..97 of a 100 × 100 frame.
    cv::Mat frame = uniform(255, 100, 100);
    frame(cv::Rect(2, 5, 86, 93)).setTo(cv::Scalar::all(0));
    BrightnessGate gate{BrightnessGateConfig{}};
    const BrightnessStatus status = gate.update(frame);
    EXPECT_EQ(status.meanLuma, 0.0);
    EXPECT_EQ(status.darkRatio, 1.0);

    // A full-size camera frame reduces to the same statistics.
    BrightnessGate large(wholeFrame());
    EXPECT_EQ(large.update(uniform(77, 1920, 1536)).medianLuma, 77.0);
}

TEST(BrightnessGateMeasurement, RoiEdgesRoundHalfToEven) {
    // Width 4: left 0.625 gives x = round(2.5) = 2, so columns 2 (black) and 3 (white) are measured;
    // rounding half up would measure the white column alone.
    cv::Mat frame = uniform(255, 4, 4);
    frame.col(2).setTo(cv::Scalar::all(0));
    BrightnessGateConfig config;
    config.roi = {0.625, 0, 1, 1};
    BrightnessGate gate(config);
    const double mean = gate.update(frame).meanLuma;
    EXPECT_GT(mean, 60);
    EXPECT_LT(mean, 195);
}

std::vector<BrightnessStatus> run(BrightnessGate& gate, const std::vector<int>& values) {
    std::vector<BrightnessStatus> statuses;
    for (const int value : values) statuses.push_back(gate.update(uniform(value)));
    return statuses;
}

TEST(BrightnessGateStates, StartUpVoteDecidesTheFirstState) {
    const struct {
        int startupFrames;
        std::vector<int> frames;
        const char* state;
    } cases[] = {
        {5, {kDark, kBright, kDark, kBand, kDark}, "LOW_LIGHT"}, {5, {kDark, kBright, kBright, kBand, kDark}, "NORMAL"},
        {4, {kBright, kDark, kBand, kDark}, "LOW_LIGHT"},  // (4 + 1) / 2 = 2 votes suffice
        {4, {kBright, kBright, kBand, kDark}, "NORMAL"},         {1, {kDark}, "LOW_LIGHT"},
    };
    for (const auto& c : cases) {
        BrightnessGateConfig config;
        config.startupFrames = c.startupFrames;
        BrightnessGate gate(config);
        const std::vector<BrightnessStatus> statuses = run(gate, c.frames);
        for (std::size_t i = 0; i + 1 < statuses.size(); ++i) {
            EXPECT_EQ(statuses[i].state, "INITIALIZING") << c.startupFrames << " frame " << i;
            EXPECT_EQ(statuses[i].reason, "initializing");
            EXPECT_EQ(statuses[i].transition, "");
            EXPECT_FALSE(statuses[i].allowDownstream);
        }
        const BrightnessStatus& last = statuses.back();
        EXPECT_EQ(last.state, c.state) << c.startupFrames;
        EXPECT_EQ(last.transition, std::string("INITIALIZING->") + c.state);
        EXPECT_EQ(last.allowDownstream, std::string(c.state) == "NORMAL");
        EXPECT_EQ(last.reason, std::string(c.state) == "NORMAL" ? "sufficient_light" : "low_light");
        EXPECT_EQ(last.darkStreak, 0);
        EXPECT_EQ(last.brightStreak, 0);
    }
}

TEST(BrightnessGateStates, HysteresisNeedsConsecutiveFrames) {
    const struct {
        const char* name;
        int first;     // decides the start-up state with one start-up frame
        int streakOf;  // the frames that build the streak
        const char* from;
        const char* to;
        const char* pending;
        const char* settled;
    } cases[] = {
        {"entering low light", kBright, kDark, "NORMAL", "LOW_LIGHT", "low_light_pending", "sufficient_light"},
        {"leaving low light", kDark, kBright, "LOW_LIGHT", "NORMAL", "recovery_pending", "low_light"},
    };
    for (const auto& c : cases) {
        BrightnessGateConfig config;
        config.startupFrames = 1;
        BrightnessGate gate(config);
        ASSERT_EQ(gate.update(uniform(c.first)).state, c.from);
        // 14 frames, one frame in the band between the conditions, then 15 frames.
        std::vector<int> frames(14, c.streakOf);
        frames.push_back(kBand);
        frames.insert(frames.end(), 15, c.streakOf);
        const std::vector<BrightnessStatus> statuses = run(gate, frames);
        const bool entering = std::string(c.to) == "LOW_LIGHT";
        for (std::size_t i = 0; i + 1 < statuses.size(); ++i) {
            const BrightnessStatus& s = statuses[i];
            const int expectedStreak = i < 14 ? static_cast<int>(i) + 1 : i == 14 ? 0 : static_cast<int>(i) - 14;
            EXPECT_EQ(s.state, c.from) << c.name << " frame " << i;
            EXPECT_EQ(s.transition, "") << c.name << " frame " << i;
            EXPECT_EQ(entering ? s.darkStreak : s.brightStreak, expectedStreak) << c.name << " frame " << i;
            EXPECT_EQ(s.reason, i == 14 ? c.settled : c.pending) << c.name << " frame " << i;
        }
        const BrightnessStatus& last = statuses.back();
        EXPECT_EQ(last.state, c.to) << c.name;
        EXPECT_EQ(last.transition, std::string(c.from) + "->" + c.to) << c.name;
        EXPECT_EQ(last.darkStreak, 0) << c.name;
        EXPECT_EQ(last.brightStreak, 0) << c.name;
        EXPECT_EQ(last.reason, entering ? "low_light" : "sufficient_light") << c.name;
        EXPECT_EQ(last.allowDownstream, !entering) << c.name;
        EXPECT_EQ(last.enterFrames, 15);
        EXPECT_EQ(last.exitFrames, 15);
    }
}

TEST(BrightnessGateStates, FramesExactlyAtTheThresholdsCount) {
    const struct {
        const char* name;
        int value;
        const char* state;
    } cases[] = {
        {"median at the enter value", 18, "LOW_LIGHT"},
        {"median above the enter value", 19, "NORMAL"},
    };
    for (const auto& c : cases) {
        BrightnessGateConfig config = wholeFrame();
        config.startupFrames = 1;
        config.enterDarkRatio = 1.0;  // the measured ratios, exactly
        config.enterDarkTileRatio = 1.0;
        BrightnessGate gate(config);
        EXPECT_EQ(gate.update(uniform(c.value)).state, c.state) << c.name;
    }
    // Leaving: a median exactly at the exit value is bright.
    BrightnessGateConfig config = wholeFrame();
    config.startupFrames = 1;
    config.exitFrames = 1;
    config.darkPixelLuma = 10;  // so the dark ratios of the exit frame are 0
    config.enterDarkRatio = 0;
    config.enterDarkTileRatio = 0;
    BrightnessGate gate(config);
    ASSERT_EQ(gate.update(uniform(kDark)).state, "LOW_LIGHT");
    EXPECT_EQ(gate.update(uniform(23)).state, "LOW_LIGHT");
    EXPECT_EQ(gate.update(uniform(24)).state, "NORMAL");
}

TEST(BrightnessGateStates, DisabledGateIsAlwaysNormalButStillMeasures) {
    BrightnessGateConfig config;
    config.enabled = false;
    config.darkPixelLuma = 33;
    BrightnessGate gate(config);
    const std::vector<BrightnessStatus> statuses = run(gate, {kDark, kDark, kBright});
    for (std::size_t i = 0; i < statuses.size(); ++i) {
        EXPECT_EQ(statuses[i].state, "NORMAL") << i;
        EXPECT_EQ(statuses[i].reason, "sufficient_light") << i;
        EXPECT_TRUE(statuses[i].allowDownstream) << i;
        EXPECT_EQ(statuses[i].transition, i == 0 ? "INITIALIZING->NORMAL" : "") << i;
        EXPECT_EQ(statuses[i].darkStreak, 0) << i;
        EXPECT_EQ(statuses[i].darkPixelLuma, 33.0) << i;
    }
    EXPECT_EQ(statuses[0].medianLuma, kDark);
    EXPECT_EQ(statuses[0].darkRatio, 1.0);
    EXPECT_EQ(statuses[2].medianLuma, kBright);
}

}  // namespace
