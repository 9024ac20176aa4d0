/*
 * Checks the progress rows shown while material is prepared, and the observable boxes that carry
 * their fraction. Rows are plain values in vectors, while a box is kept per id in a separate map
 * and signals its changes. Progress updates pass through PreparationRows, which thins them out and
 * moves the box; an AAF row itself changes only with its phase. Boxes are created on demand and
 * outlive their row until another one is made.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "Tarvello/App/Records/PreparationRows.h"

namespace tarvello {
namespace {

using Phase = AAFImportPhase;

MultiMonoVorbereitung multiMonoRow(const QUuid& id) {
    return {id, QUuid::createUuid(), "Mix", MultiMonoVorbereitung::formatNameFor(6), 6, {}, {}, 0};
}

// A new box has no fraction, so setting nullopt first is no change. The three signals come from
// 0.0, 0.5 and the return to nullopt; having no fraction and being at 0.0 are therefore different
// states.
TEST(PreparationRowsTest, BoxNotifiesOnlyOnChange) {
    ProgressBox box;
    QSignalSpy spy(&box, &ProgressBox::fractionChanged);
    box.setFraction(std::nullopt);
    box.setFraction(0.0);
    box.setFraction(0.0);
    box.setFraction(0.5);
    box.setFraction(std::nullopt);
    EXPECT_EQ(spy.count(), 3);
    EXPECT_EQ(MultiMonoVorbereitung::formatNameFor(8), "7.1");
    EXPECT_EQ(MultiMonoVorbereitung::formatNameFor(2), "5.1");
}

TEST(PreparationRowsTest, BoxesAreKeptPerIdAndDroppedLazilyOnceTheirRowIsGone) {
    const QUuid aafID = QUuid::createUuid(), monoID = QUuid::createUuid(), other = QUuid::createUuid();
    std::vector<AAFVorbereitung> aaf{{aafID, "/p/a.aaf", "a", Phase::opening, 0}};
    std::vector<MultiMonoVorbereitung> mono{multiMonoRow(monoID)};
    ProgressBoxes boxes;
    const auto first = PreparationRows::progressBox(boxes, aaf, mono, aafID);
    EXPECT_EQ(PreparationRows::progressBox(boxes, aaf, mono, aafID), first);
    EXPECT_FALSE(first->fraction());
    PreparationRows::progressBox(boxes, aaf, mono, monoID);

    aaf.clear();
    EXPECT_EQ(PreparationRows::progressBox(boxes, aaf, mono, aafID), first) << "kept until another box is made";
    // Making a box is what sweeps out those without a row. The AAF box goes because its row was
    // cleared, the mono box stays because its row exists, and the new one must survive its own
    // sweep although no row has its id.
    PreparationRows::progressBox(boxes, aaf, mono, other);  // made even without a row
    EXPECT_FALSE(boxes.contains(aafID));
    EXPECT_TRUE(boxes.contains(monoID));
    EXPECT_TRUE(boxes.contains(other));
}

TEST(PreparationRowsTest, AAFProgressMovesForwardInStepsWithinAPhase) {
    const QUuid id = QUuid::createUuid();
    std::vector<AAFVorbereitung> aaf{{id, "/p/a.aaf", "a", Phase::analyzing, 0.1}};
    ProgressBoxes boxes;
    // The box is set to 0.30 while the row says 0.1, so the steps below show that the box is the
    // baseline once it exists.
    PreparationRows::progressBox(boxes, aaf, {}, id)->setFraction(0.30);
    struct Step {
        Phase phase;
        double fraction;
        bool applies;
        bool rowChanges;
    } steps[] = {
        {Phase::analyzing, 0.305, false, false}, {Phase::analyzing, 0.32, true, false},
        {Phase::analyzing, 0.25, false, false},  {Phase::analyzing, 0.995, true, false},
        {Phase::analyzing, 1.0, true, false},    {Phase::analyzing, 1.0, true, false},
        {Phase::rendering, 0.0, true, true},     {Phase::rendering, 0.005, false, false},
        {Phase::rendering, std::nan(""), false, false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.fraction);
        const auto before = boxes.at(id)->fraction();
        EXPECT_EQ(PreparationRows::setAAFFortschritt(aaf, {}, boxes, id, step.phase, step.fraction), step.rowChanges);
        EXPECT_EQ(boxes.at(id)->fraction(), step.applies ? std::optional(step.fraction) : before);
    }
    EXPECT_EQ(aaf[0].phase, Phase::rendering);
    EXPECT_EQ(aaf[0].fortschritt, 0.0);
}

TEST(PreparationRowsTest, AAFProgressStartsFromTheRowWithoutABoxAndIgnoresUnknownRows) {
    const QUuid id = QUuid::createUuid();
    std::vector<AAFVorbereitung> aaf{{id, "/p/a.aaf", "a", Phase::resolving, 0.5}};
    ProgressBoxes boxes;
    EXPECT_FALSE(PreparationRows::setAAFFortschritt(aaf, {}, boxes, QUuid::createUuid(), Phase::resolving, 0.9));
    EXPECT_TRUE(boxes.empty());
    // With no box yet, the row's 0.5 is the baseline: 0.4 would be a step back and must not create
    // a box, while 0.6 creates one with that value.
    EXPECT_FALSE(PreparationRows::setAAFFortschritt(aaf, {}, boxes, id, Phase::resolving, 0.4));
    EXPECT_TRUE(boxes.empty());
    EXPECT_FALSE(PreparationRows::setAAFFortschritt(aaf, {}, boxes, id, Phase::resolving, 0.6));
    EXPECT_EQ(boxes.at(id)->fraction(), 0.6);
    EXPECT_EQ(aaf[0].fortschritt, 0.5) << "within a phase only the box moves";
}

TEST(PreparationRowsTest, MultiMonoProgressIsThinned) {
    const QUuid id = QUuid::createUuid();
    const std::vector<MultiMonoVorbereitung> mono{multiMonoRow(id)};
    ProgressBoxes boxes;
    const auto box = PreparationRows::progressBox(boxes, {}, mono, id);
    QSignalSpy spy(box.get(), &ProgressBox::fractionChanged);
    // Four of the eight steps signal: 0.01, 0.6, 0.995 and 1.0. The first, 0.005, is too small
    // even for a box without a fraction, and the repeated 1.0 changes nothing.
    const std::pair<double, std::optional<double>> steps[] = {
        {0.005, std::nullopt}, {0.01, 0.01}, {0.6, 0.6}, {0.5, 0.6}, {0.605, 0.6},
        {0.995, 0.995},        {1.0, 1.0},   {1.0, 1.0},
    };
    for (const auto& [fraction, expected] : steps) {
        PreparationRows::setMultiMonoFortschritt(boxes, {}, mono, id, fraction);
        EXPECT_EQ(box->fraction(), expected) << fraction;
    }
    EXPECT_EQ(spy.count(), 4);
    EXPECT_EQ(mono[0].fortschritt, 0);
}

TEST(PreparationRowsTest, RunningCountAndRemoval) {
    const QUuid id = QUuid::createUuid();
    std::vector<AAFVorbereitung> aaf{{id, "/p/a.aaf", "a", Phase::opening, 0}};
    using T = DudarEzeduTilePhase;
    // Each row counts as one, and tiles count while queued, running or cancelling. The first call
    // gives 1 + 2 = 3 and the second 1 + 1 = 2.
    EXPECT_EQ(PreparationRows::runningPreparationCount(aaf, {}, {T::queued, T::finished, T::failed, T::cancelling}), 3u);
    EXPECT_EQ(PreparationRows::runningPreparationCount({}, {multiMonoRow(id)}, {T::running, T::cancelled}), 2u);

    aaf.push_back({QUuid::createUuid(), "/p/b.aaf", "b", Phase::opening, 0});
    // A second row gets the same id on purpose: removal must take out both and leave only "b", not
    // stop at the first match.
    aaf.push_back({id, "/p/c.aaf", "c", Phase::opening, 0});
    EXPECT_FALSE(PreparationRows::removeAAFVorbereitung(aaf, QUuid::createUuid()));
    EXPECT_EQ(aaf.size(), 3u);
    EXPECT_TRUE(PreparationRows::removeAAFVorbereitung(aaf, id));
    ASSERT_EQ(aaf.size(), 1u);
    EXPECT_EQ(aaf[0].basisname, "b");
}

}  // namespace
}  // namespace tarvello
