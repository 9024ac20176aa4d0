#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <numbers>
#include <sstream>

#include <sys/stat.h>

#include "Tarvello/Game/VortaneRacingLine.h"
#include "Tarvello/Game/Tracks/VortaneRacetrackLibrary.h"
#include "support/ScopedEnvironment.h"
#include "support/TempDir.h"

namespace tarvello::testing {
namespace {

namespace L = VortaneRacetrackLibrary;
namespace fs = std::filesystem;

// A circle of `rows` rows, driven counter-clockwise (its left side is inside).
std::string circleTrack(int rows, double radius, double right = 5, double left = 5, const char* eol = "\n") {
    std::ostringstream out;
    out.precision(17);
    out << "# x_m,y_m,w_tr_right_m,w_tr_left_m" << eol;
    for (int i = 0; i < rows; ++i) {
        const double a = 2 * std::numbers::pi * i / rows;
        out << radius * std::cos(a) << "," << radius * std::sin(a) << "," << right << "," << left << eol;
    }
    return out.str();
}

void write(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

double meanRadius(const L::LoadedTrack& t) {
    VortaneVector c;
    for (const auto& n : t.nodes) c += n.position;
    c = c / static_cast<double>(t.nodes.size());
    double r = 0;
    for (const auto& n : t.nodes) r += length(n.position - c);
    return r / static_cast<double>(t.nodes.size());
}

TEST(VortaneRacetrackLibraryTest, ListsLoadsAndCachesTheRacingLine) {
    TempDir dir;
    ScopedEnvironment env("TARVELLO_RACETRACKS", dir.path().string());
    write(dir.path() / "Ringwald.csv", circleTrack(200, 300));
    write(dir.path() / "Ringwald_raceline.csv", "# x_m,y_m\n" + circleTrack(60, 296));
    write(dir.path() / "notes.txt", "not a track");
    EXPECT_EQ(L::tracksDirectory(), dir.path());
    EXPECT_EQ(L::trackNames(), std::vector<std::string>{"Ringwald"});
    EXPECT_EQ(L::menuEntries(), (std::vector<std::pair<std::string, std::string>>{{"Ringwald", "TUM FTM"}}));

    const auto track = L::loadTrack("Ringwald");
    ASSERT_TRUE(track);
    EXPECT_EQ(track->layoutName, "RINGWALD");
    EXPECT_EQ(track->sourceName, "TUM FTM Racetrack Database");
    EXPECT_EQ(track->nodes[0].position.x, 0);
    EXPECT_EQ(track->nodes[0].position.z, 0);
    EXPECT_NEAR(track->nodes[1].position.x, 0, 1e-9);
    EXPECT_GT(track->nodes[1].position.z, 0);
    for (const auto& n : track->nodes) {
        EXPECT_LE(std::fabs(n.bank), 0.26);
        EXPECT_EQ(n.position.y, 0);
        EXPECT_EQ(n.halfWidth, 5);
        EXPECT_EQ(n.halfHeight, 4.6);
    }
    EXPECT_NEAR(track->length, 2 * std::numbers::pi * 300, 40);
    const auto line = L::racelinePoints("ringwald");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->size(), 60u);

    // A short companion leaves the cached line in place.
    write(dir.path() / "Ringwald_raceline.csv", "# x_m,y_m\n" + circleTrack(20, 280));
    ASSERT_TRUE(L::loadTrack("Ringwald"));
    EXPECT_EQ(L::racelinePoints("RINGWALD")->size(), 60u);

    EXPECT_FALSE(L::loadTrack("Missing"));
    EXPECT_FALSE(L::loadTrack("../Ringwald"));
    EXPECT_FALSE(L::racelinePoints("MISSING"));
}

TEST(VortaneRacetrackLibraryTest, RowsAndCorridors) {
    const auto rows = L::parseRows("# comment\n1,2,3\n1, 2,3,4\n1,2,,3,4\n,5,6,7,8,\n9,9,9,9,x\n1e400,0,1,1\nnan,0,1,1\n\n"
                                   "1,2,3,4\r\n",
                                   4);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0], (std::array<double, 4>{1, 2, 3, 4}));
    EXPECT_EQ(rows[1], (std::array<double, 4>{5, 6, 7, 8}));
    EXPECT_EQ(rows[2], (std::array<double, 4>{9, 9, 9, 9}));  // fields past the fourth are not read
    EXPECT_EQ(rows[3], (std::array<double, 4>{1, 2, 3, 4}));

    TempDir dir;
    ScopedEnvironment env("TARVELLO_RACETRACKS", dir.path().string());
    write(dir.path() / "Short.csv", circleTrack(32, 150));
    write(dir.path() / "Enough.csv", circleTrack(33, 150));
    write(dir.path() / "Windows.csv", circleTrack(200, 300, 5, 5, "\r\n"));
    write(dir.path() / "Plain.csv", circleTrack(200, 300));
    write(dir.path() / "Shifted.csv", circleTrack(200, 300, 3, 7));
    write(dir.path() / "Narrow.csv", circleTrack(200, 300, 1, 1));
    EXPECT_FALSE(L::loadTrack("Short"));
    EXPECT_TRUE(L::loadTrack("Enough"));
    const auto windows = L::loadTrack("Windows");
    const auto plain = L::loadTrack("Plain");
    ASSERT_TRUE(windows);
    ASSERT_TRUE(plain);
    EXPECT_EQ(windows->nodes, plain->nodes);
    // Wider to the left (the inside): the corridor moves 2 m toward the centre.
    const auto shifted = L::loadTrack("Shifted");
    ASSERT_TRUE(shifted);
    EXPECT_NEAR(meanRadius(*plain) - meanRadius(*shifted), 2, 0.05);
    EXPECT_EQ(L::loadTrack("Narrow")->nodes[3].halfWidth, 5);

    // With spacing 0 every corridor point is a node: only a row whose neighbours coincide drops out.
    std::vector<std::string> lines;
    for (int i = 0; i < 40; ++i)
        lines.push_back(std::to_string(300 * std::cos(2 * std::numbers::pi * i / 40)) + "," +
                       std::to_string(300 * std::sin(2 * std::numbers::pi * i / 40)) + ",5,5\n");
    const auto join = [](const std::vector<std::string>& list) {
        std::string out;
        for (const auto& r : list) out += r;
        return out;
    };
    std::vector<std::string> doubled = lines;
    doubled.insert(doubled.begin(), lines[0]);
    std::vector<std::string> spike = lines;
    spike.push_back("0,0,5,5\n");
    spike.push_back(lines[39]);
    write(dir.path() / "Doubled.csv", join(doubled));
    write(dir.path() / "Spike.csv", join(spike));
    ASSERT_TRUE(L::loadTrack("Doubled", 0, 5));
    EXPECT_EQ(L::loadTrack("Doubled", 0, 5)->nodes.size(), 41u);
    ASSERT_TRUE(L::loadTrack("Spike", 0, 5));
    EXPECT_EQ(L::loadTrack("Spike", 0, 5)->nodes.size(), 41u);
}

TEST(VortaneHostileLayoutsTest, FilesAndLayoutsNeverCrash) {
    TempDir dir;
    ScopedEnvironment env("TARVELLO_RACETRACKS", dir.path().string());
    ASSERT_EQ(::mkfifo((dir.path() / "Pipe.csv").c_str(), 0600), 0);
    EXPECT_FALSE(L::loadTrack("Pipe"));
    {
        std::string big = circleTrack(200, 300);
        big.resize(20u << 20, '#');
        write(dir.path() / "Big.csv", big);
        EXPECT_FALSE(L::loadTrack("Big"));
    }
    fs::create_directory(dir.path() / "Folder.csv");
    EXPECT_FALSE(L::loadTrack("Folder"));

    struct Layout {
        const char* name;
        std::string text;
    };
    std::vector<Layout> layouts;
    {
        std::string rows = "#\n";
        for (int i = 0; i < 1000000; ++i) rows += std::to_string(i % 1000) + "," + std::to_string(i / 1000) + ",5,5\n";
        layouts.push_back({"Million", rows});
    }
    {
        std::string rows;
        for (int i = 0; i < 500; ++i) rows += "10,10,5,5\n10,10,5,5\n20,10,5,5\n";
        layouts.push_back({"Repeated", rows});
    }
    {
        std::ostringstream rows;
        for (int i = 0; i < 800; ++i) {
            const double t = 2 * std::numbers::pi * i / 800;
            rows << 700 * std::sin(t) << "," << 400 * std::sin(t) * std::cos(t) << ",6,6\n";
        }
        layouts.push_back({"Eight", rows.str()});
    }
    layouts.push_back({"Huge", circleTrack(300, 1e9)});
    {
        std::ostringstream rows;
        for (int i = 0; i < 100; ++i) rows << (i % 2 ? 1e9 : -1e9) << "," << i * 1e7 << ",1e9,1e9\n";
        layouts.push_back({"Wild", rows.str()});
    }
    for (const Layout& layout : layouts) {
        write(dir.path() / (std::string(layout.name) + ".csv"), layout.text);
        const auto track = L::loadTrack(layout.name);
        if (!track) continue;
        for (const auto& n : track->nodes) ASSERT_TRUE(isFinite(n.position)) << layout.name;
        if (VortaneTrack::install(track->nodes, track->layoutName, 3, false)) {
            const auto s = VortaneTrack::current();
            EXPECT_EQ(s->layoutName, track->layoutName);
            std::vector<VortaneTrack::WallContact> contacts;
            std::vector<std::int64_t> visited;
            s->wallContacts(s->rings[5].center, 1, 0.1, contacts, visited);
            (void)s->firstWallHit(s->rings[5].center, s->rings[9].center, visited);
            (void)VortaneRacingLine::build(*s, 1);
        }
    }
}

TEST(VortaneRacetrackLibraryTest, EveryBundledTrackInstallsWithItsLineInside) {
    ScopedEnvironment env("TARVELLO_RACETRACKS", "");
    const auto entries = L::menuEntries();
    ASSERT_GE(entries.size(), 5u);
    bool lifted = false;
    int withLine = 0;
    for (const auto& [name, label] : entries) {
        EXPECT_EQ(label, "Tarvello");
        const auto track = L::loadTrack(name);
        ASSERT_TRUE(track) << name;
        for (const auto& n : track->nodes) lifted = lifted || n.position.y == 34;
        ASSERT_TRUE(VortaneTrack::install(track->nodes, track->layoutName, 3, false)) << name;
        const auto s = VortaneTrack::current();
        EXPECT_GT(s->rings.size(), 16u);
        withLine += L::racelinePoints(name).has_value();
        const VortaneRacingLine line = VortaneRacingLine::current();
        EXPECT_EQ(line.layoutName, track->layoutName);
        ASSERT_EQ(line.points.size(), s->rings.size() - 1);
        EXPECT_GT(line.idealLapTime, 0);
        for (std::size_t i = 0; i < line.points.size(); ++i)
            ASSERT_TRUE(s->contains(line.points[i].position, 1.0)) << name << " " << i;
    }
    EXPECT_TRUE(lifted);
    EXPECT_EQ(withLine, 2);
    EXPECT_TRUE(L::installRandomTrack());
}

}  // namespace
}  // namespace tarvello::testing
