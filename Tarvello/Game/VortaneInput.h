#pragma once

#include <cstdint>
#include <optional>

namespace tarvello {

enum class VortaneWeapon : std::uint8_t { pulse = 0, heavy = 1 };

// No weapon for any raw value but 0 and 1.
constexpr std::optional<VortaneWeapon> vortaneWeaponFromRaw(int raw) {
    if (raw == 0) return VortaneWeapon::pulse;
    if (raw == 1) return VortaneWeapon::heavy;
    return std::nullopt;
}

// What the pilot commands for one simulation step; axes nominally -1...1.
struct VortaneInput {
    double strafe = 0;
    double vertical = 0;
    double forward = 0;
    double pitch = 0;
    double yaw = 0;
    double roll = 0;
    bool boost = false;
    bool drift = false;
    bool fire = false;
    VortaneWeapon weapon = VortaneWeapon::pulse;

    friend constexpr bool operator==(const VortaneInput&, const VortaneInput&) = default;
};

// The ship's damage regions; the ordinals travel through the physics bridge.
enum class VortaneFighterRegion : std::uint32_t {
    unknown = 0,
    nose = 1,
    forwardFuselage = 2,
    mainFuselage = 3,
    rightWing = 4,
    leftWing = 5,
    rearFuselage = 6,
    tail = 7,
};

}  // namespace tarvello
