#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

#include "Tarvello/AAF/Export/AAFExportDocument.h"

namespace tarvello {

// A refusal of the writer; the code is its result's "code".
class AAFWriterFailure : public std::runtime_error {
public:
    AAFWriterFailure(std::string code, const std::string& detail)
        : std::runtime_error(detail), code_(std::move(code)) {}
    const std::string& code() const { return code_; }

private:
    std::string code_;
};

// Writes one export plan as an AAF file: a composition of one timeline slot
// per track over one master mob per clip name and media, over one file mob per
// media (one slot per channel), with the header, dictionary and meta-dictionary
// other readers need. Gain and pan are the protocols' effects, a muted clip a
// selector's alternative, a clip of several channels a channel combiner; only
// what AAF has no place for goes into private tagged values. Media are
// embedded byte for byte or copied into the plan's media folder beside the
// output. Creates nothing but the output file and that folder, and removes
// both when it fails.
namespace AAFPlanWriter {

struct Progress {
    std::string phase;  // "media", "timeline", "written"
    double fraction = 0;
};

// Returns the number of clips written; throws AAFWriterFailure.
std::int64_t write(const AAFExportDocument& plan, const std::filesystem::path& output,
                   const std::function<void(const Progress&)>& progress = {});

// "media_format_unsupported" unless the file is RIFF/WAVE or FORM/AIFC (or AIFF).
enum class Container { wave, aifc };

}  // namespace AAFPlanWriter

}  // namespace tarvello
