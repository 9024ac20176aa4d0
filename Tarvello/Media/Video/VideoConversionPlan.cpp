/*
 * Decides how a video is converted: codec, raster, frame rate, timing and the picture properties
 * that survive. A plan is made from a menu option or decoded from JSON, and is then applied to a
 * concrete track. makeScalingComposition joins the size from outputSize with the rate from
 * targetFrameRate, and the resulting composition feeds pictureTick and keptCleanAperture.
 * writerOutputSettings and encoderSettings turn the outcome into encoder parameters. The plan's
 * own methods read it without changing it, and the JSON writer and reader must agree on member
 * names and codec spellings.
 */
#include "Tarvello/Media/Video/VideoConversionPlan.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "Platform/Localization/Localization.h"
#include "Platform/Media/ColorConstants.h"
#include "Tarvello/Media/Export/PlanDecodingError.h"
#include "Tarvello/Media/Video/VideoColorTags.h"

namespace tarvello {

namespace {

using Codec = VideoConversionPlan::Codec;
using Kind = PlanDecodingError::Kind;

// Read in both directions, by rawValue and videoCodecFromRawValue. The spellings are the JSON form
// of a codec, so changing one makes plans encoded earlier undecodable.
constexpr std::array<std::pair<Codec, std::string_view>, 5> videoCodecNames{{
    {Codec::h264, "h264"},
    {Codec::jpeg, "jpeg"},
    {Codec::proRes422, "proRes422"},
    {Codec::dnxhdMOV, "dnxhdMOV"},
    {Codec::dnxhdMXF, "dnxhdMXF"},
}};

// A common frame rate with its exact frame duration of value / timescale seconds.
struct KnownRate {
    double rate;
    std::int64_t value;
    std::int32_t timescale;
};
// The order matters, since the first match within 0.02 wins and the ranges around 23.976 and 24
// overlap: a rate of 23.99 fits both and becomes 1001 / 24000.
constexpr std::array<KnownRate, 9> knownRates{{
    {23.976, 1001, 24000},
    {24, 1, 24},
    {25, 1, 25},
    {29.97, 1001, 30000},
    {30, 1, 30},
    {48, 1, 48},
    {50, 1, 50},
    {59.94, 1001, 60000},
    {60, 1, 60},
}};

// Whole pixels of a finite size; what is not finite counts as nothing.
double wholePixels(double value) {
    if (!std::isfinite(value)) return 0;
    // The limits keep the result within int, to which several callers convert it.
    return std::round(std::clamp(value, -1e9, 1e9));
}

// A side that is not finite counts as nothing; huge ones are held to what a raster can be.
double usableSide(double side) { return std::isfinite(side) ? std::clamp(side, -1e9, 1e9) : 0.0; }

// Pixels that are not square widen (or narrow) the stored width; after a
// quarter turn that side stands upright. The shown length of that side,
// unrounded, and whether it is the upright one; none for square pixels.
std::optional<std::pair<double, bool>> stretchedSide(const MediaTrack& track) {
    // An aspect with a zero or negative part counts as square, which also keeps the division below
    // from meeting zero.
    if (track.pixelAspectNum <= 0 || track.pixelAspectDen <= 0 || track.pixelAspectNum == track.pixelAspectDen)
        return std::nullopt;
    const double aspect = double(track.pixelAspectNum) / double(track.pixelAspectDen);
    // A turn of 90 or 270 degrees leaves a remainder of 90, while 0 and 180 leave none. Any other
    // angle that is no multiple of 180 is treated as a quarter turn too.
    const bool quarter = std::fmod(std::abs(track.rotationDegrees), 180.0) != 0;
    // The display sides are already turned, so the stored width is found in the display height
    // after a quarter turn. A 1440 x 1080 picture with 4:3 pixels gives 1920 as its width; turned
    // by 90 degrees, it gives 1920 as its height.
    const int stored = std::abs(quarter ? track.displayHeight : track.displayWidth);
    return std::pair{double(stored) * aspect, quarter};
}

// One body for both JSON types, so the sorted and the ordered form cannot differ in content.
// Numbers are checked before the output is touched: the library would write a non-finite one as
// null, which readPlan takes for an absent member.
template <class Json>
void writePlan(Json& out, const VideoConversionPlan& plan) {
    auto finite = [](double value, const char* what) {
        if (!std::isfinite(value)) throw std::invalid_argument(std::string("non-finite ") + what + " cannot be written as JSON");
    };
    if (plan.maxSize) finite(plan.maxSize->width, "width"), finite(plan.maxSize->height, "height");
    if (plan.scaleFactor) finite(*plan.scaleFactor, "scale factor");
    if (plan.maxFrameRate) finite(*plan.maxFrameRate, "frame rate");
    out = Json::object();
    out["codec"] = std::string(rawValue(plan.codec));
    if (plan.maxSize) out["maxSize"] = Json::array({plan.maxSize->width, plan.maxSize->height});
    if (plan.scaleFactor) out["scaleFactor"] = *plan.scaleFactor;
    if (plan.maxFrameRate) out["maxFrameRate"] = *plan.maxFrameRate;
    if (plan.fixedSuffixToken) out["fixedSuffixToken"] = *plan.fixedSuffixToken;
}

// Never returns, so callers may go on as if the type had been checked.
template <class Json>
[[noreturn]] void decodeMismatch(const std::string& path, const char* expected, const Json& found) {
    throw PlanDecodingError(Kind::typeMismatch, path,
                            std::string("Expected to decode ") + expected + " but found " + found.type_name() + ".");
}

// Null and absent mean the same for optional members. The pointer refers into the object and is
// valid only as long as that lives unchanged.
template <class Json>
const Json* planMember(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

template <class Json>
double planDouble(const Json& value, const std::string& path) {
    // Integers pass as well, so a frame rate written as 25 reads as 25.0.
    if (!value.is_number()) decodeMismatch(path, "a Double", value);
    return value.template get<double>();
}

// The codec is the one required member. It is looked up directly and not through planMember, so a
// null codec is reported as a wrong type and not as a missing key. Unknown members are ignored.
template <class Json>
VideoConversionPlan readPlan(const Json& in) {
    if (!in.is_object()) decodeMismatch("", "a dictionary", in);
    auto codecValue = in.find("codec");
    if (codecValue == in.end())
        throw PlanDecodingError(Kind::keyNotFound, "", "No value associated with key \"codec\".");
    if (!codecValue->is_string()) decodeMismatch("codec", "a String", *codecValue);
    const auto raw = codecValue->template get<std::string>();
    auto codec = videoCodecFromRawValue(raw);
    if (!codec)
        throw PlanDecodingError(Kind::dataCorrupted, "codec", "Cannot initialize Codec from invalid String value " + raw);
    VideoConversionPlan plan;
    plan.codec = *codec;
    if (const Json* size = planMember(in, "maxSize")) {
        if (!size->is_array() || size->size() != 2) decodeMismatch("maxSize", "a CGSize of two numbers", *size);
        plan.maxSize = VideoConversionPlan::Size{planDouble((*size)[0], "maxSize.0"), planDouble((*size)[1], "maxSize.1")};
    }
    if (const Json* factor = planMember(in, "scaleFactor")) plan.scaleFactor = planDouble(*factor, "scaleFactor");
    if (const Json* rate = planMember(in, "maxFrameRate")) plan.maxFrameRate = planDouble(*rate, "maxFrameRate");
    if (const Json* token = planMember(in, "fixedSuffixToken")) {
        if (!token->is_string()) decodeMismatch("fixedSuffixToken", "a String", *token);
        plan.fixedSuffixToken = token->template get<std::string>();
    }
    return plan;
}

}  // namespace

std::string_view rawValue(Codec codec) {
    for (const auto& [value, name] : videoCodecNames)
        if (value == codec) return name;
    // Reached only by a value outside the table, so the function has a result for any input.
    return "h264";
}

// The match is exact, including upper and lower case.
std::optional<Codec> videoCodecFromRawValue(std::string_view raw) {
    for (const auto& [value, name] : videoCodecNames)
        if (name == raw) return value;
    return std::nullopt;
}

// The size box comes from maxDimensions for whatever option has one; the switch adds scale factor,
// codec, rate cap and file name token. keepOriginal gives no plan, which callers must read as "do
// not convert". A new option without its own case falls to the default and keeps the plan's preset
// codec.
std::optional<VideoConversionPlan> VideoConversionPlan::make(VideoOption option) {
    using V = VideoOption;
    VideoConversionPlan plan;
    if (auto box = maxDimensions(option)) plan.maxSize = Size{double(box->first), double(box->second)};
    switch (option) {
    case V::keepOriginal: return std::nullopt;
    case V::p125: plan.scaleFactor = 0.125; break;
    case V::p25: plan.scaleFactor = 0.25; break;
    case V::p50: plan.scaleFactor = 0.5; break;
    case V::photoJPEGOriginal:
        plan.codec = Codec::jpeg;
        plan.fixedSuffixToken = localized("video.photoJPEG.fileToken");
        break;
    case V::photoJPEGHD25:
        plan.codec = Codec::jpeg;
        plan.maxFrameRate = 25;
        plan.fixedSuffixToken = localized("video.photoJPEG.fileToken") + "-HD25";
        break;
    case V::proRes422Original:
        plan.codec = Codec::proRes422;
        plan.fixedSuffixToken = "PRORES-422";
        break;
    case V::proRes422HD25:
        plan.codec = Codec::proRes422;
        plan.maxFrameRate = 25;
        plan.fixedSuffixToken = "PRORES-422-HD25";
        break;
    case V::dnxhdMOVOriginal:
        plan.codec = Codec::dnxhdMOV;
        plan.fixedSuffixToken = "DNXHD";
        break;
    case V::dnxhdMOVHD25:
        plan.codec = Codec::dnxhdMOV;
        plan.maxFrameRate = 25;
        plan.fixedSuffixToken = "DNXHD-HD25";
        break;
    case V::dnxhdMXFOriginal:
        plan.codec = Codec::dnxhdMXF;
        plan.fixedSuffixToken = "DNXHD-MXF";
        break;
    case V::dnxhdMXFHD25:
        plan.codec = Codec::dnxhdMXF;
        plan.maxFrameRate = 25;
        plan.fixedSuffixToken = "DNXHD-MXF-HD25";
        break;
    default: break;  // the H.264 boxes
    }
    return plan;
}

std::optional<double> VideoConversionPlan::scaling(double w, double h) const {
    std::optional<double> factor;
    if (maxSize && w > 0 && h > 0) {
        const double c = std::min(maxSize->width / w, maxSize->height / h);
        // A picture that already fits is not enlarged: 1280 x 720 in a box of 1920 x 1080 gives
        // 1.5 and so no factor, while 3840 x 2160 gives 0.5. The negated test lets a NaN through
        // to the finite check below, which drops it.
        if (!(c > 1)) factor = c;
    } else if (scaleFactor) {
        factor = *scaleFactor;
    }
    // A factor of 1, or one that misses it by rounding noise, counts as no scaling, so the size is
    // then not forced to even numbers.
    if (factor && std::isfinite(*factor) && *factor < 0.999999) return factor;
    return std::nullopt;
}

VideoConversionPlan::Size VideoConversionPlan::outputSize(double displayWidth, double displayHeight) const {
    const double w = usableSide(displayWidth);
    const double h = usableSide(displayHeight);
    if (const auto factor = scaling(w, h)) {
        auto scaled = [&](double side) {
            const auto rounded = std::int64_t(std::round(side * *factor));
            // Clearing the lowest bit rounds down to an even side, with 2 as the least. At a
            // factor of 0.125, 1920 x 1080 becomes 240 x 135 and then 240 x 134.
            return double(std::max<std::int64_t>(rounded, 2) & ~std::int64_t(1));
        };
        return {scaled(w), scaled(h)};
    }
    // Unscaled sides keep their whole size, odd ones included, and are at least 1.
    return {std::max(wholePixels(w), 1.0), std::max(wholePixels(h), 1.0)};
}

VideoConversionPlan::Size VideoConversionPlan::outputSize(const MediaTrack& track) const {
    const Size display = displaySize(track);
    const Size output = outputSize(display.width, display.height);
    const auto stretched = stretchedSide(track);
    // Once a scale factor applies, both sides are already even and the stretched one needs no
    // further care.
    if (!stretched || scaling(usableSide(display.width), usableSide(display.height))) return output;
    // Drawn at its shown size, the stretched side is the nearest even number of pixels.
    auto even = [](double side) { return std::max(2.0, 2 * std::round(usableSide(side) / 2)); };
    // Works from the unrounded length: 720 x 480 with 32:27 pixels shows 853.33 wide, which
    // becomes 854, where the plain size would be the odd 853. The other side is left as it is.
    return stretched->second ? Size{output.width, even(stretched->first)} : Size{even(stretched->first), output.height};
}

std::optional<double> VideoConversionPlan::targetFrameRate(std::optional<double> sourceRate) const {
    if (!sourceRate || !std::isfinite(*sourceRate) || *sourceRate <= 0) return std::nullopt;
    // The cap only lowers: with a cap of 25, a 50 fps source becomes 25 and a 24 fps source stays
    // 24.
    if (maxFrameRate && *maxFrameRate > 0 && *maxFrameRate < *sourceRate) return *maxFrameRate;
    return *sourceRate;
}

MediaTime VideoConversionPlan::frameDuration(double frameRate) {
    for (const auto& known : knownRates)
        if (std::abs(frameRate - known.rate) < 0.02) return MediaTime::make(known.value, known.timescale);
    // Other rates go on a fine grid, for example 15 fps as 40000 / 600000. The floor of 0.001
    // keeps zero, negative and non-finite rates from spoiling the division.
    const double rate = std::isfinite(frameRate) ? std::max(frameRate, 0.001) : 0.001;
    return MediaTime::make(std::int64_t(std::llround(600000.0 / rate)), 600000);
}

std::string VideoConversionPlan::rasterUnsupportedMessage(Codec codec, double width, double height) {
    const auto w = std::int64_t(wholePixels(width));
    const auto h = std::int64_t(wholePixels(height));
    const std::string raster = std::to_string(w) + "\u00D7" + std::to_string(h);
    // An odd width has its own message for ProRes, for example 1919×1080; other refusals share the
    // general one.
    const char* key = codec == Codec::proRes422 && w % 2 != 0 ? "error.video.rasterProResEvenWidth"
                                                              : "error.video.rasterUnsupported";
    return localizedFormat(key, {raster});
}

VideoWriterOutputSettings VideoConversionPlan::writerOutputSettings(Codec codec, double width, double height,
                                                                    const FormatDescription* sourceFormat) {
    VideoWriterOutputSettings settings;
    switch (codec) {
    case Codec::h264: settings.codec = VideoEncoder::Codec::h264; break;
    case Codec::jpeg:
        settings.codec = VideoEncoder::Codec::jpeg;
        settings.jpegQuality = 0.85;
        break;
    case Codec::proRes422: settings.codec = VideoEncoder::Codec::proRes422; break;
    case Codec::dnxhdMOV:
    // Both DNx codecs return before size and colour are set. Such settings are not meant for
    // encoderSettings, which puts H.264 in place of an absent codec.
    case Codec::dnxhdMXF: return settings;
    }
    settings.width = int(wholePixels(width));
    settings.height = int(wholePixels(height));
    settings.colorProperties = VideoColorTags::colorProperties(sourceFormat);
    return settings;
}

VideoEncoder::Settings VideoWriterOutputSettings::encoderSettings(int frameRateNum, int frameRateDen,
                                                                 MediaTime tick) const {
    VideoEncoder::Settings settings;
    settings.codec = codec.value_or(VideoEncoder::Codec::h264);
    settings.width = width;
    settings.height = height;
    settings.quality = jpegQuality;
    if (colorProperties) {
        // A missing key and an unknown text both give the unspecified code.
        auto code = [&](ColorConstants::Kind kind, std::string_view key) {
            auto found = colorProperties->find(std::string(key));
            if (found == colorProperties->end()) return ColorConstants::unspecified;
            return ColorConstants::code(kind, found->second).value_or(ColorConstants::unspecified);
        };
        settings.primaries = code(ColorConstants::Kind::primaries, ColorConstants::primariesKey);
        settings.transfer = code(ColorConstants::Kind::transfer, ColorConstants::transferKey);
        settings.matrix = code(ColorConstants::Kind::matrix, ColorConstants::matrixKey);
    }
    if (frameRateNum > 0 && frameRateDen > 0) {
        settings.frameRateNum = frameRateNum;
        settings.frameRateDen = frameRateDen;
        // The time base is the reciprocal of the rate: 30000 / 1001 frames a second give ticks of
        // 1001 / 30000 s.
        settings.timeBaseNum = frameRateDen;
        settings.timeBaseDen = frameRateNum;
    }
    // Runs after the rate on purpose: a usable tick replaces the time base but leaves the frame
    // rate standing. The upper limit is there because the value is narrowed to int.
    if (tick.valid && tick.value > 0 && tick.value <= INT32_MAX) {
        settings.timeBaseNum = int(tick.value);
        settings.timeBaseDen = tick.timescale;
    }
    return settings;
}

FrameReader::Settings VideoConversionPlan::pixelBufferAttributes(std::uint32_t pixelFormat, double width,
                                                                 double height) {
    FrameReader::Settings settings{pixelFormat, int(wholePixels(width)), int(wholePixels(height))};
    // What a conversion reads goes into a delivery: damage is refused, never converted.
    settings.refusesDamage = true;
    return settings;
}

VideoConversionPlan::Size VideoConversionPlan::displaySize(const MediaTrack& track) {
    Size size{double(std::abs(track.displayWidth)), double(std::abs(track.displayHeight))};
    // Only the side along the stored width is stretched: 720 x 576 with 16:15 pixels is shown as
    // 768 x 576.
    if (const auto stretched = stretchedSide(track)) (stretched->second ? size.height : size.width) = std::round(stretched->first);
    return size;
}

std::vector<std::uint8_t> VideoConversionPlan::keptCleanAperture(const std::optional<StreamFormat>& source,
                                                                 const MediaTrack& track,
                                                                 const FrameReader::Composition& composition) {
    // An upright picture is required, as a turned one would need the aperture's sides exchanged.
    // Full turns count as upright, so 360 degrees keeps the aperture.
    if (!source || std::lround(composition.rotationDegrees) % 360 != 0) return {};
    const int width = std::abs(track.width), height = std::abs(track.height);
    // Compared with the stored raster, not the display size, because the aperture is given in
    // stored pixels. An equal raster lets the bytes pass unchanged.
    if (composition.renderWidth == width && composition.renderHeight == height) return source->cleanAperture;
    // Scaled to another raster (square pixels for a shape that had none), the
    // picture keeps hiding the edges its master hid.
    if (source->cleanAperture.empty()) return {};
    return scaledCleanAperture(source->cleanAperture, width, height, composition.renderWidth, composition.renderHeight);
}

// Makes an unknown rate an empty optional, so later steps need not test for zero or NaN.
std::optional<double> VideoConversionPlan::loadFrameRate(const MediaTrack& track) {
    if (std::isfinite(track.frameRate) && track.frameRate > 0) return track.frameRate;
    return std::nullopt;
}

VideoConversionPlan::ScalingComposition VideoConversionPlan::makeScalingComposition(MediaTime assetDuration,
                                                                                   const MediaTrack& track) const {
    const Size output = outputSize(track);
    const auto sourceRate = loadFrameRate(track);
    // A source of unknown rate is put at 25 fps.
    const double rate = sourceRate ? targetFrameRate(sourceRate).value_or(25) : 25;
    ScalingComposition result;
    result.width = output.width;
    result.height = output.height;
    auto& composition = result.composition;
    composition.renderWidth = int(output.width);
    composition.renderHeight = int(output.height);
    composition.rotationDegrees = track.rotationDegrees;
    composition.frameDuration = frameDuration(rate);
    composition.duration = assetDuration;
    // A cap below the source rate puts the frames on the grid of the capped rate.
    composition.keepsSourceTiming = !(sourceRate && maxFrameRate && *maxFrameRate > 0 &&
                                      *maxFrameRate + 0.001 < *sourceRate);
    // With a cap of 25, a 50 fps source loses its own timing and gets frames of 1 / 25 s, while a
    // 25 fps source keeps it. The margin of 0.001 stops a rate such as 25.0005 from being
    // resampled for nothing.
    return result;
}

MediaTime VideoConversionPlan::pictureTick(const FrameReader::Composition& composition, const MediaTrack& track) {
    if (!composition.keepsSourceTiming) return composition.frameDuration;
    // Frames of a variable rate stamped on a grid of the average rate would
    // crowd onto shared ticks and drift: the source's own ticks hold every time exactly.
    if (track.timeBaseNum > 0 && track.timeBaseDen > 0) return MediaTime::make(track.timeBaseNum, track.timeBaseDen);
    // Given to encoderSettings, an invalid tick leaves the time base that follows from the frame
    // rate.
    return MediaTime::invalid();
}

void to_json(nlohmann::json& json, const VideoConversionPlan& plan) { writePlan(json, plan); }
void to_json(nlohmann::ordered_json& json, const VideoConversionPlan& plan) { writePlan(json, plan); }
// The plan is assigned only after readPlan has succeeded, so a failed decoding leaves the target
// as it was.
void from_json(const nlohmann::json& json, VideoConversionPlan& plan) { plan = readPlan(json); }
void from_json(const nlohmann::ordered_json& json, VideoConversionPlan& plan) { plan = readPlan(json); }

// The ordered type keeps the members in the order in which writePlan sets them, with the codec
// first.
nlohmann::ordered_json encodeVideoConversionPlan(const VideoConversionPlan& plan) {
    nlohmann::ordered_json coded;
    to_json(coded, plan);
    return coded;
}

VideoConversionPlan decodeVideoConversionPlan(const nlohmann::json& coded) {
    VideoConversionPlan plan;
    from_json(coded, plan);
    return plan;
}

// Fields survive only if each line of the source stays a line of the output. Scaling 1080 lines to
// 720 would mix the two fields, and a turn would make columns of the lines, so both give
// progressive.
FieldOrder VideoConversionPlan::keptFieldOrder(const MediaTrack& track, double outputHeight) {
    if (!isInterlaced(track.fieldOrder) || int(std::lround(outputHeight)) != track.height ||
        std::lround(track.rotationDegrees) % 360 != 0)
        return FieldOrder::progressive;
    return track.fieldOrder;
}

FieldOrder VideoConversionPlan::keptFieldOrder(const MediaTrack& track, double outputHeight, Codec codec) {
    // JPEG output is marked progressive whatever the source is; other codecs follow the rule
    // above.
    return codec == Codec::jpeg ? FieldOrder::progressive : keptFieldOrder(track, outputHeight);
}

}  // namespace tarvello
