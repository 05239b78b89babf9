/*
 * Turns frame results and CAN snapshots into JSON whose keys keep their insertion order, and reads
 * CAN snapshots back. Results are only written here. CAN fields go through one shared field list
 * that both CanWriter and CanReader visit, so their keys and order cannot drift apart. The reader
 * refuses integers that do not fit their field instead of letting them wrap.
 */
#include "serialization.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "rounding.hpp"

namespace vys {

namespace {

using Json = nlohmann::ordered_json;

// The key is always written: it holds the value, or JSON null when the optional is empty.
template <typename T>
Json orNull(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

Json regionJson(const RegionRisk& region) {
    Json out;
    out["status"] = region.status;
    out["risk_score"] = orNull(region.riskScore);
    out["risk_level"] = region.riskLevel;
    out["decision"] = region.decision;
    out["source"] = region.source;
    out["track_id"] = region.trackId;
    out["side"] = region.side;
    // state appears only when set, and the geometry keys only when regionAreaPx is set. Once
    // present, each geometry key is null when its own value is missing.
    if (region.state) out["state"] = *region.state;
    if (region.regionAreaPx) {
        out["region_area_px"] = *region.regionAreaPx;
        out["door_overlap_px"] = orNull(region.doorOverlapPx);
        out["region_overlap_ratio"] = orNull(region.regionOverlapRatio);
        out["min_distance_px"] = orNull(region.minDistancePx);
        out["region_scale_px"] = orNull(region.regionScalePx);
        out["distance_relative"] = orNull(region.distanceRelative);
    }
    return out;
}

Json riskJson(const RiskResult& risk) {
    Json out;
    out["status"] = risk.status;
    out["risk_score"] = orNull(risk.riskScore);
    out["risk_level"] = risk.riskLevel;
    out["decision"] = risk.decision;
    out["source"] = orNull(risk.source);
    out["track_id"] = orNull(risk.trackId);
    out["side"] = orNull(risk.side);
    out["regions"] = Json::array();
    for (const RegionRisk& region : risk.regions) out["regions"].push_back(regionJson(region));
    // The door mask block and both distance thresholds are written only when the mask status is
    // non-empty.
    if (!risk.doorMask.status.empty()) {
        const RiskDoorMask& door = risk.doorMask;
        out["door_mask"] = {{"status", door.status},
                            {"annotation_index", door.annotationIndex},
                            {"path", orNull(door.path)},
                            {"format", door.format},
                            {"area_px", door.areaPx}};
        out["warning_distance_relative"] = risk.warningDistanceRelative;
        out["release_distance_relative"] = risk.releaseDistanceRelative;
    }
    return out;
}

Json limbJson(const PersonSide& side) {
    // consensus maps to the word "consensus" and everything else to "inferred", matching the
    // renderer's solid and dashed limbs.
    return {{"limb_state", side.consensus ? "consensus" : "inferred"},
            {"hand_source", side.hand_source},
            {"hand_state", side.hand_state},
            {"distance_eligible", side.distance_eligible},
            {"alarm_eligible", side.alarm_eligible}};
}

// index is the person's position in the persons list, not the track id. smoothedKeypoints and
// temporalKeypoints are indexed by the same k, so each needs at least as many entries as
// keypoints.
Json skeletonJson(const PersonResult& person, std::size_t index) {
    Json keypoints = Json::array();
    Json scores = Json::array();
    Json smoothed = Json::array();
    Json temporal = Json::array();
    for (std::size_t k = 0; k < person.keypoints.size(); ++k) {
        // Coordinates are rounded to 3 decimals; the score at [2] goes into its own array,
        // unrounded.
        keypoints.push_back({rounded(person.keypoints[k][0], 3), rounded(person.keypoints[k][1], 3)});
        scores.push_back(person.keypoints[k][2]);
        smoothed.push_back(person.smoothedKeypoints[k]);
        temporal.push_back(person.temporalKeypoints[k]);
    }
    Json out;
    out["track_id"] = person.trackId;
    out["person_index"] = index;
    out["layout"] = "coco_wholebody_133";
    out["keypoints"] = std::move(keypoints);
    out["metadata"] = {{"left", limbJson(person.sides[0])}, {"right", limbJson(person.sides[1])}};
    out["confidence"] = person.confidence;
    out["keypoint_scores"] = std::move(scores);
    out["smoothed_keypoints"] = std::move(smoothed);
    out["temporal_keypoints"] = std::move(temporal);
    return out;
}

Json brightnessJson(const BrightnessStatus& status) {
    Json out;
    out["state"] = status.state;
    out["reason"] = status.reason;
    // An empty transition is written as null.
    out["transition"] = status.transition.empty() ? Json(nullptr) : Json(status.transition);
    out["allow_downstream"] = status.allowDownstream;
    out["median_luma"] = status.medianLuma;
    out["p75_luma"] = status.p75Luma;
    out["mean_luma"] = status.meanLuma;
    out["dark_pixel_luma"] = status.darkPixelLuma;
    out["dark_ratio"] = status.darkRatio;
    out["dark_tile_ratio"] = status.darkTileRatio;
    out["dark_streak"] = status.darkStreak;
    out["bright_streak"] = status.brightStreak;
    out["enter_frames"] = status.enterFrames;
    out["exit_frames"] = status.exitFrames;
    return out;
}

// Each field of a channel's state with its key, in the order a result lists them: the one list
// the writer and the reader of CAN states go through.
template <typename Channel, typename Visit>
void forEachChannelField(Channel& channel, Visit&& visit) {
    // Channel is const when writing and non-const when reading; the visitor picks its overload
    // from each field's type.
    visit("positions", channel.positions);
    visit("valid", channel.valid);
    visit("received", channel.received);
    visit("received_monotonic_ns", channel.received_monotonic_ns);
    visit("device_timestamp_us", channel.device_timestamp_us);
    visit("age_ms", channel.age_ms);
    visit("fd", channel.fd);
    visit("extended", channel.extended);
}

// The same for the link's state as a whole.
template <typename Snapshot, typename Visit>
void forEachSnapshotField(Snapshot& snapshot, Visit&& visit) {
    visit("source", snapshot.source);
    visit("status", snapshot.status);
    visit("received", snapshot.received);
    visit("transmitted", snapshot.transmitted);
    visit("transmit_errors", snapshot.transmit_errors);
    visit("receive_errors", snapshot.receive_errors);
    visit("channels", snapshot.channels);
}

// Writes each field it is shown under its key.
struct CanWriter {
    // The writer holds a reference. Each nested channel gets its own fresh object, which is then
    // moved into the array.
    Json& out;
    template <typename T>
    void operator()(const char* key, const T& value) const {
        out[key] = value;
    }
    // This exact overload beats the template for the channel array, so channels are written as
    // objects through the same field list.
    void operator()(const char* key, const std::array<CanChannelState, 2>& channels) const {
        out[key] = Json::array();
        for (const CanChannelState& channel : channels) {
            Json object;
            forEachChannelField(channel, CanWriter{object});
            out[key].push_back(std::move(object));
        }
    }
};

// A recorded integer, none when it does not fit T; a fraction or another type is
// a type error. Refuses what the library's conversion would wrap or truncate.
template <typename T>
std::optional<T> integerOf(const Json& value) {
    // Throws the library's type_error with id 302, the same exception type callers see from get.
    // For example, integerOf<int32_t> gives nullopt for 3000000000, -1 for -1, and a type error
    // for 2.5, while integerOf<uint32_t> gives nullopt for -1.
    if (!value.is_number_integer())
        throw Json::type_error::create(302, std::string("type must be integer, but is ") + value.type_name(), &value);
    // The maximum is widened to 64 bits so that signed and unsigned stored values compare without
    // conversion surprises.
    constexpr auto most = static_cast<std::uint64_t>(std::numeric_limits<T>::max());
    bool fits = false;
    if (value.is_number_unsigned()) {
        fits = value.get<std::uint64_t>() <= most;
    } else {
        const auto signedValue = value.get<std::int64_t>();
        // Non-negative values only need to be at most the maximum. Negative values fit only a
        // signed T, and only down to its minimum.
        fits = signedValue >= 0
                   ? static_cast<std::uint64_t>(signedValue) <= most
                   : std::is_signed_v<T> && signedValue >= static_cast<std::int64_t>(std::numeric_limits<T>::min());
    }
    return fits ? std::optional<T>(value.get<T>()) : std::nullopt;
}

template <typename T>
T counterAt(const Json& object, const char* key) {
    // A missing key throws from at; a value that does not fit throws a runtime_error naming the
    // key.
    const std::optional<T> value = integerOf<T>(object.at(key));
    if (!value) throw std::runtime_error(std::string("Recorded CAN value out of range: ") + key);
    return *value;
}

// Reads each field it is shown from its key, refusing what does not fit the field.
struct CanReader {
    const Json& object;
    // Exact overloads win over the template for strings, bools, doubles, positions and channels.
    // That leaves the template for integer counters, and the static_assert rejects any other field
    // type at compile time.
    void operator()(const char* key, std::string& value) const { value = object.at(key).get<std::string>(); }
    void operator()(const char* key, bool& value) const { value = object.at(key).get<bool>(); }
    void operator()(const char* key, double& value) const { value = object.at(key).get<double>(); }
    template <typename T>
    void operator()(const char* key, T& counter) const {
        static_assert(std::is_integral_v<T>);
        counter = counterAt<T>(object, key);
    }
    // Exactly four entries are required, each an integer from -1 to 255.
    void operator()(const char* key, std::array<std::int32_t, 4>& positions) const {
        const Json& values = object.at(key);
        if (!values.is_array() || values.size() != positions.size())
            throw std::runtime_error("Invalid recorded CAN positions");
        for (std::size_t i = 0; i < positions.size(); ++i) {
            const std::optional<std::int32_t> position = integerOf<std::int32_t>(values[i]);
            if (!position || *position < -1 || *position > 255)
                throw std::runtime_error("Recorded CAN position out of range");
            positions[i] = *position;
        }
    }
    // Exactly two channels are required, each read from its own object through the shared field
    // list.
    void operator()(const char* key, std::array<CanChannelState, 2>& channels) const {
        const Json& values = object.at(key);
        if (!values.is_array() || values.size() != channels.size())
            throw std::runtime_error("Invalid recorded CAN channels");
        for (std::size_t i = 0; i < channels.size(); ++i) forEachChannelField(channels[i], CanReader{values[i]});
    }
};

}  // namespace

Json serializeCan(const CanSnapshot& snapshot) {
    Json out;
    forEachSnapshotField(snapshot, CanWriter{out});
    return out;
}

// Starts from a default snapshot and fills it field by field. Any missing key, wrong type or
// out-of-range value throws, so a partial snapshot is never returned.
CanSnapshot deserializeCan(const Json& object) {
    CanSnapshot snapshot;
    forEachSnapshotField(snapshot, CanReader{object});
    return snapshot;
}

Json serializeResult(const FrameResult& result) {
    const BrightnessStatus& brightness = result.brightness;
    Json out;
    out["frame_index"] = result.frameIndex;
    out["track_ids"] = result.trackIds;
    out["boxes"] = result.boxes;
    out["skeletons"] = Json::array();
    for (std::size_t i = 0; i < result.persons.size(); ++i)
        out["skeletons"].push_back(skeletonJson(result.persons[i], i));
    out["risk"] = riskJson(result.risk);
    out["can"] = serializeCan(result.can);
    // vision_enabled and risk_valid both mirror the gate's allowDownstream flag.
    out["vision_enabled"] = brightness.allowDownstream;
    out["image_quality"] = brightness.state;
    out["risk_valid"] = brightness.allowDownstream;
    out["brightness"] = brightnessJson(brightness);
    out["timing"] = {{"detector_ms", result.detectorMs},
                     {"pose_ms", result.poseMs},
                     {"fusion_risk_ms", result.fusionRiskMs},
                     {"capture_to_result_ms", result.captureToResultMs}};
    // Nanoseconds become milliseconds by a factor of 1e-6, so 1500000 ns is written as 1.5.
    out["capture"] = {{"sequence", result.capture.driverSequence},
                      {"capture_monotonic_ms", static_cast<double>(result.capture.captureMonotonicNs) * 1e-6},
                      {"driver_timestamp_ms", static_cast<double>(result.capture.driverTimestampNs) * 1e-6}};
    // The top-level copy is rounded to 3 decimals; the one under "timing" is not rounded.
    out["capture_to_result_ms"] = rounded(result.captureToResultMs, 3);
    out["calibration_verified"] = result.calibrationVerified;
    return out;
}

}  // namespace vys
