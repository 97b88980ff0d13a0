// SPDX-License-Identifier: MIT
// LD_PRELOAD shim that makes memory run out for large allocations:
//   TARN_MALLOC_LIMIT=N  malloc of more than N bytes fails with ENOMEM, so
//                        that operator new (linked into the programs) throws
//                        std::bad_alloc, while the small allocations go on.
// It hands the rest to glibc's own allocator, which free() pairs with; under
// a sanitizer, whose allocator it would bypass, it is not to be used.
#include <cerrno>
#include <cstddef>
#include <cstdlib>

extern "C" void* __libc_malloc(std::size_t n);

extern "C" void* malloc(std::size_t n) {
  static const char* limit = std::getenv("TARN_MALLOC_LIMIT");
  if (limit != nullptr && n > std::strtoul(limit, nullptr, 10)) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_malloc(n);
}
