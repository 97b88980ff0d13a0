// SPDX-License-Identifier: MIT
// The pages of one input, from its first header to the last page's rename:
// the header of each page read in page order, a page of a layout that is
// not read refused, each page converted (side by side on the page
// schedule's threads, for a DCX file) and finished in page order, its
// messages written out and its output put in place.
#pragma once

#include <memory>

#include "driver/names.h"
#include "driver/page_output.h"
#include "driver/page_schedule.h"
#include "input/byte_source.h"
#include "input/header_reader.h"
#include "page/page.h"

// The exit statuses.
enum Status { status_ok = 0, status_usage = 1, status_no_input = 2, status_no_output = 3, status_failed = 255 };

struct PageJob;
struct PageResult;

// What the command line asks of the pages.
struct PageSettings {
  int threads = 0;     // for the pages of a DCX file, 0 for as many as make sense
  bool quiet = false;  // nothing on standard output
  bool invert = false;  // every page's own pixels swapped
  bool dither = false;  // pages that are not 1 bit in 1 plane error-diffused
  bool to_standard_output = false;  // a single page's bytes to standard output
};

class PageRun {
 public:
  // `inname` the input's name as messages show it (upper-cased, through
  // platform::shown_name), `parts` the output name (unless it goes to
  // standard output). The source and the outputs must
  // outlive the run.
  PageRun(const char* inname, PathParts parts, PageSettings settings, ByteSource& source, PageOutputs& outputs)
      : inname_(inname), parts_(std::move(parts)), settings_(settings), source_(source), outputs_(outputs),
        headers_(source), failing_name_(inname) {}
  PageRun(const PageRun&) = delete;
  PageRun& operator=(const PageRun&) = delete;

  // The exit status.
  int run();

 private:
  int refuse_unsupported(const Page& page) const;
  std::unique_ptr<PageJob> prepare_page(const std::string& outname, const Page& page, bool held) const;
  void convert(PageJob& job) const;
  void convert_output(PageJob& job) const;
  int status_of(PageJob& job, const PageResult& result) const;
  static void warn_of_lost_pixels(PageJob& job, const PageResult& result);
  static int finish_page(PageJob& job);
  int convert_in_turn(PageJob& job) const;
  int convert_pages();
  int convert_single_page(const Page& page);
  using Schedule = PageSchedule<PageJob>;
  int convert_dcx_pages(int npages);
  std::unique_ptr<Schedule> start_schedule(int threads) const;
  std::unique_ptr<PageJob> prepare_dcx_page(const std::string& outname, int i, const Page& page, bool held) const;
  int convert_dcx_page(int i, std::unique_ptr<Schedule>& schedule);
  int finish_taken(std::unique_ptr<PageJob> job, std::unique_ptr<Schedule>& schedule);
  int finish_in_hand(std::unique_ptr<Schedule>& schedule);

  const char* inname_;
  PathParts parts_;  // reused for every page
  PageSettings settings_;
  ByteSource& source_;  // read at offsets from any thread
  PageOutputs& outputs_;
  PcxHeaderReader headers_;  // in page order, for the whole run
  std::string failing_name_;  // of the output last named: the name a failure for want of memory is told by
  int next_page_ = 0;         // of a DCX file: the next to be read, from 0
};
