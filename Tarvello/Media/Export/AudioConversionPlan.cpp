/*
 * Turns audio conversion plans into JSON and back, and works out a plan's name suffix and PCM
 * format. Reading runs from text through the parser into decodePlan, which hands each field to a
 * small reader together with its path in the record, so that an error can say where the damage
 * lies. The readers check range and characters as well as type, and a plan is handed over only
 * once all its fields have passed. Writing goes through the to_json overloads, which check for
 * non-finite numbers before they build anything. Both directions share one table of codec names
 * and one test for which codecs carry a bit rate.
 */
#include "Tarvello/Media/Export/AudioConversionPlan.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "Tarvello/Media/Export/PlanDecodingError.h"
#include "Tarvello/Media/Export/RecordDecoding.h"

namespace tarvello {
namespace {

using json = nlohmann::json;
using Kind = PlanDecodingError::Kind;
using CodecKind = AudioConversionPlan::Codec::Kind;

// Read by decodeCodec and caseName alike, so a codec is written under the same key it is looked up
// by. A new kind needs a row here: without one caseName would fall back to "pcm" and decodeCodec
// would not find its key.
constexpr std::array<std::pair<CodecKind, std::string_view>, 8> codecNames{{
    {CodecKind::aac, "aac"},
    {CodecKind::mp3, "mp3"},
    {CodecKind::pcm, "pcm"},
    {CodecKind::g711uLaw, "g711uLaw"},
    {CodecKind::g711aLaw, "g711aLaw"},
    {CodecKind::oggVorbis, "oggVorbis"},
    {CodecKind::opus, "opus"},
    {CodecKind::flac, "flac"},
}};

// Decides for reading, writing and comparing at once. A kind listed here must have bitrateKbps in
// its record; for the others the rate is neither read, written nor compared.
bool kindHasBitrate(CodecKind kind) {
    return kind == CodecKind::aac || kind == CodecKind::mp3 || kind == CodecKind::oggVorbis ||
           kind == CodecKind::opus;
}

using RecordDecoding::failCorrupted;
using RecordDecoding::failTypeMismatch;
using RecordDecoding::join;
using RecordDecoding::member;
using RecordDecoding::optionalMember;
using RecordDecoding::readBool;
using RecordDecoding::readDouble;
using RecordDecoding::readString;
using RecordDecoding::requireObject;

// Stricter than the record reader's Int64: a plan's whole numbers are never
// written as floats, so one that is is damage.
std::int64_t readInt(const json& value, const std::string& path) {
    // The parser stores non-negative integers as unsigned, and is_number_integer is true for those
    // too. This branch therefore has to come first: 9223372036854775808, one above the Int64
    // maximum, would otherwise convert to a negative number instead of being refused.
    if (value.is_number_unsigned()) {
        auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            failCorrupted(path, "Number does not fit in Int64.");
        }
        return static_cast<std::int64_t>(v);
    }
    // 16.0 is stored as a float and is refused here, although its value is whole.
    if (!value.is_number_integer()) failTypeMismatch(path, "an Int64", value);
    return value.get<std::int64_t>();
}

// Ranges of what the writers can make: every rate, depth and bit rate a plan
// builder produces lies well inside them.
constexpr double lowestSampleRate = 1000;
constexpr double highestSampleRate = 768000;
constexpr std::int64_t highestBitrateKbps = 10000;

double readSampleRate(const json& value, const std::string& path) {
    const double rate = readDouble(value, path);
    // Both bounds are allowed. The test is negated so that a NaN, for which each comparison is
    // false, fails as well.
    if (!(rate >= lowestSampleRate && rate <= highestSampleRate)) failCorrupted(path, "Sample rate out of range.");
    return rate;
}

std::int64_t readBitDepth(const json& value, const std::string& path) {
    const std::int64_t bits = readInt(value, path);
    if (bits != 8 && bits != 16 && bits != 24 && bits != 32) failCorrupted(path, "Unsupported PCM bit depth.");
    return bits;
}

std::int64_t readBitrate(const json& value, const std::string& path) {
    const std::int64_t kbps = readInt(value, path);
    // Zero, which a codec without a bit rate holds, is refused because only kinds that have one
    // are read here.
    if (kbps < 1 || kbps > highestBitrateKbps) failCorrupted(path, "Bit rate out of range.");
    return kbps;
}

// Letters and digits only, or empty for audio that goes into another container.
std::string readFileExtension(const json& value, const std::string& path) {
    std::string extension = readString(value, path);
    // An empty string passes, since all_of is true for an empty range. "m4a" passes, while ".m4a"
    // fails on the dot. Comparing ranges keeps the test independent of the locale.
    const bool plain = extension.size() <= 16 && std::all_of(extension.begin(), extension.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    });
    if (!plain) failCorrupted(path, "File extension holds characters no extension has.");
    return extension;
}

// A token becomes part of a file name: no separators, no "..", no control characters.
std::string readNameToken(const json& value, const std::string& path) {
    std::string token = readString(value, path);
    // Two dots in a row are refused anywhere in the token, so "a..b" fails while "-1.5" passes. An
    // empty token passes too.
    const bool unsafe = token.find("..") != std::string::npos ||
                        std::any_of(token.begin(), token.end(), [](char c) {
                            // Where char is signed, the bytes of non-ASCII UTF-8 letters are
                            // negative and would count as below 0x20. The cast keeps such letters
                            // allowed.
                            const auto byte = static_cast<unsigned char>(c);
                            return c == '/' || c == '\\' || byte < 0x20 || byte == 0x7F;
                        });
    if (unsafe) failCorrupted(path, "Name token holds characters a file name must not.");
    return token;
}

// The JSON library would write NaN or infinity as null, and the number would be lost without an
// error.
void requireFinite(double value, const char* what) {
    if (!std::isfinite(value)) {
        throw std::invalid_argument(std::string("non-finite ") + what + " cannot be written as JSON");
    }
}

void requireFinite(const LoudnessTarget& target) {
    requireFinite(target.lufs, "loudness level");
    if (target.truePeakCeiling) requireFinite(*target.truePeakCeiling, "peak ceiling");
}

// Fills a local target and returns it only when complete, so a throw leaves the caller's object as
// it was.
LoudnessTarget decodeTarget(const json& value, const std::string& path) {
    requireObject(value, path);
    LoudnessTarget target;
    std::string modePath = join(path, "mode");
    auto modeText = readString(member(value, "mode", path), modePath);
    auto mode = loudnessTargetModeFromRawValue(modeText);
    if (!mode) {
        throw PlanDecodingError(Kind::dataCorrupted, modePath,
                                "Cannot initialize Mode from invalid String value " + modeText);
    }
    target.mode = *mode;
    target.lufs = readDouble(member(value, "lufs", path), join(path, "lufs"));
    if (const json* ceiling = optionalMember(value, "truePeakCeiling")) {
        target.truePeakCeiling = readDouble(*ceiling, join(path, "truePeakCeiling"));
    }
    target.peakIsSamplePeak = readBool(member(value, "peakIsSamplePeak", path), join(path, "peakIsSamplePeak"));
    target.truePeakLimited = readBool(member(value, "truePeakLimited", path), join(path, "truePeakLimited"));
    target.suffixToken = readNameToken(member(value, "suffixToken", path), join(path, "suffixToken"));
    return target;
}

AudioConversionPlan::Codec decodeCodec(const json& value, const std::string& path) {
    requireObject(value, path);
    // Only keys that name a case count; anything else is ignored.
    const std::pair<CodecKind, std::string_view>* found = nullptr;
    // A codec is an object whose one known key names the kind, as in {"aac": {"bitrateKbps":
    // 256}}. Counting the matches tells none from several: {"aac": {}, "mp3": {}} gives 2 and is
    // refused, since either could be meant.
    int count = 0;
    for (const auto& entry : codecNames) {
        if (value.contains(entry.second)) {
            found = &entry;
            ++count;
        }
    }
    // Past this check found is set, which the lines below rely on.
    if (count != 1) {
        throw PlanDecodingError(Kind::typeMismatch, path, "Invalid number of keys found, expected one.");
    }
    std::string casePath = join(path, found->second);
    const json& payload = value.at(found->second);
    // Kinds without a bit rate need an object as well, as in {"pcm": {}}. A bitrateKbps inside it
    // is ignored and the rate stays 0.
    requireObject(payload, casePath);
    AudioConversionPlan::Codec codec{found->first, 0};
    if (kindHasBitrate(found->first)) {
        codec.bitrateKbps = readBitrate(member(payload, "bitrateKbps", casePath), join(casePath, "bitrateKbps"));
    }
    return codec;
}

AudioConversionPlan decodePlan(const json& value) {
    const std::string path;
    requireObject(value, path);
    AudioConversionPlan plan;
    plan.codec = decodeCodec(member(value, "codec", path), "codec");
    if (const json* rate = optionalMember(value, "sampleRate")) plan.sampleRate = readSampleRate(*rate, "sampleRate");
    if (const json* depth = optionalMember(value, "pcmBitDepth")) {
        plan.pcmBitDepth = readBitDepth(*depth, "pcmBitDepth");
    }
    plan.pcmIsFloat = readBool(member(value, "pcmIsFloat", path), "pcmIsFloat");
    plan.fileExtension = readFileExtension(member(value, "fileExtension", path), "fileExtension");
    if (const json* type = optionalMember(value, "fileTypeRaw")) plan.fileTypeRaw = readString(*type, "fileTypeRaw");
    const json& parts = member(value, "suffixParts", path);
    // size() answers for other types too, 1 for a string for example, and indexing would then
    // throw the library's own type error instead of a decoding error.
    if (!parts.is_array()) failTypeMismatch("suffixParts", "an Array", parts);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // The index goes into the path, so a bad third token is reported at suffixParts.2.
        plan.suffixParts.push_back(readNameToken(parts[i], "suffixParts." + std::to_string(i)));
    }
    plan.embedTags = readBool(member(value, "embedTags", path), "embedTags");
    if (const json* target = optionalMember(value, "loudness")) plan.loudness = decodeTarget(*target, "loudness");
    if (const json* note = optionalMember(value, "rateConversionNote")) {
        plan.rateConversionNote = readString(*note, "rateConversionNote");
    }
    return plan;
}

}  // namespace

// The spellings must match those in loudnessTargetModeFromRawValue, or a written target could not
// be read back.
std::string_view rawValue(LoudnessTarget::Mode mode) {
    return mode == LoudnessTarget::Mode::integratedLUFS ? "integratedLUFS" : "rmsDBFS";
}

std::optional<LoudnessTarget::Mode> loudnessTargetModeFromRawValue(std::string_view raw) {
    if (raw == "integratedLUFS") return LoudnessTarget::Mode::integratedLUFS;
    if (raw == "rmsDBFS") return LoudnessTarget::Mode::rmsDBFS;
    return std::nullopt;
}

std::string_view caseName(CodecKind kind) {
    for (const auto& entry : codecNames) {
        if (entry.first == kind) return entry.second;
    }
    return "pcm";
}

bool AudioConversionPlan::Codec::hasBitrate() const { return kindHasBitrate(kind); }

// Agrees with what is stored: a pcm codec holding 128 is written without the rate and read back
// with 0, and the two still compare equal.
bool operator==(const AudioConversionPlan::Codec& a, const AudioConversionPlan::Codec& b) {
    if (a.kind != b.kind) return false;
    return !a.hasBitrate() || a.bitrateKbps == b.bitrateKbps;
}

// Parts "a" and "b" give "_a_b", and an empty list gives an empty suffix. The loudness target's
// suffixToken is not added here; only suffixParts counts.
std::string AudioConversionPlan::fileNameSuffix() const {
    std::string suffix;
    for (const auto& part : suffixParts) suffix += "_" + part;
    return suffix;
}

AudioConversionPlan::PCMFormat AudioConversionPlan::resolvedPCMFormat(
    const std::optional<SourceStreamDescription>& sourceFormat) const {
    // pcmIsFloat matters only together with a depth of the plan's own.
    if (pcmBitDepth) return {*pcmBitDepth, pcmIsFloat};
    // An unknown or compressed source has no PCM depth to follow, so 24-bit integer is used.
    if (!sourceFormat || !sourceFormat->isLinearPCM) return {24, false};
    // Must come before the integer depths, which include 32 and would turn a float source into
    // integer samples.
    if (sourceFormat->isFloat && sourceFormat->bitsPerChannel == 32) return {32, true};
    int bits = sourceFormat->bitsPerChannel;
    if (bits == 8 || bits == 16 || bits == 32) return {bits, false};
    // Reached by 24 itself and by depths not listed above: 20-bit integer and 64-bit float sources
    // both become 24-bit integer.
    return {24, false};
}

void to_json(json& out, const LoudnessTarget& target) {
    // Checked before anything is built: a throw inside a half-made JSON value leaks.
    requireFinite(target);
    out = json::object();
    out["mode"] = std::string(rawValue(target.mode));
    out["lufs"] = target.lufs;
    // An absent ceiling is left out rather than written as null; the plan's optional fields are
    // treated likewise.
    if (target.truePeakCeiling) out["truePeakCeiling"] = *target.truePeakCeiling;
    out["peakIsSamplePeak"] = target.peakIsSamplePeak;
    out["truePeakLimited"] = target.truePeakLimited;
    out["suffixToken"] = target.suffixToken;
}

void from_json(const json& in, LoudnessTarget& target) { target = decodeTarget(in, ""); }

void to_json(json& out, const AudioConversionPlan::Codec& codec) {
    json payload = json::object();
    // Without a rate the payload stays an empty object, which decodeCodec still requires.
    if (codec.hasBitrate()) payload["bitrateKbps"] = codec.bitrateKbps;
    out = json::object();
    out[std::string(caseName(codec.kind))] = std::move(payload);
}

void from_json(const json& in, AudioConversionPlan::Codec& codec) { codec = decodeCodec(in, ""); }

void to_json(json& out, const AudioConversionPlan& plan) {
    if (plan.sampleRate) requireFinite(*plan.sampleRate, "sample rate");
    // The target's own to_json checks this again, but by then the plan's object is partly built.
    if (plan.loudness) requireFinite(*plan.loudness);
    out = json::object();
    out["codec"] = plan.codec;
    if (plan.sampleRate) out["sampleRate"] = *plan.sampleRate;
    if (plan.pcmBitDepth) out["pcmBitDepth"] = *plan.pcmBitDepth;
    out["pcmIsFloat"] = plan.pcmIsFloat;
    out["fileExtension"] = plan.fileExtension;
    if (plan.fileTypeRaw) out["fileTypeRaw"] = *plan.fileTypeRaw;
    out["suffixParts"] = plan.suffixParts;
    out["embedTags"] = plan.embedTags;
    if (plan.loudness) out["loudness"] = *plan.loudness;
    if (plan.rateConversionNote) out["rateConversionNote"] = *plan.rateConversionNote;
}

void from_json(const json& in, AudioConversionPlan& plan) { plan = decodePlan(in); }

AudioConversionPlan decodeAudioConversionPlan(std::string_view text) {
    json value;
    try {
        // Only the parsing sits inside the try. Errors from decodePlan already carry their path
        // and pass through unchanged.
        value = json::parse(text);
    } catch (const json::exception& error) {
        failCorrupted("", std::string("The given data was not valid JSON: ") + error.what());
    }
    return decodePlan(value);
}

}  // namespace tarvello
