// SPDX-License-Identifier: MIT
// The pages of one input, from its first header to the last page's rename,
// as a pipeline: the header stage reads each page's header in page order,
// once, and gives the page with its layout and its output name (a page
// whose header fails, or of a layout that is not read, ends the run there);
// the page schedule converts the pages, side by side on its threads for a
// DCX file; the finish stage takes them back in page order, writes out each
// page's messages and puts its output in place.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "driver/exit_status.h"
#include "driver/names.h"
#include "driver/page_output.h"
#include "input/byte_source.h"
#include "input/header_reader.h"
#include "page/page.h"

struct PageJob;
struct PageLayout;
struct PageResult;
enum class Turn;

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
        headers_(source) {}
  PageRun(const PageRun&) = delete;
  PageRun& operator=(const PageRun&) = delete;

  // How the run ended. Memory that the run needs outside any page throws
  // std::bad_alloc.
  ExitStatus run();

 private:
  // Nothing of a page goes to standard output when that is quiet or holds
  // the page itself.
  bool quiet_page() const { return settings_.quiet || settings_.to_standard_output; }
  PageJob read_page(int i);
  PageJob refusal(const std::string& text) const;
  PageJob refuse_unsupported(const Page& page) const;
  std::unique_ptr<PageOutput> find_output(const std::string& outname) const;
  PageJob prepare_page(std::string outname, const Page& page) const;
  void convert(PageJob& job, Turn turn) const;
  void open_ahead(PageJob& job) const;
  void convert_output(PageJob& job) const;
  bool open_output(PageJob& job) const;
  ExitStatus status_of(PageJob& job, const PageResult& result) const;
  static void warn_of_lost_pixels(PageJob& job, const PageResult& result);
  static ExitStatus finish_page(PageJob& job);
  ExitStatus convert_single_page(const Page& page);
  ExitStatus convert_dcx_pages(int npages);

  const char* inname_;
  PathParts parts_;  // reused for every page
  PageSettings settings_;
  ByteSource& source_;  // read at offsets from any thread
  PageOutputs& outputs_;
  PcxHeaderReader headers_;  // in page order, for the whole run
};
