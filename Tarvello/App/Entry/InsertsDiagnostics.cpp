#include "Tarvello/App/Entry/InsertsDiagnostics.h"

#include <cstdio>
#include <cstdlib>

namespace tarvello::PostInsertsPlayerDiagnostics {

std::optional<std::uint32_t> fourCharCode(std::string_view text) {
    if (text.size() != 4) return std::nullopt;
    std::uint32_t code = 0;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte > 0x7E) return std::nullopt;
        code = (code << 8) | byte;
    }
    return code;
}

Parsed parseArguments(const std::vector<std::string>& arguments) {
    if (arguments.size() < 2 || arguments[1] != flag) return {};
    const Parsed malformed{Outcome::malformed, {}};
    const std::size_t further = arguments.size() - 2;
    Request request;
    if (further == 0) return {Outcome::accepted, request};
    request.report = std::filesystem::path(arguments[2]);
    if (further == 1) return {Outcome::accepted, request};
    if (further != 5 || arguments[3] != componentFlag) return malformed;
    const auto type = fourCharCode(arguments[4]);
    const auto subtype = fourCharCode(arguments[5]);
    const auto manufacturer = fourCharCode(arguments[6]);
    if (!type || !subtype || !manufacturer) return malformed;
    request.component = ComponentCode{*type, *subtype, *manufacturer};
    return {Outcome::accepted, request};
}

void runIfRequested(int argc, char** argv) {
    std::vector<std::string> arguments(argv, argv + argc);
    const Parsed parsed = parseArguments(arguments);
    switch (parsed.outcome) {
    case Outcome::notRequested:
        return;
    case Outcome::malformed:
        std::fputs("usage: tarvello --diagnose-inserts [REPORT [--component TYPE SUBTYPE MANUFACTURER]]\n"
                   "       each code is exactly four printable ASCII characters\n",
                   stderr);
        std::exit(usageExitStatus);
    case Outcome::accepted:
        std::fputs("tarvello: the inserts self-test is not part of this build\n", stderr);
        std::exit(unfinishedExitStatus);
    }
}

}  // namespace tarvello::PostInsertsPlayerDiagnostics
