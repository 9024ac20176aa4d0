#include "Tarvello/DudarEzedu/DudarEzeduModelManifest.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "Platform/Coding/RecordDecoding.h"

namespace tarvello {
namespace {

const RecordDecoding::RawValues<DudarEzeduLicense::Case, 7> licenseNames{{
    {DudarEzeduLicense::Case::mit, "mit"},
    {DudarEzeduLicense::Case::apache2, "apache2"},
    {DudarEzeduLicense::Case::bsd3, "bsd3"},
    {DudarEzeduLicense::Case::nonCommercial, "nonCommercial"},
    {DudarEzeduLicense::Case::copyleft, "copyleft"},
    {DudarEzeduLicense::Case::declared, "declared"},
    {DudarEzeduLicense::Case::undeclared, "undeclared"},
}};

const RecordDecoding::RawValues<DudarEzeduModelManifest::Role, 3> roleNames{{
    {DudarEzeduModelManifest::Role::primary, "primary"},
    {DudarEzeduModelManifest::Role::expert, "expert"},
    {DudarEzeduModelManifest::Role::restoration, "restoration"},
}};

// The one case name an enumeration object holds; keys that name no case are ignored.
template <std::size_t N>
std::string_view singleCaseName(const nlohmann::json& j, const std::array<std::string_view, N>& names,
                                const std::string& path) {
    RecordDecoding::requireObject(j, path);
    std::string_view found;
    int count = 0;
    for (auto name : names)
        if (j.contains(name)) {
            found = name;
            ++count;
        }
    if (count != 1)
        throw PlanDecodingError(PlanDecodingError::Kind::typeMismatch, path, "Invalid number of keys found, expected one.");
    return found;
}

DudarEzeduLicense license(DudarEzeduLicense::Case c, std::string text = {}) { return {c, std::move(text)}; }

std::vector<DudarEzeduModelManifest> builtInCatalogue() {
    using L = DudarEzeduLicense::Case;
    DudarEzeduModelManifest vocal;
    vocal.modelID = "mel-roformer-vesk-vocal-2-mlx";
    vocal.version = "1.0";
    vocal.architectureFamily = "Mel-Band-RoFormer";
    vocal.licenseCode = license(L::mit);
    vocal.licenseWeights = license(L::mit);
    vocal.redistribution = {true, {}};
    vocal.licenseNote =
        "Gewichte unter MIT (an der Quelle von GPL-3.0 auf MIT umlizenziert); Code unter MIT. Die Gewichtsdatei ist nicht "
        "festgelegt: sie wird vom Benutzer in den Modellordner gelegt.";
    vocal.precision = "bfloat16";
    vocal.approximateResidentBytes = 540000000;
    vocal.approximateInferenceWorkingSetBytes = 3300000000;
    vocal.role = DudarEzeduModelManifest::Role::primary;
    vocal.outputStemKinds = {{"vocals"}};
    vocal.supportedModes = {DudarEzeduMode::vocalsAndInstrumental};
    vocal.inferenceProfile = DudarEzeduInferenceProfile::vocalModel();
    vocal.qualityPrior = 0.86;

    DudarEzeduModelManifest fourStem;
    fourStem.modelID = "mel-roformer-4stem-dev";
    fourStem.version = "0.1";
    fourStem.architectureFamily = "Mel-Band-RoFormer";
    fourStem.licenseCode = license(L::mit);
    fourStem.licenseWeights = license(L::undeclared);
    fourStem.redistribution = {false,
                               "Die Modellkarte nennt Apache-2.0, der Checkpoint ist aber ein Fine-Tuning eines fremden "
                               "Checkpoints ohne Lizenzangabe (offene Anfrage); die Rechtekette ist unterbrochen."};
    fourStem.licenseNote = "NICHT auslieferbar. Basisgewichte ohne Lizenzangabe; die Apache-Erklärung des Fine-Tuners kann die "
                           "Basis nicht abdecken.";
    fourStem.precision = "float32";
    fourStem.approximateResidentBytes = 900000000;
    fourStem.approximateInferenceWorkingSetBytes = 5000000000;
    fourStem.role = DudarEzeduModelManifest::Role::primary;
    fourStem.outputStemKinds = {{"vocals"}, {"drums"}, {"bass"}, {"other"}};
    fourStem.supportedModes = {DudarEzeduMode::multiStem};
    fourStem.inferenceProfile = DudarEzeduInferenceProfile::fourStemModel();
    fourStem.qualityPrior = 0.74;

    DudarEzeduModelManifest restoration;
    restoration.modelID = "msr-restoration-slot";
    restoration.version = "0.0";
    restoration.architectureFamily = "MelUNet / HiFi++-GAN (MSRKit)";
    restoration.sourceCommitOrTag = "main";
    restoration.licenseCode = license(L::mit);
    restoration.licenseWeights = license(L::apache2);
    restoration.redistribution = {false,
                                  "Lizenz unbedenklich (Apache-2.0), es existiert aber noch keine native MLX-Fassung der "
                                  "Gewichte; nur PyTorch-.pth verfügbar."};
    restoration.licenseNote =
        "Apache-2.0 (Code MSRKit MIT). Auslieferung scheitert nicht an der Lizenz, sondern an der fehlenden MLX-Portierung "
        "der Gewichte.";
    restoration.precision = "float32";
    restoration.approximateResidentBytes = 300000000;
    restoration.approximateInferenceWorkingSetBytes = 1000000000;
    restoration.role = DudarEzeduModelManifest::Role::restoration;
    restoration.supportedModes = {DudarEzeduMode::vocalsAndInstrumental, DudarEzeduMode::multiStem};
    restoration.inferenceProfile = DudarEzeduInferenceProfile::restorationSlot();
    restoration.qualityPrior = 0.6;
    return {vocal, fourStem, restoration};
}

}  // namespace

const std::vector<DudarEzeduModelManifest>& DudarEzeduModelManifest::catalogue() {
    static const std::vector<DudarEzeduModelManifest> entries = builtInCatalogue();
    return entries;
}

const DudarEzeduModelManifest& DudarEzeduModelManifest::vocalModel() { return catalogue()[0]; }
const DudarEzeduModelManifest& DudarEzeduModelManifest::fourStemDevelopmentModel() { return catalogue()[1]; }

std::vector<DudarEzeduModelManifest> DudarEzeduModelManifest::shippable(const std::vector<DudarEzeduModelManifest>& entries) {
    std::vector<DudarEzeduModelManifest> out;
    for (const auto& entry : entries)
        if (entry.redistribution.permitted) out.push_back(entry);
    return out;
}

std::vector<DudarEzeduModelManifest> DudarEzeduModelManifest::shippableCatalogue() { return shippable(catalogue()); }

std::optional<DudarEzeduModelManifest> DudarEzeduModelManifest::primary(DudarEzeduMode mode,
                                                                         const std::vector<DudarEzeduModelManifest>& entries) {
    std::optional<DudarEzeduModelManifest> best;
    for (const auto& entry : shippable(entries)) {
        if (entry.role != Role::primary) continue;
        if (std::find(entry.supportedModes.begin(), entry.supportedModes.end(), mode) == entry.supportedModes.end()) continue;
        if (!best || entry.qualityPrior > best->qualityPrior) best = entry;
    }
    return best;
}

std::optional<DudarEzeduModelManifest> DudarEzeduModelManifest::primary(DudarEzeduMode mode) { return primary(mode, catalogue()); }

std::vector<DudarEzeduModelManifest> DudarEzeduModelManifest::experts(const DudarEzeduStemKind& kind) {
    std::vector<DudarEzeduModelManifest> out;
    for (const auto& entry : shippableCatalogue())
        if (entry.role == Role::expert &&
            std::find(entry.outputStemKinds.begin(), entry.outputStemKinds.end(), kind) != entry.outputStemKinds.end())
            out.push_back(entry);
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.qualityPrior > b.qualityPrior; });
    return out;
}

void to_json(nlohmann::json& j, const DudarEzeduLicense& l) {
    nlohmann::json payload = nlohmann::json::object();
    if (DudarEzeduLicense::carriesText(l.licenseCase)) payload["_0"] = l.text;
    j = nlohmann::json::object();
    j[std::string(RecordDecoding::rawValueIn(licenseNames, l.licenseCase))] = std::move(payload);
}

void to_json(nlohmann::json& j, const DudarEzeduRedistribution& r) {
    j = r.permitted ? nlohmann::json{{"permitted", nlohmann::json::object()}}
                    : nlohmann::json{{"developmentOnly", {{"reason", r.reason}}}};
}

void to_json(nlohmann::json& j, const DudarEzeduModelManifest& m) {
    j = nlohmann::json::object();
    j["modelID"] = m.modelID;
    j["version"] = m.version;
    j["architectureFamily"] = m.architectureFamily;
    j["source"] = m.source;
    j["sourceCommitOrTag"] = m.sourceCommitOrTag;
    j["licenseCode"] = m.licenseCode;
    j["licenseWeights"] = m.licenseWeights;
    j["redistribution"] = m.redistribution;
    j["licenseNote"] = m.licenseNote;
    j["weightSHA256"] = m.weightSHA256;
    j["weightByteCount"] = m.weightByteCount;
    if (m.downloadURL) j["downloadURL"] = *m.downloadURL;
    j["precision"] = m.precision;
    j["sampleRate"] = m.sampleRate;
    j["requiredChannels"] = m.requiredChannels;
    j["approximateResidentBytes"] = m.approximateResidentBytes;
    j["approximateInferenceWorkingSetBytes"] = m.approximateInferenceWorkingSetBytes;
    j["role"] = RecordDecoding::rawValueIn(roleNames, m.role);
    nlohmann::json kinds = nlohmann::json::array(), modes = nlohmann::json::array();
    for (const auto& k : m.outputStemKinds) kinds.push_back(k.rawValue);
    for (auto mode : m.supportedModes) modes.push_back(dudarEzeduModeName(mode));
    j["outputStemKinds"] = std::move(kinds);
    j["supportedModes"] = std::move(modes);
    j["inferenceProfile"] = m.inferenceProfile;
    j["qualityPrior"] = m.qualityPrior;
}

DudarEzeduLicense decodeLicense(const nlohmann::json& j, const std::string& path) {
    using namespace RecordDecoding;
    std::array<std::string_view, 7> names{};
    for (std::size_t i = 0; i < names.size(); ++i) names[i] = licenseNames[i].second;
    const std::string_view name = singleCaseName(j, names, path);
    const std::string casePath = join(path, name);
    const auto& payload = j.at(std::string(name));
    requireObject(payload, casePath);
    DudarEzeduLicense l{*caseIn(licenseNames, name), {}};
    if (DudarEzeduLicense::carriesText(l.licenseCase)) l.text = readString(member(payload, "_0", casePath), join(casePath, "_0"));
    return l;
}

DudarEzeduRedistribution decodeRedistribution(const nlohmann::json& j, const std::string& path) {
    using namespace RecordDecoding;
    const std::string_view name = singleCaseName(j, std::array<std::string_view, 2>{"permitted", "developmentOnly"}, path);
    const std::string casePath = join(path, name);
    const auto& payload = j.at(std::string(name));
    requireObject(payload, casePath);
    if (name == "permitted") return {true, {}};
    return {false, readString(member(payload, "reason", casePath), join(casePath, "reason"))};
}

DudarEzeduModelManifest decodeModelManifest(const nlohmann::json& j, const std::string& path) {
    using namespace RecordDecoding;
    requireObject(j, path);
    auto text = [&](std::string_view key) { return readString(member(j, key, path), join(path, key)); };
    auto integer = [&](std::string_view key) { return readInt64(member(j, key, path), join(path, key)); };
    auto number = [&](std::string_view key) { return readDouble(member(j, key, path), join(path, key)); };
    DudarEzeduModelManifest m;
    m.modelID = text("modelID");
    m.version = text("version");
    m.architectureFamily = text("architectureFamily");
    m.source = text("source");
    m.sourceCommitOrTag = text("sourceCommitOrTag");
    m.licenseCode = decodeLicense(member(j, "licenseCode", path), join(path, "licenseCode"));
    m.licenseWeights = decodeLicense(member(j, "licenseWeights", path), join(path, "licenseWeights"));
    m.redistribution = decodeRedistribution(member(j, "redistribution", path), join(path, "redistribution"));
    m.licenseNote = text("licenseNote");
    m.weightSHA256 = text("weightSHA256");
    m.weightByteCount = integer("weightByteCount");
    if (const auto* url = optionalMember(j, "downloadURL")) m.downloadURL = readString(*url, join(path, "downloadURL"));
    m.precision = text("precision");
    m.sampleRate = number("sampleRate");
    m.requiredChannels = integer("requiredChannels");
    m.approximateResidentBytes = integer("approximateResidentBytes");
    m.approximateInferenceWorkingSetBytes = integer("approximateInferenceWorkingSetBytes");
    const auto role = caseIn(roleNames, text("role"));
    if (!role) failCorrupted(join(path, "role"), "Cannot initialize Role from invalid String value");
    m.role = *role;
    const std::string kindsPath = join(path, "outputStemKinds");
    const auto& kinds = member(j, "outputStemKinds", path);
    requireArray(kinds, kindsPath);
    for (std::size_t i = 0; i < kinds.size(); ++i) m.outputStemKinds.push_back({readString(kinds[i], join(kindsPath, i))});
    const std::string modesPath = join(path, "supportedModes");
    const auto& modes = member(j, "supportedModes", path);
    requireArray(modes, modesPath);
    for (std::size_t i = 0; i < modes.size(); ++i) {
        const auto mode = dudarEzeduModeNamed(readString(modes[i], join(modesPath, i)));
        if (!mode) failCorrupted(join(modesPath, i), "Cannot initialize DudarEzeduMode from invalid String value");
        m.supportedModes.push_back(*mode);
    }
    m.inferenceProfile = decodeInferenceProfile(member(j, "inferenceProfile", path), join(path, "inferenceProfile"));
    m.qualityPrior = number("qualityPrior");
    return m;
}

}  // namespace tarvello
