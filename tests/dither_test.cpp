// SPDX-License-Identifier: MIT
// --dither through the built program: random pages of every layout that
// has colour values (grey, 256-colour palette, header palette packed and in
// bit planes, red-green-blue, with opacity), small and at the 2560-pixel
// edge, one DCX file of them all converted on 1 and on 8 threads, with and
// without --invert, each page against the plain diffusion of the values
// worked out here from its bytes; a 1-bit page is the same with and
// without --dither; and a photo-like picture keeps its mean grey.
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/diffusion_reference.h"
#include "tests/harness.h"
#include "trn/trn_reader.h"

namespace {

struct Layout {
  const char* name;
  int bits, planes;
  bool palette256;  // an 8-bit page with the 256-colour palette, not grey levels
};

constexpr Layout layouts[] = {
    {"grey", 8, 1, false},          {"palette256", 8, 1, true}, {"rgb", 8, 3, false},
    {"rgba", 8, 4, false},          {"packed4", 4, 1, false},   {"packed2", 2, 1, false},
    {"bit_planes4", 1, 4, false},   {"bit_planes2", 1, 2, false},
};

struct Size {
  int width;     // x2 - x1 + 1
  int bplin;     // bytes of each plane's line
  int pcx_lines;
};

// A small page whose width leaves a byte of padding, one as wide as a TRN
// line, and one wider (cut at 2560).
constexpr Size sizes[] = {{37, 0, 11}, {2560, 0, 19}, {2600, 0, 10}};

struct TestPage {
  Bytes pcx;
  PixelValues values;  // of its written lines' own pixels
};

long value_of(int r, int g, int b) { return 299L * r + 587L * g + 114L * b; }

Bytes header(const Layout& l, int width, int bplin, int pcx_lines, const std::vector<int>& palette16) {
  Bytes h = pcx_header(0, static_cast<std::int16_t>(pcx_lines - 1), static_cast<std::uint16_t>(bplin));
  h[3] = static_cast<char>(l.bits);
  h[65] = static_cast<char>(l.planes);
  h[8] = static_cast<char>((width - 1) & 0xFF);
  h[9] = static_cast<char>((width - 1) >> 8);
  for (int i = 0; i < 48; ++i) h[16 + static_cast<std::size_t>(i)] = static_cast<char>(palette16[static_cast<std::size_t>(i)]);
  return h;
}

int& byte_at(std::vector<int>& line, int i) { return line[static_cast<std::size_t>(i)]; }
int byte_at(const std::vector<int>& line, int i) { return line[static_cast<std::size_t>(i)]; }

// The colour index of pixel x of a scan line of a palette layout.
int index_at(const Layout& l, const std::vector<int>& line, int bplin, int x) {
  if (l.planes > 1) {
    int index = 0;
    for (int p = 0; p < l.planes; ++p) index |= ((byte_at(line, p * bplin + x / 8) >> (7 - x % 8)) & 1) << p;
    return index;
  }
  const int per_byte = 8 / l.bits;
  return (byte_at(line, x / per_byte) >> (8 - l.bits * (x % per_byte + 1))) & ((1 << l.bits) - 1);
}

long pixel_value(const Layout& l, const std::vector<int>& line, int bplin, int x, const std::vector<int>& palette16,
                 const std::vector<int>& palette256) {
  const auto at = [&](int plane) { return byte_at(line, plane * bplin + x); };
  if (l.bits == 8 && l.planes == 1) {
    const int i = at(0);
    return l.palette256 ? value_of(palette256[3 * i], palette256[3 * i + 1], palette256[3 * i + 2]) : 1000L * i;
  }
  if (l.bits == 8) {
    const long rgb = value_of(at(0), at(1), at(2));
    if (l.planes == 3) return rgb;
    const long a = at(3);
    return (rgb * a + 255000 * (255 - a)) / 255;
  }
  const int i = index_at(l, line, bplin, x);
  return value_of(palette16[3 * i], palette16[3 * i + 1], palette16[3 * i + 2]);
}

// Every byte as a run of one, so that bytes of the run form are stored too.
void put_runs(Bytes& out, const std::vector<int>& bytes) {
  for (const int b : bytes) {
    if (b >= 0xC0) out += '\xC1';
    out += static_cast<char>(b);
  }
}

TestPage make_page(std::mt19937& random, const Layout& l, const Size& s) {
  std::uniform_int_distribution<int> byte(0, 255);
  const int bits = l.bits;
  const int bplin = (s.width * bits + 15) / 16 * 2;  // padded to an even count, as the tools write
  std::vector<int> palette16(48), palette256(768);
  for (int& c : palette16) c = byte(random);
  for (int& c : palette256) c = byte(random);
  TestPage page;
  page.pcx = header(l, s.width, bplin, s.pcx_lines, palette16);
  const int own = std::min({s.width, 2560, 8 * bplin / bits});
  for (int y = 0; y < s.pcx_lines; ++y) {
    std::vector<int> line(static_cast<std::size_t>(l.planes * bplin));
    // A smooth stretch in some lines, so that the error carries far.
    const int smooth = y % 3 == 0 ? byte(random) : -1;
    for (std::size_t i = 0; i < line.size(); ++i) line[i] = smooth >= 0 ? (smooth + static_cast<int>(i % 7)) & 255 : byte(random);
    if (l.planes == 4 && l.bits == 8) {
      for (int x = 0; x < bplin; ++x) byte_at(line, 3 * bplin + x) = x % 5 == 0 ? 0 : x % 5 == 1 ? 255 : byte(random);
    }
    put_runs(page.pcx, line);
    if (y + 1 == s.pcx_lines) break;  // the last PCX line is never written
    std::vector<long> values;
    values.reserve(static_cast<std::size_t>(own));
    for (int x = 0; x < own; ++x) values.push_back(pixel_value(l, line, bplin, x, palette16, palette256));
    page.values.push_back(values);
  }
  if (l.palette256) {
    page.pcx += '\x0C';
    for (const int c : palette256) page.pcx += static_cast<char>(c);
  }
  return page;
}

void expect_dithered(const Bytes& trn_bytes, const TestPage& page, bool invert, const std::string& what) {
  const TrnImage trn = decode_trn(reinterpret_cast<const unsigned char*>(trn_bytes.data()), trn_bytes.size());
  ASSERT_EQ(trn.error, "") << what;
  ASSERT_EQ(trn.lines, page.values.size()) << what;
  const BlackPixels black = reference_diffusion(page.values, page.values.empty() ? 0 : page.values[0].size());
  for (std::size_t y = 0; y < trn.lines; ++y) {
    for (std::size_t x = 0; x < line_pixels; ++x) {
      const bool got = (trn.rows[y * line_bytes + x / 8] >> (7 - x % 8)) & 1;
      const bool own = x < black[y].size();
      ASSERT_EQ(got, own && black[y][x] != invert) << what << ", line " << y << ", pixel " << x;
    }
  }
}

TEST(Dither, EveryLayoutWithValuesIsDiffusedOnAnyThreadCount) {
  std::mt19937 random(32);
  std::vector<TestPage> pages;
  std::vector<std::string> names;
  for (const Layout& l : layouts) {
    for (const Size& s : sizes) {
      pages.push_back(make_page(random, l, s));
      names.push_back(std::string(l.name) + " " + std::to_string(s.width));
    }
  }
  std::vector<Bytes> pcx;
  pcx.reserve(pages.size());
  for (const TestPage& p : pages) pcx.push_back(p.pcx);
  TempDir t;
  write_file(t / "pages.dcx", make_dcx(pcx));
  for (const bool invert : {false, true}) {
    for (const char* threads : {"--threads=1", "--threads=8"}) {
      std::vector<std::string> args = {"-q", "--dither", threads};
      if (invert) args.push_back("--invert");
      args.insert(args.end(), {"pages.dcx", "out"});
      const RunResult r = run_tarnconv_program(args, t.path());
      ASSERT_EQ(r.status, 0) << r.err;
      for (std::size_t i = 0; i < pages.size(); ++i) {
        const std::string nn = (i + 1 < 10 ? "0" : "") + std::to_string(i + 1);
        expect_dithered(read_file(t / ("OUT" + nn + ".TRN")), pages[i], invert,
                        names[i] + (invert ? ", inverted, " : ", ") + threads);
      }
    }
  }
}

TEST(Dither, LeavesAOneBitPageAsItIs) {
  TempDir t;
  Bytes page = pcx_header(0, 3, 2);
  for (int i = 0; i < 4; ++i) page += "\x55\x0F";
  write_file(t / "page.pcx", page);
  ASSERT_EQ(run_tarnconv_program({"-q", "page.pcx", "plain"}, t.path()).status, 0);
  ASSERT_EQ(run_tarnconv_program({"-q", "--dither", "page.pcx", "dither"}, t.path()).status, 0);
  EXPECT_EQ(read_file(t / "DITHER.TRN"), read_file(t / "PLAIN.TRN"));
}

// The photo-like page of tests/fixtures/photo/ (make_photo_fixture.sh)
// keeps its brightness: the share of white pixels over the lines written and
// the page's own width is the picture's mean grey there, within 0.02.
TEST(Dither, APhotoKeepsItsMeanGrey) {
  const std::string dir = std::string(FIXTURES) + "/photo/";
  const Bytes pgm = read_file(dir + "photo.pgm");
  std::istringstream in(pgm);
  std::string magic;
  std::size_t width = 0, height = 0, maxval = 0;
  in >> magic >> width >> height >> maxval;
  in.get();
  ASSERT_EQ(magic, "P5");
  ASSERT_EQ(maxval, 255u);
  const auto start = static_cast<std::size_t>(in.tellg());
  ASSERT_EQ(pgm.size(), start + width * height);
  TempDir t;
  write_file(t / "photo.pcx", read_file(dir + "photo.pcx"));
  ASSERT_EQ(run_tarnconv_program({"-q", "--dither", "photo.pcx"}, t.path()).status, 0);
  const Bytes out = read_file(t / "PHOTO.TRN");
  const TrnImage trn = decode_trn(reinterpret_cast<const unsigned char*>(out.data()), out.size());
  ASSERT_EQ(trn.error, "");
  ASSERT_EQ(trn.lines, height - 1);  // the last PCX line is never written
  double grey = 0, white = 0;
  for (std::size_t y = 0; y + 1 < height; ++y) {
    for (std::size_t x = 0; x < width; ++x) {
      grey += static_cast<unsigned char>(pgm[start + y * width + x]) / 255.0;
      white += ((trn.rows[y * line_bytes + x / 8] >> (7 - x % 8)) & 1) == 0 ? 1 : 0;
    }
  }
  const double pixels = static_cast<double>(width * (height - 1));
  EXPECT_NEAR(white / pixels, grey / pixels, 0.02);
}

}  // namespace
