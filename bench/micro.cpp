// SPDX-License-Identifier: MIT
// Micro-benchmarks of the line encoder, of line assembly and of error
// diffusion.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "output/trn_writer.h"
#include "page/error_diffusion.h"
#include "page/layouts.h"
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

// A writer of its own, writing to /dev/null, its count shown to nobody.
struct NullWriter {
  NullWriter() : fd(open("/dev/null", O_WRONLY)), sink(fd, false) {}
  ~NullWriter() { close(fd); }
  NullWriter(const NullWriter&) = delete;
  NullWriter& operator=(const NullWriter&) = delete;
  int fd;
  DescriptorSink sink;
  NoProgress silent;
  TrnWriter writer;
};

// A 1-bit page of `nlines` lines of 320 bytes, a set bit black.
Page one_bit_page(std::int16_t nlines) {
  Page page{.nlines = nlines, .bplin = line_bytes};
  page.palette[1] = Rgb{0xFF, 0xFF, 0xFF};
  page.layout = find_layout(1, 1);
  return page;
}

// One line encoded: a line's bytes laid in, which complete the line before
// them (the same line) on a page long enough, started again when it ends.
void BM_EncodeLine(benchmark::State& state, int kind) {
  NullWriter out;
  const Page page = one_bit_page(INT16_MAX);
  std::vector<unsigned char> bytes = sample_line(kind);
  for (unsigned char& b : bytes) b = static_cast<unsigned char>(~b);  // the usual palette: a set bit is white
  out.writer.start_page(page, out.sink, out.silent);
  out.writer.place_image(bytes.data(), line_bytes);
  for (auto _ : state) {
    if (out.writer.place_image(bytes.data(), line_bytes) != PlaceOutcome::continue_page) {
      state.PauseTiming();
      out.writer.start_page(page, out.sink, out.silent);
      out.writer.place_image(bytes.data(), line_bytes);
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_EncodeLine, blank, 0);
BENCHMARK_CAPTURE(BM_EncodeLine, text, 1);
BENCHMARK_CAPTURE(BM_EncodeLine, alternating, 2);

// One line's image bytes laid in: literal bytes of a busy page.
void BM_PlaceLine(benchmark::State& state) {
  NullWriter out;
  const Page page = one_bit_page(1000);
  std::vector<unsigned char> bytes(line_bytes);
  for (int i = 0; i < line_bytes; ++i) bytes[i] = static_cast<unsigned char>(i * 7);
  for (auto _ : state) {
    out.writer.start_page(page, out.sink, out.silent);
    benchmark::DoNotOptimize(out.writer.place_image(bytes.data(), line_bytes));
  }
  state.SetBytesProcessed(state.iterations() * line_bytes);
}
BENCHMARK(BM_PlaceLine);

// A block of lines of a photo-like page error-diffused, by each kernel: values
// that wander across the threshold.
void BM_DiffuseBlock(benchmark::State& state, DiffuseBlock diffuse) {
#if defined(__x86_64__)
  if ((diffuse == diffuse_avx2 && !platform::cpu_has_avx2()) ||
      (diffuse == diffuse_avx512 && !platform::cpu_has_avx512())) {
    state.SkipWithError("this processor lacks the kernel's instructions");
    return;
  }
#endif
  constexpr int stride = ErrorDiffusion::row_stride, margin = ErrorDiffusion::margin;
  constexpr int nrows = ErrorDiffusion::block_rows;
  std::vector<std::int32_t> rows(nrows * stride), error(stride, 0);
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<std::int32_t>(i * 7919 % 255001);
  static unsigned char lines[nrows][line_bytes];
  for (auto _ : state) {
    diffuse({rows.data() + margin, nrows, line_pixels, error.data() + margin, lines});
    benchmark::DoNotOptimize(lines[0][0]);
  }
  state.SetItemsProcessed(state.iterations() * nrows * line_pixels);
}
BENCHMARK_CAPTURE(BM_DiffuseBlock, portable, diffuse_portable);
#if defined(__x86_64__)
BENCHMARK_CAPTURE(BM_DiffuseBlock, avx2, diffuse_avx2);
BENCHMARK_CAPTURE(BM_DiffuseBlock, avx512, diffuse_avx512);
#endif

// A line of palette indexes made values for dithering, by each kernel.
void BM_IndexToValues(benchmark::State& state, IndexToValues kernel) {
#if defined(__x86_64__)
  if ((kernel == index_to_values_avx2 && !platform::cpu_has_avx2()) ||
      (kernel == index_to_values_avx512 && !platform::cpu_has_avx512()) ||
      (kernel == index_to_values_avx512_vbmi && !platform::cpu_has_avx512_vbmi())) {
    state.SkipWithError("this processor lacks the kernel's instructions");
    return;
  }
#endif
  std::vector<std::int32_t> table(256), values(line_pixels);
  std::vector<unsigned char> index(line_pixels);
  for (std::size_t i = 0; i < table.size(); ++i) table[i] = static_cast<std::int32_t>(i * 1000);
  for (std::size_t x = 0; x < index.size(); ++x) index[x] = static_cast<unsigned char>(x * 7919 >> 3);
  for (auto _ : state) {
    kernel(values.data(), index.data(), table.data(), line_pixels);
    benchmark::DoNotOptimize(values[0]);
  }
  state.SetItemsProcessed(state.iterations() * line_pixels);
}
BENCHMARK_CAPTURE(BM_IndexToValues, portable, index_to_values_portable);
#if defined(__x86_64__)
BENCHMARK_CAPTURE(BM_IndexToValues, avx2, index_to_values_avx2);
BENCHMARK_CAPTURE(BM_IndexToValues, avx512, index_to_values_avx512);
BENCHMARK_CAPTURE(BM_IndexToValues, avx512_vbmi, index_to_values_avx512_vbmi);
#endif

}  // namespace

BENCHMARK_MAIN();
