#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Platform/Coding/CanonicalJSON.h"

namespace tarvello {
namespace {

using nlohmann::json;

// Keys sorted, no spaces, and every slash escaped wherever it falls in a string.
TEST(CanonicalJSON, SortsKeysAndEscapesEverySlash) {
    const struct {
        json value;
        std::string text;
    } cases[] = {
        {json{{"b", 1}, {"a", "x"}}, R"({"a":"x","b":1})"},
        {json("/"), R"("\/")"},
        {json("//a/"), R"("\/\/a\/")"},
        {json{{"a/b", json::array({"c/", 2.5, nullptr})}}, R"({"a\/b":["c\/",2.5,null]})"},
        {json("\"\\\n"), R"("\"\\\n")"},
    };
    for (const auto& c : cases) EXPECT_EQ(canonicalJSON(c.value), c.text) << c.text;
    const std::string big(1 << 20, '/');
    EXPECT_EQ(canonicalJSON(json(big)).size(), 2 * big.size() + 2);
}

}  // namespace
}  // namespace tarvello
