#pragma once

#include <filesystem>
#include <stop_token>
#include <vector>

#include "Tarvello/Inserts/PostInsertsPlayerSource.h"

namespace tarvello::StackSumRenderer {

// The plain sum of a stack for the player, in a fresh audition folder: with
// `effectsMainOnly` a copy of the conformed main track ("Main.<ext>", sent
// through the chain) and the other tracks summed ("Dry.wav"), else one
// "Sum.wav". The conformed work files are gone when it returns or throws; the
// folder too when it throws.
PostInsertsPlayerAuditionInput auditionInput(const std::filesystem::path& main,
                                             const std::vector<std::filesystem::path>& additional,
                                             bool effectsMainOnly, std::stop_token stop = {});

// The overview of the stack's sum: at most 1024 bins over the main track's length.
PostInsertsPlayerSourceWaveform sourceWaveform(const std::filesystem::path& main,
                                               const std::vector<std::filesystem::path>& additional,
                                               std::stop_token stop = {});

}  // namespace tarvello::StackSumRenderer
