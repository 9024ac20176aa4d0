// What a screen reader hears of an audio row: the loading text while the file
// loads, its facts once it has loaded. The cinema entries of the row's menu
// wait for those facts, and the desktop tests wait for the same words.
#include <gtest/gtest.h>

#include <filesystem>

#include <QtGui/QAccessible>
#include <QtWidgets/QListView>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/MainView/AudioListModel.h"
#include "Tarvello/App/MainView/AudioListView.h"
#include "Tarvello/App/State/AppState.h"
#include "UI/UiFixture.h"
#include "support/QtTestApplication.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;

TEST(CinemaRowReadiness, TheRowsDescriptionSaysLoadingUntilItsFactsArrive) {
    testing::uiApplication();
    setLanguageOverride("en");
    AppState state;
    AudioListView list(state);
    list.resize(500, 400);
    list.show();
    const fs::path url = "/media/Trailer.wav";
    const auto description = [&] {
        auto* view = list.findChild<QListView*>();
        QAccessibleInterface* table = view ? QAccessible::queryAccessibleInterface(view) : nullptr;
        QAccessibleInterface* cell = table ? table->child(list.model().indexOfAudio(url)) : nullptr;
        return cell ? cell->text(QAccessible::Description).toStdString() : std::string("no row");
    };

    state.audioFiles.set({AppState::loadingPlaceholder(url, MediaKind::audio)});
    EXPECT_EQ(description(), localized("file.loading"));

    state.audioFiles.set({MediaFile("id", url, MediaKind::audio, 4.0, 4.0, std::nullopt, std::nullopt,
                                    AudioInfo{48000, 2, 24, "pcm_s24le", std::nullopt, std::nullopt}, nullptr, false,
                                    std::nullopt, std::nullopt, std::nullopt)});
    const std::string loaded = description();
    EXPECT_NE(loaded.find(localized("audio.channels.stereo")), std::string::npos) << loaded;
    EXPECT_EQ(loaded.find(localized("file.loading")), std::string::npos) << loaded;
    testing::flushDeletes();
}

}  // namespace
}  // namespace tarvello
