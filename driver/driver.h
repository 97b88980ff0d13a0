// SPDX-License-Identifier: MIT
// Conversion driver: owns the command line, the output names, the open files,
// every message (each written through platform::message) and every exit
// status. It opens the files and runs each page from a PCX reader (input/) to
// a TRN writer (output/).
#pragma once

#include <string>

// The name parts of the output taken from the command line.
struct PathParts {
  std::string drive;  // "X:" or empty
  std::string dir;    // up to and including the last separator, or empty
  std::string base;   // at most 8 characters
  std::string ext;    // at most 4 characters, the dot included, or empty
};

PathParts split_path(const std::string& path);
std::string make_path(const PathParts& parts);

// The base name of DCX page `number` (from 1): at most 6 characters of
// `base`, then the number in two digits.
std::string page_name(const std::string& base, int number);

// The whole program: converts argv[1] and returns the exit status. Every
// piece of state is set afresh, so it can run many times in one process.
// The arguments are upper-cased in place.
// The pages of a DCX file are converted side by side on `threads` threads;
// 0 takes as many as there are processors to run on, at most 8.
int run_tarnconv(int argc, char** argv, int threads = 0);
