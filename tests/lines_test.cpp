// SPDX-License-Identifier: MIT
// PCX runs to TRN lines, in-process: run decoding, line assembly, the line
// encoder, the output buffer and the progress count.
#include <algorithm>
#include <numeric>

#include "gtest/gtest.h"
#include "output/trn_writer.h"
#include "page/layouts.h"
#include "page/page.h"
#include "tests/harness.h"
#include "trn/trn_reader.h"

namespace {

constexpr int inbuf_bytes = 16384;

Bytes bytes(std::initializer_list<int> values) {
  Bytes b;
  for (int v : values) b += static_cast<char>(v);
  return b;
}

// PCX data that stands for `data` byte by byte: a byte that looks like a run
// introducer goes as a run of one.
Bytes pcx_literal(const Bytes& data) {
  Bytes out;
  for (char c : data) {
    if (static_cast<unsigned char>(c) >= 0xC0) out += '\xC1';
    out += c;
  }
  return out;
}

struct Converted {
  RunResult run;
  Bytes lines;  // the TRN file after its signature
};

Converted convert(const Bytes& pcx) {
  TempDir t;
  write_file(t / "IN.PCX", pcx);
  Converted c{run_in_process({"IN.PCX"}, t.path()), read_file(t / "IN.TRN")};
  EXPECT_EQ(c.lines.substr(0, 18), trn_sig);
  c.lines.erase(0, 18);
  return c;
}

Bytes inverted(const Bytes& b) {
  Bytes out;
  for (char c : b) out += static_cast<char>(~c);
  return out;
}

// A writer of its own, with no input behind it: lays `image` into lines of
// `page`, a 1-bit page whose palette of zeros makes a set bit white, and
// returns what it wrote after the signature.
Bytes write_page(const Page& page, const Bytes& image) {
  Page one_bit = page;
  one_bit.layout = find_layout(1, 1);
  MemorySink sink;
  NoProgress silent;
  auto writer = std::make_unique<TrnWriter>();
  writer->start_page(one_bit, sink, silent);
  EXPECT_EQ(writer->write_header(), 0);
  writer->place_image(reinterpret_cast<const unsigned char*>(image.data()), static_cast<int>(image.size()));
  EXPECT_EQ(sink.finish(), 0);
  Bytes lines(sink.bytes.begin(), sink.bytes.end());
  EXPECT_EQ(lines.substr(0, 18), trn_sig);
  return lines.erase(0, 18);
}

// The TRN line of a line of 320 bytes (a 1 pixel black): a page of that
// one line, its bits inverted as a set bit is white, and the first byte
// of the next, which completes it.
Bytes encode(const Bytes& line) { return write_page(Page{.nlines = 1, .bplin = 320}, inverted(line) + '\0'); }

// Converts a page of 320-byte lines whose image bytes are `image` and
// checks that its TRN lines, decoded, are those bytes inverted.
void expect_lines_of(const Bytes& pcx_data, const Bytes& image) {
  const std::size_t lines = image.size() / 320 - 1;  // the last line is never complete
  Converted c = convert(pcx_header(0, static_cast<std::int16_t>(lines), 320) + pcx_data);
  Bytes trn = trn_sig + c.lines;
  TrnImage decoded = decode_trn(reinterpret_cast<const unsigned char*>(trn.data()), trn.size());
  ASSERT_EQ(decoded.error, "");
  ASSERT_EQ(decoded.lines, lines);
  for (std::size_t i = 0; i < decoded.rows.size(); ++i) {
    ASSERT_EQ(decoded.rows[i], static_cast<unsigned char>(~image[i])) << "byte " << i;
  }
}

Bytes first_pixels_set(int n) {
  Bytes line(320, '\0');
  for (int p = 0; p < n; ++p) line[p / 8] = static_cast<char>(line[p / 8] | (0x80 >> (p % 8)));
  return line;
}

TEST(EncodeLine, RunLengthsOfALine) {
  Bytes only_first(320, '\0'), only_last(320, '\0'), group_crossing(320, '\0');
  only_first[0] = '\x80';
  only_last[319] = '\x01';
  group_crossing[1] = '\x3F';  // pixels 10..20: across the 16-pixel groups
  group_crossing[2] = '\xF8';
  Bytes alternating_from_1(1, '\0'), alternating_from_0;
  alternating_from_1 += Bytes(2560, '\x01');
  alternating_from_0 = Bytes(2560, '\x01');
  struct {
    const char* name;
    Bytes linebuf, expected;
  } cases[] = {
      {"all 0", Bytes(320, '\0'), bytes({0x8A, 0x00})},
      {"all 1: an empty first run", Bytes(320, '\xFF'), bytes({0x00, 0x8A, 0x00})},
      {"only pixel 0", only_first, bytes({0x00, 0x01, 0x89, 0xFF})},
      {"only pixel 2559", only_last, bytes({0x89, 0xFF, 0x01})},
      {"run across groups", group_crossing, bytes({0x0A, 0x0B, 0x89, 0xEB})},
      {"all 0xAA, the longest line", Bytes(320, '\xAA'), alternating_from_1},
      {"all 0x55", Bytes(320, '\x55'), alternating_from_0},
      {"1s then a run of 127", inverted(first_pixels_set(127)), bytes({0x7F, 0x89, 0x81})},
      {"run of 128", inverted(first_pixels_set(128)), bytes({0x80, 0x80, 0x89, 0x80})},
      {"run of 255", inverted(first_pixels_set(255)), bytes({0x80, 0xFF, 0x89, 0x01})},
      {"run of 256", inverted(first_pixels_set(256)), bytes({0x81, 0x00, 0x89, 0x00})},
  };
  for (const auto& c : cases) EXPECT_EQ(encode(c.linebuf), c.expected) << c.name;
}

TEST(ReadRun, RunsAndLiterals) {
  struct {
    const char* name;
    std::uint16_t bplin;
    Bytes data, expected_line;
  } cases[] = {
      {"0xC0 is zero copies", 2, bytes({0xC0, 0x12, 0xC2, 0x0F}), bytes({0x00, 0x04, 0x04, 0x04, 0x89, 0xF4})},
      {"0xC5 0xFF is five copies", 5, bytes({0xC5, 0xFF}), bytes({0x8A, 0x00})},
      {"0xC1 0xC7 is one 0xC7", 1, bytes({0xC1, 0xC7}), bytes({0x02, 0x03, 0x89, 0xFB})},
      {"0x3F is itself", 1, bytes({0x3F}), bytes({0x00, 0x02, 0x89, 0xFE})},
      {"0xBF is itself", 1, bytes({0xBF}), bytes({0x01, 0x01, 0x89, 0xFE})},
      {"the PCX line FF 00 FF F0", 4, pcx_literal(bytes({0xFF, 0x00, 0xFF, 0xF0})),
       bytes({0x08, 0x08, 0x0C, 0x04, 0x89, 0xE0})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(convert(pcx_header(0, 1, c.bplin) + c.data + '\0').lines, c.expected_line) << c.name;
  }
}

TEST(ReadRun, IntroducerAsLastByteYieldsNoRun) {
  Converted c = convert(pcx_header(0, 5, 1) + bytes({0x00, 0xC1}));
  EXPECT_EQ(c.run.status, 0);
  EXPECT_EQ(c.lines, "");
}

TEST(PlaceRun, WholePageEndsOneLineShortOfThePcx) {
  Converted c = convert(pcx_header(0, 2, 1) + bytes({0xC1, 0xFF, 0x0F, 0xC1, 0xF0}));
  EXPECT_EQ(c.lines, bytes({0x8A, 0x00, 0x00, 0x04, 0x89, 0xFC}));
  EXPECT_EQ(c.run.out, " FROM: IN.PCX\n   TO: IN.TRN\n      \r");
  EXPECT_EQ(c.run.status, 0);
}

// 8 set bits of 32: a set bit is black.
TEST(PlaceRun, RunSpansALineEnd) {
  Converted c = convert(pcx_header(0, 2, 2) + bytes({0xC3, 0x00, 0xC1, 0xFF, 0x00}));
  EXPECT_EQ(c.lines, bytes({0x8A, 0x00, 0x08, 0x08, 0x89, 0xF0}));
}

TEST(PlaceRun, ShortAndLongPcxLines) {
  // 200 bytes of 0xFF: the rest of the line stays 0.
  EXPECT_EQ(write_page(Page{.nlines = 1, .bplin = 200}, Bytes(200, '\xFF') + '\0'), bytes({0x8A, 0x00}));
  // 320 bytes of 0x00 then 80 of 0xFF, which are dropped.
  EXPECT_EQ(write_page(Page{.nlines = 1, .bplin = 400}, Bytes(320, '\0') + Bytes(80, '\xFF') + '\0'),
            bytes({0x00, 0x8A, 0x00}));
}

TEST(PlaceRun, ColumnsALineDoesNotReachKeepTheLineBefore) {
  // Lines of 2 bytes, then the page ends: only the first line is complete,
  // and columns 2 on keep the cleared line buffer's 0.
  EXPECT_EQ(write_page(Page{.nlines = 2, .bplin = 2}, bytes({0xFF, 0x00, 0x0F})),
            bytes({0x08, 0x08, 0x89, 0xF0}));
}

TEST(PlaceRun, LineTotalOfZeroOrLessEndsAfterOneLine) {
  for (auto [y1, y2] : {std::pair<std::int16_t, std::int16_t>{5, 5}, {10, 0}}) {
    // No bit set: a set bit is black, the line white.
    Converted c = convert(pcx_header(y1, y2, 1) + Bytes(4, '\0'));
    EXPECT_EQ(c.lines, bytes({0x8A, 0x00})) << y1 << ".." << y2;
    EXPECT_EQ(c.run.out, " FROM: IN.PCX\n   TO: IN.TRN\n      \r");
  }
}

TEST(PlaceRun, ProgressCountsLinesStillToCome) {
  const std::string head = " FROM: IN.PCX\n   TO: IN.TRN\n";
  struct {
    std::int16_t nlines;
    int data_bytes;  // one byte per line (bplin 1)
    std::string expected;
  } cases[] = {
      {25, 30, head + "   15\r    5\r      \r"},
      {30, 31, head + "   20\r   10\r    0\r      \r"},
      {25, 12, head + "   15\r"},  // input ends inside line 12: no blanking
  };
  for (const auto& c : cases) {
    Converted r = convert(pcx_header(0, c.nlines, 1) + Bytes(static_cast<std::size_t>(c.data_bytes), '\0'));
    EXPECT_EQ(r.run.out, c.expected) << c.nlines << " lines, " << c.data_bytes << " bytes";
    EXPECT_EQ(r.run.status, 0);
  }
}

TEST(Input, DataLongerThanOneBufferIsReadWithoutGapOrRepeat) {
  const int lines = 60;  // 60 lines of 320 literal bytes: more than 16 KB of data
  Bytes image;
  for (int y = 0; y <= lines; ++y) {
    for (int x = 0; x < 320; ++x) image += static_cast<char>((x * 7 + y * 13) % 0xC0);
  }
  expect_lines_of(image, image);  // literal bytes only: the data is the image
}

// The first block read holds the 16384 data bytes after the header; a run
// whose introducer is the last of them takes its byte from the next block.
TEST(Input, RunCutByTheEndOfABlock) {
  for (int count : {5, 0}) {
    SCOPED_TRACE(count);
    Bytes data, image;  // PCX data and the image bytes it stands for
    for (int i = 0; i < inbuf_bytes - 1; ++i) data += static_cast<char>(i % 0xC0);
    image = data;
    data += static_cast<char>(0xC0 | count);
    data += '\x0F';
    image += Bytes(static_cast<std::size_t>(count), '\x0F');
    for (int i = 0; i < 700; ++i) data += static_cast<char>(i % 0xC0);
    image += data.substr(data.size() - 700);
    expect_lines_of(data, image);
  }
}

TEST(Output, ExactlyOneFullBlock) {
  // 6 lines of 2560 bytes, one of 1018 and two of 3: 16384 bytes in all.
  Bytes page = Bytes(6 * 320, '\xAA') + Bytes(127, '\xAA') + Bytes(193, '\xFF') + Bytes(640, '\0') + '\0';
  Bytes lines = write_page(Page{.nlines = 9, .bplin = 320}, page);
  EXPECT_EQ(lines.size(), 16384u);
  EXPECT_EQ(lines.substr(16384 - 6), bytes({0x00, 0x8A, 0x00, 0x00, 0x8A, 0x00}));
}

// Page layouts: which pixels of each kind of page come out black.

namespace layouts {

// A header of `bits` per pixel in `planes` planes, `bplin` bytes a plane and
// line, y2 - y1 = `nlines`, and the header palette `palette` (the entries
// not given are zero, and so is the whole palette when none is).
Bytes header(int bits, int planes, std::uint16_t bplin, std::int16_t nlines, const std::vector<Rgb>& palette = {}) {
  Bytes h = pcx_header(0, nlines, bplin);
  h[3] = static_cast<char>(bits);
  h[65] = static_cast<char>(planes);
  std::fill(h.begin() + 16, h.begin() + 64, '\0');
  for (std::size_t i = 0; i < palette.size(); ++i) {
    h[16 + 3 * i] = static_cast<char>(palette[i].r);
    h[17 + 3 * i] = static_cast<char>(palette[i].g);
    h[18 + 3 * i] = static_cast<char>(palette[i].b);
  }
  return h;
}

// The converted lines as rows of '#' (TRN 1, black) and '.' (white), each
// cut after its last black pixel.
std::vector<std::string> rows_of(const Bytes& lines) {
  Bytes trn = trn_sig + lines;
  TrnImage image = decode_trn(reinterpret_cast<const unsigned char*>(trn.data()), trn.size());
  EXPECT_EQ(image.error, "");
  std::vector<std::string> rows;
  for (std::size_t y = 0; y < image.lines; ++y) {
    std::string row;
    for (std::size_t x = 0; x < line_pixels; ++x) row += (image.rows[y * line_bytes + x / 8] >> (7 - x % 8)) & 1 ? '#' : '.';
    row.erase(row.find_last_not_of('.') + 1);
    rows.push_back(row);
  }
  return rows;
}

const Rgb black{0, 0, 0}, white{255, 255, 255}, red{255, 0, 0}, lime{0, 255, 0}, blue{0, 0, 255};
const Rgb yellow{255, 255, 0}, magenta{255, 0, 255}, cyan{0, 255, 255};
const Rgb grey128{128, 128, 128}, grey127{127, 127, 127};  // 299 R + 587 G + 114 B = 128000 and 127000

// The 256-colour palette block: 0x0C, then index i as the grey 255 - i.
Bytes reversed_greys(char mark = '\x0C') {
  Bytes p(1, mark);
  for (int i = 0; i < 256; ++i) p += Bytes(3, static_cast<char>(255 - i));
  return p;
}

struct Case {
  const char* name;
  Bytes pcx;
  std::vector<std::string> rows;
};

void expect_rows(const Case& c) {
  Converted r = convert(c.pcx);
  EXPECT_EQ(r.run.status, 0) << c.name << ": " << r.run.err;
  EXPECT_EQ(rows_of(r.lines), c.rows) << c.name;
}

// One line whose byte is 0xF0 (then the byte that completes it): set bits are
// pixels 0 to 3.
TEST(Layouts, ThePaletteDecidesWhichBitOfA1BitPageIsBlack) {
  const Bytes data = pcx_literal(bytes({0xF0, 0x00}));
  const std::vector<std::string> set_is_black = {"####"}, set_is_white = {"....####"};
  const Case cases[] = {
      {"a palette of zeros: inverted", header(1, 1, 1, 1) + data, set_is_white},
      {"black, then white (netpbm): inverted", header(1, 1, 1, 1, {black, white}) + data, set_is_white},
      {"white, then black (ImageMagick): as stored", header(1, 1, 1, 1, {white, black}) + data, set_is_black},
      {"white, then yellow: the darker entry is black, white as it is",
       header(1, 1, 1, 1, {white, yellow}) + data, set_is_black},
      {"yellow, then white", header(1, 1, 1, 1, {yellow, white}) + data, set_is_white},
      {"two equal entries: inverted", header(1, 1, 1, 1, {grey128, grey128}) + data, set_is_white},
      {"lime, then magenta: brighter by 299 R + 587 G + 114 B, though darker by R + G + B",
       header(1, 1, 1, 1, {lime, magenta}) + data, set_is_black},
      {"0 bits in 0 planes, white first", header(0, 0, 1, 1, {white, black}) + data, set_is_black},
      {"0 bits in 1 plane, white first", header(0, 1, 1, 1, {white, black}) + data, set_is_black},
      {"1 bit in 0 planes, white first", header(1, 0, 1, 1, {white, black}) + data, set_is_black},
  };
  for (const Case& c : cases) expect_rows(c);
}

// Each line is followed by the byte that completes it. The standard palette
// is black for indices 0 to 6, 8 and 9: its entry 6 is brown, AA5500
// (100725), where netpbm's own default has AAAA00 (150620, white).
TEST(Layouts, PixelsOfEveryLayoutThatIsRead) {
  const std::vector<Rgb> four = {white, red, grey128, grey127};
  const std::vector<Rgb> eight = {black, blue, lime, cyan, red, magenta, yellow, white};
  const Case cases[] = {
      // Indices 0 to 15: plane p holds bit p of each pixel's index.
      {"1 bit in 4 planes, a palette of zeros: the standard 16 colours",
       header(1, 4, 2, 1) + pcx_literal(bytes({0x55, 0x55, 0x33, 0x33, 0x0F, 0x0F, 0x00, 0xFF, 0x00})),
       {"#######.##"}},
      {"1 bit in 3 planes: indices 0 to 7", header(1, 3, 1, 1, eight) + pcx_literal(bytes({0x55, 0x33, 0x0F, 0x00})),
       {"##..##"}},
      // Indices 0 1 2 3 3 2 1 0.
      {"1 bit in 2 planes", header(1, 2, 1, 1, four) + pcx_literal(bytes({0x5A, 0x3C, 0x00})), {".#.##.#"}},
      {"1 bit in 2 planes of 330 bytes: cut at 2560 pixels",
       header(1, 2, 330, 1, {white, black}) + Bytes(319, '\0') + "\x01\xC1\xFF" + Bytes(9 + 330 + 1, '\0'),
       {std::string(2559, '.') + "#"}},
      {"2 bits packed: indices 0 1 2 3 3 2 1 0", header(2, 1, 2, 1, four) + pcx_literal(bytes({0x1B, 0xE4, 0x00})),
       {".#.##.#"}},
      {"4 bits packed, a palette of zeros: indices 6 7 8 9", header(4, 1, 2, 1) + pcx_literal(bytes({0x67, 0x89, 0x00})),
       {"#.##"}},
      {"8 bits, no 256-colour palette: greys 127 128 0 255",
       header(8, 1, 4, 1) + pcx_literal(bytes({0x7F, 0x80, 0x00, 0xFF, 0x00})), {"#.#"}},
      {"8 bits, a 256-colour palette of reversed greys",
       header(8, 1, 4, 1) + pcx_literal(bytes({0x7F, 0x80, 0x00, 0xFF, 0x00})) + reversed_greys(), {".#.#"}},
      {"8 bits, the palette block marked 0x0B: greys",
       header(8, 1, 4, 1) + pcx_literal(bytes({0x7F, 0x80, 0x00, 0xFF, 0x00})) + reversed_greys('\x0B'), {"#.#"}},
      // Index 12 (the first palette byte is the image's only line): white
      // in a palette of 0xFF, black as a grey.
      {"8 bits, a file of 897 bytes: room for the header and the palette",
       header(8, 1, 1, 1) + '\x0C' + Bytes(768, '\xFF'), {""}},
      {"8 bits, a file of 896 bytes: 0x0C 769 bytes before the end, in the header, is no palette",
       header(8, 1, 1, 1).substr(0, 127) + '\x0C' + '\x0C' + Bytes(767, '\xFF'), {"#"}},
      // Red, grey 128, grey 127, yellow.
      {"8 bits in 3 planes",
       header(8, 3, 4, 1) + pcx_literal(bytes({0xFF, 0x80, 0x7F, 0xFF, 0x00, 0x80, 0x7F, 0xFF, 0x00, 0x80, 0x7F, 0x00,
                                               0x00})),
       {"#.#"}},
      {"8 bits in 4 planes, the fourth opaque",
       header(8, 4, 4, 1) + pcx_literal(bytes({0xFF, 0x80, 0x7F, 0xFF, 0x00, 0x80, 0x7F, 0xFF, 0x00, 0x80, 0x7F, 0x00,
                                               0xFF, 0xFF, 0xFF, 0xFF, 0x00})),
       {"#.#"}},
      {"8 bits in 4 planes, the fourth all 0: clear over white paper",
       header(8, 4, 4, 1) + pcx_literal(bytes({0xFF, 0x80, 0x7F, 0xFF, 0x00, 0x80, 0x7F, 0xFF, 0x00, 0x80, 0x7F, 0x00,
                                               0x00, 0x00, 0x00, 0x00, 0x00})),
       {""}},
      // Eight 0 bytes fill line 1 (black) and the red plane of line 2, whose
      // green and blue are 255 (white); the data ends inside line 3.
      {"8 bits in 3 planes: a run across planes and lines, the page cut short",
       header(8, 3, 2, 5) + bytes({0xC8, 0x00, 0xC4, 0xFF, 0x00, 0x00}), {"##", ""}},
  };
  for (const Case& c : cases) expect_rows(c);
}

// The TRN lines after the signature of `page`, its image bytes `image`
// handed to a writer of its own in pieces of `piece` bytes.
Bytes write_in_pieces(const Page& page, const Bytes& image, std::size_t piece) {
  MemorySink sink;
  NoProgress silent;
  auto writer = std::make_unique<TrnWriter>();
  writer->start_page(page, sink, silent);
  EXPECT_EQ(writer->write_header(), 0);
  for (std::size_t at = 0; at < image.size(); at += piece) {
    const std::size_t n = std::min(piece, image.size() - at);
    writer->place_image(reinterpret_cast<const unsigned char*>(image.data() + at), static_cast<int>(n));
  }
  EXPECT_EQ(sink.finish(), 0);
  return Bytes(sink.bytes.begin() + 18, sink.bytes.end());
}

// A scan line that lies whole among the bytes placed, the next one's first
// byte after it, is made bilevel where it lies; any other is gathered
// first. Pieces of every size up to past two scan lines give the same
// lines, threshold and dithered, each line from its own bytes.
TEST(Layouts, ScanLinesWholeInAPieceOrCutAcrossPiecesAlike) {
  constexpr int width = 45, pcx_lines = 6;
  auto level = [](int plane, int x, int y) { return (x * 37 + y * 91 + plane * 50) % 256; };
  struct Layout {
    const char* name;
    int planes;
  };
  for (const Layout& layout : {Layout{"8 bits, greys", 1}, Layout{"8 bits in 3 planes", 3}}) {
    Page page{.nlines = pcx_lines - 1, .bplin = width, .bits_per_pixel = 8,
              .nplanes = static_cast<std::uint8_t>(layout.planes), .width = width};
    page.layout = find_layout(8, layout.planes);
    Bytes image;
    std::vector<std::string> rows;
    for (int y = 0; y < pcx_lines; ++y) {
      std::string row;
      for (int p = 0; p < layout.planes; ++p) {
        for (int x = 0; x < width; ++x) image += static_cast<char>(level(p, x, y));
      }
      for (int x = 0; x < width; ++x) {
        const int g = level(0, x, y);
        const int luminance = layout.planes == 1 ? 1000 * g : 299 * g + 587 * level(1, x, y) + 114 * level(2, x, y);
        row += luminance < 128000 ? '#' : '.';
      }
      row.erase(row.find_last_not_of('.') + 1);
      if (y < pcx_lines - 1) rows.push_back(row);
    }
    const std::size_t scan_line = std::size_t{width} * static_cast<std::size_t>(layout.planes);
    for (bool dither : {false, true}) {
      page.dither = dither;
      const Bytes whole = write_in_pieces(page, image, image.size());
      if (!dither) {
        EXPECT_EQ(rows_of(whole), rows) << layout.name;
      }
      for (std::size_t piece = 1; piece <= 2 * scan_line + 2; ++piece) {
        EXPECT_EQ(write_in_pieces(page, image, piece), whole)
            << layout.name << (dither ? ", dithered" : "") << ", pieces of " << piece;
      }
    }
  }
}

// Lines of 4 planes of 65535 bytes, 262140 in all: counted in 32 bits. Line
// 1 is black and opaque, line 2 has 255 in red, green and blue (white).
TEST(Layouts, TheLongestScanLine) {
  auto runs = [](int count, unsigned char byte) {
    Bytes out;
    for (; count > 0; count -= 63) out += bytes({0xC0 | std::min(count, 63), byte});
    return out;
  };
  const Bytes pcx = header(8, 4, 65535, 2) + runs(3 * 65535, 0x00) + runs(65535, 0xFF) + runs(3 * 65535, 0xFF) + runs(65535, 0x00) + '\0';
  expect_rows({"4 planes of 65535 bytes", pcx, {std::string(2560, '#'), ""}});
}

}  // namespace layouts

}  // namespace
