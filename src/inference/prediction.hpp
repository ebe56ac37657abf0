// From the network's output to a prediction: scaling by the reference unit
// and raising to the lower bound computed from the two velocity-mismatch
// sizes.
//
// With a = x[4] and b = x[5] (speeds in the caller's units):
//   lo = max(min(a, b), 10), hi = max(a, b), r = lo / hi,
//   k = 1 if r >= 0.02 else 0.02 / r,
//   floor = max(k * hi, 0.1 * (a + b)).
// The delta-v prediction is raised to floor; the minimum-time prediction to
// floor / (0.1 / x[15]), the time a 0.1-scaled floor takes at acceleration
// x[15]. The constants are in the caller's units. A NaN prediction stays NaN:
// the comparisons are written so that the bound never replaces it.
#pragma once

#include <cstddef>

#include "../model/predictor.hpp"

namespace velorin {

inline constexpr double kFloorMinimumSpeed = 10.0;
inline constexpr double kFloorMinimumRatio = 0.02;
inline constexpr double kFloorSumFraction = 0.1;
inline constexpr double kTimeBoundSpeedFraction = 0.1;

double prediction_floor(const double* x);

// The two predictions of one feature list `x` whose network output is `y`
// and whose reference unit (V for delta-v, T for the minimum time) is `unit`.
double bounded_delta_v(const double* x, float y, double unit);
double bounded_min_time(const double* x, float y, double unit);
// The same prediction before the bound: y widened to double, times unit.
inline double unbounded_prediction(float y, double unit) { return static_cast<double>(y) * unit; }

// fast_predict_vector and fast_predict_vector_tmin of the `size` values at
// `x`: std::invalid_argument naming both counts when size < 18.
double predict_delta_v_checked(const EigenFastPredictor& model, const double* x,
                               std::size_t size);
double predict_min_time_checked(const EigenFastPredictor& model, const double* x,
                                std::size_t size);

}  // namespace velorin
