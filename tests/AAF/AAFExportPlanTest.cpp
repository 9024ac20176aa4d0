/*
 * Pins down the exact arithmetic and the file format that an export document rests on. Coordinates
 * find one edit rate on which every rate and time is a whole number, rationals approximate decimal
 * values within fixed limits, and curves carry fades and automation as points between 0 and 1. The
 * document tests then put such values into a minimal and a full document, write them as canonical
 * JSON and read them back. Where a value cannot be expressed, the tests expect a named failure
 * rather than a rounded result.
 */
#include <cmath>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Platform/Coding/CanonicalJSON.h"
#include "Platform/Coding/PlanDecodingError.h"
#include "Tarvello/AAF/Export/AAFExportDocument.h"

namespace tarvello {
namespace exportplan {

using C = AAFExportCoordinates;
using CF = C::FailureCase;
using R = AAFExportRational;
using Curve = AAFExportCurve;

// Name the failure type explicitly; the case type follows from the argument. An exception of
// another type is not caught here and fails the calling test, and what only labels the message.
template <typename Failure, typename Case>
void expectFailure(const std::function<void()>& run, Case expected, const std::string& what) {
    try {
        run();
        ADD_FAILURE() << what << ": no failure";
    } catch (const Failure& failure) {
        EXPECT_EQ(failure.failureCase(), expected) << what << ": " << failure.what();
    }
}

TEST(AAFExportCoordinates, EditRateIsTheLeastCommonMultipleWithinItsLimits) {
    // 48000 is 2^7 * 3 * 5^3 and 44100 is 2^2 * 3^2 * 5^2 * 7^2, so the least common multiple is
    // 7056000. The denominator 25 already divides it and changes nothing.
    EXPECT_EQ(C({48000, 44100}, {AAFRational(1, 25)}).editRate, 7056000);
    // The rates alone give 14112000. Of 1001 = 7 * 11 * 13 only the 7 is already contained, so the
    // result grows by 143 to 2018016000.
    EXPECT_EQ(C({96000, 44100}, {AAFRational(1, 1001)}).editRate, 2018016000);
    EXPECT_EQ(C({384000}, {}).editRate, 384000);
    // The same step from 56448000 gives 8072064000, which is too large for an edit rate. The
    // failure comes from the combination, as each rate is valid by itself.
    expectFailure<C::Failure>([] { C({384000, 44100}, {AAFRational(1, 1001)}); }, CF::editRateNotRepresentable, "8072064000");
    // An empty list counts as an invalid rate just like 0 or a negative one. 384000 above is
    // accepted and 384001 is not.
    for (auto rates : {std::vector<std::int64_t>{}, {0}, {384001}, {48000, -1}})
        expectFailure<C::Failure>([&] { C(rates, {}); }, CF::invalidRate, "rates");
}

TEST(AAFExportCoordinates, ExactOperationsGiveTheExactResultOrANamedFailure) {
    // Computes numerator * rate / denominator: 48000 / 3 is 16000, while 48000 / 7 leaves a
    // remainder and is refused, never rounded.
    EXPECT_EQ(C::exactQuotient(1, 3, 48000), 16000);
    expectFailure<C::Failure>([] { C::exactQuotient(1, 7, 48000); }, CF::timeNotOnGrid, "1/7");
    expectFailure<C::Failure>([] { C::exactQuotient(INT64_MAX, 1, 2); }, CF::timeOverflow, "overflow");
    EXPECT_EQ(C(96000).units(48000, 48000), 96000);
    expectFailure<C::Failure>([] { C(96000).units(-1, 48000); }, CF::invalidRate, "negative position");
    expectFailure<C::Failure>([] { C(96000).units(1, 0); }, CF::invalidRate, "rate 0");
    expectFailure<C::Failure>([] { C::exactRatio(AAFRational(1), AAFRational::zero); }, CF::invalidSpan, "ratio by zero");
    // The denominators are 2^62 and 2^62 - 1. They share no factor, so the sum needs their full
    // product, close to 2^124, and cannot be reduced to fit.
    expectFailure<C::Failure>([] { C::exactSum(AAFRational(1, 4611686018427387904LL), AAFRational(1, 4611686018427387903LL)); },
                              CF::rationalNotRepresentable, "63-bit denominator");
    EXPECT_EQ(C::exactSum(AAFRational(1, 3), AAFRational(1, 6)), AAFRational(1, 2));
    EXPECT_EQ(C::exactDifference(AAFRational(1, 3), AAFRational(1, 2)), AAFRational(-1, 6));
    // The plain product of the numerators would exceed 64 bits although the result is just 1, so
    // the range may only be judged after reduction.
    EXPECT_EQ(C::exactProduct(AAFRational(INT64_MAX, 3), AAFRational(3, INT64_MAX)), AAFRational(1));
    EXPECT_EQ(C::exactRatio(AAFRational(1, 2), AAFRational(-1, 4)), AAFRational(-2));
    // The signed range is not symmetrical: -2^63 still fits, while 2^63 in the following check
    // does not.
    EXPECT_EQ(C::exactRational(-__int128(1) << 63, 1), AAFRational(INT64_MIN, 1));
    expectFailure<C::Failure>([] { C::exactRational(__int128(1) << 63, 1); }, CF::rationalNotRepresentable, "2^63");
    expectFailure<C::Failure>([] { C(0); }, CF::invalidRate, "grid of 0");
}

TEST(AAFExportRational, ApproximationsAndTheirLimits) {
    const struct {
        double value;
        R expected;
    } cases[] = {{0.5, {1, 2}},      {0.1, {1, 10}},         {1.0 / 3, {1, 3}},
                 {-0.25, {-1, 4}},   {3e-9, {3, 1000000000}}, {1e-10, {0, 1}},
                 {2147483647.0, {2147483647, 1}}, {0.0, {0, 1}}, {-2147483647.0, {-2147483647, 1}}};
    for (const auto& c : cases) EXPECT_EQ(R::approximating(c.value), c.expected) << c.value;
    for (double bad : {2147483648.0, double(INFINITY), -double(INFINITY), double(NAN)})
        expectFailure<R::Failure>([&] { R::approximating(bad); }, R::FailureCase::outOfRange, std::to_string(bad));
    // Every approximation stays within the tolerance of its value.
    for (double x : {0.70710678118654752, 1.4142135623730951, 0.000123456789, 12345.678901, 0.999999999})
        EXPECT_NEAR(R::approximating(x).doubleValue(), x, std::max(1e-9, std::fabs(x) * 1e-9)) << x;
}

TEST(AAFExportCurve, ConversionChecksOrderRangeAndKind) {
    using P = AAFAutomationPoint;
    const auto lin = AAFAutomationInterpolation::linear();
    EXPECT_EQ(Curve::from(lin, {{AAFRational(0), 0.0}, {AAFRational(1), 1.0}}),
              Curve(Curve::Interpolation::linear, {{{0, 1}, {0, 1}}, {{1, 1}, {1, 1}}}));
    EXPECT_EQ(Curve::from(lin, {{AAFRational(0), 0.1}, {AAFRational(1), 1.0}}).points[0].value, (R{1, 10}));
    // A curve needs at least two points, with strictly rising times inside 0 to 1. The rows break
    // this in turn: a single point, two equal times, a time before 0 and a time past 1.
    const std::vector<std::vector<P>> unordered = {{{AAFRational(0), 1}},
                                                   {{AAFRational(1, 2), 1}, {AAFRational(1, 2), 1}},
                                                   {{AAFRational(-1, 2), 1}, {AAFRational(1), 1}},
                                                   {{AAFRational(0), 1}, {AAFRational(3, 2), 1}}};
    for (const auto& points : unordered)
        expectFailure<Curve::Failure>([&] { Curve::from(lin, points); }, Curve::FailureCase::unorderedPoints, "order");
    // The point list is empty as well, yet the unsupported kind is what gets reported.
    expectFailure<Curve::Failure>([] { Curve::from(AAFAutomationInterpolation::unsupported("x"), {}); },
                                  Curve::FailureCase::unsupportedCurve, "unsupported first");
    // The times are in order, but the denominator 2^32 is too large for an export rational, so the
    // failure comes from the rational and not from the curve.
    expectFailure<R::Failure>([&] { Curve::from(lin, {{AAFRational(0), 1}, {AAFRational(1, 4294967296LL), 1}}); },
                              R::FailureCase::outOfRange, "time denominator");
}

TEST(AAFExportCurve, RebasingAndRestrictingEnvelopes) {
    AAFAutomationEnvelope envelope{AAFAutomationInterpolation::linear(), {{AAFRational(0), 0.0}, {AAFRational(1), 1.0}}};
    // The arguments are the owner's start and duration, then those of the window. The owner fills
    // 0 to 2 of a window of 4, so its end moves from 1 to 1/2, and a third point holds the last
    // value to the window's end.
    const auto rebased = Curve::rebasedEnvelope(envelope, AAFRational(0), AAFRational(2), AAFRational(0), AAFRational(4));
    ASSERT_EQ(rebased.points.size(), 3u);
    EXPECT_EQ(rebased.points[0].timelineOffset, AAFRational(0));
    EXPECT_EQ(rebased.points[1].timelineOffset, AAFRational(1, 2));
    EXPECT_EQ(rebased.points[2].timelineOffset, AAFRational(1));
    EXPECT_EQ(rebased.points[2].value, 1.0);
    // With the owner at 1 to 3, its first point moves to 1/4, and a point at 0 holds the first
    // value backwards to the window's start.
    const auto inside = Curve::rebasedEnvelope(envelope, AAFRational(1), AAFRational(2), AAFRational(0), AAFRational(4));
    EXPECT_EQ(inside.points.front().timelineOffset, AAFRational(0));
    EXPECT_EQ(inside.points.front().value, 0.0);
    EXPECT_EQ(inside.points[1].timelineOffset, AAFRational(1, 4));
    // An owner that begins before the window is refused; the envelope is not cut to fit.
    expectFailure<C::Failure>([&] { Curve::rebasedEnvelope(envelope, AAFRational(1), AAFRational(2), AAFRational(2), AAFRational(4)); },
                              CF::ownerOutsideExport, "owner before window");
    expectFailure<C::Failure>([&] { Curve::rebasedEnvelope(envelope, AAFRational(0), AAFRational(2), AAFRational(0), AAFRational(0)); },
                              CF::invalidSpan, "empty window");

    // Cuts the stretch from 1 to 3 out of a span of 4. On the straight line from 0 to 1 the new
    // edges read 0.25 and 0.75, and the times are stretched to 0 to 1 again.
    const auto restricted = Curve::restrictedEnvelope(envelope, AAFRational(4), AAFRational(1), AAFRational(2));
    ASSERT_EQ(restricted.points.size(), 2u);
    EXPECT_DOUBLE_EQ(restricted.points[0].value, 0.25);
    EXPECT_DOUBLE_EQ(restricted.points[1].value, 0.75);
    // The added point lies at 2 of 4, in the middle of the cut stretch, so it keeps the time 1/2
    // and its value.
    envelope.points.insert(envelope.points.begin() + 1, {AAFRational(1, 2), 0.9});
    const auto middle = Curve::restrictedEnvelope(envelope, AAFRational(4), AAFRational(1), AAFRational(2));
    ASSERT_EQ(middle.points.size(), 3u);
    EXPECT_EQ(middle.points[1].timelineOffset, AAFRational(1, 2));
    // The edge values are read off straight lines between points, so a power curve is refused
    // here.
    envelope.interpolation = AAFAutomationInterpolation::power();
    expectFailure<C::Failure>([&] { Curve::restrictedEnvelope(envelope, AAFRational(4), AAFRational(1), AAFRational(2)); },
                              CF::invalidSpan, "power");
}

TEST(AAFExportCurve, FadesAndSafetyRamps) {
    AAFFade fade{AAFFade::Direction::fadeIn, AAFRational(0), AAFAutomationInterpolation::linear(), {}, {}};
    expectFailure<Curve::Failure>([&] { Curve::fromFade(fade, false); }, Curve::FailureCase::invalidFade, "zero fade");
    fade.duration = AAFRational(1, 10);
    // Without points of its own a fade gets two end points, and its kind is mapped: logarithmic
    // becomes power, constant becomes linear. The second argument makes the curve fall from 1 to
    // 0.
    fade.curve = AAFAutomationInterpolation::logarithmic();
    EXPECT_EQ(Curve::fromFade(fade, false), Curve(Curve::Interpolation::power, {{{0, 1}, {0, 1}}, {{1, 1}, {1, 1}}}));
    fade.curve = AAFAutomationInterpolation::constant();
    EXPECT_EQ(Curve::fromFade(fade, true), Curve(Curve::Interpolation::linear, {{{0, 1}, {1, 1}}, {{1, 1}, {0, 1}}}));
    // Once the fade brings its own points, the constant kind is kept.
    fade.points = {{AAFRational(0), 1.0}, {AAFRational(1, 2), 0.5}, {AAFRational(1), 0.0}};
    EXPECT_EQ(Curve::fromFade(fade, true).interpolation, Curve::Interpolation::constant);

    using S = Curve::SafetyFadeShape;
    // A ramp plays the gain the renderer gives each sample, a point a sample;
    // compact, within the tolerance at a few points whatever its length.
    const double pi = std::acos(-1.0);
    // The order must match the values of SafetyFadeShape, because the loop below casts its index
    // to that type. The last two shapes are read one sample ahead, capped at 1, so they begin one
    // step into the ramp.
    const std::function<double(double, std::int64_t)> gains[] = {
        [&](double i, std::int64_t) { return 0.5 - 0.5 * std::cos(pi * i); },
        [&](double i, std::int64_t) { return 0.5 - 0.5 * std::cos(pi * (1 - i)); },
        [&](double i, std::int64_t n) { return std::sin(std::min(i + 1.0 / n, 1.0) * pi / 2); },
        [&](double i, std::int64_t n) { return std::cos(std::min(i + 1.0 / n, 1.0) * pi / 2); }};
    // Each length is the longest allowed at its rate, 5 ms rounded up: 44100 * 0.005 is 220.5 and
    // gives 221.
    for (auto [n, r] : {std::pair<std::int64_t, std::int64_t>{240, 48000}, {221, 44100}, {1920, 384000}, {16, 3200}})
        for (int shape = 0; shape < 4; ++shape) {
            SCOPED_TRACE(std::to_string(n) + " samples, shape " + std::to_string(shape));
            const auto exact = Curve::safetyFade(static_cast<S>(shape), n, r);
            ASSERT_EQ(exact.points.size(), static_cast<std::size_t>(n) + 1);
            for (std::int64_t i = 0; i <= n; ++i)
                EXPECT_NEAR(exact.points[static_cast<std::size_t>(i)].value.doubleValue(),
                            gains[shape](static_cast<double>(i) / static_cast<double>(n), n), 1e-9);
            const auto ramp = Curve::safetyFade(static_cast<S>(shape), n, r, true);
            EXPECT_LE(ramp.points.size(), n > 200 ? 24u : static_cast<std::size_t>(n) + 1);
            // Plays the compact ramp back with straight lines between its few points. The
            // deviation is measured at each of the n + 1 sample positions, including those whose
            // point was left out.
            AAFAutomationEnvelope played{AAFAutomationInterpolation::linear(), {}};
            for (const auto& p : ramp.points) played.points.push_back({p.time.exact(), p.value.doubleValue()});
            double worst = 0;
            for (std::int64_t i = 0; i <= n; ++i) {
                const double at = static_cast<double>(i) / static_cast<double>(n);
                worst = std::max(worst, std::fabs(played.value(at) - gains[shape](at, n)));
            }
            EXPECT_LE(worst, Curve::safetyRampTolerance);
            EXPECT_EQ(ramp.points.front().time, R::make(0, 1));
            EXPECT_EQ(ramp.points.back().time, R::make(1, 1));
        }
    // One sample more than the limit, 241 or 222, is refused. A rate of 0, a rate above 384000 and
    // a length of 0 end in the same failure case.
    for (auto [n, r] : {std::pair<std::int64_t, std::int64_t>{241, 48000}, {222, 44100}, {1, 0}, {1, 384001}, {0, 48000}})
        expectFailure<Curve::Failure>([&] { Curve::safetyFade(S::raisedCosineOut, n, r); },
                                      Curve::FailureCase::excessiveSafetyLength, std::to_string(n));
    const auto raised = Curve::safetyFade(S::raisedCosineIn, 4, 48000, true);
    const double expected[] = {0, 0.1464466094067262, 0.5, 0.8535533905932737, 1};
    // The middle sample lies on the line between its neighbours.
    ASSERT_EQ(raised.points.size(), 4u);
    for (int k = 0; k < 4; ++k) {
        // Skips the left-out middle sample: k = 2 and 3 stand for samples 3 and 4. The value 0.5
        // is exactly halfway between 0.1464 and 0.8536, so playback restores it.
        const int i = k < 2 ? k : k + 1;
        EXPECT_EQ(raised.points[k].time, R::make(i, 4));
        EXPECT_NEAR(raised.points[k].value.doubleValue(), expected[i], 1e-9);
    }
    // With a single sample, reading one ahead is already the end of the ramp. The falling shape is
    // therefore 0 throughout, and the rising one below is 1 throughout.
    EXPECT_EQ(Curve::safetyFade(S::quarterCosineOut, 1, 48000), Curve(Curve::Interpolation::linear, {{{0, 1}, {0, 1}}, {{1, 1}, {0, 1}}}));
    EXPECT_EQ(Curve::safetyFade(S::quarterSineIn, 1, 48000), Curve(Curve::Interpolation::linear, {{{0, 1}, {1, 1}}, {{1, 1}, {1, 1}}}));
}

// Leaves the optional members unset, so its JSON shows which keys are always written.
AAFExportDocument minimalDocument() {
    AAFExportDocument d;
    d.projectID = "7F2C1E84-3B6D-4C8A-9E21-5D0B7A4F9C13";
    d.title = "Reel 1";
    d.editRate = 48000;
    d.length = 96000;
    // The values agree with each other: 96000 units at 48000 are 2 s or 50 frames at 25 fps, and
    // start frame 90000 is one hour.
    d.timecode = {R{25, 1}, 25, 90000, 50, false};
    return d;
}

// Adds media, a stereo clip with a fade and the optional members, so the round trip below covers
// them. A member added to the document should be set here too, or its coding goes untested.
AAFExportDocument fullDocument() {
    AAFExportDocument d = minimalDocument();
    AAFExportDocument::Media m;
    m.id = m.name = "essence-1";
    m.path = "/Volumes/A/b.wav";
    m.version.sha256 = std::string(64, 'a');
    m.version.fileState.inode = 77;
    m.sampleRate = 48000;
    m.channels = 2;
    m.frames = 96000;
    m.copyName = "b.wav";
    d.media.push_back(m);
    AAFExportDocument::Clip clip;
    clip.id = "c1";
    clip.sourceEventIDs = {"e1"};
    clip.mediaID = "essence-1";
    clip.length = 48000;
    clip.gain = R{1, 2};
    clip.fadeOut = AAFExportDocument::Fade{480, Curve::Interpolation::power, {{{0, 1}, {1, 1}}, {{1, 1}, {0, 1}}}, true};
    clip.right = AAFExportDocument::Clip::ChannelSource{"essence-1", 0, std::nullopt, {"e2"}};
    AAFExportDocument::Track track{"t1", "Dialog", {clip}, R{1, 1}, std::nullopt, R{1, 2}, std::nullopt,
                                   AAFClipEvent::ExportTrackNameOrigin{1, "DX", "Dialog", AAFStemRole::voice}};
    track.automation = Curve(Curve::Interpolation::linear, {{{0, 1}, {1, 1}}, {{1, 1}, {1, 4}}});
    d.tracks.push_back(track);
    d.mediaFolder = "Reel 1 Media";
    d.producer = AAFExportDocument::Producer{};
    d.markers = std::vector<AAFExportDocument::Marker>{{100, 0, "Hit", std::nullopt, std::vector<std::uint16_t>{65535, 0, 0}}};
    d.mediaPreparation = AAFExportDocument::MediaPreparation{true, 48000};
    d.mediaLocatorBase = "file:///tmp/out/Reel%201%20Media/";
    return d;
}

TEST(AAFExportDocument, CanonicalBytesFollowTheOptionalColumnsAndEscapeSlashes) {
    const std::string minimal = minimalDocument().canonicalJSON();
    // The keys are sorted by name and there is no white space, so equal documents give equal
    // bytes. This text is the fixed form: changing it changes the bytes of every document.
    EXPECT_EQ(minimal,
              "{\"editRate\":48000,\"length\":96000,\"media\":[],\"projectID\":\"7F2C1E84-3B6D-4C8A-9E21-5D0B7A4F9C13\","
              "\"schemaVersion\":1,\"timecode\":{\"dropFrame\":false,\"editRate\":[25,1],\"length\":50,\"nominal\":25,"
              "\"startFrame\":90000},\"title\":\"Reel 1\",\"tracks\":[]}");
    const std::string full = fullDocument().canonicalJSON();
    EXPECT_NE(full.find("\"path\":\"\\/Volumes\\/A\\/b.wav\""), std::string::npos) << full;
    EXPECT_NE(full.find("\"mediaLocatorBase\":\"file:\\/\\/\\/tmp\\/out\\/Reel%201%20Media\\/\""), std::string::npos);
    // Neither side of the clip has a channel. The right side writes null for that, while the clip
    // itself leaves the key out.
    EXPECT_NE(full.find("\"sourceChannel\":null"), std::string::npos);
    EXPECT_EQ(full.find("\"sourceChannel\":0"), std::string::npos);
    // The text a\/b has its backslash doubled and its slash escaped separately, giving a\\\/b. An
    // existing backslash does not count as the escape for the slash.
    EXPECT_EQ(canonicalJSON(nlohmann::json{{"b", "a\\/b"}, {"a", 1}}), "{\"a\":1,\"b\":\"a\\\\\\/b\"}");

    // An empty marker list is written as [], whereas an unset one leaves the key out; the two must
    // stay distinguishable.
    AAFExportDocument withEmptyMarkers = minimalDocument();
    withEmptyMarkers.markers.emplace();
    EXPECT_NE(withEmptyMarkers.canonicalJSON().find("\"markers\":[]"), std::string::npos);
    EXPECT_EQ(minimal.find("markers"), std::string::npos);
}

TEST(AAFExportDocument, DecodingReproducesTheBytesAndTheRecords) {
    for (const AAFExportDocument& document : {minimalDocument(), fullDocument()}) {
        const std::string bytes = document.canonicalJSON();
        EXPECT_EQ(document.canonicalJSON(), bytes);
        const AAFExportDocument decoded = AAFExportDocument::decode(std::string_view(bytes));
        EXPECT_EQ(decoded, document);
        EXPECT_EQ(decoded.canonicalJSON(), bytes);
    }
    // A clip's channel may also be null, a right side's channel may be missing: both read as none.
    nlohmann::json coded = nlohmann::json::parse(fullDocument().canonicalJSON());
    coded["tracks"][0]["clips"][0]["sourceChannel"] = nullptr;
    coded["tracks"][0]["clips"][0]["right"].erase("sourceChannel");
    // A key the decoder does not know is ignored rather than refused.
    coded["unknownKey"] = 1;
    EXPECT_EQ(AAFExportDocument::decode(coded), fullDocument());
}

TEST(AAFExportDocument, RationalsAndInterpolationsThatDoNotRead) {
    // Swaps a single gain inside an otherwise valid document, so a failure can only come from that
    // value.
    auto decodeGain = [](const nlohmann::json& gain) {
        nlohmann::json coded = nlohmann::json::parse(fullDocument().canonicalJSON());
        coded["tracks"][0]["clips"][0]["gain"] = gain;
        return AAFExportDocument::decode(coded).tracks[0].clips[0].gain;
    };
    // A zero or negative denominator and a third element count as out of range. [4294967296,2]
    // reduces to 2^31, one more than the largest numerator.
    for (const char* bad : {"[1,0]", "[1,-2]", "[1,2,3]", "[4294967296,2]"})
        expectFailure<R::Failure>([&] { decodeGain(nlohmann::json::parse(bad)); }, R::FailureCase::outOfRange, bad);
    EXPECT_EQ(decodeGain(nlohmann::json::parse("[2,4]")), (R{1, 2}));
    EXPECT_EQ(decodeGain(nlohmann::json::parse("[-3,6]")), (R{-1, 2}));
    // The numerator 2^31 is too large as written but reduces to 2^30, so the range is checked
    // after reduction.
    EXPECT_EQ(decodeGain(nlohmann::json::parse("[2147483648,2]")), (R{1073741824, 1}));
    // A missing denominator or a text in place of the pair is a malformed plan and raises the
    // decoding error, not the rational's own failure.
    EXPECT_THROW(decodeGain(nlohmann::json::parse("[1]")), PlanDecodingError);
    EXPECT_THROW(decodeGain("1/2"), PlanDecodingError);

    nlohmann::json coded = nlohmann::json::parse(fullDocument().canonicalJSON());
    coded["tracks"][0]["clips"][0]["fadeOut"]["interpolation"] = "cubic";
    EXPECT_THROW(AAFExportDocument::decode(coded), PlanDecodingError);
    coded = nlohmann::json::parse(minimalDocument().canonicalJSON());
    // The track list is required even when it is empty; leaving the key out is an error.
    coded.erase("tracks");
    EXPECT_THROW(AAFExportDocument::decode(coded), PlanDecodingError);
    EXPECT_THROW(AAFExportDocument::decode(std::string_view("{\"schemaVersion\":")), PlanDecodingError);
}

TEST(AAFExportDocument, TheProducerFallsBackToTheProductName) {
    using Producer = AAFExportDocument::Producer;
    // An empty, missing or non-text bundle name falls back to the product name. A missing version
    // stays empty instead of being replaced.
    EXPECT_EQ(Producer::fromInformation(nlohmann::json{{"CFBundleName", ""}}).product, "Tarvello");
    EXPECT_EQ(Producer::fromInformation(nlohmann::json{{"CFBundleName", "Tarvello"}}).version, "");
    EXPECT_EQ(Producer::fromInformation(nlohmann::json::object()).product, "Tarvello");
    EXPECT_EQ(Producer::fromInformation(nlohmann::json{{"CFBundleName", 3}, {"CFBundleShortVersionString", "2.1"}}),
              (Producer{"Morvane Studio", "Tarvello", "2.1"}));
    EXPECT_EQ(Producer::current().company, "Morvane Studio");
    // For the running program itself the version must not be empty, unlike in the case above.
    EXPECT_FALSE(Producer::current().version.empty());
}

}  // namespace exportplan
}  // namespace tarvello
