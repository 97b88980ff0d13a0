// SPDX-License-Identifier: MIT
#include "driver/driver.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "convert/convert_page.h"
#include "driver/names.h"
#include "driver/page_log.h"
#include "driver/page_schedule.h"
#include "driver/run_input.h"
#include "input/byte_source.h"
#include "input/header_reader.h"
#include "output/trn_sink.h"
#include "page/layouts.h"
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

enum Status { status_ok = 0, status_usage = 1, status_no_input = 2, status_no_output = 3, status_failed = 255 };

// One page of a run: what the driver learnt of it before it is converted,
// then its messages, its output file (written but not yet in place) and its
// exit status. A page converted ahead of its turn keeps all of it here until
// its turn comes.
struct PageJob {
  PageJob(const platform::OutputSession& outputs, bool held) : log(held), output(outputs) {}
  std::string outname;
  std::string from_line;  // of the one page of a PCX file, which comes with its TO line
  Page page;
  PageLog log;
  platform::OutputFile output;
  int status = status_ok;
};

// One run of the program: the names from the command line, the input, and
// the reader of the page headers.
class Conversion {
 public:
  Conversion(const platform::OutputSession& outputs, int threads) : outputs_(outputs), threads_(threads) {}
  Conversion(const Conversion&) = delete;
  Conversion& operator=(const Conversion&) = delete;

  int run(int argc, char** argv);

 private:
  int open_input(bool output_named);
  int refuse_unsupported(const Page& page) const;
  std::unique_ptr<PageJob> prepare_page(const std::string& outname, const Page& page, bool held) const;
  void convert(PageJob& job) const;
  int status_of(PageJob& job, const PageResult& result) const;
  static int finish_page(PageJob& job);
  int convert_single_page(const Page& page);
  int convert_dcx_pages(int npages);

  const platform::OutputSession& outputs_;
  int threads_;  // for the pages of a DCX file; 0: as many as make sense
  const char* inname_ = "";  // argument 1, upper-cased
  PathParts parts_;          // of the output name, reused for every page
  RunInput input_;
  std::unique_ptr<FileSource> source_;          // the input's bytes, read at offsets from any thread
  std::unique_ptr<PcxHeaderReader> headers_;  // in page order, for the whole run
};

// 0, or the exit status of an input that cannot be read.
int Conversion::open_input(bool output_named) {
  const InputOpened opened = input_.open(inname_, output_named);
  switch (opened.failure) {
    case InputFailure::none:
      return status_ok;
    case InputFailure::pipe_needs_name:
      platform::message("'%s': Input from a pipe needs an output name\n", inname_);
      return status_usage;
    case InputFailure::copy_read:
      platform::report_error(inname_, opened.error);
      return status_failed;
    case InputFailure::cannot_open:
    case InputFailure::copy_unwritable:
      break;
  }
  platform::report_error(inname_, opened.error);
  return status_no_input;
}

// A page of a layout that is not read creates no output file: 0 for a page
// that is read, otherwise the exit status.
int Conversion::refuse_unsupported(const Page& page) const {
  if (layout_of(page) != nullptr) return status_ok;
  platform::message("'%s': Unsupported PCX page (bits per pixel %d, planes %d)\n", inname_, page.bits_per_pixel,
                    page.nplanes);
  return status_failed;
}

// The page just probed, its output looked at (nothing made yet).
std::unique_ptr<PageJob> Conversion::prepare_page(const std::string& outname, const Page& page, bool held) const {
  auto job = std::make_unique<PageJob>(outputs_, held);
  job->outname = outname;
  job->page = page;
  job->output.find(platform::resolve_name(outname));
  return job;
}

// Converts one page into its output file, written and closed but not yet in
// place. Everything it reports goes into the job's log: it may run on any
// thread.
void Conversion::convert(PageJob& job) const {
  if (job.output.is_open_as(input_.named_fd())) {
    job.log.err("'" + job.outname + "': Output file is the input file\n");
    job.status = status_no_output;
    return;
  }
  OutputFileSink sink(job.output);
  if (int error = sink.open()) {
    job.log.error(job.outname, error);
    job.status = status_no_output;
    return;
  }
  job.log.on_start(job.from_line + "   TO: " + job.outname + "\n");
  job.status = status_of(job, convert_page(job.page, *source_, sink, job.log));
}

// The exit status of a page that ended so, its error reported.
int Conversion::status_of(PageJob& job, const PageResult& result) const {
  switch (result.end) {
    case PageEnd::complete:
    case PageEnd::data_ended:
      return status_ok;
    case PageEnd::start_failed:
      job.log.error(job.outname, result.error);
      return status_no_output;
    case PageEnd::read_failed:
      job.log.error(inname_, result.error);
      return status_failed;
    case PageEnd::write_failed:
    case PageEnd::no_memory:
      break;
  }
  job.log.error(job.outname, result.error);
  return status_failed;
}

// A page's turn: its messages written out, its file put in place under its
// name. Its exit status.
int Conversion::finish_page(PageJob& job) {
  job.log.write_out();
  if (job.status == status_ok && job.output.commit() < 0) {
    platform::report_error(job.outname, errno);
    job.status = status_failed;
  }
  return job.status;
}

int Conversion::convert_single_page(const Page& page) {
  if (int status = refuse_unsupported(page)) return status;
  std::unique_ptr<PageJob> job = prepare_page(make_path(parts_), page, false);
  job->from_line = std::string(" FROM: ") + inname_ + "\n";
  convert(*job);
  return finish_page(*job);
}

// The pages of a DCX file, in directory order. Their headers are read in
// that order on the run's own thread (a short header read keeps bytes of
// the header before it); with more than one thread, the pages are converted
// side by side, at most as many in hand as the schedule holds, and finished
// in page order, so that the run reads as one on a single thread: when a
// page fails, the pages converted ahead of it are dropped. A page written in
// place (a FIFO, a device) is converted only in its turn.
int Conversion::convert_dcx_pages(int npages) {
  std::printf(" FROM: %s  (%d pages)\n", inname_, npages);
  const int threads = threads_ > 0 ? std::min(threads_, npages) : page_threads(npages);
  std::unique_ptr<PageSchedule<PageJob>> schedule;
  if (threads > 1) {
    schedule = std::make_unique<PageSchedule<PageJob>>(threads, threads, [this](PageJob& job) { convert(job); });
  }
  int status = status_ok;
  // The pages in hand finished in order: false when one fails.
  auto finish_in_hand = [&] {
    while (std::unique_ptr<PageJob> job = schedule != nullptr ? schedule->take() : nullptr) {
      if ((status = finish_page(*job)) != status_ok) return false;
    }
    return true;
  };
  for (int i = 0; i < npages && status == status_ok; ++i) {
    PathParts page_parts = parts_;
    page_parts.base = page_name(parts_.base, i + 1);
    Page page;
    if (headers_->probe_header(headers_->pageofs(i), page) != 0) {
      if (!finish_in_hand()) break;
      platform::message("'%s': Bad PCX/DCX file\n", inname_);
      status = status_failed;
      break;
    }
    if (layout_of(page) == nullptr) {
      if (finish_in_hand()) status = refuse_unsupported(page);
      break;
    }
    std::unique_ptr<PageJob> job = prepare_page(make_path(page_parts), page, schedule != nullptr);
    if (schedule == nullptr || job->output.in_place()) {
      if (!finish_in_hand()) break;
      job->log.write_out();  // its turn has come: its messages go straight out
      convert(*job);
      status = finish_page(*job);
      continue;
    }
    if (schedule->full() && (status = finish_page(*schedule->take())) != status_ok) break;
    schedule->give(std::move(job));
  }
  if (status == status_ok) finish_in_hand();
  // A page failed: the schedule, as it ends, waits for the pages converted
  // ahead of it and drops them, their temporary files removed.
  return status;
}

int Conversion::run(int argc, char** argv) {
  // The two options are taken only as typed and alone; any other argument,
  // "--HELP" or "./--help" among them, is a file name.
  const bool help = argc == 2 && std::strcmp(argv[1], "--help") == 0;
  if (help || (argc == 2 && std::strcmp(argv[1], "--version") == 0)) {
    std::fputs(banner, stdout);
    if (help) {
      for (const char* line : usage_lines) std::fputs(line, stdout);
      for (const char* line : posix_lines) std::fputs(line, stdout);
    }
    return status_ok;
  }
  platform::message("%s", banner);
  if (argc < 2) {
    for (const char* line : usage_lines) platform::message("%s", line);
    return status_usage;
  }
  upper_case(argv[1]);
  inname_ = argv[1];
  if (argc > 2) {
    upper_case(argv[2]);
    parts_ = split_path(argv[2]);
    if (parts_.ext.empty()) parts_.ext = ".TRN";
  } else {
    parts_ = split_path(argv[1]);
    parts_.ext = ".TRN";
  }
  if (int status = open_input(argc > 2)) return status;
  source_ = std::make_unique<FileSource>(input_.data_fd());
  headers_ = std::make_unique<PcxHeaderReader>(*source_);
  Page page;
  int npages = headers_->probe_header(0, page);
  if (npages < 0) {
    platform::message("'%s': Invalid PCX/DCX header\n", inname_);
    return status_failed;
  }
  return npages > 0 ? convert_dcx_pages(npages) : convert_single_page(page);
}

}  // namespace

int run_tarnconv(int argc, char** argv, int threads) {
  // The umask read and the signal handlers in place before anything else,
  // the handlers put back before the run returns.
  platform::OutputSession outputs;
  int status = Conversion(outputs, threads).run(argc, argv);
  std::fflush(stdout);
  return status;
}
