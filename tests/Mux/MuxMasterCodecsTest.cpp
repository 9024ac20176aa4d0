#include <gtest/gtest.h>

#include <sstream>

#include "MuxTestSupport.h"
#include "Video/MovieRecipes.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/Media/Video/VideoConverter.h"
#include "support/NoteKeys.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using namespace PassthroughMuxer;
using testing::TempDir;

using testing::decodingComplaints;
using Road = testing::MasterRoad;

AudioConversionPlan pcm24() { return testing::pcm24Plan(); }

std::vector<std::string> layInto(const fs::path& master, const fs::path& mix, const fs::path& output, const Road& road) {
    return testing::layMixInto(master, mix, output, road);
}

const auto& everyRoad = testing::copyingRoads();

class MuxMasterCodecs : public ::testing::Test {
protected:
    void SetUp() override { setLanguageOverride("en"); }
    void TearDown() override { setLanguageOverride(""); }
    fs::path sine(double seconds, const std::string& name = "mix.wav") {
        testing::writeSineWav(dir / name, 48000, 2, std::int64_t(seconds * 48000), -20, 997);
        return dir / name;
    }
    TempDir dir;
};

// H.264 and HEVC masters of every profile, depth and chroma a camera or an
// encoder writes, long-GOP with their configuration records, QuickTime and
// MPEG-4: laid with a longer mix on every road that copies or extends them,
// the movie decodes to its end, its picture keeps the master's sample entry,
// profile and pixel format as ffprobe and mediainfo read them, and the DNx
// roads convert it. 10-bit 4:2:2 at 720p and 1080p or 1080i and 10-bit 4:2:0
// at 960x720 and 1440x1080 are the rasters at which the QuickTime muxer writes
// AVC-Intra entries without an 'avcC' of its own accord.
TEST_F(MuxMasterCodecs, EveryH264AndHEVCMasterDecodesOnEveryRoadWithItsOwnSampleEntry) {
    struct Master {
        const char* name;
        const char* codec;
        const char* pixelFormat;
        int width, height;
        std::vector<std::string> extra;
        const char* filter = "";
    } masters[] = {
        {"avc-422-10-720p.mov", "libx264", "yuv422p10le", 1280, 720, {"-tag:v", "avc1", "-strict", "-1"}},
        {"avc-420-8.mov", "libx264", "yuv420p", 256, 144, {}},
        {"avc-422-10-1080p.mp4", "libx264", "yuv422p10le", 1920, 1080, {}},
        {"avc-444-8.mov", "libx264", "yuv444p", 256, 144, {}},
        {"avc-420-10-960.mov", "libx264", "yuv420p10le", 960, 720, {"-tag:v", "avc1", "-strict", "-1"}},
        {"avc-420-10.mp4", "libx264", "yuv420p10le", 256, 144, {}},
        {"hevc-420-8.mov", "libx265", "yuv420p", 256, 144, {"-tag:v", "hvc1"}},
        {"hevc-420-10.mp4", "libx265", "yuv420p10le", 256, 144, {"-tag:v", "hvc1"}},
        {"hevc-422-10.mov", "libx265", "yuv422p10le", 256, 144, {"-tag:v", "hvc1"}},
        {"hevc-444-8.mov", "libx265", "yuv444p", 256, 144, {"-tag:v", "hev1"}},
        {"avc-422-10-1080i.mov", "libx264", "yuv422p10le", 1920, 1080,
         {"-flags", "+ildct+ilme", "-x264opts", "tff=1", "-tag:v", "avc1", "-strict", "-1"}, "setfield=tff"},
        {"avc-420-10-1440.mov", "libx264", "yuv420p10le", 1440, 1080, {"-tag:v", "avc1", "-strict", "-1"}},
        {"avc-444-10.mov", "libx264", "yuv444p10le", 256, 144, {}},
        {"avc-400-8.mov", "libx264", "gray", 256, 144, {}},
        {"avc-main.mp4", "libx264", "yuv420p", 256, 144, {"-profile:v", "main"}},
        {"hevc-420-12.mov", "libx265", "yuv420p12le", 256, 144, {"-tag:v", "hvc1"}},
        {"hevc-400-8.mov", "libx265", "gray", 256, 144, {"-tag:v", "hvc1"}},
    };
    const auto mix = sine(0.8);
    for (const auto& master : masters) {
        auto recipe = testing::movie(master.codec, master.width, master.height, "25", 10);
        recipe.pixelFormat = master.pixelFormat;
        recipe.audioCodec.clear();
        recipe.videoExtra = {"-preset", "ultrafast", "-g", "5"};
        recipe.videoExtra.insert(recipe.videoExtra.end(), master.extra.begin(), master.extra.end());
        recipe.videoFilter = master.filter;
        const auto path = dir / master.name;
        testing::makeMediaFixture(path, recipe);
        ASSERT_EQ(decodingComplaints(path), "") << master.name;
        const auto probe = testing::probeMedia(path);
        const std::string entry = testing::streamField(probe, "video", 0, "codec_tag_string");
        const std::string profile = testing::streamField(probe, "video", 0, "profile");
        const std::string pixels = testing::streamField(probe, "video", 0, "pix_fmt");
        const std::string fields = testing::streamField(probe, "video", 0, "field_order");
        ASSERT_TRUE(entry == "avc1" || entry == "hvc1" || entry == "hev1") << master.name << " " << entry;
        for (const auto& road : everyRoad) {
            SCOPED_TRACE(std::string(master.name) + " into " + road.output);
            const auto out = dir / road.output;
            try {
                layInto(path, mix, out, road);
            } catch (const std::exception& error) {
                ADD_FAILURE() << error.what();
                continue;
            }
            EXPECT_EQ(decodingComplaints(out), "");
            const auto written = testing::probeMedia(out);
            if (!road.codec) {
                EXPECT_EQ(testing::streamField(written, "video", 0, "codec_tag_string"), entry);
                EXPECT_EQ(testing::streamField(written, "video", 0, "profile"), profile);
                EXPECT_EQ(testing::streamField(written, "video", 0, "pix_fmt"), pixels);
                EXPECT_EQ(testing::streamField(written, "video", 0, "field_order"), fields);
                EXPECT_EQ(testing::mediaInfoField(out, "Video;%CodecID%"), entry);
            } else {
                EXPECT_EQ(testing::streamField(written, "video", 0, "codec_name"), "dnxhd");
            }
            fs::remove(out);
        }
        fs::remove(path);
    }
}

// A picture whose rate rises at its end (30 → 15 → 30 fps, 30 → 60 fps), H.264
// and HEVC, reordered or not, extended with black or its last picture to a mix
// a second longer: its own pictures keep their times, the added ones follow at
// its last rate, and the picture ends with the sound within half a picture.
TEST_F(MuxMasterCodecs, APictureWhoseRateRisesAtItsEndIsExtendedAtItsLastRate) {
    struct Master {
        const char* name;
        const char* codec;
        std::vector<testing::RatePart> parts;
        std::vector<std::string> options;
        bool reordered;
        double lastRate;
    } masters[] = {
        {"avc.mov", "libx264", {{"30", "0.6"}, {"15", "0.6"}, {"30", "0.6"}}, {}, false, 30},
        {"avc-reordered.mov", "libx264", {{"30", "0.6"}, {"15", "0.6"}, {"30", "0.6"}}, {}, true, 30},
        {"hevc.mp4", "libx265", {{"30", "1"}, {"60", "0.5"}}, {"-tag:v", "hvc1"}, false, 60},
        {"hevc-reordered.mov", "libx265", {{"30", "1"}, {"60", "0.5"}}, {"-tag:v", "hvc1"}, true, 60},
    };
    const Road roads[] = {{"black.mov", LengthResolution::extendWithBlack(), std::nullopt},
                          {"held.mov", LengthResolution::freezeLastFrame(), std::nullopt}};
    for (const auto& master : masters) {
        testing::makeRateChangingMovie(dir / master.name, master.codec, master.parts, master.options, master.reordered);
        const auto own = testing::pictureTimes(dir / master.name);
        ASSERT_GT(own.size(), 20u);
        const double end = own.back().first + 1.0 / master.lastRate;
        const auto mix = sine(end + 1.0);
        for (const auto& road : roads) {
            SCOPED_TRACE(std::string(master.name) + " into " + road.output);
            const auto out = dir / road.output;
            try {
                layInto(dir / master.name, mix, out, road);
            } catch (const std::exception& error) {
                ADD_FAILURE() << error.what();
                continue;
            }
            const auto written = testing::pictureTimes(out);
            ASSERT_GT(written.size(), own.size());
            for (std::size_t i = 0; i < own.size(); ++i) EXPECT_NEAR(written[i].first, own[i].first, 1e-3) << i;
            for (std::size_t i = own.size(); i < written.size(); ++i)
                EXPECT_NEAR(written[i].first - written[i - 1].first, 1.0 / master.lastRate, 1e-3) << i;
            const double stated = std::stod(testing::streamField(testing::probeMedia(out), "video", 0, "duration"));
            EXPECT_NEAR(stated, end + 1.0, 0.5 / master.lastRate);
            EXPECT_EQ(decodingComplaints(out), "");
            fs::remove(out);
        }
    }
}

// Masters of 30 fps whose last sample is stored shorter than a picture (a
// variable-rate writer keeps the length its source's last frame had, 1/60 s;
// with B pictures in MPEG-4 one tick), H.264 with and without B pictures and
// HEVC: extended with black or their last picture, the added pictures follow
// at 30 fps, and into DNx MXF the movie is at 30 fps as it was, without a
// word of its rate changing; converted to DNx, in QuickTime and MXF, they go
// at 30 fps too (where their average, which counts the short sample, was
// taken for their rate or for a rate that changes).
TEST_F(MuxMasterCodecs, APictureWhoseLastSampleIsStoredShortIsExtendedAtItsRate) {
    const std::pair<const char*, std::vector<std::string>> masters[] = {
        {"avc.mov", {"-c:v", "libx264", "-bf", "0"}},
        {"avc-reordered.mp4", {"-c:v", "libx264", "-bf", "2"}},
        {"hevc.mov", {"-c:v", "libx265", "-tag:v", "hvc1", "-x265-params", "bframes=0:log-level=error"}},
    };
    const Road roads[] = {{"black.mov", LengthResolution::extendWithBlack(), std::nullopt},
                          {"held.mov", LengthResolution::freezeLastFrame(), std::nullopt},
                          {"black.mxf", LengthResolution::extendWithBlack(), VideoConversionPlan::Codec::dnxhdMXF}};
    const auto mix = sine(2.5);
    for (const auto& [name, coding] : masters) {
        std::vector<std::string> making = {"-f", "lavfi", "-i", "testsrc2=s=256x144:r=60:d=2", "-vf",
                                           "select=not(mod(n\\,2))", "-vsync", "vfr", "-pix_fmt", "yuv420p",
                                           "-video_track_timescale", "600"};
        making.insert(making.end(), coding.begin(), coding.end());
        making.push_back((dir / name).string());
        ASSERT_TRUE(testing::runFFmpeg(making)) << name;
        const auto own = testing::pictureTimes(dir / name);
        ASSERT_LT(own.back().second, 1.0 / 30 - 1e-3) << name;
        for (const auto& road : roads) {
            SCOPED_TRACE(std::string(name) + " into " + road.output);
            const auto out = dir / road.output;
            const auto laid = testing::laidIn(dir / name, mix, out, road);
            if (!laid) continue;
            const std::vector<std::string>& notes = *laid;
            if (road.codec) {
                EXPECT_EQ(testing::streamField(testing::probeMedia(out), "video", 0, "r_frame_rate"), "30/1");
                EXPECT_EQ(testing::notesOf(notes, "video.note.mxfRateConformed"), 0) << ::testing::PrintToString(notes);
            } else {
                const auto written = testing::pictureTimes(out);
                ASSERT_GT(written.size(), own.size() + 2);
                for (std::size_t i = own.size() + 1; i < written.size(); ++i)
                    EXPECT_NEAR(written[i].first - written[i - 1].first, 1.0 / 30, 1e-3) << i;
            }
            fs::remove(out);
        }
        for (const VideoOption option : {VideoOption::dnxhdMOVOriginal, VideoOption::dnxhdMXFOriginal}) {
            SCOPED_TRACE(std::string(name) + " converted as " + std::to_string(int(option)));
            const auto plan = *VideoConversionPlan::make(option);
            const auto out = dir / (plan.codec == VideoConversionPlan::Codec::dnxhdMXF ? "converted.mxf" : "converted.mov");
            try {
                VideoConverter::convert(dir / name, out, plan, {});
            } catch (const std::exception& error) {
                ADD_FAILURE() << error.what();
                continue;
            }
            EXPECT_EQ(testing::streamField(testing::probeMedia(out), "video", 0, "r_frame_rate"), "30/1");
            EXPECT_EQ(testing::pictureTimes(out).size(), own.size());
            fs::remove(out);
        }
    }
}

// Masters of the codecs a drop brings beside H.264 and HEVC, in the
// containers they come in, laid with a longer mix into a QuickTime movie with
// PCM sound and an MPEG-4 movie with AAC, copied, extended with black or their
// last picture, and into DNx: each is carried in a movie that holds its codec
// (CineForm in QuickTime, as the tool that wrote it put it there) and
// extended in its own codec, or refused before anything is written with a
// text that names its codec; where no black of its codec can be made it is
// coded anew, and the job says so; the last picture of a codec that codes
// each picture alone (uncompressed, PNG, JPEG 2000, Hap) is held as it is.
// Every movie written decodes to its end.
TEST_F(MuxMasterCodecs, EveryMasterIsExtendedInItsOwnCodecOrRefusedNamingIt) {
    struct Master {
        const char* name;
        std::vector<std::string> coding;
        const char* codec;        // as ffprobe names it
        const char* shown;        // as the texts name it
        bool inQuickTime = true;  // a QuickTime movie carries it
        bool inMPEG4 = true;
        bool ownBlack = true;     // black pictures of its codec can be made
        bool ownHeld = true;      // held ones: its codec codes each picture alone, or it is coded again
    } masters[] = {
        {"av1.mp4", {"-c:v", "libaom-av1", "-cpu-used", "8", "-pix_fmt", "yuv420p"}, "av1", "AV1", false},
        {"vp9.mp4", {"-c:v", "libvpx-vp9", "-deadline", "realtime", "-pix_fmt", "yuv420p"}, "vp9", "VP9", false},
        {"hdv.mov",
         {"-vf", "scale=1440:1080,setfield=tff", "-c:v", "mpeg2video", "-flags", "+ildct+ilme", "-top", "1", "-pix_fmt",
          "yuv420p", "-tag:v", "xdv3", "-b:v", "25M"},
         "mpeg2video", "MPEG-2"},
        {"xdcam.mov",
         {"-vf", "scale=1920:1080,setfield=tff", "-c:v", "mpeg2video", "-flags", "+ildct+ilme", "-top", "1", "-pix_fmt",
          "yuv422p", "-tag:v", "xd5c", "-b:v", "50M"},
         "mpeg2video", "MPEG-2"},
        {"mpeg2.mp4", {"-c:v", "mpeg2video", "-pix_fmt", "yuv420p"}, "mpeg2video", "MPEG-2"},
        {"prores4444.mov", {"-c:v", "prores_ks", "-profile:v", "4", "-pix_fmt", "yuva444p10le"}, "prores", "ProRes 4444",
         true, false},
        {"animation.mov", {"-c:v", "qtrle", "-pix_fmt", "rgb24"}, "qtrle", "", true, false, false, false},
        {"cineform.mov", {"-c:v", "cfhd"}, "cfhd", "CineForm", true, false, false, false},
        {"v210.mov", {"-c:v", "v210"}, "v210", "", true, false, false},
        {"r210.mov", {"-c:v", "r210"}, "r210", "", true, false, false},
        {"2vuy.mov", {"-c:v", "rawvideo", "-pix_fmt", "uyvy422", "-tag:v", "2vuy"}, "rawvideo", "", true, false, false},
        {"png.mov", {"-c:v", "png"}, "png", "", true, true, false},
        {"jpeg2000.mov", {"-c:v", "jpeg2000", "-pix_fmt", "yuv422p10le"}, "jpeg2000", "", true, true, false},
        {"hap.mov", {"-c:v", "hap"}, "hap", "", true, false, false},
    };
    struct Road {
        const char* output;
        std::optional<LengthResolution> resolution;
        std::optional<VideoConversionPlan::Codec> codec;
    };
    const Road roads[] = {
        {"copied.mov", std::nullopt, std::nullopt},
        {"black.mov", LengthResolution::extendWithBlack(), std::nullopt},
        {"held.mov", LengthResolution::freezeLastFrame(), std::nullopt},
        {"copied.mp4", std::nullopt, std::nullopt},
        {"black.mp4", LengthResolution::extendWithBlack(), std::nullopt},
        {"held.mp4", LengthResolution::freezeLastFrame(), std::nullopt},
        {"dnx.mov", LengthResolution::extendWithBlack(), VideoConversionPlan::Codec::dnxhdMOV},
        {"dnx.mxf", LengthResolution::freezeLastFrame(), VideoConversionPlan::Codec::dnxhdMXF},
    };
    const auto mix = sine(0.8);
    for (const auto& master : masters) {
        std::vector<std::string> making = {"-f", "lavfi", "-i", "testsrc2=s=256x144:r=25:d=0.4"};
        making.insert(making.end(), master.coding.begin(), master.coding.end());
        making.push_back((dir / master.name).string());
        ASSERT_TRUE(testing::runFFmpeg(making)) << master.name;
        const auto own = testing::probeMedia(dir / master.name);
        const std::string tag = testing::streamField(own, "video", 0, "codec_tag_string");
        const auto ownPictures = testing::pictureTimes(dir / master.name).size();
        for (const auto& road : roads) {
            SCOPED_TRACE(std::string(master.name) + " into " + road.output);
            const auto out = dir / road.output;
            const bool mp4 = fs::path(road.output).extension() == ".mp4";
            std::optional<VideoConversionPlan> plan;
            if (road.codec) {
                plan.emplace();
                plan->codec = *road.codec;
            }
            AudioConversionPlan sound = pcm24();
            if (mp4) sound.codec = AudioConversionPlan::Codec::aac(192);
            std::vector<std::string> notes;
            MediaIO::Pool pool(2);
            SoundCeiling ceiling;
            ceiling.note = [&notes](const std::string& text) { notes.push_back(text); };
            const bool held = road.resolution && road.resolution->kind == LengthResolution::Case::freezeLastFrame;
            const bool black = road.resolution && road.resolution->kind == LengthResolution::Case::extendWithBlack;
            // Coded anew for black, a picture goes into any movie.
            const bool carried =
                road.codec || (mp4 ? master.inMPEG4 : master.inQuickTime) || (black && !master.ownBlack);
            try {
                mux(dir / master.name, mix, out, sound, plan, road.resolution, 0, {}, {}, {}, pool, ceiling);
                testing::lanesReturned(pool);
            } catch (const MuxError& error) {
                testing::lanesReturned(pool);
                EXPECT_FALSE(fs::exists(out));
                if (!carried) {
                    EXPECT_TRUE(testing::isTextOf(error.message(), mp4 ? "error.mux.pictureCodecNotInMPEG4"
                                                                       : "error.mux.pictureCodecNotInQuickTime"))
                        << error.message();
                    EXPECT_NE(error.message().find(master.shown), std::string::npos) << error.message();
                } else {
                    EXPECT_TRUE(held && !master.ownHeld) << error.message();
                    EXPECT_TRUE(testing::isTextOf(error.message(), "error.mux.heldPictureCodec")) << error.message();
                }
                continue;
            }
            EXPECT_TRUE(carried) << "written though its codec does not go there";
            EXPECT_EQ(decodingComplaints(out), "");
            const auto written = testing::probeMedia(out);
            if (road.codec) {
                EXPECT_EQ(testing::streamField(written, "video", 0, "codec_name"), "dnxhd");
            } else if (black && !master.ownBlack) {
                // Coded anew, and said so.
                EXPECT_EQ(testing::notesOf(notes, "mux.note.pictureCodedAnew"), 1) << ::testing::PrintToString(notes);
            } else {
                EXPECT_EQ(testing::streamField(written, "video", 0, "codec_name"), master.codec);
                // A QuickTime master's sample entry stays its own in QuickTime.
                if (!mp4 && fs::path(master.name).extension() == ".mov") {
                    EXPECT_EQ(testing::streamField(written, "video", 0, "codec_tag_string"), tag);
                }
                if (road.resolution) { EXPECT_GT(testing::pictureTimes(out).size(), ownPictures); }
                EXPECT_EQ(testing::notesOf(notes, "mux.note.pictureCodedAnew"), 0);
            }
            fs::remove(out);
        }
    }
}

// A QuickTime master whose pictures are MXF's own (XDCAM's MPEG-2) cannot go
// in: MXF files are read for their DNx pictures alone, and the refusal says
// what the file holds instead of taking it for a damaged DNx file.
TEST_F(MuxMasterCodecs, AnMXFMasterOfAnotherCodecIsRefusedNamingIt) {
    ASSERT_TRUE(testing::runFFmpeg({"-f", "lavfi", "-i", "testsrc2=s=1920x1080:r=25:d=0.2", "-vf", "setfield=tff",
                                    "-c:v", "mpeg2video", "-flags", "+ildct+ilme", "-pix_fmt", "yuv422p", "-b:v", "50M",
                                    (dir / "xdcam.mxf").string()}));
    const auto mix = sine(0.4);
    for (const auto& road : everyRoad) {
        SCOPED_TRACE(road.output);
        try {
            layInto(dir / "xdcam.mxf", mix, dir / road.output, road);
            ADD_FAILURE() << "laid in";
        } catch (const MuxError& error) {
            EXPECT_TRUE(testing::isTextOf(error.message(), "error.video.mxfPictureNotDNx")) << error.message();
            EXPECT_NE(error.message().find("MPEG-2"), std::string::npos) << error.message();
        }
        EXPECT_FALSE(fs::exists(dir / road.output));
    }
}

// H.264 and HEVC ('hvc1') masters of 50 pictures whose last ones are damaged
// are refused on every road, by the mux and by the converter, with a text
// that names the master and the time of the damage: never an internal file,
// a black frame or the output file.
TEST_F(MuxMasterCodecs, ADamagedMasterIsRefusedNamingItAndWhereItIsDamaged) {
    const auto mix = sine(2.5);
    struct Master {
        const char* name;
        std::vector<std::string> coding;
    } masters[] = {
        {"avc.mov", {"-c:v", "libx264", "-threads", "1"}},
        {"hevc.mov", {"-c:v", "libx265", "-tag:v", "hvc1"}},
        {"hevc.mp4", {"-c:v", "libx265", "-tag:v", "hvc1"}},
    };
    const Road converted[] = {
        {"h264.mov", LengthResolution::extendWithBlack(), VideoConversionPlan::Codec::h264},
        {"prores.mov", std::nullopt, VideoConversionPlan::Codec::proRes422},
    };
    for (const auto& master : masters) {
        std::vector<std::string> making = {"-f", "lavfi", "-i", "testsrc2=s=256x144:r=25:d=2", "-pix_fmt", "yuv420p",
                                           "-g", "10", "-movflags", "+faststart"};
        making.insert(making.end(), master.coding.begin(), master.coding.end());
        making.push_back((dir / master.name).string());
        ASSERT_TRUE(testing::runFFmpeg(making));
        // The media data follow the index: their last twelfth are the last pictures'.
        const auto size = fs::file_size(dir / master.name);
        testing::corruptBytes(dir / master.name, size - size / 12, size / 14);
        ASSERT_NE(decodingComplaints(dir / master.name), "") << master.name;
        std::vector<Road> roads(std::begin(everyRoad), std::end(everyRoad));
        roads.insert(roads.end(), std::begin(converted), std::end(converted));
        for (const auto& road : roads) {
            SCOPED_TRACE(std::string(master.name) + " into " + road.output);
            const std::string text =
                testing::refusalOf([&] { layInto(dir / master.name, mix, dir / road.output, road); });
            testing::expectDamageNamingMaster(text, master.name);
            EXPECT_NE(text.find(" s"), std::string::npos) << text;
            EXPECT_FALSE(fs::exists(dir / road.output));
        }
        for (const VideoOption option : {VideoOption::h720, VideoOption::proRes422Original, VideoOption::dnxhdMXFOriginal}) {
            SCOPED_TRACE(std::string(master.name) + " converted as " + std::to_string(int(option)));
            const auto plan = *VideoConversionPlan::make(option);
            std::string text;
            try {
                VideoConverter::convert(dir / master.name,
                                        dir / (plan.codec == VideoConversionPlan::Codec::dnxhdMXF ? "c.mxf" : "c.mov"),
                                        plan, {});
                ADD_FAILURE() << "converted";
            } catch (const std::exception& error) {
                text = error.what();
            }
            EXPECT_TRUE(testing::isTextOf(text, "error.media.pictureDamaged")) << text;
            EXPECT_NE(text.find(std::string("“") + master.name + "”"), std::string::npos) << text;
        }
    }
}

// Masters with B pictures (MPEG-4 Visual as DivX-style cameras write it,
// MPEG-2, H.264) extended with black or their last picture in their own
// codec, and into DNx MXF: every packet of the movie decodes to a picture,
// the master's last one too (the one its B pictures wait on), and the MXF
// holds a picture for every frame of the mix without a word of sound cut.
TEST_F(MuxMasterCodecs, AMasterWithBPicturesKeepsItsLastPictureWhenExtended) {
    const std::pair<const char*, std::vector<std::string>> masters[] = {
        {"mpeg4.mov", {"-c:v", "mpeg4", "-bf", "2", "-qscale:v", "3"}},
        {"mpeg4.mp4", {"-c:v", "mpeg4", "-bf", "2", "-qscale:v", "3"}},
        {"mpeg2.mov", {"-c:v", "mpeg2video", "-bf", "2", "-g", "12"}},
        {"avc.mov", {"-c:v", "libx264", "-bf", "3", "-g", "25"}},
    };
    const Road roads[] = {{"black.mov", LengthResolution::extendWithBlack(), std::nullopt},
                          {"held.mov", LengthResolution::freezeLastFrame(), std::nullopt},
                          {"black.mxf", LengthResolution::extendWithBlack(), VideoConversionPlan::Codec::dnxhdMXF},
                          {"held.mxf", LengthResolution::freezeLastFrame(), VideoConversionPlan::Codec::dnxhdMXF}};
    const auto mix = sine(3.0);
    for (const auto& [name, coding] : masters) {
        std::vector<std::string> making = {"-f", "lavfi", "-i", "testsrc2=s=256x144:r=25:d=2", "-pix_fmt", "yuv420p"};
        making.insert(making.end(), coding.begin(), coding.end());
        making.push_back((dir / name).string());
        ASSERT_TRUE(testing::runFFmpeg(making)) << name;
        for (const auto& road : roads) {
            SCOPED_TRACE(std::string(name) + " into " + road.output);
            const auto out = dir / road.output;
            const auto laid = testing::laidIn(dir / name, mix, out, road);
            if (!laid) continue;
            const std::vector<std::string>& notes = *laid;
            EXPECT_EQ(decodingComplaints(out), "");
            const auto run = testing::runTool({testing::ffprobeTool().string(), "-v", "error", "-select_streams", "v:0",
                                               "-count_frames", "-count_packets", "-show_entries",
                                               "stream=nb_read_frames,nb_read_packets", "-of", "csv=p=0", out.string()});
            const auto comma = run.output.find(',');
            ASSERT_NE(comma, std::string::npos) << run.output;
            const int decoded = std::stoi(run.output.substr(0, comma));
            const int packets = std::stoi(run.output.substr(comma + 1));
            EXPECT_EQ(decoded, packets);
            // Three seconds of 25 fps pictures: the mix's length.
            if (road.codec) {
                EXPECT_EQ(decoded, 75);
            }
            EXPECT_EQ(testing::notesOf(notes, "video.note.mxfSoundCut") + testing::notesOf(notes, "mux.note.soundCut"), 0)
                << ::testing::PrintToString(notes);
            fs::remove(out);
        }
    }
}

}  // namespace
}  // namespace tarvello
