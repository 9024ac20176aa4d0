#include <gtest/gtest.h>

#include "Platform/Bundle/Bundle.h"
#include "Platform/Errors/LocalizedError.h"
#include "Platform/Localization/Localization.h"

namespace tarvello {

TEST(Localization, FormatsInOnePass) {
    struct Case {
        const char* format;
        std::vector<FormatArgument> args;
        const char* expected;
    };
    const Case cases[] = {
        {"%@ und %@", {std::string("a"), std::string("b")}, "a und b"},
        {"%2$@ vor %1$@", {std::string("a"), std::string("b")}, "b vor a"},
        {"%ld Dateien", {std::int64_t{12}}, "12 Dateien"},
        {"%lld", {std::int64_t{-5}}, "-5"},
        {"%.1f dB", {-23.04}, "-23.0 dB"},
        {"100%%", {}, "100%"},
        {"%@", {std::string("%@ %ld")}, "%@ %ld"},  // an argument is never expanded again
        {"fehlt: %@", {}, "fehlt: "},
        {"%", {}, "%"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatLocalized(c.format, c.args), c.expected) << c.format;
}

TEST(Localization, LooksUpTablesAndFallsBack) {
    ASSERT_TRUE(Bundle::resource("strings/en"));
    EXPECT_EQ(localized("test.only.greeting", "en"), "Hello");
    EXPECT_EQ(localized("test.only.greeting", "de"), "Hallo");
    EXPECT_EQ(localized("test.only.englishOnly", "de"), "English only");
    EXPECT_EQ(localized("no.such.key", "de"), "no.such.key");
    EXPECT_FALSE(Bundle::resource("../CMakeLists.txt"));
}

TEST(Localization, ErrorsCarryKeyAndText) {
    setLanguageOverride("de");
    LocalizedError e("test.only.count", {std::int64_t{3}});
    EXPECT_EQ(e.localizationKey(), "test.only.count");
    EXPECT_EQ(e.localizedDescription(), "3 Dateien");
    setLanguageOverride("en");
    EXPECT_EQ(e.localizedDescription(), "3 files");
}

}  // namespace tarvello
