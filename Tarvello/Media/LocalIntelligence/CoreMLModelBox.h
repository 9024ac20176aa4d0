#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "Tarvello/Media/LocalIntelligence/InferenceModel.h"
#include "Tarvello/Media/LocalIntelligence/LocalIntelligenceModelManifest.h"

namespace tarvello {

// Loads one model of the bundle's resources once: its manifest when the box
// is made, the model folder checked against the manifest's digest at the first
// load. A missing manifest or folder and a wrong digest give up for good at
// once; a model that fails to load is tried at most three times.
class CoreMLModelBox {
public:
    CoreMLModelBox(std::string manifestResource, std::filesystem::path resources);
    explicit CoreMLModelBox(std::string manifestResource);

    // The model, or null. Safe from any thread; loads at most once at a time.
    std::shared_ptr<const InferenceModel> loadModel();

    const std::optional<LocalIntelligenceModelManifest>& cachedManifest() const { return cachedManifest_; }
    const std::string& manifestResource() const { return manifestResource_; }

    // "<name>.mlmodelc" in the resources' "LocalIntelligence" folder, else at their top level.
    std::optional<std::filesystem::path> modelURL(std::string_view resourceName) const;

    // SHA-256 over the folder's visible regular files in path order (relative
    // path, 0x00, contents, 0x00 each), compared with the expected 64 hex digits in either case.
    static bool modelFolderHash(const std::filesystem::path& folder, std::string_view expected);

private:
    std::mutex lock_;
    std::shared_ptr<const InferenceModel> cached_;
    bool permanentlyUnavailable_ = false;
    int transientLoadFailures_ = 0;
    std::string manifestResource_;
    std::filesystem::path resources_;
    std::optional<LocalIntelligenceModelManifest> cachedManifest_;
};

}  // namespace tarvello
