/*
 * Checks MediaFile as a value: equality goes by the id, a copy's optional fields can change
 * without touching its source, and copies share one thumbnail. It also checks that MediaKind can
 * be a key in a hash set.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "Tarvello/Media/MediaFile.h"

namespace tarvello {
namespace {

MediaFile placeholder(const std::string& id) {
    return MediaFile(id, "/media/a.wav", MediaKind::audio, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                     std::nullopt, nullptr, true, std::nullopt, std::nullopt, std::nullopt);
}

TEST(MediaFileTest, IdentityDecidesEqualityAndCopiesAreIndependent) {
    MediaFile original = placeholder("A");
    original.audio = AudioInfo{48000, 2, 24, "PCM", std::nullopt, std::nullopt};
    MediaFile copy = original;
    copy.duration = 12.5;
    copy.audio->channels = 6;
    copy.audio->lufs = -23;
    EXPECT_FALSE(original.duration);
    EXPECT_EQ(original.audio->channels, 2);
    EXPECT_FALSE(original.audio->lufs);
    // The copy now differs in duration, channels and loudness, yet it still equals its source, as
    // both carry the id A.
    EXPECT_TRUE(copy == original);
    EXPECT_FALSE(placeholder("B") == original);

    // A thumbnail is shared by reference between copies, and immutable.
    copy.thumbnail = std::make_shared<const MediaImage>(MediaImage{1, 1, {0, 0, 0, 255}});
    MediaFile again = copy;
    EXPECT_EQ(again.thumbnail.get(), copy.thumbnail.get());

    std::unordered_set<MediaKind> kinds{MediaKind::video, MediaKind::audio, MediaKind::video};
    EXPECT_EQ(kinds.size(), 2u);
}

}  // namespace
}  // namespace tarvello
