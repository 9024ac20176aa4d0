#pragma once

#include <nlohmann/json_fwd.hpp>

#include "Tarvello/Game/VortaneVector.h"

namespace tarvello {

struct VortaneWeaponBalance {
    double damage = 0;
    double fireInterval = 0;
    double projectileSpeed = 0;
    double impulseStrength = 0;
    double visualScale = 0;
    double inheritedVelocity = 0;
    double recoilSpeed = 0;

    friend bool operator==(const VortaneWeaponBalance&, const VortaneWeaponBalance&) = default;
};

// Every number of drive, boost, weapons and enemies; the defaults are `standard()`.
struct VortaneBalance {
    double cruiseTargetSpeed = 250 / 3.6;
    double boostTargetSpeed = 335 / 3.6;
    double forwardAcceleration = 18.72;
    double reverseAccelerationFactor = 1.24;
    double brakeAccelerationFactor = 4.0;
    double strafeAcceleration = 11.87;
    double verticalAcceleration = 11.87;
    double boostAccelerationFactor = 2.0;
    double cruiseEngineHeadroom = 1.963333333333324;
    double boostEngineHeadroom = 1.25;
    double cruiseThrustFadeRange = 9.0;
    double boostThrustFadeRange = 5.0;
    double safetyMaxSpeed = 380 / 3.6;
    double boostDrainRate = 1 / 4.5;
    double boostRegenRate = 1.0 / 6;
    double boostRechargeDelay = 0.6;
    double boostRestartThreshold = 0.2;
    double boostForwardDemandThreshold = 0.05;
    VortaneWeaponBalance pulse{2.25, 0.102, 680 / 3.6, 1.0, 1.0, 0.38, 0.0};
    VortaneWeaponBalance heavy{18.0, 0.34, 480 / 3.6, 2.45, 1.62, 0.52, 0.3};
    double enemyHealth = 18.0;
    double enemyBaseMass = 7.8;
    double enemyMassPerRadius = 0.82;
    double reactorHealth = 12.0;
    double enemyProjectileSpeed = 22.5;
    double enemyWeaponDamage = 12.0;
    double enemyFireCooldownBase = 0.9;
    double enemyFireCooldownVariation = 0.16;

    friend bool operator==(const VortaneBalance&, const VortaneBalance&) = default;

    static const VortaneBalance& standard();

    // Damage of a wall impact, 0...18.
    static double impactDamage(double mass, double normalSpeed, double tangentialSpeed);
    // Aim error of an enemy shot; looser at a player low on energy.
    static VortaneVector enemyAimJitter(long long enemyID, double phase, double playerEnergyFraction);
};

// Every key is written; decoding needs every key (nlohmann's out_of_range or
// type_error otherwise) and ignores unknown ones.
void to_json(nlohmann::json& j, const VortaneWeaponBalance& b);
void from_json(const nlohmann::json& j, VortaneWeaponBalance& b);
void to_json(nlohmann::json& j, const VortaneBalance& b);
void from_json(const nlohmann::json& j, VortaneBalance& b);

}  // namespace tarvello
