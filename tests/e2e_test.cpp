// SPDX-License-Identifier: MIT
// The built program, run in a temporary folder: names, messages, statuses,
// the files it writes, and real failures of the disk and of reads.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>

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
  ProgramOptions options = {};  // "@" in env expanded as in args
  std::function<void(const TempDir&)> check = {};  // anything more to look at afterwards
  // FIFOs made in the folder, each fed its bytes while the program runs.
  std::vector<std::pair<std::string, Bytes>> fifos = {};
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
  ProgramOptions options = c.options;
  for (std::string& var : options.env) var = expand(var, t);
  std::vector<std::unique_ptr<FifoFeeder>> feeders;
  for (const auto& [name, data] : c.fifos) {
    ASSERT_EQ(mkfifo((t / name).c_str(), 0600), 0) << name;
    feeders.push_back(std::make_unique<FifoFeeder>(t / name, data));
  }
  RunResult r = run_tarnconv_program(args, t.path(), options);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.out, expand(c.out, t));
  EXPECT_EQ(r.err, banner + expand(c.err, t));
  for (const auto& [name, data] : c.files) {
    EXPECT_TRUE(file_exists(t / name)) << name;
    EXPECT_TRUE(read_file(t / name) == data) << name << " differs";
  }
  for (const std::string& name : c.absent) EXPECT_FALSE(file_exists(t / name)) << name;
  // Whatever happened, no temporary file is left behind.
  for (const std::string& name : hidden_entries(t.path())) ADD_FAILURE() << "left behind: " << name;
  if (c.check) c.check(t);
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
    std::string oudcx_page_file = fs::path(shown).stem().string() + ".TRN";  // "page1.TRN" past the 80th
    std::string shown_dir = shown.substr(0, shown.rfind('/') + 1);
    RunResult r = run_tarnconv_program({in}, "/");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, from_to(shown, shown_dir + oudcx_page_file) + "      \r");
    EXPECT_TRUE(read_file(t / (sub + "/" + oudcx_page_file)) == small_trn) << sub;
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

// Only "--help" and "--version", exactly and alone, are options; they write
// to standard output alone and touch no file.
TEST(Program, HelpAndVersion) {
  TempDir usage_dir;
  const std::string usage = run_tarnconv_program({}, usage_dir.path()).err;
  const struct {
    std::vector<std::string> args;
    std::string out;
  } options[] = {{{"--help"}, usage}, {{"--version"}, banner}};
  for (const auto& c : options) {
    SCOPED_TRACE(c.args[0]);
    TempDir t;
    put(t, "--help", small_page);  // a file of that name is not converted
    RunResult r = run_tarnconv_program(c.args, t.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.starts_with(c.out)) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(std::distance(fs::directory_iterator(t.path()), fs::directory_iterator()), 1);
  }
  RunResult help = run_tarnconv_program({"--help"}, usage_dir.path());
  EXPECT_NE(help.out.find("/dev/stdin"), std::string::npos);
  EXPECT_TRUE(help.out.ends_with("man tarnconv\n"));
  EXPECT_EQ(run_tarnconv_program({"--version"}, usage_dir.path()).out, banner);

  const std::string missing = ": No such file or directory\n";
  auto nothing = [](const TempDir&) {};
  const Case near_misses[] = {
      {"--HELP", nothing, {"--HELP"}, 2, "", "--HELP" + missing},
      {"-h", nothing, {"-h"}, 2, "", "-H" + missing},
      {"--Version", nothing, {"--Version"}, 2, "", "--VERSION" + missing},
      {"--help with a second argument", nothing, {"--help", "out"}, 2, "", "--HELP" + missing},
      {"--version with a second argument", nothing, {"--version", "out"}, 2, "", "--VERSION" + missing},
      {"./--help", one_file("--help", small_page), {"./--help"}, 0,
       from_to("./--HELP", "./--HELP.TRN") + "      \r", "", {{"--HELP.TRN", small_trn}}},
  };
  for (const Case& c : near_misses) run_case(c);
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

struct stat stat_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

// What stands at the output's name decides how the page is written: a file
// is replaced whole, keeping what describes it; what cannot be replaced is
// written in place as before.
TEST(Program, WhatStandsAtTheOutputName) {
  using Step = std::function<void(const TempDir&)>;
  auto with = [](const Step& more) {
    return [more](const TempDir& t) {
      put(t, "page.pcx", small_page);
      more(t);
    };
  };
  auto link = [](const std::string& to, const TempDir& t, const std::string& at) { fs::create_symlink(to, t / at); };
  auto mode_is = [](mode_t mode) {
    return [mode](const TempDir& t) { EXPECT_EQ(stat_of(t / "PAGE.TRN").st_mode & 07777, mode); };
  };
  // A file to be written in place keeps its inode.
  auto inode = std::make_shared<ino_t>();
  auto same_file = [inode](const std::string& name) {
    return [inode, name](const TempDir& t) {
      EXPECT_EQ(stat_of(t / name).st_ino, *inode) << name << " was replaced, not written in place";
      fs::permissions(t / "sub", fs::perms::owner_all);  // for the folder's removal
    };
  };
  auto in_folder_of_mode = [inode](fs::perms folder_mode) {
    return [inode, folder_mode](const TempDir& t) {
      fs::permissions(t.path(), fs::perms::all);
      put(t, "page.pcx", small_page);
      put(t, "sub/PAGE.TRN", "old");
      fs::permissions(t / "sub/PAGE.TRN", fs::perms(0666));
      *inode = stat_of(t / "sub/PAGE.TRN").st_ino;
      fs::permissions(t / "sub", folder_mode);
    };
  };
  auto options = [](int umask, bool unprivileged) {
    ProgramOptions o;
    o.umask = umask;
    o.unprivileged = unprivileged;
    return o;
  };
  const std::string sub_out = from_to("PAGE.PCX", "SUB\\PAGE.TRN") + "      \r";
  std::vector<Case> cases = {
      {"a link to a file in another folder: the file is replaced, the link stays",
       with([link](const TempDir& t) {
         put(t, "sub/target.trn", "old");
         link("sub/target.trn", t, "PAGE.TRN");
       }),
       {"page.pcx"}, 0, page_out, "", {{"sub/target.trn", small_trn}}, {}, {},
       [](const TempDir& t) { EXPECT_EQ(fs::read_symlink(t / "PAGE.TRN"), "sub/target.trn"); }},
      {"a chain of relative links through two folders",
       with([link](const TempDir& t) {
         put(t, "b/final.trn", "old");
         fs::create_directory(t / "a");
         link("a/one", t, "PAGE.TRN");
         link("../b/two", t, "a/one");
         link("final.trn", t, "b/two");
       }),
       {"page.pcx"}, 0, page_out, "", {{"b/final.trn", small_trn}}, {}, {},
       [](const TempDir& t) {
         EXPECT_TRUE(fs::is_symlink(t / "a/one"));
         EXPECT_TRUE(fs::is_symlink(t / "b/two"));
       }},
      {"a dangling link creates its target",
       with([link](const TempDir& t) {
         fs::create_directory(t / "sub");
         link("sub/new.trn", t, "PAGE.TRN");
       }),
       {"page.pcx"}, 0, page_out, "", {{"sub/new.trn", small_trn}}, {}, {},
       [](const TempDir& t) { EXPECT_TRUE(fs::is_symlink(t / "PAGE.TRN")); }},
      {"a loop of links", with([link](const TempDir& t) {
         link("LOOP", t, "PAGE.TRN");
         link("PAGE.TRN", t, "LOOP");
       }),
       {"page.pcx"}, 3, "", "PAGE.TRN: Too many levels of symbolic links\n"},
      {"a link to a folder", with([link](const TempDir& t) {
         fs::create_directory(t / "sub");
         link("sub", t, "PAGE.TRN");
       }),
       {"page.pcx"}, 3, "", "PAGE.TRN: Is a directory\n"},
      {"an existing file keeps its mode, whatever the umask",
       with([](const TempDir& t) {
         put(t, "PAGE.TRN", "old");
         fs::permissions(t / "PAGE.TRN", fs::perms(0640));
       }),
       {"page.pcx"}, 0, page_out, "", {{"PAGE.TRN", small_trn}}, {}, options(0, false), mode_is(0640)},
      {"a new file: 0666 less the umask 027", with([](const TempDir&) {}), {"page.pcx"}, 0, page_out, "",
       {{"PAGE.TRN", small_trn}}, {}, options(027, false), mode_is(0640)},
      {"a new file: 0666 less the umask 0", with([](const TempDir&) {}), {"page.pcx"}, 0, page_out, "",
       {{"PAGE.TRN", small_trn}}, {}, options(0, false), mode_is(0666)},
      {"a hard link to the old file keeps the old content",
       with([](const TempDir& t) {
         put(t, "PAGE.TRN", "old");
         fs::create_hard_link(t / "PAGE.TRN", t / "OLD.TRN");
       }),
       {"page.pcx"}, 0, page_out, "", {{"PAGE.TRN", small_trn}, {"OLD.TRN", "old"}}},
      {"a file the program may not write is refused, not replaced",
       with([](const TempDir& t) {
         fs::permissions(t.path(), fs::perms::all);
         put(t, "PAGE.TRN", "old");
         fs::permissions(t / "PAGE.TRN", fs::perms(0444));
       }),
       {"page.pcx"}, 3, "", "PAGE.TRN: Permission denied\n", {{"PAGE.TRN", "old"}}, {}, options(-1, true)},
      {"a writable file in a read-only folder is written in place", in_folder_of_mode(fs::perms(0555)),
       {"page.pcx", "sub\\page"}, 0, sub_out, "", {{"sub/PAGE.TRN", small_trn}}, {}, options(-1, true),
       same_file("sub/PAGE.TRN")},
  };
  // Another owner needs the tests to run as root (the program then runs as nobody).
  if (geteuid() == 0) {
    const uid_t nobody = 65534;
    cases.push_back({"owner and group are kept", with([nobody](const TempDir& t) {
                       put(t, "PAGE.TRN", "old");
                       ASSERT_EQ(chown((t / "PAGE.TRN").c_str(), nobody, nobody), 0);
                     }),
                     {"page.pcx"}, 0, page_out, "", {{"PAGE.TRN", small_trn}}, {}, {}, [nobody](const TempDir& t) {
                       EXPECT_EQ(stat_of(t / "PAGE.TRN").st_uid, nobody);
                       EXPECT_EQ(stat_of(t / "PAGE.TRN").st_gid, nobody);
                     }});
    cases.push_back({"a writable file in a sticky folder of another owner is written in place",
                     in_folder_of_mode(fs::perms(01777)), {"page.pcx", "sub\\page"}, 0, sub_out, "",
                     {{"sub/PAGE.TRN", small_trn}}, {}, options(-1, true), same_file("sub/PAGE.TRN")});
  }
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
  const std::string head = from_to("IN.PCX", "IN.TRN");
  const std::string shim = std::string("LD_PRELOAD=") + IO_SHIM;
  const std::string asan_order = "ASAN_OPTIONS=verify_asan_link_order=0";
  // A page that fails leaves nothing of itself: a new output does not
  // appear, an existing one keeps its old content.
  const struct {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
    ProgramOptions options;
    std::string output = "IN.TRN";
  } failures[] = {
      {"the signature write fails (file-size limit)", {"in.pcx"}, 3, "", "IN.TRN: File too large\n", {10, {}}},
      {"short block write, then an error: reported with the output's name", {"in.pcx", "out"}, 255,
       from_to("IN.PCX", "OUT.TRN") + "      \r", "OUT.TRN: File too large\n", {18 + 10000, {}}, "OUT.TRN"},
      {"only the last partial write fails", {"in.pcx"}, 255, head + "    0\r      \r", "IN.TRN: File too large\n",
       {18 + 16384, {}}},
      {"the close of the output fails", {"in.pcx"}, 255, head + "    0\r      \r", "IN.TRN: Input/output error\n",
       {RLIM_INFINITY, {shim, asan_order, "TARN_CLOSE_FAILS=1"}}},
      {"a write that takes nothing: the signature", {"in.pcx"}, 3, "", "IN.TRN: Input/output error\n",
       {RLIM_INFINITY, {shim, asan_order, "TARN_WRITE_ZERO_AFTER=0"}}},
      {"a block write that takes nothing after 10000 bytes", {"in.pcx"}, 255, head + "      \r",
       "IN.TRN: Input/output error\n", {RLIM_INFINITY, {shim, asan_order, "TARN_WRITE_ZERO_AFTER=10018"}}},
      {"the rename into place fails", {"in.pcx"}, 255, head + "    0\r      \r", "IN.TRN: Input/output error\n",
       {RLIM_INFINITY, {shim, asan_order, "TARN_RENAME_FAILS=1"}}},
      {"read error inside the page data", {"in.pcx"}, 255, head, "IN.PCX: Input/output error\n",
       {RLIM_INFINITY, {shim, asan_order, "TARN_READ_FAIL_AFTER=228"}}},
      {"read error after a whole input block", {"in.pcx"}, 255, head, "IN.PCX: Input/output error\n",
       {RLIM_INFINITY, {shim, asan_order, "TARN_READ_FAIL_AFTER=128"}}},
      // The program is ended by the signal: its standard output, still
      // buffered, is lost with it.
      {"a file-size limit with SIGXFSZ at its default", {"in.pcx"}, 128 + SIGXFSZ, "", "", {18 + 10000, {}, {}}},
  };
  for (const auto& f : failures) {
    for (bool existing : {false, true}) {
      Case c{f.name,
             [existing, output = f.output](const TempDir& t) {
               put(t, "in.pcx", big_page);
               if (existing) put(t, output, "old");
             },
             f.args, f.status, f.out, f.err};
      c.options = f.options;
      if (existing) {
        c.files = {{f.output, "old"}};
      } else {
        c.absent = {f.output};
      }
      SCOPED_TRACE(existing ? "over an existing file" : "a new file");
      run_case(c);
    }
  }
  run_case({"writes that take a few bytes at a time", one_file("in.pcx", big_page), {"in.pcx"}, 0,
            head + "    0\r      \r", "", {{"IN.TRN", big_trn}}, {},
            {RLIM_INFINITY, {shim, asan_order, "TARN_WRITE_CHUNK=7"}}});
  // Standard output, a pipe and no terminal, is written only when its buffer
  // fills or the program ends, so this small page is whole and in place
  // before the write that meets SIGPIPE.
  ProgramOptions broken;
  broken.broken_stdout = true;
  run_case({"standard output a pipe nobody reads: SIGPIPE", one_file("in.pcx", big_page), {"in.pcx"},
            128 + SIGPIPE, "", "", {{"IN.TRN", big_trn}}, {}, broken});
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

// trn2pbm as a filter: a file or standard input in, a file or standard
// output out, and one form for every message.
TEST(Trn2Pbm, StreamsNamesAndMessages) {
  Bytes rows(2 * 320, '\0');
  rows[320] = '\xF0';
  const Bytes pbm = "P4\n2560 2\n" + rows;
  const std::string shim = std::string("LD_PRELOAD=") + IO_SHIM;
  auto piped = [](const Bytes& data) {
    ProgramOptions o;
    o.stdin_pipe = data;
    return o;
  };
  const std::string asan_order = "ASAN_OPTIONS=verify_asan_link_order=0";
  auto shimmed = [&shim, &asan_order](const std::string& var) {
    ProgramOptions o;
    o.env = {shim, asan_order, var};
    return o;
  };
  ProgramOptions stdin_file;
  stdin_file.stdin_path = "page.trn";
  ProgramOptions full_stdout;
  full_stdout.stdout_path = "/dev/full";
  ProgramOptions size_limited;
  size_limited.file_size_limit = 100;
  const std::string version = "trn2pbm (tarnconv) " TARNCONV_VERSION "\n";
  const std::string usage = "usage: trn2pbm [TRNFILE [PBMFILE]]\n";
  const struct {
    const char* name;
    std::vector<std::string> args;
    ProgramOptions options;
    int status;
    Bytes out;
    std::string err;
    std::vector<std::pair<std::string, Bytes>> files = {};  // expected contents afterwards
  } cases[] = {
      {"a file to standard output", {"page.trn"}, {}, 0, pbm, ""},
      {"a file to '-'", {"page.trn", "-"}, {}, 0, pbm, ""},
      {"a file to a file", {"page.trn", "out.pbm"}, {}, 0, "", "", {{"out.pbm", pbm}}},
      {"a file to a file, a few bytes a write", {"page.trn", "out.pbm"}, shimmed("TARN_WRITE_CHUNK=7"), 0, "",
       "", {{"out.pbm", pbm}}},
      {"a file named '-'", {"./-", "out.pbm"}, {}, 0, "", "", {{"out.pbm", pbm}}},
      {"no argument: a pipe to standard output", {}, piped(small_trn), 0, pbm, ""},
      {"no argument: a file as standard input", {}, stdin_file, 0, pbm, ""},
      {"'-' to standard output", {"-"}, piped(small_trn), 0, pbm, ""},
      {"'-' to '-'", {"-", "-"}, piped(small_trn), 0, pbm, ""},
      {"'-' to a file", {"-", "out.pbm"}, piped(small_trn), 0, "", "", {{"out.pbm", pbm}}},
      {"a missing file", {"nosuch.trn"}, {}, 1, "", "trn2pbm: nosuch.trn: No such file or directory\n"},
      {"a folder", {"sub"}, {}, 1, "", "trn2pbm: sub: Is a directory\n"},
      {"a read error", {"page.trn"}, shimmed("TARN_READ_FAIL_AFTER=10"), 1, "",
       "trn2pbm: page.trn: Input/output error\n"},
      {"standard input without the signature", {}, piped("P4\n2560 2\n"), 1, "",
       "trn2pbm: standard input: not a TRN file (no signature)\n"},
      {"standard input empty", {"-"}, piped(""), 1, "", "trn2pbm: standard input: not a TRN file (no signature)\n"},
      {"a page of no lines, from a file, leaves the output there", {"empty.trn", "old.pbm"}, {}, 1, "",
       "trn2pbm: empty.trn: no lines\n", {{"old.pbm", "old"}}},
      {"a page of no lines, from standard input", {}, piped(trn_sig), 1, "", "trn2pbm: standard input: no lines\n"},
      {"a folder that is missing for the output", {"page.trn", "nodir/out.pbm"}, {}, 1, "",
       "trn2pbm: nodir/out.pbm: No such file or directory\n"},
      {"a full disk, named", {"page.trn", "/dev/full"}, {}, 1, "", "trn2pbm: /dev/full: No space left on device\n"},
      {"a full disk on standard output", {"page.trn"}, full_stdout, 1, "",
       "trn2pbm: standard output: No space left on device\n"},
      {"a failed close", {"page.trn", "out.pbm"}, shimmed("TARN_CLOSE_FAILS=1"), 1, "",
       "trn2pbm: out.pbm: Input/output error\n"},
      {"a failed close keeps the PBM that was there", {"page.trn", "old.pbm"}, shimmed("TARN_CLOSE_FAILS=1"), 1,
       "", "trn2pbm: old.pbm: Input/output error\n", {{"old.pbm", "old"}}},
      {"a write cut by a file-size limit keeps the PBM that was there", {"page.trn", "old.pbm"}, size_limited, 1,
       "", "trn2pbm: old.pbm: File too large\n", {{"old.pbm", "old"}}},
      {"a failed rename keeps the PBM that was there", {"page.trn", "old.pbm"}, shimmed("TARN_RENAME_FAILS=1"), 1,
       "", "trn2pbm: old.pbm: Input/output error\n", {{"old.pbm", "old"}}},
      {"a PBM over an old one", {"page.trn", "old.pbm"}, {}, 0, "", "", {{"old.pbm", pbm}}},
      {"three arguments", {"page.trn", "out.pbm", "x"}, {}, 2, "", usage},
      {"--version", {"--version"}, {}, 0, version, ""},
      {"--HELP is a file name", {"--HELP"}, {}, 1, "", "trn2pbm: --HELP: No such file or directory\n"},
      {"-h is a file name", {"-h"}, {}, 1, "", "trn2pbm: -h: No such file or directory\n"},
      {"--help with a second argument is a file name", {"--help", "-"}, {}, 1, "",
       "trn2pbm: --help: No such file or directory\n"},
      {"--version with a second argument is a file name", {"--version", "-"}, {}, 1, "",
       "trn2pbm: --version: No such file or directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    write_file(t / "page.trn", small_trn);
    write_file(t / "-", small_trn);
    write_file(t / "empty.trn", trn_sig);
    write_file(t / "old.pbm", "old");
    fs::create_directory(t / "sub");
    RunResult r = run_program(TRN2PBM_BIN, c.args, t.path(), c.options);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.out == c.out) << r.out.substr(0, 40);
    EXPECT_EQ(r.err, c.err);
    for (const auto& [name, data] : c.files) EXPECT_TRUE(read_file(t / name) == data) << name;
    for (const std::string& name : hidden_entries(t.path())) ADD_FAILURE() << "left behind: " << name;
  }

  TempDir t;
  RunResult help = run_program(TRN2PBM_BIN, {"--help"}, t.path());
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with(version + usage)) << help.out;
  EXPECT_NE(help.out.find("trn2pbm PAGE.TRN | pnmtopng > page.png"), std::string::npos);
  EXPECT_EQ(help.err, "");
  EXPECT_TRUE(fs::is_empty(t.path()));
}

// DCX files.

const Bytes page_b = pcx_header(0, 1, 1) + Bytes("\x0F\x00", 2);  // one line: pixels 0 to 3 black
const Bytes trn_b = trn_sig + Bytes("\x00\x04\x89\xFC", 4);

std::string dcx_out(const std::string& from, int npages, const std::vector<std::string>& to) {
  std::string out = " FROM: " + from + "  (" + std::to_string(npages) + " pages)\n";
  for (const std::string& name : to) out += "   TO: " + name + "\n      \r";
  return out;
}

// The TRN file of DCX page `page` of `base`.
std::string dcx_page_file(const std::string& base, int page) {
  char name[32];
  std::snprintf(name, sizeof name, "%s%02d.TRN", base.c_str(), page);
  return name;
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

TEST(Dcx, EveryListedPageUpTo1023IsTaken) {
  const struct {
    const char* name;
    Bytes dcx;
    int npages;
  } cases[] = {
      {"64 pages and a 0", make_dcx(std::vector<Bytes>(64, page_b), 65), 64},
      {"100 pages and a 0", make_dcx(std::vector<Bytes>(100, page_b), 101), 100},
      {"64 pages in 1024 slots", make_dcx(std::vector<Bytes>(64, page_b)), 64},
      {"100 pages in 1024 slots", make_dcx(std::vector<Bytes>(100, page_b)), 100},
      {"1023 pages", make_dcx(std::vector<Bytes>(1023, page_b)), 1023},
      {"1023 pages with no 0 after them", make_dcx(std::vector<Bytes>(1023, page_b), 1023), 1023},
      {"64 slots with no 0, the first page right after them", make_dcx(std::vector<Bytes>(64, page_b), 64), 64},
      {"63 offsets with no 0, the first page at byte 256", directory(std::vector<std::uint32_t>(63, 256), page_b),
       63},
      {"100 offsets with no 0, ended by the page they all name",
       directory(std::vector<std::uint32_t>(100, 404), page_b), 100},
  };
  for (const auto& c : cases) {
    TempDir t;
    write_file(t / "many.dcx", c.dcx);
    RunResult r = run_tarnconv_program({"many.dcx"}, t.path());
    EXPECT_EQ(r.status, 0) << c.name;
    EXPECT_TRUE(r.out.starts_with(" FROM: MANY.DCX  (" + std::to_string(c.npages) + " pages)\n")) << c.name;
    auto name = [](int page) { return dcx_page_file("MANY", page); };
    EXPECT_TRUE(read_file(t / name(1)) == trn_b && read_file(t / name(c.npages)) == trn_b) << c.name;
    EXPECT_FALSE(file_exists(t / name(c.npages + 1))) << c.name;
  }
}

TEST(Dcx, PageNamesGoOnPast99) {
  TempDir t;
  write_file(t / "monthly.dcx", make_dcx(std::vector<Bytes>(100, page_b)));
  RunResult r = run_tarnconv_program({"monthly.dcx"}, t.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("   TO: MONTHL99.TRN\n      \r   TO: MONTHL100.TRN\n"), std::string::npos);
  EXPECT_TRUE(read_file(t / "MONTHL100.TRN") == trn_b);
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
       {{"FAX01.TRN", small_trn}}, {"FAX02.TRN", "FAX03.TRN"}, {20000, {}}},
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
    ProgramOptions merged;
    merged.merge_streams = true;
    RunResult r = run_tarnconv_program({"fax.dcx"}, t.path(), merged);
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

// Inputs that cannot seek: pipes, FIFOs, /dev/stdin and process
// substitutions are copied aside first, and convert as the same bytes in a
// regular file do.

// Every file in `dir` but `input`, with its bytes.
std::map<std::string, Bytes> outputs(const TempDir& t, const std::string& input) {
  std::map<std::string, Bytes> files;
  for (const auto& entry : fs::directory_iterator(t.path())) {
    std::string name = entry.path().filename().string();
    if (name != input) files[name] = read_file(entry.path().string());
  }
  return files;
}

// 301 PCX lines of 320 bytes that are never runs: more than one block of
// any copy.
const Bytes long_page = [] {
  Bytes page = pcx_header(0, 300, 320);
  for (int i = 0; i < 301 * 320; ++i) page += static_cast<char>(i * 7 % 0xC0);
  return page;
}();

// A DCX of three pages whose directory lists them last first.
const Bytes backwards_dcx = [] {
  Bytes dcx = make_dcx({small_page, page_b, long_page}, 4);
  const std::uint32_t first = 4 + 4 * 4;
  const std::uint32_t offsets[] = {static_cast<std::uint32_t>(first + small_page.size() + page_b.size()),
                                   static_cast<std::uint32_t>(first + small_page.size()), first};
  for (int i = 0; i < 3; ++i) dcx.replace(4 + 4 * i, 4, le32(offsets[i]));
  return dcx;
}();

struct PipedInput {
  const char* name;
  Bytes data;
  int status;  // of the run on the regular file
  std::size_t files;
};

const PipedInput piped_inputs[] = {
    {"a PCX page", long_page, 0, 1},
    {"a DCX listing its pages backwards", backwards_dcx, 0, 3},
    {"a DCX whose second page lies past the end",
     [] {
       Bytes dcx = make_dcx({small_page, page_b, small_page});
       return dcx.replace(8, 4, le32(1 << 20));
     }(),
     0, 3},
    {"a DCX whose first page lies past the end",
     [] {
       Bytes dcx = make_dcx({small_page, page_b});
       return dcx.replace(4, 4, le32(1 << 20));
     }(),
     255, 0},
    {"a DCX whose short page reads on into the next", make_dcx({pcx_header(0, 3, 1) + '\0', small_page}), 0, 2},
};

void expect_same_run(const RunResult& a, const RunResult& b) {
  EXPECT_EQ(a.status, b.status);
  EXPECT_EQ(a.out, b.out);
  EXPECT_EQ(a.err, b.err);
}

TEST(Pipe, ConvertsAsTheRegularFileDoes) {
  for (const PipedInput& c : piped_inputs) {
    SCOPED_TRACE(c.name);
    TempDir regular;
    write_file(regular / "in.pcx", c.data);
    RunResult expected = run_tarnconv_program({"in.pcx", "out"}, regular.path());
    ASSERT_EQ(expected.status, c.status);
    const auto expected_files = outputs(regular, "in.pcx");
    ASSERT_EQ(expected_files.size(), c.files);

    {
      SCOPED_TRACE("a FIFO of the same name");
      TempDir t;
      ASSERT_EQ(mkfifo((t / "in.pcx").c_str(), 0600), 0);
      FifoFeeder feeder(t / "in.pcx", c.data);
      expect_same_run(run_tarnconv_program({"in.pcx", "out"}, t.path()), expected);
      EXPECT_TRUE(outputs(t, "in.pcx") == expected_files);
    }
    {
      SCOPED_TRACE("/dev/stdin from a pipe and from the regular file");
      TempDir piped;
      TempDir from_file;
      write_file(from_file / "in.pcx", c.data);
      ProgramOptions pipe_in;
      pipe_in.stdin_pipe = c.data;
      ProgramOptions file_in;
      file_in.stdin_path = "in.pcx";
      RunResult r = run_tarnconv_program({"/dev/stdin", "out"}, piped.path(), pipe_in);
      expect_same_run(r, run_tarnconv_program({"/dev/stdin", "out"}, from_file.path(), file_in));
      EXPECT_EQ(r.status, c.status);
      EXPECT_TRUE(outputs(piped, "") == expected_files);
      EXPECT_TRUE(outputs(from_file, "in.pcx") == expected_files);
    }
    {
      SCOPED_TRACE("a process substitution");
      TempDir t;
      write_file(t / "in.pcx", c.data);
      RunResult r = run_program("/bin/bash", {"-c", "exec \"$0\" <(cat in.pcx) out", TARNCONV_BIN}, t.path());
      EXPECT_EQ(r.status, c.status);
      EXPECT_TRUE(r.out.starts_with(" FROM: /DEV/FD/")) << r.out;
      EXPECT_TRUE(outputs(t, "in.pcx") == expected_files);
    }
  }
}

TEST(Pipe, FailuresBeforeAnyPage) {
  const std::string shim = std::string("LD_PRELOAD=") + IO_SHIM;
  const std::string asan_order = "ASAN_OPTIONS=verify_asan_link_order=0";
  const Bytes fax = make_dcx({small_page, big_page, small_page});
  auto piped = [](const Bytes& data, std::vector<std::string> env = {}, rlim_t limit = RLIM_INFINITY) {
    ProgramOptions o;
    o.stdin_pipe = data;
    o.env = std::move(env);
    o.file_size_limit = limit;
    return o;
  };
  auto nothing = [](const TempDir&) {};
  const Case cases[] = {
      {"/dev/stdin without an output name", nothing, {"/dev/stdin"}, 1, "",
       "'/DEV/STDIN': Input from a pipe needs an output name\n", {}, {}, piped(small_page)},
      {"a FIFO without an output name", nothing, {"fifo.pcx"}, 1, "",
       "'FIFO.PCX': Input from a pipe needs an output name\n", {}, {"FIFO.TRN"}, {}, {}, {{"fifo.pcx", small_page}}},
      {"a FIFO named as its own output", nothing, {"in.trn", "IN.TRN"}, 3, "",
       "'IN.TRN': Output file is the input file\n", {}, {}, {}, {}, {{"in.trn", small_page}}},
      {"a read error while copying a page", nothing, {"/dev/stdin", "out"}, 255, "",
       "/DEV/STDIN: Input/output error\n", {}, {"OUT.TRN"},
       piped(big_page, {shim, asan_order, "TARN_READ_FAIL_AFTER=1000"})},
      {"a read error while copying a DCX, past its directory and first page", nothing, {"/dev/stdin", "out"},
       255, "", "/DEV/STDIN: Input/output error\n", {}, {"OUT01.TRN"},
       piped(fax, {shim, asan_order, "TARN_READ_FAIL_AFTER=5000"})},
      {"the copy cannot be written", nothing, {"/dev/stdin", "out"}, 2, "", "/DEV/STDIN: File too large\n", {},
       {"OUT.TRN"}, piped(big_page, {}, 1000)},
      {"an empty $TMPDIR stands for /tmp", nothing, {"/dev/stdin", "out"}, 0,
       from_to("/DEV/STDIN", "OUT.TRN") + "      \r", "", {{"OUT.TRN", small_trn}}, {},
       piped(small_page, {"TMPDIR="})},
  };
  for (const Case& c : cases) run_case(c);
}

// Through env(1), so that under valgrind (which skips /usr/bin) the setting
// reaches the converter alone: valgrind itself needs a $TMPDIR that exists.
TEST(Pipe, TmpdirThatIsMissingIsNotReplaced) {
  TempDir t;
  ProgramOptions o;
  o.stdin_pipe = small_page;
  RunResult r = run_program("/usr/bin/env", {"TMPDIR=" + t / "missing", TARNCONV_BIN, "/dev/stdin", "out"},
                            t.path(), o);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, banner + "/DEV/STDIN: No such file or directory\n");
  EXPECT_FALSE(file_exists(t / "OUT.TRN"));
}

// The copy has no name, in $TMPDIR, however it is made; a folder that
// refuses it for another reason is not given up for another way.
TEST(Pipe, TheCopyLeavesNothingBehind) {
  const struct {
    const char* name;
    int tmpfile_errno;  // of an O_TMPFILE open, through the shim; 0: as the system does
    int status;
    std::string err;
  } cases[] = {
      {"O_TMPFILE", 0, 0, ""},
      {"a file system without O_TMPFILE", EOPNOTSUPP, 0, ""},
      {"a kernel without O_TMPFILE", EISDIR, 0, ""},
      {"another failure", EACCES, 2, "/DEV/STDIN: Permission denied\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    fs::create_directory(t / "tmp");
    ProgramOptions o;
    o.stdin_pipe = big_page;
    o.env = {"TMPDIR=" + t / "tmp"};
    if (c.tmpfile_errno != 0) {
      o.env.insert(o.env.end(), {std::string("LD_PRELOAD=") + IO_SHIM, "ASAN_OPTIONS=verify_asan_link_order=0",
                                 "TARN_TMPFILE_ERRNO=" + std::to_string(c.tmpfile_errno)});
    }
    RunResult r = run_tarnconv_program({"/dev/stdin", "out"}, t.path(), o);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, banner + c.err);
    if (c.status == 0) {
      EXPECT_TRUE(read_file(t / "OUT.TRN") == big_trn);
    }
    EXPECT_TRUE(fs::is_empty(t / "tmp"));
  }
}

// 8 MB through a pipe take the memory that a small page does.
TEST(Pipe, MemoryStaysFlat) {
  TempDir t;
  ProgramOptions small;
  small.stdin_pipe = small_page;
  ProgramOptions big;
  big.stdin_pipe = pcx_header(0, 32767, 65535) + Bytes(8 << 20, '\0');
  RunResult s = run_tarnconv_program({"/dev/stdin", "small"}, t.path(), small);
  RunResult r = run_tarnconv_program({"/dev/stdin", "big"}, t.path(), big);
  EXPECT_EQ(s.status, 0);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(read_file(t / "BIG.TRN") == trn_sig + repeat(Bytes("\x00\x8A\x00", 3), 128));
  EXPECT_LT(r.max_rss_kb, s.max_rss_kb + 2048) << "memory grows with the input";
}

// Everything a run leaves in its folder but the input: each file's bytes,
// or where a link points.
std::map<std::string, Bytes> folder_contents(const TempDir& t) {
  std::map<std::string, Bytes> files;
  for (const auto& entry : fs::recursive_directory_iterator(t.path())) {
    const std::string name = fs::relative(entry.path(), t.path()).string();
    if (name == "fax.dcx") continue;
    if (entry.is_symlink()) {
      files[name] = "-> " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_regular_file()) {
      files[name] = read_file(entry.path());
    } else {
      files[name] = "(folder or other)";
    }
  }
  return files;
}

// A file-size limit for writes made by this process, SIGXFSZ ignored so that
// a write past it fails with EFBIG, both put back afterwards.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t limit) {
    getrlimit(RLIMIT_FSIZE, &before_);
    previous_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit now{limit, before_.rlim_max};
    setrlimit(RLIMIT_FSIZE, &now);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &before_);
    std::signal(SIGXFSZ, previous_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit before_{};
  void (*previous_)(int) = SIG_DFL;
};

// Pages converted side by side: with 1, 2 or 8 threads a run leaves the same
// files, says the same on both streams, in the same order, and ends with the
// same status, whatever goes wrong on which page.
TEST(Dcx, OneTwoOrEightThreadsMakeTheSameRun) {
  const Bytes nested = make_dcx({small_page});
  Bytes short_header = make_dcx({small_page, page_b, small_page, big_page});
  // The last page's offset is 3 bytes before the end: its header read comes
  // up short and keeps the rest of the header before it.
  short_header.replace(4 + 4 * 3, 4, le32(static_cast<std::uint32_t>(short_header.size() - 3)));
  const auto nothing = [](const TempDir&) {};
  const struct {
    const char* name;
    Bytes dcx;
    std::function<void(const TempDir&)> setup;
    rlim_t file_size_limit = RLIM_INFINITY;
  } cases[] = {
      {"nine whole pages", make_dcx({small_page, big_page, small_page, page_b, big_page, small_page, page_b,
                                     long_page, small_page}),
       nothing},
      {"a page that is itself a DCX, the fourth",
       make_dcx({small_page, big_page, long_page, nested, small_page, big_page}), nothing},
      {"a page of a layout not read, the third",
       make_dcx({small_page, long_page, with_layout(small_page, 24, 1), small_page}), nothing},
      {"a page whose output cannot be made: a folder at its name",
       make_dcx({small_page, long_page, small_page, big_page, small_page}),
       [](const TempDir& t) { fs::create_directory(t / "FAX03.TRN"); }},
      {"a write that fails on a middle page", make_dcx({small_page, small_page, long_page, small_page, big_page}),
       [](const TempDir& t) { write_file(t / "FAX03.TRN", "old"); }, 18 + 30000},
      {"a header read short", short_header, nothing},
      {"a page written in place, in its turn: a link to /dev/null",
       make_dcx({long_page, small_page, long_page, small_page}),
       [](const TempDir& t) { fs::create_symlink("/dev/null", t / "FAX02.TRN"); }},
      {"old pages replaced", make_dcx({small_page, long_page, big_page, small_page}),
       [](const TempDir& t) {
         for (const char* name : {"FAX01.TRN", "FAX03.TRN"}) write_file(t / name, "old");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult first;
    std::map<std::string, Bytes> first_files;
    for (int threads : {1, 2, 8}) {
      SCOPED_TRACE(std::to_string(threads) + " threads");
      TempDir t;
      write_file(t / "fax.dcx", c.dcx);
      c.setup(t);
      RunResult r;
      {
        FileSizeLimit limit(c.file_size_limit);
        r = run_in_process({"fax.dcx"}, t.path(), threads, true);
      }
      std::map<std::string, Bytes> files = folder_contents(t);
      for (const std::string& name : hidden_entries(t.path())) ADD_FAILURE() << "left behind: " << name;
      if (threads == 1) {
        first = r;
        first_files = files;
        continue;
      }
      EXPECT_EQ(r.status, first.status);
      EXPECT_EQ(r.out, first.out);
      EXPECT_TRUE(files == first_files) << files.size() << " files, not " << first_files.size();
    }
  }
}

}  // namespace
