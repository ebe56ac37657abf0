// Plain 3-vector arithmetic for the geometry routines: values on the stack,
// products summed left to right (x, then y, then z) so that every result is
// the same on every build. Not part of the public interface.
#pragma once

#include <array>
#include <cmath>

namespace velorin::geometry_detail {

using Vec3 = std::array<double, 3>;

inline Vec3 load3(const double* p) { return {p[0], p[1], p[2]}; }

inline void store3(const Vec3& v, double* p) {
  p[0] = v[0];
  p[1] = v[1];
  p[2] = v[2];
}

inline double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

inline Vec3 cross(const Vec3& a, const Vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

inline double norm(const Vec3& a) { return std::sqrt(dot(a, a)); }

inline Vec3 divided(const Vec3& a, double d) { return {a[0] / d, a[1] / d, a[2] / d}; }

inline Vec3 scaled(const Vec3& a, double k) { return {k * a[0], k * a[1], k * a[2]}; }

inline Vec3 sum(const Vec3& a, const Vec3& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }

inline Vec3 difference(const Vec3& a, const Vec3& b) {
  return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}

}  // namespace velorin::geometry_detail
