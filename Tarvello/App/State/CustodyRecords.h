#pragma once

#include <filesystem>
#include <string>
#include <variant>

#include "Tarvello/AAF/AAFPreparedProjectReference.h"
#include "Tarvello/Media/Multichannel/MultiMonoAsset.h"

namespace tarvello {

// A stack entry bound to a stem of a prepared AAF project.
struct AAFPreparedStemBinding {
    AAFPreparedProjectReference project;
    std::string role;
    friend bool operator==(const AAFPreparedStemBinding&, const AAFPreparedStemBinding&) = default;
};

// A working file the workspace made and owns, with the one URL all bookkeeping uses.
class ManagedWorkResource {
public:
    enum class Case { audioList, multiMono, preparedAAF };

    static ManagedWorkResource audioList(std::filesystem::path url) { return ManagedWorkResource(std::move(url)); }
    static ManagedWorkResource multiMono(MultiMonoAsset asset) { return ManagedWorkResource(std::move(asset)); }
    static ManagedWorkResource preparedAAF(AAFPreparedProjectReference project) {
        return ManagedWorkResource(std::move(project));
    }

    Case kind() const { return static_cast<Case>(value_.index()); }
    const std::filesystem::path* audioListURL() const { return std::get_if<0>(&value_); }
    const MultiMonoAsset* multiMonoAsset() const { return std::get_if<1>(&value_); }
    const AAFPreparedProjectReference* preparedProject() const { return std::get_if<2>(&value_); }
    // The file itself, the interleaved file, or the project's "project.json".
    std::filesystem::path keyURL() const;

private:
    explicit ManagedWorkResource(std::filesystem::path url) : value_(std::in_place_index<0>, std::move(url)) {}
    explicit ManagedWorkResource(MultiMonoAsset asset) : value_(std::in_place_index<1>, std::move(asset)) {}
    explicit ManagedWorkResource(AAFPreparedProjectReference project)
        : value_(std::in_place_index<2>, std::move(project)) {}
    std::variant<std::filesystem::path, MultiMonoAsset, AAFPreparedProjectReference> value_;
};

}  // namespace tarvello
