/*
 * Checks how audio files that are versions of one spot are reduced to the preferred one. Paths are
 * turned into profiles, audioSiblings splits them into kept and ignored entries, and each ignored
 * entry names the file that stays in its place.
 */
#include <gtest/gtest.h>

#include "Matching/MatchingFixtures.h"
#include "Tarvello/Matching/DeduzEzuruEngine.h"

namespace tarvello {
namespace {

namespace E = DeduzEzuruEngine;

// Every item gets the same 30.0, so only the paths can make the results differ.
std::vector<E::ProfiledItem> audios(const std::vector<std::string>& paths) {
    std::vector<E::ProfiledItem> out;
    for (const std::string& path : paths) out.push_back(testing::profiled(MatchItem{path, 30.0}));
    return out;
}

std::vector<MatchURL> keptURLs(const E::AudioSiblings& result) {
    std::vector<MatchURL> urls;
    for (const auto& kept : result.kept) urls.push_back(kept.first.url);
    return urls;
}

TEST(AudioSiblingsTest, KeyAndContent) {
    const FileProfile p = testing::profileOf("/a/Brand_Spot_Folge_2_Webmix_30s_DE.wav");
    // The key sorts the content words and writes the number after Folge as e#2, then appends
    // length and language. The mix word is left out, which lets different mixes share a key.
    // contentTokens keeps the order of the name and the plain 2.
    EXPECT_EQ(E::audioSiblingKey(p), "brand|e#2|folge|spot|30s|de|\u00B7");
    EXPECT_EQ(E::contentTokens(p), (std::vector<std::string>{"brand", "spot", "folge", "2"}));
}

TEST(AudioSiblingsTest, MixesAndStemsOfOneSpot) {
    using Ignored = std::vector<IgnoredAudioSibling>;
    const auto mixes = E::audioSiblings(
        audios({"/a/Brand_Spot_Fullmix.wav", "/a/Brand_Spot_Webmix.wav", "/a/Brand_Spot_Broadcastmix.wav"}));
    EXPECT_EQ(keptURLs(mixes), std::vector<MatchURL>{"/a/Brand_Spot_Webmix.wav"});
    EXPECT_EQ(mixes.ignored, (Ignored{{"/a/Brand_Spot_Fullmix.wav", "/a/Brand_Spot_Webmix.wav"},
                                      {"/a/Brand_Spot_Broadcastmix.wav", "/a/Brand_Spot_Webmix.wav"}}));

    // The mix stands between the stems, so being first in the list cannot be what saves it.
    const auto stems = E::audioSiblings(audios({"/a/Brand_Spot_Dialog.wav", "/a/Brand_Spot_Mix.wav", "/a/Brand_Spot_Music.wav"}));
    EXPECT_EQ(keptURLs(stems), std::vector<MatchURL>{"/a/Brand_Spot_Mix.wav"});
    EXPECT_EQ(stems.ignored.size(), 2u);

    // Equal priority: the first by name and folder stays, the other stays too.
    const auto twins = E::audioSiblings(audios({"/b/Brand_Spot_Webmix.wav", "/a/Brand_Spot_Webmix.wav"}));
    EXPECT_EQ(keptURLs(twins).size(), 2u);
    EXPECT_TRUE(twins.ignored.empty());
    // With two equal mixes the stem is reported once, against the one in /a, although /b comes
    // first in the input.
    const auto withStem = E::audioSiblings(audios({"/b/Brand_Spot_Webmix.wav", "/a/Brand_Spot_Webmix.wav", "/c/Brand_Spot_Dialog.wav"}));
    EXPECT_EQ(withStem.ignored, (Ignored{{"/c/Brand_Spot_Dialog.wav", "/a/Brand_Spot_Webmix.wav"}}));
}

TEST(AudioSiblingsTest, WhatStays) {
    // Despite its name, the lambda returns how many files were ignored, so 0 means that all of
    // them stayed.
    const auto kept = [](const std::vector<std::string>& paths) { return E::audioSiblings(audios(paths)).ignored.size(); };
    EXPECT_EQ(kept({"/a/Brand_Spot_Dialog.wav", "/a/Brand_Spot_Music.wav"}), 0u);      // stems without a mix
    EXPECT_EQ(kept({"/a/Brand_Spot.wav", "/a/Brand_Spot_Mix.wav"}), 0u);               // a bare title stays
    EXPECT_EQ(kept({"/a/Brand_Spot_Dialog_Clean.wav", "/a/Brand_Spot_Mix.wav"}), 0u);  // more content
    EXPECT_EQ(kept({"/a/Brand_Spot_Mix_DE.wav", "/a/Brand_Spot_Dialog_EN.wav"}), 0u);  // another language
    EXPECT_EQ(kept({"/a/Brand_Spot_Mix.wav"}), 0u);
    EXPECT_EQ(kept({}), 0u);
}

}  // namespace
}  // namespace tarvello
