// Timing of the forward pass against this machine's floor.
//
// The floor of one prediction is the larger of two limits: compute, 133,248
// multiply-adds at 16 float multiply-adds per cycle (two eight-lane FMA
// ports), and memory, the time this core takes to stream the model's 538 KB
// from the cache level that holds them. Both are measured here: the core
// clock by a chain of dependent one-cycle additions, the memory time by a
// packet-wide pass over the loaded predictor itself, interleaved with the
// predictions so that both see the same cache state and the same machine load.
//
// Usage: velorin_bench_network [calls]   (prints a table; machine-readable
// "key value" lines follow it for scripts)
#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "inference/batch.hpp"
#include "inference/network.hpp"

namespace {

using namespace velorin;
using Clock = std::chrono::steady_clock;

constexpr double kMultiplyAdds = 16.0 * 128 + 8.0 * 128 * 128 + 128;
constexpr double kMultiplyAddsPerCycle = 16.0;

void write_rows(const std::string& path, int rows, int cols, std::mt19937& rng, float scale) {
  std::normal_distribution<float> normal(0.0f, scale);
  std::ofstream out(path);
  for (int i = 0; i < rows; ++i) {
    for (int j = 0; j < cols; ++j) out << (j ? "," : "") << normal(rng);
    out << "\n";
  }
}

std::unique_ptr<EigenFastPredictor> random_model() {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("velorin-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::mt19937 rng(1);
  write_rows(dir / "X_mean.csv", 1, 16, rng, 1.0f);
  std::ofstream(dir / "X_scale.csv") << "1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1\n";
  std::ofstream(dir / "Y_mean.csv") << "3\n";
  std::ofstream(dir / "Y_scale.csv") << "1\n";
  for (int n = 0; n <= 9; ++n) {
    const int rows = n == 9 ? 1 : 128;
    const int cols = n == 0 ? 16 : 128;
    const std::string stem = (dir / ("layer" + std::to_string(n))).string();
    write_rows(stem + "_weight.csv", rows, cols, rng, std::sqrt(2.0f / cols));
    write_rows(stem + "_bias.csv", 1, rows, rng, 0.1f);
  }
  auto model = std::make_unique<EigenFastPredictor>(dir.string());
  std::filesystem::remove_all(dir);
  return model;
}

// Core cycles per nanosecond: a chain of dependent integer multiplies retires
// one per three cycles whatever the turbo state (additions of an immediate
// are not used, since recent cores fold them at rename).
double core_ghz() {
  constexpr long kMultiplies = 120'000'000;
  constexpr double kLatencyCycles = 3.0;
  long value = 1;
  const long one = 1;
  const auto start = Clock::now();
  for (long i = 0; i < kMultiplies; i += 4) {
    asm volatile("imul %1, %0\n\timul %1, %0\n\timul %1, %0\n\timul %1, %0"
                 : "+r"(value)
                 : "r"(one));
  }
  const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  return static_cast<double>(kMultiplies) * kLatencyCycles * static_cast<double>(value) / ns;
}

float stream_bytes(const EigenFastPredictor& model) {
  const float* data = model.x_mean.data();
  const std::size_t packets = sizeof(EigenFastPredictor) / sizeof(__m256);
  __m256 acc[8];
  for (__m256& a : acc) a = _mm256_setzero_ps();
  for (std::size_t p = 0; p + 8 <= packets; p += 8) {
    for (std::size_t k = 0; k < 8; ++k) {
      acc[k] = _mm256_add_ps(acc[k], _mm256_load_ps(data + 8 * (p + k)));
    }
  }
  for (int k = 1; k < 8; ++k) acc[0] = _mm256_add_ps(acc[0], acc[k]);
  return _mm256_cvtss_f32(acc[0]);
}

struct Summary {
  double min_ns;
  double median_ns;
};

Summary summarise(std::vector<double>& ns) {
  std::sort(ns.begin(), ns.end());
  return {ns.front(), ns[ns.size() / 2]};
}

template <typename F>
double time_ns(F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 5000;
  const auto model = random_model();
  const std::vector<double> x = {1.5, 0.2, 0.6, 0.8, 0.3, 0.4, 1, 0, 0.6,
                                 0.8, 0, 1, 1, 0, 2.0, 0.01, 1.1, 1.0};
  double unit = 0.0;
  const NetworkFeatures features = make_network_features(x.data(), unit);

  std::vector<double> evaluate, predict, stream;
  volatile float sink_f = 0.0f;
  volatile double sink_d = 0.0;
  for (int i = 0; i < calls; ++i) {
    evaluate.push_back(time_ns([&] { sink_f = evaluate_network(features, *model); }));
    predict.push_back(time_ns([&] { sink_d = model->fast_predict_vector(x); }));
    stream.push_back(time_ns([&] { sink_f = stream_bytes(*model); }));
  }
  // Batches: the blocked kernel reuses each weight row across a block of
  // samples, so it is measured per prediction over a batch of feature lists.
  constexpr std::size_t kBatchRows = 8192;
  std::vector<double> batch(kBatchRows * kFeatureCount);
  for (std::size_t i = 0; i < kBatchRows; ++i) {
    std::copy(x.begin(), x.end(), batch.begin() + static_cast<std::ptrdiff_t>(i * kFeatureCount));
    batch[i * kFeatureCount + 1] = 0.1 + 0.8 * static_cast<double>(i) / kBatchRows;
  }
  std::vector<double> out(kBatchRows);
  const StridedRows rows{batch.data(), kBatchRows, kFeatureCount, 1};
  std::vector<double> batch_ns;
  for (int i = 0; i < std::max(3, calls / 500); ++i) {
    batch_ns.push_back(time_ns([&] { predict_batch(*model, rows, PredictionKind::kDeltaV, 1, out.data()); }) /
                       kBatchRows);
  }
  const double ghz = core_ghz();
  const Summary e = summarise(evaluate);
  const Summary p = summarise(predict);
  const Summary s = summarise(stream);
  const double compute_floor_ns = kMultiplyAdds / kMultiplyAddsPerCycle / ghz;
  const double floor_ns = std::max(compute_floor_ns, s.median_ns);

  std::printf("core clock                 %8.2f GHz (measured)\n", ghz);
  std::printf("%-26s %8s %10s %12s\n", "", "min ns", "median ns", "core cycles");
  std::printf("%-26s %8.0f %10.0f %12.0f\n", "evaluate_network", e.min_ns, e.median_ns,
              e.median_ns * ghz);
  std::printf("%-26s %8.0f %10.0f %12.0f\n", "fast_predict_vector (C++)", p.min_ns, p.median_ns,
              p.median_ns * ghz);
  std::printf("%-26s %8.0f %10.0f %12.0f\n", "floor: stream 538 KB", s.min_ns, s.median_ns,
              s.median_ns * ghz);
  const Summary b = summarise(batch_ns);
  std::printf("%-26s %8.0f %10.0f %12.0f\n", "batch, per prediction", b.min_ns, b.median_ns,
              b.median_ns * ghz);
  std::printf("%-26s %8s %10.0f %12.0f\n", "floor: compute", "", compute_floor_ns,
              kMultiplyAdds / kMultiplyAddsPerCycle);
  std::printf("evaluate_network / floor   %8.2f\n", e.median_ns / floor_ns);
  std::printf("batch / compute floor      %8.2f\n", b.median_ns / compute_floor_ns);
  std::printf("\ncore_ghz %.4f\nevaluate_ns %.1f\npredict_ns %.1f\nstream_ns %.1f\n", ghz,
              e.median_ns, p.median_ns, s.median_ns);
  std::printf("compute_floor_ns %.1f\nfloor_ratio %.4f\nbatch_ns %.1f\n", compute_floor_ns,
              e.median_ns / floor_ns, b.median_ns);
  return 0;
}
