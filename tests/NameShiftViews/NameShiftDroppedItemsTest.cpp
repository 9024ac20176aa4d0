/*
 * Checks which drag payloads turn into file paths. A row payload counts only when the drag began
 * in this process, while local file URLs count from anywhere. Each test asks once with the origin
 * given as a flag and once through a drop event, where a missing source object means a foreign
 * program.
 */
#include <gtest/gtest.h>

#include <QDropEvent>
#include <QMimeData>
#include <QUrl>

#include "Tarvello/App/MainView/MatchDragMimeData.h"
#include "Tarvello/App/NameShift/NameShiftDroppedItems.h"
#include "UI/UiFixture.h"

namespace tarvello {
namespace {

using Paths = std::vector<std::filesystem::path>;

TEST(NameShiftDroppedItems, RowPayloadsCountOnlyFromThisProcess) {
    testing::uiApplication();
    const auto data = matchDragMimeData({MatchDragPayload::Kind::video, "/media/Take 1.mov"});
    EXPECT_EQ(NameShiftDroppedItems::paths(*data, true), (Paths{"/media/Take 1.mov"}));
    EXPECT_TRUE(NameShiftDroppedItems::paths(*data, false).empty());

    // A drop from another program has no source object.
    QDropEvent foreign(QPointF(1, 1), Qt::CopyAction, data.get(), Qt::LeftButton, Qt::NoModifier);
    EXPECT_TRUE(NameShiftDroppedItems::paths(foreign).empty());

    // The text form needs a known kind and a file URL after the bar; a bare path or an empty
    // remainder gives nothing.
    EXPECT_EQ(NameShiftDroppedItems::fromText("tarvello.match.audio|file:///a/b.wav"), std::filesystem::path("/a/b.wav"));
    for (const char* text : {"tarvello.match.audio|https://host/b.wav", "tarvello.match.video|", "/a/b.wav",
                             "tarvello.match.other|file:///a/b.wav"})
        EXPECT_FALSE(NameShiftDroppedItems::fromText(text)) << text;
}

TEST(NameShiftDroppedItems, FileURLsComeFromAnywhereOtherSchemesNever) {
    testing::uiApplication();
    QMimeData data;
    // The web address is left out without spoiling the rest, and the order of the others is kept.
    data.setUrls({QUrl::fromLocalFile("/x/one.wav"), QUrl("https://host/two.wav"), QUrl::fromLocalFile("/x/Folder")});
    EXPECT_EQ(NameShiftDroppedItems::paths(data, false), (Paths{"/x/one.wav", "/x/Folder"}));
    QDropEvent foreign(QPointF(1, 1), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    EXPECT_EQ(NameShiftDroppedItems::paths(foreign), (Paths{"/x/one.wav", "/x/Folder"}));
}

}  // namespace
}  // namespace tarvello
