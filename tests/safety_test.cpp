// SPDX-License-Identifier: MIT
// The programs started as scripts, cron jobs and containers start them: with
// standard streams closed, under limits of memory and file size, writing
// into folders with ACLs, and over files that are append-only or immutable;
// and the manual pages' examples, run as a user would type them.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <cctype>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "platform/output_file.h"
#include "tests/harness.h"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;  // the sanitizer's own memory would decide a memory limit
#else
constexpr bool sanitized = false;
#endif

// Runs `script` with sh; in it "$0" is `program` and "$1"... are `args`.
RunResult run_shell(const std::string& script, const std::string& program, const std::vector<std::string>& args,
                    const std::string& cwd, const ProgramOptions& options = {}) {
  std::vector<std::string> sh_args{"-c", script, program};
  sh_args.insert(sh_args.end(), args.begin(), args.end());
  return run_program("/bin/sh", sh_args, cwd, options);
}

// A 1-bit page of `lines` lines of 2560 pixels whose bytes depend on
// `seed`, stored byte by byte (a byte that would read as a run count gets a
// count of 1). A line is encoded when the next one begins, so the data holds
// one line more than the header gives, as a PCX image does.
Bytes page(int lines, unsigned seed) {
  Bytes p = pcx_header(0, static_cast<std::int16_t>(lines), 320);
  for (int line = 0; line <= lines; ++line) {
    for (unsigned i = 0; i < 320; ++i) {
      const auto b = static_cast<unsigned char>((i * seed + static_cast<unsigned>(line) * 7u) >> (seed % 4));
      if (b >= 0xC0) p += '\xC1';
      p += static_cast<char>(b);
    }
  }
  return p;
}

Bytes forty_page_dcx() {
  std::vector<Bytes> pages;
  for (unsigned i = 1; i <= 40; ++i) pages.push_back(page(8 + static_cast<int>(i % 5), i));
  return make_dcx(pages);
}

// The entries of a folder with their contents (folders as "<dir>").
std::map<std::string, Bytes> contents(const std::string& dir) {
  std::map<std::string, Bytes> found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    found[entry.path().filename().string()] = entry.is_directory() ? "<dir>" : read_file(entry.path().string());
  }
  return found;
}

// ---- standard streams that were closed

struct ClosedCase {
  const char* name;
  const char* redirections;
  bool out_open;
  bool err_open;
};

class ClosedStreams : public ::testing::TestWithParam<ClosedCase> {};

// A closed descriptor would be taken by the first file the program opens:
// the input as standard input, an output file as standard output, and
// messages would be written into the TRN files. The outputs go into a folder
// of a long name, so that the messages fill standard output's buffer while
// pages are being written.
TEST_P(ClosedStreams, AFortyPageRunGivesTheFilesAndMessagesOfAnOpenOne) {
  const ClosedCase& c = GetParam();
  const std::string folder(240, 'f');
  TempDir reference;
  TempDir t;
  for (const TempDir* d : {&reference, &t}) {
    write_file(*d / "fax.dcx", forty_page_dcx());
    fs::create_directory(*d / folder);
  }
  const RunResult expected = run_tarnconv_program({"fax.dcx", folder + "/MIX"}, reference.path());
  ASSERT_EQ(expected.status, 0) << expected.err;
  ASSERT_GT(expected.out.size(), 8192u);
  const RunResult r = run_shell(std::string("exec \"$0\" fax.dcx \"$1\" ") + c.redirections, TARNCONV_BIN,
                                {folder + "/MIX"}, t.path());
  // Its messages to a closed standard output fail at the first, the FROM
  // line after the banner: the run goes on, and ends with 255.
  std::string err = expected.err;
  if (!c.out_open) err.insert(err.find('\n') + 1, "standard output: Bad file descriptor\n");
  EXPECT_EQ(r.status, c.out_open ? 0 : 255);
  EXPECT_EQ(r.out, c.out_open ? expected.out : "");
  EXPECT_EQ(r.err, c.err_open ? err : "");
  EXPECT_EQ(contents(t / folder), contents(reference / folder));
}

INSTANTIATE_TEST_SUITE_P(Closed, ClosedStreams,
                         ::testing::Values(ClosedCase{"standard input", "<&-", true, true},
                                           ClosedCase{"standard output", ">&-", false, true},
                                           ClosedCase{"standard error", "2>&-", true, false},
                                           ClosedCase{"standard input and output", "<&- >&-", false, true},
                                           ClosedCase{"all three", "<&- >&- 2>&-", false, false}),
                         case_name<ClosedCase>);

// trn2pbm's standard streams, closed or full: a use of a closed one fails
// as it would have, and every failure is reported, status 1.
struct StreamCase {
  const char* name;
  const char* script;
  int status;
  std::string err;
};

class Trn2pbmStreams : public ::testing::TestWithParam<StreamCase> {};

TEST_P(Trn2pbmStreams, AreUsedAsTheyWereGiven) {
  const StreamCase& c = GetParam();
  TempDir t;
  write_file(t / "page.pcx", page(12, 3));
  ASSERT_EQ(run_tarnconv_program({"page.pcx"}, t.path()).status, 0);
  const RunResult good = run_program(TRN2PBM_BIN, {"PAGE.TRN"}, t.path());
  ASSERT_EQ(good.status, 0);
  const RunResult r = run_shell(c.script, TRN2PBM_BIN, {}, t.path());
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.out, "");
  if (c.status == 0) {
    EXPECT_TRUE(read_file(t / "PAGE.PBM") == good.out);
  }
}

const std::string bad_out = "trn2pbm: standard output: Bad file descriptor\n";
const std::string bad_in = "trn2pbm: standard input: Bad file descriptor\n";
const std::string full_out = "trn2pbm: standard output: No space left on device\n";

INSTANTIATE_TEST_SUITE_P(
    Trn2pbm, Trn2pbmStreams,
    ::testing::Values(StreamCase{"a page to a closed output", "exec \"$0\" PAGE.TRN >&-", 1, bad_out},
                      StreamCase{"help to a closed output", "exec \"$0\" --help >&-", 1, bad_out},
                      StreamCase{"version to a closed output", "exec \"$0\" --version >&-", 1, bad_out},
                      StreamCase{"a closed input", "exec \"$0\" <&-", 1, bad_in},
                      StreamCase{"a closed input named", "exec \"$0\" - PAGE.PBM <&-", 1, bad_in},
                      StreamCase{"a page to a full output", "exec \"$0\" PAGE.TRN >/dev/full", 1, full_out},
                      StreamCase{"help to a full output", "exec \"$0\" --help >/dev/full", 1, full_out},
                      StreamCase{"version to a full output", "exec \"$0\" --version >/dev/full", 1, full_out},
                      StreamCase{"files named, all three closed", "exec \"$0\" PAGE.TRN PAGE.PBM <&- >&- 2>&-", 0,
                                 ""}),
    case_name<StreamCase>);

// ---- trn2pbm in bounded memory

constexpr int white_lines = 100000;
constexpr const char* small_memory = "ulimit -v 24000 && ";  // KB: the whole rows of the page take 32 MB

Bytes white_trn(int lines) {
  Bytes trn = trn_sig;
  for (int i = 0; i < lines; ++i) trn += "\x8A\x00"s;  // one white run of 2560
  return trn;
}

bool is_white_pbm(const std::string& pbm, int lines) {
  const std::string header = "P4\n2560 " + std::to_string(lines) + "\n";
  return pbm.size() == header.size() + 320u * static_cast<unsigned>(lines) && pbm.starts_with(header) &&
         pbm.find_first_not_of('\0', header.size()) == std::string::npos;
}

class MemoryLimitTrn2pbm : public ::testing::Test {
 protected:
  void SetUp() override {
    if (sanitized) GTEST_SKIP() << "a memory limit means nothing under a sanitizer";
  }
  RunResult run(const std::string& script, const ProgramOptions& options = {}) const {
    return run_shell(small_memory + script, TRN2PBM_BIN, {}, t.path(), options);
  }
  TempDir t;
};

TEST_F(MemoryLimitTrn2pbm, ALargeWhitePageFromAFile) {
  write_file(t / "white.trn", white_trn(white_lines));
  const RunResult r = run("exec \"$0\" white.trn");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(is_white_pbm(r.out, white_lines));
}

TEST_F(MemoryLimitTrn2pbm, ALargeWhitePageFromAPipe) {
  ProgramOptions piped;
  piped.stdin_pipe = white_trn(white_lines);
  const RunResult r = run("exec \"$0\"", piped);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(is_white_pbm(r.out, white_lines));
}

// A file that fails the check gives no byte of PBM, however much of it was
// fine.
TEST_F(MemoryLimitTrn2pbm, ALargePageCutAtItsEndGivesNothing) {
  write_file(t / "cut.trn", white_trn(white_lines) + "\x8A");
  const RunResult r = run("exec \"$0\" cut.trn");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "trn2pbm: cut.trn: line 100001: the file ends inside a run length\n");
  EXPECT_EQ(r.out, "");
}

// Endless zeros are refused at their first bytes: from a pipe too, where a
// copy of them would meet the file-size limit instead.
struct ZeroCase {
  const char* name;
  const char* script;
  std::string err;
};

class MemoryLimitEndlessZeros : public MemoryLimitTrn2pbm, public ::testing::WithParamInterface<ZeroCase> {};

TEST_P(MemoryLimitEndlessZeros, AreRefusedAtOnce) {
  ProgramOptions small_files;
  small_files.file_size_limit = 65536;
  const RunResult r = run(GetParam().script, small_files);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, GetParam().err);
  EXPECT_EQ(r.out, "");
}

const std::string not_trn = ": not a TRN file (no signature)\n";

INSTANTIATE_TEST_SUITE_P(
    Trn2pbm, MemoryLimitEndlessZeros,
    ::testing::Values(ZeroCase{"dev zero named", "exec \"$0\" /dev/zero", "trn2pbm: /dev/zero" + not_trn},
                      ZeroCase{"dev zero as input", "exec \"$0\" </dev/zero", "trn2pbm: standard input" + not_trn},
                      ZeroCase{"zeros from a pipe", "head -c 10000000 /dev/zero | \"$0\"",
                               "trn2pbm: standard input" + not_trn}),
    case_name<ZeroCase>);

// ---- access control lists

std::optional<Bytes> access_acl(const std::string& path) {
  char value[4096];
  const ssize_t n = getxattr(path.c_str(), "system.posix_acl_access", value, sizeof value);
  if (n < 0) return std::nullopt;
  return Bytes(value, static_cast<std::size_t>(n));
}

struct stat stat_of(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st;
}

bool setfacl(const std::vector<std::string>& args) { return run_program("/usr/bin/setfacl", args, "/").status == 0; }

// The programs as a user runs them: the test's own, or nobody (the harness
// then runs copies nobody can reach).
struct Runner {
  bool as_nobody;
  std::string tarnconv = TARNCONV_BIN;
  std::string trn2pbm = TRN2PBM_BIN;

  ProgramOptions options(int umask) const {
    ProgramOptions o;
    o.umask = umask;
    o.unprivileged = as_nobody;
    return o;
  }
};

constexpr uid_t nobody = 65534;

// A folder for the runs, the user's own.
struct UserPlace {
  TempDir base;
  std::string work = base / "work";
  Runner runner;

  explicit UserPlace(bool as_nobody) : runner{as_nobody} {
    fs::permissions(base.path(), fs::perms(0755));
    fs::create_directory(work);
    write_file(work + "/page.pcx", page(10, 5));
    if (!as_nobody) return;
    EXPECT_EQ(chown(work.c_str(), nobody, nobody), 0);
    EXPECT_EQ(chown((work + "/page.pcx").c_str(), nobody, nobody), 0);
  }

  // A file made as open(O_CREAT, 0666) makes one, by the same user.
  void make_reference(const std::string& name, int umask) const {
    ASSERT_EQ(run_shell(": > \"$1\"", "sh", {name}, work, runner.options(umask)).status, 0);
  }
  // An existing file of the user's, with `content`.
  void make_old(const std::string& name, const Bytes& content) const {
    make_reference(name, 022);
    write_file(work + "/" + name, content);
  }
};

void check_acls(bool as_nobody) {
  UserPlace place(as_nobody);
  const std::string& w = place.work;
  if (!setfacl({"-m", "u:daemon:r", w + "/page.pcx"})) GTEST_SKIP() << "setfacl cannot set an ACL under /tmp (no acl package, or no ACLs there)";
  ASSERT_TRUE(setfacl({"-b", w + "/page.pcx"}));
  const Runner& run = place.runner;

  // Replaced files: made before the folder gets its default ACL.
  place.make_old("WITH.TRN", old_trn);
  ASSERT_TRUE(setfacl({"-m", "u:daemon:rw,g::r,o::-", w + "/WITH.TRN"}));
  place.make_old("WITHOUT.TRN", old_trn);
  ASSERT_EQ(chmod((w + "/WITHOUT.TRN").c_str(), 0640), 0);
  const std::optional<Bytes> with_acl = access_acl(w + "/WITH.TRN");
  ASSERT_TRUE(with_acl.has_value());
  const struct stat with_before = stat_of(w + "/WITH.TRN");

  ASSERT_TRUE(setfacl({"-d", "-m", "u:daemon:rw,g::r,o::-", w}));
  // Under umask 077 a new file must still give daemon what the folder says.
  place.make_reference("ref", 077);
  for (const char* name : {"new", "with", "without"}) {
    const RunResult r = run_program(run.tarnconv, {"page.pcx", name}, w, run.options(077));
    ASSERT_EQ(r.status, 0) << name << ": " << r.err;
  }
  const RunResult pbm = run_program(run.trn2pbm, {"NEW.TRN", "new.pbm"}, w, run.options(077));
  ASSERT_EQ(pbm.status, 0) << pbm.err;

  for (const char* made : {"/NEW.TRN", "/new.pbm"}) {
    EXPECT_EQ(access_acl(w + made), access_acl(w + "/ref")) << made;
    EXPECT_EQ(stat_of(w + made).st_mode, stat_of(w + "/ref").st_mode) << made;
  }
  EXPECT_EQ(access_acl(w + "/WITH.TRN"), with_acl);
  EXPECT_EQ(stat_of(w + "/WITH.TRN").st_mode, with_before.st_mode);
  EXPECT_NE(stat_of(w + "/WITH.TRN").st_ino, with_before.st_ino);  // replaced, not written over
  EXPECT_EQ(access_acl(w + "/WITHOUT.TRN"), std::nullopt);
  EXPECT_EQ(stat_of(w + "/WITHOUT.TRN").st_mode & 07777, 0640u);
  EXPECT_EQ(read_file(w + "/WITH.TRN"), read_file(w + "/NEW.TRN"));
  EXPECT_EQ(hidden_entries(w), std::vector<std::string>{});
}

// A file in a folder the user may not write is written in place: as its own
// output it would be cut before it is read the second time.
TEST(Trn2pbmInPlace, TheInputAsItsOwnOutputIsRefused) {
  if (!nobody_cannot_run().empty()) GTEST_SKIP() << nobody_cannot_run();
  UserPlace place(geteuid() == 0);
  const std::string folder = place.work + "/ro";
  const std::string trn = white_trn(3);
  fs::create_directory(folder);
  write_file(folder + "/X.TRN", trn);
  fs::permissions(folder + "/X.TRN", fs::perms(0666));
  fs::permissions(folder, fs::perms(0555));
  const RunResult r = run_program(place.runner.trn2pbm, {"ro/X.TRN", "ro/X.TRN"}, place.work, place.runner.options(022));
  fs::permissions(folder, fs::perms(0755));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "trn2pbm: ro/X.TRN: the output is the input file\n");
  EXPECT_TRUE(read_file(folder + "/X.TRN") == trn);
}

TEST(Acls, NewFilesFollowTheFolderAndReplacedOnesKeepTheirsAsTheTestUser) { check_acls(false); }

TEST(Acls, NewFilesFollowTheFolderAndReplacedOnesKeepTheirsAsNobody) {
  if (geteuid() != 0) GTEST_SKIP() << "running as nobody needs the tests to run as root";
  if (!nobody_cannot_run().empty()) GTEST_SKIP() << nobody_cannot_run();
  check_acls(true);
}

// ---- temporary names

// Names are drawn at random and made with O_EXCL: many temporary files for
// one name at once each get a name of their own.
TEST(TemporaryNames, ManyForOneNameAtOnceEachGetTheirOwn) {
  TempDir t;
  platform::OutputSession session(32);
  std::vector<std::unique_ptr<platform::OutputFile>> files;
  for (int i = 0; i < 32; ++i) {
    files.push_back(std::make_unique<platform::OutputFile>(session));
    const int fd = files.back()->open(t / "page.pbm");
    ASSERT_GE(fd, 0) << i;
    close(fd);
  }
  std::vector<std::string> names = hidden_entries(t.path());
  ASSERT_EQ(names.size(), 32u);
  for (const std::string& name : names) {
    const std::string random = name.substr(std::string(".page.pbm.").size());
    EXPECT_TRUE(name.starts_with(".page.pbm.") && random.size() == 6 &&
                std::all_of(random.begin(), random.end(), [](char c) { return std::isalnum(c) != 0; }))
        << name;
  }
}

// ---- append-only and immutable files and folders

// Clears the flags again, so that the folder can be removed.
struct Unflag {
  std::string path;
  ~Unflag() { run_program("/usr/bin/chattr", {"-R", "-a", "-i", path}, "/"); }
};

struct LockCase {
  const char* name;
  const char* flag;
  const char* flagged;  // relative to the folder of the run
  bool old_file;
};

class LockedOutputs : public ::testing::TestWithParam<LockCase> {};

TEST_P(LockedOutputs, AreRefusedUpFront) {
  const LockCase& c = GetParam();
  TempDir t;
  Unflag unflag{t.path()};
  fs::create_directory(t / "d");
  write_file(t / "page.pcx", page(10, 7));
  write_file(t / "page.trn", white_trn(3));
  if (c.old_file) write_file(t / "d/PAGE.TRN", old_trn);
  if (run_program("/usr/bin/chattr", {c.flag, t / c.flagged}, "/").status != 0) {
    GTEST_SKIP() << "chattr " << c.flag << " is not allowed here (it needs root, and a file system such as "
                 << "ext4, XFS or Btrfs under /tmp)";
  }
  const auto before = contents(t / "d");
  const RunResult r = run_tarnconv_program({"page.pcx", "d/page"}, t.path());
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, banner + "D/PAGE.TRN: Operation not permitted\n");
  if (std::string(c.flagged) == "d") {
    write_file(t / "fax.dcx", make_dcx({page(4, 1), page(5, 2)}));
    const RunResult pages = run_tarnconv_program({"fax.dcx", "d/fax"}, t.path());
    EXPECT_EQ(pages.status, 3);
    EXPECT_EQ(pages.out, " FROM: FAX.DCX  (2 pages)\n");
    EXPECT_EQ(pages.err, banner + "D/FAX01.TRN: Operation not permitted\n");
  }
  const RunResult pbm = run_program(TRN2PBM_BIN, {"page.trn", "d/PAGE.TRN"}, t.path());
  EXPECT_EQ(pbm.status, 1);
  EXPECT_EQ(pbm.err, "trn2pbm: d/PAGE.TRN: Operation not permitted\n");
  EXPECT_EQ(contents(t / "d"), before);
  EXPECT_EQ(hidden_entries(t.path()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Flags, LockedOutputs,
    ::testing::Values(LockCase{"an append-only file", "+a", "d/PAGE.TRN", true},
                      LockCase{"an immutable file", "+i", "d/PAGE.TRN", true},
                      LockCase{"an existing file in an append-only folder", "+a", "d", true},
                      LockCase{"a new file in an append-only folder", "+a", "d", false},
                      LockCase{"an existing file in an immutable folder", "+i", "d", true},
                      LockCase{"a new file in an immutable folder", "+i", "d", false}),
    case_name<LockCase>);

// ---- limits on threads and memory

// The run's own results, under no limit: what a run under one must give.
struct Reference {
  TempDir t;
  RunResult run;
  std::map<std::string, Bytes> files;
};

// A page of four planes of 65534 bytes, whose scan line alone takes 256 KB.
Bytes wide_page() {
  Bytes wide = pcx_header(0, 9, 65534);
  wide[3] = 8;   // bits per pixel
  wide[65] = 4;  // planes
  for (int i = 0; i < 50; ++i) wide += "\xC1\x00"s;
  return wide;
}

// Threads that cannot be started leave the run on the threads it has, down
// to its own: the files, messages and status of a run without the limit.
// Under 12 MB of address space a thread's 8 MB stack is not to be had.
TEST(MemoryLimit, ThreadsThatCannotStartGiveTheRunOfThoseThatCan) {
  if (sanitized) GTEST_SKIP() << "a memory limit means nothing under a sanitizer";
  TempDir reference;
  TempDir t;
  for (const TempDir* d : {&reference, &t}) write_file(*d / "fax.dcx", forty_page_dcx());
  const RunResult expected = run_tarnconv_program({"fax.dcx", "MIX"}, reference.path());
  ASSERT_EQ(expected.status, 0);
  for (const rlim_t kb : {12000, 20000}) {
    for (const auto& entry : fs::directory_iterator(t.path())) {
      if (entry.path().extension() == ".TRN") fs::remove(entry.path());
    }
    ProgramOptions limited;
    limited.memory_limit = kb * 1024;
    const RunResult r = run_tarnconv_program({"fax.dcx", "MIX"}, t.path(), limited);
    EXPECT_EQ(r.status, 0) << kb << " KB: " << r.err;
    EXPECT_EQ(r.out, expected.out) << kb << " KB";
    EXPECT_EQ(r.err, expected.err) << kb << " KB";
    EXPECT_EQ(contents(t.path()), contents(reference.path())) << kb << " KB";
  }
}

// Memory that a page cannot have, on any thread: that page fails with the
// system's report under its name, status 255, the pages before it kept and
// no cut file left; before any output is named, argument 1 is blamed. The
// shim fails every allocation above a size, as a full memory would.
struct NoMemoryCase {
  const char* name;
  std::vector<std::string> args;
  std::string malloc_limit;
  std::string err;                 // after the banner
  std::vector<std::string> files;  // left in the folder, besides the inputs
  std::string out_until;           // standard output is the reference's up to this, or empty
};

class MemoryLimitForAPage : public ::testing::TestWithParam<NoMemoryCase> {};

TEST_P(MemoryLimitForAPage, FailsThePage) {
  if (sanitized) GTEST_SKIP() << "the shim's allocator would bypass the sanitizer's";
  const NoMemoryCase& c = GetParam();
  TempDir reference;
  TempDir t;
  for (const TempDir* d : {&reference, &t}) {
    write_file(*d / "two.dcx", make_dcx({page(9, 4), wide_page()}));
    write_file(*d / "wide.pcx", wide_page());
  }
  const RunResult expected = run_tarnconv_program(c.args, reference.path());
  ASSERT_EQ(expected.status, 0) << expected.err;
  ProgramOptions limited;
  limited.env = {"LD_PRELOAD="s + ALLOC_SHIM, "TARN_MALLOC_LIMIT=" + c.malloc_limit};
  const RunResult r = run_tarnconv_program(c.args, t.path(), limited);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, banner + c.err);
  EXPECT_EQ(r.out, c.out_until.empty() ? "" : expected.out.substr(0, expected.out.find(c.out_until)));
  std::vector<std::string> left;
  for (const auto& [name, content] : contents(t.path())) {
    if (name != "two.dcx" && name != "wide.pcx") left.push_back(name);
  }
  EXPECT_EQ(left, c.files);
  for (const std::string& name : c.files) EXPECT_TRUE(read_file(t / name) == read_file(reference / name)) << name;
  EXPECT_EQ(hidden_entries(t.path()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Pages, MemoryLimitForAPage,
    ::testing::Values(
        NoMemoryCase{"the second page of a DCX", {"two.dcx", "out"}, "200000",
                     "OUT02.TRN: Cannot allocate memory\n", {"OUT01.TRN"}, "   TO: OUT02.TRN"},
        NoMemoryCase{"the page of a PCX", {"wide.pcx", "out"}, "200000", "OUT.TRN: Cannot allocate memory\n", {}, ""},
        // The folder is read to match the name without regard to case.
        NoMemoryCase{"the input's folder", {"TWO.dcx", "out"}, "20000", "TWO.DCX: Cannot allocate memory\n", {}, ""}),
    case_name<NoMemoryCase>);

// Memory that pages side by side cannot have, but one alone can: the page
// that found none beside the others is converted again in its turn on the
// run's own thread, the run goes on there alone, and it is the run without
// a limit, its files, messages and status. The shim fails the large
// allocations of every thread but the first.
TEST(MemoryLimit, APageShortOfMemoryBesideOthersIsConvertedAgainAlone) {
  if (sanitized) GTEST_SKIP() << "the shim's allocator would bypass the sanitizer's";
  TempDir reference;
  TempDir t;
  for (const TempDir* d : {&reference, &t}) {
    // Small pages, in a small file: a page's input buffer is sized by the
    // bytes that follow it, and stays under the limit.
    write_file(*d / "mixed.dcx", make_dcx({page(1, 4), wide_page(), page(1, 5), wide_page(), page(1, 6)}, 8));
  }
  const std::vector<std::string> args{"--threads=4", "mixed.dcx", "out"};
  const RunResult expected = run_tarnconv_program(args, reference.path());
  ASSERT_EQ(expected.status, 0) << expected.err;
  ProgramOptions limited;
  limited.env = {"LD_PRELOAD="s + ALLOC_SHIM, "TARN_MALLOC_LIMIT=200000", "TARN_MALLOC_LIMIT_BESIDE=1"};
  const RunResult r = run_tarnconv_program(args, t.path(), limited);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, expected.out);
  EXPECT_EQ(r.err, expected.err);
  EXPECT_EQ(contents(t.path()), contents(reference.path()));
  EXPECT_EQ(hidden_entries(t.path()), std::vector<std::string>{});
  // Without the run's own thread to fall back on, the same limit fails the
  // first wide page.
  limited.env.pop_back();
  TempDir fresh;
  write_file(fresh / "mixed.dcx", read_file(t / "mixed.dcx"));
  const RunResult everywhere = run_tarnconv_program(args, fresh.path(), limited);
  EXPECT_EQ(everywhere.status, 255);
  EXPECT_EQ(everywhere.err, banner + "OUT02.TRN: Cannot allocate memory\n");
}

// A limit on the user's processes, which a container, systemd's TasksMax or
// xargs -P sets, counts threads: with it at 1 no thread can start, and the
// run is one on its own thread. Root is not held to it, so the run is
// nobody's (the test user's own when the tests do not run as root).
TEST(ProcessLimit, NoThreadToStartGivesTheRunOfOne) {
  if (sanitized) GTEST_SKIP() << "a sanitizer starts threads of its own";
  if (!nobody_cannot_run().empty()) GTEST_SKIP() << nobody_cannot_run();
  UserPlace place(geteuid() == 0);
  UserPlace reference(geteuid() == 0);
  for (const UserPlace* p : {&place, &reference}) {
    write_file(p->work + "/fax.dcx", forty_page_dcx());
    if (geteuid() == 0) {
      EXPECT_EQ(chown((p->work + "/fax.dcx").c_str(), nobody, nobody), 0);
    }
  }
  const RunResult expected = run_program(reference.runner.tarnconv, {"fax.dcx", "MIX"}, reference.work,
                                         reference.runner.options(022));
  ASSERT_EQ(expected.status, 0) << expected.err;
  ProgramOptions limited = place.runner.options(022);
  limited.process_limit = 1;
  const RunResult r = run_program(place.runner.tarnconv, {"fax.dcx", "MIX"}, place.work, limited);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, expected.out);
  EXPECT_EQ(r.err, expected.err);
  EXPECT_EQ(contents(place.work), contents(reference.work));
}

// ---- standard output that cannot be written

// A message lost on standard output is reported once, the run goes on as it
// would have, and a run that would have ended with 0 ends with 255; other
// statuses stand, and --help and --version end with 1.
struct OutputCase {
  const char* name;
  const char* script;
  int status;
  std::string err;
};

class StandardOutputFails : public ::testing::TestWithParam<OutputCase> {};

TEST_P(StandardOutputFails, IsReportedOnce) {
  const OutputCase& c = GetParam();
  TempDir reference;
  TempDir t;
  for (const TempDir* d : {&reference, &t}) {
    write_file(*d / "fax.dcx", forty_page_dcx());
    fs::create_directory(*d / "d");
  }
  const RunResult expected = run_tarnconv_program({"fax.dcx", "d/MIX"}, reference.path());
  ASSERT_EQ(expected.status, 0);
  const RunResult r = run_shell(c.script, TARNCONV_BIN, {}, t.path());
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.out, "");
  if (c.status == 255) {
    EXPECT_EQ(contents(t / "d"), contents(reference / "d"));
  } else {
    EXPECT_TRUE(fs::is_empty(t / "d"));
  }
}

const std::string no_space = "standard output: No space left on device\n";
const std::string closed_out = "standard output: Bad file descriptor\n";

INSTANTIATE_TEST_SUITE_P(
    Tarnconv, StandardOutputFails,
    ::testing::Values(
        OutputCase{"forty pages to a full output", "exec \"$0\" fax.dcx d/MIX >/dev/full", 255, banner + no_space},
        // The FROM line is lost before the first page's failure is told.
        OutputCase{"a failing run to a full output", "exec \"$0\" fax.dcx nowhere/MIX >/dev/full", 3,
                   banner + no_space + "NOWHERE/MIX01.TRN: No such file or directory\n"},
        OutputCase{"a failing run to a closed output", "exec \"$0\" fax.dcx nowhere/MIX >&-", 3,
                   banner + closed_out + "NOWHERE/MIX01.TRN: No such file or directory\n"},
        OutputCase{"help to a full output", "exec \"$0\" --help >/dev/full", 1, no_space},
        OutputCase{"help to a closed output", "exec \"$0\" --help >&-", 1, closed_out},
        OutputCase{"version to a full output", "exec \"$0\" --version >/dev/full", 1, no_space},
        OutputCase{"version to a closed output", "exec \"$0\" --version >&-", 1, closed_out}),
    case_name<OutputCase>);

// ---- a piped input's copy that cannot be made

// The copy's folder is named, with the system's text, status 2, and nothing
// is left in it or made.
struct CopyCase {
  const char* name;
  const char* tmpdir;  // relative to the run's folder
  std::string reason;
  rlim_t file_size_limit = RLIM_INFINITY;
};

class CopyOfAPipe : public ::testing::TestWithParam<CopyCase> {};

TEST_P(CopyOfAPipe, ThatCannotBeMadeNamesItsFolder) {
  const CopyCase& c = GetParam();
  UserPlace place(false);
  fs::create_directory(place.work + "/tmp");
  write_file(place.work + "/plain", "");
  ProgramOptions options = place.runner.options(022);
  options.file_size_limit = c.file_size_limit;
  options.env = {"TMPDIR=" + place.work + "/" + c.tmpdir};
  options.stdin_pipe = page(400, 3);
  const RunResult r = run_program(place.runner.tarnconv, {"/dev/stdin", "out"}, place.work, options);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, banner + "'/DEV/STDIN': Cannot copy the input into " + place.work + "/" + c.tmpdir + ": " +
                       c.reason + "\n");
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(fs::exists(place.work + "/OUT.TRN"));
  EXPECT_TRUE(fs::is_empty(place.work + "/tmp"));
}

INSTANTIATE_TEST_SUITE_P(
    Tmpdir, CopyOfAPipe,
    ::testing::Values(CopyCase{"a folder that is missing", "missing", "No such file or directory"},
                      CopyCase{"a file", "plain", "Not a directory"},
                      CopyCase{"a copy past the file size limit", "tmp", "File too large", 4096}),
    case_name<CopyCase>);

// ---- UTF-8 names cut to 8, 6 and 3 bytes

// A name part that is valid UTF-8 is cut before a character that would be
// split; one that is not is cut by bytes.
struct NameCase {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::string> made;
};

class Utf8Names : public ::testing::TestWithParam<NameCase> {};

TEST_P(Utf8Names, AreCutBetweenCharacters) {
  const NameCase& c = GetParam();
  TempDir t;
  const bool dcx = c.args[0].ends_with(".dcx");
  write_file(t / c.args[0], dcx ? make_dcx({page(3, 1), page(4, 2)}) : page(3, 1));
  const RunResult r = run_tarnconv_program(c.args, t.path());
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> made;
  for (const auto& [name, content] : contents(t.path())) {
    if (name != c.args[0]) made.push_back(name);
  }
  EXPECT_EQ(made, c.made);
}

INSTANTIATE_TEST_SUITE_P(
    Names, Utf8Names,
    ::testing::Values(
        NameCase{"two bytes across the cut", {"abcdefg\u00e9.pcx"}, {"ABCDEFG.TRN"}},
        NameCase{"two bytes at its end", {"abcdef\u00e9.pcx"}, {"ABCDEF\u00e9.TRN"}},
        NameCase{"three bytes across the cut", {"abcdef\u20ac.pcx"}, {"ABCDEF.TRN"}},
        NameCase{"three bytes at its end", {"abcde\u20ac.pcx"}, {"ABCDE\u20ac.TRN"}},
        NameCase{"four bytes across the cut", {"abcde\U0001F600.pcx"}, {"ABCDE.TRN"}},
        NameCase{"four bytes at its end", {"abcd\U0001F600.pcx"}, {"ABCD\U0001F600.TRN"}},
        NameCase{"not UTF-8", {"abcdefg\xe9x.pcx"}, {"ABCDEFG\xe9.TRN"}},
        NameCase{"an output name", {"in.pcx", "abcdefg\u00e9"}, {"ABCDEFG.TRN"}},
        NameCase{"an extension across its cut", {"in.pcx", "out.\u00e9\u20ac"}, {"OUT.\u00e9"}},
        NameCase{"an extension of four bytes", {"in.pcx", "out.\U0001F600"}, {"OUT."}},
        NameCase{"an extension not UTF-8", {"in.pcx", "out.\xe9\xe9\xe9\xe9"}, {"OUT.\xe9\xe9\xe9"}},
        NameCase{"pages, two bytes at the cut of 6", {"abcde\u00e9.dcx"}, {"ABCDE01.TRN", "ABCDE02.TRN"}},
        NameCase{"pages, three bytes at the cut of 6", {"abcd\u20ac.dcx"}, {"ABCD01.TRN", "ABCD02.TRN"}},
        NameCase{"pages, four bytes at the cut of 6", {"abc\U0001F600x.dcx"}, {"ABC01.TRN", "ABC02.TRN"}},
        NameCase{"pages, not UTF-8", {"abcde\xe9\xe9.dcx"}, {"ABCDE\xe9" "01.TRN", "ABCDE\xe9" "02.TRN"}}),
    case_name<NameCase>);

// ---- the manual pages' examples

// The examples of the manual pages: each .EX block, roff escapes undone, is
// one bash script.
std::vector<std::string> manual_examples() {
  std::vector<std::string> found;
  for (const char* page : {"tarnconv.1", "trn2pbm.1", "tarnconv-tree.1"}) {
    std::ifstream in(SOURCE_DIR "/man/"s + page);
    std::string line;
    std::optional<std::string> block;
    while (std::getline(in, line)) {
      if (line == ".EX") {
        block = "";
      } else if (line == ".EE" && block) {
        found.push_back(*block);
        block.reset();
      } else if (block) {
        *block += line + "\n";
      }
    }
  }
  // The escapes the pages' examples use; \& stands for nothing.
  static constexpr std::pair<std::string_view, std::string_view> escapes[] = {
      {"\\(aq", "'"}, {"\\(dq", "\""}, {"\\-", "-"}, {"\\e", "\\"}, {"\\&", ""}};
  for (std::string& example : found) {
    std::string plain;
    for (std::size_t i = 0; i < example.size();) {
      const auto* escape = std::find_if(std::begin(escapes), std::end(escapes),
                                        [&](const auto& e) { return example.compare(i, e.first.size(), e.first) == 0; });
      if (escape == std::end(escapes)) {
        plain += example[i++];
      } else {
        plain += escape->second;
        i += escape->first.size();
      }
    }
    example = plain;
  }
  return found;
}

// What every example finds in its folder: the sample page as scan.pcx, the
// sample fax as fax.dcx, each also gzipped, and a folder of scans (two pages
// whose names share their first 8 characters, and the fax in a folder of a
// year).
struct ExampleKit {
  Bytes scan = read_file(SOURCE_DIR "/samples/sample.pcx");
  Bytes fax = read_file(SOURCE_DIR "/samples/fax.dcx");
  Bytes invoice1 = page(12, 3);
  Bytes invoice2 = page(12, 5);
};

// What an example left in its folder beside the kit.
std::vector<std::string> new_entries(const std::string& dir) {
  static const std::vector<std::string> kit = {"bin", "fax.dcx", "fax.dcx.gz", "home", "scan.pcx", "scan.pcx.gz", "scans"};
  std::vector<std::string> found;
  for (const auto& [name, content] : contents(dir)) {
    if (std::find(kit.begin(), kit.end(), name) == kit.end()) found.push_back(name);
  }
  return found;
}

// The TRN files tarnconv makes of `input` alone, by name.
std::map<std::string, Bytes> converted(const Bytes& input, const std::string& name) {
  TempDir t;
  write_file(t / name, input);
  const RunResult r = run_tarnconv_program({"-q", name, "out"}, t.path());
  EXPECT_EQ(r.status, 0) << r.err;
  std::map<std::string, Bytes> files = contents(t.path());
  files.erase(name);
  return files;
}

Bytes pbm_of(const Bytes& trn) {
  TempDir t;
  write_file(t / "in.trn", trn);
  EXPECT_EQ(run_program(TRN2PBM_BIN, {"in.trn", "out.pbm"}, t.path()).status, 0);
  return read_file(t / "out.pbm");
}

struct ExampleCase {
  const char* name;
  const char* example;  // as the manual shows it
  std::vector<std::string> needs;  // commands it needs on this machine
  std::function<void(const std::string& dir)> prepare;
  std::function<void(const std::string& dir, const RunResult& r)> check;
};

void PrintTo(const ExampleCase& c, std::ostream* os) { *os << c.name; }

const Bytes& scan_trn() {
  static const Bytes trn = converted(read_file(SOURCE_DIR "/samples/sample.pcx"), "scan.pcx").at("OUT.TRN");
  return trn;
}

const std::map<std::string, Bytes>& fax_trns() {
  static const std::map<std::string, Bytes> trns = converted(read_file(SOURCE_DIR "/samples/fax.dcx"), "fax.dcx");
  return trns;
}

void expect_fax(const std::string& folder, const std::string& stem) {
  for (const auto& [name, trn] : fax_trns()) {
    const std::string path = folder + "/" + (stem + name.substr(3));
    EXPECT_TRUE(file_exists(path) && read_file(path) == trn) << path;
  }
}

void expect_scan_png(const std::string& dir, const RunResult& r) {
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(read_file(dir + "/scan.png") == pbm_of(scan_trn()));
}

void expect_tree(const std::string& dir, const RunResult& r) {
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const ExampleKit kit;
  EXPECT_TRUE(read_file(dir + "/trn/invoice_page1.pcx/PAGE.TRN") == converted(kit.invoice1, "a.pcx").at("OUT.TRN"));
  EXPECT_TRUE(read_file(dir + "/trn/invoice_page2.pcx/PAGE.TRN") == converted(kit.invoice2, "a.pcx").at("OUT.TRN"));
  expect_fax(dir + "/trn/2019/fax.dcx", "PAGE");
  EXPECT_TRUE(file_exists(dir + "/trn/MANIFEST.tsv"));
}

// The sample page's TRN file, for trn2pbm, and gzipped.
void write_scan_trn(const std::string& dir) {
  write_file(dir + "/SCAN.TRN", scan_trn());
  ASSERT_EQ(run_program("/bin/sh", {"-c", "gzip -k SCAN.TRN"}, dir).status, 0);
}

void write_hosts(const std::string& dir) { write_file(dir + "/hosts", ":\nscan1\nscan2\nann@scan3\n"); }

const std::vector<ExampleCase> example_cases = {
    {"a scan", "tarnconv scan.pcx\n", {}, nullptr,
     [](const std::string& dir, const RunResult& r) {
       EXPECT_EQ(r.status, 0) << r.err;
       EXPECT_EQ(new_entries(dir), std::vector<std::string>{"SCAN.TRN"});
       EXPECT_TRUE(read_file(dir + "/SCAN.TRN") == scan_trn());
     }},
    {"a fax into named pages", "tarnconv fax.dcx page\n", {}, nullptr,
     [](const std::string& dir, const RunResult& r) {
       EXPECT_EQ(r.status, 0) << r.err;
       expect_fax(dir, "PAGE");
     }},
    {"a gzipped fax from a pipe", "gunzip -c fax.dcx.gz | tarnconv - fax\n", {"gzip"}, nullptr,
     [](const std::string& dir, const RunResult& r) {
       EXPECT_EQ(r.status, 0) << r.err;
       expect_fax(dir, "FAX");
     }},
    {"a gzipped page from a pipe", "gunzip -c scan.pcx.gz | tarnconv - OUT\n", {"gzip"}, nullptr,
     [](const std::string& dir, const RunResult& r) {
       EXPECT_EQ(r.status, 0) << r.err;
       EXPECT_TRUE(read_file(dir + "/OUT.TRN") == scan_trn());
     }},
    {"a page to standard output", "tarnconv scan.pcx - | trn2pbm | pnmtopng > scan.png\n", {}, nullptr,
     expect_scan_png},
    {"a page seen and not kept", "tarnconv -q scan.pcx - | trn2pbm | pnmtopng > scan.png\n", {}, nullptr,
     [](const std::string& dir, const RunResult& r) {
       expect_scan_png(dir, r);
       EXPECT_EQ(r.err, "");
       EXPECT_EQ(new_entries(dir), std::vector<std::string>{"scan.png"});
     }},
    {"a PBM file", "trn2pbm SCAN.TRN SCAN.PBM\n", {"gzip"}, write_scan_trn,
     [](const std::string& dir, const RunResult& r) {
       EXPECT_EQ(r.status, 0) << r.err;
       EXPECT_TRUE(read_file(dir + "/SCAN.PBM") == pbm_of(scan_trn()));
     }},
    {"a PNG image", "trn2pbm SCAN.TRN | pnmtopng > scan.png\n", {"gzip"}, write_scan_trn, expect_scan_png},
    {"a PNG image from a pipe", "gunzip -c SCAN.TRN.gz | trn2pbm | pnmtopng > scan.png\n", {"gzip"},
     write_scan_trn,
     expect_scan_png},
    {"four at a time beside their sources",
     "find scans -name '*.pcx' -print0 | xargs -0 -P 4 -n 1 \\\n  tarnconv -q\n", {"find", "xargs"}, nullptr,
     [](const std::string& dir, const RunResult& r) {
       EXPECT_EQ(r.status, 0) << r.err;
       EXPECT_EQ(r.out, "");
       const ExampleKit kit;
       const Bytes last = read_file(dir + "/scans/INVOICE_.TRN");
       EXPECT_TRUE(last == converted(kit.invoice1, "a.pcx").at("OUT.TRN") ||
                   last == converted(kit.invoice2, "a.pcx").at("OUT.TRN"));
     }},
    {"four at a time into folders of their own",
     "find scans -name '*.pcx' -print0 | xargs -0 -P 4 -n 1 \\\n"
     "  sh -c 'mkdir -p \"${1%.*}\" && tarnconv -q \"$1\" \"${1%.*}/page\"' sh\n",
     {"find", "xargs"}, nullptr,
     [](const std::string& dir, const RunResult& r) {
       EXPECT_EQ(r.status, 0) << r.err;
       const ExampleKit kit;
       EXPECT_TRUE(read_file(dir + "/scans/invoice_page1/PAGE.TRN") == converted(kit.invoice1, "a.pcx").at("OUT.TRN"));
       EXPECT_TRUE(read_file(dir + "/scans/invoice_page2/PAGE.TRN") == converted(kit.invoice2, "a.pcx").at("OUT.TRN"));
     }},
    // A DCX of 84 KB whose second page would be a TRN file of 26 MB: the
    // limit ends the run at that page, its temporary file removed (bash's
    // ulimit -f counts KB); the first page stays.
    {"a file from others under limits",
     "mkdir -p out && (ulimit -f 20480 && timeout 60 tarnconv upload.dcx out/page)\n", {"timeout"},
     [](const std::string& dir) {
       // Lines of 1-pixel runs: 2561 bytes of TRN from 12 bytes of PCX.
       Bytes big = pcx_header(0, 10000, 320);
       for (int line = 0; line < 10000; ++line) big += "\xFF\x55\xFF\x55\xFF\x55\xFF\x55\xFF\x55\xC5\x55"s;
       write_file(dir + "/upload.dcx", make_dcx({page(10, 9), big}));
     },
     [](const std::string& dir, const RunResult& r) {
       EXPECT_EQ(r.status, 128 + SIGXFSZ) << r.err;
       std::map<std::string, Bytes> expected = converted(page(10, 9), "small.pcx");
       EXPECT_EQ(contents(dir + "/out"), (std::map<std::string, Bytes>{{"PAGE01.TRN", expected.at("OUT.TRN")}}));
       EXPECT_EQ(hidden_entries(dir), std::vector<std::string>{});
       EXPECT_EQ(hidden_entries(dir + "/out"), std::vector<std::string>{});
     }},
    {"an archive", "tarnconv-tree --bar scans trn\n", {"parallel"}, nullptr, expect_tree},
    {"an archive on several machines",
     "printf '%s\\n' : scan1 scan2 ann@scan3 > hosts\ntarnconv-tree --hosts hosts scans trn\n", {"parallel"},
     nullptr, expect_tree},
    {"an archive sent to the machines", "tarnconv-tree --hosts hosts --transfer scans trn\n", {"parallel", "rsync"},
     write_hosts, expect_tree},
};

// The stand-ins: pnmtopng passes the PBM it is given on unchanged (netpbm is
// not needed here: what is checked is the PBM that reaches it), and ssh runs
// its command on this machine, in $HOME, through sh, as sshd would on a host.
void make_stand_ins(const std::string& bin) {
  write_file(bin + "/pnmtopng", "#!/bin/sh\nexec cat\n");
  write_file(bin + "/ssh",
             "#!/bin/sh\n"
             "host=\n"
             "while [ $# -gt 0 ]; do\n"
             "  case $1 in\n"
             "    --) shift; break ;;\n"
             "    -[BbcDEeFIiJLlmOoPpQRSWw]) shift 2 ;;\n"
             "    -*) shift ;;\n"
             "    *) [ -z \"$host\" ] || break; host=$1; shift ;;\n"
             "  esac\n"
             "done\n"
             "cd \"$HOME\" || exit 255\n"
             "exec /bin/sh -c \"$*\"\n");
  fs::permissions(bin + "/pnmtopng", fs::perms::owner_all);
  fs::permissions(bin + "/ssh", fs::perms::owner_all);
  for (const char* program : {TARNCONV_BIN, TRN2PBM_BIN, TARNCONV_TREE_BIN}) {
    fs::create_symlink(program, bin + "/" + fs::path(program).filename().string());
  }
}

bool on_path(const std::string& command) {
  return access(("/usr/bin/" + command).c_str(), X_OK) == 0 || access(("/bin/" + command).c_str(), X_OK) == 0;
}

class ManualExample : public ::testing::TestWithParam<ExampleCase> {};

// Each example as the manual shows it, run by bash in a folder of its own,
// with the programs first on the path.
TEST_P(ManualExample, RunsAsShown) {
  const ExampleCase& c = GetParam();
  const std::vector<std::string> shown = manual_examples();
  ASSERT_NE(std::find(shown.begin(), shown.end(), c.example), shown.end()) << "no manual page shows:\n" << c.example;
  for (const std::string& command : c.needs) {
    if (!on_path(command)) GTEST_SKIP() << command << " is not installed";
  }
  TempDir t;
  const ExampleKit kit;
  const std::string bin = t / "bin";
  fs::create_directories(bin);
  make_stand_ins(bin);
  fs::create_directories(t / "home");
  fs::create_directories(t / "scans/2019");
  write_file(t / "scan.pcx", kit.scan);
  write_file(t / "fax.dcx", kit.fax);
  write_file(t / "scans/invoice_page1.pcx", kit.invoice1);
  write_file(t / "scans/invoice_page2.pcx", kit.invoice2);
  write_file(t / "scans/2019/fax.dcx", kit.fax);
  if (on_path("gzip")) {
    ASSERT_EQ(run_program("/bin/sh", {"-c", "gzip -k scan.pcx fax.dcx"}, t.path()).status, 0);
  }
  if (c.prepare) c.prepare(t.path());

  ProgramOptions options;
  options.ignored_signals = {};
  options.env = {"PATH=" + bin + ":/usr/bin:/bin", "HOME=" + (t / "home"), "TMPDIR=" + (t / "home")};
  const RunResult r = run_program("/bin/bash", {"-c", c.example}, t.path(), options);
  c.check(t.path(), r);
}

INSTANTIATE_TEST_SUITE_P(Manual, ManualExample, ::testing::ValuesIn(example_cases), case_name<ExampleCase>);

// Every example the manual pages show is a case above (and each case's own
// test fails when no page shows its example any more).
TEST(ManualExamples, EveryOneIsRun) {
  const std::vector<std::string> shown = manual_examples();
  ASSERT_FALSE(shown.empty()) << "no example found in the manual pages";
  for (const std::string& example : shown) {
    EXPECT_TRUE(std::any_of(example_cases.begin(), example_cases.end(),
                            [&](const ExampleCase& c) { return example == c.example; }))
        << "an example no case runs:\n" << example;
  }
}

}  // namespace
