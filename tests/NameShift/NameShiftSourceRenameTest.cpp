// The order to rename a job's source file, and the activation snapshot that
// tells new jobs and outputs which rules are in effect.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "Tarvello/NameShift/NameShiftActivation.h"
#include "Tarvello/NameShift/NameShiftSourceRename.h"
#include "support/MediaFixtures.h"
#include "support/NameShiftFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

using Outcome = NameShiftSourceRename::Outcome;

// Spelling is switched off before change runs, so a test could turn it on again. The date makes
// {date} expand to 240311, and the order has no sequence until a test sets one.
NameShiftSourceRename orderWith(std::function<void(NameShiftRules&)> change) {
    NameShiftRules rules;
    rules.correctSpelling = false;
    change(rules);
    return {rules, testing::localTime(2024, 3, 11), std::nullopt};
}

TEST(NameShiftSourceRename, NewNamesOfSourceFiles) {
    const auto suffixed = orderWith([](auto& r) { r.suffix = "_v2"; });
    struct Case {
        const char* what;
        NameShiftSourceRename order;
        std::filesystem::path source;
        std::optional<std::filesystem::path> picture;
        Outcome outcome;
    };
    // The rules see only the name before the extension, which is put back afterwards in its own
    // case. ".1 Final" contains a space and so belongs to the name. {audio} is the source's own
    // base name, {video} that of the picture, here "Spot 30". A missing token ends in an outcome
    // of its own, not in a name with a gap. A result that differs only in how an accent is encoded
    // counts as unchanged, so no rename is ordered.
    const Case cases[] = {
        {"with extension", suffixed, "/media/Mix.wav", std::nullopt, Outcome::rename("Mix_v2.wav")},
        {"without extension", suffixed, "/media/Mix", std::nullopt, Outcome::rename("Mix_v2")},
        {"extension keeps its case", orderWith([](auto& r) { r.suffix = "_x"; }), "/media/Take.WAV", std::nullopt,
         Outcome::rename("Take_x.WAV")},
        {"a space after the dot is no extension", suffixed, "/media/Mix 5.1 Final", std::nullopt,
         Outcome::rename("Mix 5.1 Final_v2")},
        {"unchanged", orderWith([](auto& r) { r.find = "zzz"; r.replacement = "y"; }), "/media/Mix.wav", std::nullopt,
         Outcome::unchanged()},
        {"canonically unchanged", orderWith([](auto& r) { r.find = "Cafe\u0301"; r.replacement = "Caf\u00e9"; }),
         "/media/Cafe\u0301.wav", std::nullopt, Outcome::unchanged()},
        {"video without picture", orderWith([](auto& r) { r.suffix = "_{video}"; }), "/media/Mix.wav", std::nullopt,
         Outcome::missing(NameShiftToken::video)},
        {"video with picture", orderWith([](auto& r) { r.suffix = "_{video}"; }), "/media/Mix.wav",
         std::filesystem::path("/media/Spot 30.mov"), Outcome::rename("Mix_Spot 30.wav")},
        {"numbering without sequence", orderWith([](auto& r) {
             r.mode = NameShiftNamingMode::rebuild;
             r.pattern = "Take_{001}";
         }), "/media/Mix.wav", std::nullopt, Outcome::missing(NameShiftToken::numbering)},
        {"date and format", orderWith([](auto& r) {
             r.mode = NameShiftNamingMode::rebuild;
             r.pattern = "{date}_{audio}_{format}";
         }), "/media/Mix.wav", std::nullopt, Outcome::rename("240311_Mix_WAV.wav")},
    };
    for (const auto& c : cases) EXPECT_EQ(c.order.newName(c.source, c.picture), c.outcome) << c.what;

    auto numbered = orderWith([](auto& r) {
        r.mode = NameShiftNamingMode::rebuild;
        r.pattern = "Take_{001}";
    });
    // The sequence counts from zero and is added to the pattern's start: 1 + 4 = 5, written as
    // "005".
    numbered.sequence = 4;
    EXPECT_EQ(numbered.newName("/media/Mix.wav", std::nullopt), Outcome::rename("Take_005.wav"));
}

TEST(NameShiftSourceRename, MediaFactsAreReadOnlyWhenTheRulesNeedThem) {
    testing::TempDir dir;
    const auto wav = dir / "Dialog.wav";
    // 24000 frames at 48000 per second last 0.5 s. The vector holds one value per channel and
    // frame, hence twice as many, and the two channels give "Stereo".
    testing::writePCMWav(wav, 48000, 2, 16, std::vector<std::int32_t>(2 * 24000, 0));
    const auto lengths = orderWith([](auto& r) { r.suffix = "_{length}_{CHANNELS}"; });
    EXPECT_EQ(lengths.newName(wav, std::nullopt), Outcome::rename("Dialog_0.5s_Stereo.wav"));
    // Not audio: the length token is missing.
    testing::writeText(dir / "Text.wav", "no sound here");
    // The outcome names a single token. The suffix asks for the channels as well, but the length
    // stands first in it and is the one reported.
    EXPECT_EQ(lengths.newName(dir / "Text.wav", std::nullopt), Outcome::missing(NameShiftToken::length));
    // Without such tokens the file is never opened, so a missing file renames all the same.
    EXPECT_EQ(orderWith([](auto& r) { r.prefix = "A_"; }).newName(dir / "Gone.wav", std::nullopt),
              Outcome::rename("A_Gone.wav"));
}

TEST(NameShiftActivation, PublishedSnapshotsAreCopies) {
    // The snapshot is global to the process, so this also requires that no test before this one
    // has left rules in effect.
    EXPECT_EQ(NameShiftActivation::current(), std::nullopt);
    NameShiftRules rules;
    rules.prefix = "A_";
    {
        // Puts the rules into effect for this block only; the check after the block relies on its
        // end withdrawing them.
        testing::ScopedActivation activation(NameShiftActivation::Snapshot{rules, false});
        auto taken = NameShiftActivation::current();
        ASSERT_TRUE(taken);
        EXPECT_EQ(taken->rules.prefix, "A_");
        EXPECT_FALSE(taken->renamesSources);
        // Changing the local rules and publishing them again must not reach the snapshot taken
        // earlier, which a running job may still be using.
        rules.prefix = "B_";
        NameShiftActivation::publish(NameShiftActivation::Snapshot{rules, true});
        EXPECT_EQ(taken->rules.prefix, "A_");
        EXPECT_EQ(NameShiftActivation::current(), (NameShiftActivation::Snapshot{rules, true}));

        // Readers never see the rules of one publication with the flag of another.
        std::atomic<bool> stop = false;
        // Prefix and flag both come from the parity of i, so "odd" belongs with true and "even"
        // with false. A reader that sees any other pairing has caught a half-finished publication.
        std::thread publisher([&] {
            for (int i = 0; !stop; ++i) {
                NameShiftRules published;
                published.prefix = i % 2 ? "odd" : "even";
                NameShiftActivation::publish(NameShiftActivation::Snapshot{published, i % 2 == 1});
            }
        });
        for (int i = 0; i < 2000; ++i) {
            const auto seen = NameShiftActivation::current();
            ASSERT_TRUE(seen);
            // Until the publisher's first round the reader still gets the "B_" rules from above,
            // which say nothing about pairing and are passed over.
            if (seen->rules.prefix == "odd" || seen->rules.prefix == "even") {
                EXPECT_EQ(seen->renamesSources, seen->rules.prefix == "odd");
            }
        }
        // The flag has to be set before the join, since the publisher loops until it sees it.
        stop = true;
        publisher.join();
    }
    // The scope clears whatever is in effect when it ends, including the snapshots published after
    // its own.
    EXPECT_EQ(NameShiftActivation::current(), std::nullopt);
}

}  // namespace
}  // namespace tarvello
