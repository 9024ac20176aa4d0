/*
 * Checks the solver that gives each audio file at most one picture so that the summed weight is
 * largest, and the helper that sorts pairs by picture. Small hand-worked graphs fix totals,
 * margins, near alternatives, forced pairs and tie order. A seeded random test then solves 2000
 * small graphs and compares the answers with an exhaustive search. That search keeps the best
 * total for every audio and picture choice, and the expected margins and alternatives are derived
 * from this table.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>

#include "Tarvello/Matching/DeduzEzuruEngine.h"
#include "Tarvello/Matching/DeduzEzuruGlobalAssignment.h"

namespace tarvello {
namespace {

namespace G = DeduzEzuruGlobalAssignment;
// Stands for a weight the solver must ignore and for the margin of a forced pair; negated, it
// marks an impossible pair or a total that was never reached.
constexpr double unbounded = std::numeric_limits<double>::infinity();
constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();

MatchURL assignedMix(const std::string& name) { return "/mix/" + name + ".wav"; }
MatchURL assignedFilm(const std::string& name) { return "/film/" + name + ".mov"; }
G::Edge scoredEdge(const std::string& a, const std::string& v, double w) { return {assignedMix(a), assignedFilm(v), w}; }
MatchPair chosenPair(const std::string& a, const std::string& v) { return {assignedMix(a), assignedFilm(v)}; }

TEST(GlobalAssignmentTest, ExamplesOfTheSolver) {
    using Alternatives = decltype(DeduzEzuruGlobalAssignment::Solution::alternatives);
    EXPECT_EQ(G::solve({}, std::nullopt, 0.1), G::Solution{});
    // Zero, negative, infinite and NaN weights are no edges at all. The result equals an empty
    // solution, so A, B and C do not even get an entry in the alternatives.
    EXPECT_EQ(G::solve({scoredEdge("A", "X", 0), scoredEdge("A", "Y", -1), scoredEdge("B", "X", unbounded), scoredEdge("B", "Y", notANumber),
                        scoredEdge("C", "X", -unbounded)},
                       std::nullopt, 0.1),
              G::Solution{});

    const auto one = G::solve({scoredEdge("A", "X", 0.8)}, std::nullopt, 0.1);
    EXPECT_EQ(one.pairs, std::vector{chosenPair("A", "X")});
    // A margin is what the best total loses when the pair is not allowed. Without A on X nothing
    // is left, so it is 0.8 - 0.
    EXPECT_DOUBLE_EQ(one.margins.at(chosenPair("A", "X")), 0.8);
    EXPECT_EQ(one.alternatives, (Alternatives{{assignedMix("A"), {assignedFilm("X")}}}));
    EXPECT_DOUBLE_EQ(one.totalWeight, 0.8);

    // The larger sum wins over the best single pair; a swap would lose 0.55.
    const auto swap =
        G::solve({scoredEdge("A", "X", 0.9), scoredEdge("A", "Y", 0.85), scoredEdge("B", "X", 0.8), scoredEdge("B", "Y", 0.2)}, std::nullopt, 0.1);
    // A on Y and B on X give 0.85 + 0.8 = 1.65, the other way round 0.9 + 0.2 = 1.1. The gap of
    // 0.55 is above the 0.1 limit, so each audio lists only its own picture as an alternative.
    EXPECT_EQ(swap.pairs, (std::vector{chosenPair("A", "Y"), chosenPair("B", "X")}));
    EXPECT_NEAR(swap.totalWeight, 1.65, 1e-12);
    EXPECT_NEAR(swap.margins.at(chosenPair("A", "Y")), 0.55, 1e-12);
    EXPECT_NEAR(swap.margins.at(chosenPair("B", "X")), 0.55, 1e-12);
    EXPECT_EQ(swap.alternatives, (Alternatives{{assignedMix("A"), {assignedFilm("Y")}}, {assignedMix("B"), {assignedFilm("X")}}}));

    const auto repeated = G::solve({scoredEdge("A", "X", 0.3), scoredEdge("A", "X", 0.7)}, std::nullopt, 0.1);
    // Of two edges for one pair the larger weight counts; they are not added up to 1.0.
    EXPECT_DOUBLE_EQ(repeated.totalWeight, 0.7);

    // Equal weights: sorted order decides, and ties of loss fall back to the picture order.
    const auto equal = G::solve({scoredEdge("B", "Y", 0.5), scoredEdge("A", "Y", 0.5), scoredEdge("B", "X", 0.5), scoredEdge("A", "X", 0.5)},
                                std::nullopt, 0.1);
    EXPECT_EQ(equal.pairs, (std::vector{chosenPair("A", "X"), chosenPair("B", "Y")}));
    EXPECT_EQ(equal.margins.at(chosenPair("A", "X")), 0);
    EXPECT_EQ(equal.margins.at(chosenPair("B", "Y")), 0);
    // Both assignments total 1.0, so either picture costs each audio nothing and both are listed,
    // the chosen one among them.
    EXPECT_EQ(equal.alternatives,
              (Alternatives{{assignedMix("A"), {assignedFilm("X"), assignedFilm("Y")}}, {assignedMix("B"), {assignedFilm("X"), assignedFilm("Y")}}}));

    // A subnormal weight still counts.
    const double tiny = std::numeric_limits<double>::denorm_min();
    // The 0.1 limits only the list of alternatives. It is no lower bound on the weight a pair
    // needs.
    EXPECT_EQ(G::solve({scoredEdge("A", "X", tiny)}, std::nullopt, 0.1).pairs, std::vector{chosenPair("A", "X")});
}

TEST(GlobalAssignmentTest, ForcedPairsAndComponents) {
    const std::vector<G::Edge> edges{scoredEdge("A", "X", 0.9), scoredEdge("B", "X", 0.8), scoredEdge("B", "Y", 0.3),
                                     scoredEdge("C", "Z", 0.6), scoredEdge("D", "W", 0)};
    // Forcing B onto X moves A off it; the other group stays as it was.
    const auto forced = G::solve(edges, chosenPair("B", "X"), 0.1);
    EXPECT_EQ(forced.pairs, (std::vector{chosenPair("B", "X"), chosenPair("C", "Z")}));
    // No assignment without the forced pair is allowed, so there is no second-best total to
    // subtract and the margin is infinite.
    EXPECT_EQ(forced.margins.at(chosenPair("B", "X")), unbounded);
    // This is 0.8 + 0.6. Left free, the solver would reach 0.9 + 0.3 + 0.6 = 1.8, so a forced pair
    // may lower the total.
    EXPECT_NEAR(forced.totalWeight, 1.4, 1e-12);
    // A has a usable edge and so keeps its entry, but its only picture is taken by force and the
    // list is empty.
    EXPECT_EQ(forced.alternatives.at(assignedMix("A")), std::vector<MatchURL>{});

    // Not an edge, or an edge of no weight: nothing at all, other groups included.
    EXPECT_EQ(G::solve(edges, chosenPair("A", "Y"), 0.1), G::Solution{});
    EXPECT_EQ(G::solve(edges, chosenPair("D", "W"), 0.1), G::Solution{});

    // Two groups: solved apart, pairs ordered by the audio's text, totals added.
    const auto groups = G::solve({scoredEdge("Z", "X", 0.5), scoredEdge("A", "Y", 0.25)}, std::nullopt, 0.1);
    EXPECT_EQ(groups.pairs, (std::vector{chosenPair("A", "Y"), chosenPair("Z", "X")}));
    EXPECT_DOUBLE_EQ(groups.totalWeight, 0.75);

    // An audio whose pictures go to better ones: no pair, but an entry of near alternatives.
    const auto outbid = G::solve({scoredEdge("A", "X", 0.9), scoredEdge("B", "X", 0.85), scoredEdge("B", "Y", 0.5), scoredEdge("C", "Y", 0.95)},
                                 std::nullopt, 0.1);
    EXPECT_EQ(outbid.pairs, (std::vector{chosenPair("A", "X"), chosenPair("C", "Y")}));
    EXPECT_EQ(outbid.alternatives.at(assignedMix("B")), std::vector{assignedFilm("X")});  // loses 0.05; Y would lose 0.45
}

// Every assignment of up to 7 audio files to up to 6 pictures, tried one by one.
struct BruteForce {
    std::size_t n = 0, m = 0;
    std::vector<double> weight;  // n x m, -unbounded where impossible
    // best[i][c]: the largest total in which audio i takes picture c (c == m: none).
    std::vector<std::vector<double>> best;
    // Only ever raised by run, which does not reset it, so each search needs a new object.
    double optimum = -unbounded;

    void run(std::optional<std::pair<std::size_t, std::size_t>> forced) {
        // The extra last column holds the totals in which the audio stays without a picture.
        best.assign(n, std::vector<double>(m + 1, -unbounded));
        std::vector<std::size_t> choice(n);
        std::vector<char> taken(m, 0);
        const std::function<void(std::size_t, double)> step = [&](std::size_t i, double total) {
            // A complete assignment: its total is credited to the choice of every audio in it.
            // With no audio files the first call already lands here and the optimum is 0.
            if (i == n) {
                optimum = std::max(optimum, total);
                for (std::size_t r = 0; r < n; ++r) best[r][choice[r]] = std::max(best[r][choice[r]], total);
                return;
            }
            for (std::size_t c = 0; c <= m; ++c) {
                if (forced && i == forced->first && c != forced->second) continue;
                // The test of c < m must come first, because column m has no weight and no taken
                // flag to read.
                if (c < m && (taken[c] || weight[i * m + c] == -unbounded)) continue;
                // Saves time only. If another audio took the forced picture, the forced audio
                // would find no choice left and the branch would end without a total.
                if (forced && c == forced->second && i != forced->first) continue;
                choice[i] = c;
                if (c < m) taken[c] = 1;
                step(i + 1, total + (c < m ? weight[i * m + c] : 0));
                // Frees the picture for the next branch. The choice needs no undoing, as it is
                // overwritten before it is read again.
                if (c < m) taken[c] = 0;
            }
        };
        step(0, 0);
    }
};

TEST(GlobalAssignmentTest, AgreesWithEveryAssignmentTriedOneByOne) {
    std::mt19937 random(52);
    const auto uniform = [&](double a, double b) { return std::uniform_real_distribution<double>(a, b)(random); };
    const auto chance = [&](double p) { return uniform(0, 1) < p; };
    // k must be at least 1, since k - 1 would wrap around at 0. That is why a forced pair is drawn
    // only when both n and m are above 0.
    const auto below = [&](std::size_t k) { return std::uniform_int_distribution<std::size_t>(0, k - 1)(random); };
    const double specials[] = {0, -0.4, notANumber, unbounded, -unbounded, std::numeric_limits<double>::denorm_min()};

    for (int instance = 0; instance < 2000; ++instance) {
        const std::size_t n = below(8), m = below(7);
        const double density = uniform(0.2, 1);
        const bool grid = chance(0.5);  // weights in steps of 0.05 make many ties
        const double epsilon = chance(0.8) ? 0.1 : uniform(0, 0.6);
        std::vector<G::Edge> edges;
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t j = 0; j < m; ++j) {
                if (!chance(density)) continue;
                const auto w = [&] {
                    if (chance(0.1)) return specials[below(std::size(specials))];
                    return grid ? 0.05 * static_cast<double>(1 + below(30)) : uniform(0, 1.5);
                };
                edges.push_back({"/a/" + std::to_string(i) + ".wav", "/v/" + std::to_string(j) + ".mov", w()});
                // Now and then a pair is repeated with a weight drawn afresh, which may be a
                // special one.
                if (chance(0.1)) edges.push_back({edges.back().audio, edges.back().video, w()});
            }
        }
        std::shuffle(edges.begin(), edges.end(), random);
        std::optional<MatchPair> forcedPair;
        if (n > 0 && m > 0 && chance(0.15))
            forcedPair = MatchPair{"/a/" + std::to_string(below(n)) + ".wav", "/v/" + std::to_string(below(m)) + ".mov"};
        SCOPED_TRACE(::testing::Message() << "instance " << instance);

        const G::Solution solution = G::solve(edges, forcedPair, epsilon);
        std::vector<G::Edge> shuffled = edges;
        std::shuffle(shuffled.begin(), shuffled.end(), random);
        // The order of the input edges must not show in the result, ties included, so this
        // compares with == and without a tolerance.
        ASSERT_EQ(G::solve(shuffled, forcedPair, epsilon), solution);

        // The brute force over the same table; indices 0..9 sort like their texts.
        BruteForce brute{n, m, std::vector<double>(n * m, -unbounded), {}, -unbounded};
        std::vector<char> usableAudio(n, 0);
        bool forcedUsable = false;
        const auto indexOf = [](const MatchURL& url) { return static_cast<std::size_t>(std::stoi(url.stem().native())); };
        for (const G::Edge& e : edges) {
            // Mirrors what the solver must accept: the subnormal special passes, the other five do
            // not.
            if (!(std::isfinite(e.weight) && e.weight > 0)) continue;
            const std::size_t i = indexOf(e.audio), j = indexOf(e.video);
            brute.weight[i * m + j] = std::max(brute.weight[i * m + j], e.weight);
            usableAudio[i] = 1;
            if (forcedPair && e.audio == forcedPair->audioURL && e.video == forcedPair->videoURL) forcedUsable = true;
        }
        // With an unusable forced pair the search would never complete an assignment and its
        // optimum would stay at minus infinity, so the instance ends here.
        if (forcedPair && !forcedUsable) {
            EXPECT_EQ(solution, G::Solution{});
            continue;
        }
        std::optional<std::pair<std::size_t, std::size_t>> forcedIndex;
        if (forcedPair) forcedIndex = std::pair{indexOf(forcedPair->audioURL), indexOf(forcedPair->videoURL)};
        brute.run(forcedIndex);

        ASSERT_NEAR(solution.totalWeight, brute.optimum, 1e-9);
        std::vector<char> audioUsed(n, 0), videoUsed(m, 0);
        double sum = 0;
        for (const MatchPair& p : solution.pairs) {
            const std::size_t i = indexOf(p.audioURL), j = indexOf(p.videoURL);
            ASSERT_FALSE(audioUsed[i] || videoUsed[j]);
            audioUsed[i] = videoUsed[j] = 1;
            // A pair without a usable edge adds minus infinity here and makes the sum check below
            // fail.
            sum += brute.weight[i * m + j];
            double other = -unbounded;
            // Going without a picture, c == m, counts as another choice. It is always open to an
            // audio that is not forced, so only a forced pair gets an infinite margin.
            for (std::size_t c = 0; c <= m; ++c)
                if (c != j) other = std::max(other, brute.best[i][c]);
            const double margin = std::max(brute.optimum - other, 0.0);
            if (std::isinf(margin))
                EXPECT_EQ(solution.margins.at(p), unbounded);
            else
                EXPECT_NEAR(solution.margins.at(p), margin, 1e-9);
        }
        EXPECT_NEAR(sum, solution.totalWeight, 1e-9);
        EXPECT_EQ(solution.margins.size(), solution.pairs.size());
        ASSERT_TRUE(std::is_sorted(solution.pairs.begin(), solution.pairs.end(), [](const MatchPair& a, const MatchPair& b) {
            return a.audioURL.native() < b.audioURL.native();
        }));

        std::size_t entries = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const MatchURL audio = "/a/" + std::to_string(i) + ".wav";
            if (!usableAudio[i]) {
                EXPECT_FALSE(solution.alternatives.contains(audio));
                continue;
            }
            ++entries;
            std::vector<std::pair<double, std::size_t>> expected;
            for (std::size_t c = 0; c < m; ++c) {
                if (brute.best[i][c] == -unbounded) continue;
                const double loss = brute.optimum - brute.best[i][c];
                // The limit is strict: with 0.1 and weights in steps of 0.05, a loss of 0.05 is
                // listed and one of 0.10 is not. Taking off 1e-9 keeps a 0.10 that was rounded
                // down from slipping in.
                if (loss < epsilon - 1e-9) expected.emplace_back(std::max(loss, 0.0), c);
            }
            std::stable_sort(expected.begin(), expected.end(), [](const auto& x, const auto& y) {
                // Losses this close are ties that differ by rounding, and the picture order
                // decides between them.
                if (std::fabs(x.first - y.first) <= 1e-9) return x.second < y.second;
                return x.first < y.first;
            });
            std::vector<MatchURL> expectedURLs;
            for (const auto& [loss, c] : expected) expectedURLs.push_back("/v/" + std::to_string(c) + ".mov");
            EXPECT_EQ(solution.alternatives.at(audio), expectedURLs) << "audio " << i;
        }
        // Together with the lookups above, equal counts prove that there are no entries for
        // unknown audio files.
        EXPECT_EQ(solution.alternatives.size(), entries);
    }
}

TEST(GlobalAssignmentTest, PairsInPictureOrder) {
    const MatchURL first = "/film/B.mov", second = "/film/A.mov";
    const std::vector<MatchPair> pairs{{"/mix/x.wav", "/film/C.mov"},
                                       {"/mix/Spot 10.wav", first},
                                       {"/mix/spot 2.wav", first},
                                       {"/mix/b.wav", "/film/./A.mov"},
                                       {"/mix/a.wav", "/film/sub/../A.mov"}};
    // The given picture order wins over the alphabet, so B comes before A, and naming B twice
    // repeats nothing. Differently spelled paths count as one picture but are returned as written.
    // Within a picture, "spot 2" precedes "Spot 10", which plain text order would reverse. A
    // picture not in the list goes last.
    EXPECT_EQ(DeduzEzuruEngine::pairsInPictureOrder(pairs, {first, second, first}),
              (std::vector<MatchPair>{{"/mix/spot 2.wav", first},
                                      {"/mix/Spot 10.wav", first},
                                      {"/mix/a.wav", "/film/sub/../A.mov"},
                                      {"/mix/b.wav", "/film/./A.mov"},
                                      {"/mix/x.wav", "/film/C.mov"}}));
}

}  // namespace
}  // namespace tarvello
