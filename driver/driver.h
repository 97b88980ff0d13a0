// SPDX-License-Identifier: MIT
// Conversion driver: owns the command line, every message (each error
// written through platform::message) and every exit status. It opens the
// input (driver/run_input), reads the page headers, names each output
// (driver/names) and converts each page with convert_page, on the page
// schedule's threads (driver/page_schedule) for the pages of a DCX file.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

// The whole program: reads the command line, converts its INPUT and returns
// the exit status. Every piece of state is set afresh, so it can run many
// times in one process. Without --threads, the pages of a DCX file are
// converted side by side on `threads` threads; 0 takes as many as there are
// processors to run on, at most max_threads (driver/options.h).
int run_tarnconv(int argc, char** argv, int threads = 0);

// A conversion in memory, as of `tarnconv IN.PCX OUT` on a file of those
// bytes, with no file system: the exit status, and each whole page's TRN
// bytes by its name (OUT.TRN, or OUT01.TRN on). Messages go to the
// standard streams as in a run.
struct MemoryRun {
  int status = 0;
  std::map<std::string, std::vector<unsigned char>> pages;
};
MemoryRun run_in_memory(const unsigned char* data, std::size_t size, int threads);
