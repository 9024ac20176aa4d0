// The renaming views as pictures, light and dark, at pixel ratio 1 and 2 and
// in both languages, against committed references.
#include <gtest/gtest.h>

#include <QApplication>
#include <fstream>

#include "Platform/Defaults/Defaults.h"
#include "Platform/Files/FileOps.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/App/Design/ApplicationAppearance.h"
#include "Tarvello/App/NameShift/NameShiftExistingFilesView.h"
#include "Tarvello/App/NameShift/NameShiftPatternField.h"
#include "Tarvello/App/NameShift/NameShiftWindow.h"
#include "UI/ReferenceImages.h"
#include "UI/UiFixture.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;

// One variant of a picture. The shade and the scale become part of the reference's name, with the
// scale as a percentage: dark at 2 ends in "dark-200".
struct Look {
    Appearance appearance;
    const char* shade;
    int scale;
};
// The order matters: the window test takes the first two entries as light and dark at scale 1.
const Look looks[] = {{Appearance::light, "light", 1}, {Appearance::dark, "dark", 1},
                      {Appearance::light, "light", 2}, {Appearance::dark, "dark", 2}};

// Draws the widget into an image with a fixed style and font, so that the result does not depend
// on the desktop's settings.
QImage render(QWidget& widget, int scale) {
    testing::useReferenceStyle();
    widget.setFont(QFont(QStringLiteral("DejaVu Sans")));
    widget.ensurePolished();
    // Lets pending layout and queued updates finish before drawing. Several rounds are used
    // because handling one event can post another.
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    // The image has scale times as many pixels in each direction, and the pixel ratio set next
    // keeps painting in widget units: a field of 360 by 22 gives 720 by 44 at scale 2.
    QImage image(widget.size() * scale, QImage::Format_ARGB32);
    image.setDevicePixelRatio(scale);
    // A new QImage has undefined contents, so areas the widget does not paint would otherwise
    // differ from run to run.
    image.fill(Qt::transparent);
    widget.render(&image);
    return image;
}

class NameShiftViewsAppearance : public ::testing::Test {
protected:
    void SetUp() override {
        testing::uiApplication();
        setLanguageOverride("en");
    }
    // Appearance and language are set for the whole program, so they are put back even when a test
    // stops early at a failed ASSERT.
    void TearDown() override {
        ApplicationAppearance::apply(Appearance::light);
        setLanguageOverride("en");
    }
    testing::TempDir dir;
};

// A fixed moment, so that the chips' titles stay the same.
const auto moment = std::chrono::sys_days(std::chrono::year_month_day(std::chrono::year(2026), std::chrono::month(3),
                                                                      std::chrono::day(14))) + std::chrono::hours(10);

TEST_F(NameShiftViewsAppearance, PatternFieldWithChips) {
    for (const auto& look : looks) {
        // Applied before the field is created, so the field is built under the look it is pictured
        // in.
        ApplicationAppearance::apply(look.appearance);
        NameShiftPatternField field;
        field.setDate(moment);
        field.load("{date}_{audio}_{001}_take");
        field.resize(360, 22);
        field.show();
        testing::expectMatchesReference(render(field, look.scale), std::string("name-shift-pattern-") + look.shade + "-" +
                                                                       std::to_string(look.scale * 100));
    }
}

TEST_F(NameShiftViewsAppearance, ExistingFilesWithRenamedBlockedAndFailedRows) {
    for (const char* name : {"Spot_v01.wav", "Mix_v01.wav", "Stems_v01.wav", "Trailer.wav"})
        std::ofstream(dir / name) << name;
    // The last argument decides where finished work runs: it is queued to the application's event
    // loop. Results therefore arrive only while events are processed, which is why the steps below
    // wait with spinUntil.
    auto files = NameShiftExistingFiles::create({}, {}, [](std::function<void()> work) {
        QMetaObject::invokeMethod(qApp, std::move(work), Qt::QueuedConnection);
    });
    files->addRoots({dir.path()});
    ASSERT_TRUE(testing::spinUntil([&] { return !files->isEnumerating() && files->candidates().size() == 4; },
                                   std::chrono::seconds(10)));
    // Renamed for real, so that the row carries its badge; the others are planned by hand.
    std::vector<NameShiftRenamePlan> plans;
    for (const auto& candidate : files->candidates()) {
        NameShiftRenamePlan plan;
        plan.id = candidate.id;
        const std::string name = candidate.url.filename().string();
        plan.row.original = name;
        if (name == "Mix_v01.wav") {
            // Blocked because its result "DE_Spot.wav" is also what "Spot_v01.wav" becomes in the
            // last branch.
            plan.decision = NameShiftRenamePlan::Decision::blocked();
            plan.row.result = "DE_Spot.wav";
            plan.row.notes = {NameShiftPreviewRow::Note::of(NameShiftPreviewRow::Note::Case::sameAsAnother)};
        } else if (name == "Trailer.wav") {
            plan.decision = NameShiftRenamePlan::Decision::unchanged();
            plan.row.result = name;
        } else {
            // Cuts the name at "_v01" and adds the prefix: "Spot_v01.wav" becomes "DE_Spot.wav".
            // The changed range 0 to 3 covers "DE_" in the result, and the removed range 4 to 8
            // covers "_v01" in the original.
            const std::string result = "DE_" + name.substr(0, name.find("_v01")) + ".wav";
            plan.decision = NameShiftRenamePlan::Decision::rename(result);
            plan.row.result = result;
            plan.row.changed = {{0, 3}};
            plan.row.removed = {{name.find("_v01"), name.find("_v01") + 4}};
        }
        plans.push_back(plan);
    }
    NameShiftRules rules;
    rules.prefix = "DE_";
    std::optional<NameShiftExistingFiles::Counts> counts;
    // The plan is picked by position, so this depends on the order of candidates(): index 2 must
    // be a plan that renames, or no row would get the badge.
    files->rename({plans[2]}, rules, [&](NameShiftExistingFiles::Counts c) { counts = c; });
    // The callback writes to a local variable, so the test must wait for it before going on. A
    // value in counts means the rename has finished.
    ASSERT_TRUE(testing::spinUntil([&] { return counts.has_value(); }, std::chrono::seconds(10)));
    // The file is really deleted before it is marked missing, so the disk and the list agree about
    // this row.
    fs::remove(dir / "Trailer.wav");
    files->markMissing(dir / "Trailer.wav");

    for (const auto& look : looks) {
        ApplicationAppearance::apply(look.appearance);
        // A new view is made for each look over the same file list, so the rename above happens
        // once and all four pictures show the same state.
        NameShiftExistingFilesView view(*files);
        view.resize(640, 300);
        view.show();
        view.setPlans(plans, true, false);
        testing::expectMatchesReference(render(view, look.scale), std::string("name-shift-existing-") + look.shade +
                                                                      "-" + std::to_string(look.scale * 100));
    }
}

TEST_F(NameShiftViewsAppearance, WindowInBothScopesAndLanguages) {
    // A random suffix gives each run its own settings, so nothing stored by another run can change
    // the pictures.
    auto defaults = Defaults::suite("de.morvane.Tarvello.tests.nameShiftLooks." + makeUUIDString());
    // Two languages, two scopes and two shades give eight pictures, all at scale 1.
    for (const char* language : {"en", "de"})
        for (const auto scope : {NameShiftScope::outputs, NameShiftScope::existingFiles})
            for (const auto& look : {looks[0], looks[1]}) {
                // Language and appearance are set before the store and window are built, so texts
                // fetched during construction are already in the right language.
                setLanguageOverride(language);
                ApplicationAppearance::apply(look.appearance);
                NameShiftStore store(defaults, false, [](std::function<void()> work) {
                    QMetaObject::invokeMethod(qApp, std::move(work), Qt::QueuedConnection);
                });
                store.setScope(scope);
                // The window refers to the store, so it is declared later and destroyed first.
                NameShiftWindow window(store, nullptr);
                window.setPreviewSources(NameShiftPreviewSources{});
                window.resize(1120, 627);
                window.show();
                // The preview rows are computed in the background, and a picture taken too early
                // would show old or empty rows. In the existing-files scope no rows are waited
                // for.
                ASSERT_TRUE(testing::spinUntil(
                    [&] { return scope == NameShiftScope::existingFiles || window.rowsAreCurrent(); },
                    std::chrono::seconds(10)));
                // Gives names such as "name-shift-window-outputs-light-en".
                const std::string name = std::string("name-shift-window-") +
                                         (scope == NameShiftScope::outputs ? "outputs-" : "existing-") + look.shade +
                                         "-" + language;
                testing::expectMatchesReference(render(window, 1), name);
            }
    // Removes the suite made for this run, so stored settings do not pile up.
    Defaults::removeSuite(defaults->suiteName());
}

}  // namespace
}  // namespace tarvello
