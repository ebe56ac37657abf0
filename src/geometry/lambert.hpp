// Lambert's problem of two-body mechanics, zero revolutions.
//
// solve_lambert finds the Keplerian conic arc that leads from the position r1
// to the position r2 in exactly the time tof about a centre of gravitational
// parameter mu, and gives the velocities at both ends, the arc's semi-major
// axis and eccentricity, and a status.
//
// Units are the caller's, one consistent set: a length unit for r1, r2 and the
// semi-major axis, a time unit for tof, length^3/time^2 for mu, length/time for
// the velocities. Vectors are three consecutive doubles, read or written and
// nothing beyond them, so the leading three values of a six-value state
// (position, velocity) may be passed as a position.
//
// Frame and sense of motion. Any right-handed frame; only its z axis matters:
// the arc always runs counter-clockwise seen from +z, so the orbit normal of
// the result never has a negative z component, and the long way (transfer
// angle above pi) is taken whenever the short way would run clockwise. A
// transfer angle of exactly pi counts as the short way. Positions in a plane
// that contains the z axis take the short way.
//
// plane_normal, a unit vector that the solver never normalises, is used in
// the degenerate geometries only:
// - r1 and r2 parallel or antiparallel (|r1 x r2| < 1e-14 |r1|^2): the orbit
//   normal is plane_normal (negated on the long way) and status is 2;
// - r1 and r2 the same point (non-dimensional chord not above 1e-14): the arc
//   is one whole orbit with period tof: semi_major_axis = (mu tof^2 /
//   (4 pi^2))^(1/3) (Kepler's third law), eccentricity = 0, and vel1 = vel2 =
//   the circular speed sqrt(mu / |r1|) along the unit vector of
//   plane_normal x r1; status 1. (A, e and the velocities then describe one
//   orbit only when tof is the circular period at |r1|. If plane_normal is
//   parallel to r1 the direction is undefined and the velocities are NaN.)
// Directions closer than about 1.41e-7 rad count as exactly aligned, and as
// exactly opposite when that close to opposite.
//
// Aligned positions of different lengths give the rectilinear arc (transfer
// angle 0, semi-latus rectum 0, eccentricity 1): vel1 and vel2 are purely
// radial, and the arrival speed is the limit of the general formula as the
// transfer angle goes to 0 (its 0/0 replaced by that finite limit).
//
// Status:
//   1  solved (also the same-point case); outputs written;
//   2  solved, with r1 and r2 parallel or antiparallel, so that the plane of
//      the arc was taken from plane_normal; outputs written;
//   0  not converged: the secant iteration took 200 steps or more, or it
//      produced a NaN or infinite value (a step landing on x = 1 exactly,
//      overflow at extreme times of flight); vel1, vel2, semi_major_axis and
//      eccentricity are left untouched; also for positions that are not
//      finite (a NaN or infinite component, or a zero r1);
//  -1  tof not greater than zero (zero, negative or NaN); outputs untouched.
// A caller that reads the outputs after a status below 1 must have given them
// values itself. Preconditions the solver does not test: r1 not zero, mu
// positive and finite, plane_normal of unit length.
//
// Method. Lagrange's time-of-flight equation (see Battin, An Introduction to
// the Mathematics and Methods of Astrodynamics, AIAA 1999, ch. 6) written in
// the variable x of Lancaster & Blanchard (NASA TN D-5368, 1969), with the
// arc's semi-major axis a = a_m / (1 - x^2), a_m that of the minimum-energy
// ellipse: -1 < x < 1 an ellipse, x = 1 the parabola, x > 1 a hyperbola. The
// same variable underlies Gooding (1990) and Izzo (2015); unlike their
// Householder or Halley iterations, the root of ln T(x) = ln tof is found here
// with secant steps on xi = ln(1 + x) started at x = -0.5233 and x = 0.5233,
// the logarithmic secant scheme that Izzo described before his 2015 solver
// (in Spacecraft Trajectory Optimization, ed. Conway, CUP 2010). In these
// logarithms T is close to linear over the whole range of tof, so plain
// secant steps need no bracketing, and every real xi gives an admissible
// x > -1. The velocities then
// follow from the semi-latus rectum of the solved conic and the radial speed
// at departure. Everything runs in units in which |r1| = 1 and mu = 1; only
// the results are scaled back. The iteration stops when a step changes xi by
// no more than 1e-11.
//
// A pure function: no allocation, no state between calls, no messages.
// Re-entrant.
#pragma once

#include <cstdint>

namespace velorin {

void solve_lambert(double* vel1, double* vel2, double& semi_major_axis, double& eccentricity,
                   const double* r1, const double* r2, double tof, const double* plane_normal,
                   std::int32_t& status, double mu);

// A solve that takes this many secant steps or more is reported as not
// converged (status 0).
inline constexpr int kLambertStepLimit = 200;

// The same solve with a chosen step limit in place of kLambertStepLimit, also
// giving the number of secant steps taken (0 when none ran: a rejected tof,
// the same point, or equal starting values). For tests and benchmarks.
void solve_lambert_limited(double* vel1, double* vel2, double& semi_major_axis,
                           double& eccentricity, const double* r1, const double* r2, double tof,
                           const double* plane_normal, std::int32_t& status, double mu,
                           int step_limit, int& secant_steps);

// Non-dimensional time of flight (mu = 1) of the zero-revolution arc with
// free variable x, for the non-dimensional semi-perimeter s and chord c of
// the triangle formed by the centre and the two positions; long_way (0 or 1)
// takes the angle beta negative, as on an arc of more than half a turn. NaN
// at x = 1 exactly, where a is infinite.
double lambert_time_of_flight(double x, double s, double c, int long_way);

}  // namespace velorin
