// Timing of the forward pass against this machine's floor.
//
// The floor of one prediction is the larger of two limits: compute, 133,248
// multiply-adds at the rate this core sustains with the batch kernel's
// registers (measured by twelve independent FMA chains, eight lanes wide, or
// sixteen where the wide kernel runs), and memory, the time this core takes
// to stream the model's 538 KB from the cache level that holds them (a
// packet-wide pass over the loaded predictor itself, interleaved with the
// predictions so that both see the same cache state and machine load). The
// same FMA probe run on 1, 2, 4, ... threads at once shows how far this
// machine lets compute scale with threads.
//
// Usage: velorin_bench_network [calls] [thread counts, e.g. 1,2,4,8]
// (prints a table; machine-readable "key value" lines follow it for scripts)
#include <immintrin.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "inference/batch.hpp"
#include "inference/network.hpp"
#include "inference/network_block.hpp"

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

// Multiply-adds per nanosecond of twelve independent FMA chains, enough to
// cover the FMA latency on both ports of every recent x86 core. Written out
// chain by chain so that every accumulator stays in a register.
#define VELORIN_FMA_CHAINS(Packet, set1, fmadd)                                                  \
  Packet a0 = set1(1.0f), a1 = set1(2.0f), a2 = set1(3.0f), a3 = set1(4.0f), a4 = set1(5.0f),   \
         a5 = set1(6.0f), a6 = set1(7.0f), a7 = set1(8.0f), a8 = set1(9.0f), a9 = set1(10.0f), \
         a10 = set1(11.0f), a11 = set1(12.0f);                                                  \
  const Packet b = set1(0.999f), c = set1(1e-7f);                                               \
  const auto start = Clock::now();                                                              \
  for (long i = 0; i < steps; ++i) {                                                            \
    a0 = fmadd(b, c, a0); a1 = fmadd(b, c, a1); a2 = fmadd(b, c, a2); a3 = fmadd(b, c, a3);     \
    a4 = fmadd(b, c, a4); a5 = fmadd(b, c, a5); a6 = fmadd(b, c, a6); a7 = fmadd(b, c, a7);     \
    a8 = fmadd(b, c, a8); a9 = fmadd(b, c, a9); a10 = fmadd(b, c, a10); a11 = fmadd(b, c, a11); \
  }                                                                                             \
  const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();    \
  const Packet sum = a0 + a1 + a2 + a3 + a4 + a5 + a6 + a7 + a8 + a9 + a10 + a11;               \
  probe_sink = reinterpret_cast<const float*>(&sum)[0];                                         \
  return static_cast<double>(steps) * 12 * (sizeof(Packet) / sizeof(float)) / ns;

volatile float probe_sink = 0.0f;

double fma_rate_eight_lanes(long steps) { VELORIN_FMA_CHAINS(__m256, _mm256_set1_ps, _mm256_fmadd_ps) }

#pragma GCC push_options
#pragma GCC target("avx512f")
double fma_rate_sixteen_lanes(long steps) {
  VELORIN_FMA_CHAINS(__m512, _mm512_set1_ps, _mm512_fmadd_ps)
}
#pragma GCC pop_options

// The kernel's probe on `threads` threads at once: their summed rate.
double fma_rate_once_on_threads(unsigned threads, bool wide) {
  constexpr long kSteps = 50'000'000;
  std::vector<double> rates(threads);
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      rates[t] = wide ? fma_rate_sixteen_lanes(kSteps) : fma_rate_eight_lanes(kSteps);
    });
  }
  for (std::thread& t : pool) t.join();
  double sum = 0.0;
  for (double r : rates) sum += r;
  return sum;
}

// The best of three such runs, the least disturbed by other jobs.
double fma_rate_on_threads(unsigned threads, bool wide) {
  double best = 0.0;
  for (int run = 0; run < 3; ++run) best = std::max(best, fma_rate_once_on_threads(threads, wide));
  return best;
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
  std::vector<unsigned> scaling_threads;
  if (argc > 2) {
    std::stringstream list(argv[2]);
    for (std::string item; std::getline(list, item, ',');) {
      scaling_threads.push_back(static_cast<unsigned>(std::atoi(item.c_str())));
    }
  }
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
  // The eight-lane blocked kernel on its own, which processors without
  // AVX-512 run, against the eight-lane probe: the same figure as the batch's
  // on such a processor.
  std::vector<NetworkFeatures> block(kBlockSamples);
  for (int k = 0; k < kBlockSamples; ++k) {
    block[static_cast<std::size_t>(k)] = make_network_features(&batch[k * kFeatureCount], unit);
  }
  std::array<float, kBlockSamples> block_y{};
  std::vector<double> eight_lane_ns;
  for (int i = 0; i < std::max(3, calls / 50); ++i) {
    eight_lane_ns.push_back(time_ns([&] {
                              for (int r = 0; r < 10; ++r) {
                                evaluate_network_block_avx2(block.data(), kBlockSamples, *model,
                                                            block_y.data());
                              }
                            }) /
                            (10.0 * kBlockSamples));
  }
  sink_f = block_y[0];
  double eight_lane_rate = 0.0;
  for (int k = 0; k < 3; ++k) eight_lane_rate = std::max(eight_lane_rate, fma_rate_eight_lanes(100'000'000));
  const Summary b8 = summarise(eight_lane_ns);
  const double ghz = core_ghz();
  const bool wide = wide_kernel_available();
  double kernel_rate = 0.0;  // the best of three probes, the least disturbed
  for (int k = 0; k < 3; ++k) {
    kernel_rate = std::max(kernel_rate, wide ? fma_rate_sixteen_lanes(100'000'000)
                                             : fma_rate_eight_lanes(100'000'000));
  }
  const double probe_floor_ns = kMultiplyAdds / kernel_rate;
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
  std::printf("%-26s %8s %10.0f   (%s-lane FMA probe, %.1f multiply-adds per ns)\n",
              "floor: compute, probed", "", probe_floor_ns, wide ? "16" : "8", kernel_rate);
  std::printf("evaluate_network / floor   %8.2f\n", e.median_ns / floor_ns);
  std::printf("batch / probed compute floor %6.2f\n", b.median_ns / probe_floor_ns);
  std::printf("eight-lane block kernel    %8.0f %10.0f   (%.2f x the 8-lane probe's %.0f ns)\n",
              b8.min_ns, b8.median_ns, b8.min_ns / (kMultiplyAdds / eight_lane_rate),
              kMultiplyAdds / eight_lane_rate);
  std::vector<double> scaling;
  for (unsigned threads : scaling_threads) {
    scaling.push_back(fma_rate_on_threads(threads, wide));
    std::printf("FMA probe on %3u threads   %8.1f multiply-adds per ns (%.2f of linear)\n", threads,
                scaling.back(), scaling.back() / (threads * scaling.front() / scaling_threads[0]));
  }
  std::printf("\ncore_ghz %.4f\nevaluate_ns %.1f\npredict_ns %.1f\nstream_ns %.1f\n", ghz,
              e.median_ns, p.median_ns, s.median_ns);
  std::printf("compute_floor_ns %.1f\nfloor_ratio %.4f\nbatch_ns %.1f\n", compute_floor_ns,
              e.median_ns / floor_ns, b.median_ns);
  std::printf("kernel_lanes %d\nprobe_macs_per_ns %.3f\nprobe_floor_ns %.1f\n", wide ? 16 : 8,
              kernel_rate, probe_floor_ns);
  std::printf("stream_min_ns %.1f\nevaluate_min_ns %.1f\n", s.min_ns, e.min_ns);
  std::printf("batch_min_ns %.1f\neight_lane_block_min_ns %.1f\neight_lane_probe_floor_ns %.1f\n",
              b.min_ns, b8.min_ns, kMultiplyAdds / eight_lane_rate);
  for (std::size_t k = 0; k < scaling.size(); ++k) {
    std::printf("probe_macs_per_ns_on_%u %.3f\n", scaling_threads[k], scaling[k]);
  }
  return 0;
}
