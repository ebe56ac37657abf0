// Timing of one Lambert solve and of one feature list.
//
// Geometries are drawn like the transfers users screen: positions between
// 0.3 and 3 length units apart in any direction, times of flight from a tenth
// to twenty time units (mu = 1), so that short and long ways, ellipses and
// hyperbolas all occur. Each geometry is solved `repeats` times in a row and
// its mean taken; the table gives the median over geometries, its quartiles,
// and the mean number of secant steps.
//
// Usage: velorin_bench_lambert [geometries] [repeats]   (prints a table, then
// machine-readable "key value" lines)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "geometry/lambert.hpp"
#include "geometry/network_input.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Geometry {
  double transfer[velorin::kTransferValueCount];
};

std::vector<Geometry> random_geometries(int count) {
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::vector<Geometry> out(static_cast<std::size_t>(count));
  for (Geometry& g : out) {
    double* t = g.transfer;
    for (int k = 0; k < 12; ++k) t[k] = normal(rng);
    const double r1 = std::sqrt(t[0] * t[0] + t[1] * t[1] + t[2] * t[2]);
    for (int k = 0; k < 3; ++k) t[k] /= r1;  // |r1| = 1
    const double rho = 0.3 + 2.7 * unit(rng);
    const double r2 = std::sqrt(t[6] * t[6] + t[7] * t[7] + t[8] * t[8]);
    for (int k = 6; k < 9; ++k) t[k] *= rho / r2;
    t[12] = 0.1 * std::pow(200.0, unit(rng));
    t[13] = 1000.0;
    t[14] = 0.5;
    t[15] = 3.0;
    t[16] = 1.0;
  }
  return out;
}

double median(std::vector<double> v, double quantile = 0.5) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(quantile * static_cast<double>(v.size() - 1))];
}

volatile double sink;

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int repeats = argc > 2 ? std::atoi(argv[2]) : 20;
  const std::vector<Geometry> geometries = random_geometries(count);
  constexpr double kNormal[3] = {0.0, 0.0, 1.0};

  std::vector<double> solve_ns;
  std::vector<double> features_ns;
  double steps = 0.0;
  int solved = 0;
  for (const Geometry& g : geometries) {
    double v1[3];
    double v2[3];
    double a = 0.0;
    double e = 0.0;
    std::int32_t status = 0;
    int secant_steps = 0;
    velorin::solve_lambert_limited(v1, v2, a, e, g.transfer, g.transfer + 6, g.transfer[12],
                                   kNormal, status, 1.0, velorin::kLambertStepLimit, secant_steps);
    steps += secant_steps;
    solved += status >= 1;

    auto start = Clock::now();
    for (int r = 0; r < repeats; ++r) {
      velorin::solve_lambert(v1, v2, a, e, g.transfer, g.transfer + 6, g.transfer[12], kNormal,
                             status, 1.0);
      sink = v1[0];
    }
    solve_ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
                       repeats);

    double x[velorin::kFeatureListSize];
    start = Clock::now();
    for (int r = 0; r < repeats; ++r) {
      velorin::build_network_input(g.transfer, x);
      sink = x[4];
    }
    features_ns.push_back(
        std::chrono::duration<double, std::nano>(Clock::now() - start).count() / repeats);
  }

  std::printf("Lambert solve and feature list over %d geometries (%d repeats each)\n", count,
              repeats);
  std::printf("  solve_lambert          median %7.1f ns  (quartiles %.1f .. %.1f ns)\n",
              median(solve_ns), median(solve_ns, 0.25), median(solve_ns, 0.75));
  std::printf("  build_network_input    median %7.1f ns  (quartiles %.1f .. %.1f ns)\n",
              median(features_ns), median(features_ns, 0.25), median(features_ns, 0.75));
  std::printf("  secant steps           mean   %7.2f      solved %d of %d\n", steps / count,
              solved, count);
  std::printf("\nsolve_ns %.3f\nfeatures_ns %.3f\nmean_steps %.4f\n", median(solve_ns),
              median(features_ns), steps / count);
  return 0;
}
