/*
 * Fills a network's parameters from a stored table of arrays and refuses a table that does not
 * fit. A load checks that the file exists, reads it, renames keys to the network's spelling and
 * hands the table on by move. The update finishes all its checks before it writes anything, so a
 * WeightLoadingError from it leaves the parameters as they were. Callers can tell the failures
 * apart by errorCase.
 */
#include "Tarvello/DudarEzedu/Network/WeightLoader.h"

#include <system_error>

#include "Tarvello/DudarEzedu/Network/MelRoFormer.h"
#include "Tarvello/DudarEzedu/Network/SafetensorsReader.h"

namespace tarvello {
namespace {

std::string weightErrorText(WeightLoadingError::Case c, const std::string& text) {
    switch (c) {
    case WeightLoadingError::Case::weightsDirectoryNotFound: return "Weights directory not found: " + text;
    case WeightLoadingError::Case::weightsFileNotFound:
        return "Weights file not found: " + text + ". Run the conversion script first.";
    case WeightLoadingError::Case::keyMismatch: return "Weight key mismatch: " + text;
    case WeightLoadingError::Case::loadFailed: return "Failed to load weights: " + text;
    }
    return text;
}

// The arrays the network builds itself; a file may leave them out.
bool isBuiltArray(const std::string& key) { return key == "window" || key == "band_split.scatterMatrix"; }

}  // namespace

// The base class is built first and reads text by reference; only then does text_ take it over by
// move, so the message is complete.
WeightLoadingError::WeightLoadingError(Case c, std::string text)
    : std::runtime_error(weightErrorText(c, text)), case_(c), text_(std::move(text)) {}

std::map<std::string, DudarEzeduStoredArray> WeightLoader::renameKeys(std::map<std::string, DudarEzeduStoredArray> table) {
    static const std::string suffix = "to_out.0.weight";
    std::map<std::string, DudarEzeduStoredArray> renamed;
    for (auto& [key, array] : table) {
        std::string name = key;
        // Nine characters, ".0.weight", are cut from the end before ".weight" is put back:
        // "layers.2.to_out.0.weight" becomes "layers.2.to_out" and then "layers.2.to_out.weight".
        if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            name = name.substr(0, name.size() - 9) + ".weight";
        // Both spellings of one weight in a file: neither may silently win.
        if (!renamed.emplace(name, std::move(array)).second)
            throw WeightLoadingError(WeightLoadingError::Case::loadFailed, "duplicate tensor name " + name + " after renaming");
    }
    return renamed;
}

void WeightLoader::checkWeightsDirectory(const std::filesystem::path& folder) {
    std::error_code error;
    // The error_code overload answers false on failure, so a path that cannot be examined is
    // reported as not found instead of ending in a filesystem_error.
    if (!std::filesystem::exists(folder, error)) throw WeightLoadingError(WeightLoadingError::Case::weightsDirectoryNotFound, folder.string());
    const auto file = folder / "mel_roformer_vocals.safetensors";
    if (!std::filesystem::exists(file, error)) throw WeightLoadingError(WeightLoadingError::Case::weightsFileNotFound, file.string());
}

void WeightLoader::update(MelRoFormer& network, std::map<std::string, DudarEzeduStoredArray> table) {
    auto& parameters = network.parameters();
    // Unknown keys are gathered so that one message names them all, in the map's sorted order.
    std::vector<std::string> leftOver;
    for (const auto& [key, array] : table)
        if (!parameters.count(key) && !isBuiltArray(key)) leftOver.push_back(key);
    if (!leftOver.empty()) {
        std::string list;
        for (const auto& key : leftOver) list += (list.empty() ? "" : ", ") + key;
        throw WeightLoadingError(WeightLoadingError::Case::keyMismatch, "Unhandled keys [" + list + "] in MelRoFormer");
    }
    // The opposite direction: the first parameter without an array, or with a different shape,
    // ends the update. After this loop the table is known to hold each parameter's key.
    for (const auto& [key, slot] : parameters) {
        auto found = table.find(key);
        if (found == table.end())
            throw WeightLoadingError(WeightLoadingError::Case::keyMismatch,
                                     "Key " + key + " not found in " + slot.moduleName);
        if (found->second.shape != slot.parameter->shape)
            throw WeightLoadingError(WeightLoadingError::Case::keyMismatch,
                                     "Mismatched parameter " + key + " shape. Actual " + shapeText(found->second.shape) +
                                         ", expected " + shapeText(slot.parameter->shape));
    }
    // These arrays are optional and only their shape is checked; their values are not taken over.
    // With an nFFT of 2048 a stored window must have the shape [2048].
    for (const auto& key : {std::string("window"), std::string("band_split.scatterMatrix")}) {
        auto found = table.find(key);
        if (found == table.end()) continue;
        const std::vector<std::int64_t> expected =
            key == "window" ? std::vector<std::int64_t>{network.config().nFFT}
                            : std::vector<std::int64_t>{2 * network.config().frequencyBinCount(),
                                                        network.bandSplit().filterbank.totalGathered};
        if (found->second.shape != expected)
            throw WeightLoadingError(WeightLoadingError::Case::keyMismatch,
                                     "Mismatched parameter " + key + " shape. Actual " + shapeText(found->second.shape) +
                                         ", expected " + shapeText(expected));
    }
    // The lookup cannot fail here, since each key was found above. Moving spares a second copy of
    // the weights.
    for (auto& [key, slot] : parameters) slot.parameter->value = std::move(table.at(key));
}

void WeightLoader::load(MelRoFormer& network, const std::filesystem::path& file) {
    std::error_code error;
    if (!std::filesystem::exists(file, error))
        throw WeightLoadingError(WeightLoadingError::Case::weightsFileNotFound, file.string());
    std::map<std::string, DudarEzeduStoredArray> table;
    // Only the read lies inside the try, so errors from renaming and updating reach the caller
    // with their own case.
    try {
        table = SafetensorsReader::read(file);
    } catch (const SafetensorsError& failure) {
        throw WeightLoadingError(WeightLoadingError::Case::loadFailed, failure.what());
    } catch (const std::bad_alloc&) {
        throw WeightLoadingError(WeightLoadingError::Case::loadFailed, "out of memory");
    }
    update(network, renameKeys(std::move(table)));
}

}  // namespace tarvello
