// A read-only matrix in any memory order: element (i, j) is at
// data[i * row_stride + j * column_stride], strides counted in elements. The
// batch routines read their rows through it, whatever layout the caller's
// array has, as doubles: a float element widens exactly, so a float32 array
// gives the results of its float64 copy without the copy being made.
#pragma once

#include <cstddef>

namespace velorin {

template <typename Value>
struct StridedMatrix {
  const Value* data;
  std::size_t rows;
  std::ptrdiff_t row_stride;
  std::ptrdiff_t column_stride;

  double at(std::size_t row, std::ptrdiff_t column) const {
    return static_cast<double>(
        data[static_cast<std::ptrdiff_t>(row) * row_stride + column * column_stride]);
  }
};

using StridedRows = StridedMatrix<double>;
using StridedFloatRows = StridedMatrix<float>;

}  // namespace velorin
