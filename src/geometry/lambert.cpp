#include "lambert.hpp"

#include <cmath>

#include "vector3.hpp"

namespace velorin {

namespace {

using namespace geometry_detail;

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;
// 1 - 1e-14: cosines beyond it are taken as exactly aligned (or opposite), so
// directions within about 1.41e-7 rad snap to a transfer angle of 0 (or pi)
// rather than feeding acos the rounding noise of a near-unit argument.
constexpr double kAlignedCosine = 0.99999999999999;
// pi + 1e-14 rad: a transfer angle of pi, with its rounding, stays short way.
constexpr double kLongWayAngle = 3.1415926535898033;
// Non-dimensional chord (units of |r1|) at or below which the two positions
// are one point.
constexpr double kSamePointChord = 1e-14;
// |u1 x rho| (units of |r1|) below which the positions span no plane.
constexpr double kParallelCross = 1e-14;
// The two starting points x = -+0.5233, with xi = ln(1 + x) for each.
constexpr double kStartX = 0.5233;
constexpr double kStartXiLow = -0.740867916771357;
constexpr double kStartXiHigh = 0.42087903416051825;
// Convergence: a step changing xi by no more than this.
constexpr double kXiTolerance = 1e-11;
// The loop itself stops after this many steps whatever happens.
constexpr int kSecantStepBound = 100000;

}  // namespace

double lambert_time_of_flight(double x, double s, double c, int long_way) {
  const double a = (s / 2.0) / (1.0 - x * x);
  double alpha = 0.0;
  double beta = 0.0;
  if (x >= 1.0) {
    alpha = 2.0 * std::log(x + std::sqrt(x * x - 1.0));  // 2 arcosh x
    const double q = std::fmax(0.0, -(s - c) / (2.0 * a));
    beta = 2.0 * std::log(std::sqrt(q + 1.0) + std::sqrt(q));  // 2 arsinh sqrt(q)
  } else {
    // The clamp absorbs a slightly negative (s - c) / 2a from rounding.
    beta = 2.0 * std::asin(std::sqrt(std::fmax(0.0, (s - c) / (2.0 * a))));
    alpha = 2.0 * std::acos(x);
  }
  if (long_way == 1) {
    beta = -beta;
  }
  if (a > 0.0) {
    return a * std::sqrt(a) * ((alpha - std::sin(alpha)) - (beta - std::sin(beta)));
  }
  return (-a) * std::sqrt(-a) * ((std::sinh(alpha) - alpha) - (std::sinh(beta) - beta));
}

void solve_lambert_limited(double* vel1, double* vel2, double& semi_major_axis,
                           double& eccentricity, const double* r1, const double* r2, double tof,
                           const double* plane_normal, std::int32_t& status, double mu,
                           int step_limit, int& secant_steps) {
  status = 1;
  secant_steps = 0;
  if (!(tof > 0.0)) {
    status = -1;
    return;
  }

  const Vec3 r1v = load3(r1);
  const double R = norm(r1v);
  const Vec3 u1 = divided(r1v, R);
  const Vec3 rho = divided(load3(r2), R);
  const double rho2 = norm(rho);
  const double V = std::sqrt(mu / R);
  const double tau = tof / (R / V);
  // Positions with a NaN or infinite component (or a zero r1, which puts rho
  // at infinity) describe no arc; without this the NaN chord they give would
  // pass for the same point and return a whole orbit as solved.
  if (!std::isfinite(R) || !std::isfinite(rho2)) {
    status = 0;
    return;
  }

  const double cos_theta = dot(u1, rho) / rho2;
  double theta = 0.0;
  if (cos_theta > kAlignedCosine) {
    theta = 0.0;
  } else if (cos_theta < -kAlignedCosine) {
    theta = kPi;
  } else {
    theta = std::acos(cos_theta);
  }

  const Vec3 h = cross(u1, rho);
  const double transfer_angle = h[2] < 0.0 ? kTwoPi - theta : theta;
  const int long_way = transfer_angle > kLongWayAngle ? 1 : 0;

  // The cosine of the clamped angle, so that snapped directions give the
  // chord of exactly aligned or opposite positions.
  const double c = std::sqrt(1.0 + rho2 * rho2 - 2.0 * rho2 * std::cos(transfer_angle));
  const double s = (1.0 + rho2 + c) / 2.0;
  const double a_min = s / 2.0;
  const double half_angle = transfer_angle / 2.0;
  const double lambda = std::sqrt(rho2) * std::cos(half_angle) / s;

  // A NaN chord (a radicand a little below zero) is the same point too.
  if (!(c > kSamePointChord)) {
    semi_major_axis = std::pow(mu * tof * tof / (4.0 * kPi * kPi), 1.0 / 3.0);
    eccentricity = 0.0;
    const Vec3 along = cross(load3(plane_normal), r1v);
    const Vec3 circular = scaled(divided(along, norm(along)), V);
    store3(circular, vel1);
    store3(circular, vel2);
    return;
  }

  // F(x) = ln(T(x) / tau): in logarithms of both x + 1 and T the equation is
  // close to linear over every range of tof, which is what lets plain secant
  // steps converge from fixed starting points.
  const auto mismatch = [&](double x) {
    return std::log(lambert_time_of_flight(x, s, c, long_way) / tau);
  };
  double xi1 = kStartXiLow;
  double f1 = mismatch(-kStartX);
  double xi2 = kStartXiHigh;
  double f2 = mismatch(kStartX);
  double xi = 0.0;
  int k = 0;
  while (f1 != f2 && !std::isnan(f1) && !std::isnan(f2) && k <= kSecantStepBound) {
    xi = (xi1 * f2 - xi2 * f1) / (f2 - f1);
    ++k;
    xi1 = xi2;
    f1 = f2;
    xi2 = xi;
    f2 = mismatch(std::exp(xi) - 1.0);
    if (!(std::fabs(xi1 - xi) > kXiTolerance)) {
      break;
    }
  }
  secant_steps = k;
  // A run that met NaN or infinity (x = 1 exactly, T overflowing or
  // vanishing) has no trustworthy iterate, whatever its last step size.
  if (k >= step_limit || !std::isfinite(xi) || !std::isfinite(f1) || !std::isfinite(f2)) {
    status = 0;
    return;
  }
  const double x = std::exp(xi) - 1.0;

  const double a = a_min / (1.0 - x * x);
  double eta_squared = 0.0;
  if (x < 1.0) {
    double beta = 2.0 * std::asin(std::sqrt(std::fmax(0.0, (s - c) / (2.0 * a))));
    const double alpha = 2.0 * std::acos(x);
    if (long_way == 1) {
      beta = -beta;
    }
    const double psi = (alpha - beta) / 2.0;
    const double sin_psi = std::sin(psi);
    eta_squared = 2.0 * a * sin_psi * sin_psi / s;
  } else {
    const double q = std::fmax(0.0, (c - s) / (2.0 * a));
    double beta = 2.0 * std::log(std::sqrt(q + 1.0) + std::sqrt(q));
    const double root = x + std::sqrt(x * x - 1.0);
    const double alpha = std::log(root * root);
    if (long_way == 1) {
      beta = -beta;
    }
    const double psi = (alpha - beta) / 2.0;
    const double sinh_psi = std::sinh(psi);
    eta_squared = -2.0 * a * sinh_psi * sinh_psi / s;
  }
  const double eta = std::sqrt(eta_squared);
  const double sin_half = std::sin(half_angle);
  const double p = rho2 * sin_half * sin_half / (a_min * eta_squared);
  const double sigma = (2.0 * lambda * a_min - (lambda + x * eta)) / (eta * std::sqrt(a_min));

  Vec3 w{};
  const double h_norm = norm(h);
  if (h_norm >= kParallelCross) {
    w = divided(h, h_norm);
  } else {
    status = 2;
    w = load3(plane_normal);
  }
  if (long_way == 1) {
    w = scaled(w, -1.0);
  }

  const double transverse1 = std::sqrt(p);
  const double transverse2 = transverse1 / rho2;
  const double tan_half = std::tan(half_angle);
  double radial2 = 0.0;
  if (tan_half != 0.0) {
    radial2 = (transverse1 - transverse2) / tan_half - sigma;
  } else {
    // Rectilinear arc (transfer angle 0): (v_t1 - v_t2) / tan(angle / 2) is
    // 0/0 there; its limit, sqrt(rho2 / a_m) (1 - 1 / rho2) cos(angle / 2) /
    // eta with the cosine equal to 1, is the arc's own radial speed.
    radial2 = std::sqrt(rho2 / a_min) * (1.0 - 1.0 / rho2) / eta - sigma;
  }
  const Vec3 u2 = divided(rho, rho2);
  const Vec3 v1 = scaled(sum(scaled(u1, sigma), scaled(cross(w, u1), transverse1)), V);
  const Vec3 v2 = scaled(sum(scaled(u2, radial2), scaled(cross(w, u2), transverse2)), V);
  store3(v1, vel1);
  store3(v2, vel2);
  semi_major_axis = a * R;
  eccentricity = std::sqrt(std::fmax(0.0, 1.0 - p / a));
}

void solve_lambert(double* vel1, double* vel2, double& semi_major_axis, double& eccentricity,
                   const double* r1, const double* r2, double tof, const double* plane_normal,
                   std::int32_t& status, double mu) {
  int secant_steps = 0;
  solve_lambert_limited(vel1, vel2, semi_major_axis, eccentricity, r1, r2, tof, plane_normal,
                        status, mu, kLambertStepLimit, secant_steps);
}

}  // namespace velorin
