// The main window (empty, and with a picture and its mix), the About window
// and the length dialog at 100 % and 200 %, light and dark, in English and
// German, each against its reference picture. The pictures are kept at half
// the window's size in points: small, and still showing what went wrong.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <QtCore/QDateTime>
#include <QtGui/QImage>
#include <QtWidgets/QApplication>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/About/AboutView.h"
#include "Tarvello/App/Design/Appearance.h"
#include "Tarvello/App/Design/ApplicationAppearance.h"
#include "Tarvello/App/Dialogs/LengthDialog.h"
#include "Tarvello/App/MainView/ActionBarView.h"
#include "Tarvello/App/MainView/ContentView.h"
#include "Tarvello/Foundation/Workspace/TestIsolation.h"
#include "UI/MainWindowFixture.h"
#include "UI/ReferenceImages.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Look {
    Appearance appearance;
    const char* shade;
    const char* language;
    int scale;
    std::string suffix() const {
        return std::string("-") + shade + "-" + language + "-" + std::to_string(scale * 100);
    }
};

std::vector<Look> looks() {
    std::vector<Look> all;
    for (const char* language : {"en", "de"})
        for (int scale : {1, 2})
            for (auto [appearance, shade] : {std::pair{Appearance::light, "light"}, std::pair{Appearance::dark, "dark"}})
                all.push_back({appearance, shade, language, scale});
    return all;
}

// Drawn at the look's pixel ratio with the reference face and style, then
// halved in points.
QImage renderLook(QWidget& widget, const Look& look) {
    testing::useReferenceStyle();
    widget.setFont(QFont(QStringLiteral("DejaVu Sans")));
    widget.ensurePolished();
    QCoreApplication::processEvents();
    // A change of size inside goes up one level of layouts per round of events:
    // the picture shows them settled.
    for (int level = 0; level < 8; ++level) QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QImage image(widget.size() * look.scale, QImage::Format_ARGB32);
    image.setDevicePixelRatio(look.scale);
    image.fill(Qt::transparent);
    widget.render(&image);
    image.setDevicePixelRatio(1);
    return image.scaled(widget.size() / 2, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

MediaFile mixRow() {
    return MediaFile("mix", "/media/Spot 30 Mix.wav", MediaKind::audio, 30.0, 30.0, std::nullopt, std::nullopt,
                     AudioInfo{48000, 2, 24, "pcm_s24le", std::nullopt, std::nullopt}, nullptr, false, std::nullopt,
                     std::nullopt, std::nullopt);
}

MediaFile pictureRow() {
    return MediaFile("picture", "/media/Spot 30.mov", MediaKind::video, 30.0, 30.0, std::nullopt,
                     VideoInfo{1920, 1080, 25, "prores", std::nullopt}, std::nullopt, nullptr, false, std::nullopt,
                     std::nullopt, std::nullopt);
}

class AppearanceMatrix : public testing::MainWindowFixture {
protected:
    void SetUp() override {
        MainWindowFixture::SetUp();
        savedPalette_ = QApplication::palette();
        TarvelloTestEnvironment::defaults()->set("display.timeMode", "clock");
    }
    void TearDown() override {
        TarvelloTestEnvironment::defaults()->remove("display.timeMode");
        ApplicationAppearance::apply(Appearance::light);
        QApplication::setPalette(savedPalette_);
        setLanguageOverride("");
        MainWindowFixture::TearDown();
    }
    void wear(const Look& look) {
        setLanguageOverride(look.language);
        ApplicationAppearance::apply(look.appearance);
    }
    QPalette savedPalette_;
};

TEST_F(AppearanceMatrix, MainWindowEmptyAndWithAPictureAndItsMix) {
    for (const Look& look : looks()) {
        SCOPED_TRACE(look.suffix());
        wear(look);
        auto* content = new ContentView(*state_, ActionBarView::Operations{});
        PrimaryWindow* window = open(nullptr, content);
        setAppearance(window, look.appearance);
        state_->referenceVideo.set(std::nullopt);
        state_->audioFiles.set({});
        testing::expectMatchesReference(renderLook(*window, look), "matrix-main-empty" + look.suffix());
        state_->referenceVideo.set(pictureRow());
        state_->audioFiles.set({mixRow()});
        testing::expectMatchesReference(renderLook(*window, look), "matrix-main-mix" + look.suffix());
        delete window_.data();
        testing::flushDeletes();
    }
}

TEST_F(AppearanceMatrix, AboutWindowAndLengthDialog) {
    AppBuildInfo build = AppBuildInfo::make("1.4.2", "1187", "");
    build.buildDate = QDateTime(QDate(2026, 3, 14), QTime(12, 0), Qt::LocalTime);
    for (const Look& look : looks()) {
        SCOPED_TRACE(look.suffix());
        wear(look);
        AboutView about(build);
        setAppearance(&about, look.appearance);
        about.adjustSize();
        testing::expectMatchesReference(renderLook(about, look), "matrix-about" + look.suffix());

        LengthDialogItem item;
        item.id = "ITEM";
        item.audioURL = "/media/Spot 30 Mix.wav";
        item.audioDuration = 30.8;
        item.videoDuration = 30.0;
        item.videoName = "Spot 30.mov";
        item.kind = LengthMismatchKind::longer;
        item.videoFrameRate = 25;
        QWidget host;
        setAppearance(&host, look.appearance);
        LengthDialog dialog(*state_, item, {}, &host);
        testing::expectMatchesReference(renderLook(dialog, look), "matrix-length" + look.suffix());
    }
}

}  // namespace
}  // namespace tarvello
