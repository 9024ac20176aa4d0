#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <QtCore/QMimeData>
#include <QtCore/QUrl>
#include <QtGui/QDropEvent>
#include <QtGui/QFileSystemModel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QListView>
#include <QtWidgets/QWidget>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include "AppStateTestFixture.h"
#include "Tarvello/App/Intake/AddFilesPanel.h"
#include "Tarvello/App/Intake/DroppedURLList.h"
#include "Tarvello/App/Intake/FileDropTarget.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

using namespace std::chrono_literals;
using testing::spinUntil;
namespace fs = std::filesystem;
using Paths = std::vector<fs::path>;

TEST(DroppedURLList, KeepsOnlyLocalFilesInListOrder) {
    struct Case {
        const char* name;
        std::string text;
        Paths files;
    };
    const std::vector<Case> cases{
        {"CR LF, a comment and a web address",
         "# dragged from a browser\r\nfile:///media/A%20take.mov\r\nhttp://example.com/x.wav\r\nfile:///media/b.wav\r\n",
         {"/media/A take.mov", "/media/b.wav"}},
        {"a lone LF and no line end at the close", "file:///a.wav\nfile:///b.wav", {"/a.wav", "/b.wav"}},
        {"escapes decode to the name's bytes", "file:///m/Mix%20%C3%9C%20%23%201%20100%25.wav\r\n",
         {"/m/Mix Ü # 1 100%.wav"}},
        {"localhost, and the scheme in capitals", "file://localhost/a.wav\r\nFILE:///c.wav\r\n", {"/a.wav", "/c.wav"}},
        {"a folder's closing slash", "file:///media/Sub%20%C3%9C/\r\n", {"/media/Sub Ü"}},
        {"another host is not this machine", "file://server/share/a.wav\r\n", {}},
        {"a query or fragment is no plain file", "file:///a.wav#frag\r\nfile:///b.wav?x=1\r\n", {}},
        {"broken or NUL escapes drop the line", "file:///a%2.wav\r\nfile:///a%zz.wav\r\nfile:///a%00.wav\r\nfile:///ok%2",
         {}},
        {"relative, bare and empty lines", "a.wav\r\n/tmp/b.wav\r\n\r\n   \r\nfile:relative.wav\r\nfile:/short.wav\r\n", {}},
        {"blanks around a line", "  file:///a.wav \t\r\n", {"/a.wav"}},
        {"nothing", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(localFilesFromURIList(c.text), c.files);
    }
}

// A folder with media, a nested folder and names that need escaping.
class DropEntryTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::qtTestApplication();
        for (const char* name : {"Take 1.WAV", "b #2.wav", "c 100%.MoV", "notes.txt", "Sub Ü/inner Ü.wav"})
            testing::writeText(dir / name, "x");
    }
    testing::TempDir dir;
};

// Sends a drop of `data` to `widget` and answers whether it was taken.
bool drop(QWidget& widget, const QMimeData& data) {
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&widget, &enter);
    if (!enter.isAccepted()) return false;
    QDropEvent event(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&widget, &event);
    return event.isAccepted();
}

TEST_F(DropEntryTest, ADropHandsOnExactlyItsLocalFiles) {
    const Paths dropped{dir / "Take 1.WAV", dir / "b #2.wav", dir / "c 100%.MoV", dir / "Sub Ü"};
    auto widget = std::make_unique<QWidget>();
    std::vector<Paths> received;
    new FileDropTarget(widget.get(), [&](Paths files) { received.push_back(std::move(files)); });
    widget->show();

    QList<QUrl> urls;
    for (const auto& path : dropped) urls << QUrl::fromLocalFile(QString::fromStdString(path.string()));
    QMimeData fromQt;
    fromQt.setUrls(urls);

    // A foreign list: CR LF, a comment and a web address among the files.
    std::string text = "# from elsewhere\r\nhttps://example.com/a.wav\r\n";
    for (const auto& url : urls) text += url.toEncoded().toStdString() + "\r\n";
    QMimeData foreign;
    foreign.setData("text/uri-list", QByteArray::fromStdString(text));
    // Qt reads the comment as a URL of its own.
    ASSERT_GT(foreign.urls().size(), urls.size());

    QMimeData webOnly;
    webOnly.setData("text/uri-list", "https://example.com/a.wav\r\n");
    QMimeData plainText;
    plainText.setText(QString::fromStdString(dropped.front().string()));

    EXPECT_TRUE(drop(*widget, fromQt));
    EXPECT_TRUE(drop(*widget, foreign));
    EXPECT_FALSE(drop(*widget, webOnly));
    EXPECT_FALSE(drop(*widget, plainText));
    EXPECT_EQ(received, (std::vector<Paths>{dropped, dropped}));
}

// The panel's list of rows once its folder is read.
QFileSystemModel* shownFolder(AddFilesPanel& panel, const fs::path& folder) {
    auto* model = panel.findChild<QFileSystemModel*>();
    if (!model) return nullptr;
    const QModelIndex root = model->index(QString::fromStdString(folder.string()));
    if (!spinUntil([&] { return model->rowCount(root) > 0 && !model->canFetchMore(root); }, 10s)) return nullptr;
    return model;
}

TEST_F(DropEntryTest, TheAddFilesPanelOffersMediaWhateverTheCase) {
    AddFilesPanel panel;
    panel.setDirectory(QString::fromStdString(dir.path().string()));
    panel.open();
    auto* model = shownFolder(panel, dir.path());
    ASSERT_TRUE(model);
    // The model decides: a file it hides or greys out is not offered.
    auto listed = [&](const char* name) {
        const QModelIndex root = model->index(QString::fromStdString(dir.path().string()));
        for (int row = 0; row < model->rowCount(root); ++row) {
            const QModelIndex index = model->index(row, 0, root);
            if (model->fileName(index) == QString::fromUtf8(name)) return bool(model->flags(index) & Qt::ItemIsEnabled);
        }
        return false;
    };
    EXPECT_TRUE(listed("Take 1.WAV"));
    EXPECT_TRUE(listed("b #2.wav"));
    EXPECT_TRUE(listed("c 100%.MoV"));
    EXPECT_TRUE(listed("Sub Ü"));
    EXPECT_FALSE(listed("notes.txt"));
    panel.reject();
    EXPECT_TRUE(panel.chosen().empty());
}

TEST_F(DropEntryTest, OpenTakesTheSelectedRowsFoldersIncluded) {
    AddFilesPanel panel;
    panel.setDirectory(QString::fromStdString(dir.path().string()));
    panel.open();
    auto* model = shownFolder(panel, dir.path());
    ASSERT_TRUE(model);
    auto* list = panel.findChild<QListView*>("listView");
    ASSERT_TRUE(list);
    for (const char* name : {"Sub Ü", "b #2.wav"}) {
        const QModelIndex index = model->index(QString::fromStdString((dir / name).string()));
        list->selectionModel()->select(index, QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
    QSignalSpy accepted(&panel, &QDialog::accepted);
    panel.accept();
    EXPECT_EQ(accepted.count(), 1);
    Paths chosen = panel.chosen();
    std::sort(chosen.begin(), chosen.end());
    EXPECT_EQ(chosen, (Paths{dir / "Sub Ü", dir / "b #2.wav"}));
    EXPECT_FALSE(panel.isVisible());
}

// Typing a folder's name or path and pressing Return goes into it; nothing is added.
TEST_F(DropEntryTest, AFolderTypedIntoTheNameFieldIsEnteredNotAdded) {
    const fs::path inner = dir / "Sub Ü";
    struct Case {
        QString typed;
        Paths chosen;  // empty: the panel went into `inner` and stays open
    };
    const Case cases[] = {
        {QStringLiteral("Sub Ü"), {}},
        {QString::fromStdString(inner.string()), {}},
        {QStringLiteral("b #2.wav"), {dir / "b #2.wav"}},  // a typed file is still taken
    };
    for (const Case& c : cases) {
        AddFilesPanel panel;
        panel.setDirectory(QString::fromStdString(dir.path().string()));
        panel.open();
        ASSERT_TRUE(shownFolder(panel, dir.path()));
        auto* edit = panel.findChild<QLineEdit*>("fileNameEdit");
        ASSERT_TRUE(edit);
        edit->setFocus();
        QTest::keyClicks(edit, c.typed);
        QSignalSpy accepted(&panel, &QDialog::accepted);
        QTest::keyClick(edit, Qt::Key_Return);
        const std::string label = c.typed.toStdString();
        EXPECT_EQ(panel.chosen(), c.chosen) << label;
        EXPECT_EQ(accepted.count(), c.chosen.empty() ? 0 : 1) << label;
        EXPECT_EQ(panel.isVisible(), c.chosen.empty()) << label;
        if (c.chosen.empty()) {
            EXPECT_EQ(fs::path(panel.directory().absolutePath().toStdString()), inner) << label;
            EXPECT_TRUE(edit->text().isEmpty()) << label;
        }
        panel.reject();
    }
}

}  // namespace
}  // namespace tarvello
