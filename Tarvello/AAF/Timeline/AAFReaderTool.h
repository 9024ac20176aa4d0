#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include "Platform/Process/ReaderToolEntry.h"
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

// The answer's text (keys sorted, compact) into `out`, and its size in bytes: past `most`,
// only as much of it as fits is written.
std::uint64_t encodeAnswer(AAFWorkerProtocol::Result result, std::string& out, std::uint64_t most);

// `risingFractions`: a reader fraction below an earlier one is reported as the earlier one.
// `memoryBytes`: the most memory the reader may take, `answerBytes` the most its answer may
// (a test's tool takes less).
int run(std::string_view tool, const Process& process, const OwnError& ownError, bool risingFractions,
        std::uint64_t memoryBytes = ReaderToolEntry::maximumMemoryBytes,
        std::uint64_t answerBytes = static_cast<std::uint64_t>(AAFWorkerProtocol::maximumResultBytes));

}  // namespace AAFReaderTool

}  // namespace tarvello
