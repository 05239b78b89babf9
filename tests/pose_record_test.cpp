/*
 * Tests the JSON frame records that vys::makeRecord and its helpers build. They check which key
 * groups appear for the raw and temporal flags, and how boxes, keypoints and scores are rounded.
 * They also check how fusion metadata, limb states and global hands are written out, and that
 * DoorRisk::evaluate appends body_fallbacks. Json is ordered_json, so key order is part of every
 * expected output. The builders pose() and hand() make fixed inputs whose digits run past each
 * rounding precision, so a wrong number of decimals shows up as a mismatch.
 */
#include "pose_record.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "door_risk.hpp"
#include "temp_dir.hpp"

namespace {

using Json = nlohmann::ordered_json;
using trelvo::PersonPose;

// Returns the keys in insertion order; because Json is ordered_json, comparing this vector checks
// both the key set and its order.
std::vector<std::string> keysOf(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& item : object.items()) keys.push_back(item.key());
    return keys;
}

// Keypoints are x, y, score triples at k*3. The offset shifts each x, so people and streams can be
// told apart: offset 1000 gives box x1 1010.12345, and keypoint 3 of offset 0 has x 3.1234567 and
// y 6.0000004.
PersonPose pose(int id, float offset) {
    PersonPose p;
    // Box fields run x1, y1, x2, y2, score, id. At three decimals x2 and y2 become 110.0 and
    // 221.0, and at four the score becomes 0.8765, as the rounding test expects.
    p.box = {10.12345f + offset, 20.5f, 110.0004f, 220.9996f, 0.876549f, id};
    for (int k = 0; k < trelvo::kKeypointCount; ++k) {
        p.keypoints[k * 3] = offset + k + 0.1234567f;
        p.keypoints[k * 3 + 1] = offset + 2 * k + 0.0000004f;
        p.keypoints[k * 3 + 2] = 0.123456789f;
    }
    return p;
}

// The keypoint x values are 100..120 and the y values are 50 + k/3, so the mean centre is (110, 50
// + 10/3), written as [110.0, 53.333].
trelvo::GlobalHand hand() {
    trelvo::GlobalHand h;
    h.person_id = 2;
    h.trackId = 9;
    // A true side is written as "left", so alias {3, true} comes out as left and {1, false} as
    // right.
    h.side = true;
    h.source = "isolated";
    h.state = "consensus";
    h.distance_eligible = true;
    h.alarm_eligible = false;
    h.score = 0.912345f;
    h.span_px = 40.12345f;
    for (int k = 0; k < trelvo::kHandKeypointCount; ++k) {
        h.keypoints[k * 3] = 100.0f + k;            // mean 110
        h.keypoints[k * 3 + 1] = 50.0f + k / 3.0f;  // mean 50 + 10/3
        h.keypoints[k * 3 + 2] = k < 5 ? 0.0f : 0.5f;  // low scores still count towards the centre
    }
    h.aliases = {{1, false}, {3, true}};
    return h;
}

// The expected key order is these groups in this order, followed by global_hands.
const std::vector<std::string> kAlwaysKeys{"frame_index", "track_ids", "boxes", "det_confidences"};
const std::vector<std::string> kRawKeys{"raw_keypoints", "raw_scores", "isolated_keypoints", "isolated_scores",
                                        "inference_boxes"};
const std::vector<std::string> kTemporalKeys{"temporal_selected_keypoints", "temporal_keypoints", "v2_keypoints",
                                             "temporal_metadata", "v2_metadata"};

// The raw flag brings in both the raw and the temporal groups, while the temporal flag alone
// brings in only the temporal group. For an empty frame every key except frame_index is an empty
// array.
TEST(PoseRecord, KeySetsDependOnRecording) {
    const struct {
        const char* name;
        bool raw, temporal;
        std::vector<std::vector<std::string>> groups;
    } cases[] = {
        {"live", false, false, {kAlwaysKeys}},
        {"recording", true, false, {kAlwaysKeys, kRawKeys, kTemporalKeys}},
        {"temporal only", false, true, {kAlwaysKeys, kTemporalKeys}},
        {"both", true, true, {kAlwaysKeys, kRawKeys, kTemporalKeys}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> expected;
        for (const auto& group : c.groups) expected.insert(expected.end(), group.begin(), group.end());
        // global_hands is present in every case and always comes last.
        expected.push_back("global_hands");
        const Json record = vys::makeRecord(12, {}, {}, trelvo::PoseFrameResult{}, c.raw, c.temporal);
        EXPECT_EQ(keysOf(record), expected) << c.name;
        EXPECT_EQ(record["frame_index"], 12) << c.name;
        for (const std::string& key : expected) {
            if (key == "frame_index") continue;
            EXPECT_EQ(record[key], Json::array()) << c.name << " " << key;
        }
    }
}

// A 4x4 mask with a single set pixel is enough to build DoorRisk. On an empty record, evaluate
// appends body_fallbacks after global_hands as an empty array.
TEST(PoseRecord, DoorRiskAddsEmptyBodyFallbacksToAnEmptyFrame) {
    testing_support::TempDir dir;
    const auto maskPath = dir.path() / "door.png";
    cv::Mat mask = cv::Mat::zeros(4, 4, CV_8UC1);
    mask.at<std::uint8_t>(0, 0) = 255;
    ASSERT_TRUE(cv::imwrite(maskPath.string(), mask));
    vys::DoorOptions options;
    options.mask = maskPath;
    vys::DoorRisk risk(options, 4, 4);
    Json record = vys::makeRecord(0, {}, {}, trelvo::PoseFrameResult{}, false, false);
    risk.evaluate(0, record);
    EXPECT_EQ(keysOf(record), (std::vector<std::string>{"frame_index", "track_ids", "boxes", "det_confidences",
                                                        "global_hands", "body_fallbacks"}));
    EXPECT_EQ(record["body_fallbacks"], Json::array());
}

// Each key has its own precision: boxes keep 3 decimals, confidences 4 and keypoints 9. Inference
// boxes and scores keep the float value widened to double.
TEST(PoseRecord, DetectionsAreRoundedPerKey) {
    const std::vector<PersonPose> raw{pose(4, 0), pose(7, 1000)};
    std::vector<PersonPose> isolated{pose(4, 500), pose(7, 1500)};
    // Index 132 is the last of 133 keypoints. Changing only the isolated copy shows that
    // isolated_scores reads the isolated poses, not the raw ones.
    isolated[1].keypoints[132 * 3 + 2] = 0.25f;
    const Json record = vys::makeRecord(3, raw, isolated, trelvo::PoseFrameResult{}, true, false);
    EXPECT_EQ(record["track_ids"], Json::array({4, 7}));
    const struct {
        const char* name;
        Json actual;
        double expected;
    } values[] = {
        {"box x1", record["boxes"][0][0], vys::rounded(10.12345f, 3)},
        {"box x2", record["boxes"][0][2], 110.0},
        {"box y2", record["boxes"][0][3], 221.0},
        {"confidence", record["det_confidences"][1], 0.8765},
        {"inference box x1", record["inference_boxes"][0][0], static_cast<double>(10.12345f)},
        {"inference box y2", record["inference_boxes"][1][3], static_cast<double>(220.9996f)},
        {"raw keypoint", record["raw_keypoints"][0][1][0], vys::rounded(raw[0].keypoints[3], 9)},
        {"raw score", record["raw_scores"][1][132], static_cast<double>(0.123456789f)},
        {"isolated keypoint", record["isolated_keypoints"][1][2][1], vys::rounded(isolated[1].keypoints[7], 9)},
        {"isolated score", record["isolated_scores"][1][132], 0.25},
    };
    for (const auto& v : values) EXPECT_EQ(v.actual.get<double>(), v.expected) << v.name;
    // 10.12345f rounded to three places equals the double 10.123 exactly, while the unrounded
    // inference box does not.
    EXPECT_EQ(record["boxes"][0][0].get<double>(), 10.123);
    EXPECT_NE(record["inference_boxes"][0][0].get<double>(), 10.123);
    ASSERT_EQ(record["raw_keypoints"].size(), 2u);
    EXPECT_EQ(record["raw_keypoints"][0].size(), 133u);
    EXPECT_EQ(record["raw_scores"][0].size(), 133u);
}

// xy rounds to the digits passed in, so 3.1234567 becomes 3.12 and 6.0000004 becomes 6.0. A NaN
// coordinate stays NaN and dumps as null.
TEST(PoseRecord, XyRoundsAndScoresKeepValues) {
    PersonPose p = pose(1, 0);
    p.keypoints[5 * 3] = std::numeric_limits<float>::quiet_NaN();
    const Json points = vys::xy({p}, 2);
    EXPECT_EQ(points[0][3], Json::array({3.12, 6.0}));
    EXPECT_TRUE(std::isnan(points[0][5][0].get<double>()));
    EXPECT_EQ(points[0][5][0].dump(), "null");
    const Json values = vys::scores({p, p});
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[1][0].get<double>(), static_cast<double>(0.123456789f));
}

// With raw false and temporal true, only the always-present and temporal groups appear. The
// temporal streams use offsets 3, 1 and 2, so their first keypoint x values are 3.123, 1.123 and
// 2.123.
TEST(PoseRecord, FusionOutputAndMetadata) {
    trelvo::PoseFrameResult fusion;
    trelvo::FusionMeta left;
    left.consensus = true;
    left.selected_hand_valid = true;
    left.distance_eligible = true;
    left.alarm_eligible = true;
    left.selected_hand_score = 0.123456789;
    left.hand_source = "raw";
    left.hand_state = "consensus";
    trelvo::FusionMeta right;
    right.hand_source = "isolated";
    right.hand_state = "rejected";
    // Two people, so limbs are seen to be listed per side (two per person), not per person.
    fusion.meta = {{left, right}, {right, left}};
    fusion.temporalSelected = {pose(1, 3)};
    fusion.temporal = {pose(1, 1)};
    fusion.v2 = {pose(1, 2)};
    // Limbs are indexed per side: person 0 takes limbs 0 (left) and 1 (right), and person 1 takes
    // limbs 2 and 3. State 9 is out of range and is written as "unknown".
    fusion.limbs.resize(4);
    fusion.limbs[0].state = trelvo::ReachableLong;
    fusion.limbs[1].state = 9;
    fusion.limbs[2].state = trelvo::Provisional;
    fusion.limbs[3].state = trelvo::Recovered;
    const Json record = vys::makeRecord(0, {pose(1, 0)}, {pose(1, 0)}, fusion, false, true);
    EXPECT_EQ(record["temporal_selected_keypoints"][0][0], Json::array({3.123, 3.0}));
    EXPECT_EQ(record["temporal_keypoints"][0][0], Json::array({1.123, 1.0}));
    EXPECT_EQ(record["v2_keypoints"][0][0][0].get<double>(), 2.123);
    const Json& meta = record["temporal_metadata"][0];
    EXPECT_EQ(keysOf(meta), (std::vector<std::string>{"left", "right"}));
    EXPECT_EQ(keysOf(meta["left"]),
              (std::vector<std::string>{"limb_state", "hand_source", "hand_state", "distance_eligible",
                                        "alarm_eligible", "selected_hand_valid", "selected_hand_score"}));
    // The left side has consensus set, so it reads "consensus"; the right side does not, so it
    // reads "inferred".
    EXPECT_EQ(meta["left"]["limb_state"], "consensus");
    EXPECT_EQ(meta["right"]["limb_state"], "inferred");
    // selected_hand_score is not rounded: all nine decimals survive.
    EXPECT_EQ(meta["left"]["selected_hand_score"].get<double>(), 0.123456789);
    EXPECT_EQ(meta["right"]["hand_state"], "rejected");
    EXPECT_EQ(meta["left"]["alarm_eligible"], true);
    EXPECT_EQ(record["v2_metadata"][0],
              (Json{{"left", {{"state", "reachable_long"}}}, {"right", {{"state", "unknown"}}}}));
    EXPECT_EQ(record["v2_metadata"][1],
              (Json{{"left", {{"state", "provisional"}}}, {"right", {{"state", "recovered"}}}}));
    EXPECT_EQ(record["temporal_metadata"][1]["left"], meta["right"]);
    EXPECT_EQ(record["temporal_metadata"][1]["right"], meta["left"]);
}

// States 0..7 map to fixed names, and any other value, negative or too large, maps to "unknown".
TEST(PoseRecord, HandTrackStateNames) {
    const char* names[] = {"observed",     "provisional",     "recovered",        "reassigned",
                           "interpolated", "predicted_short", "reachable_medium", "reachable_long"};
    for (int state = 0; state < 8; ++state) EXPECT_EQ(vys::handTrackStateName(state), names[state]);
    for (const int other : {-1, 8, 9, 100}) EXPECT_EQ(vys::handTrackStateName(other), "unknown") << other;
}

// trackId is not among the written keys. Score rounds to 4 places (0.9123) and span_px to 3 places
// (40.123).
TEST(PoseRecord, GlobalHandObjects) {
    trelvo::PoseFrameResult fusion;
    fusion.globalHands = {hand()};
    fusion.globalHands.push_back(hand());
    fusion.globalHands[1].side = false;
    const Json record = vys::makeRecord(0, {}, {}, fusion, false, false);
    ASSERT_EQ(record["global_hands"].size(), 2u);
    const Json& h = record["global_hands"][0];
    EXPECT_EQ(keysOf(h),
              (std::vector<std::string>{"person_id", "side", "source", "state", "distance_eligible", "alarm_eligible",
                                        "score", "center", "span_px", "keypoints", "aliases"}));
    EXPECT_EQ(h["person_id"], 2);
    EXPECT_EQ(h["side"], "left");
    EXPECT_EQ(record["global_hands"][1]["side"], "right");
    EXPECT_EQ(h["source"], "isolated");
    EXPECT_EQ(h["state"], "consensus");
    EXPECT_EQ(h["distance_eligible"], true);
    EXPECT_EQ(h["alarm_eligible"], false);
    EXPECT_EQ(h["score"].get<double>(), 0.9123);
    EXPECT_EQ(h["center"], Json::array({110.0, 53.333}));
    EXPECT_EQ(h["span_px"].get<double>(), 40.123);
    // The 21 hand keypoints are written as x, y pairs only; the score of each keypoint is dropped.
    ASSERT_EQ(h["keypoints"].size(), 21u);
    EXPECT_EQ(h["keypoints"][1], Json::array({101.0, vys::rounded(50.0f + 1 / 3.0f, 3)}));
    EXPECT_EQ(h["aliases"], (Json{{{"person_id", 1}, {"side", "right"}}, {{"person_id", 3}, {"side", "left"}}}));
}

}  // namespace
