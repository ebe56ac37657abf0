#include "network_input.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <string>

#include "../inference/parallel_rows.hpp"
#include "frames.hpp"
#include "lambert.hpp"
#include "vector3.hpp"

namespace velorin {

namespace {

using namespace geometry_detail;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// x[0] to x[13] rest on the solve; x[14] on are the passed-through values.
constexpr int kSolvedFeatureCount = 14;

struct MismatchAngles {
  double size;
  double azimuth;  // from +x towards +y, in [-pi, pi]
  double polar;    // from +z, in [0, pi]
};

MismatchAngles angles_of(const Vec3& d) {
  const double size = norm(d);
  const double polar = size > 0.0 ? std::acos(d[2] / size) : 0.0;
  return {size, std::atan2(d[1], d[0]), polar};
}

}  // namespace

std::int32_t build_network_input(const double* in, double* x) {
  const Vec3 h1 = cross(load3(in), load3(in + 3));
  const Vec3 h2 = cross(load3(in + 6), load3(in + 9));
  const Vec3 m = scaled(sum(divided(h1, norm(h1)), divided(h2, norm(h2))), -1.0);
  const Vec3 normal = divided(m, norm(m));

  double s1[6];
  double s2[6];
  rotate_to_departure_frame(in, in + 6, s1, s2);

  // NaN until the solver writes them: it leaves them alone when it fails.
  double w1[3] = {kNaN, kNaN, kNaN};
  double w2[3] = {kNaN, kNaN, kNaN};
  double semi_major_axis = kNaN;
  double eccentricity = kNaN;
  std::int32_t status = 0;
  solve_lambert(w1, w2, semi_major_axis, eccentricity, s1, s2, in[12], normal.data(), status,
                in[16]);

  const MismatchAngles d1 = angles_of(difference(load3(s1 + 3), load3(w1)));
  const MismatchAngles d2 = angles_of(difference(load3(s2 + 3), load3(w2)));
  const double arc_departure[6] = {s1[0], s1[1], s1[2], w1[0], w1[1], w1[2]};
  const double nu = true_anomaly(arc_departure, in[16]);

  x[0] = semi_major_axis;
  x[1] = eccentricity;
  x[2] = std::cos(nu);
  x[3] = std::sin(nu);
  x[4] = d1.size;
  x[5] = d2.size;
  x[6] = std::cos(d1.azimuth);
  x[7] = std::sin(d1.azimuth);
  x[8] = std::cos(d1.polar);
  x[9] = std::sin(d1.polar);
  x[10] = std::cos(d2.azimuth);
  x[11] = std::sin(d2.azimuth);
  x[12] = std::cos(d2.polar);
  x[13] = std::sin(d2.polar);
  x[14] = in[12];
  x[15] = in[14] / in[13];
  x[16] = in[15];
  x[17] = in[16];
  if (status < 1) {
    // The guards of true_anomaly and of the polar angle would make cos nu = -1
    // and cos beta = 1 out of the NaN velocities: plausible numbers for a
    // transfer that has no arc.
    std::fill(x, x + kSolvedFeatureCount, kNaN);
  }
  return status;
}

std::vector<double> nn_input_1_rotate_lambert(const std::vector<double>& in) {
  return nn_input_1_rotate_lambert(in.data(), in.size());
}

std::vector<double> nn_input_1_rotate_lambert(const double* in, std::size_t size) {
  if (size < static_cast<std::size_t>(kTransferValueCount)) {
    throw std::invalid_argument("in must hold at least " + std::to_string(kTransferValueCount) +
                                " values, but " + std::to_string(size) + " were given");
  }
  std::vector<double> x(kFeatureListSize);
  if (build_network_input(in, x.data()) < 1) {
    std::cerr << "Lambert solver failed" << std::endl;
  }
  return x;
}

namespace {

template <typename Value>
std::size_t build_rows(const StridedMatrix<Value>& in, unsigned threads, double* x,
                       std::int32_t* status) {
  // Rows per pooled task: a solve costs about a microsecond, so a task of
  // this many rows is well above the cost of waking a worker.
  constexpr std::size_t kTaskRows = 64;
  std::atomic<std::size_t> failed{0};
  parallel_rows(in.rows, threads, kTaskRows, [&](std::size_t begin, std::size_t end) {
    std::size_t failed_here = 0;
    double row[kTransferValueCount];
    for (std::size_t i = begin; i < end; ++i) {
      for (int j = 0; j < kTransferValueCount; ++j) row[j] = in.at(i, j);
      status[i] = build_network_input(row, x + i * kFeatureListSize);
      failed_here += status[i] < 1;
    }
    failed += failed_here;
  });
  return failed;
}

}  // namespace

std::size_t build_network_inputs(const StridedRows& in, unsigned threads, double* x,
                                 std::int32_t* status) {
  return build_rows(in, threads, x, status);
}

std::size_t build_network_inputs(const StridedFloatRows& in, unsigned threads, double* x,
                                 std::int32_t* status) {
  return build_rows(in, threads, x, status);
}

}  // namespace velorin
