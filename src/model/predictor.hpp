// The loaded network: a fixed fully connected ReLU network of 16 inputs, nine
// layers of 128 neurons and one output, with the standardisation statistics of
// its inputs and output.
//
// The whole model lives by value inside one object (134,451 floats, no
// pointers), so the forward pass addresses every layer at a fixed offset and
// allocates nothing. Every field of more than one value starts on a 32-byte
// boundary, and so does every weight row, so that the products read whole
// eight-float AVX packets; the object itself must be allocated with its own
// 32-byte alignment (C++17 aligned new does this).
//
// Weights are stored row-major, one row per neuron: row i of `w0` holds the 16
// incoming weights of first-layer neuron i, so each layer's output is a
// matrix-vector product without any transposition at prediction time.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>

namespace velorin {

inline constexpr int kInputDim = 16;
inline constexpr int kHiddenDim = 128;
inline constexpr int kHiddenLayers = 8;
// A feature list holds x[0]..x[17]; entries from x[18] on are ignored.
inline constexpr int kFeatureCount = 18;

using InputVector = Eigen::Matrix<float, kInputDim, 1>;
using HiddenVector = Eigen::Matrix<float, kHiddenDim, 1>;
using FirstLayerWeights = Eigen::Matrix<float, kHiddenDim, kInputDim, Eigen::RowMajor>;
using HiddenWeights = Eigen::Matrix<float, kHiddenDim, kHiddenDim, Eigen::RowMajor>;

// One 128 -> 128 layer; the bias follows the weights.
struct HiddenLayer {
  HiddenWeights w;  // row j = the 128 incoming weights of neuron j
  HiddenVector b;
};

using HiddenLayers = std::array<HiddenLayer, kHiddenLayers>;

class EigenFastPredictor {
 public:
  // Reads the 24 files of `model_dir` (see predictor.cpp for the layout) and
  // checks every shape. All files come from one open of the directory
  // (model_directory.hpp), so a directory replaced meanwhile is read whole,
  // old or new. Throws std::runtime_error with the reader's message
  // (carrying the file's path) or with a shape message naming the file or the
  // layer ("layer3 weight has incorrect dimension").
  explicit EigenFastPredictor(const std::string& model_dir);

  // Delta-v of the transfer, in the speed unit of the feature list, raised to
  // its lower bound. `x` must hold at least 18 values (std::invalid_argument
  // otherwise); further values are ignored.
  double fast_predict_vector(const std::vector<double>& x) const;

  // Minimum transfer time, in the time unit of the feature list, raised to its
  // lower bound. Same argument rules as fast_predict_vector.
  double fast_predict_vector_tmin(const std::vector<double>& x) const;

  // Every model value except the derived x_inv_scale, in field order (weights
  // row by row): the whole state of a predictor, for copying it between
  // processes without its model directory.
  static constexpr std::size_t kStateFloats =
      2 * kInputDim + 2 + kHiddenDim * kInputDim + kHiddenDim +
      kHiddenLayers * (kHiddenDim * kHiddenDim + kHiddenDim) + kHiddenDim + 1;
  void write_state(float* values) const;
  // Rebuilds a predictor from kStateFloats values written by write_state.
  // Throws std::invalid_argument if a value is not finite: no model file can
  // hold one, so such a state is corrupt.
  static std::unique_ptr<EigenFastPredictor> from_state(const float* values);

  // The same predictions for a feature list of at least 18 values that the
  // caller has already checked.
  double predict_delta_v(const double* x) const;
  double predict_min_time(const double* x) const;

  InputVector x_mean;
  InputVector x_scale;
  InputVector x_inv_scale;  // 1 / x_scale, an exact float division per entry
  float y_mean;
  float y_scale;
  FirstLayerWeights w0;
  HiddenVector b0;
  HiddenLayers hidden;  // entry k is layer k + 1 of the model directory
  HiddenVector w_out;
  float b_out;

 private:
  EigenFastPredictor() = default;
};

}  // namespace velorin
