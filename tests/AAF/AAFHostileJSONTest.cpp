/*
 * Feeds oversized, malformed and extreme JSON text to the AAF timeline decoder and checks what
 * comes back. Apart from the cut-off document, the table's cases take the encoded small timeline,
 * swap in one top-level value as raw text, run it through parse and decode, and reduce the result
 * to one string to compare. Working on text lets a case hold numbers that a JSON value could not
 * carry unchanged, such as 1e400.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "Platform/Coding/PlanDecodingError.h"
#include "Tarvello/AAF/Timeline/AAFRawTimelineValidation.h"
#include "TimelineFixtures.h"

namespace tarvello {
namespace {

// What became of one document: "valid", "parse error", the decoding error's
// kind and path, or the validation's description.
std::string outcomeOf(const std::string& text) {
    try {
        // Parsing and decoding share one try, so a nlohmann exception raised during decoding would
        // also come out as "parse error".
        decodeAAFTimeline(nlohmann::json::parse(text));
        return "valid";
    } catch (const nlohmann::json::exception&) {
        return "parse error";
    } catch (const PlanDecodingError& error) {
        // Indexed by the numeric value of the error's kind, so the names must stay in the order of
        // that enum.
        static const char* const kinds[] = {"keyNotFound", "valueNotFound", "typeMismatch", "dataCorrupted"};
        return std::string(kinds[static_cast<int>(error.kind())]) + " at " + error.codingPath();
    } catch (const AAFRawTimelineValidation::Failure& failure) {
        return failure.description();
    }
}

// The small timeline's text with `key`'s value replaced by `value` (raw JSON text).
std::string withRawValue(const std::string& key, const std::string& value) {
    nlohmann::json coded = encodeAAFTimeline(testing::smallTimeline());
    // The placeholder adds the key if the timeline lacks it. The marker relies on dump() writing
    // no spaces; with indentation, find would return npos and replace would throw.
    coded[key] = "@@";
    std::string text = coded.dump();
    const std::string marker = "\"" + key + "\":\"@@\"";
    text.replace(text.find(marker), marker.size(), "\"" + key + "\":" + value);
    return text;
}

std::string repeatedText(const std::string& piece, std::size_t times, const std::string& separator = "") {
    std::string out;
    out.reserve((piece.size() + separator.size()) * times);
    for (std::size_t i = 0; i < times; ++i) {
        // The separator goes before every piece but the first: three "{}" with "," give
        // "{},{},{}".
        if (i) out += separator;
        out += piece;
    }
    return out;
}

// A name of 100 MB is only text: it is kept whole.
TEST(AAFHostileJSON, AHundredMegabyteStringIsKept) {
    const std::string name(100u << 20, 'x');
    nlohmann::json coded = encodeAAFTimeline(testing::smallTimeline());
    coded["compositionName"] = name;
    const AAFTimeline read = decodeAAFTimeline(nlohmann::json::parse(coded.dump()));
    EXPECT_EQ(read.compositionName, name);
}

TEST(AAFHostileJSON, HostileDocumentsFailCleanlyOrValidate) {
    constexpr std::size_t depth = 100000, manyEvents = 1000000;
    // Each text is a function, so a large document is built only when its turn comes. 1e400
    // overflows a double and stops the parser, while 1e-400 underflows to 0 and passes. The
    // 30-digit integer parses, but as a double, so the decoder is the one to refuse it.
    const struct {
        const char* name;
        std::function<std::string()> text;
        const char* expected;
    } cases[] = {
        {"a long string for a rational",
         [] { return withRawValue("compositionLength", "\"" + std::string(1u << 20, '7') + "\""); },
         "typeMismatch at compositionLength"},
        {"a million empty events", [] { return withRawValue("events", "[" + repeatedText("{}", manyEvents, ",") + "]"); },
         "keyNotFound at events.0"},
        {"arrays nested 100000 deep in an unknown key",
         [] { return withRawValue("future", std::string(depth, '[') + std::string(depth, ']')); }, "valid"},
        {"objects nested 100000 deep for the events",
         [] { return withRawValue("events", repeatedText("{\"a\":", depth) + "0" + std::string(depth, '}')); },
         "typeMismatch at events"},
        {"arrays nested 100000 deep as one event",
         [] { return withRawValue("events", std::string(depth, '[') + std::string(depth, ']')); },
         "typeMismatch at events.0"},
        {"1e400 as a length", [] { return withRawValue("compositionLength", R"({"numerator": 1e400, "denominator": 1})"); },
         "parse error"},
        {"1e-400 as a length", [] { return withRawValue("compositionLength", R"({"numerator": 1e-400, "denominator": 1})"); },
         "valid"},
        {"an integer beyond 64 bits",
         [] { return withRawValue("compositionLength", R"({"numerator": 100000000000000000000000000000, "denominator": 1})"); },
         "dataCorrupted at compositionLength.numerator"},
        {"denominator 0", [] { return withRawValue("compositionLength", R"({"numerator": 1, "denominator": 0})"); },
         "dataCorrupted at compositionLength.denominator"},
        {"not JSON at all", [] { return std::string("{\"sourceAAF\": \"file:///a.aaf\", "); }, "parse error"},
        {"a NUL inside a key", [] { return withRawValue("clock", R"({"edit\u0000Rate": 1})"); }, "keyNotFound at clock"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcomeOf(c.text()), c.expected) << c.name;
}

}  // namespace
}  // namespace tarvello
