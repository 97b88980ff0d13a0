// SPDX-License-Identifier: MIT
#include "driver/page_run.h"

#include <cstdio>

#include "convert/convert_page.h"
#include "driver/page_log.h"
#include "driver/page_schedule.h"
#include "page/layouts.h"
#include "platform/platform.h"

// One page of a run: what the driver learnt of it before it is converted,
// then its messages, its output file (written but not yet in place) and its
// exit status. A page converted ahead of its turn keeps all of it here until
// its turn comes.
struct PageJob {
  PageJob(std::unique_ptr<PageOutput> output, bool held) : log(held), output(std::move(output)) {}
  std::string outname;
  std::string from_line;  // of the one page of a PCX file, which comes with its TO line
  Page page;
  PageLog log;
  std::unique_ptr<PageOutput> output;
  int status = status_ok;
};

// A page of a layout that is not read creates no output file: 0 for a page
// that is read, otherwise the exit status.
int PageRun::refuse_unsupported(const Page& page) const {
  if (layout_of(page) != nullptr) return status_ok;
  platform::message("'%s': Unsupported PCX page (bits per pixel %d, planes %d)\n", inname_, page.bits_per_pixel,
                    page.nplanes);
  return status_failed;
}

// The page just probed, its output looked at (nothing made yet).
std::unique_ptr<PageJob> PageRun::prepare_page(const std::string& outname, const Page& page, bool held) const {
  auto job = std::make_unique<PageJob>(outputs_.find(outname), held);
  job->outname = outname;
  job->page = page;
  return job;
}

// Converts one page into its output file, written and closed but not yet in
// place. Everything it reports goes into the job's log: it may run on any
// thread.
void PageRun::convert(PageJob& job) const {
  if (job.output->is_input()) {
    job.log.err("'" + job.outname + "': Output file is the input file\n");
    job.status = status_no_output;
    return;
  }
  if (int error = job.output->open()) {
    job.log.error(job.outname, error);
    job.status = status_no_output;
    return;
  }
  job.log.on_start(job.from_line + "   TO: " + job.outname + "\n");
  job.status = status_of(job, convert_page(job.page, source_, job.output->sink(), job.log));
}

// The exit status of a page that ended so, its error reported.
int PageRun::status_of(PageJob& job, const PageResult& result) const {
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
int PageRun::finish_page(PageJob& job) {
  job.log.write_out();
  if (job.status != status_ok) return job.status;
  if (int error = job.output->commit()) {
    platform::report_error(job.outname, error);
    job.status = status_failed;
  }
  return job.status;
}

int PageRun::convert_single_page(const Page& page) {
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
// page fails, the pages converted ahead of it are dropped (the schedule, as
// it ends, waits for them, and their temporary files are removed).
int PageRun::convert_dcx_pages(int npages) {
  std::printf(" FROM: %s  (%d pages)\n", inname_, npages);
  const int threads = threads_ > 0 ? std::min(threads_, npages) : page_threads(npages);
  std::unique_ptr<Schedule> schedule;
  // Pages in hand, 4 a thread: a page that takes long holds up only its own
  // finish, while the threads go on with the pages after it. Each page in
  // hand that is done waits as its temporary file, its log and the 16 KB
  // block of its sink.
  const int in_hand = 4 * threads;
  if (threads > 1) schedule = std::make_unique<Schedule>(threads, [this](PageJob& job) { convert(job); }, in_hand);
  int status = status_ok;
  for (int i = 0; i < npages && status == status_ok; ++i) status = convert_dcx_page(i, schedule.get());
  return status != status_ok ? status : finish_in_hand(schedule.get());
}

// DCX page `i` (from 0), in its turn or given to the schedule: 0, or the
// status that ends the run. A page written in place (a FIFO, a device) is
// converted only in its turn.
int PageRun::convert_dcx_page(int i, Schedule* schedule) {
  Page page;
  if (headers_.probe_header(headers_.pageofs(i), page) != 0) {
    if (int status = finish_in_hand(schedule)) return status;
    platform::message("'%s': Bad PCX/DCX file\n", inname_);
    return status_failed;
  }
  if (layout_of(page) == nullptr) {
    if (int status = finish_in_hand(schedule)) return status;
    return refuse_unsupported(page);
  }
  PathParts page_parts = parts_;
  page_parts.base = page_name(parts_.base, i + 1);
  std::unique_ptr<PageJob> job = prepare_page(make_path(page_parts), page, schedule != nullptr);
  if (schedule == nullptr || job->output->in_place()) {
    if (int status = finish_in_hand(schedule)) return status;
    job->log.write_out();  // its turn has come: its messages go straight out
    convert(*job);
    return finish_page(*job);
  }
  if (schedule->full()) {
    if (int status = finish_page(*schedule->take())) return status;
  }
  schedule->give(std::move(job));
  return status_ok;
}

// The pages in hand finished in page order: 0, or the status of the first
// that fails.
int PageRun::finish_in_hand(Schedule* schedule) {
  if (schedule == nullptr) return status_ok;
  while (std::unique_ptr<PageJob> job = schedule->take()) {
    if (int status = finish_page(*job)) return status;
  }
  return status_ok;
}

int PageRun::run() {
  Page page;
  const int npages = headers_.probe_header(0, page);
  if (npages < 0) {
    platform::message("'%s': Invalid PCX/DCX header\n", inname_);
    return status_failed;
  }
  return npages > 0 ? convert_dcx_pages(npages) : convert_single_page(page);
}
