// libFuzzer target: door polygon files, as the constant mask and as the one file of a mask directory
// (whose name has no digits, so its index comes from the JSON). The component's messages and the
// JSON library's exceptions are clear errors; anything else is a finding.
#include <cstdint>
#include <stdexcept>

#include "door_risk.hpp"
#include "fuzz_files.hpp"

namespace {

// Small enough for many inputs a second, wide enough for shapes to cross the edges.
constexpr int kWidth = 96;
constexpr int kHeight = 64;

void loadConstant(const std::filesystem::path& file) {
    vys::DoorOptions options;
    options.mask = file;
    vys::DoorRisk door(options, kWidth, kHeight);
    door.load(0);
}

void loadFromDirectory(const std::filesystem::path& directory) {
    vys::DoorOptions options;
    options.maskDirectory = directory;
    vys::DoorRisk door(options, kWidth, kHeight);
    door.load(door.indexedMasks().begin()->first);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto file = fuzz_support::writeScratch("masks/door.json", data, size);
    try {
        loadConstant(file);
    } catch (const std::exception&) {
    }
    try {
        loadFromDirectory(file.parent_path());
    } catch (const std::exception&) {
    }
    return 0;
}
