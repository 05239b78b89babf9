// The H.264 video of a session, written through FFmpeg's libraries as a
// fragmented MP4 so that a process killed while recording leaves a readable
// file, and copied without re-encoding when it is finalized or recovered.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "camera.hpp"

namespace vys {

// "Cannot write session file: " + path + ": " + the system's reason for `errorNumber`.
std::runtime_error sessionWriteError(const std::filesystem::path& path, int errorNumber);

struct VideoOptions {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t fps = 0;
    // x264's speed preset and constant rate factor: the cheapest settings that
    // still keep replayed frames close to the camera's (see the recording bench).
    std::string preset = "ultrafast";
    int crf = 23;
};

class SessionVideoWriter {
  public:
    // Opens the encoder (libx264, no B-frames, zero latency, CABAC and
    // deblocking, a key frame every second) and creates `path`; throws when
    // either fails.
    SessionVideoWriter(const std::filesystem::path& path, const VideoOptions& options);
    ~SessionVideoWriter();
    SessionVideoWriter(const SessionVideoWriter&) = delete;
    SessionVideoWriter& operator=(const SessionVideoWriter&) = delete;

    // Encodes one frame of the configured size and writes what the encoder
    // returns; a failed write throws `sessionWriteError` for the video file.
    void write(const BgrImage& image);

    // Drains the encoder and completes the file; nothing may be written after it.
    void finish();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Complete frames at the start of an MP4 that may end in a cut-off fragment
// (0 when the file holds no readable video).
std::uint64_t completeVideoFrames(const std::filesystem::path& path);

// Copies the first `frames` frames of `source` into a plain MP4 at `target`
// without re-encoding; returns the number copied (fewer when `source` ends first).
std::uint64_t copyVideoFrames(const std::filesystem::path& source, const std::filesystem::path& target,
                              std::uint64_t frames);

}  // namespace vys
