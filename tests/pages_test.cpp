// SPDX-License-Identifier: MIT
// What a page's header says about its pixels: the encoding (byte 2), the
// maker mark (byte 0), the width (x1, x2) against the line length, a fourth
// 8-bit plane as opacity, and a 1-bit palette that may not be trusted.
// Pages written by the real tools (tests/fixtures/pages/, made by
// make_page_fixtures.sh) are compared with the picture each tool was given,
// and hand-made pages at the edges of each rule with lines worked out by
// hand, all by the built program and over whole 2560-pixel lines, padding
// included.
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "convert/convert_page.h"
#include "gtest/gtest.h"
#include "input/header_reader.h"
#include "tests/harness.h"
#include "trn/trn_reader.h"

namespace {

// A TRN line as pixels, true for black.
using Row = std::vector<bool>;

// "B" for a black pixel, anything else for white, from pixel 0 on; the rest
// of the line is white.
Row row(const std::string& pixels) {
  Row r(line_pixels, false);
  for (std::size_t x = 0; x < pixels.size(); ++x) r[x] = pixels[x] == 'B';
  return r;
}

// Compares TRN bytes with the lines they should hold, pixel by pixel across
// all 2560 pixels of each line.
void expect_trn(const Bytes& data, const std::vector<Row>& want, const std::string& what) {
  const TrnImage trn = decode_trn(reinterpret_cast<const unsigned char*>(data.data()), data.size());
  ASSERT_EQ(trn.error, "") << what;
  ASSERT_EQ(trn.lines, want.size()) << what;
  for (std::size_t y = 0; y < trn.lines; ++y) {
    const unsigned char* got = trn.rows.data() + y * line_bytes;
    std::size_t wrong = 0, first = 0;
    for (std::size_t x = 0; x < line_pixels; ++x) {
      const bool black = (got[x / 8] >> (7 - x % 8)) & 1;
      if (black != want[y][x] && wrong++ == 0) first = x;
    }
    ASSERT_EQ(wrong, 0u) << what << " line " << y << ": " << wrong << " pixels wrong, the first at pixel " << first
                         << (want[y][first] ? ": white, should be black" : ": black, should be white");
  }
}

void expect_lines(const std::string& path, const std::vector<Row>& want) {
  ASSERT_TRUE(file_exists(path)) << path;
  expect_trn(read_file(path), want, path);
}

// ---------------------------------------------------------------- fixtures

// The lines a page of the picture NAME.expect.pbm converts to: its rows but
// the last (a page's last PCX line is never encoded), each white past the
// picture's width; `negative` turns the picture's own pixels over.
std::vector<Row> picture_lines(const std::string& path, bool negative) {
  const Bytes data = read_file(path);
  std::istringstream in(data);
  std::string magic;
  std::size_t width = 0, height = 0;
  in >> magic >> width >> height;
  in.get();
  EXPECT_EQ(magic, "P4") << path;
  const std::size_t start = static_cast<std::size_t>(in.tellg()), stride = (width + 7) / 8;
  EXPECT_EQ(data.size(), start + stride * height) << path;
  std::vector<Row> lines;
  for (std::size_t y = 0; y + 1 < height; ++y) {
    Row r(line_pixels, false);
    for (std::size_t x = 0; x < std::min<std::size_t>(width, line_pixels); ++x) {
      const auto byte = static_cast<unsigned char>(data[start + y * stride + x / 8]);
      r[x] = (((byte >> (7 - x % 8)) & 1) != 0) != negative;
    }
    lines.push_back(r);
  }
  return lines;
}

struct Fixture {
  const char* name;
  int pages;  // 0 for a PCX file, else the pages of NAME.dcx
  // Pages whose palette says the opposite of what they store, which no rule
  // can tell: they convert as negatives inside the picture (--invert turns
  // them over).
  std::set<int> negative = {};
};

void PrintTo(const Fixture& f, std::ostream* os) { *os << f.name; }

class ToolPage : public testing::TestWithParam<Fixture> {};

TEST_P(ToolPage, IsThePictureTheToolWasGiven) {
  const Fixture f = GetParam();
  const std::string stem = std::string(FIXTURES) + "/pages/" + f.name;
  TempDir t;
  const bool dcx = f.pages > 0;
  write_file(t / (dcx ? "pages.dcx" : "page.pcx"), read_file(stem + (dcx ? ".dcx" : ".pcx")));
  RunResult r = run_tarnconv_program({dcx ? "pages.dcx" : "page.pcx"}, t.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, banner);
  if (!dcx) {
    expect_lines(t / "PAGE.TRN", picture_lines(stem + ".expect.pbm", false));
    return;
  }
  for (int page = 1; page <= f.pages; ++page) {
    const std::string nn = std::string(page < 10 ? "0" : "") + std::to_string(page);
    SCOPED_TRACE("page " + nn);
    expect_lines(t / ("PAGES" + nn + ".TRN"),
                 picture_lines(stem + "-" + nn + ".expect.pbm", f.negative.count(page) != 0));
  }
}

// ImageMagick's -type bilevel DCX lists black first on its later 1-bit
// pages but stores black as a set bit: their count turns them over.
INSTANTIATE_TEST_SUITE_P(Fixtures, ToolPage,
                         testing::Values(Fixture{"gm_raw_1bit", 0}, Fixture{"gm_raw_8bit", 0},
                                         Fixture{"gm_raw_24bit", 0}, Fixture{"gm_raw", 2}, Fixture{"ppmtopcx_1bit", 0},
                                         Fixture{"ppmtopcx_2550", 0}, Fixture{"ppmtopcx_8bit", 0},
                                         Fixture{"ppmtopcx_24bit", 0}, Fixture{"gm_1bit", 0}, Fixture{"gm_8bit", 0},
                                         Fixture{"gm_24bit", 0}, Fixture{"pillow_1bit", 0}, Fixture{"pillow_8bit", 0},
                                         Fixture{"pillow_24bit", 0}, Fixture{"magick_alpha", 0}, Fixture{"efix_pbm", 0},
                                         Fixture{"efix_text", 0}, Fixture{"magick_1bit", 3},
                                         Fixture{"magick_bilevel", 3}, Fixture{"gm_white_first", 0},
                                         Fixture{"gm_white_first_mono", 0}),
                         [](const testing::TestParamInfo<Fixture>& info) { return std::string(info.param.name); });

// 1-bit pages of every darkness, by every writer (tests/fixtures/polarity/,
// made by make_polarity_fixtures.sh), each compared with the picture its
// writer was given. No header field tells which bit a writer stored as
// black, and the rule that decides by the page's own bits takes a page
// clearly mostly one colour as mostly paper: a page between a third and two
// thirds black is right where the palette says what the writer stored (not
// ImageMagick's 1-bit pages, which give the usual palette and store black
// as a set bit), and a page more than two thirds black converts as its
// negative, whoever wrote it (--invert turns it back).
struct DarkPage {
  std::string name;  // NAME.dcx or NAME.pcx
  int pages;         // 0 for a PCX file
  std::vector<std::string> pictures;  // of each page, pDD_a ...
  std::set<int> negative = {};        // pages that convert as negatives
};

void PrintTo(const DarkPage& d, std::ostream* os) { *os << d.name; }

std::vector<DarkPage> dark_pages() {
  std::vector<DarkPage> all;
  for (const std::string dd : {"01", "30", "48", "80", "100"}) {
    const bool between = dd == "48", mostly_black = dd == "80" || dd == "100";
    const std::vector<std::string> abc = {"p" + dd + "_a", "p" + dd + "_b", "p" + dd + "_c"}, a = {abc[0]};
    const std::set<int> none, one = {1}, all_three = {1, 2, 3};
    // ImageMagick: page 1 of 24 bits (always right), pages 2 and 3 of 1 bit
    // with the usual palette and black stored as a set bit.
    const std::set<int> magick_later = between || mostly_black ? std::set<int>{2, 3} : none;
    for (const char* kind : {"plain", "bilevel", "mono"}) {
      all.push_back({std::string("magick_").append(kind).append("_").append(dd), 3, abc, magick_later});
    }
    all.push_back({"magick_palette_" + dd, 0, a, between || mostly_black ? one : none});
    // White stored as a set bit: the usual palette, or zeros (Pillow).
    all.push_back({"gm_" + dd, 3, abc, mostly_black ? all_three : none});
    for (const std::string writer : {"gm_palette_", "netpbm_", "pillow_"}) {
      all.push_back({writer + dd, 0, a, mostly_black ? one : none});
    }
    // efix: zeros, black stored as a set bit; between the thirds zeros go
    // by the majority, which at 48 per cent is right.
    all.push_back({"efix_" + dd, 0, {"p" + dd + "_e"}, mostly_black ? one : none});
  }
  return all;
}

class DarkToolPage : public testing::TestWithParam<DarkPage> {};

TEST_P(DarkToolPage, IsThePictureOrAsTheRuleStates) {
  const DarkPage& d = GetParam();
  const std::string dir = std::string(FIXTURES) + "/polarity/";
  TempDir t;
  const bool dcx = d.pages > 0;
  write_file(t / (dcx ? "pages.dcx" : "page.pcx"), read_file(dir + d.name + (dcx ? ".dcx" : ".pcx")));
  RunResult r = run_tarnconv_program({dcx ? "pages.dcx" : "page.pcx"}, t.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, banner);
  for (int page = 1; page <= std::max(d.pages, 1); ++page) {
    const std::string nn = std::string(page < 10 ? "0" : "") + std::to_string(page);
    SCOPED_TRACE("page " + nn);
    expect_lines(t / (dcx ? "PAGES" + nn + ".TRN" : "PAGE.TRN"),
                 picture_lines(dir + d.pictures[static_cast<std::size_t>(page - 1)] + ".pbm",
                               d.negative.count(page) != 0));
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, DarkToolPage, testing::ValuesIn(dark_pages()),
                         [](const testing::TestParamInfo<DarkPage>& info) { return info.param.name; });

// -------------------------------------------------------- hand-made pages

using Colour = std::array<unsigned char, 3>;
constexpr Colour black{0, 0, 0}, white{255, 255, 255};
// Brightness 299 R + 587 G + 114 B of exactly 25500 and 25499.
constexpr Colour bright_25500{3, 39, 15}, bright_25499{9, 34, 25};

// 16 colours, the odd ones white and the even ones black: with it a 2-bit,
// 4-bit or planar index is black exactly when its lowest bit is 0.
std::vector<Colour> odd_white() {
  std::vector<Colour> p;
  for (int i = 0; i < 16; ++i) p.push_back(i % 2 ? white : black);
  return p;
}

// A PCX page: its header fields, and its scan lines as stored (each all
// planes' bytes). With encoding 0 the bytes are written as they are,
// otherwise run-length coded (a byte of 0xC0 or more as a run of one).
struct Pcx {
  unsigned char maker = 0x0A;
  unsigned char encoding = 1;
  unsigned char bits = 1, planes = 1;
  std::uint16_t x1 = 0, x2 = 15, y1 = 0, y2 = 2, bplin = 2;
  std::vector<Colour> palette = {black, white};
  std::vector<Bytes> lines = {};
  Bytes data_after = {};  // stored after the lines, as they are
};

Bytes file_of(const Pcx& p) {
  Bytes h(128, '\0');
  auto put16 = [&h](int at, std::uint16_t v) {
    h[at] = static_cast<char>(v & 0xFF);
    h[at + 1] = static_cast<char>(v >> 8);
  };
  h[0] = static_cast<char>(p.maker);
  h[1] = 5;
  h[2] = static_cast<char>(p.encoding);
  h[3] = static_cast<char>(p.bits);
  put16(4, p.x1);
  put16(6, p.y1);
  put16(8, p.x2);
  put16(10, p.y2);
  for (std::size_t i = 0; i < p.palette.size() && i < 16; ++i) {
    for (int c = 0; c < 3; ++c) h[16 + 3 * i + c] = static_cast<char>(p.palette[i][c]);
  }
  h[65] = static_cast<char>(p.planes);
  put16(66, p.bplin);
  Bytes data;
  for (const Bytes& line : p.lines) {
    for (char c : line) {
      if (p.encoding != 0 && static_cast<unsigned char>(c) >= 0xC0) data += '\xC1';
      data += c;
    }
  }
  return h + data + p.data_after;
}

Bytes bytes(std::initializer_list<int> values) {
  Bytes b;
  for (int v : values) b += static_cast<char>(v);
  return b;
}

Bytes repeat(const Bytes& b, int n) {
  Bytes out;
  for (int i = 0; i < n; ++i) out += b;
  return out;
}

struct PageCase {
  std::string name;
  Pcx page;
  std::vector<Row> lines;  // the TRN lines it converts to
  bool invert = false;     // converted with --invert
  std::string warnings = "";  // on standard error, after the banner
};

void PrintTo(const PageCase& c, std::ostream* os) { *os << c.name; }

// Byte 2 = 0: the lines' bytes as they are, bytes of 0xC0 and more
// included; as a control, the same page run-length coded (and with byte 2 =
// 2 and 255, which are run-length coded too).
std::vector<PageCase> encoding_cases() {
  std::vector<PageCase> cases;
  auto both = [&cases](const std::string& layout, Pcx page, std::vector<Row> lines) {
    for (unsigned char encoding : {0, 1}) {
      page.encoding = encoding;
      cases.push_back({"encoding_" + std::to_string(encoding) + "_" + layout, page, lines});
    }
  };
  const Bytes a = bytes({0xC3, 0x0F}), b = bytes({0xFF, 0xC1}), q = bytes({0xC3, 0x0F, 0xCC, 0x33}),
              r = bytes({0xFF, 0xC1, 0x00, 0xC0});
  // 1 bit: a set bit white.
  both("bilevel", Pcx{.lines = {a, b, a}}, {row("WWBBBBWWBBBBWWWW"), row("WWWWWWWWWWBBBBBW")});
  // Four planes: with odd_white only plane 0 decides.
  both("bit_planes",
       Pcx{.planes = 4,
           .palette = odd_white(),
           .lines = {a + repeat(bytes({0xC0, 0xFE}), 3), b + repeat(bytes({0xC5, 0xC0}), 3), a + a + a + a}},
       {row("WWBBBBWWBBBBWWWW"), row("WWWWWWWWWWBBBBBW")});
  // 2 bits: C3 0F CC 33 are the indices 3003 0033 3030 0303.
  both("packed_2", Pcx{.bits = 2, .bplin = 4, .palette = odd_white(), .lines = {q, r, q}},
       {row("WBBWBBWWWBWBBWBW"), row("WWWWWBBWBBBBWBBB")});
  // 4 bits: C3 0F CC 33 are C 3 0 F C C 3 3.
  both("packed_4", Pcx{.bits = 4, .x2 = 7, .bplin = 4, .palette = odd_white(), .lines = {q, r, q}},
       {row("BWBWBBWW"), row("WWBWBBBB")});
  // 8 bits without a 256-colour palette: grey levels.
  both("indexed", Pcx{.bits = 8, .x2 = 3, .bplin = 4, .lines = {q, r, q}}, {row("WBWB"), row("WWBW")});
  both("rgb", Pcx{.bits = 8, .planes = 3, .x2 = 3, .bplin = 4, .lines = {q + q + q, r + r + r, q + q + q}},
       {row("WBWB"), row("WWBW")});
  const Bytes opaque(4, '\xFF');
  both("rgba",
       Pcx{.bits = 8,
           .planes = 4,
           .x2 = 3,
           .bplin = 4,
           .lines = {q + q + q + opaque, r + r + r + opaque, q + q + q + opaque}},
       {row("WBWB"), row("WWBW")});
  for (unsigned char encoding : {2, 255}) {
    cases.push_back({"encoding_" + std::to_string(encoding) + "_bilevel",
                     Pcx{.encoding = encoding, .lines = {a, b, a}},
                     {row("WWBBBBWWBBBBWWWW"), row("WWWWWWWWWWBBBBBW")}});
  }
  return cases;
}

// The width w = x2 - x1 + 1 ends a line's picture when the line holds it
// with less than 16 bits to spare: 0 <= 8 bplin - b w < 16, b the bits of a
// pixel in one plane. Every stored bit here is 0 (black, but where a
// palette says otherwise). A 1-bit page of no set bit is white whatever
// its palette, so those are converted with --invert, which makes the
// page's own pixels black and leaves its padding white.
std::vector<PageCase> width_cases() {
  const std::string b16(16, 'B');
  auto zeros = [](std::size_t n) { return std::vector<Bytes>(3, Bytes(n, '\0')); };
  std::vector<PageCase> cases = {
      {"width_padding_0", Pcx{.lines = zeros(2)}, {row(b16), row(b16)}, true},
      {"width_padding_1", Pcx{.x2 = 14, .lines = zeros(2)}, {row("BBBBBBBBBBBBBBB"), row("BBBBBBBBBBBBBBB")}, true},
      {"width_padding_15", Pcx{.x2 = 0, .lines = zeros(2)}, {row("B"), row("B")}, true},
      {"width_padding_16", Pcx{.bplin = 4, .lines = zeros(4)}, {row(b16 + b16), row(b16 + b16)}, true},
      {"width_wider_than_the_line", Pcx{.x2 = 16, .lines = zeros(2)}, {row(b16), row(b16)}, true},
      // x2 < x1: no width, even where 16-bit wrapping would make one of 11.
      {"width_x2_below_x1", Pcx{.x1 = 65535, .x2 = 9, .lines = zeros(2)}, {row(b16), row(b16)}, true},
      {"width_x1_above_0", Pcx{.x1 = 5, .x2 = 14, .lines = zeros(2)}, {row("BBBBBBBBBB"), row("BBBBBBBBBB")}, true},
      {"width_bits_0_as_1", Pcx{.bits = 0, .x2 = 11, .lines = zeros(2)}, {row("BBBBBBBBBBBB"), row("BBBBBBBBBBBB")}, true},
      {"width_8bit_padding_8", Pcx{.bits = 8, .x2 = 2, .bplin = 4, .lines = zeros(4)}, {row("BBB"), row("BBB")}},
      {"width_8bit_padding_16", Pcx{.bits = 8, .x2 = 2, .bplin = 5, .lines = zeros(5)}, {row("BBBBB"), row("BBBBB")}},
      {"width_4bit", Pcx{.bits = 4, .x2 = 2, .palette = {}, .lines = zeros(2)}, {row("BBB"), row("BBB")}},
      {"width_2bit", Pcx{.bits = 2, .x2 = 4, .palette = {}, .lines = zeros(2)}, {row("BBBBB"), row("BBBBB")}},
      {"width_bit_planes",
       Pcx{.planes = 4, .x2 = 11, .palette = {}, .lines = zeros(8)},
       {row("BBBBBBBBBBBB"), row("BBBBBBBBBBBB")}},
      {"width_rgb", Pcx{.bits = 8, .planes = 3, .x2 = 2, .bplin = 4, .lines = zeros(12)}, {row("BBB"), row("BBB")}},
      {"width_rgba",
       Pcx{.bits = 8,
           .planes = 4,
           .x2 = 2,
           .bplin = 4,
           .lines = std::vector<Bytes>(3, Bytes(12, '\0') + Bytes(4, '\xFF'))},
       {row("BBB"), row("BBB")}},
      // White first, one set bit in 24 pixels: a set bit is black, and the
      // padding, set or not, is white.
      {"width_white_first_padding_white",
       Pcx{.x2 = 11,
           .palette = {white, black},
           .lines = {bytes({0x80, 0x0F}), bytes({0x00, 0x0F}), bytes({0xFF, 0xFF})}},
       {row("B"), row("")}},
  };
  // Past 2560 pixels the line is cut, width or not.
  Row all_black(line_pixels, true);
  cases.push_back(
      {"width_past_2560", Pcx{.x2 = 2569, .bplin = 322, .lines = zeros(322)}, {all_black, all_black}, true,
       "H.TRN: Warning: the page is 2570 pixels wide; pixels from 2560 on are dropped\n"});
  return cases;
}

// Over white paper a pixel is black when
// 299 R A + 587 G A + 114 B A + 1000 * 255 * (255 - A) < 128000 * 255.
std::vector<PageCase> opacity_cases() {
  struct Pixel {
    unsigned char r, g, b, a;
  };
  auto planes = [](const std::vector<Pixel>& pixels) {
    Bytes line;
    for (int plane = 0; plane < 4; ++plane) {
      for (const Pixel& p : pixels)
        line += static_cast<char>(plane == 0 ? p.r : plane == 1 ? p.g : plane == 2 ? p.b : p.a);
    }
    return line;
  };
  const std::vector<Pixel> edges = {
      {0, 0, 0, 0},          // transparent: white
      {0, 0, 0, 128},        // 255000 * 127 < 32640000: black
      {1, 1, 1, 128},        // 1000 * 128 + 255000 * 127 = 32513000: black
      {2, 2, 2, 128},        // 32641000: white
      {127, 127, 127, 255},  // black, as without opacity
      {128, 128, 128, 255},  // white
      {0, 0, 0, 255},        // black
      {255, 255, 255, 0},    // white
      {0, 0, 0, 127},        // 255000 * 128 = 32640000: white
      {255, 0, 0, 128},      // red, half: white
  };
  const std::vector<Pixel> clear(10, Pixel{0, 0, 0, 0});
  const std::vector<Pixel> opaque = {{127, 127, 127, 255}, {128, 128, 128, 255}, {0, 0, 0, 255}, {255, 0, 0, 255}};
  auto page = [&planes](const std::vector<Pixel>& first, const std::vector<Pixel>& second) {
    const auto n = static_cast<std::uint16_t>(first.size());
    return Pcx{.bits = 8,
               .planes = 4,
               .x2 = static_cast<std::uint16_t>(n - 1),
               .bplin = n,
               .lines = {planes(first), planes(second), planes(first)}};
  };
  return {
      {"opacity_0_128_255", page(edges, clear), {row("WBBWBWBWWW"), row("")}},
      {"opacity_0_everywhere", page(clear, clear), {row(""), row("")}},
      {"opacity_255_everywhere", page(opaque, opaque), {row("BWBB"), row("BWBB")}},
  };
}

// A 1-bit page of `nlines` encoded lines of `width` pixels (16 a line
// stored, the rest padding) whose first `set` pixels, line by line, are set;
// its padding bits and its last PCX line, never encoded, are all set and
// not counted. A set bit converts white when `set_white`, and --invert
// turns the page's own pixels over.
PageCase counted(const std::string& name, std::vector<Colour> palette, int set, bool set_white, int nlines = 3,
                 int width = 16, bool invert = false) {
  Pcx page{.x2 = static_cast<std::uint16_t>(width - 1), .y2 = static_cast<std::uint16_t>(nlines),
           .palette = std::move(palette)};
  std::vector<Row> lines;
  for (int y = 0; y < nlines; ++y) {
    unsigned bits = 0;
    std::string pixels;
    for (int x = 0; x < 16; ++x) {
      const bool on = x >= width || y * width + x < set;
      bits = bits << 1 | (on ? 1u : 0u);
      if (x < width) pixels += (on != set_white) != invert ? 'B' : 'W';
    }
    page.lines.push_back(bytes({static_cast<int>(bits >> 8), static_cast<int>(bits & 0xFF)}));
    lines.push_back(row(pixels));
  }
  page.lines.push_back(bytes({0xFF, 0xFF}));
  return {name, page, lines, invert};
}

// Of the n pixels a 1-bit page's lines take, s set: at 3s >= 2n a set bit
// is white, at 3s <= n black, whatever the palette (a page clearly mostly
// one colour is mostly paper). In between the palette decides: the usual
// one (entry 1 brighter by at least 25500) white, white first black, and
// entries alike by the majority. Each edge on each kind of palette, without
// and with padding (n = 48 and 32 of 16-pixel lines, 42 and 56 of 14-pixel
// lines) and turned over by --invert.
std::vector<PageCase> palette_cases() {
  struct Kind {
    const char* name;
    std::vector<Colour> palette;
    bool white_between_high;  // at 3s = 2n - 1
    bool white_between_low;   // at 3s = n + 1 (under half: alike entries black)
  };
  const std::vector<Kind> kinds = {
      {"usual", {black, white}, true, true},
      {"usual_25500", {black, bright_25500}, true, true},
      {"white_first", {white, black}, false, false},
      {"white_first_25500", {bright_25500, black}, false, false},
      {"zeros", {black, black}, true, false},
      {"alike_0_25499", {black, bright_25499}, true, false},
      {"alike_25499_0", {bright_25499, black}, true, false},
  };
  std::vector<PageCase> cases;
  for (const Kind& k : kinds) {
    for (int width : {16, 14}) {
      // n divisible by 3 for the thirds themselves, n = 2 (mod 3) beside them.
      const int lines_thirds = 3, lines_beside = width == 16 ? 2 : 4;
      const int n0 = lines_thirds * width, n2 = lines_beside * width;
      const std::string w = width == 16 ? "" : "_padded";
      for (bool invert : {false, true}) {
        const std::string inv = invert ? "_inverted" : "";
        auto add = [&](const std::string& edge, int set, bool white, int nlines) {
          const std::string name = std::string(k.name).append("_").append(edge).append(w).append(inv);
          cases.push_back(counted(name, k.palette, set, white, nlines, width, invert));
        };
        add("3s_eq_2n", 2 * n0 / 3, true, lines_thirds);
        add("3s_eq_2n_minus_1", (2 * n2 - 1) / 3, k.white_between_high, lines_beside);
        add("3s_eq_n_plus_1", (n2 + 1) / 3, k.white_between_low, lines_beside);
        add("3s_eq_n", n0 / 3, false, lines_thirds);
      }
    }
  }
  // Entries alike between the thirds: half or more set, white.
  for (int set : {23, 24, 25}) cases.push_back(counted("zeros_" + std::to_string(set) + "_of_48", {black, black}, set, set >= 24));
  const std::vector<Colour> white_first = {white, black};
  // Only the pixels the encoded lines take inside the width are counted:
  // 23 of 36 set inside a width of 12 (under two thirds, so a set bit is
  // black), with 12 set padding bits that would make it 35 of 48.
  {
    Pcx page{.x2 = 11,
             .y2 = 3,
             .palette = white_first,
             .lines = {bytes({0xFF, 0xFF}), bytes({0xFF, 0xCF}), bytes({0x80, 0x0F}), bytes({0xFF, 0xFF})}};
    cases.push_back({"count_not_padding", page, {row("BBBBBBBBBBBB"), row("BBBBBBBBBB"), row("B")}});
  }
  // 21 of 32 in two encoded lines (under two thirds); the unfinished third
  // line's 8 set bits would make it 29 of 40.
  {
    Pcx page{
        .y2 = 3, .palette = white_first, .lines = {bytes({0xFF, 0xFF}), bytes({0xF8, 0x00})}, .data_after = "\xC1\xFF"};
    cases.push_back({"count_not_unfinished_line", page, {row("BBBBBBBBBBBBBBBB"), row("BBBBB")}, false,
                     "H.TRN: Warning: the input ends after 2 of 3 lines\n"});
  }
  // 1706 of 2560 set inside 2560 (under two thirds); the 16 set pixels past
  // 2560 would make it 1722 of 2576.
  {
    Bytes line(322, '\0');
    for (int x = 0; x < 1706; ++x) line[x / 8] = static_cast<char>(line[x / 8] | (0x80 >> (x % 8)));
    line[320] = line[321] = '\xFF';
    Pcx page{.x2 = 2575, .y2 = 1, .bplin = 322, .palette = white_first, .lines = {line, line}};
    cases.push_back({"count_not_past_2560", page, {row(std::string(1706, 'B'))}, false,
                     "H.TRN: Warning: the page is 2576 pixels wide; pixels from 2560 on are dropped\n"});
  }
  // No pixels at all (bplin 0: every byte ends a line): white lines.
  cases.push_back({"count_no_pixels",
                   Pcx{.bplin = 0, .palette = white_first, .lines = {"\xFF", "\xFF", "\xFF"}},
                   {row(""), row("")}});
  return cases;
}

std::vector<PageCase> page_cases() {
  std::vector<PageCase> all;
  for (auto make : {encoding_cases, width_cases, opacity_cases, palette_cases}) {
    for (PageCase& c : make()) all.push_back(std::move(c));
  }
  return all;
}

class HandMadePage : public testing::TestWithParam<PageCase> {};

TEST_P(HandMadePage, ConvertsToItsLines) {
  const PageCase& c = GetParam();
  TempDir t;
  write_file(t / "h.pcx", file_of(c.page));
  RunResult r = run_tarnconv_program(c.invert ? std::vector<std::string>{"--invert", "h.pcx"}
                                              : std::vector<std::string>{"h.pcx"},
                                     t.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, banner + c.warnings);
  expect_lines(t / "H.TRN", c.lines);
  // Standard output, which cannot start over, is written once its bits are
  // counted: the same bytes.
  RunResult to_stdout = run_tarnconv_program(c.invert ? std::vector<std::string>{"--invert", "h.pcx", "-"}
                                                      : std::vector<std::string>{"h.pcx", "-"},
                                             t.path());
  ASSERT_EQ(to_stdout.status, 0) << to_stdout.err;
  EXPECT_TRUE(to_stdout.out == read_file(t / "H.TRN"));
}

INSTANTIATE_TEST_SUITE_P(Rules, HandMadePage, testing::ValuesIn(page_cases()),
                         [](const testing::TestParamInfo<PageCase>& info) { return info.param.name; });

// ------------------------------------------------------------ maker mark

// A header read that returns at least one byte is a PCX page only when its
// byte 0 is 0x0A. The file's own header: otherwise an invalid header. A DCX
// page's: otherwise a bad page, the pages before it kept. A read of no byte
// keeps the header before it and is not checked again.
struct MarkCase {
  std::string name;
  Bytes file;
  bool dcx;
  int status;
  std::string message;  // on standard error, after the banner
  std::vector<std::pair<std::string, std::vector<Row>>> made;
  std::vector<std::string> absent;
};

void PrintTo(const MarkCase& c, std::ostream* os) { *os << c.name; }

std::string hex2(int v) {
  const char* digits = "0123456789ABCDEF";
  return {digits[v >> 4], digits[v & 15]};
}

std::vector<MarkCase> mark_cases() {
  const Pcx first{.lines = {bytes({0xC3, 0x0F}), bytes({0xFF, 0xC1}), bytes({0x00, 0x00})}};
  const std::vector<Row> first_lines = {row("WWBBBBWWBBBBWWWW"), row("WWWWWWWWWWBBBBBW")};
  const std::string invalid = "'H.PCX': Invalid PCX/DCX header\n", bad = "'FAX.DCX': Bad PCX/DCX file\n";
  std::vector<MarkCase> cases = {
      {"maker_read_0", "", false, 0, "", {{"H.TRN", {}}}, {}},
      {"maker_0A_with_data", file_of(first), false, 0, "", {{"H.TRN", first_lines}}, {}},
      {"maker_89_with_data", file_of(Pcx{.maker = 0x89, .lines = first.lines}), false, 255, invalid, {}, {"H.TRN"}},
      // Page 2 at the end of the file: its read finds nothing and keeps
      // page 1's header, a page of no data.
      {"dcx_maker_read_0",
       make_dcx({file_of(first), ""}),
       true,
       0,
       "",
       {{"FAX01.TRN", first_lines}, {"FAX02.TRN", {}}},
       {}},
      {"dcx_maker_0A_with_data",
       make_dcx({file_of(first), file_of(first)}),
       true,
       0,
       "",
       {{"FAX01.TRN", first_lines}, {"FAX02.TRN", first_lines}},
       {}},
      {"dcx_maker_89_with_data",
       make_dcx({file_of(first), file_of(Pcx{.maker = 0x89, .lines = first.lines})}),
       true,
       255,
       bad,
       {{"FAX01.TRN", first_lines}},
       {"FAX02.TRN"}},
  };
  for (int maker : {0x0A, 0x00, 0x49, 0x89}) {
    for (std::size_t read : {1, 127, 128}) {
      const std::string what = hex2(maker) + "_read_" + std::to_string(read);
      const Bytes header = file_of(Pcx{.maker = static_cast<unsigned char>(maker)}).substr(0, read);
      const bool mark = maker == 0x0A;
      // A short read keeps the rest of the header before it: none here,
      // page 1's in the DCX. Either way a page of no data.
      // A header that holds y2 (2) and no data ends before its lines.
      const std::string ends = read > 10 ? " Warning: the input ends after 0 of 2 lines\n" : "";
      cases.push_back({"maker_" + what, header, false, mark ? 0 : 255, mark ? (ends.empty() ? "" : "H.TRN:" + ends) : invalid,
                       mark ? decltype(MarkCase::made){{"H.TRN", {}}} : decltype(MarkCase::made){},
                       mark ? std::vector<std::string>{} : std::vector<std::string>{"H.TRN"}});
      cases.push_back({"dcx_maker_" + what, make_dcx({file_of(first), header}), true, mark ? 0 : 255,
                       mark ? "FAX02.TRN: Warning: the input ends after 0 of 2 lines\n" : bad,
                       mark ? decltype(MarkCase::made){{"FAX01.TRN", first_lines}, {"FAX02.TRN", {}}}
                            : decltype(MarkCase::made){{"FAX01.TRN", first_lines}},
                       mark ? std::vector<std::string>{} : std::vector<std::string>{"FAX02.TRN"}});
    }
  }
  return cases;
}

class MakerMark : public testing::TestWithParam<MarkCase> {};

TEST_P(MakerMark, DecidesWhetherAHeaderIsAPage) {
  const MarkCase& c = GetParam();
  TempDir t;
  const std::string input = c.dcx ? "fax.dcx" : "h.pcx";
  write_file(t / input, c.file);
  RunResult r = run_tarnconv_program({input}, t.path());
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.err, banner + c.message);
  for (const auto& [name, lines] : c.made) {
    SCOPED_TRACE(name);
    expect_lines(t / name, lines);
  }
  for (const std::string& name : c.absent) EXPECT_FALSE(file_exists(t / name)) << name;
}

INSTANTIATE_TEST_SUITE_P(Rules, MakerMark, testing::ValuesIn(mark_cases()),
                         [](const testing::TestParamInfo<MarkCase>& info) { return info.param.name; });

// ---------------------------------------------------------------- --invert

// An inverted page: the page's own pixels turned over once it is black and
// white (its palette, its opacity and the count of its bits decided as
// without it); the padding and the pixels after the line's own stay white.
// Converted by convert_page, the page's setting made by hand as the driver
// makes it.
std::vector<PageCase> invert_cases() {
  const Bytes a = bytes({0xC3, 0x0F}), b = bytes({0xFF, 0xC1});
  const Bytes q = bytes({0xC3, 0x0F, 0xCC, 0x33}), r = bytes({0xFF, 0xC1, 0x00, 0xC0});
  Row all_white(line_pixels, false);
  return {
      {"invert_bilevel", Pcx{.lines = {a, b, a}}, {row("BBWWWWBBWWWWBBBB"), row("BBBBBBBBBBWWWWWB")}},
      // Pixels 12 to 15 are padding: white, set or not.
      {"invert_bilevel_padding", Pcx{.x2 = 11, .lines = {a, b, a}}, {row("BBWWWWBBWWWW"), row("BBBBBBBBBBWW")}},
      // White first, 1 set bit of 24: a set bit is black; turned over.
      {"invert_decided_by_bits",
       Pcx{.x2 = 11,
           .palette = {white, black},
           .lines = {bytes({0x80, 0x0F}), bytes({0x00, 0x0F}), bytes({0xFF, 0xFF})}},
       {row("WBBBBBBBBBBB"), row("BBBBBBBBBBBB")}},
      // 322 bytes of 0xFF (white): 2560 black pixels, cut there.
      {"invert_past_2560",
       Pcx{.x2 = 2575, .bplin = 322, .lines = std::vector<Bytes>(3, Bytes(322, '\xFF'))},
       {Row(line_pixels, true), Row(line_pixels, true)}},
      // bplin 0: no pixels of its own, white lines.
      {"invert_no_pixels", Pcx{.bplin = 0, .lines = {"\xFF", "\xFF", "\xFF"}}, {all_white, all_white}},
      {"invert_packed_4", Pcx{.bits = 4, .x2 = 7, .bplin = 4, .palette = odd_white(), .lines = {q, r, q}},
       {row("WBWBWWBB"), row("BBWBWWWW")}},
      // Three pixels of four: the fourth is padding.
      {"invert_rgb_padding", Pcx{.bits = 8, .planes = 3, .x2 = 2, .bplin = 4, .lines = {q + q + q, r + r + r, q + q + q}},
       {row("BWB"), row("BBW")}},
      {"invert_rgba",
       Pcx{.bits = 8,
           .planes = 4,
           .x2 = 3,
           .bplin = 4,
           .lines = {q + q + q + Bytes(4, '\xFF'), r + r + r + Bytes(4, '\0'), q + q + q}},
       {row("BWBW"), row("BBBB")}},
  };
}

class Silent final : public Progress {
 public:
  void show(const char*) override {}
};

class InvertedPage : public testing::TestWithParam<PageCase> {};

TEST_P(InvertedPage, TurnsItsOwnPixelsOver) {
  const PageCase& c = GetParam();
  const Bytes file = file_of(c.page);
  MemorySource source(reinterpret_cast<const unsigned char*>(file.data()), file.size());
  PcxHeaderReader headers(source);
  Page page;
  ASSERT_EQ(headers.probe_header(0, page), 0);
  page.invert = true;
  MemorySink sink;
  Silent progress;
  const PageResult result = convert_page(page, source, sink, progress);
  ASSERT_TRUE(result.whole());
  expect_trn(Bytes(sink.bytes.begin(), sink.bytes.end()), c.lines, c.name);
}

INSTANTIATE_TEST_SUITE_P(Rules, InvertedPage, testing::ValuesIn(invert_cases()),
                         [](const testing::TestParamInfo<PageCase>& info) { return info.param.name; });

}  // namespace
