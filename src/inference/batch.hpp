// Predictions for a whole batch of feature lists, rows of a strided matrix of
// doubles (any memory order: element (i, j) is at rows[i * row_stride +
// j * column_stride], strides counted in doubles).
//
// Each result is bit for bit the value fast_predict_vector (or
// fast_predict_vector_tmin) gives for the row's first 18 values: rows are
// evaluated kBlockSamples at a time with the blocked kernel, which repeats the
// single-sample arithmetic exactly. Works with or without worker threads and
// allocates only the threads themselves; touches no Python object.
#pragma once

#include <cstddef>

#include "../model/predictor.hpp"
#include "strided_rows.hpp"

namespace velorin {

enum class PredictionKind { kDeltaV, kMinTime };

// out[i] = the prediction of `kind` for row i; `threads` as parallel_rows.
void predict_batch(const EigenFastPredictor& model, const StridedRows& rows, PredictionKind kind,
                   unsigned threads, double* out);

}  // namespace velorin
