/*
 * Checks where the text of a MuxError comes from, carried message or localization key, that the
 * muxer's keys have English and German texts, and that temporary files and folders are removed.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "Platform/Localization/Localization.h"
#include "Tarvello/Media/DNxMuxError.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

TEST(MuxError, CarriedMessagesStayAsTheyAreAndBareCasesComeFromTheirKeys) {
    // A message that happens to be a key is not looked up again.
    EXPECT_STREQ(MuxError::writerFailed("error.cancelled").what(), "error.cancelled");
    EXPECT_EQ(MuxError::readerFailed("Disk gone").localizedDescription(), "Disk gone");
    const std::pair<MuxError::Case, const char*> cases[] = {
        {MuxError::Case::noVideoTrack, "error.mux.noVideoTrack"},
        {MuxError::Case::noAudioTrack, "error.mux.noAudioTrack"},
        {MuxError::Case::cannotCreateWriter, "error.cannotCreateWriter"},
        {MuxError::Case::cannotCreateReader, "error.cannotCreateReader.multiple"},
        {MuxError::Case::cancelled, "error.cancelled"},
    };
    for (const auto& [errorCase, key] : cases) {
        MuxError error(errorCase);
        // This check alone would also pass if both sides gave back the bare key, so the next one
        // requires a text that differs from it.
        EXPECT_EQ(error.localizedDescription(), localized(key)) << key;
        EXPECT_NE(error.localizedDescription(), key) << "no text for " << key;
    }
}

TEST(MuxError, TheMuxersOwnKeysHaveTextsInBothLanguages) {
    for (const char* key : {"error.mux.zizurOrerOwnPipeline", "mux.error.dnxBlackTail", "error.reader.video",
                            "error.mux.openAudioNotVideoAudio", "error.mux.g711NotVideoAudio",
                            "error.mux.timestampConversionFailed", "mux.error.freezeTail", "error.mux.blackFrameFailed",
                            "error.mux.audioOffsetFailed"}) {
        // The language is passed explicitly, so the result does not hang on the one in effect.
        EXPECT_NE(localized(key, "en"), key);
        EXPECT_NE(localized(key, "de"), key);
    }
}

TEST(RemoveTemporaryFile, RemovesFilesAndFoldersAndIgnoresWhatIsNotThere) {
    testing::TempDir dir;
    // The unnamed stream closes at the end of the statement, so the file is written and no longer
    // open when it is removed.
    std::ofstream(dir / "a.wav") << "x";
    std::filesystem::create_directories(dir / "work" / "inner");
    std::ofstream(dir / "work" / "inner" / "b") << "y";
    removeTemporaryFile(dir / "a.wav");
    // The folder still holds inner/b, so an removal limited to empty folders would fail here.
    removeTemporaryFile(dir / "work");
    // Nothing is expected afterwards: an exception thrown for the absent path would fail the test.
    removeTemporaryFile(dir / "missing.mov");
    EXPECT_FALSE(std::filesystem::exists(dir / "a.wav"));
    EXPECT_FALSE(std::filesystem::exists(dir / "work"));
}

}  // namespace
}  // namespace tarvello
