// Scratch files for the fuzz targets whose readers take a path: one directory per process, each
// input written over the previous one.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace fuzz_support {

inline const std::filesystem::path& scratchDirectory() {
    static const std::filesystem::path directory = [] {
        const auto path = std::filesystem::temp_directory_path() / ("portvane-fuzz-" + std::to_string(::getpid()));
        std::filesystem::create_directories(path);
        return path;
    }();
    return directory;
}

inline std::filesystem::path writeScratch(const std::filesystem::path& relative, const std::uint8_t* data,
                                          std::size_t size) {
    const auto path = scratchDirectory() / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                                  static_cast<std::streamsize>(size));
    return path;
}

// Removes the scratch directory when the process ends normally.
inline void removeScratchAtExit() {
    static const bool registered = std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(scratchDirectory(), ignored);
    }) == 0;
    static_cast<void>(registered);
}

}  // namespace fuzz_support
