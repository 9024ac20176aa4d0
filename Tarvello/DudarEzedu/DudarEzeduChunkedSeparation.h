#pragma once

#include <functional>
#include <map>
#include <stop_token>

#include "Tarvello/DudarEzedu/DudarEzeduAudioBuffer.h"
#include "Tarvello/DudarEzedu/DudarEzeduStemKind.h"

namespace tarvello {

class DudarEzeduBackend;

// A mixture of any length through the backend in overlapping chunks of its
// model's profile, faded where they overlap and averaged by the summed weights.
// Throws CancellationError and whatever a chunk's forward pass throws.
std::map<DudarEzeduStemKind, DudarEzeduAudioBuffer> separateInChunks(DudarEzeduBackend& backend,
                                                                      const DudarEzeduAudioBuffer& mixture,
                                                                      const std::function<void(double)>& progress = {},
                                                                      std::stop_token stop = {});

// The chunk starts over n frames: the last one flush with the end.
std::vector<std::int64_t> dudarEzeduChunkStarts(std::int64_t frames, std::int64_t chunk, std::int64_t hop);

}  // namespace tarvello
