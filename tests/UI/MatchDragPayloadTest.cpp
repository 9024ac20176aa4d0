#include <gtest/gtest.h>

#include <QtCore/QUrl>

#include "Tarvello/App/MainView/MatchDragMimeData.h"
#include "Tarvello/App/MainView/MatchDragPayload.h"

namespace tarvello {
namespace {

using PayloadKind = MatchDragPayload::Kind;

TEST(MatchDragPayload, WritesPrefixAndEscapedFileURLAndReadsItBack) {
    const MatchDragPayload::Item audio{PayloadKind::audio, "/Volumes/Project/Mix 1.wav"};
    const std::string text = MatchDragPayload::text(audio);
    EXPECT_EQ(text, "tarvello.match.audio|file:///Volumes/Project/Mix%201.wav");
    EXPECT_EQ(MatchDragPayload::file(text, PayloadKind::audio), audio.file);
    EXPECT_EQ(MatchDragPayload::item(text), audio);

    const MatchDragPayload::Item picture{PayloadKind::video, "/media/Ü bild|1.mov"};
    const auto pictureText = MatchDragPayload::text(picture);
    EXPECT_TRUE(pictureText.starts_with("tarvello.match.video|file:///media/"));
    EXPECT_EQ(MatchDragPayload::item(pictureText), picture);
}

TEST(MatchDragPayload, ReadersTakeOnlyTheirKindAndOnlyLocalFiles) {
    struct Case {
        const char* text;
        std::optional<PayloadKind> kind;  // the kind an either-kind reader finds
        const char* file;
    };
    const std::vector<Case> cases{
        // Only the prefix is removed: a further bar belongs to the URL.
        {"tarvello.match.audio|file:///a|b.wav", PayloadKind::audio, "/a|b.wav"},
        {"tarvello.match.video|file://localhost/p/clip.mov", PayloadKind::video, "/p/clip.mov"},
        {"Tarvello.match.audio|file:///a.wav", std::nullopt, ""},
        {" tarvello.match.audio|file:///a.wav", std::nullopt, ""},
        {"tarvello.match.audio file:///a.wav", std::nullopt, ""},
        {"file:///a.wav", std::nullopt, ""},
        {"tarvello.match.audio|", std::nullopt, ""},
        {"tarvello.match.audio|/plain/path.wav", std::nullopt, ""},
        // Anything a media reader would fetch or splice is no file.
        {"tarvello.match.audio|http://host/a.wav", std::nullopt, ""},
        {"tarvello.match.audio|concat:/a.wav|/b.wav", std::nullopt, ""},
        {"tarvello.match.video|file://otherhost/a.mov", std::nullopt, ""},
        {"tarvello.match.audio|file:///a.wav\nfile:///b.wav", std::nullopt, ""},
        {"tarvello.match.audio|file:///a b.wav", std::nullopt, ""},
        {"tarvello.match.audio|file:///a%00.wav", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        const auto found = MatchDragPayload::item(c.text);
        ASSERT_EQ(found.has_value(), c.kind.has_value()) << c.text;
        if (!found) {
            EXPECT_FALSE(MatchDragPayload::file(c.text, PayloadKind::audio)) << c.text;
            EXPECT_FALSE(MatchDragPayload::file(c.text, PayloadKind::video)) << c.text;
            continue;
        }
        EXPECT_EQ(found->kind, *c.kind) << c.text;
        EXPECT_EQ(found->file, c.file) << c.text;
        // The reader of the other kind gets nothing.
        const PayloadKind other = *c.kind == PayloadKind::audio ? PayloadKind::video : PayloadKind::audio;
        EXPECT_FALSE(MatchDragPayload::file(c.text, other)) << c.text;
    }
}

TEST(MatchDragPayload, SeveralDroppedTextsYieldEveryValidFileInOrder) {
    const std::vector<std::string> texts{"tarvello.match.audio|file:///a.wav", "tarvello.match.video|file:///one.mov",
                                         "noise", "tarvello.match.video|https://x/y.mov",
                                         "tarvello.match.video|file:///two.mov"};
    EXPECT_EQ(MatchDragPayload::files(texts, PayloadKind::video),
              (std::vector<std::filesystem::path>{"/one.mov", "/two.mov"}));
    EXPECT_EQ(MatchDragPayload::files(texts, PayloadKind::audio), (std::vector<std::filesystem::path>{"/a.wav"}));
}

TEST(MatchDragPayload, DragDataCarriesOnlyThePlainText) {
    const MatchDragPayload::Item item{PayloadKind::video, "/tmp/Spot 30s.mov"};
    const auto data = matchDragMimeData(item);
    EXPECT_EQ(data->formats(), QStringList{"text/plain"});
    EXPECT_FALSE(data->hasUrls());
    EXPECT_EQ(matchDragFile(*data, PayloadKind::video), item.file);
    EXPECT_FALSE(matchDragFile(*data, PayloadKind::audio));
    EXPECT_EQ(matchDragItem(*data), item);

    QMimeData files;
    files.setUrls({QUrl::fromLocalFile("/tmp/a.wav")});
    EXPECT_FALSE(matchDragItem(files));
}

}  // namespace
}  // namespace tarvello
