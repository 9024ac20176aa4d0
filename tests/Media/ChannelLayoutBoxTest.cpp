// Channel layouts as files state them: the 'chan' record of QuickTime and CAF
// files read by the media layer, WAV masks, and what Kanalbelegung makes of
// them, cross-checked with mediainfo's reading of the same files.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <set>
#include <span>
#include <sstream>

#include "DownmixFixtures.h"
#include "Platform/Localization/Localization.h"
#include "Platform/Media/MediaAsset.h"
#include "Tarvello/Media/Multichannel/Kanalbelegung.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

using namespace tarvello::testing;
using K = Kanalbelegung;
namespace L = ChannelLabel;
constexpr std::nullopt_t none = std::nullopt;

ChannelLayoutRecord tagged(std::uint32_t number, std::uint32_t channels) {
    return {ChannelLayoutTag::make(number, channels), 0, {}};
}
ChannelLayoutRecord described(std::vector<std::uint32_t> labels) {
    return {ChannelLayoutTag::useChannelDescriptions, 0, std::move(labels)};
}

// Channel i carries a tone of its own, so a file's channels can be told apart.
std::filesystem::path toneWav(const TempDir& dir, int channels, std::uint32_t mask, const std::string& name) {
    std::vector<std::function<float(std::int64_t)>> tones;
    for (int c = 0; c < channels; ++c)
        tones.push_back([c](std::int64_t i) { return 0.1f * std::sin(0.01f * float((c + 1) * i)); });
    auto path = dir / name;
    writeFloatWav(path, 48000, channels, makeChannels(4800, channels, tones), mask);
    return path;
}

const MediaTrack& soundTrack(const MediaAsset& asset) {
    const MediaTrack* track = asset.firstTrack(TrackKind::audio);
    if (!track) throw std::runtime_error("no sound track");
    return *track;
}

// Where mediainfo puts each position: exact for fronts, centre, LFE and
// front-wides; as a set per side for the surrounds (it names side and back
// where the layout speaks of surround and rear).
struct Positions {
    std::optional<std::int64_t> l, r, c, lfe, lc, rc;
    std::set<std::int64_t> leftSurrounds, rightSurrounds;
    bool operator==(const Positions&) const = default;
};
Positions fromMediainfo(const std::string& text) {
    Positions p;
    std::istringstream in(text);
    std::string token;
    for (std::int64_t i = 0; in >> token; ++i) {
        if (token == "L") p.l = i;
        else if (token == "R") p.r = i;
        else if (token == "C") p.c = i;
        else if (token == "LFE") p.lfe = i;
        else if (token == "Lc") p.lc = i;
        else if (token == "Rc") p.rc = i;
        else if (token == "Ls" || token == "Lsd" || token == "Lss" || token == "Lb" || token == "Lrs") p.leftSurrounds.insert(i);
        else if (token == "Rs" || token == "Rsd" || token == "Rss" || token == "Rb" || token == "Rrs") p.rightSurrounds.insert(i);
        else ADD_FAILURE() << "unknown mediainfo position " << token;
    }
    return p;
}
Positions fromPlaces(const K::Plaetze& p) {
    Positions q{p.l, p.r, p.c, p.lfe, p.lc, p.rc, {}, {}};
    for (auto v : {p.ls, p.lsr})
        if (v) q.leftSurrounds.insert(*v);
    for (auto v : {p.rs, p.rsr})
        if (v) q.rightSurrounds.insert(*v);
    return q;
}

class ChannelLayoutBoxTest : public ::testing::Test {
protected:
    void SetUp() override { setLanguageOverride("en"); }
    TempDir dir;
};

TEST_F(ChannelLayoutBoxTest, QuickTimeRecordsGiveTheirLayoutsAsMediainfoReadsThem) {
    const auto six = toneWav(dir, 6, 0x3F, "six.wav");
    const auto eight = toneWav(dir, 8, 0x63F, "eight.wav");
    struct Case {
        const char* name;
        ChannelLayoutRecord layout;
        K expected;
        bool erkannt;
    };
    const Case cases[] = {
        {"tag121", tagged(121, 6), K::fuenfEinsWave(), true},
        {"tag122", tagged(122, 6), K::beschrieben({0, 1, 4, 5, 2, 3}, 6, "5.1 (L R Ls Rs C LFE)"), true},
        {"tag123", tagged(123, 6), K::fuenfEinsFilm(), true},
        {"tag124", tagged(124, 6), K::beschrieben({1, 2, 0, 5, 3, 4}, 6, "5.1 (C L R Ls Rs LFE)"), true},
        {"tag126", tagged(126, 8),
         K::beschrieben({0, 1, 2, 3, 4, 5, none, none, 6, 7}, 8, "7.1 (L R C LFE Ls Rs Lc Rc)"), true},
        {"tag127", tagged(127, 8),
         K::beschrieben({3, 4, 0, 7, 5, 6, none, none, 1, 2}, 8, "7.1 (C Lc Rc L R Ls Rs LFE)"), true},
        {"tag128", tagged(128, 8), K::siebenEinsWave(), true},
        {"tag177", tagged(177, 8),
         K::beschrieben({3, 4, 1, 7, 5, 6, none, none, 0, 2}, 8, "7.1 (Lc C Rc L R Ls Rs LFE)"), true},
        {"film", described({L::left, L::center, L::right, L::leftSurround, L::rightSurround, L::lfeScreen}),
         K::fuenfEinsFilm(), true},
        {"direct", described({L::left, L::right, L::center, L::lfeScreen, L::leftSurroundDirect,
                              L::rightSurroundDirect}),
         K::fuenfEinsWave(), true},
        {"lsrsfirst", described({L::left, L::right, L::leftSurround, L::rightSurround, L::center, L::lfeScreen}),
         K::beschrieben({0, 1, 4, 5, 2, 3}, 6, "Described layout (6 channels)"), true},
        {"rearfirst", described({L::left, L::right, L::center, L::lfeScreen, L::rearSurroundLeft,
                                 L::rearSurroundRight, L::leftSurround, L::rightSurround}),
         K::beschrieben({0, 1, 2, 3, 6, 7, 4, 5}, 8, "Described layout (8 channels)"), true},
        {"discrete", tagged(147, 6), K::fuenfEinsWave(), false},
        {"unknown", tagged(0xFFFF, 6), K::fuenfEinsWave(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto count = std::uint32_t(c.expected.kanalzahl());
        const auto mov = dir / (std::string(c.name) + ".mov");
        makeMovWithLayout(count == 8 ? eight : six, mov, c.layout);
        const MediaAsset asset = MediaAsset::probe(mov);
        const MediaTrack& track = soundTrack(asset);
        EXPECT_EQ(track.channelLayoutBox, c.layout);
        auto [belegung, erkannt] = K::erkenne(track);
        EXPECT_EQ(belegung, c.expected) << belegung.displayName();
        EXPECT_EQ(erkannt, c.erkannt);
        // mediainfo has no reading of some tags and none of discrete or unknown layouts.
        const std::string peer = mediainfoChannelLayout(mov);
        if (!peer.empty() && erkannt) {
            EXPECT_EQ(fromPlaces(*belegung.plaetze()), fromMediainfo(peer)) << peer;
        }
    }
}

TEST_F(ChannelLayoutBoxTest, WaveMasksStandForTheBitmap) {
    struct Case {
        std::uint32_t mask;
        int channels;
        K expected;
    };
    for (const auto& c : {Case{0x3F, 6, K::fuenfEinsWave()}, Case{0x60F, 6, K::fuenfEinsWave()},
                          Case{0x63F, 8, K::siebenEinsWave()}}) {
        SCOPED_TRACE(c.mask);
        const auto wav = toneWav(dir, c.channels, c.mask, "mask" + std::to_string(c.mask) + ".wav");
        const MediaAsset asset = MediaAsset::probe(wav);
        const MediaTrack& track = soundTrack(asset);
        EXPECT_FALSE(track.channelLayoutBox);
        auto [belegung, erkannt] = K::erkenne(track);
        EXPECT_EQ(belegung, c.expected);
        EXPECT_TRUE(erkannt);
        EXPECT_EQ(fromPlaces(*belegung.plaetze()), fromMediainfo(mediainfoChannelLayout(wav)));
    }
    // A float WAV that states no mask: assumed from the count.
    const auto plain = toneWav(dir, 6, 0, "plain.wav");
    const MediaAsset plainAsset = MediaAsset::probe(plain);
    auto [belegung, erkannt] = K::erkenne(soundTrack(plainAsset));
    EXPECT_EQ(belegung, K::fuenfEinsWave());
    EXPECT_FALSE(erkannt);
}

TEST_F(ChannelLayoutBoxTest, CafRecordIsRead) {
    const auto caf = dir / "film.caf";
    const auto layout = tagged(123, 6);
    makeCafWithLayout(toneWav(dir, 6, 0x3F, "six.wav"), caf, layout);
    const MediaAsset asset = MediaAsset::probe(caf);
    const MediaTrack& track = soundTrack(asset);
    EXPECT_EQ(track.channelLayoutBox, layout);
    EXPECT_EQ(K::erkenne(track).belegung, K::fuenfEinsFilm());
}

TEST_F(ChannelLayoutBoxTest, DamagedRecordsAreLeftOut) {
    const std::vector<std::uint8_t> whole = layoutBytes(described({L::left, L::right, L::center}));
    auto parse = [](const std::vector<std::uint8_t>& bytes) {
        return parseChannelLayout(std::as_bytes(std::span<const std::uint8_t>(bytes)));
    };
    EXPECT_EQ(parse(whole)->labels.size(), 3u);
    EXPECT_EQ(parse(std::vector<std::uint8_t>(whole.begin(), whole.end() - 1)), std::nullopt);
    EXPECT_EQ(parse(std::vector<std::uint8_t>(whole.begin(), whole.begin() + 11)), std::nullopt);

    // A record that claims more descriptions than its box holds: the probe still works, without a record.
    const auto mov = dir / "claims.mov";
    makeMovWithLayout(toneWav(dir, 6, 0x3F, "six.wav"), mov, described({L::left, L::right}));
    std::vector<char> bytes;
    {
        std::ifstream in(mov, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    const auto at = std::string(bytes.begin(), bytes.end()).rfind("chan");
    ASSERT_NE(at, std::string::npos);
    bytes[at + 4 + 4 + 8 + 3] = 9;  // description count
    {
        std::ofstream out(mov, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), std::streamsize(bytes.size()));
    }
    const MediaAsset asset = MediaAsset::probe(mov);
    EXPECT_FALSE(soundTrack(asset).channelLayoutBox);
    EXPECT_EQ(soundTrack(asset).channels, 6);
}

}  // namespace
}  // namespace tarvello
