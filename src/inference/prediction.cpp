/*
 * Builds network features from a raw feature list, evaluates the network, scales its output by the
 * reference unit and raises it to a bound computed from the same list. The pointer methods do no
 * length check; the checked functions and vector methods test the size first, then delegate to
 * them.
 */
#include "prediction.hpp"

#include <stdexcept>
#include <string>

#include "features.hpp"
#include "network.hpp"

namespace velorin {

double prediction_floor(const double* x) {
  const double a = x[4];
  const double b = x[5];
  double lo = (b < a) ? b : a;
  // When both speeds are below 10, lo exceeds hi and r exceeds 1, which leaves k at 1.
  lo = (lo > kFloorMinimumSpeed) ? lo : kFloorMinimumSpeed;
  const double hi = (b > a) ? b : a;
  const double r = lo / hi;
  // Speeds 1 and 1000 give lo = 10, r = 0.01 and k = 2, so p = 2000.
  const double k = (r >= kFloorMinimumRatio) ? 1.0 : kFloorMinimumRatio / r;
  const double p = k * hi;
  const double q = (a + b) * kFloorSumFraction;
  return (q > p) ? q : p;
}

namespace {

void require_feature_list(std::size_t size) {
  if (size < static_cast<std::size_t>(kFeatureCount)) {
    throw std::invalid_argument("x must hold at least " + std::to_string(kFeatureCount) +
                                " values, but " + std::to_string(size) + " were given");
  }
}

}  // namespace

double bounded_delta_v(const double* x, float y, double unit) {
  const double pred = unbounded_prediction(y, unit);
  const double bound = prediction_floor(x);
  // A NaN bound, as two zero speeds give, fails this comparison too and leaves pred unchanged.
  return (bound > pred) ? bound : pred;
}

double bounded_min_time(const double* x, float y, double unit) {
  const double pred = unbounded_prediction(y, unit);
  const double c = kTimeBoundSpeedFraction / x[15];
  // With x[15] = 2, c is 0.05 and a floor of 20 becomes 400.
  const double bound = prediction_floor(x) / c;
  return (bound > pred) ? bound : pred;
}

double EigenFastPredictor::predict_delta_v(const double* x) const {
  double unit = 0.0;
  // This call sets unit, so it must come before the scaling.
  const NetworkFeatures features = make_network_features(x, unit);
  return bounded_delta_v(x, evaluate_network(features, *this), unit);
}

double EigenFastPredictor::predict_min_time(const double* x) const {
  double unit = 0.0;
  const NetworkFeatures features = make_network_features_tmin(x, unit);
  return bounded_min_time(x, evaluate_network(features, *this), unit);
}

double predict_delta_v_checked(const EigenFastPredictor& model, const double* x,
                               std::size_t size) {
  require_feature_list(size);
  return model.predict_delta_v(x);
}

double predict_min_time_checked(const EigenFastPredictor& model, const double* x,
                                std::size_t size) {
  require_feature_list(size);
  return model.predict_min_time(x);
}

double EigenFastPredictor::fast_predict_vector(const std::vector<double>& x) const {
  // An empty vector throws before its data pointer is read.
  return predict_delta_v_checked(*this, x.data(), x.size());
}

double EigenFastPredictor::fast_predict_vector_tmin(const std::vector<double>& x) const {
  return predict_min_time_checked(*this, x.data(), x.size());
}

}  // namespace velorin
