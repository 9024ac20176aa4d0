/*
 * Checks how a channel layout is recognized, placed, weighed and named, and how the downmix
 * settings and messages built on it read. Layout records, speaker masks, media tracks or libavutil
 * layouts go into the erkenne overloads, which return a Kanalbelegung and a flag telling whether
 * the layout was recognized or merely assumed from the channel count. The tests then compare its
 * places, weights and display name. Much of the coverage sits in case tables, so a new layout
 * usually means a new row. Displayed text depends on the language override, which the fixture sets
 * to English before each test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
}

#include "Platform/Localization/Localization.h"
#include "Tarvello/Media/Multichannel/DownmixEinstellungen.h"
#include "Tarvello/Media/Multichannel/Kanalbelegung.h"
#include "Tarvello/Media/Multichannel/MehrkanalStromMischer.h"

namespace tarvello {
namespace {

using P = Kanalbelegung::Plaetze;
using Beim = Kanalbelegung::Beimischung;
using K = Kanalbelegung;
namespace L = ChannelLabel;
// Serves three kinds of optional in the tables below: a missing layout record, an empty speaker
// place and an absent file name token.
constexpr std::nullopt_t noLayout = std::nullopt;

// A tag joins a layout number with a channel count, so the same number with another count is a
// different tag; (123, 6) expands below and (123, 8) does not.
ChannelLayoutRecord taggedLayout(std::uint32_t number, std::uint32_t channels) {
    return {ChannelLayoutTag::make(number, channels), 0, {}};
}
// The bits are speaker positions in WAVE mask order, lowest bit first: 0x1 left, 0x2 right, 0x4
// centre, 0x8 LFE. Channels follow in ascending bit order.
ChannelLayoutRecord bitmap(std::uint32_t bits) { return {ChannelLayoutTag::useChannelBitmap, bits, {}}; }
// One label for each channel, in file order. This is the form that can state any order, which a
// bitmap cannot.
ChannelLayoutRecord describedLayout(std::vector<std::uint32_t> labels) {
    return {ChannelLayoutTag::useChannelDescriptions, 0, std::move(labels)};
}

class KanalbelegungTest : public ::testing::Test {
protected:
    // The override outlives a test: several tests here finish in German, so each one has to start
    // from English again.
    void SetUp() override { setLanguageOverride("en"); }
};

TEST_F(KanalbelegungTest, FixedPlacesCountsAndNames) {
    EXPECT_EQ(K::mono().plaetze(), (P{0, 0}));
    EXPECT_EQ(K::stereo().plaetze(), (P{0, 1}));
    // Places are listed by speaker and hold channel indices: left, right, centre, LFE, left and
    // right surround, then the rear pair and the front centre pair. Film order L C R Ls Rs LFE
    // therefore reads {0, 2, 1, 5, 3, 4}: right is channel 2, centre channel 1, LFE channel 5.
    EXPECT_EQ(K::fuenfEinsFilm().plaetze(), (P{0, 2, 1, 5, 3, 4}));
    EXPECT_EQ(K::siebenEinsFilm().plaetze(), (P{0, 2, 1, 7, 3, 4, 5, 6}));
    EXPECT_EQ(K::siebenEinsWave().kanalzahl(), 8);

    // An unknown layout keeps its channel count but has no places at all, so callers must check
    // plaetze() before reading a position.
    const auto unknown = K::unbekannt(4);
    EXPECT_EQ(unknown.kanalzahl(), 4);
    EXPECT_EQ(unknown.plaetze(), std::nullopt);
    EXPECT_EQ(unknown.displayName(), "Unknown layout (4 channels)");
    // Same places, other case: not the same layout.
    EXPECT_NE(K::beschrieben(*K::fuenfEinsWave().plaetze(), 6, "x"), K::fuenfEinsWave());

    // Named layouts read the same in both languages. The loop ends on "de", and the German text
    // expected after it relies on that.
    for (const char* language : {"en", "de"}) {
        setLanguageOverride(language);
        EXPECT_EQ(K::fuenfEinsWave().displayName(), "5.1 (L R C LFE Ls Rs)");
        EXPECT_EQ(K::siebenEinsFilm().displayName(), "7.1 (L C R Lss Rss Lsr Rsr LFE)");
    }
    EXPECT_EQ(K::unbekannt(3).displayName(), "Unbekannte Belegung (3 Kanäle)");
}

TEST_F(KanalbelegungTest, RecognizesTagsBitmapsAndDescriptions) {
    const std::string fromSix = "Described layout (6 channels)";
    // Channels L R C LFE Cs Rs: no channel is a left surround, so that place stays empty. The
    // centre surround, channel 4, is mixed into both surround sides instead, each time with the
    // fold factor and the weight 1.41.
    P withCentreSurround{0, 1, 2, 3, std::nullopt, 5};
    withCentreSurround.beimischungen = {{4, Beim::Ziel::ls, MehrkanalDownmix::faltFaktor, 1.41},
                                        {4, Beim::Ziel::rs, MehrkanalDownmix::faltFaktor, 1.41}};
    const std::string fromEight = "Described layout (8 channels)";
    struct Case {
        const char* what;
        std::optional<ChannelLayoutRecord> layout;
        std::uint32_t count;
        K expected;
        // False means the layout is a guess from the count or has no usable places. Six channels
        // without a record, for example, are taken as 5.1 in wave order but not marked as
        // recognized.
        bool erkannt;
    };
    // One and two channels are settled by the count here, even beside a tag for six. For more, a
    // tag must match the count, or the guess by count applies. A mask with surplus bits gives its
    // lowest positions: 0x63F names eight, and with six channels the first six make 5.1. A mask
    // with too few bits is not recognized: 0x37 names five, so the sixth channel is labelled
    // unused.
    const Case cases[] = {
        {"two channels whatever the layout", taggedLayout(121, 6), 2, K::stereo(), true},
        {"one channel", noLayout, 1, K::mono(), true},
        {"no layout, six", noLayout, 6, K::fuenfEinsWave(), false},
        {"no layout, eight", noLayout, 8, K::siebenEinsWave(), false},
        {"no layout, three", noLayout, 3, K::unbekannt(3), false},
        {"MPEG_5_1_A", taggedLayout(121, 6), 6, K::fuenfEinsWave(), true},
        {"MPEG_5_1_B", taggedLayout(122, 6), 6, K::beschrieben({0, 1, 4, 5, 2, 3}, 6, "5.1 (L R Ls Rs C LFE)"), true},
        {"MPEG_5_1_C", taggedLayout(123, 6), 6, K::fuenfEinsFilm(), true},
        {"MPEG_5_1_D", taggedLayout(124, 6), 6, K::beschrieben({1, 2, 0, 5, 3, 4}, 6, "5.1 (C L R Ls Rs LFE)"), true},
        {"MPEG_7_1_A", taggedLayout(126, 8), 8,
         K::beschrieben({0, 1, 2, 3, 4, 5, noLayout, noLayout, 6, 7}, 8, "7.1 (L R C LFE Ls Rs Lc Rc)"), true},
        {"MPEG_7_1_B", taggedLayout(127, 8), 8,
         K::beschrieben({3, 4, 0, 7, 5, 6, noLayout, noLayout, 1, 2}, 8, "7.1 (C Lc Rc L R Ls Rs LFE)"), true},
        {"MPEG_7_1_C", taggedLayout(128, 8), 8, K::siebenEinsWave(), true},
        {"DTS_7_1", taggedLayout(177, 8), 8,
         K::beschrieben({3, 4, 1, 7, 5, 6, noLayout, noLayout, 0, 2}, 8, "7.1 (Lc C Rc L R Ls Rs LFE)"), true},
        {"unknown tag", taggedLayout(0xFFFF, 6), 6, K::fuenfEinsWave(), false},
        {"discrete in order", taggedLayout(147, 8), 8, K::siebenEinsWave(), false},
        {"other tag, expanded: WAVE_7_1", taggedLayout(189, 8), 8,
         K::beschrieben({0, 1, 2, 3, 6, 7, 4, 5}, 8, fromEight), true},
        {"other tag, expanded to a standard order: Ogg_7_1", taggedLayout(215, 8), 8, K::siebenEinsFilm(), true},
        {"other tag, expanded: EAC3_7_1_A", taggedLayout(160, 8), 8,
         K::beschrieben({0, 2, 1, 5, 3, 4, 6, 7}, 8, fromEight), true},
        {"expanded tag with labels of no speaker position", taggedLayout(107, 4), 4, K::unbekannt(4), false},
        {"tag outside the table", taggedLayout(250, 6), 6, K::fuenfEinsWave(), false},
        {"bitmap 0x3F", bitmap(0x3F), 6, K::fuenfEinsWave(), true},
        {"bitmap 0x60F (surround direct pair)", bitmap(0x60F), 6, K::fuenfEinsWave(), true},
        {"bitmap 0x63F", bitmap(0x63F), 8, K::siebenEinsWave(), true},
        {"bitmap 0x7", bitmap(0x7), 3, K::beschrieben({0, 1, 2}, 3, "3.0 (L R C)"), true},
        {"layout of another count", taggedLayout(121, 6), 8, K::siebenEinsWave(), false},
        {"descriptions wave order", describedLayout({L::left, L::right, L::center, L::lfeScreen, L::leftSurround,
                                               L::rightSurround}),
         6, K::fuenfEinsWave(), true},
        {"descriptions film order", describedLayout({L::left, L::center, L::right, L::leftSurround, L::rightSurround,
                                               L::lfeScreen}),
         6, K::fuenfEinsFilm(), true},
        {"descriptions surround direct", describedLayout({L::left, L::right, L::center, L::lfeScreen,
                                                    L::leftSurroundDirect, L::rightSurroundDirect}),
         6, K::fuenfEinsWave(), true},
        {"descriptions 7.1", describedLayout({L::left, L::right, L::center, L::lfeScreen, L::leftSurround,
                                        L::rightSurround, L::rearSurroundLeft, L::rearSurroundRight}),
         8, K::siebenEinsWave(), true},
        {"descriptions 7.1 rear first", describedLayout({L::left, L::right, L::center, L::lfeScreen, L::rearSurroundLeft,
                                                   L::rearSurroundRight, L::leftSurround, L::rightSurround}),
         8, K::beschrieben({0, 1, 2, 3, 6, 7, 4, 5}, 8, fromEight), true},
        {"descriptions off the standard", describedLayout({L::left, L::right, L::leftSurround, L::rightSurround,
                                                     L::center, L::lfeScreen}),
         6, K::beschrieben({0, 1, 4, 5, 2, 3}, 6, fromSix), true},
        {"descriptions with centre surround", describedLayout({L::left, L::right, L::center, L::lfeScreen,
                                                         L::centerSurround, L::rightSurround}),
         6, K::beschrieben(withCentreSurround, 6, fromSix), true},
        {"descriptions with a label of no speaker position", describedLayout({L::left, L::right, L::ambisonicW}), 3,
         K::unplatziert({L::left, L::right, L::ambisonicW}), false},
        {"descriptions without left", describedLayout({L::center, L::right, L::lfeScreen}), 3,
         K::beschrieben({std::nullopt, 1, 0, 2}, 3, "Described layout (3 channels)"), true},
        {"a mask of fewer positions than channels", bitmap(0x37), 6,
         K::unplatziert({L::left, L::right, L::center, L::leftSurround, L::rightSurround, L::unused}), false},
        {"a mask of more positions than channels", bitmap(0x63F), 6, K::fuenfEinsWave(), true},
        {"a stereo pair by its mask", bitmap(0x3), 2, K::stereo(), true},
        {"a centre by its mask", bitmap(0x4), 1, K::mono(), true},
        {"a mask of another count", bitmap(0x3F), 2, K::stereo(), true},
    };
    // Each row is checked for both the layout and the flag, since a guess can yield the same
    // layout as a recognized record: tag 121 and no record at all both give 5.1 in wave order.
    for (const auto& c : cases) {
        auto [belegung, erkannt] = K::erkenne(c.layout, c.count);
        EXPECT_EQ(belegung, c.expected) << c.what << ": " << belegung.displayName();
        EXPECT_EQ(erkannt, c.erkannt) << c.what;
    }
    // Two descriptions are too few to say anything.
    EXPECT_EQ(K::fromDescriptions(describedLayout({L::left, L::right})), std::nullopt);
}

// Two channels whose layout names other positions than a plain stereo pair
// are those positions, weighed and folded by them; a single channel is the
// mono it is, whatever position it names.
TEST_F(KanalbelegungTest, TwoChannelsAtPositionsOfTheirOwnAreThosePositions) {
    // The loudness weight for surround channels from ITU-R BS.1770; front channels weigh 1 and the
    // LFE 0.
    constexpr double s = 1.41;
    struct Case {
        const char* what;
        ChannelLayoutRecord layout;
        std::uint32_t count;
        // Doubles as the expected result of faltet(): a named pair must be folded by its
        // positions, while plain mono or stereo passes as it is.
        const char* name;  // none: plain mono or stereo
        std::vector<double> weights;
    };
    // 0xC sets the bits for centre and LFE, giving weights 1 and 0. A lone LFE (0x8) is treated as
    // mono and weighs 1, since at 0 a single-channel file would measure as silence. Total and
    // headphone pairs count as ordinary stereo.
    const Case cases[] = {
        {"a centre and its LFE", bitmap(0xC), 2, "1.1 (C LFE)", {1, 0}},
        {"a surround pair", bitmap(0x30), 2, "2.0 (Ls Rs)", {s, s}},
        {"a side pair", bitmap(0x600), 2, "2.0 (Lss Rss)", {s, s}},
        {"the pair the other way round", describedLayout({L::right, L::left}), 2, "2.0 (R L)", {1, 1}},
        {"a lone LFE", bitmap(0x8), 1, nullptr, {1}},
        {"a lone back centre", bitmap(0x100), 1, nullptr, {1}},
        {"a lone left front", bitmap(0x1), 1, nullptr, {1}},
        {"a matrix-encoded pair", describedLayout({L::leftTotal, L::rightTotal}), 2, nullptr, {1, 1}},
        {"headphones", taggedLayout(102, 2), 2, nullptr, {1, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto [belegung, erkannt] = K::erkenne(c.layout, c.count);
        EXPECT_TRUE(erkannt);
        EXPECT_EQ(belegung.faltet(), c.name != nullptr);
        // The null check must come first, because comparing a std::string with a null character
        // pointer is undefined.
        if (c.name) EXPECT_EQ(belegung.displayName(), c.name);
        else EXPECT_EQ(belegung, c.count == 2 ? K::stereo() : K::mono());
        EXPECT_EQ(belegung.gewichte(), c.weights);
    }
    // A centre, a back centre and a top centre: no front pair, and still a layout.
    const auto centres = K::erkenne(bitmap(0x904), 3).belegung;
    ASSERT_TRUE(centres.plaetze());
    // 0x904 sets bits 2, 8 and 11: centre, back centre and top centre. The name counts floor
    // speakers, LFE and elevated speakers in turn, so two, none and one give 2.0.1.
    EXPECT_EQ(centres.displayName(), "2.0.1 (C Cs Tc)");
    EXPECT_EQ(centres.gewichte(), (std::vector<double>{1, s, 1}));
}

// Every layout a WAVE channel mask names is placed and weighed by its
// positions: the LFE left out of the loudness, the sides, surrounds, backs
// and the back centre at 1.41, the fronts and every elevated position at 1.
TEST_F(KanalbelegungTest, EveryMaskIsWeighedByItsPositions) {
    constexpr double s = 1.41;
    struct Case {
        const char* what;
        std::uint32_t mask;
        const char* name;
        std::vector<double> weights;
    };
    // Names depend on which pairs occur together. Bits 4 and 5 read Ls Rs in 0x33, but become Lrs
    // Rrs in 0x2D63F, where the side pair is present too. In 0x70F the back centre (bit 8) comes
    // before the sides (bits 9 and 10), as the channel order follows the bits.
    const Case cases[] = {
        {"2.1", 0xB, "2.1 (L R LFE)", {1, 1, 0}},
        {"quad", 0x33, "4.0 (L R Ls Rs)", {1, 1, s, s}},
        {"quad side", 0x603, "4.0 (L R Lss Rss)", {1, 1, s, s}},
        {"LCRS", 0x107, "4.0 (L R C Cs)", {1, 1, 1, s}},
        {"5.0", 0x37, "5.0 (L R C Ls Rs)", {1, 1, 1, s, s}},
        {"5.0 side", 0x607, "5.0 (L R C Lss Rss)", {1, 1, 1, s, s}},
        {"6.1", 0x70F, "6.1 (L R C LFE Cs Lss Rss)", {1, 1, 1, 0, s, s, s}},
        {"7.1 front centres", 0xFF, "7.1 (L R C LFE Ls Rs Lc Rc)", {1, 1, 1, 0, s, s, 1, 1}},
        {"7.1.4", 0x2D63F, "7.1.4 (L R C LFE Lrs Rrs Lss Rss Ltf Rtf Ltb Rtb)",
         {1, 1, 1, 0, s, s, s, s, 1, 1, 1, 1}},
        {"5.1 and top centre", 0xE0F, "5.1.1 (L R C LFE Lss Rss Tc)", {1, 1, 1, 0, s, s, 1}},
    };
    for (const auto& c : cases) {
        // The count is taken from the mask itself, so the two cannot disagree: 0x2D63F has twelve
        // bits set, which are the 7 + 1 + 4 channels of 7.1.4.
        const auto [belegung, erkannt] = K::erkenne(bitmap(c.mask), std::uint32_t(std::popcount(c.mask)));
        EXPECT_TRUE(erkannt) << c.what;
        EXPECT_TRUE(belegung.plaetze()) << c.what;
        EXPECT_EQ(belegung.displayName(), c.name) << c.what;
        EXPECT_EQ(belegung.gewichte(), c.weights) << c.what;
    }
    // 16 discrete channels name no position: each weighs 1 and none can be placed.
    const auto discrete = K::erkenne(std::nullopt, 16).belegung;
    EXPECT_FALSE(discrete.plaetze());
    // Weights exist even where places do not, so loudness can still be measured with one weight
    // for each channel.
    EXPECT_EQ(discrete.gewichte(), std::vector<double>(16, 1.0));
}

TEST_F(KanalbelegungTest, ExpandsPublishedTagsOnly) {
    auto film = K::expandLayoutTag(ChannelLayoutTag::make(123, 6));
    ASSERT_TRUE(film);
    // The expansion is a description record, so a tagged layout can go through the same path as
    // one that lists its labels. The labels stand in film order, with the centre second and the
    // LFE last.
    EXPECT_EQ(film->tag, ChannelLayoutTag::useChannelDescriptions);
    EXPECT_EQ(film->labels, (std::vector<std::uint32_t>{L::left, L::center, L::right, L::leftSurround,
                                                         L::rightSurround, L::lfeScreen}));
    // None of these may expand: a known number with the wrong count, the two marker tags that
    // point to a bitmap or to descriptions, the discrete layout and numbers without an entry.
    for (std::uint32_t tag : {ChannelLayoutTag::make(123, 8), ChannelLayoutTag::useChannelDescriptions,
                              ChannelLayoutTag::useChannelBitmap, ChannelLayoutTag::make(147, 6),
                              ChannelLayoutTag::make(0xFFFF, 6), ChannelLayoutTag::make(250, 2)})
        EXPECT_EQ(K::expandLayoutTag(tag), std::nullopt) << std::hex << tag;
    // Every entry states as many labels as its tag's channel count.
    for (std::uint32_t number = 100; number < 260; ++number)
        for (std::uint32_t count = 1; count <= 24; ++count)
            if (auto labels = expandChannelLayoutTag(ChannelLayoutTag::make(number, count))) {
                // Combinations without an entry return nothing and are skipped, so this checks
                // just the entries that exist for numbers 100 to 259 with up to 24 channels.
                EXPECT_EQ(labels->size(), count) << number;
            }
}

TEST_F(KanalbelegungTest, TrackLayoutPrefersTheFilesRecordForPCMOnly) {
    MediaTrack track;
    track.kind = TrackKind::audio;
    track.channels = 6;
    track.channelMask = 0x60F;  // what the codec library makes of a film-order record
    // Contradicts the mask on purpose: the record says film order while the mask reads as wave
    // order, so the result shows which source was used.
    track.channelLayoutBox = taggedLayout(123, 6);
    track.isPCM = true;
    EXPECT_EQ(K::erkenne(track).belegung, K::fuenfEinsFilm());
    // Decoders order compressed sound by their own mask.
    track.isPCM = false;
    EXPECT_EQ(K::erkenne(track).belegung, K::fuenfEinsWave());
    track.channelMask = 0;
    // The film-order record is still set, but for compressed sound it does not step in when the
    // mask is empty; the layout counts as assumed.
    EXPECT_FALSE(K::erkenne(track).erkannt);
    // A mask beyond the bitmap's positions is no bitmap layout.
    track.channelMask = 0x3F | (1ull << 35);
    // The mask is 64 bits wide and the bitmap only 32. Cutting off bit 35 would leave 0x3F, a
    // perfectly recognizable 5.1, and hide the extra position.
    EXPECT_FALSE(K::erkenne(track).erkannt);
}

TEST_F(KanalbelegungTest, ReadsTheCodecLibrarysLayouts) {
    // Layouts made from a mask own no memory, so this one can be refilled repeatedly without being
    // released in between.
    AVChannelLayout native{};
    av_channel_layout_from_mask(&native, AV_CH_LAYOUT_7POINT1);
    EXPECT_EQ(K::erkenne(&native, 8).belegung, K::siebenEinsWave());
    av_channel_layout_from_mask(&native, AV_CH_LAYOUT_SURROUND);
    EXPECT_EQ(K::erkenne(&native, 3).belegung, K::beschrieben({0, 1, 2}, 3, "3.0 (L R C)"));
    // Positions the WAVE mask has no bits for: the wide pair joins the fronts.
    av_channel_layout_from_mask(&native, AV_CH_LAYOUT_5POINT1 | AV_CH_WIDE_LEFT | AV_CH_WIDE_RIGHT);
    // Eight channels are the six of 5.1 and the wide pair. libavutil's 5.1 uses the side speakers,
    // hence Lss Rss in the name.
    const auto wide = K::erkenne(&native, 8);
    EXPECT_TRUE(wide.erkannt);
    EXPECT_EQ(wide.belegung.displayName(), "7.1 (L R C LFE Lss Rss Lw Rw)");
    av_channel_layout_from_mask(&native, AV_CH_LAYOUT_5POINT1 | AV_CH_BOTTOM_FRONT_CENTER);
    // One position that cannot be placed, here the bottom front centre, is enough for the entire
    // seven-channel layout to count as not recognized.
    EXPECT_FALSE(K::erkenne(&native, 7).erkannt);

    // Side and back pairs together: the back pair is the rear.
    AVChannelLayout custom{};
    // Film order with the sides at channels 3 and 4 and the backs at 5 and 6. A mask cannot
    // express it, since its channels follow the bits, so a custom map is needed.
    const AVChannel order[] = {AV_CHAN_FRONT_LEFT, AV_CHAN_FRONT_CENTER, AV_CHAN_FRONT_RIGHT, AV_CHAN_SIDE_LEFT,
                               AV_CHAN_SIDE_RIGHT, AV_CHAN_BACK_LEFT,    AV_CHAN_BACK_RIGHT,  AV_CHAN_LOW_FREQUENCY};
    custom.order = AV_CHANNEL_ORDER_CUSTOM;
    custom.nb_channels = 8;
    // The map must come from libavutil's allocator because av_channel_layout_uninit releases it
    // with the matching free. The zeroed memory also leaves the entry fields other than id empty.
    custom.u.map = static_cast<AVChannelCustom*>(av_calloc(8, sizeof(AVChannelCustom)));
    for (int i = 0; i < 8; ++i) custom.u.map[i].id = order[i];
    EXPECT_EQ(K::erkenne(&custom, 8).belegung, K::siebenEinsFilm());
    av_channel_layout_uninit(&custom);
    // A null pointer is accepted and treated like a missing layout, so six channels are assumed to
    // be 5.1 in wave order. The cast selects the pointer overload.
    EXPECT_EQ(K::erkenne(static_cast<const AVChannelLayout*>(nullptr), 6).belegung, K::fuenfEinsWave());
}

TEST_F(KanalbelegungTest, FileNameTokens) {
    // Applies one change to default settings, so each row shows the effect of just that change on
    // the token.
    auto settings = [](auto change) {
        DownmixEinstellungen e;
        change(e);
        return e;
    };
    const auto plain = DownmixEinstellungen::standard();
    const auto ltrt = settings([](auto& e) { e.verfahren = DownmixEinstellungen::Verfahren::ltRt; });
    const auto full = settings([](auto& e) {
        e.verfahren = DownmixEinstellungen::Verfahren::ltRt;
        e.centerDB = -4.5;
        e.surroundDB = -6;
        e.lfeDB = -10;
        e.phase.aktiv = true;
    });
    struct Case {
        DownmixEinstellungen e;
        K belegung;
        std::optional<std::string> token;
    };
    // The layout part comes from the count alone: 6 gives 51, 8 gives 71, others such as 10 give
    // 10ch, and two or fewer give no token. Levels appear only when changed, without a minus sign
    // and with p for plus: -4.5 becomes C4.5 and 2 becomes Cp2. Whole numbers have no decimals,
    // but -3.0000001 is not whole and rounds to C3.0. An LFE level of 0 dB still shows as LFE0, as
    // it differs from no LFE level.
    const Case cases[] = {
        {plain, K::fuenfEinsWave(), "51-LoRo"},
        {plain, K::fuenfEinsFilm(), "51-LoRo"},
        {ltrt, K::siebenEinsFilm(), "71-LtRt"},
        {full, K::siebenEinsWave(), "71-LtRt-C4.5-S6-LFE10-PA"},
        {settings([](auto& e) { e.centerDB = 2; }), K::fuenfEinsWave(), "51-LoRo-Cp2"},
        {settings([](auto& e) { e.centerDB = -3.0000001; }), K::fuenfEinsWave(), "51-LoRo-C3.0"},
        {settings([](auto& e) { e.surroundDB = 1.5; }), K::fuenfEinsWave(), "51-LoRo-Sp1.5"},
        {settings([](auto& e) { e.lfeDB = 0.0; }), K::fuenfEinsWave(), "51-LoRo-LFE0"},
        // Ceiling, matching and band settings stay out of the name.
        {settings([](auto& e) { e.deckelDBTP = -2; e.lautheitAngleichen = false; e.bandbilanzBerechnen = true; }),
         K::fuenfEinsWave(), "51-LoRo"},
        {plain, K::beschrieben({0, 1}, 4, "x"), "4ch-LoRo"},
        {plain, K::beschrieben({0, 1}, 8, "x"), "71-LoRo"},
        {plain, K::unbekannt(10), "10ch-LoRo"},
        {plain, K::unbekannt(2), noLayout},
        {plain, K::stereo(), noLayout},
        {plain, K::mono(), noLayout},
    };
    for (const auto& c : cases) EXPECT_EQ(c.e.fileNameToken(c.belegung), c.token) << c.belegung.displayName();
    // The parser expects the enumerator's spelling, "ltRt", and not the one used in file names;
    // "LoRo" is therefore rejected instead of falling back to a default.
    EXPECT_EQ(DownmixEinstellungen::verfahrenAus("ltRt"), DownmixEinstellungen::Verfahren::ltRt);
    EXPECT_EQ(DownmixEinstellungen::verfahrenAus("LoRo"), std::nullopt);
}

TEST_F(KanalbelegungTest, ErrorsDescribeThemselves) {
    const auto unknown = MehrkanalDownmix::Fehler::belegungUnbekannt(3);
    EXPECT_EQ(unknown.localizationKey(), "downmix.error.layoutUnknown");
    EXPECT_NE(unknown.errorDescription().find('3'), std::string::npos);
    EXPECT_EQ(unknown.errorDescription(), localizedFormat("downmix.error.layoutUnknown", {std::int64_t(3)}));
    EXPECT_EQ(MehrkanalDownmix::Fehler::leer().errorDescription(), localized("downmix.error.empty"));
    // Guards against a lookup that hands back the key itself, which the comparison with
    // localized() above would not notice.
    EXPECT_NE(MehrkanalDownmix::Fehler::leer().errorDescription(), "downmix.error.empty");
}

TEST_F(KanalbelegungTest, NoteTextsFillTheirPlaceholders) {
    struct Note {
        const char* key;
        std::vector<FormatArgument> arguments;
        // May be empty for texts without arguments. An empty string is found in any text, so those
        // rows rest on the key and percent sign checks.
        const char* shown;  // what the filled text must hold
    };
    // The expected numbers hold for both languages, so German texts also show a decimal point. The
    // phase value is rounded to a whole number: 12.4 appears as "12 %".
    const Note notes[] = {
        {"downmix.note.layoutAssumed", {std::string("5.1 (L R C LFE Ls Rs)")}, "5.1 (L R C LFE Ls Rs)"},
        {"downmix.note.lfeUnique", {-2.3}, "-2.3 dB"},
        {"downmix.note.phaseAligned", {12.4}, "12 %"},
        {"downmix.note.headroom", {1.5}, "1.5 dB"},
        {"downmix.error.layoutUnknown", {std::int64_t(3)}, "3"},
        {"downmix.layout.fromDescriptions", {std::string("6")}, "6"},
        {"downmix.note.frontWideFolded", {}, ""},
        {"downmix.note.sevenOneFolded", {}, ""},
        {"downmix.note.ltrt", {}, ""},
        {"error.audioReadFailed", {}, ""},
    };
    for (const char* language : {"en", "de"}) {
        setLanguageOverride(language);
        for (const auto& note : notes) {
            const std::string text = localizedFormat(note.key, note.arguments);
            EXPECT_NE(text, note.key) << language;
            EXPECT_NE(text.find(note.shown), std::string::npos) << language << ": " << text;
            // Building a std::string makes this compare the characters; two plain character
            // pointers would compare addresses.
            const bool percentShown = note.key == std::string("downmix.note.phaseAligned");
            // A placeholder left unfilled would show up as a stray percent sign. Only the phase
            // note has a real one, so it must contain exactly one and the others none.
            EXPECT_EQ(std::count(text.begin(), text.end(), '%'), percentShown ? 1 : 0) << language << ": " << text;
        }
    }
}

}  // namespace
}  // namespace tarvello
