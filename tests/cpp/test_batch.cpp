/*
 * Checks that different ways of evaluating the network model agree bit for bit. Features come from
 * random input rows or are drawn directly, and each faster kernel is compared with
 * evaluate_network_eigen as the reference. One level up, predict_batch is compared with single-row
 * prediction calls for two memory layouts and several thread counts. The fixture writes a random
 * model to a temporary directory and loads it from there.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "inference/batch.hpp"
#include "inference/network.hpp"
#include "inference/network_block.hpp"
#include "model_fixture.hpp"

namespace velorin {
namespace {

// Compares representations, not values: == would call +0.0 and -0.0 equal and a NaN different from
// itself, while here signed zeros differ and a NaN matches a NaN with the same bits.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }
bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Fills n rows back to back from a fixed seed, so a failure repeats. Draws lie in [-1, 1), and
// some columns are then mapped through their magnitude: a draw of -0.5 becomes 2.5 in column 0 and
// 1.0 in column 17.
std::vector<double> random_lists(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> x(n * kFeatureCount);
  for (std::size_t i = 0; i < n; ++i) {
    double* row = &x[i * kFeatureCount];
    for (int j = 0; j < kFeatureCount; ++j) row[j] = u(rng);
    row[0] = 1.0 + std::abs(row[0]) * 3.0;   // semi-major axis
    row[17] = 0.5 + std::abs(row[17]);       // mu
    row[4] = std::abs(row[4]) * 20.0;        // mismatches sometimes above the floor's 10
    row[5] = std::abs(row[5]) * 20.0;
    row[15] = 0.01 + std::abs(row[15]);
  }
  return x;
}

class Batch : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ModelValues values = testing::random_model_values(5);
    values.y_mean = {0.5f};
    testing::write_model_dir(dir_, values);
    model_ = std::make_unique<EigenFastPredictor>(dir_.path());
  }
  // Declared before model_, so it is destroyed after it and outlives the predictor.
  testing::TempDir dir_;
  std::unique_ptr<EigenFastPredictor> model_;
};

TEST_F(Batch, BlockKernelRepeatsTheSingleSampleArithmeticBitForBit) {
  const std::vector<double> x = random_lists(kBlockSamples, 1);
  std::vector<NetworkFeatures> features;
  for (int s = 0; s < kBlockSamples; ++s) {
    double unit = 0.0;
    features.push_back(make_network_features(&x[s * kFeatureCount], unit));
  }
  // Special values reach the kernel through the features: NaN, infinities,
  // signed zeros and values whose sums cancel.
  const double inf = std::numeric_limits<double>::infinity();
  features[3][0] = std::numeric_limits<double>::quiet_NaN();
  features[4][2] = inf;
  features[5][7] = -inf;
  features[6].fill(-0.0);
  features[7][1] = 1e30;
  features[7][9] = -1e30;
  using Kernel = void (*)(const NetworkFeatures*, int, const EigenFastPredictor&, float*);
  std::vector<std::pair<const char*, Kernel>> kernels = {{"avx2", &evaluate_network_block_avx2},
                                                         {"dispatched", &evaluate_network_block}};
  if (wide_kernel_available()) {
    kernels.emplace_back("wide", &evaluate_network_block_wide);
  } else {
    std::printf("no AVX-512 here: the wide kernel is not exercised\n");
  }
  for (const auto& [name, kernel] : kernels) {
    // Samples 0 to 2 hold ordinary values, so counts 1 to 3 see no specials; count 7 brings in
    // those of samples 3 to 6, and 8 adds the cancelling pair in sample 7. The largest count reads
    // 32 entries, so kBlockSamples must not be smaller.
    for (int count : {1, 2, 3, 7, 8, 9, 31, 32}) {
      std::vector<float> y(static_cast<std::size_t>(count));
      kernel(features.data(), count, *model_, y.data());
      for (int s = 0; s < count; ++s) {
        const float single = evaluate_network_eigen(features[static_cast<std::size_t>(s)], *model_);
        ASSERT_TRUE(same_bits(y[static_cast<std::size_t>(s)], single))
            << name << " count " << count << " sample " << s << ": " << y[s] << " vs " << single;
      }
    }
  }
}

// The single-sample kernel against Eigen's own products, on models whose
// weights hold signed zeros, and inputs with special values and with sums
// that cancel.
TEST(SingleSampleKernel, RepeatsEigensArithmeticBitForBit) {
  const double inf = std::numeric_limits<double>::infinity();
  for (unsigned seed : {1u, 2u, 3u}) {
    testing::ModelValues values = testing::random_model_values(seed);
    if (seed == 2) {
      for (auto& bias : values.biases) {
        for (std::size_t k = 0; k < bias.size(); k += 3) bias[k] = -0.0f;
      }
      for (auto& row : values.weights[4]) row[5] = -0.0f;
    }
    if (seed == 3) {
      // Layers that cancel: every product of a row sums to about zero.
      for (auto& row : values.weights[2]) {
        // Turns a row {a, b, c, d, e} into {a, -a, c, -c, e}; the bound on k + 1 leaves the last
        // weight of an odd-length row unpaired instead of writing past the end.
        for (std::size_t k = 0; k + 1 < row.size(); k += 2) row[k + 1] = -row[k];
      }
    }
    testing::TempDir dir;
    testing::write_model_dir(dir, values);
    const EigenFastPredictor model(dir.path());
    std::mt19937 rng(seed);
    std::normal_distribution<double> normal(0.0, 3.0);
    for (int sample = 0; sample < 2000; ++sample) {
      NetworkFeatures f;
      for (double& v : f) v = normal(rng);
      switch (sample % 10) {
        // Over samples 1, 11, 21, ... the index sample % 16 visits the odd positions 1, 11, 5, 15,
        // 9, 3, 13, 7. Case 2 covers the even ones, with +inf at 2, 6, 10, 14 and -inf at 0, 4, 8,
        // 12.
        case 1: f[sample % 16] = std::numeric_limits<double>::quiet_NaN(); break;
        case 2: f[sample % 16] = (sample % 20 == 2) ? inf : -inf; break;
        case 3: f.fill(-0.0); break;
        case 4: f.fill(0.0); break;
        case 5: f[3] = 1e30; f[9] = -1e30; break;
        case 6: for (double& v : f) v *= 1e-38; break;  // subnormal standardised inputs
        default: break;
      }
      const float fast = evaluate_network(f, model);
      const float eigen = evaluate_network_eigen(f, model);
      ASSERT_TRUE(same_bits(fast, eigen))
          << "seed " << seed << " sample " << sample << ": " << fast << " vs " << eigen;
    }
  }
}

TEST_F(Batch, PredictionsEqualSingleCallsForEveryLayoutAndThreadCount) {
  const std::size_t n = 1000;
  const std::vector<double> row_major = random_lists(n, 2);
  std::vector<double> column_major(row_major.size());
  for (std::size_t i = 0; i < n; ++i) {
    for (int j = 0; j < kFeatureCount; ++j) column_major[j * n + i] = row_major[i * kFeatureCount + j];
  }
  // The last two values step between rows and between the values of one row. Feature 3 of row 2
  // sits at 2 * kFeatureCount + 3 in the first layout and at 2 + 3 * 1000 = 3002 in the second.
  const StridedRows layouts[] = {
      {row_major.data(), n, kFeatureCount, 1},
      {column_major.data(), n, 1, static_cast<std::ptrdiff_t>(n)},
  };
  for (PredictionKind kind : {PredictionKind::kDeltaV, PredictionKind::kMinTime}) {
    std::vector<double> expected(n);
    for (std::size_t i = 0; i < n; ++i) {
      const double* x = &row_major[i * kFeatureCount];
      expected[i] = kind == PredictionKind::kDeltaV ? model_->predict_delta_v(x)
                                                    : model_->predict_min_time(x);
    }
    for (const StridedRows& rows : layouts) {
      for (unsigned threads : {1u, 2u, 3u, 0u}) {
        // Refilled for each run, so results of an earlier run cannot hide a row that this one
        // failed to write.
        std::vector<double> out(n, -1.0);
        predict_batch(*model_, rows, kind, threads, out.data());
        for (std::size_t i = 0; i < n; ++i) {
          ASSERT_TRUE(same_bits(out[i], expected[i])) << "row " << i << " threads " << threads;
        }
      }
    }
  }
}

// With no rows the null data pointer must not be read, even though four threads are asked for; the
// sentinel reveals a write to the first output slot.
TEST_F(Batch, EmptyBatchWritesNothing) {
  const StridedRows rows{nullptr, 0, kFeatureCount, 1};
  double sentinel = 42.0;
  predict_batch(*model_, rows, PredictionKind::kDeltaV, 4, &sentinel);
  EXPECT_EQ(sentinel, 42.0);
}

}  // namespace
}  // namespace velorin
