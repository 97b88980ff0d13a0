// SPDX-License-Identifier: MIT
// The line encoders and the run decoders, each against a plain reference
// written here (and so against each other): edge cases, random lines and
// streams, and the committed fixtures. Each kernel reads an input of
// exactly its length and writes into the room it documents, followed by
// guard bytes; it may store nothing there, nor more than its documented
// overrun past the end it returns.
#include <algorithm>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "input/run_decoder.h"
#include "trn/line_encoder.h"
#include "platform/cpu.h"
#include "tests/harness.h"

namespace {

using ByteVector = std::vector<unsigned char>;

constexpr int line_pixels = 2560;
constexpr int line_bytes = line_pixels / 8;
constexpr std::size_t guard_bytes = 64;
constexpr unsigned char guard_value = 0xA5;

// A kernel's output buffer: its room and guard bytes after it, all set to
// guard_value.
ByteVector output_buffer(std::size_t room) { return ByteVector(room + guard_bytes, guard_value); }

// The bytes a kernel returned at the start of `buffer`, after checking that
// it stored nothing from `end + overrun` on and nothing past its room.
ByteVector output_of(const ByteVector& buffer, const unsigned char* end, std::size_t overrun, std::size_t room) {
  const auto length = static_cast<std::size_t>(end - buffer.data());
  EXPECT_LE(length, room);
  const std::size_t untouched = std::min(length + overrun, room);
  EXPECT_TRUE(std::all_of(buffer.begin() + static_cast<std::ptrdiff_t>(untouched), buffer.end(),
                          [](unsigned char b) { return b == guard_value; }))
      << "stored more than " << overrun << " bytes past the end, or past its room";
  return ByteVector(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(std::min(length, room)));
}

template <typename Kernel>
struct NamedKernel {
  const char* name;
  Kernel run;
  bool needs_avx2;
  friend void PrintTo(const NamedKernel& k, std::ostream* os) { *os << k.name; }
};

template <typename Kernel>
std::string kernel_name(const testing::TestParamInfo<NamedKernel<Kernel>>& info) {
  return info.param.name;
}

ByteVector fixture_file(const std::filesystem::path& path) {
  const Bytes data = read_file(path.string());
  return ByteVector(data.begin(), data.end());
}

// The committed fixtures whose names end in one of `extensions`, sorted.
std::vector<std::filesystem::path> fixtures(std::initializer_list<const char*> extensions) {
  std::vector<std::filesystem::path> found;
  for (const auto& entry : std::filesystem::directory_iterator(FIXTURES)) {
    for (const char* ext : extensions) {
      if (entry.path().extension() == ext) found.push_back(entry.path());
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

std::uint32_t random_below(std::mt19937& rng, std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); }

// ---- Line encoders ----

struct NamedLine {
  std::string name;
  ByteVector line;  // 320 bytes
};

int pixel(const ByteVector& line, int p) { return line[p / 8] >> (7 - p % 8) & 1; }

void append_run(ByteVector& out, int n) {
  if (n > 127) {
    out.push_back(static_cast<unsigned char>(0x80 | n >> 8));
    out.push_back(static_cast<unsigned char>(n & 0xFF));
  } else {
    out.push_back(static_cast<unsigned char>(n));
  }
}

// A pixel at a time: a run ends where the pixel value changes.
ByteVector reference_encode(const ByteVector& line) {
  ByteVector out;
  int value = 0;
  int run = 0;
  for (int p = 0; p < line_pixels; ++p) {
    if (pixel(line, p) != value) {
      append_run(out, run);
      value ^= 1;
      run = 0;
    }
    ++run;
  }
  append_run(out, run);
  return out;
}

// The line made of `runs` pixels, alternately 0 and 1 starting with 0; runs
// may be empty, and pixels past the last run are 0 (or 1 when `rest_set`).
ByteVector line_of_runs(const std::vector<int>& runs, bool rest_set = false) {
  ByteVector line(line_bytes, rest_set ? 0xFF : 0x00);
  int p = 0;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    for (int end = std::min(p + runs[i], line_pixels); p < end; ++p) {
      const auto bit = static_cast<unsigned char>(0x80 >> (p % 8));
      line[p / 8] = static_cast<unsigned char>(i % 2 ? line[p / 8] | bit : line[p / 8] & ~bit);
    }
  }
  return line;
}

ByteVector inverted(ByteVector line) {
  for (unsigned char& b : line) b = static_cast<unsigned char>(~b);
  return line;
}

TEST(ReferenceEncoder, KnownLines) {
  const struct {
    const char* name;
    ByteVector line, expected;
  } cases[] = {
      {"all 0", ByteVector(line_bytes, 0x00), {0x8A, 0x00}},
      {"all 1: an empty first run", ByteVector(line_bytes, 0xFF), {0x00, 0x8A, 0x00}},
      {"only pixel 0", line_of_runs({0, 1}), {0x00, 0x01, 0x89, 0xFF}},
      {"a run of 128 1s at pixel 127", line_of_runs({127, 128}), {0x7F, 0x80, 0x80, 0x89, 0x01}},
  };
  for (const auto& c : cases) EXPECT_EQ(reference_encode(c.line), c.expected) << c.name;
}

// Lines whose runs sit on the edges of the format and of the kernels: the
// longest lines, runs at the line's ends, runs on either side of the one-
// and two-byte forms and across the 8-, 16-, 32- and 64-pixel groups.
std::vector<NamedLine> edge_lines() {
  std::vector<NamedLine> lines = {
      {"all 0", ByteVector(line_bytes, 0x00)},
      {"all 1", ByteVector(line_bytes, 0xFF)},
      {"all 0xAA", ByteVector(line_bytes, 0xAA)},
      {"all 0x55", ByteVector(line_bytes, 0x55)},
      {"all 0x0F", ByteVector(line_bytes, 0x0F)},
      {"all 0x81", ByteVector(line_bytes, 0x81)},
      {"only pixel 0", line_of_runs({0, 1})},
      {"only pixel 2559", line_of_runs({2559, 1})},
      {"all but pixel 0", line_of_runs({1}, true)},
      {"all but pixel 2559", line_of_runs({0, 2559})},
  };
  for (int length : {1, 2, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 128, 129, 255, 256, 257, 2559}) {
    for (int start : {0, 1, 7, 8, 9, 15, 16, 31, 32, 63, 64, 65, 127, 128, 2559 - length, 2560 - length}) {
      if (start < 0 || start + length > line_pixels) continue;
      const std::string name = "a run of " + std::to_string(length) + " at pixel " + std::to_string(start);
      const ByteVector line = line_of_runs({start, length});
      lines.push_back({name + " in 0s", line});
      lines.push_back({name + " in 1s", inverted(line)});
    }
  }
  // The AVX2 encoder takes runs 32 at a time and a group with a run too long
  // for a byte one at a time: such a run placed about a group's ends, and
  // lines whose run count falls about a multiple of 32.
  for (int at : {0, 1, 30, 31, 32, 33, 63, 64, 65, 95, 96}) {
    for (int length : {127, 128}) {
      std::vector<int> runs(static_cast<std::size_t>(at), 1);
      runs.push_back(length);
      lines.push_back({"run " + std::to_string(at) + " of " + std::to_string(length) + " after runs of 1",
                       line_of_runs(runs)});
    }
  }
  for (int count : {30, 31, 32, 33, 63, 64, 65}) {
    // count - 1 runs of 3, the last one holding the rest of the line.
    const std::vector<int> runs(static_cast<std::size_t>(count - 1), 3);
    const ByteVector line = line_of_runs(runs);
    lines.push_back({std::to_string(count) + " runs, the last long", line});
    lines.push_back({std::to_string(count) + " runs, the last long, inverted", inverted(line)});
  }
  return lines;
}

// Lines of random runs, 1 to 2 * mean pixels long, for means from nearly
// alternating to nearly blank, some starting with a 1 pixel; lines of
// random bytes; and lines with a random 1 pixel in about 64.
std::vector<NamedLine> random_lines() {
  std::mt19937 rng(2560);
  std::vector<NamedLine> lines;
  for (int mean : {1, 2, 3, 4, 6, 10, 30, 100, 300, 1000}) {
    for (int i = 0; i < 100; ++i) {
      std::vector<int> runs{static_cast<int>(random_below(rng, 2))};
      for (int sum = runs[0]; sum < line_pixels; sum += runs.back()) {
        runs.push_back(1 + static_cast<int>(random_below(rng, 2 * mean)));
      }
      lines.push_back({"runs of mean " + std::to_string(mean) + ", line " + std::to_string(i), line_of_runs(runs)});
    }
  }
  for (int i = 0; i < 100; ++i) {
    ByteVector bytes(line_bytes), sparse(line_bytes, 0);
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(rng());
    for (int p = 0; p < line_pixels; ++p) {
      if (random_below(rng, 64) == 0) sparse[p / 8] = static_cast<unsigned char>(sparse[p / 8] | 0x80 >> (p % 8));
    }
    lines.push_back({"random bytes, line " + std::to_string(i), bytes});
    lines.push_back({"sparse pixels, line " + std::to_string(i), sparse});
  }
  return lines;
}

// P4 rows (1 = black) of the committed PBM decodes, each cut or padded
// with 0s to 320 bytes, and the same rows inverted.
std::vector<NamedLine> fixture_lines() {
  std::vector<NamedLine> lines;
  for (const auto& path : fixtures({".pbm"})) {
    const ByteVector data = fixture_file(path);
    std::istringstream header(std::string(data.begin(), data.end()));
    std::string magic;
    std::size_t width = 0, height = 0;
    header >> magic >> width >> height;
    EXPECT_EQ(magic, "P4") << path;
    const auto start = static_cast<std::size_t>(header.tellg()) + 1;
    const std::size_t row_bytes = (width + 7) / 8;
    for (std::size_t y = 0; y < height && start + (y + 1) * row_bytes <= data.size(); ++y) {
      ByteVector line(line_bytes, 0);
      const auto row = data.begin() + static_cast<std::ptrdiff_t>(start + y * row_bytes);
      std::copy_n(row, std::min<std::size_t>(row_bytes, line_bytes), line.begin());
      const std::string name = path.filename().string() + " row " + std::to_string(y);
      lines.push_back({name, line});
      lines.push_back({name + " inverted", inverted(line)});
    }
  }
  return lines;
}

using EncoderKernel = NamedKernel<LineEncoder>;

// The kernel's bytes for `line`, read from an input of exactly 320 bytes.
ByteVector encode_with(LineEncoder encode, const ByteVector& line) {
  const ByteVector input(line);
  ByteVector out = output_buffer(encoded_line_room);
  const unsigned char* end = encode(input.data(), out.data());
  return output_of(out, end, encoder_overrun, encoded_line_room);
}

class LineEncoderTest : public testing::TestWithParam<EncoderKernel> {
 protected:
  void SetUp() override {
    if (GetParam().needs_avx2 && !platform::cpu_has_avx2()) GTEST_SKIP() << "this processor has no AVX2";
  }

  // Reports the first few lines that differ from the reference.
  void expect_reference_bytes(const std::vector<NamedLine>& lines) {
    ASSERT_FALSE(lines.empty());
    int failures = 0;
    for (const NamedLine& l : lines) {
      if (encode_with(GetParam().run, l.line) == reference_encode(l.line)) continue;
      ADD_FAILURE() << l.name << ": not the reference's bytes";
      if (++failures == 5) return;
    }
  }
};

TEST_P(LineEncoderTest, EdgeLines) { expect_reference_bytes(edge_lines()); }
TEST_P(LineEncoderTest, RandomLines) { expect_reference_bytes(random_lines()); }
TEST_P(LineEncoderTest, FixtureRows) { expect_reference_bytes(fixture_lines()); }

const EncoderKernel encoder_kernels[] = {
    {"portable", encode_line_portable, false},
#if defined(__x86_64__)
    {"avx2", encode_line_avx2, true},
#endif
    {"chosen", line_encoder(), false},
};
INSTANTIATE_TEST_SUITE_P(Kernels, LineEncoderTest, testing::ValuesIn(encoder_kernels), kernel_name<LineEncoder>);

// ---- Run decoders ----

struct Decoded {
  ByteVector bytes;
  std::size_t consumed = 0;  // bytes of input decoded
  bool operator==(const Decoded&) const = default;
};

// A byte at a time; a run whose byte lies past the end is left undecoded.
Decoded reference_decode(const ByteVector& in) {
  Decoded d;
  std::size_t& i = d.consumed;
  while (i < in.size()) {
    if (in[i] < 0xC0) {
      d.bytes.push_back(in[i]);
      i += 1;
    } else if (i + 1 < in.size()) {
      d.bytes.insert(d.bytes.end(), in[i] & 0x3F, in[i + 1]);
      i += 2;
    } else {
      break;
    }
  }
  return d;
}

// A stream of `n` random bytes, about `introducers` per cent of them with
// both top bits set.
ByteVector random_stream(std::mt19937& rng, std::size_t n, std::uint32_t introducers) {
  ByteVector s(n);
  for (unsigned char& b : s) {
    b = static_cast<unsigned char>(random_below(rng, 100) < introducers ? 0xC0 + random_below(rng, 64)
                                                                        : random_below(rng, 0xC0));
  }
  return s;
}

ByteVector joined(ByteVector a, const ByteVector& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct NamedStream {
  std::string name;
  ByteVector bytes;
};

// A run of each count from 0 to 63, each of a byte of its own: 128 bytes
// of runs alone, whatever the block they start in.
ByteVector runs_of_every_count() {
  ByteVector s;
  for (int count = 0; count < 64; ++count) {
    s.push_back(static_cast<unsigned char>(0xC0 + count));
    s.push_back(static_cast<unsigned char>(0xC0 + 3 * count));
  }
  return s;
}

// Runs of 1 to 63 copies, before each a stretch of literals of every length
// from 0 to 40: stretches that end inside a block and after it.
ByteVector runs_between_stretches() {
  ByteVector s;
  for (int stretch = 0; stretch <= 40; ++stretch) {
    for (int i = 0; i < stretch; ++i) s.push_back(static_cast<unsigned char>((stretch * 7 + i) % 0xC0));
    s.push_back(static_cast<unsigned char>(0xC1 + stretch % 63));
    s.push_back(static_cast<unsigned char>(stretch * 5));
  }
  return s;
}

// Patterns that matter to finding introducers, each placed after 0 to 130
// literal bytes (so at every place of a 64-byte block and in the bytes left
// over after the blocks), at the end of the stream and before more runs.
std::vector<NamedStream> placed_patterns() {
  const struct {
    const char* name;
    ByteVector bytes;
  } patterns[] = {
      {"an introducer", {0xC5}},
      {"a run byte that looks like an introducer", {0xC5, 0xC3}},
      {"zero copies", {0xC0, 0x12}},
      {"zero copies of 0xC0", {0xC0, 0xC0}},
      {"63 copies of 0xFF", {0xFF, 0xFF}},
      {"32 copies, the most one store holds", {0xE0, 0x33}},
      {"33 copies", {0xE1, 0x33}},
      {"3 bytes 0xC1", ByteVector(3, 0xC1)},
      {"63 bytes 0xC1", ByteVector(63, 0xC1)},
      {"64 bytes 0xC1", ByteVector(64, 0xC1)},
      {"129 bytes 0xFF", ByteVector(129, 0xFF)},
      {"100 literals", ByteVector(100, 0x41)},
      {"a run, then 130 literals", joined({0xC3, 0x00}, ByteVector(130, 0x41))},
      {"runs of every count, nothing else", runs_of_every_count()},
      {"runs between stretches of 0 to 40 literals", runs_between_stretches()},
  };
  std::mt19937 rng(64);
  std::vector<NamedStream> streams;
  for (const auto& pattern : patterns) {
    for (std::size_t before = 0; before <= 130; ++before) {
      const ByteVector head = joined(random_stream(rng, before, 0), pattern.bytes);
      const std::string name = std::string(pattern.name) + " after " + std::to_string(before) + " literals";
      streams.push_back({name + ", at the end", head});
      streams.push_back({name + ", then runs", joined(head, random_stream(rng, 100, 50))});
    }
  }
  return streams;
}

// Streams of every length from 0 to 200, at several densities of
// introducers; and longer ones, up to a whole 16384-byte block.
std::vector<NamedStream> random_streams() {
  std::mt19937 rng(16384);
  std::vector<NamedStream> streams;
  for (std::uint32_t introducers : {0u, 10u, 25u, 40u, 60u, 90u, 100u}) {
    const std::string density = std::to_string(introducers) + "% introducers";
    for (std::size_t n = 0; n <= 200; ++n) {
      streams.push_back({std::to_string(n) + " bytes, " + density, random_stream(rng, n, introducers)});
    }
    for (std::size_t n : {1000u, 4099u, 16384u}) {
      for (int i = 0; i < 4; ++i) {
        streams.push_back({std::to_string(n) + " bytes, " + density, random_stream(rng, n, introducers)});
      }
    }
  }
  return streams;
}

// The committed PCX and DCX files, read from each of their first 64 bytes.
std::vector<NamedStream> fixture_streams() {
  std::vector<NamedStream> streams;
  for (const auto& path : fixtures({".pcx", ".dcx"})) {
    const ByteVector data = fixture_file(path);
    for (std::ptrdiff_t from = 0; from < 64; ++from) {
      streams.push_back({path.filename().string() + " from byte " + std::to_string(from),
                         ByteVector(data.begin() + from, data.end())});
    }
  }
  return streams;
}

using DecoderKernel = NamedKernel<RunDecoder>;

// The kernel's decode of `in`, held in a buffer of exactly its length.
Decoded decode_with(RunDecoder decode, const ByteVector& in) {
  const ByteVector input(in);
  const std::size_t room = decoded_room(input.size());
  ByteVector out = output_buffer(room);
  const unsigned char* next = nullptr;
  const unsigned char* end = decode(input.data(), input.data() + input.size(), out.data(), &next);
  return {output_of(out, end, decoder_overrun, room), static_cast<std::size_t>(next - input.data())};
}

class RunDecoderTest : public testing::TestWithParam<DecoderKernel> {
 protected:
  void SetUp() override {
    if (GetParam().needs_avx2 && !platform::cpu_has_avx2()) GTEST_SKIP() << "this processor has no AVX2";
  }

  // Reports the first few streams decoded unlike the reference.
  void expect_reference_decode(const std::vector<NamedStream>& streams) {
    ASSERT_FALSE(streams.empty());
    int failures = 0;
    for (const NamedStream& s : streams) {
      const Decoded expected = reference_decode(s.bytes);
      const Decoded got = decode_with(GetParam().run, s.bytes);
      if (got == expected) continue;
      ADD_FAILURE() << s.name << ": decoded " << got.consumed << " bytes into " << got.bytes.size()
                    << ", the reference " << expected.consumed << " into " << expected.bytes.size();
      if (++failures == 5) return;
    }
  }
};

TEST_P(RunDecoderTest, PlacedPatterns) { expect_reference_decode(placed_patterns()); }
TEST_P(RunDecoderTest, RandomStreams) { expect_reference_decode(random_streams()); }
TEST_P(RunDecoderTest, FixtureFiles) { expect_reference_decode(fixture_streams()); }

const DecoderKernel decoder_kernels[] = {
    {"portable", decode_runs_portable, false},
#if defined(__x86_64__)
    {"avx2", decode_runs_avx2, true},
#endif
    {"chosen", run_decoder(), false},
};
INSTANTIATE_TEST_SUITE_P(Kernels, RunDecoderTest, testing::ValuesIn(decoder_kernels), kernel_name<RunDecoder>);

}  // namespace
