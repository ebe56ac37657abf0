// The horizontal sums of eight eight-lane accumulators at once, each formed
// exactly as Eigen's predux forms one sum: the low and high halves added,
// then lanes 0 + 2 and 1 + 3, then those two. Done for eight accumulators
// side by side, the additions fill whole registers: a transpose-and-add of
// 14 shuffles and 7 additions in place of 8 separate four-step reductions.
#pragma once

#include <immintrin.h>

namespace velorin::kernel {

// acc[r][t] for r < 4, t < 2. Result lanes 0..3: the sums of acc[0..3][0];
// lanes 4..7: the sums of acc[0..3][1].
inline __m256 horizontal_sums(const __m256 (&acc)[4][2]) {
  __m256 halves[4];
  for (int r = 0; r < 4; ++r) {
    const __m256 low = _mm256_permute2f128_ps(acc[r][0], acc[r][1], 0x20);
    const __m256 high = _mm256_permute2f128_ps(acc[r][0], acc[r][1], 0x31);
    halves[r] = _mm256_add_ps(low, high);
  }
  const __m256 rows01 = _mm256_add_ps(_mm256_shuffle_ps(halves[0], halves[1], _MM_SHUFFLE(1, 0, 1, 0)),
                                      _mm256_shuffle_ps(halves[0], halves[1], _MM_SHUFFLE(3, 2, 3, 2)));
  const __m256 rows23 = _mm256_add_ps(_mm256_shuffle_ps(halves[2], halves[3], _MM_SHUFFLE(1, 0, 1, 0)),
                                      _mm256_shuffle_ps(halves[2], halves[3], _MM_SHUFFLE(3, 2, 3, 2)));
  return _mm256_add_ps(_mm256_shuffle_ps(rows01, rows23, _MM_SHUFFLE(2, 0, 2, 0)),
                       _mm256_shuffle_ps(rows01, rows23, _MM_SHUFFLE(3, 1, 3, 1)));
}

// Keeps a loaded packet in its register. Left alone, the compiler folds the
// load into each FMA that uses the packet, loading it once per use: in the
// blocked kernel that is ten loads per eight FMAs, more than two load ports
// sustain, and the kernel waits on loads instead of multiply-adds.
inline void in_register(__m256& packet) { asm("" : "+x"(packet)); }

}  // namespace velorin::kernel
