// Two-body propagation in universal variables, written for the tests as an
// independent check of the Lambert solver: the solver's departure velocity,
// carried forward for the time of flight, must arrive at the solver's arrival
// position with its arrival velocity.
//
// Universal Kepler equation (Bate, Mueller & White, ch. 4):
//   sqrt(mu) t = r0.v0 / sqrt(mu) chi^2 C(z) + (1 - alpha r0) chi^3 S(z) + r0 chi,
//   z = alpha chi^2, alpha = 2 / r0 - v0^2 / mu,
// solved for chi by Newton steps kept inside a bracket (its derivative is the
// radius, so the left side increases with chi). Long double throughout, so
// the reference is more accurate than the solver it checks.
#pragma once

#include <array>
#include <cmath>

namespace velorin::testing {

using Vec3d = std::array<double, 3>;

struct StateVectors {
  Vec3d r;
  Vec3d v;
};

// Stumpff functions C(z) = (1 - cos sqrt z) / z and S(z) = (sqrt z - sin sqrt z)
// / sqrt z^3, by their series near zero where the closed forms cancel.
inline void stumpff(long double z, long double& c, long double& s) {
  if (std::fabs(z) < 1.0L) {
    long double term_c = 0.5L;          // 1 / 2!
    long double term_s = 1.0L / 6.0L;   // 1 / 3!
    c = 0.0L;
    s = 0.0L;
    for (int k = 0; k < 30; ++k) {
      c += term_c;
      s += term_s;
      term_c *= -z / ((2 * k + 3) * (2 * k + 4));
      term_s *= -z / ((2 * k + 4) * (2 * k + 5));
    }
  } else if (z > 0.0L) {
    const long double w = std::sqrt(z);
    c = (1.0L - std::cos(w)) / z;
    s = (w - std::sin(w)) / (z * w);
  } else {
    const long double w = std::sqrt(-z);
    c = (std::cosh(w) - 1.0L) / -z;
    s = (std::sinh(w) - w) / (-z * w);
  }
}

inline StateVectors propagate_kepler(const Vec3d& r0_in, const Vec3d& v0_in, double t_in,
                                     double mu_in) {
  using L = long double;
  const L mu = mu_in;
  const L t = t_in;
  const L r0v[3] = {r0_in[0], r0_in[1], r0_in[2]};
  const L v0v[3] = {v0_in[0], v0_in[1], v0_in[2]};
  const L r0 = std::sqrt(r0v[0] * r0v[0] + r0v[1] * r0v[1] + r0v[2] * r0v[2]);
  const L v0_squared = v0v[0] * v0v[0] + v0v[1] * v0v[1] + v0v[2] * v0v[2];
  const L sqrt_mu = std::sqrt(mu);
  const L radial = (r0v[0] * v0v[0] + r0v[1] * v0v[1] + r0v[2] * v0v[2]) / sqrt_mu;
  const L alpha = 2.0L / r0 - v0_squared / mu;

  // Time minus target, and its derivative (the radius) at chi.
  auto residual = [&](L chi, L& radius) {
    L c = 0.0L, s = 0.0L;
    const L z = alpha * chi * chi;
    stumpff(z, c, s);
    radius = radial * chi * (1.0L - z * s) + (1.0L - alpha * r0) * chi * chi * c + r0;
    return (radial * chi * chi * c + (1.0L - alpha * r0) * chi * chi * chi * s + r0 * chi) /
               sqrt_mu -
           t;
  };

  L lo = 0.0L;
  L hi = sqrt_mu * t / r0;  // a start; doubled until the residual is positive
  L radius = 0.0L;
  while (residual(hi, radius) < 0.0L) {
    lo = hi;
    hi *= 2.0L;
  }
  L chi = 0.5L * (lo + hi);
  for (int i = 0; i < 500; ++i) {
    const L f = residual(chi, radius);
    if (f < 0.0L) {
      lo = chi;
    } else {
      hi = chi;
    }
    L next = chi - f * sqrt_mu / radius;
    if (!(next > lo && next < hi)) {
      next = 0.5L * (lo + hi);
    }
    if (std::fabs(next - chi) <= 1e-18L * std::fabs(chi)) {
      chi = next;
      break;
    }
    chi = next;
  }

  L c = 0.0L, s = 0.0L;
  const L z = alpha * chi * chi;
  stumpff(z, c, s);
  const L f = 1.0L - chi * chi * c / r0;
  const L g = t - chi * chi * chi * s / sqrt_mu;
  L r[3];
  for (int i = 0; i < 3; ++i) r[i] = f * r0v[i] + g * v0v[i];
  const L rn = std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
  const L f_dot = sqrt_mu / (rn * r0) * chi * (z * s - 1.0L);
  const L g_dot = 1.0L - chi * chi * c / rn;
  StateVectors out{};
  for (int i = 0; i < 3; ++i) {
    out.r[i] = static_cast<double>(r[i]);
    out.v[i] = static_cast<double>(f_dot * r0v[i] + g_dot * v0v[i]);
  }
  return out;
}

// Semi-major axis (vis-viva) and eccentricity (length of the eccentricity
// vector) of the orbit through the state (r, v).
struct ConicElements {
  double semi_major_axis;
  double eccentricity;
};

inline ConicElements conic_elements(const StateVectors& state, double mu_in) {
  using L = long double;
  const L mu = mu_in;
  const L r[3] = {state.r[0], state.r[1], state.r[2]};
  const L v[3] = {state.v[0], state.v[1], state.v[2]};
  const L rn = std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
  const L v2 = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
  const L rv = r[0] * v[0] + r[1] * v[1] + r[2] * v[2];
  L e[3];
  for (int i = 0; i < 3; ++i) e[i] = ((v2 - mu / rn) * r[i] - rv * v[i]) / mu;
  return {static_cast<double>(1.0L / (2.0L / rn - v2 / mu)),
          static_cast<double>(std::sqrt(e[0] * e[0] + e[1] * e[1] + e[2] * e[2]))};
}

}  // namespace velorin::testing
