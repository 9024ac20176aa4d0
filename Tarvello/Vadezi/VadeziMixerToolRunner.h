#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VadeziMixer/Export/VadeziUpmixExporter.h"

namespace tarvello {

// The application's side of the render tool: runs `vadezi-mixer` for one
// request in a work folder of its own, follows its lines, and publishes the
// folder under its final name only when the tool reported exactly that folder.
namespace VadeziMixerToolRunner {

using Progress = std::function<void(double, VadeziUpmixPhase)>;

struct LineBox {
    std::mutex lock;
    std::string buffer;
    std::optional<std::filesystem::path> folder;
    std::optional<double> leqM;
    double correctionDB = 0;
    std::optional<std::string> errCode;
    std::string errDetail;
    Progress onProgress;
};

struct ErrorBox {
    std::mutex lock;
    std::string data;
    std::size_t limit = 65536;
};

struct Result {
    std::filesystem::path folder;
    double leqM = 0;
    double correctionDB = 0;
};

// The bundle's tool when it is there and executable.
std::optional<std::filesystem::path> locateTool();

// Blocks until the tool has ended and its folder is published or cleaned up.
// Throws VadeziUpmixError, VadeziPublishedOutput::CleanupFailure,
// LoudnessMeasurementError or the custody's FileOperationError.
Result run(const VadeziUpmixRequest& request, const std::filesystem::path& tool, const Progress& progress,
           const std::function<bool()>& isCancelled);

// One line of standard output, without its line feed; the box's lock is held by the caller.
void parseLine(LineBox& box, std::string_view line);
// The error an "ERR " line stands for.
std::exception_ptr error(const std::string& code, const std::string& detail);

// The ten arguments the tool is given for a request, and an eleventh, the
// whole frames to read, for a copy cut short of its header.
std::vector<std::string> arguments(const VadeziUpmixRequest& request, const std::optional<std::filesystem::path>& timeline,
                                   const std::filesystem::path& workFolder);

// How long the run waits for each pipe reader once the tool has ended.
inline std::chrono::milliseconds readerGrace{10000};

}  // namespace VadeziMixerToolRunner

}  // namespace tarvello
