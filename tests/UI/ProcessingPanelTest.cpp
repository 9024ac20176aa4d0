// The processing section of the main window: the settings panel on the real
// processing settings, the disclosure with its measured height, the inserts
// status line, the look against references, and a Start from the panel's
// choices through the real state and job manager.
#include <algorithm>
#include <chrono>
#include <functional>
#include <cmath>
#include <limits>
#include <memory>
#include <regex>

#include <QtGui/QAccessible>
#include <QtGui/QWheelEvent>
#include <QtTest/QTest>
#include <QtTest/qtestspontaneevent.h>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QVBoxLayout>

#include <gtest/gtest.h>

#include "Platform/Files/FileOps.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/App/Design/Appearance.h"
#include "Tarvello/App/MainView/ContentView.h"
#include "Tarvello/App/MainView/InsertsStatusLine.h"
#include "Tarvello/App/Menus/ApplicationMenus.h"
#include "Tarvello/App/Model/ProcessingSettings.h"
#include "Tarvello/App/Primitives/ButtonStyles.h"
#include "Tarvello/App/Settings/ProcessingDisclosureSection.h"
#include "Tarvello/App/Settings/SettingsPanelRules.h"
#include "Tarvello/App/Settings/SettingsPanelView.h"
#include "Tarvello/App/State/AppState.h"
#include "Tarvello/Jobs/Manager/Job.h"
#include "Tarvello/Media/MediaInspector.h"
#include "Tarvello/Media/Options/LoudnessTargetTable.h"
#include "Tarvello/Media/ValueFormatting.h"
#include "UI/ReferenceImages.h"
#include "UI/UiFixture.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using F = AudioFormatOption;
using R = SampleRateOption;
using D = BitDepthOption;
using L = LoudnessOption;

// Looks the key up in the language in force at the moment of the call, so a test sets its language
// override before it builds expected texts with this.
QString panelTestText(const char* key) { return QString::fromStdString(localized(key)); }

// Reduces a menu's entries to the values of its options, in menu order. An entry's kind is a
// variant; separators hold no Option and are skipped, so an index into the result is not an index
// into the entries.
template <typename Value>
std::vector<Value> optionValues(const std::vector<NativePopUpEntry<Value>>& entries) {
    std::vector<Value> values;
    for (const auto& entry : entries)
        if (const auto* option = std::get_if<typename NativePopUpEntry<Value>::Option>(&entry.kind))
            values.push_back(option->value);
    return values;
}

// The same reduction for a pop-up already on screen. Its item values are optionals, and rows
// without a value are left out, so a position in the result must not be used as a menu index;
// choosePanelEntry searches the full list for that reason.
template <typename Value>
std::vector<Value> shownValues(const NativePopUpButton<Value>* popUp) {
    std::vector<Value> values;
    for (const auto& value : popUp->itemValues())
        if (value) values.push_back(*value);
    return values;
}

// What a user's pick in the menu does.
template <typename Value>
void choosePanelEntry(NativePopUpButton<Value>* popUp, const Value& value) {
    // The index comes from the unfiltered list, so rows without a value are counted and it fits
    // the combo box. The assertion returns from this helper alone: after a missing value the
    // calling test carries on with the old choice.
    const auto index = popUpIndexOfValue(popUp->itemValues(), value);
    ASSERT_TRUE(index.has_value());
    // The index changes before the signal goes out, as it does in a real pick, so a handler that
    // reads the current row finds the new one. Qt sends activated for user picks but not for
    // setCurrentIndex, hence the explicit emit.
    popUp->setCurrentIndex(*index);
    Q_EMIT popUp->activated(*index);
    QCoreApplication::processEvents();
}

// The result is empty when no row is current, which Qt reports as -1, and also when the current
// row carries no value of its own.
template <typename Value>
std::optional<Value> shownValue(const NativePopUpButton<Value>* popUp) {
    const int index = popUp->currentIndex();
    if (index < 0 || index >= int(popUp->itemValues().size())) return std::nullopt;
    return popUp->itemValues()[index];
}

// Typed key by key; characters beyond ASCII arrive as a key event's text.
void typeInto(QWidget* field, const QString& typed) {
    // An empty string sends no event at all and leaves the field as it was. A caller that wants an
    // empty field has to select the text and delete it.
    for (const QChar ch : typed)
        QTest::sendKeyEvent(QTest::Click, field, Qt::Key_unknown, QString(ch), Qt::NoModifier);
}

// Asked without a colour group, the palette answers for its current one, so the result reflects
// the state the widget is in when it is read.
QColor panelTextColor(const QWidget* widget) { return widget->palette().color(QPalette::WindowText); }

// The panel's height at the section's width (780 less the side insets).
int naturalHeight(QWidget* panel) {
    // Where text wraps, the height depends on the width, and the size hint alone would give
    // another value. The 740 belongs to the 780 that makeSection sets; change both together, or
    // the waits for the measured height run out.
    return panel->hasHeightForWidth() ? panel->heightForWidth(740) : panel->sizeHint().height();
}

// ---- Rules

TEST(SettingsPanelRules, FormatsOnOfferFollowThePreferencesAndTheReferencePicture) {
    setLanguageOverride("en");
    const std::vector<F> base{F::keepOriginal, F::keepOriginalAACMP4, F::wav, F::m4a, F::mp3};
    // Appends to the base list, so the expected vectors pin the order as well as the membership:
    // open formats first, telephony after them.
    auto with = [&](std::vector<F> more) {
        std::vector<F> all = base;
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    struct Case {
        bool open, telephony, reference;
        std::vector<F> expected;
    };
    // Two preferences give four combinations. The fifth case has both switched on together with a
    // reference picture and still expects the five base formats, so the picture outranks the
    // preferences.
    const Case cases[] = {
        {false, false, false, base},
        {true, false, false, with({F::oggVorbis, F::opus, F::flac})},
        {false, true, false, with({F::g711uLaw, F::g711aLaw})},
        {true, true, false, with({F::oggVorbis, F::opus, F::flac, F::g711uLaw, F::g711aLaw})},
        {true, true, true, base},
    };
    for (const Case& c : cases)
        EXPECT_EQ(optionValues(SettingsPanelRules::audioFormatEntries(c.open, c.telephony, c.reference)), c.expected)
            << c.open << c.telephony << c.reference;
}

TEST(SettingsPanelRules, BitDepthOrBitRateByFormat) {
    setLanguageOverride("en");
    EXPECT_EQ(optionValues(SettingsPanelRules::bitDepthEntries(F::flac)), (std::vector<D>{D::source, D::b16, D::b24}));
    EXPECT_EQ(optionValues(SettingsPanelRules::bitDepthEntries(F::wav)),
              (std::vector<D>{D::source, D::b8, D::b16, D::b24, D::b32f}));
    // Runs over all formats instead of a chosen few, so a format added later has to be without a
    // bit depth or be named here.
    for (F format : allCases<F>())
        EXPECT_EQ(SettingsPanelRules::showsBitDepth(format), format == F::wav || format == F::flac) << rawValue(format);

    const std::vector<std::int64_t> mp3{64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
    // The general list has three steps that MP3 lacks: 72, 144 and 288. The formats must therefore
    // not share one list, and a rate taken over from M4A may not exist for MP3.
    const std::vector<std::int64_t> general{64, 72, 80, 96, 112, 128, 144, 160, 192, 224, 256, 288, 320};
    for (F format : allCases<F>()) {
        const auto control = SettingsPanelRules::bitrateControl(format);
        if (format == F::mp3 || format == F::m4a || format == F::oggVorbis || format == F::opus) {
            EXPECT_TRUE(control.isEnabled) << rawValue(format);
            EXPECT_EQ(optionValues(control.entries), format == F::mp3 ? mp3 : general) << rawValue(format);
        } else {
            // One disabled "as source" entry stands in for the rate.
            EXPECT_FALSE(control.isEnabled) << rawValue(format);
            ASSERT_EQ(control.entries.size(), 1u);
            // std::get throws if the entry is a separator, which fails the test as well; the
            // assertion on the size before it keeps the index valid.
            const auto& only = std::get<NativePopUpEntry<std::int64_t>::Option>(control.entries[0].kind);
            // Zero is the value that stands for "as source". The panel test further down expects
            // the same single 0 in the disabled pop-up.
            EXPECT_EQ(only.value, 0);
            EXPECT_EQ(only.title, panelTestText("audio.sampleRate.source"));
        }
    }
    EXPECT_EQ(std::get<NativePopUpEntry<std::int64_t>::Option>(SettingsPanelRules::bitrateControl(F::m4a).entries.back().kind).title,
              QStringLiteral("320 kbit/s"));
}

TEST(SettingsPanelRules, LoudnessListsOffTheStandardsThenCustomAndLabelsFollowHotTargets) {
    setLanguageOverride("en");
    for (bool hot : {false, true}) {
        const auto entries = SettingsPanelRules::loudnessEntries(hot);
        // 17 options and 2 separators make 19 rows: off at 0, a separator at 1, the 15 standards
        // from 2 to 16, a separator at 17 and custom at 18. A new standard shifts the second
        // separator and the total.
        ASSERT_EQ(entries.size(), 17u + 2u);
        EXPECT_TRUE(std::holds_alternative<NativePopUpEntry<L>::Separator>(entries[1].kind));
        EXPECT_TRUE(std::holds_alternative<NativePopUpEntry<L>::Separator>(entries[17].kind));
        const auto values = optionValues(entries);
        EXPECT_EQ(values.front(), L::off);
        EXPECT_EQ(values.back(), L::custom);
        const auto& eu = std::get<NativePopUpEntry<L>::Option>(entries[3].kind);
        EXPECT_EQ(eu.value, L::euBroadcast);
        // The title is compared with the label for the same flag, so a list that ignored hot
        // targets would fail in one of the two passes. For this target the summary test shows the
        // difference: 23 becomes 22.6 below zero.
        EXPECT_EQ(eu.title.toStdString(), label(L::euBroadcast, hot));
    }
}

TEST(SettingsPanelRules, OnlyMP3AboveTwoHundredFiftySixAsksFirst) {
    using P = SettingsPanelRules::BitratePick;
    struct Case {
        F format;
        std::int64_t rate;
        bool hidden, open;
        P expected;
    };
    // The limit itself is free: 256 is assigned, 320 asks. A question already open drops the MP3
    // pick, and a hidden warning assigns it at once. The Opus case shows that an open question
    // does not hold back other formats.
    const Case cases[] = {
        {F::mp3, 320, false, false, P::warn},   {F::mp3, 320, false, true, P::drop},
        {F::mp3, 256, false, false, P::assign}, {F::mp3, 320, true, false, P::assign},
        {F::m4a, 320, false, false, P::assign}, {F::oggVorbis, 320, false, false, P::assign},
        {F::opus, 320, false, true, P::assign},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SettingsPanelRules::bitratePick(c.format, c.rate, c.hidden, c.open), c.expected)
            << rawValue(c.format) << " " << c.rate;
}

TEST(ProcessingSection, MeasuredHeightTakesOnlyUsableChanges) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double reported;
        std::optional<double> expected;
    };
    // Reports of 1 or less and those that are not finite are refused. Around the current 197 a
    // difference of up to one half is ignored: 196.6 and 197.5 give nothing, although 197.5 would
    // round to 198. 197.6 is far enough away and becomes 198, and 301.5 becomes 302, so an
    // accepted height is a whole number.
    const Case cases[] = {{1, std::nullopt},     {0.5, std::nullopt}, {-20, std::nullopt}, {inf, std::nullopt},
                          {nan, std::nullopt},   {197.5, std::nullopt}, {196.6, std::nullopt},
                          {301.5, 302.0},        {197.6, 198.0},      {2, 2.0}};
    for (const Case& c : cases) EXPECT_EQ(updatedSettingsHeight(197, c.reported), c.expected) << c.reported;
}

// ---- Inserts status

InsertsConfig statusTestChain(bool enabled, int active, int bypassed) {
    // Fills the first slots as active and the following ones as bypassed; the remaining slots keep
    // their defaults. The sum of both counts must not exceed the number of default slots, since
    // the loop indexes without a check. The largest chain used here has six.
    InsertsConfig config;
    config.enabled = enabled;
    config.slots = InsertsConfig::defaultSlots();
    for (int i = 0; i < active + bypassed; ++i) {
        config.slots[i].component = AudioUnitID{1, 2, 3};
        config.slots[i].name = "Unit " + std::to_string(i);
        // With one active and two bypassed, slot 0 stays active and slots 1 and 2 are bypassed.
        config.slots[i].bypassed = i >= active;
    }
    return config;
}

TEST(InsertsStatus, CountsActiveSlotsOfTheSelectedChainAndBlindComparisonHidesThem) {
    setLanguageOverride("en");
    struct Case {
        InsertsConfig config;
        bool blind;
        std::string text;
        bool active, noteworthy;
    };
    // A chain that is off counts its filled slots, bypassed or not, so a single bypassed unit
    // still reads as one. A chain that is on counts just those not bypassed: three bypassed units
    // read as none, and one active beside two bypassed reads as one. Blind comparison replaces the
    // count and is noteworthy without being active.
    const Case cases[] = {
        {statusTestChain(true, 3, 0), true, localized("inserts.compare.blindActive"), false, true},
        // A chain that is off says so, not that it holds nothing.
        {statusTestChain(false, 6, 0), false, localizedFormat("inserts.status.off", {std::int64_t{6}}), false, false},
        {statusTestChain(false, 0, 1), false, localizedFormat("inserts.status.off", {std::int64_t{1}}), false, false},
        {statusTestChain(false, 0, 0), false, localized("inserts.status.none"), false, false},
        {statusTestChain(true, 0, 3), false, localized("inserts.status.none"), false, false},
        {statusTestChain(true, 1, 2), false, "1 insert active", true, true},
        {statusTestChain(true, 4, 0), false, "4 inserts active", true, true},
    };
    for (const Case& c : cases) {
        // A new store for each case, so neither the chain nor the blind flag carries over into the
        // next one.
        InsertsStore store;
        store.workspace.a = c.config;
        store.isBlind = c.blind;
        EXPECT_EQ(store.statusSummary(), (InsertsStatusSummary{c.text, c.active, c.noteworthy})) << c.text;
    }
    // Chain B counts once it is the chosen one.
    InsertsStore store;
    // Chain A is on but empty, so the summary is inactive although B already holds two active
    // units. Selecting B is the one change before the second check.
    store.workspace.a = statusTestChain(true, 0, 0);
    store.workspace.b = statusTestChain(true, 2, 0);
    EXPECT_FALSE(store.statusSummary().isActive);
    store.workspace.selected = InsertsWorkspace::Variante::b;
    EXPECT_EQ(store.statusSummary().text, localizedFormat("inserts.status.many", {std::int64_t{2}}));
}

TEST(InsertsStatus, LineFollowsTheStoreAndOpensOrClosesOnlyTheInsertsWindow) {
    testing::uiApplication();
    setLanguageOverride("en");
    auto store = std::make_shared<InsertsStore>();
    store->workspace.a = statusTestChain(true, 0, 0);
    // Collects the ids the line asks to have opened. The callback shows no window, so the test
    // decides which windows exist at each click. The vector is declared before the line, which
    // keeps a reference to it, and therefore outlives it.
    std::vector<QString> opened;
    InsertsStatusLine line(store, [&](const QString& id) { opened.push_back(id); });
    EXPECT_EQ(line.text(), panelTestText("inserts.status.none"));
    EXPECT_EQ(line.accessibleName().toStdString(), localizedFormat("inserts.status.a11y", {localized("inserts.status.none")}));
    store->restoreWorkspace(statusTestChain(true, 1, 0), false);
    EXPECT_EQ(line.text(), QStringLiteral("1 insert active")) << "a preset's chain shows at once";

    // The name contains the word for the inserts window but is not equal to it. A search by part
    // of the name would close the player here.
    QWidget player;
    player.setObjectName(QStringLiteral("postInsertsPlayer"));
    player.show();
    line.click();
    EXPECT_EQ(opened, std::vector<QString>{QStringLiteral("insert")});
    EXPECT_TRUE(player.isVisible()) << "the player is no inserts window";

    QWidget inserts;
    inserts.setObjectName(QStringLiteral("insert"));
    inserts.show();
    // Now a visible window with the right object name exists, so the click closes it and asks for
    // nothing; the count of requests stays at one.
    line.click();
    EXPECT_FALSE(inserts.isVisible());
    EXPECT_EQ(opened.size(), 1u);
    // Qt still reports a minimised window as visible. Visibility alone would make the line close
    // it, so the minimised state has to be looked at too.
    inserts.showMinimized();
    line.click();
    EXPECT_EQ(opened.size(), 2u) << "a minimised window is asked for again, not closed";
}

// ---- The panel on real settings

class PanelTest : public ::testing::Test {
protected:
    // The application object has to exist before a widget is made. Language and style are set here
    // for each test, because the texts and sizes checked later depend on them.
    void SetUp() override {
        testing::uiApplication();
        setLanguageOverride("en");
        testing::useReferenceStyle();
        // A store name of its own for each test keeps saved settings from leaking into the next
        // one, also when tests run side by side. TearDown removes the store by this name.
        suite_ = "test.processingpanel." + makeUUIDString();
        defaults = Defaults::suite(suite_);
        state = std::make_unique<AppState>();
        inserts = std::make_shared<InsertsStore>();
        // An empty chain that is off is not noteworthy, so the section's summary starts with no
        // mention of inserts.
        inserts->workspace.a = statusTestChain(false, 0, 0);
        state->insertsStore.set(inserts);
    }
    // The views go first, because they work on the state and the settings. Deletions that Qt has
    // put off are then carried out while both still exist; after that the state and the settings
    // can go. Releasing the state earlier would leave a view with a dangling pointer.
    void TearDown() override {
        section.reset();
        panel.reset();
        testing::flushDeletes();
        state.reset();
        settings.reset();
        Defaults::removeSuite(suite_);
    }
    // Settings over the test's own store, as a launch makes them.
    void launch() {
        // Built over the test's own store, so a second call reads back what the first settings
        // saved; that is how a test plays the next launch. The encoder ranges come from empty
        // input, and for M4A the panel then offers 44.1 and 48 kHz beside the source rate.
        settings = std::make_shared<ProcessingSettings>(defaults, AACEncoderCapabilities::sanitizedRanges({}, {}));
        state->settingsRef.set(settings);
    }
    SettingsPanelView& makePanel() {
        // Settings are made here unless the test has launched already. Stored values a test wants
        // the panel to start with must therefore be written before this call.
        if (!settings) launch();
        panel = std::make_unique<SettingsPanelView>(SettingsPanelView::Environment{settings, state.get(), inserts, {}});
        panel->show();
        return *panel;
    }
    ProcessingDisclosureSection& makeSection() {
        if (!settings) launch();
        section = std::make_unique<ProcessingDisclosureSection>(*state, [](const QString&) {});
        // The width matches the one naturalHeight assumes. The event turn after show lets the
        // first layout happen before a test looks at the section.
        section->resize(780, section->sizeHint().height());
        section->show();
        QCoreApplication::processEvents();
        return *section;
    }

    std::shared_ptr<Defaults> defaults;
    std::unique_ptr<AppState> state;
    // Shared with the state, so a chain changed through this pointer is the one the section under
    // test reports.
    std::shared_ptr<InsertsStore> inserts;
    std::shared_ptr<ProcessingSettings> settings;
    // Tests that need the panel inside something else leave this empty and build their own; the
    // panel of a section belongs to that section.
    std::unique_ptr<SettingsPanelView> panel;
    std::unique_ptr<ProcessingDisclosureSection> section;

private:
    std::string suite_;
};

TEST_F(PanelTest, FormatPicksChangeTheSettingsAndTheRowsThatFollow) {
    // Both preferences are on before the panel exists, so its first list already holds all ten
    // formats.
    defaults->set(SettingsPanelView::openFormatsKey, true);
    defaults->set(SettingsPanelView::telephonyKey, true);
    SettingsPanelView& p = makePanel();
    const QColor primary = resolve(DesignSystem::ink(), &p);
    const QColor tertiary = resolve(DesignSystem::tertiaryInk(), &p);

    // Keeping the original: no rate to choose, labels dimmed.
    EXPECT_FALSE(p.bitratePopUp()->isEnabled());
    EXPECT_EQ(shownValues(p.bitratePopUp()), std::vector<std::int64_t>{0});
    EXPECT_EQ(p.bitratePopUp()->currentText(), panelTestText("audio.sampleRate.source"));
    EXPECT_FALSE(p.sampleRatePopUp()->isEnabled());
    EXPECT_EQ(panelTextColor(p.rowLabel("audio.bitrate")), tertiary);
    EXPECT_EQ(panelTextColor(p.rowLabel("audio.sampleRate")), tertiary);
    EXPECT_TRUE(p.bitDepthPopUp()->isHidden());

    // Bit depth and bit rate take turns: FLAC brings the depth row and hides the rate, and M4A
    // further down swaps them back.
    choosePanelEntry(p.audioFormatPopUp(), F::flac);
    EXPECT_EQ(settings->audioFormat(), F::flac);
    EXPECT_EQ(defaults->string("processing.audioFormat"), "flac") << "the store writes at once";
    EXPECT_FALSE(p.bitDepthPopUp()->isHidden());
    EXPECT_TRUE(p.bitratePopUp()->isHidden());
    EXPECT_EQ(shownValues(p.bitDepthPopUp()), (std::vector<D>{D::source, D::b16, D::b24}));
    choosePanelEntry(p.bitDepthPopUp(), D::b24);
    EXPECT_EQ(settings->bitDepth(), D::b24);
    EXPECT_TRUE(p.sampleRatePopUp()->isEnabled());
    EXPECT_EQ(panelTextColor(p.rowLabel("audio.sampleRate")), primary);

    choosePanelEntry(p.audioFormatPopUp(), F::m4a);
    EXPECT_TRUE(p.bitDepthPopUp()->isHidden());
    EXPECT_TRUE(p.bitratePopUp()->isEnabled());
    EXPECT_EQ(panelTextColor(p.rowLabel("audio.bitrate")), primary);
    // 288 is a step of the general list that MP3 lacks, so this pick also proves that the rates
    // were rebuilt for M4A.
    choosePanelEntry(p.bitratePopUp(), std::int64_t{288});
    EXPECT_EQ(settings->bitrate(), 288);
    // The encoder here takes 44.1 and 48 kHz only.
    EXPECT_EQ(shownValues(p.sampleRatePopUp()), (std::vector<R>{R::source, R::r441, R::r48}));
    choosePanelEntry(p.sampleRatePopUp(), R::r441);
    EXPECT_EQ(settings->sampleRate(), R::r441);
    EXPECT_EQ(p.sampleRatePopUp()->currentText().toStdString(), formatSampleRateKilohertz(44100));

    // Telephony: the note stands between the format and the disabled rate.
    EXPECT_TRUE(p.footnote()->isHidden());
    choosePanelEntry(p.audioFormatPopUp(), F::g711uLaw);
    EXPECT_FALSE(p.footnote()->isHidden());
    // The note has just been shown. Its position counts only after the layout has run, so the
    // events come before the geometry is read.
    QCoreApplication::processEvents();
    EXPECT_GT(p.footnote()->geometry().top(), p.audioFormatPopUp()->geometry().bottom());
    EXPECT_LT(p.footnote()->geometry().bottom(), p.bitratePopUp()->geometry().top());
    EXPECT_FALSE(p.bitratePopUp()->isEnabled());
    EXPECT_TRUE(p.sampleRatePopUp()->isEnabled());
    EXPECT_EQ(panelTextColor(p.rowLabel("audio.sampleRate")), primary);

    // With a reference picture the telephony and open formats leave the list;
    // the format in force stays as it is.
    choosePanelEntry(p.audioFormatPopUp(), F::flac);
    testing::TempDir dir;
    testing::FixtureRecipe picture = testing::pictureRecipe("mpeg4");
    testing::makeMediaFixture(dir / "picture.mov", picture);
    state->referenceVideo.set(MediaInspector::inspect(dir / "picture.mov", MediaKind::video));
    EXPECT_EQ(shownValues(p.audioFormatPopUp()),
              (std::vector<F>{F::keepOriginal, F::keepOriginalAACMP4, F::wav, F::m4a, F::mp3}));
    EXPECT_EQ(settings->audioFormat(), F::flac);
    state->referenceVideo.set(std::nullopt);
    // Five base formats, three open ones and two for telephony.
    EXPECT_EQ(shownValues(p.audioFormatPopUp()).size(), 10u);

    // A preference switched off elsewhere takes its formats away.
    defaults->set(SettingsPanelView::telephonyKey, false);
    // Ten less the two telephony formats. A change of the stored preference may reach the panel
    // some turns of the event loop later, so this waits, while the changes of the reference
    // picture above are checked at once.
    ASSERT_TRUE(testing::spinUntil([&] { return shownValues(p.audioFormatPopUp()).size() == 8u; }, 5s));
}

// A wheel turned over the panel on the way to the rows or to Start changes no
// choice, and the store keeps the target for the next launch: the wheel goes on
// to what scrolls around the panel.
TEST_F(PanelTest, AWheelOverThePopUpsChangesNoChoice) {
    // The loudness target must survive the second launch at the end of the test, so the reset at
    // launch is switched off in the store before the first one.
    defaults->set("loudness.resetOnLaunch", false);
    launch();
    settings->setAudioFormat(F::m4a);
    settings->setBitrate(80);
    settings->setLoudness(L::web);
    // The panel between two blank stretches, so that a wheel can always scroll up.
    QScrollArea area;
    area.resize(800, 160);
    area.setWidgetResizable(true);
    auto* holder = new QWidget;
    auto* column = new QVBoxLayout(holder);
    // Owned by the holder once the layout takes it, and the holder by the scroll area, so all of
    // it is destroyed at the end of the test, before TearDown releases the state it points to.
    auto* shown = new SettingsPanelView({settings, state.get(), inserts, {}});
    column->addSpacing(300);
    column->addWidget(shown);
    column->addSpacing(300);
    area.setWidget(holder);
    area.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&area));
    QWidget* popUps[] = {shown->loudnessPopUp(), shown->bitratePopUp(), shown->audioFormatPopUp()};
    for (QWidget* popUp : popUps) {
        SCOPED_TRACE(popUp->objectName().toStdString());
        area.ensureWidgetVisible(popUp, 0, 40);
        QCoreApplication::processEvents();
        const int scrolled = area.verticalScrollBar()->value();
        // With the bar at zero a notch upwards could not move anything, and the check that the
        // area scrolled would say nothing about the pop-up.
        ASSERT_GT(scrolled, 0);
        // One notch up, as the window system delivers it to the widget under the pointer.
        const QPoint at = popUp->rect().center();
        // An angle of 120 is one notch, and a positive value turns away from the user: the content
        // moves down and the bar's value falls. The same notch on a combo box that took it would
        // step to the previous entry.
        QWheelEvent wheel(at, popUp->mapToGlobal(at), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        // Sent as the window system's own: sendEvent would mark it as the program's,
        // which Qt hands to the receiver alone.
        QSpontaneKeyEvent::setSpontaneous(&wheel);
        QCoreApplication::instance()->notify(popUp, &wheel);
        QCoreApplication::processEvents();
        EXPECT_EQ(settings->loudness(), L::web);
        EXPECT_EQ(settings->bitrate(), 80);
        EXPECT_EQ(settings->audioFormat(), F::m4a);
        EXPECT_LT(area.verticalScrollBar()->value(), scrolled) << "the wheel did not scroll what holds the panel";
    }
    EXPECT_EQ(shownValue(shown->loudnessPopUp()), L::web);
    // What the next launch reads.
    launch();
    EXPECT_EQ(settings->loudness(), L::web);
}

// A pop-up that cannot be used is drawn dimmed like its label, in either appearance.
TEST_F(PanelTest, PopUpsThatCannotBeUsedAreDimmedInBothAppearances) {
    SettingsPanelView& p = makePanel();
    ASSERT_FALSE(p.bitratePopUp()->isEnabled());
    for (const Appearance appearance : {Appearance::light, Appearance::dark}) {
        SCOPED_TRACE(appearance == Appearance::dark ? "dark" : "light");
        // Both colour groups are read from one palette, so the enabled colour is checked although
        // the pop-up stays disabled throughout. The dark pass reuses the same panel, so it also
        // proves that colours from the light pass do not stick.
        setAppearance(&p, appearance);
        p.repaint();  // the panel takes its appearance when it paints
        const QPalette palette = p.bitratePopUp()->palette();
        for (const auto role : {QPalette::Text, QPalette::ButtonText}) {
            EXPECT_EQ(palette.color(QPalette::Disabled, role), DesignSystem::tertiaryInk().resolved(appearance));
            EXPECT_EQ(palette.color(QPalette::Active, role), DesignSystem::ink().resolved(appearance));
        }
    }
}

// A screen reader names each pop-up by its row and reads the shown choice as
// its value, so the video and the audio pop-up, both on "Keep Original", differ.
TEST_F(PanelTest, PopUpsAreNamedByTheirRowsAndReadTheirChoiceAsValue) {
    SettingsPanelView& p = makePanel();
    struct Row { QComboBox* popUp; const char* labelKey; };
    // The bit depth pop-up is hidden while the original is kept, yet it has to carry its name
    // already, because it can appear with the next format pick.
    for (const Row& row : {Row{p.videoPopUp(), "settings.video"}, Row{p.audioFormatPopUp(), "settings.audio"},
                           Row{p.bitDepthPopUp(), "audio.bitDepth"}, Row{p.bitratePopUp(), "audio.bitrate"},
                           Row{p.sampleRatePopUp(), "audio.sampleRate"}, Row{p.loudnessPopUp(), "loudness.title"}}) {
        SCOPED_TRACE(row.labelKey);
        QAccessibleInterface* face = QAccessible::queryAccessibleInterface(row.popUp);
        ASSERT_TRUE(face);
        EXPECT_EQ(face->role(), QAccessible::ComboBox);
        EXPECT_EQ(face->text(QAccessible::Name), panelTestText(row.labelKey));
        EXPECT_EQ(face->text(QAccessible::Value), row.popUp->currentText());
        ASSERT_TRUE(face->actionInterface());
        EXPECT_TRUE(face->actionInterface()->actionNames().contains(QAccessibleActionInterface::showMenuAction()));
    }
    EXPECT_EQ(p.videoPopUp()->currentText(), panelTestText("video.keepOriginal"));
    EXPECT_EQ(p.audioFormatPopUp()->currentText(), panelTestText("audio.keepOriginal"));
}

TEST_F(PanelTest, HighMP3RatesAskFirstAndTheAnswerDecides) {
    SettingsPanelView& p = makePanel();
    choosePanelEntry(p.audioFormatPopUp(), F::mp3);
    // The starting rate lies just at the limit, so the first pick of 320 is a change that asks,
    // and a refused pick can be told from an accepted one.
    ASSERT_EQ(settings->bitrate(), 256);
    auto pick320 = [&] { choosePanelEntry(p.bitratePopUp(), std::int64_t{320}); };
    // Finds the button by its localized text and clicks it. The check box is set first, since the
    // click closes the question. A key that matches no button clicks nothing, and the wait then
    // fails after five seconds.
    auto answer = [&](const char* key, bool dontAskAgain) {
        QMessageBox* box = p.mp3Warning();
        ASSERT_NE(box, nullptr);
        box->checkBox()->setChecked(dontAskAgain);
        for (QAbstractButton* button : box->buttons())
            if (button->text() == panelTestText(key)) button->click();
        ASSERT_TRUE(testing::spinUntil([&] { return !p.isPresentingMP3Warning(); }, 5s));
    };

    pick320();
    ASSERT_TRUE(p.isPresentingMP3Warning());
    QMessageBox* box = p.mp3Warning();
    EXPECT_TRUE(box->isVisible());
    EXPECT_EQ(box->windowModality(), Qt::ApplicationModal);
    EXPECT_EQ(box->text(), panelTestText("warning.mp3.title"));
    EXPECT_EQ(box->checkBox()->text(), panelTestText("warning.mp3.dontShowAgain"));
    EXPECT_EQ(settings->bitrate(), 256) << "nothing is taken while the question is open";
    // The pick had already moved the pop-up to 320, so the panel has to put the shown row back to
    // the rate in force while it asks.
    EXPECT_EQ(shownValue(p.bitratePopUp()), 256);
    // Modality stops a user's clicks but not this direct signal, so the panel itself has to refuse
    // a second question. Counting the boxes by object name shows that it does.
    pick320();
    EXPECT_EQ(p.window()->findChildren<QMessageBox*>(QStringLiteral("mp3Warning")).size(), 1) << "a second pick is dropped";

    answer("action.cancel", false);
    EXPECT_EQ(settings->bitrate(), 256);
    EXPECT_FALSE(defaults->boolean(SettingsPanelView::mp3WarningHiddenKey));

    pick320();
    answer("action.ok", false);
    EXPECT_EQ(settings->bitrate(), 320);
    EXPECT_EQ(shownValue(p.bitratePopUp()), 320);

    // Not asking again counts whichever button closes the question.
    choosePanelEntry(p.bitratePopUp(), std::int64_t{192});
    pick320();
    answer("action.cancel", true);
    EXPECT_EQ(settings->bitrate(), 192);
    EXPECT_TRUE(defaults->boolean(SettingsPanelView::mp3WarningHiddenKey));
    // The box was closed with cancel, but its tick was stored, so this pick is taken without a
    // question.
    pick320();
    EXPECT_FALSE(p.isPresentingMP3Warning());
    EXPECT_EQ(settings->bitrate(), 320);
}

TEST_F(PanelTest, CustomLoudnessIsStoredAsTypedAndMarkedWhenUnusable) {
    SettingsPanelView& p = makePanel();
    EXPECT_TRUE(p.customRow()->isHidden());
    choosePanelEntry(p.loudnessPopUp(), L::custom);
    ASSERT_FALSE(p.customRow()->isHidden());
    EXPECT_EQ(p.customLevelField()->text(), QStringLiteral("-16"));
    EXPECT_TRUE(p.invalidMessage()->isHidden());

    struct Case {
        QString level, ceiling;
        bool levelInvalid, ceilingInvalid;
    };
    // The level may carry a typographic minus, a decimal comma and its unit, but not a wrong unit
    // such as LU. An empty level is unusable while an empty ceiling is allowed. -71 and 5 lie
    // outside the levels accepted, and 1 is too high for a ceiling.
    const Case cases[] = {
        {QStringLiteral("\u221216 LUFS"), QStringLiteral(""), false, false},
        {QStringLiteral("-16,5"), QStringLiteral("-1 dBTP"), false, false},
        {QStringLiteral(""), QStringLiteral("-1"), true, false},
        {QStringLiteral("-71"), QStringLiteral("1"), true, true},
        {QStringLiteral("5"), QStringLiteral("-1"), true, false},
        {QStringLiteral("-16 LU"), QStringLiteral("-1"), true, false},
        {QStringLiteral("abc"), QStringLiteral("-1"), true, false},
    };
    for (const Case& c : cases) {
        p.customLevelField()->selectAll();
        typeInto(p.customLevelField(), c.level);
        // Typing an empty string sends no key, so the selected text of the previous case would
        // remain. Backspace removes the selection.
        if (c.level.isEmpty()) QTest::keyClick(p.customLevelField(), Qt::Key_Backspace);
        p.customCeilingField()->selectAll();
        typeInto(p.customCeilingField(), c.ceiling);
        if (c.ceiling.isEmpty()) QTest::keyClick(p.customCeilingField(), Qt::Key_Backspace);
        QCoreApplication::processEvents();
        EXPECT_EQ(QString::fromStdString(settings->customLUFSText()), c.level) << "kept as typed";
        EXPECT_EQ(QString::fromStdString(settings->customTruePeakText()), c.ceiling);
        EXPECT_EQ(p.customLevelField()->isInvalid(), c.levelInvalid) << c.level.toStdString();
        EXPECT_EQ(p.customCeilingField()->isInvalid(), c.ceilingInvalid) << c.ceiling.toStdString();
        EXPECT_EQ(p.customLevelField()->toolTip().isEmpty(), !c.levelInvalid);
        // One message serves both fields: it shows as soon as either is unusable and hides when
        // both can be used.
        EXPECT_EQ(p.invalidMessage()->isHidden(), !(c.levelInvalid || c.ceilingInvalid)) << c.level.toStdString();
    }

    EXPECT_EQ(p.customRow()->findChild<QLabel*>()->text(), panelTestText("loudness.unit.dbtp"));
    choosePanelEntry(p.loudnessUnitPopUp(), true);
    EXPECT_TRUE(settings->customUsesRMS());
    EXPECT_EQ(p.customRow()->findChild<QLabel*>()->text(), panelTestText("loudness.unit.dbfsPeak"));

    // The last case left "abc" in the level field, so the message is still showing here and has to
    // leave together with the row.
    choosePanelEntry(p.loudnessPopUp(), L::euBroadcast);
    ASSERT_TRUE(testing::spinUntil([&] { return !p.isAnimating(); }, 5s)) << "the row fades out first";
    EXPECT_TRUE(p.customRow()->isHidden());
    EXPECT_TRUE(p.invalidMessage()->isHidden()) << "the row and its message go together";
}

TEST_F(PanelTest, SummaryNamesWhatDiffersFromTheOriginals) {
    launch();
    setLanguageOverride("en");
    struct Case {
        std::function<void(ProcessingSettings&)> set;
        std::string expected;
    };
    const std::string dot = " \u00B7 ";
    // Which parts are named depends on the format: WAV gives depth and rate, MP3 its bit rate,
    // while FLAC and the AAC variant of the original give just their label even with a depth or
    // rate set. Video comes before audio. A custom level appears as typed with a hyphen, the
    // standards with an en dash.
    const Case cases[] = {
        {[](ProcessingSettings&) {}, localized("processing.section.none")},
        {[](ProcessingSettings& s) {
             s.setAudioFormat(F::wav);
             s.setBitDepth(D::b24);
             s.setSampleRate(R::r48);
         },
         label(F::wav) + dot + label(D::b24) + dot + formatSampleRateKilohertz(48000)},
        {[](ProcessingSettings& s) {
             s.setAudioFormat(F::flac);
             s.setBitDepth(D::b24);
         },
         label(F::flac)},
        {[](ProcessingSettings& s) {
             s.setAudioFormat(F::keepOriginalAACMP4);
             s.setSampleRate(R::r48);
         },
         label(F::keepOriginalAACMP4)},
        {[](ProcessingSettings& s) {
             s.setAudioFormat(F::mp3);
             s.setBitrate(320);
             s.setVideo(VideoOption::h720);
         },
         label(VideoOption::h720) + dot + label(F::mp3) + dot + "320 kbit/s"},
        {[](ProcessingSettings& s) { s.setLoudness(L::custom); }, "-16 LUFS-I"},
        {[](ProcessingSettings& s) {
             s.setLoudness(L::custom);
             s.setCustomUsesRMS(true);
         },
         "-16 dBFS RMS"},
        {[](ProcessingSettings& s) {
             s.setLoudness(L::custom);
             s.setCustomTruePeakText("3");
         },
         localized("loudness.custom.invalid")},
        {[](ProcessingSettings& s) { s.setLoudness(L::internationalExchange); }, "\u201324 LKFS"},
        {[](ProcessingSettings& s) { s.setLoudness(L::euBroadcast); }, "\u201323 LUFS-I, TP\u2264\u20131 dBTP"},
    };
    for (const Case& c : cases) {
        // The cases share one settings object, so each starts from the factory values; otherwise
        // the video size of the MP3 case would turn up in the cases after it.
        settings->applyFactoryStandard();
        c.set(*settings);
        EXPECT_EQ(processingSectionSummary(*settings, false, std::nullopt), c.expected);
    }
    // Hot targets, and inserts worth a mention, as the section reads them.
    settings->applyFactoryStandard();
    // The same target reads 22.6 instead of 23 below zero when hot targets are on. The insert text
    // is appended when it is noteworthy and left out when it is not, as the "none" summary shows.
    settings->setLoudness(L::euBroadcast);
    EXPECT_EQ(processingSectionSummary(*settings, true, InsertsStatusSummary{"2 on", true, true}),
              "\u201322.6 LUFS-I, TP\u2264\u20131 dBTP" + dot + "2 on");
    EXPECT_EQ(processingSectionSummary(*settings, false, InsertsStatusSummary{"none", false, false}),
              "\u201323 LUFS-I, TP\u2264\u20131 dBTP");
}

TEST_F(PanelTest, SectionOpensAndClosesWithTheMeasuredHeight) {
    ProcessingDisclosureSection& s = makeSection();
    // Motion has to be on, or the frame would already have its end height when it is checked right
    // after the click.
    s.setReduceMotion(false);
    std::vector<bool> reported;
    s.expansionChanged = [&](bool expanded) { reported.push_back(expanded); };
    SettingsPanelView* p = s.panel();
    ASSERT_NE(p, nullptr);
    const int natural = naturalHeight(p);
    ASSERT_TRUE(testing::spinUntil([&] { return s.measuredSettingsHeight() == natural; }, 5s));
    EXPECT_EQ(s.panelFrame()->height(), natural);
    // Open, the section is the panel plus 32; closed, it is 8 + 16 + 8, which is also 32. Opening
    // and closing therefore changes the height by exactly the panel's own.
    EXPECT_EQ(s.height(), 16 + natural + 16);
    EXPECT_TRUE(s.header()->accessibleDescription().startsWith(panelTestText("processing.section.collapseHint")));

    // A mouse click closes it with the section's motion, out of reach once closed.
    QTest::mouseClick(s.header(), Qt::LeftButton);
    EXPECT_EQ(reported, std::vector<bool>{false});
    // The logical state flips and the panel is disabled as soon as the motion starts, not when it
    // ends, so a panel on its way out takes no more input. The frame is hidden at the end.
    EXPECT_FALSE(s.isExpanded());
    EXPECT_FALSE(p->isEnabled());
    EXPECT_GT(s.panelFrame()->height(), 0) << "the frame moves, it does not jump";
    ASSERT_TRUE(testing::spinUntil([&] { return s.panelFrame()->isHidden(); }, 5s));
    EXPECT_EQ(s.height(), 8 + 16 + 8);
    EXPECT_EQ(s.summary(), panelTestText("processing.section.none"));
    EXPECT_TRUE(s.header()->accessibleDescription().startsWith(s.summary()));

    // The summary follows the settings while closed; the panel keeps measuring.
    settings->setAudioFormat(F::mp3);
    EXPECT_EQ(s.summary().toStdString(), label(F::mp3) + " \u00B7 256 kbit/s");
    // The section is closed here, yet its measured height has to follow the added row. Opening
    // from the keyboard below jumps straight to that height, and a stale value would cut the row
    // off.
    settings->setLoudness(L::custom);
    ASSERT_TRUE(testing::spinUntil([&] { return naturalHeight(p) > natural; }, 5s)) << "the custom row adds height";
    const int withCustomRow = naturalHeight(p);
    ASSERT_TRUE(testing::spinUntil([&] { return s.measuredSettingsHeight() == withCustomRow; }, 5s));

    // From the keyboard it opens at once.
    s.header()->setFocus();
    QTest::keyClick(s.header(), Qt::Key_Space);
    EXPECT_EQ(reported, (std::vector<bool>{false, true}));
    EXPECT_TRUE(s.isExpanded());
    EXPECT_TRUE(p->isEnabled());
    EXPECT_EQ(s.panelFrame()->height(), withCustomRow);
    EXPECT_EQ(s.height(), 16 + withCustomRow + 16);
}

// What the open section shows at each turn of the event loop, from now until
// the panel's rows have stopped and the section has measured the end height.
struct PanelMotionFrame {
    // Opacity of the custom loudness row, from 0 when it is gone to 1 when it is fully shown.
    double opacity;
    int frameHeight;
    // Relative to the field's parent, so a move of the whole section does not count as motion of
    // the ceiling field.
    int ceilingX;
    // Visible in Qt's sense: the message and all its parents are shown.
    bool messageShown;
};

std::vector<PanelMotionFrame> followPanelMotion(ProcessingDisclosureSection& s) {
    SettingsPanelView* p = s.panel();
    std::vector<PanelMotionFrame> frames;
    // The wait condition doubles as the recorder: each time it is asked, it stores a frame before
    // it decides. The last frame is thus the one that met the condition, and callers can read the
    // settled values from the back of a track.
    const auto settled = [&] {
        frames.push_back({p->customRowOpacity(), s.panelFrame()->height(), p->customCeilingField()->x(),
                          p->invalidMessage()->isVisible()});
        // All three must agree. The rows can have stopped while the section has not measured the
        // new height yet, or has measured it but its frame is still on the way.
        return !p->isAnimating() && s.measuredSettingsHeight() == naturalHeight(p) &&
               s.panelFrame()->height() == naturalHeight(p);
    };
    // An expectation, because gtest's assertions return without a value and cannot be used in a
    // function that returns one. After a timeout the caller still gets the frames collected so
    // far.
    EXPECT_TRUE(testing::spinUntil(settled, 5s));
    return frames;
}

// Picks one field out of all frames through a pointer to member, so the order in time is kept and
// one helper serves heights, opacities and positions.
template <typename Value>
std::vector<Value> motionTrack(const std::vector<PanelMotionFrame>& frames, Value PanelMotionFrame::*field) {
    std::vector<Value> track;
    for (const PanelMotionFrame& frame : frames) track.push_back(frame.*field);
    return track;
}

// Equal neighbours are allowed, since several turns can pass between two steps: 200, 200, 214, 230
// counts as rising. A track that never moves passes in both directions, so callers also compare
// its first and last value.
template <typename Value>
bool movesOneWay(const std::vector<Value>& track, bool rising) {
    return rising ? std::is_sorted(track.begin(), track.end())
                  : std::is_sorted(track.begin(), track.end(), std::greater<Value>());
}

// The open section's panel, once the section has measured its first height.
SettingsPanelView* settledSectionPanel(ProcessingDisclosureSection& s, bool reduceMotion) {
    // The motion setting is chosen before the test makes its first pick. Waiting for the first
    // measurement keeps the section's opening layout out of the recorded tracks.
    s.setReduceMotion(reduceMotion);
    SettingsPanelView* p = s.panel();
    EXPECT_TRUE(testing::spinUntil([&] { return s.measuredSettingsHeight() == naturalHeight(p); }, 5s));
    return p;
}

TEST_F(PanelTest, CustomRowFadesAndTheSectionFollowsTheMovingHeight) {
    ProcessingDisclosureSection& s = makeSection();
    SettingsPanelView* p = settledSectionPanel(s, false);
    const int plain = naturalHeight(p);

    choosePanelEntry(p->loudnessPopUp(), L::custom);
    EXPECT_TRUE(p->isAnimating()) << "the row does not appear at once";
    const auto in = followPanelMotion(s);
    const auto inOpacity = motionTrack(in, &PanelMotionFrame::opacity);
    const auto inHeight = motionTrack(in, &PanelMotionFrame::frameHeight);
    // The first frame has to be short of full opacity and the last exactly at it; together with
    // the one-way check this rules out a jump as well as a flicker.
    EXPECT_LT(inOpacity.front(), 1);
    EXPECT_EQ(inOpacity.back(), 1);
    EXPECT_TRUE(movesOneWay(inOpacity, true));
    EXPECT_TRUE(movesOneWay(inHeight, true));
    EXPECT_LT(inHeight.front(), inHeight.back()) << "the height moves, it does not jump";
    const int withRow = naturalHeight(p);
    EXPECT_GT(withRow, plain);
    EXPECT_EQ(inHeight.back(), withRow);
    EXPECT_EQ(s.measuredSettingsHeight(), withRow);

    // A wider unit moves the ceiling along instead of jumping.
    const int ceilingBefore = p->customCeilingField()->x();
    choosePanelEntry(p->loudnessUnitPopUp(), true);
    EXPECT_TRUE(p->isAnimating());
    const auto ceilingX = motionTrack(followPanelMotion(s), &PanelMotionFrame::ceilingX);
    EXPECT_TRUE(movesOneWay(ceilingX, true));
    EXPECT_EQ(ceilingX.front(), ceilingBefore) << "the pick alone does not move the row";
    EXPECT_GT(ceilingX.back(), ceilingBefore);
    EXPECT_EQ(p->loudnessUnitPopUp()->width(), p->loudnessUnitPopUp()->sizeHint().width()) << "it fits its title";

    // Leaving the custom target with an unusable ceiling: the message goes with the row.
    settings->setCustomTruePeakText("+2");
    // Waits for the message and for the height that includes it. A height taken earlier could
    // still lack the message and would be too low as the upper bound for the fade below.
    ASSERT_TRUE(testing::spinUntil([&] {
        return p->invalidMessage()->isVisible() && s.measuredSettingsHeight() == naturalHeight(p);
    }, 5s));
    const int withMessage = naturalHeight(p);
    choosePanelEntry(p->loudnessPopUp(), L::euBroadcast);
    EXPECT_TRUE(p->isAnimating());
    const auto out = followPanelMotion(s);
    const auto outOpacity = motionTrack(out, &PanelMotionFrame::opacity);
    const auto outHeight = motionTrack(out, &PanelMotionFrame::frameHeight);
    EXPECT_GT(outOpacity.front(), 0);
    EXPECT_EQ(outOpacity.back(), 0);
    EXPECT_TRUE(movesOneWay(outOpacity, false));
    EXPECT_TRUE(movesOneWay(outHeight, false));
    EXPECT_LE(outHeight.front(), withMessage);
    // Strictly above the plain height: the frame must still be open when the fade begins, while
    // the bound before it allows the full height with the message.
    EXPECT_GT(outHeight.front(), plain) << "the height moves, it does not jump";
    EXPECT_EQ(outHeight.back(), plain);
    EXPECT_TRUE(out.front().messageShown) << "the message fades with the row";
    EXPECT_TRUE(p->customRow()->isHidden());
    EXPECT_TRUE(p->invalidMessage()->isHidden());
    EXPECT_EQ(s.measuredSettingsHeight(), plain);
}

TEST_F(PanelTest, ReduceMotionSwitchesTheRowsAtOnce) {
    ProcessingDisclosureSection& s = makeSection();
    SettingsPanelView* p = settledSectionPanel(s, true);
    const int plain = naturalHeight(p);

    choosePanelEntry(p->loudnessPopUp(), L::custom);
    EXPECT_FALSE(p->isAnimating());
    EXPECT_EQ(p->customRowOpacity(), 1);
    EXPECT_FALSE(p->customRow()->isHidden());
    const int withRow = naturalHeight(p);
    // The section may take up the new height a turn later, so the old value is accepted in early
    // frames. What must not occur is a height between the two, which would mean that something
    // still moves.
    for (int height : motionTrack(followPanelMotion(s), &PanelMotionFrame::frameHeight))
        EXPECT_TRUE(height == plain || height == withRow) << height << " lies between " << plain << " and " << withRow;

    choosePanelEntry(p->loudnessUnitPopUp(), true);
    EXPECT_FALSE(p->isAnimating());
    EXPECT_EQ(p->loudnessUnitPopUp()->maximumWidth(), p->loudnessUnitPopUp()->sizeHint().width());

    choosePanelEntry(p->loudnessPopUp(), L::euBroadcast);
    EXPECT_FALSE(p->isAnimating());
    EXPECT_EQ(p->customRowOpacity(), 0);
    EXPECT_TRUE(p->customRow()->isHidden());
    // Even without motion the section measures through the event loop, so the height is waited for
    // and not read at once.
    ASSERT_TRUE(testing::spinUntil([&] { return s.measuredSettingsHeight() == plain; }, 5s));
}

TEST_F(PanelTest, ContentKeepsTheSectionFlagAcrossWindows) {
    launch();
    // The content view keeps its flag in the test environment's store, not in the suite of this
    // fixture. TearDown does not clear that one, so the key is removed before the test and again
    // at its end.
    auto store = TarvelloTestEnvironment::defaults();
    store->remove(ContentView::processingSectionExpandedKey);
    {
        ContentView content(*state, ActionBarView::Operations{});
        ProcessingDisclosureSection* s = content.processingSection();
        EXPECT_TRUE(s->isExpanded()) << "open by default";
        ASSERT_NE(s->panel(), nullptr);
        // The click has to write the flag at once. The block then destroys this view, so the
        // second one can learn of the closed section from the store alone.
        s->header()->click();
        EXPECT_EQ(store->storedObject(ContentView::processingSectionExpandedKey), DefaultsValue(false));
    }
    ContentView again(*state, ActionBarView::Operations{});
    EXPECT_FALSE(again.processingSection()->isExpanded());
    store->remove(ContentView::processingSectionExpandedKey);
}

// ---- Look

TEST_F(PanelTest, PanelAndOpenSectionMatchTheirReferences) {
    for (const char* language : {"en", "de"}) {
        setLanguageOverride(language);
        for (auto [appearance, suffix] : {std::pair{Appearance::light, "light"}, std::pair{Appearance::dark, "dark"}}) {
            const std::string name = std::string("-") + language + "-" + suffix;
            // Starts each language and appearance from new settings without a stored MP3 rate, so
            // the section picture shows the default rate whatever an earlier pass has saved.
            settings.reset();
            defaults->remove("processing.bitrate.mp3");
            launch();
            // The panel with unusable custom entries.
            settings->setAudioFormat(F::wav);
            settings->setBitDepth(D::b24);
            settings->setSampleRate(R::r48);
            settings->setLoudness(L::custom);
            settings->setCustomTruePeakText("+2");
            {
                SettingsPanelView view({settings, state.get(), inserts, {}});
                // A named font keeps text widths, and with them the picture, independent of the
                // system's default font.
                view.setFont(QFont(QStringLiteral("DejaVu Sans")));
                setAppearance(&view, appearance);
                view.show();
                QCoreApplication::processEvents();
                testing::expectMatchesReference(testing::renderForReference(view), "processing-panel" + name);
            }
            // The open section with a delivery choice, one insert active.
            settings->setAudioFormat(F::mp3);
            settings->setLoudness(L::euBroadcast);
            inserts->restoreWorkspace(statusTestChain(true, 1, 0), false);
            {
                ProcessingDisclosureSection view(*state, {});
                view.setFont(QFont(QStringLiteral("DejaVu Sans")));
                setAppearance(&view, appearance);
                // On the surface of the window it stands in.
                QPalette surface = view.palette();
                surface.setColor(QPalette::Window, DesignSystem::surface().resolved(appearance));
                view.setPalette(surface);
                // The palette set above is painted as a background only when the widget fills
                // itself.
                view.setAutoFillBackground(true);
                view.resize(780, 300);
                view.show();
                QCoreApplication::processEvents();
                // The second turn takes up events that came up during the first, so the picture is
                // not taken halfway through the layout.
                QCoreApplication::processEvents();
                testing::expectMatchesReference(testing::renderForReference(view, false), "processing-section" + name);
            }
            // The next pass renders the bare panel first and shares this store, so the active
            // insert is taken out again.
            inserts->restoreWorkspace(statusTestChain(false, 0, 0), false);
        }
    }
    // The loop ends in German; this puts the override back to English.
    setLanguageOverride("en");
}

// ---- From the panel to a delivery file

// Integrated loudness as ffmpeg's own meter reads it.
double integratedLoudness(const fs::path& file) {
    // Decodes the file through the meter into the null output, so nothing is written; the reading
    // is taken from the printed text.
    const auto run = testing::runTool({testing::ffmpegTool().string(), "-hide_banner", "-nostats", "-i", file.string(),
                                       "-af", "ebur128", "-f", "null", "-"},
                                      60s);
    std::smatch match;
    const std::regex summary(R"(I:\s+(-?[0-9.]+) LUFS)");
    std::string::const_iterator from = run.output.cbegin();
    // The meter prints running values before its closing summary, and both match the pattern, so
    // the last match is kept. With no match at all the result is not a number, and a comparison
    // with a tolerance then fails instead of passing by chance.
    double last = NAN;
    while (std::regex_search(from, run.output.cend(), match, summary)) {
        last = std::stod(match[1]);
        from = match.suffix().first;
    }
    return last;
}

// The jobs as a failure names them.
std::string panelJobStates(AppState& state) {
    // The state is printed as the number of its enumerator, followed by its reason, so a timeout
    // shows which job was stuck and not just that one was.
    std::string out = std::to_string(state.jobManager().jobs().size()) + " jobs:";
    for (const JobPtr& job : state.jobManager().jobs())
        out += " " + job->displayName() + " (" + std::to_string(int(job->state().kind)) + ") " + job->state().reason;
    return out;
}

TEST_F(PanelTest, StartWritesTheFormatRateAndLoudnessChosenInThePanel) {
    launch();
    // A flag left in the shared store by another test could start the section closed. Without it
    // the section is open, and the panel can be used right away.
    TarvelloTestEnvironment::defaults()->remove(ContentView::processingSectionExpandedKey);
    testing::TempDir dir;
    const fs::path wav = dir / "Mix 1.wav";
    // A tone per channel: a true stereo file, so the mono check stays silent.
    testing::FixtureRecipe mix;
    // 144000 frames, three seconds at 48 kHz.
    mix.frames = 48000 * 3;
    testing::makeMediaFixture(wav, mix);
    state->audioFiles.set({MediaInspector::inspect(wav, MediaKind::audio)});

    // The real operations, unlike the empty ones in the window test above, so that the click on
    // Start leads to actual jobs.
    ActionBarView::Operations operations = ActionBarView::Operations::from(StateOperations::standard());
    ContentView content(*state, std::move(operations));
    content.resize(824, 681);
    content.show();
    SettingsPanelView* p = content.processingSection()->panel();
    ASSERT_NE(p, nullptr);
    choosePanelEntry(p->audioFormatPopUp(), F::mp3);
    // Below the limit of 256, so no question about high MP3 rates comes between the pick and
    // Start.
    choosePanelEntry(p->bitratePopUp(), std::int64_t{192});
    choosePanelEntry(p->sampleRatePopUp(), R::r441);
    choosePanelEntry(p->loudnessPopUp(), L::euBroadcast);
    // A click on a disabled button does nothing in Qt, so the test waits until Start accepts one;
    // otherwise the failure would show up as a job that never came.
    ASSERT_TRUE(testing::spinUntil([&] { return content.actionBar()->startButton()->isEnabled(); }, 5s));
    content.actionBar()->startButton()->click();

    ASSERT_TRUE(testing::spinUntil(
        [&] {
            const auto& jobs = state->jobManager().jobs();
            // The list must not be empty: all_of is true for an empty range, and the wait would
            // end before the first job had been added.
            return !jobs.empty() && std::all_of(jobs.begin(), jobs.end(), [](const JobPtr& job) { return job->state().isTerminal(); });
        },
        120s)) << panelJobStates(*state);
    for (const JobPtr& job : state->jobManager().jobs())
        ASSERT_EQ(job->state().kind, JobState::Case::done) << job->state().reason;
    std::vector<fs::path> written;
    // The delivery is expected beside its source. Everything except the source is counted, so a
    // leftover temporary file fails the test just like a missing result.
    for (const auto& entry : fs::directory_iterator(dir.path()))
        if (entry.path() != wav) written.push_back(entry.path());
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].extension(), ".mp3");
    const auto probe = testing::probeMedia(written[0]);
    EXPECT_EQ(testing::streamField(probe, "audio", 0, "codec_name"), "mp3");
    EXPECT_EQ(testing::streamField(probe, "audio", 0, "sample_rate"), "44100");
    EXPECT_EQ(testing::streamField(probe, "audio", 0, "bit_rate"), "192000");
    // One unit of tolerance leaves room for what the lossy encoding and the resampling to 44.1 kHz
    // do to the level.
    EXPECT_NEAR(integratedLoudness(written[0]), -23.0, 1.0);

    // Clears the jobs and then gives their threads time to end, because the temporary folder and
    // the state are destroyed right after this. The result of the wait is not checked.
    state->jobManager().reset();
    testing::spinUntil([&] { return state->jobManager().mediaJobThreadCount() == 0; }, 30s);
}

}  // namespace
}  // namespace tarvello
