// SPDX-License-Identifier: MIT
#include "driver/driver.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <system_error>

#include "driver/exit_status.h"
#include "driver/names.h"
#include "driver/options.h"
#include "driver/page_output.h"
#include "driver/page_run.h"
#include "driver/page_schedule.h"
#include "driver/run_input.h"
#include "input/byte_source.h"
#include "platform/output_file.h"
#include "platform/platform.h"
#include "platform/standard_streams.h"

namespace {

// The messages of the command line and of the names it gives; each %s is
// the argument or name the message is about.
constexpr char unknown_option_message[] = "'%s': Unknown option\n";
constexpr char bad_threads_message[] = "'%s': The number of threads must be 1 to %d\n";  // %d is max_threads
constexpr char try_help_message[] = "Try 'tarnconv --help' for more information.\n";
constexpr char too_many_arguments_message[] = "'%s': Too many arguments\n";
constexpr char stdin_needs_output_message[] = "'%s': Input from standard input needs an output name\n";
constexpr char terminal_output_message[] = "'-': TRN data is not written to a terminal\n";

constexpr const char* banner = "TARNCONV -- PCX and DCX pages to TRN run-length images, version " TARNCONV_SHORT_VERSION "\n";

constexpr const char* usage_lines[] = {
    " \n",
    "There are two ways to use this program.  The first way is the shortest.\n",
    " \n",
    "1)      Enter:\n",
    "                C> TARNCONV inputfile.PCX\n",
    "        ---or---\n",
    "                C> TARNCONV inputfile.DCX\n",
    " \n",
    "        ---where inputfile is the PCX or DCX file to translate to TRN format.\n",
    "        TARNCONV will create an output file called 'inputfile.TRN'.  Note that\n",
    "        a DCX file is actually many pages of images combined in one file, and\n",
    "        'inputfile01.TRN' will be the first TRN file created, followed by\n",
    "        'inputfile02.TRN', etc.  A PCX file is only one page of image, and\n",
    "        'inputfile.TRN' (without the numbers) will be created.\n",
    " \n",
    "2)      Enter:\n",
    "                C> TARNCONV inputfile.PCX outputfile.ext\n",
    "        ---or---\n",
    "                C> TARNCONV inputfile.DCX outputfile.ext\n",
    " \n",
    "        ---where inputfile is as above in (1), but the outputfile is explicitly\n",
    "        specified.\n",
};

struct ClosedStreams {
  bool in = false;
  bool out = false;
};

// One run of the program: the command line, the input, and its pages.
class Conversion {
 public:
  Conversion(const platform::OutputSession& outputs, int threads, ClosedStreams closed)
      : outputs_(outputs), threads_(threads), closed_(closed) {}
  Conversion(const Conversion&) = delete;
  Conversion& operator=(const Conversion&) = delete;

  // How the run ended. `blamed` is set to the input's name, upper-cased,
  // once it is known: memory or a system resource that fails where no page
  // is to blame is the input's failure.
  ExitStatus run(const CommandLine& line, std::string& blamed);

 private:
  static ExitStatus refuse(const CommandLine& line);
  ExitStatus convert(const CommandLine& line, std::string& blamed);
  ExitStatus open_input(bool from_standard_input, bool output_named);

  const platform::OutputSession& outputs_;
  int threads_;  // without --threads; 0: as many as make sense
  ClosedStreams closed_;
  std::string inname_;  // argument 1, upper-cased
  std::string shown_inname_;  // inname_ as messages show it
  platform::FolderIndex names_;  // the input's and the outputs' folders, each read once for the run
  RunInput input_;
};

// ok, or the exit status of an input that cannot be read.
ExitStatus Conversion::open_input(bool from_standard_input, bool output_named) {
  const InputOpened opened =
      from_standard_input ? input_.open_standard_input(closed_.in) : input_.open(inname_, output_named, names_);
  switch (opened.failure) {
    case InputFailure::none:
      return ExitStatus::ok;
    case InputFailure::pipe_needs_name:
      platform::message("'%s': Input from a pipe needs an output name\n", shown_inname_.c_str());
      return ExitStatus::usage;
    case InputFailure::copy_read:
      platform::report_error(inname_, opened.error);
      return ExitStatus::failed;
    case InputFailure::copy_unwritable:
      platform::message("'%s': Cannot copy the input into %s: %s\n", shown_inname_.c_str(),
                        platform::shown_name(platform::temporary_folder()).c_str(),
                        std::strerror(opened.error));
      return ExitStatus::no_input;
    case InputFailure::cannot_open:
      break;
  }
  platform::report_error(inname_, opened.error);
  return ExitStatus::no_input;
}

// A command line that converts nothing, after the banner: its message and
// status. What it names was typed, and is shown as a name is.
ExitStatus Conversion::refuse(const CommandLine& line) {
  const std::string offending = platform::shown_name(line.offending);
  switch (line.action) {
    case Action::unknown_option:
      platform::message(unknown_option_message, offending.c_str());
      break;
    case Action::bad_threads:
      platform::message(bad_threads_message, offending.c_str(), max_threads);
      break;
    case Action::too_many:
      platform::message(too_many_arguments_message, offending.c_str());
      break;
    default:
      for (const char* text : usage_lines) platform::message("%s", text);
      return ExitStatus::usage;
  }
  platform::message("%s", try_help_message);
  return ExitStatus::usage;
}

ExitStatus Conversion::run(const CommandLine& line, std::string& blamed) {
  blamed = "tarnconv";
  if (line.action == Action::help || line.action == Action::version) {
    platform::write_standard_output(banner);
    if (line.action == Action::help) platform::write_standard_output(help_text().c_str());
    return platform::flush_standard_output() ? ExitStatus::ok : ExitStatus::usage;
  }
  if (!line.quiet) platform::message("%s", banner);
  return line.action == Action::convert ? convert(line, blamed) : refuse(line);
}

// Standard input is asked for by name ("-", or a name for /dev/stdin), so
// it needs an output name whatever it is. TRN bytes on a terminal would be
// read as its control codes: the output "-" there is refused before anything
// is read.
ExitStatus Conversion::convert(const CommandLine& line, std::string& blamed) {
  inname_ = line.operands[0];
  upper_case(inname_.data());
  blamed = inname_;
  shown_inname_ = platform::shown_name(inname_);
  const bool from_standard_input = inname_ == "-" || names_standard_input(inname_);
  const bool output_named = line.operands.size() > 1;
  if (from_standard_input && !output_named) {
    platform::message(stdin_needs_output_message, shown_inname_.c_str());
    return ExitStatus::usage;
  }
  const bool to_standard_output = output_named && line.operands[1] == "-";
  if (to_standard_output && isatty(STDOUT_FILENO) == 1) {
    platform::message("%s", terminal_output_message);
    return ExitStatus::usage;
  }
  PathParts parts;
  if (output_named) {
    std::string outname = line.operands[1];
    upper_case(outname.data());
    parts = split_path(outname);
    if (parts.ext.empty()) parts.ext = ".TRN";
  } else {
    parts = split_path(inname_);
    parts.ext = ".TRN";
  }
  const PageSettings settings{.threads = line.threads > 0 ? line.threads : threads_,
                              .quiet = line.quiet,
                              .invert = line.invert,
                              .dither = line.dither,
                              .to_standard_output = to_standard_output};
  if (const ExitStatus status = open_input(from_standard_input, output_named); status != ExitStatus::ok) {
    return status;
  }
  FileSource source(input_.data_fd());
  FileOutputs outputs(outputs_, names_, input_.named_fd(), closed_.out);
  return PageRun(shown_inname_.c_str(), parts, settings, source, outputs).run();
}

ExitStatus run_program(int argc, char** argv, int threads, std::string& blamed) {
  // A standard stream closed when the program started is open on /dev/null
  // by now (main's first step), and is still used as the closed one it was.
  const ClosedStreams closed{platform::was_closed(STDIN_FILENO), platform::was_closed(STDOUT_FILENO)};
  const CommandLine line = parse_command_line(argc, argv);
  // The umask read and the signal handlers in place before anything else,
  // the handlers put back before the run returns.
  platform::OutputSession outputs(most_open_outputs(line.threads > 0 ? line.threads : threads));
  platform::reset_standard_output();
  const ExitStatus status = Conversion(outputs, threads, closed).run(line, blamed);
  // Messages lost on standard output fail a run that would have succeeded.
  return platform::flush_standard_output() || status != ExitStatus::ok ? status : ExitStatus::failed;
}

}  // namespace

// The program's one handler of last resort: memory or a system resource
// that fails where the run has no page to blame is blamed on argument 1
// (as typed until the run has read it), so that no exception ends the
// program through std::terminate.
int run_tarnconv(int argc, char** argv, int threads) {
  std::string blamed;  // empty until the run takes over
  int error = 0;
  try {
    return exit_code(run_program(argc, argv, threads, blamed));
  } catch (const std::bad_alloc&) {
    error = ENOMEM;
  } catch (const std::system_error& e) {
    error = e.code().value();
  }
  platform::report_error(blamed.empty() && argc > 1 ? argv[1] : blamed, error);
  platform::flush_standard_output();
  return exit_code(ExitStatus::failed);
}

MemoryRun run_in_memory(const unsigned char* data, std::size_t size, int threads) {
  MemorySource source(data, size);
  MemoryOutputs outputs;
  MemoryRun run;
  try {
    run.status = exit_code(PageRun("IN.PCX", split_path("OUT.TRN"), {.threads = threads}, source, outputs).run());
  } catch (const std::bad_alloc&) {  // where no page is to blame
    platform::report_error("IN.PCX", ENOMEM);
    run.status = exit_code(ExitStatus::failed);
  }
  std::fflush(stdout);
  run.pages = std::move(outputs.pages);
  return run;
}
