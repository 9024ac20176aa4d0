#include <gtest/gtest.h>

extern "C" {
#include <libavutil/mem.h>
}

#include "Platform/Localization/Localization.h"
#include "Tarvello/Media/Multichannel/Kanalbelegung.h"

namespace tarvello {
namespace {

using P = Kanalbelegung::Plaetze;

AVChannelLayout nativeLayout(std::uint64_t mask) {
    AVChannelLayout layout{};
    av_channel_layout_from_mask(&layout, mask);
    return layout;
}

struct CustomLayout {
    explicit CustomLayout(std::vector<AVChannel> channels) {
        layout.order = AV_CHANNEL_ORDER_CUSTOM;
        layout.nb_channels = static_cast<int>(channels.size());
        layout.u.map = static_cast<AVChannelCustom*>(av_calloc(channels.size(), sizeof(AVChannelCustom)));
        for (std::size_t i = 0; i < channels.size(); ++i) layout.u.map[i].id = channels[i];
    }
    ~CustomLayout() { av_channel_layout_uninit(&layout); }
    AVChannelLayout layout{};
};

TEST(Kanalbelegung, FixedPlacesAndCounts) {
    EXPECT_EQ(Kanalbelegung::mono().plaetze(), (P{0, 0}));
    EXPECT_EQ(Kanalbelegung::stereo().plaetze(), (P{0, 1}));
    auto film = *Kanalbelegung::fuenfEinsFilm().plaetze();
    EXPECT_EQ(film.c, 1);
    EXPECT_EQ(film.lfe, 5);
    auto film71 = *Kanalbelegung::siebenEinsFilm().plaetze();
    EXPECT_EQ(film71.lfe, 7);
    EXPECT_EQ(film71.lsr, 5);
    EXPECT_EQ(film71.rsr, 6);
    auto unknown = Kanalbelegung::unbekannt(4);
    EXPECT_EQ(unknown.kanalzahl(), 4);
    EXPECT_EQ(unknown.plaetze(), std::nullopt);
    setLanguageOverride("en");
    EXPECT_EQ(unknown.displayName(), localizedFormat("downmix.layout.unknown", {std::string("4")}));
    EXPECT_NE(unknown.displayName().find('4'), std::string::npos);
    EXPECT_NE(Kanalbelegung::beschrieben(*Kanalbelegung::fuenfEinsWave().plaetze(), 6, "x"),
              Kanalbelegung::fuenfEinsWave());
    EXPECT_EQ(Kanalbelegung::siebenEinsWave().displayName(), "7.1 (L R C LFE Lss Rss Lsr Rsr)");
}

TEST(Kanalbelegung, RecognizesFFmpegLayouts) {
    struct Case {
        std::uint64_t mask;
        std::uint32_t count;
        Kanalbelegung expected;
        bool erkannt;
    };
    const Case cases[] = {
        {AV_CH_LAYOUT_5POINT1, 2, Kanalbelegung::stereo(), true},  // two channels are stereo whatever the layout
        {AV_CH_LAYOUT_MONO, 1, Kanalbelegung::mono(), true},
        {AV_CH_LAYOUT_5POINT1_BACK, 6, Kanalbelegung::fuenfEinsWave(), true},
        {AV_CH_LAYOUT_5POINT1, 6, Kanalbelegung::fuenfEinsWave(), true},
        {AV_CH_LAYOUT_7POINT1, 8, Kanalbelegung::siebenEinsWave(), true},
        {AV_CH_LAYOUT_5POINT1, 8, Kanalbelegung::siebenEinsWave(), false},  // layout of another count
        {AV_CH_LAYOUT_SURROUND, 3, Kanalbelegung::beschrieben(P{0, 1, 2}, 3, ""), true},
        {AV_CH_LAYOUT_4POINT0, 4, Kanalbelegung::unbekannt(4), false},  // back centre has no position
    };
    for (const auto& c : cases) {
        auto layout = nativeLayout(c.mask);
        auto result = Kanalbelegung::erkenne(&layout, c.count);
        EXPECT_EQ(result.erkannt, c.erkannt) << c.mask;
        EXPECT_EQ(result.belegung.plaetze(), c.expected.plaetze()) << c.mask;
        EXPECT_EQ(result.belegung.kanalzahl(), c.expected.kanalzahl()) << c.mask;
    }
    EXPECT_EQ(Kanalbelegung::erkenne(nullptr, 6).belegung, Kanalbelegung::fuenfEinsWave());
    EXPECT_FALSE(Kanalbelegung::erkenne(nullptr, 6).erkannt);
    EXPECT_EQ(Kanalbelegung::erkenne(nullptr, 3).belegung, Kanalbelegung::unbekannt(3));
    AVChannelLayout unspec{};
    av_channel_layout_default(&unspec, 6);
    unspec.order = AV_CHANNEL_ORDER_UNSPEC;
    EXPECT_FALSE(Kanalbelegung::erkenne(&unspec, 6).erkannt);
}

TEST(Kanalbelegung, ReadsChannelOrders) {
    CustomLayout film({AV_CHAN_FRONT_LEFT, AV_CHAN_FRONT_CENTER, AV_CHAN_FRONT_RIGHT, AV_CHAN_SIDE_LEFT,
                       AV_CHAN_SIDE_RIGHT, AV_CHAN_LOW_FREQUENCY});
    EXPECT_EQ(Kanalbelegung::erkenne(&film.layout, 6).belegung, Kanalbelegung::fuenfEinsFilm());

    CustomLayout odd({AV_CHAN_FRONT_LEFT, AV_CHAN_FRONT_RIGHT, AV_CHAN_SIDE_LEFT, AV_CHAN_SIDE_RIGHT,
                      AV_CHAN_FRONT_CENTER, AV_CHAN_LOW_FREQUENCY});
    auto result = Kanalbelegung::erkenne(&odd.layout, 6);
    EXPECT_TRUE(result.erkannt);
    EXPECT_EQ(result.belegung.fall(), Kanalbelegung::Fall::beschrieben);
    EXPECT_EQ(result.belegung.plaetze(), (P{0, 1, 4, 5, 2, 3}));
    EXPECT_EQ(result.belegung.kanalzahl(), 6);

    // Side and back pairs together: the back pair is the rear.
    CustomLayout sevenOne({AV_CHAN_FRONT_LEFT, AV_CHAN_FRONT_RIGHT, AV_CHAN_FRONT_CENTER, AV_CHAN_LOW_FREQUENCY,
                           AV_CHAN_SIDE_LEFT, AV_CHAN_SIDE_RIGHT, AV_CHAN_BACK_LEFT, AV_CHAN_BACK_RIGHT});
    EXPECT_EQ(Kanalbelegung::erkenne(&sevenOne.layout, 8).belegung, Kanalbelegung::siebenEinsWave());

    CustomLayout rearFirst({AV_CHAN_FRONT_LEFT, AV_CHAN_FRONT_RIGHT, AV_CHAN_FRONT_CENTER, AV_CHAN_LOW_FREQUENCY,
                            AV_CHAN_BACK_LEFT, AV_CHAN_BACK_RIGHT, AV_CHAN_SIDE_LEFT, AV_CHAN_SIDE_RIGHT});
    EXPECT_EQ(Kanalbelegung::erkenne(&rearFirst.layout, 8).belegung.fall(), Kanalbelegung::Fall::beschrieben);

    CustomLayout backCentre({AV_CHAN_FRONT_LEFT, AV_CHAN_FRONT_RIGHT, AV_CHAN_BACK_CENTER});
    EXPECT_EQ(Kanalbelegung::erkenne(&backCentre.layout, 3).belegung, Kanalbelegung::unbekannt(3));
    CustomLayout noLeft({AV_CHAN_FRONT_CENTER, AV_CHAN_FRONT_RIGHT, AV_CHAN_LOW_FREQUENCY});
    EXPECT_FALSE(Kanalbelegung::erkenne(&noLeft.layout, 3).erkannt);
}

}  // namespace
}  // namespace tarvello
