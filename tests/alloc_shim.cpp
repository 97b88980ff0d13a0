// SPDX-License-Identifier: MIT
// LD_PRELOAD shim that makes memory run out for large allocations:
//   TARN_MALLOC_LIMIT=N  malloc of more than N bytes fails with ENOMEM, so
//                        that operator new (linked into the programs) throws
//                        std::bad_alloc, while the small allocations go on.
//   TARN_MALLOC_LIMIT_BESIDE=1
//                        only on threads other than the process's first,
//                        as when memory is short for pages side by side but
//                        not for one alone.
// It hands the rest to glibc's own allocator, which free() pairs with; under
// a sanitizer, whose allocator it would bypass, it is not to be used.
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>

extern "C" void* __libc_malloc(std::size_t n);

extern "C" void* malloc(std::size_t n) {
  static const char* limit = std::getenv("TARN_MALLOC_LIMIT");
  static const bool beside_only = std::getenv("TARN_MALLOC_LIMIT_BESIDE") != nullptr;
  if (limit != nullptr && n > std::strtoul(limit, nullptr, 10) && (!beside_only || syscall(SYS_gettid) != getpid())) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_malloc(n);
}
