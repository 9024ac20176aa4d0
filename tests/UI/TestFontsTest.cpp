// Every test draws and measures text with the same few faces, whatever fonts
// the machine has: a desktop's further fonts changed reference pictures, text
// widths and what tesseract reads back.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <QtGui/QFontDatabase>
#include <QtGui/QFontInfo>
#include <QtWidgets/QApplication>

#include "UI/DesktopSession.h"
#include "UI/UiFixture.h"

namespace tarvello {
namespace {

using namespace testing::desktop;

struct Request {
    const char* family;
    const char* face;
};
// Generic families, the names documents and styles ask for, and faces other
// packages install.
constexpr Request requests[] = {
    {"sans-serif", "DejaVu Sans"}, {"Sans Serif", "DejaVu Sans"},     {"Helvetica", "DejaVu Sans"},
    {"Arial", "DejaVu Sans"},      {"Nimbus Sans", "DejaVu Sans"},    {"monospace", "DejaVu Sans Mono"},
    {"Courier", "DejaVu Sans Mono"}, {"Noto Sans Mono", "DejaVu Sans"}, {"serif", "DejaVu Serif"},
};
const std::vector<std::string> dejaVuCore{"DejaVu Sans", "DejaVu Sans Mono", "DejaVu Serif"};

TEST(TestFonts, ATestDrawsWithTheDejaVuFacesAloneWhateverItAsksFor) {
    testing::uiApplication();
    // Qt lists its generic names beside the faces; each is one of them.
    for (const QString& family : QFontDatabase::families()) {
        const std::string face = QFontInfo(QFont(family)).family().toStdString();
        EXPECT_NE(std::find(dejaVuCore.begin(), dejaVuCore.end(), face), dejaVuCore.end()) << family.toStdString();
    }
    for (const Request& request : requests)
        EXPECT_EQ(QFontInfo(QFont(QString::fromLatin1(request.family))).family().toStdString(), request.face)
            << request.family;
    EXPECT_EQ(QFontInfo(QFontDatabase::systemFont(QFontDatabase::FixedFont)).family().toStdString(), "DejaVu Sans Mono");
    EXPECT_EQ(QFontInfo(QFontDatabase::systemFont(QFontDatabase::GeneralFont)).family().toStdString(), "DejaVu Sans");
    EXPECT_EQ(QFontInfo(QApplication::font()).family().toStdString(), "DejaVu Sans");
}

// The window manager and the program a desktop test starts in a home of its own.
TEST(TestFonts, AProgramStartedInAPrivateHomeFindsTheSameFaces) {
    testing::ShortTempFolder home("tarvello-fonts");
    const QProcessEnvironment environment = privateHomeEnvironment(home.path, QStringLiteral("99"));
    const auto listed = tool("fc-list", {"--format", "%{family[0]}\\n"}, environment);
    ASSERT_TRUE(listed) << "fc-list did not answer";
    QStringList families = listed->split('\n', Qt::SkipEmptyParts);
    families.removeDuplicates();
    families.sort();
    std::vector<std::string> found;
    for (const QString& family : families) found.push_back(family.toStdString());
    EXPECT_EQ(found, dejaVuCore);
    for (const Request& request : requests) {
        const auto matched = tool("fc-match", {"--format", "%{family[0]}", QString::fromLatin1(request.family)}, environment);
        ASSERT_TRUE(matched) << request.family;
        EXPECT_EQ(matched->toStdString(), request.face) << request.family;
    }
}

}  // namespace
}  // namespace tarvello
