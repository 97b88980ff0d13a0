// SPDX-License-Identifier: MIT
// Micro-benchmarks of the line encoder, of line assembly and of error
// diffusion.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "output/output.h"
#include "page/error_diffusion.h"
#include "platform/cpu.h"

namespace {

// Line buffers of the kinds a page holds.
std::vector<unsigned char> sample_line(int kind) {
  std::vector<unsigned char> line(line_bytes, 0);
  for (int i = 0; i < line_bytes; ++i) {
    switch (kind) {
      case 1:  // text: short strokes, about 200 runs
        line[i] = static_cast<unsigned char>((i * 37 % 11 < 5) ? (0x18 << (i % 3)) : 0);
        break;
      case 2:  // alternating pixels: 2561 runs
        line[i] = 0xAA;
        break;
      default:  // blank
        break;
    }
  }
  return line;
}

// A writer of its own, writing to /dev/null.
struct NullWriter {
  NullWriter() : fd(open("/dev/null", O_WRONLY)), sink(fd, false) {}
  ~NullWriter() { close(fd); }
  NullWriter(const NullWriter&) = delete;
  NullWriter& operator=(const NullWriter&) = delete;
  int fd;
  DescriptorSink sink;
  TrnWriter writer;
};

void BM_EncodeLine(benchmark::State& state, int kind) {
  NullWriter out;
  out.writer.start_page(Page{}, out.sink);
  const std::vector<unsigned char> line = sample_line(kind);
  std::memcpy(out.writer.linebuf, line.data(), line.size());
  for (auto _ : state) benchmark::DoNotOptimize(out.writer.encode_line());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_EncodeLine, blank, 0);
BENCHMARK_CAPTURE(BM_EncodeLine, text, 1);
BENCHMARK_CAPTURE(BM_EncodeLine, alternating, 2);

// One line's image bytes laid in: literal bytes of a busy page.
void BM_PlaceLine(benchmark::State& state) {
  NullWriter out;
  const Page page{.nlines = 1000, .bplin = line_bytes};
  std::vector<unsigned char> bytes(line_bytes);
  for (int i = 0; i < line_bytes; ++i) bytes[i] = static_cast<unsigned char>(i * 7);
  for (auto _ : state) {
    out.writer.start_page(page, out.sink);
    benchmark::DoNotOptimize(out.writer.place_image(bytes.data(), line_bytes));
  }
  state.SetBytesProcessed(state.iterations() * line_bytes);
}
BENCHMARK(BM_PlaceLine);

// Eight lines of a photo-like page error-diffused, by each kernel: values
// that wander across the threshold.
void BM_DiffuseBlock(benchmark::State& state, DiffuseBlock diffuse) {
#if defined(__x86_64__)
  if (diffuse == diffuse_avx2 && !platform::cpu_has_avx2()) {
    state.SkipWithError("no AVX2 on this processor");
    return;
  }
#endif
  constexpr int stride = ErrorDiffusion::row_stride, margin = ErrorDiffusion::margin;
  std::vector<std::int32_t> rows(8 * stride), error(stride, 0);
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<std::int32_t>(i * 7919 % 255001);
  static unsigned char lines[8][line_bytes];
  for (auto _ : state) {
    diffuse({rows.data() + margin, 8, line_pixels, error.data() + margin, lines});
    benchmark::DoNotOptimize(lines[0][0]);
  }
  state.SetItemsProcessed(state.iterations() * 8 * line_pixels);
}
BENCHMARK_CAPTURE(BM_DiffuseBlock, portable, diffuse_portable);
#if defined(__x86_64__)
BENCHMARK_CAPTURE(BM_DiffuseBlock, avx2, diffuse_avx2);
#endif

}  // namespace

// Line assembly prints progress on standard output: it goes to /dev/null,
// and the figures to the original standard output.
int main(int argc, char** argv) {
  const int figures = dup(1);
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
  std::ofstream out("/proc/self/fd/" + std::to_string(figures));
  benchmark::Initialize(&argc, argv);
  benchmark::ConsoleReporter reporter(benchmark::ConsoleReporter::OO_Tabular);
  reporter.SetOutputStream(&out);
  reporter.SetErrorStream(&out);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
