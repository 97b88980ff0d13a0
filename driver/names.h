// SPDX-License-Identifier: MIT
// DOS names of the outputs: the parts of the output name taken from the
// command line, and the name of each page of a DCX file.
#pragma once

#include <string>

// The name parts of the output taken from the command line.
// The base name is cut to 8 bytes, the extension to 3 after its dot; a name
// part that is valid UTF-8 is cut before a character that would not fit.
struct PathParts {
  std::string drive;  // "X:" or empty
  std::string dir;    // up to and including the last separator, or empty
  std::string base;   // at most 8 bytes
  std::string ext;    // at most 4 bytes, the dot included, or empty
};

PathParts split_path(const std::string& path);
std::string make_path(const PathParts& parts);

// The base name of DCX page `number` (from 1): at most 6 bytes of `base`,
// cut as split_path cuts, then the number in two digits.
std::string page_name(const std::string& base, int number);

// DOS names are not case-sensitive; only the first 80 characters are
// upper-cased, the rest stay as typed.
void upper_case(char* arg);
