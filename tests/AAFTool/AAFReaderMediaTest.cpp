// Where the reader looks for the external media a project names: only beside
// the AAF file (or in the recorded folders below it), in "res" one folder up
// and in the media folder, whatever
// path another machine recorded; never in system folders, not through links.
#include <gtest/gtest.h>

#include "AAFBuilder.h"
#include "OutsideTools/AAFStore/AAFReader.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using testing::AAFBuilder;

// All the cases go into one AAF file and are answered by one read. Each locator gets a file mob of
// its own, a master mob that points at it and a clip that plays the master.
TEST(AAFReaderMedia, MediaIsFoundOnlyWhereTheProjectKeepsIt) {
    testing::TempDir dir;
    const fs::path project = dir / "project", media = dir / "media";
    testing::writeText(project / "Take 1.wav", "a");
    testing::writeText(dir / "res" / "tone.wav", "b");
    testing::writeText(media / "day 2" / "Prise é.wav", "c");
    testing::writeText(media / "cue.wav", "d");
    // The "other" folder lies beside "project" and "media", so this file exists and can be read.
    // The locators that name it by absolute path or through ".." must still come back without a
    // file.
    testing::writeText(dir / "other" / "secret.wav", "e");
    // Names stored composed and recorded decomposed, as macOS applications record them, and the reverse.
    testing::writeText(project / "caf\u00e9.wav", "h");
    testing::writeText(project / "Audio Files" / "nai\u0308ve.wav", "i");
    // The same along the folders of a recorded path.
    testing::writeText(project / "Sc\u00e8ne 1" / "take.wav", "j");
    testing::writeText(project / "Re\u0301sume\u0301" / "Pie\u0300ce" / "line.wav", "k");
    // One name in two places: the recorded folders decide.
    testing::writeText(project / "Audio Files" / "Day 2" / "room tone.wav", "f");
    // The record "Day 2/room tone.wav" under "C:\Sessions" matches no folder directly below the
    // project, so this copy answers it. The record ending in "Audio Files/Day 2/room tone.wav"
    // does match recorded folders and gets the other copy.
    testing::writeText(project / "room tone.wav", "g");
    // Both links have names that a lookup by name would hit, one beside the AAF file and one in
    // the media folder, but their targets lie outside.
    fs::create_symlink("/etc/passwd", project / "escape.wav");
    fs::create_symlink(dir / "other" / "secret.wav", media / "linked.wav");

    // A locator is both the input and the key by which its essence is found again below, so no two
    // rows may share one. An empty second field means that no file may be found.
    const struct {
        std::string locator;
        std::optional<fs::path> found;
    } cases[] = {
        {"file:///c%3a/Users/ed/Media/Take%201.wav", project / "Take 1.wav"},
        {"file://localhost/C:/Users/ed/Projects/res/tone.wav", dir / "res" / "tone.wav"},
        {"file:///D%3A/Avid%20MediaFiles/MXF/1/Prise%20%C3%A9.wav", media / "day 2" / "Prise é.wav"},
        {"C:\\Users\\ed\\Prise é.wav", media / "day 2" / "Prise é.wav"},
        {(media / "cue.wav").string(), media / "cue.wav"},
        {"file:///Volumes/Edit/Project/Audio%20Files/Day%202/room%20tone.wav", project / "Audio Files" / "Day 2" / "room tone.wav"},
        {"C:\\Sessions\\Day 2\\room tone.wav", project / "room tone.wav"},
        {"Audio Files/../../other/secret.wav", std::nullopt},
        {"file:///proc/self/environ", std::nullopt},
        {"/usr/share/common-licenses/GPL-3", std::nullopt},
        {(dir / "other" / "secret.wav").string(), std::nullopt},
        {"../other/secret.wav", std::nullopt},
        {"escape.wav", std::nullopt},
        {"file:///Volumes/Gone/cafe%CC%81.wav", project / "caf\u00e9.wav"},
        {"file:///Volumes/Edit/Audio%20Files/na%C3%AFve.wav", project / "Audio Files" / "nai\u0308ve.wav"},
        {"D:\\Media\\Prise e\u0301.wav", media / "day 2" / "Prise \u00e9.wav"},
        {"linked.wav", std::nullopt},
        {"file:///Volumes/Edit/Sce%CC%80ne%201/take.wav", project / "Sc\u00e8ne 1" / "take.wav"},
        {"file:///Volumes/Edit/R%C3%A9sum%C3%A9/Pi%C3%A8ce/line.wav", project / "Re\u0301sume\u0301" / "Pie\u0300ce" / "line.wav"},
    };
    AAFBuilder aaf;
    std::vector<AAFBuilder::Seg> clips;
    // Master mobs count from 50 and file mobs from 100, so the 19 cases use 50 to 68 and 100 to
    // 118. The fifty-first case would give a master the number of the first file mob.
    std::uint8_t n = 0;
    for (const auto& c : cases) {
        const auto file = AAFBuilder::mobID(static_cast<std::uint8_t>(100 + n)), master = AAFBuilder::mobID(static_cast<std::uint8_t>(50 + n));
        aaf.addFileMob({file, "m" + std::to_string(n), AAFBuilder::Media::wave, 48000, 1, 24, {}, {}, c.locator, {}, {}});
        aaf.addMasterMob(master, "m" + std::to_string(n), file);
        clips.push_back(AAFBuilder::clip(master, 10));
        ++n;
    }
    aaf.addComposition(AAFBuilder::mobID(1), "Reel", {{"A1", {25, 1}, AAFBuilder::sequence(clips), 1}});
    aaf.write(project / "Reel.aaf");

    AAFWorkerProtocol::Request request;
    request.aafPath = (project / "Reel.aaf").string();
    request.workDirectory = (dir / "work").string();
    request.mediaSearchDirectory = media.string();
    const auto timeline = AAFReader::process(request).timeline;
    ASSERT_EQ(timeline.essences.size(), std::size(cases));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.locator);
        // The essence is looked up by its recorded path, so the test does not depend on the order
        // of the essences.
        const auto essence = std::find_if(timeline.essences.begin(), timeline.essences.end(),
                                          [&](const auto& e) { return e.originalPath == c.locator; });
        ASSERT_NE(essence, timeline.essences.end());
        // The expected path is made canonical because the reader's answer has its links resolved,
        // which matters where the temporary folder itself is reached through one.
        EXPECT_EQ(essence->fileURL, c.found ? std::optional(fs::canonical(*c.found)) : std::nullopt);
    }
}

}  // namespace
}  // namespace tarvello
