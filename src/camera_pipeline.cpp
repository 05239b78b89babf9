/*
 * Runs a three-stage camera pipeline that turns each captured frame into a published FrameResult
 * carrying tracked people, fused poses, hands, a door-risk verdict and CAN state. A capture thread
 * reads frames from a live Camera, or from a SessionReader when replaying, into a bounded queue. A
 * detector thread applies a brightness gate and the person detector, then queues a Detected
 * element. An inference thread tracks boxes, runs pose estimation, fuses poses, evaluates door
 * risk and publishes the result. The three threads share stopRequested, running and the counters;
 * a mutex guards the camera, the first error, the started flag and latencySum; callers construct
 * the pipeline, call start() once, optionally requestStop(), then join(), which rethrows the first
 * thread error.
 */
#include "camera_pipeline.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <utility>

#include "bounded_queue.hpp"
#include "brightness_gate.hpp"
#include "can_bus.hpp"
#include "common.hpp"
#include "detector.hpp"
#include "inference_session.hpp"
#include "output_writer.hpp"
#include "pose_engine.hpp"
#include "pose_fusion.hpp"
#include "pose_record.hpp"
#include "serialization.hpp"
#include "thread_safety.hpp"
#include "trt_engine.hpp"

namespace vys {

namespace {

using Json = nlohmann::ordered_json;

// Converts one entry of a verdict's "regions" array. Required keys are read with at(), which
// throws when the key is absent; the rest go through optionalField.
RegionRisk regionOf(const Json& region) {
    RegionRisk r;
    r.status = region.at("status").get<std::string>();
    r.riskScore = optionalField<double>(region, "risk_score");
    r.riskLevel = region.at("risk_level").get<std::string>();
    r.decision = region.at("decision").get<std::string>();
    r.source = region.at("source").get<std::string>();
    r.trackId = region.at("track_id").get<std::int32_t>();
    r.side = region.at("side").get<std::string>();
    r.state = optionalField<std::string>(region, "state");
    r.regionAreaPx = optionalField<std::int32_t>(region, "region_area_px");
    r.doorOverlapPx = optionalField<std::int32_t>(region, "door_overlap_px");
    r.regionOverlapRatio = optionalField<double>(region, "region_overlap_ratio");
    r.minDistancePx = optionalField<double>(region, "min_distance_px");
    r.regionScalePx = optionalField<double>(region, "region_scale_px");
    r.distanceRelative = optionalField<double>(region, "distance_relative");
    return r;
}

// Reads the verdict's "door_mask" object; "path" is the only key read through optionalField.
RiskDoorMask doorMaskOf(const Json& door) {
    RiskDoorMask d;
    d.status = door.at("status").get<std::string>();
    d.annotationIndex = door.at("annotation_index").get<std::int32_t>();
    d.path = optionalField<std::string>(door, "path");
    d.format = door.at("format").get<std::string>();
    d.areaPx = door.at("area_px").get<std::int32_t>();
    return d;
}

// Builds a RiskResult from a verdict such as doorRisk->evaluate or withheldVerdict produces.
// Unlike each region, source, track_id and side are read through optionalField here, because a
// withheld verdict sets them to null.
RiskResult riskOf(const Json& verdict) {
    RiskResult risk;
    risk.status = verdict.at("status").get<std::string>();
    risk.riskScore = optionalField<double>(verdict, "risk_score");
    risk.riskLevel = verdict.at("risk_level").get<std::string>();
    risk.decision = verdict.at("decision").get<std::string>();
    risk.source = optionalField<std::string>(verdict, "source");
    risk.trackId = optionalField<std::int32_t>(verdict, "track_id");
    risk.side = optionalField<std::string>(verdict, "side");
    risk.doorMask = doorMaskOf(verdict.at("door_mask"));
    risk.warningDistanceRelative = verdict.at("warning_distance_relative").get<double>();
    risk.releaseDistanceRelative = verdict.at("release_distance_relative").get<double>();
    // get<vector>: a non-array "regions" is a type error, not a one-element list
    for (const Json& region : verdict.at("regions").get<std::vector<Json>>()) risk.regions.push_back(regionOf(region));
    return risk;
}

// Unpacks a flat keypoint array of triples: keypoint k takes elements 3k, 3k+1 and 3k+2, so
// keypoint 2 reads indices 6, 7 and 8. pose.keypoints must hold at least three values per slot of
// KeypointSet.
KeypointSet widened(const trelvo::PersonPose& pose) {
    KeypointSet set{};
    for (std::size_t k = 0; k < set.size(); ++k)
        set[k] = {pose.keypoints[k * 3], pose.keypoints[k * 3 + 1], pose.keypoints[k * 3 + 2]};
    return set;
}

// Copies five fusion metadata fields in the order PersonSide's aggregate initialisation expects.
PersonSide sideOf(const trelvo::FusionMeta& meta) {
    return {meta.hand_state, meta.hand_source, meta.consensus, meta.distance_eligible, meta.alarm_eligible};
}

// A true side flag maps to "left" and a false one to "right"; keypoints are unpacked in triples,
// as in widened.
HandRegion handOf(const trelvo::GlobalHand& hand) {
    HandRegion region;
    region.person_id = hand.person_id;
    region.trackId = hand.trackId;
    region.side = hand.side ? "left" : "right";
    for (std::size_t k = 0; k < region.keypoints.size(); ++k)
        region.keypoints[k] = {hand.keypoints[k * 3], hand.keypoints[k * 3 + 1], hand.keypoints[k * 3 + 2]};
    return region;
}

}  // namespace

// Frame index, track ids and boxes come from the record, with four doubles per box; the risk comes
// from the verdict. A missing or mistyped key throws.
FrameResult makeFrameResult(const Json& record, const Json& verdict, const CaptureMetadata& capture) {
    FrameResult result;
    result.frameIndex = record.at("frame_index").get<std::int32_t>();
    result.trackIds = record.at("track_ids").get<std::vector<std::int32_t>>();
    result.boxes = record.at("boxes").get<std::vector<std::array<double, 4>>>();
    result.capture = capture;
    result.risk = riskOf(verdict);
    return result;
}

namespace detail {

// Appends one PersonResult per entry of temporalSelected, taking box and raw keypoints from that
// entry, smoothed keypoints from temporal[k], temporal keypoints from v2[k] and both sides from
// meta[k]. Global hands are then appended. Nothing already in result is cleared.
void attachPoses(FrameResult& result, const trelvo::PoseFrameResult& fusion) {
    // at(): the fusion lists run in parallel; a short one must not be read past its end
    for (std::size_t k = 0; k < fusion.temporalSelected.size(); ++k) {
        const trelvo::PersonPose& selected = fusion.temporalSelected[k];
        PersonResult person;
        person.trackId = selected.box.id;
        person.confidence = selected.box.score;
        person.x1 = selected.box.x1;
        person.y1 = selected.box.y1;
        person.x2 = selected.box.x2;
        person.y2 = selected.box.y2;
        person.keypoints = widened(selected);
        person.smoothedKeypoints = widened(fusion.temporal.at(k));
        person.temporalKeypoints = widened(fusion.v2.at(k));
        const auto& meta = fusion.meta.at(k);
        person.sides = {sideOf(meta[0]), sideOf(meta[1])};
        result.persons.push_back(std::move(person));
    }
    for (const trelvo::GlobalHand& hand : fusion.globalHands) result.hands.push_back(handOf(hand));
}

}  // namespace detail

}  // namespace vys

namespace vys {

namespace detail {

// True when some other box has less than half the area of box i. With box i at 100x100 (10000), a
// 60x60 box (3600 < 5000) returns true, but an 80x80 box (6400) does not. A lone box returns
// false. Areas are floored at 1, so a degenerate box is never treated as zero.
bool needsIsolatedRun(const std::vector<trelvo::Box>& boxes, std::size_t i) {
    const auto area = [](const trelvo::Box& b) {
        return std::max(1.0, (double(b.x2) - double(b.x1)) * (double(b.y2) - double(b.y1)));
    };
    const double own = area(boxes[i]);
    for (std::size_t j = 0; j < boxes.size(); ++j)
        if (j != i && area(boxes[j]) < 0.5 * own) return true;
    return false;
}

}  // namespace detail

namespace {

using Json = nlohmann::ordered_json;

// The element the detector thread hands to the inference thread, one per captured frame.
struct Detected {
    CapturedFrame frame;
    std::vector<trelvo::Box> detections;  // empty when the gate withheld the frame
    BrightnessStatus brightness;
    // Covers both the brightness gate and, when it ran, the detector.
    double detectorMs = 0;
};

// Upper bound on queue capacity that the Impl constructor enforces.
constexpr std::size_t kMaxQueueCapacity = 8;
// Largest int32 value; frame indices are cast to std::int32_t downstream, so inferenceLoop throws
// once an index exceeds it.
constexpr std::uint64_t kMaxFrameIndex = 2147483647;

// Converts a nanosecond difference to milliseconds: 2,500,000 ns gives 2.5 ms.
double elapsedMs(std::uint64_t from, std::uint64_t to) { return double(to - from) * 1e-6; }

// A non-blocking CUDA stream for one thread's GPU work, destroyed with its scope.
class Stream {
  public:
    Stream() {
        TRELVO_CHECK_CUDA_AS(cudaStreamCreateWithFlags(&stream_, cudaStreamNonBlocking),
                             "cudaStreamCreateWithFlags(&value,cudaStreamNonBlocking)");
    }
    ~Stream() { cudaStreamDestroy(stream_); }
    // Copying is deleted so that each created stream is destroyed exactly once.
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    cudaStream_t get() const { return stream_; }

  private:
    cudaStream_t stream_ = nullptr;
};

// Builds a cv::Mat header over the image's own bytes with its row stride, without copying. cv::Mat
// takes a non-const pointer, hence the const_cast, and the Mat is only valid while image lives.
cv::Mat wrap(const BgrImage& image) {
    return cv::Mat(image.height, image.width, CV_8UC3, const_cast<std::uint8_t*>(image.data.data()),
                   static_cast<std::size_t>(image.stride));
}

// The verdict of a frame the brightness gate withheld.
Json withheldVerdict(const BrightnessStatus& gate, std::int32_t frameIndex, const PipelineConfig& config) {
    // Fills every key that riskOf reads with at(), and sets the keys it reads through
    // optionalField to null, so this verdict parses just like one from the door risk.
    Json doorMask = Json::object();
    doorMask["status"] = "not_evaluated";
    doorMask["annotation_index"] = frameIndex;
    doorMask["path"] = nullptr;
    doorMask["format"] = "none";
    doorMask["area_px"] = 0;
    Json verdict = Json::object();
    verdict["status"] = gate.state;
    verdict["risk_score"] = nullptr;
    verdict["risk_level"] = "unavailable";
    verdict["decision"] = "BRIGHTNESS_GATE";
    verdict["source"] = "brightness_gate";
    verdict["track_id"] = nullptr;
    verdict["side"] = nullptr;
    verdict["door_mask"] = std::move(doorMask);
    verdict["warning_distance_relative"] = config.warningRelative;
    verdict["release_distance_relative"] = config.releaseRelative;
    verdict["regions"] = Json::array();
    return verdict;
}

// The CAN state a replayed frame was recorded with.
CanSnapshot recordedCan(const Json& record) {
    // A "result" that is not an object, or one that has no "can" key, yields status NOT_RECORDED.
    // Either way, source is overwritten with "replay".
    const Json& result = record.at("result");
    CanSnapshot can;
    if (result.is_object() && result.contains("can"))
        can = deserializeCan(result.at("can"));
    else
        can.status = "NOT_RECORDED";
    can.source = "replay";
    return can;
}

}  // namespace

// State shared by the caller's thread and the three pipeline threads. Queues link capture to
// detector and detector to inference.
struct CameraPipeline::Impl {
    explicit Impl(PipelineConfig c);
    ~Impl();

    void start() EXCLUDES(mutex);
    void stop() EXCLUDES(mutex);
    void fail() EXCLUDES(mutex);
    void joinThreads();
    void runThread(void (Impl::*loop)());
    Camera* liveCamera() EXCLUDES(mutex);
    void captureLoop();
    void detectorLoop();
    void inferenceLoop();
    void loadDoorMask();
    void warmUp();
    std::shared_ptr<FrameResult> visionResult(Detected& element, const Json* recorded, cudaStream_t stream,
                                              trelvo::BoxTracker& boxes, trelvo::PoseFusionTracker& fusion,
                                              Json& record);
    std::shared_ptr<FrameResult> withheldResult(const Detected& element, const Json* recorded, Json& record);
    std::shared_ptr<FrameResult> newResult(const Json& record, const Json& verdict, const Detected& element) const;
    void publish(const std::shared_ptr<FrameResult>& result, const Json& record, const Json* recorded) EXCLUDES(mutex);

    PipelineConfig config;
    BoundedQueue<CapturedFrame> captureQueue;
    BoundedQueue<Detected> detectionQueue;
    // Written by publish and read by latest(), with no lock.
    std::shared_ptr<const FrameResult> latestResult;  // atomic load and store only
    std::unique_ptr<OutputWriter> outputWriter;
    std::unique_ptr<SessionWriter> sessionWriter;
    std::unique_ptr<SessionReader> sessionReader;
    trelvo::TrtLogger logger{nvinfer1::ILogger::Severity::kWARNING};
    std::unique_ptr<Detector> detector;
    std::unique_ptr<trelvo::RtmwEngine> poseEngine;
    std::unique_ptr<DoorRisk> doorRisk;
    // Built once by loadDoorMask; each FrameResult shares this same pointer.
    std::shared_ptr<const BinaryMask> doorMaskSnapshot;
    // Guards camera, error, started and latencySum.
    mutable locking::Mutex mutex;
    std::unique_ptr<Camera> camera GUARDED_BY(mutex);
    std::unique_ptr<CanBus> canBus;
    std::thread captureThread;
    std::thread detectorThread;
    std::thread inferenceThread;
    std::exception_ptr error GUARDED_BY(mutex);
    bool started GUARDED_BY(mutex) = false;
    // Set by stop() and checked by each loop without taking the mutex.
    std::atomic<bool> stopRequested{false};
    // True from a successful start until the inference loop ends or stop() runs; this is what
    // running() reports.
    std::atomic<bool> running{false};
    std::atomic<std::uint64_t> capturedFrames{0};
    std::atomic<std::uint64_t> resultFrames{0};
    std::atomic<std::uint64_t> skippedDriverFrames{0};
    std::atomic<std::uint64_t> discardedErrorFrames{0};
    // Updated together with resultFrames under the mutex, so stats() computes its mean from a
    // matching pair.
    double latencySum GUARDED_BY(mutex) = 0;
};

// A non-empty replaySession selects replay mode, which also disables CAN. The constructor then
// checks that queue capacity is between 1 and 8, that maxPeople is between 1 and 16, that detector
// confidence is finite and strictly between 0 and 1, and that the door mask is an existing regular
// file. Any failed check throws std::invalid_argument.
CameraPipeline::Impl::Impl(PipelineConfig c)
    : config(std::move(c)), captureQueue(config.queueCapacity), detectionQueue(config.queueCapacity) {
    if (config.queueCapacity == 0) throw std::invalid_argument("Queue capacity must be positive");
    if (!config.replaySession.empty()) sessionReader = std::make_unique<SessionReader>(config);
    CanConfig can = config.can;
    if (sessionReader) can.enabled = false;  // replay never opens the adapter
    canBus = std::make_unique<CanBus>(can);
    if (config.queueCapacity > kMaxQueueCapacity) throw std::invalid_argument("Queue capacity must be between 1 and 8");
    if (config.maxPeople < 1 || config.maxPeople > 16 || !std::isfinite(config.detectorConfidence) ||
        config.detectorConfidence <= 0 || config.detectorConfidence >= 1)
        throw std::invalid_argument("Invalid detector configuration");
    if (!std::filesystem::is_regular_file(config.doorMask))
        throw std::invalid_argument("Missing door mask: " + config.doorMask.string());
}

// Stops and joins so that no thread outlives Impl; joinThreads skips threads already joined by
// join().
CameraPipeline::Impl::~Impl() {
    stop();
    joinThreads();
    canBus->join();
}

// Start is only allowed once, and never after a stop. The order of setup is CAN, output writer,
// both engines, door mask, warm-up, camera and session writer, then the threads. Any failure stops
// and joins whatever already started, then rethrows.
void CameraPipeline::Impl::start() {
    {
        locking::MutexLock lock(mutex);
        if (started || stopRequested) throw std::logic_error("CameraPipeline can only be started once");
        started = true;
    }
    try {
        canBus->start();
        outputWriter = std::make_unique<OutputWriter>(config.output);
        detector = std::make_unique<Detector>(config.engineDirectory / "yolo11s.engine", logger,
                                              static_cast<float>(config.detectorConfidence), config.maxPeople);
        poseEngine = std::make_unique<trelvo::RtmwEngine>(config.engineDirectory / "rtmw_l_384.engine", logger,
                                                          config.camera.width, config.camera.height, config.maxPeople);
        loadDoorMask();
        warmUp();
        {
            locking::MutexLock lock(mutex);
            // The camera is created under the mutex so that a concurrent stop() either sees it or
            // ran earlier; the check that follows catches the second case.
            if (!sessionReader) {
                camera = std::make_unique<Camera>(config.camera);
                if (stopRequested) camera->requestStop();
            }
        }
        // Last, so that a failing start leaves no half-made session behind.
        sessionWriter = std::make_unique<SessionWriter>(config);
        // If a stop arrived during setup, running stays false. The threads still launch, then exit
        // at once because stopRequested is set and the queues are closed.
        running = !stopRequested;
        captureThread = std::thread(&Impl::runThread, this, &Impl::captureLoop);
        detectorThread = std::thread(&Impl::runThread, this, &Impl::detectorLoop);
        inferenceThread = std::thread(&Impl::runThread, this, &Impl::inferenceLoop);
    } catch (...) {
        stop();
        joinThreads();
        canBus->join();
        throw;
    }
}

// Loads the mask through DoorRisk for annotation index 0 and rejects an empty or all-zero mask.
// Rows are then copied one by one into a tightly packed BinaryMask, so stride equals width; a
// 640x480 mask becomes 307200 bytes.
void CameraPipeline::Impl::loadDoorMask() {
    DoorOptions options;
    options.mask = config.doorMask;
    options.warningRelative = config.warningRelative;
    options.releaseRelative = config.releaseRelative;
    doorRisk = std::make_unique<DoorRisk>(options, config.camera.width, config.camera.height);
    doorRisk->load(0);
    const cv::Mat& mask = doorRisk->mask();
    if (mask.empty() || cv::countNonZero(mask) == 0) throw std::runtime_error("Door mask has no usable region");
    auto snapshot = std::make_shared<BinaryMask>();
    snapshot->width = mask.cols;
    snapshot->height = mask.rows;
    snapshot->stride = mask.cols;
    snapshot->data.resize(std::size_t(mask.cols) * std::size_t(mask.rows));
    for (int y = 0; y < mask.rows; ++y)
        std::copy_n(mask.ptr<std::uint8_t>(y), mask.cols, snapshot->data.data() + std::size_t(y) * mask.cols);
    doorMaskSnapshot = std::move(snapshot);
}

// The first real frame must not pay for the engines' initialisation.
void CameraPipeline::Impl::warmUp() {
    // Uses its own stream, plus a black frame at camera size, so that the detector's first call
    // happens here.
    Stream stream;
    poseEngine->warmup(stream.get());
    const cv::Mat black = cv::Mat::zeros(config.camera.height, config.camera.width, CV_8UC3);
    detector->infer(black, stream.get(), 0);
}

// Sets both flags, asks the CAN bus and the camera to stop, then closes both queues while
// discarding their contents. The loops treat a failed push or an empty pop as the end, so a thread
// blocked on a queue wakes and leaves.
void CameraPipeline::Impl::stop() {
    stopRequested = true;
    running = false;
    canBus->requestStop();
    {
        locking::MutexLock lock(mutex);
        if (camera) camera->requestStop();
    }
    captureQueue.closeAndDiscard();
    detectionQueue.closeAndDiscard();
}

// Must be called from inside a catch block. Only the first error is kept, and join() rethrows it.
void CameraPipeline::Impl::fail() {
    {
        locking::MutexLock lock(mutex);
        if (!error) error = std::current_exception();
    }
    stop();
}

void CameraPipeline::Impl::joinThreads() {
    for (std::thread* thread : {&captureThread, &detectorThread, &inferenceThread})
        if (thread->joinable()) thread->join();
}

// An exception from any loop is recorded through fail(), which also stops the other two threads.
void CameraPipeline::Impl::runThread(void (Impl::*loop)()) {
    try {
        (this->*loop)();
    } catch (...) {
        fail();
    }
}

// The camera start() made; it stays until join(), which first waits for the capture thread.
Camera* CameraPipeline::Impl::liveCamera() {
    // The lock is held only for the read; the pointer stays valid because join() resets the camera
    // only after the capture thread has ended.
    locking::MutexLock lock(mutex);
    return camera.get();
}

// In replay the camera is null and only sessionReader is read. A null frame means the input has
// ended. close() rather than closeAndDiscard lets the detector drain frames already queued. The
// driver skip counts reported by each frame are added to the totals.
void CameraPipeline::Impl::captureLoop() {
    Camera* const source = liveCamera();
    while (!stopRequested) {
        std::optional<CapturedFrame> frame = sessionReader ? sessionReader->read() : source->read();
        if (!frame) break;
        skippedDriverFrames += frame->metadata.skippedDriverFrames;
        discardedErrorFrames += frame->metadata.discardedErrorFrames;
        if (!captureQueue.push(std::move(*frame))) break;
        ++capturedFrames;
    }
    captureQueue.close();
}

// The gate sees every frame, so its state follows the whole stream. The detector runs only on
// frames the gate allows. Withheld frames are still passed on with no detections, so each frame
// that reaches this stage gets a result.
void CameraPipeline::Impl::detectorLoop() {
    Stream stream;
    BrightnessGate gate(config.brightnessGate);
    while (!stopRequested) {
        std::optional<CapturedFrame> frame = captureQueue.pop();
        if (!frame) break;
        const std::uint64_t begin = monotonicNs();
        Detected element;
        const cv::Mat image = wrap(*frame->image);
        element.brightness = gate.update(image);
        if (element.brightness.allowDownstream) element.detections = detector->infer(image, stream.get(), 0);
        element.detectorMs = elapsedMs(begin, monotonicNs());
        element.frame = std::move(*frame);
        if (!detectionQueue.push(std::move(element))) break;
    }
    detectionQueue.close();
}

// Each thread owns its own CUDA stream and trackers. The frame index is checked before any int32
// cast. finish() and running = false are reached only when the loop ends without throwing.
void CameraPipeline::Impl::inferenceLoop() {
    Stream stream;
    auto boxTracker = std::make_unique<trelvo::BoxTracker>();
    auto fusionTracker = std::make_unique<trelvo::PoseFusionTracker>();
    while (!stopRequested) {
        std::optional<Detected> element = detectionQueue.pop();
        if (!element) break;
        if (element->frame.metadata.frameIndex > kMaxFrameIndex)
            throw std::runtime_error("Frame index limit reached; restart pipeline");
        const Json* recorded = element->frame.record.get();
        Json record;
        std::shared_ptr<FrameResult> result;
        if (element->brightness.allowDownstream) {
            result = visionResult(*element, recorded, stream.get(), *boxTracker, *fusionTracker, record);
        } else {
            // Low light: all tracking history is dropped, ids start again at 1.
            boxTracker = std::make_unique<trelvo::BoxTracker>();
            fusionTracker = std::make_unique<trelvo::PoseFusionTracker>();
            // Updating the new tracker with empty lists gives a fusion result that makeRecord can
            // turn into an empty record for this frame.
            const auto fusion = fusionTracker->update({}, {}, std::int32_t(element->frame.metadata.frameIndex));
            record = makeRecord(std::int32_t(element->frame.metadata.frameIndex), {}, {}, fusion,
                                !config.recordSession.empty(), false);
            result = withheldResult(*element, recorded, record);
        }
        publish(result, record, recorded);
    }
    sessionWriter->finish();
    running = false;
}

// What every result of a frame carries, whichever path made its verdict.
std::shared_ptr<FrameResult> CameraPipeline::Impl::newResult(const Json& record, const Json& verdict,
                                                             const Detected& element) const {
    auto result = std::make_shared<FrameResult>(makeFrameResult(record, verdict, element.frame.metadata));
    result->brightness = element.brightness;
    result->image = element.frame.image;
    result->doorMask = doorMaskSnapshot;
    result->calibrationVerified = config.calibrationVerified;
    result->detectorMs = element.detectorMs;
    return result;
}

// Passes the detections to the box tracker, then runs pose estimation on the full frame. Each
// person who has a markedly smaller neighbour, as needsIsolatedRun decides, is run again alone on
// an image where the others are masked, and only that person's entry is replaced. Fusion receives
// both the raw and the isolated lists.
std::shared_ptr<FrameResult> CameraPipeline::Impl::visionResult(Detected& element, const Json* recorded,
                                                                cudaStream_t stream, trelvo::BoxTracker& boxes,
                                                                trelvo::PoseFusionTracker& fusionTracker,
                                                                Json& record) {
    const BgrImage& frame = *element.frame.image;
    const cv::Mat image = wrap(frame);
    const auto frameIndex = std::int32_t(element.frame.metadata.frameIndex);
    std::vector<trelvo::Box>& tracked = element.detections;
    boxes.update(tracked, frameIndex, frame.width, frame.height);

    const std::uint64_t t0 = monotonicNs();
    const std::vector<trelvo::PersonPose> raw = poseEngine->infer(image, tracked, stream);
    std::vector<trelvo::PersonPose> isolated = raw;
    // The bound is the shorter of the two lists; .at(0) throws if the isolated run returns no
    // pose.
    for (std::size_t i = 0; i < tracked.size() && i < isolated.size(); ++i) {
        if (!detail::needsIsolatedRun(tracked, i)) continue;
        const cv::Mat alone = maskOtherPeople(image, tracked, i);
        isolated[i] = poseEngine->infer(alone, {tracked[i]}, stream).at(0);
    }
    const std::uint64_t t1 = monotonicNs();
    const std::uint64_t t2 = monotonicNs();

    const trelvo::PoseFrameResult fusion = fusionTracker.update(raw, isolated, frameIndex);
    record = makeRecord(frameIndex, raw, isolated, fusion, !config.recordSession.empty(), false);
    const Json verdict = doorRisk->evaluate(frameIndex, record);
    auto result = newResult(record, verdict, element);
    // A replayed frame carries the CAN state it was recorded with. Live frames send their risk
    // level to the bus only when CAN is enabled, then report the bus snapshot.
    if (recorded) {
        result->can = recordedCan(*recorded);
    } else {
        if (!sessionReader && config.can.enabled) canBus->queueRisk(result->risk.riskLevel);
        result->can = canBus->snapshot();
    }
    detail::attachPoses(*result, fusion);
    const std::uint64_t t3 = monotonicNs();
    const std::uint64_t t4 = monotonicNs();
    // poseMs covers the full-frame run and all isolated reruns. fusionRiskMs covers fusion, the
    // record, risk, CAN and attachPoses. captureToResultMs runs from the frame's capture
    // timestamp.
    result->poseMs = elapsedMs(t0, t1);
    result->fusionRiskMs = elapsedMs(t2, t3);
    result->captureToResultMs = elapsedMs(element.frame.metadata.captureMonotonicNs, t4);
    return result;
}

std::shared_ptr<FrameResult> CameraPipeline::Impl::withheldResult(const Detected& element, const Json* recorded,
                                                                  Json& record) {
    const auto frameIndex = std::int32_t(element.frame.metadata.frameIndex);
    const Json verdict = withheldVerdict(element.brightness, frameIndex, config);
    // The record passed in is the empty one inferenceLoop built, so the result has no boxes and no
    // persons.
    auto result = newResult(record, verdict, element);
    // Nothing is queued for CAN: the binary risk last sent stays in force.
    result->can = recorded ? recordedCan(*recorded) : canBus->snapshot();
    result->captureToResultMs = elapsedMs(element.frame.metadata.captureMonotonicNs, monotonicNs());
    return result;
}

// Stores the result for latest() first, then updates the statistics. Session recording happens
// only when recordSession is set and gets the record as nlohmann::json rather than the ordered
// form. Every published result also goes to the output writer.
void CameraPipeline::Impl::publish(const std::shared_ptr<FrameResult>& result, const Json& record,
                                   const Json* recorded) {
    std::shared_ptr<const FrameResult> published = result;
    std::atomic_store(&latestResult, published);
    {
        locking::MutexLock lock(mutex);
        latencySum += published->captureToResultMs;
        ++resultFrames;
    }
    if (!config.recordSession.empty()) sessionWriter->write(*published, nlohmann::json(record), recorded);
    outputWriter->write(*published);
}

CameraPipeline::CameraPipeline(PipelineConfig config) : impl_(std::make_unique<Impl>(std::move(config))) {}

CameraPipeline::~CameraPipeline() = default;

void CameraPipeline::start() { impl_->start(); }

void CameraPipeline::requestStop() { impl_->stop(); }

// Joins the threads, then the CAN bus, then releases the camera under the lock; captureLoop held a
// raw pointer to it, so it is released only after that thread has ended. Rethrows the first error
// any loop raised.
void CameraPipeline::join() {
    Impl& s = *impl_;
    s.joinThreads();
    s.canBus->join();
    locking::MutexLock lock(s.mutex);
    s.camera.reset();
    if (s.error) std::rethrow_exception(s.error);
}

bool CameraPipeline::running() const { return impl_->running; }

// Pairs with the atomic_store in publish.
std::shared_ptr<const FrameResult> CameraPipeline::latest() const { return std::atomic_load(&impl_->latestResult); }

// Reads under the mutex so that latencySum and resultFrames match: a sum of 120 ms over 4 results
// gives 30 ms, and no results give 0.
PipelineStats CameraPipeline::stats() const {
    const Impl& s = *impl_;
    locking::MutexLock lock(s.mutex);
    PipelineStats stats;
    stats.capturedFrames = s.capturedFrames;
    stats.resultFrames = s.resultFrames;
    stats.skippedDriverFrames = s.skippedDriverFrames;
    stats.discardedErrorFrames = s.discardedErrorFrames;
    stats.meanCaptureToResultMs = stats.resultFrames == 0 ? 0 : s.latencySum / double(stats.resultFrames);
    return stats;
}

// Live mode reports the bus itself. Replay reports the CAN state stored in the latest result, or
// WAITING before the first result arrives.
CanSnapshot CameraPipeline::canStatus() const {
    if (!impl_->sessionReader) return impl_->canBus->snapshot();
    if (const auto result = latest()) return result->can;
    CanSnapshot waiting;
    waiting.source = "replay";
    waiting.status = "WAITING";
    return waiting;
}

// Throws in replay; otherwise returns whatever the bus's send returns.
bool CameraPipeline::sendCan(const CanFrame& frame) {
    if (impl_->sessionReader) throw std::logic_error("CAN transmission is disabled during replay");
    return impl_->canBus->send(frame);
}

}  // namespace vys
