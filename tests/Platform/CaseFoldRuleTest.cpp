// Keys, names, extensions and tokens are compared in one case under every
// locale: through ascii:: (keys, extensions, identifiers) or unicode::
// (names), never through the C library's case calls, which follow LC_CTYPE
// (under Turkish "I" does not lower-case to "i").
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "support/CodeText.h"

namespace {

bool isNamePart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

// The 1-based lines that name one of the locale's case functions, called or
// handed on, in any spelling (std::tolower, ::toupper, strcasecmp, towlower…).
std::vector<int> localeCaseCalls(std::string_view source) {
    const std::string code = tarvello::testing::codeOnly(source);
    std::vector<int> lines;
    for (std::string_view name : {"tolower", "toupper", "towlower", "towupper", "strcasecmp", "strncasecmp",
                                  "strcasestr", "wcscasecmp", "tolower_l", "toupper_l", "strcasecmp_l"}) {
        for (std::size_t at = code.find(name); at != std::string::npos; at = code.find(name, at + 1)) {
            const std::size_t after = at + name.size();
            if (after < code.size() && isNamePart(code[after])) continue;
            if (at > 0 && isNamePart(code[at - 1])) continue;
            // A member or a name of a namespace of our own (ascii::lower is no match anyway).
            if (at > 0 && (code[at - 1] == '.' || (at > 1 && code.compare(at - 2, 2, "->") == 0))) continue;
            if (at > 1 && code.compare(at - 2, 2, "::") == 0) {
                std::size_t scope = at - 2;
                while (scope > 0 && isNamePart(code[scope - 1])) --scope;
                const std::string_view qualifier(code.data() + scope, at - 2 - scope);
                if (!qualifier.empty() && qualifier != "std") continue;
            }
            lines.push_back(1 + static_cast<int>(std::count(code.begin(), code.begin() + static_cast<long>(at), '\n')));
        }
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

TEST(CaseFoldRule, FindsTheLocalesCaseCallsInEverySpelling) {
    struct Case {
        const char* source;
        bool offends;
    };
    const Case cases[] = {
        {"c = ascii::lower(c);", false},
        {"text = unicode::lowercased(text);", false},
        {"// std::tolower follows LC_CTYPE", false},
        {"log(\"std::toupper(c)\");", false},
        {"auto tolowerTable = 1; int my_toupper = 2;", false},
        {"QString s = name.toLower(); name.toupper_mode = 1;", false},
        {"icu::UnicodeString::tolower(x); own->toupper(x);", false},
        {"c = std::tolower(c);", true},
        {"c = char(std::toupper(static_cast<unsigned char>(c)));", true},
        {"c = ::tolower(c);", true},
        {"c = tolower (c);", true},
        {"std::transform(a.begin(), a.end(), a.begin(), ::toupper);", true},
        {"if (strcasecmp(a, b) == 0) {}", true},
        {"if (!strncasecmp(a, b, 3)) {}", true},
        {"wint_t w = std::towlower(x);", true},
    };
    for (const auto& c : cases) EXPECT_EQ(!localeCaseCalls(c.source).empty(), c.offends) << c.source;
    EXPECT_EQ(localeCaseCalls("a;\n\nc = std::toupper(\n  c);\n"), std::vector<int>{3});
}

TEST(CaseFoldRule, TheTreeFoldsCaseWithoutTheLocale) {
    const char* root = std::getenv("TARVELLO_SOURCE_ROOT");
    ASSERT_NE(root, nullptr);
    const int files = tarvello::testing::forEachSourceFile(root, [](const std::string& file, const std::string& text) {
        if (file.ends_with("/CaseFoldRuleTest.cpp")) return;  // its cases offend on purpose
        for (int line : localeCaseCalls(text))
            ADD_FAILURE() << file << ":" << line
                          << ": a case call that follows the locale; use ascii:: for keys and extensions, "
                             "unicode:: for names";
    });
    EXPECT_GT(files, 50);
}

}  // namespace
