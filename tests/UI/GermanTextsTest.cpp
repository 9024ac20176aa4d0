// The program in German: its own texts and the ones Qt draws for it.
#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QTranslator>
#include <QtGui/QKeySequence>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/Entry/QtTranslations.h"
#include "UI/UiFixture.h"

namespace tarvello {
namespace {

// Compares the native text of key sequences with Qt's German catalogue loaded and after its
// removal, then checks in both languages that one localized phrase equals another plus a full
// stop. The first test gets null for "en" and for an unknown code, and a translator for "de" that
// it must remove and delete itself, or German key names would outlast it.
TEST(GermanTexts, MenuShortcutsReadInGermanOnceQtsCatalogueIsLoaded) {
    testing::uiApplication();
    EXPECT_EQ(installQtTranslations(*QCoreApplication::instance(), "en"), nullptr);
    EXPECT_EQ(installQtTranslations(*QCoreApplication::instance(), "xx"), nullptr);  // no such catalogue

    QTranslator* translator = installQtTranslations(*QCoreApplication::instance(), "de");
    ASSERT_NE(translator, nullptr) << "Qt's German catalogue (qt6-translations-l10n) is missing";
    const auto native = [](QKeySequence sequence) { return sequence.toString(QKeySequence::NativeText).toStdString(); };
    EXPECT_EQ(native(QKeySequence(Qt::CTRL | Qt::Key_B)), "Strg+B");
    EXPECT_EQ(native(QKeySequence(Qt::Key_Delete)), "Entf");
    EXPECT_EQ(native(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_I)), "Strg+Umschalt+I");
    QCoreApplication::removeTranslator(translator);
    delete translator;
    // The text is looked up at each call, so a sequence built the same way reads in English again.
    EXPECT_EQ(native(QKeySequence(Qt::CTRL | Qt::Key_B)), "Ctrl+B");
}

TEST(GermanTexts, TheQuickDropPanelIntroducesItselfByItsWindowsName) {
    for (const char* language : {"en", "de"}) {
        EXPECT_EQ(localized("miniQuickDrop.a11y", language), localized("miniQuickDrop.windowTitle", language) + ".")
            << language;
    }
}

}  // namespace
}  // namespace tarvello
