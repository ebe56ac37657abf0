#include "network_block.hpp"

#include <immintrin.h>

#include <array>

#include "horizontal_sums.hpp"
#include "network.hpp"

namespace velorin {

namespace {

// Register tile: 4 neurons x 2 samples = 8 accumulators, enough independent
// FMA chains to cover the FMA latency, plus 4 weight and 2 activation packets:
// 14 of the 16 AVX registers.
constexpr int kTileRows = 4;
constexpr int kTileSamples = 2;
constexpr int kPacket = 8;

static_assert(kHiddenDim % kTileRows == 0 && kBlockSamples % kTileSamples == 0);
static_assert(kTileRows == 4 && kTileSamples == 2, "horizontal_sums is written for a 4 x 2 tile");

// out[s][i] = relu(b[i] + (0 + sum_j w[i][j] * in[s][j])) for one layer with
// `Columns` inputs, every sum formed as Eigen's row-major kernel forms it.
template <int Columns, typename In>
void layer_block(const float* weights, const HiddenVector& bias, const In* in, int samples,
                 HiddenVector* out) {
  static_assert(Columns % kPacket == 0);
  for (int i = 0; i < kHiddenDim; i += kTileRows) {
    const float* rows[kTileRows];
    for (int r = 0; r < kTileRows; ++r) rows[r] = weights + (i + r) * Columns;
    const __m256 tile_bias = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(bias.data() + i));
    for (int s = 0; s < samples; s += kTileSamples) {
      __m256 acc[kTileRows][kTileSamples];
      for (auto& row : acc) {
        for (__m256& a : row) a = _mm256_setzero_ps();
      }
      for (int j = 0; j < Columns; j += kPacket) {
        __m256 h[kTileSamples];
        for (int t = 0; t < kTileSamples; ++t) h[t] = _mm256_load_ps(in[s + t].data() + j);
        for (int r = 0; r < kTileRows; ++r) {
          __m256 w = _mm256_load_ps(rows[r] + j);
          kernel::in_register(w);
          for (int t = 0; t < kTileSamples; ++t) acc[r][t] = _mm256_fmadd_ps(w, h[t], acc[r][t]);
        }
      }
      // The product is added into a zeroed buffer, which turns a -0 sum into
      // +0; the bias is added afterwards.
      const __m256 product = _mm256_add_ps(_mm256_setzero_ps(), kernel::horizontal_sums(acc));
      const __m256 result = _mm256_add_ps(tile_bias, product);
      _mm_store_ps(out[s].data() + i, _mm256_castps256_ps128(result));
      _mm_store_ps(out[s + 1].data() + i, _mm256_extractf128_ps(result, 1));
    }
  }
  for (int s = 0; s < samples; ++s) apply_relu(out[s]);
}

}  // namespace

void evaluate_network_block(const NetworkFeatures* features, int count,
                            const EigenFastPredictor& model, float* y) {
  static const bool wide = wide_kernel_available();
  if (wide) {
    evaluate_network_block_wide(features, count, model, y);
  } else {
    evaluate_network_block_avx2(features, count, model, y);
  }
}

void evaluate_network_block_avx2(const NetworkFeatures* features, int count,
                                 const EigenFastPredictor& model, float* y) {
  // A last partial tile is filled with copies of the last sample, whose
  // results are dropped.
  const int samples = (count + kTileSamples - 1) / kTileSamples * kTileSamples;
  std::array<InputVector, kBlockSamples> z;
  std::array<HiddenVector, kBlockSamples> current;
  std::array<HiddenVector, kBlockSamples> scratch;
  for (int s = 0; s < samples; ++s) {
    z[static_cast<std::size_t>(s)] = standardise(features[s < count ? s : count - 1], model);
  }
  HiddenVector* newest = current.data();
  HiddenVector* spare = scratch.data();
  layer_block<kInputDim>(model.w0.data(), model.b0, z.data(), samples, newest);
  for (const HiddenLayer& layer : model.hidden) {
    layer_block<kHiddenDim>(layer.w.data(), layer.b, newest, samples, spare);
    std::swap(newest, spare);
  }
  for (int s = 0; s < count; ++s) {
    y[s] = network_output(newest[s], model);
  }
}

}  // namespace velorin
