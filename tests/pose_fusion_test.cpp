#include "pose_fusion.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using trelvo::Box;
using trelvo::FusionMeta;
using trelvo::GlobalHand;
using trelvo::LimbObservation;
using trelvo::PersonPose;
using trelvo::PoseFrameResult;
using trelvo::PoseFusionTracker;

constexpr int kShoulder[2] = {5, 6};
constexpr int kElbow[2] = {7, 8};
constexpr int kWrist[2] = {9, 10};
constexpr int kRoot[2] = {91, 112};
constexpr double kTol = 1e-3;  // pixels; poses pass through float box-normalisation
// Mean offset of the test hand's 21 points below its root at scale 1: 10*(1+2+3+4)*5/21 px.
constexpr double kHandDrop = 500.0 / 21.0;

struct Xy {
    double x;
    double y;
};

// One arm with its hand. The hand is the root plus 20 points on a 5 x 4 grid,
// x in [-15, 15] and y in [10, 40] times handScale: span 50 px at scale 1,
// all points on the root (span 0, implausible) at scale 0.
struct Arm {
    Xy shoulder, elbow, wrist, root;
    float handScale = 1.0f;
    float armScore = 0.9f;
    float handScore = 0.8f;
};

// Box 300 x 400 at the origin: diagonal 500.
Box personBox(int id, float x1 = 0, float y1 = 0, float x2 = 300, float y2 = 400) { return {x1, y1, x2, y2, 0.9f, id}; }

Arm leftArm() { return {{100, 100}, {100, 200}, {100, 300}, {100, 300}}; }
Arm rightArm() { return {{200, 100}, {200, 200}, {200, 300}, {200, 300}}; }

Arm shifted(Arm a, double dx) {
    for (Xy* p : {&a.shoulder, &a.elbow, &a.wrist, &a.root}) p->x += dx;
    return a;
}

Xy handOffset(int k, float scale) {
    if (k == 0) return {0, 0};
    return {((k - 1) % 5 - 2) * 7.5 * scale, ((k - 1) / 5 + 1) * 10.0 * scale};
}

void setPoint(PersonPose& p, int k, Xy at, float score) {
    p.keypoints[3 * k] = static_cast<float>(at.x);
    p.keypoints[3 * k + 1] = static_cast<float>(at.y);
    p.keypoints[3 * k + 2] = score;
}

void setArm(PersonPose& p, int side, const Arm& a) {
    setPoint(p, kShoulder[side], a.shoulder, a.armScore);
    setPoint(p, kElbow[side], a.elbow, a.armScore);
    setPoint(p, kWrist[side], a.wrist, a.armScore);
    for (int k = 0; k < 21; ++k) {
        const Xy o = handOffset(k, a.handScale);
        setPoint(p, kRoot[side] + k, {a.root.x + o.x, a.root.y + o.y}, a.handScore);
    }
}

// Every keypoint not on an arm sits at the top middle of the box.
PersonPose makePose(const Box& box, const Arm& left, const Arm& right) {
    PersonPose p;
    p.box = box;
    for (int k = 0; k < 133; ++k) setPoint(p, k, {(box.x1 + box.x2) / 2.0, box.y1 + 50.0}, 0.5f);
    setArm(p, 0, left);
    setArm(p, 1, right);
    return p;
}

float scoreOf(const PersonPose& p, int k) { return p.keypoints[3 * k + 2]; }

void expectAt(const PersonPose& p, int k, double x, double y, double tol = kTol) {
    EXPECT_NEAR(p.keypoints[3 * k], x, tol) << "keypoint " << k;
    EXPECT_NEAR(p.keypoints[3 * k + 1], y, tol) << "keypoint " << k;
}

void expectSameXy(const PersonPose& a, const PersonPose& b, int k, double tol = kTol) {
    expectAt(a, k, b.keypoints[3 * k], b.keypoints[3 * k + 1], tol);
}

void expectMeta(const FusionMeta& m, bool consensus, bool valid, bool distance, bool alarm, double score,
                const std::string& source, const std::string& state) {
    EXPECT_EQ(m.consensus, consensus);
    EXPECT_EQ(m.selected_hand_valid, valid);
    EXPECT_EQ(m.distance_eligible, distance);
    EXPECT_EQ(m.alarm_eligible, alarm);
    EXPECT_DOUBLE_EQ(m.selected_hand_score, score);
    EXPECT_EQ(m.hand_source, source);
    EXPECT_EQ(m.hand_state, state);
}

// ---------------------------------------------------------------- selection

// Raw and isolated estimates identical (the isolated list is even left empty):
// raw wins every tie, arms and hands agree, both hands are observed directly and
// the constrained pose equals the smoothed one.
TEST(PoseFusionTracker, IdenticalEstimatesAreConsensusAndObserved) {
    PoseFusionTracker tracker;
    const PersonPose pose = makePose(personBox(7), leftArm(), rightArm());
    for (int frame = 0; frame < 3; ++frame) {
        SCOPED_TRACE(frame);
        const PoseFrameResult r =
            frame == 1 ? tracker.update({pose}, {pose}, frame) : tracker.update({pose}, {}, frame);
        ASSERT_EQ(r.meta.size(), 1u);
        ASSERT_EQ(r.temporalSelected.size(), 1u);
        ASSERT_EQ(r.temporal.size(), 1u);
        ASSERT_EQ(r.v2.size(), 1u);
        ASSERT_EQ(r.limbs.size(), 2u);
        ASSERT_EQ(r.globalHands.size(), 2u);
        for (int side = 0; side < 2; ++side) {
            // 21 scores of 0.8f average to 0.8000000119, rounded to 4 decimals.
            expectMeta(r.meta[0][side], true, true, true, true, 0.8, "raw", "consensus");
        }
        EXPECT_EQ(r.temporalSelected[0].keypoints, pose.keypoints);
        EXPECT_EQ(r.temporalSelected[0].box.id, 7);
        for (int k = 0; k < 133; ++k) {
            expectSameXy(r.temporal[0], pose, k);
            expectSameXy(r.v2[0], pose, k);
            EXPECT_EQ(scoreOf(r.temporal[0], k), scoreOf(pose, k));
            EXPECT_EQ(scoreOf(r.v2[0], k), scoreOf(pose, k));
        }
        for (int side = 0; side < 2; ++side) {
            const LimbObservation& limb = r.limbs[side];
            const double x = side == 0 ? 100 : 200;
            EXPECT_EQ(limb.trackId, 7);
            EXPECT_EQ(limb.left, side == 0);
            EXPECT_EQ(limb.state, trelvo::Observed);
            EXPECT_NEAR(limb.elbow[0], x, kTol);
            EXPECT_NEAR(limb.elbow[1], 200, kTol);
            EXPECT_FLOAT_EQ(limb.elbow[2], 0.9f);
            EXPECT_NEAR(limb.wrist[0], x, kTol);
            EXPECT_NEAR(limb.wrist[1], 300, kTol);
            EXPECT_FLOAT_EQ(limb.wrist[2], 0.9f);  // the pose's wrist score, not the hand's
            for (int k = 0; k < 21; ++k) {
                EXPECT_NEAR(limb.hand[3 * k], pose.keypoints[3 * (kRoot[side] + k)], kTol);
                EXPECT_NEAR(limb.hand[3 * k + 1], pose.keypoints[3 * (kRoot[side] + k) + 1], kTol);
                EXPECT_EQ(limb.hand[3 * k + 2], 0.8f);
            }
            EXPECT_EQ(limb.box.x2, 300.0f);
            EXPECT_TRUE(limb.distanceEligible);
            EXPECT_TRUE(limb.alarmEligible);
            EXPECT_FLOAT_EQ(limb.handScore, 0.8f);

            const GlobalHand& hand = r.globalHands[side];  // equal scores keep left before right
            EXPECT_EQ(hand.person_id, 1);
            EXPECT_EQ(hand.trackId, 7);
            EXPECT_EQ(hand.side, side == 0);
            EXPECT_EQ(hand.source, "raw");
            EXPECT_EQ(hand.state, "consensus");
            EXPECT_TRUE(hand.distance_eligible);
            EXPECT_TRUE(hand.alarm_eligible);
            EXPECT_FLOAT_EQ(hand.score, 0.8f);
            EXPECT_FLOAT_EQ(hand.span_px, 50.0f);  // hypot(30, 40)
            EXPECT_TRUE(
                std::equal(hand.keypoints.begin(), hand.keypoints.end(), pose.keypoints.begin() + 3 * kRoot[side]));
            EXPECT_TRUE(hand.aliases.empty());
        }
    }
}

// Raw and isolated hands lie on the same points; only their scores differ (raw
// 0.5, isolated 0.8). New person: raw 0.5 + 3 + 0.15 (same source as the arm) =
// 3.65 < isolated 0.8 + 3 = 3.8. Known person whose last hand came from raw:
// raw gets +0.45 more, 4.1 > 3.8.
TEST(PoseFusionTracker, SourceBonusesApplyOnlyOnceThePersonIsKnown) {
    const PersonPose same = makePose(personBox(3), leftArm(), rightArm());
    Arm weak = leftArm();
    weak.handScore = 0.5f;
    const PersonPose raw = makePose(personBox(3), weak, rightArm());
    const PersonPose isolated = makePose(personBox(3), leftArm(), rightArm());

    struct Case {
        bool known;
        const char* source;
        double score;
    };
    for (const Case c : {Case{false, "isolated", 0.8}, Case{true, "raw", 0.5}}) {
        SCOPED_TRACE(c.known);
        PoseFusionTracker tracker;
        if (c.known) tracker.update({same}, {same}, 0);
        const PoseFrameResult r = tracker.update({raw}, {isolated}, 1);
        // The hands coincide, so whichever is chosen the estimates agree.
        expectMeta(r.meta[0][0], true, true, true, true, c.score, c.source, "consensus");
        EXPECT_FLOAT_EQ(scoreOf(r.temporalSelected[0], kRoot[0]), static_cast<float>(c.score));
        EXPECT_FLOAT_EQ(scoreOf(r.temporalSelected[0], kWrist[0]), 0.9f);
    }
}

// A known person (frame 0: raw and isolated identical, everything from "raw"); frame 1
// changes one estimate. Scores of frame 1:
//  raw hand 12 px right (median drift 12/300 = 0.04): raw 0.8 + 3 + 0.45 + 0.15 - 8 * 0.04
//   = 4.08 against isolated s + 3: 1.2 wins (4.2), 1.0 loses (4.0);
//  raw hand 55 px right (drift 0.183 > 0.15): raw 4.4 - 1.2 = 3.2 < isolated 0.3 + 3 = 3.3;
//  raw elbow and wrist 30 px right (arm drift 0.1): raw arm 0.9 + 1.2 + 0.35 - 7 * 0.1 = 1.75
//   against isolated a + 1.2: a = 0.6 wins (1.8), a = 0.5 loses (1.7).
TEST(PoseFusionTracker, ChoicesWeighMotionAgainstTheLastFrame) {
    struct Case {
        const char* name;
        double rawHandShift, rawArmShift;
        float isoHandScore, isoArmScore;
        const char* handSource;
        double elbowX;
    };
    const Case cases[] = {
        {"drifted raw hand loses", 12, 0, 1.2f, 0.9f, "isolated", 100},
        {"drifted raw hand wins", 12, 0, 1.0f, 0.9f, "raw", 100},
        {"far drift costs 1.2", 55, 0, 0.3f, 0.9f, "isolated", 100},
        {"drifted raw arm loses", 0, 30, 0.8f, 0.6f, "raw", 100},
        {"drifted raw arm wins", 0, 30, 0.8f, 0.5f, "raw", 130},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PoseFusionTracker tracker;
        const PersonPose first = makePose(personBox(5), leftArm(), rightArm());
        tracker.update({first}, {first}, 0);
        Arm rawLeft = leftArm();
        rawLeft.root.x += c.rawHandShift;
        rawLeft.elbow.x += c.rawArmShift;
        rawLeft.wrist.x += c.rawArmShift;
        Arm isoLeft = leftArm();
        isoLeft.handScore = c.isoHandScore;
        isoLeft.armScore = c.isoArmScore;
        const PoseFrameResult r = tracker.update({makePose(personBox(5), rawLeft, rightArm())},
                                                 {makePose(personBox(5), isoLeft, rightArm())}, 1);
        EXPECT_EQ(r.meta[0][0].hand_source, c.handSource);
        expectAt(r.temporalSelected[0], kElbow[0], c.elbowX, 200, 0);
    }
}

// Hands 40 px apart in all but k of the 21 points (40/300 = 0.133 of the box). The 90th
// percentile is the 19th smallest distance: 0 for k = 2, 0.133 for k = 3. The raw hand
// (scores 0.9) beats the isolated one (0.2) by 0.7 >= 0.6: without agreement it is a
// visible endpoint for a new person, but a "conflict" once it moved 30 px since the last
// frame (drift 0.1 > 0.08); that one is still allowed to alarm.
TEST(PoseFusionTracker, HandAgreementUsesTheNinetiethPercentile) {
    struct Case {
        const char* name;
        int movedPoints;
        bool known;
        const char* state;
        bool distance, alarm;
    };
    const Case cases[] = {
        {"2 points apart", 2, false, "consensus", true, true},
        {"3 points apart", 3, false, "visible_endpoint", true, true},
        {"3 points apart, raw hand moved", 3, true, "conflict", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PoseFusionTracker tracker;
        Arm rawLeft = leftArm();
        rawLeft.handScore = 0.9f;
        if (c.known) {
            const PersonPose before = makePose(personBox(5), shifted(rawLeft, -30), rightArm());
            tracker.update({before}, {before}, 0);
        }
        PersonPose raw = makePose(personBox(5), rawLeft, rightArm());
        Arm isoLeft = leftArm();
        isoLeft.handScore = 0.2f;
        PersonPose iso = makePose(personBox(5), isoLeft, rightArm());
        for (int k = 21 - c.movedPoints; k < 21; ++k) iso.keypoints[3 * (kRoot[0] + k)] += 40.0f;
        const PoseFrameResult r = tracker.update({raw}, {iso}, 1);
        expectMeta(r.meta[0][0], true, true, c.distance, c.alarm, 0.9, "raw", c.state);
    }
}

// Raw arm (100,100)-(100,200)-(100,300), hand scores 0.3; isolated arm
// (100,100)-(50,200)-(0,300) with arm scores 0.6 and its hand at (0,300).
// Arm: raw 0.9 + 1.2 = 2.1 beats 0.6 + 1.2 = 1.8. Hand: raw 0.3 + 3 + 0.15 = 3.45;
// isolated s + 3 - 1.5 * (100/500 - 0.12) = s + 2.88, so the isolated hand wins for
// s = 0.95 and 0.8 but not for 0.5 (3.38 < 3.45). Only s - 0.3 = 0.65 >= 0.6 drags
// the arm along.
TEST(PoseFusionTracker, ClearlyBetterIsolatedHandPullsTheArm) {
    struct Case {
        float isolatedHandScore;
        const char* source;
        float selectedHandScore;
        double roundedScore;
        const char* state;
        double elbowX, wristX, rootX;
    };
    const Case cases[] = {
        {0.95f, "isolated", 0.95f, 0.95, "inferred", 50, 0, 0},
        {0.8f, "isolated", 0.8f, 0.8, "inferred", 100, 100, 0},
        {0.5f, "raw", 0.3f, 0.3, "conflict", 100, 100, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.isolatedHandScore);
        Arm rawLeft = leftArm();
        rawLeft.handScore = 0.3f;
        Arm isoLeft{{100, 100}, {50, 200}, {0, 300}, {0, 300}, 1.0f, 0.6f, c.isolatedHandScore};
        PoseFusionTracker tracker;
        const PoseFrameResult r = tracker.update({makePose(personBox(4), rawLeft, rightArm())},
                                                 {makePose(personBox(4), isoLeft, rightArm())}, 0);
        // Arms differ by a median of 50/300 of the box, hands by 100/300: no agreement. An
        // isolated hand is "inferred", a raw one that is not 0.6 better a "conflict"; neither
        // is eligible.
        expectMeta(r.meta[0][0], false, true, false, false, c.roundedScore, c.source, c.state);
        expectMeta(r.meta[0][1], true, true, true, true, 0.8, "raw", "consensus");
        const PersonPose& selected = r.temporalSelected[0];
        expectAt(selected, kShoulder[0], 100, 100, 0);
        expectAt(selected, kElbow[0], c.elbowX, 200, 0);
        expectAt(selected, kWrist[0], c.wristX, 300, 0);
        expectAt(selected, kRoot[0], c.rootX, 300, 0);
        EXPECT_FLOAT_EQ(scoreOf(selected, kRoot[0]), c.selectedHandScore);
        EXPECT_FLOAT_EQ(scoreOf(selected, kElbow[0]), c.elbowX == 50 ? 0.6f : 0.9f);
        // Not alarm eligible: no global hand, no model hand, the track never starts.
        ASSERT_EQ(r.globalHands.size(), 1u);
        EXPECT_FALSE(r.globalHands[0].side);
        EXPECT_EQ(r.limbs[0].state, trelvo::ReachableLong);
        EXPECT_EQ(r.limbs[1].state, trelvo::Observed);
        // Without a hand, v2 keeps the temporal arm.
        for (int k : {kShoulder[0], kElbow[0], kWrist[0], kRoot[0]}) expectSameXy(r.v2[0], r.temporal[0], k, 0);
    }
}

// The right hand sits 5 px from the left one (5/500 = 0.01 < 0.08 of the box).
TEST(PoseFusionTracker, CoincidingHandsMarkTheWeakerAsDuplicate) {
    struct Case {
        float left, right;
        int duplicate;  // the lower mean score, left on a tie
    };
    for (const Case c : {Case{0.8f, 0.9f, 0}, Case{0.9f, 0.8f, 1}, Case{0.8f, 0.8f, 0}}) {
        SCOPED_TRACE(c.duplicate);
        Arm left = leftArm();
        left.handScore = c.left;
        Arm right{{200, 100}, {150, 200}, {105, 300}, {105, 300}, 1.0f, 0.9f, c.right};
        PoseFusionTracker tracker;
        const PersonPose pose = makePose(personBox(2), left, right);
        const PoseFrameResult r = tracker.update({pose}, {pose}, 0);
        const int kept = 1 - c.duplicate;
        // Mean scores 0.8f and 0.9f round to 0.8 and 0.9 at 4 decimals.
        const double scores[2] = {c.left == 0.8f ? 0.8 : 0.9, c.right == 0.8f ? 0.8 : 0.9};
        expectMeta(r.meta[0][c.duplicate], true, true, false, false, scores[c.duplicate], "raw", "duplicate");
        expectMeta(r.meta[0][kept], true, true, true, true, scores[kept], "raw", "consensus");
        EXPECT_EQ(r.temporalSelected[0].keypoints, pose.keypoints);  // keypoints stay
        ASSERT_EQ(r.globalHands.size(), 1u);
        EXPECT_EQ(r.globalHands[0].side, kept == 0);
        EXPECT_TRUE(r.globalHands[0].aliases.empty());
        EXPECT_EQ(r.limbs[c.duplicate].state, trelvo::ReachableLong);
        EXPECT_FALSE(r.limbs[c.duplicate].alarmEligible);
        EXPECT_EQ(r.limbs[kept].state, trelvo::Observed);
    }
}

// Frame 0: hands apart and tracked, scores 2.4 (left) and 2.5 (right). Frame 1: the right
// hand comes within 5 px of the left, which stays on its track; the weaker left hand is
// marked duplicate. Though valid, near its track and scored above 2, a duplicate is not
// recovered: the track predicts.
TEST(PoseFusionTracker, DuplicateHandIsNotRecovered) {
    Arm left = leftArm();
    left.handScore = 2.4f;
    Arm right = rightArm();
    right.handScore = 2.5f;
    PoseFusionTracker tracker;
    const PersonPose apart = makePose(personBox(2), left, right);
    tracker.update({apart}, {apart}, 0);
    right = {{200, 100}, {150, 200}, {105, 300}, {105, 300}, 1.0f, 0.9f, 2.5f};
    const PersonPose together = makePose(personBox(2), left, right);
    const PoseFrameResult r = tracker.update({together}, {together}, 1);
    expectMeta(r.meta[0][0], true, true, false, false, 2.4, "raw", "duplicate");
    EXPECT_EQ(r.limbs[0].state, trelvo::PredictedShort);
    EXPECT_EQ(r.limbs[1].state, trelvo::Observed);
}

// Raw and isolated estimates identical; the left hand is moved from its wrist or resized.
// A hand is plausible with a span of 0.008 to 0.35 of the 500 px diagonal (4 to 175 px)
// and its root at most 0.12 (60 px) from the wrist.
TEST(PoseFusionTracker, ImplausibleHandsAreRejected) {
    struct Case {
        const char* name;
        double rootOffset;
        float scale;
        bool valid;
    };
    const Case cases[] = {
        {"root 55 px from the wrist", -55, 1.0f, true},
        {"root 65 px from the wrist", -65, 1.0f, false},
        {"span 170 px", 0, 3.4f, true},
        {"span 180 px", 0, 3.6f, false},
        {"span 5 px", 0, 0.1f, true},
        {"span 3 px", 0, 0.06f, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Arm left = leftArm();
        left.root.x += c.rootOffset;
        left.handScale = c.scale;
        const PersonPose pose = makePose(personBox(1), left, rightArm());
        PoseFusionTracker tracker;
        const PoseFrameResult r = tracker.update({pose}, {pose}, 0);
        EXPECT_EQ(r.meta[0][0].selected_hand_valid, c.valid);
        EXPECT_EQ(r.meta[0][0].hand_state, c.valid ? "consensus" : "rejected");
        EXPECT_EQ(r.globalHands.size(), c.valid ? 2u : 1u);
    }
}

// New person. An implausible raw arm (upper arm 5/400 = 0.0125 < 0.025 of the box) scores
// 0.9 - 5 = -4.1 against the isolated 0.5 + 1.2 = 1.7 (the raw hand still wins, 0.9 + 3
// against 0.5 + 3 + 0.15 for sharing the arm's source); an implausible raw hand (span 0)
// scores 0.9 - 7 + 0.15 = -5.95 against the isolated 0.5 + 3 = 3.5.
TEST(PoseFusionTracker, ImplausibleEstimateLosesTheChoice) {
    struct Case {
        const char* name;
        double rawElbowY;
        float rawHandScale;
        double elbowY;
        const char* handSource;
    };
    const Case cases[] = {
        {"raw arm too short", 105, 1.0f, 200, "raw"},
        {"raw hand collapsed", 200, 0.0f, 200, "isolated"},
        {"both plausible", 200, 1.0f, 200, "raw"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Arm rawLeft = leftArm();
        rawLeft.elbow.y = c.rawElbowY;
        rawLeft.handScale = c.rawHandScale;
        rawLeft.handScore = 0.9f;
        Arm isoLeft = leftArm();
        isoLeft.armScore = 0.5f;
        isoLeft.handScore = 0.5f;
        PoseFusionTracker tracker;
        const PoseFrameResult r = tracker.update({makePose(personBox(1), rawLeft, rightArm())},
                                                 {makePose(personBox(1), isoLeft, rightArm())}, 0);
        expectAt(r.temporalSelected[0], kElbow[0], 100, c.elbowY, 0);
        EXPECT_EQ(r.meta[0][0].hand_source, c.handSource);
    }
}

// The left arm and hand move 30 px right per frame in both estimates (frames 0 and 1);
// at frame 2 the raw estimate moves on while the isolated one stays (arm score 0.9, hand
// scores 0.8 in both). The memory predicts last + 0.65 * velocity = 30 + 19.5 px: raw
// 10.5 px off (0.035 of the box), isolated 19.5 px (0.065). Arm: raw 0.9 + 1.2 + 0.35 -
// 7 * 0.035 = 2.205 against 2.1 - 0.455 = 1.645 (without velocity: 1.75 against 2.1).
// Hand: raw 0.8 + 3 + 0.6 - 8 * 0.035 = 4.12 against 3.8 - 8 * 0.065 = 3.28 (without
// velocity: 3.6 against 3.8).
TEST(PoseFusionTracker, MemoryPredictsWithVelocity) {
    PoseFusionTracker tracker;
    const auto pose = [](double dx) { return makePose(personBox(1), shifted(leftArm(), dx), rightArm()); };
    tracker.update({pose(0)}, {pose(0)}, 0);
    tracker.update({pose(30)}, {pose(30)}, 1);
    const PoseFrameResult r = tracker.update({pose(60)}, {pose(30)}, 2);
    expectAt(r.temporalSelected[0], kElbow[0], 160, 200, 0);
    expectAt(r.temporalSelected[0], kRoot[0], 160, 300, 0);
    EXPECT_EQ(r.meta[0][0].hand_source, "raw");
}

// ---------------------------------------------------------------- smoothing and pruning

// Keypoints 0, 1 and 2 start at (150, 50). Frame 1 moves keypoint 0 by 40 px
// (40/300 = 0.133 of the box, past 0.08: alpha 0.9 -> 150 + 36 = 186) and keypoint 1
// by 0.8 px (r = 0.00267/0.08 = 0.0333, alpha = 0.32 + 0.58 * 0.0333 = 0.33933 ->
// 150.27147); keypoint 2 stays. Frame 2 repeats frame 1: keypoint 0 is 4 px off
// (r = 0.1667, alpha = 0.41667 -> 186 + 1.66667 = 187.66667).
TEST(PoseFusionTracker, SmoothingAlphaGrowsWithMotion) {
    PoseFusionTracker tracker;
    PersonPose pose = makePose(personBox(9), leftArm(), rightArm());
    tracker.update({pose}, {pose}, 0);
    pose.keypoints[0] = 190.0f;
    pose.keypoints[3] = 150.8f;
    const PoseFrameResult first = tracker.update({pose}, {pose}, 1);
    expectAt(first.temporal[0], 0, 186.0, 50.0);
    expectAt(first.temporal[0], 1, 150.27147, 50.0);
    expectAt(first.temporal[0], 2, 150.0, 50.0);
    expectAt(first.temporalSelected[0], 0, 190.0, 50.0, 0);
    EXPECT_EQ(scoreOf(first.temporal[0], 0), 0.5f);
    const PoseFrameResult second = tracker.update({pose}, {pose}, 2);
    expectAt(second.temporal[0], 0, 187.66667, 50.0);
}

// Seen at frame 0, back with keypoint 0 moved by 40 px. At frame 30 the state
// (30 frames old) is kept and smoothing gives 186; at frame 31 it was dropped and
// the person starts afresh at 190. An empty frame in between changes nothing else.
TEST(PoseFusionTracker, StateIsDroppedAfterThirtyFramesAway) {
    struct Case {
        int returnFrame;
        double x;
    };
    for (const Case c : {Case{30, 186.0}, Case{31, 190.0}}) {
        SCOPED_TRACE(c.returnFrame);
        PoseFusionTracker tracker;
        PersonPose pose = makePose(personBox(9), leftArm(), rightArm());
        tracker.update({pose}, {pose}, 0);
        const PoseFrameResult empty = tracker.update({}, {}, 20);
        EXPECT_TRUE(empty.meta.empty() && empty.temporalSelected.empty() && empty.temporal.empty() &&
                    empty.v2.empty() && empty.limbs.empty() && empty.globalHands.empty());
        pose.keypoints[0] = 190.0f;
        const PoseFrameResult back = tracker.update({pose}, {pose}, c.returnFrame);
        expectAt(back.temporal[0], 0, c.x, 50.0);
        // Both ways the hand track restarts: the absence counts as missed frames.
        EXPECT_EQ(back.limbs[0].state, trelvo::Observed);
        EXPECT_NEAR(back.limbs[0].wrist[0], 100.0, kTol);
    }
}

// ---------------------------------------------------------------- hands across people

// Person 2 is person 1 moved `shift` px to the right, so each hand of person 2 lies
// `shift` px from the same hand of person 1. The merge radius is
// min(max(0.45 * span, 18), 70): 18 for 20 px hands (19 px apart: kept apart), 27 for
// 60 px hands (merged), 70 for 180 px hands (81 uncapped; 75 px apart: kept apart, in
// boxes of 600 x 800 where such a hand is plausible). The higher score is listed first
// and takes the other as an alias.
TEST(PoseFusionTracker, HandClaimedByTwoPeopleIsListedOnceWithAlias) {
    struct Listed {
        int person;
        bool left;
        bool aliased;  // the other person's same side is its alias
    };
    struct Case {
        const char* name;
        float scale, span, shift, boxScale;
        bool rightHands;
        float score1, score2;
        std::vector<Listed> expected;
    };
    const Case cases[] = {
        {"20 px hands stay apart",
         0.4f,
         20,
         19,
         1,
         true,
         5,
         4,
         {{1, true, false}, {1, false, false}, {2, true, false}, {2, false, false}}},
        {"20 px hands exactly 18 px apart merge", 0.4f, 20, 18, 1, true, 5, 4, {{1, true, true}, {1, false, true}}},
        {"60 px hands merge", 1.2f, 60, 19, 1, true, 5, 4, {{1, true, true}, {1, false, true}}},
        {"higher score listed first", 1.2f, 60, 19, 1, true, 4, 5, {{2, true, true}, {2, false, true}}},
        {"radius stops at 70", 3.6f, 180, 75, 2, false, 5, 4, {{1, true, false}, {2, true, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Arm l1 = leftArm(), r1 = rightArm();
        l1.handScale = c.scale;
        r1.handScale = c.rightHands ? c.scale : 0.0f;
        l1.handScore = r1.handScore = c.score1;
        Arm l2 = shifted(l1, c.shift), r2 = shifted(r1, c.shift);
        l2.handScore = r2.handScore = c.score2;
        const float w = 300 * c.boxScale, h = 400 * c.boxScale;
        const std::vector<PersonPose> poses = {makePose(personBox(21, 0, 0, w, h), l1, r1),
                                               makePose(personBox(22, c.shift, 0, c.shift + w, h), l2, r2)};
        PoseFusionTracker tracker;
        const PoseFrameResult r = tracker.update(poses, poses, 0);
        ASSERT_EQ(r.globalHands.size(), c.expected.size());
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            const GlobalHand& hand = r.globalHands[i];
            const Listed& e = c.expected[i];
            EXPECT_EQ(hand.person_id, e.person);
            EXPECT_EQ(hand.trackId, 20 + e.person);
            EXPECT_EQ(hand.side, e.left);
            EXPECT_FLOAT_EQ(hand.score, e.person == 1 ? c.score1 : c.score2);
            EXPECT_FLOAT_EQ(hand.span_px, c.span);
            const std::vector<std::pair<int, bool>> aliases =
                e.aliased ? std::vector<std::pair<int, bool>>{{3 - e.person, e.left}}
                          : std::vector<std::pair<int, bool>>{};
            EXPECT_EQ(hand.aliases, aliases);
        }
        // Equal boxes: neither person loses a model hand.
        for (int limb : {0, 2}) EXPECT_EQ(r.limbs[limb].state, trelvo::Observed);
        for (int limb : {1, 3}) EXPECT_EQ(r.limbs[limb].state, c.rightHands ? trelvo::Observed : trelvo::ReachableLong);
    }
}

// The second left hand lies 30 px right of the first: its centre is 30 px away, beyond the
// 22.5 px radius of two 50 px hands, so both are listed. Its points right of the middle
// finger score 0.1; a centre without them would lie 20 px away and merge the two.
TEST(PoseFusionTracker, LowScoreKeypointsCountInTheGlobalHandCentre) {
    Arm l1 = leftArm(), r1 = rightArm();
    r1.handScale = 0.0f;
    const PersonPose first = makePose(personBox(21), l1, r1);
    PersonPose second = makePose(personBox(22, 30, 0, 330, 400), shifted(l1, 30), shifted(r1, 30));
    for (int k = 1; k < 21; ++k) {
        if ((k - 1) % 5 >= 2) second.keypoints[3 * (kRoot[0] + k) + 2] = 0.1f;
    }
    const std::vector<PersonPose> poses = {first, second};
    PoseFusionTracker tracker;
    const PoseFrameResult r = tracker.update(poses, poses, 0);
    ASSERT_EQ(r.globalHands.size(), 2u);
    for (const GlobalHand& hand : r.globalHands) EXPECT_TRUE(hand.aliases.empty());
}

// Front person: box 300 x 400 (area 120000), left hand span 50 at (100,300). Bystander:
// box 100 x 100 (area 10000, 12 times smaller), left hand about 20 px from the front hand,
// right hand rejected (collapsed). The bystander loses the hand when the front hand is
// at least 1.45 times wider (50 >= 1.45 * 30 but 50 < 1.45 * 40) or 0.6 more confident.
TEST(PoseFusionTracker, BystanderLosesHandToMuchLargerPersonInFront) {
    struct Case {
        const char* name;
        float bystanderScale;
        float frontScore;
        double frontShift;
        bool bystanderFirst;
        Box bystanderBox;
        bool lost;
    };
    const Box small = personBox(2, 60, 200, 160, 300);
    const Box tooLarge = personBox(2, 60, 100, 260, 400);  // 60000: only 2 times smaller
    const Case cases[] = {
        {"wider", 0.6f, 0.8f, 0, false, small, true},
        {"similar", 0.8f, 0.8f, 0, false, small, false},
        {"more confident", 0.8f, 1.5f, 0, false, small, true},
        {"bystander listed first", 0.6f, 0.8f, 0, true, small, true},
        {"box not small enough", 0.6f, 0.8f, 0, false, tooLarge, false},
        // Front hand centre (20, 323.8), bystander's (110, 304.3): 92 px > 70 apart.
        {"hands too far apart", 0.6f, 0.8f, -80, false, small, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Arm frontLeft = shifted(leftArm(), c.frontShift);
        frontLeft.handScore = c.frontScore;
        const PersonPose front = makePose(personBox(1), frontLeft, rightArm());
        Arm byLeft{{90, 210}, {100, 250}, {110, 290}, {110, 290}, c.bystanderScale};
        Arm byRight{{130, 210}, {140, 250}, {150, 290}, {150, 290}, 0.0f};
        const PersonPose bystander = makePose(c.bystanderBox, byLeft, byRight);
        const std::vector<PersonPose> poses =
            c.bystanderFirst ? std::vector<PersonPose>{bystander, front} : std::vector<PersonPose>{front, bystander};
        const std::size_t b = c.bystanderFirst ? 0 : 1;
        PoseFusionTracker tracker;
        const PoseFrameResult r = tracker.update(poses, poses, 0);
        EXPECT_TRUE(r.meta[b][0].alarm_eligible);  // the decision itself stays
        EXPECT_EQ(r.meta[b][1].hand_state, "rejected");
        EXPECT_EQ(r.limbs[2 * b].state, c.lost ? trelvo::ReachableLong : trelvo::Observed);
        EXPECT_EQ(r.limbs[2 * b + 1].state, trelvo::ReachableLong);
        EXPECT_EQ(r.limbs[2 * (1 - b)].state, trelvo::Observed);
        // The global list is built before conflicts: the rejected hand is never in it.
        for (const GlobalHand& hand : r.globalHands) {
            EXPECT_FALSE(hand.person_id == static_cast<int>(b) + 1 && !hand.side);
        }
    }
}

// Boxes under a pixel count as one pixel: a 1 x 2 box is not 2.5 times larger than a
// 1 x 0.5 one, so its much more confident hand takes nothing from the other, in either
// order. Both left hands are 0.3 px wide (plausible at these diagonals) on one spot.
TEST(PoseFusionTracker, BoxesUnderAPixelCountAsOnePixelInHandConflicts) {
    Arm hand = leftArm();
    hand.handScale = 0.006f;
    Arm confident = hand;
    confident.handScore = 1.5f;
    Arm rejected = shifted(leftArm(), 100);
    rejected.handScale = 0.0f;
    const PersonPose small = makePose(personBox(1, 0, 0, 1, 2), confident, rejected);
    const PersonPose degenerate = makePose(personBox(2, 0, 0, 1, 0.5f), hand, rejected);
    for (bool degenerateFirst : {false, true}) {
        SCOPED_TRACE(degenerateFirst ? "degenerate box first" : "degenerate box second");
        const std::vector<PersonPose> poses =
            degenerateFirst ? std::vector<PersonPose>{degenerate, small} : std::vector<PersonPose>{small, degenerate};
        PoseFusionTracker tracker;
        const PoseFrameResult r = tracker.update(poses, poses, 0);
        for (std::size_t p : {0, 1}) {
            EXPECT_EQ(r.meta[p][0].hand_state, "consensus");
            EXPECT_EQ(r.limbs[2 * p].state, trelvo::Observed);
        }
    }
}

// Bystander with a left hand of the given scale (20 px span at 0.4) whose centre is
// placed at (x, 323.81), the height of the front person's hand centre (root 300 + 500/21);
// its arm hangs in 30 px segments above the root and its right hand, 40 px to the right,
// is rejected. Its box spans y 100 to 350: area 250 * 2 * halfWidth.
PersonPose bystanderAt(int id, double centreX, float scale, float halfWidth) {
    const double rootY = 300.0 + kHandDrop - scale * kHandDrop;
    const Box box =
        personBox(id, static_cast<float>(centreX - halfWidth), 100, static_cast<float>(centreX + halfWidth), 350);
    Arm left{{centreX, rootY - 60}, {centreX, rootY - 30}, {centreX, rootY}, {centreX, rootY}, scale};
    Arm right = shifted(left, 40);
    right.handScale = 0.0f;
    return makePose(box, left, right);
}

// Frame 0: the front person's hands are tracked at (100,300) and (200,300), hand centres
// at x 100 and 200. Then both are rejected for lostFrames frames, and in the next frame
// three small bystanders hold hands centred at x 110 (B1), 185 (B2) and 60 (B3).
// Gate 0.2 * 500 = 100. Candidates by normalised distance: left<-B1 0.10, right<-B2
// 0.15, left<-B3 0.40, left<-B2 0.85, right<-B1 0.90. Applied: left<-B1, right<-B2;
// left<-B3 is skipped as its target already has a hand, the last two as their sources
// are used. No candidate when the track has missed 31 frames, when the bystander's hand is
// not 1.45 times narrower than the tracked one (40 px: 50 < 58) or when the bystander's
// box is not 2.5 times smaller (120000 against 2.5 * 25000 = 62500 or 2.5 * 50000).
TEST(PoseFusionTracker, LostHandsAreReassignedNearestFirst) {
    struct Case {
        const char* name;
        int lostFrames;
        float bystanderScale;
        float bystanderHalfWidth;
        std::vector<double> bystanderX;
        bool reassigned;
    };
    const std::vector<double> three = {110, 185, 60};
    const Case cases[] = {
        {"next frame", 0, 0.4f, 50, three, true},
        {"track missed 30 frames", 30, 0.4f, 50, three, true},
        {"track missed 31 frames", 31, 0.4f, 50, three, false},
        {"bystander hand too wide", 0, 0.8f, 50, three, false},
        {"bystander box too large", 0, 0.4f, 100, three, false},
        {"beyond the gate", 0, 0.4f, 50, {-5}, false},  // 105 px from the left track
    };
    Arm lostLeft = leftArm(), lostRight = rightArm();
    lostLeft.handScale = lostRight.handScale = 0.0f;
    const PersonPose lost = makePose(personBox(1), lostLeft, lostRight);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PoseFusionTracker tracker;
        tracker.update({makePose(personBox(1), leftArm(), rightArm())}, {}, 0);
        for (int frame = 1; frame <= c.lostFrames; ++frame) tracker.update({lost}, {}, frame);
        std::vector<PersonPose> poses = {lost};
        for (std::size_t b = 0; b < c.bystanderX.size(); ++b) {
            poses.push_back(
                bystanderAt(11 + static_cast<int>(b), c.bystanderX[b], c.bystanderScale, c.bystanderHalfWidth));
        }
        const PoseFrameResult r = tracker.update(poses, poses, c.lostFrames + 1);

        EXPECT_EQ(r.meta[0][0].hand_state, "rejected");
        // The bystanders' hands, untouched by reassignment.
        ASSERT_EQ(r.globalHands.size(), c.bystanderX.size());
        if (!c.reassigned) {
            const int frontState = c.lostFrames > 30 ? trelvo::ReachableLong : trelvo::PredictedShort;
            EXPECT_EQ(r.limbs[0].state, frontState);
            EXPECT_EQ(r.limbs[1].state, frontState);
            for (std::size_t b = 1; b <= c.bystanderX.size(); ++b) EXPECT_EQ(r.limbs[2 * b].state, trelvo::Observed);
            continue;
        }
        EXPECT_EQ(r.limbs[6].state, trelvo::Observed);  // B3 keeps its hand
        EXPECT_EQ(r.limbs[0].state, trelvo::Reassigned);
        EXPECT_EQ(r.limbs[1].state, trelvo::Reassigned);
        EXPECT_EQ(r.limbs[2].state, trelvo::ReachableLong);  // B1 lost its hand
        EXPECT_EQ(r.limbs[4].state, trelvo::ReachableLong);  // B2 lost its hand
        EXPECT_FALSE(r.limbs[0].distanceEligible);

        // The tracked shape moved onto B1's centre puts the root at (110,300). Next frame:
        // indirect blending, centre = 100 + 0.88 * 10 = 108.8 (right: 200 + 0.88 * (185 -
        // 200) = 186.8); after 30 missed frames the track restarts at 110 (right 185).
        // Learnt lengths 100 and 100 (one sample, 100/500 each); the hands are just out of
        // reach (|R - S| = hypot(8.8, 200) = 200.19 > 200), so the elbow lies on the line
        // from the shoulder: (100,100) + 100 * (8.8, 200) / 200.19 = (104.3957, 199.9033);
        // right: (200,100) + 100 * (-13.2, 200) / 200.435 = (193.4143, 199.7829). For the
        // restart: (100,100) + 100 * (10, 200) / 200.25 = (104.9938, 199.8752) and
        // (200,100) + 100 * (-15, 200) / 200.562 = (192.5210, 199.7199).
        const bool restart = c.lostFrames > 12;
        const double wristX[2] = {restart ? 110.0 : 108.8, restart ? 185.0 : 186.8};
        const Xy elbow[2] = {restart ? Xy{104.9938, 199.8752} : Xy{104.3957, 199.9033},
                             restart ? Xy{192.5210, 199.7199} : Xy{193.4143, 199.7829}};
        for (int side = 0; side < 2; ++side) {
            SCOPED_TRACE(side);
            const LimbObservation& limb = r.limbs[side];
            EXPECT_NEAR(limb.wrist[0], wristX[side], kTol);
            EXPECT_NEAR(limb.wrist[1], 300.0, kTol);
            EXPECT_FLOAT_EQ(limb.wrist[2], 0.9f);
            EXPECT_NEAR(limb.elbow[0], elbow[side].x, kTol);
            EXPECT_NEAR(limb.elbow[1], elbow[side].y, kTol);
            for (int k = 0; k < 21; ++k) {
                const Xy o = handOffset(k, 1.0f);
                EXPECT_NEAR(limb.hand[3 * k], wristX[side] + o.x, kTol);
                EXPECT_NEAR(limb.hand[3 * k + 1], 300.0 + o.y, kTol);
            }
            expectAt(r.v2[0], kWrist[side], wristX[side], 300.0);
            expectAt(r.v2[0], kElbow[side], elbow[side].x, elbow[side].y);
            expectAt(r.v2[0], kRoot[side] + 20, wristX[side] + 15.0, 340.0);
        }
    }
}

// ---------------------------------------------------------------- hand tracks

// Left hand observed directly at x 100 (scale 1), 110 and 120 (scale 1.2):
//  frame 1: centre 100 + 0.78 * 10 = 107.8, velocity 0.18 * 10 = 1.8, shape scale
//   0.55 * 1.2 + 0.45 * 1 = 1.11 (last point at 107.8 + 15 * 1.11 = 124.45, 300 + 44.4);
//  frame 2: prediction 109.6, innovation 10.4: centre 117.712, velocity 0.82 * 1.8 +
//   0.18 * 10.4 = 3.348, shape scale 0.55 * 1.2 + 0.45 * 1.11 = 1.1595.
// Then rejected: after n missed frames the root is at 117.712 + 3.348 * (1 - 0.86^n) / 0.14.
// At the 13th missed frame the track only reports reachable_medium and v2 keeps the
// temporal side; the next observation restarts the track exactly on the hand.
TEST(PoseFusionTracker, MissingHandIsPredictedTwelveFramesThenReachableMedium) {
    PoseFusionTracker tracker;
    const auto frame = [&](int index, float scale, double rootX) {
        Arm left = leftArm();
        left.root = {rootX, 300};
        left.handScale = scale;
        const PersonPose pose = makePose(personBox(5), left, rightArm());
        return tracker.update({pose}, {pose}, index);
    };
    frame(0, 1.0f, 100);
    const PoseFrameResult second = frame(1, 1.2f, 110);
    EXPECT_EQ(second.limbs[0].state, trelvo::Observed);
    EXPECT_NEAR(second.limbs[0].wrist[0], 107.8, kTol);
    EXPECT_NEAR(second.limbs[0].hand[3 * 20], 124.45, kTol);
    EXPECT_NEAR(second.limbs[0].hand[3 * 20 + 1], 344.4, kTol);
    EXPECT_NEAR(frame(2, 1.2f, 120).limbs[0].wrist[0], 117.712, kTol);
    for (int n = 1; n <= 12; ++n) {
        SCOPED_TRACE(n);
        const PoseFrameResult r = frame(2 + n, 0.0f, 120);
        const double x = 117.712 + 3.348 * (1 - std::pow(0.86, n)) / 0.14;
        EXPECT_EQ(r.limbs[0].state, trelvo::PredictedShort);
        EXPECT_NEAR(r.limbs[0].wrist[0], x, kTol);
        EXPECT_NEAR(r.limbs[0].wrist[1], 300.0, kTol);
        expectAt(r.v2[0], kRoot[0] + 20, x + 15 * 1.1595, 300 + 40 * 1.1595);
        EXPECT_EQ(r.limbs[1].state, trelvo::Observed);
    }
    const PoseFrameResult medium = frame(15, 0.0f, 120);
    EXPECT_EQ(medium.limbs[0].state, trelvo::ReachableMedium);
    for (int k : {kShoulder[0], kElbow[0], kWrist[0], kRoot[0], kRoot[0] + 20}) {
        expectSameXy(medium.v2[0], medium.temporal[0], k, 0);
    }
    EXPECT_NEAR(medium.limbs[0].wrist[0], 100.0, kTol);  // the temporal wrist
    const PoseFrameResult back = frame(16, 1.0f, 110);
    EXPECT_EQ(back.limbs[0].state, trelvo::Observed);
    EXPECT_NEAR(back.limbs[0].wrist[0], 110.0, kTol);
    EXPECT_NEAR(back.limbs[0].hand[3 * 20], 125.0, kTol);
}

// Frame 0: left hand tracked at (100,300) with hand scores 2.5. Frame 1 (after `absent`
// frames away): the raw hand, 1.2 times larger, has its root rootShift px right and the
// wrist wristShift px right; the isolated hand equals it but for its last three points
// (40 px off: 90th percentile 0.133 > 0.06) and scores 2.4, so the decision is a
// not eligible "conflict". The raw hand is recovered, as an indirect observation, when
// its score is at least 2, its root is within 0.08 * 500 = 40 px of the wrist and within
// gate * 500 of the track, gate 0.058 after no missed frame and 0.05 + 0.008 * 3 = 0.074
// (37 px) after three. Recovered at 20 px: root 100 + 0.88 * 20 = 117.6, shape scale
// 0.7 * 1.2 + 0.3 = 1.14 (last point at 117.6 + 15 * 1.14 = 134.7); at 35 px after
// three missed frames: 100 + 0.88 * 35 = 130.8 (last point 147.9). Otherwise the track
// predicts from its old place and shape (100, last point 115).
TEST(PoseFusionTracker, ConflictingHandNearTheTrackIsRecovered) {
    struct Case {
        const char* name;
        double rootShift, wristShift;
        int absent;
        float score;
        int state;
        double wristX, lastPointX;
    };
    const Case cases[] = {
        {"near", 20, 0, 0, 2.5f, trelvo::Recovered, 117.6, 134.7},
        {"beyond 29 px", 35, 35, 0, 2.5f, trelvo::PredictedShort, 100.0, 115.0},
        {"gate grows with missed frames", 35, 35, 3, 2.5f, trelvo::Recovered, 130.8, 147.9},
        {"beyond 37 px", 45, 45, 3, 2.5f, trelvo::PredictedShort, 100.0, 115.0},
        {"too far from the wrist", 20, -25, 0, 2.5f, trelvo::PredictedShort, 100.0, 115.0},
        {"score below 2", 20, 0, 0, 1.9f, trelvo::PredictedShort, 100.0, 115.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Arm left = leftArm();
        left.handScore = c.score;
        PoseFusionTracker tracker;
        const PersonPose first = makePose(personBox(6), left, rightArm());
        tracker.update({first}, {first}, 0);
        left.root.x += c.rootShift;
        left.wrist.x += c.wristShift;
        left.handScale = 1.2f;
        const PersonPose raw = makePose(personBox(6), left, rightArm());
        PersonPose iso = raw;
        for (int k = 18; k < 21; ++k) {
            iso.keypoints[3 * (kRoot[0] + k)] += 40.0f;
            iso.keypoints[3 * (kRoot[0] + k) + 2] = c.score - 0.1f;
        }
        for (int k = 0; k < 18; ++k) iso.keypoints[3 * (kRoot[0] + k) + 2] = c.score - 0.1f;
        const PoseFrameResult r = tracker.update({raw}, {iso}, 1 + c.absent);
        expectMeta(r.meta[0][0], true, true, false, false, c.score == 2.5f ? 2.5 : 1.9, "raw", "conflict");
        EXPECT_EQ(r.limbs[0].state, c.state);
        EXPECT_NEAR(r.limbs[0].wrist[0], c.wristX, kTol);
        EXPECT_NEAR(r.limbs[0].hand[3 * 20], c.lastPointX, kTol);
        EXPECT_TRUE(r.globalHands.size() == 1u && !r.globalHands[0].side);
    }
}

// The "near" case above with a corrupt keypoint. A NaN wrist in the isolated arm, chosen
// for its arm scores of 30 (30 - 5 against 0.9 + 1.2 + 0.35), makes the gap from the raw
// hand root to the chosen wrist NaN; a NaN raw hand score makes the mean score NaN. Either
// way the hand cannot be shown to be near its wrist or scored at least 2, so it is not
// recovered and the track predicts.
TEST(PoseFusionTracker, HandWithUnknownGapOrScoreIsNotRecovered) {
    struct Case {
        const char* name;
        bool nanWrist, nanScore;
        int state;
    };
    const Case cases[] = {
        {"finite", false, false, trelvo::Recovered},
        {"NaN wrist in the chosen arm", true, false, trelvo::PredictedShort},
        {"NaN hand score", false, true, trelvo::PredictedShort},
    };
    const float nan = std::nanf("");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Arm left = leftArm();
        left.handScore = 2.5f;
        PoseFusionTracker tracker;
        const PersonPose first = makePose(personBox(6), left, rightArm());
        tracker.update({first}, {first}, 0);
        left.root.x += 20;
        PersonPose raw = makePose(personBox(6), left, rightArm());
        PersonPose iso = raw;
        for (int k = 0; k < 21; ++k) {
            if (k >= 18) iso.keypoints[3 * (kRoot[0] + k)] += 40.0f;
            iso.keypoints[3 * (kRoot[0] + k) + 2] = 2.4f;
        }
        if (c.nanWrist) {
            iso.keypoints[3 * kWrist[0]] = nan;
            for (int k : {kShoulder[0], kElbow[0], kWrist[0]}) iso.keypoints[3 * k + 2] = 30.0f;
        }
        if (c.nanScore) raw.keypoints[3 * kRoot[0] + 2] = nan;
        const PoseFrameResult r = tracker.update({raw}, {iso}, 1);
        const FusionMeta& meta = r.meta[0][0];
        EXPECT_EQ(meta.hand_state, "conflict");
        EXPECT_EQ(meta.hand_source, "raw");
        EXPECT_TRUE(meta.selected_hand_valid);
        EXPECT_EQ(std::isnan(meta.selected_hand_score), c.nanScore);
        EXPECT_EQ(std::isnan(r.temporalSelected[0].keypoints[3 * kWrist[0]]), c.nanWrist);
        EXPECT_EQ(r.limbs[0].state, c.state);
        EXPECT_NEAR(r.limbs[0].wrist[0], c.state == trelvo::Recovered ? 117.6 : 100.0, kTol);
    }
}

// Frame 0: raw hand and wrist at (100,300), hand scores 2.5. Frame 1: the raw wrist and
// hand (scores 2.0) moved to x 150; the isolated arm stayed with a better hand (2.7) at
// (100,300). The isolated hand wins (2.7 + 3 = 5.7 against 2.0 + 3 + 0.6 - 1.2 = 4.4) and,
// 0.7 better, pulls its arm along, so the gap is its own wrist gap 0, not the 50/500 =
// 0.1 to the raw wrist: the "inferred" hand is recovered on the track at (100,300).
// Only the wrists differ, so the median arm distance is 0: the arms agree.
TEST(PoseFusionTracker, PulledArmKeepsTheHandRecoverable) {
    PoseFusionTracker tracker;
    Arm left = leftArm();
    left.handScore = 2.5f;
    const PersonPose first = makePose(personBox(4), left, rightArm());
    tracker.update({first}, {first}, 0);
    Arm rawLeft = leftArm();
    rawLeft.wrist.x = rawLeft.root.x = 150;
    rawLeft.handScore = 2.0f;
    Arm isoLeft = leftArm();
    isoLeft.armScore = 0.6f;
    isoLeft.handScore = 2.7f;
    const PoseFrameResult r =
        tracker.update({makePose(personBox(4), rawLeft, rightArm())}, {makePose(personBox(4), isoLeft, rightArm())}, 1);
    expectMeta(r.meta[0][0], true, true, false, false, 2.7, "isolated", "inferred");
    expectAt(r.temporalSelected[0], kWrist[0], 100, 300, 0);
    EXPECT_FLOAT_EQ(scoreOf(r.temporalSelected[0], kWrist[0]), 0.6f);
    EXPECT_EQ(r.limbs[0].state, trelvo::Recovered);
    EXPECT_NEAR(r.limbs[0].wrist[0], 100.0, kTol);
}

// Disagreeing left arm estimates and no learnt lengths yet (120/110): the elbow is one of
// P1 = (60.414, 213.282) and P2 = (204.313, 159.320) (see the elbow test below). Frame 0
// has the selected elbow at (100,200), so the track keeps P1. The person is then away;
// back with the selected elbow at (200,160). After 12 missed frames the track blends and
// keeps its elbow P1 as the anchor; after 13 it restarts and anchors on the selected
// elbow, choosing P2.
TEST(PoseFusionTracker, RestartedTrackAnchorsOnTheSelectedElbow) {
    struct Case {
        int returnFrame;
        Xy expected;
    };
    for (const Case c : {Case{13, {60.414, 213.282}}, Case{14, {204.313, 159.320}}}) {
        SCOPED_TRACE(c.returnFrame);
        PoseFusionTracker tracker;
        const auto frame = [&](int index, Xy elbow) {
            const Arm left{{100, 100}, elbow, {160, 260}, {160, 260}};
            Arm isoLeft{{100, 100}, {elbow.x + 40, elbow.y}, {190, 260}, {160, 260}};
            isoLeft.armScore = 0.5f;
            return tracker.update({makePose(personBox(3), left, rightArm())},
                                  {makePose(personBox(3), isoLeft, rightArm())}, index);
        };
        const PoseFrameResult start = frame(0, {100, 200});
        EXPECT_NEAR(start.limbs[0].elbow[0], 60.414, kTol);
        const PoseFrameResult back = frame(c.returnFrame, {200, 160});
        EXPECT_EQ(back.limbs[0].state, trelvo::Observed);
        EXPECT_NEAR(back.limbs[0].elbow[0], c.expected.x, kTol);
        EXPECT_NEAR(back.limbs[0].elbow[1], c.expected.y, kTol);
    }
}

// The left arm's isolated estimate disagrees (elbow +40 px, wrist +30 px) at the last
// frame and, when firstAgreement is 1, at frame 0 too, leaving 9 own samples; the right
// arm always agrees. The left hand, observed, is then reached by the elbow: at upper
// from the shoulder S = (100,100) and fore from the hand root R, nearer the previous
// elbow. For R = (160,260), |R - S| = hypot(60,160) = 170.88 and u = (0.3511, 0.9363):
//  right lengths 80/120: x = (170.88^2 + 80^2 - 120^2) / (2 * 170.88) = 62.032,
//   h = sqrt(80^2 - x^2) = 50.518, P1 = S + x*u + h*(-u.y, u.x) = (74.479, 175.820),
//   P2 = (169.082, 140.344);
//  own lengths 100/84.85 (elbow (100,200)): P1 = (100, 200);
//  first frame, no history: 0.24 and 0.22 of 500 = 120/110, x = 92.170, h = 76.842,
//   P1 = (60.414, 213.282) is nearer the selected elbow (100,200);
//  right 230/250 exceed the reach 0.95 * 500 = 475: both scaled by 475/480 to
//   227.604/247.396, x = 57.932, h = 220.108, P1 = (-85.752, 231.529).
// For R = (118,124), |R - S| = 30 and u = (0.6, 0.8): with 80/120, 30 <= 120 - 80 and the
// elbow is S - 80u = (52, 36); with 120/80 it is S + 120u = (172, 196).
TEST(PoseFusionTracker, ElbowUsesLearntLengthsAndNearestIntersection) {
    struct Case {
        const char* name;
        Xy elbow, root;
        double rightShoulderY, rightElbowY, rightWristY;
        int firstAgreement, lastFrame;
        Xy expected;
    };
    const Case cases[] = {
        {"9 own samples, right lengths, P1 nearer", {100, 200}, {160, 260}, 100, 180, 300, 1, 10, {74.479, 175.820}},
        {"10 own samples, own lengths", {100, 200}, {160, 260}, 100, 180, 300, 0, 10, {100, 200}},
        {"P2 nearer the earlier elbow", {170, 140}, {160, 260}, 100, 180, 300, 1, 10, {169.082, 140.344}},
        {"no history yet", {100, 200}, {160, 260}, 100, 180, 300, 1, 0, {60.414, 213.282}},
        {"lengths beyond reach", {100, 200}, {160, 260}, 20, 250, 500, 1, 10, {-85.752, 231.529}},
        {"hand within fore - upper", {100, 200}, {118, 124}, 100, 180, 300, 1, 10, {52, 36}},
        {"hand within upper - fore", {100, 200}, {118, 124}, 100, 220, 300, 1, 10, {172, 196}},
        // 15/500 = 0.03 < 0.04: the right arm learns nothing and the left keeps its own 9 samples.
        {"right samples out of range", {100, 200}, {160, 260}, 100, 115, 300, 1, 10, {100, 200}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Arm left{{100, 100}, c.elbow, c.root, c.root};
        Arm isoLeft{{100, 100}, {c.elbow.x + 40, c.elbow.y}, {c.root.x + 30, c.root.y}, c.root};
        isoLeft.armScore = 0.5f;
        const Arm right{{200, c.rightShoulderY}, {200, c.rightElbowY}, {200, c.rightWristY}, {200, c.rightWristY}};
        const PersonPose raw = makePose(personBox(3), left, right);
        const PersonPose disagreeing = makePose(personBox(3), isoLeft, right);
        PoseFusionTracker tracker;
        PoseFrameResult r;
        for (int frame = 0; frame <= c.lastFrame; ++frame) {
            const bool agree = frame >= c.firstAgreement && frame < c.lastFrame;
            r = tracker.update({raw}, {agree ? raw : disagreeing}, frame);
        }
        expectMeta(r.meta[0][0], false, true, true, true, 0.8, "raw", "consensus");
        EXPECT_EQ(r.limbs[0].state, trelvo::Observed);
        EXPECT_NEAR(r.limbs[0].elbow[0], c.expected.x, kTol);
        EXPECT_NEAR(r.limbs[0].elbow[1], c.expected.y, kTol);
        EXPECT_FLOAT_EQ(r.limbs[0].elbow[2], 0.9f);
        expectAt(r.v2[0], kElbow[0], c.expected.x, c.expected.y);
        expectAt(r.v2[0], kWrist[0], c.root.x, c.root.y);
        // The right arm agrees and its hand is observed: v2 keeps the smoothed elbow.
        expectAt(r.v2[0], kElbow[1], 200, c.rightElbowY);
    }
}

// No history yet (120/110) and disagreeing arm estimates: the elbow lies on the line from
// the shoulder S towards the hand root R, at 120 px along u = (R - S) / |R - S|. The
// shoulder passes through float box-normalisation, which leaves S off the integer grid
// by about 1e-6 px, so the stored elbow sits on a float rounding boundary and is exact
// only when u is that quotient (a product with the reciprocal of |R - S| is off by an ulp).
//  R straight above S at 3 px (within 120 - 110): E = S + 120 * (0, -1) = (75, -21);
//  R 265 px away along (-0.8, 0.6) (beyond 230): E = S + 120u = (125, 150).
TEST(PoseFusionTracker, ElbowOnTheLineUsesTheExactDirection) {
    struct Case {
        const char* name;
        Xy shoulder, elbow, root;
        float x, y;
    };
    const Case cases[] = {
        {"hand within upper - fore", {75, 99}, {100, 150}, {75, 96}, 75.0f, -21.0f},
        {"hand beyond reach", {221, 78}, {115, 158}, {9, 237}, 125.0f, 150.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Arm left{c.shoulder, c.elbow, c.root, c.root};
        Arm isoLeft{c.shoulder, {c.elbow.x + 40, c.elbow.y}, {c.root.x + 30, c.root.y}, c.root};
        isoLeft.armScore = 0.5f;
        PoseFusionTracker tracker;
        const PoseFrameResult r = tracker.update({makePose(personBox(3), left, rightArm())},
                                                 {makePose(personBox(3), isoLeft, rightArm())}, 0);
        expectMeta(r.meta[0][0], false, true, true, true, 0.8, "raw", "consensus");
        EXPECT_EQ(r.limbs[0].state, trelvo::Observed);
        EXPECT_EQ(r.limbs[0].elbow[0], c.x);
        EXPECT_EQ(r.limbs[0].elbow[1], c.y);
        EXPECT_EQ(r.v2[0].keypoints[3 * kElbow[0]], c.x);
        EXPECT_EQ(r.v2[0].keypoints[3 * kElbow[0] + 1], c.y);
    }
}

// The right arm gives samples of 80/120 px before switchFrame and of 100/100 px from
// then on; the left arm never agrees and borrows the right lengths at lastFrame.
//  Frames 0-130, switch at 70: only the last 120 samples count (49 + 71), median
//   100/100: x = d/2 = 85.440, h = sqrt(100^2 - x^2) = 51.962, elbow (81.347, 198.245)
//   on the side of the earlier elbows. All 131 samples would give 80/120 and (74.479, 175.820).
//  Frames 0-9, switch at 5: 5 + 5 samples, even count, medians (80+100)/2 = 90 and
//   (120+100)/2 = 110: x = 73.736, h = 51.604, elbow (77.572, 187.161).
TEST(PoseFusionTracker, LimbLengthsAreMediansOfTheLast120Samples) {
    struct Case {
        int switchFrame, lastFrame;
        Xy expected;
    };
    for (const Case c : {Case{70, 130, {81.347, 198.245}}, Case{5, 9, {77.572, 187.161}}}) {
        SCOPED_TRACE(c.lastFrame);
        const Arm left{{100, 100}, {100, 200}, {160, 260}, {160, 260}};
        Arm isoLeft{{100, 100}, {140, 200}, {190, 260}, {160, 260}};
        isoLeft.armScore = 0.5f;
        PoseFusionTracker tracker;
        PoseFrameResult r;
        for (int frame = 0; frame <= c.lastFrame; ++frame) {
            const Arm right{{200, 100}, {200, frame < c.switchFrame ? 180.0 : 200.0}, {200, 300}, {200, 300}};
            r = tracker.update({makePose(personBox(8), left, right)}, {makePose(personBox(8), isoLeft, right)}, frame);
        }
        EXPECT_FALSE(r.meta[0][0].consensus);
        EXPECT_NEAR(r.limbs[0].elbow[0], c.expected.x, kTol);
        EXPECT_NEAR(r.limbs[0].elbow[1], c.expected.y, kTol);
    }
}

}  // namespace
