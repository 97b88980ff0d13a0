// SPDX-License-Identifier: MIT
// The bilevel kernels, portable and AVX2, against a plain reference written
// here from the rule: random scan lines of every length from 0 to 2560 (so
// every tail of a group of 32 and of a byte), colours on both sides of the
// threshold in every lane, and opacities 0, 1, 254 and 255. Each scan line
// is a vector of exactly its length, so that a read past it shows under
// AddressSanitizer, and the line starts as garbage, so that a byte left
// unwritten shows.
#include <algorithm>
#include <array>
#include <random>
#include <vector>

#include "gtest/gtest.h"
#include "page/bilevel_kernels.h"
#include "platform/cpu.h"

namespace {

using ByteVector = std::vector<unsigned char>;
constexpr int line_pixels = 2560;
constexpr int line_bytes = line_pixels / 8;

struct Rgba {
  int r, g, b, a;
};

bool reference_black(const Rgba& c) {
  const long luminance = 299L * c.r + 587L * c.g + 114L * c.b;
  return luminance * c.a + 1000L * 255 * (255 - c.a) < 128000L * 255;
}

ByteVector reference_line(const std::vector<bool>& black) {
  ByteVector line(line_bytes, 0);
  for (std::size_t x = 0; x < black.size(); ++x) {
    if (black[x]) line[x / 8] |= static_cast<unsigned char>(0x80 >> (x % 8));
  }
  return line;
}

// Colours whose luminance is 127999 (the last dark one) or 128000 (the first
// light one), each with opacities 0, 1, 254 and 255; and, for opacities 128
// and 254, the colours whose value over white lies nearest below and at or
// above the threshold.
std::vector<Rgba> find_edge_colours() {
  std::vector<Rgba> found;
  for (const long luminance : {127999L, 128000L}) {
    int wanted = 3;
    for (int r = 0; r < 256 && wanted > 0; ++r) {
      for (int g = 0; g < 256 && wanted > 0; ++g) {
        const long rest = luminance - 299L * r - 587L * g;
        if (rest < 0 || rest % 114 != 0 || rest / 114 > 255) continue;
        for (const int a : {0, 1, 254, 255}) found.push_back({r, g, static_cast<int>(rest / 114), a});
        --wanted;
      }
    }
  }
  constexpr long threshold = 128000L * 255;
  for (const int a : {128, 254}) {
    Rgba below{}, above{};
    long below_value = -1, above_value = 1L << 40;
    for (int r = 0; r < 256; ++r) {
      for (int g = 0; g < 256; ++g) {
        for (int b = 0; b < 256; ++b) {
          const long value = (299L * r + 587L * g + 114L * b) * a + 255000L * (255 - a);
          if (value < threshold && value > below_value) below_value = value, below = {r, g, b, a};
          if (value >= threshold && value < above_value) above_value = value, above = {r, g, b, a};
        }
      }
    }
    found.push_back(below);
    found.push_back(above);
  }
  return found;
}

const std::vector<Rgba>& edge_colours() {
  static const std::vector<Rgba> found = find_edge_colours();
  return found;
}

struct Planes {
  ByteVector r, g, b, a;
  std::vector<bool> black, black_opaque;  // over white, and with the opacity ignored
};

// `pixels` pixels: edge colours at every place, shifted by `seed`, mixed
// with random ones.
Planes make_planes(int pixels, unsigned seed, const std::vector<Rgba>& edges) {
  std::mt19937 rng(seed);
  Planes p;
  for (int x = 0; x < pixels; ++x) {
    Rgba c = edges[(static_cast<unsigned>(x) + seed) % edges.size()];
    if (rng() % 2 == 0) c = {static_cast<int>(rng() % 256), static_cast<int>(rng() % 256),
                             static_cast<int>(rng() % 256), static_cast<int>(rng() % 256)};
    p.r.push_back(static_cast<unsigned char>(c.r));
    p.g.push_back(static_cast<unsigned char>(c.g));
    p.b.push_back(static_cast<unsigned char>(c.b));
    p.a.push_back(static_cast<unsigned char>(c.a));
    p.black.push_back(reference_black(c));
    p.black_opaque.push_back(reference_black({c.r, c.g, c.b, 255}));
  }
  return p;
}

struct KernelSet {
  const char* name;
  BilevelKernels kernels;
  bool needs_avx2;
  friend void PrintTo(const KernelSet& k, std::ostream* os) { *os << k.name; }
};

std::vector<KernelSet> kernel_sets() {
  std::vector<KernelSet> sets = {
      {"portable",
       {rgb_to_bits_portable, rgba_to_bits_portable, index_to_bits_portable, copy_masked_portable,
        nibbles_to_bits_portable},
       false}};
#if defined(__x86_64__)
  sets.push_back(
      {"avx2",
       {rgb_to_bits_avx2, rgba_to_bits_avx2, index_to_bits_avx2, copy_masked_avx2, nibbles_to_bits_avx2},
       true});
#endif
  return sets;
}

class BilevelKernelTest : public testing::TestWithParam<KernelSet> {
 protected:
  void SetUp() override {
    if (GetParam().needs_avx2 && !platform::cpu_has_avx2()) GTEST_SKIP() << "no AVX2 on this processor";
  }
  const BilevelKernels& kernels() const { return GetParam().kernels; }
};

ByteVector garbage_line() { return ByteVector(line_bytes, 0x5A); }

const unsigned char* data_or_null(const ByteVector& v) { return v.empty() ? nullptr : v.data(); }

TEST_P(BilevelKernelTest, ColourLinesOfEveryLengthMatchTheRule) {
  const std::vector<Rgba>& edges = edge_colours();
  ASSERT_EQ(edges.size(), 28u) << "threshold colours not found";
  for (int pixels = 0; pixels <= line_pixels; ++pixels) {
    const Planes p = make_planes(pixels, static_cast<unsigned>(pixels), edges);
    ByteVector line = garbage_line();
    kernels().rgb(line.data(), data_or_null(p.r), data_or_null(p.g), data_or_null(p.b), pixels);
    ASSERT_EQ(line, reference_line(p.black_opaque)) << "24-bit, " << pixels << " pixels";
    line = garbage_line();
    kernels().rgba(line.data(), data_or_null(p.r), data_or_null(p.g), data_or_null(p.b), data_or_null(p.a), pixels);
    ASSERT_EQ(line, reference_line(p.black)) << "with opacity, " << pixels << " pixels";
  }
}

// The 24-bit rule on every colour there is, 2560 of them a line.
TEST_P(BilevelKernelTest, EveryColourMatchesTheRule) {
  constexpr std::uint32_t colours = 1u << 24;
  ByteVector r(line_pixels), g(line_pixels), b(line_pixels);
  std::vector<bool> black(line_pixels);
  for (std::uint32_t first = 0; first < colours; first += line_pixels) {
    const int pixels = static_cast<int>(std::min<std::uint32_t>(line_pixels, colours - first));
    for (int x = 0; x < pixels; ++x) {
      const std::uint32_t c = first + static_cast<std::uint32_t>(x);
      r[x] = static_cast<unsigned char>(c >> 16);
      g[x] = static_cast<unsigned char>(c >> 8);
      b[x] = static_cast<unsigned char>(c);
      black[x] = reference_black({r[x], g[x], b[x], 255});
    }
    black.resize(static_cast<std::size_t>(pixels));
    ByteVector line = garbage_line();
    kernels().rgb(line.data(), r.data(), g.data(), b.data(), pixels);
    ASSERT_EQ(line, reference_line(black)) << "colours from " << first;
  }
}

// Lines whose groups of 32 are solid but for one pixel of opacity 254 at
// each place in turn, beside wholly solid ones: both rules in one line.
TEST_P(BilevelKernelTest, SolidAndNearlySolidGroupsWithOpacity) {
  const std::vector<Rgba>& edges = edge_colours();
  for (const int pixels : {31, 32, 33, 64, 65, 96, 1000, line_pixels}) {
    for (unsigned shift = 0; shift < 32; ++shift) {
      Planes p = make_planes(pixels, shift, edges);
      p.black.clear();
      for (int x = 0; x < pixels; ++x) {
        const auto at = static_cast<std::size_t>(x);
        const bool nearly = (x / 32) % 2 == 1 && static_cast<unsigned>(x % 32) == shift;
        p.a[at] = nearly ? 254 : 255;
        p.black.push_back(reference_black({p.r[at], p.g[at], p.b[at], p.a[at]}));
      }
      ByteVector line = garbage_line();
      kernels().rgba(line.data(), p.r.data(), p.g.data(), p.b.data(), p.a.data(), pixels);
      ASSERT_EQ(line, reference_line(p.black)) << pixels << " pixels, the nearly solid one at " << shift;
    }
  }
}

// Each edge colour in each of the 32 lanes of a group.
TEST_P(BilevelKernelTest, ThresholdColoursInEveryLane) {
  const std::vector<Rgba>& edges = edge_colours();
  for (unsigned shift = 0; shift < 32; ++shift) {
    Planes p;
    for (int x = 0; x < 64; ++x) {
      const Rgba c = edges[(static_cast<unsigned>(x) + shift) % edges.size()];
      for (auto [plane, v] : {std::pair{&p.r, c.r}, {&p.g, c.g}, {&p.b, c.b}, {&p.a, c.a}}) {
        plane->push_back(static_cast<unsigned char>(v));
      }
      p.black.push_back(reference_black(c));
      p.black_opaque.push_back(reference_black({c.r, c.g, c.b, 255}));
    }
    ByteVector line = garbage_line();
    kernels().rgb(line.data(), p.r.data(), p.g.data(), p.b.data(), 64);
    EXPECT_EQ(line, reference_line(p.black_opaque)) << "shift " << shift;
    kernels().rgba(line.data(), p.r.data(), p.g.data(), p.b.data(), p.a.data(), 64);
    EXPECT_EQ(line, reference_line(p.black)) << "shift " << shift;
  }
}

// Palettes: all black, all white, random, and single black entries at each
// end of the two halves that the table look-up splits.
TEST_P(BilevelKernelTest, IndexLinesOfEveryLengthMatchThePalette) {
  std::mt19937 rng(7);
  std::vector<std::array<bool, 256>> palettes(6);
  palettes[0].fill(true);
  palettes[1].fill(false);
  for (int i = 0; i < 256; ++i) palettes[2][static_cast<std::size_t>(i)] = rng() % 2 == 0;
  for (const int only : {0, 127, 128, 255}) palettes.back()[static_cast<std::size_t>(only)] = true;
  palettes[3][7] = palettes[4][8] = true;
  for (int pixels = 0; pixels <= line_pixels; ++pixels) {
    const auto& palette = palettes[static_cast<std::size_t>(pixels) % palettes.size()];
    BlackBitmap bitmap = {};
    for (int i = 0; i < 256; ++i) {
      if (palette[static_cast<std::size_t>(i)]) bitmap[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
    }
    ByteVector index;
    std::vector<bool> black;
    for (int x = 0; x < pixels; ++x) {
      const auto i = static_cast<unsigned char>(rng() % 4 == 0 ? (x * 37) % 256 : rng() % 256);
      index.push_back(i);
      black.push_back(palette[i]);
    }
    ByteVector line = garbage_line();
    kernels().indexed(line.data(), data_or_null(index), bitmap, pixels);
    ASSERT_EQ(line, reference_line(black)) << pixels << " pixels, palette " << pixels % palettes.size();
  }
}

using Palette = std::array<bool, 256>;

// Index i black when `black(i)`.
template <class Black>
Palette palette_of(Black black) {
  Palette p{};
  for (int i = 0; i < 256; ++i) p[static_cast<std::size_t>(i)] = black(i);
  return p;
}

struct PaletteCase {
  const char* name;
  Palette black;
  bool splits;
};

// The rows (indices of one high nibble) or the columns (of one low nibble)
// of at most 8 patterns split; neither does not.
std::vector<PaletteCase> palette_cases() {
  std::mt19937 rng(11);
  return {
      {"all white", palette_of([](int) { return false; }), true},
      {"all black", palette_of([](int) { return true; }), true},
      {"greys below 128", palette_of([](int i) { return i < 128; }), true},
      {"greys below 100", palette_of([](int i) { return i < 100; }), true},
      {"index 0 alone", palette_of([](int i) { return i == 0; }), true},
      {"index 127 alone", palette_of([](int i) { return i == 127; }), true},
      {"index 128 alone", palette_of([](int i) { return i == 128; }), true},
      {"index 255 alone", palette_of([](int i) { return i == 255; }), true},
      {"8 patterns of rows, every row black somewhere",
       palette_of([](int i) { return (i % 16) % 8 == (i / 16) % 8 || i % 16 == 15; }), true},
      {"9 patterns of rows in 4 columns: by columns",
       palette_of([](int i) { return i / 16 < 9 && i % 16 < 4 && ((i / 16 + 1) >> (i % 16) & 1) != 0; }), true},
      {"9 patterns of rows and of columns", palette_of([](int i) { return i / 16 < 9 && i % 16 == i / 16; }), false},
      {"random", palette_of([&](int) { return rng() % 2 == 0; }), false},
  };
}

TEST(SplitByNibbles, ClassesGiveEveryIndexItsColour) {
  for (const PaletteCase& c : palette_cases()) {
    bool black[256];
    std::copy(c.black.begin(), c.black.end(), std::begin(black));
    NibbleClasses classes = {};
    ASSERT_EQ(split_by_nibbles(black, classes), c.splits) << c.name;
    if (!c.splits) continue;
    for (int i = 0; i < 256; ++i) {
      EXPECT_EQ((classes.low[i % 16] & classes.high[i / 16]) != 0, black[i]) << c.name << ", index " << i;
    }
  }
}

// Every palette that splits, on lines of every length: indices at random,
// and each index of the square in turn.
TEST_P(BilevelKernelTest, IndexLinesByNibblesOfEveryLengthMatchThePalette) {
  std::vector<PaletteCase> palettes = palette_cases();
  std::erase_if(palettes, [](const PaletteCase& c) { return !c.splits; });
  std::vector<NibbleClasses> classes(palettes.size());
  for (std::size_t k = 0; k < palettes.size(); ++k) {
    bool black[256];
    std::copy(palettes[k].black.begin(), palettes[k].black.end(), std::begin(black));
    ASSERT_TRUE(split_by_nibbles(black, classes[k])) << palettes[k].name;
  }
  std::mt19937 rng(5);
  for (int pixels = 0; pixels <= line_pixels; ++pixels) {
    const std::size_t k = static_cast<std::size_t>(pixels) % palettes.size();
    ByteVector index;
    std::vector<bool> black;
    for (int x = 0; x < pixels; ++x) {
      const auto i = static_cast<unsigned char>(rng() % 2 == 0 ? x % 256 : rng() % 256);
      index.push_back(i);
      black.push_back(palettes[k].black[i]);
    }
    ByteVector line = garbage_line();
    kernels().nibbles(line.data(), data_or_null(index), classes[k], pixels);
    ASSERT_EQ(line, reference_line(black)) << pixels << " pixels, " << palettes[k].name;
  }
}

// Every length up to a 24-bit scan line of 2560 pixels and a few past it,
// from each place of a 64-byte group, kept or turned over: nothing is
// written before the destination or past its `n` bytes.
TEST_P(BilevelKernelTest, CopiesOfEveryLengthAndPlace) {
  std::mt19937 rng(3);
  ByteVector from(3 * line_pixels + 200);
  for (unsigned char& b : from) b = static_cast<unsigned char>(rng());
  for (const std::uint64_t mask : {std::uint64_t{0}, ~std::uint64_t{0}}) {
    for (std::uint32_t n = 0; n <= 3 * line_pixels + 70; n += n < 300 ? 1 : 61) {
      const std::uint32_t at = n % 64;
      ByteVector to(n + 128, 0x5A);
      kernels().copy(to.data() + 64, from.data() + at, n, mask);
      ByteVector expected(n + 128, 0x5A);
      for (std::uint32_t i = 0; i < n; ++i) expected[64 + i] = static_cast<unsigned char>(from[at + i] ^ mask);
      ASSERT_EQ(to, expected) << n << " bytes from " << at << ", mask " << (mask & 0xFF);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, BilevelKernelTest, testing::ValuesIn(kernel_sets()),
                         [](const testing::TestParamInfo<KernelSet>& info) { return info.param.name; });

}  // namespace
