// Scratch files for the fuzz targets whose readers take a path: one directory per process in the
// working directory (the build tree's fuzz directory under ctest and scripts/fuzz, since libFuzzer
// ends a run without the clean-up of a normal exit), each input written over the previous one.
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
        const auto path = std::filesystem::current_path() / ("scratch-" + std::to_string(::getpid()));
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

}  // namespace fuzz_support
