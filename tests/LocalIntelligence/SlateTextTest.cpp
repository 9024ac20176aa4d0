#include <algorithm>
#include <atomic>
#include <cmath>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Tarvello/Matching/BlackLeadInDetector.h"
#include "Tarvello/Matching/DeduzEzuruEngine.h"
#include "Tarvello/Media/LocalIntelligence/ShotChangeDetector.h"
#include "Tarvello/Media/LocalIntelligence/SlateOCRProbe.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"
#include "support/TestRoles.h"
#include "support/ThreadCount.h"

// Reads the BGRA picture TARVELLO_TEST_SLATE names (640 × 360) with the
// recognizer; reports how many threads the process gained by it, and the
// lines read.
TARVELLO_TEST_ROLE(RecognizeASlateAsStarted) {
    std::ifstream in(std::getenv("TARVELLO_TEST_SLATE"), std::ios::binary);
    const std::vector<unsigned char> picture{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (picture.size() != std::size_t(640) * 360 * 4) return 1;
    const std::size_t before = tarvello::testing::threadCount();
    const auto lines = tarvello::SlateOCRProbe::recognize(picture.data(), 640, 360, 640 * 4,
                                                          tarvello::SlateOCRProbe::RecognitionLevel::accurate);
    tarvello::testing::report(std::to_string(tarvello::testing::threadCount() - before));
    std::ifstream comm("/proc/self/comm");
    std::string name;
    std::getline(comm, name);
    tarvello::testing::report(name);
    std::string read;
    for (const auto& line : lines) read += (read.empty() ? "" : "|") + line.text;
    tarvello::testing::report(read);
    return 0;
}

namespace tarvello {
namespace {

namespace fs = std::filesystem;

// A black card of `seconds` with white lines of text, drawn by ffmpeg; `shownUntil` > 0 shows them that long.
void makeCard(const fs::path& path, const std::vector<std::string>& lines, double seconds = 1.2,
              double shownUntil = 0) {
    std::string filters;
    int y = 100;
    for (const auto& line : lines) {
        if (!filters.empty()) filters += ",";
        filters += "drawtext=fontfile=/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf:text='" + line +
                   "':fontcolor=white:fontsize=40:x=(w-text_w)/2:y=" + std::to_string(y);
        if (shownUntil > 0) filters += ":enable='lt(t," + std::to_string(shownUntil) + ")'";
        y += 80;
    }
    std::vector<std::string> arguments = {"-f", "lavfi", "-i",
                                          "color=c=black:s=640x360:r=25:d=" + std::to_string(seconds)};
    if (!filters.empty()) arguments.insert(arguments.end(), {"-vf", filters});
    arguments.insert(arguments.end(), {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-g", "25", path.string()});
    ASSERT_TRUE(testing::runFFmpeg(arguments));
}

class SlateText : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder = new testing::TempDir;
        makeCard(*folder / "slate.mp4", {"SPOT 30s DE V2", "ACME SUMMER"});
        makeCard(*folder / "plain.mp4", {});
        // Shown in the first sampled frame alone: gone before the next at 0.25 s.
        makeCard(*folder / "brief.mp4", {"SPOT 30s DE V2"}, 1.2, 0.2);
        makeCard(*folder / "german.mp4", {"MÜLLER BRÄU", "SPOT 30s DE"});
    }
    static void TearDownTestSuite() {
        delete folder;
        folder = nullptr;
    }
    static testing::TempDir* folder;
};

testing::TempDir* SlateText::folder = nullptr;

TEST_F(SlateText, ASlateGivesItsLinesAndEvidence) {
    std::vector<std::string> linesRead;
    const auto evidence = SlateOCRProbe::probe(*folder / "slate.mp4", {}, [&](const std::vector<std::string>& lines) {
        linesRead = lines;
        return DeduzEzuruEngine::slateEvidence(lines);
    });
    // Both lines are on every frame of the fast pass.
    EXPECT_NE(std::find(linesRead.begin(), linesRead.end(), "SPOT 30s DE V2"), linesRead.end());
    EXPECT_NE(std::find(linesRead.begin(), linesRead.end(), "ACME SUMMER"), linesRead.end());
    ASSERT_TRUE(evidence);
    EXPECT_EQ(evidence->spotLength, "30s");
    EXPECT_EQ(evidence->language, "de");
    EXPECT_EQ(evidence->version, "v2");
}

// A process started without the OpenMP limit (from a desktop, a shell, the
// dynamic loader): the recognizer's parallel sections start no threads, which
// would spin on the cores other work needs, and the process, never started
// again for it, keeps its name.
TEST_F(SlateText, TheRecognizerReadsOnItsCallersThreadAloneHoweverTheProcessWasStarted) {
    const fs::path picture = *folder / "slate.bgra";
    ASSERT_TRUE(testing::runFFmpeg({"-i", (*folder / "slate.mp4").string(), "-frames:v", "1", "-f", "rawvideo",
                                    "-pix_fmt", "bgra", picture.string()}));
    testing::RoleProcess role("RecognizeASlateAsStarted", {{"OMP_THREAD_LIMIT", ""}, {"TARVELLO_TEST_SLATE", picture.string()}});
    EXPECT_EQ(role.readReport(), "0");
    // It keeps its name in the process list.
    EXPECT_EQ(role.readReport(), fs::read_symlink("/proc/self/exe").filename().string().substr(0, 15));
    const auto read = role.readReport();
    ASSERT_TRUE(read);
    EXPECT_NE(read->find("SPOT 30s DE V2"), std::string::npos) << *read;
    EXPECT_EQ(role.finish(), 0);
}

TEST_F(SlateText, ASlateInOneSampledFrameAndOneInGermanAreRead) {
    std::vector<std::string> linesRead;
    auto reader = [&](const std::vector<std::string>& lines) {
        linesRead = lines;
        return DeduzEzuruEngine::slateEvidence(lines);
    };
    const auto brief = SlateOCRProbe::probe(*folder / "brief.mp4", {}, reader);
    EXPECT_EQ(linesRead, (std::vector<std::string>{"SPOT 30s DE V2"}));
    ASSERT_TRUE(brief);
    EXPECT_EQ(brief->spotLength, "30s");
    EXPECT_EQ(brief->version, "v2");

    const auto german = SlateOCRProbe::probe(*folder / "german.mp4", {}, reader);
    EXPECT_NE(std::find(linesRead.begin(), linesRead.end(), "MÜLLER BRÄU"), linesRead.end())
        << ::testing::PrintToString(linesRead);
    ASSERT_TRUE(german);
    EXPECT_EQ(german->language, "de");
}

// A slate that opens a picture is read where the movie shows it, also when
// the movie's sound starts before it.
TEST_F(SlateText, ASlateBehindLeadingSoundIsRead) {
    std::vector<std::string> linesRead;
    auto reader = [&](const std::vector<std::string>& lines) {
        linesRead = lines;
        return DeduzEzuruEngine::slateEvidence(lines);
    };
    for (const double lead : {0.6, 3.0}) {
        SCOPED_TRACE(lead);
        const auto movie = testing::withSoundAround(*folder / "brief.mp4", *folder / "led.mov", lead, 0);
        linesRead.clear();
        const auto evidence = SlateOCRProbe::probe(movie, {}, reader);
        EXPECT_EQ(linesRead, (std::vector<std::string>{"SPOT 30s DE V2"}));
        ASSERT_TRUE(evidence);
        EXPECT_EQ(evidence->version, "v2");
    }
}

// Everything a test process writes on its standard error while `run` runs.
std::string standardErrorOf(const std::function<void()>& run) {
    testing::TempDir dir;
    const fs::path file = dir / "stderr.txt";
    std::fflush(stderr);
    const int saved = ::dup(2);
    const int target = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(saved, 0);
    EXPECT_GE(target, 0);
    ::dup2(target, 2);
    ::close(target);
    run();
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    std::ifstream in(file);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST_F(SlateText, TheProbeAndTheDetectorsWriteNothingOnStandardErrorForADamagedPicture) {
    const fs::path damaged = *folder / "damaged.mp4";
    makeCard(damaged, {"SPOT 30s DE V2"});
    // Noise inside the first pictures' coded data, the boxes around them whole.
    testing::corruptBytes(damaged, 1200, 3000);
    const std::string written = standardErrorOf([&] {
        SlateOCRProbe::probe(damaged, {}, DeduzEzuruEngine::slateEvidence);
        SlateOCRProbe::probe(*folder / "plain.mp4", {}, DeduzEzuruEngine::slateEvidence);
        BlackLeadInDetector::detectLeadInAndOut(damaged, 2.0);
        ShotChangeDetector::cutTimes(damaged);
    });
    EXPECT_EQ(written, "");
}

TEST_F(SlateText, APictureWithoutTextGivesNone) {
    bool asked = false;
    EXPECT_FALSE(SlateOCRProbe::probe(*folder / "plain.mp4", {}, [&](const std::vector<std::string>&) {
        asked = true;
        return std::optional<VisualSlateEvidence>();
    }));
    EXPECT_FALSE(asked);
    EXPECT_FALSE(SlateOCRProbe::probe(*folder / "missing.mp4", {}, DeduzEzuruEngine::slateEvidence));
}

const std::vector<std::string> clapperboardLines = {"PRODUCTION ACME SUMMER", "SCENE 12", "TAKE 3", "ROLL A004",
                                                    "MÜLLER BRÄU"};

// A band of slanted bars, as on a clapperboard's sticks.
struct Stripes {
    int left, top, right, bottom;
    int spacing;   // pixels from one bar to the next along a row
    double lean;   // columns a bar moves per row
    double light;  // the light share of each spacing
};

struct Clapperboard {
    const char* name;
    int width, height;
    bool darkCard;  // light type on a dark card, else dark type on a light one
    std::vector<Stripes> sticks;
    int textLeft, textTop;
    int linesPerHeight = 18;  // the type's size, as a share of the picture's height
    std::vector<std::string> lines = clapperboardLines;
    const char* face = "DejaVuSans-Bold.ttf";
};

// Columns a stripe moves per row when it leans `degrees` from the vertical, to the right when positive.
double leaning(double degrees) { return std::tan(degrees * M_PI / 180); }

// The card with its sticks drawn here and its lines of type drawn by ffmpeg, held for 1.2 s.
void makeClapperboard(const fs::path& movie, const Clapperboard& board) {
    const unsigned char card = board.darkCard ? 16 : 235;
    std::vector<unsigned char> picture(std::size_t(board.width) * std::size_t(board.height), card);
    for (const Stripes& s : board.sticks)
        for (int y = s.top; y < s.bottom; ++y)
            for (int x = s.left; x < s.right; ++x) {
                const double phase = std::fmod(x + y * s.lean + 100000.0 * s.spacing, double(s.spacing));
                picture[std::size_t(y) * std::size_t(board.width) + std::size_t(x)] =
                    phase < s.light * s.spacing ? 235 : 16;
            }
    const fs::path still = movie.parent_path() / (movie.stem().string() + ".pgm");
    {
        std::ofstream out(still, std::ios::binary);
        out << "P5\n" << board.width << " " << board.height << "\n255\n";
        out.write(reinterpret_cast<const char*>(picture.data()), std::streamsize(picture.size()));
    }
    const int size = board.height / board.linesPerHeight;
    std::string filters;
    int y = board.textTop;
    for (const auto& line : board.lines) {
        if (!filters.empty()) filters += ",";
        filters += "drawtext=fontfile=/usr/share/fonts/truetype/dejavu/" + std::string(board.face) + ":text='" + line +
                   "':fontcolor=" + (board.darkCard ? "white" : "black") + ":fontsize=" + std::to_string(size) +
                   ":x=" + std::to_string(board.textLeft) + ":y=" + std::to_string(y);
        y += size * 2;
    }
    ASSERT_TRUE(testing::runFFmpeg({"-loop", "1", "-framerate", "25", "-t", "1.2", "-i", still.string(), "-vf",
                                    filters, "-c:v", "libx264", "-pix_fmt", "yuv420p", "-g", "25", movie.string()}));
}

struct BoardReading {
    std::vector<std::string> lines;
    std::optional<VisualSlateEvidence> evidence;
};

// Each board made and read through the probe, two at a time as the program reads slates.
std::vector<BoardReading> readBoards(const std::vector<Clapperboard>& boards) {
    testing::TempDir folder;
    std::vector<BoardReading> readings(boards.size());
    std::atomic<std::size_t> next{0};
    const auto read = [&] {
        for (std::size_t i = next++; i < boards.size(); i = next++) {
            const fs::path movie = folder / (std::string(boards[i].name) + ".mp4");
            makeClapperboard(movie, boards[i]);
            readings[i].evidence = SlateOCRProbe::probe(movie, {}, [&](const std::vector<std::string>& lines) {
                readings[i].lines = lines;
                return DeduzEzuruEngine::slateEvidence(lines);
            });
        }
    };
    std::thread beside(read);
    read();
    beside.join();
    return readings;
}

TEST(SlateClapperboards, StripesGiveNoWordsAndHideNoLine) {
    const std::vector<Clapperboard> boards = {
        // Sticks above the lines.
        {"lean45", 1280, 720, true, {{0, 40, 1280, 130, 80, 1.0, 0.5}}, 160, 190},
        // Tall sticks close above the lines: the recognizer dropped TAKE and ROLL beneath them.
        {"tall", 1280, 720, true, {{0, 40, 1280, 200, 80, 1.0, 0.5}}, 160, 220},
        {"narrow60", 1280, 720, false, {{0, 40, 1280, 200, 40, 1.73, 0.5}}, 160, 220},
        {"wide30", 1280, 720, true, {{0, 40, 1280, 200, 160, 0.58, 0.5}}, 160, 220},
        {"thinBars", 1280, 720, false, {{0, 40, 1280, 160, 60, 1.0, 0.3}}, 160, 180},
        // Both sticks of an open clapper, leaning either way.
        {"twoSticks",
         1280, 720, true, {{60, 30, 1220, 100, 70, 1.0, 0.5}, {60, 110, 1220, 180, 70, -1.0, 0.5}}, 160, 210},
        // The clapper beside the lines, two of them at its rows.
        {"beside", 1280, 720, true, {{0, 150, 520, 300, 80, 1.0, 0.5}}, 580, 100},
        {"small", 640, 360, false, {{0, 20, 640, 72, 24, 1.0, 0.5}}, 80, 90},
        {"pal", 720, 576, true, {{0, 20, 720, 150, 48, -1.0, 0.5}}, 90, 165},
        // Scaled to 1280 × 720 before it is read; type of 60 pixels loses its umlauts there, stripes or none.
        {"hd", 1920, 1080, false, {{0, 60, 1920, 300, 120, 1.0, 0.5}}, 240, 330, 15},
        // Flatter stripes, either way: unpainted, their bars read as '———', 'ZA' or 'SSS' and the umlauts were lost.
        {"flat70back", 1280, 720, true, {{0, 40, 1280, 200, 80, leaning(-70), 0.5}}, 160, 220},
        {"flat75", 1280, 720, true, {{0, 40, 1280, 200, 80, leaning(75), 0.5}}, 160, 220},
        {"flat75back", 1280, 720, false, {{0, 40, 1280, 200, 80, leaning(-75), 0.5}}, 160, 220},
        {"flat80", 1280, 720, false, {{0, 40, 1280, 200, 80, leaning(80), 0.5}}, 160, 220},
        {"flat80back", 1280, 720, true, {{0, 40, 1280, 200, 80, leaning(-80), 0.5}}, 160, 220},
        {"flatBeside", 1280, 720, true, {{0, 150, 520, 300, 80, leaning(-75), 0.5}}, 580, 100},
        {"flatTwoSticks", 1280, 720, true,
         {{60, 30, 1220, 100, 70, leaning(72), 0.5}, {60, 110, 1220, 180, 70, leaning(-72), 0.5}}, 160, 210},
        {"flatSmall", 640, 360, false, {{0, 20, 640, 72, 24, leaning(78), 0.5}}, 80, 90},
        {"flatPal", 720, 576, true, {{0, 20, 720, 150, 48, leaning(-80), 0.5}}, 90, 165},
        // Two open sticks at 60°: some frames' readings lost the umlauts beneath them (MULLER BRAU).
        {"twoSticks60", 1280, 720, true,
         {{60, 30, 1220, 100, 70, leaning(-60), 0.5}, {60, 110, 1220, 180, 70, leaning(60), 0.5}}, 160, 210},
        // Slanted strokes of type, side by side, are no stripes.
        {"slantedType", 1280, 720, true, {}, 160, 100, 18,
         {"DATE 12/03/2024", "ROLL 777 CAM A/B", "SCENE 7/7A V2", "WWW AVA XXX", "1/2 VVV ZZZ"}},
    };
    const auto readings = readBoards(boards);
    for (std::size_t i = 0; i < boards.size(); ++i) {
        SCOPED_TRACE(boards[i].name);
        std::vector<std::string> linesRead = readings[i].lines;
        std::sort(linesRead.begin(), linesRead.end());
        std::vector<std::string> expected = boards[i].lines;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(linesRead, expected);
    }
}

// The codes of a slate's rolls, cards and cameras give no words: read without dictionaries their
// zeros and ones came back as letters (ROLL BO12, CARD AOO1), and the evidence held 'bo' and 'aoo'.
TEST(SlateClapperboards, CodesGiveNoWordsOfTheirDigits) {
    const std::vector<std::string> lines = {"PRODUCTION ACME SUMMER", "ROLL B012 CAM B", "CARD B017 ROLL A001",
                                            "REEL C010 MAG B101", "SCENE 10A TAKE 11"};
    const std::set<std::string> words = {"production", "acme", "summer", "roll", "cam",
                                         "card",       "reel", "mag",    "scene", "take"};
    std::vector<Clapperboard> boards = {
        {"sans", 1280, 720, true, {{0, 40, 1280, 130, 80, 1.0, 0.5}}, 160, 190},
        {"sansRegular", 1280, 720, false, {}, 160, 100, 18, {}, "DejaVuSans.ttf"},
        {"serif", 1280, 720, false, {}, 160, 100, 18, {}, "DejaVuSerif.ttf"},
        {"condensed", 1280, 720, true, {}, 160, 100, 18, {}, "DejaVuSansCondensed-Bold.ttf"},
    };
    for (Clapperboard& board : boards) board.lines = lines;
    const auto readings = readBoards(boards);
    for (std::size_t i = 0; i < boards.size(); ++i) {
        SCOPED_TRACE(boards[i].name);
        const auto& [linesRead, evidence] = readings[i];
        ASSERT_TRUE(evidence);
        EXPECT_EQ(evidence->tokens, words) << ::testing::PrintToString(linesRead);
        for (const auto& line : lines)
            EXPECT_NE(std::find(linesRead.begin(), linesRead.end(), line), linesRead.end()) << line;
    }
}

TEST(SlateLines, PassTimesFollowTheMovieLength) {
    EXPECT_EQ(SlateOCRProbe::passTimes(1, 0.3), (std::vector<double>{0}));
    EXPECT_EQ(SlateOCRProbe::passTimes(2, 0.3), (std::vector<double>{0.25}));
    EXPECT_EQ(SlateOCRProbe::passTimes(1, 2), (std::vector<double>{0, 0.5, 1}));
    EXPECT_EQ(SlateOCRProbe::passTimes(2, 2), (std::vector<double>{0.25, 0.75}));
    EXPECT_EQ(SlateOCRProbe::passTimes(1, 3.3, 3), (std::vector<double>{3}));
    EXPECT_EQ(SlateOCRProbe::passTimes(2, 5, 3), (std::vector<double>{3.25, 3.75}));
}

TEST(SlateLines, KeptWhenSeenTwiceOrSureAndSlateLike) {
    using SlateOCRProbe::RecognizedLine;
    struct Case {
        std::vector<std::vector<RecognizedLine>> frames;
        std::vector<std::string> kept;
    };
    const Case cases[] = {
        // Seen in two frames: kept, whatever it says and however sure.
        {{{{"Brand Name", 0.6}}, {{"Brand Name", 0.55}}}, {"Brand Name"}},
        // Once, at a confidence sharp slate text reaches with this recognizer.
        {{{{"SPOT 30 SEC", 0.91}}}, {"SPOT 30 SEC"}},
        {{{{"SPOT 30 SEC", 0.89}}}, {}},
        // The version pattern is tried on the uppercased line.
        {{{{"cut 3", 0.99}}}, {"cut 3"}},
        // A product name seen once is dropped even when certain.
        {{{{"Sunshine", 1.0}}}, {}},
        // One character (a letter of two bytes too), white space, and readings below the minimum are never kept.
        {{{{"V", 0.99}, {"   ", 0.99}, {"DE", 0.3}, {"\u00c4", 0.99}}, {{"V", 0.99}, {"DE", 0.3}, {" \u00c4\n", 0.99}}},
         {}},
        // Quote marks on a word's ends are not part of it; an apostrophe inside is.
        {{{{"\u2018ACME\u2019 SUMMER", 0.6}}, {{"\u201eACME\u201c SUMMER", 0.7}}}, {"ACME SUMMER"}},
        {{{{"DON'T STOP \"V2\"", 0.6}}, {{"\u00abDON'T STOP V2\u00bb", 0.7}}}, {"DON'T STOP V2"}},
        // A line read twice in one frame counts once.
        {{{{"ACME", 0.7}, {" ACME ", 0.9}}}, {}},
        // Readings of a line that lost marks over its letters are that line, with every mark seen.
        {{{{"MULLER BRAU", 0.92}}, {{"M\u00dcLLER BR\u00c4U", 0.93}}, {{"MULLER BRAU", 0.92}}}, {"M\u00dcLLER BR\u00c4U"}},
        {{{{"M\u00dcLLER BRAU", 0.6}}, {{"MULLER BR\u00c4U", 0.6}}}, {"M\u00dcLLER BR\u00c4U"}},
        {{{{"MULLER", 0.6}, {"M\u00dcLLER", 0.6}}}, {}},
        {{{{"SUMMER", 0.6}}, {{"SOMMER", 0.6}}}, {}},
        // A code's zeros and ones read as the letters they resemble are its digits.
        {{{{"ROLL BO12", 0.8}}, {{"ROLL BOl2", 0.8}}}, {"ROLL B012"}},
        {{{{"CARD AOO1 SCENE 1OA", 0.8}}, {{"CARD A001 SCENE 10A", 0.8}}}, {"CARD A001 SCENE 10A"}},
        {{{{"CLIP AO01CO03", 0.8}}, {{"CLIP A001C003", 0.8}}}, {"CLIP A001C003"}},
        // Words glued to a number and a code's own letter after its number stay as read.
        {{{{"HERO1 PRO4 Vol1 VOL1 BOOK1 12A B01O", 0.8}}, {{"HERO1 PRO4 Vol1 VOL1 BOOK1 12A B01O", 0.8}}},
         {"HERO1 PRO4 Vol1 VOL1 BOOK1 12A B01O"}},
    };
    for (const Case& c : cases) {
        SlateOCRProbe::SeenTable seen;
        for (const auto& frame : c.frames) SlateOCRProbe::addFrameLines(seen, frame, 0.5f);
        EXPECT_EQ(SlateOCRProbe::filterTokens(seen), c.kept) << c.frames.front().front().text;
    }
    SlateOCRProbe::SeenTable seen;
    SlateOCRProbe::addFrameLines(seen, {{"ACME", 0.7}, {"ACME", 0.9}}, 0.5f);
    EXPECT_EQ(seen["ACME"], (SlateOCRProbe::Seen{1, 0.7}));
}

TEST(SlateLines, EvidenceConfidenceStaysWithinZeroAndOne) {
    EXPECT_EQ(VisualSlateEvidence({"spot"}, 1.7).confidence, 1.0);
    EXPECT_EQ(VisualSlateEvidence({"spot"}, -0.2).confidence, 0.0);
    EXPECT_EQ(VisualSlateEvidence({"spot"}, std::nan("")).confidence, 0.0);
    EXPECT_EQ(VisualSlateEvidence({"spot"}, 0.85, "30s").confidence, 0.85);
}

}  // namespace
}  // namespace tarvello
