/*
 * Checks the names and folders planned for output files: folding and cutting of names, counters
 * for names already taken, container extensions, and the renaming rules applied at the end. Name
 * limits count UTF-8 bytes, not characters, so many expected values depend on the encoded length
 * of umlauts, dashes and the ellipsis. Many cases are pure text or paths that never exist on disk;
 * those about taken names or channel counts create real files in a temporary folder. Several tests
 * change state that planning reads from outside its arguments, namely stored settings, the
 * published frame rate, registered origins and active renaming rules, and they withdraw it again
 * before they end.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "Platform/Defaults/Defaults.h"
#include "Tarvello/Foundation/Output/OutputTransaction.h"
#include "Tarvello/Media/CommonVideoFrameRate.h"
#include "Tarvello/Jobs/OutputDelivery/OutputPlanner.h"
#include "Tarvello/Foundation/Workspace/TestIsolation.h"
#include "Tarvello/Media/Export/AudioListWorkFolder.h"
#include "Tarvello/Media/Multichannel/MultiMonoStellvertreter.h"
#include "Tarvello/Media/Options/ProjektHerkunft.h"
#include "Tarvello/NameShift/NameShiftActivation.h"
#include "support/MediaFixtures.h"
#include "support/NameShiftFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
namespace OP = OutputPlanner;
using testing::TempDir;
using testing::writePCMWav;

// Sets a stored setting for the life of the object.
class StoredSetting {
public:
    StoredSetting(std::string key, DefaultsValue value) : key_(std::move(key)) {
        TarvelloTestEnvironment::defaults()->set(key_, value);
    }
    // Removes the key instead of restoring an earlier value, so two of these objects for the same
    // key must not overlap.
    ~StoredSetting() { TarvelloTestEnvironment::defaults()->remove(key_); }

private:
    std::string key_;
};

// The stream is a temporary and closes at the end of the statement, so the file is on disk when
// the call returns. An existing file is overwritten.
void touch(const fs::path& path) { std::ofstream(path) << "x"; }

// Every name the planner hands out must be creatable as it stands.
void expectUsable(const std::string& name) {
    EXPECT_FALSE(name.empty());
    EXPECT_NE(name.front(), '.') << name;
    EXPECT_EQ(name.find('/'), std::string::npos) << name;
    // size() counts bytes, which is what the limit is given in; a name with umlauts reaches it
    // with fewer characters.
    EXPECT_LE(name.size(), OP::fileNameByteLimit) << name;
}

std::string repeated(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

TEST(OutputPlannerNames, FoldingSanitizingAbbreviatingAndCutting) {
    struct Case {
        const char* what;
        std::function<std::string(const std::string&)> op;
        std::string input;
        std::string expected;
    };
    // Binds a byte limit so that truncate fits the one-argument signature the table calls.
    const auto cut = [](std::size_t bytes) { return [bytes](const std::string& s) { return OP::truncate(s, bytes); }; };
    // The ellipsis takes 3 bytes of the limit, and a character is never split. "Spot Müller" has
    // 12 bytes: a limit of 10 leaves 7 for text, which would end inside the two-byte ü, so "Spot
    // M…" results; 11 leaves 8 and keeps the ü. A combining accent stays with its letter in the
    // same way: "Cafe" with its accent is 6 bytes and fits a limit of 9 together with the
    // ellipsis.
    const Case cases[] = {
        {"web-safe", OP::webSafe, "Müller & Söhne", "Mueller__Soehne"},
        {"web-safe", OP::webSafe, "Café Noël", "Cafe_Noel"},
        {"web-safe decomposed", OP::webSafe, "A\u0308rger u\u0308ber", "Aerger_ueber"},
        {"web-safe Cyrillic", OP::webSafe, "Москва", ""},
        {"web-safe Japanese", OP::webSafe, "東京", ""},
        {"sanitize separators", OP::sanitize, "a/b\\c:d", "a-b-c-d"},
        {"sanitize NUL", OP::sanitize, std::string("a\0b", 3), "a-b"},
        {"sanitize leading dots", OP::sanitize, "..hidden", "hidden"},
        {"sanitize dots and spaces", OP::sanitize, " . . ", ""},
        {"sanitize alternating", OP::sanitize, " . .x", "x"},
        {"sanitize white space", OP::sanitize, "\n\t Mix 2 \u00A0", "Mix 2"},
        {"abbreviate", OP::abbreviate, "Hintergrund", "Hntrgrnd"},
        {"abbreviate", OP::abbreviate, "Werbespot", "Wrbspot"},
        {"abbreviate table", OP::abbreviate, "International", "Intrntnl"},
        {"abbreviate upper", OP::abbreviate, "FINAL", "FNL"},
        {"abbreviate lower", OP::abbreviate, "final", "fnl"},
        {"abbreviate table spelling", OP::abbreviate, "Voiceover", "VO"},
        {"abbreviate short", OP::abbreviate, "Mix", "Mix"},
        {"abbreviate digit", OP::abbreviate, "Take2", "Take2"},
        {"abbreviate all upper", OP::abbreviate, "KINOMIX", "KINOMIX"},
        {"abbreviate keeps separators", OP::abbreviate, "Final Mix, Version_2 (Musik)", "Fnl Mix, Ver_2 (Msk)"},
        {"abbreviate decomposed vowel", OP::abbreviate, "Mu\u0308ller", "Mller"},
        {"truncate inside a character", cut(10), "Spot Müller", "Spot M…"},
        {"truncate after a character", cut(11), "Spot Müller", "Spot Mü…"},
        {"truncate fits", cut(12), "Spot Müller", "Spot Müller"},
        {"truncate combining mark", cut(9), "Cafe\u0301 Noir", "Cafe\u0301…"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.op(c.input), c.expected) << c.what << ": " << c.input;
}

TEST(OutputPlannerNames, WorkedExampleFromPictureAndSixChannelAudio) {
    TempDir dir;
    const fs::path audio = dir / "Mix 5.1 Straße.wav";
    // Samples are counted over all channels: 6 * 480 values are 480 frames, or 10 ms at 48 kHz.
    // The channel layout is read from this file, so it must really exist, whereas the picture
    // below is used merely as a path.
    writePCMWav(audio, 48000, 6, 16, std::vector<std::int32_t>(6 * 480, 0));
    const fs::path picture = dir / "Spot Müller: Final.mov";
    const std::string token = OP::channelLayoutToken(audio);
    EXPECT_EQ(token, "_51-LoRo");
    // A file that cannot be read gives an empty token instead of an error, and so does a stereo
    // file.
    EXPECT_EQ(OP::channelLayoutToken(dir / "missing.wav"), "");
    const fs::path stereo = dir / "stereo.wav";
    writePCMWav(stereo, 48000, 2, 16, std::vector<std::int32_t>(2 * 480, 0));
    EXPECT_EQ(OP::channelLayoutToken(stereo), "");

    const std::string extension = OP::videoContainerExtension(picture, audio, AudioFormatOption::keepOriginal);
    EXPECT_EQ(extension, "mov");
    // The budget without an extension is 239 bytes; the three bytes of "mov" come off that.
    EXPECT_EQ(OP::nameByteBudget(extension), 236u);

    OP::NameOptions options;
    options.technical = true;
    const auto [pictureBase, pictureExtension] = OP::baseNameAndExtension(picture);
    EXPECT_EQ(pictureBase, "Spot Müller: Final");
    const std::string name = OP::composeName(pictureBase, "Mix 5.1 Straße", token, extension, options);
    // The colon turns into a hyphen, the two names are joined by a spaced dash, and the token
    // follows the audio name directly.
    EXPECT_EQ(name, "Spot Müller- Final — Mix 5.1 Straße_51-LoRo");
    options.webSafe = true;
    // The web-safe form drops the colon instead of replacing it, writes ß as ss, and shrinks the
    // spaced dash to two underscores.
    EXPECT_EQ(OP::composeName(pictureBase, "Mix 5.1 Straße", token, extension, options),
              "Spot_Mueller_Final__Mix_5.1_Strasse_51-LoRo");

    const fs::path first = OP::outputURL(dir.path(), name, extension, token);
    EXPECT_EQ(first, dir / "Spot Müller- Final — Mix 5.1 Straße_51-LoRo.mov");
    touch(first);
    // With the plain name and number 2 both on disk, the next free number is 3. The counter goes
    // after the token and before the extension.
    touch(dir / "Spot Müller- Final — Mix 5.1 Straße_51-LoRo 2.mov");
    EXPECT_EQ(OP::outputURL(dir.path(), name, extension, token), dir / "Spot Müller- Final — Mix 5.1 Straße_51-LoRo 3.mov");
}

TEST(OutputPlannerNames, ComposedNamesMeetTheirBudgetStepByStep) {
    OP::NameOptions options;
    // 239 - 220 would leave 19 bytes, but the budget does not fall below 32, so a very long
    // extension still leaves room for a name.
    EXPECT_EQ(OP::nameByteBudget(std::string(220, 'x')), 32u);
    EXPECT_EQ(OP::nameByteBudget(""), 239u);

    // 220 + 5 + 11 = 236 bytes: exactly the budget of "mov".
    const std::string exact = std::string(220, 'Q');
    EXPECT_EQ(OP::composeName(exact, "Hintergrund", "", "mov", options), exact + " — Hintergrund");
    // One byte more than fits. The audio name is abbreviated first: 221 + 5 + 8 = 234 bytes, so
    // the picture name can stay as it is.
    const std::string over = std::string(221, 'Q');
    EXPECT_EQ(OP::composeName(over, "Hintergrund", "", "mov", options), over + " — Hntrgrnd");

    // Abbreviating the audio name is not enough: the picture name follows.
    std::string words = "Hintergrund";
    // Twenty words with 19 spaces make 239 bytes, over the budget by themselves. Shortening the
    // audio name to 7 bytes still leaves 251 in total, whereas abbreviating the picture name as
    // well gives 179 + 5 + 7 = 191.
    for (int i = 0; i < 19; ++i) words += " Hintergrund";
    std::string shortWords = "Hntrgrnd";
    for (int i = 0; i < 19; ++i) shortWords += " Hntrgrnd";
    EXPECT_EQ(OP::composeName(words, "Werbespot", "", "mov", options), shortWords + " — Wrbspot");

    // Nothing to abbreviate: both names are cut, a third of the room for the audio.
    options.technical = true;
    // The digits keep these words from being abbreviated, which leaves cutting as the last resort.
    const std::string takes = repeated("Take1 ", 50);
    const std::string audios = repeated("Mix77 ", 25);
    const std::string cutName = OP::composeName(takes, audios, "_51-LoRo", "mov", options);
    // The picture name gets 150 bytes including its ellipsis. With 5 bytes for the separator and 8
    // for the token, at most 73 of the 236 remain for the audio name.
    EXPECT_TRUE(cutName.starts_with(OP::truncate(takes, 150) + " — Mix77 Mix77")) << cutName;
    // The token survives whole; the cut falls in the audio name before it.
    EXPECT_TRUE(cutName.ends_with("…_51-LoRo")) << cutName;
    EXPECT_LE(cutName.size(), 236u);
    // The lower bound catches a cut that stays within the budget but gives away room the names
    // could use.
    EXPECT_GE(cutName.size(), 230u);

    // A frame longer than the budget still ends within it.
    const std::string longToken = "_" + std::string(300, 'T');
    EXPECT_LE(OP::composeName(takes, audios, longToken, "mov", options).size(), 236u);
    // Names that fold away keep what folding leaves; empty names leave the separator.
    options.webSafe = true;
    options.technical = false;
    EXPECT_EQ(OP::composeName("東京", "Москва", "", "mov", options), "__");
    options.webSafe = false;
    EXPECT_EQ(OP::composeName(" ", "", "", "mov", options), "—");
    // Both names consist of dots alone and would be stripped to nothing, yet the result must still
    // be a name that can be created and is not hidden.
    const std::string dots = OP::composeName(std::string(400, '.'), std::string(400, '.'), "", "mov", options);
    expectUsable(dots);
    EXPECT_LE(dots.size(), 236u);
}

TEST(OutputPlannerNames, DecoratedNamesAreNeverHiddenEmptyOrTooLong) {
    OP::NameOptions plain;
    OP::NameOptions technical;
    technical.technical = true;
    OP::NameOptions web = technical;
    web.webSafe = true;
    const std::string longName = repeated("Sehr langer Titel ", 20);
    struct Case {
        const OP::NameOptions* options;
        std::string name;
        std::string token;
        std::string expected;  // empty: only checked for usability and the kept token
    };
    // Without the technical option the token is ignored. A name that web-safe folding would empty,
    // such as the Japanese one, is kept unfolded, while one that sanitizing empties becomes
    // "Output". The two long names have 360 bytes and must be cut.
    const Case cases[] = {
        {&plain, "Mix", "_51-LoRo", "Mix"},
        {&technical, "Mix", "_51-LoRo", "Mix_51-LoRo"},
        {&web, "Café Noël", "_51-LoRo", "Cafe_Noel_51-LoRo"},
        {&web, "東京", "", "東京"},
        {&plain, " . .x", "", "x"},
        {&plain, "....", "", "Output"},
        {&plain, " . . ", "", "Output"},
        {&technical, longName, "_51-LoRo", ""},
        {&web, longName, "_Stack-Sum", ""},
    };
    for (const auto& c : cases) {
        const std::string name = c.options->decorate(c.name, c.token, "wav");
        expectUsable(name);
        EXPECT_LE(name.size(), OP::nameByteBudget("wav")) << c.name;
        if (!c.expected.empty()) {
            EXPECT_EQ(name, c.expected) << c.name;
        } else {
            // Cutting has to shorten the name and leave the token at the end. The ellipsis marks
            // the cut in the web-safe form too.
            EXPECT_TRUE(name.ends_with(c.token)) << name;
            EXPECT_NE(name.find("…"), std::string::npos) << name;
        }
    }
}

TEST(OutputPlannerNames, EveryPlannedNameIsCreatedAndPublished) {
    TempDir dir;
    auto& defaults = *TarvelloTestEnvironment::defaults();
    OP::NameOptions options;
    options.technical = true;
    // One repetition is 12 bytes, because Ü and ä take two each, so the whole name has 480 bytes.
    const std::string longName = repeated("Überlänge ", 40);
    struct Case {
        std::string name;
        std::string extension;
        std::string token;
    };
    const Case cases[] = {
        {options.decorate(longName, "_51-LoRo", "wav"), "wav", "_51-LoRo"},
        {OP::composeName(longName, longName, "_71-LtRt", "mxf", options), "mxf", "_71-LtRt"},
        {options.decorate("....", "", "wav"), "wav", ""},
        {options.decorate(" . .x", "", "wav"), "wav", ""},
        {OP::aafProjectFileName(longName), "", ""},
        {OP::audioFilesFolderName(dir / ("東京.mix.aaf"), true), "", ""},
        // A name grown past the limit after renaming still fits with its counter.
        {longName + longName + "_51-LoRo", "wav", "_51-LoRo"},
        {longName + longName, std::string(40, 'e'), ""},
    };
    for (const auto& c : cases) {
        // The first pass leaves a published file under the planned name, so the second pass has to
        // find it taken and add a counter to a name that may already be at its limit.
        for (int take = 1; take <= 2; ++take) {
            const fs::path url = OP::outputURL(dir.path(), c.name, c.extension, c.token);
            const std::string file = url.filename().string();
            expectUsable(file);
            if (!c.token.empty()) {
                // The first 12 bytes are exactly one "Überlänge " with its space, so the
                // comparison does not split a character. They show that shortening leaves the
                // beginning of the name alone.
                EXPECT_TRUE(file.starts_with(c.name.substr(0, 12))) << file;
                // In the second pass the counter stands between token and extension, so this
                // ending is checked for the first pass alone.
                EXPECT_TRUE(take == 2 || file.ends_with(c.token + "." + c.extension)) << file;
            }
            if (take == 2) {
                EXPECT_TRUE(OP::baseNameAndExtension(url).first.ends_with(" 2")) << file;
            }

            // Follows the path of a real output: the content is written under a working name, then
            // published under the planned one. Afterwards the output must exist and the working
            // file must be gone.
            const fs::path working = OutputTransaction::makeWorkingURL(url, defaults);
            touch(working);
            OutputTransaction::publishWorkingFile(working, url, [] { return false; }, defaults);
            EXPECT_TRUE(fs::is_regular_file(url)) << file;
            EXPECT_FALSE(fs::exists(working));
        }
    }
}

TEST(OutputPlannerNames, UniqueURLsAndCounters) {
    TempDir dir;
    EXPECT_EQ(OP::uniqueURL(dir / "Mix"), dir / "Mix");
    // A directory takes a name just as a file does.
    fs::create_directory(dir / "Mix");
    EXPECT_EQ(OP::uniqueURL(dir / "Mix"), dir / "Mix 2");
    // The link points to nothing, so an existence check that follows links would call the name
    // free. The entry itself is there, and the number must be skipped.
    fs::create_symlink(dir / "nowhere", dir / "Mix 2");
    EXPECT_EQ(OP::uniqueURL(dir / "Mix"), dir / "Mix 3");
    EXPECT_EQ(OP::uniqueURL(dir / "Mix 5.1 Final"), dir / "Mix 5.1 Final");
    // The dot in "5.1 Final" does not begin an extension here, so the counter belongs at the very
    // end and not before the dot.
    touch(dir / "Mix 5.1 Final");
    EXPECT_EQ(OP::uniqueURL(dir / "Mix 5.1 Final"), dir / "Mix 5.1 Final 2");

    // All numbered names taken: a UUID name, unchecked.
    touch(dir / "Full.wav");
    for (int i = 2; i <= 9999; ++i) {
        const int fd = ::open((dir / ("Full " + std::to_string(i) + ".wav")).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        // Stops the test if a file cannot be created: the number it leaves free would be handed
        // out, and the fallback below would never be reached.
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    const std::string fallback = OP::uniqueURL(dir / "Full.wav").filename().string();
    EXPECT_TRUE(fallback.starts_with("Full ")) << fallback;
    // The text form of a UUID has 36 characters and takes the place of the number.
    EXPECT_EQ(fallback.size(), std::string("Full .wav").size() + 36) << fallback;
    EXPECT_FALSE(fs::exists(dir / fallback));

    struct Split {
        std::string name;
        std::string base;
        std::int64_t next;
    };
    // A trailing number counts as a counter from 2 upwards, so "Mix 1" stays whole and starts at
    // 2, while "Mix 03" is read as 3 and goes on with 4. The largest 64-bit number cannot be
    // increased, and the 20-digit one does not fit at all; both are treated as part of the name.
    const Split splits[] = {
        {"Mix 3", "Mix", 4},   {"Mix", "Mix", 2},       {"Mix 1", "Mix 1", 2},
        {"Mix 03", "Mix", 4},  {"Mix ", "Mix ", 2},     {"Mix -4", "Mix -4", 2},
        {"Mix +7", "Mix", 8},  {"Mix 3a", "Mix 3a", 2}, {"Mix 9223372036854775807", "Mix 9223372036854775807", 2},
        {"Mix 99999999999999999999", "Mix 99999999999999999999", 2},
    };
    for (const auto& s : splits) EXPECT_EQ(OP::splitCounter(s.name), std::make_pair(s.base, s.next)) << s.name;
}

TEST(OutputPlannerNames, UniqueFileNamesFoldCaseAndDecomposition) {
    // Each call adds the name it returns to this set, so the results depend on the order of the
    // calls.
    std::set<std::string> taken;
    EXPECT_EQ(OP::uniqueFileName("Mix", "wav", taken), "Mix.wav");
    // Names are compared without regard to case, but the spelling that was passed in is kept,
    // including that of the extension.
    EXPECT_EQ(OP::uniqueFileName("MIX", "WAV", taken), "MIX 2.WAV");
    EXPECT_EQ(OP::uniqueFileName("mix", "wav", taken), "mix 3.wav");
    // An empty extension becomes "wav".
    EXPECT_EQ(OP::uniqueFileName("Müller", "", taken), "Müller.wav");
    // The decomposed ü counts as the same letter as the precomposed one above, so a counter is
    // needed, yet the returned name keeps its decomposed bytes.
    EXPECT_EQ(OP::uniqueFileName("Mu\u0308ller", "wav", taken), "Mu\u0308ller 2.wav");
    EXPECT_EQ(OP::uniqueFileName(" . . ", "wav", taken), "Audio.wav");
    // The input has 320 bytes. The name part is held to 200, to which ".aif" adds 4.
    const std::string cut = OP::uniqueFileName(repeated("Straße ", 40), "aif", taken);
    EXPECT_LE(cut.size(), 200u + 4u);
    EXPECT_TRUE(cut.ends_with(".aif"));

    // The function takes no options and reads the web-safe setting from the stored defaults. The
    // fresh set keeps the names taken above out of the count.
    StoredSetting web(std::string(OP::webSafeKey), true);
    std::set<std::string> again;
    EXPECT_EQ(OP::uniqueFileName("Café Noël", "wav", again), "Cafe_Noel.wav");
    // In web-safe names the counter is joined with an underscore instead of a space.
    EXPECT_EQ(OP::uniqueFileName("cafe noel", "wav", again), "cafe_noel_2.wav");
    EXPECT_EQ(OP::uniqueFileName("東京", "wav", again), "Audio.wav");
}

TEST(OutputPlannerNames, ExtensionsAndProjectNames) {
    using Codec = VideoConversionPlan::Codec;
    // Wraps the plan in an optional because the function also accepts having no plan.
    auto planOf = [](Codec codec) {
        VideoConversionPlan plan;
        plan.codec = codec;
        return std::optional<VideoConversionPlan>(plan);
    };
    EXPECT_EQ(OP::videoFileExtension(std::nullopt), std::nullopt);
    EXPECT_EQ(OP::videoFileExtension(planOf(Codec::h264)), std::nullopt);
    EXPECT_EQ(OP::videoFileExtension(planOf(Codec::dnxhdMXF)), "mxf");
    for (Codec codec : {Codec::jpeg, Codec::proRes422, Codec::dnxhdMOV}) EXPECT_EQ(OP::videoFileExtension(planOf(codec)), "mov");

    struct Container {
        const char* video;
        const char* audio;
        std::optional<AudioFormatOption> format;
        const char* expected;
    };
    // The chosen format decides, and the audio file's extension counts if there is none or the
    // original is kept. An MP4 or M4V picture keeps its container with AAC or M4A sound; WAV, CAF,
    // MP3, FLAC or A-law sound moves it to "mov". Upper-case extensions are understood, but the
    // result is lower case.
    const Container containers[] = {
        {"clip.MP4", "mix.WAV", AudioFormatOption::keepOriginal, "mov"},
        {"clip.MP4", "mix.WAV", AudioFormatOption::m4a, "mp4"},
        {"clip.mxf", "mix.wav", AudioFormatOption::mp3, "mov"},
        {"clip.m4v", "mix.m4a", std::nullopt, "m4v"},
        {"clip.mp4", "mix.caf", std::nullopt, "mov"},
        {"clip.mp4", "mix.aac", AudioFormatOption::keepOriginalAACMP4, "mp4"},
        {"clip.mp4", "mix.m4a", AudioFormatOption::flac, "mov"},
        {"clip.mp4", "mix.m4a", AudioFormatOption::g711aLaw, "mov"},
    };
    for (const auto& c : containers)
        EXPECT_EQ(OP::videoContainerExtension(c.video, c.audio, c.format), c.expected) << c.video << " " << c.audio;

    EXPECT_EQ(OP::aafProjectFileName("Film: Teil 1"), "Film- Teil 1 - AAF.aaf");
    EXPECT_EQ(OP::aafProjectFileName(" . "), "Project - AAF.aaf");
    EXPECT_EQ(OP::audioFilesFolderName("/x/Film.aaf", false), "Film Audio Files");
    // Without its extension the file name is just dots. Sanitizing leaves nothing of them, so
    // "Project" stands in.
    EXPECT_EQ(OP::audioFilesFolderName("/x/.....aaf", false), "Project Audio Files");
    // Folding removes the Japanese part, and the dot left in front goes too, so "mix" remains.
    EXPECT_EQ(OP::audioFilesFolderName("/x/東京.mix.aaf", true), "mix_Audio_Files");
    // The folder name must leave the counter reserve free, so that a number can still be appended
    // when the folder exists.
    EXPECT_LE(OP::audioFilesFolderName("/x/" + repeated("Filmprojekt ", 30) + ".aaf", false).size(),
              OP::fileNameByteLimit - OP::counterReserve);
    {
        StoredSetting web(std::string(OP::webSafeKey), true);
        EXPECT_EQ(OP::aafProjectFileName("Café Noël"), "Cafe_Noel_AAF.aaf");
        EXPECT_EQ(OP::aafProjectFileName("東京"), "Project_AAF.aaf");
        // Without the second argument the stored web-safe setting applies.
        EXPECT_EQ(OP::audioFilesFolderName("/x/Café.aaf"), "Cafe_Audio_Files");
    }
}

TEST(OutputPlannerPlaces, ProxiesAndImportedProjectsPlanBesideTheirOrigin) {
    TempDir dir;
    const fs::path proxy = audioListWorkFolder() / "proxy-test" / "Gruppe.wav";
    const fs::path source = dir / "Quellen" / "Gruppe L.wav";
    // Registers the proxy as standing for two mono sources, so its outputs are planned in the
    // folder of those sources and not in the work folder where the proxy lies.
    MultiMonoStellvertreter::registrieren(proxy, {source, dir / "Quellen" / "Gruppe R.wav"});
    const fs::path imported = dir / "Import" / "Dialog.wav";
    const fs::path project = dir / "Projekte" / "Film.aaf";
    ProjektHerkunft::registrieren(imported, project);

    const auto options = OP::NameOptions::current();
    EXPECT_EQ(OP::plan(proxy, std::nullopt, options).folder, dir / "Quellen");
    EXPECT_EQ(OP::plan(imported, std::nullopt, options).folder, dir / "Projekte");
    EXPECT_EQ(OP::plan(dir / "Plain.wav", std::nullopt, options).folder, dir.path());
    // An explicitly given folder wins over the registered origin.
    EXPECT_EQ(OP::plan(proxy, dir / "Custom", options).folder, dir / "Custom");

    EXPECT_TRUE(OP::touchesAudioListWorkFolder({audioListWorkFolder() / "x" / "Stem.wav"}, {}));
    // While the proxy is registered it does not count as touching the work folder. Once it is
    // unregistered below, the same call returns true, so this check has to come first.
    EXPECT_FALSE(OP::touchesAudioListWorkFolder({dir / "Plain.wav"}, {proxy}));
    MultiMonoStellvertreter::unregister(proxy);
    EXPECT_TRUE(OP::touchesAudioListWorkFolder({dir / "Plain.wav"}, {proxy}));
    EXPECT_FALSE(OP::touchesAudioListWorkFolder({"relative.wav"}, {}));
    // Once the origin is forgotten, the imported file is planned beside itself again.
    ProjektHerkunft::forget(imported);
    EXPECT_EQ(OP::destinationFolder(imported), dir / "Import");
}

TEST(OutputPlannerPlaces, PlanFillsTheRenamingContext) {
    TempDir dir;
    // The published rate is shared state that plan copies into the context. Clearing it first
    // makes the later check for no rate independent of what ran before.
    CommonVideoFrameRate::publish(std::nullopt);
    auto options = OP::NameOptions::current();
    EXPECT_FALSE(options.technical);
    EXPECT_FALSE(options.nameShift);
    OP::PlannedOutput planned = OP::plan(dir / "Dialog.Final.wav", std::nullopt, options);
    // Just the last extension is split off; ".Final" stays part of the name.
    EXPECT_EQ(planned.name, "Dialog.Final");
    EXPECT_EQ(planned.fileExtension, "wav");
    EXPECT_EQ(planned.context.audio, "Dialog.Final");
    EXPECT_EQ(planned.context.fileExtension, "wav");
    EXPECT_EQ(planned.context.sourceAudio, dir / "Dialog.Final.wav");
    EXPECT_EQ(planned.context.video, std::nullopt);
    EXPECT_EQ(planned.context.media, std::nullopt);
    EXPECT_EQ(planned.context.commonFrameRate, std::nullopt);
    EXPECT_EQ(planned.context.timeDisplayModeID, "adaptive");
    // The code depends on the system's region, so its length is checked and not its value.
    EXPECT_EQ(planned.context.regionCode.size(), 2u);

    CommonVideoFrameRate::publish(25.0);
    StoredSetting mode("display.timeMode", "clock");
    StoredSetting technical(std::string(OP::technicalDetailsKey), true);
    // A leading dot begins no extension, so the whole name is the base and loses its dot. The file
    // does not exist, so no token is added although technical details are switched on.
    planned = OP::plan(dir / ".hidden", std::nullopt, OP::NameOptions::current());
    EXPECT_EQ(planned.context.commonFrameRate, 25.0);
    EXPECT_EQ(planned.context.timeDisplayModeID, "clock");
    EXPECT_EQ(planned.name, "hidden");
    EXPECT_EQ(planned.fileExtension, "");
    CommonVideoFrameRate::publish(std::nullopt);

    // Without rules renaming leaves the name alone.
    EXPECT_EQ(OP::applyNameShift("Mix", planned.context, 3, options), "Mix");
}

TEST(OutputPlannerPlaces, NamesOutputsWithThePublishedRules) {
    TempDir dir;
    const fs::path source = dir / "Dialog.wav";
    // 12000 frames at 48 kHz last 0.25 s, the value the length token shows below.
    writePCMWav(source, 48000, 6, 16, std::vector<std::int32_t>(6 * 12000, 0));
    NameShiftRules rules;
    rules.mode = NameShiftNamingMode::rebuild;
    rules.pattern = "{audio}_{01}_{length}_{channels}_{date}";
    {
        // The rules are active for this block alone; the check after it expects new options to
        // carry none.
        testing::ScopedActivation activation(NameShiftActivation::Snapshot{rules, false});
        auto options = OP::NameOptions::current();
        // Stops here if there are no rules, because the next line dereferences them.
        ASSERT_TRUE(options.nameShift);
        EXPECT_EQ(*options.nameShift, rules);
        // A fixed date makes the date token predictable: 11 March 2024 becomes 240311.
        options.date = testing::localTime(2024, 3, 11);
        const OP::PlannedOutput planned = OP::plan(source, std::nullopt, options);
        // A six-channel source is named as the stereo downmix its output carries.
        EXPECT_EQ(OP::applyNameShift(planned.name, planned.context, 2, options), "Dialog_03_0.25s_Stereo_240311");
        // A token without a value keeps the name.
        EXPECT_EQ(OP::applyNameShift(planned.name, planned.context, std::nullopt, options), "Dialog");
    }
    EXPECT_FALSE(OP::NameOptions::current().nameShift);
}

}  // namespace
}  // namespace tarvello
