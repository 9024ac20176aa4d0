// tarvello-aaf: reads one request JSON on standard input, writes the AAF
// file's timeline as one result JSON on standard output, progress and at most
// one log line on standard error. Exit status 0, 1 (bad request) or 2 (the
// file cannot be read).
#include "OutsideTools/AAFStore/AAFReader.h"
#include "Tarvello/AAF/Timeline/AAFReaderTool.h"

int main() {
    using namespace tarvello;
    return AAFReaderTool::run(
        "tarvello-aaf", [](const auto& request, const auto& progress) { return AAFReader::process(request, progress); },
        [](const std::exception& error) {
            return dynamic_cast<const AAFReadError*>(&error) != nullptr ||
                   dynamic_cast<const CompoundFileError*>(&error) != nullptr;
        },
        true);
}
