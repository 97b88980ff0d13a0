// SPDX-License-Identifier: MIT
#include "driver/driver.h"

#include <cstdio>
#include <cstring>

#include "driver/names.h"
#include "driver/page_output.h"
#include "driver/page_run.h"
#include "driver/run_input.h"
#include "input/byte_source.h"
#include "platform/output_file.h"
#include "platform/platform.h"

namespace {

constexpr const char* banner = "TARNCONV -- PCX and DCX pages to TRN run-length images, version 1.0\n";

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

// What --help adds to the usage text.
constexpr const char* posix_lines[] = {
    " \n",
    "On POSIX, names are matched without regard to case, '/' and '\\' both\n",
    "separate folders, and a drive prefix such as C: is dropped.  An input that\n",
    "cannot seek (a pipe, a FIFO, /dev/stdin) needs the output name:\n",
    "                $ tarnconv /dev/stdin outputfile\n",
    " \n",
    "The manual page tells more:  man tarnconv\n",
};

// One run of the program: the names from the command line, the input, and
// its pages.
class Conversion {
 public:
  Conversion(const platform::OutputSession& outputs, int threads) : outputs_(outputs), threads_(threads) {}
  Conversion(const Conversion&) = delete;
  Conversion& operator=(const Conversion&) = delete;

  int run(int argc, char** argv);

 private:
  int open_input(bool output_named);

  const platform::OutputSession& outputs_;
  int threads_;  // for the pages of a DCX file; 0: as many as make sense
  const char* inname_ = "";  // argument 1, upper-cased
  platform::FolderIndex names_;  // the input's and the outputs' folders, each read once for the run
  RunInput input_;
};

// 0, or the exit status of an input that cannot be read.
int Conversion::open_input(bool output_named) {
  const InputOpened opened = input_.open(inname_, output_named, names_);
  switch (opened.failure) {
    case InputFailure::none:
      return status_ok;
    case InputFailure::pipe_needs_name:
      platform::message("'%s': Input from a pipe needs an output name\n", inname_);
      return status_usage;
    case InputFailure::copy_read:
      platform::report_error(inname_, opened.error);
      return status_failed;
    case InputFailure::copy_unwritable:
      platform::message("'%s': Cannot copy the input into %s: %s\n", inname_, platform::temporary_folder().c_str(),
                        std::strerror(opened.error));
      return status_no_input;
    case InputFailure::cannot_open:
      break;
  }
  platform::report_error(inname_, opened.error);
  return status_no_input;
}

int Conversion::run(int argc, char** argv) {
  // The two options are taken only as typed and alone; any other argument,
  // "--HELP" or "./--help" among them, is a file name.
  const bool help = argc == 2 && std::strcmp(argv[1], "--help") == 0;
  if (help || (argc == 2 && std::strcmp(argv[1], "--version") == 0)) {
    platform::write_standard_output(banner);
    if (help) {
      for (const char* line : usage_lines) platform::write_standard_output(line);
      for (const char* line : posix_lines) platform::write_standard_output(line);
    }
    return platform::flush_standard_output() ? status_ok : status_usage;
  }
  platform::message("%s", banner);
  if (argc < 2) {
    for (const char* line : usage_lines) platform::message("%s", line);
    return status_usage;
  }
  upper_case(argv[1]);
  inname_ = argv[1];
  PathParts parts_;
  if (argc > 2) {
    upper_case(argv[2]);
    parts_ = split_path(argv[2]);
    if (parts_.ext.empty()) parts_.ext = ".TRN";
  } else {
    parts_ = split_path(argv[1]);
    parts_.ext = ".TRN";
  }
  if (int status = open_input(argc > 2)) return status;
  FileSource source(input_.data_fd());
  FileOutputs outputs(outputs_, names_, input_.named_fd());
  return PageRun(inname_, parts_, threads_, source, outputs).run();
}

}  // namespace

int run_tarnconv(int argc, char** argv, int threads) {
  // The umask read and the signal handlers in place before anything else,
  // the handlers put back before the run returns.
  platform::OutputSession outputs;
  platform::reset_standard_output();
  const int status = Conversion(outputs, threads).run(argc, argv);
  // Messages lost on standard output fail a run that would have succeeded.
  return platform::flush_standard_output() || status != status_ok ? status : status_failed;
}

MemoryRun run_in_memory(const unsigned char* data, std::size_t size, int threads) {
  MemorySource source(data, size);
  MemoryOutputs outputs;
  MemoryRun run;
  run.status = PageRun("IN.PCX", split_path("OUT.TRN"), threads, source, outputs).run();
  std::fflush(stdout);
  run.pages = std::move(outputs.pages);
  return run;
}
