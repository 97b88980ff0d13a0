// SPDX-License-Identifier: MIT
// What the processor offers, for choosing a kernel at run time: the AVX2
// kernels run only where the processor has AVX2, the portable ones anywhere.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

inline bool cpu_has_avx2() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

#if defined(__x86_64__)
// The place of the lowest set bit of a word that is not 0, for the kernels'
// loops over set bits. The compiler's own clears the result first and
// widens it, two instructions of the ten or so each bit costs. tzcnt runs
// as bsf where there is no tzcnt, which gives the same for a word not 0.
inline std::size_t lowest_set_bit(std::uint64_t word) {
  std::size_t place;
  asm("tzcnt %1, %0" : "=r"(place) : "r"(word) : "cc");
  return place;
}
#endif

}  // namespace platform
