#include "batch.hpp"

#include <array>

#include "network_block.hpp"
#include "parallel_rows.hpp"
#include "prediction.hpp"

namespace velorin {

namespace {

void predict_range(const EigenFastPredictor& model, const StridedRows& rows, PredictionKind kind,
                   std::size_t begin, std::size_t end, double* out) {
  std::array<std::array<double, kFeatureCount>, kBlockSamples> x;
  std::array<NetworkFeatures, kBlockSamples> features;
  std::array<double, kBlockSamples> units;
  std::array<float, kBlockSamples> y;
  for (std::size_t first = begin; first < end; first += kBlockSamples) {
    const int count = static_cast<int>(std::min<std::size_t>(kBlockSamples, end - first));
    for (int s = 0; s < count; ++s) {
      auto& values = x[static_cast<std::size_t>(s)];
      for (int j = 0; j < kFeatureCount; ++j) values[j] = rows.at(first + s, j);
      features[s] = kind == PredictionKind::kDeltaV
                        ? make_network_features(values.data(), units[s])
                        : make_network_features_tmin(values.data(), units[s]);
    }
    evaluate_network_block(features.data(), count, model, y.data());
    for (int s = 0; s < count; ++s) {
      const double* values = x[static_cast<std::size_t>(s)].data();
      out[first + s] = kind == PredictionKind::kDeltaV ? bounded_delta_v(values, y[s], units[s])
                                                       : bounded_min_time(values, y[s], units[s]);
    }
  }
}

}  // namespace

void predict_batch(const EigenFastPredictor& model, const StridedRows& rows, PredictionKind kind,
                   unsigned threads, double* out) {
  parallel_rows(rows.rows, threads, kBlockSamples, [&](std::size_t begin, std::size_t end) {
    predict_range(model, rows, kind, begin, end, out);
  });
}

}  // namespace velorin
