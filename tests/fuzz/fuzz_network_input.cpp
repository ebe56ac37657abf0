// libFuzzer target: arbitrary values as a transfer description.
//
// The input's bytes are read as 17 doubles (NaN, infinities, zeros, huge and
// tiny values, coinciding or opposite positions all come up). The feature
// builder must return a solver status of 1, 2, 0 or -1 and honour its
// contract: a failed solve leaves x[0] to x[13] NaN, and x[14] to x[17] are
// the passed-through values whatever the status. Anything else, a hang in
// the solver and any sanitizer report is a finding.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.hpp"
#include "geometry/network_input.hpp"

namespace {

using namespace velorin::fuzzing;

bool same(double a, double b) {
  return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  double in[velorin::kTransferValueCount] = {};
  std::memcpy(in, data, std::min(size, sizeof in));
  double x[velorin::kFeatureListSize];
  const std::int32_t status = velorin::build_network_input(in, x);
  check(status >= -1 && status <= 2, "status " + std::to_string(status));
  if (status < 1) {
    for (int i = 0; i < 14; ++i) {
      check(std::isnan(x[i]), "failed solve, x[" + std::to_string(i) + "] is not NaN");
    }
  }
  check(same(x[14], in[12]) && same(x[15], in[14] / in[13]) && same(x[16], in[15]) &&
            same(x[17], in[16]),
        "x[14] to x[17] are not the passed-through values");
  return 0;
}
