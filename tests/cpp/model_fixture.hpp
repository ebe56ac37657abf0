// A model directory of seeded random weights, written in the loader's CSV
// format, together with the values it holds so that tests can compare the
// loaded predictor against them.
#pragma once

#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "temp_files.hpp"

namespace velorin::testing {

struct ModelValues {
  std::vector<float> x_mean, x_scale, y_mean, y_scale;
  // weights[n] is layer n's matrix as rows of neurons, biases[n] its biases.
  std::vector<std::vector<std::vector<float>>> weights;
  std::vector<std::vector<float>> biases;
};

inline std::string csv_line(const std::vector<float>& values) {
  std::ostringstream out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    char text[32];
    // %.9g round-trips every float exactly.
    std::snprintf(text, sizeof text, "%.9g", static_cast<double>(values[i]));
    out << (i ? "," : "") << text;
  }
  out << "\n";
  return out.str();
}

inline ModelValues random_model_values(unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 0.1f);
  std::uniform_real_distribution<float> positive(0.5f, 2.0f);
  auto draw = [&](std::size_t n, auto& dist) {
    std::vector<float> v(n);
    for (float& value : v) value = dist(rng);
    return v;
  };
  ModelValues m;
  m.x_mean = draw(16, normal);
  m.x_scale = draw(16, positive);
  m.y_mean = draw(1, normal);
  m.y_scale = draw(1, positive);
  for (int n = 0; n <= 9; ++n) {
    const std::size_t rows = n == 9 ? 1 : 128;
    const std::size_t cols = n == 0 ? 16 : 128;
    std::vector<std::vector<float>> w(rows);
    for (auto& row : w) row = draw(cols, normal);
    m.weights.push_back(w);
    m.biases.push_back(draw(rows, normal));
  }
  return m;
}

inline void write_model_dir(const TempDir& dir, const ModelValues& m) {
  dir.write("X_mean.csv", csv_line(m.x_mean));
  dir.write("X_scale.csv", csv_line(m.x_scale));
  dir.write("Y_mean.csv", csv_line(m.y_mean));
  dir.write("Y_scale.csv", csv_line(m.y_scale));
  for (int n = 0; n <= 9; ++n) {
    std::string weights;
    for (const auto& row : m.weights[static_cast<std::size_t>(n)]) weights += csv_line(row);
    dir.write("layer" + std::to_string(n) + "_weight.csv", weights);
    dir.write("layer" + std::to_string(n) + "_bias.csv",
              csv_line(m.biases[static_cast<std::size_t>(n)]));
  }
}

}  // namespace velorin::testing
