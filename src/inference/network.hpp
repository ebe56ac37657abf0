// Single-precision forward pass of the fixed network held by an
// EigenFastPredictor: 16 -> 128 -> (8 x 128 -> 128) -> 1, ReLU after every
// hidden layer, none after the output.
//
// The arithmetic is fixed so that a prediction is the same bit for bit on
// every AVX2+FMA build:
// - inputs are rounded to float first, then standardised as
//   (s - mean) * inv_scale, the difference rounded before the product;
// - each layer is Eigen's row-major matrix-vector kernel (eight-lane float
//   packets accumulated with FMA) into a zeroed buffer, and the bias is added
//   only after the product is complete;
// - ReLU is a packet maximum against zero that maps negatives to +0 and lets
//   -0 and NaN through;
// - the output is the fixed-size dot product plus the bias, de-standardised
//   with one fused multiply-add.
// Nothing here allocates: every buffer is a fixed-size local and the weights
// are read in place.
#pragma once

#include "../model/predictor.hpp"
#include "features.hpp"

namespace velorin {

// The summation order of every product, and so every prediction's last bits,
// depends on the packet width: the build must give eight-lane float packets
// (AVX2 with FMA), not four (SSE) nor sixteen (AVX-512).
static_assert(Eigen::internal::packet_traits<float>::size == 8,
              "compile with -mavx2 -mfma and without AVX-512");

// relu(v) = +0 when 0 > v, otherwise v, eight lanes at a time.
inline void apply_relu(HiddenVector& values) {
  // cwiseMax(0) evaluates max(v, 0) as a packet maximum whose comparison is
  // "0 > v": -0 and NaN compare false and so pass unchanged.
  values = values.cwiseMax(0.0f);
}

// out = relu(b + w * in) for one hidden layer.
inline void hidden_layer_step(const HiddenLayer& layer, const HiddenVector& in,
                              HiddenVector& out) {
  out.setZero();
  out.noalias() += layer.w * in;
  out = layer.b + out;
  apply_relu(out);
}

// Applies hidden layers Level..7 in order, unrolled at compile time so that
// each level addresses its weights at a fixed place. After every layer the
// two buffers exchange contents, so the newest activations always end in
// `current` and nothing is copied one way.
template <int Level = 0>
inline void run_hidden_layers(HiddenVector& current, HiddenVector& scratch,
                              const HiddenLayers& hidden) {
  if constexpr (Level < kHiddenLayers) {
    hidden_layer_step(std::get<Level>(hidden), current, scratch);
    current.swap(scratch);
    run_hidden_layers<Level + 1>(current, scratch, hidden);
  }
}

// z = (float(f) - x_mean) * x_inv_scale, the difference rounded before the
// product.
InputVector standardise(const NetworkFeatures& features, const EigenFastPredictor& model);

// y = (w_out . h + b_out) * y_scale + y_mean from the last hidden activations,
// the dot product being Eigen's fixed-size one and the last step one FMA.
float network_output(const HiddenVector& last_hidden, const EigenFastPredictor& model);

// The de-standardised network output y = o * y_scale + y_mean, with a kernel
// of its own that repeats the arithmetic of evaluate_network_eigen exactly
// but forms eight neurons' sums at once and loads each packet once.
float evaluate_network(const NetworkFeatures& features, const EigenFastPredictor& model);

// The same value computed with Eigen's own products as described above: the
// definition of the arithmetic, which every kernel is tested against.
float evaluate_network_eigen(const NetworkFeatures& features, const EigenFastPredictor& model);

}  // namespace velorin
