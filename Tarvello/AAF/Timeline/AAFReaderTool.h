#pragma once

#include <exception>
#include <functional>
#include <string_view>

#include "Tarvello/AAF/Timeline/AAFWorkerProtocol.h"

namespace tarvello {

// The entry the project-reading tools share: resource limits, the request on
// standard input, progress and log lines on standard error, the result (keys
// sorted, compact, no line feed) on standard output. Exit status 0, 1 (bad
// request) or 2 (the project cannot be read).
namespace AAFReaderTool {

using Process = std::function<AAFWorkerProtocol::Result(const AAFWorkerProtocol::Request&,
                                                        const std::function<void(double)>&)>;
// The tool's own errors, whose description is logged alone; any other is an "unexpected failure: ".
using OwnError = std::function<bool(const std::exception&)>;

// `risingFractions`: a reader fraction below an earlier one is reported as the earlier one.
int run(std::string_view tool, const Process& process, const OwnError& ownError, bool risingFractions);

}  // namespace AAFReaderTool

}  // namespace tarvello
