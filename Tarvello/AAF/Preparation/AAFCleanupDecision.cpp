/*
 * Converts cleanup decisions to JSON and back. Writing nests the body of the decision's kind under
 * a key named after that kind, and reading uses the key to choose the type to rebuild. Measured
 * levels go through their own pair of helpers, since -inf is an ordinary result here and JSON
 * numbers have no infinities. The readers pass a coding path down as they descend, so a failure
 * can name the place in the document.
 */
#include "Tarvello/AAF/Preparation/AAFCleanupDecision.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "Tarvello/AAF/Timeline/AAFCodingSupport.h"

namespace tarvello {

namespace {

// Infinities are written as text: the residual of an exact copy becomes "-inf", while -93.5 stays
// a number. NaN is refused because decodeMeasurement has no form that reads back to it.
nlohmann::json encodeMeasurement(double level) {
    if (std::isnan(level)) throw std::domain_error("cleanup measurement is not a number");
    if (std::isinf(level)) return level < 0 ? "-inf" : "inf";
    return level;
}

double decodeMeasurement(const nlohmann::json& value, const std::string& path) {
    if (value.is_number()) {
        const double level = value.get<double>();
        // Infinity is accepted in its text form alone, so a number that is not finite counts as
        // corrupt.
        if (!std::isfinite(level)) RecordDecoding::failCorrupted(path, "cleanup measurement is not a number");
        return level;
    }
    const std::string text = RecordDecoding::readString(value, path);
    if (text == "-inf") return -std::numeric_limits<double>::infinity();
    if (text == "inf") return std::numeric_limits<double>::infinity();
    // No return follows, so failCorrupted has to leave by an exception.
    RecordDecoding::failCorrupted(path, "unknown cleanup measurement " + text);
}

AAFCleanupDecision::Kind decodeCleanupKind(const nlohmann::json& coded, const std::string& path) {
    using namespace AAFCoding;
    RecordDecoding::requireObject(coded, path);
    // Counts the known keys before looking at a body. An object with "silent" and "mixdown" gives
    // 2 and an empty one gives 0, and both are rejected, so no kind silently wins over another.
    int present = 0;
    for (const char* key : {"duplicate", "silent", "mixdown"}) present += coded.contains(key) ? 1 : 0;
    if (present != 1) RecordDecoding::failCorrupted(path, "cleanup decision needs exactly one kind");
    if (coded.contains("duplicate")) {
        const std::string p = join(path, "duplicate");
        const nlohmann::json& body = coded.at("duplicate");
        RecordDecoding::requireObject(body, p);
        // The residual may be the text "-inf" and needs decodeMeasurement; the covered seconds are
        // read as a plain double.
        return AAFCleanupDecision::Duplicate{decodeRequired(body, "originalEventID", p, AAFCoding::readString),
                                             decodeRequired(body, "residualDBFS", p, decodeMeasurement),
                                             decodeRequired(body, "coveredSeconds", p, AAFCoding::readDouble)};
    }
    if (coded.contains("silent")) {
        const std::string p = join(path, "silent");
        const nlohmann::json& body = coded.at("silent");
        RecordDecoding::requireObject(body, p);
        return AAFCleanupDecision::Silent{decodeRequired(body, "peakDBFS", p, decodeMeasurement)};
    }
    // Reached with "mixdown" present for certain, because the count was 1 and the other two keys
    // were ruled out above.
    const std::string p = join(path, "mixdown");
    const nlohmann::json& body = coded.at("mixdown");
    RecordDecoding::requireObject(body, p);
    return AAFCleanupDecision::Mixdown{decodeRequired(body, "pattern", p, AAFCoding::readString)};
}

}  // namespace

void to_json(nlohmann::json& json, const AAFCleanupDecision& decision) {
    nlohmann::json kind;
    if (const auto* duplicate = std::get_if<AAFCleanupDecision::Duplicate>(&decision.kind)) {
        nlohmann::json body{{"originalEventID", duplicate->originalEventID},
                            {"residualDBFS", encodeMeasurement(duplicate->residualDBFS)}};
        AAFCoding::putDouble(body, "coveredSeconds", duplicate->coveredSeconds);
        kind["duplicate"] = std::move(body);
    } else if (const auto* silent = std::get_if<AAFCleanupDecision::Silent>(&decision.kind)) {
        kind["silent"] = nlohmann::json{{"peakDBFS", encodeMeasurement(silent->peakDBFS)}};
    } else {
        // std::get throws if the variant holds anything but Mixdown, so a fourth kind would need
        // its own branch here and in decodeCleanupKind.
        kind["mixdown"] = nlohmann::json{{"pattern", std::get<AAFCleanupDecision::Mixdown>(decision.kind).pattern}};
    }
    json = nlohmann::json{{"kind", std::move(kind)},
                          {"disposition", rawValue(decision.disposition)},
                          {"excludedFromStems", decision.excludedFromStems}};
    AAFCoding::putOptional(json, "comparedDuration", decision.comparedDuration);
}

AAFCleanupDecision decodeAAFCleanupDecision(const nlohmann::json& coded, const std::string& path) {
    using namespace AAFCoding;
    RecordDecoding::requireObject(coded, path);
    AAFCleanupDecision decision;
    decision.kind = decodeRequired(coded, "kind", path, decodeCleanupKind);
    decision.disposition = decodeRequired(coded, "disposition", path, decodeAAFCleanupDisposition);
    decision.excludedFromStems = decodeRequired(coded, "excludedFromStems", path, AAFCoding::readBool);
    decision.comparedDuration = decodeOptional<AAFRational>(coded, "comparedDuration", path, decodeAAFRational);
    return decision;
}

nlohmann::json encodeAAFCleanupDecisions(const AAFCleanupDecisions& decisions) {
    // Starting from an object keeps an empty map readable: a default json value is null, which the
    // requireObject in decodeAAFCleanupDecisions would refuse.
    nlohmann::json json = nlohmann::json::object();
    for (const auto& [id, decision] : decisions) json[id] = decision;
    return json;
}

AAFCleanupDecisions decodeAAFCleanupDecisions(const nlohmann::json& coded, const std::string& path) {
    RecordDecoding::requireObject(coded, path);
    AAFCleanupDecisions decisions;
    // The keys are event ids, and joining the id to the path lets an error point at the one
    // decision that failed.
    for (const auto& [id, value] : coded.items())
        decisions.emplace(id, decodeAAFCleanupDecision(value, RecordDecoding::join(path, id)));
    return decisions;
}

}  // namespace tarvello
