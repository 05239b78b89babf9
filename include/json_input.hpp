// Reading JSON that comes from outside: the configuration, door masks and session files.
#pragma once

#include <filesystem>
#include <istream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

namespace vys {

// Copying, comparing and printing a value recurse once per level, so a few hundred kilobytes of
// brackets would overflow the stack long after parsing. Real documents nest fewer than ten levels.
constexpr int kMaxJsonDepth = 256;

// Parses `in` like the library's own parse, but refuses a document nested deeper than
// kMaxJsonDepth before it is built: "JSON nested deeper than 256 levels: " + source.
inline nlohmann::ordered_json parseJsonInput(std::istream& in, const std::filesystem::path& source) {
    using Json = nlohmann::ordered_json;
    const Json::parser_callback_t limitDepth = [&source](int depth, Json::parse_event_t event, Json&) {
        const bool opens = event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
        // The outermost value opens at depth 0.
        if (opens && depth >= kMaxJsonDepth)
            throw std::runtime_error("JSON nested deeper than " + std::to_string(kMaxJsonDepth) +
                                     " levels: " + source.string());
        return true;
    };
    return Json::parse(in, limitDepth);
}

}  // namespace vys
