#pragma once

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>

#include "Tarvello/DudarEzedu/Network/DudarEzeduTensor.h"

namespace tarvello {

class MelRoFormer;

class WeightLoadingError : public std::runtime_error {
public:
    enum class Case { weightsDirectoryNotFound, weightsFileNotFound, keyMismatch, loadFailed };

    WeightLoadingError(Case c, std::string text);
    Case errorCase() const { return case_; }
    const std::string& text() const { return text_; }

private:
    Case case_;
    std::string text_;
};

// Fills a network from a safetensors file: keys renamed where the file's layout
// differs, then every key, every parameter and every shape checked.
struct WeightLoader {
    static void load(MelRoFormer& network, const std::filesystem::path& file);
    // "...to_out.0.weight" becomes "...to_out.weight"; every other key stays.
    // Throws loadFailed when both spellings of one weight are present.
    static std::map<std::string, DudarEzeduStoredArray> renameKeys(std::map<std::string, DudarEzeduStoredArray> table);
    static void checkWeightsDirectory(const std::filesystem::path& folder);
    // The update with all checks; throws keyMismatch.
    static void update(MelRoFormer& network, std::map<std::string, DudarEzeduStoredArray> table);
};

}  // namespace tarvello
