/*
 * Pins the balance values, their JSON form and two formulas. The defaults are compared exactly and
 * sent through JSON and back; then altered copies are read: an unknown key is ignored, while a
 * missing or wrongly typed one throws.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Tarvello/Game/VortaneBalance.h"

namespace tarvello::testing {
namespace {

TEST(VortaneBalanceTest, DefaultsAndCodingRoundTrip) {
    const VortaneBalance& b = VortaneBalance::standard();
    EXPECT_EQ(b.cruiseTargetSpeed, 69.44444444444444);
    EXPECT_EQ(b.heavy.recoilSpeed, 0.3);
    EXPECT_EQ(b.pulse.projectileSpeed, 680 / 3.6);

    const nlohmann::json j = b;
    EXPECT_EQ(j.size(), 28u);
    EXPECT_EQ(j.at("pulse").size(), 7u);
    EXPECT_EQ(j.get<VortaneBalance>(), b);

    nlohmann::json extra = j;
    extra["unknownKey"] = 5;
    EXPECT_EQ(extra.get<VortaneBalance>(), b);

    nlohmann::json noHeavy = j;
    noHeavy.erase("heavy");
    EXPECT_THROW(noHeavy.get<VortaneBalance>(), nlohmann::json::out_of_range);
    nlohmann::json noDamage = j;
    noDamage["pulse"].erase("damage");
    EXPECT_THROW(noDamage.get<VortaneBalance>(), nlohmann::json::out_of_range);
    for (const nlohmann::json& bad : {nlohmann::json("fast"), nlohmann::json(true), nlohmann::json(nullptr)}) {
        nlohmann::json wrong = j;
        wrong["enemyHealth"] = bad;
        EXPECT_THROW(wrong.get<VortaneBalance>(), nlohmann::json::type_error) << bad;
    }
}

TEST(VortaneBalanceTest, ImpactDamageAndAimJitter) {
    struct Case {
        double mass, vn, vt, expected;
    };
    // The damage is (0.5 * mass * vn * vn - 420) / 46, held to 0..18: mass 9.4 at 30 gives (4230 -
    // 420) / 46 = 82.8, so 18. The sign of vn does not matter, and NaN gives 0. For vn 10 and vt
    // 40 the formula alone would give 50 / 46 = 1.09, yet 0 is expected.
    for (const Case c : {Case{9.4, 0, 0, 0}, Case{9.4, 30, 0, 18}, Case{9.4, 30, 30, 18}, Case{9.4, 10, 40, 0},
                         Case{9.4, 12, -5, (0.5 * 9.4 * 144 - 420) / 46}, Case{9.4, -12, 0, (0.5 * 9.4 * 144 - 420) / 46},
                         Case{9.4, std::nan(""), 0, 0}})
        EXPECT_DOUBLE_EQ(VortaneBalance::impactDamage(c.mass, c.vn, c.vt), c.expected) << c.vn << " " << c.vt;

    // The third argument is held to 0..1, so 2 acts as 1 and -1 as 0.
    EXPECT_EQ(VortaneBalance::enemyAimJitter(4, 1.5, 2), VortaneBalance::enemyAimJitter(4, 1.5, 1));
    EXPECT_EQ(VortaneBalance::enemyAimJitter(4, 1.5, -1), VortaneBalance::enemyAimJitter(4, 1.5, 0));
    const VortaneVector loose = VortaneBalance::enemyAimJitter(0, 0, 0);
    EXPECT_DOUBLE_EQ(loose.y, 0.046);
    EXPECT_DOUBLE_EQ(VortaneBalance::enemyAimJitter(0, 0, 1).y, 0.016);
}

}  // namespace
}  // namespace tarvello::testing
