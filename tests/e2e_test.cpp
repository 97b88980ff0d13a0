// The built program, run in a temporary folder: names, messages, statuses,
// the files it writes, and real failures of the disk and of reads.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "gtest/gtest.h"
#include "tests/harness.h"

namespace {

namespace fs = std::filesystem;

// Three one-byte PCX lines; the first two become TRN lines.
const Bytes small_page = pcx_header(0, 2, 1) + "\xC1\xFF\x0F\xC1\xF0";
const Bytes small_trn = trn_sig + Bytes("\x8A\x00\x00\x04\x89\xFC", 6);

// Ten lines of alternating pixels, 2560 TRN bytes each: one full output
// block and a last partial one of 9216 bytes.
const Bytes big_page = pcx_header(0, 10, 320) + Bytes(11 * 320, '\xAA');
const Bytes big_trn = trn_sig + Bytes(10 * 2560, '\x01');

std::string from_to(const std::string& from, const std::string& to) {
  return " FROM: " + from + "\n   TO: " + to + "\n";
}

struct Case {
  const char* name;
  std::function<void(const TempDir&)> setup;
  std::vector<std::string> args;  // "@" stands for the temporary folder
  int status;
  std::string out;
  std::string err;  // after the banner
  std::vector<std::pair<std::string, Bytes>> files = {};  // expected contents
  std::vector<std::string> absent = {};
  ProgramOptions options = {};
};

std::string expand(const std::string& s, const TempDir& t) {
  std::string r = s;
  for (std::size_t at; (at = r.find('@')) != std::string::npos;) r.replace(at, 1, t.path());
  return r;
}

void put(const TempDir& t, const std::string& name, const Bytes& data) {
  fs::create_directories(fs::path(t / name).parent_path());
  write_file(t / name, data);
}

// A case's setup that writes one file.
auto one_file(const std::string& name, const Bytes& data) {
  return [name, data](const TempDir& t) { put(t, name, data); };
}

const std::string long_dir = "Scans/" + std::string(70, 'd') + "/" + std::string(40, 'e');

void run_case(const Case& c) {
  SCOPED_TRACE(c.name);
  TempDir t;
  c.setup(t);
  std::vector<std::string> args;
  for (const std::string& a : c.args) args.push_back(expand(a, t));
  RunResult r = run_tarnconv_program(args, t.path(), c.options);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.out, expand(c.out, t));
  EXPECT_EQ(r.err, banner + expand(c.err, t));
  for (const auto& [name, data] : c.files) {
    EXPECT_TRUE(file_exists(t / name)) << name;
    EXPECT_TRUE(read_file(t / name) == data) << name << " differs";
  }
  for (const std::string& name : c.absent) EXPECT_FALSE(file_exists(t / name)) << name;
}

const std::string page_out = from_to("PAGE.PCX", "PAGE.TRN") + "      \r";

TEST(Program, NamesAndPages) {
  auto page = [](const char* name) { return one_file(name, small_page); };
  const Case cases[] = {
      {"lower-case input, upper-case output", page("page.pcx"), {"page.pcx"}, 0, page_out, "",
       {{"PAGE.TRN", small_trn}, {"page.pcx", small_page}}},
      {"existing lower-case output is overwritten",
       [](const TempDir& t) {
         put(t, "page.pcx", small_page);
         put(t, "page.trn", "old");
       },
       {"page.pcx"}, 0, page_out, "", {{"page.trn", small_trn}}, {"PAGE.TRN"}},
      {"second argument without extension", page("page.pcx"), {"page.pcx", "out"}, 0,
       from_to("PAGE.PCX", "OUT.TRN") + "      \r", "", {{"OUT.TRN", small_trn}}},
      {"second argument with extension", page("page.pcx"), {"page.pcx", "out.img"}, 0,
       from_to("PAGE.PCX", "OUT.IMG") + "      \r", "", {{"OUT.IMG", small_trn}}},
      {"drive and backslashes", page("Sub/page.pcx"), {"c:sub\\page.pcx", "C:SUB\\OUT"}, 0,
       from_to("C:SUB\\PAGE.PCX", "C:SUB\\OUT.TRN") + "      \r", "", {{"Sub/OUT.TRN", small_trn}}},
      {"empty input", [](const TempDir& t) { put(t, "empty.pcx", ""); }, {"empty.pcx"}, 0,
       from_to("EMPTY.PCX", "EMPTY.TRN"), "", {{"EMPTY.TRN", trn_sig}}},
      {"page cut inside line 12 of 25",
       [](const TempDir& t) { put(t, "cut.pcx", pcx_header(0, 25, 1) + Bytes(12, '\0')); }, {"cut.pcx"}, 0,
       from_to("CUT.PCX", "CUT.TRN") + "   15\r", "",
       {{"CUT.TRN", trn_sig + [] {
           Bytes lines;
           for (int i = 0; i < 11; ++i) lines += Bytes("\x00\x08\x89\xF8", 4);
           return lines;
         }()}}},
  };
  for (const Case& c : cases) run_case(c);
}

// Only the first 80 characters of a name are upper-cased; the folder
// named, however long, is where the output goes.
TEST(Program, OutputLandsInTheFolderNamed) {
  for (const std::string& sub : {std::string("Scans"), long_dir}) {
    TempDir t;
    put(t, sub + "/page1.pcx", small_page);
    std::string in = t / (sub + "/page1.pcx");
    std::string shown = in;
    for (std::size_t i = 0; i < 80 && i < shown.size(); ++i) {
      shown[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(shown[i])));
    }
    std::string out_name = fs::path(shown).stem().string() + ".TRN";  // "page1.TRN" past the 80th
    std::string shown_dir = shown.substr(0, shown.rfind('/') + 1);
    RunResult r = run_tarnconv_program({in}, "/");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, from_to(shown, shown_dir + out_name) + "      \r");
    EXPECT_TRUE(read_file(t / (sub + "/" + out_name)) == small_trn) << sub;
  }
}

TEST(Program, UsageAndUnopenableInput) {
  TempDir t;
  RunResult usage = run_tarnconv_program({}, t.path());
  EXPECT_EQ(usage.status, 1);
  EXPECT_EQ(usage.out, "");
  EXPECT_TRUE(usage.err.starts_with(banner + " \nThere are two ways to use this program."));
  EXPECT_TRUE(usage.err.ends_with("explicitly\n        specified.\n"));
  EXPECT_EQ(std::count(usage.err.begin(), usage.err.end(), '\n'), 23);

  const Case cases[] = {
      {"missing input", [](const TempDir&) {}, {"nope.pcx"}, 2, "", "NOPE.PCX: No such file or directory\n"},
      {"input is a folder", [](const TempDir& t) { fs::create_directory(t / "folder"); }, {"folder"}, 2, "", "FOLDER: Is a directory\n"},
  };
  for (const Case& c : cases) run_case(c);
}

TEST(Program, OutputThatCannotBeCreatedOrWritten) {
  const Case cases[] = {
      {"signature write fails",
       [](const TempDir& t) {
         put(t, "page.pcx", small_page);
         fs::create_symlink("/dev/full", t / "PAGE.TRN");
       },
       {"page.pcx"}, 3, "", "PAGE.TRN: No space left on device\n"},
      {"missing folder", [](const TempDir& t) { put(t, "page.pcx", small_page); }, {"page.pcx", "nodir\\out"}, 3,
       "", "NODIR\\OUT.TRN: No such file or directory\n"},
      {"a folder where the file should be",
       [](const TempDir& t) {
         put(t, "page.pcx", small_page);
         fs::create_directory(t / "PAGE.TRN");
       },
       {"page.pcx"}, 3, "", "PAGE.TRN: Is a directory\n"},
  };
  for (const Case& c : cases) run_case(c);
}

TEST(Program, RefusesToOverwriteItsInput) {
  auto setup = [](const TempDir& t) {
    put(t, "page.trn", small_page);
    fs::create_symlink("page.trn", t / "link.img");
  };
  const Case cases[] = {
      {"input named .TRN", setup, {"page.trn"}, 3, "", "'PAGE.TRN': Output file is the input file\n",
       {{"page.trn", small_page}}},
      {"second argument names the input", setup, {"page.trn", "PAGE.TRN"}, 3, "",
       "'PAGE.TRN': Output file is the input file\n", {{"page.trn", small_page}}},
      {"second argument is a link to the input", setup, {"page.trn", "link.img"}, 3, "",
       "'LINK.IMG': Output file is the input file\n", {{"page.trn", small_page}}},
  };
  for (const Case& c : cases) run_case(c);
}

TEST(Program, DiskAndReadFailures) {
  auto big = [](const TempDir& t) { put(t, "in.pcx", big_page); };
  const std::string head = from_to("IN.PCX", "IN.TRN");
  const std::string shim = std::string("LD_PRELOAD=") + IO_SHIM;
  const std::string asan_order = "ASAN_OPTIONS=verify_asan_link_order=0";
  const Case cases[] = {
      {"short block write, then an error: reported with the output's name", big, {"in.pcx", "out"}, 255,
       from_to("IN.PCX", "OUT.TRN") + "      \r", "OUT.TRN: File too large\n",
       {{"OUT.TRN", big_trn.substr(0, 18 + 10000)}}, {}, {18 + 10000, {}}},
      {"only the last partial write fails", big, {"in.pcx"}, 255, head + "    0\r      \r",
       "IN.TRN: File too large\n", {{"IN.TRN", big_trn.substr(0, 18 + 16384)}}, {}, {18 + 16384, {}}},
      {"writes that take a few bytes at a time", big, {"in.pcx"}, 0, head + "    0\r      \r", "",
       {{"IN.TRN", big_trn}}, {}, {RLIM_INFINITY, {shim, asan_order, "TARN_WRITE_CHUNK=7"}}},
      {"the close of the output fails", big, {"in.pcx"}, 255, head + "    0\r      \r", "IN.TRN: Input/output error\n",
       {{"IN.TRN", big_trn}}, {}, {RLIM_INFINITY, {shim, asan_order, "TARN_CLOSE_FAILS=1"}}},
      {"a write that takes nothing: the signature", big, {"in.pcx"}, 3, "", "IN.TRN: Input/output error\n",
       {{"IN.TRN", ""}}, {}, {RLIM_INFINITY, {shim, asan_order, "TARN_WRITE_ZERO_AFTER=0"}}},
      {"a block write that takes nothing after 10000 bytes", big, {"in.pcx"}, 255, head + "      \r",
       "IN.TRN: Input/output error\n", {{"IN.TRN", big_trn.substr(0, 18 + 10000)}}, {},
       {RLIM_INFINITY, {shim, asan_order, "TARN_WRITE_ZERO_AFTER=10018"}}},
      {"read error inside the page data", big, {"in.pcx"}, 255, head, "IN.PCX: Input/output error\n",
       {{"IN.TRN", trn_sig}}, {}, {RLIM_INFINITY, {shim, asan_order, "TARN_READ_FAIL_AFTER=228"}}},
      {"read error after a whole input block", big, {"in.pcx"}, 255, head, "IN.PCX: Input/output error\n",
       {}, {}, {RLIM_INFINITY, {shim, asan_order, "TARN_READ_FAIL_AFTER=128"}}},
  };
  for (const Case& c : cases) run_case(c);
}

TEST(Trn2Pbm, WritesThePageOrRejectsABrokenFile) {
  TempDir t;
  struct {
    const char* name;
    Bytes trn;
    int status;
    std::string err;
  } cases[] = {
      {"good", small_trn, 0, ""},
      {"no signature", Bytes("Tarn Image Fil\x1A\xAA\xBB\x8A\x00", 19), 1,
       "trn2pbm: good.trn: not a TRN file (no signature)\n"},
      {"runs overrun the line", trn_sig + Bytes("\x8A\x00\x89\xFF\x02", 5), 1,
       "trn2pbm: good.trn: line 2: runs overrun 2560 pixels\n"},
      {"cut inside a line", trn_sig + Bytes("\x8A\x00\x89", 3), 1,
       "trn2pbm: good.trn: line 2: the file ends inside a run length\n"},
      {"cut between runs", trn_sig + Bytes("\x89\xFF", 2), 1, "trn2pbm: good.trn: line 1: the file ends inside the line\n"},
  };
  for (const auto& c : cases) {
    write_file(t / "good.trn", c.trn);
    RunResult r = run_program(TRN2PBM_BIN, {"good.trn", "out.pbm"}, t.path());
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
  }
  // The good page: two lines, the second with its pixels 0 to 3 black.
  write_file(t / "good.trn", small_trn);
  RunResult r = run_program(TRN2PBM_BIN, {"good.trn"}, t.path());
  Bytes rows(2 * 320, '\0');
  rows[320] = '\xF0';
  EXPECT_TRUE(r.out == "P4\n2560 2\n" + rows);
}

// DCX files.

const Bytes page_b = pcx_header(0, 1, 1) + Bytes("\x0F\x00", 2);  // one line: pixels 0 to 3 black
const Bytes trn_b = trn_sig + Bytes("\x00\x04\x89\xFC", 4);

std::string dcx_out(const std::string& from, int npages, const std::vector<std::string>& to) {
  std::string out = " FROM: " + from + "  (" + std::to_string(npages) + " pages)\n";
  for (const std::string& name : to) out += "   TO: " + name + "\n      \r";
  return out;
}

// A directory of `offsets` (no terminating 0 added), then `tail`.
Bytes directory(const std::vector<std::uint32_t>& offsets, const Bytes& tail = "") {
  Bytes d = le32(987654321);
  for (std::uint32_t o : offsets) d += le32(o);
  return d + tail;
}

TEST(Dcx, PagesAndTheirNames) {
  const Bytes fax = make_dcx({small_page, page_b, small_page});
  const Case cases[] = {
      {"three pages", one_file("fax.dcx", fax), {"fax.dcx"}, 0,
       dcx_out("FAX.DCX", 3, {"FAX01.TRN", "FAX02.TRN", "FAX03.TRN"}), "",
       {{"FAX01.TRN", small_trn}, {"FAX02.TRN", trn_b}, {"FAX03.TRN", small_trn}}},
      {"a base of seven characters", one_file("monthly.dcx", fax), {"monthly.dcx"}, 0,
       dcx_out("MONTHLY.DCX", 3, {"MONTHL01.TRN", "MONTHL02.TRN", "MONTHL03.TRN"}), "", {{"MONTHL02.TRN", trn_b}}},
      {"output with extension", one_file("fax.dcx", fax), {"fax.dcx", "out.img"}, 0,
       dcx_out("FAX.DCX", 3, {"OUT01.IMG", "OUT02.IMG", "OUT03.IMG"}), "", {{"OUT03.IMG", small_trn}}},
      {"output without extension", one_file("fax.dcx", fax), {"fax.dcx", "out"}, 0,
       dcx_out("FAX.DCX", 3, {"OUT01.TRN", "OUT02.TRN", "OUT03.TRN"}), "", {{"OUT01.TRN", small_trn}}},
  };
  for (const Case& c : cases) run_case(c);
}

TEST(Dcx, AtMost63PagesAreTaken) {
  const struct {
    const char* name;
    Bytes dcx;
  } cases[] = {
      {"100 offsets", directory(std::vector<std::uint32_t>(100, 404), page_b)},
      {"63 offsets and no 0 in the first 256 bytes", directory(std::vector<std::uint32_t>(63, 256), page_b)},
      {"1023 pages", make_dcx(std::vector<Bytes>(1023, page_b))},
  };
  for (const auto& c : cases) {
    TempDir t;
    write_file(t / "many.dcx", c.dcx);
    RunResult r = run_tarnconv_program({"many.dcx"}, t.path());
    EXPECT_EQ(r.status, 0) << c.name;
    EXPECT_TRUE(r.out.starts_with(" FROM: MANY.DCX  (63 pages)\n")) << c.name;
    EXPECT_TRUE(read_file(t / "MANY01.TRN") == trn_b && read_file(t / "MANY63.TRN") == trn_b) << c.name;
    EXPECT_FALSE(file_exists(t / "MANY64.TRN")) << c.name;
  }
}

TEST(Dcx, BadDirectoriesAndPages) {
  const std::string bad = "'FAX.DCX': Bad PCX/DCX file\n";
  const std::string invalid = "'FAX.DCX': Invalid PCX/DCX header\n";
  Bytes nested = make_dcx({small_page, make_dcx({small_page}), small_page});
  Bytes past_end = make_dcx({small_page, page_b, small_page});
  Bytes first_past_end = past_end;
  Bytes second_past_end = past_end;
  first_past_end.replace(4, 4, le32(1 << 20));
  second_past_end.replace(8, 4, le32(1 << 20));
  Bytes second_negative = past_end;
  second_negative.replace(8, 4, le32(0x80000000));
  const Case cases[] = {
      {"signature then 0", one_file("fax.dcx", directory({0}, small_page)), {"fax.dcx"}, 255, "", invalid},
      {"the signature alone", one_file("fax.dcx", directory({})), {"fax.dcx"}, 255, "", invalid},
      {"directory cut by the end of the file: offsets 300 and 0x1234",
       one_file("fax.dcx", directory({300}, "\x34\x12")), {"fax.dcx"}, 255, " FROM: FAX.DCX  (2 pages)\n", bad,
       {}, {"FAX01.TRN"}},
      {"a page that is itself a DCX", one_file("fax.dcx", nested), {"fax.dcx"}, 255,
       dcx_out("FAX.DCX", 3, {"FAX01.TRN"}), bad, {{"FAX01.TRN", small_trn}}, {"FAX02.TRN", "FAX03.TRN"}},
      {"first page past the end of the file", one_file("fax.dcx", first_past_end), {"fax.dcx"}, 255,
       " FROM: FAX.DCX  (3 pages)\n", bad, {}, {"FAX01.TRN"}},
      {"a later page past the end: the signature alone, and the run goes on",
       one_file("fax.dcx", second_past_end), {"fax.dcx"}, 0,
       " FROM: FAX.DCX  (3 pages)\n   TO: FAX01.TRN\n      \r   TO: FAX02.TRN\n   TO: FAX03.TRN\n      \r", "",
       {{"FAX01.TRN", small_trn}, {"FAX02.TRN", trn_sig}, {"FAX03.TRN", small_trn}}},
      {"a negative page offset", one_file("fax.dcx", second_negative), {"fax.dcx"}, 255,
       dcx_out("FAX.DCX", 3, {"FAX01.TRN"}), bad, {{"FAX01.TRN", small_trn}}, {"FAX02.TRN"}},
  };
  for (const Case& c : cases) run_case(c);
}

TEST(Dcx, ShortPageReadsOnIntoWhatFollows) {
  // Page 1 promises 3 lines of 1 byte but holds one; its next bytes are the
  // start of page 2's header (0x0A 0x05 0x01). Page 2 is read from its own
  // offset all the same.
  Bytes fax = make_dcx({pcx_header(0, 3, 1) + '\0', small_page});
  Case c{"short page", one_file("fax.dcx", fax), {"fax.dcx"}, 0, dcx_out("FAX.DCX", 2, {"FAX01.TRN", "FAX02.TRN"}),
         "",
         {{"FAX01.TRN", trn_sig + Bytes("\x00\x08\x89\xF8"
                                        "\x00\x04\x01\x01\x01\x01\x89\xF8"
                                        "\x00\x05\x01\x01\x89\xF9",
                                        18)},
          {"FAX02.TRN", small_trn}}};
  run_case(c);
}

TEST(Dcx, FailureOnALaterPageKeepsTheEarlierFiles) {
  Bytes fax = make_dcx({small_page, big_page, small_page});
  const Case cases[] = {
      {"write fails on page 2", one_file("fax.dcx", fax), {"fax.dcx"}, 255,
       dcx_out("FAX.DCX", 3, {"FAX01.TRN"}) + "   TO: FAX02.TRN\n    0\r      \r", "FAX02.TRN: File too large\n",
       {{"FAX01.TRN", small_trn}}, {"FAX03.TRN"}, {20000, {}}},
      {"page 2 would overwrite the input",
       [fax](const TempDir& t) {
         put(t, "fax.dcx", fax);
         fs::create_symlink("fax.dcx", t / "FAX02.TRN");
       },
       {"fax.dcx"}, 3, dcx_out("FAX.DCX", 3, {"FAX01.TRN"}), "'FAX02.TRN': Output file is the input file\n",
       {{"FAX01.TRN", small_trn}, {"fax.dcx", fax}}, {"FAX03.TRN"}},
  };
  for (const Case& c : cases) run_case(c);
}

// Hostile inputs: each gets its exact answer, and nothing worse.

Bytes repeat(const Bytes& b, int n) {
  Bytes out;
  for (int i = 0; i < n; ++i) out += b;
  return out;
}

const Bytes zero_line = Bytes("\x8A\x00", 2);
const Bytes first_byte_line = Bytes("\x00\x08\x89\xF8", 4);  // pixels 0 to 7 black

// Page layouts that are not read.

std::string unsupported(const std::string& name, int bits, int planes) {
  return "'" + name + "': Unsupported PCX page (bits per pixel " + std::to_string(bits) + ", planes " +
         std::to_string(planes) + ")\n";
}

Bytes with_layout(Bytes page, int bits, int planes) {
  page[3] = static_cast<char>(bits);
  page[65] = static_cast<char>(planes);
  return page;
}

TEST(Layouts, PagesOfOtherLayoutsAreRefusedWithoutAnOutputFile) {
  struct {
    const char* name;
    Bytes page;
    int bits, planes;
  } refused[] = {
      {"2 bits in 2 planes", with_layout(small_page, 2, 2), 2, 2},
      {"24 bits in 1 plane", with_layout(small_page, 24, 1), 24, 1},
      {"8 bits in 2 planes", with_layout(small_page, 8, 2), 8, 2},
      {"8 bits in 5 planes", with_layout(small_page, 8, 5), 8, 5},
      {"8 bits in 0 planes", with_layout(small_page, 8, 0), 8, 0},
      {"1 bit in 5 planes", with_layout(small_page, 1, 5), 1, 5},
      {"0 bits in 2 planes", with_layout(small_page, 0, 2), 0, 2},
      {"2 bits in 0 planes", with_layout(small_page, 2, 0), 2, 0},
      {"3 bits in 1 plane", with_layout(small_page, 3, 1), 3, 1},
      {"4 bits in 4 planes", with_layout(small_page, 4, 4), 4, 4},
      {"255 bits in 255 planes", with_layout(small_page, 255, 255), 255, 255},
      {"four bytes of text, GIF8", "GIF8", '8', 0},
      {"a PNG named .pcx", read_file(std::string(FIXTURES) + "/layouts/png_named.pcx"), 'G', 0},
      {"a text file named .pcx", read_file(std::string(FIXTURES) + "/layouts/text_named.pcx"), 'e', 'o'},
  };
  for (const auto& r : refused) {
    Case c{r.name, one_file("h.pcx", r.page), {"h.pcx"}, 255, "", unsupported("H.PCX", r.bits, r.planes), {},
           {"H.TRN"}};
    run_case(c);
  }
  // In a DCX the run stops at such a page, as at a bad page.
  Case dcx{"a DCX whose second page is 24 bits in 1 plane",
           one_file("fax.dcx", make_dcx({small_page, with_layout(small_page, 24, 1), small_page})), {"fax.dcx"}, 255,
           dcx_out("FAX.DCX", 3, {"FAX01.TRN"}), unsupported("FAX.DCX", 24, 1), {{"FAX01.TRN", small_trn}},
           {"FAX02.TRN", "FAX03.TRN"}};
  run_case(dcx);
}

// An 8-bit page's 256-colour palette is the last 769 bytes of its extent:
// from its offset to the next greater offset listed, or to the end of the
// file. Page 1 here, of greys 127 128 0 255, is ".#.#" with a palette of
// reversed greys and "#.#" without it.
TEST(Layouts, The256ColourPaletteEndsThePagesExtent) {
  const Bytes greys = with_layout(pcx_header(0, 1, 4), 8, 1) + Bytes("\x7F\x80\x00\xC1\xFF\x00", 6);
  Bytes palette(1, '\x0C');
  for (int i = 0; i < 256; ++i) palette += Bytes(3, static_cast<char>(255 - i));
  const Bytes with_palette = greys + palette;
  const Bytes by_palette = trn_sig + Bytes("\x01\x01\x01\x01\x89\xFC", 6);
  const Bytes as_greys = trn_sig + Bytes("\x00\x01\x01\x01\x89\xFD", 6);
  const std::uint32_t first = 4 + 3 * 4;  // after a directory of two offsets and the 0
  const auto after = [first](const Bytes& page) { return first + static_cast<std::uint32_t>(page.size()); };
  const Case cases[] = {
      {"the palette ends where the next page starts", one_file("fax.dcx", make_dcx({with_palette, small_page})),
       {"fax.dcx"}, 0, dcx_out("FAX.DCX", 2, {"FAX01.TRN", "FAX02.TRN"}), "",
       {{"FAX01.TRN", by_palette}, {"FAX02.TRN", small_trn}}},
      {"listed last but stored first: the extent ends at the page stored next",
       one_file("fax.dcx", directory({after(with_palette), first, 0}, with_palette + small_page)), {"fax.dcx"}, 0,
       dcx_out("FAX.DCX", 2, {"FAX01.TRN", "FAX02.TRN"}), "", {{"FAX01.TRN", small_trn}, {"FAX02.TRN", by_palette}}},
      {"a palette only after the next page is not this page's",
       one_file("fax.dcx", make_dcx({greys, small_page + palette})), {"fax.dcx"}, 0,
       dcx_out("FAX.DCX", 2, {"FAX01.TRN", "FAX02.TRN"}), "", {{"FAX01.TRN", as_greys}, {"FAX02.TRN", small_trn}}},
      // Page 2's header read finds nothing and keeps page 1's header: an
      // 8-bit page of no data.
      {"the next offset lies past the end of the file: the extent ends with the file",
       one_file("fax.dcx", directory({first, 1 << 20, 0}, with_palette)), {"fax.dcx"}, 0,
       dcx_out("FAX.DCX", 2, {"FAX01.TRN"}) + "   TO: FAX02.TRN\n", "", {{"FAX01.TRN", by_palette}, {"FAX02.TRN", trn_sig}}},
  };
  for (const Case& c : cases) run_case(c);
}

// Both streams into one file, as `2>&1` or a pipe to tee makes them: each
// message comes after the lines printed before it. Page 1 runs to the end
// of the file two lines short of its total, so no progress count and no
// blanking have flushed its FROM and TO lines when the message comes.
TEST(Messages, StandardOutputComesBeforeAMessageInOneFile) {
  const Bytes unfinished = pcx_header(0, 5, 1) + Bytes(3, '\0');
  const Bytes not_read = with_layout(small_page, 24, 1);
  const std::uint32_t first = 4 + 3 * 4;
  const struct {
    const char* name;
    Bytes dcx;
    std::string message;
  } cases[] = {
      {"the second page at 0x80000000, negative as a signed offset",
       directory({first, 0x80000000, 0}, unfinished), "'FAX.DCX': Bad PCX/DCX file\n"},
      {"the second page of a layout not read",
       directory({first + static_cast<std::uint32_t>(not_read.size()), first, 0}, not_read + unfinished),
       unsupported("FAX.DCX", 24, 1)},
  };
  for (const auto& c : cases) {
    TempDir t;
    write_file(t / "fax.dcx", c.dcx);
    RunResult r = run_tarnconv_program({"fax.dcx"}, t.path(), {RLIM_INFINITY, {}, true});
    EXPECT_EQ(r.status, 255) << c.name;
    EXPECT_EQ(r.out, banner + " FROM: FAX.DCX  (2 pages)\n   TO: FAX01.TRN\n" + c.message) << c.name;
    EXPECT_TRUE(read_file(t / "FAX01.TRN") == trn_sig + repeat(first_byte_line, 2)) << c.name;
  }
}


TEST(Hostile, PcxHeadersAndRuns) {
  const std::string head = from_to("H.PCX", "H.TRN");
  auto file = [](const Bytes& data) { return one_file("h.pcx", data); };
  std::string count_down;
  for (int left = 90; left >= 0; left -= 10) count_down += (left < 10 ? "    " : "   ") + std::to_string(left) + "\r";
  const Case cases[] = {
      {"bplin 0: every byte ends a line", file(pcx_header(0, 3, 0) + Bytes(4, '\0')), {"h.pcx"}, 0,
       head + "      \r", "", {{"H.TRN", trn_sig + repeat(zero_line, 3)}}},
      {"bplin 65535: one line of 65535 bytes, cut at 320",
       file(pcx_header(0, 1, 65535) + repeat(Bytes("\xFF\x00", 2), 1040) + Bytes(16, '\0')), {"h.pcx"}, 0,
       head + "      \r", "", {{"H.TRN", trn_sig + Bytes("\x00\x8A\x00", 3)}}},
      {"y2 below y1", file(pcx_header(5, 2, 1) + Bytes(3, '\0')), {"h.pcx"}, 0, head + "      \r", "",
       {{"H.TRN", trn_sig + first_byte_line}}},
      {"y1 -32768, y2 32767: the total wraps to -1", file(pcx_header(-32768, 32767, 1) + Bytes(3, '\0')),
       {"h.pcx"}, 0, head + "      \r", "", {{"H.TRN", trn_sig + first_byte_line}}},
      {"y1 32767, y2 -32768: the total wraps to 1", file(pcx_header(32767, -32768, 1) + Bytes(3, '\0')),
       {"h.pcx"}, 0, head + "      \r", "", {{"H.TRN", trn_sig + first_byte_line}}},
      {"y2 32767 with five bytes of data", file(pcx_header(0, 32767, 1) + Bytes(5, '\0')), {"h.pcx"}, 0, head,
       "", {{"H.TRN", trn_sig + repeat(first_byte_line, 4)}}},
      {"runs that span many lines", file(pcx_header(0, 100, 1) + "\xFF\xAA\xFF\xAA"), {"h.pcx"}, 0,
       head + count_down + "      \r", "",
       {{"H.TRN", trn_sig + repeat(Bytes(8, '\x01') + "\x89\xF8", 100)}}},
      {"nothing but 0xC0: 192 bits per pixel in 192 planes", file(Bytes(1000, '\xC0')), {"h.pcx"}, 255, "",
       "'H.PCX': Unsupported PCX page (bits per pixel 192, planes 192)\n", {}, {"H.TRN"}},
  };
  for (const Case& c : cases) run_case(c);
  // Missing header bytes are zeros: cut before byte 3 it is a 1-bit page.
  for (std::size_t cut : {1, 3, 6, 7, 10, 11, 66, 67, 127}) {
    Case c{"header cut short", file(pcx_header(0, 2, 1).substr(0, cut)), {"h.pcx"}, 0, head, "",
           {{"H.TRN", trn_sig}}};
    SCOPED_TRACE(cut);
    run_case(c);
  }
}

TEST(Hostile, DcxOffsets) {
  const std::string bad = "'H.DCX': Bad PCX/DCX file\n";
  auto file = [](const Bytes& data) { return one_file("h.dcx", data); };
  auto with_offsets = [](Bytes dcx, const std::vector<std::uint32_t>& offsets) {
    for (std::size_t i = 0; i < offsets.size(); ++i) dcx.replace(4 + 4 * i, 4, le32(offsets[i]));
    return dcx;
  };
  const Bytes two = make_dcx({small_page, page_b}, 4);  // pages at 20 and 153
  Bytes ends_in_zero = directory({0, 0}, Bytes(20, '\0'));
  ends_in_zero = with_offsets(ends_in_zero, {static_cast<std::uint32_t>(ends_in_zero.size() - 1)});
  Bytes ends_in_b1 = ends_in_zero;
  ends_in_b1.back() = '\xB1';
  const std::string one_bad_page = " FROM: H.DCX  (1 pages)\n";
  const Case cases[] = {
      {"a page inside the directory: a header of zeros", file(directory({8, 0}, Bytes(300, '\0'))), {"h.dcx"}, 0,
       dcx_out("H.DCX", 1, {"H01.TRN"}), "", {{"H01.TRN", trn_sig + zero_line}}},
      {"two offsets at the same page", file(with_offsets(two, {20, 20})), {"h.dcx"}, 0,
       dcx_out("H.DCX", 2, {"H01.TRN", "H02.TRN"}), "", {{"H01.TRN", small_trn}, {"H02.TRN", small_trn}}},
      {"offsets backwards", file(with_offsets(two, {153, 20})), {"h.dcx"}, 0,
       dcx_out("H.DCX", 2, {"H01.TRN", "H02.TRN"}), "", {{"H01.TRN", trn_b}, {"H02.TRN", small_trn}}},
      {"a page at the last byte, 0x00: the rest of its header is the directory's, 0x3A bits per pixel",
       file(ends_in_zero), {"h.dcx"}, 255, one_bad_page, "'H.DCX': Unsupported PCX page (bits per pixel 58, planes 0)\n",
       {}, {"H01.TRN"}},
      {"a page at the last byte, 0xB1: the directory's signature again", file(ends_in_b1), {"h.dcx"}, 255,
       one_bad_page, bad, {}, {"H01.TRN"}},
      {"first page at 0x7FFFFFFF", file(with_offsets(two, {0x7FFFFFFF})), {"h.dcx"}, 255,
       " FROM: H.DCX  (2 pages)\n", bad, {}, {"H01.TRN"}},
      {"second page at 0x7FFFFFFF", file(with_offsets(two, {20, 0x7FFFFFFF})), {"h.dcx"}, 0,
       dcx_out("H.DCX", 2, {"H01.TRN"}) + "   TO: H02.TRN\n", "", {{"H01.TRN", small_trn}, {"H02.TRN", trn_sig}}},
      {"first page at 0x80000000", file(with_offsets(two, {0x80000000})), {"h.dcx"}, 255,
       " FROM: H.DCX  (2 pages)\n", bad, {}, {"H01.TRN"}},
      {"second page at 0xFFFFFFFF", file(with_offsets(two, {20, 0xFFFFFFFF})), {"h.dcx"}, 255,
       dcx_out("H.DCX", 2, {"H01.TRN"}), bad, {{"H01.TRN", small_trn}}, {"H02.TRN"}},
  };
  for (const Case& c : cases) run_case(c);
}

// 100 MB of runs of 63 white bytes, on lines of 65535 bytes: the page ends
// at its 32767th line, about two thirds into the file, in bounded time and
// in the memory a small page takes.
TEST(Hostile, HundredMegabytesOfWhiteRuns) {
  TempDir t;
  {
    std::ofstream big(t / "big.pcx", std::ios::binary);
    big << pcx_header(0, 32767, 65535);
    const Bytes block = repeat(Bytes("\xFF\xFF", 2), 1 << 19);  // 1 MB
    for (int i = 0; i < 100; ++i) big << block;
  }
  write_file(t / "small.pcx", small_page);
  RunResult small = run_tarnconv_program({"small.pcx"}, t.path());
  RunResult r = run_tarnconv_program({"big.pcx"}, t.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, banner);
  EXPECT_TRUE(r.out.ends_with("   17\r    7\r      \r"));
  EXPECT_TRUE(read_file(t / "BIG.TRN") == trn_sig + repeat(zero_line, 32767));
  EXPECT_LT(r.max_rss_kb, small.max_rss_kb + 2048) << "memory grows with the input";
}

}  // namespace
