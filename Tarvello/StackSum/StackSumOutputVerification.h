#pragma once

#include <filesystem>
#include <stop_token>

namespace tarvello::StackSumRenderer {

enum class OutputKind { audio, video };

// Opens a written stem-sum output as a consumer would and refuses it with
// StackSumError::validationFailed when it is missing or empty, has no sound,
// the wrong channel count, no decodable sound (audio), no picture (video), or
// (audio) lasts more than 0.75 s longer or shorter than `main`. MXF files get
// the stream checks only. CancellationError when stopped.
void verifyOutput(const std::filesystem::path& output, OutputKind kind, const std::filesystem::path& main,
                  int expectedChannels, std::stop_token stop = {});

}  // namespace tarvello::StackSumRenderer
