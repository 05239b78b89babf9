#include "inference_session.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <exception>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <limits>
#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "bounded_queue.hpp"
#include "json_input.hpp"
#include "serialization.hpp"
#include "session_video.hpp"
#include "thread_safety.hpp"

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

// Writes all of `text` to `fd`; false with errno set when the system refuses.
bool writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) return false;
        done += static_cast<std::size_t>(written);
    }
    return true;
}

// Writes `text` to `temporary` and renames it to `path`; on any failure the
// temporary file is removed and the error names `path` and the system's reason.
void writeFileAtomically(const fs::path& path, const fs::path& temporary, const std::string& text) {
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw sessionWriteError(path, errno);
    bool written = writeAll(fd, text);
    int error = errno;
    if (::close(fd) != 0 && written) {
        written = false;
        error = errno;
    }
    if (written && ::rename(temporary.c_str(), path.c_str()) == 0) return;
    if (written) error = errno;
    ::unlink(temporary.c_str());
    throw sessionWriteError(path, error);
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
    writeFileAtomically(path, temporary, object.dump(2) + '\n');
}

nlohmann::ordered_json readJson(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("Cannot read session file: " + path.string());
    return parseJsonInput(in, path);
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

namespace {

// Frames waiting for the recorder thread. A full queue holds up the inference
// thread (and behind it the camera's own buffers) instead of dropping frames.
constexpr std::size_t kRecorderQueueFrames = 8;

struct RecorderJob {
    std::shared_ptr<const BgrImage> image;
    nlohmann::json record;
};

// The open frame index. A line that cannot be written whole is cut off again,
// so the index never ends in half a name.
class IndexFile {
  public:
    void open(const fs::path& path) {
        path_ = path;
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd_ < 0) throw sessionWriteError(path, errno);
    }
    ~IndexFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    void append(const std::string& line) {
        if (writeAll(fd_, line)) {
            length_ += static_cast<off_t>(line.size());
            return;
        }
        const int error = errno;
        static_cast<void>(::ftruncate(fd_, length_));
        throw sessionWriteError(path_, error);
    }
    void close() {
        const int fd = std::exchange(fd_, -1);
        if (fd >= 0 && ::close(fd) != 0) throw sessionWriteError(path_, errno);
    }

  private:
    fs::path path_;
    int fd_ = -1;
    off_t length_ = 0;
};

}  // namespace

struct SessionWriter::Impl {
    fs::path directory;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t fps = 0;
    std::uint64_t framesQueued = 0;  // inference thread
    bool finalized = false;          // inference thread

    // Owned by the recorder thread while it runs.
    std::unique_ptr<SessionVideoWriter> video;
    IndexFile index;
    std::uint64_t framesWritten = 0;

    BoundedQueue<RecorderJob> queue{kRecorderQueueFrames};
    std::thread recorder;
    // Flushes the session to the disk once a second, beside the recorder so
    // that a slow disk never holds up the encoder.
    std::thread syncer;
    locking::Mutex mutex;
    locking::ConditionVariable stopSyncing;
    bool stopping GUARDED_BY(mutex) = false;
    std::exception_ptr error GUARDED_BY(mutex);  // the first failure of either thread

    ~Impl();
    void start(const PipelineConfig& config);
    nlohmann::json frameRecord(const FrameResult& result, const nlohmann::json& stages,
                               const nlohmann::ordered_json* replayed) const;
    void record();
    void append(const RecorderJob& job);
    void sync() EXCLUDES(mutex);
    void syncToStorage() const;
    void fail(std::exception_ptr failure) EXCLUDES(mutex);
    void stopRecorder() EXCLUDES(mutex);
    void rethrowRecorderError() EXCLUDES(mutex);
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
    video = std::make_unique<SessionVideoWriter>(directory / "frames.pending.mp4", VideoOptions{width, height, fps});
    writeJson(directory / "session.json", session);
    index.open(directory / "frames.txt");
    recorder = std::thread([this] { record(); });
    syncer = std::thread([this] { sync(); });

    std::cout << "Recording inference session: " << quotedPath(directory) << '\n';
}

SessionWriter::Impl::~Impl() {
    if (!recorder.joinable()) return;
    // Unfinished (the pipeline failed): write out what is queued and the last
    // fragment, so that recovery keeps every frame that was handed over.
    stopRecorder();
    try {
        if (!error) video->finish();
    } catch (const std::exception&) {
        // The session stays unfinalized either way; recovery reads what is there.
    }
}

void SessionWriter::Impl::record() {
    try {
        while (std::optional<RecorderJob> job = queue.pop()) append(*job);
    } catch (...) {
        fail(std::current_exception());
    }
}

void SessionWriter::Impl::sync() {
    locking::MutexLock lock(mutex);
    while (!stopSyncing.wait_for(lock, std::chrono::seconds(1), [this]() REQUIRES(mutex) { return stopping; })) {
        lock.unlock();
        try {
            syncToStorage();
        } catch (...) {
            fail(std::current_exception());
            return;
        }
        lock.lock();
    }
}

void SessionWriter::Impl::fail(std::exception_ptr failure) {
    {
        locking::MutexLock lock(mutex);
        if (!error) error = std::move(failure);
    }
    // Frees a producer waiting for room; it finds the error.
    queue.closeAndDiscard();
}

// Video frame, then record, then index line: a frame is indexed only once all
// of it was handed to the system.
void SessionWriter::Impl::append(const RecorderJob& job) {
    const std::string name = frameName(framesWritten);
    video->write(*job.image);
    writeJson(directory / "frames" / (name + ".json"), job.record);
    index.append(name + "\n");
    ++framesWritten;
}

// Everything written so far reaches the disk, so a power cut loses at most
// about the last second of the session.
void SessionWriter::Impl::syncToStorage() const {
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool synced = fd >= 0 && ::syncfs(fd) == 0;
    const int failure = errno;
    if (fd >= 0) ::close(fd);
    if (!synced) throw sessionWriteError(directory, failure);
}

void SessionWriter::Impl::stopRecorder() {
    queue.close();
    recorder.join();
    {
        locking::MutexLock lock(mutex);
        stopping = true;
    }
    stopSyncing.notify_all();
    if (syncer.joinable()) syncer.join();
}

void SessionWriter::Impl::rethrowRecorderError() {
    locking::MutexLock lock(mutex);
    if (error) std::rethrow_exception(error);
}

nlohmann::json SessionWriter::Impl::frameRecord(const FrameResult& result, const nlohmann::json& stages,
                                                const nlohmann::ordered_json* replayed) const {
    nlohmann::json record = {{"video_frame_index", framesQueued},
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

    s.rethrowRecorderError();
    // The image is immutable and shared: the recorder reads it without a copy.
    if (!s.queue.push({result.image, s.frameRecord(result, stages, replayed)})) {
        s.rethrowRecorderError();
        throw std::logic_error("Session is already finalized");
    }
    ++s.framesQueued;
}

void SessionWriter::finish() {
    Impl& s = *impl_;
    if (s.directory.empty() || s.finalized) return;
    if (s.recorder.joinable()) s.stopRecorder();
    s.rethrowRecorderError();
    s.video->finish();
    s.index.close();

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
// Recovery

namespace {

// Whole index lines from the first that name the frames in order.
std::uint64_t countIndexLines(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::uint64_t lines = 0;
    for (std::size_t at = 0;; ++lines) {
        const std::string line = frameName(lines) + "\n";
        if (text.compare(at, line.size(), line) != 0) return lines;
        at += line.size();
    }
}

// Records from the first that exist and that replay can read, up to `limit`.
std::uint64_t countRecords(const fs::path& frames, std::uint64_t limit) {
    std::uint64_t records = 0;
    for (; records < limit; ++records) {
        try {
            readJson(frames / (frameName(records) + ".json"));
        } catch (const std::runtime_error&) {
            break;
        } catch (const nlohmann::json::exception&) {
            break;
        }
    }
    return records;
}

// Removes the records from `kept` on and every leftover temporary file;
// returns the number of records removed.
std::uint64_t removeRecordsFrom(const fs::path& frames, std::uint64_t kept) {
    std::uint64_t removed = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(frames)) {
        const std::string stem = entry.path().stem().string();
        const bool temporary = entry.path().extension() == ".tmp";
        const bool record = entry.path().extension() == ".json" && !stem.empty() &&
                            stem.find_first_not_of("0123456789") == std::string::npos;
        const bool dropped = record && (stem.size() > 19 || std::stoull(stem) >= kept);
        if (temporary || dropped) fs::remove(entry.path());
        removed += dropped ? 1 : 0;
    }
    return removed;
}

// Rewrites the video with its first `kept` frames as "frames.mp4".
void keepVideoFrames(const fs::path& directory, const fs::path& source, std::uint64_t kept) {
    const fs::path video = directory / "frames.mp4";
    if (kept == 0) {
        if (source.empty())
            writeFileAtomically(video, directory / "frames.mp4.tmp", "");
        else if (source != video)
            fs::rename(source, video);
        return;
    }
    const fs::path temporary = directory / "frames.mp4.tmp";
    cv::VideoCapture check;
    if (copyVideoFrames(source, temporary, kept) != kept || videoFrameCount(check, temporary) != double(kept))
        throw std::runtime_error("H.264 recording is incomplete; session not finalized");
    fs::rename(temporary, video);
    if (source != video) fs::remove(source);
}

}  // namespace

SessionRecovery recoverSession(const fs::path& directory) {
    SessionRecovery found;
    if (fs::exists(directory / "complete.json")) {
        found.alreadyComplete = true;
        return found;
    }
    requireObject(readJson(directory / "session.json"));

    // A run that died after renaming the video, or an earlier recovery that was
    // cut short, leaves it under its final name.
    fs::path source = directory / "frames.pending.mp4";
    if (!fs::exists(source)) source = fs::exists(directory / "frames.mp4") ? directory / "frames.mp4" : fs::path();
    found.videoFrames = source.empty() ? 0 : completeVideoFrames(source);
    found.indexLines = countIndexLines(directory / "frames.txt");
    found.records = countRecords(directory / "frames", std::min(found.indexLines, found.videoFrames));
    found.kept = std::min({found.records, found.indexLines, found.videoFrames});

    keepVideoFrames(directory, source, found.kept);
    std::string index;
    for (std::uint64_t i = 0; i < found.kept; ++i) index += frameName(i) + "\n";
    writeFileAtomically(directory / "frames.txt", directory / "frames.txt.tmp", index);
    found.droppedRecords = removeRecordsFrom(directory / "frames", found.kept);
    writeJson(directory / "complete.json",
              {{"frame_count", found.kept}, {"video_bytes", fs::file_size(directory / "frames.mp4")}});
    return found;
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
