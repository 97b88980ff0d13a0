// SPDX-License-Identifier: MIT
// The built program, run in a temporary folder: names, messages, statuses,
// the files it writes, and real failures of the disk and of reads. Each
// table of cases is a test of its own, one test (and one ctest entry) per
// case, named by the case.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>

#include "driver/options.h"
#include "gtest/gtest.h"
#include "tests/harness.h"

namespace {

namespace fs = std::filesystem;

// A case prints as its name (in a test's listing and on its failure).
template <class Case>
  requires requires(const Case& c) { c.name; }
// gtest finds this overload by argument-dependent lookup, so it has to stay in the same namespace
// as the case types. The constraint on a `name` member keeps it away from types that have none.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

// Ten lines of alternating pixels, 2560 TRN bytes each: one full output
// block and a last partial one of 9216 bytes.
const Bytes big_page = pcx_header(0, 10, 320) + Bytes(11 * 320, '\xAA');
// The page carries eleven lines of data for these ten lines of output: a line comes out once a
// byte beyond it has been read, so data that stopped after the tenth line would give nine. With
// the 18-byte signature the file is 18 + 25600 = 25618 bytes, the figure that the file-size limits
// below are chosen around.
const Bytes big_trn = trn_sig + Bytes(10 * 2560, '\x01');

// Ends after the TO line on purpose. What follows depends on how the page goes: a page that
// reaches its total adds any progress counts and then the blanking of six spaces and a carriage
// return, while one whose data runs out adds no blanking. Callers append that part themselves.
std::string from_to(const std::string& from, const std::string& to) {
  return " FROM: " + from + "\n   TO: " + to + "\n";
}

using Setup = std::function<void(const TempDir&)>;

// The defaults describe a run that succeeds, prints nothing after the banner and is asked about no
// file, so a case states only what differs. The tables use designated initializers, which C++20
// accepts only in declaration order: moving a field here breaks the cases that set it together
// with a field it has passed.
struct Case {
  std::string name;
  // Runs in the fresh folder before the program does. It may stay empty, which run_case checks
  // for, and it must not create a name that is also listed in `fifos`, since mkfifo fails on a
  // name that exists.
  Setup setup = {};
  std::vector<std::string> args = {};  // "@" stands for the temporary folder
  // In the tables below 1 is a command line that cannot be used, 2 an input that cannot be opened
  // or copied aside, 3 an output that cannot be created, cannot take its signature or is the input
  // itself, and 255 a failure in the header, in a page or in finishing its file. A run ended by a
  // signal is 128 plus the signal's number.
  int status = 0;
  // Compared whole, so progress counts and carriage returns have to be spelled out; "@" is
  // expanded here and in `err` too.
  std::string out = "";
  std::string err = "";  // after the banner
  // Names are relative to the folder and case-sensitive. Listing the input here checks that the
  // run left it as it was.
  std::vector<std::pair<std::string, Bytes>> files = {};  // expected contents
  // Mostly outputs that a failed run must not leave, or the other spelling of a name that should
  // have been reused.
  std::vector<std::string> absent = {};
  // Only `env` goes through expand(); a "@" in the other options reaches the harness as it stands.
  ProgramOptions options = {};  // "@" in env expanded as in args
  Setup check = {};  // anything more to look at afterwards
  // FIFOs made in the folder, each fed its bytes while the program runs.
  std::vector<std::pair<std::string, Bytes>> fifos = {};
  bool needs_root = false;  // to give a file another owner
};

// Replaces each "@" by the folder's path, searching again from the start after every replacement.
// The loop ends because the path brings in no new "@", which makes a path without that character a
// precondition. A literal "@" can therefore not appear in an argument or an expected text.
std::string expand(const std::string& s, const TempDir& t) {
  std::string r = s;
  for (std::size_t at; (at = r.find('@')) != std::string::npos;) r.replace(at, 1, t.path());
  return r;
}

// Makes the folders on the way first, so "Sub/page.pcx" needs no setup of its own. For a plain
// name the parent is the temporary folder, which exists already, and create_directories then does
// nothing.
void put(const TempDir& t, const std::string& name, const Bytes& data) {
  fs::create_directories(fs::path(t / name).parent_path());
  write_file(t / name, data);
}

// A case's setup that writes one file.
Setup one_file(const std::string& name, const Bytes& data) {
  // Name and data are captured by value because the setup runs long after the function that built
  // the table has returned and its locals are gone.
  return [name, data](const TempDir& t) { put(t, name, data); };
}

// The one path that every table case takes: skip what this machine cannot run, build the folder,
// run the program in it, then compare status, both streams and files. It has to return void, since
// GTEST_SKIP and ASSERT_EQ leave it with a plain return; nothing may follow the call in a test, or
// it would run after a skip as well.
void run_case(const Case& c) {
  if (c.needs_root && geteuid() != 0) GTEST_SKIP() << "giving a file another owner needs root";
  if (c.options.unprivileged) {
    // nobody_cannot_run() gives the reason as text, and an empty text means that the program can
    // be started as that user.
    if (const std::string why = nobody_cannot_run(); !why.empty()) GTEST_SKIP() << "cannot run as nobody: " << why;
  }
  // Declared before the feeders, so it is destroyed after them: the threads or processes of a
  // feeder are done with the FIFO before the folder that holds it goes.
  TempDir t;
  if (c.setup) c.setup(t);
  std::vector<std::string> args;
  for (const std::string& a : c.args) args.push_back(expand(a, t));
  // A copy, because the case is a const test parameter and the expansion below writes into `env`.
  ProgramOptions options = c.options;
  for (std::string& var : options.env) var = expand(var, t);
  // The feeders live in this vector until run_case returns and so outlast the run, which reads
  // from them.
  std::vector<std::unique_ptr<FifoFeeder>> feeders;
  for (const auto& [name, data] : c.fifos) {
    // The FIFO has to exist before its feeder is told to open it. A failure ends the case here, as
    // the program would otherwise be run on a missing input and report something unrelated.
    ASSERT_EQ(mkfifo((t / name).c_str(), 0600), 0) << name;
    feeders.push_back(std::make_unique<FifoFeeder>(t / name, data));
  }
  // The temporary folder is the working directory, so the cases can use bare names such as
  // "page.pcx" and expect them back without a path.
  RunResult r = run_tarnconv_program(args, t.path(), options);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.out, expand(c.out, t));
  // The banner comes first on standard error even when the run succeeds, so an empty `err` still
  // means that nothing but the banner was written.
  EXPECT_EQ(r.err, banner + expand(c.err, t));
  for (const auto& [name, data] : c.files) {
    EXPECT_TRUE(file_exists(t / name)) << name;
    // Compared inside EXPECT_TRUE so that a difference reports the file's name and not thousands
    // of binary bytes. A missing file is reported by the check before it.
    EXPECT_TRUE(read_file(t / name) == data) << name << " differs";
  }
  for (const std::string& name : c.absent) EXPECT_FALSE(file_exists(t / name)) << name;
  // Whatever happened, no temporary file is left behind.
  for (const std::string& name : hidden_entries(t.path())) ADD_FAILURE() << "left behind: " << name;
  // Comes last because a check may also undo the setup, such as giving a folder its permissions
  // back so that it can be removed.
  if (c.check) c.check(t);
}

// The cases `cases` as a test of their own, Group/Subject.Run/case_name.
#define CASE_TABLE(Group, Subject, cases)                   \
  class Subject : public testing::TestWithParam<Case> {};  \
  TEST_P(Subject, Run) { run_case(GetParam()); }           \
  INSTANTIATE_TEST_SUITE_P(Group, Subject, testing::ValuesIn(cases), case_name<Case>)

// The names are shown in upper case even where the file on disk is "page.pcx"; which spelling was
// read or written is seen only in a case's `files` and `absent`.
const std::string page_out = from_to("PAGE.PCX", "PAGE.TRN") + "      \r";

std::vector<Case> names_and_pages() {
  auto page = [](const char* name) { return one_file(name, small_page); };
  return {
      {.name = "lower-case input, upper-case output",
       .setup = page("page.pcx"),
       .args = {"page.pcx"},
       .out = page_out,
       .files = {{"PAGE.TRN", small_trn}, {"page.pcx", small_page}}},
      {.name = "existing lower-case output is overwritten",
       .setup =
           [](const TempDir& t) {
             put(t, "page.pcx", small_page);
             put(t, "page.trn", old_trn);
           },
       .args = {"page.pcx"},
       .out = page_out,
       .files = {{"page.trn", small_trn}},
       .absent = {"PAGE.TRN"}},
      {.name = "second argument without extension",
       .setup = page("page.pcx"),
       .args = {"page.pcx", "out"},
       .out = from_to("PAGE.PCX", "OUT.TRN") + "      \r",
       .files = {{"OUT.TRN", small_trn}}},
      {.name = "second argument with extension",
       .setup = page("page.pcx"),
       .args = {"page.pcx", "out.img"},
       .out = from_to("PAGE.PCX", "OUT.IMG") + "      \r",
       .files = {{"OUT.IMG", small_trn}}},
      {.name = "drive and backslashes",
       .setup = page("Sub/page.pcx"),
       .args = {"c:sub\\page.pcx", "C:SUB\\OUT"},
       .out = from_to("C:SUB\\PAGE.PCX", "C:SUB\\OUT.TRN") + "      \r",
       .files = {{"Sub/OUT.TRN", small_trn}}},
      {.name = "empty input",
       .setup = one_file("empty.pcx", ""),
       .args = {"empty.pcx"},
       .out = from_to("EMPTY.PCX", "EMPTY.TRN"),
       .files = {{"EMPTY.TRN", trn_sig}}},
      // No bit set: a set bit is black, and the lines white.
      {.name = "page cut inside line 12 of 25",
       .setup = one_file("cut.pcx", pcx_header(0, 25, 1) + Bytes(12, '\0')),
       .args = {"cut.pcx"},
       .out = from_to("CUT.PCX", "CUT.TRN") + "   15\r",
       .err = "CUT.TRN: Warning: the input ends after 11 of 25 lines\n",
       .files = {{"CUT.TRN", trn_sig + [] {
                    Bytes lines;
                    for (int i = 0; i < 11; ++i) lines += Bytes("\x8A\x00", 2);
                    return lines;
                  }()}}},
  };
}
CASE_TABLE(Program, NamesAndPages, names_and_pages());

// A name is data: in every message each of its bytes from 0x01 to 0x1F and
// 0x7F shows as '?', so that a name holding an escape sequence cannot clear
// the screen or retitle the window of whoever reads it, and a carriage
// return cannot hide what came before it. The files keep their names.
std::vector<Case> names_shown_in_messages() {
  const std::string clear = "\x1B[2J";           // clears the screen
  const std::string title = "\x1B]2;owned\x07";  // retitles the window
  const std::string tab = "a\tb", cr = "x\ry", del = "d\x7F";
  return {
      {.name = "an escape sequence in FROM and TO",
       .setup = one_file(clear + ".pcx", small_page),
       .args = {clear + ".pcx"},
       .out = from_to("?[2J.PCX", "?[2J.TRN") + "      \r",
       .files = {{clear + ".TRN", small_trn}}},
      {.name = "a window title, its base cut to 8 bytes",
       .setup = one_file(title + ".pcx", small_page),
       .args = {title + ".pcx"},
       .out = from_to("?]2;OWNED?.PCX", "?]2;OWNE.TRN") + "      \r",
       .files = {{"\x1B]2;OWNE.TRN", small_trn}}},
      {.name = "a tab, a carriage return and DEL",
       .setup = one_file(tab + cr + del + ".pcx", small_page),
       .args = {tab + cr + del + ".pcx", cr + del},
       .out = from_to("A?BX?YD?.PCX", "X?YD?.TRN") + "      \r",
       .files = {{"X\rYD\x7F.TRN", small_trn}}},
      {.name = "the pages of a DCX file",
       .setup = one_file(tab + ".dcx", make_dcx({small_page, small_page})),
       .args = {tab + ".dcx"},
       .out = " FROM: A?B.DCX  (2 pages)\n   TO: A?B01.TRN\n      \r   TO: A?B02.TRN\n      \r",
       .files = {{"A\tB01.TRN", small_trn}, {"A\tB02.TRN", small_trn}}},
      {.name = "an input that cannot be opened",
       .args = {clear + cr + ".pcx"},
       .status = 2,
       .err = "?[2JX?Y.PCX: No such file or directory\n"},
      {.name = "an invalid header",
       .setup = one_file(title + ".pcx", "GIF89a"),
       .args = {title + ".pcx"},
       .status = 255,
       .err = "'?]2;OWNED?.PCX': Invalid PCX/DCX header\n"},
      {.name = "an output that cannot be created",
       .setup = one_file("page.pcx", small_page),
       .args = {"page.pcx", "no" + clear + "/out"},
       .status = 3,
       .err = "NO?[2J/OUT.TRN: No such file or directory\n"},
      {.name = "the input as its output",
       .setup = one_file("A\tB.TRN", small_page),
       .args = {tab + ".trn"},
       .status = 3,
       .err = "'A?B.TRN': Output file is the input file\n",
       .files = {{"A\tB.TRN", small_page}}},
      {.name = "a read error",
       .setup = one_file(del + ".pcx", big_page),
       .args = {del + ".pcx", "out"},
       .status = 255,
       .out = from_to("D?.PCX", "OUT.TRN"),
       .err = "D?.PCX: Input/output error\n",
       .absent = {"OUT.TRN"},
       .options = {.shim = {"TARN_READ_FAIL_AFTER=228"}}},
      {.name = "an unknown option",
       .args = {"--" + clear},
       .status = 1,
       .err = "'--?[2J': Unknown option\nTry 'tarnconv --help' for more information.\n"},
      {.name = "too many operands",
       .args = {"a.pcx", "b.pcx", title},
       .status = 1,
       .err = "'?]2;owned?': Too many arguments\nTry 'tarnconv --help' for more information.\n"},
      {.name = "a bad thread count",
       .args = {"--threads", clear},
       .status = 1,
       .err = "'?[2J': The number of threads must be 1 to " + std::to_string(max_threads) + "\nTry 'tarnconv --help' for more information.\n"},
  };
}
CASE_TABLE(Program, NamesShownInMessages, names_shown_in_messages());

// Only the first 80 characters of a name are upper-cased; the folder
// named, however long, is where the output goes.
struct FolderNamed {
  // Used for the test's name only; the folder itself is `sub`, relative to the temporary folder.
  const char* name;
  std::string sub;
};

class OutputLandsInTheFolderNamed : public testing::TestWithParam<FolderNamed> {};

// The input is given by its full path and the program runs in "/", so an output that went to the
// working directory instead of the folder named would not be found where the test looks.
TEST_P(OutputLandsInTheFolderNamed, Run) {
  const std::string& sub = GetParam().sub;
  TempDir t;
  put(t, sub + "/page1.pcx", small_page);
  std::string in = t / (sub + "/page1.pcx");
  std::string shown = in;
  // The 80 characters are counted over the whole path as typed, temporary folder included, so the
  // expected text has to be derived from the real path at run time. The cast to unsigned char is
  // needed because toupper is undefined for negative values.
  for (std::size_t i = 0; i < 80 && i < shown.size(); ++i) {
    shown[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(shown[i])));
  }
  // The stem is taken from the shown path, after the upper-casing. With the short folder the file
  // name lies within the first 80 characters and gives "PAGE1.TRN"; past them it keeps its lower
  // case, and only the added extension is in capitals.
  std::string out_file = fs::path(shown).stem().string() + ".TRN";  // "page1.TRN" past the 80th
  std::string shown_dir = shown.substr(0, shown.rfind('/') + 1);
  RunResult r = run_tarnconv_program({in}, "/");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, from_to(shown, shown_dir + out_file) + "      \r");
  // The folders on disk keep the spelling of `sub`, although the TO line shows them partly or
  // wholly in upper case.
  EXPECT_TRUE(read_file(t / (sub + "/" + out_file)) == small_trn) << sub;
}

// In the second case "Scans/", 70 letters, a slash and 40 letters make 117 characters before the
// slash of the file name. The 80th character therefore falls inside the folder names, however
// short the temporary folder's path is.
INSTANTIATE_TEST_SUITE_P(Program, OutputLandsInTheFolderNamed,
                         testing::Values(FolderNamed{"a short folder name", "Scans"},
                                         FolderNamed{"a name of more than 80 characters",
                                                     "Scans/" + std::string(70, 'd') + "/" + std::string(40, 'e')}),
                         case_name<FolderNamed>);

// Beginning, end and number of lines are checked in place of the whole text: wording in the middle
// may change freely, but a line added or lost shows in the count, which includes the banner's own
// line ends.
TEST(Program, Usage) {
  TempDir t;
  RunResult usage = run_tarnconv_program({}, t.path());
  EXPECT_EQ(usage.status, 1);
  EXPECT_EQ(usage.out, "");
  EXPECT_TRUE(usage.err.starts_with(banner + " \nThere are two ways to use this program."));
  EXPECT_TRUE(usage.err.ends_with("explicitly\n        specified.\n"));
  EXPECT_EQ(std::count(usage.err.begin(), usage.err.end(), '\n'), 23);
}

// Standard output is expected to stay empty in both cases: the FROM line is printed only after the
// input has been opened. The message shows the upper-cased name followed by the system's error
// text.
const std::vector<Case> unopenable_inputs = {
    {.name = "missing input", .args = {"nope.pcx"}, .status = 2, .err = "NOPE.PCX: No such file or directory\n"},
    {.name = "input is a folder",
     .setup = [](const TempDir& t) { fs::create_directory(t / "folder"); },
     .args = {"folder"},
     .status = 2,
     .err = "FOLDER: Is a directory\n"},
};
CASE_TABLE(Program, UnopenableInput, unopenable_inputs);

// "--help" and "--version" write to standard output alone, whatever else
// is on the command line, and touch no file.
TEST(Program, HelpAndVersion) {
  // `out` is only the beginning of what is expected. The rows also fix what wins: "--version" in
  // front beats later "--help"s, and an unknown "-q" in front does not keep "--help" from being
  // answered.
  const struct {
    std::vector<std::string> args;
    std::string out;
  } options[] = {{{"--help"}, banner + "Usage: tarnconv [OPTION]... INPUT [OUTPUT]\n"},
                 {{"--version"}, banner},
                 {{"--help", "--help"}, banner + "Usage: "},
                 {{"--help", "--help.pcx"}, banner + "Usage: "},
                 {{"--version", "--help", "--help", "b", "c"}, banner},
                 {{"-q", "--help", "--help", "b", "c"}, banner + "Usage: "}};
  for (const auto& c : options) {
    SCOPED_TRACE(c.args[0]);
    TempDir t;
    put(t, "--help", small_page);  // files of those names are not converted
    put(t, "--help.pcx", small_page);
    RunResult r = run_tarnconv_program(c.args, t.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.starts_with(c.out)) << r.out;
    EXPECT_EQ(r.err, "");
    // The two files put there above are the only entries allowed, so an output made from either of
    // them would be noticed under any name.
    EXPECT_EQ(std::distance(fs::directory_iterator(t.path()), fs::directory_iterator()), 2);
  }
  TempDir t;
  RunResult help = run_tarnconv_program({"--help"}, t.path());
  EXPECT_NE(help.out.find("/dev/stdin"), std::string::npos);
  EXPECT_NE(help.out.find("MONTHL01.TRN"), std::string::npos);
  EXPECT_EQ(help.out.find("C>"), std::string::npos) << "a DOS prompt";
  EXPECT_TRUE(help.out.ends_with("man tarnconv\n"));
  // The help text starts with the banner as well, so the prefix check in the loop would also
  // accept help in answer to "--version". This exact comparison shows that the version is the
  // banner and nothing more.
  EXPECT_EQ(run_tarnconv_program({"--version"}, t.path()).out, banner);
}

// Options are whole strings as typed; a name that only looks like one is a
// file name once it is not the first argument or does not begin with "-".
const std::string try_help = "Try 'tarnconv --help' for more information.\n";
// Unknown options are quoted as typed, unlike file names, which are shown in upper case. In the
// last case "./" in front makes the argument a file name, and a file called "--help" is converted
// like any other.
const std::vector<Case> option_near_misses = {
    {.name = "--HELP", .args = {"--HELP"}, .status = 1, .err = "'--HELP': Unknown option\n" + try_help},
    {.name = "-h", .args = {"-h"}, .status = 1, .err = "'-h': Unknown option\n" + try_help},
    {.name = "--Version", .args = {"--Version"}, .status = 1, .err = "'--Version': Unknown option\n" + try_help},
    {.name = "./--help",
     .setup = one_file("--help", small_page),
     .args = {"./--help"},
     .out = from_to("./--HELP", "./--HELP.TRN") + "      \r",
     .files = {{"--HELP.TRN", small_trn}}},
};
CASE_TABLE(Program, OptionNearMisses, option_near_misses);

const std::vector<Case> unwritable_outputs = {
    {.name = "signature write fails",
     .setup =
         [](const TempDir& t) {
           put(t, "page.pcx", small_page);
           // /dev/full can be opened but refuses each write with ENOSPC. The failure thus comes at
           // the signature, the first bytes written, which counts as an output that could not be
           // started: status 3 and no FROM or TO line.
           fs::create_symlink("/dev/full", t / "PAGE.TRN");
         },
     .args = {"page.pcx"},
     .status = 3,
     .err = "PAGE.TRN: No space left on device\n"},
    {.name = "missing folder",
     .setup = one_file("page.pcx", small_page),
     .args = {"page.pcx", "nodir\\out"},
     .status = 3,
     .err = "NODIR\\OUT.TRN: No such file or directory\n"},
    {.name = "a folder where the file should be",
     .setup =
         [](const TempDir& t) {
           put(t, "page.pcx", small_page);
           fs::create_directory(t / "PAGE.TRN");
         },
     .args = {"page.pcx"},
     .status = 3,
     .err = "PAGE.TRN: Is a directory\n"},
};
CASE_TABLE(Program, OutputThatCannotBeCreatedOrWritten, unwritable_outputs);

// Uses lstat, so a link is described itself and not its target. If the call fails the test is
// marked as failed and the caller gets a struct of zeros. The word `struct` is needed in the
// return type because a function of the same name hides the type.
struct stat stat_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

// What stands at the output's name decides how the page is written: a file
// is replaced whole, keeping what describes it; what cannot be replaced is
// written in place as before.
std::vector<Case> what_stands_at_the_output_name() {
  auto with = [](const Setup& more) {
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
      put(t, "sub/PAGE.TRN", old_trn);
      fs::permissions(t / "sub/PAGE.TRN", fs::perms(0666));
      *inode = stat_of(t / "sub/PAGE.TRN").st_ino;
      fs::permissions(t / "sub", folder_mode);
    };
  };
  const std::string sub_out = from_to("PAGE.PCX", "SUB\\PAGE.TRN") + "      \r";
  const uid_t nobody = 65534;
  return {
      {.name = "a link to a file in another folder: the file is replaced, the link stays",
       .setup = with([link](const TempDir& t) {
         put(t, "sub/target.trn", old_trn);
         link("sub/target.trn", t, "PAGE.TRN");
       }),
       .args = {"page.pcx"},
       .out = page_out,
       .files = {{"sub/target.trn", small_trn}},
       .check = [](const TempDir& t) { EXPECT_EQ(fs::read_symlink(t / "PAGE.TRN"), "sub/target.trn"); }},
      {.name = "a chain of relative links through two folders",
       .setup = with([link](const TempDir& t) {
         put(t, "b/final.trn", old_trn);
         fs::create_directory(t / "a");
         link("a/one", t, "PAGE.TRN");
         link("../b/two", t, "a/one");
         link("final.trn", t, "b/two");
       }),
       .args = {"page.pcx"},
       .out = page_out,
       .files = {{"b/final.trn", small_trn}},
       .check =
           [](const TempDir& t) {
             EXPECT_TRUE(fs::is_symlink(t / "a/one"));
             EXPECT_TRUE(fs::is_symlink(t / "b/two"));
           }},
      {.name = "a dangling link creates its target",
       .setup = with([link](const TempDir& t) {
         fs::create_directory(t / "sub");
         link("sub/new.trn", t, "PAGE.TRN");
       }),
       .args = {"page.pcx"},
       .out = page_out,
       .files = {{"sub/new.trn", small_trn}},
       .check = [](const TempDir& t) { EXPECT_TRUE(fs::is_symlink(t / "PAGE.TRN")); }},
      {.name = "a loop of links",
       .setup = with([link](const TempDir& t) {
         link("LOOP", t, "PAGE.TRN");
         link("PAGE.TRN", t, "LOOP");
       }),
       .args = {"page.pcx"},
       .status = 3,
       .err = "PAGE.TRN: Too many levels of symbolic links\n"},
      {.name = "a link to a folder",
       .setup = with([link](const TempDir& t) {
         fs::create_directory(t / "sub");
         link("sub", t, "PAGE.TRN");
       }),
       .args = {"page.pcx"},
       .status = 3,
       .err = "PAGE.TRN: Is a directory\n"},
      {.name = "an existing file keeps its mode, whatever the umask",
       .setup = with([](const TempDir& t) {
         put(t, "PAGE.TRN", old_trn);
         fs::permissions(t / "PAGE.TRN", fs::perms(0640));
       }),
       .args = {"page.pcx"},
       .out = page_out,
       .files = {{"PAGE.TRN", small_trn}},
       .options = {.umask = 0},
       .check = mode_is(0640)},
      {.name = "a new file: 0666 less the umask 027",
       .setup = with([](const TempDir&) {}),
       .args = {"page.pcx"},
       .out = page_out,
       .files = {{"PAGE.TRN", small_trn}},
       .options = {.umask = 027},
       .check = mode_is(0640)},
      {.name = "a new file: 0666 less the umask 0",
       .setup = with([](const TempDir&) {}),
       .args = {"page.pcx"},
       .out = page_out,
       .files = {{"PAGE.TRN", small_trn}},
       .options = {.umask = 0},
       .check = mode_is(0666)},
      {.name = "a hard link to the old file keeps the old content",
       .setup = with([](const TempDir& t) {
         put(t, "PAGE.TRN", old_trn);
         fs::create_hard_link(t / "PAGE.TRN", t / "OLD.TRN");
       }),
       .args = {"page.pcx"},
       .out = page_out,
       .files = {{"PAGE.TRN", small_trn}, {"OLD.TRN", old_trn}}},
      {.name = "a file the program may not write is refused, not replaced",
       .setup = with([](const TempDir& t) {
         fs::permissions(t.path(), fs::perms::all);
         put(t, "PAGE.TRN", old_trn);
         fs::permissions(t / "PAGE.TRN", fs::perms(0444));
       }),
       .args = {"page.pcx"},
       .status = 3,
       .err = "PAGE.TRN: Permission denied\n",
       .files = {{"PAGE.TRN", old_trn}},
       .options = {.unprivileged = true}},
      // Whether it is a TRN file, and so may be written over, cannot be told.
      {.name = "a file the program may not read is refused, not replaced",
       .setup = with([](const TempDir& t) {
         fs::permissions(t.path(), fs::perms::all);
         put(t, "PAGE.TRN", old_trn);
         fs::permissions(t / "PAGE.TRN", fs::perms(0222));
       }),
       .args = {"page.pcx"},
       .status = 3,
       .err = "PAGE.TRN: Permission denied\n",
       .options = {.unprivileged = true},
       .check =
           [](const TempDir& t) {
             EXPECT_EQ(stat_of(t / "PAGE.TRN").st_mode & 07777, 0222u);
             fs::permissions(t / "PAGE.TRN", fs::perms(0644));
             EXPECT_TRUE(read_file(t / "PAGE.TRN") == old_trn);
           }},
      {.name = "a file that is not TRN is refused before one the program may not write",
       .setup = with([](const TempDir& t) {
         fs::permissions(t.path(), fs::perms::all);
         put(t, "PAGE.TRN", "old notes");
         fs::permissions(t / "PAGE.TRN", fs::perms(0444));
       }),
       .args = {"page.pcx"},
       .status = 3,
       .err = "'PAGE.TRN': Output file is not a TRN file\n",
       .files = {{"PAGE.TRN", "old notes"}},
       .options = {.unprivileged = true}},
      {.name = "a writable file in a read-only folder is written in place",
       .setup = in_folder_of_mode(fs::perms(0555)),
       .args = {"page.pcx", "sub\\page"},
       .out = sub_out,
       .files = {{"sub/PAGE.TRN", small_trn}},
       .options = {.unprivileged = true},
       .check = same_file("sub/PAGE.TRN")},
      // Another owner needs the tests to run as root (the program then runs as nobody).
      {.name = "owner and group are kept",
       .setup = with([nobody](const TempDir& t) {
         put(t, "PAGE.TRN", old_trn);
         ASSERT_EQ(chown((t / "PAGE.TRN").c_str(), nobody, nobody), 0);
       }),
       .args = {"page.pcx"},
       .out = page_out,
       .files = {{"PAGE.TRN", small_trn}},
       .check =
           [nobody](const TempDir& t) {
             EXPECT_EQ(stat_of(t / "PAGE.TRN").st_uid, nobody);
             EXPECT_EQ(stat_of(t / "PAGE.TRN").st_gid, nobody);
           },
       .needs_root = true},
      {.name = "a writable file in a sticky folder of another owner is written in place",
       .setup = in_folder_of_mode(fs::perms(01777)),
       .args = {"page.pcx", "sub\\page"},
       .out = sub_out,
       .files = {{"sub/PAGE.TRN", small_trn}},
       .options = {.unprivileged = true},
       .check = same_file("sub/PAGE.TRN"),
       .needs_root = true},
  };
}
CASE_TABLE(Program, WhatStandsAtTheOutputName, what_stands_at_the_output_name());

// The same file is reached in three ways: by the default output name, by a second argument that
// differs only in case, and through a symbolic link. In each the input must come out unchanged, so
// the refusal has to come before anything is written.
std::vector<Case> refusals_to_overwrite_the_input() {
  auto setup = [](const TempDir& t) {
    // PCX data under a .trn name, so that the name derived for the output is the input's own.
    put(t, "page.trn", small_page);
    fs::create_symlink("page.trn", t / "link.img");
  };
  return {
      {.name = "input named .TRN",
       .setup = setup,
       .args = {"page.trn"},
       .status = 3,
       .err = "'PAGE.TRN': Output file is the input file\n",
       .files = {{"page.trn", small_page}}},
      {.name = "second argument names the input",
       .setup = setup,
       .args = {"page.trn", "PAGE.TRN"},
       .status = 3,
       .err = "'PAGE.TRN': Output file is the input file\n",
       .files = {{"page.trn", small_page}}},
      {.name = "second argument is a link to the input",
       .setup = setup,
       .args = {"page.trn", "link.img"},
       .status = 3,
       .err = "'LINK.IMG': Output file is the input file\n",
       .files = {{"page.trn", small_page}}},
  };
}
CASE_TABLE(Program, RefusesToOverwriteItsInput, refusals_to_overwrite_the_input());

// A page that fails leaves nothing of itself: a new output does not
// appear, an existing one keeps its old content. Each failure is a case
// twice, once for each.
std::vector<Case> disk_and_read_failures() {
  const std::string head = from_to("IN.PCX", "IN.TRN");
  const struct {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
    ProgramOptions options;
    std::string output = "IN.TRN";
  } failures[] = {
      {"the signature write fails (file-size limit)", {"in.pcx"}, 3, "", "IN.TRN: File too large\n",
       {.file_size_limit = 10}},
      {"short block write, then an error: reported with the output's name", {"in.pcx", "out"}, 255,
       from_to("IN.PCX", "OUT.TRN") + "      \r", "OUT.TRN: File too large\n", {.file_size_limit = 18 + 10000},
       "OUT.TRN"},
      {"only the last partial write fails", {"in.pcx"}, 255, head + "    0\r      \r", "IN.TRN: File too large\n",
       {.file_size_limit = 18 + 16384}},
      {"the close of the output fails", {"in.pcx"}, 255, head + "    0\r      \r", "IN.TRN: Input/output error\n",
       {.shim = {"TARN_CLOSE_FAILS=1"}}},
      {"a write that takes nothing: the signature", {"in.pcx"}, 3, "", "IN.TRN: Input/output error\n",
       {.shim = {"TARN_WRITE_ZERO_AFTER=0"}}},
      {"a block write that takes nothing after 10000 bytes", {"in.pcx"}, 255, head + "      \r",
       "IN.TRN: Input/output error\n", {.shim = {"TARN_WRITE_ZERO_AFTER=10018"}}},
      {"the rename into place fails", {"in.pcx"}, 255, head + "    0\r      \r", "IN.TRN: Input/output error\n",
       {.shim = {"TARN_RENAME_FAILS=1"}}},
      {"read error inside the page data", {"in.pcx"}, 255, head, "IN.PCX: Input/output error\n",
       {.shim = {"TARN_READ_FAIL_AFTER=228"}}},
      {"read error after a whole input block", {"in.pcx"}, 255, head, "IN.PCX: Input/output error\n",
       {.shim = {"TARN_READ_FAIL_AFTER=128"}}},
      // The program is ended by the signal: its standard output, still
      // buffered, is lost with it.
      {"a file-size limit with SIGXFSZ at its default", {"in.pcx"}, 128 + SIGXFSZ, "", "",
       {.file_size_limit = 18 + 10000, .ignored_signals = {}}},
  };
  // The shim's read budget counts every file read: an existing output's
  // first bytes are read before the page (all 20 of old_trn, to tell a PCX
  // or DCX file, then 18 to tell a TRN file), so a read fault of the input
  // comes that much later over one.
  auto over_existing = [](ProgramOptions options) {
    const std::string read_fault = "TARN_READ_FAIL_AFTER=";
    for (std::string& setting : options.shim) {
      if (!setting.starts_with(read_fault)) continue;
      const long budget = std::stol(setting.substr(read_fault.size()));
      setting = read_fault + std::to_string(budget + static_cast<long>(old_trn.size() + trn_sig.size()));
    }
    return options;
  };
  std::vector<Case> cases;
  for (const auto& f : failures) {
    for (bool existing : {false, true}) {
      Case c{.name = std::string(f.name) + (existing ? ", over an existing file" : ", a new file"),
             .setup =
                 [existing, output = f.output](const TempDir& t) {
                   put(t, "in.pcx", big_page);
                   if (existing) put(t, output, old_trn);
                 },
             .args = f.args,
             .status = f.status,
             .out = f.out,
             .err = f.err,
             .options = existing ? over_existing(f.options) : f.options};
      if (existing) {
        c.files = {{f.output, old_trn}};
      } else {
        c.absent = {f.output};
      }
      cases.push_back(c);
    }
  }
  // A file at the output's name that cannot be read to tell what it holds
  // is not written over: here the reads fail right after the input's header.
  cases.push_back({.name = "an existing output that cannot be read is refused",
                   .setup =
                       [](const TempDir& t) {
                         put(t, "in.pcx", big_page);
                         put(t, "IN.TRN", old_trn);
                       },
                   .args = {"in.pcx"},
                   .status = 3,
                   .err = "IN.TRN: Input/output error\n",
                   .files = {{"IN.TRN", old_trn}},
                   .options = {.shim = {"TARN_READ_FAIL_AFTER=128"}}});
  cases.push_back({.name = "writes that take a few bytes at a time",
                   .setup = one_file("in.pcx", big_page),
                   .args = {"in.pcx"},
                   .out = head + "    0\r      \r",
                   .files = {{"IN.TRN", big_trn}},
                   .options = {.shim = {"TARN_WRITE_CHUNK=7"}}});
  // Standard output, a pipe and no terminal, is written only when its buffer
  // fills or the program ends, so this small page is whole and in place
  // before the write that meets SIGPIPE.
  cases.push_back({.name = "standard output a pipe nobody reads: SIGPIPE",
                   .setup = one_file("in.pcx", big_page),
                   .args = {"in.pcx"},
                   .status = 128 + SIGPIPE,
                   .files = {{"IN.TRN", big_trn}},
                   .options = {.broken_stdout = true}});
  return cases;
}
CASE_TABLE(Program, DiskAndReadFailures, disk_and_read_failures());

// A 1-bit page is read twice when its set bits turn it over: a file is
// written with its palette's guess while they are counted and then written
// again, standard output is given its lines once they are counted. A read
// that fails in any pass fails the page as any failed read does. The page,
// 100 lines of no set bit (32320 bytes of data, two reads of the shim's a
// pass), guesses a set bit white; its count makes it black.
std::vector<Case> failed_reads_in_each_pass() {
  const Bytes blank = pcx_header(0, 100, 320) + Bytes(101 * 320, '\0');
  const std::string head = from_to("IN.PCX", "IN.TRN");
  std::string counts;
  for (int left = 90; left >= 0; left -= 10) counts += (left < 10 ? "    " : "   ") + std::to_string(left) + "\r";
  const std::string error = "IN.PCX: Input/output error\n";
  auto setup = [blank](const TempDir& t) { put(t, "in.pcx", blank); };
  auto shim = [](long after) { return ProgramOptions{.shim = {"TARN_READ_FAIL_AFTER=" + std::to_string(after)}}; };
  const long header = 128, block = 16384, data = 101 * 320;
  return {
      {.name = "written and counted: the first pass fails (51 lines in)",
       .setup = setup, .args = {"in.pcx"}, .status = 255, .out = head + counts.substr(0, 5 * 6), .err = error,
       .absent = {"IN.TRN"}, .options = shim(header + block + 100)},
      {.name = "written again: the second pass fails",
       .setup = setup, .args = {"in.pcx"}, .status = 255, .out = head + counts + "      \r", .err = error,
       .absent = {"IN.TRN"}, .options = shim(header + data + 100)},
      {.name = "written again: both passes read whole",
       .setup = setup, .args = {"in.pcx"}, .out = head + counts + "      \r",
       .files = {{"IN.TRN", trn_sig + [] {
                    Bytes lines;
                    for (int i = 0; i < 100; ++i) lines += Bytes("\x8A\x00", 2);
                    return lines;
                  }()}},
       .options = shim(header + 2 * data)},
      {.name = "standard output: the counting pass fails",
       .setup = setup, .args = {"in.pcx", "-"}, .status = 255, .out = "", .err = error,
       .options = shim(header + block + 100)},
      {.name = "standard output: the pass after the count fails",
       .setup = setup, .args = {"in.pcx", "-"}, .status = 255, .out = trn_sig, .err = error,
       .options = shim(header + data + 100)},
  };
}
CASE_TABLE(Program, AFailedReadInAnyPassFailsThePage, failed_reads_in_each_pass());

// A page that converts but loses pixels says so on standard error, status
// 0, once it has ended: after its last count (and its blanking), before the
// next page's TO line; the width first. `-q` keeps the warnings, standard
// output is named "-". A page 2570 pixels wide (322 bytes a line, half of
// its bits set) of 25 lines, cut inside its 13th, and one of 2 lines whole.
const Bytes wide_cut_page = [] {
  Bytes page = pcx_header(0, 25, 322) + Bytes(12 * 322 + 5, '\xAA');
  page[8] = static_cast<char>(2569 & 0xFF);  // x2
  page[9] = static_cast<char>(2569 >> 8);
  return page;
}();
const Bytes wide_page = [] {
  Bytes page = pcx_header(0, 2, 322) + Bytes(3 * 322, '\xAA');
  page[8] = static_cast<char>(2569 & 0xFF);
  page[9] = static_cast<char>(2569 >> 8);
  return page;
}();

std::string wide_warning(const std::string& name) {
  return name + ": Warning: the page is 2570 pixels wide; pixels from 2560 on are dropped\n";
}

std::string cut_warning(const std::string& name) {
  return name + ": Warning: the input ends after 12 of 25 lines\n";
}

TEST(Warnings, ASinglePageSaysWhatItLost) {
  TempDir t;
  write_file(t / "w.pcx", wide_cut_page);
  RunResult r = run_tarnconv_program({"w.pcx"}, t.path(), {.merge_streams = true});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, banner + from_to("W.PCX", "W.TRN") + "   15\r" + wide_warning("W.TRN") + cut_warning("W.TRN"));
  EXPECT_TRUE(file_exists(t / "W.TRN"));
  RunResult quiet = run_tarnconv_program({"-q", "w.pcx"}, t.path());
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(quiet.err, wide_warning("W.TRN") + cut_warning("W.TRN"));
  RunResult out = run_tarnconv_program({"w.pcx", "-"}, t.path());
  EXPECT_EQ(out.status, 0);
  EXPECT_TRUE(out.out == read_file(t / "W.TRN"));
  EXPECT_EQ(out.err, banner + wide_warning("-") + cut_warning("-"));
}

// On any number of threads the run reads as on one.
TEST(Warnings, EachDcxPageSaysSoInItsTurn) {
  TempDir t;
  write_file(t / "fax.dcx", make_dcx({wide_page, small_page, wide_cut_page}));
  for (const char* threads : {"--threads=1", "--threads=3"}) {
    SCOPED_TRACE(threads);
    RunResult r = run_tarnconv_program({threads, "fax.dcx"}, t.path(), {.merge_streams = true});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, banner + " FROM: FAX.DCX  (3 pages)\n   TO: FAX01.TRN\n      \r" + wide_warning("FAX01.TRN") +
                         "   TO: FAX02.TRN\n      \r   TO: FAX03.TRN\n   15\r" + wide_warning("FAX03.TRN") +
                         cut_warning("FAX03.TRN"));
    RunResult quiet = run_tarnconv_program({"-q", threads, "fax.dcx"}, t.path());
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(quiet.err, wide_warning("FAX01.TRN") + wide_warning("FAX03.TRN") + cut_warning("FAX03.TRN"));
  }
}

// DCX files.

const Bytes page_b = pcx_header(0, 1, 1) + Bytes("\x0F\x00", 2);  // one line: pixels 0 to 3 black
// The length is given because the bytes contain a 0: built from the literal alone, the string
// would end there. The same goes for the other byte strings here that pass a length.
const Bytes trn_b = trn_sig + Bytes("\x00\x04\x89\xFC", 4);

// Fits pages that reach their total in fewer than ten lines, as each name is followed by the
// blanking and no count. `npages` is what the directory lists and can exceed the names in `to`,
// when a run stops early: then " (3 pages)" may be followed by a single TO line.
std::string dcx_out(const std::string& from, int npages, const std::vector<std::string>& to) {
  std::string out = " FROM: " + from + "  (" + std::to_string(npages) + " pages)\n";
  for (const std::string& name : to) out += "   TO: " + name + "\n      \r";
  return out;
}

// The TRN file of DCX page `page` of `base`.
std::string dcx_page_file(const std::string& base, int page) {
  // "%02d" pads to two digits but does not cut longer numbers: page 1 is "01", page 100 is "100"
  // and page 1023 "1023". snprintf keeps the result within the 31 characters that fit.
  char name[32];
  std::snprintf(name, sizeof name, "%s%02d.TRN", base.c_str(), page);
  return name;
}

// A directory of `offsets` (no terminating 0 added), then `tail`.
Bytes directory(const std::vector<std::uint32_t>& offsets, const Bytes& tail = "") {
  // The DCX signature, 0x3ADE68B1, stored low byte first as B1 68 DE 3A. Offsets start at byte 4
  // with four bytes each, so a directory of n of them ends at 4 + 4n, and tests that need a
  // terminator list the 0 themselves.
  Bytes d = le32(987654321);
  for (std::uint32_t o : offsets) d += le32(o);
  return d + tail;
}

// A page number is appended to at most six characters of the base, so that a two-digit number
// keeps the name within eight: MONTHLY gives MONTHL01. The number goes before the extension, also
// one from the command line, as in OUT01.IMG.
std::vector<Case> dcx_pages_and_their_names() {
  const Bytes fax = make_dcx({small_page, page_b, small_page});
  return {
      {.name = "three pages",
       .setup = one_file("fax.dcx", fax),
       .args = {"fax.dcx"},
       .out = dcx_out("FAX.DCX", 3, {"FAX01.TRN", "FAX02.TRN", "FAX03.TRN"}),
       .files = {{"FAX01.TRN", small_trn}, {"FAX02.TRN", trn_b}, {"FAX03.TRN", small_trn}}},
      {.name = "a base of seven characters",
       .setup = one_file("monthly.dcx", fax),
       .args = {"monthly.dcx"},
       .out = dcx_out("MONTHLY.DCX", 3, {"MONTHL01.TRN", "MONTHL02.TRN", "MONTHL03.TRN"}),
       .files = {{"MONTHL02.TRN", trn_b}}},
      {.name = "output with extension",
       .setup = one_file("fax.dcx", fax),
       .args = {"fax.dcx", "out.img"},
       .out = dcx_out("FAX.DCX", 3, {"OUT01.IMG", "OUT02.IMG", "OUT03.IMG"}),
       .files = {{"OUT03.IMG", small_trn}}},
      {.name = "output without extension",
       .setup = one_file("fax.dcx", fax),
       .args = {"fax.dcx", "out"},
       .out = dcx_out("FAX.DCX", 3, {"OUT01.TRN", "OUT02.TRN", "OUT03.TRN"}),
       .files = {{"OUT01.TRN", small_trn}}},
  };
}
CASE_TABLE(Dcx, PagesAndTheirNames, dcx_pages_and_their_names());

struct ManyPages {
  const char* name;
  Bytes dcx;
  // Serves both as the count shown on the FROM line and as the number of the last file, with no
  // file expected after it.
  int npages;
};

class EveryListedPageUpTo1023IsTaken : public testing::TestWithParam<ManyPages> {};

TEST_P(EveryListedPageUpTo1023IsTaken, Run) {
  const ManyPages& c = GetParam();
  TempDir t;
  write_file(t / "many.dcx", c.dcx);
  RunResult r = run_tarnconv_program({"many.dcx"}, t.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.starts_with(" FROM: MANY.DCX  (" + std::to_string(c.npages) + " pages)\n"));
  auto name = [](int page) { return dcx_page_file("MANY", page); };
  // The first and last page stand for all of them: they hold the same data, and the check for one
  // more file below would catch a directory read too far.
  EXPECT_TRUE(read_file(t / name(1)) == trn_b && read_file(t / name(c.npages)) == trn_b);
  EXPECT_FALSE(file_exists(t / name(c.npages + 1)));
}

// A directory is ended by a 0, by 1023 entries, or by the first page's own bytes. In the rows
// without a 0 the page starts where the offsets stop, at 4 + 63 * 4 = 256 and 4 + 100 * 4 = 404,
// so reading on would take page bytes for further offsets.
INSTANTIATE_TEST_SUITE_P(
    Dcx, EveryListedPageUpTo1023IsTaken,
    testing::Values(
        ManyPages{"64 pages and a 0", make_dcx(std::vector<Bytes>(64, page_b), 65), 64},
        ManyPages{"100 pages and a 0", make_dcx(std::vector<Bytes>(100, page_b), 101), 100},
        ManyPages{"64 pages in 1024 slots", make_dcx(std::vector<Bytes>(64, page_b)), 64},
        ManyPages{"100 pages in 1024 slots", make_dcx(std::vector<Bytes>(100, page_b)), 100},
        ManyPages{"1023 pages", make_dcx(std::vector<Bytes>(1023, page_b)), 1023},
        ManyPages{"1023 pages with no 0 after them", make_dcx(std::vector<Bytes>(1023, page_b), 1023), 1023},
        ManyPages{"64 slots with no 0, the first page right after them", make_dcx(std::vector<Bytes>(64, page_b), 64),
                  64},
        ManyPages{"63 offsets with no 0, the first page at byte 256",
                  directory(std::vector<std::uint32_t>(63, 256), page_b), 63},
        ManyPages{"100 offsets with no 0, ended by the page they all name",
                  directory(std::vector<std::uint32_t>(100, 404), page_b), 100}),
    case_name<ManyPages>);

// The base stays cut at six characters when the number grows to three digits, so the name gets
// longer instead of colliding: MONTHL99 is followed by MONTHL100.
TEST(Dcx, PageNamesGoOnPast99) {
  TempDir t;
  write_file(t / "monthly.dcx", make_dcx(std::vector<Bytes>(100, page_b)));
  RunResult r = run_tarnconv_program({"monthly.dcx"}, t.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("   TO: MONTHL99.TRN\n      \r   TO: MONTHL100.TRN\n"), std::string::npos);
  EXPECT_TRUE(read_file(t / "MONTHL100.TRN") == trn_b);
}

// Two messages are told apart: a directory without a single offset is an invalid header, and no
// FROM line is printed, while a directory whose page cannot be used is a bad file, reported after
// the FROM line and the pages already converted. Files of those earlier pages are kept.
std::vector<Case> bad_directories_and_pages() {
  const std::string bad = "'FAX.DCX': Bad PCX/DCX file\n";
  const std::string invalid = "'FAX.DCX': Invalid PCX/DCX header\n";
  Bytes nested = make_dcx({small_page, make_dcx({small_page}), small_page});
  Bytes past_end = make_dcx({small_page, page_b, small_page});
  Bytes first_past_end = past_end;
  Bytes second_past_end = past_end;
  // Offset number i, from 0, sits at byte 4 + 4i, so 4 is the first page's and 8 the second's. 1
  // << 20 lies far beyond the end of these small files. The same offset is an error for the first
  // page and an empty page for a later one.
  first_past_end.replace(4, 4, le32(1 << 20));
  second_past_end.replace(8, 4, le32(1 << 20));
  Bytes second_negative = past_end;
  // 0x80000000 is the smallest value that is negative when read as a signed 32-bit offset. Unlike
  // an offset past the end it stops the run on a later page too.
  second_negative.replace(8, 4, le32(0x80000000));
  return {
      {.name = "signature then 0",
       .setup = one_file("fax.dcx", directory({0}, small_page)),
       .args = {"fax.dcx"},
       .status = 255,
       .err = invalid},
      {.name = "the signature alone",
       .setup = one_file("fax.dcx", directory({})),
       .args = {"fax.dcx"},
       .status = 255,
       .err = invalid},
      {.name = "directory cut by the end of the file: offsets 300 and 0x1234",
       .setup = one_file("fax.dcx", directory({300}, "\x34\x12")),
       .args = {"fax.dcx"},
       .status = 255,
       .out = " FROM: FAX.DCX  (2 pages)\n",
       .err = bad,
       .absent = {"FAX01.TRN"}},
      {.name = "a page that is itself a DCX",
       .setup = one_file("fax.dcx", nested),
       .args = {"fax.dcx"},
       .status = 255,
       .out = dcx_out("FAX.DCX", 3, {"FAX01.TRN"}),
       .err = bad,
       .files = {{"FAX01.TRN", small_trn}},
       .absent = {"FAX02.TRN", "FAX03.TRN"}},
      {.name = "first page past the end of the file",
       .setup = one_file("fax.dcx", first_past_end),
       .args = {"fax.dcx"},
       .status = 255,
       .out = " FROM: FAX.DCX  (3 pages)\n",
       .err = bad,
       .absent = {"FAX01.TRN"}},
      {.name = "a later page past the end: the signature alone, and the run goes on",
       .setup = one_file("fax.dcx", second_past_end),
       .args = {"fax.dcx"},
       .out = " FROM: FAX.DCX  (3 pages)\n   TO: FAX01.TRN\n      \r   TO: FAX02.TRN\n   TO: FAX03.TRN\n      \r",
       .files = {{"FAX01.TRN", small_trn}, {"FAX02.TRN", trn_sig}, {"FAX03.TRN", small_trn}}},
      {.name = "a negative page offset",
       .setup = one_file("fax.dcx", second_negative),
       .args = {"fax.dcx"},
       .status = 255,
       .out = dcx_out("FAX.DCX", 3, {"FAX01.TRN"}),
       .err = bad,
       .files = {{"FAX01.TRN", small_trn}},
       .absent = {"FAX02.TRN"}},
  };
}
CASE_TABLE(Dcx, BadDirectoriesAndPages, bad_directories_and_pages());

TEST(Dcx, ShortPageReadsOnIntoWhatFollows) {
  // Page 1 promises 3 lines of 1 byte but holds one; its next bytes are the
  // start of page 2's header (0x0A 0x05 0x01). Page 2 is read from its own
  // offset all the same. Page 1's lines 0x00 0x0A 0x05 set 4 bits of 24:
  // a set bit is black.
  Bytes fax = make_dcx({pcx_header(0, 3, 1) + '\0', small_page});
  run_case({.name = "short page",
            .setup = one_file("fax.dcx", fax),
            .args = {"fax.dcx"},
            .out = dcx_out("FAX.DCX", 2, {"FAX01.TRN", "FAX02.TRN"}),
            .files = {{"FAX01.TRN", trn_sig + Bytes("\x8A\x00"
                                                    "\x04\x01\x01\x01\x89\xF9"
                                                    "\x05\x01\x01\x01\x89\xF8",
                                                    14)},
                      {"FAX02.TRN", small_trn}}});
}

// Pages are finished one after another, so a failure on page 2 leaves page 1's file in place and
// page 3 untouched. With the limit of 20000, page 2's signature and first block make 16402 bytes
// and fit; its last 9216 do not, by which time the count has reached 0.
std::vector<Case> failures_on_a_later_page() {
  Bytes fax = make_dcx({small_page, big_page, small_page});
  return {
      {.name = "write fails on page 2",
       .setup = one_file("fax.dcx", fax),
       .args = {"fax.dcx"},
       .status = 255,
       .out = dcx_out("FAX.DCX", 3, {"FAX01.TRN"}) + "   TO: FAX02.TRN\n    0\r      \r",
       .err = "FAX02.TRN: File too large\n",
       .files = {{"FAX01.TRN", small_trn}},
       .absent = {"FAX02.TRN", "FAX03.TRN"},
       .options = {.file_size_limit = 20000}},
      {.name = "page 2 would overwrite the input",
       .setup =
           [fax](const TempDir& t) {
             put(t, "fax.dcx", fax);
             // The link carries the name that page 2 will get, so the clash is only met when that
             // page's turn comes and page 1 is already written.
             fs::create_symlink("fax.dcx", t / "FAX02.TRN");
           },
       .args = {"fax.dcx"},
       .status = 3,
       .out = dcx_out("FAX.DCX", 3, {"FAX01.TRN"}),
       .err = "'FAX02.TRN': Output file is the input file\n",
       .files = {{"FAX01.TRN", small_trn}, {"fax.dcx", fax}},
       .absent = {"FAX03.TRN"}},
  };
}
CASE_TABLE(Dcx, FailureOnALaterPageKeepsTheEarlierFiles, failures_on_a_later_page());

// Hostile inputs: each gets its exact answer, and nothing worse.

Bytes repeat(const Bytes& b, int n) {
  Bytes out;
  for (int i = 0; i < n; ++i) out += b;
  return out;
}

// A line of no set bit, on a page of none: a set bit is black, the line white.
const Bytes zero_line = Bytes("\x8A\x00", 2);

// Page layouts that are not read.

std::string unsupported(const std::string& name, int bits, int planes) {
  // Takes the name as the program shows it, in upper case. For a page inside a DCX that is the
  // name of the DCX, without the page's number.
  return "'" + name + "': Unsupported PCX page (bits per pixel " + std::to_string(bits) + ", planes " +
         std::to_string(planes) + ")\n";
}

Bytes with_layout(Bytes page, int bits, int planes) {
  // In the PCX header byte 3 holds the bits per pixel and byte 65 the number of planes. The page
  // is taken by value, so the shared constants stay as they are, and it must be at least 66 bytes
  // long. The casts let 255 through as the byte 0xFF.
  page[3] = static_cast<char>(bits);
  page[65] = static_cast<char>(planes);
  return page;
}

std::vector<Case> refused_layouts() {
  // Only the two layout bytes differ from small_page, which converts, so nothing else in the file
  // can be the reason for the refusal. Both numbers come back in the message.
  const struct {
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
  };
  std::vector<Case> cases;
  // No standard output is expected: the layout is judged before the FROM line is printed and
  // before an output file is made.
  for (const auto& r : refused) {
    cases.push_back({.name = r.name,
                     .setup = one_file("h.pcx", r.page),
                     .args = {"h.pcx"},
                     .status = 255,
                     .err = unsupported("H.PCX", r.bits, r.planes),
                     .absent = {"H.TRN"}});
  }
  // In a DCX the run stops at such a page, as at a bad page.
  cases.push_back({.name = "a DCX whose second page is 24 bits in 1 plane",
                   .setup = one_file("fax.dcx", make_dcx({small_page, with_layout(small_page, 24, 1), small_page})),
                   .args = {"fax.dcx"},
                   .status = 255,
                   .out = dcx_out("FAX.DCX", 3, {"FAX01.TRN"}),
                   .err = unsupported("FAX.DCX", 24, 1),
                   .files = {{"FAX01.TRN", small_trn}},
                   .absent = {"FAX02.TRN", "FAX03.TRN"}});
  return cases;
}
CASE_TABLE(Layouts, PagesOfOtherLayoutsAreRefusedWithoutAnOutputFile, refused_layouts());

// A file whose first byte is not the PCX maker mark 0x0A is no PCX file,
// whatever its other bytes would make of the layout.
std::vector<Case> files_that_are_not_pcx() {
  // The one-byte file has its counterpart among the headers cut short further down: a lone 0x0A is
  // taken as a page with the rest of its header missing, while a lone 0xC0 is refused. The first
  // byte alone decides.
  const struct {
    const char* name;
    Bytes file;
  } files[] = {
      {"four bytes of text, GIF8", "GIF8"},
      {"a PNG named .pcx", read_file(std::string(FIXTURES) + "/layouts/png_named.pcx")},
      {"a text file named .pcx", read_file(std::string(FIXTURES) + "/layouts/text_named.pcx")},
      {"one byte, 0xC0", "\xC0"},
  };
  std::vector<Case> cases;
  for (const auto& f : files) {
    cases.push_back({.name = f.name,
                     .setup = one_file("h.pcx", f.file),
                     .args = {"h.pcx"},
                     .status = 255,
                     .err = "'H.PCX': Invalid PCX/DCX header\n",
                     .absent = {"H.TRN"}});
  }
  return cases;
}
CASE_TABLE(Layouts, FilesThatAreNotPcxAreInvalidHeaders, files_that_are_not_pcx());

// An 8-bit page's 256-colour palette is the last 769 bytes of its extent:
// from its offset to the next greater offset listed, or to the end of the
// file. Page 1 here, of greys 127 128 0 255, is ".#.#" with a palette of
// reversed greys and "#.#" without it.
std::vector<Case> palettes_and_extents() {
  // The grey 255 is written as the run C1 FF, a count of one, because a bare byte with its two top
  // bits set would be read as a run count. The final 00 belongs to no pixel: it is the byte beyond
  // the line that makes the line come out.
  const Bytes greys = with_layout(pcx_header(0, 1, 4), 8, 1) + Bytes("\x7F\x80\x00\xC1\xFF\x00", 6);
  Bytes palette(1, '\x0C');
  // Entry i is the grey 255 - i, so 127 turns into 128 and 0 into 255, and the other way round.
  // Each of the page's four pixels thereby changes sides between black and white, and the output
  // shows whether the palette was used. Marker and 256 entries of three bytes make the 769.
  for (int i = 0; i < 256; ++i) palette += Bytes(3, static_cast<char>(255 - i));
  const Bytes with_palette = greys + palette;
  const Bytes by_palette = trn_sig + Bytes("\x01\x01\x01\x01\x89\xFC", 6);
  const Bytes as_greys = trn_sig + Bytes("\x00\x01\x01\x01\x89\xFD", 6);
  const std::uint32_t first = 4 + 3 * 4;  // after a directory of two offsets and the 0
  // The offset of a page stored directly after `page`, when `page` itself is stored first: 16 plus
  // its size.
  const auto after = [first](const Bytes& page) { return first + static_cast<std::uint32_t>(page.size()); };
  const std::string two_pages = dcx_out("FAX.DCX", 2, {"FAX01.TRN", "FAX02.TRN"});
  return {
      {.name = "the palette ends where the next page starts",
       .setup = one_file("fax.dcx", make_dcx({with_palette, small_page})),
       .args = {"fax.dcx"},
       .out = two_pages,
       .files = {{"FAX01.TRN", by_palette}, {"FAX02.TRN", small_trn}}},
      {.name = "listed last but stored first: the extent ends at the page stored next",
       .setup = one_file("fax.dcx", directory({after(with_palette), first, 0}, with_palette + small_page)),
       .args = {"fax.dcx"},
       .out = two_pages,
       .files = {{"FAX01.TRN", small_trn}, {"FAX02.TRN", by_palette}}},
      {.name = "a palette only after the next page is not this page's",
       .setup = one_file("fax.dcx", make_dcx({greys, small_page + palette})),
       .args = {"fax.dcx"},
       .out = two_pages,
       .files = {{"FAX01.TRN", as_greys}, {"FAX02.TRN", small_trn}}},
      // Page 2's header read finds nothing and keeps page 1's header: an
      // 8-bit page of no data.
      {.name = "the next offset lies past the end of the file: the extent ends with the file",
       .setup = one_file("fax.dcx", directory({first, 1 << 20, 0}, with_palette)),
       .args = {"fax.dcx"},
       .out = dcx_out("FAX.DCX", 2, {"FAX01.TRN"}) + "   TO: FAX02.TRN\n",
       .files = {{"FAX01.TRN", by_palette}, {"FAX02.TRN", trn_sig}}},
  };
}
CASE_TABLE(Layouts, The256ColourPaletteEndsThePagesExtent, palettes_and_extents());

// Both streams into one file, as `2>&1` or a pipe to tee makes them: each
// message comes after the lines printed before it. Page 1 runs to the end
// of the file two lines short of its total, so no progress count and no
// blanking have flushed its FROM and TO lines when its warning comes.
struct MergedMessage {
  const char* name;
  Bytes dcx;
  // The message alone; the banner and the lines printed before it are added in the test.
  std::string message;
};

class StandardOutputComesBeforeAMessageInOneFile : public testing::TestWithParam<MergedMessage> {};

TEST_P(StandardOutputComesBeforeAMessageInOneFile, Run) {
  const MergedMessage& c = GetParam();
  TempDir t;
  write_file(t / "fax.dcx", c.dcx);
  RunResult r = run_tarnconv_program({"fax.dcx"}, t.path(), {.merge_streams = true});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, banner + " FROM: FAX.DCX  (2 pages)\n   TO: FAX01.TRN\n" +
                       "FAX01.TRN: Warning: the input ends after 2 of 5 lines\n" + c.message);
  EXPECT_TRUE(read_file(t / "FAX01.TRN") == trn_sig + repeat(zero_line, 2));
}

// Three one-byte lines for a total of five: two come out and the page ends for lack of data.
const Bytes unfinished_page = pcx_header(0, 5, 1) + Bytes(3, '\0');
const Bytes page_not_read = with_layout(small_page, 24, 1);
constexpr std::uint32_t after_two_offsets = 4 + 3 * 4;

// Page 1 has to be the last thing in the file, or it would read on into the page stored after it
// and reach its total. In the second row the page that is not read is therefore stored first, at
// byte 16, but listed second.
INSTANTIATE_TEST_SUITE_P(
    Messages, StandardOutputComesBeforeAMessageInOneFile,
    testing::Values(MergedMessage{"the second page at 0x80000000, negative as a signed offset",
                                  directory({after_two_offsets, 0x80000000, 0}, unfinished_page),
                                  "'FAX.DCX': Bad PCX/DCX file\n"},
                    MergedMessage{"the second page of a layout not read",
                                  directory({after_two_offsets + static_cast<std::uint32_t>(page_not_read.size()),
                                             after_two_offsets, 0},
                                            page_not_read + unfinished_page),
                                  unsupported("FAX.DCX", 24, 1)}),
    case_name<MergedMessage>);

std::vector<Case> pcx_headers_and_runs() {
  const std::string head = from_to("H.PCX", "H.TRN");
  auto file = [](const Bytes& data) { return one_file("h.pcx", data); };
  std::string count_down;
  for (int left = 90; left >= 0; left -= 10) count_down += (left < 10 ? "    " : "   ") + std::to_string(left) + "\r";
  std::vector<Case> cases = {
      {.name = "bplin 0: every byte ends a line",
       .setup = file(pcx_header(0, 3, 0) + Bytes(4, '\0')),
       .args = {"h.pcx"},
       .out = head + "      \r",
       .files = {{"H.TRN", trn_sig + repeat(zero_line, 3)}}},
      {.name = "bplin 65535: one line of 65535 bytes, cut at 320",
       .setup = file(pcx_header(0, 1, 65535) + repeat(Bytes("\xFF\x00", 2), 1040) + Bytes(16, '\0')),
       .args = {"h.pcx"},
       .out = head + "      \r",
       .err = "H.TRN: Warning: the page is 524280 pixels wide; pixels from 2560 on are dropped\n",
       .files = {{"H.TRN", trn_sig + zero_line}}},
      {.name = "y2 below y1",
       .setup = file(pcx_header(5, 2, 1) + Bytes(3, '\0')),
       .args = {"h.pcx"},
       .out = head + "      \r",
       .files = {{"H.TRN", trn_sig + zero_line}}},
      {.name = "y1 -32768, y2 32767: the total wraps to -1",
       .setup = file(pcx_header(-32768, 32767, 1) + Bytes(3, '\0')),
       .args = {"h.pcx"},
       .out = head + "      \r",
       .files = {{"H.TRN", trn_sig + zero_line}}},
      {.name = "y1 32767, y2 -32768: the total wraps to 1",
       .setup = file(pcx_header(32767, -32768, 1) + Bytes(3, '\0')),
       .args = {"h.pcx"},
       .out = head + "      \r",
       .files = {{"H.TRN", trn_sig + zero_line}}},
      {.name = "y2 32767 with five bytes of data",
       .setup = file(pcx_header(0, 32767, 1) + Bytes(5, '\0')),
       .args = {"h.pcx"},
       .out = head,
       .err = "H.TRN: Warning: the input ends after 4 of 32767 lines\n",
       .files = {{"H.TRN", trn_sig + repeat(zero_line, 4)}}},
      {.name = "runs that span many lines",
       .setup = file(pcx_header(0, 100, 1) + "\xFF\xAA\xFF\xAA"),
       .args = {"h.pcx"},
       .out = head + count_down + "      \r",
       .files = {{"H.TRN", trn_sig + repeat(Bytes(8, '\x01') + "\x89\xF8", 100)}}},
      {.name = "nothing but 0xC0: no maker mark",
       .setup = file(Bytes(1000, '\xC0')),
       .args = {"h.pcx"},
       .status = 255,
       .err = "'H.PCX': Invalid PCX/DCX header\n",
       .absent = {"H.TRN"}},
      {.name = "0x0A, then nothing but 0xC0: 192 bits per pixel in 192 planes",
       .setup = file('\x0A' + Bytes(999, '\xC0')),
       .args = {"h.pcx"},
       .status = 255,
       .err = "'H.PCX': Unsupported PCX page (bits per pixel 192, planes 192)\n",
       .absent = {"H.TRN"}},
  };
  // Missing header bytes are zeros: cut before byte 3 it is a 1-bit page.
  // From byte 11 on, y2 is 2: a page that ends before its lines.
  for (std::size_t cut : {1, 3, 6, 7, 10, 11, 66, 67, 127}) {
    cases.push_back({.name = "header cut short after " + std::to_string(cut) + " bytes",
                     .setup = file(pcx_header(0, 2, 1).substr(0, cut)),
                     .args = {"h.pcx"},
                     .out = head,
                     .err = cut >= 11 ? "H.TRN: Warning: the input ends after 0 of 2 lines\n" : "",
                     .files = {{"H.TRN", trn_sig}}});
  }
  return cases;
}
CASE_TABLE(Hostile, PcxHeadersAndRuns, pcx_headers_and_runs());

std::vector<Case> hostile_dcx_offsets() {
  const std::string bad = "'H.DCX': Bad PCX/DCX file\n";
  auto file = [](const Bytes& data) { return one_file("h.dcx", data); };
  auto with_offsets = [](Bytes dcx, const std::vector<std::uint32_t>& offsets) {
    // Overwrites the first entries only and leaves the rest of the directory alone, so passing a
    // single offset moves page 1 and keeps page 2. The file is a copy, as `two` serves several
    // cases.
    for (std::size_t i = 0; i < offsets.size(); ++i) dcx.replace(4 + 4 * i, 4, le32(offsets[i]));
    return dcx;
  };
  // Four slots give a directory of 4 + 16 = 20 bytes, and small_page takes 133, which puts the
  // second page at 153.
  const Bytes two = make_dcx({small_page, page_b}, 4);  // pages at 20 and 153
  Bytes ends_in_zero = directory({0, 0}, Bytes(20, '\0'));
  // The file is 4 + 8 + 20 = 32 bytes, so the first offset becomes 31, its last byte; the second
  // stays 0 and ends the list. The header read there gets one byte, and the others keep what the
  // directory read had left.
  ends_in_zero = with_offsets(ends_in_zero, {static_cast<std::uint32_t>(ends_in_zero.size() - 1)});
  Bytes ends_in_b1 = ends_in_zero, ends_in_0a = ends_in_zero;
  // The three files differ in the last byte alone, which is the first byte of the page's header.
  // For 0x0A the header passes as PCX, and its byte 3 is still 0x3A, the top byte of the DCX
  // signature, hence 58 bits per pixel.
  ends_in_b1.back() = '\xB1';
  ends_in_0a.back() = '\x0A';
  const std::string one_bad_page = " FROM: H.DCX  (1 pages)\n";
  return {
      {.name = "a page inside the directory: a header of zeros, no maker mark",
       .setup = file(directory({8, 0}, Bytes(300, '\0'))),
       .args = {"h.dcx"},
       .status = 255,
       .out = one_bad_page,
       .err = bad,
       .absent = {"H01.TRN"}},
      {.name = "two offsets at the same page",
       .setup = file(with_offsets(two, {20, 20})),
       .args = {"h.dcx"},
       .out = dcx_out("H.DCX", 2, {"H01.TRN", "H02.TRN"}),
       .files = {{"H01.TRN", small_trn}, {"H02.TRN", small_trn}}},
      {.name = "offsets backwards",
       .setup = file(with_offsets(two, {153, 20})),
       .args = {"h.dcx"},
       .out = dcx_out("H.DCX", 2, {"H01.TRN", "H02.TRN"}),
       .files = {{"H01.TRN", trn_b}, {"H02.TRN", small_trn}}},
      {.name = "a page at the last byte, 0x00: no maker mark",
       .setup = file(ends_in_zero),
       .args = {"h.dcx"},
       .status = 255,
       .out = one_bad_page,
       .err = bad,
       .absent = {"H01.TRN"}},
      {.name = "a page at the last byte, 0x0A: the rest of its header is the directory's, 0x3A bits per pixel",
       .setup = file(ends_in_0a),
       .args = {"h.dcx"},
       .status = 255,
       .out = one_bad_page,
       .err = "'H.DCX': Unsupported PCX page (bits per pixel 58, planes 0)\n",
       .absent = {"H01.TRN"}},
      {.name = "a page at the last byte, 0xB1: the directory's signature again",
       .setup = file(ends_in_b1),
       .args = {"h.dcx"},
       .status = 255,
       .out = one_bad_page,
       .err = bad,
       .absent = {"H01.TRN"}},
      {.name = "first page at 0x7FFFFFFF",
       .setup = file(with_offsets(two, {0x7FFFFFFF})),
       .args = {"h.dcx"},
       .status = 255,
       .out = " FROM: H.DCX  (2 pages)\n",
       .err = bad,
       .absent = {"H01.TRN"}},
      {.name = "second page at 0x7FFFFFFF",
       .setup = file(with_offsets(two, {20, 0x7FFFFFFF})),
       .args = {"h.dcx"},
       .out = dcx_out("H.DCX", 2, {"H01.TRN"}) + "   TO: H02.TRN\n",
       .files = {{"H01.TRN", small_trn}, {"H02.TRN", trn_sig}}},
      {.name = "first page at 0x80000000",
       .setup = file(with_offsets(two, {0x80000000})),
       .args = {"h.dcx"},
       .status = 255,
       .out = " FROM: H.DCX  (2 pages)\n",
       .err = bad,
       .absent = {"H01.TRN"}},
      {.name = "second page at 0xFFFFFFFF",
       .setup = file(with_offsets(two, {20, 0xFFFFFFFF})),
       .args = {"h.dcx"},
       .status = 255,
       .out = dcx_out("H.DCX", 2, {"H01.TRN"}),
       .err = bad,
       .files = {{"H01.TRN", small_trn}},
       .absent = {"H02.TRN"}},
  };
}
CASE_TABLE(Hostile, DcxOffsets, hostile_dcx_offsets());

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
  EXPECT_EQ(r.err, banner + "BIG.TRN: Warning: the page is 524280 pixels wide; pixels from 2560 on are dropped\n");
  EXPECT_TRUE(r.out.ends_with("   17\r    7\r      \r"));
  EXPECT_TRUE(read_file(t / "BIG.TRN") == trn_sig + repeat(zero_line, 32767));
  EXPECT_LT(r.max_rss_kb, small.max_rss_kb + 2048) << "memory grows with the input";
}

// Inputs that cannot seek: pipes, FIFOs, /dev/stdin and process
// substitutions are copied aside first, and convert as the same bytes in a
// regular file do.

// Every file in `dir` but `input`, with its bytes.
std::map<std::string, Bytes> outputs(const TempDir& t, const std::string& input) {
  // A map is ordered by name, so two folders compare equal whatever order the system lists them
  // in. Leaving out `input` matters beyond the comparison when it is a FIFO, since reading it here
  // would wait for a writer.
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
  // Taking the remainder by 0xC0 keeps the bytes below the value at which PCX run counts begin, so
  // each byte stands for itself. The 301st line is the one that lets the 300th come out.
  for (int i = 0; i < 301 * 320; ++i) page += static_cast<char>(i * 7 % 0xC0);
  return page;
}();

// A DCX of three pages whose directory lists them last first.
const Bytes backwards_dcx = [] {
  Bytes dcx = make_dcx({small_page, page_b, long_page}, 4);
  const std::uint32_t first = 4 + 4 * 4;
  // With four slots the pages are stored from byte 20 on: small_page at 20, page_b at 153,
  // long_page at 283. The list names 283, 153 and 20 in that order, so the reader has to go back
  // twice, which a pipe cannot do.
  const std::uint32_t offsets[] = {static_cast<std::uint32_t>(first + small_page.size() + page_b.size()),
                                   static_cast<std::uint32_t>(first + small_page.size()), first};
  for (int i = 0; i < 3; ++i) dcx.replace(4 + 4 * i, 4, le32(offsets[i]));
  return dcx;
}();

struct PipedInput {
  const char* name;
  Bytes data;
  int status;  // of the run on the regular file
  // The number of files that the run must leave. Checked on the reference run, it keeps two
  // equally empty folders from passing as a success.
  std::size_t files;
};

void expect_same_run(const RunResult& a, const RunResult& b) {
  EXPECT_EQ(a.status, b.status);
  EXPECT_EQ(a.out, b.out);
  EXPECT_EQ(a.err, b.err);
}

class ConvertsAsTheRegularFileDoes : public testing::TestWithParam<PipedInput> {};

// A run on a regular file gives the reference, and the same bytes are then fed in through a FIFO,
// standard input and a process substitution. The output name is given throughout because input
// from a pipe needs one.
TEST_P(ConvertsAsTheRegularFileDoes, Run) {
  const PipedInput& c = GetParam();
  TempDir regular;
  write_file(regular / "in.pcx", c.data);
  RunResult expected = run_tarnconv_program({"in.pcx", "out"}, regular.path());
  // ASSERT and not EXPECT: with a wrong reference the comparisons below would say nothing about
  // pipes.
  ASSERT_EQ(expected.status, c.status);
  const auto expected_files = outputs(regular, "in.pcx");
  ASSERT_EQ(expected_files.size(), c.files);

  {
    SCOPED_TRACE("a FIFO of the same name");
    TempDir t;
    ASSERT_EQ(mkfifo((t / "in.pcx").c_str(), 0600), 0);
    // Must live until the run has read the FIFO, so it is kept in a variable for the whole block.
    FifoFeeder feeder(t / "in.pcx", c.data);
    expect_same_run(run_tarnconv_program({"in.pcx", "out"}, t.path()), expected);
    EXPECT_TRUE(outputs(t, "in.pcx") == expected_files);
  }
  {
    SCOPED_TRACE("/dev/stdin from a pipe and from the regular file");
    TempDir piped;
    TempDir from_file;
    write_file(from_file / "in.pcx", c.data);
    RunResult r = run_tarnconv_program({"/dev/stdin", "out"}, piped.path(), {.stdin_pipe = c.data});
    // The two standard-input runs are compared with each other, not with `expected`, because their
    // FROM line shows /DEV/STDIN and the reference shows IN.PCX. The files carry no such
    // difference and are held against the reference.
    expect_same_run(r, run_tarnconv_program({"/dev/stdin", "out"}, from_file.path(), {.stdin_path = "in.pcx"}));
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(outputs(piped, "") == expected_files);
    EXPECT_TRUE(outputs(from_file, "in.pcx") == expected_files);
  }
  {
    SCOPED_TRACE("a process substitution");
    TempDir t;
    write_file(t / "in.pcx", c.data);
    // bash sets "$0" to the first argument after the command string, here the program's path,
    // which avoids quoting it. exec replaces the shell, so the status is the program's own.
    RunResult r = run_program("/bin/bash", {"-c", "exec \"$0\" <(cat in.pcx) out", TARNCONV_BIN}, t.path());
    EXPECT_EQ(r.status, c.status);
    // The descriptor's number is chosen by the shell, so only the text in front of it can be
    // expected.
    EXPECT_TRUE(r.out.starts_with(" FROM: /DEV/FD/")) << r.out;
    EXPECT_TRUE(outputs(t, "in.pcx") == expected_files);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Pipe, ConvertsAsTheRegularFileDoes,
    testing::Values(PipedInput{"a PCX page", long_page, 0, 1},
                    PipedInput{"a DCX listing its pages backwards", backwards_dcx, 0, 3},
                    PipedInput{"a DCX whose second page lies past the end",
                               [] {
                                 Bytes dcx = make_dcx({small_page, page_b, small_page});
                                 // Moves the second page beyond the end of the file. That page
                                 // still gets a file, holding the signature alone, hence three
                                 // files and status 0.
                                 return dcx.replace(8, 4, le32(1 << 20));
                               }(),
                               0, 3},
                    PipedInput{"a DCX whose first page lies past the end",
                               [] {
                                 Bytes dcx = make_dcx({small_page, page_b});
                                 // The same for the first page, which stops the run before any
                                 // file is made, hence status 255 and no files.
                                 return dcx.replace(4, 4, le32(1 << 20));
                               }(),
                               255, 0},
                    PipedInput{"a DCX whose short page reads on into the next",
                               make_dcx({pcx_header(0, 3, 1) + '\0', small_page}), 0, 2}),
    case_name<PipedInput>);

// The folder a copy of a pipe goes into in these tests' environment.
std::string tests_tmpdir() {
  // An empty TMPDIR counts as unset, as the table below expects of the program too, so that the
  // folder named in the expected message is the one the program tried.
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && dir[0] != '\0' ? dir : "/tmp";
}

std::vector<Case> pipe_failures_before_any_page() {
  // With the full directory of 1024 slots the first page starts at 4 + 4096 = 4100 and ends at
  // 4233, so a read error after 5000 bytes falls into the second page. Nothing of page 1 may
  // appear all the same, because the input is copied whole before any page is converted.
  const Bytes fax = make_dcx({small_page, big_page, small_page});
  return {
      {.name = "/dev/stdin without an output name",
       .args = {"/dev/stdin"},
       .status = 1,
       .err = "'/DEV/STDIN': Input from standard input needs an output name\n",
       .options = {.stdin_pipe = small_page}},
      {.name = "a FIFO without an output name",
       .args = {"fifo.pcx"},
       .status = 1,
       .err = "'FIFO.PCX': Input from a pipe needs an output name\n",
       .absent = {"FIFO.TRN"},
       .fifos = {{"fifo.pcx", small_page}}},
      {.name = "a FIFO named as its own output",
       .args = {"in.trn", "IN.TRN"},
       .status = 3,
       .err = "'IN.TRN': Output file is the input file\n",
       .fifos = {{"in.trn", small_page}}},
      {.name = "a read error while copying a page",
       .args = {"in.pcx", "out"},
       .status = 255,
       .err = "IN.PCX: Input/output error\n",
       .absent = {"OUT.TRN"},
       .options = {.shim = {"TARN_READ_FAIL_AFTER=1000"}},
       .fifos = {{"in.pcx", big_page}}},
      {.name = "a read error while copying a DCX, past its directory and first page",
       .args = {"in.dcx", "out"},
       .status = 255,
       .err = "IN.DCX: Input/output error\n",
       .absent = {"OUT01.TRN"},
       .options = {.shim = {"TARN_READ_FAIL_AFTER=5000"}},
       .fifos = {{"in.dcx", fax}}},
      {.name = "the copy cannot be written",
       .args = {"/dev/stdin", "out"},
       .status = 2,
       .err = "'/DEV/STDIN': Cannot copy the input into " + tests_tmpdir() + ": File too large\n",
       .absent = {"OUT.TRN"},
       .options = {.file_size_limit = 1000, .stdin_pipe = big_page}},
      {.name = "an empty $TMPDIR stands for /tmp",
       .args = {"/dev/stdin", "out"},
       .out = from_to("/DEV/STDIN", "OUT.TRN") + "      \r",
       .files = {{"OUT.TRN", small_trn}},
       .options = {.env = {"TMPDIR="}, .stdin_pipe = small_page}},
  };
}
CASE_TABLE(Pipe, FailuresBeforeAnyPage, pipe_failures_before_any_page());

// Through env(1), so that under valgrind (which skips /usr/bin) the setting
// reaches the converter alone: valgrind itself needs a $TMPDIR that exists.
TEST(Pipe, TmpdirThatIsMissingIsNotReplaced) {
  TempDir t;
  RunResult r = run_program("/usr/bin/env", {"TMPDIR=" + t / "missing", TARNCONV_BIN, "/dev/stdin", "out"},
                            t.path(), {.stdin_pipe = small_page});
  // The same status as for an input that cannot be opened. The message names the folder as it was
  // given, which shows that /tmp was not tried in its place.
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            banner + "'/DEV/STDIN': Cannot copy the input into " + t / "missing" + ": No such file or directory\n");
  EXPECT_FALSE(file_exists(t / "OUT.TRN"));
}

// The copy has no name, in $TMPDIR, however it is made; a folder that
// refuses it for another reason is not given up for another way.
struct TmpfileCase {
  const char* name;
  int tmpfile_errno;  // of an O_TMPFILE open, through the shim; 0: as the system does
  int status;
  // Left empty where the run is expected to succeed; the test then wants nothing on standard error
  // but the banner.
  std::string err;  // the system's text for a copy that cannot be made
};

class TheCopyLeavesNothingBehind : public testing::TestWithParam<TmpfileCase> {};

TEST_P(TheCopyLeavesNothingBehind, Run) {
  const TmpfileCase& c = GetParam();
  TempDir t;
  fs::create_directory(t / "tmp");
  // The path is put in directly, since "@" is expanded only by run_case.
  ProgramOptions o{.env = {"TMPDIR=" + t / "tmp"}, .stdin_pipe = big_page};
  if (c.tmpfile_errno != 0) o.shim = {"TARN_TMPFILE_ERRNO=" + std::to_string(c.tmpfile_errno)};
  RunResult r = run_tarnconv_program({"/dev/stdin", "out"}, t.path(), o);
  EXPECT_EQ(r.status, c.status);
  const std::string copy_failed = "'/DEV/STDIN': Cannot copy the input into " + t / "tmp" + ": " + c.err + "\n";
  EXPECT_EQ(r.err, banner + (c.err.empty() ? "" : copy_failed));
  if (c.status == 0) {
    EXPECT_TRUE(read_file(t / "OUT.TRN") == big_trn);
  }
  // Checked after failures as well as successes: neither a finished run nor one that could not
  // make its copy may leave an entry in the folder.
  EXPECT_TRUE(fs::is_empty(t / "tmp"));
}

// The first two error numbers mean that unnamed files are not available there, and the copy has to
// be made in another way. EACCES is about the folder itself, so the run ends with status 2.
INSTANTIATE_TEST_SUITE_P(Pipe, TheCopyLeavesNothingBehind,
                         testing::Values(TmpfileCase{"O_TMPFILE", 0, 0, ""},
                                         TmpfileCase{"a file system without O_TMPFILE", EOPNOTSUPP, 0, ""},
                                         TmpfileCase{"a kernel without O_TMPFILE", EISDIR, 0, ""},
                                         TmpfileCase{"another failure", EACCES, 2, "Permission denied"}),
                         case_name<TmpfileCase>);

// 8 MB through a pipe take the memory that a small page does.
TEST(Pipe, MemoryStaysFlat) {
  TempDir t;
  const ProgramOptions small{.stdin_pipe = small_page};
  const ProgramOptions big{.stdin_pipe = pcx_header(0, 32767, 65535) + Bytes(8 << 20, '\0')};
  // A child's peak counts the pages it shares with this process when it is
  // forked, and this process grows while it feeds its first large pipe (by
  // megabytes under valgrind): a first run of each, not measured, lets it
  // grow before the two that are compared.
  run_tarnconv_program({"/dev/stdin", "small"}, t.path(), small);
  run_tarnconv_program({"/dev/stdin", "big"}, t.path(), big);
  RunResult s = run_tarnconv_program({"/dev/stdin", "small"}, t.path(), small);
  RunResult r = run_tarnconv_program({"/dev/stdin", "big"}, t.path(), big);
  EXPECT_EQ(s.status, 0);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(read_file(t / "BIG.TRN") == trn_sig + repeat(Bytes("\x8A\x00", 2), 128));
  EXPECT_LT(r.max_rss_kb, s.max_rss_kb + 2048) << "memory grows with the input";
}

// Everything a run leaves in its folder but the input: each file's bytes,
// or where a link points.
std::map<std::string, Bytes> folder_contents(const TempDir& t) {
  // Goes into subfolders and records links by their target, so a run that replaced a link by a
  // file, or wrote below a folder, differs from one that did not.
  std::map<std::string, Bytes> files;
  for (const auto& entry : fs::recursive_directory_iterator(t.path())) {
    const std::string name = fs::relative(entry.path(), t.path()).string();
    if (name == "fax.dcx") continue;
    // Asked before is_regular_file, which follows links: a link to a file would otherwise be
    // recorded as that file's bytes and could not be told from a copy.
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
  // The signal is ignored before the limit is lowered, so no write can meet the limit while
  // SIGXFSZ would still end the process. Only the soft limit changes: an unprivileged process
  // could not raise a lowered hard limit again.
  explicit FileSizeLimit(rlim_t limit) {
    getrlimit(RLIMIT_FSIZE, &before_);
    previous_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit now{limit, before_.rlim_max};
    setrlimit(RLIMIT_FSIZE, &now);
  }
  ~FileSizeLimit() {
    // The reverse order for the same reason: the limit goes first, and only then does the signal
    // get its old handling back.
    setrlimit(RLIMIT_FSIZE, &before_);
    std::signal(SIGXFSZ, previous_);
  }
  // A copy would put back the limit and the signal handling a second time, at a moment nobody
  // chose.
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit before_{};
  void (*previous_)(int) = SIG_DFL;
};

struct ThreadedRun {
  const char* name;
  Bytes dcx;
  // Called without a check for emptiness, unlike Case::setup, so each row needs one, if only the
  // `nothing` of the table below.
  std::function<void(const TempDir&)> setup;
  rlim_t file_size_limit = RLIM_INFINITY;
};

class AnyNumberOfThreadsMakesTheSameRun : public testing::TestWithParam<ThreadedRun> {};

TEST_P(AnyNumberOfThreadsMakesTheSameRun, Run) {
  const ThreadedRun& c = GetParam();
  RunResult first;
  std::map<std::string, Bytes> first_files;
  for (int threads : {1, 2, 8, max_threads}) {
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

// Forty pages, small and big in turn, page 20 replaced by `twentieth`: more
// pages than 2 or 8 threads hold in hand, so that with them the pages
// after it are converted ahead of it, and dropped when it fails.
Bytes forty_pages_with(const Bytes& twentieth) {
  std::vector<Bytes> pages;
  // Pages are counted from 1, as in the file names: even ones are big, odd ones small, and the
  // twentieth becomes FAX20.TRN.
  for (int i = 1; i <= 40; ++i) pages.push_back(i == 20 ? twentieth : i % 2 == 0 ? big_page : small_page);
  return make_dcx(pages);
}

std::vector<ThreadedRun> threaded_runs() {
  const Bytes nested = make_dcx({small_page});
  Bytes short_header = make_dcx({small_page, page_b, small_page, big_page});
  // The last page's offset is 3 bytes before the end: its header read comes
  // up short and keeps the rest of the header before it.
  short_header.replace(4 + 4 * 3, 4, le32(static_cast<std::uint32_t>(short_header.size() - 3)));
  const auto nothing = [](const TempDir&) {};
  return {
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
       [](const TempDir& t) { write_file(t / "FAX03.TRN", old_trn); }, 18 + 30000},
      {"a header read short", short_header, nothing},
      {"a page written in place, in its turn: a link to /dev/null",
       make_dcx({long_page, small_page, long_page, small_page}),
       [](const TempDir& t) { fs::create_symlink("/dev/null", t / "FAX02.TRN"); }},
      {"old pages replaced", make_dcx({small_page, long_page, big_page, small_page}),
       [](const TempDir& t) {
         for (const char* name : {"FAX01.TRN", "FAX03.TRN"}) write_file(t / name, old_trn);
       }},
      {"forty pages, the twentieth a DCX", forty_pages_with(nested), nothing},
      {"forty pages, the twentieth of a layout not read", forty_pages_with(with_layout(small_page, 24, 1)), nothing},
      {"forty pages, a folder at the twentieth's name", forty_pages_with(long_page),
       [](const TempDir& t) { fs::create_directory(t / "FAX20.TRN"); }},
      {"forty pages, a write that fails on the twentieth", forty_pages_with(long_page), nothing, 18 + 30000},
      {"forty whole pages", forty_pages_with(long_page), nothing},
  };
}

// Pages converted side by side: with 1, 2, 8 or the most threads (all forty
// pages in hand at once, each with its temporary file) a run leaves the same
// files, says the same on both streams, in the same order, and ends with the
// same status, whatever goes wrong on which page.
INSTANTIATE_TEST_SUITE_P(Dcx, AnyNumberOfThreadsMakesTheSameRun, testing::ValuesIn(threaded_runs()),
                         case_name<ThreadedRun>);

}  // namespace
