// libFuzzer target: the CAN state recorded in a session's frame record, read back in replay. The
// input is the JSON text of the "can" object. The JSON library's exceptions and the reader's own
// are clear errors; anything else is a finding.
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>

#include "json_input.hpp"
#include "serialization.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::istringstream text(std::string(reinterpret_cast<const char*>(data), size));
    try {
        vys::deserializeCan(vys::parseJsonInput(text, "can"));
    } catch (const std::exception&) {
    }
    return 0;
}
