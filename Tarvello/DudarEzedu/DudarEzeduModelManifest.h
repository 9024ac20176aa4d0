/*
 * Describes separation models as plain value records that hold identity, licences, weight file,
 * audio format, sizes and inference profile. The static queries select from the built-in list or
 * from a list the caller passes in, and they hand back copies, while the two named models and the
 * catalogue come back as references. The to_json and decode functions carry a record to JSON and
 * back.
 */
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "Tarvello/DudarEzedu/DudarEzeduInferenceProfile.h"
#include "Tarvello/DudarEzedu/DudarEzeduProgress.h"
#include "Tarvello/DudarEzedu/DudarEzeduStemKind.h"

namespace tarvello {

struct DudarEzeduLicense {
    enum class Case { mit, apache2, bsd3, nonCommercial, copyleft, declared, undeclared };
    // Undeclared until set, so an entry that says nothing about its licence does not pass for a
    // permissive one.
    Case licenseCase = Case::undeclared;
    std::string text;  // nonCommercial, copyleft, declared

    // Equality asks this to decide whether text counts: two mit licences with different text are
    // equal, two declared ones need the same text.
    static bool carriesText(Case c) { return c == Case::nonCommercial || c == Case::copyleft || c == Case::declared; }
    friend bool operator==(const DudarEzeduLicense& a, const DudarEzeduLicense& b) {
        return a.licenseCase == b.licenseCase && (!carriesText(a.licenseCase) || a.text == b.text);
    }
};

struct DudarEzeduRedistribution {
    // Refused by default, so permission has to be set explicitly.
    bool permitted = false;
    std::string reason;  // developmentOnly
    friend bool operator==(const DudarEzeduRedistribution& a, const DudarEzeduRedistribution& b) {
        // The reason matters only for a refusal: {true, "a"} equals {true, "b"}, but {false, "a"}
        // differs from {false, "b"}.
        return a.permitted == b.permitted && (a.permitted || a.reason == b.reason);
    }
};

// One separation model the program knows.
struct DudarEzeduModelManifest {
    enum class Role { primary, expert, restoration };

    std::string modelID;
    std::string version;
    std::string architectureFamily;
    std::string source;
    std::string sourceCommitOrTag;
    DudarEzeduLicense licenseCode;
    DudarEzeduLicense licenseWeights;
    DudarEzeduRedistribution redistribution;
    std::string licenseNote;
    std::string weightSHA256;  // empty: no file pinned, no digest checked
    std::int64_t weightByteCount = 0;
    std::optional<std::string> downloadURL;
    std::string precision;
    double sampleRate = 44100.0;
    std::int64_t requiredChannels = 2;
    std::int64_t approximateResidentBytes = 0;
    std::int64_t approximateInferenceWorkingSetBytes = 0;
    Role role = Role::primary;
    // Order matters in multiStem mode: without vocals in the list, refinement aims at the first
    // kind, and an empty list means no refinement.
    std::vector<DudarEzeduStemKind> outputStemKinds;
    std::vector<DudarEzeduMode> supportedModes;
    DudarEzeduInferenceProfile inferenceProfile;
    double qualityPrior = 0;

    // Compares member by member, so a new field joins the comparison by itself and its type needs
    // an operator==. Doubles are compared exactly.
    friend bool operator==(const DudarEzeduModelManifest&, const DudarEzeduModelManifest&) = default;

    static const DudarEzeduModelManifest& vocalModel();
    static const DudarEzeduModelManifest& fourStemDevelopmentModel();
    static const std::vector<DudarEzeduModelManifest>& catalogue();
    static std::vector<DudarEzeduModelManifest> shippableCatalogue();
    static std::optional<DudarEzeduModelManifest> primary(DudarEzeduMode mode);
    static std::vector<DudarEzeduModelManifest> experts(const DudarEzeduStemKind& kind);

    // The queries over any list of entries (the catalogue's are over the built-in one).
    static std::vector<DudarEzeduModelManifest> shippable(const std::vector<DudarEzeduModelManifest>& entries);
    // An empty optional is the answer when no entry fits, so check it before use.
    static std::optional<DudarEzeduModelManifest> primary(DudarEzeduMode mode, const std::vector<DudarEzeduModelManifest>& entries);
};

void to_json(nlohmann::json& j, const DudarEzeduLicense& license);
void to_json(nlohmann::json& j, const DudarEzeduRedistribution& redistribution);
void to_json(nlohmann::json& j, const DudarEzeduModelManifest& manifest);
// Throw PlanDecodingError.
DudarEzeduLicense decodeLicense(const nlohmann::json& j, const std::string& path = "");
DudarEzeduRedistribution decodeRedistribution(const nlohmann::json& j, const std::string& path = "");
DudarEzeduModelManifest decodeModelManifest(const nlohmann::json& j, const std::string& path = "");

}  // namespace tarvello
