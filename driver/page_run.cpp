// SPDX-License-Identifier: MIT
#include "driver/page_run.h"

#include <cerrno>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "convert/convert_page.h"
#include "driver/page_log.h"
#include "driver/page_schedule.h"
#include "page/layouts.h"
#include "platform/platform.h"
#include "trn/format.h"

// One page of a run: what the header stage learnt of it, then its messages,
// its output file (written but not yet in place) and how it ended. A page
// converted ahead of its turn keeps all of it here until its turn comes.
struct PageJob {
  std::string outname;
  std::string from_line;  // of the one page of a PCX file, which comes with its TO line
  Page page;
  PageLog log;
  std::unique_ptr<PageOutput> output;
  ExitStatus status = ExitStatus::ok;
  PageEnd end = PageEnd::complete;  // no_memory as well for the driver's own memory for the page
  bool opened = false;  // its output made in the header stage, ready for its bytes

  bool in_turn_only() const { return output == nullptr || output->in_place(); }
  // Memory that it could not have beside the pages on other threads may be
  // there for it alone.
  bool again_alone() const { return end == PageEnd::no_memory; }
};

namespace {

constexpr char output_is_input_message[] = "'%s': Output file is the input file\n";
constexpr char output_is_image_message[] = "'%s': Output file is a PCX or DCX file\n";
constexpr char output_not_trn_message[] = "'%s': Output file is not a TRN file\n";
constexpr char dcx_to_stdout_message[] = "'%s': A DCX file needs an output name, not standard output\n";

// `format`, a message whose one "%s" stands for `name`, as names are shown.
std::string naming(std::string_view format, const std::string& name) {
  const std::size_t at = format.find("%s");
  return std::string(format.substr(0, at)).append(platform::shown_name(name)).append(format.substr(at + 2));
}

// The page boundary: memory that a step of a page cannot have ends that
// page, as any other ending does.
template <class Step>
void page_step(PageJob& job, Step step) {
  try {
    step();
  } catch (const std::bad_alloc&) {
    job.status = ExitStatus::failed;
    job.end = PageEnd::no_memory;
  }
}

}  // namespace

// A page that ends the run at its header, with `text` its message.
PageJob PageRun::refusal(const std::string& text) const {
  PageJob job{.outname = {}, .from_line = {}, .page = {}, .log = PageLog(true, settings_.quiet),
              .output = nullptr, .status = ExitStatus::failed};
  job.log.err(text);
  return job;
}

// A page of a layout that is not read creates no output file.
PageJob PageRun::refuse_unsupported(const Page& page) const {
  return refusal(std::string("'") + inname_ + "': Unsupported PCX page (bits per pixel " +
                 std::to_string(page.bits_per_pixel) + ", planes " + std::to_string(page.nplanes) + ")\n");
}

// The page's output looked at (nothing made yet): standard output, named
// "-", or the file `outname`.
std::unique_ptr<PageOutput> PageRun::find_output(const std::string& outname) const {
  return settings_.to_standard_output ? outputs_.standard_output() : outputs_.find(outname);
}

// The page just probed, of a layout that is read.
PageJob PageRun::prepare_page(std::string outname, const Page& page) const {
  PageJob job{.outname = std::move(outname), .from_line = {}, .page = page,
              .log = PageLog(true, quiet_page()), .output = nullptr};
  job.page.invert = settings_.invert;
  job.page.dither = settings_.dither;
  page_step(job, [&] { job.output = find_output(job.outname); });
  return job;
}

// The header stage: DCX page `i` (from 0), read once, in page order.
PageJob PageRun::read_page(int i) {
  Page page;
  if (headers_.probe_header(headers_.pageofs(i), page) != 0) {
    return refusal(std::string("'") + inname_ + "': Bad PCX/DCX file\n");
  }
  if (page.layout == nullptr) return refuse_unsupported(page);
  PathParts page_parts = parts_;
  page_parts.base = page_name(parts_.base, i + 1);
  return prepare_page(make_path(page_parts), page);
}

// Converts one page into its output file, written and closed but not yet in
// place; ahead of its turn everything it reports is held in its log, and it
// may run on any thread. In its turn its messages go straight out, and a
// page that found no memory before starts afresh.
void PageRun::convert(PageJob& job, Turn turn) const {
  page_step(job, [&] {
    if (turn == Turn::in_turn && job.end == PageEnd::no_memory) {
      job.output.reset();  // its temporary file removed before another is made
      job.log = PageLog(false, quiet_page());
      job.status = ExitStatus::ok;
      job.end = PageEnd::complete;
      job.opened = false;
      job.output = find_output(job.outname);
    }
    if (turn == Turn::in_turn) job.log.write_out();
    if (job.page.layout != nullptr && job.end == PageEnd::complete) convert_output(job);
  });
}

// A page to be converted ahead of its turn has its temporary file made in
// the header stage, on the run's own thread: a create locks the output
// folder against every lookup and rename in it, and this thread, which
// looks up and renames every page's name, would otherwise wait there on
// the creates of all the others. A page whose output is anything but a
// TRN file or none, or cannot be made now, is left as it was, for its
// conversion to look at again and tell.
void PageRun::open_ahead(PageJob& job) const {
  if (job.page.layout == nullptr || job.in_turn_only()) return;
  page_step(job, [&] {
    if (job.output->is_input() || job.output->is_image()) return;
    const OutputContents held = job.output->contents();
    if (held.error != 0 || held.other || job.output->open() != 0) return;
    job.log.on_start(job.from_line + naming("   TO: %s\n", job.outname));
    job.opened = true;
  });
}

void PageRun::convert_output(PageJob& job) const {
  if (!job.opened && !open_output(job)) return;
  const PageResult result = convert_page(job.page, source_, job.output->sink(), job.log);
  job.end = result.end;
  job.status = status_of(job, result);
}

// The output looked into and made, or why not told: whether it was made.
bool PageRun::open_output(PageJob& job) const {
  if (job.output->is_input()) {
    job.log.err(naming(output_is_input_message, job.outname));
    job.status = ExitStatus::no_output;
    return false;
  }
  if (job.output->is_image()) {
    job.log.err(naming(output_is_image_message, job.outname));
    job.status = ExitStatus::no_output;
    return false;
  }
  // Only a TRN file is written over: anything else there may be the user's.
  const OutputContents held = job.output->contents();
  if (held.error != 0) {
    job.log.error(job.outname, held.error);
    job.status = ExitStatus::no_output;
    return false;
  }
  if (held.other) {
    job.log.err(naming(output_not_trn_message, job.outname));
    job.status = ExitStatus::no_output;
    return false;
  }
  if (int error = job.output->open()) {
    job.log.error(job.outname, error);
    job.status = ExitStatus::no_output;
    return false;
  }
  job.log.on_start(job.from_line + naming("   TO: %s\n", job.outname));
  return true;
}

// The exit status of a page that ended so, its error reported.
ExitStatus PageRun::status_of(PageJob& job, const PageResult& result) const {
  switch (result.end) {
    case PageEnd::complete:
    case PageEnd::data_ended:
      warn_of_lost_pixels(job, result);
      return ExitStatus::ok;
    case PageEnd::start_failed:
      job.log.error(job.outname, result.error);
      return ExitStatus::no_output;
    case PageEnd::read_failed:
      job.log.error(inname_, result.error);
      return ExitStatus::failed;
    case PageEnd::no_memory:  // reported as the page finishes
      return ExitStatus::failed;
    case PageEnd::write_failed:
      break;
  }
  job.log.error(job.outname, result.error);
  return ExitStatus::failed;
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

// The finish stage, in page order: a page's messages written out, its file
// put in place under its name. Its exit status.
ExitStatus PageRun::finish_page(PageJob& job) {
  job.log.write_out();
  if (job.end == PageEnd::no_memory) platform::report_error(job.outname, ENOMEM);
  if (job.status != ExitStatus::ok) return job.status;
  if (int error = job.output->commit()) {
    platform::report_error(job.outname, error);
    job.status = ExitStatus::failed;
  }
  return job.status;
}

ExitStatus PageRun::convert_single_page(const Page& page) {
  if (page.layout == nullptr) {
    PageJob refused = refuse_unsupported(page);
    return finish_page(refused);
  }
  PageJob job = prepare_page(settings_.to_standard_output ? "-" : make_path(parts_), page);
  job.from_line = std::string(" FROM: ") + inname_ + "\n";
  convert(job, Turn::in_turn);
  return finish_page(job);
}

// The pages of a DCX file, in directory order, through the header stage,
// the schedule and the finish stage: while the schedule has room and pages
// are left, the next header is read; otherwise the oldest page in hand is
// finished. With more than one thread the pages are converted side by
// side and finished in page order, so that the run reads as one on a
// single thread: when a page fails, the run ends there, and the pages
// converted ahead of it are dropped (their temporary files removed). Each
// page in hand that is done waits as its temporary file, its log and the
// 16 KB block of its sink.
ExitStatus PageRun::convert_dcx_pages(int npages) {
  const std::string from = std::string(" FROM: ") + inname_ + "  (" + std::to_string(npages) + " pages)\n";
  if (!settings_.quiet) platform::write_standard_output(from.c_str());
  const int threads = settings_.threads > 0 ? std::min(settings_.threads, npages) : page_threads(npages);
  if (threads >= 2) platform::share_heaps_among_threads();
  PageSchedule<PageJob> schedule(threads, [this](PageJob& job, Turn turn) { convert(job, turn); },
                                 in_hand_per_thread * threads);
  ExitStatus status = ExitStatus::ok;
  int next = 0;  // the page whose header is read next
  while (status == ExitStatus::ok && (next < npages || !schedule.empty())) {
    if (next < npages && !schedule.full()) {
      PageJob job = read_page(next++);
      if (job.page.layout == nullptr) next = npages;  // no header after one that ends the run
      if (schedule.threads() > 0) open_ahead(job);
      schedule.give(std::move(job));
    } else {
      PageJob job = schedule.take();
      status = finish_page(job);
    }
  }
  return status;
}

ExitStatus PageRun::run() {
  Page page;
  const int npages = headers_.probe_header(0, page);
  if (npages < 0) {
    platform::message("'%s': Invalid PCX/DCX header\n", inname_);
    return ExitStatus::failed;
  }
  if (npages > 0 && settings_.to_standard_output) {
    platform::message(dcx_to_stdout_message, inname_);
    return ExitStatus::usage;
  }
  return npages > 0 ? convert_dcx_pages(npages) : convert_single_page(page);
}
