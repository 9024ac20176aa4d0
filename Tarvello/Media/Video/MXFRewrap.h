#pragma once

#include <filesystem>
#include <functional>
#include <stop_token>

#include "Tarvello/Media/MediaIO.h"

namespace tarvello {

// Copies the DNx pictures of an MXF file, byte for byte and with their times,
// into a new QuickTime movie in the temporary workspace ("TarvelloRewrap_<UUID>.mov"),
// with a timecode track when the source has a start timecode; the sound is not
// copied. The copy runs on the session's primary lane. Returns the movie, which
// then belongs to the caller; no partial movie survives a failure. Throws
// MuxError, or CancellationError when stopped.
std::filesystem::path rewrapDNxMXFToQuickTime(const std::filesystem::path& source, MediaIO::Session& session,
                                              const std::function<void(double)>& progress = {},
                                              std::stop_token stop = {});

}  // namespace tarvello
