/*
 * Compares length resolutions and converts them to and from a JSON object with one member. Both
 * directions use the same name table, so a case is read back under the name it was written with.
 * Decoding settles which case is present before it touches the payload, and two of the cases carry
 * a number there.
 */
#include "Tarvello/Media/LengthResolution.h"

#include <cmath>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "Tarvello/Media/Export/RecordDecoding.h"

namespace tarvello {
namespace {

using Case = LengthResolution::Case;
using RecordDecoding::RawValues;

// The row count is part of the type, so a new case needs a row and a larger count here, plus a
// branch in the comparison, encoder and decoder if it carries a value.
constexpr RawValues<Case, 6> caseNames{{
    {Case::freezeLastFrame, "freezeLastFrame"},
    {Case::extendWithBlack, "extendWithBlack"},
    {Case::fadeOutAudio, "fadeOutAudio"},
    {Case::retimeVideo, "retimeVideo"},
    {Case::zizurOrer, "zizurOrer"},
    {Case::adoptLengthDifferenceTolerance, "adoptLengthDifferenceTolerance"},
}};

}  // namespace

// Only the number belonging to the case counts. Two retimeVideo values are equal even if their
// milliseconds differ.
bool operator==(const LengthResolution& a, const LengthResolution& b) {
    if (a.kind != b.kind) return false;
    if (a.kind == Case::fadeOutAudio) return a.milliseconds == b.milliseconds;
    if (a.kind == Case::adoptLengthDifferenceTolerance) return a.quarterFrames == b.quarterFrames;
    return true;
}

nlohmann::ordered_json encodeLengthResolution(const LengthResolution& resolution) {
    nlohmann::ordered_json payload = nlohmann::ordered_json::object();
    if (resolution.kind == Case::fadeOutAudio) {
        // JSON has no NaN or infinity, and nlohmann would write null in its place, losing the
        // value.
        if (!std::isfinite(resolution.milliseconds))
            throw std::invalid_argument("a non-finite fade length cannot be written as JSON");
        payload["milliseconds"] = resolution.milliseconds;
    } else if (resolution.kind == Case::adoptLengthDifferenceTolerance) {
        payload["quarterFrames"] = resolution.quarterFrames;
    }
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out[std::string(RecordDecoding::rawValueIn(caseNames, resolution.kind))] = std::move(payload);
    return out;
}

LengthResolution decodeLengthResolution(const nlohmann::json& coded, const std::string& path) {
    using namespace RecordDecoding;
    requireObject(coded, path);
    const std::pair<Case, std::string_view>* found = nullptr;
    int count = 0;
    // Walks the names, not the members, so unknown members go unnoticed: {"retimeVideo":{},"x":1}
    // counts 1, {} counts 0.
    for (const auto& entry : caseNames)
        if (coded.contains(entry.second)) {
            found = &entry;
            ++count;
        }
    // Past this check found is not null, which the dereferences below rely on.
    if (count != 1)
        throw PlanDecodingError(PlanDecodingError::Kind::typeMismatch, path, "Invalid number of keys found, expected one.");
    const std::string at = join(path, found->second);
    const json& payload = coded.at(found->second);
    requireObject(payload, at);
    LengthResolution resolution{found->first};
    if (found->first == Case::fadeOutAudio)
        resolution.milliseconds = readDouble(member(payload, "milliseconds", at), join(at, "milliseconds"));
    else if (found->first == Case::adoptLengthDifferenceTolerance)
        resolution.quarterFrames = readInt64(member(payload, "quarterFrames", at), join(at, "quarterFrames"));
    return resolution;
}

}  // namespace tarvello
