#include <gtest/gtest.h>

#include "Tarvello/App/Records/ContentHashWork.h"

namespace tarvello {
namespace {

using Paths = std::vector<std::filesystem::path>;
using std::nullopt;
constexpr std::int64_t big = ContentHashing::largeFileSize;

MediaFile picture(const std::string& name, std::optional<std::int64_t> size, bool loading = false,
                  std::optional<std::string> hash = nullopt, std::optional<std::string> prefingerprint = nullopt) {
    return MediaFile(name, "/v/" + name, MediaKind::video, nullopt, nullopt, nullopt, nullopt, nullopt, nullptr,
                     loading, size, std::move(hash), std::move(prefingerprint));
}

ContentHashCandidate c(const char* url, std::int64_t size, std::optional<std::string> prefingerprint = nullopt,
                       std::optional<std::string> fullHash = nullopt) {
    return {url, size, std::move(prefingerprint), std::move(fullHash)};
}

TEST(ContentHashTest, WorkSelection) {
    struct Case {
        const char* what;
        std::vector<ContentHashCandidate> candidates;
        Paths prefingerprint, full;
    } cases[] = {
        {"one candidate", {c("/a", 0)}, {}, {}},
        {"one large candidate", {c("/a", big)}, {}, {}},
        {"two small", {c("/b", 10), c("/a", 10)}, {}, {"/b", "/a"}},
        {"size 0 is small", {c("/a", 0), c("/b", 0, "p", "h")}, {}, {"/a"}},
        {"threshold", {c("/small", big - 1), c("/large", big)}, {"/large"}, {"/small"}},
        {"two large unprinted", {c("/a", big), c("/b", big)}, {"/a", "/b"}, {}},
        {"two large same print", {c("/a", big, "p"), c("/b", big, "p")}, {}, {"/a", "/b"}},
        {"two large other prints", {c("/a", big, "p"), c("/b", big, "q")}, {}, {}},
        {"three sharing, one hashed", {c("/a", big, "p"), c("/b", big, "p", "h"), c("/c", big, "p")}, {}, {"/a", "/c"}},
        {"small and large never compare", {c("/s", 1, "p"), c("/l", big, "p")}, {}, {"/s"}},
        {"small first", {c("/l1", big, "p"), c("/s", 1), c("/l2", big, "p"), c("/x", big)}, {"/x"}, {"/s", "/l1", "/l2"}},
        {"print is exact text", {c("/a", big, "P"), c("/b", big, "p"), c("/c", big, "")}, {}, {}},
    };
    for (const Case& test : cases) {
        const ContentHashWork work = ContentHashing::contentHashWork(test.candidates);
        EXPECT_EQ(work.prefingerprintURLs, test.prefingerprint) << test.what;
        EXPECT_EQ(work.fullHashURLs, test.full) << test.what;
    }
}

TEST(ContentHashTest, CandidatesComeFromProbedPicturesSharingASize) {
    const auto groups = ContentHashing::candidateGroups({
        picture("a", 100, false, "h", "p"),
        picture("b", 200),
        picture("c", 100),
        picture("d", 300, true),
        picture("e", 300),
        picture("f", nullopt),
        picture("g", 100),
    });
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0], (std::vector<ContentHashCandidate>{
                             c("/v/a", 100, "p", "h"), c("/v/c", 100), c("/v/g", 100)}));

    const ContentHashCandidate absent{"/v/a", 1, nullopt, nullopt};
    EXPECT_NE(absent, (ContentHashCandidate{"/v/a", 1, nullopt, ""}));
    EXPECT_EQ(absent, c("/v/a", 1));
}

}  // namespace
}  // namespace tarvello
