#include "inference_session.hpp"

#include <cstdint>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <limits>
#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "serialization.hpp"

namespace vys {
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kMaxDimension = 16384;
const char* const kEngineFiles[] = {"yolo11s.engine", "rtmw_l_384.engine"};

bool validDimension(std::int64_t value) { return value >= 1 && value <= kMaxDimension && value % 2 == 0; }

// Throws the JSON library's type error unless `value` is an object.
void requireObject(const nlohmann::ordered_json& value) {
    static_cast<void>(value.get_ref<const nlohmann::ordered_json::object_t&>());
}

std::string quotedPath(const fs::path& path) {
    std::ostringstream out;
    out << std::quoted(path.string());
    return out.str();
}

// Gathers the settings a list of config.hpp hands it into one object (whose keys the library sorts).
struct SettingsObject {
    nlohmann::json object = nlohmann::json::object();
    template <typename T>
    void operator()(const char* key, const T& value) {
        object[key] = value;
    }
};

nlohmann::json recordedConfig(const PipelineConfig& config) {
    SettingsObject gate;
    forEachBrightnessGateSetting(config.brightnessGate, gate);
    SettingsObject can;
    forEachCanSetting(config.can, can);
    return {{"width", config.camera.width},
            {"height", config.camera.height},
            {"fps", config.camera.fps},
            {"detector_confidence", config.detectorConfidence},
            {"max_people", config.maxPeople},
            {"warning_relative", config.warningRelative},
            {"release_relative", config.releaseRelative},
            {"brightness_gate", gate.object},
            {"calibration_verified", config.calibrationVerified},
            {"can", can.object}};
}

nlohmann::json recordedModels(const fs::path& engineDirectory) {
    nlohmann::json models = nlohmann::json::object();
    for (const char* name : kEngineFiles) {
        const fs::path path = engineDirectory / name;
        models[name] = {{"path", path.string()}, {"bytes", fs::file_size(path)}};
    }
    return models;
}

nlohmann::json captureObject(const CaptureMetadata& capture) {
    return {{"frame_index", capture.frameIndex},
            {"driver_sequence", capture.driverSequence},
            {"driver_timestamp_ns", capture.driverTimestampNs},
            {"received_monotonic_ns", capture.receivedMonotonicNs},
            {"capture_monotonic_ns", capture.captureMonotonicNs},
            {"driver_timestamp_monotonic", capture.driverTimestampMonotonic},
            {"skipped_driver_frames", capture.skippedDriverFrames},
            {"discarded_error_frames", capture.discardedErrorFrames}};
}

// Frame count of a video as the FFmpeg back end reports it; -1 when it does not open.
double videoFrameCount(cv::VideoCapture& video, const fs::path& path) {
    if (!video.open(path.string(), cv::CAP_FFMPEG) || !video.isOpened()) return -1;
    return video.get(cv::CAP_PROP_FRAME_COUNT);
}

bool equalsCount(const nlohmann::ordered_json& value, std::uint64_t count) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>() == count;
    if (value.is_number_integer()) return value.get<std::int64_t>() >= 0 && value.get<std::uint64_t>() == count;
    return false;
}

}  // namespace

std::string frameName(std::uint64_t videoFrameIndex) {
    std::string digits = std::to_string(videoFrameIndex);
    if (digits.size() < 12) digits.insert(0, 12 - digits.size(), '0');
    return digits;
}

void writeJson(const fs::path& path, const nlohmann::json& object) {
    fs::path temporary = path;
    temporary += ".tmp";
    {
        std::ofstream out;
        out.exceptions(std::ios::failbit | std::ios::badbit);
        out.open(temporary, std::ios::out | std::ios::trunc | std::ios::binary);
        out << object.dump(2) << '\n';
        out.close();
    }
    fs::rename(temporary, path);
}

nlohmann::ordered_json readJson(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("Cannot read session file: " + path.string());
    return nlohmann::ordered_json::parse(in);
}

// ---------------------------------------------------------------------------
// Recording

// Shell completion adds a trailing separator: "sessions/run/" names the directory "sessions/run".
fs::path withoutTrailingSeparators(fs::path path) {
    while (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
    return path;
}

// The session directory must be new: any existing entry at its path (directory, file, symbolic
// link, even a dangling one) is refused and left as it is.
void createSessionDirectory(const fs::path& directory) {
    if (directory.has_parent_path()) fs::create_directories(directory.parent_path());
    std::error_code error;
    if (fs::create_directory(directory, error)) return;
    if (!error || error == std::errc::file_exists)
        throw std::runtime_error("Recording directory already exists: " + directory.string());
    throw fs::filesystem_error("Cannot create recording directory", directory, error);
}

struct SessionWriter::Impl {
    fs::path directory;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t fps = 0;
    cv::VideoWriter video;
    std::ofstream index;
    std::uint64_t framesWritten = 0;
    bool finalized = false;

    void start(const PipelineConfig& config);
    nlohmann::json frameRecord(const FrameResult& result, const nlohmann::json& stages,
                               const nlohmann::ordered_json* replayed) const;
};

void SessionWriter::Impl::start(const PipelineConfig& config) {
    width = config.camera.width;
    height = config.camera.height;
    fps = config.camera.fps;
    if (!validDimension(width) || !validDimension(height) || fps < 1)
        throw std::invalid_argument("H.264 recording requires positive even dimensions and positive FPS");

    createSessionDirectory(directory);
    fs::create_directory(directory / "frames");

    nlohmann::json session = {{"schema_version", 2},
                              {"format", "vys-inference-session"},
                              {"variant", "inference-only"},
                              {"video", {{"file", "frames.mp4"}, {"codec", "h264"}, {"lossy", true}}},
                              {"config", recordedConfig(config)},
                              {"models", recordedModels(config.engineDirectory)},
                              {"source_session", config.replaySession.string()}};

    writeJson(directory / "door_mask.json", nlohmann::json(readJson(config.doorMask)));

    const int avc1 = cv::VideoWriter::fourcc('a', 'v', 'c', '1');
    if (!video.open((directory / "frames.pending.mp4").string(), cv::CAP_FFMPEG, avc1, fps, cv::Size(width, height),
                    true))
        throw std::runtime_error("Cannot open H.264 encoder; OpenCV FFmpeg with an H.264 encoder is required");

    writeJson(directory / "session.json", session);

    index.exceptions(std::ios::failbit | std::ios::badbit);
    index.open(directory / "frames.txt", std::ios::out | std::ios::trunc | std::ios::binary);

    std::cout << "Recording inference session: " << quotedPath(directory) << '\n';
}

nlohmann::json SessionWriter::Impl::frameRecord(const FrameResult& result, const nlohmann::json& stages,
                                                const nlohmann::ordered_json* replayed) const {
    nlohmann::json record = {{"video_frame_index", framesWritten},
                             {"frame_index", result.frameIndex},
                             {"capture", captureObject(result.capture)},
                             {"stages", stages},
                             {"result", nlohmann::json(serializeResult(result))}};
    // Carry the first live recording's capture through any chain of re-recordings.
    if (replayed) {
        const auto source = replayed->find("source_capture");
        record["source_capture"] = nlohmann::json(source != replayed->end() ? *source : replayed->at("capture"));
    }
    return record;
}

SessionWriter::SessionWriter(const PipelineConfig& config) : impl_(std::make_unique<Impl>()) {
    impl_->directory = withoutTrailingSeparators(config.recordSession);
    if (!impl_->directory.empty()) impl_->start(config);
}

SessionWriter::~SessionWriter() = default;

void SessionWriter::write(const FrameResult& result, const nlohmann::json& stages,
                          const nlohmann::ordered_json* replayed) {
    Impl& s = *impl_;
    if (s.directory.empty()) return;
    if (s.finalized) throw std::logic_error("Session is already finalized");
    if (!result.image) throw std::runtime_error("Session frame has no image");
    const BgrImage& image = *result.image;
    if (image.width != s.width || image.height != s.height || image.stride < 3 * image.width ||
        image.data.size() < static_cast<std::size_t>(image.stride) * static_cast<std::size_t>(image.height))
        throw std::runtime_error("Invalid session image");

    const std::string name = frameName(s.framesWritten);
    // The encoder only reads the pixels; the Mat merely borrows the shared image.
    const cv::Mat pixels(image.height, image.width, CV_8UC3, const_cast<std::uint8_t*>(image.data.data()),
                         static_cast<std::size_t>(image.stride));
    s.video.write(pixels);
    writeJson(s.directory / "frames" / (name + ".json"), s.frameRecord(result, stages, replayed));
    s.index << name << '\n';
    s.index.flush();
    ++s.framesWritten;
}

void SessionWriter::finish() {
    Impl& s = *impl_;
    if (s.directory.empty() || s.finalized) return;
    s.video.release();
    if (s.index.is_open()) s.index.close();

    const fs::path pending = s.directory / "frames.pending.mp4";
    const fs::path video = s.directory / "frames.mp4";
    if (s.framesWritten > 0) {
        cv::VideoCapture check;
        if (videoFrameCount(check, pending) != static_cast<double>(s.framesWritten))
            throw std::runtime_error("H.264 recording is incomplete; session not finalized");
    }
    fs::rename(pending, video);
    writeJson(s.directory / "complete.json", {{"frame_count", s.framesWritten}, {"video_bytes", fs::file_size(video)}});
    s.finalized = true;
    std::cout << "Inference session finalized: " << s.framesWritten << " H.264 frames\n";
}

// ---------------------------------------------------------------------------
// Replay

struct SessionReader::Impl {
    fs::path directory;
    std::ifstream index;
    cv::VideoCapture video;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::uint64_t framesRead = 0;
    std::uint64_t frameCount = 0;
    std::int64_t lastFrameIndex = -1;

    void applyConfig(const nlohmann::ordered_json& recorded, PipelineConfig& config);
    std::string nextName();
    std::int32_t checkedFrameIndex(const nlohmann::ordered_json& record) const;
    std::shared_ptr<const BgrImage> nextImage(const std::string& name);
};

namespace {

void applyBrightnessGate(const nlohmann::ordered_json& recorded, BrightnessGateConfig& gate) {
    requireObject(recorded);
    forEachBrightnessGateSetting(gate, [&recorded](const char* key, auto& field) {
        const auto found = recorded.find(key);
        if (found != recorded.end()) found->get_to(field);
    });
}

}  // namespace

void SessionReader::Impl::applyConfig(const nlohmann::ordered_json& recorded, PipelineConfig& config) {
    const auto recordedWidth = recorded.at("width").get<std::int64_t>();
    const auto recordedHeight = recorded.at("height").get<std::int64_t>();
    if (!validDimension(recordedWidth) || !validDimension(recordedHeight))
        throw std::runtime_error("Invalid session dimensions");
    width = static_cast<std::int32_t>(recordedWidth);
    height = static_cast<std::int32_t>(recordedHeight);
    config.camera.width = width;
    config.camera.height = height;
    config.camera.fps = recorded.at("fps").get<std::int32_t>();
    config.detectorConfidence = recorded.at("detector_confidence").get<double>();
    config.maxPeople = recorded.at("max_people").get<std::int32_t>();
    config.warningRelative = recorded.at("warning_relative").get<double>();
    config.releaseRelative = recorded.at("release_relative").get<double>();
    const auto gate = recorded.find("brightness_gate");
    if (gate != recorded.end()) applyBrightnessGate(*gate, config.brightnessGate);
    config.calibrationVerified = recorded.at("calibration_verified").get<bool>();
    config.doorMask = directory / "door_mask.json";
}

// The next line of the frame index, checked against the frames read so far.
std::string SessionReader::Impl::nextName() {
    std::string line;
    if (!std::getline(index, line)) {
        if (index.eof() && !index.bad() && framesRead == frameCount) return {};
        throw std::runtime_error("Truncated session index");
    }
    // getline stops at the end of the file without setting eof only after a "\n".
    const bool terminated = !index.eof();
    if (!terminated || framesRead >= frameCount || line != frameName(framesRead))
        throw std::runtime_error("Invalid or truncated session frame index");
    return line;
}

std::int32_t SessionReader::Impl::checkedFrameIndex(const nlohmann::ordered_json& record) const {
    const nlohmann::ordered_json& value = record.at("frame_index");
    // Fractions and values beyond 64-bit signed range fail the range check.
    const std::int64_t frameIndex = value.is_number_float() ? -1 : value.get<std::int64_t>();
    if (frameIndex < 0 || frameIndex > std::numeric_limits<std::int32_t>::max() || frameIndex <= lastFrameIndex)
        throw std::runtime_error("Session frame indices must increase and fit int");
    return static_cast<std::int32_t>(frameIndex);
}

std::shared_ptr<const BgrImage> SessionReader::Impl::nextImage(const std::string& name) {
    if (framesRead == 0 && videoFrameCount(video, directory / "frames.mp4") != static_cast<double>(frameCount))
        throw std::runtime_error("Cannot open complete session video");
    cv::Mat frame;
    if (!video.read(frame) || frame.empty() || frame.cols != width || frame.rows != height || frame.type() != CV_8UC3)
        throw std::runtime_error("Missing or malformed session video frame: " + name);

    auto image = std::make_shared<BgrImage>();
    image->width = width;
    image->height = height;
    image->stride = 3 * width;
    image->data.resize(static_cast<std::size_t>(image->stride) * static_cast<std::size_t>(height));
    for (std::int32_t row = 0; row < height; ++row)
        std::copy_n(frame.ptr<std::uint8_t>(row), image->stride,
                    image->data.data() + static_cast<std::size_t>(row) * static_cast<std::size_t>(image->stride));
    return image;
}

SessionReader::SessionReader(PipelineConfig& config) : impl_(std::make_unique<Impl>()) {
    Impl& s = *impl_;
    s.directory = config.replaySession;

    const nlohmann::ordered_json session = readJson(s.directory / "session.json");
    requireObject(session);
    const auto& schemaVersion = session.at("schema_version");
    const auto& format = session.at("format");
    if (schemaVersion != 2 || format != "vys-inference-session")
        throw std::runtime_error("Unsupported inference session format");
    if (session.at("variant") != "inference-only")
        throw std::runtime_error("Session belongs to a different pipeline variant");

    const nlohmann::ordered_json complete = readJson(s.directory / "complete.json");
    s.frameCount = complete.at("frame_count").get<std::uint64_t>();
    if (complete.at("video_bytes").get<std::uintmax_t>() != fs::file_size(s.directory / "frames.mp4"))
        throw std::runtime_error("Session video size does not match finalized recording");

    const nlohmann::ordered_json& recorded = session.at("config");
    requireObject(recorded);
    s.applyConfig(recorded, config);

    s.index.open(s.directory / "frames.txt", std::ios::in | std::ios::binary);
    if (!s.index) throw std::runtime_error("Cannot open session frame index");

    std::cout << "Replaying inference session: " << quotedPath(s.directory)
              << " (recorded inference settings, current engines)\n";
}

SessionReader::~SessionReader() = default;

std::optional<CapturedFrame> SessionReader::read() {
    Impl& s = *impl_;
    const std::string name = s.nextName();
    if (name.empty()) return std::nullopt;

    auto record = std::make_shared<nlohmann::ordered_json>(readJson(s.directory / "frames" / (name + ".json")));
    requireObject(*record);
    const auto videoFrameIndex = record->find("video_frame_index");
    if (videoFrameIndex == record->end() || !equalsCount(*videoFrameIndex, s.framesRead))
        throw std::runtime_error("Video/record frame index mismatch");
    const std::int32_t frameIndex = s.checkedFrameIndex(*record);

    CapturedFrame frame;
    frame.image = s.nextImage(name);
    const nlohmann::ordered_json& capture = record->at("capture");
    CaptureMetadata& metadata = frame.metadata;
    metadata.frameIndex = static_cast<std::uint64_t>(frameIndex);
    metadata.driverSequence = capture.at("driver_sequence").get<std::uint32_t>();
    metadata.driverTimestampNs = capture.at("driver_timestamp_ns").get<std::uint64_t>();
    metadata.driverTimestampMonotonic = capture.at("driver_timestamp_monotonic").get<bool>();
    metadata.skippedDriverFrames = capture.at("skipped_driver_frames").get<std::uint32_t>();
    metadata.discardedErrorFrames = capture.at("discarded_error_frames").get<std::uint32_t>();
    // Recorded monotonic times belong to another boot; latency is measured anew.
    metadata.receivedMonotonicNs = monotonicNs();
    metadata.captureMonotonicNs = metadata.receivedMonotonicNs;
    frame.record = std::move(record);

    ++s.framesRead;
    s.lastFrameIndex = frameIndex;
    return frame;
}

}  // namespace vys
