#include "Tarvello/Game/VortaneBalance.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

namespace tarvello {
namespace {

// A number only: json's get<double>() would also take a Boolean.
double numberAt(const nlohmann::json& j, const char* key) {
    const nlohmann::json& v = j.at(key);
    if (!v.is_number())
        throw nlohmann::json::type_error::create(302, std::string("type must be number for key ") + key, &v);
    return v.get<double>();
}

}  // namespace

const VortaneBalance& VortaneBalance::standard() {
    static const VortaneBalance b{};
    return b;
}

double VortaneBalance::impactDamage(double m, double vn, double vt) {
    const double tangential = std::max(vt, 0.0);
    const double total = std::max(std::max(vn, 0.0) + tangential, 0.000001);
    const double glance = std::max(tangential / total - 0.5, 0.0);
    const double raw = (0.5 * m * vn * vn - 420 * (1 + 2 * glance)) / 46;
    if (std::isnan(raw)) return 0;
    return std::clamp(raw, 0.0, 18.0);
}

VortaneVector VortaneBalance::enemyAimJitter(long long enemyID, double t, double f) {
    const double amplitude = f >= 0 ? 0.016 + 0.03 * (1 - std::min(f, 1.0)) : 0.046;
    const auto i = static_cast<double>(enemyID);
    return {std::sin(2.13 * t + 1.71 * i) * amplitude, std::cos(1.77 * t + 0.93 * i) * amplitude,
            std::sin(2.51 * t + 2.29 * i) * amplitude};
}

#define VORTANE_WEAPON_FIELDS(X) \
    X(damage) X(fireInterval) X(projectileSpeed) X(impulseStrength) X(visualScale) X(inheritedVelocity) X(recoilSpeed)

#define VORTANE_BALANCE_FIELDS(X)                                                                                  \
    X(cruiseTargetSpeed) X(boostTargetSpeed) X(forwardAcceleration) X(reverseAccelerationFactor)                   \
    X(brakeAccelerationFactor) X(strafeAcceleration) X(verticalAcceleration) X(boostAccelerationFactor)            \
    X(cruiseEngineHeadroom) X(boostEngineHeadroom) X(cruiseThrustFadeRange) X(boostThrustFadeRange)                \
    X(safetyMaxSpeed) X(boostDrainRate) X(boostRegenRate) X(boostRechargeDelay) X(boostRestartThreshold)           \
    X(boostForwardDemandThreshold) X(enemyHealth) X(enemyBaseMass) X(enemyMassPerRadius) X(reactorHealth)          \
    X(enemyProjectileSpeed) X(enemyWeaponDamage) X(enemyFireCooldownBase) X(enemyFireCooldownVariation)

void to_json(nlohmann::json& j, const VortaneWeaponBalance& b) {
    j = nlohmann::json::object();
#define X(f) j[#f] = b.f;
    VORTANE_WEAPON_FIELDS(X)
#undef X
}

void from_json(const nlohmann::json& j, VortaneWeaponBalance& b) {
    VortaneWeaponBalance out;
#define X(f) out.f = numberAt(j, #f);
    VORTANE_WEAPON_FIELDS(X)
#undef X
    b = out;
}

void to_json(nlohmann::json& j, const VortaneBalance& b) {
    j = nlohmann::json::object();
#define X(f) j[#f] = b.f;
    VORTANE_BALANCE_FIELDS(X)
#undef X
    j["pulse"] = b.pulse;
    j["heavy"] = b.heavy;
}

void from_json(const nlohmann::json& j, VortaneBalance& b) {
    VortaneBalance out;
#define X(f) out.f = numberAt(j, #f);
    VORTANE_BALANCE_FIELDS(X)
#undef X
    out.pulse = j.at("pulse").get<VortaneWeaponBalance>();
    out.heavy = j.at("heavy").get<VortaneWeaponBalance>();
    b = out;
}

}  // namespace tarvello
