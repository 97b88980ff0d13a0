// SPDX-License-Identifier: MIT
#include "platform/standard_streams.h"
#include "tree/tree.h"

// Readies the standard streams first; run_tarnconv_tree's result is the exit status.
int main(int argc, char** argv) {
  platform::open_standard_streams();
  return run_tarnconv_tree(argc, argv);
}
