// SPDX-License-Identifier: MIT
// Converting one page: the only code that moves a page's bytes, from its
// image data in a byte source to its TRN bytes in a sink, telling its
// progress as it goes. It may run on any thread: everything it uses is its
// own or is given.
#pragma once

#include "input/byte_source.h"
#include "output/progress.h"
#include "output/trn_sink.h"
#include "page/page.h"

// How a page ended.
enum class PageEnd {
  complete,        // every line of its total written
  data_ended,      // its data ended first: the lines before are written
  start_failed,    // the signature could not be written
  read_failed,     // a read of its data failed
  write_failed,    // a write of its lines, or the last write or the close
  no_memory,       // its buffers could not be had
};

struct PageResult {
  PageEnd end;
  int error = 0;  // the error number of a page that failed
  int lines = 0;  // the TRN lines written
  bool whole() const { return end == PageEnd::complete || end == PageEnd::data_ended; }
};

// Converts `page`, whose image data `source` holds from page.data_at on,
// into `sink`: a whole page is finished (its last bytes written, the sink
// closed), a failed one abandoned. `progress` is told when the signature
// is written and then the page's count.
PageResult convert_page(const Page& page, ByteSource& source, TrnSink& sink, Progress& progress);
