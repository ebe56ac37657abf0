// The network's feature list built from one transfer description.
//
// Input, 17 doubles in one consistent set of units (nothing is converted):
//   in[0..2]   r1, departure position      in[12]  tof, time of flight
//   in[3..5]   v1, departure velocity      in[13]  divisor of the acceleration ratio
//   in[6..8]   r2, arrival position        in[14]  dividend of the acceleration ratio
//   in[9..11]  v2, arrival velocity        in[15]  a speed
//                                          in[16]  mu, gravitational parameter
//
// Both states are rotated into the departure frame (rotate_to_departure_frame:
// r1 on +x, r1 and r2 in the xy plane, the departure motion counter-clockwise
// seen from +z), and solve_lambert is called once between the rotated
// positions for tof and mu. Its plane_normal is the reference normal
// n = -(h1 / |h1| + h2 / |h2|) normalised, h1 = r1 x v1 and h2 = r2 x v2 taken
// from the states as given (not rotated); the solver uses it only for
// parallel, antiparallel or coinciding positions.
//
// Output, 18 doubles, with the arc's velocities w1, w2 (departure frame), its
// semi-major axis a and eccentricity e, the mismatches D1 = v1' - w1 and
// D2 = v2' - w2 (state's velocity minus the arc's, rotated states primed),
// the true anomaly nu of the departure point on the arc (true_anomaly of
// (r1', w1)), and for each mismatch its azimuth alpha = atan2(Dy, Dx) and its
// angle from +z beta = acos(Dz / |D|) (beta = 0 when |D| is zero or NaN):
//   x[0]  a              x[6]  cos alpha1   x[10] cos alpha2   x[14] tof
//   x[1]  e              x[7]  sin alpha1   x[11] sin alpha2   x[15] in[14] / in[13]
//   x[2]  cos nu         x[8]  cos beta1    x[12] cos beta2    x[16] in[15]
//   x[3]  sin nu         x[9]  sin beta1    x[13] sin beta2    x[17] mu
//   x[4]  |D1|
//   x[5]  |D2|
//
// A failed solve (status 0 or -1) leaves x[0] to x[13] NaN, so that every
// prediction from such a list is NaN rather than a plausible number: the
// solver's out-values are NaN before the call, and the four angle values
// that the guards of true_anomaly and of beta would turn into finite numbers
// (cos nu = -1, cos beta = 1) are NaN as well. x[14] to x[17] are exact
// whatever the status. Arithmetic special cases are not trapped: in[13] = 0
// makes x[15] infinite, and infinite or NaN inputs pass into the features.
#pragma once

#include <cstdint>
#include <vector>

#include "../inference/strided_rows.hpp"

namespace velorin {

// Values of a transfer description, and of the feature list built from it.
inline constexpr int kTransferValueCount = 17;
inline constexpr int kFeatureListSize = 18;

// Reads exactly in[0] to in[16], writes x[0] to x[17] and returns the
// solver's status (1 or 2 solved, 0 not converged, -1 tof not positive; see
// solve_lambert). Writes no message and allocates nothing, so that it can be
// run once per row of a batch.
std::int32_t build_network_input(const double* in, double* x);

// The feature list of `in` as a new vector of 18 values. `in` must hold at
// least 17 values (std::invalid_argument naming both counts otherwise, before
// anything is read); further values are ignored. A status below 1 writes the
// line "Lambert solver failed" to std::cerr and flushes it; nothing is thrown
// for it and the 18 values are returned all the same.
std::vector<double> nn_input_1_rotate_lambert(const std::vector<double>& in);
// The same for the `size` values at `in`.
std::vector<double> nn_input_1_rotate_lambert(const double* in, std::size_t size);

// build_network_input for every row of `in` (its first 17 columns, widened
// to double; the caller guarantees at least that many): features of row i in
// x[18 i] to x[18 i + 17], its status in status[i]. Rows are shared over
// `threads` threads of the worker pool as parallel_rows shares them (0: one
// per available core); each row's result is that of the single call whatever
// the thread count. Writes no message; returns the number of rows whose solve
// failed.
std::size_t build_network_inputs(const StridedRows& in, unsigned threads, double* x,
                                 std::int32_t* status);
std::size_t build_network_inputs(const StridedFloatRows& in, unsigned threads, double* x,
                                 std::int32_t* status);

}  // namespace velorin
