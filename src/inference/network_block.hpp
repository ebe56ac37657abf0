// The forward pass for a block of up to kBlockSamples feature lists at once,
// bit for bit equal to evaluate_network on each of them.
//
// One sample at a time, a prediction streams the model's 538 KB of weights
// from the cache for only two multiply-adds per weight packet, and waits on
// memory. Here each group of four neuron rows (2 KB of weights) stays in L1
// while it is applied to every sample of the block, which makes the layers
// compute-bound instead.
//
// Bit-exactness: for every neuron and sample the kernel performs the same
// floating-point operations in the same order as Eigen's row-major
// matrix-vector kernel that evaluate_network uses: one packet accumulator
// starting at zero, one FMA per eight-column packet from left to right,
// Eigen's own horizontal sum of the accumulator, then 0 + sum (the product
// is accumulated into a zeroed buffer), then the bias. Standardisation,
// ReLU and the output layer call the very functions evaluate_network calls.
#pragma once

#include "features.hpp"

namespace velorin {

inline constexpr int kBlockSamples = 32;

// y[s] = evaluate_network(features[s], model) for s < count <= kBlockSamples,
// with the widest kernel this processor runs.
void evaluate_network_block(const NetworkFeatures* features, int count,
                            const EigenFastPredictor& model, float* y);

// The two kernels behind it. Both give the same bits. The wide one holds two
// eight-lane accumulators in each AVX-512 register, which doubles the
// multiply-adds per instruction without changing a single lane's arithmetic
// (an FMA rounds each lane on its own whatever the register width); Eigen
// itself stays at eight-lane packets everywhere. It is chosen at run time and
// only where the processor and the OS support AVX-512F and AVX-512DQ.
void evaluate_network_block_avx2(const NetworkFeatures* features, int count,
                                 const EigenFastPredictor& model, float* y);
void evaluate_network_block_wide(const NetworkFeatures* features, int count,
                                 const EigenFastPredictor& model, float* y);
bool wide_kernel_available();

}  // namespace velorin
