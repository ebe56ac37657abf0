// The departure frame of a transfer and the true anomaly of a state.
//
// Vectors are three doubles (x, y, z); a state is six, position then
// velocity, in one consistent set of units. A rotation matrix is nine doubles,
// row-major, acting on column vectors: component i of R v is row i of R
// dotted with v. Angles are radians. These are pure functions: no
// allocation, no state, no errors reported; degenerate input gives the values
// stated with each routine.
#pragma once

#include <array>

namespace velorin {

using RotationMatrix = std::array<double, 9>;

// The rotation turning the direction of a onto the direction of b about the
// axis a x b, by Rodrigues' formula: R (a / |a|) = b / |b|.
// - Directions less than 1e-6 rad apart give the identity, and so does an
//   angle that is NaN: a zero a or b, or a dot product of the unit vectors
//   that rounding has put outside [-1, 1] (the dot product is not clamped).
// - Exactly opposite directions (a x b exactly zero at an angle of pi) have
//   no rotation axis of their own; the half turn is taken about the +z axis
//   made perpendicular to a, or about +x when a lies along z. So a along -x
//   gives diag(-1, -1, 1), and a departure position exactly on -x still has a
//   well-defined departure frame.
RotationMatrix rotation_between(const double* a, const double* b);

// Rotates the departure state s1 = (r1, v1) and the arrival state
// s2 = (r2, v2) into the departure frame and returns its rotation R:
// s1_out = (R r1, R v1), s2_out = (R r2, R v2). The departure frame has
// - +x along r1;
// - +y along the part of v1p perpendicular to r1, where v1p is v1 without its
//   component along r1 x r2 (v1p = v1 when r1 x r2 is zero or NaN);
// - +z = x cross y.
// When r1 and r2 are not parallel the plane of r1 and r2 is thus the xy plane
// and the departure motion turns counter-clockwise seen from +z; the rotated
// v1 keeps its part perpendicular to that plane as its z component.
// Exceptions: an r1 within 1e-6 rad of +x is not turned onto it (see
// rotation_between); if v1p has no part across r1 the roll about x is
// whatever atan2 makes of the rounding noise (0 for two exact zeros). The
// outputs may overlap the inputs.
RotationMatrix rotate_to_departure_frame(const double* s1, const double* s2, double* s1_out,
                                         double* s2_out);

// True anomaly in [0, 2 pi] of the state s on its two-body orbit about a
// centre of gravitational parameter mu, measured from the eccentricity
// vector; values above pi while r . v is negative (moving towards the
// centre). An exactly circular state has no periapsis: its zero eccentricity
// vector makes the cosine NaN, which the clamp turns into -1, so nu = pi.
double true_anomaly(const double* s, double mu);

}  // namespace velorin
