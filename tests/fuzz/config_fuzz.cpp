// libFuzzer target: the configuration file. Its own messages and the JSON library's exceptions are
// clear errors; anything else (a crash, a hang, unbounded memory) is a finding.
#include <cstdint>
#include <stdexcept>

#include "config.hpp"
#include "fuzz_files.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto path = fuzz_support::writeScratch("config/camera.json", data, size);
    try {
        vys::loadConfig(path);
    } catch (const std::exception&) {
    }
    return 0;
}
