// SPDX-License-Identifier: MIT
// trn2pbm, the built program: a TRN file to a PBM image, as a filter or
// between files, and one form for every message.
#include <filesystem>

#include "gtest/gtest.h"
#include "tests/harness.h"

namespace {

namespace fs = std::filesystem;

// A case prints as its name (in a test's listing and on its failure).
template <class Case>
  requires requires(const Case& c) { c.name; }
// GoogleTest finds this overload by argument-dependent lookup, so it has to be in the same
// namespace as the case types. The constraint keeps it to types with a name member; others print
// in GoogleTest's own way.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

// small_trn as a PBM: two lines, the second with its pixels 0 to 3 black.
const Bytes small_pbm = [] {
  // A line of 2560 pixels at 8 to a byte is 320 bytes, so rows[320] is the first byte of the
  // second line. In a P4 file a set bit is black and the highest bit is leftmost, so 0xF0 blackens
  // pixels 0 to 3. With its 10-byte header the image is 650 bytes.
  Bytes rows(2 * 320, '\0');
  rows[320] = '\xF0';
  return "P4\n2560 2\n" + rows;
}();

struct BrokenFile {
  const char* name;
  Bytes trn;
  int status;
  std::string err;
};

class WritesThePageOrRejectsABrokenFile : public testing::TestWithParam<BrokenFile> {};

// Each case is written under the same name, good.trn, so the messages differ just in their reason.
// This run compares status and message; the page's bytes are compared in WritesTheGoodPage.
TEST_P(WritesThePageOrRejectsABrokenFile, Run) {
  const BrokenFile& c = GetParam();
  TempDir t;
  write_file(t / "good.trn", c.trn);
  RunResult r = run_program(TRN2PBM_BIN, {"good.trn", "out.pbm"}, t.path());
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.err, c.err);
}

INSTANTIATE_TEST_SUITE_P(
    Trn2Pbm, WritesThePageOrRejectsABrokenFile,
    testing::Values(BrokenFile{"good", small_trn, 0, ""},
                    BrokenFile{"no signature", Bytes("Tarn Image Fil\x1A\xAA\xBB\x8A\x00", 19), 1,
                               "trn2pbm: good.trn: not a TRN file (no signature)\n"},
                    BrokenFile{"runs overrun the line", trn_sig + Bytes("\x8A\x00\x89\xFF\x02", 5), 1,
                               "trn2pbm: good.trn: line 2: runs overrun 2560 pixels\n"},
                    BrokenFile{"cut inside a line", trn_sig + Bytes("\x8A\x00\x89", 3), 1,
                               "trn2pbm: good.trn: line 2: the file ends inside a run length\n"},
                    BrokenFile{"cut between runs", trn_sig + Bytes("\x89\xFF", 2), 1,
                               "trn2pbm: good.trn: line 1: the file ends inside the line\n"}),
    case_name<BrokenFile>);

TEST(Trn2Pbm, WritesTheGoodPage) {
  TempDir t;
  write_file(t / "good.trn", small_trn);
  RunResult r = run_program(TRN2PBM_BIN, {"good.trn"}, t.path());
  // Compared inside EXPECT_TRUE, so a mismatch does not print 650 bytes of binary into the log.
  EXPECT_TRUE(r.out == small_pbm);
}

// trn2pbm as a filter: a file or standard input in, a file or standard
// output out, and one form for every message.
struct FilterCase {
  // The defaults let a case name just what matters to it, but designated initializers must keep
  // the order of these members. A case that leaves out `out` or `err` still checks it: that stream
  // has to be empty.
  const char* name;
  std::vector<std::string> args = {};
  ProgramOptions options = {};
  int status = 0;
  Bytes out = "";
  std::string err = "";
  std::vector<std::pair<std::string, Bytes>> files = {};  // expected contents afterwards
};

class StreamsNamesAndMessages : public testing::TestWithParam<FilterCase> {};

TEST_P(StreamsNamesAndMessages, Run) {
  const FilterCase& c = GetParam();
  TempDir t;
  write_file(t / "page.trn", small_trn);
  // A real file named '-' with a good page in it. The case that passes '-' with empty standard
  // input expects a missing signature, so it would fail if the program opened this file; './-' is
  // the way to name it.
  write_file(t / "-", small_trn);
  write_file(t / "empty.trn", trn_sig);
  write_file(t / "old.pbm", "old");
  fs::create_directory(t / "sub");
  RunResult r = run_program(TRN2PBM_BIN, c.args, t.path(), c.options);
  EXPECT_EQ(r.status, c.status);
  EXPECT_TRUE(r.out == c.out) << r.out.substr(0, 40);
  EXPECT_EQ(r.err, c.err);
  for (const auto& [name, data] : c.files) EXPECT_TRUE(read_file(t / name) == data) << name;
  // Holds for each case, the failing ones too: a run that stops at a write, a close or a rename
  // must not leave a hidden file beside the output.
  for (const std::string& name : hidden_entries(t.path())) ADD_FAILURE() << "left behind: " << name;
}

// The literals on both sides are joined to TARNCONV_VERSION by the compiler, so that macro has to
// expand to a string literal.
const std::string version = "trn2pbm (tarnconv) " TARNCONV_VERSION "\n";
const std::string usage = "usage: trn2pbm [TRNFILE [PBMFILE]]\n";

std::vector<FilterCase> filter_cases() {
  const ProgramOptions piped{.stdin_pipe = small_trn};
  // Makes options with a single shim setting, for failures that ordinary files do not give on
  // demand, such as a failed close.
  auto shimmed = [](const std::string& setting) { return ProgramOptions{.shim = {setting}}; };
  // The cases go from streams that work, through inputs and outputs that fail, to the special
  // arguments. Where old.pbm is expected to hold "old" after a failure, the new image must not
  // have touched it: with a limit of 100 bytes the 650-byte image is cut partway, and the old file
  // still has to be whole. /dev/full can be opened and fails when written, so its message is about
  // space and names the output, not the input. '--help' and '--version' count as options just when
  // they stand alone and are spelled exactly; otherwise they are file names.
  return {
      {.name = "a file to standard output", .args = {"page.trn"}, .status = 0, .out = small_pbm},
      {.name = "a file to '-'", .args = {"page.trn", "-"}, .status = 0, .out = small_pbm},
      {.name = "a file to a file", .args = {"page.trn", "out.pbm"}, .status = 0, .files = {{"out.pbm", small_pbm}}},
      {.name = "a file to a file, a few bytes a write",
       .args = {"page.trn", "out.pbm"},
       .options = shimmed("TARN_WRITE_CHUNK=7"),
       .status = 0,
       .files = {{"out.pbm", small_pbm}}},
      {.name = "a file named '-'", .args = {"./-", "out.pbm"}, .status = 0, .files = {{"out.pbm", small_pbm}}},
      {.name = "no argument: a pipe to standard output", .options = piped, .status = 0, .out = small_pbm},
      {.name = "no argument: a file as standard input",
       .options = {.stdin_path = "page.trn"},
       .status = 0,
       .out = small_pbm},
      {.name = "'-' to standard output", .args = {"-"}, .options = piped, .status = 0, .out = small_pbm},
      {.name = "'-' to '-'", .args = {"-", "-"}, .options = piped, .status = 0, .out = small_pbm},
      {.name = "'-' to a file",
       .args = {"-", "out.pbm"},
       .options = piped,
       .status = 0,
       .files = {{"out.pbm", small_pbm}}},
      {.name = "a missing file",
       .args = {"nosuch.trn"},
       .status = 1,
       .err = "trn2pbm: nosuch.trn: No such file or directory\n"},
      {.name = "a folder", .args = {"sub"}, .status = 1, .err = "trn2pbm: sub: Is a directory\n"},
      {.name = "a read error",
       .args = {"page.trn"},
       .options = shimmed("TARN_READ_FAIL_AFTER=10"),
       .status = 1,
       .err = "trn2pbm: page.trn: Input/output error\n"},
      {.name = "standard input without the signature",
       .options = {.stdin_pipe = "P4\n2560 2\n"},
       .status = 1,
       .err = "trn2pbm: standard input: not a TRN file (no signature)\n"},
      {.name = "standard input empty",
       .args = {"-"},
       .options = {.stdin_pipe = ""},
       .status = 1,
       .err = "trn2pbm: standard input: not a TRN file (no signature)\n"},
      {.name = "a page of no lines, from a file, leaves the output there",
       .args = {"empty.trn", "old.pbm"},
       .status = 1,
       .err = "trn2pbm: empty.trn: no lines\n",
       .files = {{"old.pbm", "old"}}},
      {.name = "a page of no lines, from standard input",
       .options = {.stdin_pipe = trn_sig},
       .status = 1,
       .err = "trn2pbm: standard input: no lines\n"},
      {.name = "a folder that is missing for the output",
       .args = {"page.trn", "nodir/out.pbm"},
       .status = 1,
       .err = "trn2pbm: nodir/out.pbm: No such file or directory\n"},
      {.name = "a full disk, named",
       .args = {"page.trn", "/dev/full"},
       .status = 1,
       .err = "trn2pbm: /dev/full: No space left on device\n"},
      {.name = "a full disk on standard output",
       .args = {"page.trn"},
       .options = {.stdout_path = "/dev/full"},
       .status = 1,
       .err = "trn2pbm: standard output: No space left on device\n"},
      {.name = "a failed close",
       .args = {"page.trn", "out.pbm"},
       .options = shimmed("TARN_CLOSE_FAILS=1"),
       .status = 1,
       .err = "trn2pbm: out.pbm: Input/output error\n"},
      {.name = "a failed close keeps the PBM that was there",
       .args = {"page.trn", "old.pbm"},
       .options = shimmed("TARN_CLOSE_FAILS=1"),
       .status = 1,
       .err = "trn2pbm: old.pbm: Input/output error\n",
       .files = {{"old.pbm", "old"}}},
      {.name = "a write cut by a file-size limit keeps the PBM that was there",
       .args = {"page.trn", "old.pbm"},
       .options = {.file_size_limit = 100},
       .status = 1,
       .err = "trn2pbm: old.pbm: File too large\n",
       .files = {{"old.pbm", "old"}}},
      {.name = "a failed rename keeps the PBM that was there",
       .args = {"page.trn", "old.pbm"},
       .options = shimmed("TARN_RENAME_FAILS=1"),
       .status = 1,
       .err = "trn2pbm: old.pbm: Input/output error\n",
       .files = {{"old.pbm", "old"}}},
      {.name = "a PBM over an old one",
       .args = {"page.trn", "old.pbm"},
       .status = 0,
       .files = {{"old.pbm", small_pbm}}},
      {.name = "three arguments", .args = {"page.trn", "out.pbm", "x"}, .status = 2, .err = usage},
      {.name = "--version", .args = {"--version"}, .status = 0, .out = version},
      {.name = "--HELP is a file name",
       .args = {"--HELP"},
       .status = 1,
       .err = "trn2pbm: --HELP: No such file or directory\n"},
      {.name = "-h is a file name", .args = {"-h"}, .status = 1, .err = "trn2pbm: -h: No such file or directory\n"},
      {.name = "--help with a second argument is a file name",
       .args = {"--help", "-"},
       .status = 1,
       .err = "trn2pbm: --help: No such file or directory\n"},
      {.name = "--version with a second argument is a file name",
       .args = {"--version", "-"},
       .status = 1,
       .err = "trn2pbm: --version: No such file or directory\n"},
  };
}

INSTANTIATE_TEST_SUITE_P(Trn2Pbm, StreamsNamesAndMessages, testing::ValuesIn(filter_cases()), case_name<FilterCase>);

// tarnconv upper-cases the names it writes: a TRNFILE that is not there as
// given is matched part by part as tarnconv matches names (exact first, else
// the first entry in byte order equal but for case), with "/" alone
// separating the parts. The output is written as named.
TEST(Trn2Pbm, ReadsWhatTarnconvWrote) {
  TempDir t;
  write_file(t / "a.pcx", small_page);
  ASSERT_EQ(run_tarnconv_program({"-q", "a.pcx", "out.trn"}, t.path()).status, 0);
  // Makes sure that the name on disk differs from the one given next; if out.trn itself were
  // there, the run below would not need the match without case.
  ASSERT_TRUE(file_exists(t / "OUT.TRN"));
  const RunResult r = run_program(TRN2PBM_BIN, {"out.trn", "x.pbm"}, t.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(read_file(t / "x.pbm") == small_pbm);
}

struct LookupCase {
  const char* name;
  std::vector<std::pair<std::string, Bytes>> files = {};  // made beforehand, folders as needed
  std::vector<std::string> args = {};
  int status = 0;
  std::string err = "";
  std::vector<std::pair<std::string, Bytes>> after = {};  // expected contents afterwards
};

// Runs two tables, lookups and names_shown, under separate suite prefixes.
class FindsTheInputAsTarnconvNamesIt : public testing::TestWithParam<LookupCase> {};

TEST_P(FindsTheInputAsTarnconvNamesIt, Run) {
  const LookupCase& c = GetParam();
  TempDir t;
  for (const auto& [name, data] : c.files) {
    // For a name without a slash the parent is the temporary folder itself, which is there
    // already, and create_directories accepts that.
    fs::create_directories(fs::path(t / name).parent_path());
    write_file(t / name, data);
  }
  const RunResult r = run_program(TRN2PBM_BIN, c.args, t.path());
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.err, c.err);
  // Existence is checked first, so a missing output fails the case by its name before any read is
  // tried.
  for (const auto& [name, data] : c.after) EXPECT_TRUE(file_exists(t / name) && read_file(t / name) == data) << name;
}

// Marks the entry that must not be taken, or shows which one was: a run that reads it ends with
// the signature error in place of a page.
const Bytes not_trn = "P4\n2560 1\n";
const std::string no_signature = ": not a TRN file (no signature)\n";

// Several cases keep two names that differ just in case, so the temporary folder needs a
// case-sensitive file system. With PAGE.TRN and page.trn both there, page.trn is an exact match
// and gives the page. Page.trn matches neither exactly, so the first in byte order is read, 'P'
// (0x50) before 'p' (0x70), and its lack of a signature is the proof. The message keeps the name
// as given, Page.trn, not the one found.
const std::vector<LookupCase> lookups = {
    {.name = "upper case on disk",
     .files = {{"PAGE.TRN", small_trn}},
     .args = {"page.trn", "x.pbm"},
     .after = {{"x.pbm", small_pbm}}},
    {.name = "lower case on disk",
     .files = {{"page.trn", small_trn}},
     .args = {"PAGE.TRN", "x.pbm"},
     .after = {{"x.pbm", small_pbm}}},
    {.name = "folders in another case",
     .files = {{"Scans/Fax/PAGE01.TRN", small_trn}},
     .args = {"scans/FAX/page01.trn", "x.pbm"},
     .after = {{"x.pbm", small_pbm}}},
    {.name = "the exact name first",
     .files = {{"PAGE.TRN", not_trn}, {"page.trn", small_trn}},
     .args = {"page.trn", "x.pbm"},
     .after = {{"x.pbm", small_pbm}}},
    // "PAGE.TRN" comes before "page.trn" in byte order.
    {.name = "else the first in byte order",
     .files = {{"PAGE.TRN", not_trn}, {"page.trn", small_trn}},
     .args = {"Page.trn", "x.pbm"},
     .status = 1,
     .err = "trn2pbm: Page.trn" + no_signature},
    {.name = "a backslash is part of a name",
     .files = {{"sub/page.trn", small_trn}},
     .args = {"SUB\\page.trn", "x.pbm"},
     .status = 1,
     .err = "trn2pbm: SUB\\page.trn: No such file or directory\n"},
    {.name = "a drive is part of a name",
     .files = {{"page.trn", small_trn}},
     .args = {"c:page.trn", "x.pbm"},
     .status = 1,
     .err = "trn2pbm: c:page.trn: No such file or directory\n"},
    {.name = "a name that matches nothing",
     .files = {{"page.trn", small_trn}},
     .args = {"pages.trn", "x.pbm"},
     .status = 1,
     .err = "trn2pbm: pages.trn: No such file or directory\n"},
    {.name = "the output as named",
     .files = {{"page.trn", small_trn}, {"X.PBM", "old"}},
     .args = {"page.trn", "x.pbm"},
     .after = {{"x.pbm", small_pbm}, {"X.PBM", "old"}}},
};
INSTANTIATE_TEST_SUITE_P(Trn2Pbm, FindsTheInputAsTarnconvNamesIt, testing::ValuesIn(lookups), case_name<LookupCase>);

// Each byte of a name from 0x01 to 0x1F and 0x7F shows as '?' in a
// message; the files keep their names.
const std::vector<LookupCase> names_shown = {
    {.name = "an escape sequence",
     .args = {"\x1B[2J.trn"},
     .status = 1,
     .err = "trn2pbm: ?[2J.trn: No such file or directory\n"},
    {.name = "a tab, a carriage return and DEL, found without case",
     .files = {{"a\tb\r\x7F.trn", not_trn}},
     .args = {"A\tB\r\x7F.TRN", "x.pbm"},
     .status = 1,
     .err = "trn2pbm: A?B??.TRN" + no_signature},
    {.name = "an output that cannot be made",
     .files = {{"page.trn", small_trn}},
     .args = {"page.trn", "no\x1B]2;owned\x07/x.pbm"},
     .status = 1,
     .err = "trn2pbm: no?]2;owned?/x.pbm: No such file or directory\n"},
    {.name = "files of such names are read and written",
     .files = {{"\x1B[2J.trn", small_trn}},
     .args = {"\x1B[2J.trn", "\x1B[2J.pbm"},
     .after = {{"\x1B[2J.pbm", small_pbm}}},
};
INSTANTIATE_TEST_SUITE_P(Trn2PbmNamesShown, FindsTheInputAsTarnconvNamesIt, testing::ValuesIn(names_shown),
                         case_name<LookupCase>);

TEST(Trn2Pbm, Help) {
  TempDir t;
  RunResult help = run_program(TRN2PBM_BIN, {"--help"}, t.path());
  EXPECT_EQ(help.status, 0);
  // Help opens with the same version line and usage line that the cases above expect on their own,
  // so a change to either text shows up here as well.
  EXPECT_TRUE(help.out.starts_with(version + usage)) << help.out;
  EXPECT_NE(help.out.find("trn2pbm PAGE.TRN | pnmtopng > page.png"), std::string::npos);
  EXPECT_EQ(help.err, "");
  // Help must not create anything, such as an output file, in the folder it is run from.
  EXPECT_TRUE(fs::is_empty(t.path()));
}

}  // namespace
