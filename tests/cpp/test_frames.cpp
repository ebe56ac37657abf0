/*
 * Checks the rotations that carry one direction onto another and a pair of states into the
 * departure frame, and the angle of a state past periapsis. Matrices are nine values in row order,
 * and a state is a position followed by a velocity. Hand-worked cases fix the expected entries,
 * while seeded random draws check general properties such as a proper rotation and the axis a
 * position lands on.
 */
#include "geometry/frames.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>
#include <string>

namespace velorin {
namespace {

using State = std::array<double, 6>;
using Vec3 = std::array<double, 3>;

constexpr double kPi = 3.141592653589793;

void expect_matrix_near(const RotationMatrix& actual, const RotationMatrix& expected,
                        double tolerance) {
  for (int i = 0; i < 9; ++i) {
    EXPECT_NEAR(actual[i], expected[i], tolerance) << "row " << i / 3 << " column " << i % 3;
  }
}

Vec3 apply(const RotationMatrix& m, const Vec3& v) {
  Vec3 out{};
  for (int i = 0; i < 3; ++i) out[i] = m[3 * i] * v[0] + m[3 * i + 1] * v[1] + m[3 * i + 2] * v[2];
  return out;
}

// Both checks are needed: a mirror such as diag(1, 1, -1) has orthonormal rows too, and only its
// determinant of -1 gives it away.
void expect_rotation(const RotationMatrix& m) {
  // Orthonormal rows and determinant +1.
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      const double d = m[3 * i] * m[3 * j] + m[3 * i + 1] * m[3 * j + 1] + m[3 * i + 2] * m[3 * j + 2];
      EXPECT_NEAR(d, i == j ? 1.0 : 0.0, 1e-14);
    }
  }
  const double det = m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
                     m[2] * (m[3] * m[7] - m[4] * m[6]);
  EXPECT_NEAR(det, 1.0, 1e-14);
}

constexpr RotationMatrix kIdentity{1, 0, 0, 0, 1, 0, 0, 0, 1};

TEST(RotationBetween, QuarterTurnAboutMinusZ) {
  const double a[3] = {0, 1, 0};
  const double b[3] = {1, 0, 0};
  // +y must land on +x: multiplying by (0, 1, 0) picks the second column, which is (1, 0, 0).
  expect_matrix_near(rotation_between(a, b), {0, 1, 0, -1, 0, 0, 0, 0, 1}, 1e-15);
}

TEST(RotationBetween, TurnsRandomDirectionsOntoEachOther) {
  std::mt19937_64 generator(7);
  std::normal_distribution<double> normal(0.0, 1.0);
  for (int trial = 0; trial < 200; ++trial) {
    const Vec3 a{normal(generator), normal(generator), normal(generator)};
    // Scaled so that lengths differ from those of a, since only directions may matter; the
    // comparison below divides both lengths out.
    const Vec3 b{3 * normal(generator), 3 * normal(generator), 3 * normal(generator)};
    const RotationMatrix m = rotation_between(a.data(), b.data());
    expect_rotation(m);
    const double la = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
    const double lb = std::sqrt(b[0] * b[0] + b[1] * b[1] + b[2] * b[2]);
    const Vec3 turned = apply(m, {a[0] / la, a[1] / la, a[2] / la});
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(turned[i], b[i] / lb, 1e-14);
  }
}

// The comparison is exact, so the identity itself must come back and not a turn by 5e-7 rad. A
// zero vector has no direction and must give the identity too, not NaN from a division by its
// length.
TEST(RotationBetween, DirectionsCloserThanTheMinimumTurnGiveTheIdentity) {
  const double a[3] = {1, 0, 0};
  const double close[3] = {std::cos(5e-7), std::sin(5e-7), 0};
  const double zero[3] = {0, 0, 0};
  EXPECT_EQ(rotation_between(a, close), kIdentity);
  EXPECT_EQ(rotation_between(a, a), kIdentity);
  EXPECT_EQ(rotation_between(zero, a), kIdentity);
}

// Exactly opposite directions: the half turn about +z made perpendicular to
// a (about +x when a lies along z), a proper rotation that turns a onto b.
TEST(RotationBetween, OppositeDirectionsTakeAHalfTurnAboutAnAxisAcrossThem) {
  const double minus_x[3] = {-2, 0, 0};
  const double plus_x[3] = {1, 0, 0};
  EXPECT_EQ(rotation_between(minus_x, plus_x), (RotationMatrix{-1, 0, 0, 0, -1, 0, 0, 0, 1}));
  // For the third pair, +z less its part along a is (0, 0, 1) - 0.8 * (0.6, 0, 0.8) = (-0.48, 0,
  // 0.36), which scales to the axis (-0.8, 0, 0.6). The loop does not check the axis itself, only
  // that a proper rotation takes a onto b.
  const std::array<std::array<Vec3, 2>, 3> cases{{{{{0, 0, 1}, {0, 0, -1}}},
                                                  {{{0, 3, 0}, {0, -1, 0}}},
                                                  {{{0.6, 0, 0.8}, {-0.6, 0, -0.8}}}}};
  for (const auto& [a, b] : cases) {
    const RotationMatrix m = rotation_between(a.data(), b.data());
    expect_rotation(m);
    const double la = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
    const double lb = std::sqrt(b[0] * b[0] + b[1] * b[1] + b[2] * b[2]);
    const Vec3 turned = apply(m, {a[0] / la, a[1] / la, a[2] / la});
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(turned[i], b[i] / lb, 1e-15);
  }
}

struct FrameCase {
  const char* name;
  State s1, s2;
  RotationMatrix rotation;
  State s1_out, s2_out;
};

class DepartureFrames : public ::testing::TestWithParam<FrameCase> {};

TEST_P(DepartureFrames, RotateBothStates) {
  const FrameCase& c = GetParam();
  State s1_out{};
  State s2_out{};
  const RotationMatrix m = rotate_to_departure_frame(c.s1.data(), c.s2.data(), s1_out.data(),
                                                     s2_out.data());
  expect_matrix_near(m, c.rotation, 1e-15);
  for (int i = 0; i < 6; ++i) {
    EXPECT_NEAR(s1_out[i], c.s1_out[i], 1e-15) << "s1' " << i;
    EXPECT_NEAR(s2_out[i], c.s2_out[i], 1e-15) << "s2' " << i;
  }
}

// In the first two cases r1 = (0, 2, 0) turns onto +x. Departing with vx = -1 gives x * vy - y *
// vx = 2, counter-clockwise, so no roll follows. With vx = 1 it is -2, and a half turn about x
// negates the second and third rows, which takes the departure velocity's z part from 0.5 to -0.5.
INSTANTIATE_TEST_SUITE_P(
    Frames, DepartureFrames,
    ::testing::Values(
        FrameCase{"counter_clockwise", {0, 2, 0, -1, 0, 0.5}, {-1, 0, 0, 0, -1, 0},
                  {0, 1, 0, -1, 0, 0, 0, 0, 1}, {2, 0, 0, 0, 1, 0.5}, {0, 1, 0, -1, 0, 0}},
        FrameCase{"clockwise_rolls_half_a_turn", {0, 2, 0, 1, 0, 0.5}, {-1, 0, 0, 0, -1, 0},
                  {0, 1, 0, 1, 0, 0, 0, 0, -1}, {2, 0, 0, 0, 1, -0.5}, {0, -1, 0, -1, 0, 0}},
        FrameCase{"already_the_frame", {1, 0, 0, 0, 1, 0}, {0.3, 0.7, 0, -0.2, 0.1, 0.4},
                  kIdentity, {1, 0, 0, 0, 1, 0}, {0.3, 0.7, 0, -0.2, 0.1, 0.4}},
        // r1 on -x: the half turn about +z, then no roll is needed.
        FrameCase{"departure_on_minus_x", {-3, 0, 0, 0, -1, 0}, {0, -2, 0, 1, 0, 0},
                  {-1, 0, 0, 0, -1, 0, 0, 0, 1}, {3, 0, 0, 0, 1, 0}, {0, 2, 0, -1, 0, 0}}),
    [](const ::testing::TestParamInfo<FrameCase>& info) { return std::string(info.param.name); });

TEST(DepartureFrame, PutsBothPositionsInTheXyPlaneWithCounterClockwiseDeparture) {
  std::mt19937_64 generator(11);
  std::normal_distribution<double> normal(0.0, 1.0);
  for (int trial = 0; trial < 200; ++trial) {
    State s1{};
    State s2{};
    for (double& v : s1) v = normal(generator);
    for (double& v : s2) v = normal(generator);
    State s1_out{};
    State s2_out{};
    expect_rotation(rotate_to_departure_frame(s1.data(), s2.data(), s1_out.data(), s2_out.data()));
    const double r1 = std::sqrt(s1[0] * s1[0] + s1[1] * s1[1] + s1[2] * s1[2]);
    EXPECT_NEAR(s1_out[0], r1, 1e-14 * r1);
    EXPECT_NEAR(s1_out[1], 0.0, 1e-14 * r1);
    EXPECT_NEAR(s1_out[2], 0.0, 1e-14 * r1);
    EXPECT_NEAR(s2_out[2], 0.0, 1e-13);
    // Putting r2 in the plane leaves two possible rolls about x, half a turn apart, and this sign
    // tells them apart: with r1 on +x, a positive y velocity is a counter-clockwise departure.
    EXPECT_GE(s1_out[4], 0.0);
  }
}

struct AnomalyCase {
  const char* name;
  State s;
  double nu;
};

class TrueAnomalies : public ::testing::TestWithParam<AnomalyCase> {};

TEST_P(TrueAnomalies, AreMeasuredFromPeriapsisInTheSenseOfMotion) {
  EXPECT_NEAR(true_anomaly(GetParam().s.data(), 1.0), GetParam().nu, 1e-6);
}

// With mu = 1 the first state has e = r v^2 - 1 = 4/3 - 1 = 1/3 and p = 4/3, the radius a quarter
// turn later. A circular orbit has no periapsis to measure from and is expected to give pi. The
// last state has e cos nu = 1.1^2 - 1 = 0.21 and e sin nu = -0.3 * 1.1 = -0.33, an angle of about
// -1.004, which a full turn brings to 5.279.
INSTANTIATE_TEST_SUITE_P(
    Frames, TrueAnomalies,
    ::testing::Values(AnomalyCase{"periapsis", {1, 0, 0, 0, 1.1547005383792515, 0}, 0.0},
                      AnomalyCase{"quarter_past_periapsis",
                                  {0, 4.0 / 3.0, 0, -0.8660254037844386, 0.28867513459481287, 0},
                                  kPi / 2},
                      AnomalyCase{"circular_has_no_periapsis", {1, 0, 0, 0, 1, 0}, kPi},
                      AnomalyCase{"falling_inwards", {1, 0, 0, -0.3, 1.1, 0}, 5.279118}),
    [](const ::testing::TestParamInfo<AnomalyCase>& info) {
      return std::string(info.param.name);
    });

}  // namespace
}  // namespace velorin
