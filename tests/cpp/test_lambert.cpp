#include "geometry/lambert.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "kepler_propagation.hpp"

namespace velorin {
namespace {

using testing::Vec3d;

constexpr double kPi = 3.141592653589793;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Values the solver must not overwrite when it fails.
constexpr double kUntouched = -12345.0;

struct Solve {
  Vec3d vel1{kUntouched, kUntouched, kUntouched};
  Vec3d vel2{kUntouched, kUntouched, kUntouched};
  double semi_major_axis = kUntouched;
  double eccentricity = kUntouched;
  std::int32_t status = 99;
  int steps = -1;
};

Solve solve(const Vec3d& r1, const Vec3d& r2, double tof, double mu = 1.0,
            const Vec3d& plane_normal = {0.0, 0.0, 1.0}, int step_limit = kLambertStepLimit) {
  Solve out;
  solve_lambert_limited(out.vel1.data(), out.vel2.data(), out.semi_major_axis, out.eccentricity,
                        r1.data(), r2.data(), tof, plane_normal.data(), out.status, mu,
                        step_limit, out.steps);
  return out;
}

void expect_untouched(const Solve& s) {
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(s.vel1[i], kUntouched);
    EXPECT_EQ(s.vel2[i], kUntouched);
  }
  EXPECT_EQ(s.semi_major_axis, kUntouched);
  EXPECT_EQ(s.eccentricity, kUntouched);
}

void expect_near3(const Vec3d& actual, const Vec3d& expected, double tolerance) {
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(actual[i], expected[i], tolerance) << "component " << i;
}

struct KnownArc {
  const char* name;
  Vec3d r1, r2;
  double tof, mu;
  Vec3d plane_normal;
  std::int32_t status;
  Vec3d vel1, vel2;
  double semi_major_axis, eccentricity;
};

class KnownArcs : public ::testing::TestWithParam<KnownArc> {};

TEST_P(KnownArcs, GiveTheirVelocitiesElementsAndStatus) {
  const KnownArc& c = GetParam();
  const Solve s = solve(c.r1, c.r2, c.tof, c.mu, c.plane_normal);
  EXPECT_EQ(s.status, c.status);
  expect_near3(s.vel1, c.vel1, 1e-9);
  expect_near3(s.vel2, c.vel2, 1e-9);
  EXPECT_NEAR(s.semi_major_axis, c.semi_major_axis, 1e-9);
  EXPECT_NEAR(s.eccentricity, c.eccentricity, 1e-6);
}

INSTANTIATE_TEST_SUITE_P(
    Lambert, KnownArcs,
    ::testing::Values(
        KnownArc{"quarter_circle", {1, 0, 0}, {0, 1, 0}, kPi / 2, 1, {0, 0, 1}, 1,
                 {0, 1, 0}, {-1, 0, 0}, 1, 0},
        // Clockwise short way is refused: three quarters counter-clockwise.
        KnownArc{"long_way", {1, 0, 0}, {0, -1, 0}, 3 * kPi / 2, 1, {0, 0, 1}, 1,
                 {0, 1, 0}, {1, 0, 0}, 1, 0},
        KnownArc{"half_circle_normal_up", {1, 0, 0}, {-1, 0, 0}, kPi, 1, {0, 0, 1}, 2,
                 {0, 1, 0}, {0, -1, 0}, 1, 0},
        KnownArc{"half_circle_normal_down", {1, 0, 0}, {-1, 0, 0}, kPi, 1, {0, 0, -1}, 2,
                 {0, -1, 0}, {0, 1, 0}, 1, 0},
        // h = u1 x rho = (0, -1, 0) has no z component: short way about -y.
        KnownArc{"plane_through_z_axis", {1, 0, 0}, {0, 0, 1}, kPi / 2, 1, {0, 0, 1}, 1,
                 {0, 0, 1}, {-1, 0, 0}, 1, 0},
        // One whole circular orbit of period tof: a = (mu tof^2 / 4 pi^2)^(1/3)
        // = 4^(1/3), at the circular speed sqrt(mu / |r1|) = 2 along z x r1.
        KnownArc{"same_point", {1, 0, 0}, {1, 0, 0}, 2 * kPi, 4, {0, 0, 1}, 1,
                 {0, 2, 0}, {0, 2, 0}, 1.5874010519681994, 0},
        KnownArc{"same_point_scaled", {3, 0, 0}, {3, 0, 0}, 1, 27, {0, 0, -1}, 1,
                 {0, -3, 0}, {0, -3, 0}, 0.8810515964898408, 0}),
    [](const ::testing::TestParamInfo<KnownArc>& info) { return std::string(info.param.name); });

TEST(Lambert, ScalingPositionsByKAndMuByKCubedScalesVelocitiesAndAxisByK) {
  const Vec3d r1{1.0, 0.2, -0.1};
  const Vec3d r2{-0.4, 1.3, 0.25};
  const Solve base = solve(r1, r2, 2.1);
  for (const double k : {1e-3, 7.5, 6.371e6}) {
    const Solve scaled =
        solve({k * r1[0], k * r1[1], k * r1[2]}, {k * r2[0], k * r2[1], k * r2[2]}, 2.1, k * k * k);
    EXPECT_EQ(scaled.status, base.status);
    for (int i = 0; i < 3; ++i) {
      EXPECT_NEAR(scaled.vel1[i], k * base.vel1[i], 1e-12 * k);
      EXPECT_NEAR(scaled.vel2[i], k * base.vel2[i], 1e-12 * k);
    }
    EXPECT_NEAR(scaled.semi_major_axis, k * base.semi_major_axis, 1e-12 * k);
    EXPECT_NEAR(scaled.eccentricity, base.eccentricity, 1e-12);
  }
}

TEST(Lambert, TimeOfFlightNotAboveZeroIsRejectedWithOutputsUntouched) {
  for (const double tof : {0.0, -0.0, -1.5, kNaN, -std::numeric_limits<double>::infinity()}) {
    const Solve s = solve({1, 0, 0}, {0, 1, 0}, tof);
    EXPECT_EQ(s.status, -1) << tof;
    EXPECT_EQ(s.steps, 0);
    expect_untouched(s);
  }
}

TEST(Lambert, ReachingTheStepLimitIsNotConvergedWithOutputsUntouched) {
  const Vec3d r1{1.0, 0.0, 0.0};
  const Vec3d r2{-0.3, 1.7, 0.0};
  const Solve free_run = solve(r1, r2, 3.0);
  ASSERT_EQ(free_run.status, 1);
  ASSERT_GE(free_run.steps, 3);
  // The run that needs exactly the limit fails even though its last step met
  // the tolerance; one more allowed step and it is solved.
  const Solve at_limit = solve(r1, r2, 3.0, 1.0, {0, 0, 1}, free_run.steps);
  EXPECT_EQ(at_limit.status, 0);
  expect_untouched(at_limit);
  const Solve above_limit = solve(r1, r2, 3.0, 1.0, {0, 0, 1}, free_run.steps + 1);
  EXPECT_EQ(above_limit.status, 1);
  EXPECT_EQ(above_limit.vel1, free_run.vel1);
}

TEST(Lambert, NonFiniteValuesInTheIterationAreNotConverged) {
  // Times of flight so extreme that T(x) overflows or x rounds onto -1, and
  // NaN positions: no trustworthy iterate, so no result.
  const Vec3d r1{1.0, 0.0, 0.0};
  for (const double tof : {1e300, 1e-300}) {
    const Solve s = solve(r1, {-0.3, 1.7, 0.0}, tof);
    EXPECT_EQ(s.status, 0) << tof;
    expect_untouched(s);
  }
}

TEST(Lambert, PositionsThatAreNotFiniteHaveNoArc) {
  // A NaN chord alone would pass for the same point and give a whole orbit.
  const double inf = std::numeric_limits<double>::infinity();
  const std::array<std::array<Vec3d, 2>, 5> cases{{{{{1, 0, 0}, {kNaN, 1, 0}}},
                                                   {{{kNaN, 0, 0}, {1, 0, 0}}},
                                                   {{{1, 0, 0}, {1, 0, kNaN}}},
                                                   {{{1, 0, 0}, {inf, 1, 0}}},
                                                   {{{0, 0, 0}, {1, 1, 0}}}}};
  for (const auto& [r1, r2] : cases) {
    const Solve s = solve(r1, r2, 1.0);
    EXPECT_EQ(s.status, 0) << r1[0] << " " << r2[0];
    expect_untouched(s);
  }
}

TEST(Lambert, AlignedDirectionsSnapOntoTheSameLine) {
  // 1e-8 rad apart with equal lengths: the same point, a whole orbit.
  const Solve same = solve({1, 0, 0}, {std::cos(1e-8), std::sin(1e-8), 0}, 5.0);
  EXPECT_EQ(same.status, 1);
  EXPECT_EQ(same.eccentricity, 0.0);
  EXPECT_EQ(same.vel1, same.vel2);
  EXPECT_NEAR(same.semi_major_axis, std::cbrt(25.0 / (4 * kPi * kPi)), 1e-15);
  // Slightly clockwise: the transfer angle is a whole turn, still one orbit.
  const Solve clockwise = solve({1, 0, 0}, {std::cos(1e-8), -std::sin(1e-8), 0}, 5.0);
  EXPECT_EQ(clockwise.status, 1);
  EXPECT_EQ(clockwise.eccentricity, 0.0);
}

// Aligned positions of different lengths: a straight radial arc, so both
// velocities are radial, finite, and carry the arc's one energy -mu / 2a.
TEST(Lambert, RectilinearArcIsRadialWithOneEnergy) {
  for (const double rho2 : {1.5, 4.0}) {
    for (const double tof : {0.3, 1.0, 2.5}) {
      const Solve s = solve({1, 0, 0}, {rho2, 0, 0}, tof);
      ASSERT_TRUE(s.status == 1 || s.status == 2);
      for (const double v : {s.vel1[0], s.vel2[0], s.semi_major_axis, s.eccentricity}) {
        EXPECT_TRUE(std::isfinite(v)) << rho2 << " " << tof;
      }
      EXPECT_NEAR(std::hypot(s.vel1[1], s.vel1[2]), 0.0, 1e-12);
      EXPECT_NEAR(std::hypot(s.vel2[1], s.vel2[2]), 0.0, 1e-12);
      const double energy = -1.0 / (2.0 * s.semi_major_axis);
      EXPECT_NEAR(0.5 * s.vel1[0] * s.vel1[0] - 1.0, energy, 1e-8 * (1 + std::fabs(energy)));
      EXPECT_NEAR(0.5 * s.vel2[0] * s.vel2[0] - 1.0 / rho2, energy,
                  1e-8 * (1 + std::fabs(energy)));
      EXPECT_NEAR(s.eccentricity, 1.0, 1e-12);
    }
  }
}

// The independent check: the solver's departure velocity, propagated for tof
// by a universal-variable Kepler solver, must reach r2 with vel2, and the
// propagated orbit's elements must be the solver's.
TEST(Lambert, SolvedArcsPropagateOntoTheirArrivalState) {
  std::mt19937_64 generator(20261231);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  int hyperbolic = 0;
  int long_way = 0;
  for (int trial = 0; trial < 400; ++trial) {
    const double length_unit = std::pow(10.0, 3.0 + 8.0 * unit(generator));
    const double mu = std::pow(10.0, 5.0 + 15.0 * unit(generator));
    const double angle = 0.05 + (2 * kPi - 0.1) * unit(generator);
    const double rho = 0.2 + 4.8 * unit(generator);
    const double tilt = 0.6 * (unit(generator) - 0.5);
    const Vec3d r1{length_unit, 0.0, 0.0};
    const Vec3d r2{length_unit * rho * std::cos(angle) * std::cos(tilt),
                   length_unit * rho * std::sin(angle) * std::cos(tilt),
                   length_unit * rho * std::sin(tilt)};
    const double time_unit = std::sqrt(length_unit * length_unit * length_unit / mu);
    const double tof = time_unit * std::pow(10.0, -1.0 + 2.3 * unit(generator));
    const Solve s = solve(r1, r2, tof, mu);
    ASSERT_EQ(s.status, 1) << trial;
    hyperbolic += s.semi_major_axis < 0.0;
    long_way += (r1[0] * r2[1] - r1[1] * r2[0]) < 0.0;
    const testing::StateVectors arrival = testing::propagate_kepler(r1, s.vel1, tof, mu);
    const double r2_length = std::sqrt(r2[0] * r2[0] + r2[1] * r2[1] + r2[2] * r2[2]);
    const double speed = std::sqrt(s.vel2[0] * s.vel2[0] + s.vel2[1] * s.vel2[1] +
                                   s.vel2[2] * s.vel2[2]);
    for (int i = 0; i < 3; ++i) {
      EXPECT_NEAR(arrival.r[i], r2[i], 1e-8 * r2_length) << trial;
      EXPECT_NEAR(arrival.v[i], s.vel2[i], 1e-8 * speed) << trial;
    }
    const testing::ConicElements elements = testing::conic_elements({r1, s.vel1}, mu);
    EXPECT_NEAR(s.semi_major_axis / elements.semi_major_axis, 1.0, 1e-9) << trial;
    EXPECT_NEAR(s.eccentricity, elements.eccentricity, 1e-9) << trial;
    // The arc runs counter-clockwise seen from +z.
    EXPECT_GE(r1[0] * s.vel1[1] - r1[1] * s.vel1[0], 0.0) << trial;
  }
  // The draw covers both kinds of conic and both senses of transfer.
  EXPECT_GT(hyperbolic, 20);
  EXPECT_GT(long_way, 100);
}

TEST(LambertTimeOfFlight, MinimumEnergyEllipseTakesItsKnownTime) {
  // Quarter circle of radius 1: chord sqrt 2, s = 1 + sqrt(2)/2. At x = 0 the
  // arc is the minimum-energy ellipse, a = s / 2; Lagrange's equation there
  // gives a^1.5 (pi - (beta - sin beta)) with sin(beta / 2) = sqrt((s - c) / s).
  const double c = std::sqrt(2.0);
  const double s = 1.0 + c / 2.0;
  const double a = s / 2.0;
  const double beta = 2.0 * std::asin(std::sqrt((s - c) / s));
  EXPECT_NEAR(lambert_time_of_flight(0.0, s, c, 0), a * std::sqrt(a) * (kPi - (beta - std::sin(beta))),
              1e-14);
  EXPECT_NEAR(lambert_time_of_flight(0.0, s, c, 1), a * std::sqrt(a) * (kPi + (beta - std::sin(beta))),
              1e-14);
  // Time falls monotonically from the ellipses into the hyperbolas.
  double previous = lambert_time_of_flight(-0.9, s, c, 0);
  for (const double x : {-0.5, 0.0, 0.5, 0.99, 1.01, 2.0, 10.0}) {
    const double t = lambert_time_of_flight(x, s, c, 0);
    EXPECT_LT(t, previous) << x;
    previous = t;
  }
}

}  // namespace
}  // namespace velorin
