#pragma once

namespace tarvello::cinematool {
inline constexpr const char* version = "1.0.0";
}
