#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Tarvello/Vadezi/DCP/DCPAuthoringPlan.h"
#include "Tarvello/Vadezi/DCP/VadeziDCPToolchain.h"

namespace tarvello {

class XMLDocument;

// Reads a package back as a receiving system would and lists what is wrong
// with it (German diagnostic texts); an empty list means it passed.
namespace VadeziDCPVerifier {

struct MappedAsset {
    std::string id;
    std::string path;
    std::int64_t length = 0;
    friend bool operator==(const MappedAsset&, const MappedAsset&) = default;
};

// What the package must hold, from the plan.
struct Expectation {
    std::int64_t frameCount = 0;
    VadeziEditRate editRate;
    std::optional<DCPContainerPlacement> placement;
    std::optional<VadeziLayout> layout;

    static Expectation of(const DCPAuthoringPlan& plan) {
        return {plan.frameCount, plan.editRate, plan.placement, plan.layout};
    }
};

// Never throws: every problem is a finding.
std::vector<std::string> verify(const std::filesystem::path& package, const Expectation& expectation,
                                const VadeziDCPToolchain& toolchain,
                                const std::function<bool()>& isCancelled = {});

std::optional<std::string> firstText(std::string_view name, const XMLDocument& document);
std::vector<std::string> allTexts(std::string_view name, const XMLDocument& document);

// Lines of asdcp-info's report: "key: value".
std::optional<std::string> infoValue(std::string_view key, std::string_view output);
std::optional<std::int64_t> infoInteger(std::string_view key, std::string_view output);
std::optional<std::int64_t> containerDuration(std::string_view output);

std::int64_t expectedChannelCount(VadeziLayout layout);
// One axis of the active-area test.
bool activeAreaFits(std::optional<std::int64_t> active, std::optional<std::int64_t> stored,
                    std::optional<std::int64_t> placedSize, std::optional<std::int64_t> placedOffset);
// Whether an asset map path stays inside the package folder.
bool isInsidePackage(std::string_view path);

}  // namespace VadeziDCPVerifier
}  // namespace tarvello
