// SPDX-License-Identifier: MIT
// Pages written by netpbm, ImageMagick, GraphicsMagick, GIMP and Pillow,
// converted and compared pixel by pixel with netpbm's own decode of the same
// file, made bilevel by 299 R + 587 G + 114 B < 128000 (or, where pcxtoppm
// reads a page its own way, with the picture the tool was given).
#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <vector>

#include "gtest/gtest.h"
#include "page/layouts.h"
#include "tests/harness.h"
#include "trn/trn_reader.h"

namespace {

struct Pbm {
  std::size_t width = 0, height = 0;
  Bytes bits;  // rows of (width + 7) / 8 bytes, 1 = black
  bool black(std::size_t x, std::size_t y) const {
    return (static_cast<unsigned char>(bits[y * ((width + 7) / 8) + x / 8]) >> (7 - x % 8)) & 1;
  }
};

Pbm read_pbm(const std::string& path) {
  Bytes data = read_file(path);
  std::istringstream in(data);
  std::string magic;
  Pbm p;
  in >> magic >> p.width >> p.height;
  in.get();
  EXPECT_EQ(magic, "P4") << path;
  p.bits = data.substr(static_cast<std::size_t>(in.tellg()));
  return p;
}

TrnImage read_trn(const std::string& path) {
  Bytes data = read_file(path);
  return decode_trn(reinterpret_cast<const unsigned char*>(data.data()), data.size());
}

// The pixels a PCX line holds: each plane's line is `bplin` bytes of
// pixels of `bits` bits each, planes side by side adding bits to a pixel,
// not pixels to the line.
std::size_t stored_pixels(int bits, std::uint16_t bplin) {
  EXPECT_TRUE(bits == 1 || bits == 2 || bits == 4 || bits == 8) << bits << " bits per pixel";
  return bits > 0 ? 8u * bplin / static_cast<unsigned>(bits) : 0;
}

// Checks a converted page against the bilevel decode of its PCX, whose
// 128-byte header is `pcx`: a decode of the picture's own x2 - x1 + 1 by
// y2 - y1 + 1 pixels, of which the page has y2 - y1 lines (the last PCX line
// is never complete), each pixel as the decode has it inside the picture
// and up to 2560, and white past the line's own pixels. Padding pixels
// between the picture's width and the line's end are not compared.
void expect_page(const TrnImage& trn, const Bytes& pcx, const Pbm& decode) {
  ASSERT_EQ(trn.error, "");
  auto u8 = [&pcx](int at) { return static_cast<unsigned char>(pcx[at]); };
  auto u16 = [&u8](int at) { return static_cast<std::size_t>(u8(at) | (u8(at + 1) << 8)); };
  ASSERT_EQ(decode.width, u16(8) - u16(4) + 1);
  ASSERT_EQ(decode.height, u16(10) - u16(6) + 1);
  ASSERT_EQ(trn.lines, decode.height - 1);
  const std::size_t own = stored_pixels(u8(3), static_cast<std::uint16_t>(u16(66)));
  const std::size_t image_end = std::min<std::size_t>(decode.width, line_pixels);
  for (std::size_t y = 0; y < trn.lines; ++y) {
    const unsigned char* row = trn.rows.data() + y * line_bytes;
    for (std::size_t x = 0; x < line_pixels; ++x) {
      bool trn_bit = (row[x / 8] >> (7 - x % 8)) & 1;
      if (x < image_end) {
        ASSERT_EQ(trn_bit, decode.black(x, y)) << "line " << y << " pixel " << x;
      } else if (x >= own) {
        ASSERT_FALSE(trn_bit) << "line " << y << " pixel " << x << " lies past the PCX line";
      }
    }
  }
}

class SinglePage : public testing::TestWithParam<const char*> {};

TEST_P(SinglePage, MatchesTheIndependentDecode) {
  const std::string name = GetParam();
  TempDir t;
  Bytes pcx = read_file(std::string(FIXTURES) + "/" + name + ".pcx");
  write_file(t / "page.pcx", pcx);
  RunResult r = run_in_process({"page.pcx"}, t.path());
  ASSERT_EQ(r.status, 0) << r.err;
  expect_page(read_trn(t / "PAGE.TRN"), pcx, read_pbm(std::string(FIXTURES) + "/" + name + ".pbm"));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, SinglePage,
                         testing::Values("netpbm_100", "netpbm_1728", "netpbm_2560", "netpbm_3000", "magick_100",
                                         "magick_1728", "magick_2560", "magick_3000"));

// Pages of more than one bit per pixel, and 1-bit pages with either
// palette order: every PCX file in layouts/, each beside its decode,
// NAME.expect.pbm, or, where pcxtoppm reads a page its own way (it
// multiplies RGB by a fourth plane, and swaps a palette whose used entries
// are equal for its own), the picture it was made from, NAME.picture.pbm
// (see layouts/README.md). A PCX file with neither is no page fixture (a
// file misnamed .pcx). A new layout's fixture is found here by itself.
const std::string layouts_dir = std::string(FIXTURES) + "/layouts/";

struct LayoutFixture {
  std::string name;
  std::string decode;  // the suffix of its bilevel picture
};

void PrintTo(const LayoutFixture& f, std::ostream* os) { *os << f.name; }

std::vector<LayoutFixture> layout_fixtures() {
  std::vector<LayoutFixture> fixtures;
  for (const auto& entry : std::filesystem::directory_iterator(layouts_dir)) {
    if (entry.path().extension() != ".pcx") continue;
    const std::string name = entry.path().stem().string();
    for (const char* decode : {".expect.pbm", ".picture.pbm"}) {
      if (std::filesystem::exists(layouts_dir + name + decode)) fixtures.push_back({name, decode});
    }
  }
  std::sort(fixtures.begin(), fixtures.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return fixtures;
}

class LayoutPage : public testing::TestWithParam<LayoutFixture> {};

TEST_P(LayoutPage, MatchesTheIndependentDecode) {
  const LayoutFixture f = GetParam();
  const std::string stem = layouts_dir + f.name;
  TempDir t;
  Bytes pcx = read_file(stem + ".pcx");
  write_file(t / "page.pcx", pcx);
  RunResult r = run_in_process({"page.pcx"}, t.path());
  ASSERT_EQ(r.status, 0) << r.err;
  expect_page(read_trn(t / "PAGE.TRN"), pcx, read_pbm(stem + f.decode));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, LayoutPage, testing::ValuesIn(layout_fixtures()),
                         [](const testing::TestParamInfo<LayoutFixture>& info) { return info.param.name; });

// Every entry of the layout table is the layout of a fixture page.
TEST(LayoutTable, EveryLayoutHasAFixture) {
  std::set<const PageLayout*> shown;
  for (const LayoutFixture& f : layout_fixtures()) {
    const Bytes pcx = read_file(layouts_dir + f.name + ".pcx");
    shown.insert(find_layout(static_cast<unsigned char>(pcx[3]), static_cast<unsigned char>(pcx[65])));
  }
  for (const PageLayout* layout = page_layouts().begin; layout != page_layouts().end; ++layout) {
    EXPECT_TRUE(shown.contains(layout)) << "no fixture in layouts/ for the layout " << layout->name;
  }
}

constexpr const char* expect = ".expect.pbm";

struct DcxFixture {
  const char* name;
  int pages;
  const char* dir = "";           // under the fixtures
  const char* decode = ".pbm";    // the suffix of each page's decode
};

void PrintTo(const DcxFixture& f, std::ostream* os) { *os << f.name; }

std::string two_digits(int n) { return std::string(n < 10 ? "0" : "") + std::to_string(n); }

class DcxPages : public testing::TestWithParam<DcxFixture> {};

TEST_P(DcxPages, EveryPageMatchesItsDecode) {
  const DcxFixture f = GetParam();
  TempDir t;
  const std::string stem = std::string(FIXTURES) + "/" + f.dir + f.name;
  Bytes dcx = read_file(stem + ".dcx");
  write_file(t / "pages.dcx", dcx);
  RunResult r = run_in_process({"pages.dcx"}, t.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with(" FROM: PAGES.DCX  (" + std::to_string(f.pages) + " pages)\n"));
  for (int page = 1; page <= f.pages; ++page) {
    SCOPED_TRACE("page " + std::to_string(page));
    std::string number = two_digits(page);
    auto at = [&dcx](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(dcx[i])); };
    std::size_t offset = at(4 * page) | at(4 * page + 1) << 8 | at(4 * page + 2) << 16 | at(4 * page + 3) << 24;
    std::string decode = stem;
    decode.append("-").append(number).append(f.decode);
    expect_page(read_trn(t / ("PAGES" + number + ".TRN")), dcx.substr(offset, 128), read_pbm(decode));
  }
  EXPECT_FALSE(file_exists(t / ("PAGES" + two_digits(f.pages + 1) + ".TRN")));
}

// layouts.dcx has pages of seven layouts, the 8-bit ones first and last;
// shuffled.dcx lists its pages out of the order they are stored in, so
// that an 8-bit page's palette ends at the next greater offset, not the next
// listed; magick_mixed.dcx is ImageMagick's own.
INSTANTIATE_TEST_SUITE_P(Fixtures, DcxPages,
                         testing::Values(DcxFixture{"fax3", 3}, DcxFixture{"wide2", 2},
                                         DcxFixture{"layouts", 7, "layouts/", expect},
                                         DcxFixture{"shuffled", 3, "layouts/", expect},
                                         DcxFixture{"magick_mixed", 3, "layouts/", expect}),
                         [](const testing::TestParamInfo<DcxFixture>& info) { return std::string(info.param.name); });

}  // namespace
