// SPDX-License-Identifier: MIT
#include "driver/options.h"

namespace {

// Only --threads=1 to --threads=8: one digit, so no sign, no leading zero.
bool read_threads(std::string_view arg, int& threads) {
  constexpr std::string_view prefix = "--threads=";
  if (arg.size() != prefix.size() + 1 || !arg.starts_with(prefix)) return false;
  const char digit = arg.back();
  if (digit < '1' || digit > '8') return false;
  threads = digit - '0';
  return true;
}

// Takes one option into `line`; false when it is none of ours.
bool read_option(std::string_view arg, CommandLine& line, Action& decided) {
  if (arg == "-q" || arg == "--quiet") {
    line.quiet = true;
  } else if (arg == "--invert") {
    line.invert = true;
  } else if (arg == "--dither") {
    line.dither = true;
  } else if (arg == "--help" || arg == "--version") {
    if (decided == Action::convert) decided = arg == "--help" ? Action::help : Action::version;
  } else {
    return read_threads(arg, line.threads);
  }
  return true;
}

}  // namespace

CommandLine parse_command_line(const std::vector<std::string_view>& args) {
  CommandLine line;
  Action decided = Action::convert;  // by the first of --help, --version, an unknown option
  bool options_end = false;
  for (std::string_view arg : args) {
    if (!options_end && line.operands.empty() && arg.starts_with('-') && arg != "-") {
      if (arg == "--") {
        options_end = true;
      } else if (!read_option(arg, line, decided) && decided == Action::convert) {
        decided = Action::unknown_option;
        line.offending = arg;
      }
      continue;
    }
    line.operands.emplace_back(arg);
  }
  if (decided != Action::convert) {
    line.action = decided;
  } else if (line.operands.empty()) {
    line.action = Action::usage;
  } else if (line.operands.size() > 2) {
    line.action = Action::too_many;
    line.offending = line.operands[2];
  }
  return line;
}

CommandLine parse_command_line(int argc, const char* const* argv) {
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return parse_command_line(args);
}

bool names_standard_input(std::string_view operand) {
  if (operand.size() >= 2 && operand[1] == ':') operand.remove_prefix(2);
  std::string path;
  for (char c : operand) {
    if (c == '\\') c = '/';
    if (c == '/' && path.ends_with('/')) continue;
    path += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return path == "/dev/stdin";
}

const char help_text[] =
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
    "      --threads=N  convert the pages of a DCX file on at most N threads,\n"
    "                   1 to 8 (without it, one a processor, at most 8)\n"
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
    "without regard to case.  An output that would replace a PCX or DCX file,\n"
    "or the input itself, is refused.\n"
    "\n"
    "An INPUT of '-' or /dev/stdin reads standard input, and needs OUTPUT:\n"
    "                $ gunzip -c fax.dcx.gz | tarnconv - fax\n"
    "An OUTPUT of '-' writes the TRN bytes of a PCX page to standard output,\n"
    "and nothing else goes there (a DCX file needs an output name):\n"
    "                $ tarnconv scan.pcx - | trn2pbm | pnmtopng > scan.png\n"
    "\n"
    "The manual page tells more:  man tarnconv\n";
