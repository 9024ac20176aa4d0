#pragma once

#include <filesystem>

namespace tarvello {

// The folder where the volume that holds `path` is mounted ("/media/ana/DELIVERY"):
// the highest folder above the nearest existing one that lies on the same
// device. `path` itself need not exist; empty when none of its folders does.
std::filesystem::path volumeRootOf(const std::filesystem::path& path);

}  // namespace tarvello
