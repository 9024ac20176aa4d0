#pragma once

#include <filesystem>
#include <string>

#include "VadeziMixer/Engine/VadeziAudioReader.h"
#include "VadeziMixer/VadeziQC/VadeziQCReport.h"

namespace tarvello {

// The plain-text quality-control report of one render, labels in the render
// language and numbers in one fixed format.
namespace VadeziQCReportWriter {
std::string text(const VadeziQCReportData& report, const VadeziSourceFacts& source,
                 const std::filesystem::path& sourceURL);
// One gate's line of the report.
std::string gateLine(const VadeziQCGate& gate);
}  // namespace VadeziQCReportWriter

}  // namespace tarvello
