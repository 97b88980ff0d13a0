// SPDX-License-Identifier: MIT
#include "driver/options.h"

#include <charconv>
#include <cstdio>

#include "platform/platform.h"

namespace {

// The command line as it is read: the first of --help, --version, an
// unknown option and a bad thread count decides the run.
struct Reading {
  // Filled in even after the run is decided, so a -q that follows an unknown option still silences
  // the banner.
  CommandLine line;
  // Action::convert doubles as "nothing decided yet"; decide relies on that to let the first
  // decision stand.
  Action decided = Action::convert;

  void decide(Action action, std::string_view offending = {}) {
    if (decided != Action::convert) return;
    decided = action;
    line.offending = offending;
  }
};

// A thread count as a person writes one: decimal digits, no sign, no
// leading zero, from 1 to max_threads.
bool read_thread_count(std::string_view value, int& threads) {
  // Unsigned, so that from_chars takes no minus sign; it never takes a plus sign or leading
  // spaces.
  unsigned n = 0;
  const char* end = value.data() + value.size();
  const auto [stop, failed] = std::from_chars(value.data(), end, n);
  // An empty value or one too large for unsigned sets `failed`; "8x" leaves `stop` short of the
  // end. Refusing a leading 0 turns away "08" and is also the lower bound, as "0" itself goes the
  // same way.
  if (failed != std::errc() || stop != end || value.starts_with('0')) return false;
  if (n > static_cast<unsigned>(max_threads)) return false;
  // Written only for a good count, so with --threads=2 --threads=4 the last one, 4, holds.
  threads = static_cast<int>(n);
  return true;
}

// --threads=N, or --threads N with N the next argument whatever it is (so
// "--threads -q" is a bad count, not -q): the arguments it takes. A count
// that is missing or empty is told by the option as typed.
std::size_t read_threads(const std::vector<std::string_view>& args, std::size_t i, Reading& r) {
  const std::string_view option = args[i];
  const bool separate = option == "--threads";
  const bool has_next = i + 1 < args.size();
  // For "--threads=8" the "=" is at 9 and the value starts at 10. For "--threads=" 10 is the
  // length of the option, where substr still gives an empty value rather than throwing.
  const std::string_view value = !separate ? option.substr(option.find('=') + 1) : has_next ? args[i + 1] : "";
  if (!read_thread_count(value, r.line.threads)) r.decide(Action::bad_threads, value.empty() ? option : value);
  // The separate value is consumed even when it is bad, so it is not read again as an option or as
  // INPUT.
  return separate && has_next ? 2 : 1;
}

// Takes the option at args[i] into `r`: the arguments it takes.
std::size_t read_option(const std::vector<std::string_view>& args, std::size_t i, Reading& r) {
  const std::string_view arg = args[i];
  if (arg == "-q" || arg == "--quiet") {
    r.line.quiet = true;
  } else if (arg == "--invert") {
    r.line.invert = true;
  } else if (arg == "--dither") {
    r.line.dither = true;
  } else if (arg == "--help" || arg == "--version") {
    r.decide(arg == "--help" ? Action::help : Action::version);
  } else if (arg == "--threads" || arg.starts_with("--threads=")) {
    return read_threads(args, i, r);
  } else {
    // Reading goes on after this: the arguments that follow are still sorted into options and
    // operands.
    r.decide(Action::unknown_option, arg);
  }
  return 1;
}

}  // namespace

CommandLine parse_command_line(const std::vector<std::string_view>& args) {
  Reading r;
  CommandLine& line = r.line;
  bool options_end = false;
  for (std::size_t i = 0; i < args.size();) {
    const std::string_view arg = args[i];
    // The test for no operands yet is what makes a later "-q" a file name. After "--", a second
    // "--" is an operand too.
    if (!options_end && line.operands.empty() && arg.starts_with('-') && arg != "-") {
      options_end = arg == "--";
      i += options_end ? 1 : read_option(args, i, r);
      continue;
    }
    line.operands.emplace_back(arg);
    ++i;
  }
  // Comes before the operand count, so --help with three file names still gives the help.
  if (r.decided != Action::convert) {
    line.action = r.decided;
  } else if (line.operands.empty()) {
    line.action = Action::usage;
  } else if (line.operands.size() > 2) {
    line.action = Action::too_many;
    line.offending = line.operands[2];
  }
  return line;
}

CommandLine parse_command_line(int argc, const char* const* argv) {
  // The views point into argv, but CommandLine keeps its operands and offending text as strings of
  // its own.
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return parse_command_line(args);
}

bool names_standard_input(std::string_view operand) {
  std::string path;
  for (char c : platform::posix_form(operand)) {
    // Drops a "/" only straight after another: "//dev//stdin" becomes "/DEV/STDIN" and matches,
    // while "/dev/stdin/" keeps its last one and does not.
    if (c == '/' && path.ends_with('/')) continue;
    // Folds the whole path, where the driver's upper_case stops after 80 characters.
    path += platform::upper_case(c);
  }
  return path == "/DEV/STDIN";
}

namespace {

// Each %d is max_threads.
constexpr char help_format[] =
    "Usage: tarnconv [OPTION]... INPUT [OUTPUT]\n"
    "Converts the PCX page, or each page of the DCX file, INPUT into a TRN file.\n"
    "\n"
    "  -q, --quiet      write nothing on standard output (no FROM and TO lines,\n"
    "                   no count of lines) and no banner; the messages on\n"
    "                   standard error stay\n"
    "      --invert     swap black and white in each page's own pixels, once\n"
    "                   the page has been made black and white\n"
    "      --dither     make grey and colour pages black and white by error\n"
    "                   diffusion (Floyd-Steinberg), for photos, instead of\n"
    "                   the threshold at half brightness\n"
    "      --threads=N, --threads N\n"
    "                   convert the pages of a DCX file on at most N threads,\n"
    "                   1 to %d (without it, one a processor, at most %d)\n"
    "      --help       write this text and exit\n"
    "      --version    write the version and exit\n"
    "  --               end the options, so that INPUT may begin with '-'\n"
    "Options come before INPUT; every argument from INPUT on is a file name.\n"
    "\n"
    "Names are taken as DOS names: upper-cased, the base name cut to 8\n"
    "characters and the extension to a dot and 3 more.  Without OUTPUT, the\n"
    "output is named after INPUT with .TRN (scan.pcx gives SCAN.TRN); an OUTPUT\n"
    "without an extension gets .TRN.  A DCX file gives one TRN file a page,\n"
    "numbered from 01 after the first 6 characters of the base name:\n"
    "monthly_report.dcx gives MONTHL01.TRN, MONTHL02.TRN, ...  '/' and '\\'\n"
    "both separate folders, a drive such as C: is dropped, and names match\n"
    "without regard to case.  Only a TRN file, or an empty one, is replaced:\n"
    "an output name that finds the input itself or any other file is refused.\n"
    "\n"
    "An INPUT of '-' or /dev/stdin reads standard input, and needs OUTPUT:\n"
    "                $ gunzip -c fax.dcx.gz | tarnconv - fax\n"
    "An OUTPUT of '-' writes the TRN bytes of a PCX page to standard output,\n"
    "and nothing else goes there (a DCX file needs an output name):\n"
    "                $ tarnconv scan.pcx - | trn2pbm | pnmtopng > scan.png\n"
    "\n"
    "The manual page tells more:  man tarnconv\n";

}  // namespace

std::string help_text() {
  // Each "%d" gives way to the two digits of 64, so the text keeps its length; the 16 spare bytes
  // leave room for a longer max_threads.
  char text[sizeof help_format + 16];
  // help_format is the format string itself: a percent sign added to the text must be doubled, and
  // each new %d needs its own argument here.
  std::snprintf(text, sizeof text, help_format, max_threads, max_threads);
  return text;
}
