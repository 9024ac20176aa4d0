#pragma once

#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <vector>

#include "Tarvello/StackSum/StackSumStreamRenderer.h"

namespace tarvello::StackSumStreamRenderer {

// The sources of a staged render in one format: the main track first.
struct PreparedSources {
    std::vector<std::filesystem::path> urls;
    std::int64_t mainLength = 0;  // frames
    int channels = 1;
    double sampleRate = 0;
};

// Runs the multichannel pre-stage over every source (its work files join
// `tempFiles`), takes the main track's rate and a channel count of 1 or 2, and
// conforms every source to them. Throws StackSumError (emptyStack,
// layerFormatMismatch), StackSumConformError (unsupportedChannelCount and the
// conform stage's), the pre-stage's and the reader's errors, CancellationError.
PreparedSources prepareSources(const std::filesystem::path& main, const std::vector<std::filesystem::path>& additional,
                               TempFiles& tempFiles, std::stop_token stop = {});

// The source itself when its rate and channel count already match; else a new
// "StackSumStream-conform" stage file, resampled in chunks by one converter that
// keeps its state and is drained at the end, its channels mapped afterwards.
// Throws StackSumError::layerFormatMismatch (no rate, no channels),
// StackSumConformError (unsupportedChannelCount from 3 channels,
// converterSetupFailed, decodeFailed), the stage messages, the reader's and the
// writer's errors, CancellationError.
std::filesystem::path conform(const std::filesystem::path& source, double sampleRate, int channels,
                              TempFiles& tempFiles, std::stop_token stop = {});

// The source itself, unless it holds samples that are no number or infinite:
// then a new "StackSumStream-finite" stage file with those as silence, as every
// road takes them; `replaced` counts them. Only float sources can hold them;
// others are not read. Throws the reader's and the writer's errors,
// CancellationError.
std::filesystem::path withoutNonFinite(const std::filesystem::path& source, TempFiles& tempFiles,
                                       std::int64_t& replaced, std::stop_token stop = {});

// A new "StackSumStream-passthrough" name for the source's bytes: a hard link
// (to the file a symlink names), else a copy. Throws the copy's error.
std::filesystem::path passthrough(const std::filesystem::path& source, TempFiles& tempFiles);

}  // namespace tarvello::StackSumStreamRenderer
