#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>

#include <QtCore/QMimeData>
#include <QtCore/QProcess>
#include <QtCore/QUrl>
#include <QtGui/QAccessible>
#include <QtGui/QClipboard>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QGraphicsOpacityEffect>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QToolButton>

#include "Tarvello/App/Design/HoldToResetButton.h"
#include "Tarvello/App/Preferences/TagsPane.h"
#include "Tarvello/Media/Export/AudioConversion.h"
#include "UI/PreferencesFixture.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A half-second 16-bit stereo tone.
void writeTone(const fs::path& path) {
    const std::uint32_t rate = 48000;
    const std::uint32_t frames = rate / 2;
    const std::uint32_t bytes = frames * 4;
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out.write("RIFF", 4);
    u32(36 + bytes);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(2);
    u32(rate);
    u32(rate * 4);
    u16(4);
    u16(16);
    out.write("data", 4);
    u32(bytes);
    for (std::uint32_t i = 0; i < frames; ++i) {
        const auto sample = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440 * i / rate));
        u16(static_cast<std::uint16_t>(sample));
        u16(static_cast<std::uint16_t>(sample));
    }
}

std::string run(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(20000)) {
        process.kill();
        process.waitForFinished(2000);
        return {};
    }
    return QString::fromUtf8(process.readAllStandardOutput() + process.readAllStandardError()).toStdString();
}

QImage checkerboard(int width, int height) {
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) image.setPixel(x, y, ((x / 8 + y / 8) % 2) ? qRgb(200, 40, 40) : qRgb(20, 20, 160));
    return image;
}

struct TagsPaneTest : testing::PreferencesFixture {
    std::unique_ptr<TagsPane> showPane(CoverTastaturzugang::Chooser chooser = {}) {
        auto pane = std::make_unique<TagsPane>(environment(), std::move(chooser));
        pane->resize(620, 500);
        pane->show();
        testing::spinUntil([] { return false; }, 10ms);
        return pane;
    }
    fs::path coverFile() const { return support->path() / "cover.jpg"; }
};

TEST_F(TagsPaneTest, PastedCoverLandsInMP3AndM4ADeliveries) {
    auto pane = showPane();
    QCheckBox* enable = pane->findChild<QCheckBox*>();
    ASSERT_TRUE(enable);
    EXPECT_FALSE(pane->editor()->isEnabled());
    EXPECT_DOUBLE_EQ(static_cast<QGraphicsOpacityEffect*>(pane->editor()->graphicsEffect())->opacity(), 0.68);
    enable->click();
    EXPECT_TRUE(tags->enabled());
    EXPECT_EQ(stored("tags.enabled"), R"({"b":true})");
    EXPECT_TRUE(pane->editor()->isEnabled());
    QTest::keyClicks(pane->field(MetadataTags::Property::artist), QStringLiteral("Ørsted Ensemble"));
    EXPECT_EQ(tags->artist(), "Ørsted Ensemble");
    EXPECT_EQ(pane->field(MetadataTags::Property::year)->text(), QStringLiteral("2026"));

    QApplication::clipboard()->setImage(checkerboard(3000, 2000));
    pane->coverWell()->setFocus();
    QTest::keyClick(pane->coverWell(), Qt::Key_V, Qt::ControlModifier);
    ASSERT_TRUE(testing::spinUntil([&] { return tags->coverImage() != nullptr; }, 5s));
    EXPECT_EQ(tags->coverImage()->width, 1000);
    EXPECT_EQ(tags->coverImage()->height, 667);
    EXPECT_TRUE(fs::exists(coverFile()));
    EXPECT_FALSE(pane->coverWell()->removeButton()->isHidden());

    testing::TempDir work;
    writeTone(work / "mix.wav");
    for (auto [format, name] : {std::pair{AudioFormatOption::mp3, "mix.mp3"}, std::pair{AudioFormatOption::m4a, "mix.m4a"}}) {
        settings->setAudioFormat(format);
        const auto plan = settings->makeAudioConversionPlan();
        ASSERT_TRUE(plan) << name;
        AudioExporter::ConvertParameters parameters;
        parameters.input = work / "mix.wav";
        parameters.destination = work / name;
        parameters.plan = *plan;
        parameters.defaults = defaults;
        parameters.tagStore = {defaults, support->path()};
        AudioExporter::convert(parameters);
        ASSERT_TRUE(fs::exists(work / name)) << name;
    }
    const std::string id3 = run(QStringLiteral("id3v2"), {QStringLiteral("-l"), QString::fromStdString((work / "mix.mp3").string())});
    EXPECT_NE(id3.find("APIC"), std::string::npos) << id3;
    EXPECT_NE(id3.find("rsted Ensemble"), std::string::npos) << id3;
    const std::string atoms =
        run(QStringLiteral("AtomicParsley"), {QString::fromStdString((work / "mix.m4a").string()), QStringLiteral("-t")});
    EXPECT_NE(atoms.find("covr\" contains: 1 piece of artwork"), std::string::npos) << atoms;
}

TEST_F(TagsPaneTest, TheNewestImportOrRemovalWins) {
    testing::TempDir files;
    checkerboard(64, 64).save(QString::fromStdString((files / "first.png").string()));
    testing::writeText(files / "notes.txt", "not a picture");
    tags->setEnabled(true);
    auto pane = showPane();
    CoverDropView* well = pane->coverWell();

    // An image file first, then a pasted picture: the later import wins whatever arrives first.
    QMimeData file;
    file.setUrls({QUrl::fromLocalFile(QString::fromStdString((files / "first.png").string()))});
    ASSERT_TRUE(well->importItems(file));
    QMimeData picture;
    picture.setImageData(checkerboard(40, 30));
    ASSERT_TRUE(well->importItems(picture));
    ASSERT_TRUE(testing::spinUntil([&] { return tags->coverImage() != nullptr; }, 5s));
    testing::spinUntil([] { return false; }, 200ms);
    EXPECT_EQ(tags->coverImage()->width, 40);

    // Removing while an import is under way leaves the well empty.
    ASSERT_TRUE(well->importItems(file));
    well->removeButton()->click();
    testing::spinUntil([] { return false; }, 200ms);
    EXPECT_EQ(tags->coverImage(), nullptr);
    EXPECT_FALSE(fs::exists(coverFile()));
    EXPECT_TRUE(well->removeButton()->isHidden());

    // A file that is no picture starts an import but changes nothing; text alone is no import.
    ASSERT_TRUE(well->importItems(picture));
    ASSERT_TRUE(testing::spinUntil([&] { return tags->coverImage() != nullptr; }, 5s));
    QMimeData notes;
    notes.setUrls({QUrl::fromLocalFile(QString::fromStdString((files / "notes.txt").string()))});
    EXPECT_TRUE(well->importItems(notes));
    testing::spinUntil([] { return false; }, 200ms);
    EXPECT_EQ(tags->coverImage()->width, 40);
    QMimeData text;
    text.setText(QStringLiteral("cover"));
    const std::uint64_t generation = tags->coverIntentGeneration();
    EXPECT_FALSE(well->importItems(text));
    EXPECT_EQ(tags->coverIntentGeneration(), generation);
}

TEST_F(TagsPaneTest, KeyboardChoosesAFileOnceAtATimeAndResetClearsEverything) {
    testing::TempDir files;
    checkerboard(800, 600).save(QString::fromStdString((files / "cover.png").string()));
    int asked = 0;
    std::optional<fs::path> answer = files / "cover.png";
    tags->setEnabled(true);
    auto pane = showPane([&]() -> QCoro::Task<std::optional<fs::path>> {
        ++asked;
        return [](std::optional<fs::path> chosen) -> QCoro::Task<std::optional<fs::path>> { co_return chosen; }(answer);
    });
    CoverDropView* well = pane->coverWell();
    well->setFocus();
    QTest::keyClick(well, Qt::Key_Space);
    ASSERT_TRUE(testing::spinUntil([&] { return tags->coverImage() != nullptr; }, 5s));
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(tags->coverImage()->width, 800) << "small pictures are kept as they are";

    // The assistive action does what Return does; a file that is no picture hands nothing over.
    testing::writeText(files / "broken.png", "no image");
    answer = files / "broken.png";
    QAccessibleInterface* access = QAccessible::queryAccessibleInterface(well);
    ASSERT_TRUE(access && access->actionInterface());
    EXPECT_TRUE(access->actionInterface()->actionNames().contains(CoverTastaturzugang::chooseActionName()));
    access->actionInterface()->doAction(CoverTastaturzugang::chooseActionName());
    testing::spinUntil([] { return false; }, 200ms);
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(tags->coverImage()->width, 800);

    QTest::keyClicks(pane->field(MetadataTags::Property::comment), QStringLiteral("Final mix"));
    const QPoint centre = pane->resetButton()->rect().center();
    QTest::mousePress(pane->resetButton(), Qt::LeftButton, {}, centre);
    testing::spinUntil([] { return false; }, 700ms);
    QTest::mouseRelease(pane->resetButton(), Qt::LeftButton, {}, centre);
    ASSERT_TRUE(testing::spinUntil([&] { return tags->coverImage() == nullptr; }, 5s));
    EXPECT_FALSE(tags->enabled());
    EXPECT_EQ(pane->field(MetadataTags::Property::comment)->text(), QString());
    EXPECT_EQ(pane->field(MetadataTags::Property::year)->text(), QString::fromStdString(MetadataTags::currentYear()));
    EXPECT_FALSE(fs::exists(coverFile()));
    EXPECT_FALSE(pane->editor()->isEnabled());
}

}  // namespace
}  // namespace tarvello
