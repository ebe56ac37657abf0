#include "predictor.hpp"

#include <stdexcept>

#include "csv_reader.hpp"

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
// Each layer reads both of its files before checking either, so a missing
// bias file is reported ahead of a wrongly shaped weight file.

struct LayerFiles {
  Eigen::MatrixXf weight;
  Eigen::VectorXf bias;
};

LayerFiles read_layer(const std::string& model_dir, int layer) {
  const std::string stem = model_dir + "/layer" + std::to_string(layer);
  LayerFiles files;
  files.weight = load_csv_matrix(stem + "_weight.csv");
  files.bias = load_csv_vector(stem + "_bias.csv");
  return files;
}

void require(bool shape_ok, const std::string& message) {
  if (!shape_ok) {
    throw std::runtime_error(message);
  }
}

}  // namespace

EigenFastPredictor::EigenFastPredictor(const std::string& model_dir) {
  const Eigen::VectorXf mean = load_csv_vector(model_dir + "/X_mean.csv");
  require(mean.size() == kInputDim, "X_mean.csv has incorrect dimension");
  x_mean = mean;

  const Eigen::VectorXf scale = load_csv_vector(model_dir + "/X_scale.csv");
  require(scale.size() == kInputDim, "X_scale.csv has incorrect dimension");
  x_scale = scale;
  // A true division, not an approximate reciprocal: the standardisation
  // multiplies by these values and must match z = (s - mean) / scale exactly.
  for (int k = 0; k < kInputDim; ++k) {
    x_inv_scale[k] = 1.0f / x_scale[k];
  }

  // A vector file always holds at least one value, so [0] exists.
  y_mean = load_csv_vector(model_dir + "/Y_mean.csv")[0];
  y_scale = load_csv_vector(model_dir + "/Y_scale.csv")[0];

  const LayerFiles first = read_layer(model_dir, 0);
  require(first.weight.rows() == kHiddenDim && first.weight.cols() == kInputDim,
          "layer0 weight has incorrect dimension");
  require(first.bias.size() == kHiddenDim, "layer0 bias has incorrect dimension");
  // Assigning the column-major file matrix to the row-major field keeps
  // element (i, k) as weight k of neuron i; only the storage order changes.
  w0 = first.weight;
  b0 = first.bias;

  for (int n = 1; n <= kHiddenLayers; ++n) {
    const LayerFiles files = read_layer(model_dir, n);
    const std::string name = "layer" + std::to_string(n);
    require(files.weight.rows() == kHiddenDim && files.weight.cols() == kHiddenDim,
            name + " weight has incorrect dimension");
    require(files.bias.size() == kHiddenDim, name + " bias has incorrect dimension");
    HiddenLayer& layer = hidden[static_cast<std::size_t>(n - 1)];
    layer.w = files.weight;
    layer.b = files.bias;
  }

  const LayerFiles output = read_layer(model_dir, kHiddenLayers + 1);
  require(output.weight.rows() == 1 && output.weight.cols() == kHiddenDim,
          "output layer weight has incorrect dimension");
  require(output.bias.size() == 1, "output layer bias has incorrect dimension");
  w_out = output.weight.row(0).transpose();
  b_out = output.bias[0];
}

}  // namespace velorin
