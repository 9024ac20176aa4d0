// Names and messages from outside data shown as written, never as markup.
#include <chrono>

#include <QtGui/QTextDocument>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMessageBox>

#include <gtest/gtest.h>

#include "Tarvello/App/MainView/MainViewAlerts.h"
#include "Tarvello/App/Primitives/PlainText.h"
#include "Tarvello/App/State/AppState.h"
#include "UI/MainViewAlertsFixture.h"

namespace tarvello {
namespace {

// What a tooltip label shows for `tip`, read the way Qt reads tooltips.
QString shownTip(const QString& tip) {
    if (!Qt::mightBeRichText(tip)) return tip;
    QTextDocument document;
    document.setHtml(tip);
    return document.toPlainText();
}

TEST(PlainText, ToolTipsShowNamesAsWritten) {
    const QString names[] = {
        QStringLiteral("/media/<b>bold<b> & <i>x.txt"),
        QStringLiteral("/media/<h1>BIG<h1>.txt"),
        QStringLiteral("/media/a &amp; b  two  spaces.wav"),
        QStringLiteral("/media/<i>two  spaces</i>.wav"),
        QStringLiteral("/media/plain take 1.wav"),
    };
    for (const QString& name : names) EXPECT_EQ(shownTip(plainToolTip(name)), name) << name.toStdString();
    // A plain name stays the plain text it was.
    EXPECT_EQ(plainToolTip(QStringLiteral("plain.wav")), QStringLiteral("plain.wav"));
}

class PlainTextAlerts : public testing::MainViewAlertsFixture {};

TEST_F(PlainTextAlerts, AnErrorNamingAFileShowsTheNameAsWritten) {
    const QString message = QStringLiteral("\"<b>bold<b> & <i>x.txt\" and \"<h1>BIG<h1>.txt\" cannot be read");
    state->errorTitle.set(QStringLiteral("<i>title</i>"));
    state->errorMessage.set(message);
    QMessageBox* box = waitForBox(MainViewAlerts::Kind::error);
    ASSERT_NE(box, nullptr);
    int shown = 0;
    for (QLabel* label : box->findChildren<QLabel*>()) {
        if (label->text() != message && label->text() != QStringLiteral("<i>title</i>")) continue;
        ++shown;
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
    }
    EXPECT_EQ(shown, 2);
    button(box, "action.ok")->click();
}

}  // namespace
}  // namespace tarvello
