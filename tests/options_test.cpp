// SPDX-License-Identifier: MIT
// The command line: which arguments are options, which option decides the
// run, and how many operands there are.
#include <string>
#include <string_view>
#include <vector>

#include "driver/options.h"
#include "gtest/gtest.h"

namespace {

struct LineCase {
  std::vector<std::string_view> args;  // after the program name
  Action action;
  std::vector<std::string> operands;
  std::string offending = "";
  bool quiet = false;
  bool invert = false;
  int threads = 0;
};

const char* name_of(Action a) {
  switch (a) {
    case Action::convert: return "convert";
    case Action::help: return "help";
    case Action::version: return "version";
    case Action::unknown_option: return "unknown_option";
    case Action::usage: return "usage";
    case Action::too_many: return "too_many";
  }
  return "?";
}

void check(const LineCase& c) {
  std::string typed;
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

TEST(CommandLine, OperandCount) {
  const LineCase cases[] = {
      {{}, Action::usage, {}},
      {{"a.pcx"}, Action::convert, {"a.pcx"}},
      {{"a.pcx", "out"}, Action::convert, {"a.pcx", "out"}},
      // A glob of three files: the third is named, nothing is converted.
      {{"a.pcx", "b.pcx", "c.pcx"}, Action::too_many, {"a.pcx", "b.pcx", "c.pcx"}, "c.pcx"},
      {{"a", "b", "c", "d"}, Action::too_many, {"a", "b", "c", "d"}, "c"},
      {{""}, Action::convert, {""}},
      {{"-q"}, Action::usage, {}, "", true},
      {{"--"}, Action::usage, {}},
      {{"-q", "a", "b", "c"}, Action::too_many, {"a", "b", "c"}, "c", true},
  };
  for (const LineCase& c : cases) check(c);
}

TEST(CommandLine, EachOptionAloneAndTogether) {
  const LineCase cases[] = {
      {{"-q", "a"}, Action::convert, {"a"}, "", true},
      {{"--quiet", "a"}, Action::convert, {"a"}, "", true},
      {{"--invert", "a"}, Action::convert, {"a"}, "", false, true},
      {{"--threads=2", "a"}, Action::convert, {"a"}, "", false, false, 2},
      {{"-q", "--invert", "--threads=4", "a", "b"}, Action::convert, {"a", "b"}, "", true, true, 4},
      {{"--threads=8", "--invert", "--quiet", "-q", "a"}, Action::convert, {"a"}, "", true, true, 8},
      {{"--threads=3", "--threads=5", "a"}, Action::convert, {"a"}, "", false, false, 5},  // the last counts
      {{"--help"}, Action::help, {}},
      {{"--version"}, Action::version, {}},
  };
  for (const LineCase& c : cases) check(c);
}

// --threads=N takes N from 1 to 8, written as one digit; anything else that
// begins with --threads is an option nobody knows.
TEST(CommandLine, ThreadCount) {
  for (int n = 1; n <= 8; ++n) {
    const std::string arg = "--threads=" + std::to_string(n);
    check({{arg, "a"}, Action::convert, {"a"}, "", false, false, n});
  }
  for (std::string_view bad : {"--threads=0", "--threads=9", "--threads=10", "--threads=01", "--threads=+1",
                               "--threads=-1", "--threads=", "--threads", "--threads=2x", "--threads= 2",
                               "--threads==2", "--thread=2", "--THREADS=2"}) {
    check({{bad, "a"}, Action::unknown_option, {"a"}, std::string(bad)});
  }
}

// Options match as whole strings, exactly as written: no abbreviation, no
// bundling, no other case.
TEST(CommandLine, UnknownOptions) {
  for (std::string_view bad : {"--inv", "--invert=1", "-qq", "-Q", "--q", "-quiet", "--Quiet", "--quiet=yes",
                               "-h", "--HELP", "--hel", "--help=x", "--vers", "-V", "-v", "---", "-x"}) {
    check({{bad, "a.pcx"}, Action::unknown_option, {"a.pcx"}, std::string(bad)});
  }
}

// All the options are read first; then the first of --help, --version and
// an unknown option decides; only then are the operands counted.
TEST(CommandLine, WhichOptionDecides) {
  const LineCase cases[] = {
      {{"--bogus", "--help"}, Action::unknown_option, {}, "--bogus"},
      {{"--help", "--bogus"}, Action::help, {}},
      {{"--help", "-h"}, Action::help, {}},
      {{"-h", "--help"}, Action::unknown_option, {}, "-h"},
      {{"--version", "--help"}, Action::version, {}},
      {{"--help", "--version"}, Action::help, {}},
      {{"--bogus", "--other"}, Action::unknown_option, {}, "--bogus"},
      {{"--help", "a", "b", "c"}, Action::help, {"a", "b", "c"}},
      {{"--version", "a", "b", "c"}, Action::version, {"a", "b", "c"}},
      {{"--bogus", "a", "b", "c"}, Action::unknown_option, {"a", "b", "c"}, "--bogus"},
      {{"--bogus"}, Action::unknown_option, {}, "--bogus"},
      // -q anywhere among the options, before or after the one that decides.
      {{"-q", "--bogus"}, Action::unknown_option, {}, "--bogus", true},
      {{"--bogus", "-q"}, Action::unknown_option, {}, "--bogus", true},
      {{"--help", "--quiet"}, Action::help, {}, "", true},
      {{"--version", "-q", "a"}, Action::version, {"a"}, "", true},
  };
  for (const LineCase& c : cases) check(c);
}

// "-" alone is an operand (standard input or output); "--" ends the options
// and is no operand; from the first operand on nothing is an option.
TEST(CommandLine, WhereOptionsEnd) {
  const LineCase cases[] = {
      {{"--", "-scan.pcx"}, Action::convert, {"-scan.pcx"}},
      {{"-q", "--", "-scan.pcx", "--help"}, Action::convert, {"-scan.pcx", "--help"}, "", true},
      {{"--", "--", "x"}, Action::convert, {"--", "x"}},
      {{"--", "-q"}, Action::convert, {"-q"}},
      {{"a.pcx", "-q"}, Action::convert, {"a.pcx", "-q"}},
      {{"a.pcx", "--help"}, Action::convert, {"a.pcx", "--help"}},
      {{"a.pcx", "--"}, Action::convert, {"a.pcx", "--"}},
      {{"a.pcx", "out", "--bogus"}, Action::too_many, {"a.pcx", "out", "--bogus"}, "--bogus"},
      {{"-", "out"}, Action::convert, {"-", "out"}},
      {{"-q", "-", "-"}, Action::convert, {"-", "-"}, "", true},
      {{"-", "--invert"}, Action::convert, {"-", "--invert"}},
  };
  for (const LineCase& c : cases) check(c);
}

TEST(CommandLine, FromArgumentVector) {
  const char* argv[] = {"tarnconv", "-q", "--threads=1", "scan.pcx", "-", nullptr};
  const CommandLine line = parse_command_line(5, argv);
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
  for (std::string_view name : {"-", "", "dev/stdin", "DEV\\STDIN", "/dev/stdin/", "/dev/stdin2", "/dev/stdout",
                                "/dev/fd/0", "/dev/./stdin", "C:", "CC:/dev/stdin", "/dev/stdi"}) {
    EXPECT_FALSE(names_standard_input(name)) << name;
  }
}

// --help is read by people on an 80-column terminal.
TEST(Help, FitsAnEightyColumnTerminal) {
  const std::string_view text = help_text;
  ASSERT_TRUE(text.ends_with('\n'));
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    EXPECT_LT(end - start, 80u) << text.substr(start, end - start);
    start = end + 1;
  }
}

}  // namespace
