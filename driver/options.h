// SPDX-License-Identifier: MIT
// The command line, tarnconv [OPTION]... INPUT [OUTPUT]: what a run is asked
// to do, read from the arguments before anything is opened, and the texts
// that answer a command line the run cannot go on with.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The most threads the pages of a DCX file are converted on: the highest
// --threads, and the bound of the count a run picks by itself.
inline constexpr int max_threads = 64;

// What the command line asks for, in the order it is decided: the first of
// --help, --version, an unknown option and a bad thread count wins; then the
// operand count.
enum class Action {
  convert,         // one or two operands
  help,            // --help
  version,         // --version
  unknown_option,  // `offending` is the option as typed
  bad_threads,     // `offending` is the value as typed, or the option when it has none
  usage,           // no operand: the usage text, as a run without arguments
  too_many,        // more than two operands; `offending` is the third
};

struct CommandLine {
  Action action = Action::convert;
  bool quiet = false;   // -q, --quiet: nothing on standard output, no banner
  bool invert = false;  // --invert
  bool dither = false;  // --dither
  int threads = 0;      // --threads=N or --threads N, 1 to max_threads; 0 when not given
  std::vector<std::string> operands;  // as typed, in order
  std::string offending;              // see Action
};

// Reads the arguments after the program name, left to right. Before the
// first operand an argument that begins with "-" and is not "-" alone is an
// option, and "--" ends the options; from the first operand on every
// argument is an operand. Options are whole strings: no abbreviation, no
// bundling, no reordering. --threads takes the next argument as its value,
// whatever it is.
CommandLine parse_command_line(const std::vector<std::string_view>& args);
CommandLine parse_command_line(int argc, const char* const* argv);

// True for an operand that stands for /dev/stdin once a DOS name is mapped
// onto POSIX (drive dropped, "\" as "/", empty parts dropped, case ignored).
// "-" is not one: it is asked for by name, not by path.
bool names_standard_input(std::string_view operand);

// Written on standard output by --help, after the banner.
std::string help_text();
