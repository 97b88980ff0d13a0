// SPDX-License-Identifier: MIT
// What the processor offers, for choosing a kernel at run time: the AVX2
// kernels run only where the processor has AVX2, the AVX-512 ones only
// where it has AVX-512 (foundation and byte/word, and for some the byte
// permutes of VBMI), the portable ones anywhere.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

// glibc asks the processor everything at start, for its own string and
// memory functions, and keeps the answers: from 2.33 on it hands them out.
#if defined(__x86_64__) && defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
#define TARN_GLIBC_CPU_FEATURES 1
namespace platform {
// A leaf of glibc's record, as <sys/platform/x86.h> lays it out: what cpuid
// reports, and what of it the system lets a program use. That header is not
// included because it is C that only GCC's C++ reads (its functions return
// _Bool).
struct GlibcCpuidLeaf {
  unsigned int cpuid[4];
  unsigned int active[4];
};
}  // namespace platform
extern "C" const platform::GlibcCpuidLeaf* __x86_get_cpuid_feature_leaf(  // NOLINT(bugprone-reserved-identifier)
    unsigned int leaf) noexcept;
#endif

namespace platform {

#if defined(TARN_GLIBC_CPU_FEATURES)
// Whether leaf 7's ebx and ecx bits are all usable: glibc marks a feature
// usable only where the system also saves the registers it needs. Its
// answer is read, not asked again: each cpuid is a trip to the hypervisor
// on a virtual machine, a few microseconds that a run of one small page
// feels.
inline bool leaf_7_usable(unsigned int ebx_bits, unsigned int ecx_bits) {
  constexpr unsigned int leaf_7 = 1, ebx = 1, ecx = 2;
  const GlibcCpuidLeaf* const leaf = __x86_get_cpuid_feature_leaf(leaf_7);
  return (leaf->active[ebx] & ebx_bits) == ebx_bits && (leaf->active[ecx] & ecx_bits) == ecx_bits;
}
#elif defined(__x86_64__)
// The same, asked of the processor itself, in three cpuid instructions and
// an xgetbv: the compiler's __builtin_cpu_supports would link in a
// constructor that runs a dozen cpuid instructions at every start. The
// system must save the SSE and AVX registers (XCR0 bits 1 and 2), and for
// AVX-512 the mask and upper vector registers too (bits 5 to 7).
inline bool leaf_7_usable(unsigned int ebx_bits, unsigned int ecx_bits) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid_max(0, nullptr) < 7 || __get_cpuid(1, &a, &b, &c, &d) == 0) return false;
  if ((c & bit_AVX) == 0 || (c & bit_OSXSAVE) == 0) return false;
  unsigned lo = 0, hi = 0;
  asm("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  const unsigned saved = (ebx_bits & bit_AVX512F) != 0 ? 0xE6 : 0x6;
  if ((lo & saved) != saved) return false;
  __cpuid_count(7, 0, a, b, c, d);
  return (b & ebx_bits) == ebx_bits && (c & ecx_bits) == ecx_bits;
}
#endif

// Each asked once, on its first call.
#if defined(__x86_64__)
inline bool cpu_has_avx2() {
  static const bool has = leaf_7_usable(bit_AVX2, 0);
  return has;
}
inline bool cpu_has_avx512() {
  static const bool has = leaf_7_usable(bit_AVX2 | bit_AVX512F | bit_AVX512BW, 0);
  return has;
}
inline bool cpu_has_avx512_vbmi() {
  static const bool has = cpu_has_avx512() && leaf_7_usable(0, bit_AVX512VBMI);
  return has;
}
#else
inline bool cpu_has_avx2() { return false; }
inline bool cpu_has_avx512() { return false; }
inline bool cpu_has_avx512_vbmi() { return false; }
#endif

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
