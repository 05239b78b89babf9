/*
 * Checks how makeFrameResult turns a frame record (built by makeRecord from poses) and a door-risk
 * verdict JSON into a FrameResult, and how attachPoses later adds people and hands from a fusion
 * result. makeFrameResult fills the frame index, track ids, boxes, capture metadata and the risk
 * section, and leaves persons and hands empty. Malformed records and verdicts must fail with the
 * JSON library's own exception and text, not a wrapped one. optionalField is checked on its own,
 * because it decides which verdict keys may be absent or null.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "camera_pipeline.hpp"
#include "pose_record.hpp"

namespace {

using Json = nlohmann::ordered_json;
using vys::FrameResult;
using vys::makeFrameResult;

// Builds one pose whose numbers all come from `base`: the box is {base, base+1, base+50, base+120}
// with confidence 0.7 and id as track id, so pose(5, 200) gives the box {200, 201, 250, 320}
// checked below. Keypoint k is (base+k+0.1, base+2k+0.3, 0.9), so every coordinate shows which
// pose, and which fusion list, it came from.
trelvo::PersonPose pose(int id, float base) {
    trelvo::PersonPose p;
    p.box = {base, base + 1, base + 50, base + 120, 0.7f, id};
    for (int k = 0; k < trelvo::kKeypointCount; ++k) {
        // Keypoints are stored flat as x, y, score triples, so keypoint k starts at k*3.
        p.keypoints[k * 3] = base + k + 0.1f;
        p.keypoints[k * 3 + 1] = base + 2 * k + 0.3f;
        p.keypoints[k * 3 + 2] = 0.9f;
    }
    return p;
}

// The verdict shape of the door risk evaluation: one scored hand region and one
// region in the unavailable form.
Json scoredVerdict() {
    // The first region has every numeric field. The second has only the fields of the unavailable
    // form, so the test below can show that absent region fields read back as empty optionals.
    return Json::parse(R"({
      "status": "calculated", "risk_score": 0.5, "risk_level": "watch", "decision": "WATCH",
      "source": "RTMW_HAND_KEYPOINTS", "track_id": 4, "side": "left",
      "door_mask": {"status": "loaded", "annotation_index": 17, "path": "/masks/door.json",
                    "format": "xanylabeling", "area_px": 5000},
      "warning_distance_relative": 0.3, "release_distance_relative": 0.45,
      "regions": [
        {"status": "calculated", "risk_score": 0.5, "risk_level": "watch", "decision": "WATCH",
         "source": "RTMW_HAND_KEYPOINTS", "track_id": 4, "side": "left", "state": "observed",
         "region_area_px": 300, "door_overlap_px": 0, "region_overlap_ratio": 0.0,
         "min_distance_px": 12.5, "region_scale_px": 50.0, "distance_relative": 0.25},
        {"status": "door_mask_missing", "risk_score": null, "risk_level": "unavailable",
         "decision": "EVIDENCE_UNAVAILABLE", "source": "YOLO_BODY_BOX_FALLBACK", "track_id": 5, "side": "body"}
      ]})");
}

// The verdict the inference loop substitutes while the brightness gate withholds a frame.
Json gateVerdict(std::int32_t frameIndex) {
    // Mirrors the gate verdict field by field: risk_score, track_id, side and the mask path are
    // JSON null rather than absent, and regions is an empty array because the regions field must
    // be an array.
    Json verdict;
    verdict["status"] = "LOW_LIGHT";
    verdict["risk_score"] = nullptr;
    verdict["risk_level"] = "unavailable";
    verdict["decision"] = "BRIGHTNESS_GATE";
    verdict["source"] = "brightness_gate";
    verdict["track_id"] = nullptr;
    verdict["side"] = nullptr;
    // annotation_index carries the frame index here, and the gated test checks that it comes
    // through unchanged (8 in, 8 out).
    verdict["door_mask"] = {{"status", "not_evaluated"},
                            {"annotation_index", frameIndex},
                            {"path", nullptr},
                            {"format", "none"},
                            {"area_px", 0}};
    verdict["warning_distance_relative"] = 0.3;
    verdict["release_distance_relative"] = 0.45;
    verdict["regions"] = Json::array();
    return verdict;
}

// Passes the same pose list for both pose arguments, with an empty fusion result and both flags
// false. The resulting record has frame_index, boxes and track_ids, which the malformed cases
// below remove one at a time.
Json recordOf(std::int32_t frameIndex, const std::vector<trelvo::PersonPose>& poses) {
    return vys::makeRecord(frameIndex, poses, poses, trelvo::PoseFrameResult{}, false, false);
}

TEST(MakeFrameResult, FillsRecordFieldsCaptureAndVerdict) {
    vys::CaptureMetadata capture;
    capture.frameIndex = 17;
    capture.driverSequence = 99;
    capture.captureMonotonicNs = 123456789;
    const FrameResult result =
        makeFrameResult(recordOf(17, {pose(4, 10.0f), pose(5, 200.0f)}), scoredVerdict(), capture);

    EXPECT_EQ(result.frameIndex, 17);
    // Track ids follow the order of the poses given, so 4 before 5, not sorted.
    EXPECT_EQ(result.trackIds, (std::vector<std::int32_t>{4, 5}));
    ASSERT_EQ(result.boxes.size(), 2u);
    // The second box is pose(5, 200) widened from float to double: 200, 201, 250 and 320 are exact
    // in both types, so plain equality works.
    EXPECT_EQ(result.boxes[1], (std::array<double, 4>{200.0, 201.0, 250.0, 320.0}));
    EXPECT_EQ(result.capture.driverSequence, 99u);
    EXPECT_EQ(result.capture.captureMonotonicNs, 123456789u);
    EXPECT_TRUE(result.persons.empty());  // attached later from the fusion result
    EXPECT_TRUE(result.hands.empty());

    const vys::RiskResult& risk = result.risk;
    EXPECT_EQ(risk.status, "calculated");
    // 0.5 is exact in binary, so comparing the double with == is sound here.
    EXPECT_EQ(risk.riskScore, 0.5);
    EXPECT_EQ(risk.riskLevel, "watch");
    EXPECT_EQ(risk.decision, "WATCH");
    EXPECT_EQ(risk.source, "RTMW_HAND_KEYPOINTS");
    EXPECT_EQ(risk.trackId, 4);
    EXPECT_EQ(risk.side, "left");
    EXPECT_EQ(risk.doorMask.status, "loaded");
    EXPECT_EQ(risk.doorMask.annotationIndex, 17);
    EXPECT_EQ(risk.doorMask.path, "/masks/door.json");
    EXPECT_EQ(risk.doorMask.format, "xanylabeling");
    EXPECT_EQ(risk.doorMask.areaPx, 5000);
    EXPECT_EQ(risk.warningDistanceRelative, 0.3);
    EXPECT_EQ(risk.releaseDistanceRelative, 0.45);

    // The unavailable region is kept as an entry of its own rather than skipped, so region
    // positions match the verdict's array.
    ASSERT_EQ(risk.regions.size(), 2u);
    const vys::RegionRisk& hand = risk.regions[0];
    EXPECT_EQ(hand.status, "calculated");
    EXPECT_EQ(hand.riskScore, 0.5);
    EXPECT_EQ(hand.riskLevel, "watch");
    EXPECT_EQ(hand.decision, "WATCH");
    EXPECT_EQ(hand.trackId, 4);
    EXPECT_EQ(hand.state, "observed");
    EXPECT_EQ(hand.regionAreaPx, 300);
    EXPECT_EQ(hand.doorOverlapPx, 0);
    EXPECT_EQ(hand.regionOverlapRatio, 0.0);
    EXPECT_EQ(hand.minDistancePx, 12.5);
    EXPECT_EQ(hand.regionScalePx, 50.0);
    EXPECT_EQ(hand.distanceRelative, 0.25);
    const vys::RegionRisk& body = risk.regions[1];
    EXPECT_EQ(body.status, "door_mask_missing");
    // risk_score is null in the second region, and it reads as an empty optional rather than zero.
    EXPECT_FALSE(body.riskScore);
    EXPECT_EQ(body.riskLevel, "unavailable");
    EXPECT_EQ(body.decision, "EVIDENCE_UNAVAILABLE");
    EXPECT_EQ(body.trackId, 5);
    EXPECT_EQ(body.source, "YOLO_BODY_BOX_FALLBACK");
    EXPECT_EQ(body.side, "body");
    // state, region_area_px and distance_relative are absent from the second region; an absent key
    // gives the same empty optional as a null one.
    EXPECT_FALSE(body.state);
    EXPECT_FALSE(body.regionAreaPx);
    EXPECT_FALSE(body.distanceRelative);
}

TEST(MakeFrameResult, GatedFrameHasTheUnavailableVerdictAndNothingElse) {
    const FrameResult result = makeFrameResult(recordOf(8, {}), gateVerdict(8), vys::CaptureMetadata{});
    EXPECT_EQ(result.frameIndex, 8);
    EXPECT_TRUE(result.trackIds.empty());
    EXPECT_TRUE(result.boxes.empty());
    EXPECT_TRUE(result.persons.empty());
    EXPECT_TRUE(result.hands.empty());
    // The test expects both stage durations to stay at their zero defaults, because nothing sets
    // them when the result is made.
    EXPECT_EQ(result.poseMs, 0.0);
    EXPECT_EQ(result.fusionRiskMs, 0.0);
    EXPECT_EQ(result.risk.status, "LOW_LIGHT");
    EXPECT_EQ(result.risk.riskLevel, "unavailable");
    EXPECT_EQ(result.risk.decision, "BRIGHTNESS_GATE");
    EXPECT_EQ(result.risk.source, "brightness_gate");
    EXPECT_FALSE(result.risk.riskScore);
    EXPECT_FALSE(result.risk.trackId);
    EXPECT_FALSE(result.risk.side);
    EXPECT_FALSE(result.risk.doorMask.path);
    EXPECT_EQ(result.risk.doorMask.status, "not_evaluated");
    // The annotation index comes straight from the verdict, so a gated frame reports its own frame
    // number (8) here.
    EXPECT_EQ(result.risk.doorMask.annotationIndex, 8);
    EXPECT_EQ(result.risk.doorMask.format, "none");
    EXPECT_TRUE(result.risk.regions.empty());
}

// Only the optional keys may go missing. Required ones such as door_mask, area_px or
// release_distance_relative throw instead (see the table below).
TEST(MakeFrameResult, OptionalVerdictKeysMayBeMissingAsWellAsNull) {
    Json verdict = gateVerdict(1);
    // Removes four optional keys from a gate verdict that otherwise stays complete, so only their
    // handling is under test.
    for (const char* key : {"risk_score", "source", "track_id", "side"}) verdict.erase(key);
    verdict["door_mask"].erase("path");
    const FrameResult result = makeFrameResult(recordOf(1, {}), verdict, {});
    EXPECT_FALSE(result.risk.riskScore);
    EXPECT_FALSE(result.risk.source);
    EXPECT_FALSE(result.risk.trackId);
    EXPECT_FALSE(result.risk.side);
    EXPECT_FALSE(result.risk.doorMask.path);
}

// One rejection case. `name` becomes the test's suffix, `damage` spoils the record or the verdict
// in place, and `message` is the exact what() text expected.
struct Malformed {
    const char* name;
    std::function<void(Json& record, Json& verdict)> damage;
    const char* message;
};

class MakeFrameResultRejects : public ::testing::TestWithParam<Malformed> {};

// Only nlohmann::json::exception is caught, so if makeFrameResult wrapped the error in another
// exception type, the test would stop with an uncaught error instead of passing.
TEST_P(MakeFrameResultRejects, WithTheJsonLibrarysError) {
    Json record = recordOf(3, {pose(1, 10.0f)});
    Json verdict = scoredVerdict();
    GetParam().damage(record, verdict);
    try {
        makeFrameResult(record, verdict, {});
        FAIL() << "accepted";
    } catch (const nlohmann::json::exception& e) {
        EXPECT_STREQ(e.what(), GetParam().message);
    }
}

// Three kinds of failure: at() on a record that is not an object (type_error.304), missing
// required keys (out_of_range.403) and wrong value types (type_error.302). NullLevel shows that
// risk_level is required, so null is refused instead of read as empty. RegionWithoutSide shows
// that side is required even in the unavailable region form, unlike state. The lambda at the end
// names each instance after `name`, which must therefore be a valid test-name identifier.
INSTANTIATE_TEST_SUITE_P(
    Table, MakeFrameResultRejects,
    ::testing::Values(Malformed{"RecordNotObject", [](Json& r, Json&) { r = Json::array(); },
                                "[json.exception.type_error.304] cannot use at() with array"},
                      Malformed{"NoBoxes", [](Json& r, Json&) { r.erase("boxes"); },
                                "[json.exception.out_of_range.403] key 'boxes' not found"},
                      Malformed{"NoTrackIds", [](Json& r, Json&) { r.erase("track_ids"); },
                                "[json.exception.out_of_range.403] key 'track_ids' not found"},
                      Malformed{"NoFrameIndex", [](Json& r, Json&) { r.erase("frame_index"); },
                                "[json.exception.out_of_range.403] key 'frame_index' not found"},
                      Malformed{"ShortBox",
                                [](Json& r, Json&) {
                                    // A box needs four numbers. With only three, reading index 3
                                    // fails as out_of_range.401 ("array index 3").
                                    r["boxes"][0] = {1.0, 2.0, 3.0};
                                },
                                "[json.exception.out_of_range.401] array index 3 is out of range"},
                      Malformed{"RegionWithoutSide", [](Json&, Json& v) { v["regions"][1].erase("side"); },
                                "[json.exception.out_of_range.403] key 'side' not found"},
                      Malformed{"NoDoorMask", [](Json&, Json& v) { v.erase("door_mask"); },
                                "[json.exception.out_of_range.403] key 'door_mask' not found"},
                      Malformed{"NoDoorMaskArea", [](Json&, Json& v) { v["door_mask"].erase("area_px"); },
                                "[json.exception.out_of_range.403] key 'area_px' not found"},
                      Malformed{"NoThreshold", [](Json&, Json& v) { v.erase("release_distance_relative"); },
                                "[json.exception.out_of_range.403] key 'release_distance_relative' not found"},
                      Malformed{"TrackIdText", [](Json&, Json& v) { v["track_id"] = "4"; },
                                "[json.exception.type_error.302] type must be number, but is string"},
                      Malformed{"RegionStateNumber", [](Json&, Json& v) { v["regions"][0]["state"] = 1; },
                                "[json.exception.type_error.302] type must be string, but is number"},
                      Malformed{"RegionsObject",
                                [](Json&, Json& v) {
                                    // A braced list of one key/value pair becomes a JSON object,
                                    // not an array, so regions has the wrong type and fails with
                                    // type_error.302.
                                    v["regions"] = {{"status", "calculated"}};
                                },
                                "[json.exception.type_error.302] type must be array, but is object"},
                      Malformed{"NullLevel", [](Json&, Json& v) { v["risk_level"] = nullptr; },
                                "[json.exception.type_error.302] type must be string, but is null"}),
    [](const auto& info) { return std::string(info.param.name); });

// optionalField returns empty for a missing key or JSON null, and otherwise does a typed get. A
// value of the wrong type throws type_error rather than reading as empty.
TEST(OptionalField, MissingOrNullIsEmptyOtherwiseTypedAccess) {
    const Json object = {{"text", "a"}, {"count", 7}, {"ratio", 0.25}, {"none", nullptr}};
    EXPECT_EQ(vys::optionalField<std::string>(object, "text"), "a");
    EXPECT_EQ(vys::optionalField<std::int32_t>(object, "count"), 7);
    EXPECT_EQ(vys::optionalField<double>(object, "ratio"), 0.25);
    // An integer value is accepted for a double and widened: 7 becomes 7.0.
    EXPECT_EQ(vys::optionalField<double>(object, "count"), 7.0);
    EXPECT_FALSE(vys::optionalField<std::string>(object, "none"));
    EXPECT_FALSE(vys::optionalField<std::int32_t>(object, "absent"));
    // A number asked for as a string, and text asked for as a double, both throw. Only absence and
    // null give an empty optional.
    EXPECT_THROW(vys::optionalField<std::string>(object, "count"), nlohmann::json::type_error);
    EXPECT_THROW(vys::optionalField<double>(object, "text"), nlohmann::json::type_error);
}

// Two fused people whose three keypoint sets and two sides differ, and two hands.
trelvo::PoseFrameResult twoPeople() {
    // The three pose lists use bases one apart (10/11/12 and 300/301/302), so each keypoint set in
    // the result shows which list it came from. Person 0's sides are (left, right) and person 1's
    // are (right, left), and the two metas differ in every flag and string, so a swapped side or
    // person would be caught.
    trelvo::PoseFrameResult fusion;
    fusion.temporalSelected = {pose(7, 10.0f), pose(3, 300.0f)};
    fusion.temporal = {pose(7, 11.0f), pose(3, 301.0f)};
    fusion.v2 = {pose(7, 12.0f), pose(3, 302.0f)};
    trelvo::FusionMeta left{true, true, true, false, 0.8, "isolated", "observed"};
    trelvo::FusionMeta right{false, false, false, true, 0.1, "raw", "predicted_short"};
    fusion.meta = {{left, right}, {right, left}};
    trelvo::GlobalHand a;
    a.person_id = 2;
    a.trackId = 3;
    a.side = true;
    // Hand keypoint values are 0.1*k for flat index k, so keypoint 20 has the triple at k = 60, 61
    // and 62.
    for (int k = 0; k < trelvo::kHandKeypointCount * 3; ++k) a.keypoints[k] = 0.1f * k;
    // b copies a's keypoints and differs only in person_id, trackId and side, so the test can tell
    // the two hands apart by those fields.
    trelvo::GlobalHand b = a;
    b.person_id = 1;
    b.trackId = 7;
    b.side = false;
    fusion.globalHands = {a, b};
    return fusion;
}

TEST(AttachPoses, OnePersonPerFusedPoseInTrackOrder) {
    const trelvo::PoseFrameResult fusion = twoPeople();
    // The record is built from temporalSelected, so result.trackIds (7, 3) line up with the people
    // attachPoses adds.
    FrameResult result = makeFrameResult(recordOf(2, fusion.temporalSelected), scoredVerdict(), {});
    vys::detail::attachPoses(result, fusion);

    ASSERT_EQ(result.persons.size(), 2u);
    // One person per fused pose, in the record's track order.
    for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(result.persons[i].trackId, result.trackIds[i]);
    const vys::PersonResult& second = result.persons[1];
    EXPECT_EQ(second.trackId, 3);
    // The box confidence is 0.7f widened to double, which is not the double 0.7, so the expected
    // value is widened the same way.
    EXPECT_EQ(second.confidence, static_cast<double>(0.7f));
    EXPECT_EQ(second.x1, 300.0);
    EXPECT_EQ(second.y1, 301.0);
    EXPECT_EQ(second.x2, 350.0);
    EXPECT_EQ(second.y2, 420.0);
    // Widened from float, never rounded; each set from its own fusion list.
    EXPECT_EQ(second.keypoints[5][0], static_cast<double>(300.0f + 5 + 0.1f));
    // smoothedKeypoints come from fusion.temporal (base 301), and temporalKeypoints from fusion.v2
    // (base 302).
    EXPECT_EQ(second.smoothedKeypoints[5][0], static_cast<double>(301.0f + 5 + 0.1f));
    EXPECT_EQ(second.temporalKeypoints[5][0], static_cast<double>(302.0f + 5 + 0.1f));
    // Keypoint 132 has y = 302 + 2*132 + 0.3 = 302 + 264 + 0.3, so the temporal set reaches at
    // least 133 keypoints.
    EXPECT_EQ(second.temporalKeypoints[132][1], static_cast<double>(302.0f + 264 + 0.3f));
    EXPECT_EQ(second.temporalKeypoints[132][2], static_cast<double>(0.9f));

    // Person 0's sides come from meta[0], which is {left, right}.
    const vys::PersonSide& left = result.persons[0].sides[0];
    EXPECT_EQ(left.hand_state, "observed");
    EXPECT_EQ(left.hand_source, "isolated");
    EXPECT_TRUE(left.consensus);
    EXPECT_TRUE(left.distance_eligible);
    EXPECT_FALSE(left.alarm_eligible);
    const vys::PersonSide& right = result.persons[0].sides[1];
    EXPECT_EQ(right.hand_state, "predicted_short");
    EXPECT_EQ(right.hand_source, "raw");
    EXPECT_FALSE(right.consensus);
    EXPECT_FALSE(right.distance_eligible);
    EXPECT_TRUE(right.alarm_eligible);
    // Person 1's meta is {right, left}, so its first side carries the state of `right`.
    EXPECT_EQ(result.persons[1].sides[0].hand_state, "predicted_short");

    ASSERT_EQ(result.hands.size(), 2u);
    EXPECT_EQ(result.hands[0].person_id, 2);
    EXPECT_EQ(result.hands[0].trackId, 3);
    // A true side flag becomes "left".
    EXPECT_EQ(result.hands[0].side, "left");
    EXPECT_EQ(result.hands[1].person_id, 1);
    EXPECT_EQ(result.hands[1].trackId, 7);
    EXPECT_EQ(result.hands[1].side, "right");  // side flag false
    EXPECT_EQ(result.hands[0].keypoints[20][0], static_cast<double>(0.1f * 60));
    EXPECT_EQ(result.hands[0].keypoints[20][1], static_cast<double>(0.1f * 61));
    EXPECT_EQ(result.hands[0].keypoints[20][2], static_cast<double>(0.1f * 62));
}

// Dropping the last v2 entry leaves person 1 with no temporal keypoint set. attachPoses throws
// std::out_of_range for this, even on a default-constructed result.
TEST(AttachPoses, FusionListsShorterThanTheSelectionAreRefused) {
    trelvo::PoseFrameResult fusion = twoPeople();
    fusion.v2.pop_back();
    FrameResult result;
    EXPECT_THROW(vys::detail::attachPoses(result, fusion), std::out_of_range);
}

}  // namespace
