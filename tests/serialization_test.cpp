/*
 * Checks the JSON form of frame results and CAN snapshots. serializeResult and serializeCan are
 * compared as dumped text against literal strings, which pins key order, number formatting and
 * nulls. ordered_json keeps insertion order, which is what makes a byte-for-byte dump comparison
 * possible. deserializeCan is checked for round trips, including the sorted-key form, and for the
 * exact exception it raises on each kind of damaged input.
 */
#include "serialization.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Json = nlohmann::ordered_json;

// Keys of an object in stored order, for checking order without values.
std::vector<std::string> keysOf(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& item : object.items()) keys.push_back(item.key());
    return keys;
}

// Extreme values check full-width output: transmitted is the largest 64-bit unsigned value and
// device_timestamp_us the largest 32-bit one. Channel 1 keeps its defaults.
vys::CanSnapshot snapshot() {
    vys::CanSnapshot can;
    can.source = "live";
    can.status = "OPEN";
    can.received = 1;
    can.transmitted = std::numeric_limits<std::uint64_t>::max();
    can.transmit_errors = 3;
    can.receive_errors = 4;
    vys::CanChannelState& ch0 = can.channels[0];
    ch0.positions = {0, 20, 30, 255};
    ch0.valid = true;
    ch0.received = 5;
    ch0.received_monotonic_ns = 1000;
    ch0.device_timestamp_us = std::numeric_limits<std::uint32_t>::max();
    ch0.age_ms = 12.5;
    ch0.fd = true;
    return can;
}

// Exact dump of snapshot(). Doubles keep a decimal point, as in 12.5 and -1.0. Channel 1's
// defaults appear as positions -1, age -1.0, zero counters and false flags.
const char* const kCanText =
    R"({"source":"live","status":"OPEN","received":1,"transmitted":18446744073709551615,"transmit_errors":3,)"
    R"("receive_errors":4,"channels":[{"positions":[0,20,30,255],"valid":true,"received":5,)"
    R"("received_monotonic_ns":1000,"device_timestamp_us":4294967295,"age_ms":12.5,"fd":true,"extended":false},)"
    R"({"positions":[-1,-1,-1,-1],"valid":false,"received":0,"received_monotonic_ns":0,"device_timestamp_us":0,)"
    R"("age_ms":-1.0,"fd":false,"extended":false}]})";

vys::RegionRisk region(const char* status, std::optional<double> score, const char* level, const char* decision,
                       const char* source, std::int32_t trackId, const char* side) {
    vys::RegionRisk r;
    r.status = status;
    r.riskScore = score;
    r.riskLevel = level;
    r.decision = decision;
    r.source = source;
    r.trackId = trackId;
    r.side = side;
    return r;
}

// A frame with one box, a verdict with three kinds of region and no people.
vys::FrameResult smallResult() {
    vys::FrameResult result;
    result.frameIndex = 12;
    result.trackIds = {4};
    result.boxes = {{1.5, 2.0, 3.25, 4.0}};

    vys::RiskResult& risk = result.risk;
    risk.status = "calculated";
    risk.riskScore = 0.5;
    risk.riskLevel = "watch";
    risk.decision = "WATCH";
    risk.source = "RTMW_HAND_KEYPOINTS";
    risk.trackId = 4;
    risk.side = "left";
    // Door mask fields: status, annotation index, path, format and area. An empty path is written
    // as null.
    risk.doorMask = {"loaded", 12, std::nullopt, "raster", 900};
    risk.warningDistanceRelative = 0.3;
    risk.releaseDistanceRelative = 0.45;
    vys::RegionRisk hand = region("calculated", 0.5, "watch", "WATCH", "RTMW_HAND_KEYPOINTS", 4, "left");
    hand.state = "observed";
    hand.regionAreaPx = 300;
    hand.doorOverlapPx = 0;
    hand.regionOverlapRatio = 0.0;
    hand.minDistancePx = 12.5;
    hand.regionScalePx = 50.0;
    hand.distanceRelative = 0.25;
    // A region without a score is written with risk_score null and with no measurement keys at
    // all.
    vys::RegionRisk unavailable = region("door_mask_missing", std::nullopt, "unavailable", "EVIDENCE_UNAVAILABLE",
                                         "YOLO_BODY_BOX_FALLBACK", 5, "body");
    vys::RegionRisk partial =
        region("calculated", 1.0, "danger", "DANGER_INTERSECTION", "YOLO_BODY_BOX_FALLBACK", 6, "body");
    // Once a region carries measurement keys, unset ones such as regionScalePx and
    // distanceRelative are written as null. The unavailable region sets none and has no such keys.
    partial.regionAreaPx = 40;
    partial.doorOverlapPx = 40;
    partial.regionOverlapRatio = 1.0;
    partial.minDistancePx = 0.0;
    risk.regions = {hand, unavailable, partial};

    result.can = snapshot();

    vys::BrightnessStatus& b = result.brightness;
    b.state = "NORMAL";
    b.reason = "bright";
    b.transition = "INITIALIZING->NORMAL";
    b.allowDownstream = true;
    b.medianLuma = 120.5;
    b.p75Luma = 140.0;
    b.meanLuma = 118.25;
    b.darkRatio = 0.01;
    b.brightStreak = 3;
    b.enterFrames = 2;
    b.exitFrames = 5;

    result.detectorMs = 1.25;
    result.poseMs = 2.5;
    result.fusionRiskMs = 0.125;
    result.captureToResultMs = 10.12351;
    result.capture.driverSequence = 42;
    result.capture.captureMonotonicNs = 1234500000;
    result.capture.driverTimestampNs = 2000000;
    result.calibrationVerified = true;
    return result;
}

TEST(SerializeResult, WritesEveryKeyInOrder) {
    // vision_enabled and risk_valid follow allowDownstream, and image_quality follows the
    // brightness state. dark_pixel_luma prints its default 40.0. Capture times are nanoseconds ×
    // 1e-6: 1234500000 becomes 1234.5 and 2000000 becomes 2.0. The top-level capture_to_result_ms
    // is rounded to three decimals, 10.12351 to 10.124, while the timing copy stays exact.
    const std::string expected =
        R"({"frame_index":12,"track_ids":[4],"boxes":[[1.5,2.0,3.25,4.0]],"skeletons":[],)"
        R"("risk":{"status":"calculated","risk_score":0.5,"risk_level":"watch","decision":"WATCH",)"
        R"("source":"RTMW_HAND_KEYPOINTS","track_id":4,"side":"left","regions":[)"
        R"({"status":"calculated","risk_score":0.5,"risk_level":"watch","decision":"WATCH",)"
        R"("source":"RTMW_HAND_KEYPOINTS","track_id":4,"side":"left","state":"observed","region_area_px":300,)"
        R"("door_overlap_px":0,"region_overlap_ratio":0.0,"min_distance_px":12.5,"region_scale_px":50.0,)"
        R"("distance_relative":0.25},)"
        R"({"status":"door_mask_missing","risk_score":null,"risk_level":"unavailable",)"
        R"("decision":"EVIDENCE_UNAVAILABLE","source":"YOLO_BODY_BOX_FALLBACK","track_id":5,"side":"body"},)"
        R"({"status":"calculated","risk_score":1.0,"risk_level":"danger","decision":"DANGER_INTERSECTION",)"
        R"("source":"YOLO_BODY_BOX_FALLBACK","track_id":6,"side":"body","region_area_px":40,"door_overlap_px":40,)"
        R"("region_overlap_ratio":1.0,"min_distance_px":0.0,"region_scale_px":null,"distance_relative":null}],)"
        R"("door_mask":{"status":"loaded","annotation_index":12,"path":null,"format":"raster","area_px":900},)"
        R"("warning_distance_relative":0.3,"release_distance_relative":0.45},)"
        R"("can":)" +
        std::string(kCanText) +
        R"(,"vision_enabled":true,"image_quality":"NORMAL","risk_valid":true,)"
        R"("brightness":{"state":"NORMAL","reason":"bright","transition":"INITIALIZING->NORMAL",)"
        R"("allow_downstream":true,"median_luma":120.5,"p75_luma":140.0,"mean_luma":118.25,"dark_pixel_luma":40.0,)"
        R"("dark_ratio":0.01,"dark_tile_ratio":0.0,"dark_streak":0,"bright_streak":3,"enter_frames":2,)"
        R"("exit_frames":5},)"
        R"("timing":{"detector_ms":1.25,"pose_ms":2.5,"fusion_risk_ms":0.125,"capture_to_result_ms":10.12351},)"
        R"("capture":{"sequence":42,"capture_monotonic_ms":1234.5,"driver_timestamp_ms":2.0},)"
        R"("capture_to_result_ms":10.124,"calibration_verified":true})";
    EXPECT_EQ(vys::serializeResult(smallResult()).dump(), expected);
}

// In a default result, the optional risk fields source, track_id, side and score come out null.
// The door_mask and distance threshold keys are left out of risk entirely.
TEST(SerializeResult, DefaultResultHasNoDoorMaskAndNullTransition) {
    const Json document = vys::serializeResult(vys::FrameResult{});
    EXPECT_EQ(document["risk"].dump(),
              R"({"status":"","risk_score":null,"risk_level":"","decision":"","source":null,"track_id":null,)"
              R"("side":null,"regions":[]})");
    EXPECT_TRUE(document["brightness"]["transition"].is_null());
    // Reported for a default result even though no brightness state was set.
    EXPECT_EQ(document["image_quality"], "INITIALIZING");
    EXPECT_EQ(document["vision_enabled"], false);
}

// The risk was calculated with a score, yet risk_valid and vision_enabled are still false because
// the gate blocks.
TEST(SerializeResult, ValidityFollowsTheBrightnessGateNotTheScore) {
    vys::FrameResult result = smallResult();  // scored
    result.brightness.allowDownstream = false;
    result.brightness.state = "LOW_LIGHT";
    const Json document = vys::serializeResult(result);
    EXPECT_EQ(document["risk_valid"], false);
    EXPECT_EQ(document["vision_enabled"], false);
    EXPECT_EQ(document["image_quality"], "LOW_LIGHT");
}

TEST(SerializeResult, KnownDoorMaskPathIsWritten) {
    vys::FrameResult result = smallResult();
    result.risk.doorMask.path = "/masks/door.json";
    EXPECT_EQ(vys::serializeResult(result)["risk"]["door_mask"]["path"], "/masks/door.json");
}

TEST(SerializeResult, MillisecondsAreScaledNotRounded) {
    vys::FrameResult result;
    result.capture.captureMonotonicNs = 1234567891;
    result.capture.driverTimestampNs = 5;
    result.captureToResultMs = 2.0625;  // exactly 2062.5 thousandths: ties to even gives 2.062
    const Json document = vys::serializeResult(result);
    // Nanoseconds are converted by multiplying with 1e-6, without rounding.
    EXPECT_EQ(document["capture"]["capture_monotonic_ms"].get<double>(), 1234567891 * 1e-6);
    EXPECT_EQ(document["capture"]["driver_timestamp_ms"].get<double>(), 5 * 1e-6);
    EXPECT_EQ(document["capture_to_result_ms"].get<double>(), 2.062);
    EXPECT_EQ(document["timing"]["capture_to_result_ms"].get<double>(), 2.0625);
}

// Keypoint k gets x + k, so a position in the output reveals its index; index 132 carries x + 132.
vys::KeypointSet keypointSet(double x, double y, double score) {
    vys::KeypointSet set{};
    for (std::size_t k = 0; k < set.size(); ++k) set[k] = {x + static_cast<double>(k), y, score};
    return set;
}

TEST(SerializeResult, SkeletonsCarryRoundedKeypointsThenTheUnroundedSets) {
    vys::FrameResult result;
    vys::PersonResult person;
    person.trackId = 9;
    person.confidence = 0.87654321;
    person.keypoints = keypointSet(1.0625, 0.1875, 0.123456789);  // ties: 1.062 and 0.188 to even
    person.smoothedKeypoints = keypointSet(2.0001234, 3.5, 0.25);
    person.temporalKeypoints = keypointSet(4.0001234, 5.5, 0.75);
    // Aggregate order is hand_state, hand_source, consensus, distance_eligible, alarm_eligible, as
    // the metadata below shows. consensus true is written as limb_state consensus and false as
    // inferred.
    person.sides[0] = {"observed", "isolated", true, true, false};
    person.sides[1] = {"predicted_short", "raw", false, false, true};
    // A default person comes first, so the tested person has person_index 1, its place in persons,
    // written as an unsigned number.
    result.persons = {vys::PersonResult{}, person};

    const Json skeletons = vys::serializeResult(result)["skeletons"];
    ASSERT_EQ(skeletons.size(), 2u);
    const Json& skeleton = skeletons[1];
    EXPECT_EQ(keysOf(skeleton),
              (std::vector<std::string>{"track_id", "person_index", "layout", "keypoints", "metadata", "confidence",
                                        "keypoint_scores", "smoothed_keypoints", "temporal_keypoints"}));
    EXPECT_EQ(skeleton["track_id"], 9);
    EXPECT_TRUE(skeleton["person_index"].is_number_unsigned());
    EXPECT_EQ(skeleton["person_index"], 1u);
    EXPECT_EQ(skeletons[0]["person_index"], 0u);
    EXPECT_EQ(skeleton["layout"], "coco_wholebody_133");
    ASSERT_EQ(skeleton["keypoints"].size(), 133u);
    // keypoints are [x, y] pairs rounded to three decimals with ties to even: 1.0625 becomes 1.062
    // and 0.1875 becomes 0.188. Index 132 has x 1.0625 + 132.
    EXPECT_EQ(skeleton["keypoints"][0].dump(), "[1.062,0.188]");
    EXPECT_EQ(skeleton["keypoints"][132].dump(), "[133.062,0.188]");
    EXPECT_EQ(skeleton["metadata"].dump(),
              R"({"left":{"limb_state":"consensus","hand_source":"isolated","hand_state":"observed",)"
              R"("distance_eligible":true,"alarm_eligible":false},)"
              R"("right":{"limb_state":"inferred","hand_source":"raw","hand_state":"predicted_short",)"
              R"("distance_eligible":false,"alarm_eligible":true}})");
    // confidence and keypoint_scores are written unrounded.
    EXPECT_EQ(skeleton["confidence"].get<double>(), 0.87654321);
    ASSERT_EQ(skeleton["keypoint_scores"].size(), 133u);
    EXPECT_EQ(skeleton["keypoint_scores"][7].get<double>(), 0.123456789);
    ASSERT_EQ(skeleton["smoothed_keypoints"].size(), 133u);
    // Smoothed and temporal sets are [x, y, score] triples at full precision. Temporal index 1 has
    // x 4.0001234 + 1.
    EXPECT_EQ(skeleton["smoothed_keypoints"][0].dump(), "[2.0001234,3.5,0.25]");
    ASSERT_EQ(skeleton["temporal_keypoints"].size(), 133u);
    EXPECT_EQ(skeleton["temporal_keypoints"][1].dump(), "[5.0001234,5.5,0.75]");
}

TEST(SerializeCan, WritesKeysInOrder) { EXPECT_EQ(vys::serializeCan(snapshot()).dump(), kCanText); }

// Compares every field of two snapshots. age_ms is compared exactly, so a round trip must not
// alter doubles.
void expectSameSnapshot(const vys::CanSnapshot& a, const vys::CanSnapshot& b) {
    EXPECT_EQ(a.source, b.source);
    EXPECT_EQ(a.status, b.status);
    EXPECT_EQ(a.received, b.received);
    EXPECT_EQ(a.transmitted, b.transmitted);
    EXPECT_EQ(a.transmit_errors, b.transmit_errors);
    EXPECT_EQ(a.receive_errors, b.receive_errors);
    for (std::size_t i = 0; i < 2; ++i) {
        const vys::CanChannelState& x = a.channels[i];
        const vys::CanChannelState& y = b.channels[i];
        EXPECT_EQ(x.positions, y.positions) << i;
        EXPECT_EQ(x.valid, y.valid) << i;
        EXPECT_EQ(x.fd, y.fd) << i;
        EXPECT_EQ(x.extended, y.extended) << i;
        EXPECT_EQ(x.received, y.received) << i;
        EXPECT_EQ(x.received_monotonic_ns, y.received_monotonic_ns) << i;
        EXPECT_EQ(x.device_timestamp_us, y.device_timestamp_us) << i;
        EXPECT_EQ(x.age_ms, y.age_ms) << i;
    }
}

// Also covers channel 1's extended flag and the largest int64 received_monotonic_ns.
TEST(DeserializeCan, ReadsBackWhatWasWrittenIncludingSortedSessionForm) {
    vys::CanSnapshot original = snapshot();
    original.channels[1].extended = true;
    original.channels[1].received_monotonic_ns = std::numeric_limits<std::int64_t>::max();
    expectSameSnapshot(vys::deserializeCan(vys::serializeCan(original)), original);
    // A session stores the document with sorted keys and reads it back from text.
    const std::string sorted = nlohmann::json(vys::serializeCan(original)).dump();
    expectSameSnapshot(vys::deserializeCan(Json::parse(sorted)), original);
}

// Which exception a damaged document must raise. Runtime means std::runtime_error from
// deserializeCan's own checks. Library means nlohmann's json exception from a failed lookup or
// conversion.
enum class Kind { Runtime, Library };

struct Malformed {
    const char* name;
    std::function<void(Json&)> damage;
    Kind kind;
    const char* message;
};

class DeserializeCanRejects : public ::testing::TestWithParam<Malformed> {};

// The catching branch must match the case's kind, and the message must match exactly. Any other
// exception escapes and fails the test.
TEST_P(DeserializeCanRejects, WithItsMessage) {
    Json object = Json::parse(kCanText);
    GetParam().damage(object);
    try {
        vys::deserializeCan(object);
        FAIL() << "accepted";
    } catch (const nlohmann::json::exception& e) {
        EXPECT_EQ(GetParam().kind, Kind::Library);
        EXPECT_STREQ(e.what(), GetParam().message);
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(GetParam().kind, Kind::Runtime);
        EXPECT_STREQ(e.what(), GetParam().message);
    }
}

// Shorthand for channel i of the document.
Json& ch(Json& object, int i) { return object["channels"][i]; }

// Each case damages one field of kCanText. There must be exactly two channels, each with four
// positions. Each position must be in -1..255, including values that would wrap to -1 or 1 when
// cut to 32 bits. Counters must be non-negative and device_timestamp_us must fit in 32 bits.
// Missing keys, wrong types and a non-object document surface as nlohmann's own messages.
INSTANTIATE_TEST_SUITE_P(
    Table, DeserializeCanRejects,
    ::testing::Values(Malformed{"ThreeChannels", [](Json& o) { o["channels"].push_back(o["channels"][0]); },
                                Kind::Runtime, "Invalid recorded CAN channels"},
                      Malformed{"OneChannel", [](Json& o) { o["channels"].erase(1); }, Kind::Runtime,
                                "Invalid recorded CAN channels"},
                      Malformed{"ChannelsObject", [](Json& o) { o["channels"] = Json::object(); }, Kind::Runtime,
                                "Invalid recorded CAN channels"},
                      Malformed{"FivePositions", [](Json& o) { ch(o, 1)["positions"].push_back(1); }, Kind::Runtime,
                                "Invalid recorded CAN positions"},
                      Malformed{"ThreePositions", [](Json& o) { ch(o, 0)["positions"].erase(3); }, Kind::Runtime,
                                "Invalid recorded CAN positions"},
                      Malformed{"Position256", [](Json& o) { ch(o, 0)["positions"][2] = 256; }, Kind::Runtime,
                                "Recorded CAN position out of range"},
                      Malformed{"PositionMinus2", [](Json& o) { ch(o, 1)["positions"][0] = -2; }, Kind::Runtime,
                                "Recorded CAN position out of range"},
                      Malformed{"PositionWrappingToMinus1", [](Json& o) { ch(o, 0)["positions"][0] = 4294967295u; },
                                Kind::Runtime, "Recorded CAN position out of range"},
                      Malformed{"NegativePositionWrappingTo1",
                                [](Json& o) { ch(o, 0)["positions"][0] = std::int64_t{-4294967295}; }, Kind::Runtime,
                                "Recorded CAN position out of range"},
                      Malformed{"PositionFraction", [](Json& o) { ch(o, 0)["positions"][0] = 1.5; }, Kind::Library,
                                "[json.exception.type_error.302] type must be integer, but is number"},
                      Malformed{"NegativeCounter", [](Json& o) { o["received"] = -1; }, Kind::Runtime,
                                "Recorded CAN value out of range: received"},
                      Malformed{"TimestampOver32Bits", [](Json& o) { ch(o, 0)["device_timestamp_us"] = 4294967296u; },
                                Kind::Runtime, "Recorded CAN value out of range: device_timestamp_us"},
                      Malformed{"CounterText", [](Json& o) { o["transmitted"] = "2"; }, Kind::Library,
                                "[json.exception.type_error.302] type must be integer, but is string"},
                      Malformed{"NoStatus", [](Json& o) { o.erase("status"); }, Kind::Library,
                                "[json.exception.out_of_range.403] key 'status' not found"},
                      Malformed{"NoReceiveErrors", [](Json& o) { o.erase("receive_errors"); }, Kind::Library,
                                "[json.exception.out_of_range.403] key 'receive_errors' not found"},
                      Malformed{"NoChannelExtended", [](Json& o) { ch(o, 1).erase("extended"); }, Kind::Library,
                                "[json.exception.out_of_range.403] key 'extended' not found"},
                      Malformed{"NoAge", [](Json& o) { ch(o, 0).erase("age_ms"); }, Kind::Library,
                                "[json.exception.out_of_range.403] key 'age_ms' not found"},
                      Malformed{"ValidNumber", [](Json& o) { ch(o, 0)["valid"] = 1; }, Kind::Library,
                                "[json.exception.type_error.302] type must be boolean, but is number"},
                      Malformed{"SourceNumber", [](Json& o) { o["source"] = 3; }, Kind::Library,
                                "[json.exception.type_error.302] type must be string, but is number"},
                      Malformed{"AgeNull", [](Json& o) { ch(o, 1)["age_ms"] = nullptr; }, Kind::Library,
                                "[json.exception.type_error.302] type must be number, but is null"},
                      Malformed{"NotObject", [](Json& o) { o = Json::array(); }, Kind::Library,
                                "[json.exception.type_error.304] cannot use at() with array"}),
    [](const auto& info) { return std::string(info.param.name); });

// The range ends -1 and 255 pass. Counters given as signed or unsigned JSON integers are both
// accepted when non-negative.
TEST(DeserializeCan, AcceptsTheEndsOfTheRangesAndSignedIntegers) {
    Json object = Json::parse(kCanText);
    ch(object, 1)["positions"] = {-1, 255, 0, 128};
    object["received"] = std::int64_t{7};  // built in memory rather than parsed: a signed integer
    // An unsigned value is also accepted for the signed received_monotonic_ns field.
    ch(object, 0)["received_monotonic_ns"] = std::uint64_t{9};
    const vys::CanSnapshot can = vys::deserializeCan(object);
    EXPECT_EQ(can.channels[1].positions, (std::array<std::int32_t, 4>{-1, 255, 0, 128}));
    EXPECT_EQ(can.received, 7u);
    EXPECT_EQ(can.channels[0].received_monotonic_ns, 9);
}

}  // namespace
