#pragma once

#include <cstddef>
#include <functional>

// Work over many names where each name's answer depends on that name alone.
namespace tarvello::NameShiftSideBySide {

// Runs `work(i)` for every i below `count` in a few contiguous blocks side by
// side (the caller takes one); few items stay on the calling thread. The
// first exception thrown is passed on once every block has ended.
void forEach(std::size_t count, const std::function<void(std::size_t)>& work);

}  // namespace tarvello::NameShiftSideBySide
