// The blocked forward pass on AVX-512 registers, for processors that have
// them. Each 512-bit register holds the eight-lane accumulators of two
// samples side by side; every lane sees exactly the FMAs, sums and maxima of
// the eight-lane kernel, so the results are the same bits (see
// network_block.hpp). Only the functions between the target pragmas use
// AVX-512 instructions, and they use no Eigen code: Eigen is compiled for
// eight-lane packets like the rest of the library.
#include <immintrin.h>

#include <algorithm>
#include <array>

#include "network.hpp"
#include "network_block.hpp"

namespace velorin {

namespace {

constexpr int kPacket = 8;
constexpr int kTileRows = 4;   // neurons per register tile
constexpr int kTilePairs = 4;  // sample pairs per register tile: 16 accumulators
constexpr int kPairs = kBlockSamples / 2;

static_assert(kHiddenDim % kTileRows == 0 && kPairs % kTilePairs == 0);

// Activations of a pair of samples, packet by packet: packet j of the first
// sample, then packet j of the second, so that one 64-byte load gives a
// register holding both.
template <int Columns>
struct alignas(64) PairActivations {
  float values[Columns / kPacket][2][kPacket];
};

using PairInputs = PairActivations<kInputDim>;
using PairHidden = PairActivations<kHiddenDim>;

}  // namespace

#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq")
// GCC's 512-bit intrinsics pass an unset register (_mm512_undefined_ps) as
// the merge source of their unmasked forms, which -Wmaybe-uninitialized
// reports once they are inlined here; no value of it reaches a result.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace {

// Stores block k of `result` (rows i..i+3 of sample k of the four samples
// starting at pair `pair`).
inline void store_rows(PairHidden* out, int pair, int i, __m512 result) {
  _mm_store_ps(&out[pair].values[i / kPacket][0][i % kPacket], _mm512_extractf32x4_ps(result, 0));
  _mm_store_ps(&out[pair].values[i / kPacket][1][i % kPacket], _mm512_extractf32x4_ps(result, 1));
  _mm_store_ps(&out[pair + 1].values[i / kPacket][0][i % kPacket],
               _mm512_extractf32x4_ps(result, 2));
  _mm_store_ps(&out[pair + 1].values[i / kPacket][1][i % kPacket],
               _mm512_extractf32x4_ps(result, 3));
}

// The sums of 4 rows x 4 samples: acc[r][0] and acc[r][1] each hold two
// samples' eight-lane accumulators. Every sum is formed as the eight-lane
// kernel forms it (halves, then lanes 0 + 2 and 1 + 3, then those two); the
// result's 128-bit block k holds rows 0..3 of sample k.
inline __m512 tile_sums(const __m512 (&acc)[kTileRows][2]) {
  __m512 halves[kTileRows];
  for (int r = 0; r < kTileRows; ++r) {
    const __m512 low = _mm512_shuffle_f32x4(acc[r][0], acc[r][1], _MM_SHUFFLE(2, 0, 2, 0));
    const __m512 high = _mm512_shuffle_f32x4(acc[r][0], acc[r][1], _MM_SHUFFLE(3, 1, 3, 1));
    halves[r] = _mm512_add_ps(low, high);
  }
  const __m512 rows01 = _mm512_add_ps(_mm512_shuffle_ps(halves[0], halves[1], _MM_SHUFFLE(1, 0, 1, 0)),
                                      _mm512_shuffle_ps(halves[0], halves[1], _MM_SHUFFLE(3, 2, 3, 2)));
  const __m512 rows23 = _mm512_add_ps(_mm512_shuffle_ps(halves[2], halves[3], _MM_SHUFFLE(1, 0, 1, 0)),
                                      _mm512_shuffle_ps(halves[2], halves[3], _MM_SHUFFLE(3, 2, 3, 2)));
  return _mm512_add_ps(_mm512_shuffle_ps(rows01, rows23, _MM_SHUFFLE(2, 0, 2, 0)),
                       _mm512_shuffle_ps(rows01, rows23, _MM_SHUFFLE(3, 1, 3, 1)));
}

template <int Columns>
void layer_pairs(const float* weights, const float* bias, const PairActivations<Columns>* in,
                 int pairs, PairHidden* out) {
  for (int i = 0; i < kHiddenDim; i += kTileRows) {
    const float* rows[kTileRows];
    for (int r = 0; r < kTileRows; ++r) rows[r] = weights + (i + r) * Columns;
    const __m512 tile_bias = _mm512_broadcast_f32x4(_mm_load_ps(bias + i));
    for (int p = 0; p < pairs; p += kTilePairs) {
      __m512 acc[kTileRows][kTilePairs];
      for (auto& row : acc) {
        for (__m512& a : row) a = _mm512_setzero_ps();
      }
      for (int j = 0; j < Columns / kPacket; ++j) {
        __m512 h[kTilePairs];
        for (int q = 0; q < kTilePairs; ++q) h[q] = _mm512_load_ps(&in[p + q].values[j][0][0]);
        for (int r = 0; r < kTileRows; ++r) {
          const __m512 w = _mm512_broadcast_f32x8(_mm256_load_ps(rows[r] + j * kPacket));
          for (int q = 0; q < kTilePairs; ++q) acc[r][q] = _mm512_fmadd_ps(w, h[q], acc[r][q]);
        }
      }
      for (int q = 0; q < kTilePairs; q += 2) {
        __m512 group[kTileRows][2];
        for (int r = 0; r < kTileRows; ++r) {
          group[r][0] = acc[r][q];
          group[r][1] = acc[r][q + 1];
        }
        // The product is added into a zeroed buffer, which turns a -0 sum
        // into +0; the bias is added afterwards.
        const __m512 product = _mm512_add_ps(_mm512_setzero_ps(), tile_sums(group));
        store_rows(out, p + q, i, _mm512_add_ps(tile_bias, product));
      }
    }
  }
  // relu(v) = (0 > v) ? 0 : v, the eight-lane packet maximum's comparison.
  const __m512 zero = _mm512_setzero_ps();
  float* values = &out[0].values[0][0][0];
  for (int k = 0; k < pairs * 2 * kHiddenDim; k += 16) {
    _mm512_store_ps(values + k, _mm512_max_ps(zero, _mm512_load_ps(values + k)));
  }
}

}  // namespace

#pragma GCC diagnostic pop
#pragma GCC pop_options

bool wide_kernel_available() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq");
}

void evaluate_network_block_wide(const NetworkFeatures* features, int count,
                                 const EigenFastPredictor& model, float* y) {
  // Tiles take four pairs; a short block is filled with copies of its last
  // sample, whose results are dropped.
  const int pairs = (count + 2 * kTilePairs - 1) / (2 * kTilePairs) * kTilePairs;
  std::array<PairInputs, kPairs> z;
  std::array<PairHidden, kPairs> current;
  std::array<PairHidden, kPairs> scratch;
  for (int s = 0; s < 2 * pairs; ++s) {
    const InputVector standardised = standardise(features[std::min(s, count - 1)], model);
    for (int k = 0; k < kInputDim; ++k) {
      z[static_cast<std::size_t>(s / 2)].values[k / kPacket][s % 2][k % kPacket] = standardised[k];
    }
  }
  PairHidden* newest = current.data();
  PairHidden* spare = scratch.data();
  layer_pairs<kInputDim>(model.w0.data(), model.b0.data(), z.data(), pairs, newest);
  for (const HiddenLayer& layer : model.hidden) {
    layer_pairs<kHiddenDim>(layer.w.data(), layer.b.data(), newest, pairs, spare);
    std::swap(newest, spare);
  }
  HiddenVector last;
  for (int s = 0; s < count; ++s) {
    for (int k = 0; k < kHiddenDim; ++k) {
      last[k] = newest[s / 2].values[k / kPacket][s % 2][k % kPacket];
    }
    y[s] = network_output(last, model);
  }
}

}  // namespace velorin
