/*
 * Checks the stored JSON form of AudioConversionPlan and the small rules of the type itself. Plans
 * are written through the nlohmann conversion and read back with decodeAudioConversionPlan, which
 * reports trouble as a PlanDecodingError holding a kind and the dotted path of the place. Many
 * tests start from wavePlan, change a member or a piece of its JSON, and then expect either an
 * equal plan or an exact kind and path. The last tests cover equality, the file name suffix and
 * the choice of PCM format.
 */
#include <gtest/gtest.h>


#include <nlohmann/json.hpp>

#include "Tarvello/Media/Export/AudioConversionPlan.h"
#include "Tarvello/Media/Export/PlanDecodingError.h"

namespace tarvello {
namespace {

using json = nlohmann::json;
using Codec = AudioConversionPlan::Codec;

AudioConversionPlan wavePlan() {
    AudioConversionPlan plan;
    plan.codec = Codec::pcm();
    plan.sampleRate = 48000;
    plan.pcmBitDepth = 24;
    plan.fileExtension = "wav";
    plan.fileTypeRaw = std::string(AudioConversionPlan::fileTypeWAVE);
    plan.suffixParts = {"24bit", "48kHz", "-23LUFS"};
    plan.loudness = LoudnessTarget{LoudnessTarget::Mode::integratedLUFS, -23, -1.0, false, false, "-23LUFS"};
    return plan;
}

AudioConversionPlan decode(const std::string& text) { return decodeAudioConversionPlan(text); }

// Returns the error so that callers can compare its kind and path. Text that decodes is recorded
// as a failure, but that does not leave the function, so a value must still be returned.
// Exceptions of another type pass through and fail the test.
PlanDecodingError decodeError(const std::string& text) {
    try {
        decode(text);
    } catch (const PlanDecodingError& e) {
        return e;
    }
    ADD_FAILURE() << "decoded without error: " << text;
    return PlanDecodingError(PlanDecodingError::Kind::dataCorrupted, "", "");
}

// The minimal plan members with a codec of our choice.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    // Searching resumes behind the inserted text, so a replacement that contains the searched text
    // is not replaced again. from must not be empty, because an empty string is found at every
    // position.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The codec goes in as raw JSON, so callers can pass a wrong type or an unknown key as well as a
// valid codec. The optional members are left out.
std::string withCodec(const std::string& codec) {
    return R"({"codec":)" + codec +
           R"(,"pcmIsFloat":false,"fileExtension":"wav","suffixParts":[],"embedTags":false})";
}

TEST(AudioConversionPlan, ReadsTheDocumentedWavePlanAndWritesItBack) {
    const std::string stored = R"({
        "codec": {"pcm": {}}, "sampleRate": 48000, "pcmBitDepth": 24, "pcmIsFloat": false,
        "fileExtension": "wav", "fileTypeRaw": "com.microsoft.waveform-audio",
        "suffixParts": ["24bit", "48kHz", "-23LUFS"], "embedTags": false,
        "loudness": {"mode": "integratedLUFS", "lufs": -23, "truePeakCeiling": -1,
                     "peakIsSamplePeak": false, "truePeakLimited": false, "suffixToken": "-23LUFS"}})";
    AudioConversionPlan plan = decode(stored);
    EXPECT_EQ(plan, wavePlan());
    EXPECT_EQ(plan.fileNameSuffix(), "_24bit_48kHz_-23LUFS");

    json written = plan;
    // Compared as JSON values, so key order and spacing do not count and the integer -23 equals a
    // floating-point -23.0.
    EXPECT_EQ(written, json::parse(stored));
    EXPECT_FALSE(written.contains("rateConversionNote"));
    EXPECT_EQ(json(Codec::mp3(320)).dump(), R"({"mp3":{"bitrateKbps":320}})");
}

TEST(AudioConversionPlan, EveryCodecAndOptionalRoundTripsExactly) {
    for (Codec codec : {Codec::aac(256), Codec::mp3(320), Codec::pcm(), Codec::g711uLaw(), Codec::g711aLaw(),
                        Codec::oggVorbis(192), Codec::opus(96), Codec::flac()}) {
        AudioConversionPlan plan = wavePlan();
        plan.codec = codec;
        plan.sampleRate = 44100.123456789012;  // needs every digit to survive
        plan.pcmIsFloat = true;
        plan.embedTags = true;
        plan.rateConversionNote = "note ü";
        plan.loudness->truePeakCeiling = -0.25;
        plan.loudness->mode = LoudnessTarget::Mode::rmsDBFS;
        auto text = json(plan).dump();
        EXPECT_EQ(decode(text), plan) << text;
    }
    AudioConversionPlan bare;
    bare.fileExtension = "";
    EXPECT_EQ(decode(json(bare).dump()), bare);
}

TEST(AudioConversionPlan, MissingOrNullOptionalsReadAsAbsentAndStayOmitted) {
    auto nulls = R"({"codec":{"flac":{}},"sampleRate":null,"pcmBitDepth":null,"pcmIsFloat":false,
        "fileExtension":"flac","fileTypeRaw":null,"suffixParts":[],"embedTags":false,"loudness":null,
        "rateConversionNote":null,"unknownMember":{"anything":1}})";
    // One text omits the optional members; the other sets them to null and adds an unknown one.
    // Both must read as the same absence.
    for (const std::string& text : {withCodec(R"({"flac":{}})"), std::string(nulls)}) {
        AudioConversionPlan plan = decode(text);
        EXPECT_FALSE(plan.sampleRate || plan.pcmBitDepth || plan.fileTypeRaw || plan.loudness ||
                     plan.rateConversionNote);
        json back = plan;
        for (const char* key : {"sampleRate", "pcmBitDepth", "fileTypeRaw", "loudness", "rateConversionNote"}) {
            EXPECT_FALSE(back.contains(key)) << key;
        }
    }
    auto target = json::parse(R"({"mode":"rmsDBFS","lufs":-14,"peakIsSamplePeak":true,
        "truePeakLimited":false,"suffixToken":"-14RMS","extra":true})").get<LoudnessTarget>();
    EXPECT_FALSE(target.truePeakCeiling);
}

TEST(AudioConversionPlan, CodecObjectsAreReadByTheirOneRecognisedKey) {
    // Keys that name no codec are left out of the count, and content that a codec has no use for
    // is ignored.
    EXPECT_EQ(decode(withCodec(R"({"pcm":{"ignored":1},"notACase":{}})")).codec, Codec::pcm());
    EXPECT_EQ(decode(withCodec(R"({"aac":{"bitrateKbps":256}})")).codec, Codec::aac(256));

    for (const char* codec : {R"({"pcm":{},"flac":{}})", "{}", R"({"wav":{}})"}) {
        auto error = decodeError(withCodec(codec));
        EXPECT_EQ(error.kind(), PlanDecodingError::Kind::typeMismatch) << codec;
        EXPECT_EQ(error.codingPath(), "codec");
        EXPECT_EQ(error.debugDescription(), "Invalid number of keys found, expected one.");
    }
}

TEST(AudioConversionPlan, DamagedRecordsFailWithTheirPlaceNamed) {
    using K = PlanDecodingError::Kind;
    struct Case {
        std::string text;
        K kind;
        std::string path;
    };
    // An empty value removes the member. Any other value is parsed as JSON, so a string needs its
    // own quotes: 48000 in quotes makes a string where a number belongs.
    auto plan = [](const std::string& replaceKey, const std::string& value) {
        json j = wavePlan();
        if (value.empty()) {
            j.erase(replaceKey);
        } else {
            j[replaceKey] = json::parse(value);
        }
        return j.dump();
    };
    auto target = [](const std::string& key, const std::string& value) {
        json j = wavePlan();
        if (value.empty()) {
            j["loudness"].erase(key);
        } else {
            j["loudness"][key] = json::parse(value);
        }
        return j.dump();
    };
    // A missing member is reported at the object that should hold it, so a lost bitrateKbps gives
    // codec.aac, while a wrong value is reported at its own place, with array positions counted
    // from zero. Wrong JSON types are typeMismatch. A value of the right type that cannot be held
    // is dataCorrupted, such as 18446744073709551615, which exceeds a signed 64-bit integer, or a
    // mode whose first letter has the wrong case.
    const std::vector<Case> cases = {
        {withCodec(R"({"aac":{}})"), K::keyNotFound, "codec.aac"},
        {withCodec(R"({"aac":{"bitrateKbps":"256"}})"), K::typeMismatch, "codec.aac.bitrateKbps"},
        {withCodec(R"({"mp3":{"bitrateKbps":320.5}})"), K::typeMismatch, "codec.mp3.bitrateKbps"},
        {withCodec(R"({"opus":{"bitrateKbps":18446744073709551615}})"), K::dataCorrupted, "codec.opus.bitrateKbps"},
        {withCodec(R"({"pcm":true})"), K::typeMismatch, "codec.pcm"},
        {withCodec(R"("pcm")"), K::typeMismatch, "codec"},
        {plan("codec", ""), K::keyNotFound, ""},
        {plan("pcmIsFloat", ""), K::keyNotFound, ""},
        {plan("suffixParts", ""), K::keyNotFound, ""},
        {plan("embedTags", "0"), K::typeMismatch, "embedTags"},
        {plan("sampleRate", R"("48000")"), K::typeMismatch, "sampleRate"},
        {plan("pcmBitDepth", "24.5"), K::typeMismatch, "pcmBitDepth"},
        {plan("suffixParts", R"(["24bit", 48])"), K::typeMismatch, "suffixParts.1"},
        {plan("fileExtension", "null"), K::typeMismatch, "fileExtension"},
        {target("mode", R"("IntegratedLUFS")"), K::dataCorrupted, "loudness.mode"},
        {target("mode", R"("lufs")"), K::dataCorrupted, "loudness.mode"},
        {target("lufs", ""), K::keyNotFound, "loudness"},
        {target("suffixToken", ""), K::keyNotFound, "loudness"},
        {target("truePeakCeiling", R"("-1")"), K::typeMismatch, "loudness.truePeakCeiling"},
        {"[]", K::typeMismatch, ""},
    };
    for (const auto& c : cases) {
        auto error = decodeError(c.text);
        EXPECT_EQ(error.kind(), c.kind) << c.text << "\n" << error.what();
        EXPECT_EQ(error.codingPath(), c.path) << c.text;
    }
}

// Recovery records feed output names and writer settings: values no plan of
// this program holds are refused like a damaged record.
TEST(AudioConversionPlan, ValuesNoPlanHoldsAreRefused) {
    auto with = [](const std::string& key, const std::string& value) {
        json j = wavePlan();
        j[key] = json::parse(value);
        return j.dump();
    };
    // Assigns the value as a plain string, so unlike in with it carries no quotes of its own.
    auto token = [](const std::string& value) {
        json j = wavePlan();
        j["loudness"]["suffixToken"] = value;
        return j.dump();
    };
    // Apart from the last two, these have the right JSON types and fail on their values. Name
    // parts holding a slash, a backslash, a control character or two dots in a row are refused,
    // and so is an extension starting with a dot. An empty part is accepted, as the path there
    // blames index 2 and not 1. 1e400 does not fit a double, so it replaces 12345 in the finished
    // text; like cut-off text, it fails as a whole and has an empty path.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {with("sampleRate", "-48000"), "sampleRate"},
        {with("sampleRate", "0"), "sampleRate"},
        {with("sampleRate", "1e300"), "sampleRate"},
        {with("pcmBitDepth", "-24"), "pcmBitDepth"},
        {with("pcmBitDepth", "0"), "pcmBitDepth"},
        {with("pcmBitDepth", "20"), "pcmBitDepth"},
        {withCodec(R"({"mp3":{"bitrateKbps":0}})"), "codec.mp3.bitrateKbps"},
        {withCodec(R"({"aac":{"bitrateKbps":-5}})"), "codec.aac.bitrateKbps"},
        {withCodec(R"({"opus":{"bitrateKbps":9223372036854775807}})"), "codec.opus.bitrateKbps"},
        {with("fileExtension", R"("../../etc")"), "fileExtension"},
        {with("fileExtension", R"("wav/")"), "fileExtension"},
        {with("fileExtension", R"(".wav")"), "fileExtension"},
        {with("fileExtension", R"("wa\u0000v")"), "fileExtension"},
        {with("suffixParts", R"(["24bit", "a/b"])"), "suffixParts.1"},
        {with("suffixParts", R"([".."])"), "suffixParts.0"},
        {with("suffixParts", R"(["x..y"])"), "suffixParts.0"},
        {with("suffixParts", R"(["ok", "", "nul\u0000"])"), "suffixParts.2"},
        {with("suffixParts", R"(["line\nbreak"])"), "suffixParts.0"},
        {with("suffixParts", R"(["back\\slash"])"), "suffixParts.0"},
        {token("../-23LUFS"), "loudness.suffixToken"},
        {replaceAll(with("sampleRate", "12345"), "12345", "1e400"), ""},
        {"{\"codec\": ", ""},
    };
    for (const auto& [text, path] : refused) {
        auto error = decodeError(text);
        EXPECT_EQ(error.kind(), PlanDecodingError::Kind::dataCorrupted) << text << "\n" << error.what();
        EXPECT_EQ(error.codingPath(), path) << text;
    }

    // What the builders write reads back: an empty extension, dotted rate tokens, signs.
    AudioConversionPlan plan = wavePlan();
    plan.fileExtension = "";
    // A single dot is allowed, as in 44.1kHz, though two in a row are refused above.
    plan.suffixParts = {"G711-ALaw", "44.1kHz", "-16.5LUFS", "320kbit", "8bit", "32float"};
    plan.sampleRate = 8000;
    plan.pcmBitDepth = 8;
    plan.codec = Codec::opus(6);
    EXPECT_EQ(decode(json(plan).dump()), plan);
}

TEST(AudioConversionPlan, NonFiniteNumbersAreRefusedOnWriting) {
    // JSON would store them as null, which reads back as a different plan.
    AudioConversionPlan plan = wavePlan();
    plan.sampleRate = std::numeric_limits<double>::quiet_NaN();
    EXPECT_THROW({ json written = plan; }, std::invalid_argument);
    plan = wavePlan();
    plan.loudness->lufs = -std::numeric_limits<double>::infinity();
    EXPECT_THROW({ json written = plan; }, std::invalid_argument);
}

TEST(AudioConversionPlan, EqualityCoversEveryMember) {
    AudioConversionPlan a = wavePlan();
    AudioConversionPlan b = a;
    EXPECT_EQ(a, b);
    b.rateConversionNote = "x";
    EXPECT_NE(a, b);
    // b is reset to a before the next change, so a single member causes each inequality.
    b = a;
    // The order of the parts counts, since it decides the file name.
    std::swap(b.suffixParts[0], b.suffixParts[1]);
    EXPECT_NE(a, b);
    b = a;
    b.loudness->suffixToken = "-23LKFS";
    EXPECT_NE(a, b);
    EXPECT_NE(Codec::aac(256), Codec::aac(320));
    EXPECT_NE(Codec::aac(256), Codec::mp3(256));
    // Kinds without a bit rate ignore the field.
    EXPECT_EQ((Codec{Codec::Kind::flac, 5}), Codec::flac());
}

TEST(AudioConversionPlan, NameSuffixJoinsPartsWithUnderscores) {
    AudioConversionPlan plan;
    EXPECT_EQ(plan.fileNameSuffix(), "");
    plan.suffixParts = {"G711-uLaw"};
    // Parts get their underscore in front, so one part alone has it too, while an empty list adds
    // nothing to the name.
    EXPECT_EQ(plan.fileNameSuffix(), "_G711-uLaw");
}

TEST(AudioConversionPlan, ResolvedPCMFormatFollowsPlanThenSource) {
    using F = AudioConversionPlan::PCMFormat;
    auto pcm = [](int bits, bool isFloat) { return SourceStreamDescription{48000, true, isFloat, bits, 2}; };
    const SourceStreamDescription compressed{48000, false, false, 0, 2};
    struct Case {
        std::optional<SourceStreamDescription> source;
        F expected;
    };
    // The plan has no depth at first, so the source decides. 8, 16 and 32 bits are kept, with 32
    // either integer or float; 20 bits become 24, and 64-bit float, compressed or unknown sources
    // give 24-bit integer.
    const std::vector<Case> cases = {
        {pcm(32, true), {32, true}}, {pcm(32, false), {32, false}}, {pcm(16, false), {16, false}},
        {pcm(8, false), {8, false}}, {pcm(20, false), {24, false}}, {pcm(64, true), {24, false}},
        {compressed, {24, false}},   {std::nullopt, {24, false}},
    };
    AudioConversionPlan plan;
    for (const auto& c : cases) EXPECT_EQ(plan.resolvedPCMFormat(c.source), c.expected);
    // A depth in the plan overrides the source completely, including its float flag: a 32-bit
    // float source now gives 16-bit integer.
    plan.pcmBitDepth = 16;
    for (const auto& c : cases) EXPECT_EQ(plan.resolvedPCMFormat(c.source), (F{16, false}));
}

}  // namespace
}  // namespace tarvello
