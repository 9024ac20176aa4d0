/*
 * Turns one import record into readable report lines and into JSON, and reads that JSON back. Both
 * coders walk the same tables, which pair a key with a pointer to a member, so one table row
 * covers writing and reading of a field. The two integrity numbers are in no table and are coded
 * by hand in each direction. The report uses none of the tables: a new field shows up there only
 * when reportLines gets a line for it.
 */
#include "Tarvello/AAF/Import/AAFImportDiagnostics.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "Platform/Text/PlainNumbers.h"
#include "Tarvello/AAF/Timeline/AAFCodingSupport.h"

namespace tarvello {

namespace {

using Diagnostics = AAFImportDiagnostics;
using CountMap = std::map<std::string, std::int64_t>;

// One table of the record's fields by kind, for both coders.
constexpr std::pair<const char*, std::string Diagnostics::*> kTextFields[] = {
    {"editRate", &Diagnostics::editRate},
    {"timecodeStart", &Diagnostics::timecodeStart},
    {"bounceStart", &Diagnostics::bounceStart},
    {"bounceStartReason", &Diagnostics::bounceStartReason},
    {"renderTargetReason", &Diagnostics::renderTargetReason},
};
// Kept apart from the plain text fields because these may be unset: the writer then leaves the key
// out and the reader goes through decodeOptional. A row moved to the other table would change what
// the JSON may omit.
constexpr std::pair<const char*, std::optional<std::string> Diagnostics::*> kOptionalTextFields[] = {
    {"sourceApplication", &Diagnostics::sourceApplication},
    {"compositionName", &Diagnostics::compositionName},
};
// Grouped by type, not by meaning: renderTargetSampleRate and outputFrames are here because they
// are also 64-bit integers. The reader uses decodeRequired for each row, so a new row makes its
// key part of what a stored record has to hold.
constexpr std::pair<const char*, std::int64_t Diagnostics::*> kCountFields[] = {
    {"trackCount", &Diagnostics::trackCount},
    {"eventCount", &Diagnostics::eventCount},
    {"audibleEventCount", &Diagnostics::audibleEventCount},
    {"essenceCount", &Diagnostics::essenceCount},
    {"embeddedEssenceCount", &Diagnostics::embeddedEssenceCount},
    {"externalEssenceCount", &Diagnostics::externalEssenceCount},
    {"clipGainCount", &Diagnostics::clipGainCount},
    {"clipAutomationCount", &Diagnostics::clipAutomationCount},
    {"trackGainAutomationCount", &Diagnostics::trackGainAutomationCount},
    {"panAutomationCount", &Diagnostics::panAutomationCount},
    {"fadeCount", &Diagnostics::fadeCount},
    {"crossfadeCount", &Diagnostics::crossfadeCount},
    {"soloCount", &Diagnostics::soloCount},
    {"muteCount", &Diagnostics::muteCount},
    {"temporallyClassifiedEventCount", &Diagnostics::temporallyClassifiedEventCount},
    {"stereoPairCount", &Diagnostics::stereoPairCount},
    {"stereoHardPannedCount", &Diagnostics::stereoHardPannedCount},
    {"stereoUndeterminedCount", &Diagnostics::stereoUndeterminedCount},
    {"stereoRoleConflictCount", &Diagnostics::stereoRoleConflictCount},
    {"unsupportedRenderAffectingCount", &Diagnostics::unsupportedRenderAffectingCount},
    {"contentLossCount", &Diagnostics::contentLossCount},
    {"sourceOverhangCount", &Diagnostics::sourceOverhangCount},
    {"cleanupDuplicateCount", &Diagnostics::cleanupDuplicateCount},
    {"cleanupSilentCount", &Diagnostics::cleanupSilentCount},
    {"cleanupMixdownCount", &Diagnostics::cleanupMixdownCount},
    {"ambiguousEventCount", &Diagnostics::ambiguousEventCount},
    {"renderTargetSampleRate", &Diagnostics::renderTargetSampleRate},
    {"outputFrames", &Diagnostics::outputFrames},
};
// Each of these becomes a nested JSON object from name to count, written even when empty.
constexpr std::pair<const char*, CountMap Diagnostics::*> kMapFields[] = {
    {"sampleRateDistribution", &Diagnostics::sampleRateDistribution},
    {"referenceSemanticCounts", &Diagnostics::referenceSemanticCounts},
    {"semanticCounts", &Diagnostics::semanticCounts},
    {"confidenceBuckets", &Diagnostics::confidenceBuckets},
};
constexpr std::pair<const char*, std::vector<std::string> Diagnostics::*> kListFields[] = {
    {"contentLossDescriptions", &Diagnostics::contentLossDescriptions},
    {"cleanupDescriptions", &Diagnostics::cleanupDescriptions},
    {"ambiguousSources", &Diagnostics::ambiguousSources},
    {"notes", &Diagnostics::notes},
};

// Gives {"48000": 5, "192000": 2} as ["192000": 2, "48000": 5]: the map sorts its keys as text, so
// numeric keys don't come out in numeric order. An empty map gives [:], which stays distinct from
// an empty list. Keys go in unescaped, so the text is for reading, not for parsing.
std::string countMapText(const CountMap& map) {
    if (map.empty()) return "[:]";
    std::string text = "[";
    bool first = true;
    for (const auto& [key, value] : map) {
        if (!first) text += ", ";
        text += "\"" + key + "\": " + std::to_string(value);
        first = false;
    }
    return text + "]";
}

// The separator goes before every item but the first, so one item comes out bare and an empty list
// gives an empty string.
std::string joinedDiagnostics(const std::vector<std::string>& items, const char* separator) {
    std::string text;
    for (std::size_t i = 0; i < items.size(); ++i) text += (i ? separator : "") + items[i];
    return text;
}

}  // namespace

// Formats the stored values as they are and recomputes nothing, so counts and descriptions agree
// only if whoever filled the record kept them in step. The order of the lines is fixed. The two
// optional names drop their line when unset, while zero counts are still printed, except for
// cleanup.
std::vector<std::string> AAFImportDiagnostics::reportLines() const {
    auto n = [](std::int64_t value) { return std::to_string(value); };
    std::vector<std::string> lines;
    if (sourceApplication) lines.push_back("Source application: " + *sourceApplication);
    if (compositionName) lines.push_back("Composition: " + *compositionName);
    lines.push_back("Edit rate: " + editRate + ", timecode start " + timecodeStart);
    lines.push_back("Bounce start: " + bounceStart + " (" + bounceStartReason + ")");
    lines.push_back("Tracks: " + n(trackCount) + ", events: " + n(eventCount) + " (audible " + n(audibleEventCount) + ")");
    lines.push_back("Essences: " + n(essenceCount) + " (embedded " + n(embeddedEssenceCount) + ", external " +
                    n(externalEssenceCount) + ")");
    lines.push_back("Native sample rates: " + countMapText(sampleRateDistribution));
    lines.push_back("Clip gains: " + n(clipGainCount) + ", clip automation: " + n(clipAutomationCount) +
                    ", track gain automation: " + n(trackGainAutomationCount) + ", pan automation: " +
                    n(panAutomationCount));
    lines.push_back("Fades: " + n(fadeCount) + " (crossfades " + n(crossfadeCount) + "), solo: " + n(soloCount) +
                    ", mute: " + n(muteCount));
    lines.push_back("Reference limiter event roles: " + countMapText(referenceSemanticCounts));
    lines.push_back("Output category intervals: " + countMapText(semanticCounts) + " across " +
                    n(temporallyClassifiedEventCount) + " events, confidence: " + countMapText(confidenceBuckets));
    // The count is printed even at zero; the bracketed sources follow only when there are some.
    std::string ambiguous = "Events with ambiguous intervals routed to Other: " + n(ambiguousEventCount);
    if (!ambiguousSources.empty()) ambiguous += " (" + joinedDiagnostics(ambiguousSources, ", ") + ")";
    lines.push_back(ambiguous);
    lines.push_back("Stereo pairs: " + n(stereoPairCount) + " (hard-panned L/R " + n(stereoHardPannedCount) +
                    ", side undetermined \u2014 track pan applies " + n(stereoUndeterminedCount) +
                    ", category conflict \u2014 track pan applies " + n(stereoRoleConflictCount) + ")");
    lines.push_back("Unsupported render-affecting operations: " + n(unsupportedRenderAffectingCount));
    lines.push_back("Content loss: " + n(contentLossCount));
    lines.push_back("Embedded source overhang: " + n(sourceOverhangCount));
    // One nonzero count is enough to print all three: 0, 2 and 0 give "0 duplicate(s), 2 silent, 0
    // mixdown/guide". The cleanup descriptions depend on this test too, so with three zero counts
    // they stay out of the report.
    if (cleanupDuplicateCount + cleanupSilentCount + cleanupMixdownCount > 0) {
        lines.push_back("Cleanup: " + n(cleanupDuplicateCount) + " duplicate(s), " + n(cleanupSilentCount) +
                        " silent, " + n(cleanupMixdownCount) + " mixdown/guide");
        for (const std::string& line : cleanupDescriptions) lines.push_back("  cleanup: " + line);
    }
    // Unlike the cleanup descriptions, these are printed whatever contentLossCount says.
    for (const std::string& line : contentLossDescriptions) lines.push_back("  lost: " + line);
    lines.push_back("Render: " + n(renderTargetSampleRate) + " Hz (" + renderTargetReason + "), " + n(outputFrames) +
                    " frames");
    // The fixed text takes 21 characters and a %.3g number about 10 at most, as in -1.23e-308, so
    // 96 bytes leave ample room. Longer wording has to keep within that size. Three significant
    // digits turn 0.000012345 into 1.23e-05.
    char integrity[96];
    plainSnprintf(integrity, sizeof integrity, "Integrity: max %.3g, RMS %.3g", static_cast<double>(integrityMaxError),
                  integrityRMSError);
    lines.push_back(integrity);
    // Notes go last and without a prefix, so each has to make sense as a line of its own.
    lines.insert(lines.end(), notes.begin(), notes.end());
    return lines;
}

// The name and signature are what nlohmann::json looks up to convert a record by plain assignment,
// so neither can change freely.
void to_json(nlohmann::json& json, const AAFImportDiagnostics& diagnostics) {
    // Replaces whatever the caller's value held, so no old keys survive beside the new ones.
    json = nlohmann::json::object();
    for (const auto& [key, field] : kOptionalTextFields)
        if (diagnostics.*field) json[key] = *(diagnostics.*field);
    for (const auto& [key, field] : kTextFields) json[key] = diagnostics.*field;
    for (const auto& [key, field] : kCountFields) json[key] = diagnostics.*field;
    for (const auto& [key, field] : kMapFields) json[key] = diagnostics.*field;
    for (const auto& [key, field] : kListFields) json[key] = diagnostics.*field;
    // Widening the float to double is exact, so narrowing the same double in the decoder gives
    // back the same float.
    AAFCoding::putDouble(json, "integrityMaxError", static_cast<double>(diagnostics.integrityMaxError));
    AAFCoding::putDouble(json, "integrityRMSError", diagnostics.integrityRMSError);
}

// Fills a local record and returns it only at the end, so an exception on the way leaves the
// caller with no half-read one. `path` says where `coded` sits in the larger document, and is
// extended with the key for nested values.
AAFImportDiagnostics decodeAAFImportDiagnostics(const nlohmann::json& coded, const std::string& path) {
    using namespace AAFCoding;
    RecordDecoding::requireObject(coded, path);
    AAFImportDiagnostics diagnostics;
    for (const auto& [key, field] : kOptionalTextFields)
        diagnostics.*field = decodeOptional<std::string>(coded, key, path, AAFCoding::readString);
    for (const auto& [key, field] : kTextFields) diagnostics.*field = decodeRequired(coded, key, path, AAFCoding::readString);
    for (const auto& [key, field] : kCountFields) diagnostics.*field = decodeRequired(coded, key, path, AAFCoding::readInt64);
    // Count maps are read entry by entry, as their names are data and not fixed keys. Any name is
    // accepted, but each value has to pass readInt64 under its own path, built from the record's
    // path, the field's key and the entry's name.
    for (const auto& [key, field] : kMapFields) {
        const std::string mapPath = join(path, key);
        const nlohmann::json& map = RecordDecoding::presentMember(coded, key, path);
        RecordDecoding::requireObject(map, mapPath);
        CountMap counts;
        for (const auto& [name, value] : map.items()) counts[name] = AAFCoding::readInt64(value, join(mapPath, name));
        // `counts` is new for each field, so entries of one map cannot leak into the next.
        diagnostics.*field = std::move(counts);
    }
    for (const auto& [key, field] : kListFields)
        diagnostics.*field = decodeList<std::string>(RecordDecoding::presentMember(coded, key, path), join(path, key),
                                                     AAFCoding::readString);
    // Read as double, the type it was written with, and narrowed only here because the field is a
    // float; the RMS error below is a double and needs no cast.
    diagnostics.integrityMaxError =
        static_cast<float>(decodeRequired(coded, "integrityMaxError", path, AAFCoding::readDouble));
    diagnostics.integrityRMSError = decodeRequired(coded, "integrityRMSError", path, AAFCoding::readDouble);
    return diagnostics;
}

}  // namespace tarvello
