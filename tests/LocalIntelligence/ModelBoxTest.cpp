/*
 * Checks when CoreMLModelBox hands out a model, what it logs when it does not, and whether it
 * tries again. The tests write a tiny model with its manifest into a temporary resource folder,
 * spoil one detail and load repeatedly from the same box, since the box remembers earlier
 * outcomes. A manifest or digest that does not fit is final after one try, while a model whose
 * contents do not load gets three.
 */
#include <algorithm>
#include <cctype>

#include <gtest/gtest.h>

#include "Platform/Text/AsciiCase.h"
#include "Tarvello/Media/LocalIntelligence/CoreMLModelBox.h"
#include "Tarvello/Media/LocalIntelligence/LocalIntelligenceRuntime.h"
#include "TinyModel.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;

std::string upper(std::string text) {
    return ascii::uppercased(text);
}

// Loads twice and answers whether the first load gave a model, and what the two loads logged.
struct TwoLoads {
    bool loaded = false;
    std::string firstLog;
    std::string secondLog;
};

// Each load has its own capture, so a message repeated by the second load shows up in secondLog
// instead of blending into the first.
TwoLoads loadTwice(CoreMLModelBox& box) {
    TwoLoads result;
    ::testing::internal::CaptureStderr();
    result.loaded = box.loadModel() != nullptr;
    result.firstLog = ::testing::internal::GetCapturedStderr();
    ::testing::internal::CaptureStderr();
    // The second call must agree with the first, whether that gave a model or null.
    EXPECT_EQ(box.loadModel() != nullptr, result.loaded);
    result.secondLog = ::testing::internal::GetCapturedStderr();
    return result;
}

TEST(ModelBox, AManifestThatDoesNotFitLoadsNoModelOnceForGood) {
    const std::string text = testing::tinyModelText();
    const std::string digest = testing::oneFileFolderDigest(text);
    struct Case {
        const char* name;
        testing::TinyModelOptions options;
        bool loads;
        const char* message;
        const char* fingerprint;
    };
    // Each row changes one thing in the manifest or folder layout. The digest compares without
    // regard to case, but the mode does not: "active" loads and "Active" counts as undecodable. An
    // unreadable manifest gives the fingerprint "none"; a readable one with a wrong digest still
    // gives a fingerprint, starting with the digits it claims.
    const Case cases[] = {
        {"matching digest", {}, true, "", "tiny-"},
        {"uppercase digest", {"active", upper(digest)}, true, "", "tiny-"},
        {"model beside the folder", {.topLevel = true}, true, "", "tiny-"},
        {"wrong digest", {"active", std::string(64, 'a')}, false, "Local-Intelligence-Modellhash ungueltig: tiny-test", "tiny-aaaaaaaaaaaa"},
        {"63 digits", {"active", digest.substr(0, 63)}, false, "Local-Intelligence-Modellhash ungueltig", "tiny-"},
        {"65 digits", {"active", digest + "0"}, false, "Local-Intelligence-Modellhash ungueltig", "tiny-"},
        {"capitalised mode", {"Active"}, false, "Local-Intelligence-Manifest fehlt oder ist nicht dekodierbar: EfficientATMN04", "none"},
        {"unknown mode", {"beta"}, false, "Manifest fehlt oder ist nicht dekodierbar", "none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir resources;
        testing::writeTinyModelResources(resources.path(), c.options);
        LocalIntelligenceRuntime runtime(resources.path());
        const auto result = loadTwice(runtime.semanticModel());
        EXPECT_EQ(result.loaded, c.loads);
        // An empty message is found in any log, so rows that load put no condition on the text
        // here.
        EXPECT_NE(result.firstLog.find(c.message), std::string::npos) << result.firstLog;
        if (!c.loads) { EXPECT_FALSE(result.firstLog.empty()); }
        // Silence on the second load shows that a failure is reported once and not checked anew.
        EXPECT_EQ(result.secondLog, "");
        // rfind from position 0 matches only at the start, so the table holds prefixes of the
        // fingerprint.
        EXPECT_EQ(runtime.modelFingerprint().rfind(c.fingerprint, 0), 0u) << runtime.modelFingerprint();
        EXPECT_EQ(runtime.isAvailable(LocalIntelligenceSource::efficientATMN04), c.loads);
    }
}

TEST(ModelBox, MissingModelFolderIsNamed) {
    testing::TempDir resources;
    testing::writeTinyModelResources(resources.path());
    // The manifest stays and still names the folder, so the message can say which one is absent.
    fs::remove_all(resources / "LocalIntelligence" / "Tiny.mlmodelc");
    CoreMLModelBox box("EfficientATMN04", resources.path());
    const auto result = loadTwice(box);
    EXPECT_FALSE(result.loaded);
    EXPECT_NE(result.firstLog.find("Local-Intelligence-Modell fehlt im Bundle: Tiny.mlmodelc"), std::string::npos);
    EXPECT_EQ(result.secondLog, "");
}

TEST(ModelBox, AModelThatDoesNotLoadIsTriedThreeTimes) {
    testing::TempDir resources;
    // The digest fits, the contents do not describe a model.
    testing::writeTinyModelResources(resources.path(), {.modelText = "{\"format\": \"tarvello-inference-1\"}"});
    CoreMLModelBox box("EfficientATMN04", resources.path());
    for (int attempt = 1; attempt <= 3; ++attempt) {
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(box.loadModel(), nullptr);
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("Local-Intelligence-Modell laedt nicht (Versuch " + std::to_string(attempt) + "/3)"),
                  std::string::npos)
            << log;
    }
    ::testing::internal::CaptureStderr();
    // After the third failure the box answers null without another attempt or message.
    EXPECT_EQ(box.loadModel(), nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(ModelBox, FolderDigestSkipsHiddenEntriesAndFollowsNames) {
    testing::TempDir dir;
    const fs::path folder = dir / "M.mlmodelc";
    testing::writeText(folder / "model.json", "abc");
    const std::string digest = testing::oneFileFolderDigest("abc");
    EXPECT_TRUE(CoreMLModelBox::modelFolderHash(folder, digest));
    // Hidden files and the contents of hidden folders stay out of the digest, so it still fits
    // after both are added.
    testing::writeText(folder / ".DS_Store", "junk");
    testing::writeText(folder / ".hidden" / "inner.bin", "junk");
    EXPECT_TRUE(CoreMLModelBox::modelFolderHash(folder, upper(digest)));
    // The bytes are unchanged; the new name alone changes the digest, so names are hashed along
    // with contents.
    fs::rename(folder / "model.json", folder / "model2.json");
    EXPECT_FALSE(CoreMLModelBox::modelFolderHash(folder, digest));
    EXPECT_FALSE(CoreMLModelBox::modelFolderHash(dir / "missing", digest));
}

}  // namespace
}  // namespace tarvello
