// Predictions for a whole batch of feature lists, rows of a strided matrix of
// doubles or floats (any memory order, see strided_rows.hpp).
//
// Each result is bit for bit the value fast_predict_vector (or
// fast_predict_vector_tmin) gives for the row's first 18 values (widened to
// double): rows are evaluated kBlockSamples at a time with the blocked
// kernel, which repeats the single-sample arithmetic exactly, and a batch too
// small to fill the kernel's tiles takes the single-sample path itself. Rows
// are shared over the worker pool by parallel_rows; allocates nothing but
// what the pool needs and touches no Python object.
#pragma once

#include <cstddef>

#include "../model/predictor.hpp"
#include "strided_rows.hpp"

namespace velorin {

enum class PredictionKind { kDeltaV, kMinTime };

// Rows per pooled task: a block of the kernel costs some 60 to 120 us on one
// core, well above the tens of microseconds it takes to wake a worker.
inline constexpr std::size_t kPredictionTaskRows = 32;

// out[i] = the prediction of `kind` for row i; `threads` as parallel_rows.
// With `bounded` false the network's scaled output is returned without
// raising it to the lower bound, only kept from going below zero.
void predict_batch(const EigenFastPredictor& model, const StridedRows& rows, PredictionKind kind,
                   unsigned threads, double* out, bool bounded = true);
void predict_batch(const EigenFastPredictor& model, const StridedFloatRows& rows,
                   PredictionKind kind, unsigned threads, double* out, bool bounded = true);

// Batches of fewer rows than this are predicted one row at a time, which on
// this processor's kernel is faster than a padded tile.
std::size_t single_sample_rows_below();

}  // namespace velorin
