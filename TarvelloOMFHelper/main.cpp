// tarvello-omf: reads one request JSON on standard input, writes the project's
// timeline as one result JSON on standard output, progress and at most one log
// line on standard error. Exit status 0, 1 (bad request) or 2 (processing error).
#include "Tarvello/AAF/Timeline/AAFReaderTool.h"
#include "TarvelloOMFHelper/Mapping/OMFMapper.h"

int main() {
    using namespace tarvello;
    return AAFReaderTool::run(
        "tarvello-omf", [](const auto& request, const auto& progress) { return OMFReader::process(request, progress); },
        [](const std::exception& error) { return dynamic_cast<const OMFIOError*>(&error) != nullptr; }, false);
}
