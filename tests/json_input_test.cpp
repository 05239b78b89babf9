/*
 * Tests vys::parseJsonInput, which reads a stream and refuses documents nested past 256 levels
 * with a message naming the source. The nested() and outcome() helpers build deep documents and
 * reduce a parse to "parsed" or its exception text. The second test compares the result with
 * nlohmann's own parse of the same text, including its dump.
 */
#include "json_input.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

using Json = nlohmann::ordered_json;

// The opening run ends at levels * open.size(), which the cases use as the insertion point:
// nested(2, "[", "]") is "[[]]", and inserting at 2 gives "[[1]]".
std::string nested(int levels, const std::string& open, const std::string& close) {
    std::string text;
    for (int i = 0; i < levels; ++i) text += open;
    for (int i = 0; i < levels; ++i) text += close;
    return text;
}

// Any std::exception is reduced to its message, so a refusal and a syntax error differ only in
// their text.
std::string outcome(const std::string& text) {
    std::istringstream in(text);
    try {
        vys::parseJsonInput(in, "input.json");
    } catch (const std::exception& error) {
        return error.what();
    }
    return "parsed";
}

TEST(JsonInput, RefusesDocumentsNestedDeeperThanTheLimit) {
    const std::string refusal = "JSON nested deeper than 256 levels: input.json";
    const struct {
        const char* name;
        std::string text;
        std::string outcome;
    } cases[] = {
        // The innermost container of an accepted document holds a value, seen one level deeper.
        {"256 arrays", nested(256, "[", "]").insert(256, "1"), "parsed"},
        {"257 arrays", nested(257, "[", "]"), refusal},
        {"256 objects", nested(255, "{\"a\":", "}").insert(255 * 5, "{\"b\":1}"), "parsed"},
        {"257 objects", nested(256, "{\"a\":", "}").insert(256 * 5, "{}"), refusal},
        {"257 mixed, deepest an object", nested(128, "{\"a\":[", "]}").insert(128 * 6, "{}"), refusal},
        {"100,000 arrays", nested(100000, "[", "]"), refusal},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.outcome) << c.name;
}

TEST(JsonInput, ParsesLikeTheLibrary) {
    const std::string text = R"({"b": [1, {"c": null, "a": [true, "x"]}], "a": {"z": 2.5, "y": {}}, "e": []})";
    std::istringstream in(text);
    const Json parsed = vys::parseJsonInput(in, "input.json");
    EXPECT_EQ(parsed, Json::parse(text));
    // dump() writes keys in the order the object stores them, so this comparison also checks that
    // key order is kept.
    EXPECT_EQ(parsed.dump(), Json::parse(text).dump());
    std::istringstream broken("{\"a\": [1,");
    EXPECT_THROW(vys::parseJsonInput(broken, "input.json"), nlohmann::json::parse_error);
}

}  // namespace
