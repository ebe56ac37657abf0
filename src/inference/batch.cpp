/*
 * Predicts one value per matrix row by cutting the row range into pooled tasks and each task into
 * blocks. Within a block, rows are copied to stack buffers and turned into network inputs plus one
 * unit per row; after the network has run, finish scales each output with that row's unit. Tasks
 * read the model and the matrix in common and write out only at their own row indices, so they
 * need no lock.
 */
#include "batch.hpp"

#include <algorithm>
#include <array>

#include "features.hpp"
#include "network.hpp"
#include "network_block.hpp"
#include "parallel_rows.hpp"
#include "prediction.hpp"

namespace velorin {

namespace {

using FeatureList = std::array<double, kFeatureCount>;

template <typename Value>
void read_row(const StridedMatrix<Value>& rows, std::size_t i, FeatureList& values) {
  for (int j = 0; j < kFeatureCount; ++j) values[static_cast<std::size_t>(j)] = rows.at(i, j);
}

// Scales y back with unit, which must come from the feature builder of the same kind and row: a
// speed for kDeltaV, a time for kMinTime. The bounded forms also read the row's feature list x.
double finish(const double* x, float y, double unit, PredictionKind kind, bool bounded) {
  if (!bounded) {
    // A network can go slightly below zero near a ballistic transfer; neither
    // quantity can. The comparison leaves NaN as it is.
    const double pred = unbounded_prediction(y, unit);
    return pred < 0.0 ? 0.0 : pred;
  }
  return kind == PredictionKind::kDeltaV ? bounded_delta_v(x, y, unit)
                                         : bounded_min_time(x, y, unit);
}

// One row through the single-sample network: with `bounded`, exactly what
// predict_delta_v / predict_min_time compute.
double predict_one(const EigenFastPredictor& model, const double* x, PredictionKind kind,
                   bool bounded) {
  double unit = 0.0;
  const NetworkFeatures features = kind == PredictionKind::kDeltaV
                                       ? make_network_features(x, unit)
                                       : make_network_features_tmin(x, unit);
  return finish(x, evaluate_network(features, model), unit, kind, bounded);
}

template <typename Value>
void predict_range(const EigenFastPredictor& model, const StridedMatrix<Value>& rows,
                   PredictionKind kind, bool bounded, std::size_t begin, std::size_t end,
                   double* out) {
  // Full lists stay here until the block is finished, because finish reads them again after the
  // network has run.
  std::array<FeatureList, kBlockSamples> x;
  std::array<NetworkFeatures, kBlockSamples> features;
  std::array<double, kBlockSamples> units;
  std::array<float, kBlockSamples> y;
  const std::size_t one_by_one = single_sample_rows_below();
  for (std::size_t first = begin; first < end; first += kBlockSamples) {
    const int count = static_cast<int>(std::min<std::size_t>(kBlockSamples, end - first));
    // Decided anew for each block, so it also catches the tail of a long range: with a threshold
    // of 4, a remainder of 3 rows goes one at a time and a remainder of 4 goes to the block
    // kernel.
    if (static_cast<std::size_t>(count) < one_by_one) {
      for (int s = 0; s < count; ++s) {
        read_row(rows, first + s, x[0]);
        out[first + s] = predict_one(model, x[0].data(), kind, bounded);
      }
      continue;
    }
    for (int s = 0; s < count; ++s) {
      auto& values = x[static_cast<std::size_t>(s)];
      read_row(rows, first + s, values);
      features[s] = kind == PredictionKind::kDeltaV
                        ? make_network_features(values.data(), units[s])
                        : make_network_features_tmin(values.data(), units[s]);
    }
    // In a short block only the first count entries of features and units have been filled, so
    // later ones must not be used.
    evaluate_network_block(features.data(), count, model, y.data());
    for (int s = 0; s < count; ++s) {
      out[first + s] = finish(x[static_cast<std::size_t>(s)].data(), y[s], units[s], kind, bounded);
    }
  }
}

template <typename Value>
void predict_rows(const EigenFastPredictor& model, const StridedMatrix<Value>& rows,
                  PredictionKind kind, bool bounded, unsigned threads, double* out) {
  parallel_rows(rows.rows, threads, kPredictionTaskRows, [&](std::size_t begin, std::size_t end) {
    predict_range(model, rows, kind, bounded, begin, end, out);
  });
}

}  // namespace

// The static local runs the kernel check once, on first use; its initialisation is thread-safe,
// which matters because pool tasks call this concurrently.
std::size_t single_sample_rows_below() {
  // The wide kernel pads to tiles of eight samples, the eight-lane one to two.
  static const std::size_t below = wide_kernel_available() ? 4 : 2;
  return below;
}

void predict_batch(const EigenFastPredictor& model, const StridedRows& rows, PredictionKind kind,
                   unsigned threads, double* out, bool bounded) {
  predict_rows(model, rows, kind, bounded, threads, out);
}

void predict_batch(const EigenFastPredictor& model, const StridedFloatRows& rows,
                   PredictionKind kind, unsigned threads, double* out, bool bounded) {
  predict_rows(model, rows, kind, bounded, threads, out);
}

}  // namespace velorin
