// SPDX-License-Identifier: MIT
// The instructions one call of a dithering kernel executes on this
// processor, counted by single-stepping the call under ptrace. valgrind
// cannot run AVX-512 (under it the program takes its AVX2 kernels), and a
// virtual machine may give no instruction counter, so the bench counts a
// run with callgrind and puts these counts in place of its AVX2 kernels'.
// A kernel's instructions depend only on the lines and pixels of a call,
// never on the values (its steps do not branch on them), so one call of
// each shape stands for every call of that shape; the bench checks this by
// counting the AVX2 kernels' calls too, which must come to what callgrind
// counted.
//
// usage: kernel_instructions diffuse|values|rgb avx2|avx512 NROWS PIXELS
// (values: a line's palette lookups; rgb: a line's three planes weighed)
// prints the instructions of one call, the kernel's own return included,
// as callgrind counts a function's inclusive instructions. Status 3: the
// processor has not the kernel's instructions; 1: no child could be
// single-stepped; 2: usage.
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "page/error_diffusion.h"
#include "platform/cpu.h"

namespace {

// What a call is given: random values, a page's worth of lines.
struct Inputs {
  std::vector<std::int32_t> rows, error, table;
  std::vector<unsigned char> index, planes;
  unsigned char lines[ErrorDiffusion::block_rows][line_bytes] = {};

  Inputs()
      : rows(ErrorDiffusion::block_rows * ErrorDiffusion::row_stride),
        error(ErrorDiffusion::row_stride),
        table(256),
        index(line_pixels),
        planes(3 * line_pixels) {
    std::mt19937 random(1);
    std::uniform_int_distribution<int> value(0, white_value);
    for (auto& v : rows) v = value(random);
    for (auto& v : table) v = value(random);
    for (auto& i : index) i = static_cast<unsigned char>(random());
    for (auto& p : planes) p = static_cast<unsigned char>(random());
  }
};

// Calls that do nothing but return, beside which a kernel's call is
// counted.
[[gnu::noipa]] void no_diffusion(const DiffusionBlock&) {}
[[gnu::noipa]] void no_values(std::int32_t*, const unsigned char*, const std::int32_t*, int) {}
[[gnu::noipa]] void no_rgb(std::int32_t*, const unsigned char*, const unsigned char*, const unsigned char*, int) {}

// Runs `call` in a child that stops before and after it, and returns the
// instructions the child executed between the two stops, or -1.
long long steps_between_stops(const std::function<void()>& call) {
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(2);
    raise(SIGSTOP);
    call();
    raise(SIGSTOP);
    _exit(0);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFSTOPPED(status)) return -1;
  long long steps = 0;
  for (;;) {
    if (ptrace(PTRACE_SINGLESTEP, child, nullptr, nullptr) != 0) return -1;
    if (waitpid(child, &status, 0) != child || !WIFSTOPPED(status)) return -1;
    if (WSTOPSIG(status) == SIGSTOP) break;
    ++steps;
  }
  kill(child, SIGKILL);
  waitpid(child, &status, 0);
  return steps;
}

// The instructions of one call of `kernel`: the same call's steps with the
// kernel, less its steps with `empty`, whose one instruction is its return.
template <typename Kernel, typename... Args>
long long kernel_steps(Kernel kernel, Kernel empty, Args... args) {
  Kernel volatile target = empty;
  const auto call = [&] { target(args...); };
  const long long bare = steps_between_stops(call);
  target = kernel;
  const long long counted = steps_between_stops(call);
  return bare < 0 || counted < 0 ? -1 : counted - bare + 1;
}

int usage() {
  std::fputs("usage: kernel_instructions diffuse|values|rgb avx2|avx512 NROWS PIXELS\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
#if defined(__x86_64__)
  if (argc != 5) return usage();
  const std::string kind = argv[1], isa = argv[2];
  const int nrows = std::atoi(argv[3]), pixels = std::atoi(argv[4]);
  if ((kind != "diffuse" && kind != "values" && kind != "rgb") || (isa != "avx2" && isa != "avx512") || nrows < 1 ||
      nrows > ErrorDiffusion::block_rows || pixels < 1 || pixels > line_pixels) {
    return usage();
  }
  if (!(isa == "avx2" ? platform::cpu_has_avx2() : platform::cpu_has_avx512())) {
    std::fprintf(stderr, "kernel_instructions: this processor has no %s\n", argv[2]);
    return 3;
  }
  static Inputs in;
  const DiffusionBlock block{in.rows.data() + ErrorDiffusion::margin, nrows, pixels,
                             in.error.data() + ErrorDiffusion::margin, in.lines};
  // The AVX-512 kernels are those the program takes here: the palette's
  // by byte permutes where the processor has VBMI.
  const DiffusionKernels avx2_kernels{diffuse_avx2, index_to_values_avx2, rgb_to_values_avx2};
  const DiffusionKernels& kernels = isa == "avx2" ? avx2_kernels : diffusion_kernels();
  const unsigned char* const red = in.planes.data();
  long long steps = 0;
  if (kind == "diffuse") {
    steps = kernel_steps(kernels.diffuse, no_diffusion, std::cref(block));
  } else if (kind == "values") {
    steps = kernel_steps(kernels.index_values, no_values, block.rows,
                         static_cast<const unsigned char*>(in.index.data()),
                         static_cast<const std::int32_t*>(in.table.data()), pixels);
  } else {
    steps = kernel_steps(kernels.rgb_values, no_rgb, block.rows, red,
                         red + line_pixels, red + 2 * line_pixels, pixels);
  }
  if (steps < 0) {
    std::fprintf(stderr, "kernel_instructions: cannot single-step a child: %s\n", std::strerror(errno));
    return 1;
  }
  std::printf("%lld\n", steps);
  return 0;
#else
  (void)argc;
  (void)argv;
  std::fputs("kernel_instructions: the kernels it counts are x86-64's\n", stderr);
  return 1;
#endif
}
