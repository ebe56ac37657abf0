#include "frames.hpp"

#include <cmath>

#include "vector3.hpp"

namespace velorin {

namespace {

using namespace geometry_detail;

constexpr double kTwoPi = 6.283185307179586;
// Rad. Below it the turn's axis, a x b normalised, would be mostly rounding
// noise, so directions this close are left as they are.
constexpr double kMinimumTurn = 1e-6;

constexpr RotationMatrix kIdentity{1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0};

// c I + s K + (1 - c) k k^T for the unit axis k, c = cos and s = sin of the
// angle, K the cross-product matrix of k.
RotationMatrix axis_angle(const Vec3& k, double c, double s) {
  const double kx = k[0];
  const double ky = k[1];
  const double kz = k[2];
  const double t = 1.0 - c;
  return {kx * kx * t + c,      kx * ky * t - kz * s, kx * kz * t + ky * s,
          kx * ky * t + kz * s, ky * ky * t + c,      ky * kz * t - kx * s,
          kx * kz * t - ky * s, ky * kz * t + kx * s, kz * kz * t + c};
}

Vec3 row(const RotationMatrix& m, int i) { return {m[3 * i], m[3 * i + 1], m[3 * i + 2]}; }

Vec3 times(const RotationMatrix& m, const Vec3& v) {
  return {dot(row(m, 0), v), dot(row(m, 1), v), dot(row(m, 2), v)};
}

// An axis perpendicular to the unit vector a for the half turn: +z with its
// part along a removed, or +x if a lies along z. Chosen so that a departure
// position on -x turns onto +x about +z, keeping the orbit's z axis.
Vec3 half_turn_axis(const Vec3& a) {
  Vec3 axis = difference(Vec3{0.0, 0.0, 1.0}, scaled(a, a[2]));
  double length = norm(axis);
  if (length == 0.0) {
    axis = difference(Vec3{1.0, 0.0, 0.0}, scaled(a, a[0]));
    length = norm(axis);
  }
  return divided(axis, length);
}

}  // namespace

RotationMatrix rotation_between(const double* a, const double* b) {
  const Vec3 a_vec = load3(a);
  const Vec3 b_vec = load3(b);
  const Vec3 a_hat = divided(a_vec, norm(a_vec));
  const Vec3 b_hat = divided(b_vec, norm(b_vec));
  const double angle = std::acos(dot(a_hat, b_hat));
  if (!(angle >= kMinimumTurn)) {
    return kIdentity;
  }
  const Vec3 axis = cross(a_hat, b_hat);
  const double axis_length = norm(axis);
  if (axis_length == 0.0) {
    // cos and sin of exactly pi, not of the rounded angle, so that the half
    // turn has no sin(pi) ~ 1.2e-16 terms off its diagonal.
    return axis_angle(half_turn_axis(a_hat), -1.0, 0.0);
  }
  return axis_angle(divided(axis, axis_length), std::cos(angle), std::sin(angle));
}

RotationMatrix rotate_to_departure_frame(const double* s1, const double* s2, double* s1_out,
                                         double* s2_out) {
  const Vec3 r1 = load3(s1);
  const Vec3 v1 = load3(s1 + 3);
  const Vec3 r2 = load3(s2);
  const Vec3 v2 = load3(s2 + 3);

  // The projection only orients the frame: with v1's part across the plane
  // of r1 and r2 removed, +y lies in that plane.
  const Vec3 k = cross(r1, r2);
  const double k_length = norm(k);
  Vec3 v1p = v1;
  if (k_length > 0.0) {
    const Vec3 k_hat = divided(k, k_length);
    v1p = difference(v1, scaled(k_hat, dot(v1, k_hat)));
  }

  constexpr double kUnitX[3] = {1.0, 0.0, 0.0};
  const RotationMatrix m = rotation_between(s1, kUnitX);
  const Vec3 m1 = row(m, 1);
  const Vec3 m2 = row(m, 2);
  const double roll = std::atan2(dot(m2, v1p), dot(m1, v1p));
  const double c = std::cos(roll);
  const double s = std::sin(roll);
  // M followed by a turn by -roll about +x.
  const Vec3 rot1 = sum(scaled(m1, c), scaled(m2, s));
  const Vec3 rot2 = sum(scaled(m1, -s), scaled(m2, c));
  const RotationMatrix rotation{m[0],    m[1],    m[2],    rot1[0], rot1[1],
                                rot1[2], rot2[0], rot2[1], rot2[2]};

  store3(times(rotation, r1), s1_out);
  store3(times(rotation, v1), s1_out + 3);
  store3(times(rotation, r2), s2_out);
  store3(times(rotation, v2), s2_out + 3);
  return rotation;
}

double true_anomaly(const double* s, double mu) {
  const Vec3 r = load3(s);
  const Vec3 v = load3(s + 3);
  const double r_length = norm(r);
  const Vec3 e = difference(divided(cross(v, cross(r, v)), mu), divided(r, r_length));
  double q = dot(e, r) / (norm(e) * r_length);
  // Rounding can put the cosine just outside [-1, 1]; a NaN (no periapsis)
  // falls through to -1.
  if (q > 1.0) {
    q = 1.0;
  } else if (!(q >= -1.0)) {
    q = -1.0;
  }
  const double nu = std::acos(q);
  return dot(r, v) >= 0.0 ? nu : kTwoPi - nu;
}

}  // namespace velorin
