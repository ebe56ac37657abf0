#include "predictor.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "csv_reader.hpp"
#include "model_directory.hpp"

namespace velorin {

namespace {

// Model directory layout, read in this order:
//   X_mean.csv, X_scale.csv      vectors of exactly 16 values
//   Y_mean.csv, Y_scale.csv      vectors; only the first value is used
//   layer0_weight.csv            128 x 16 matrix, line i = neuron i
//   layer0_bias.csv              128 values
//   layer1..8_weight.csv         128 x 128 matrices
//   layer1..8_bias.csv           128 values
//   layer9_weight.csv            1 x 128 matrix (one line)
//   layer9_bias.csv              exactly one value
// Paths are the directory and "/name" concatenated; nothing is normalised.
// All files are opened at the start through one open of the directory
// (model_directory.hpp), then read and checked in this order. Each layer
// reads both of its files before checking either, so a missing bias file is
// reported ahead of a wrongly shaped weight file.

// The files in the order they are read; layer n's weight file is entry
// 4 + 2n, its bias file the entry after it.
constexpr ModelFileNames kModelFiles = {
    "X_mean.csv",        "X_scale.csv",       "Y_mean.csv",        "Y_scale.csv",
    "layer0_weight.csv", "layer0_bias.csv",   "layer1_weight.csv", "layer1_bias.csv",
    "layer2_weight.csv", "layer2_bias.csv",   "layer3_weight.csv", "layer3_bias.csv",
    "layer4_weight.csv", "layer4_bias.csv",   "layer5_weight.csv", "layer5_bias.csv",
    "layer6_weight.csv", "layer6_bias.csv",   "layer7_weight.csv", "layer7_bias.csv",
    "layer8_weight.csv", "layer8_bias.csv",   "layer9_weight.csv", "layer9_bias.csv",
};
enum : std::size_t { kXMean, kXScale, kYMean, kYScale, kFirstLayer };

struct LayerFiles {
  Eigen::MatrixXf weight;
  Eigen::VectorXf bias;
};

LayerFiles read_layer(const ModelDirectory& directory, int layer) {
  const std::size_t weight = kFirstLayer + 2 * static_cast<std::size_t>(layer);
  LayerFiles files;
  files.weight = directory.matrix(weight);
  files.bias = directory.vector(weight + 1);
  return files;
}

void require(bool shape_ok, const std::string& message) {
  if (!shape_ok) {
    throw std::runtime_error(message);
  }
}

// Visits the stored fields in state order with (pointer, count).
template <typename Model, typename Visit>
void for_each_state_field(Model& m, Visit&& visit) {
  visit(m.x_mean.data(), kInputDim);
  visit(m.x_scale.data(), kInputDim);
  visit(&m.y_mean, 1);
  visit(&m.y_scale, 1);
  visit(m.w0.data(), kHiddenDim * kInputDim);
  visit(m.b0.data(), kHiddenDim);
  for (auto& layer : m.hidden) {
    visit(layer.w.data(), kHiddenDim * kHiddenDim);
    visit(layer.b.data(), kHiddenDim);
  }
  visit(m.w_out.data(), kHiddenDim);
  visit(&m.b_out, 1);
}

void set_inverse_scale(EigenFastPredictor& m) {
  // A true division, not an approximate reciprocal: the standardisation
  // multiplies by these values and must match z = (s - mean) / scale exactly.
  for (int k = 0; k < kInputDim; ++k) {
    m.x_inv_scale[k] = 1.0f / m.x_scale[k];
  }
}

}  // namespace

void EigenFastPredictor::write_state(float* values) const {
  for_each_state_field(*this, [&values](const float* field, int count) {
    values = std::copy(field, field + count, values);
  });
}

std::unique_ptr<EigenFastPredictor> EigenFastPredictor::from_state(const float* values) {
  if (!std::all_of(values, values + kStateFloats, [](float v) { return std::isfinite(v); })) {
    throw std::invalid_argument("EigenFastPredictor state holds values that are not finite");
  }
  std::unique_ptr<EigenFastPredictor> model(new EigenFastPredictor());
  for_each_state_field(*model, [&values](float* field, int count) {
    field = std::copy(values, values + count, field);
    values += count;
  });
  set_inverse_scale(*model);
  return model;
}

EigenFastPredictor::EigenFastPredictor(const std::string& model_dir) {
  const ModelDirectory directory(model_dir, kModelFiles);
  const Eigen::VectorXf mean = directory.vector(kXMean);
  require(mean.size() == kInputDim, "X_mean.csv has incorrect dimension");
  x_mean = mean;

  const Eigen::VectorXf scale = directory.vector(kXScale);
  require(scale.size() == kInputDim, "X_scale.csv has incorrect dimension");
  x_scale = scale;
  set_inverse_scale(*this);

  // A vector file always holds at least one value, so [0] exists.
  y_mean = directory.vector(kYMean)[0];
  y_scale = directory.vector(kYScale)[0];

  const LayerFiles first = read_layer(directory, 0);
  require(first.weight.rows() == kHiddenDim && first.weight.cols() == kInputDim,
          "layer0 weight has incorrect dimension");
  require(first.bias.size() == kHiddenDim, "layer0 bias has incorrect dimension");
  // Assigning the column-major file matrix to the row-major field keeps
  // element (i, k) as weight k of neuron i; only the storage order changes.
  w0 = first.weight;
  b0 = first.bias;

  for (int n = 1; n <= kHiddenLayers; ++n) {
    const LayerFiles files = read_layer(directory, n);
    const std::string name = "layer" + std::to_string(n);
    require(files.weight.rows() == kHiddenDim && files.weight.cols() == kHiddenDim,
            name + " weight has incorrect dimension");
    require(files.bias.size() == kHiddenDim, name + " bias has incorrect dimension");
    HiddenLayer& layer = hidden[static_cast<std::size_t>(n - 1)];
    layer.w = files.weight;
    layer.b = files.bias;
  }

  const LayerFiles output = read_layer(directory, kHiddenLayers + 1);
  require(output.weight.rows() == 1 && output.weight.cols() == kHiddenDim,
          "output layer weight has incorrect dimension");
  require(output.bias.size() == 1, "output layer bias has incorrect dimension");
  w_out = output.weight.row(0).transpose();
  b_out = output.bias[0];
}

}  // namespace velorin
