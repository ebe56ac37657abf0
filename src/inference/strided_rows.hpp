// A read-only matrix of doubles in any memory order: element (i, j) is at
// data[i * row_stride + j * column_stride], strides counted in doubles. The
// batch routines read their rows through it, whatever layout the caller's
// array has.
#pragma once

#include <cstddef>

namespace velorin {

struct StridedRows {
  const double* data;
  std::size_t rows;
  std::ptrdiff_t row_stride;
  std::ptrdiff_t column_stride;

  double at(std::size_t row, std::ptrdiff_t column) const {
    return data[static_cast<std::ptrdiff_t>(row) * row_stride + column * column_stride];
  }
};

}  // namespace velorin
