// The desktop file: valid for the desktop's own checker, and it offers the
// program for every file type a drop accepts.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <set>
#include <sstream>

#include "Platform/Process/ChildProcess.h"
#include "Tarvello/App/Intake/DroppedMediaEntry.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path resources() {
    // Without the variable the path is relative to the working directory, so the test then has to
    // start in the source root.
    const char* root = std::getenv("TARVELLO_SOURCE_ROOT");
    return fs::path(root ? root : ".") / "Resources" / "desktop";
}

// Collects the types from each MimeType line. A file that cannot be opened gives an empty set, and
// the extension test then fails for every extension instead of passing unnoticed.
std::set<std::string> listedTypes() {
    std::ifstream in(resources() / "de.morvane.Tarvello.desktop");
    std::string line;
    std::set<std::string> types;
    while (std::getline(in, line)) {
        if (!line.starts_with("MimeType=")) continue;
        // The prefix MimeType= is 9 characters long, so the list starts at index 9.
        std::stringstream list(line.substr(9));
        std::string type;
        while (std::getline(list, type, ';'))
            if (!type.empty()) types.insert(type);
    }
    return types;
}

// Extension → types, from the shared database and our own package.
std::multimap<std::string, std::string> knownGlobs() {
    // A multimap, because one extension may belong to several types.
    std::multimap<std::string, std::string> globs;
    std::ifstream shared("/usr/share/mime/globs2");
    std::string line;
    while (std::getline(shared, line)) {
        // weight:type:*.ext
        const auto first = line.find(':'), second = line.find(':', first + 1);
        // In a line without a colon, first is npos and first + 1 wraps to 0; the second search
        // then finds nothing either, and the line is skipped.
        if (line.empty() || line[0] == '#' || second == std::string::npos) continue;
        const std::string pattern = line.substr(second + 1);
        // For 50:video/mp4:*.mp4 the colons are at 2 and 12, so the type is the 9 characters from
        // index 3 and the extension is mp4.
        if (pattern.starts_with("*.")) globs.emplace(pattern.substr(2), line.substr(first + 1, second - first - 1));
    }
    // The quoted value after `prefix` on the line, if any.
    auto quoted = [](const std::string& text, const std::string& prefix) -> std::optional<std::string> {
        // The prefix already ends with the opening quote or lies behind it, so the value runs up
        // to the next quote.
        const auto start = text.find(prefix);
        if (start == std::string::npos) return std::nullopt;
        const auto begin = start + prefix.size(), end = text.find('"', begin);
        if (end == std::string::npos) return std::nullopt;
        return text.substr(begin, end - begin);
    };
    std::ifstream own(resources() / "de.morvane.Tarvello.xml");
    std::string current;
    while (std::getline(own, line)) {
        // A glob line does not name its type, so the last mime-type read is remembered for the
        // globs that follow it.
        if (auto type = quoted(line, "<mime-type type=\"")) current = *type;
        if (auto glob = quoted(line, "<glob pattern=\"*.")) globs.emplace(*glob, current);
    }
    return globs;
}

TEST(DesktopFile, DesktopCheckerAcceptsIt) {
    const fs::path checker = "/usr/bin/desktop-file-validate";
    if (!fs::exists(checker)) GTEST_SKIP() << "desktop-file-utils is not installed";
    ChildProcess::Options options;
    options.arguments = {(resources() / "de.morvane.Tarvello.desktop").string()};
    const auto exit = ChildProcess::launch(checker, options)->wait(30s);
    // The wait can come back without a result, so this is checked before the exit is read.
    ASSERT_TRUE(exit);
    EXPECT_EQ(*exit, (ChildProcess::Exit{false, 0}));
}

TEST(DesktopFile, OffersEveryAcceptedExtension) {
    if (!fs::exists("/usr/share/mime/globs2")) GTEST_SKIP() << "no shared MIME database";
    const auto listed = listedTypes();
    const auto globs = knownGlobs();
    std::set<std::string> extensions;
    for (const auto* set : {&DroppedMedia::videoExtensions(), &DroppedMedia::audioExtensions(),
                            &DroppedMedia::projectExtensions()})
        extensions.insert(set->begin(), set->end());
    for (const auto& extension : extensions) {
        bool offered = false;
        // One listed type among those known for the extension is enough. An extension that no
        // database knows has an empty range and fails by name below.
        for (auto [it, end] = globs.equal_range(extension); it != end; ++it) offered |= listed.contains(it->second);
        EXPECT_TRUE(offered) << "." << extension;
    }
}

}  // namespace
}  // namespace tarvello
