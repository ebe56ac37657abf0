#include "network.hpp"

#include <immintrin.h>

#include <cmath>

#include "horizontal_sums.hpp"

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

namespace {

constexpr int kPacket = 8;
constexpr int kRowsAtOnce = 8;
constexpr int kLinesAheadPerPacket = 4;

// out = relu(b + (0 + w * in)) for one layer of `Columns` inputs, eight
// neurons at a time. Each neuron's product is Eigen's row-major kernel's:
// one accumulator from zero, one FMA per packet from left to right, the
// predux pairing (here eight at once), 0 + sum, then the bias, then the
// packet maximum of apply_relu ("0 > v").
template <int Columns>
void layer_step(const float* weights, const float* bias, const float* in, float* out) {
  static_assert(Columns % kPacket == 0 && kHiddenDim % kRowsAtOnce == 0);
  const __m256 zero = _mm256_setzero_ps();
  for (int i = 0; i < kHiddenDim; i += kRowsAtOnce) {
    // acc[r][0] is neuron i + r, acc[r][1] neuron i + 4 + r, so that the
    // sums come out as neurons i..i+7 in order.
    __m256 acc[4][2];
    for (auto& pair : acc) pair[0] = pair[1] = zero;
    const float* rows = weights + i * Columns;
    const char* ahead = reinterpret_cast<const char*>(rows + kRowsAtOnce * Columns);
    for (int j = 0; j < Columns; j += kPacket) {
      for (int line = 0; line < kLinesAheadPerPacket; ++line) {
        _mm_prefetch(ahead + (j / kPacket * kLinesAheadPerPacket + line) * 64, _MM_HINT_T0);
      }
      __m256 h = _mm256_load_ps(in + j);
      kernel::in_register(h);
      for (int r = 0; r < 4; ++r) {
        acc[r][0] = _mm256_fmadd_ps(_mm256_load_ps(rows + r * Columns + j), h, acc[r][0]);
        acc[r][1] = _mm256_fmadd_ps(_mm256_load_ps(rows + (r + 4) * Columns + j), h, acc[r][1]);
      }
    }
    const __m256 product = _mm256_add_ps(zero, kernel::horizontal_sums(acc));
    const __m256 value = _mm256_add_ps(_mm256_load_ps(bias + i), product);
    _mm256_store_ps(out + i, _mm256_max_ps(zero, value));
  }
}

}  // namespace

float evaluate_network(const NetworkFeatures& features, const EigenFastPredictor& model) {
  const InputVector z = standardise(features, model);
  HiddenVector current;
  HiddenVector scratch;
  layer_step<kInputDim>(model.w0.data(), model.b0.data(), z.data(), current.data());
  for (const HiddenLayer& layer : model.hidden) {
    layer_step<kHiddenDim>(layer.w.data(), layer.b.data(), current.data(), scratch.data());
    current.swap(scratch);
  }
  return network_output(current, model);
}

float evaluate_network_eigen(const NetworkFeatures& features, const EigenFastPredictor& model) {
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
