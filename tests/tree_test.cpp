// SPDX-License-Identifier: MIT
// tarnconv-tree's pieces: names as text, its command line, the steps under
// DEST that must never follow a link, and the manifest's whole lines.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <unordered_map>

#include "gtest/gtest.h"
#include "tests/harness.h"
#include "tree/folders.h"
#include "tree/job.h"
#include "tree/manifest.h"
#include "tree/options.h"
#include "tree/text.h"

namespace {

using tree::Fd;

// The field form rewrites tab, newline and backslash and leaves ESC, BEL, CR and DEL as they are,
// since a record is split at tabs and ended by a newline. The shown form makes the same three
// escapes and turns those other control bytes into '?', one for one; bytes from 0x80 up pass
// through.
TEST(TreeText, FieldsHoldAnyBytesAndNamesCannotDriveATerminal) {
  struct Case {
    std::string raw, field, shown;
  };
  const Case cases[] = {
      {"plain/x.pcx", "plain/x.pcx", "plain/x.pcx"},
      {"tab\there", "tab\\there", "tab\\there"},
      {"new\nline", "new\\nline", "new\\nline"},
      {"back\\slash", "back\\\\slash", "back\\\\slash"},
      {"\x1b[2J.pcx", "\x1b[2J.pcx", "?[2J.pcx"},
      {"\x1b]2;title\a.pcx", "\x1b]2;title\a.pcx", "?]2;title?.pcx"},
      {"hidden\rshown", "hidden\rshown", "hidden?shown"},
      {"del\x7f", "del\x7f", "del?"},
      {"utf8 \xc3\xa9 \xff", "utf8 \xc3\xa9 \xff", "utf8 \xc3\xa9 \xff"},
      {"ends with \\", "ends with \\\\", "ends with \\\\"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tree::escape_field(c.raw), c.field) << c.raw;
    // The escape has to be reversible: a raw backslash is doubled, so a name that holds the two
    // characters \t cannot come back as a tab.
    EXPECT_EQ(tree::unescape_field(c.field), c.raw) << c.field;
    EXPECT_EQ(tree::shown(c.raw), c.shown) << c.raw;
  }
}

TEST(TreeText, AResultLineCarriesAnyPathAndMessage) {
  tree::JobResult r;
  r.path = "odd\tname\nwith \\ and \x1b.pcx";
  r.status = 255;
  r.size = "12";
  r.mtime = "1.0000000000";
  r.message = "'odd': Invalid PCX/DCX header\nsecond line";
  r.seconds = "0.000100";
  r.folder = "J3/2";
  const std::string line = tree::result_line(r);
  ASSERT_EQ(line.back(), '\n');
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  tree::JobResult back;
  ASSERT_TRUE(tree::read_result_line(std::string_view(line).substr(0, line.size() - 1), back));
  EXPECT_EQ(back.path, r.path);
  EXPECT_EQ(back.status, 255);
  EXPECT_EQ(back.message, r.message);
  EXPECT_EQ(back.folder, "J3/2");
  // Two lines to refuse: one without the leading tag, as a program's own output would be, and one
  // with the tag but a status that is no number.
  EXPECT_FALSE(tree::read_result_line("something a job's program printed", back));
  EXPECT_FALSE(tree::read_result_line("tarnconv-tree-result\tx\tnot a status\t\t\t\t\t\tJ1/1", back));
}

// A result of 0 means the text was refused. K, M and G are upper case and count in powers of 1024,
// so 10K is 10 * 1024 = 10240. The last two rows overflow 64 bits: one by its digits alone, the
// other by its suffix, as 17179869184G is 2^34 * 2^30 = 2^64.
TEST(TreeOptions, Sizes) {
  const std::pair<const char*, std::uint64_t> cases[] = {
      {"1", 1},        {"4096", 4096}, {"10K", 10240}, {"2M", 2u << 20}, {"3G", 3ull << 30}, {"", 0},
      {"K", 0},        {"1.5M", 0},    {"-1", 0},      {"+1", 0},        {"1T", 0},         {"1k", 0},
      {"99999999999999999999", 0},     {"17179869184G", 0},
  };
  for (const auto& [text, bytes] : cases) EXPECT_EQ(tree::parse_size(text), bytes) << text;
}

// '-j' takes its number attached or as the next argument, so in '-j src dest' the word src is read
// as the number and refused. '--help' wins over the unknown option after it, '--version' does not
// ask for a second folder, and after '--' words that start with a dash are folders.
TEST(TreeOptions, CommandLines) {
  using Action = tree::TreeLine::Action;
  struct Case {
    std::vector<std::string_view> args;
    Action action;
    std::string error;
  };
  const Case cases[] = {
      {{"src", "dest"}, Action::run, ""},
      {{"-j", "4", "src", "dest"}, Action::run, ""},
      {{"-j4", "src", "dest"}, Action::run, ""},
      {{"-j", "src", "dest"}, Action::usage_error, "'-j': needs a number of jobs"},
      {{"-j"}, Action::usage_error, "'-j': needs a number of jobs"},
      {{"-j", "0", "src", "dest"}, Action::usage_error, "'-j': needs a number of jobs"},
      {{"-jx", "src", "dest"}, Action::usage_error, "'-j': needs a number of jobs"},
      {{"--threads=64", "src", "dest"}, Action::run, ""},
      {{"--threads=65", "src", "dest"}, Action::usage_error, "'--threads=65': not a number from 1 to 64"},
      {{"--max-output=1X", "s", "d"}, Action::usage_error,
       "'--max-output=1X': not a size (bytes, or a number and K, M or G)"},
      {{"--transfer", "src", "dest"}, Action::usage_error, "'--transfer' needs '--hosts'"},
      {{"--hosts"}, Action::usage_error, "'--hosts' needs a file"},
      {{"--bogus", "src", "dest"}, Action::usage_error, "'--bogus': unknown option"},
      {{"src"}, Action::usage_error, "needs a SOURCE and a DEST folder"},
      {{"a", "b", "c"}, Action::usage_error, "needs a SOURCE and a DEST folder"},
      {{"--", "-src", "-dest"}, Action::run, ""},
      {{"--help", "--bogus"}, Action::help, ""},
      {{"--version", "src"}, Action::version, ""},
  };
  for (const Case& c : cases) {
    const tree::TreeLine line = tree::parse_tree_line(c.args);
    EXPECT_EQ(line.action, c.action) << c.args[0];
    EXPECT_EQ(line.error, c.error) << c.args[0];
  }
  // Checks the values stored, not just the action: 2M becomes 2 * 2^20 = 2097152 bytes.
  const tree::TreeLine line = tree::parse_tree_line({"--max-output=2M", "-j", "3", "--", "-s", "-d"});
  EXPECT_FALSE(line.dither);
  EXPECT_TRUE(tree::parse_tree_line({"--dither", "src", "dest"}).dither);
  EXPECT_EQ(tree::parse_tree_line({"--dithered", "src", "dest"}).action, Action::usage_error);
  EXPECT_EQ(line.max_output, 2u << 20);
  EXPECT_EQ(line.jobs, 3);
  EXPECT_EQ(line.source, "-s");
  EXPECT_EQ(line.dest, "-d");
}

// The job's own command line, as the run makes it: --dither passes through.
TEST(TreeOptions, JobLines) {
  struct Case {
    std::vector<const char*> args;
    bool ok, dither;
  };
  const Case cases[] = {
      {{"--job=shared", "--seq=3", "--", "a.pcx"}, true, false},
      {{"--job=shared", "--seq=3", "--dither", "--", "a.pcx"}, true, true},
      {{"--job=shared", "--seq=3", "--threads=2", "--dither", "--", "a.pcx"}, true, true},
      {{"--job=shared", "--seq=3", "--dither=1", "--", "a.pcx"}, false, false},
  };
  for (const Case& c : cases) {
    // Builds argv as main gets it, program name first. The casts drop const from string literals,
    // so the parser must not write through these pointers.
    std::vector<char*> argv = {const_cast<char*>("tarnconv-tree")};
    for (const char* arg : c.args) argv.push_back(const_cast<char*>(arg));
    const tree::JobLine job = tree::parse_job_line(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(job.ok, c.ok) << c.args[2];
    EXPECT_EQ(job.dither, c.dither) << c.args[2];
  }
}

// DEST with an attacker's links in it: `sub` to a folder outside, `x.pcx`
// to another, and a file `file` where a folder could be asked for.
class TreeFolders : public ::testing::Test {
 protected:
  // Folders come before the files and links put in them. dest/real is a true folder with a link
  // inside, so a path can meet a link after a step that is allowed. The tests take their steps
  // from the descriptor opened last.
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "dest/real");
    std::filesystem::create_directories(dir_ / "outside/inner");
    write_file(dir_ / "outside/inner/keep", Bytes{'k'});
    std::filesystem::create_directory_symlink(dir_ / "outside", dir_ / "dest/sub");
    std::filesystem::create_directory_symlink(dir_ / "outside/inner", dir_ / "dest/real/x.pcx");
    write_file(dir_ / "dest/file", Bytes{'f'});
    dest_ = Fd(open((dir_ / "dest").c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_TRUE(dest_.ok());
  }
  // The outside folder starts with one entry, inner, which holds keep. A folder made through the
  // link, such as sub/new, would raise the count to 2; a removal that went through a link would
  // take keep away.
  bool outside_untouched() const {
    return file_exists(dir_ / "outside/inner/keep") &&
           std::distance(std::filesystem::directory_iterator(dir_ / "outside"),
                         std::filesystem::directory_iterator{}) == 1;
  }
  TempDir dir_;
  Fd dest_;
};

TEST_F(TreeFolders, NoStepFollowsALink) {
  struct Case {
    const char* path;
    int error;
  };
  // A link is refused as the last step, as a middle step, and before parts that do not exist. A
  // plain file in a folder's place gives ENOTDIR, also as the last part.
  const Case cases[] = {{"sub", tree::link_met},          {"sub/inner", tree::link_met},
                        {"real/x.pcx", tree::link_met},   {"sub/new/deeper", tree::link_met},
                        {"file", ENOTDIR},                {"file/new", ENOTDIR}};
  for (const Case& c : cases) {
    // Cleared before each call, so that an errno left by the call before cannot pass for this
    // one's.
    errno = 0;
    EXPECT_EQ(tree::open_folder_beneath(dest_.get(), c.path), -1) << c.path;
    EXPECT_EQ(errno, c.error) << c.path;
    errno = 0;
    EXPECT_EQ(tree::make_folders_beneath(dest_.get(), c.path), -1) << c.path;
    EXPECT_EQ(errno, c.error) << c.path;
  }
  errno = 0;
  EXPECT_EQ(tree::open_beneath(dest_.get(), "sub/inner/keep", O_RDONLY), -1);
  EXPECT_EQ(errno, tree::link_met);
  EXPECT_TRUE(outside_untouched());
}

TEST_F(TreeFolders, FoldersAreMadeWhereMissing) {
  Fd made(tree::make_folders_beneath(dest_.get(), "real/a/b/c"));
  ASSERT_TRUE(made.ok());
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "dest/real/a/b/c"));
  Fd again(tree::make_folders_beneath(dest_.get(), "real/a/b/c"));
  EXPECT_TRUE(again.ok());
}

// real holds the link x.pcx, and sub is itself a link: both links go while the folders they point
// to stay. A name that is not there counts as removed and gives 0.
TEST_F(TreeFolders, RemovalTakesLinksAsEntries) {
  ASSERT_EQ(tree::remove_tree(dest_.get(), "real"), 0);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "dest/real"));
  ASSERT_EQ(tree::remove_tree(dest_.get(), "sub"), 0);
  EXPECT_FALSE(std::filesystem::is_symlink(dir_ / "dest/sub"));
  EXPECT_EQ(tree::remove_tree(dest_.get(), "no such entry"), 0);
  EXPECT_TRUE(outside_untouched());
}

TEST(TreeManifest, ALinkInItsPlaceIsNotFollowed) {
  TempDir dir;
  write_file(dir / "target", Bytes{'#', '!'});
  std::filesystem::create_symlink(dir / "target", dir / tree::manifest_name);
  Fd dest(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY));
  tree::Manifest manifest;
  // The target exists and could be opened, so this error comes from the refusal to follow the
  // link.
  EXPECT_EQ(manifest.open(dest.get()), tree::link_met);
  EXPECT_EQ(read_file(dir / "target"), (Bytes{'#', '!'}));
}

TEST(TreeManifest, ACutLineIsCutAwayAndTheLatestLineCounts) {
  TempDir dir;
  const std::string text = std::string(tree::manifest_header) + "a.pcx\t1\t2\t0\t\t255\tbad\t0.1\n" +
                           "a.pcx\t1\t2\t1\tPAGE.TRN=20\t0\t\t0.1\n" + "b.pcx\t5\t6\t1\tPAGE.TRN";
  write_file(dir / tree::manifest_name, Bytes(text.begin(), text.end()));
  Fd dest(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY));
  tree::Manifest manifest;
  ASSERT_EQ(manifest.open(dest.get()), 0);
  std::unordered_map<std::string, tree::Recorded> latest;
  ASSERT_EQ(manifest.read(latest), 0);
  ASSERT_EQ(latest.size(), 1u);
  EXPECT_EQ(latest["a.pcx"].status, "0");
  EXPECT_EQ(latest["a.pcx"].files, "PAGE.TRN=20");
  const Bytes kept = read_file(dir / tree::manifest_name);
  // The cut is made in the file too, not just in the map: what stays on disk ends at the last
  // newline, so a later record starts on a line of its own.
  EXPECT_EQ(std::string(kept.begin(), kept.end()), text.substr(0, text.rfind('\n') + 1));
}

// A line that does not fit (the file-size limit, as a full disk would)
// leaves the file at its last whole line.
TEST(TreeManifest, AFailedLineLeavesWholeLines) {
  TempDir dir;
  Fd dest(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY));
  // The size limit holds for a whole process, so it is set in a child and the test program keeps
  // its own.
  const pid_t child = fork();
  if (child == 0) {
    // By default SIGXFSZ ends a process that writes past the limit; ignored, it lets the write
    // fail with EFBIG instead.
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{200, 200};
    setrlimit(RLIMIT_FSIZE, &limit);
    tree::Manifest manifest;
    std::unordered_map<std::string, tree::Recorded> latest;
    // The exit status carries the outcome to the parent: 10 if the manifest did not open or read,
    // 11 if the appends ended in anything but EFBIG, 0 for the expected failure. _exit skips the
    // exit handlers the child inherited from the test program.
    if (manifest.open(dest.get()) != 0 || manifest.read(latest) != 0) _exit(10);
    tree::ManifestLine line{"x.pcx", "1", "2", 0, "", 0, "", "0.000001"};
    int err = 0;
    // A record of these values, tab-separated as in the test above, takes 25 bytes, so 20 of them
    // would need 500 and the limit of 200 is met before the loop runs out.
    for (int i = 0; i < 20 && err == 0; ++i) err = manifest.append(line);
    _exit(err == EFBIG ? 0 : 11);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  const Bytes kept = read_file(dir / tree::manifest_name);
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(kept.back(), '\n');
  EXPECT_LE(kept.size(), 200u);
}

}  // namespace
