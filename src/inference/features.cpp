/*
 * Scales a feature list by units taken from its own arc. shared_features fills all inputs but f[3]
 * and f[4]; each network's builder adds those and hands back the unit for scaling its output.
 */
#include "features.hpp"

#include <cmath>

namespace velorin {

ReferenceUnits reference_units(const double* x) {
  ReferenceUnits units{};
  units.length = x[0];
  // x[0] = 4 and x[17] = 1 give 64, hence time 8 and speed 0.5. With positive x[17], a negative
  // x[0] makes time and speed NaN.
  units.time_squared = ((units.length * units.length) * units.length) / x[17];
  units.time = std::sqrt(units.time_squared);
  units.speed = units.length / units.time;
  return units;
}

namespace {

// The features both networks share; f[3] and f[4] are the caller's.
NetworkFeatures shared_features(const double* x, const ReferenceUnits& units) {
  NetworkFeatures f{};
  f[0] = x[1];
  f[1] = x[2];
  f[2] = x[3];
  for (int i = 5; i <= 12; ++i) {
    f[i] = x[i + 1];
  }
  f[13] = x[14] / units.time;
  f[14] = (units.time_squared * x[15]) / units.length;
  f[15] = x[16] / units.speed;
  return f;
}

}  // namespace

NetworkFeatures make_network_features(const double* x, double& unit) {
  const ReferenceUnits units = reference_units(x);
  NetworkFeatures f = shared_features(x, units);
  f[3] = x[4] / units.speed;
  f[4] = x[5] / units.speed;
  unit = units.speed;
  return f;
}

NetworkFeatures make_network_features_tmin(const double* x, double& unit) {
  const ReferenceUnits units = reference_units(x);
  NetworkFeatures f = shared_features(x, units);
  // Rounds twice where make_network_features rounds once, so sharing one form could change last
  // bits.
  const double inverse_speed = 1.0 / units.speed;
  f[3] = x[4] * inverse_speed;
  f[4] = x[5] * inverse_speed;
  unit = units.time;
  return f;
}

}  // namespace velorin
