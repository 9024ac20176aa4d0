#include <chrono>
#include <filesystem>
#include <memory>

#include <QtTest/QTest>
#include <QtWidgets/QDialogButtonBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>

#include <gtest/gtest.h>

#include "Platform/Files/FileOps.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/App/Design/HoldToResetButton.h"
#include "Tarvello/App/MainView/ActionBarView.h"
#include "Tarvello/App/MainView/MainViewAlerts.h"
#include "Tarvello/App/Model/ProcessingSettings.h"
#include "Tarvello/App/Presets/PresetStore.h"
#include "Tarvello/App/State/AppState.h"
#include "AlertBoxes.h"
#include "UiFixture.h"

namespace tarvello {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using F = AudioFormatOption;

QString text(const char* key) { return QString::fromStdString(localized(key)); }

class PresetAlertsTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::uiApplication();
        suite_ = "test.presetalerts." + makeUUIDString();
        defaults = Defaults::suite(suite_);
        settings = std::make_shared<ProcessingSettings>(defaults, AACEncoderCapabilities::sanitizedRanges({}, {}));
        presets = std::make_unique<PresetStore>(defaults);
        presets->load();
        state = std::make_unique<AppState>();
        state->settingsRef.set(settings);
        window = std::make_unique<QWidget>();
        window->resize(800, 600);
        window->show();
        alerts = new MainViewAlerts(*state, window.get(), presets.get());
    }
    void TearDown() override {
        window.reset();
        state.reset();
        presets.reset();
        testing::flushDeletes();
        settings.reset();
        Defaults::removeSuite(suite_);
    }

    QMessageBox* waitForBox(MainViewAlerts::Kind kind) { return testing::waitForAlertBox(*alerts, kind); }
    static QPushButton* button(QMessageBox* box, const char* key) { return testing::alertButton(box, key); }
    QMessageBox* askForName() {
        presets->setPendingName({});
        presets->setIsNamingNewPreset(true);
        return waitForBox(MainViewAlerts::Kind::presetName);
    }

    std::shared_ptr<Defaults> defaults;
    std::shared_ptr<ProcessingSettings> settings;
    std::unique_ptr<PresetStore> presets;
    std::unique_ptr<AppState> state;
    std::unique_ptr<QWidget> window;
    MainViewAlerts* alerts = nullptr;

private:
    std::string suite_;
};

TEST_F(PresetAlertsTest, SaveStoresTheTypedNameAndEveryWayOutEndsTheNaming) {
    QMessageBox* box = askForName();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->windowModality(), Qt::WindowModal);
    EXPECT_EQ(box->text(), text("preset.name.title"));
    QLineEdit* field = alerts->presetNameField();
    ASSERT_NE(field, nullptr);
    EXPECT_TRUE(field->isVisible());
    EXPECT_EQ(field->placeholderText(), text("preset.name.placeholder"));
    EXPECT_EQ(box->focusWidget(), field);
    // The field stands between the message and the buttons, as in any dialog.
    auto* buttonRow = box->findChild<QDialogButtonBox*>();
    ASSERT_NE(buttonRow, nullptr);
    box->adjustSize();
    const QRect fieldFrame(field->mapTo(box, QPoint()), field->size());
    EXPECT_LE(fieldFrame.bottom(), buttonRow->mapTo(box, QPoint()).y());
    for (QLabel* label : box->findChildren<QLabel*>()) {
        if (label->isVisible() && label->text() == text("preset.name.message")) {
            EXPECT_LE(label->mapTo(box, QPoint()).y() + label->height(), fieldFrame.top());
        }
    }
    settings->setAudioFormat(F::flac);
    QTest::keyClicks(field, QStringLiteral(" Kino Ü "));
    EXPECT_EQ(presets->pendingName(), " Kino Ü ");
    button(box, "action.save")->click();
    ASSERT_TRUE(testing::spinUntil([&] { return presets->presets().size() == 1; }, 5s));
    EXPECT_EQ(presets->presets()[0].name, "Kino Ü");
    EXPECT_EQ(presets->presets()[0].audioFormat, "flac");
    EXPECT_TRUE(presets->pendingName().empty());
    EXPECT_FALSE(presets->isNamingNewPreset());

    // Cancel empties the name and stores nothing.
    box = askForName();
    ASSERT_NE(box, nullptr);
    QTest::keyClicks(alerts->presetNameField(), QStringLiteral("Dropped"));
    button(box, "action.cancel")->click();
    EXPECT_TRUE(testing::spinUntil([&] { return !presets->isNamingNewPreset() && !alerts->shownBox(); }, 5s));
    EXPECT_TRUE(presets->pendingName().empty());
    EXPECT_EQ(presets->presets().size(), 1u);

    // Closed without a button: the naming ends and the name is left as it is.
    box = askForName();
    ASSERT_NE(box, nullptr);
    presets->setPendingName("Later");
    EXPECT_EQ(alerts->presetNameField()->text(), QStringLiteral("Later")) << "the field follows the name";
    box->reject();
    EXPECT_TRUE(testing::spinUntil([&] { return !presets->isNamingNewPreset() && !alerts->shownBox(); }, 5s));
    EXPECT_EQ(presets->pendingName(), "Later");
    EXPECT_EQ(presets->presets().size(), 1u);

    // Only spaces: the next numbered name.
    box = askForName();
    ASSERT_NE(box, nullptr);
    QTest::keyClicks(alerts->presetNameField(), QStringLiteral("   "));
    button(box, "action.save")->click();
    ASSERT_TRUE(testing::spinUntil([&] { return presets->presets().size() == 2; }, 5s));
    EXPECT_EQ(presets->presets()[1].name, localizedFormat("preset.numberedName", {std::int64_t{1}}));
}

TEST_F(PresetAlertsTest, AACAnswerKeepsTheFormatAndStoresTheStandardEvenWhenTheStartIsGone) {
    const std::vector<fs::path> files{"/nowhere/mix.wav"};
    state->startreservierungen.set({files.begin(), files.end()});
    state->pcmMovContext.set(PCMMovContext{files, {}, {}});
    state->pendingPCMMovHint.set(true);
    QMessageBox* box = waitForBox(MainViewAlerts::Kind::pcmMov);
    ASSERT_NE(box, nullptr);
    QPushButton* aac = button(box, "action.setAACStandard");
    ASSERT_NE(aac, nullptr);
    ASSERT_TRUE(aac->isEnabled());
    aac->click();
    // The workspace is reset while the standard is being captured.
    state->resetSessionState();
    EXPECT_EQ(settings->audioFormat(), F::keepOriginalAACMP4);
    ASSERT_TRUE(testing::spinUntil([&] { return presets->customStandard().has_value(); }, 5s));
    EXPECT_EQ(presets->customStandard()->audioFormat, "keepOriginalAACMP4");
    EXPECT_TRUE(defaults->storedObject(PresetStore::customStandardKey));
    EXPECT_EQ(settings->audioFormat(), F::keepOriginalAACMP4);
    EXPECT_FALSE(state->pendingPCMMovHint());
    EXPECT_TRUE(state->jobManager().jobs().empty()) << "the start of the old session is not submitted";
}

TEST_F(PresetAlertsTest, AMultichannelMixForThePictureIsNamedBeforeItsStartGoesOn) {
    const auto entry = [](const fs::path& url, MediaKind kind, std::optional<AudioInfo> audio) {
        return MediaFile(makeUUIDString(), url, kind, 10.0, std::nullopt, std::nullopt, std::nullopt, std::move(audio),
                         nullptr, false, std::nullopt, std::nullopt, std::nullopt);
    };
    const fs::path mix = "/nowhere/Mix 5.1.wav";
    state->referenceVideo.set(entry("/nowhere/picture.mov", MediaKind::video, std::nullopt));
    state->audioFiles.set({entry(mix, MediaKind::audio, AudioInfo{48000, 6, 24, "pcm_s24le", std::nullopt, std::nullopt})});
    state->startreservierungen.set({mix});
    state->multichannelFoldContext.set(PCMMovContext{{mix}, {}, {}});
    QMessageBox* box = waitForBox(MainViewAlerts::Kind::multichannelFold);
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->informativeText().contains(QStringLiteral("Mix 5.1.wav"))) << box->informativeText().toStdString();
    QPushButton* cancel = button(box, "action.cancel");
    ASSERT_NE(cancel, nullptr);
    cancel->click();
    ASSERT_TRUE(testing::spinUntil([&] { return !state->multichannelFoldContext(); }, 5s));
    EXPECT_TRUE(state->startreservierungen().empty());
    EXPECT_TRUE(state->jobManager().jobs().empty());
}

TEST_F(PresetAlertsTest, ResetReturnsToTheCustomStandardAndFactoryValuesNoLongerCount) {
    settings->setAudioFormat(F::mp3);
    presets->setCurrentAsStandard(settings);
    ASSERT_TRUE(testing::spinUntil([&] { return presets->customStandard().has_value(); }, 5s));
    settings->applyFactoryStandard();
    EXPECT_TRUE(settings->isFactoryStandard());
    EXPECT_FALSE(settingsMatchStandard(*settings, *presets));

    ActionBarView::Operations operations;
    operations.reset = [&](AppState& s) {
        applyStandard(*settings, *presets);
        s.resetWorkspace();
    };
    operations.settingsMatchStandard = [&] { return settingsMatchStandard(*settings, *presets); };
    auto bar = std::make_unique<ActionBarView>(*state, operations);
    bar->followStandard(*settings, *presets);
    ASSERT_TRUE(bar->resetButton()->isEnabled()) << "factory values are not the user's standard";
    bar->resetButton()->accessibilityPress();
    EXPECT_EQ(settings->audioFormat(), F::mp3);
    EXPECT_TRUE(settingsMatchStandard(*settings, *presets));
    EXPECT_TRUE(testing::spinUntil([&] { return !bar->resetButton()->isEnabled(); }, 5s));

    // Moving away from the standard enables it again without any other change.
    settings->setAudioFormat(F::wav);
    EXPECT_TRUE(testing::spinUntil([&] { return bar->resetButton()->isEnabled(); }, 5s));
    presets->clearCustomStandard();
    settings->applyFactoryStandard();
    EXPECT_TRUE(testing::spinUntil([&] { return !bar->resetButton()->isEnabled(); }, 5s));
    bar.reset();
    testing::flushDeletes();
}

}  // namespace
}  // namespace tarvello
