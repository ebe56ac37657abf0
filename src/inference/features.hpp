// The network's 16 inputs from an 18-value feature list.
//
// Feature list (as built from two orbital states, all in the caller's units):
//   x[0]  semi-major axis of the Lambert arc        (length)
//   x[1]  its eccentricity
//   x[2], x[3]  cos, sin of the departure true anomaly
//   x[4], x[5]  velocity mismatch sizes at departure and arrival (speed)
//   x[6]..x[13] cos/sin of the mismatch direction angles
//   x[14] time of flight                              (time)
//   x[15] thrust acceleration                         (length / time^2)
//   x[16] exhaust speed                               (speed)
//   x[17] gravitational parameter                     (length^3 / time^2)
//
// The reference units come from the arc itself: L = x[0], T^2 = L^3 / x[17],
// T = sqrt(T^2), V = L / T. Dimensional features are divided by them, the
// others pass unchanged. All arithmetic is double precision, in the order
// written here, since the network's inputs must not drift by a last bit
// between builds.
#pragma once

#include <array>

#include "../model/predictor.hpp"

namespace velorin {

using NetworkFeatures = std::array<double, kInputDim>;

struct ReferenceUnits {
  double length;        // L
  double time_squared;  // T^2 = ((L * L) * L) / mu, used as such, not as T * T
  double time;          // T
  double speed;         // V = L / T
};

ReferenceUnits reference_units(const double* x);

// Features for the delta-v network; `unit` is set to the speed unit V.
NetworkFeatures make_network_features(const double* x, double& unit);

// Features for the minimum-time network; `unit` is set to the time unit T.
// The two mismatch sizes are multiplied by 1 / V instead of divided by V.
NetworkFeatures make_network_features_tmin(const double* x, double& unit);

}  // namespace velorin
