// SPDX-License-Identifier: MIT
#include "page/layouts.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "page/bits.h"
#include "page/error_diffusion.h"
#include "trn/format.h"

namespace {

// Scan-line lengths: one plane's bytes, or every plane's one after the other.
std::uint32_t one_plane(const Page& page) { return page.bplin; }
std::uint32_t every_plane(const Page& page) { return std::uint32_t{page.nplanes} * page.bplin; }

// A plane's line holds bplin bytes of pixels of `bits` bits each (a 1-bit
// page may say 0).
std::uint32_t pixels_of_plane(const Page& page) {
  return 8u * page.bplin / std::max<std::uint32_t>(page.bits_per_pixel, 1);
}

// The 16 colours of the header palette.
void header_colours(const Page& page, Colours& colours) {
  for (int i = 0; i < 16; ++i) colours.black[i] = luminance(page.palette[i]) < black_below;
  for (int i = 0; i < 16; ++i) colours.value[i] = luminance(page.palette[i]);
}

// A tenth of the luminance scale: two 1-bit palette entries closer than this
// are alike.
constexpr int clearly_brighter = 25500;

// A 1-bit page's bytes go straight into the line, inverted when a set bit
// is white. Its palette is only a hint (see set_bit_white); the mask here
// is the palette's own guess, which the writer starts with.
void one_bit_colours(const Page& page, Colours& colours) {
  header_colours(page, colours);
  const int brighter_by = luminance(page.palette[1]) - luminance(page.palette[0]);
  colours.one_bit = brighter_by >= clearly_brighter    ? OneBitPalette::usual
                    : brighter_by <= -clearly_brighter ? OneBitPalette::white_first
                                                       : OneBitPalette::alike;
  colours.xor_mask = colours.one_bit == OneBitPalette::white_first ? 0 : ~std::uint64_t{0};
}

// An 8-bit index is into the 256-colour palette, or without one a grey level.
void indexed_colours(const Page& page, Colours& colours) {
  for (int i = 0; i < 256; ++i) {
    const auto grey = static_cast<std::uint8_t>(i);
    const Rgb colour = page.has_palette256 ? page.palette256[i] : Rgb{grey, grey, grey};
    colours.black[i] = luminance(colour) < black_below;
    colours.value[i] = luminance(colour);
    colours.black_bits[i / 8] |= static_cast<std::uint8_t>(colours.black[i] << (i % 8));
  }
  colours.by_nibbles = split_by_nibbles(colours.black, colours.nibbles);
}

// A pixel's index has one bit from each plane, plane p giving bit p.
unsigned plane_index(const unsigned char* s, std::uint32_t bplin, std::uint32_t nplanes, int x) {
  const std::uint32_t column = static_cast<std::uint32_t>(x) / 8;
  const int shift = 7 - x % 8;
  unsigned index = 0;
  for (std::uint32_t p = 0; p < nplanes; ++p) index |= ((s[p * bplin + column] >> shift) & 1u) << p;
  return index;
}

void bit_planes_to_bilevel(const unsigned char* s, const Page& page, const Colours& colours, int pixels,
                           unsigned char* line) {
  const std::uint32_t bplin = page.bplin;
  const std::uint32_t nplanes = page.nplanes;
  put_pixels(line, pixels, [&](int x) { return colours.black[plane_index(s, bplin, nplanes, x)]; });
}

void bit_planes_to_values(const unsigned char* s, const Page& page, const Colours& colours, int pixels,
                          std::int32_t* values) {
  for (int x = 0; x < pixels; ++x) values[x] = colours.value[plane_index(s, page.bplin, page.nplanes, x)];
}

// 4 or 2 indices a byte, the first in the high bits.
unsigned packed_index(const unsigned char* s, int bits, int x) {
  const int per_byte = 8 / bits;
  const int shift = 8 - bits * (x % per_byte + 1);
  return (s[x / per_byte] >> shift) & ((1u << bits) - 1);
}

void packed_to_bilevel(const unsigned char* s, const Page& page, const Colours& colours, int pixels,
                       unsigned char* line) {
  const int bits = page.bits_per_pixel;  // 2 or 4
  put_pixels(line, pixels, [&](int x) { return colours.black[packed_index(s, bits, x)]; });
}

void packed_to_values(const unsigned char* s, const Page& page, const Colours& colours, int pixels,
                      std::int32_t* values) {
  for (int x = 0; x < pixels; ++x) values[x] = colours.value[packed_index(s, page.bits_per_pixel, x)];
}

// The kernels (page/bilevel_kernels.h) take the pixels 32 at a time where
// the processor can.
void indexed_to_bilevel(const unsigned char* s, const Page&, const Colours& colours, int pixels,
                        unsigned char* line) {
  if (colours.by_nibbles) {
    bilevel_kernels().nibbles(line, s, colours.nibbles, pixels);
  } else {
    bilevel_kernels().indexed(line, s, colours.black_bits, pixels);
  }
}

void indexed_to_values(const unsigned char* s, const Page&, const Colours& colours, int pixels,
                       std::int32_t* values) {
  diffusion_kernels().index_values(values, s, colours.value, pixels);
}

// Red, green and blue planes.
void rgb_to_bilevel(const unsigned char* s, const Page& page, const Colours&, int pixels, unsigned char* line) {
  const std::uint32_t bplin = page.bplin;
  bilevel_kernels().rgb(line, s, s + bplin, s + 2 * bplin, pixels);
}

void rgb_to_values(const unsigned char* s, const Page& page, const Colours&, int pixels, std::int32_t* values) {
  const unsigned char* const green = s + page.bplin;
  diffusion_kernels().rgb_values(values, s, green, green + page.bplin, pixels);
}

// Red, green, blue and opacity planes, seen over white paper: a colour
// weighted by its opacity, white by the rest.
void rgba_to_bilevel(const unsigned char* s, const Page& page, const Colours&, int pixels, unsigned char* line) {
  const std::uint32_t bplin = page.bplin;
  bilevel_kernels().rgba(line, s, s + bplin, s + 2 * bplin, s + 3 * bplin, pixels);
}

// The weighted sum is at most 255000 * 255, and never negative: the
// division rounds down.
void rgba_to_values(const unsigned char* s, const Page& page, const Colours&, int pixels, std::int32_t* values) {
  const unsigned char* const green = s + page.bplin;
  const unsigned char* const blue = green + page.bplin;
  const unsigned char* const opacity = blue + page.bplin;
  for (int x = 0; x < pixels; ++x) {
    const int a = opacity[x];
    values[x] = (luminance(s[x], green[x], blue[x]) * a + white_value * (255 - a)) / 255;
  }
}

constexpr PageLayout layouts[] = {
    // 1 bit (or 0), 1 plane (or 0): 8 pixels a byte, the line as it is.
    {.name = "1 bit",
     .takes = [](int bits, int planes) { return bits <= 1 && planes <= 1; },
     .scanline_bytes = one_plane,
     .line_pixels = pixels_of_plane,
     .reads_palette256 = false,
     .colours = one_bit_colours,
     .to_bilevel = nullptr},
    {.name = "1 bit in 2 to 4 planes",
     .takes = [](int bits, int planes) { return bits == 1 && planes <= 4; },
     .scanline_bytes = every_plane,
     .line_pixels = pixels_of_plane,
     .reads_palette256 = false,
     .colours = header_colours,
     .to_bilevel = bit_planes_to_bilevel,
     .to_values = bit_planes_to_values},
    {.name = "2 or 4 bits packed",
     .takes = [](int bits, int planes) { return (bits == 2 || bits == 4) && planes == 1; },
     .scanline_bytes = one_plane,
     .line_pixels = pixels_of_plane,
     .reads_palette256 = false,
     .colours = header_colours,
     .to_bilevel = packed_to_bilevel,
     .to_values = packed_to_values},
    {.name = "8-bit index",
     .takes = [](int bits, int planes) { return bits == 8 && planes == 1; },
     .scanline_bytes = one_plane,
     .line_pixels = pixels_of_plane,
     .reads_palette256 = true,
     .colours = indexed_colours,
     .to_bilevel = indexed_to_bilevel,
     .to_values = indexed_to_values},
    {.name = "8 bits in 3 planes",
     .takes = [](int bits, int planes) { return bits == 8 && planes == 3; },
     .scanline_bytes = every_plane,
     .line_pixels = pixels_of_plane,
     .reads_palette256 = false,
     .colours = header_colours,
     .to_bilevel = rgb_to_bilevel,
     .to_values = rgb_to_values},
    {.name = "8 bits in 4 planes, the fourth opacity",
     .takes = [](int bits, int planes) { return bits == 8 && planes == 4; },
     .scanline_bytes = every_plane,
     .line_pixels = pixels_of_plane,
     .reads_palette256 = false,
     .colours = header_colours,
     .to_bilevel = rgba_to_bilevel,
     .to_values = rgba_to_values},
};

}  // namespace

bool set_bit_white(OneBitPalette palette, const BitCount& count) {
  if (3 * count.set >= 2 * count.pixels) return true;  // a page of no pixels too
  if (3 * count.set <= count.pixels) return false;
  switch (palette) {
    case OneBitPalette::usual:
      return true;
    case OneBitPalette::white_first:
      return false;
    case OneBitPalette::alike:
      break;
  }
  return 2 * count.set >= count.pixels;
}

// The decision grows whiter with more set bits and blacker with more pixels,
// and whiter still when both grow alike: the rest of the page unset is the
// blackest it can end, all of it set the whitest.
bool set_bit_settled(OneBitPalette palette, const BitCount& count, std::uint64_t most_pixels, bool& white) {
  if (set_bit_white(palette, {count.set, most_pixels})) {
    white = true;
    return true;
  }
  if (!set_bit_white(palette, {count.set + (most_pixels - count.pixels), most_pixels})) {
    white = false;
    return true;
  }
  return false;
}

// The width counts when the line holds it with less than 16 bits to spare.
std::uint32_t own_pixels(const Page& page, const PageLayout& layout) {
  const std::uint32_t pixels = layout.line_pixels(page);
  const std::int64_t spare = 8 * std::int64_t{page.bplin} -
                             std::int64_t{std::max<std::uint8_t>(page.bits_per_pixel, 1)} * page.width;
  return page.width >= 1 && spare >= 0 && spare < 16 ? std::min(pixels, page.width) : pixels;
}

const PageLayout* find_layout(int bits, int planes) {
  const auto found = std::find_if(std::begin(layouts), std::end(layouts),
                                  [&](const PageLayout& layout) { return layout.takes(bits, planes); });
  return found == std::end(layouts) ? nullptr : found;
}

bool bits_are_read(int bits) {
  for (int planes = 0; planes <= UINT8_MAX; ++planes) {
    if (find_layout(bits, planes) != nullptr) return true;
  }
  return false;
}

LayoutTable page_layouts() { return {std::begin(layouts), std::end(layouts)}; }
