/*
 * Checks the rotation arithmetic of the quaternions and the plain value behaviour of the input
 * type. Rotations are built from an axis and an angle, then composed, blended and applied to
 * vectors. Results of blending are compared as rotations, because a quaternion and its negative
 * turn a vector the same way.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "Tarvello/Game/VortaneInput.h"
#include "Tarvello/Game/VortaneQuaternion.h"

namespace tarvello::testing {
namespace {

void expectSameRotation(const VortaneQuaternion& a, const VortaneQuaternion& b) {
    // A negative dot product means the two have opposite signs, so b is flipped before the
    // components are compared.
    const double sign = a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w < 0 ? -1 : 1;
    EXPECT_NEAR(a.x, sign * b.x, 1e-12);
    EXPECT_NEAR(a.y, sign * b.y, 1e-12);
    EXPECT_NEAR(a.z, sign * b.z, 1e-12);
    EXPECT_NEAR(a.w, sign * b.w, 1e-12);
}

TEST(VortaneQuaternionTest, AxisAngleRotatesRightHanded) {
    // A zero axis leaves the vector part at zero instead of dividing by its length, while w is
    // still the cosine of half the angle, here about 0 and not 1.
    const auto zero = VortaneQuaternion::fromAxisAngle({0, 0, 0}, std::numbers::pi);
    EXPECT_EQ(zero.x, 0);
    EXPECT_EQ(zero.y, 0);
    EXPECT_EQ(zero.z, 0);
    EXPECT_NEAR(zero.w, 0, 1e-15);

    // The axis has length 2 and must be normalised first, or y would come out twice as large.
    const auto q = VortaneQuaternion::fromAxisAngle({0, 2, 0}, std::numbers::pi / 2);
    EXPECT_NEAR(q.y, std::sin(std::numbers::pi / 4), 1e-15);
    EXPECT_NEAR(q.w, std::cos(std::numbers::pi / 4), 1e-15);
    // +90 degrees about +y turns +z onto +x.
    const VortaneVector v = rotate({0, 0, 1}, q);
    EXPECT_NEAR(v.x, 1, 1e-12);
    EXPECT_NEAR(v.z, 0, 1e-12);
}

TEST(VortaneQuaternionTest, ProductComposesRightToLeft) {
    const auto a = VortaneQuaternion::fromAxisAngle({1, 0, 0}, 0.7);
    const auto b = VortaneQuaternion::fromAxisAngle({0, 1, 0}, -1.1);
    EXPECT_EQ(VortaneQuaternion::product(VortaneQuaternion::identity(), a), a);
    EXPECT_EQ(VortaneQuaternion::product(a, VortaneQuaternion::identity()), a);
    const VortaneVector v{0.3, -0.2, 0.9};
    // The right factor acts first. The two axes differ, so swapping the factors would give another
    // result.
    const VortaneVector both = rotate(v, VortaneQuaternion::product(a, b));
    const VortaneVector stepwise = rotate(rotate(v, b), a);
    EXPECT_NEAR(both.x, stepwise.x, 1e-12);
    EXPECT_NEAR(both.y, stepwise.y, 1e-12);
    EXPECT_NEAR(both.z, stepwise.z, 1e-12);
}

TEST(VortaneQuaternionTest, SlerpEndsClampsAndShortestPath) {
    const auto q = VortaneQuaternion::fromAxisAngle({0, 0, 1}, 0.4);
    const auto r = VortaneQuaternion::fromAxisAngle({1, 1, 0}, 2.0);
    expectSameRotation(VortaneQuaternion::slerp(q, r, 0), q);
    expectSameRotation(VortaneQuaternion::slerp(q, r, 1), r);
    // Fractions outside 0 to 1 are clamped to the nearer end, and NaN counts as 0.
    expectSameRotation(VortaneQuaternion::slerp(q, r, 1.7), r);
    expectSameRotation(VortaneQuaternion::slerp(q, r, -3), q);
    expectSameRotation(VortaneQuaternion::slerp(q, r, std::nan("")), q);
    // The same rotation with all signs reversed. Blending the two half way without flipping one
    // would cancel to zero.
    const VortaneQuaternion minusQ{-q.x, -q.y, -q.z, -q.w};
    expectSameRotation(VortaneQuaternion::slerp(q, minusQ, 0.5), q);
    // Half way is half the angle.
    const auto half = VortaneQuaternion::slerp(VortaneQuaternion::identity(),
                                               VortaneQuaternion::fromAxisAngle({0, 1, 0}, 1.2), 0.5);
    expectSameRotation(half, VortaneQuaternion::fromAxisAngle({0, 1, 0}, 0.6));
    EXPECT_EQ(VortaneQuaternion{}.normalized(), VortaneQuaternion::identity());
    // A zero length cannot be divided out, so the identity is returned.
    EXPECT_EQ((VortaneQuaternion{0, 0, 0, 0}.normalized()), VortaneQuaternion::identity());
}

TEST(VortaneInputTest, WeaponRawValuesAndEquality) {
    EXPECT_EQ(vortaneWeaponFromRaw(0), VortaneWeapon::pulse);
    EXPECT_EQ(vortaneWeaponFromRaw(1), VortaneWeapon::heavy);
    // Numbers without a weapon give an empty result, not a default weapon.
    EXPECT_FALSE(vortaneWeaponFromRaw(2).has_value());
    EXPECT_FALSE(vortaneWeaponFromRaw(-1).has_value());
    VortaneInput a;
    a.forward = 1;
    VortaneInput b = a;
    EXPECT_EQ(a, b);
    // One differing field is enough to make two inputs unequal.
    b.weapon = VortaneWeapon::heavy;
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace tarvello::testing
