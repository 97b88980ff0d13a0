// What the processor offers, for choosing a kernel at run time: the AVX2
// kernels run only where the processor has AVX2, the portable ones anywhere.
#pragma once

namespace platform {

inline bool cpu_has_avx2() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

}  // namespace platform
