#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "Tarvello/DudarEzedu/DudarEzeduModelManifest.h"

namespace tarvello::DudarEzeduWeights {

// $XDG_DATA_HOME/Tarvello/DudarEzeduModels (the run's own folder under a test
// host), created when missing; a failure to create it is left to the callers.
std::filesystem::path weightsDirectory();
// Where the program ships weights of its own; they win and are never deleted.
std::filesystem::path shippedDirectory();

// The shipped file, else the downloaded one, else none.
std::optional<std::filesystem::path> localWeightsURL(const DudarEzeduModelManifest& manifest,
                                                     const std::filesystem::path& weights = weightsDirectory(),
                                                     const std::filesystem::path& shipped = shippedDirectory());
// The weight file's name of a model: its identifier with ".safetensors".
std::string weightFileName(const std::string& modelID);

// What a user must do when a model has neither a weight file nor an address to
// fetch one from: which file is missing, the folder it goes into and the model
// it must hold (digest and size when the catalogue pins them, else the network's
// configuration). None when there is nothing the user can place.
std::optional<std::string> missingWeightsAdvice(const DudarEzeduModelManifest& manifest,
                                                const std::optional<std::filesystem::path>& found,
                                                const std::filesystem::path& weights);

// What a user must do when a model's weight file is there but holds no model of
// the network's shape: which file, the folder it is in, the model it must hold,
// and what the loader found wrong.
std::string unreadableWeightsAdvice(const DudarEzeduModelManifest& manifest, const std::filesystem::path& file,
                                    const std::string& reason);

bool isShipped(const std::filesystem::path& file, const std::filesystem::path& shipped = shippedDirectory());

// Removes the partial files of a model that no live download holds.
void sweepAbandonedPartials(const std::string& modelID, const std::filesystem::path& weights = weightsDirectory());

// Fetches a model's weights (https, http to a loopback address, or a file
// address) into a partial file of this flight, checks its digest and only then
// renames it over the weight file. Progress comes in steps of at least 0.01,
// ending with 1.0. Throws DudarEzeduError (modelUnavailable, modelHashMismatch,
// cancelled); no partial file survives a failure.
std::filesystem::path download(const DudarEzeduModelManifest& manifest, const std::string& url,
                               const std::string& flightID, const std::function<void(double)>& progress,
                               std::stop_token stop, const std::filesystem::path& weights = weightsDirectory());

}  // namespace tarvello::DudarEzeduWeights
