// SPDX-License-Identifier: MIT
// The error diffusion kernels, portable, AVX2 and AVX-512, against a plain
// reference (tests/diffusion_reference.h), one pixel at a time over a
// whole page: random pages of widths about the edges of the kernels' steps (a
// 32-step word, the 14 and 30 steps the last line of eight and of sixteen
// lags, a byte) up to 2560, of line counts about the blocks of eight and
// sixteen, the kernels driven block after
// block as the writer drives them. Lines start as garbage, so that a byte
// left unwritten shows.
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "page/error_diffusion.h"
#include "platform/cpu.h"
#include "tests/diffusion_reference.h"

namespace {

using Values = std::vector<std::vector<int>>;  // [line][pixel]
using Lines = std::vector<std::vector<unsigned char>>;

Lines reference_page(const Values& values, int pixels) {
  PixelValues wide;
  for (const auto& line : values) wide.emplace_back(line.begin(), line.end());
  const BlackPixels black = reference_diffusion(wide, static_cast<std::size_t>(pixels));
  Lines lines(values.size(), std::vector<unsigned char>(line_bytes, 0));
  for (std::size_t y = 0; y < black.size(); ++y) {
    for (std::size_t x = 0; x < black[y].size(); ++x) {
      if (black[y][x]) lines[y][x / 8] |= static_cast<unsigned char>(0x80 >> (x % 8));
    }
  }
  return lines;
}

// The page's lines through `diffuse`, a block of the writer's at a time,
// with the error row carried from block to block.
Lines kernel_page(DiffuseBlock diffuse, const Values& values, int pixels) {
  constexpr int stride = ErrorDiffusion::row_stride, margin = ErrorDiffusion::margin;
  constexpr std::size_t block = ErrorDiffusion::block_rows;
  std::vector<std::int32_t> rows(block * stride, 12345), error(stride, 0);
  Lines lines;
  for (std::size_t first = 0; first < values.size(); first += block) {
    const int n = static_cast<int>(std::min(block, values.size() - first));
    for (int k = 0; k < n; ++k) {
      std::copy(values[first + k].begin(), values[first + k].end(), rows.begin() + k * stride + margin);
    }
    unsigned char block_lines[block][line_bytes];
    std::fill(&block_lines[0][0], &block_lines[0][0] + sizeof block_lines, 0xA5);
    diffuse({rows.data() + margin, n, pixels, error.data() + margin, block_lines});
    for (int k = 0; k < n; ++k) lines.emplace_back(block_lines[k], block_lines[k] + line_bytes);
  }
  return lines;
}

// Values at random, with stretches of black, white and the threshold's
// edges, where an error's rounding decides a pixel.
Values random_page(std::mt19937& random, int nlines, int pixels) {
  std::uniform_int_distribution<int> value(0, 255000), kind(0, 9);
  Values page(static_cast<std::size_t>(nlines), std::vector<int>(static_cast<std::size_t>(pixels)));
  for (auto& line : page) {
    const int k = kind(random);
    for (int& v : line) {
      const int any = value(random);
      v = k == 0 ? 0 : k == 1 ? 255000 : k == 2 ? 127999 + any % 3 : any;
    }
  }
  return page;
}

struct Kernel {
  const char* name;
  DiffuseBlock diffuse;
  bool runs;
};

std::vector<Kernel> kernels() {
  std::vector<Kernel> all = {{"portable", diffuse_portable, true}};
#if defined(__x86_64__)
  all.push_back({"avx2", diffuse_avx2, platform::cpu_has_avx2()});
  all.push_back({"avx512", diffuse_avx512, platform::cpu_has_avx512()});
#endif
  return all;
}

TEST(ErrorDiffusion, KernelsMatchTheReference) {
  std::mt19937 random(32);
  for (const int pixels :
       {1, 2, 7, 8, 9, 13, 14, 15, 16, 17, 29, 30, 31, 32, 33, 45, 46, 47, 61, 62, 63, 100, 1728, 2529, 2545, 2559, 2560}) {
    for (const int nlines : {1, 2, 7, 8, 9, 15, 16, 17, 23, 31, 32, 33, 40}) {
      const Values page = random_page(random, nlines, pixels);
      const Lines expected = reference_page(page, pixels);
      for (const Kernel& kernel : kernels()) {
        if (!kernel.runs) continue;
        SCOPED_TRACE(std::string(kernel.name) + ", " + std::to_string(pixels) + " pixels, " +
                     std::to_string(nlines) + " lines");
        const Lines got = kernel_page(kernel.diffuse, page, pixels);
        ASSERT_EQ(got.size(), expected.size());
        for (std::size_t y = 0; y < got.size(); ++y) ASSERT_EQ(got[y], expected[y]) << "line " << y;
      }
    }
  }
}

TEST(ErrorDiffusion, IndexKernelsLookTheValuesUp) {
  std::vector<std::int32_t> table(256);
  // Every byte of the values below 2^24 varied, as a kernel may look each up apart.
  for (int i = 0; i < 256; ++i) table[static_cast<std::size_t>(i)] = (i * 2654435 + 7) & 0xFFFFFF;
  std::vector<unsigned char> index(2560);
  for (std::size_t x = 0; x < index.size(); ++x) index[x] = static_cast<unsigned char>(x * 37 + x / 256);
  std::vector<IndexToValues> kernels = {index_to_values_portable};
#if defined(__x86_64__)
  if (platform::cpu_has_avx2()) kernels.push_back(index_to_values_avx2);
  if (platform::cpu_has_avx512()) kernels.push_back(index_to_values_avx512);
  if (platform::cpu_has_avx512_vbmi()) kernels.push_back(index_to_values_avx512_vbmi);
#endif
  for (const IndexToValues kernel : kernels) {
    for (const int pixels : {0, 1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 128, 129, 2559, 2560}) {
      std::vector<std::int32_t> values(static_cast<std::size_t>(pixels) + 1, -1);
      kernel(values.data(), index.data(), table.data(), pixels);
      for (int x = 0; x < pixels; ++x) ASSERT_EQ(values[static_cast<std::size_t>(x)], table[index[static_cast<std::size_t>(x)]]);
      EXPECT_EQ(values.back(), -1);
    }
  }
}

TEST(ErrorDiffusion, RgbKernelsWeighTheColours) {
  std::mt19937 random(7);
  std::vector<unsigned char> planes(3 * 2560);
  for (auto& byte : planes) byte = static_cast<unsigned char>(random());
  std::fill(planes.begin(), planes.begin() + 3, 255);  // the largest value
  const unsigned char *red = planes.data(), *green = red + 2560, *blue = green + 2560;
  std::vector<RgbToValues> kernels = {rgb_to_values_portable};
#if defined(__x86_64__)
  if (platform::cpu_has_avx2()) kernels.push_back(rgb_to_values_avx2);
  if (platform::cpu_has_avx512()) kernels.push_back(rgb_to_values_avx512);
#endif
  for (const RgbToValues kernel : kernels) {
    for (const int pixels : {0, 1, 7, 8, 9, 15, 16, 17, 2559, 2560}) {
      std::vector<std::int32_t> values(static_cast<std::size_t>(pixels) + 1, -1);
      kernel(values.data(), red, green, blue, pixels);
      for (std::size_t x = 0; x < static_cast<std::size_t>(pixels); ++x) {
        ASSERT_EQ(values[x], 299 * red[x] + 587 * green[x] + 114 * blue[x]) << pixels << " pixels, pixel " << x;
      }
      EXPECT_EQ(values.back(), -1);
    }
  }
}

}  // namespace
