#include "driver/driver.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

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

void report_with_errno(int err, const std::string& prefix) {
  errno = err;
  platform::report_error(prefix);
}

// One run of the program: the names from the command line, the open files,
// and the reader and writer that work on them.
class Conversion {
 public:
  explicit Conversion(const platform::OutputSession& outputs) : output_(outputs) {}
  Conversion(const Conversion&) = delete;
  Conversion& operator=(const Conversion&) = delete;
  // A run that stops early leaves its files to be closed here (and the
  // output's temporary file, if any, to be removed by output_).
  ~Conversion() {
    if (out_fd_ >= 0) platform::close_file(out_fd_);
    if (copy_fd_ >= 0) platform::close_file(copy_fd_);
    if (in_fd_ >= 0) platform::close_file(in_fd_);
  }

  int run(int argc, char** argv);

 private:
  int copy_input();
  int refuse_unsupported(const Page& page) const;
  int start_page(const Page& page);
  int convert_page();
  int convert_single_page(const Page& page);
  int convert_dcx_pages(int npages);

  int in_fd_ = -1;    // the file argument 1 names
  int copy_fd_ = -1;  // its temporary copy, when it cannot seek
  int out_fd_ = -1;
  const char* inname_ = "";  // argument 1, upper-cased
  PathParts parts_;          // of the output name, reused for every page
  std::string outname_;
  platform::OutputFile output_;  // the page's output: written aside, put in place when whole
  std::unique_ptr<PcxReader> reader_;  // of in_fd_ or its copy, for the whole run
  TrnWriter writer_;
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

// Creates `outname_` (aside, under a temporary name, unless it is written in
// place) and writes its signature: 0, or the exit status.
int Conversion::start_page(const Page& page) {
  output_.find(platform::resolve_name(outname_));
  if (output_.is_open_as(in_fd_)) {
    platform::message("'%s': Output file is the input file\n", outname_.c_str());
    return status_no_output;
  }
  out_fd_ = output_.open();
  if (out_fd_ >= 0) writer_.start_page(out_fd_, page);
  if (out_fd_ < 0 || writer_.write_header() < 0) {
    platform::report_error(outname_);
    output_.discard();
    return status_no_output;
  }
  return status_ok;
}

// Converts the runs of one page until its line total is reached or its
// input ends, then writes what is held, closes the file and puts it in place
// under its name: 0, or the exit status (a page that fails leaves no part
// of itself). The input buffer is emptied, so that the next page reads from
// its own offset.
int Conversion::convert_page() {
  const unsigned char* image;
  while (int n = reader_->read_image(&image)) {
    PlaceOutcome outcome = writer_.place_image(image, n);
    if (outcome == PlaceOutcome::page_failed) {
      platform::report_error(outname_);
      output_.discard();
      return status_failed;
    }
    if (outcome == PlaceOutcome::page_complete) break;
  }
  if (int err = reader_->read_error()) {
    report_with_errno(err, inname_);
    output_.discard();
    return status_failed;
  }
  const int flushed = writer_.flush_output();
  const int flush_error = errno;
  reader_->empty_inbuf();
  const int closed = platform::close_file(out_fd_);
  out_fd_ = -1;
  if (flushed < 0 || closed < 0) {
    report_with_errno(flushed < 0 ? flush_error : errno, outname_);
    output_.discard();
    return status_failed;
  }
  if (output_.commit() < 0) {
    platform::report_error(outname_);
    return status_failed;
  }
  return status_ok;
}

int Conversion::convert_single_page(const Page& page) {
  outname_ = make_path(parts_);
  if (int status = refuse_unsupported(page)) return status;
  if (int status = start_page(page)) return status;
  std::printf(" FROM: %s\n", inname_);
  std::printf("   TO: %s\n", outname_.c_str());
  return convert_page();
}

int Conversion::convert_dcx_pages(int npages) {
  std::printf(" FROM: %s  (%d pages)\n", inname_, npages);
  for (int i = 0; i < npages; ++i) {
    PathParts page_parts = parts_;
    page_parts.base = page_name(parts_.base, i + 1);
    outname_ = make_path(page_parts);
    Page page;
    if (reader_->probe_header(reader_->pageofs(i), page) != 0) {
      platform::message("'%s': Bad PCX/DCX file\n", inname_);
      return status_failed;
    }
    if (int status = refuse_unsupported(page)) return status;
    if (int status = start_page(page)) return status;
    std::printf("   TO: %s\n", outname_.c_str());
    if (int status = convert_page()) return status;
  }
  return status_ok;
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
  reader_ = std::make_unique<PcxReader>(copy_fd_ >= 0 ? copy_fd_ : in_fd_);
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

int run_tarnconv(int argc, char** argv) {
  // The umask read and the signal handlers in place before anything else,
  // the handlers put back before the run returns.
  platform::OutputSession outputs;
  int status = Conversion(outputs).run(argc, argv);
  std::fflush(stdout);
  return status;
}
