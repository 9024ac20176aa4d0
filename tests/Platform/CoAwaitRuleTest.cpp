// GCC 12 destroys temporaries made inside a co_await expression twice (a
// coroutine frame bug), so the tree awaits only named objects: the awaitable
// is made in a statement of its own, then awaited as `co_await x`,
// `co_await std::move(x)` or `co_await *x`. This finds every other form.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/CodeText.h"

namespace {
namespace fs = std::filesystem;
using tarvello::testing::codeOnly;
using tarvello::testing::forEachSourceFile;

bool isWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

std::size_t skipSpace(const std::string& code, std::size_t i) {
    while (i < code.size() && std::isspace(static_cast<unsigned char>(code[i]))) ++i;
    return i;
}

// A name and its members: a, a.b, a->b.c; the end, or npos when none starts at `i`.
std::size_t namePath(const std::string& code, std::size_t i) {
    for (;;) {
        if (i >= code.size() || !(std::isalpha(static_cast<unsigned char>(code[i])) || code[i] == '_'))
            return std::string::npos;
        while (i < code.size() && isWordChar(code[i])) ++i;
        if (code.compare(i, 1, ".") == 0) {
            ++i;
        } else if (code.compare(i, 2, "->") == 0) {
            i += 2;
        } else {
            return i;
        }
    }
}

// Whether the operand after `co_await` (at `i`) is a named object alone.
bool awaitsNamedObject(const std::string& code, std::size_t i) {
    i = skipSpace(code, i);
    if (i < code.size() && code[i] == '*') i = skipSpace(code, i + 1);
    std::size_t end = std::string::npos;
    if (code.compare(i, 9, "std::move") == 0) {
        std::size_t open = skipSpace(code, i + 9);
        if (open >= code.size() || code[open] != '(') return false;
        end = namePath(code, skipSpace(code, open + 1));
        if (end == std::string::npos) return false;
        end = skipSpace(code, end);
        if (end >= code.size() || code[end] != ')') return false;
        ++end;
    } else {
        end = namePath(code, i);
        if (end == std::string::npos) return false;
    }
    end = skipSpace(code, end);
    return end < code.size() && (code[end] == ';' || code[end] == ')');
}

// The 1-based lines of the co_await expressions that await anything but a named object.
std::vector<int> offendingAwaits(std::string_view source) {
    const std::string code = codeOnly(source);
    std::vector<int> lines;
    const std::string_view keyword = "co_await";
    for (std::size_t at = code.find(keyword); at != std::string::npos; at = code.find(keyword, at + keyword.size())) {
        const std::size_t after = at + keyword.size();
        if ((at > 0 && isWordChar(code[at - 1])) || (after < code.size() && isWordChar(code[after]))) continue;
        std::size_t before = at;
        while (before > 0 && std::isspace(static_cast<unsigned char>(code[before - 1]))) --before;
        if (before >= 8 && code.compare(before - 8, 8, "operator") == 0) continue;
        if (!awaitsNamedObject(code, after))
            lines.push_back(1 + static_cast<int>(std::count(code.begin(), code.begin() + static_cast<long>(at), '\n')));
    }
    return lines;
}

TEST(CoAwaitRule, FindsTemporariesInsideAnAwait) {
    struct Case {
        const char* source;
        bool offends;
    };
    const Case cases[] = {
        {"co_await task;", false},
        {"co_await std::move(task);", false},
        {"co_await *done;", false},
        {"co_await *batch.previousAdmission;", false},
        {"if (!co_await std::move(withdrawal)) return;", false},
        {"outcome.emplace(co_await std::move(self->task));", false},
        {"Awaiter operator co_await() { return {}; }", false},
        {"// co_await make(std::string(\"x\"));", false},
        {"log(\"co_await make()\"); auto r = R\"(co_await f(g()))\";", false},
        {"int n = 1'000; co_await x;", false},
        {"co_await make();", true},
        {"const auto chosen = co_await panel->chooseFolder(QString::fromStdString(prompt));", true},
        {"co_await qCoro(box, &QDialog::finished);", true},
        {"co_await Awaiter{this};", true},
        {"co_await std::move(make());", true},
        {"while (waiting)\n    co_await QCoro::sleepFor(5ms);", true},
    };
    for (const auto& c : cases) EXPECT_EQ(!offendingAwaits(c.source).empty(), c.offends) << c.source;
    EXPECT_EQ(offendingAwaits("co_await a;\n\nx = co_await f(\n  y);\n"), std::vector<int>{3});
}

TEST(CoAwaitRule, TheTreeAwaitsOnlyNamedObjects) {
    const char* root = std::getenv("TARVELLO_SOURCE_ROOT");
    ASSERT_NE(root, nullptr);
    const int files = forEachSourceFile(root, [&](const std::string& file, const std::string& text) {
        if (fs::path(file).filename() == "CoAwaitRuleTest.cpp") return;  // its cases offend on purpose
        for (int line : offendingAwaits(text))
            ADD_FAILURE() << file << ":" << line << ": co_await of a temporary; name the awaitable first";
    });
    EXPECT_GT(files, 50);
}

}  // namespace
