// SPDX-License-Identifier: MIT
// tarnconv-tree's command lines: the one people type, and the one GNU
// parallel starts a job with (made by the run, never typed).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tree {

inline constexpr char program_name[] = "tarnconv-tree";

struct TreeLine {
  enum class Action { run, help, version, usage_error } action = Action::run;
  std::string error;      // of a usage error, without the program's name
  int jobs = 0;           // -j N; 0: one a processor
  std::string hosts;      // --hosts FILE
  bool transfer = false;  // --transfer
  bool bar = false;       // --bar
  int threads = 0;        // --threads=N, 1 to max_threads; 0: as tarnconv picks
  bool dither = false;    // --dither, passed to every job
  std::uint64_t max_output = 0;  // --max-output=SIZE in bytes; 0: none
  std::string max_output_text;   // SIZE as typed
  std::string source, dest;
};

TreeLine parse_tree_line(const std::vector<std::string_view>& args);

// How a job finds its inputs and its work folder.
enum class JobMode {
  local,     // inherited descriptors: --source-fd and --work-fd
  shared,    // SOURCE and the work folder by their paths, which every host sees
  transfer,  // each input sent into the job's own folder, its folder sent back
};

struct JobLine {
  bool ok = false;
  JobMode mode = JobMode::local;
  std::string seq;  // parallel's job number: the job's folder is J<seq>
  int threads = 0;
  bool dither = false;  // --dither
  std::uint64_t max_output = 0;
  std::string max_output_text;
  int source_fd = -1, work_fd = -1;
  std::vector<std::string> items;  // local: paths under SOURCE; else SOURCE/./path
};

// True for a command line that starts a job (its first argument --job=).
bool is_job_line(int argc, char** argv);
JobLine parse_job_line(int argc, char** argv);

// SIZE: digits and an optional K, M or G (powers of 1024); 0 when it is
// not one.
std::uint64_t parse_size(std::string_view text);

// The text of --help.
std::string tree_usage();

}  // namespace tree
