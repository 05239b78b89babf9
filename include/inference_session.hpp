// Session recording (H.264 video, one JSON record per frame, a frame index) and
// its replay without a camera.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "camera.hpp"
#include "camera_pipeline.hpp"
#include "config.hpp"

namespace vys {

// The record name of a video frame: the index left-padded with "0" to 12 digits.
std::string frameName(std::uint64_t videoFrameIndex);

// Writes `object` key-sorted with an indent of 2 and a final newline to
// path + ".tmp", then renames it over `path`, so readers never see half a file.
void writeJson(const std::filesystem::path& path, const nlohmann::json& object);

// Parses a session file strictly; throws "Cannot read session file: " + path
// when it cannot be opened, else the JSON library's parse errors.
nlohmann::ordered_json readJson(const std::filesystem::path& path);

// Records processed frames into a new session directory. Inert when the
// configuration has no record-session path.
class SessionWriter {
  public:
    // Creates the directory, its description, the door mask copy and the video
    // file; throws on any failure.
    explicit SessionWriter(const PipelineConfig& config);
    ~SessionWriter();
    SessionWriter(const SessionWriter&) = delete;
    SessionWriter& operator=(const SessionWriter&) = delete;

    // Appends one frame: video, record and index line. `replayed` is the record
    // of the replayed frame this result came from, or null for a live frame.
    void write(const FrameResult& result, const nlohmann::json& stages, const nlohmann::ordered_json* replayed);

    // Verifies the video and finalizes the session; once only, no-op when inert.
    void finish();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// What `recoverSession` found in an interrupted session and kept of it.
struct SessionRecovery {
    bool alreadyComplete = false;      // finalized before: nothing was changed
    std::uint64_t records = 0;         // readable records in order from the first
    std::uint64_t indexLines = 0;      // whole index lines in order from the first
    std::uint64_t videoFrames = 0;     // complete video frames
    std::uint64_t kept = 0;            // frames with all three: what the session now holds
    std::uint64_t droppedRecords = 0;  // record files removed beyond the kept frames
};

// Finalizes a session left without "complete.json" (power cut, killed process,
// full disk): keeps the frames whose record, index line and video frame all
// exist, cuts the rest off everywhere, and writes "complete.json". A finalized
// session is left untouched.
SessionRecovery recoverSession(const std::filesystem::path& directory);

// Plays a finalized session back frame by frame.
class SessionReader {
  public:
    // Validates the configured replay session and replaces the camera size and
    // rate, detector, door, brightness gate, calibration and door mask settings
    // of `config` with the recorded ones.
    explicit SessionReader(PipelineConfig& config);
    ~SessionReader();
    SessionReader(const SessionReader&) = delete;
    SessionReader& operator=(const SessionReader&) = delete;

    // The next recorded frame with its record; empty once the session is
    // exhausted. Throws on any inconsistency; nothing is skipped.
    std::optional<CapturedFrame> read();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vys
