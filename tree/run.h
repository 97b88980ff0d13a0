// SPDX-License-Identifier: MIT
// One run of tarnconv-tree over SOURCE into DEST: DEST's lock held for the
// whole run, the inputs that need converting chosen from the manifest and
// the folders there, the jobs run by GNU parallel, each finished folder
// moved into place and its manifest line written by this process alone.
#pragma once

#include "tree/options.h"

namespace tree {

// The exit status: 0, 1 (an input failed), 2 (the run could not start, or
// the manifest could not be written), 128 + n (stopped by signal n).
int run_tree(const TreeLine& line);

}  // namespace tree
