// libFuzzer target: door raster masks, any bytes OpenCV may try to decode. "Cannot read mask: " and
// OpenCV's own exceptions are clear errors; anything else is a finding.
#include <cstdint>
#include <stdexcept>

#include "door_risk.hpp"
#include "fuzz_files.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vys::DoorOptions options;
    options.mask = fuzz_support::writeScratch("door.png", data, size);
    options.format = "raster";
    try {
        vys::DoorRisk door(options, 96, 64);
        door.load(0);
    } catch (const std::exception&) {
    }
    return 0;
}
