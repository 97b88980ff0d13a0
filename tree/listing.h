// SPDX-License-Identifier: MIT
// What SOURCE and DEST hold: the inputs found under SOURCE (no link
// followed) and the TRN files found under DEST, each walked once from its
// open folder.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace tree {

struct Input {
  std::string path;  // under SOURCE
  std::string size, mtime;
};

struct SourceListing {
  std::vector<Input> inputs;            // in the order found, each folder's names in byte order
  std::vector<std::string> notes;       // links and files that are not regular, named once each
  std::vector<std::string> failures;    // folders that could not be searched
};

// Every regular file under `source` whose name ends in .pcx or .dcx (in any
// case); the folder `skip_dev`/`skip_ino` (DEST, when it lies inside
// SOURCE) is left out.
SourceListing list_source(int source, dev_t skip_dev, ino_t skip_ino);

// The TRN files held under DEST, by the escaped path of their folder: each
// file's size by its name. The top folder's .tarnconv-tree is not walked.
using Held = std::unordered_map<std::string, std::map<std::string, std::string>>;
Held list_dest(int dest);

// True for a name that ends in .pcx or .dcx in any case.
bool is_page_name(const std::string& name);

}  // namespace tree
