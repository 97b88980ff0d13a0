// SPDX-License-Identifier: MIT
#include "driver/driver.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "driver/page_log.h"
#include "driver/page_pool.h"
#include "input/input.h"
#include "output/output.h"
#include "platform/output_file.h"
#include "platform/platform.h"

namespace {

constexpr const char* banner = "TARNCONV -- PCX and DCX pages to TRN run-length images, version 1.0\n";

constexpr const char* usage_lines[] = {
    " \n",
    "There are two ways to use this program.  The first way is the shortest.\n",
    " \n",
    "1)      Enter:\n",
    "                C> TARNCONV inputfile.PCX\n",
    "        ---or---\n",
    "                C> TARNCONV inputfile.DCX\n",
    " \n",
    "        ---where inputfile is the PCX or DCX file to translate to TRN format.\n",
    "        TARNCONV will create an output file called 'inputfile.TRN'.  Note that\n",
    "        a DCX file is actually many pages of images combined in one file, and\n",
    "        'inputfile01.TRN' will be the first TRN file created, followed by\n",
    "        'inputfile02.TRN', etc.  A PCX file is only one page of image, and\n",
    "        'inputfile.TRN' (without the numbers) will be created.\n",
    " \n",
    "2)      Enter:\n",
    "                C> TARNCONV inputfile.PCX outputfile.ext\n",
    "        ---or---\n",
    "                C> TARNCONV inputfile.DCX outputfile.ext\n",
    " \n",
    "        ---where inputfile is as above in (1), but the outputfile is explicitly\n",
    "        specified.\n",
};

// What --help adds to the usage text.
constexpr const char* posix_lines[] = {
    " \n",
    "On POSIX, names are matched without regard to case, '/' and '\\' both\n",
    "separate folders, and a drive prefix such as C: is dropped.  An input that\n",
    "cannot seek (a pipe, a FIFO, /dev/stdin) needs the output name:\n",
    "                $ tarnconv /dev/stdin outputfile\n",
    " \n",
    "The manual page tells more:  man tarnconv\n",
};

enum Status { status_ok = 0, status_usage = 1, status_no_input = 2, status_no_output = 3, status_failed = 255 };

// DOS names are not case-sensitive; only the first 80 characters are
// upper-cased, the rest stay as typed.
void upper_case(char* arg) {
  for (int i = 0; i < 80 && arg[i] != '\0'; ++i) {
    if (arg[i] >= 'a' && arg[i] <= 'z') arg[i] = static_cast<char>(arg[i] - 'a' + 'A');
  }
}

// One page of a run: what the driver learnt of it before it is converted,
// then its messages, its output file (written but not yet in place) and its
// exit status. A page converted ahead of its turn keeps all of it here until
// its turn comes.
struct PageJob {
  PageJob(const platform::OutputSession& outputs, bool held) : log(held), output(outputs) {}
  std::string outname;
  Page page;
  std::int64_t data_at = 0;  // where its image data starts
  bool single = false;       // the one page of a PCX file, whose FROM line comes with its TO line
  PageLog log;
  platform::OutputFile output;
  int status = status_ok;
};

// A reader and a writer for converting pages, one set per thread.
struct PageTools {
  explicit PageTools(int fd) : reader(fd) {}
  PcxReader reader;
  TrnWriter writer;
};

// One run of the program: the names from the command line, the open files,
// and the reader of the page headers.
class Conversion {
 public:
  Conversion(const platform::OutputSession& outputs, int threads) : outputs_(outputs), threads_(threads) {}
  Conversion(const Conversion&) = delete;
  Conversion& operator=(const Conversion&) = delete;
  ~Conversion() {
    if (copy_fd_ >= 0) platform::close_file(copy_fd_);
    if (in_fd_ >= 0) platform::close_file(in_fd_);
  }

  int run(int argc, char** argv);

 private:
  int copy_input();
  int refuse_unsupported(const Page& page) const;
  std::unique_ptr<PageJob> prepare_page(const std::string& outname, const Page& page, bool held) const;
  void convert_page(PageJob& job, PageTools& tools) const;
  static int finish_page(PageJob& job);
  int convert_single_page(const Page& page);
  int convert_dcx_pages(int npages);

  const platform::OutputSession& outputs_;
  int threads_;       // for the pages of a DCX file; 0: as many as make sense
  int in_fd_ = -1;    // the file argument 1 names
  int copy_fd_ = -1;  // its temporary copy, when it cannot seek
  const char* inname_ = "";  // argument 1, upper-cased
  PathParts parts_;          // of the output name, reused for every page
  std::unique_ptr<PcxReader> reader_;  // of the page headers, in page order, for the whole run
  std::unique_ptr<PageTools> tools_;   // for the pages converted on the run's own thread
  mutable platform::FolderIndex names_;  // the output folders, each read once for the run
};

// Reads an input that cannot seek to its end into an unnamed temporary
// file, which the run then reads as it would a regular file of the same
// bytes: 0, or the exit status. Nothing is converted from a copy that did
// not complete.
int Conversion::copy_input() {
  copy_fd_ = platform::open_temporary();
  if (copy_fd_ < 0) {
    platform::report_error(inname_);
    return status_no_input;
  }
  const platform::CopyFailure failure = platform::copy_all(in_fd_, copy_fd_);
  if (failure == platform::CopyFailure::none) return status_ok;
  platform::report_error(inname_);
  // A copy that cannot be written leaves the input unreadable as opening
  // it would; a failed read is a failed read of the input.
  return failure == platform::CopyFailure::read ? status_failed : status_no_input;
}

// A page of a layout that is not read creates no output file: 0 for a page
// that is read, otherwise the exit status.
int Conversion::refuse_unsupported(const Page& page) const {
  if (page.layout != Layout::unsupported) return status_ok;
  platform::message("'%s': Unsupported PCX page (bits per pixel %d, planes %d)\n", inname_, page.bits_per_pixel,
                    page.nplanes);
  return status_failed;
}

// The page just probed, its output looked at (nothing made yet).
std::unique_ptr<PageJob> Conversion::prepare_page(const std::string& outname, const Page& page, bool held) const {
  auto job = std::make_unique<PageJob>(outputs_, held);
  job->outname = outname;
  job->page = page;
  job->data_at = reader_->data_position();
  job->output.find(names_.resolve(outname));
  return job;
}

// Converts one page into its output file, written and closed but not yet in
// place. Everything it reports goes into the job's log: it may run on any
// thread, with that thread's reader and writer.
void Conversion::convert_page(PageJob& job, PageTools& tools) const {
  if (job.output.is_open_as(in_fd_)) {
    job.log.err("'" + job.outname + "': Output file is the input file\n");
    job.status = status_no_output;
    return;
  }
  const int fd = job.output.open();
  if (fd >= 0) tools.writer.start_page(fd, job.page, job.log);
  if (fd < 0 || tools.writer.write_header() < 0) {
    job.log.error(job.outname, errno);
    if (fd >= 0) platform::close_file(fd);
    job.output.discard();
    job.status = status_no_output;
    return;
  }
  if (job.single) job.log.out(std::string(" FROM: ") + inname_ + "\n");
  job.log.out("   TO: " + job.outname + "\n");
  tools.reader.start_data(job.data_at);
  const unsigned char* image;
  while (int n = tools.reader.read_image(&image)) {
    const PlaceOutcome outcome = tools.writer.place_image(image, n);
    if (outcome == PlaceOutcome::page_failed) {
      job.log.error(job.outname, errno);
      job.status = status_failed;
      break;
    }
    if (outcome == PlaceOutcome::page_complete) break;
  }
  if (job.status == status_ok && tools.reader.read_error() != 0) {
    job.log.error(inname_, tools.reader.read_error());
    job.status = status_failed;
  }
  const int flushed = job.status == status_ok ? tools.writer.flush_output() : 0;
  const int flush_error = errno;
  const int closed = platform::close_file(fd);
  if (job.status == status_ok && (flushed < 0 || closed < 0)) {
    job.log.error(job.outname, flushed < 0 ? flush_error : errno);
    job.status = status_failed;
  }
  if (job.status != status_ok) job.output.discard();
}

// A page's turn: its messages written out, its file put in place under its
// name. Its exit status.
int Conversion::finish_page(PageJob& job) {
  job.log.write_out();
  if (job.status == status_ok && job.output.commit() < 0) {
    platform::report_error(job.outname);
    job.status = status_failed;
  }
  return job.status;
}

int Conversion::convert_single_page(const Page& page) {
  if (int status = refuse_unsupported(page)) return status;
  std::unique_ptr<PageJob> job = prepare_page(make_path(parts_), page, false);
  job->single = true;
  convert_page(*job, *tools_);
  return finish_page(*job);
}

// The pages of a DCX file, in directory order. Their headers are read in
// that order on the run's own thread (a short header read keeps bytes of
// the header before it); with more than one thread, the pages are converted
// side by side, at most as many in hand as there are threads, and finished
// in page order, so that the run reads as one on a single thread: when a
// page fails, the pages converted ahead of it are dropped. A page written in
// place (a FIFO, a device) is converted only in its turn.
int Conversion::convert_dcx_pages(int npages) {
  std::printf(" FROM: %s  (%d pages)\n", inname_, npages);
  const int threads = threads_ > 0 ? std::min(threads_, npages) : page_threads(npages);
  // Declared before the pool, so that the pool, ended first, has waited for
  // every job before a job or the tools it used go.
  std::deque<std::unique_ptr<PageJob>> in_hand;  // in page order
  std::vector<std::unique_ptr<PageTools>> tools;
  std::unique_ptr<PagePool> pool;
  if (threads > 1) {
    for (int t = 0; t < threads; ++t) tools.push_back(std::make_unique<PageTools>(reader_->fd()));
    pool = std::make_unique<PagePool>(threads);
  }
  auto finish_oldest = [&] {
    pool->wait_oldest();
    std::unique_ptr<PageJob> job = std::move(in_hand.front());
    in_hand.pop_front();
    return finish_page(*job);
  };
  auto finish_all = [&] {
    while (!in_hand.empty()) {
      if (int status = finish_oldest()) return status;
    }
    return static_cast<int>(status_ok);
  };
  int status = status_ok;
  for (int i = 0; i < npages && status == status_ok; ++i) {
    PathParts page_parts = parts_;
    page_parts.base = page_name(parts_.base, i + 1);
    const std::string outname = make_path(page_parts);
    Page page;
    if (reader_->probe_header(reader_->pageofs(i), page) != 0) {
      if ((status = finish_all()) != status_ok) break;
      platform::message("'%s': Bad PCX/DCX file\n", inname_);
      status = status_failed;
      break;
    }
    if (page.layout == Layout::unsupported) {
      if ((status = finish_all()) == status_ok) status = refuse_unsupported(page);
      break;
    }
    std::unique_ptr<PageJob> job = prepare_page(outname, page, pool != nullptr);
    if (pool == nullptr || job->output.in_place()) {
      if (pool != nullptr && (status = finish_all()) != status_ok) break;
      job->log.write_out();  // its turn has come: its messages go straight out
      convert_page(*job, *tools_);
      status = finish_page(*job);
      continue;
    }
    if (static_cast<int>(in_hand.size()) == threads && (status = finish_oldest()) != status_ok) break;
    PageJob* ahead = job.get();
    in_hand.push_back(std::move(job));
    pool->submit([this, ahead, &tools](int thread) { convert_page(*ahead, *tools[thread]); });
  }
  if (status == status_ok) status = finish_all();
  // A page failed: the pages converted ahead of it are waited for and
  // dropped, their temporary files removed.
  while (!in_hand.empty()) {
    pool->wait_oldest();
    in_hand.pop_front();
  }
  return status;
}

int Conversion::run(int argc, char** argv) {
  // The two options are taken only as typed and alone; any other argument,
  // "--HELP" or "./--help" among them, is a file name.
  const bool help = argc == 2 && std::strcmp(argv[1], "--help") == 0;
  if (help || (argc == 2 && std::strcmp(argv[1], "--version") == 0)) {
    std::fputs(banner, stdout);
    if (help) {
      for (const char* line : usage_lines) std::fputs(line, stdout);
      for (const char* line : posix_lines) std::fputs(line, stdout);
    }
    return status_ok;
  }
  platform::message("%s", banner);
  if (argc < 2) {
    for (const char* line : usage_lines) platform::message("%s", line);
    return status_usage;
  }
  upper_case(argv[1]);
  inname_ = argv[1];
  if (argc > 2) {
    upper_case(argv[2]);
    parts_ = split_path(argv[2]);
    if (parts_.ext.empty()) parts_.ext = ".TRN";
  } else {
    parts_ = split_path(argv[1]);
    parts_.ext = ".TRN";
  }
  in_fd_ = platform::open_input(inname_);
  if (in_fd_ < 0) {
    platform::report_error(inname_);
    return status_no_input;
  }
  if (!platform::can_seek(in_fd_)) {
    // A pipe's derived name (/DEV/STDIN.TRN, /DEV/FD/63.TRN) is no place
    // for the output.
    if (argc < 3) {
      platform::message("'%s': Input from a pipe needs an output name\n", inname_);
      return status_usage;
    }
    if (int status = copy_input()) return status;
  }
  const int data_fd = copy_fd_ >= 0 ? copy_fd_ : in_fd_;
  reader_ = std::make_unique<PcxReader>(data_fd);
  tools_ = std::make_unique<PageTools>(data_fd);
  Page page;
  int npages = reader_->probe_header(0, page);
  if (npages < 0) {
    platform::message("'%s': Invalid PCX/DCX header\n", inname_);
    return status_failed;
  }
  return npages > 0 ? convert_dcx_pages(npages) : convert_single_page(page);
}

}  // namespace

PathParts split_path(const std::string& path) {
  PathParts p;
  std::size_t start = 0;
  if (path.size() >= 2 && path[1] == ':') {
    p.drive = path.substr(0, 2);
    start = 2;
  }
  std::size_t sep = path.find_last_of("/\\");
  std::size_t name = start;
  if (sep != std::string::npos && sep >= start) {
    p.dir = path.substr(start, sep + 1 - start);
    name = sep + 1;
  }
  std::size_t dot = path.rfind('.');
  if (dot != std::string::npos && dot >= name) {
    p.base = path.substr(name, std::min<std::size_t>(dot - name, 8));
    p.ext = path.substr(dot, 4);
  } else {
    p.base = path.substr(name, 8);
  }
  return p;
}

std::string make_path(const PathParts& parts) {
  std::string path;
  if (!parts.drive.empty()) path += std::string(1, parts.drive[0]) + ":";
  path += parts.dir;
  if (!parts.dir.empty() && parts.dir.back() != '/' && parts.dir.back() != '\\') path += '\\';
  path += parts.base;
  if (!parts.ext.empty() && parts.ext[0] != '.') path += '.';
  return path + parts.ext;
}

std::string page_name(const std::string& base, int number) {
  char name[24];  // six characters and any int
  std::snprintf(name, sizeof name, "%.6s%02d", base.c_str(), number);
  return name;
}

int run_tarnconv(int argc, char** argv, int threads) {
  // The umask read and the signal handlers in place before anything else,
  // the handlers put back before the run returns.
  platform::OutputSession outputs;
  int status = Conversion(outputs, threads).run(argc, argv);
  std::fflush(stdout);
  return status;
}
