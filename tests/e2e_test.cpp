// The built program, run in a temporary folder: names, messages, statuses,
// the files it writes, and real failures of the disk and of reads.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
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
  auto page = [](const char* name) { return [name](const TempDir& t) { put(t, name, small_page); }; };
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

}  // namespace
