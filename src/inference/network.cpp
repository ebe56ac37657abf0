#include "network.hpp"

#include <cmath>

namespace velorin {

InputVector standardise(const NetworkFeatures& features, const EigenFastPredictor& model) {
  InputVector s;
  for (int i = 0; i < kInputDim; ++i) {
    s[i] = static_cast<float>(features[static_cast<std::size_t>(i)]);
  }
  return (s - model.x_mean).cwiseProduct(model.x_inv_scale);
}

float network_output(const HiddenVector& last_hidden, const EigenFastPredictor& model) {
  const float o = last_hidden.dot(model.w_out) + model.b_out;
  return std::fma(o, model.y_scale, model.y_mean);
}

float evaluate_network(const NetworkFeatures& features, const EigenFastPredictor& model) {
  const InputVector z = standardise(features, model);

  HiddenVector product;
  product.setZero();
  product.noalias() += model.w0 * z;
  HiddenVector current = model.b0 + product;
  apply_relu(current);

  HiddenVector scratch;
  run_hidden_layers(current, scratch, model.hidden);
  return network_output(current, model);
}

}  // namespace velorin
