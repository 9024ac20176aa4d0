#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Platform/Coding/PathJSON.h"
#include "Platform/Files/Bookmark.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;

// Names as a file system gives them: UTF-8 ones stay plain text; any other
// bytes come back the same from stored JSON and from a bookmark.
TEST(PathJSON, EveryNameComesBackAsItsBytes) {
    struct Name {
        std::string bytes;
        bool plain;
    };
    const std::vector<Name> names = {
        {"take.wav", true},
        {"M\xC3\xBCller \xE2\x80\x94 \xF0\x9F\x8E\xAC.wav", true},
        {"bad\xFF\xFEname.wav", false},
        {"overlong \xC0\xAF.wav", false},
        {"surrogate \xED\xA0\x80.wav", false},
        {"cut \xE2\x82.wav", false},
        {"latin1 \xE9t\xE9.wav", false},
    };
    testing::TempDir dir;
    for (const Name& name : names) {
        SCOPED_TRACE(name.bytes);
        nlohmann::json record = nlohmann::json::object();
        PathJSON::put(record, "path", name.bytes);
        std::string text;
        ASSERT_NO_THROW(text = record.dump());
        const auto read = nlohmann::json::parse(text);
        EXPECT_EQ(PathJSON::get(read, "path"), name.bytes);
        EXPECT_EQ(read.contains("pathBytes"), !name.plain);
        EXPECT_EQ(read.at("path").get<std::string>() == name.bytes, name.plain);

        const fs::path file = dir / name.bytes;
        testing::writeText(file, "x");
        const auto bookmark = Bookmark::make(file);
        ASSERT_TRUE(bookmark);
        const auto resolved = Bookmark::resolve(*bookmark);
        ASSERT_TRUE(resolved);
        EXPECT_EQ(resolved->path, file);
        EXPECT_FALSE(resolved->stale);
    }
    // A record written before the bytes member existed still reads.
    EXPECT_EQ(PathJSON::get(nlohmann::json::parse(R"({"path":"/a/b.wav"})"), "path"), "/a/b.wav");
    EXPECT_EQ(PathJSON::get(nlohmann::json::parse(R"({"other":1})"), "path"), std::nullopt);
}

}  // namespace
}  // namespace tarvello
