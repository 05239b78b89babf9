// libFuzzer target: a session replayed through the session reader. The input holds the session's
// files separated by NUL bytes (which no JSON or index text contains): session.json, complete.json,
// frames.txt, then the frame records from 000000000000.json on. The video is a fixed recording of
// two 64 x 48 frames, so "video_bytes" 1767 matches it. The reader's messages and the JSON library's
// exceptions are clear errors; anything else is a finding.
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz_files.hpp"
#include "inference_session.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxRecords = 4;

std::vector<std::string> splitAtNul(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> parts(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0)
            parts.emplace_back();
        else
            parts.back().push_back(static_cast<char>(data[i]));
    }
    return parts;
}

void write(const fs::path& relative, const std::string& text) {
    fuzz_support::writeScratch(relative, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The reader announces the replay on standard output; those lines go nowhere.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) return 0;
    fs::create_directories(fuzz_support::scratchDirectory() / "session");
    fs::copy_file(PORTVANE_FUZZ_SESSION_VIDEO, fuzz_support::scratchDirectory() / "session" / "frames.mp4",
                  fs::copy_options::overwrite_existing);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::string> parts = splitAtNul(data, size);
    const fs::path session = fuzz_support::scratchDirectory() / "session";
    fs::remove_all(session / "frames");
    const char* const names[] = {"session.json", "complete.json", "frames.txt"};
    for (std::size_t i = 0; i < 3; ++i) {
        if (i < parts.size())
            write(fs::path("session") / names[i], parts[i]);
        else
            fs::remove(session / names[i]);
    }
    for (std::size_t i = 3; i < parts.size() && i < 3 + kMaxRecords; ++i)
        write(fs::path("session") / "frames" / (vys::frameName(i - 3) + ".json"), parts[i]);

    vys::PipelineConfig config;
    config.replaySession = session;
    try {
        vys::SessionReader reader(config);
        while (reader.read()) {
        }
    } catch (const std::exception&) {
    }
    return 0;
}
