/*
 * Writes and reads the one-line text forms between the render tool and its runner, and turns
 * positional arguments into a request. A thrown error goes through errorLine to a code, a detail
 * and an exit status, and ErrorLine::text cleans the detail so that it stays on one line. Failed
 * gates are packed by qualityGateDetail and unpacked by parseQualityGateDetail, and result folders
 * by resultLine and resultPath, so each pair must change together. The readers answer bad input
 * with nothing or a default instead of an exception.
 */
#include "VadeziMixer/Export/VadeziToolProtocol.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "Platform/Files/FileOps.h"
#include "Platform/Files/FileURL.h"
#include "Platform/Text/PlainNumbers.h"
#include "Platform/Text/UTF8Repair.h"
#include "VadeziMixer/Engine/LoudnessAnalyzer.h"
#include "VadeziMixer/Engine/VadeziUpmixError.h"
#include "VadeziMixer/Export/VadeziExportErrors.h"

namespace tarvello::VadeziToolProtocol {

std::string shortestNumber(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    char buffer[64];
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, end);
    // to_chars writes 3.0 as "3", which becomes "3.0"; "0.5" and "1e+30" already show that they
    // are floating-point and stay as they are.
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

// A failed gate "peak" with measured -0.5, limit -1, mustBeBelow set and unit dB gives
// "peak|-0.5|-1.0|1|dB". With no failed gate the text is empty.
std::string qualityGateDetail(const std::vector<VadeziQCGate>& gates) {
    std::string detail;
    for (const auto& gate : gates) {
        if (gate.passed) continue;
        if (!detail.empty()) detail += ';';
        detail += gate.name + "|" + shortestNumber(gate.measured) + "|" + shortestNumber(gate.limit) + "|" +
                  (gate.mustBeBelow ? "1" : "0") + "|" + gate.unit;
    }
    return detail;
}

namespace {

// The parts are views into the text, which must outlive them. With keepEmpty, "a||b" gives three
// parts and a trailing separator adds an empty last one.
std::vector<std::string_view> splitText(std::string_view text, char separator, bool keepEmpty) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t at = text.find(separator, start);
        const std::string_view part = text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
        if (keepEmpty || !part.empty()) parts.push_back(part);
        if (at == std::string_view::npos) break;
        start = at + 1;
    }
    return parts;
}

}  // namespace

std::vector<VadeziQCGate> parseQualityGateDetail(std::string_view detail) {
    std::vector<VadeziQCGate> gates;
    for (std::string_view entry : splitText(detail, ';', false)) {
        // Empty fields are kept here, since a gate without a unit ends in "|" and must still count
        // five parts.
        const auto parts = splitText(entry, '|', true);
        if (parts.size() < 5) continue;
        const auto measured = parseNumber(parts[1]);
        const auto limit = parseNumber(parts[2]);
        // An entry that cannot be read is left out and the others still count.
        if (!measured || !limit) continue;
        gates.emplace_back(std::string(parts[0]), *measured, *limit, parts[3] == "1", std::string(parts[4]));
    }
    return gates;
}

std::string lineSafe(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Going byte by byte is enough after the repair: the bytes of a multi-byte UTF-8 character are
    // all 0x80 or above, so none is taken for a control character.
    for (char c : repairedUTF8(text)) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) out += "\xEF\xBF\xBD";
        else out += c;
    }
    return out;
}

std::string resultLine(std::string_view path) {
    // The cast matters where char is signed: a byte of 0x80 or above would be negative and count
    // as a control character.
    const auto control = [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; };
    if (std::none_of(path.begin(), path.end(), control)) return "OK " + std::string(path);
    return "OK% " + fileURLString(std::filesystem::path(path));
}

std::optional<std::string> resultPath(std::string_view line) {
    if (line.starts_with("OK ")) return std::string(line.substr(3));
    if (!line.starts_with("OK% ")) return std::nullopt;
    const auto path = pathFromFileURL(line.substr(4));
    if (!path) return std::nullopt;
    return path->string();
}

std::string ErrorLine::text() const { return "ERR " + code + "\t" + lineSafe(detail); }

// Needs a non-null pointer, as rethrow_exception does. The specific types are caught before
// std::exception, so that they keep their own codes.
ErrorLine errorLine(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const VadeziUpmixError& e) {
        using C = VadeziUpmixError::Case;
        const auto number = std::to_string(e.number());
        switch (e.errorCase()) {
            case C::sourceUnreadable: return {"sourceUnreadable", e.text()};
            case C::notStereo: return {"notStereo", number};
            case C::sourceTooShort: return {"sourceTooShort", number};
            case C::qualityGateFailed: return {"qualityGate", qualityGateDetail(e.gates())};
            case C::anomaliesDetected: {
                std::string joined;
                for (const auto& text : e.anomalies()) joined += (joined.empty() ? "" : "; ") + text;
                return {"anomalies", joined};
            }
            case C::writeFailed: return {"writeFailed", e.text()};
            case C::renderToolFailed: return {"renderToolFailed", e.text()};
            case C::tooLongForMemory: return {"tooLong", number};
            case C::scratchSpaceUnavailable: return {"scratchSpace", number};
            case C::emptySource: return {"emptySource", ""};
            case C::silentSource: return {"silentSource", ""};
            case C::scratchCapacityUnavailable: return {"scratchCapacity", ""};
            // The one case with exit status 2; the others keep the default of 1.
            case C::cancelled: return {"cancelled", "", 2};
        }
        // Reached only by a case value that the switch does not list.
        return {"writeFailed", e.errorDescription()};
    } catch (const LoudnessMeasurementError&) {
        return {"invalidSamples", ""};
    } catch (const std::exception& e) {
        return {"writeFailed", vadeziErrorDescription(e)};
    } catch (...) {
        return {"writeFailed", ""};
    }
}

// Equal neighbouring times pass, a step back does not. Starting from minus infinity lets any
// finite first time through, and an empty timeline counts as ordered.
bool timelineIsOrdered(const VadeziSemanticTimeline& timeline) {
    double last = -INFINITY;
    for (const auto& point : timeline.points) {
        const auto& e = point.evidence;
        // The finite test is needed beside the comparison, because a NaN time compares false with
        // everything and would slip through.
        if (!std::isfinite(point.centerTime) || point.centerTime < last) return false;
        for (double score : {e.speech, e.singing, e.music, e.effects, e.ambience, e.percussion})
            if (!std::isfinite(score)) return false;
        last = point.centerTime;
    }
    return true;
}

std::optional<VadeziSemanticTimeline> readTimelineFile(const std::filesystem::path& path) {
    try {
        // Never blocks on a FIFO or device, and never reads more than the cap.
        UniqueFd fd = openRegularFileForReading(path);
        struct ::stat status {};
        if (::fstat(fd.get(), &status) != 0 || std::uintmax_t(status.st_size) > maximumTimelineBytes)
            return std::nullopt;
        // The cap is handed on as well, since the file can grow after its size was read.
        auto text = readAll(fd.get(), std::size_t(maximumTimelineBytes));
        if (!text) return std::nullopt;
        // The last argument turns exceptions off, so malformed JSON comes back as a discarded
        // value.
        const auto json = nlohmann::json::parse(*text, nullptr, false);
        if (json.is_discarded()) return std::nullopt;
        VadeziSemanticTimeline timeline = decodeSemanticTimeline(json);
        if (timeline.isEmpty() || !timelineIsOrdered(timeline)) return std::nullopt;
        return timeline;
    } catch (...) {
        return std::nullopt;
    }
}

VadeziUpmixRequest parseCommandLine(const std::vector<std::string>& positional) {
    // Counts from 1, like the argument numbers in the usage text; a missing argument gives
    // nothing.
    const auto argument = [&](std::size_t n) -> std::optional<std::string> {
        if (n >= 1 && n <= positional.size()) return positional[n - 1];
        return std::nullopt;
    };
    VadeziUpmixRequest request;
    request.sourceURL = argument(1).value_or("");
    request.destinationFolder = argument(2).value_or("");
    auto& c = request.configuration;
    c.layout = argument(3) == "7.1" ? VadeziLayout::sevenOne : VadeziLayout::fiveOne;
    c.style = argument(4) == "natural" ? VadeziUpmixStyle::natural : VadeziUpmixStyle::cinematic;
    c.leqMContourEnabled = argument(5) == "1";
    c.vadeziLoudness = fromRawValue<VadeziLoudnessMode>(argument(6).value_or("")).value_or(VadeziLoudnessMode::off);
    const auto analysis = argument(7);
    // "precise" is taken as adaptive; any other word, or none, as parametric.
    c.analysisQuality = analysis == "adaptive" || analysis == "precise" ? VadeziAnalysisQuality::adaptive
                                                                        : VadeziAnalysisQuality::parametric;
    // With parametric analysis, arguments 8 and 9 are not looked at and the timeline file is not
    // opened.
    if (c.analysisQuality == VadeziAnalysisQuality::adaptive) {
        if (const auto evidence = argument(8)) request.semanticEvidence = parseSemanticEvidenceArgument(*evidence);
        if (const auto timeline = argument(9); timeline && *timeline != "none")
            request.semanticTimeline = readTimelineFile(*timeline);
    }
    if (const auto work = argument(10); work && *work != "none") request.workFolderURL = *work;
    // Zero is accepted; a negative or unreadable count leaves the request's field as it was.
    if (const auto frames = argument(11))
        if (const auto held = parseInteger(*frames); held && *held >= 0) request.sourceFrames = *held;
    return request;
}

std::optional<double> parseNumber(std::string_view text) {
    if (text.empty()) return std::nullopt;
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole field must be used up: "1.5dB" stops at the "d" and gives nothing.
    if (end != text.data() + text.size()) return std::nullopt;
    // from_chars leaves the value untouched when a number such as 1e999 is out of range, so the
    // text is read a second time and that result stands.
    if (error == std::errc::result_out_of_range) return plainStrtod(std::string(text).c_str(), nullptr);
    if (error != std::errc()) return std::nullopt;
    return value;
}

std::optional<std::int64_t> parseInteger(std::string_view text) {
    std::string_view digits = text;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
    // Refuses a second sign: without this, "+-5" would pass as -5 once the plus is skipped below.
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    std::int64_t value = 0;
    // from_chars takes a leading minus but no plus, so the plus is stepped over. A number beyond
    // 64 bits fails in the check that follows.
    const char* begin = text.data() + (text[0] == '+' ? 1 : 0);
    const auto [end, error] = std::from_chars(begin, text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace tarvello::VadeziToolProtocol
