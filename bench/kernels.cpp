// SPDX-License-Identifier: MIT
// Micro-benchmarks of the line encoders, the run decoders and the bilevel
// kernels, each kernel on the same data, with a table of portable against
// AVX2 at the end.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "input/run_decoder.h"
#include "page/bilevel_kernels.h"
#include "platform/cpu.h"
#include "trn/line_encoder.h"

namespace {

using ByteVector = std::vector<unsigned char>;

constexpr int line_bytes = 320;
constexpr std::size_t block_bytes = 16384;  // the input is read in blocks of this size

template <typename Kernel>
struct NamedKernel {
  const char* name;
  Kernel run;
};

std::vector<NamedKernel<LineEncoder>> encoders() {
  std::vector<NamedKernel<LineEncoder>> kernels{{"portable", encode_line_portable}};
#if defined(__x86_64__)
  if (platform::cpu_has_avx2()) kernels.push_back({"avx2", encode_line_avx2});
#endif
  return kernels;
}

std::vector<NamedKernel<RunDecoder>> decoders() {
  std::vector<NamedKernel<RunDecoder>> kernels{{"portable", decode_runs_portable}};
#if defined(__x86_64__)
  if (platform::cpu_has_avx2()) kernels.push_back({"avx2", decode_runs_avx2});
#endif
  return kernels;
}

std::vector<NamedKernel<BilevelKernels>> bilevel_sets() {
  std::vector<NamedKernel<BilevelKernels>> kernels{
      {"portable", {rgb_to_bits_portable, rgba_to_bits_portable, index_to_bits_portable, copy_masked_portable,
                    nibbles_to_bits_portable}}};
#if defined(__x86_64__)
  if (platform::cpu_has_avx2()) {
    kernels.push_back(
        {"avx2", {rgb_to_bits_avx2, rgba_to_bits_avx2, index_to_bits_avx2, copy_masked_avx2, nibbles_to_bits_avx2}});
  }
#endif
  return kernels;
}

// ---- Data ----

// The line kinds of micro_bench: blank; text, short strokes in 146 of the
// bytes, 293 runs; alternating pixels, the longest line (2561 runs). And
// halftone, whose PCX bytes are all literals.
ByteVector sample_line(const std::string& kind) {
  ByteVector line(line_bytes, 0);
  for (int i = 0; i < line_bytes; ++i) {
    if (kind == "text") line[i] = static_cast<unsigned char>((i * 37 % 11 < 5) ? (0x18 << (i % 3)) : 0);
    if (kind == "alternating") line[i] = 0xAA;
    if (kind == "halftone") line[i] = static_cast<unsigned char>(0x80 | (i * 73 + i / 7) % 128);
  }
  return line;
}

// A line of a page of dense text (1 = black): one line in three is blank,
// the others cross a line of text between margins of 20 bytes. There,
// words of a few glyphs take turns with spaces of a few blank bytes; a
// glyph is two or three bytes, each of them blank or inked with about a
// third of its pixels black.
ByteVector dense_text_line(std::mt19937& rng) {
  ByteVector line(line_bytes, 0);
  if (rng() % 3 == 0) return line;
  const int margin = 20;
  for (int at = margin; at < line_bytes - margin;) {
    const int glyphs = 1 + static_cast<int>(rng() % 6);
    for (int g = 0; g < glyphs; ++g) {
      for (int b = 2 + static_cast<int>(rng() % 2); b > 0 && at < line_bytes - margin; --b, ++at) {
        if (rng() % 3 != 0) line[at] = static_cast<unsigned char>(rng() & (rng() | rng()));
      }
    }
    at += 1 + static_cast<int>(rng() % 3);  // the space between words
  }
  return line;
}

// PCX image data: its bytes, and the tokens they hold.
struct PcxPage {
  ByteVector data;
  int lines = 0;
  long runs = 0;      // introducers and their bytes
  long literals = 0;  // bytes that stand for themselves
};

// Appends the PCX line for a line buffer: the bytes inverted (a set PCX
// bit is white) and packed as PCX writers do: a run of up to 63 equal
// bytes, or a single byte with both top bits set, as an introducer and the
// byte; any other byte as itself.
void append_pcx_line(PcxPage& page, const ByteVector& line) {
  for (std::size_t i = 0; i < line.size();) {
    const auto byte = static_cast<unsigned char>(~line[i]);
    std::size_t n = 1;
    while (n < 63 && i + n < line.size() && static_cast<unsigned char>(~line[i + n]) == byte) ++n;
    if (n > 1 || byte >= 0xC0) {
      page.data.push_back(static_cast<unsigned char>(0xC0 | n));
      ++page.runs;
    } else {
      ++page.literals;
    }
    page.data.push_back(byte);
    i += n;
  }
  ++page.lines;
}

// The 3300 lines of a page: dense text, or all lines of one sample kind.
std::vector<ByteVector> sample_page(const std::string& kind) {
  std::mt19937 rng(3300);
  std::vector<ByteVector> lines;
  for (int y = 0; y < 3300; ++y) lines.push_back(kind == "dense text" ? dense_text_line(rng) : sample_line(kind));
  return lines;
}

// The page as PCX image data; alternating pixels make runs of 63 bytes, as
// blank lines do, and halftone makes literals only.
PcxPage sample_pcx(const std::string& kind) {
  PcxPage page;
  for (const ByteVector& line : sample_page(kind)) append_pcx_line(page, line);
  return page;
}

// ---- Benchmarks ----

// Encodes each of the lines, the figure being for all of them.
void bench_encoder(benchmark::State& state, LineEncoder encode, const std::vector<ByteVector>& lines) {
  ByteVector out(encoded_line_room);
  for (auto _ : state) {
    for (const ByteVector& line : lines) {
      benchmark::DoNotOptimize(encode(line.data(), out.data()));
      benchmark::ClobberMemory();
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lines.size()));  // lines
}

// Decodes the page a block at a time, as the input is read; the figure is
// per input byte.
void bench_decoder(benchmark::State& state, RunDecoder decode, const PcxPage& page) {
  const ByteVector& pcx = page.data;
  ByteVector out(decoded_room(block_bytes));
  std::size_t decoded = 0;
  for (auto _ : state) {
    for (const unsigned char* p = pcx.data(); p < pcx.data() + pcx.size();) {
      const unsigned char* end = std::min(p + block_bytes, pcx.data() + pcx.size());
      const unsigned char* next = nullptr;
      decoded += static_cast<std::size_t>(decode(p, end, out.data(), &next) - out.data());
      benchmark::ClobberMemory();
      p = next == p ? end : next;  // an introducer at the very end is dropped
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * pcx.size()));
  state.counters["out/in"] = static_cast<double>(decoded) / static_cast<double>(state.iterations() * pcx.size());
  state.counters["tokens/line"] = static_cast<double>(page.runs + page.literals) / page.lines;
  state.counters["runs/line"] = static_cast<double>(page.runs) / page.lines;
}

// Four planes of a 2560-pixel scan line of random bytes (half the colours
// dark), made bilevel by one kernel of `kernels`; the figure is per line.
void bench_bilevel(benchmark::State& state, BilevelKernels kernels, const std::string& kind) {
  constexpr int pixels = 2560;
  std::mt19937 rng(1);
  ByteVector planes(4 * pixels);
  std::generate(planes.begin(), planes.end(), [&] { return static_cast<unsigned char>(rng()); });
  BlackBitmap black = {};
  std::generate(std::begin(black), std::end(black), [&] { return static_cast<std::uint8_t>(rng()); });
  // The classes of indices below 128 black, the threshold of a palette of
  // greys.
  bool dark[256] = {};
  std::fill(std::begin(dark), std::begin(dark) + 128, true);
  NibbleClasses classes = {};
  split_by_nibbles(dark, classes);
  const unsigned char* p = planes.data();
  ByteVector line(line_bytes);
  for (auto _ : state) {
    if (kind == "24-bit") kernels.rgb(line.data(), p, p + pixels, p + 2 * pixels, pixels);
    if (kind == "opacity") kernels.rgba(line.data(), p, p + pixels, p + 2 * pixels, p + 3 * pixels, pixels);
    if (kind == "8-bit") kernels.indexed(line.data(), p, black, pixels);
    if (kind == "8-bit, by nibbles") kernels.nibbles(line.data(), p, classes, pixels);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));  // lines
}

// The reports as usual, and the fastest time of each benchmark, kept for
// the table of kernels side by side.
class SideBySideReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      const std::string name = run.benchmark_name();
      const auto slash = name.rfind('/');
      Case& c = cases_[name.substr(0, slash)];
      auto [it, fresh] = c.times.try_emplace(name.substr(slash + 1), run.GetAdjustedRealTime());
      if (!fresh) it->second = std::min(it->second, run.GetAdjustedRealTime());
      c.unit = run.time_unit;
    }
  }

  void print_table() const {
    std::printf("\n%-30s %14s %14s %9s\n", "kernel, time per line or page", "portable", "avx2", "speed-up");
    for (const auto& [name, c] : cases_) {
      const auto portable = c.times.find("portable");
      const auto avx2 = c.times.find("avx2");
      if (portable == c.times.end()) continue;
      std::printf("%-30s %11.0f %-2s", name.c_str(), portable->second, benchmark::GetTimeUnitString(c.unit));
      if (avx2 != c.times.end()) {
        std::printf(" %11.0f %-2s %8.2fx", avx2->second, benchmark::GetTimeUnitString(c.unit),
                    portable->second / avx2->second);
      } else {
        std::printf(" %14s", "(no AVX2)");
      }
      std::printf("\n");
    }
  }

 private:
  struct Case {
    std::map<std::string, double> times;  // by kernel
    benchmark::TimeUnit unit = benchmark::kNanosecond;
  };
  std::map<std::string, Case> cases_;
};

void register_benchmarks() {
  for (const char* kind : {"blank", "text", "alternating"}) {
    for (const auto& kernel : encoders()) {
      benchmark::RegisterBenchmark((std::string("encode line/") + kind + "/" + kernel.name).c_str(), bench_encoder,
                                   kernel.run, std::vector<ByteVector>{sample_line(kind)});
    }
  }
  for (const auto& kernel : encoders()) {
    benchmark::RegisterBenchmark((std::string("encode page/dense text/") + kernel.name).c_str(), bench_encoder,
                                 kernel.run, sample_page("dense text"))
        ->Unit(benchmark::kMicrosecond);
  }
  for (const char* kind : {"24-bit", "opacity", "8-bit", "8-bit, by nibbles"}) {
    for (const auto& kernel : bilevel_sets()) {
      benchmark::RegisterBenchmark((std::string("bilevel line/") + kind + "/" + kernel.name).c_str(), bench_bilevel,
                                   kernel.run, std::string(kind));
    }
  }
  for (const char* kind : {"dense text", "alternating", "halftone"}) {
    for (const auto& kernel : decoders()) {
      benchmark::RegisterBenchmark((std::string("decode page/") + kind + "/" + kernel.name).c_str(), bench_decoder,
                                   kernel.run, sample_pcx(kind))
          ->Unit(benchmark::kMicrosecond);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  register_benchmarks();
  SideBySideReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_table();
  benchmark::Shutdown();
  return 0;
}
