// SPDX-License-Identifier: MIT
#include "driver/page_run.h"

#include <cerrno>
#include <cstdio>
#include <new>

#include "convert/convert_page.h"
#include "driver/options.h"
#include "driver/page_log.h"
#include "driver/page_schedule.h"
#include "page/layouts.h"
#include "platform/platform.h"
#include "trn/format.h"

// One page of a run: what the driver learnt of it before it is converted,
// then its messages, its output file (written but not yet in place) and its
// exit status. A page converted ahead of its turn keeps all of it here until
// its turn comes.
struct PageJob {
  PageJob(std::unique_ptr<PageOutput> output, bool held, bool quiet) : log(held, quiet), output(std::move(output)) {}
  std::string outname;
  std::string from_line;  // of the one page of a PCX file, which comes with its TO line
  Page page;
  PageLog log;
  std::unique_ptr<PageOutput> output;
  int index = 0;  // of a DCX page, from 0
  int status = status_ok;
  bool no_memory = false;  // reported as the page finishes, or tried again in its turn
};

namespace {

// `format`, a message whose one "%s" stands for `name`, as names are shown.
std::string naming(std::string_view format, const std::string& name) {
  const std::size_t at = format.find("%s");
  return std::string(format.substr(0, at)).append(platform::shown_name(name)).append(format.substr(at + 2));
}

}  // namespace

// A page of a layout that is not read creates no output file: 0 for a page
// that is read, otherwise the exit status.
int PageRun::refuse_unsupported(const Page& page) const {
  if (page.layout != nullptr) return status_ok;
  platform::message("'%s': Unsupported PCX page (bits per pixel %d, planes %d)\n", inname_, page.bits_per_pixel,
                    page.nplanes);
  return status_failed;
}

// The page just probed, its output looked at (nothing made yet): standard
// output, named "-", or the file `outname`. Nothing of the page goes to
// standard output when that is quiet or holds the page itself.
std::unique_ptr<PageJob> PageRun::prepare_page(const std::string& outname, const Page& page, bool held) const {
  const bool to_stdout = settings_.to_standard_output;
  auto job = std::make_unique<PageJob>(to_stdout ? outputs_.standard_output() : outputs_.find(outname), held,
                                       settings_.quiet || to_stdout);
  job->outname = outname;
  job->page = page;
  job->page.invert = settings_.invert;
  job->page.dither = settings_.dither;
  return job;
}

// Converts one page into its output file, written and closed but not yet in
// place. Everything it reports goes into the job's log: it may run on any
// thread.
void PageRun::convert(PageJob& job) const {
  try {
    convert_output(job);
  } catch (const std::bad_alloc&) {  // its messages could not be held
    job.status = status_failed;
    job.no_memory = true;
  }
}

void PageRun::convert_output(PageJob& job) const {
  if (job.output->is_input()) {
    job.log.err(naming("'%s': Output file is the input file\n", job.outname));
    job.status = status_no_output;
    return;
  }
  if (job.output->is_image()) {
    job.log.err(naming(output_is_image_message, job.outname));
    job.status = status_no_output;
    return;
  }
  // Only a TRN file is written over: anything else there may be the user's.
  const OutputContents held = job.output->contents();
  if (held.error != 0) {
    job.log.error(job.outname, held.error);
    job.status = status_no_output;
    return;
  }
  if (held.other) {
    job.log.err(naming(output_not_trn_message, job.outname));
    job.status = status_no_output;
    return;
  }
  if (int error = job.output->open()) {
    job.log.error(job.outname, error);
    job.status = status_no_output;
    return;
  }
  job.log.on_start(job.from_line + naming("   TO: %s\n", job.outname));
  job.status = status_of(job, convert_page(job.page, source_, job.output->sink(), job.log));
}

// The exit status of a page that ended so, its error reported.
int PageRun::status_of(PageJob& job, const PageResult& result) const {
  switch (result.end) {
    case PageEnd::complete:
    case PageEnd::data_ended:
      warn_of_lost_pixels(job, result);
      return status_ok;
    case PageEnd::start_failed:
      job.log.error(job.outname, result.error);
      return status_no_output;
    case PageEnd::read_failed:
      job.log.error(inname_, result.error);
      return status_failed;
    case PageEnd::no_memory:
      job.no_memory = true;
      return status_failed;
    case PageEnd::write_failed:
      break;
  }
  job.log.error(job.outname, result.error);
  return status_failed;
}

// A page that converts but loses pixels says so once it has ended, its
// last count and blanking before: its pixels from 2560 on (a TRN line
// holds no more), then the lines its data did not hold. A DCX page whose
// header lies past the end of the file is a page of no data as it stands.
void PageRun::warn_of_lost_pixels(PageJob& job, const PageResult& result) {
  const std::uint32_t wide = own_pixels(job.page, *job.page.layout);
  if (wide > line_pixels && result.lines > 0) {
    job.log.err(job.outname + ": Warning: the page is " + std::to_string(wide) +
                " pixels wide; pixels from 2560 on are dropped\n");
  }
  if (result.end == PageEnd::data_ended && job.page.nlines > 0 && !job.page.header_missing) {
    job.log.err(job.outname + ": Warning: the input ends after " + std::to_string(result.lines) + " of " +
                std::to_string(job.page.nlines) + " lines\n");
  }
}

// A page's turn: its messages written out, its file put in place under its
// name. Its exit status.
int PageRun::finish_page(PageJob& job) {
  job.log.write_out();
  if (job.no_memory) platform::report_error(job.outname, ENOMEM);
  if (job.status != status_ok) return job.status;
  if (int error = job.output->commit()) {
    platform::report_error(job.outname, error);
    job.status = status_failed;
  }
  return job.status;
}

// A page converted in its turn on the run's own thread: its messages go
// straight out.
int PageRun::convert_in_turn(PageJob& job) const {
  job.log.write_out();
  convert(job);
  return finish_page(job);
}

int PageRun::convert_single_page(const Page& page) {
  if (int status = refuse_unsupported(page)) return status;
  failing_name_ = settings_.to_standard_output ? "-" : make_path(parts_);
  std::unique_ptr<PageJob> job = prepare_page(failing_name_, page, false);
  job->from_line = std::string(" FROM: ") + inname_ + "\n";
  convert(*job);
  return finish_page(*job);
}

// The pages of a DCX file, in directory order. Their headers are read in
// that order on the run's own thread (a short header read keeps bytes of
// the header before it); with more than one thread, the pages are converted
// side by side, at most as many in hand as the schedule holds, and finished
// in page order, so that the run reads as one on a single thread: when a
// page fails, the pages converted ahead of it are dropped (the schedule, as
// it ends, waits for them, and their temporary files are removed). Threads
// that cannot be started, or memory that the pages beside each other cannot
// have, leave the run on fewer threads, down to its own.
int PageRun::convert_dcx_pages(int npages) {
  const std::string from = std::string(" FROM: ") + inname_ + "  (" + std::to_string(npages) + " pages)\n";
  if (!settings_.quiet) platform::write_standard_output(from.c_str());
  const int threads = settings_.threads > 0 ? std::min(settings_.threads, npages) : page_threads(npages);
  std::unique_ptr<Schedule> schedule = start_schedule(threads);
  int status = status_ok;
  next_page_ = 0;
  while (status == status_ok && next_page_ < npages) {
    const int i = next_page_++;
    status = convert_dcx_page(i, schedule);
    // A page in hand that found no memory sends the run back to it.
    if (status == status_ok && next_page_ == npages) status = finish_in_hand(schedule);
  }
  return status;
}

// The schedule for `threads` threads, or none: one thread is the run's own,
// and a schedule with no thread started, or no memory for one, is no use.
// Each page in hand that is done waits as its temporary file, its log and
// the 16 KB block of its sink.
std::unique_ptr<PageRun::Schedule> PageRun::start_schedule(int threads) const {
  if (threads < 2) return nullptr;
  platform::share_heaps_among_threads();
  try {
    auto schedule = std::make_unique<Schedule>(threads, [this](PageJob& job) { convert(job); },
                                             in_hand_per_thread * threads);
    if (schedule->threads() > 0) return schedule;
  } catch (const std::bad_alloc&) {
  }
  return nullptr;
}

// The job of DCX page `i`, or null when there is no memory for it.
std::unique_ptr<PageJob> PageRun::prepare_dcx_page(const std::string& outname, int i, const Page& page,
                                                   bool held) const {
  try {
    std::unique_ptr<PageJob> job = prepare_page(outname, page, held);
    job->index = i;
    return job;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// DCX page `i` (from 0), in its turn or given to the schedule: 0, or the
// status that ends the run. A page written in place (a FIFO, a device) is
// converted only in its turn. When a page in hand sends the run back to it,
// page `i` is left for its turn again (next_page_ is then at most `i`).
int PageRun::convert_dcx_page(int i, std::unique_ptr<Schedule>& schedule) {
  Page page;
  if (headers_.probe_header(headers_.pageofs(i), page) != 0) {
    if (int status = finish_in_hand(schedule)) return status;
    if (next_page_ <= i) return status_ok;
    platform::message("'%s': Bad PCX/DCX file\n", inname_);
    return status_failed;
  }
  if (page.layout == nullptr) {
    if (int status = finish_in_hand(schedule)) return status;
    if (next_page_ <= i) return status_ok;
    return refuse_unsupported(page);
  }
  PathParts page_parts = parts_;
  page_parts.base = page_name(parts_.base, i + 1);
  failing_name_ = make_path(page_parts);
  std::unique_ptr<PageJob> job = prepare_dcx_page(failing_name_, i, page, schedule != nullptr);
  if (job == nullptr && schedule != nullptr) {  // tried again once the pages in hand are done
    if (int status = finish_in_hand(schedule)) return status;
    if (next_page_ <= i) return status_ok;
    schedule.reset();
    job = prepare_dcx_page(failing_name_, i, page, false);
  }
  if (job == nullptr) {
    platform::report_error(failing_name_, ENOMEM);
    return status_failed;
  }
  if (schedule == nullptr || job->output->in_place()) {
    if (int status = finish_in_hand(schedule)) return status;
    if (next_page_ <= i) return status_ok;
    return convert_in_turn(*job);
  }
  if (schedule->full()) {
    if (int status = finish_taken(schedule->take(), schedule)) return status;
    if (next_page_ <= i) return status_ok;
  }
  try {
    schedule->give(job);
  } catch (const std::bad_alloc&) {
    if (int status = finish_in_hand(schedule)) return status;
    if (next_page_ <= i) return status_ok;
    schedule.reset();
    return convert_in_turn(*job);
  }
  return status_ok;
}

// A page taken back from the schedule finished: 0, or its status. One that
// found no memory beside the pages on the other threads is converted again
// in its turn on the run's own thread alone, the schedule ended (the pages
// given after it are dropped), and the run goes on after it from there.
int PageRun::finish_taken(std::unique_ptr<PageJob> job, std::unique_ptr<Schedule>& schedule) {
  if (!job->no_memory) return finish_page(*job);
  const int index = job->index;
  const Page page = job->page;
  failing_name_ = job->outname;
  job.reset();
  schedule.reset();
  next_page_ = index + 1;
  job = prepare_dcx_page(failing_name_, index, page, false);
  if (job == nullptr) {
    platform::report_error(failing_name_, ENOMEM);
    return status_failed;
  }
  return convert_in_turn(*job);
}

// The pages in hand finished in page order: 0, or the status of the first
// that fails.
int PageRun::finish_in_hand(std::unique_ptr<Schedule>& schedule) {
  while (schedule != nullptr) {
    std::unique_ptr<PageJob> job = schedule->take();
    if (job == nullptr) return status_ok;
    if (int status = finish_taken(std::move(job), schedule)) return status;
  }
  return status_ok;
}

// Memory that even a page on the run's own thread cannot have is that
// page's failure, or the input's before any output is named; the pages in
// hand are dropped.
int PageRun::run() {
  try {
    return convert_pages();
  } catch (const std::bad_alloc&) {
    platform::report_error(failing_name_, ENOMEM);
    return status_failed;
  }
}

int PageRun::convert_pages() {
  Page page;
  const int npages = headers_.probe_header(0, page);
  if (npages < 0) {
    platform::message("'%s': Invalid PCX/DCX header\n", inname_);
    return status_failed;
  }
  if (npages > 0 && settings_.to_standard_output) {
    platform::message(dcx_to_stdout_message, inname_);
    return status_usage;
  }
  return npages > 0 ? convert_dcx_pages(npages) : convert_single_page(page);
}
