// SPDX-License-Identifier: MIT
// The command line: which arguments are options, which option decides the
// run, and how many operands there are.
#include <string>
#include <string_view>
#include <vector>

#include "driver/options.h"
#include "gtest/gtest.h"

namespace {

// One command line and the result expected of it. The defaults stand for a plain conversion with
// no option set, so a row names just what differs; designated initializers must keep the order of
// these fields.
struct LineCase {
  std::vector<std::string_view> args;  // after the program name
  Action action = Action::convert;
  // Expected for every action, not just convert: operands are still collected when --help or an
  // unknown option decides the run.
  std::vector<std::string> operands = {};
  // The argument to blame: the unknown option, or the third operand when there are too many. Empty
  // for the other actions.
  std::string offending = {};
  bool quiet = false;
  bool invert = false;
  // 0 means that no --threads was given; the option itself cannot produce it, since --threads=0 is
  // rejected.
  int threads = 0;
};

const char* name_of(Action a) {
  switch (a) {
    case Action::convert: return "convert";
    case Action::help: return "help";
    case Action::version: return "version";
    case Action::unknown_option: return "unknown_option";
    case Action::bad_threads: return "bad_threads";
    case Action::usage: return "usage";
    case Action::too_many: return "too_many";
  }
  return "?";
}

// Parses the row's arguments and compares every field of the result, defaults included: a row that
// sets just .quiet also proves that invert stayed false and threads stayed 0. The checks are
// EXPECTs, so one run shows all the fields that differ.
void check(const LineCase& c) {
  std::string typed;
  // The brackets make an empty argument visible as [] and show a blank inside one, as in
  // [--threads= 2].
  for (std::string_view a : c.args) typed += "[" + std::string(a) + "] ";
  SCOPED_TRACE(typed);
  const CommandLine line = parse_command_line(c.args);
  EXPECT_STREQ(name_of(line.action), name_of(c.action));
  EXPECT_EQ(line.operands, c.operands);
  EXPECT_EQ(line.offending, c.offending);
  EXPECT_EQ(line.quiet, c.quiet);
  EXPECT_EQ(line.invert, c.invert);
  EXPECT_EQ(line.threads, c.threads);
}

// No operand is a usage error, one or two convert, three or more are too many, and the surplus
// ones stay in the list. An empty string counts as an operand.
TEST(CommandLine, OperandCount) {
  const LineCase cases[] = {
      {.args = {}, .action = Action::usage},
      {.args = {"a.pcx"}, .operands = {"a.pcx"}},
      {.args = {"a.pcx", "out"}, .operands = {"a.pcx", "out"}},
      // A glob of three files: the third is named, nothing is converted.
      {.args = {"a.pcx", "b.pcx", "c.pcx"},
       .action = Action::too_many,
       .operands = {"a.pcx", "b.pcx", "c.pcx"},
       .offending = "c.pcx"},
      {.args = {"a", "b", "c", "d"}, .action = Action::too_many, .operands = {"a", "b", "c", "d"}, .offending = "c"},
      {.args = {""}, .operands = {""}},
      {.args = {"-q"}, .action = Action::usage, .quiet = true},
      {.args = {"--"}, .action = Action::usage},
      {.args = {"-q", "a", "b", "c"}, .action = Action::too_many, .operands = {"a", "b", "c"}, .offending = "c",
       .quiet = true},
  };
  for (const LineCase& c : cases) check(c);
}

TEST(CommandLine, EachOptionAloneAndTogether) {
  const LineCase cases[] = {
      {.args = {"-q", "a"}, .operands = {"a"}, .quiet = true},
      {.args = {"--quiet", "a"}, .operands = {"a"}, .quiet = true},
      {.args = {"--invert", "a"}, .operands = {"a"}, .invert = true},
      {.args = {"--threads=2", "a"}, .operands = {"a"}, .threads = 2},
      {.args = {"-q", "--invert", "--threads=4", "a", "b"}, .operands = {"a", "b"}, .quiet = true, .invert = true,
       .threads = 4},
      {.args = {"--threads=8", "--invert", "--quiet", "-q", "a"}, .operands = {"a"}, .quiet = true, .invert = true,
       .threads = 8},
      {.args = {"-q", "--threads", "4", "--invert", "a"}, .operands = {"a"}, .quiet = true, .invert = true,
       .threads = 4},
      // The last one counts.
      {.args = {"--threads=3", "--threads=5", "a"}, .operands = {"a"}, .threads = 5},
      {.args = {"--threads=3", "--threads", "5", "a"}, .operands = {"a"}, .threads = 5},
      {.args = {"--help"}, .action = Action::help},
      {.args = {"--version"}, .action = Action::version},
  };
  for (const LineCase& c : cases) check(c);
}

// --threads=N and --threads N take N from 1 to max_threads, in decimal
// without a sign or a leading zero; any other value is named as typed, and
// a missing one by the option as typed. Other spellings are unknown options.
TEST(CommandLine, ThreadCount) {
  for (int n = 1; n <= max_threads; ++n) {
    const std::string count = std::to_string(n);
    const std::string joined = "--threads=" + count;
    check({.args = {joined, "a"}, .operands = {"a"}, .threads = n});
    check({.args = {"--threads", count, "a"}, .operands = {"a"}, .threads = n});
  }
  const std::string too_many = std::to_string(max_threads + 1);
  const struct {
    std::vector<std::string_view> args;
    std::string offending;
    std::vector<std::string> operands = {"a"};
  } bad[] = {
      {{"--threads", "0", "a"}, "0"},
      {{"--threads=0", "a"}, "0"},
      {{"--threads", too_many, "a"}, too_many},
      {{"--threads=100", "a"}, "100"},
      {{"--threads", "04", "a"}, "04"},
      {{"--threads=01", "a"}, "01"},
      {{"--threads", "+2", "a"}, "+2"},
      {{"--threads=-1", "a"}, "-1"},
      {{"--threads=x", "a"}, "x"},
      {{"--threads=2x", "a"}, "2x"},
      {{"--threads= 2", "a"}, " 2"},
      {{"--threads==2", "a"}, "=2"},
      {{"--threads=99999999999999999999", "a"}, "99999999999999999999"},
      // The next argument is the value, whatever it is.
      {{"--threads", "-q", "a"}, "-q"},
      {{"--threads", "--", "a"}, "--"},
      {{"--threads", "a"}, "a", {}},
      // No value: the option as typed.
      {{"--threads"}, "--threads", {}},
      {{"--threads="}, "--threads=", {}},
      {{"--threads=", "a"}, "--threads="},
      {{"--threads", "", "a"}, "--threads"},
  };
  for (const auto& c : bad) {
    check({.args = c.args, .action = Action::bad_threads, .operands = c.operands, .offending = c.offending});
  }
  for (std::string_view unknown : {"--thread=2", "--THREADS=2", "--threads2", "--Threads", "-threads"}) {
    check({.args = {unknown, "a"}, .action = Action::unknown_option, .operands = {"a"},
           .offending = std::string(unknown)});
  }
}

// Options match as whole strings, exactly as written: no abbreviation, no
// bundling, no other case.
TEST(CommandLine, UnknownOptions) {
  for (std::string_view bad : {"--inv", "--invert=1", "-qq", "-Q", "--q", "-quiet", "--Quiet", "--quiet=yes",
                               "-h", "--HELP", "--hel", "--help=x", "--vers", "-V", "-v", "---", "-x"}) {
    check({.args = {bad, "a.pcx"},
           .action = Action::unknown_option,
           .operands = {"a.pcx"},
           .offending = std::string(bad)});
  }
}

// All the options are read first; then the first of --help, --version and
// an unknown option decides; only then are the operands counted.
TEST(CommandLine, WhichOptionDecides) {
  const LineCase cases[] = {
      {.args = {"--bogus", "--help"}, .action = Action::unknown_option, .offending = "--bogus"},
      {.args = {"--help", "--bogus"}, .action = Action::help},
      {.args = {"--help", "-h"}, .action = Action::help},
      {.args = {"-h", "--help"}, .action = Action::unknown_option, .offending = "-h"},
      {.args = {"--version", "--help"}, .action = Action::version},
      {.args = {"--help", "--version"}, .action = Action::help},
      {.args = {"--bogus", "--other"}, .action = Action::unknown_option, .offending = "--bogus"},
      {.args = {"--help", "a", "b", "c"}, .action = Action::help, .operands = {"a", "b", "c"}},
      {.args = {"--version", "a", "b", "c"}, .action = Action::version, .operands = {"a", "b", "c"}},
      {.args = {"--bogus", "a", "b", "c"},
       .action = Action::unknown_option,
       .operands = {"a", "b", "c"},
       .offending = "--bogus"},
      {.args = {"--bogus"}, .action = Action::unknown_option, .offending = "--bogus"},
      // -q anywhere among the options, before or after the one that decides.
      {.args = {"-q", "--bogus"}, .action = Action::unknown_option, .offending = "--bogus", .quiet = true},
      {.args = {"--bogus", "-q"}, .action = Action::unknown_option, .offending = "--bogus", .quiet = true},
      {.args = {"--help", "--quiet"}, .action = Action::help, .quiet = true},
      {.args = {"--version", "-q", "a"}, .action = Action::version, .operands = {"a"}, .quiet = true},
      // A bad thread count ranks as an unknown option does.
      {.args = {"--threads=0", "--help"}, .action = Action::bad_threads, .offending = "0"},
      {.args = {"--help", "--threads=0"}, .action = Action::help},
      {.args = {"--version", "--threads", "x"}, .action = Action::version},
      {.args = {"--threads", "x", "--version"}, .action = Action::bad_threads, .offending = "x"},
      {.args = {"--bogus", "--threads=0"}, .action = Action::unknown_option, .offending = "--bogus"},
      {.args = {"--threads=0", "--bogus"}, .action = Action::bad_threads, .offending = "0"},
      {.args = {"--threads=65", "--threads=x"}, .action = Action::bad_threads, .offending = "65"},
      // Its value is taken even once the run is decided: "--help" is no operand.
      {.args = {"--version", "--threads", "--help"}, .action = Action::version},
      {.args = {"--threads", "--help"}, .action = Action::bad_threads, .offending = "--help"},
      {.args = {"--threads=0", "a", "b", "c"},
       .action = Action::bad_threads,
       .operands = {"a", "b", "c"},
       .offending = "0"},
  };
  for (const LineCase& c : cases) check(c);
}

// "-" alone is an operand (standard input or output); "--" ends the options
// and is no operand; from the first operand on nothing is an option.
TEST(CommandLine, WhereOptionsEnd) {
  // Just the first "--" is consumed: "-- -- x" leaves "--" and "x". After "a.pcx out", "--bogus"
  // is a third operand, so the action is too_many rather than unknown_option.
  const LineCase cases[] = {
      {.args = {"--", "-scan.pcx"}, .operands = {"-scan.pcx"}},
      {.args = {"-q", "--", "-scan.pcx", "--help"}, .operands = {"-scan.pcx", "--help"}, .quiet = true},
      {.args = {"--", "--", "x"}, .operands = {"--", "x"}},
      {.args = {"--", "-q"}, .operands = {"-q"}},
      {.args = {"a.pcx", "-q"}, .operands = {"a.pcx", "-q"}},
      {.args = {"a.pcx", "--help"}, .operands = {"a.pcx", "--help"}},
      {.args = {"a.pcx", "--"}, .operands = {"a.pcx", "--"}},
      {.args = {"a.pcx", "out", "--bogus"},
       .action = Action::too_many,
       .operands = {"a.pcx", "out", "--bogus"},
       .offending = "--bogus"},
      {.args = {"-", "out"}, .operands = {"-", "out"}},
      {.args = {"-q", "-", "-"}, .operands = {"-", "-"}, .quiet = true},
      {.args = {"-", "--invert"}, .operands = {"-", "--invert"}},
  };
  for (const LineCase& c : cases) check(c);
}

TEST(CommandLine, FromArgumentVector) {
  const char* argv[] = {"tarnconv", "-q", "--threads", "1", "scan.pcx", "-", nullptr};
  const CommandLine line = parse_command_line(6, argv);
  EXPECT_EQ(line.action, Action::convert);
  EXPECT_TRUE(line.quiet);
  EXPECT_EQ(line.threads, 1);
  EXPECT_EQ(line.operands, (std::vector<std::string>{"scan.pcx", "-"}));
  EXPECT_EQ(parse_command_line(1, argv).action, Action::usage);
}

TEST(StandardInput, NamesThatMapToDevStdin) {
  for (std::string_view name : {"/dev/stdin", "/DEV/STDIN", "\\DEV\\STDIN", "C:\\DEV\\STDIN", "c:/dev/stdin",
                                "//dev//stdin", "/Dev\\Stdin"}) {
    EXPECT_TRUE(names_standard_input(name)) << name;
  }
  // Near misses: "-" is not a path, relative names and "/dev/./stdin" are not resolved, "CC:" is
  // no drive prefix, and a name one character shorter or longer does not match.
  for (std::string_view name : {"-", "", "dev/stdin", "DEV\\STDIN", "/dev/stdin/", "/dev/stdin2", "/dev/stdout",
                                "/dev/fd/0", "/dev/./stdin", "C:", "CC:/dev/stdin", "/dev/stdi"}) {
    EXPECT_FALSE(names_standard_input(name)) << name;
  }
}

// --help is read by people on an 80-column terminal.
TEST(Help, FitsAnEightyColumnTerminal) {
  const std::string text = help_text();
  ASSERT_TRUE(text.ends_with('\n'));
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    EXPECT_LT(end - start, 80u) << text.substr(start, end - start);
    start = end + 1;
  }
}

}  // namespace
