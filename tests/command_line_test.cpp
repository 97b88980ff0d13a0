// SPDX-License-Identifier: MIT
// The command line of the built program: options before the operands, the
// operand count, standard input and output, and the outputs it refuses to
// write over. Each case runs in a fresh folder, and afterwards the folder
// holds exactly the files it started with (unchanged) and those the case
// expects: a refused command line writes nothing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "driver/options.h"
#include "gtest/gtest.h"
#include "tests/harness.h"
#include "trn/trn_reader.h"

namespace {

namespace fs = std::filesystem;

using Files = std::map<std::string, Bytes>;

const std::string try_help = "Try 'tarnconv --help' for more information.\n";

std::string from_to(const std::string& from, const std::string& to) {
  return " FROM: " + from + "\n   TO: " + to + "\n";
}

std::string unknown(const std::string& option) { return banner + "'" + option + "': Unknown option\n" + try_help; }

// The usage text, as a run without arguments writes it after the banner
// (Program.Usage checks it); in a case's `err`, `usage` stands for it.
const std::string usage = "\x01usage\n";
const std::string& usage_text() {
  static const std::string text = [] {
    TempDir t;
    return run_tarnconv_program({}, t.path()).err.substr(banner.size());
  }();
  return text;
}

// Ten lines of alternating pixels: a first 16 KB block of output and a
// last partial one.
const Bytes big_page = pcx_header(0, 10, 320) + Bytes(11 * 320, '\xAA');
const Bytes big_trn = trn_sig + Bytes(10 * 2560, '\x01');
const Bytes fax = make_dcx({small_page, big_page, small_page});
const std::string fax_pages_out = "   TO: FAX01.TRN\n      \r   TO: FAX02.TRN\n    0\r      \r   TO: FAX03.TRN\n      \r";
const std::string fax_out = " FROM: FAX.DCX  (3 pages)\n" + fax_pages_out;
const Files fax_pages = {{"FAX01.TRN", small_trn}, {"FAX02.TRN", big_trn}, {"FAX03.TRN", small_trn}};
const std::string small_out = "      \r";  // the count of a page of two lines: only its blanking

// Not a PCX header by a byte, or too short to be one: a file to replace.
const Bytes pcx_version_1 = [] {
  Bytes b = small_page;
  b[1] = 1;
  return b;
}();

struct Line {
  std::string name;
  Files files = {};                                // the folder's files beforehand
  std::vector<std::pair<std::string, std::string>> links = {};  // name, target
  std::vector<std::string> args = {};
  // Run by bash in place of `args`, "$0" being the program: for standard
  // streams closed or opened without truncation.
  std::string shell = "";
  int status = 0;
  std::string out = "";
  std::string err = banner;  // the whole of standard error
  Files made = {};           // files written (or replaced) by the run
  ProgramOptions options = {};
};

void PrintTo(const Line& c, std::ostream* os) { *os << c.name; }

// The folder's files, links read through, temporary files included.
Files folder_files(const TempDir& t) {
  Files files;
  for (const auto& entry : fs::directory_iterator(t.path())) files[entry.path().filename()] = read_file(entry.path());
  return files;
}

void run_line(const Line& c) {
  if (c.options.unprivileged) {
    if (const std::string why = nobody_cannot_run(); !why.empty()) GTEST_SKIP() << "cannot run as nobody: " << why;
  }
  TempDir t;
  for (const auto& [name, data] : c.files) write_file(t / name, data);
  for (const auto& [name, target] : c.links) fs::create_symlink(target, t / name);
  Files expected = c.files;
  for (const auto& [name, target] : c.links) expected[name] = c.files.at(target);
  for (const auto& [name, data] : c.made) expected[name] = data;
  if (!c.options.stdout_path.empty() && !c.made.contains(c.options.stdout_path)) expected[c.options.stdout_path] = "";

  const RunResult r = c.shell.empty()
                          ? run_tarnconv_program(c.args, t.path(), c.options)
                          : run_program("/bin/bash", {"-c", c.shell, TARNCONV_BIN}, t.path(), c.options);
  EXPECT_EQ(r.status, c.status);
  EXPECT_TRUE(r.out == c.out) << "standard output: " << testing::PrintToString(r.out);
  std::string err = c.err;
  if (const std::size_t at = err.find(usage); at != std::string::npos) err.replace(at, usage.size(), usage_text());
  EXPECT_EQ(r.err, err);
  const Files after = folder_files(t);
  for (const auto& [name, data] : after) {
    if (!expected.contains(name)) {
      ADD_FAILURE() << "left: " << name;
    } else if (expected[name] != data) {
      ADD_FAILURE() << name << " is not as expected";
    }
  }
  for (const auto& [name, data] : expected) {
    if (!after.contains(name)) ADD_FAILURE() << "missing: " << name;
  }
}

#define LINE_TABLE(Subject, cases)                         \
  class Subject : public testing::TestWithParam<Line> {};  \
  TEST_P(Subject, Run) { run_line(GetParam()); }           \
  INSTANTIATE_TEST_SUITE_P(CommandLine, Subject, testing::ValuesIn(cases), case_name<Line>)

const Files one_page = {{"page.pcx", small_page}};
const std::string page_out = from_to("PAGE.PCX", "PAGE.TRN") + small_out;

// Each option alone and with the others, in the orders that decide a run.
const std::vector<Line> options = {
    {.name = "-q converts a page and writes nothing on standard output",
     .files = one_page,
     .args = {"-q", "page.pcx"},
     .err = "",
     .made = {{"PAGE.TRN", small_trn}}},
    {.name = "--quiet on a DCX file",
     .files = {{"fax.dcx", fax}},
     .args = {"--quiet", "fax.dcx"},
     .err = "",
     .made = fax_pages},
    {.name = "-q keeps the messages",
     .args = {"-q", "nope.pcx"},
     .status = 2,
     .err = "NOPE.PCX: No such file or directory\n"},
    {.name = "-q twice, with --threads=2",
     .files = {{"fax.dcx", fax}},
     .args = {"-q", "--threads=2", "-q", "fax.dcx"},
     .err = "",
     .made = fax_pages},
    {.name = "-q alone shows the usage without the banner", .args = {"-q"}, .status = 1, .err = usage},
    {.name = "options alone show the usage",
     .args = {"--threads=3", "--invert", "--"},
     .status = 1,
     .err = banner + usage},
    {.name = "an unknown option before --help decides", .args = {"--bogus", "--help"}, .status = 1,
     .err = unknown("--bogus")},
    {.name = "-h before --help decides", .files = one_page, .args = {"-h", "--help", "page.pcx"}, .status = 1,
     .err = unknown("-h")},
    {.name = "the first unknown option is named",
     .args = {"--inv", "-qq", "page.pcx"},
     .status = 1,
     .err = unknown("--inv")},
    {.name = "-q before an unknown option drops the banner",
     .args = {"-q", "--bogus"},
     .status = 1,
     .err = "'--bogus': Unknown option\n" + try_help},
    {.name = "-q after an unknown option drops the banner",
     .files = one_page,
     .args = {"--bogus", "-q", "page.pcx"},
     .status = 1,
     .err = "'--bogus': Unknown option\n" + try_help},
    {.name = "--QUIET", .args = {"--QUIET", "a"}, .status = 1, .err = unknown("--QUIET")},
    {.name = "-- before a name that begins with -",
     .files = {{"-page.pcx", small_page}},
     .args = {"--", "-page.pcx"},
     .out = from_to("-PAGE.PCX", "-PAGE.TRN") + small_out,
     .made = {{"-PAGE.TRN", small_trn}}},
    {.name = "-q then --",
     .files = {{"-q", small_page}},
     .args = {"-q", "--", "-q"},
     .err = "",
     .made = {{"-Q.TRN", small_trn}}},
    {.name = "an option after the first operand is the output name",
     .files = one_page,
     .args = {"page.pcx", "-q"},
     .out = from_to("PAGE.PCX", "-Q.TRN") + small_out,
     .made = {{"-Q.TRN", small_trn}}},
    {.name = "--help after the first operand is the output name",
     .files = one_page,
     .args = {"page.pcx", "--help"},
     .out = from_to("PAGE.PCX", "--HELP.TRN") + small_out,
     .made = {{"--HELP.TRN", small_trn}}},
};
LINE_TABLE(Options, options);

// A shell's pattern of two or three scans leaves every one as it was.
const Files three_scans = {{"a.pcx", small_page}, {"b.pcx", big_page}, {"c.pcx", small_page}};
const std::vector<Line> operands = {
    {.name = "one operand", .files = one_page, .args = {"page.pcx"}, .out = page_out,
     .made = {{"PAGE.TRN", small_trn}}},
    {.name = "two operands",
     .files = one_page,
     .args = {"page.pcx", "out"},
     .out = from_to("PAGE.PCX", "OUT.TRN") + small_out,
     .made = {{"OUT.TRN", small_trn}}},
    {.name = "three operands",
     .files = three_scans,
     .args = {"a.pcx", "b.pcx", "c.pcx"},
     .status = 1,
     .err = banner + "'c.pcx': Too many arguments\n" + try_help},
    {.name = "four operands, the third named as typed",
     .files = three_scans,
     .args = {"a.pcx", "b.pcx", "./c.pcx", "d.pcx"},
     .status = 1,
     .err = banner + "'./c.pcx': Too many arguments\n" + try_help},
    {.name = "-q with three operands",
     .files = three_scans,
     .args = {"-q", "a.pcx", "b.pcx", "c.pcx"},
     .status = 1,
     .err = "'c.pcx': Too many arguments\n" + try_help},
    {.name = "two scans",
     .files = {{"a.pcx", small_page}, {"b.pcx", big_page}},
     .args = {"a.pcx", "b.pcx"},
     .status = 3,
     .err = banner + "'B.PCX': Output file is a PCX or DCX file\n"},
};
LINE_TABLE(Operands, operands);

// --threads=N or --threads N: a bad or missing count refuses the run, as an
// unknown option does and ranked as one, with nothing opened.
std::string bad_count(const std::string& typed) {
  return "'" + typed + "': The number of threads must be 1 to " + std::to_string(max_threads) + "\n" + try_help;
}
const Files a_fax = {{"fax.dcx", fax}};
const std::vector<Line> thread_counts = {
    {.name = "--threads 4", .files = a_fax, .args = {"--threads", "4", "fax.dcx"}, .out = fax_out,
     .made = fax_pages},
    {.name = "--threads=4 joined", .files = a_fax, .args = {"--threads=4", "fax.dcx"}, .out = fax_out,
     .made = fax_pages},
    {.name = "--threads 0", .files = a_fax, .args = {"--threads", "0", "fax.dcx"}, .status = 1,
     .err = banner + bad_count("0")},
    {.name = "--threads=x", .files = a_fax, .args = {"--threads=x", "fax.dcx"}, .status = 1,
     .err = banner + bad_count("x")},
    {.name = "--threads 04", .files = a_fax, .args = {"--threads", "04", "fax.dcx"}, .status = 1,
     .err = banner + bad_count("04")},
    {.name = "--threads=01", .files = a_fax, .args = {"--threads=01", "fax.dcx"}, .status = 1,
     .err = banner + bad_count("01")},
    {.name = "--threads +2", .files = a_fax, .args = {"--threads", "+2", "fax.dcx"}, .status = 1,
     .err = banner + bad_count("+2")},
    {.name = "one past the most", .files = a_fax,
     .args = {"--threads", std::to_string(max_threads + 1), "fax.dcx"}, .status = 1,
     .err = banner + bad_count(std::to_string(max_threads + 1))},
    {.name = "--threads -q takes -q as its value", .files = a_fax, .args = {"--threads", "-q", "fax.dcx"},
     .status = 1, .err = banner + bad_count("-q")},
    {.name = "--threads takes the input name as its value", .files = a_fax, .args = {"--threads", "fax.dcx"},
     .status = 1, .err = banner + bad_count("fax.dcx")},
    {.name = "--threads last", .args = {"--threads"}, .status = 1, .err = banner + bad_count("--threads")},
    {.name = "--threads= alone", .files = a_fax, .args = {"--threads=", "fax.dcx"}, .status = 1,
     .err = banner + bad_count("--threads=")},
    {.name = "-q drops the banner of a bad count", .files = a_fax, .args = {"--threads", "0", "-q", "fax.dcx"},
     .status = 1, .err = bad_count("0")},
    {.name = "a bad count before --help decides", .args = {"--threads=0", "--help"}, .status = 1,
     .err = banner + bad_count("0")},
    {.name = "--help before a bad count decides", .args = {"--help", "--threads", "0"},
     .out = banner + help_text(), .err = ""},
    {.name = "--version before a bad count decides", .args = {"--version", "--threads=x"}, .out = banner,
     .err = ""},
    {.name = "an unknown option before a bad count decides", .args = {"--bogus", "--threads=0"}, .status = 1,
     .err = unknown("--bogus")},
    {.name = "a bad count before an unknown option decides", .args = {"--threads=0", "--bogus"}, .status = 1,
     .err = banner + bad_count("0")},
    {.name = "a bad count before too many operands", .files = three_scans,
     .args = {"--threads", "0", "a.pcx", "b.pcx", "c.pcx"}, .status = 1, .err = banner + bad_count("0")},
    {.name = "a good count with too many operands", .files = three_scans,
     .args = {"--threads", "4", "a.pcx", "b.pcx", "c.pcx"}, .status = 1,
     .err = banner + "'c.pcx': Too many arguments\n" + try_help},
};
LINE_TABLE(ThreadCount, thread_counts);

// An output name that finds a PCX or DCX file is refused, page by page; a
// file that is neither, nor TRN, is refused too (the next table).
Bytes header_only() { return pcx_header(0, 0, 1); }
const std::vector<Line> outputs_over_images = {
    {.name = "a PCX file",
     .files = {{"a.pcx", small_page}, {"b.img", big_page}},
     .args = {"a.pcx", "b.img"},
     .status = 3,
     .err = banner + "'B.IMG': Output file is a PCX or DCX file\n"},
    {.name = "a DCX file",
     .files = {{"a.pcx", small_page}, {"b.dcx", fax}},
     .args = {"a.pcx", "b.dcx"},
     .status = 3,
     .err = banner + "'B.DCX': Output file is a PCX or DCX file\n"},
    {.name = "a PCX header of 128 bytes",
     .files = {{"a.pcx", small_page}, {"B.TRN", header_only()}},
     .args = {"a.pcx", "b"},
     .status = 3,
     .err = banner + "'B.TRN': Output file is a PCX or DCX file\n"},
    {.name = "a link to a PCX file",
     .files = {{"a.pcx", small_page}, {"scan.pcx", small_page}},
     .links = {{"B.TRN", "scan.pcx"}},
     .args = {"a.pcx", "b"},
     .status = 3,
     .err = banner + "'B.TRN': Output file is a PCX or DCX file\n"},
    {.name = "the input itself keeps its own message",
     .files = {{"a.pcx", small_page}},
     .args = {"a.pcx", "a.pcx"},
     .status = 3,
     .err = banner + "'A.PCX': Output file is the input file\n"},
    {.name = "the second page of a DCX file",
     .files = {{"fax.dcx", fax}, {"FAX02.TRN", small_page}},
     .args = {"fax.dcx"},
     .status = 3,
     .out = " FROM: FAX.DCX  (3 pages)\n   TO: FAX01.TRN\n" + small_out,
     .err = banner + "'FAX02.TRN': Output file is a PCX or DCX file\n",
     .made = {{"FAX01.TRN", small_trn}}},
    {.name = "a TRN file is replaced",
     .files = {{"a.pcx", small_page}, {"B.TRN", big_trn}},
     .args = {"a.pcx", "b"},
     .out = from_to("A.PCX", "B.TRN") + small_out,
     .made = {{"B.TRN", small_trn}}},
    {.name = "a file of 127 bytes that begins as a PCX header is no TRN file",
     .files = {{"a.pcx", small_page}, {"B.TRN", header_only().substr(0, 127)}},
     .args = {"a.pcx", "b"},
     .status = 3,
     .err = banner + "'B.TRN': Output file is not a TRN file\n"},
    {.name = "a header of version 1 is no TRN file",
     .files = {{"a.pcx", small_page}, {"B.TRN", pcx_version_1}},
     .args = {"a.pcx", "b"},
     .status = 3,
     .err = banner + "'B.TRN': Output file is not a TRN file\n"},
};
LINE_TABLE(OutputOverAnImage, outputs_over_images);

// Only a TRN file is written over: an output name that finds an existing
// regular file (links followed) that is not empty and does not start as the
// TRN signature does, as far as the file goes, is refused, and the file
// stays as it was. FIFOs, devices and standard output are written as before.
const Bytes png_file(
    "\x89\x50\x4E\x47\x0D\x0A\x1A\x0A\x00\x00\x00\x0D\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00\x00"
    "\x01\x01\x00\x00\x00\x00\x37\x6E\xF9\x24\x00\x00\x00\x0A\x49\x44\x41\x54\x78\x9C\x63\x68\x00"
    "\x00\x00\x82\x00\x81\x77\xCD\x72\xB6\x00\x00\x00\x00\x49\x45\x4E\x44\xAE\x42\x60\x82",
    67);  // a white pixel, 1 bit deep
const Bytes notes = "Ten o'clock, room 4.\n";
const std::string not_trn = "': Output file is not a TRN file\n";
const std::string scan_to_out = from_to("SCAN.PCX", "OUT.TRN") + small_out;
const std::vector<Line> outputs_over_other_files = {
    {.name = "a PNG file",
     .files = {{"scan.pcx", small_page}, {"scan.png", png_file}},
     .args = {"scan.pcx", "scan.png"},
     .status = 3,
     .err = banner + "'SCAN.PNG" + not_trn},
    {.name = "a text file, its name matched without case",
     .files = {{"scan.pcx", small_page}, {"Notes.txt", notes}},
     .args = {"scan.pcx", "notes.txt"},
     .status = 3,
     .err = banner + "'NOTES.TXT" + not_trn},
    {.name = "a text file under the TRN name",
     .files = {{"scan.pcx", small_page}, {"SCAN.TRN", notes}},
     .args = {"scan.pcx"},
     .status = 3,
     .err = banner + "'SCAN.TRN" + not_trn},
    {.name = "a link to a PNG file",
     .files = {{"scan.pcx", small_page}, {"picture.png", png_file}},
     .links = {{"OUT.TRN", "picture.png"}},
     .args = {"scan.pcx", "out"},
     .status = 3,
     .err = banner + "'OUT.TRN" + not_trn},
    {.name = "the signature with its last byte changed",
     .files = {{"scan.pcx", small_page}, {"OUT.TRN", trn_sig.substr(0, 17) + "\xBC"}},
     .args = {"scan.pcx", "out"},
     .status = 3,
     .err = banner + "'OUT.TRN" + not_trn},
    {.name = "one byte that is not the signature's first (bytes, not letters)",
     .files = {{"scan.pcx", small_page}, {"OUT.TRN", "t"}},
     .args = {"scan.pcx", "out"},
     .status = 3,
     .err = banner + "'OUT.TRN" + not_trn},
    {.name = "an empty file is replaced",
     .files = {{"scan.pcx", small_page}, {"OUT.TRN", ""}},
     .args = {"scan.pcx", "out"},
     .out = scan_to_out,
     .made = {{"OUT.TRN", small_trn}}},
    {.name = "the first 10 bytes of the signature are replaced",
     .files = {{"scan.pcx", small_page}, {"OUT.TRN", trn_sig.substr(0, 10)}},
     .args = {"scan.pcx", "out"},
     .out = scan_to_out,
     .made = {{"OUT.TRN", small_trn}}},
    {.name = "the signature alone is replaced",
     .files = {{"scan.pcx", small_page}, {"OUT.TRN", trn_sig}},
     .args = {"scan.pcx", "out"},
     .out = scan_to_out,
     .made = {{"OUT.TRN", small_trn}}},
    {.name = "a whole TRN file is replaced",
     .files = {{"scan.pcx", small_page}, {"OUT.TRN", big_trn}},
     .args = {"scan.pcx", "out"},
     .out = scan_to_out,
     .made = {{"OUT.TRN", small_trn}}},
    {.name = "a link to a TRN file replaces its target",
     .files = {{"scan.pcx", small_page}, {"old.trn", big_trn}},
     .links = {{"OUT.TRN", "old.trn"}},
     .args = {"scan.pcx", "out"},
     .out = scan_to_out,
     .made = {{"old.trn", small_trn}, {"OUT.TRN", small_trn}}},
    // The FIFO is opened for reading and writing once the run is over, so
    // that a reader still waiting for a writer is let go.
    {.name = "a FIFO is written in place",
     .files = {{"scan.pcx", small_page}},
     .shell = "mkfifo OUT.TRN && { cat OUT.TRN > got & } && \"$0\" scan.pcx out; status=$?; : 1<>OUT.TRN; "
              "wait; rm OUT.TRN; exit $status",
     .out = scan_to_out,
     .made = {{"got", small_trn}}},
    {.name = "a device is written in place",
     .files = {{"scan.pcx", small_page}},
     .shell = "ln -s /dev/null OUT.TRN && \"$0\" scan.pcx out; status=$?; rm OUT.TRN; exit $status",
     .out = scan_to_out},
    {.name = "standard output open on a text file",
     .files = {{"scan.pcx", small_page}, {"short.txt", "notes\n"}},
     .shell = "exec \"$0\" scan.pcx - 1<>short.txt",
     .made = {{"short.txt", small_trn}}},
    {.name = "the input itself is told first",
     .files = {{"scan.pcx", small_page}},
     .args = {"scan.pcx", "scan.pcx"},
     .status = 3,
     .err = banner + "'SCAN.PCX': Output file is the input file\n"},
    {.name = "a PCX file is told before a file that is not TRN",
     .files = {{"scan.pcx", small_page}, {"OUT.TRN", small_page}},
     .args = {"scan.pcx", "out"},
     .status = 3,
     .err = banner + "'OUT.TRN': Output file is a PCX or DCX file\n"},
    {.name = "a DCX file is told before a file that is not TRN",
     .files = {{"scan.pcx", small_page}, {"OUT.TRN", fax}},
     .args = {"scan.pcx", "out"},
     .status = 3,
     .err = banner + "'OUT.TRN': Output file is a PCX or DCX file\n"},
    {.name = "the second page of a DCX file over a text file",
     .files = {{"fax.dcx", fax}, {"FAX02.TRN", notes}},
     .args = {"fax.dcx"},
     .status = 3,
     .out = " FROM: FAX.DCX  (3 pages)\n   TO: FAX01.TRN\n" + small_out,
     .err = banner + "'FAX02.TRN" + not_trn,
     .made = {{"FAX01.TRN", small_trn}}},
    {.name = "the second page of a DCX file over a text file, one thread",
     .files = {{"fax.dcx", fax}, {"FAX02.TRN", notes}},
     .args = {"--threads=1", "fax.dcx"},
     .status = 3,
     .out = " FROM: FAX.DCX  (3 pages)\n   TO: FAX01.TRN\n" + small_out,
     .err = banner + "'FAX02.TRN" + not_trn,
     .made = {{"FAX01.TRN", small_trn}}},
};
LINE_TABLE(OutputOverAFileNotTrn, outputs_over_other_files);

// "-" and the names of /dev/stdin read the standard input the program was
// given, whatever it is and whoever made it.
std::vector<Line> standard_input() {
  std::vector<Line> lines;
  const std::pair<std::string, std::string> names[] = {{"-", "-"}, {"/dev/stdin", "/DEV/STDIN"},
                                                       {"c:\\dev\\Stdin", "C:\\DEV\\STDIN"}};
  for (const auto& [name, shown] : names) {
    lines.push_back({.name = name + " from a pipe",
                     .args = {name, "out"},
                     .out = from_to(shown, "OUT.TRN") + small_out,
                     .made = {{"OUT.TRN", small_trn}},
                     .options = {.stdin_pipe = small_page}});
    lines.push_back({.name = name + " from a regular file",
                     .files = {{"in.pcx", small_page}},
                     .args = {name, "out"},
                     .out = from_to(shown, "OUT.TRN") + small_out,
                     .made = {{"OUT.TRN", small_trn}},
                     .options = {.stdin_path = "in.pcx"}});
    lines.push_back({.name = name + " from another user's pipe",
                     .args = {"-q", name, "-"},
                     .out = big_trn,
                     .err = "",
                     .options = {.unprivileged = true, .stdin_pipe = big_page}});
    lines.push_back({.name = name + " without an output name",
                     .args = {name},
                     .status = 1,
                     .err = banner + "'" + shown + "': Input from standard input needs an output name\n",
                     .options = {.stdin_pipe = small_page}});
    lines.push_back({.name = name + " closed",
                     .shell = "exec \"$0\" '" + name + "' out <&-",
                     .status = 2,
                     .err = banner + shown + ": Bad file descriptor\n"});
  }
  lines.push_back({.name = "a DCX file from a pipe",
                   .args = {"-", "fax"},
                   .out = " FROM: -  (3 pages)\n" + fax_pages_out,
                   .made = fax_pages,
                   .options = {.stdin_pipe = fax}});
  // Read with pread from offset 0, wherever the descriptor stands.
  lines.push_back({.name = "a regular file read from its start",
                   .files = {{"in.pcx", small_page}},
                   .shell = "exec 0<in.pcx; read -r -N 4 skipped; exec \"$0\" - out",
                   .out = from_to("-", "OUT.TRN") + small_out,
                   .made = {{"OUT.TRN", small_trn}}});
  lines.push_back({.name = "a folder",
                   .shell = "exec \"$0\" - out < .",
                   .status = 2,
                   .err = banner + "-: Is a directory\n"});
  lines.push_back({.name = "the input file as its own output",
                   .files = {{"IN.TRN", small_page}},
                   .args = {"-", "in.trn"},
                   .status = 3,
                   .err = banner + "'IN.TRN': Output file is the input file\n",
                   .options = {.stdin_path = "IN.TRN"}});
  return lines;
}
LINE_TABLE(StandardInput, standard_input());

// "-" as OUTPUT: the TRN bytes of one page and nothing else on standard
// output, and "-" in the messages.
const std::vector<Line> standard_output = {
    {.name = "a page", .files = one_page, .args = {"page.pcx", "-"}, .out = small_trn},
    {.name = "a page, quiet", .files = one_page, .args = {"-q", "page.pcx", "-"}, .out = small_trn, .err = ""},
    {.name = "a page from standard input",
     .args = {"-", "-"},
     .out = big_trn,
     .options = {.stdin_pipe = big_page}},
    {.name = "a DCX file",
     .files = {{"fax.dcx", fax}},
     .args = {"fax.dcx", "-"},
     .status = 1,
     .err = banner + "'FAX.DCX': A DCX file needs an output name, not standard output\n"},
    {.name = "an invalid header",
     .files = {{"bad.pcx", make_dcx({}, 0)}},
     .args = {"bad.pcx", "-"},
     .status = 255,
     .err = banner + "'BAD.PCX': Invalid PCX/DCX header\n"},
    {.name = "a signature that cannot be written",
     .files = one_page,
     .shell = "exec \"$0\" page.pcx - >/dev/full",
     .status = 3,
     .err = banner + "-: No space left on device\n"},
    {.name = "a later write that fails",
     .files = {{"big.pcx", big_page}},
     .args = {"big.pcx", "-"},
     .status = 255,
     .err = banner + "-: File too large\n",
     .made = {{"out.trn", big_trn.substr(0, 1000)}},
     .options = {.file_size_limit = 1000, .stdout_path = "out.trn"}},
    {.name = "standard output closed",
     .files = one_page,
     .shell = "exec \"$0\" page.pcx - >&-",
     .status = 3,
     .err = banner + "-: Bad file descriptor\n"},
    {.name = "standard output is the input file",
     .files = one_page,
     .shell = "exec \"$0\" page.pcx - 1<>page.pcx",
     .status = 3,
     .err = banner + "'-': Output file is the input file\n"},
    {.name = "standard output is standard input's file",
     .files = one_page,
     .shell = "exec \"$0\" - - <page.pcx 1<>page.pcx",
     .status = 3,
     .err = banner + "'-': Output file is the input file\n"},
};
LINE_TABLE(StandardOutput, standard_output);

// A pseudo-terminal for a run's standard output: the program opens its far
// end by name ($TARN_TTY), and the test reads what reached it at this end.
class Terminal {
 public:
  Terminal() : master_(posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK)) {
    char name[128];
    if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0 && ptsname_r(master_, name, sizeof name) == 0)
      name_ = name;
  }
  ~Terminal() {
    if (master_ >= 0) close(master_);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  const std::string& name() const { return name_; }  // "" when there is none
  // What the terminal got since, its line feeds as "\r\n".
  std::string shown() const {
    std::string text;
    char block[4096];
    for (ssize_t n; (n = read(master_, block, sizeof block)) > 0;) text.append(block, static_cast<std::size_t>(n));
    return text;
  }

 private:
  int master_;
  std::string name_;
};

struct TerminalLine {
  Line line;  // its shell's standard output is $TARN_TTY
  std::string shown = "";  // what reaches the terminal
};

void PrintTo(const TerminalLine& c, std::ostream* os) { *os << c.line.name; }

// TRN bytes would reach a terminal as its control codes: the output "-" on
// one is refused before the input is opened, whatever the input is. Named
// outputs go on as before, their FROM and TO lines on the terminal.
const std::string to_terminal = "'-': TRN data is not written to a terminal\n";
const std::vector<TerminalLine> outputs_to_a_terminal = {
    {{.name = "a page",
      .files = one_page,
      .shell = R"(exec "$0" page.pcx - >"$TARN_TTY")",
      .status = 1,
      .err = banner + to_terminal}},
    {{.name = "a page, quiet",
      .files = one_page,
      .shell = R"(exec "$0" -q page.pcx - >"$TARN_TTY")",
      .status = 1,
      .err = to_terminal}},
    {{.name = "a missing input",
      .shell = R"(exec "$0" nope.pcx - >"$TARN_TTY")",
      .status = 1,
      .err = banner + to_terminal}},
    {{.name = "a DCX file",
      .files = {{"fax.dcx", fax}},
      .shell = R"(exec "$0" fax.dcx - >"$TARN_TTY")",
      .status = 1,
      .err = banner + to_terminal}},
    {{.name = "standard input",
      .files = one_page,
      .shell = R"(exec "$0" - - <page.pcx >"$TARN_TTY")",
      .status = 1,
      .err = banner + to_terminal}},
    {{.name = "a named output",
      .files = one_page,
      .shell = R"(exec "$0" page.pcx out >"$TARN_TTY")",
      .made = {{"OUT.TRN", small_trn}}},
     " FROM: PAGE.PCX\r\n   TO: OUT.TRN\r\n" + small_out},
};

class ToATerminal : public testing::TestWithParam<TerminalLine> {};

TEST_P(ToATerminal, Run) {
  const Terminal terminal;
  if (terminal.name().empty()) GTEST_SKIP() << "no pseudo-terminal can be had here";
  Line line = GetParam().line;
  line.options.env.push_back("TARN_TTY=" + terminal.name());
  run_line(line);
  EXPECT_EQ(terminal.shown(), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(CommandLine, ToATerminal, testing::ValuesIn(outputs_to_a_terminal),
                         [](const testing::TestParamInfo<TerminalLine>& info) {
                           return test_name(info.param.line.name);
                         });

// --threads=N changes only the moment: the same files, messages and status.
TEST(Threads, SameRunOnOneTwoAndEightThreads) {
  TempDir reference;
  write_file(reference / "fax.dcx", fax);
  const RunResult expected = run_tarnconv_program({"fax.dcx"}, reference.path());
  ASSERT_EQ(expected.status, 0);
  EXPECT_EQ(expected.out, fax_out);
  for (const char* option : {"--threads=1", "--threads=2", "--threads=8"}) {
    SCOPED_TRACE(option);
    TempDir t;
    write_file(t / "fax.dcx", fax);
    const RunResult r = run_tarnconv_program({option, "fax.dcx"}, t.path());
    EXPECT_EQ(r.status, expected.status);
    EXPECT_EQ(r.out, expected.out);
    EXPECT_EQ(r.err, expected.err);
    EXPECT_TRUE(folder_files(t) == folder_files(reference));
  }
}

// What is already there under the pages' names is looked at on any number
// of threads as on one: the same messages in the same order, the same
// status, and the same files, no temporary one left, when a page replaces
// an old TRN file, when a refused one ends the run with pages converted
// ahead of it, and when a name is a folder.
struct OutputsThere {
  std::string name;
  Files files;                       // under the pages' names, beforehand
  std::vector<std::string> folders;  // names that are folders
  int status;                        // of the run
};

void PrintTo(const OutputsThere& c, std::ostream* os) { *os << c.name; }

class ThreadsOverOutputs : public testing::TestWithParam<OutputsThere> {};

// The regular files of a folder and, for any other entry, its name alone.
Files folder_entries(const TempDir& t) {
  Files files;
  for (const auto& entry : fs::directory_iterator(t.path())) {
    files[entry.path().filename()] = entry.is_regular_file() ? read_file(entry.path()) : "(not a file)";
  }
  return files;
}

TEST_P(ThreadsOverOutputs, SameRunAsOnOneThread) {
  const OutputsThere& c = GetParam();
  const Bytes dcx = make_dcx(std::vector<Bytes>(12, small_page));
  auto run = [&](const char* option, TempDir& t) {
    write_file(t / "fax.dcx", dcx);
    for (const auto& [name, data] : c.files) write_file(t / name, data);
    for (const std::string& name : c.folders) fs::create_directory(t / name);
    return run_tarnconv_program({option, "fax.dcx"}, t.path(), {.merge_streams = true});
  };
  TempDir reference;
  const RunResult expected = run("--threads=1", reference);
  EXPECT_EQ(expected.status, c.status);
  for (const char* option : {"--threads=2", "--threads=3", "--threads=8"}) {
    SCOPED_TRACE(option);
    TempDir t;
    const RunResult r = run(option, t);
    EXPECT_EQ(r.status, expected.status);
    EXPECT_EQ(r.out, expected.out);
    EXPECT_TRUE(folder_entries(t) == folder_entries(reference));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Threads, ThreadsOverOutputs,
    testing::Values(
        OutputsThere{.name = "nothing", .files = {}, .folders = {}, .status = 0},
        OutputsThere{.name = "old TRN files", .files = {{"FAX02.TRN", old_trn}, {"FAX11.TRN", old_trn}},
                     .folders = {}, .status = 0},
        OutputsThere{.name = "a file that is not TRN", .files = {{"FAX04.TRN", "old notes"}}, .folders = {},
                     .status = 3},
        OutputsThere{.name = "a folder under a page's name", .files = {}, .folders = {"FAX05.TRN"}, .status = 3},
        OutputsThere{.name = "a PCX file", .files = {{"FAX03.TRN", small_page}}, .folders = {}, .status = 3}),
    [](const testing::TestParamInfo<OutputsThere>& info) { return test_name(info.param.name); });

// --invert: a page's own pixels swapped once it is bilevel; every other
// pixel of a TRN line stays white. The conversion of such a page must equal
// that of the page whose stored pixels are the opposite colour.

struct InvertCase {
  std::string name;
  Bytes page;      // as given
  Bytes opposite;  // its stored pixels of the other colour
  std::size_t width;  // the page's own pixels of a line
};

void PrintTo(const InvertCase& c, std::ostream* os) { *os << c.name; }

// Every byte a run of one: any byte value, as PCX runs code it.
Bytes as_runs(const Bytes& data) {
  Bytes runs;
  for (char c : data) runs += Bytes("\xC1") + c;
  return runs;
}

// A page of `lines` scan lines of `line` bytes each (the last PCX line is
// never encoded), `bits` per pixel in one plane, `width` pixels wide.
Bytes page_of(const Bytes& line, int lines, int bits, std::uint16_t width, bool usual_palette) {
  Bytes h = pcx_header(0, static_cast<std::int16_t>(lines - 1), static_cast<std::uint16_t>(line.size()));
  h[3] = static_cast<char>(bits);
  h[8] = static_cast<char>((width - 1) & 0xFF);
  h[9] = static_cast<char>((width - 1) >> 8);
  if (usual_palette) h.replace(16, 6, Bytes("\x00\x00\x00\xFF\xFF\xFF", 6));  // black, then white
  Bytes data;
  for (int i = 0; i < lines; ++i) data += line;
  return h + as_runs(data);
}

Bytes flipped(Bytes b) {
  for (char& c : b) c = static_cast<char>(~c);
  return b;
}

std::vector<InvertCase> invert_cases() {
  const Bytes one_bit("\xA5\x0F\xF0\x00", 4);
  const Bytes grey("\x00\x64\xC8\xFF", 4);  // 0, 100, 200, 255
  const Bytes padded = "\xA5\x5F";        // 12 pixels and 4 of padding
  const Bytes fax_line = Bytes(100, '\x0F') + Bytes(116, '\xF0');
  return {
      {"a 1-bit page", page_of(one_bit, 4, 1, 32, true), page_of(flipped(one_bit), 4, 1, 32, true), 32},
      {"a grey page", page_of(grey, 3, 8, 4, false), page_of(flipped(grey), 3, 8, 4, false), 4},
      {"a page with padding", page_of(padded, 3, 1, 12, true), page_of(flipped(padded), 3, 1, 12, true), 12},
      {"a fax line of 1728 pixels", page_of(fax_line, 3, 1, 1728, true), page_of(flipped(fax_line), 3, 1, 1728, true),
       1728},
  };
}

class Invert : public testing::TestWithParam<InvertCase> {};

TEST_P(Invert, SwapsOnlyThePagesOwnPixels) {
  const InvertCase& c = GetParam();
  TempDir t;
  write_file(t / "page.pcx", c.page);
  write_file(t / "opposite.pcx", c.opposite);
  ASSERT_EQ(run_tarnconv_program({"-q", "--invert", "page.pcx", "inverted"}, t.path()).status, 0);
  ASSERT_EQ(run_tarnconv_program({"-q", "opposite.pcx"}, t.path()).status, 0);
  const Bytes inverted = read_file(t / "INVERTED.TRN");
  EXPECT_TRUE(inverted == read_file(t / "OPPOSITE.TRN"));
  const TrnImage image = decode_trn(reinterpret_cast<const unsigned char*>(inverted.data()), inverted.size());
  ASSERT_EQ(image.error, "");
  ASSERT_GT(image.lines, 0u);
  for (std::size_t line = 0; line < image.lines; ++line) {
    for (std::size_t x = c.width; x < line_pixels; ++x) {
      const unsigned char byte = image.rows[line * line_bytes + x / 8];
      ASSERT_EQ(byte & (0x80 >> (x % 8)), 0) << "line " << line << ", pixel " << x << " is black";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(CommandLine, Invert, testing::ValuesIn(invert_cases()), case_name<InvertCase>);

}  // namespace
