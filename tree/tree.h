// SPDX-License-Identifier: MIT
// tarnconv-tree: every PCX and DCX file under SOURCE converted into a folder
// of its own under DEST, the jobs run by GNU parallel on this machine or over
// ssh. This folder owns the tree's command line, its walk of SOURCE and DEST
// (always relative to open folders, never through a link), the manifest, the
// run that drives parallel and places each finished folder, and the job that
// parallel starts, which converts its inputs in-process with the driver's
// page run.
#pragma once

// The whole program: its exit status.
int run_tarnconv_tree(int argc, char** argv);
