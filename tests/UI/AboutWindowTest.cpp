#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <utility>

#include <QtGui/QEnterEvent>
#include <QtGui/QImage>
#include <QtGui/QKeyEvent>
#include <QtGui/QScreen>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLayout>
#include <QtWidgets/QStyle>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/About/AboutView.h"
#include "Tarvello/App/Design/Appearance.h"
#include "Tarvello/App/Design/DesignTokenSheet.h"
#include "Tarvello/App/Design/HoldToResetButton.h"
#include "Tarvello/App/Design/Wortmarke.h"
#include "Tarvello/App/Windows/FullScreenKeyPath.h"
#include "UI/ReferenceImages.h"
#include "UI/UiFixture.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;

AppBuildInfo fixedBuild() {
    AppBuildInfo info = AppBuildInfo::make("1.4.2", "1187", "");
    info.buildDate = QDateTime(QDate(2026, 3, 14), QTime(12, 0), Qt::LocalTime);
    return info;
}

using testing::expectMatchesReference;

QImage render(QWidget& widget) { return testing::renderForReference(widget); }

struct AboutWindow : ::testing::Test {
    void SetUp() override {
        testing::uiApplication();
        setLanguageOverride("en");
    }
    void TearDown() override {
        setLanguageOverride("en");
        testing::flushDeletes();
    }
};

TEST_F(AboutWindow, MatchesItsReferencesInBothAppearances) {
    for (auto [appearance, name] : {std::pair{Appearance::light, "about-light"}, std::pair{Appearance::dark, "about-dark"}}) {
        AboutView view(fixedBuild());
        setAppearance(&view, appearance);
        const QImage image = render(view);
        EXPECT_EQ(image.width(), 500);
        expectMatchesReference(image, name);
    }
}

TEST_F(AboutWindow, DesignTokenSheetMatchesItsReferences) {
    for (auto [appearance, name] : {std::pair{Appearance::light, "tokens-light"}, std::pair{Appearance::dark, "tokens-dark"}}) {
        DesignTokenSheet sheet;
        setAppearance(&sheet, appearance);
        expectMatchesReference(render(sheet), name);
    }
}

TEST_F(AboutWindow, VersionAndBuildLines) {
    const AppBuildInfo bare = AppBuildInfo::make("", "", "/nonexistent/tarvello");
    AboutView plain(bare);
    EXPECT_EQ(plain.versionLine(), QStringLiteral("Version \u2014 (\u2014)"));
    EXPECT_EQ(bare.buildDate, AppBuildInfo::distantPast());
    EXPECT_EQ(AppBuildInfo::make("2.0", "", "").build, "\u2014");

    AboutView view(fixedBuild());
    EXPECT_EQ(view.versionLine(), QStringLiteral("Version 1.4.2 (1187)"));
    const QString built = view.builtLine();
    EXPECT_TRUE(built.startsWith(QStringLiteral("Built on "))) << built.toStdString();
    EXPECT_TRUE(built.contains(QStringLiteral("2026"))) << built.toStdString();
    EXPECT_FALSE(built.contains(QStringLiteral("Saturday")));
    EXPECT_TRUE(built.endsWith(QStringLiteral("\u00A0\u00B7\u00A0\u00A9 Morvane"))) << built.toStdString();

    setLanguageOverride("de");
    AboutView german(fixedBuild());
    EXPECT_TRUE(german.builtLine().startsWith(QStringLiteral("Erstellt am 14. März 2026"))) << german.builtLine().toStdString();
    // The word mark is the same in every language.
    EXPECT_EQ(Wortmarke(20).text(), QStringLiteral("Tarvello"));

    // The executable's own modification time is the build date.
    const AppBuildInfo& current = AppBuildInfo::current();
    EXPECT_NE(current.buildDate, AppBuildInfo::distantPast());
    EXPECT_NE(current.version, "\u2014");
}

TEST_F(AboutWindow, WordMarkTrackingAndFallback) {
    for (bool brand : {true, false}) {
        const QFont face = Wortmarke::font(20, brand);
        EXPECT_DOUBLE_EQ(Wortmarke::tracking(20), -0.1);
        EXPECT_NEAR(face.letterSpacing(), -0.1, 1.0 / 64);  // the font keeps 1/64 steps
        EXPECT_EQ(face.letterSpacingType(), QFont::AbsoluteSpacing);
        EXPECT_EQ(face.pixelSize(), 20);
    }
    EXPECT_EQ(Wortmarke::font(20, false).weight(), QFont::Black);
    EXPECT_TRUE(Wortmarke::brandFontAvailable());
}

// The About window is of one size: the full-screen key leaves it alone and the
// key goes on; its height is the one its texts need. It opens centred.
TEST_F(AboutWindow, KeepsItsFixedSizeUnderTheFullScreenKey) {
    AboutView view(fixedBuild());
    view.show();
    ASSERT_TRUE(testing::spinUntil([&] { return view.isVisible(); }, std::chrono::seconds(5)));
    const QSize before = view.size();
    // It opened centred on its screen.
    const QRectF area(view.screen()->availableGeometry());
    EXPECT_NEAR(QRectF(view.frameGeometry()).center().x(), area.center().x(), 2);
    EXPECT_NEAR(QRectF(view.frameGeometry()).center().y(), area.center().y(), 16);
    EXPECT_EQ(view.minimumSize(), view.maximumSize());
    EXPECT_EQ(before.height(), view.layout()->totalHeightForWidth(500));
    for (const auto& [key, modifiers] : {std::pair{Qt::Key_F11, Qt::KeyboardModifiers()},
                                         std::pair{Qt::Key_F, Qt::ControlModifier | Qt::ShiftModifier}}) {
        QKeyEvent press(QEvent::KeyPress, key, modifiers);
        EXPECT_FALSE(VollbildTastenweg::handleKeyDown(press, &view));
        testing::spinUntil([] { return false; }, std::chrono::milliseconds(50));
        EXPECT_FALSE(view.isFullScreen());
        EXPECT_EQ(view.size(), before);
    }
}

TEST_F(AboutWindow, LinksAndDonation) {
    std::vector<QUrl> opened;
    AboutView view(fixedBuild());
    setAppearance(&view, Appearance::light);
    view.openURL = [&](const QUrl& url) { opened.push_back(url); };
    view.show();

    AboutLink* mail = view.mailLink();
    const QColor rest = mail->palette().color(QPalette::WindowText);
    QEnterEvent enter(QPointF(2, 2), QPointF(2, 2), QPointF(2, 2));
    QCoreApplication::sendEvent(mail, &enter);
    EXPECT_TRUE(mail->font().underline());
    EXPECT_EQ(mail->palette().color(QPalette::WindowText), Palette::accent().light);
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(mail, &leave);
    EXPECT_FALSE(mail->font().underline());
    EXPECT_EQ(mail->palette().color(QPalette::WindowText), rest);

    QTest::mouseClick(mail, Qt::LeftButton, {}, QPoint(2, 2));
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].scheme(), QStringLiteral("mailto"));
    EXPECT_EQ(opened[0].path(), AboutView::supportEmail());

    view.openNotices();
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_TRUE(opened[1].isLocalFile());
    EXPECT_TRUE(opened[1].toLocalFile().endsWith(QStringLiteral("ThirdPartyNotices.txt")));
    opened.clear();

    HoldToResetButton* donate = view.donateButton();
    QTest::mousePress(donate, Qt::LeftButton, {}, QPoint(5, 5));
    QTest::mouseRelease(donate, Qt::LeftButton, {}, QPoint(5, 5), 40);
    testing::spinUntil([] { return false; }, std::chrono::milliseconds(450));
    EXPECT_TRUE(opened.empty());
    QTest::mousePress(donate, Qt::LeftButton, {}, QPoint(5, 5));
    ASSERT_TRUE(testing::spinUntil([&] { return !opened.empty(); }, std::chrono::seconds(5)));
    QTest::mouseRelease(donate, Qt::LeftButton, {}, QPoint(5, 5));
    testing::spinUntil([] { return false; }, std::chrono::milliseconds(50));
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].scheme(), QStringLiteral("https"));
    EXPECT_EQ(view.width(), 500);
}

}  // namespace
}  // namespace tarvello
