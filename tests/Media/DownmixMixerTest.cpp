// The streaming mixer's matrix, folds and frame accounting, and the excerpt
// measurements of the report.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <random>

#include "Platform/Localization/Localization.h"
#include "Tarvello/Media/Multichannel/MehrkanalDownmix.h"
#include "Tarvello/Media/Multichannel/MehrkanalStromMischer.h"

namespace tarvello {
namespace {

using K = Kanalbelegung;
using Block = std::vector<std::vector<float>>;
using Verfahren = DownmixEinstellungen::Verfahren;

// One generator runs on through the channels, so no two carry the same noise, and a fixed seed
// gives the same block on each run. The samples are not clipped: with a deviation of 0.2 a rare
// one may lie beyond 1.
Block noiseBlock(int channels, std::size_t frames, unsigned seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> d(0, 0.2f);
    Block b(static_cast<std::size_t>(channels), std::vector<float>(frames));
    for (auto& ch : b)
        for (auto& v : ch) v = d(gen);
    return b;
}

// Copies the half-open range from..to of each channel. Nothing is clamped here, so the caller must
// keep `to` within the channel length.
Block slice(const Block& b, std::size_t from, std::size_t to) {
    Block s;
    for (const auto& ch : b) s.emplace_back(ch.begin() + std::ptrdiff_t(from), ch.begin() + std::ptrdiff_t(to));
    return s;
}

// Mixes a programme in blocks of `block` frames; `sizes` gets what each feed returned.
StereoBlock mixAll(MehrkanalStromMischer& m, const Block& source, std::size_t block, std::vector<std::size_t>* sizes = nullptr) {
    StereoBlock all;
    auto add = [&](const StereoBlock& part) {
        all.links.insert(all.links.end(), part.links.begin(), part.links.end());
        all.rechts.insert(all.rechts.end(), part.rechts.begin(), part.rechts.end());
    };
    // The first channel's length stands for all of them, so a source needs at least one channel
    // and equal lengths throughout.
    const std::size_t n = source[0].size();
    // The last block may be shorter: 20000 frames in blocks of 3000 make six full feeds and one of
    // 2000.
    for (std::size_t at = 0; at < n; at += block) {
        // Buffers of its own for each block, as the mixer knew none before.
        MehrkanalStromMischer::Vorbereitet prepared;
        StereoBlock part;
        m.prepare(slice(source, at, std::min(n, at + block)), prepared);
        m.feed(prepared, part);
        if (sizes) sizes->push_back(part.links.size());
        add(part);
    }
    // The frames a delaying method still holds come out only here. Their count is appended too, so
    // `sizes` has one entry more than there were feeds.
    StereoBlock rest;
    m.finish(rest);
    if (sizes) sizes->push_back(rest.links.size());
    add(rest);
    return all;
}

// All but the method stays at its default, which leaves the LFE out of the mix and the phase
// alignment off; tests that want either set it themselves.
DownmixEinstellungen settings(Verfahren v = Verfahren::loRo) {
    DownmixEinstellungen e;
    e.verfahren = v;
    return e;
}

// -3 dB as a factor, 10^(-3/20) = 0.70795. It is close to 1/√2 = 0.70711 but not equal, and the
// exact comparisons below tell the two apart.
const float g3 = MehrkanalDownmix::lineareVerstaerkung(-3.0);

TEST(MehrkanalStromMischer, LoRoMatrixOfBothFiveOneOrdersAndSevenOne) {
    EXPECT_EQ(g3, 0.70794576f);
    // Pairs that merge into one place are scaled by 1/√2, while centre and surrounds enter the mix
    // at -3 dB. Swapping the constants would fail in the fourth digit.
    const float fold = 0.70710677f;
    const auto x = noiseBlock(8, 3000, 1);
    struct Case {
        K belegung;
        int channels;
        // left and right of frame i from the file's channels
        std::function<std::pair<float, float>(const Block&, std::size_t)> expected;
    };
    const Case cases[] = {
        {K::fuenfEinsWave(), 6, [&](const Block& b, std::size_t i) {
             // The brackets matter: float addition is not associative and the results are compared
             // bit for bit, so the sums follow the mixer's order of front, centre, surround.
             return std::pair{(b[0][i] + g3 * b[2][i]) + g3 * b[4][i], (b[1][i] + g3 * b[2][i]) + g3 * b[5][i]};
         }},
        {K::fuenfEinsFilm(), 6, [&](const Block& b, std::size_t i) {
             // In this order the centre is channel 1 and the right front channel 2, so a mixer
             // reading it in the wave order would put the right front into both sides.
             return std::pair{(b[0][i] + g3 * b[1][i]) + g3 * b[3][i], (b[2][i] + g3 * b[1][i]) + g3 * b[4][i]};
         }},
        {K::siebenEinsFilm(), 8, [&](const Block& b, std::size_t i) {
             // Each side's two surrounds become one before the surround gain applies: samples of
             // 0.2 and 0.4 give 0.6 · 0.7071 = 0.424, which enters the left side as 0.300.
             const float ls = (b[3][i] + b[5][i]) * fold, rs = (b[4][i] + b[6][i]) * fold;
             return std::pair{(b[0][i] + g3 * b[1][i]) + g3 * ls, (b[2][i] + g3 * b[1][i]) + g3 * rs};
         }},
        // A front-wide pair folds into the fronts before anything else.
        {K::beschrieben({0, 1, 2, 3, 4, 5, std::nullopt, std::nullopt, 6, 7}, 8, "wide"), 8,
         [&](const Block& b, std::size_t i) {
             // The list above is indexed by speaker place and holds file channels, with nullopt
             // for a place the file lacks. The last two places thus read channels 6 and 7, which
             // join the fronts at 1/√2.
             const float l = b[0][i] + b[6][i] * fold, r = b[1][i] + b[7][i] * fold;
             return std::pair{(l + g3 * b[2][i]) + g3 * b[4][i], (r + g3 * b[2][i]) + g3 * b[5][i]};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.belegung.displayName());
        // The noise has eight channels; a six-channel case takes the first six.
        const Block source(x.begin(), x.begin() + c.channels);
        MehrkanalStromMischer m(c.belegung, c.channels, settings(), 3000, 48000);
        std::vector<std::size_t> sizes;
        const auto out = mixAll(m, source, 1000, &sizes);
        // Lo/Ro delays nothing: every feed returns its block.
        EXPECT_EQ(sizes, (std::vector<std::size_t>{1000, 1000, 1000, 0}));
        for (std::size_t i = 0; i < 3000; ++i) {
            auto [l, r] = c.expected(source, i);
            ASSERT_EQ(out.links[i], l) << i;
            ASSERT_EQ(out.rechts[i], r) << i;
        }
    }
}

TEST(MehrkanalStromMischer, LfeEntersOnlyWhenSetAndPresent) {
    const auto x = noiseBlock(6, 500, 2);
    auto e = settings();
    // 0 dB is a factor of exactly 1, so the LFE sample must appear in the mix unscaled.
    e.lfeDB = 0.0;
    MehrkanalStromMischer with(K::fuenfEinsWave(), 6, e, 500, 48000);
    MehrkanalStromMischer without(K::fuenfEinsWave(), 6, settings(), 500, 48000);
    const auto a = mixAll(with, x, 500), b = mixAll(without, x, 500);
    // Exact equality holds because the LFE is added last, onto the finished sum; added earlier it
    // could round differently.
    for (std::size_t i = 0; i < 500; ++i) EXPECT_EQ(a.links[i], b.links[i] + x[3][i]);
    // No LFE place: nothing added.
    const K noLfe = K::beschrieben({0, 1, 2, std::nullopt, 3, 4}, 5, "5.0");
    MehrkanalStromMischer m(noLfe, 5, e, 500, 48000);
    EXPECT_FALSE(m.hatLFE());
}

TEST(MehrkanalStromMischer, LtRtLagsInSixtyFoursAndOpposesTheSurrounds) {
    const auto x = noiseBlock(6, 1000, 3);
    MehrkanalStromMischer m(K::fuenfEinsWave(), 6, settings(Verfahren::ltRt), 1000, 48000);
    std::vector<std::size_t> sizes;
    const auto out = mixAll(m, x, 1000, &sizes);
    // A Hilbert output frame needs 63 frames after it, so 1000 received frames settle 937.
    // Released in whole 64s that is 14 · 64 = 896, and finish() hands out the other 104.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{896, 104}));

    // Without the fronts, centre and LFE, the two sides carry ∓gs·H(Ls + Rs).
    Block surroundsOnly = x;
    // Channels 0 to 3 are silenced rather than removed, so the layout, and with it the path
    // through the mixer, stays the same.
    for (int c : {0, 1, 2, 3}) surroundsOnly[std::size_t(c)].assign(1000, 0.0f);
    MehrkanalStromMischer s(K::fuenfEinsWave(), 6, settings(Verfahren::ltRt), 1000, 48000);
    // Blocks of 333 frames here against a single push into the reference stream below: the exact
    // match also shows that the block size does not change the result.
    const auto sur = mixAll(s, surroundsOnly, 333);
    std::vector<float> sum(1000);
    // The surrounds are summed before the transform, as in the mixer; transforming each and adding
    // afterwards could round differently.
    for (std::size_t i = 0; i < 1000; ++i) sum[i] = x[4][i] + x[5][i];
    HilbertStrom h(1000);
    auto hs = h.push(sum);
    auto tail = h.finish();
    hs.insert(hs.end(), tail.begin(), tail.end());
    for (std::size_t i = 0; i < 1000; ++i) {
        ASSERT_EQ(sur.rechts[i], g3 * hs[i]) << i;
        ASSERT_EQ(sur.links[i], -sur.rechts[i]) << i;
    }
}

TEST(MehrkanalStromMischer, LtRtWithoutSurroundsIsLoRo) {
    const auto x = noiseBlock(3, 2000, 4);
    const K front = K::beschrieben({0, 1, 2}, 3, "3.0");
    MehrkanalStromMischer lt(front, 3, settings(Verfahren::ltRt), 2000, 48000);
    MehrkanalStromMischer lo(front, 3, settings(), 2000, 48000);
    const auto a = mixAll(lt, x, 700), b = mixAll(lo, x, 700);
    EXPECT_EQ(a.links, b.links);
    EXPECT_EQ(a.rechts, b.rechts);
    // Checked on its own, since two outputs that were both cut short would still be equal.
    ASSERT_EQ(a.links.size(), 2000u);
}

TEST(MehrkanalStromMischer, PhaseAlignmentAccountsForEveryFrame) {
    auto e = settings();
    e.phase.aktiv = true;
    // Short programmes are not aligned and not delayed.
    const auto shortOne = noiseBlock(6, 4096, 5);
    MehrkanalStromMischer quick(K::fuenfEinsWave(), 6, e, 4096, 48000);
    std::vector<std::size_t> sizes;
    mixAll(quick, shortOne, 4096, &sizes);
    EXPECT_EQ(sizes.front(), 4096u);
    // A share of 0 means that alignment was asked for but turned nothing; without alignment in the
    // settings there is no share at all.
    EXPECT_EQ(quick.rotatedShare(), 0.0);
    EXPECT_EQ(MehrkanalStromMischer(K::fuenfEinsWave(), 6, settings(), 4096, 48000).rotatedShare(), std::nullopt);

    const auto x = noiseBlock(6, 20000, 6);
    MehrkanalStromMischer m(K::fuenfEinsWave(), 6, e, 20000, 48000);
    sizes.clear();
    const auto out = mixAll(m, x, 3000, &sizes);
    // Held frames may come late but none may be lost or doubled: seven feeds and finish() together
    // give the declared length.
    EXPECT_EQ(out.links.size(), 20000u);
    EXPECT_LT(sizes.front(), 3000u);  // the aligners hold frames back
    ASSERT_TRUE(m.rotatedShare());
    EXPECT_GE(*m.rotatedShare(), 0.0);
}

// A pass keeps its working channels and mixed block from block to block: what
// a block leaves in them never reaches the next, the short last one included.
TEST(MehrkanalStromMischer, KeptBuffersMixAsFreshOnes) {
    auto aligned = settings();
    aligned.phase.aktiv = true;
    struct Case {
        K belegung;
        int channels;
        DownmixEinstellungen e;
    };
    // The cases cover the plain matrix, the 7.1 fold with its merged pairs, the delay of the
    // Hilbert stream and that of the phase aligners.
    const Case cases[] = {{K::fuenfEinsWave(), 6, settings()},
                          {K::siebenEinsFilm(), 8, settings()},
                          {K::fuenfEinsWave(), 6, settings(Verfahren::ltRt)},
                          {K::fuenfEinsWave(), 6, aligned}};
    for (const auto& c : cases) {
        // 20500 frames make six blocks of 3000 and a last one of 2500, so the last feed meets
        // buffers that were filled with more than it brings.
        const auto x = noiseBlock(c.channels, 20500, 9);
        MehrkanalStromMischer fresh(c.belegung, c.channels, c.e, 20500, 48000);
        const auto expected = mixAll(fresh, x, 3000);

        MehrkanalStromMischer kept(c.belegung, c.channels, c.e, 20500, 48000);
        MehrkanalStromMischer::Vorbereitet v;
        // Handed to each feed, and to finish(), with the last result still in it. add() appends
        // the whole of it, so a feed must replace the contents and not extend them.
        StereoBlock out;
        StereoBlock all;
        const auto add = [&] {
            all.links.insert(all.links.end(), out.links.begin(), out.links.end());
            all.rechts.insert(all.rechts.end(), out.rechts.begin(), out.rechts.end());
        };
        for (std::size_t at = 0; at < 20500; at += 3000) {
            kept.prepare(slice(x, at, std::min<std::size_t>(20500, at + 3000)), v);
            kept.feed(v, out);
            add();
        }
        kept.finish(out);
        add();
        EXPECT_EQ(all.links, expected.links) << c.belegung.displayName();
        EXPECT_EQ(all.rechts, expected.rechts) << c.belegung.displayName();
    }
}

TEST(MehrkanalStromMischer, RefusesUnknownLayoutsAndEmptyProgrammes) {
    try {
        MehrkanalStromMischer(K::unbekannt(4), 4, settings(), 100, 48000);
        FAIL();
    } catch (const MehrkanalDownmix::Fehler& e) {
        // Compared with the error built for four channels, where EXPECT_THROW would look at the
        // type alone.
        EXPECT_EQ(e, MehrkanalDownmix::Fehler::belegungUnbekannt(4));
    }
    EXPECT_THROW(MehrkanalStromMischer(K::fuenfEinsWave(), 6, settings(), 0, 48000), MehrkanalDownmix::Fehler);
}

TEST(ProbenSchlange, DropsAndSlices) {
    // `start` is the absolute frame index of the first sample held, so the queue covers frames 10
    // to 13.
    ProbenSchlange q{10, {1, 2, 3, 4}};
    // Frame 5 lies before the queue, so nothing is dropped and `start` does not move back.
    q.drop(5);
    EXPECT_EQ(q.start, 10);
    EXPECT_EQ(q.daten.size(), 4u);
    q.drop(12);
    EXPECT_EQ(q.start, 12);
    EXPECT_EQ(q.at(12), 3.0f);
    // Dropping past the end empties the queue but moves `start` only to 14, the frame after the
    // last one held, so the next samples still follow on.
    q.drop(100);
    EXPECT_EQ(q.start, 14);
    EXPECT_TRUE(q.daten.empty());
    const std::vector<float> block = {0, 1, 2, 3, 4};
    // The block starts at frame 100, so frames 102 and 103 are its samples 2 and 3. A range that
    // begins before the block is cut to it: 98 to 101 leaves 100 and 101.
    EXPECT_EQ(ProbenSchlange::slice(block, 100, 102, 2), (std::vector<float>{2, 3}));
    EXPECT_EQ(ProbenSchlange::slice(block, 100, 98, 4), (std::vector<float>{0, 1}));
    EXPECT_TRUE(ProbenSchlange::slice(block, 100, 105, 10).empty());
}

TEST(DownmixMeasurements, LfeShareTellsOwnContentFromTheMainChannelsBass) {
    const double rate = 48000;
    const auto main = noiseBlock(3, 48000 * 2, 7);
    std::vector<float> sum(main[0].size());
    // This LFE is a pure mix of the main channels, so they explain all of it and the share of its
    // own is only rounding residue.
    for (std::size_t i = 0; i < sum.size(); ++i) sum[i] = 0.5f * (main[0][i] + main[1][i] + main[2][i]);
    EXPECT_LT(MehrkanalDownmix::lfeOwnShareDB(sum, main, rate, 10), -60.0);
    // Another seed gives noise unrelated to the main channels, so nearly all of it counts as the
    // LFE's own.
    const auto own = noiseBlock(1, sum.size(), 8)[0];
    EXPECT_GT(MehrkanalDownmix::lfeOwnShareDB(own, main, rate, 10), -3.0);
    // Without an LFE, or without main channels to compare it with, the answer is minus infinity
    // rather than a NaN or an error.
    EXPECT_EQ(MehrkanalDownmix::lfeOwnShareDB({}, main, rate, 10), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(MehrkanalDownmix::lfeOwnShareDB(own, {}, rate, 10), -std::numeric_limits<double>::infinity());
}

TEST(DownmixMeasurements, BandBalanceBandsFollowTheRate) {
    const auto x = noiseBlock(1, 44100, 9)[0];
    const Block stereo = {x, x};
    // The stereo mix is the source itself, so each band must balance to 0 dB.
    const auto full = MehrkanalDownmix::bandBalance(stereo, K::stereo(), x, x, 44100, 10);
    ASSERT_EQ(full.size(), 8u);
    EXPECT_EQ(full.front().hz, 63.0);
    EXPECT_EQ(full.back().hz, 8000.0);
    for (const auto& band : full) EXPECT_NEAR(band.dB, 0.0, 1e-9);
    const auto narrow = MehrkanalDownmix::bandBalance(stereo, K::stereo(), x, x, 16000, 10);
    // At 16 kHz the list ends at 2000 Hz: the 4000 Hz band goes too, although its centre lies
    // below half the rate.
    EXPECT_EQ(narrow.size(), 6u);
    EXPECT_EQ(narrow.back().hz, 2000.0);
    EXPECT_TRUE(MehrkanalDownmix::bandBalance(stereo, K::unbekannt(2), x, x, 44100, 10).empty());

    // The start rounds down: (5 - 2) / 2 = 1, so the excerpt holds the second and third sample. A
    // request longer than the signal returns all of it.
    EXPECT_EQ(MehrkanalDownmix::centreExcerpt({1, 2, 3, 4, 5}, 2), (std::vector<float>{2, 3}));
    EXPECT_EQ(MehrkanalDownmix::centreExcerpt({1, 2}, 5), (std::vector<float>{1, 2}));
}

}  // namespace
}  // namespace tarvello
