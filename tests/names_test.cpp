// SPDX-License-Identifier: MIT
// Output names from the command line, and how DOS names map onto POSIX.
#include <sys/stat.h>

#include <filesystem>

#include "driver/names.h"
#include "gtest/gtest.h"
#include "platform/platform.h"
#include "tests/harness.h"

namespace {

struct SplitCase {
  const char* path;
  const char* drive;
  const char* dir;
  const char* base;
  const char* ext;
  const char* rebuilt;  // make_path of the parts
};

TEST(SplitPath, PartsAndRebuiltName) {
  const SplitCase cases[] = {
      {"SCAN.PCX", "", "", "SCAN", ".PCX", "SCAN.PCX"},
      {"B:\\WORK\\PAGE1.PCX", "B:", "\\WORK\\", "PAGE1", ".PCX", "B:\\WORK\\PAGE1.PCX"},
      {"C:\\TMP\\OUT", "C:", "\\TMP\\", "OUT", "", "C:\\TMP\\OUT"},
      {"VERYLONGNAME.PCX", "", "", "VERYLONG", ".PCX", "VERYLONG.PCX"},
      {"OUT.", "", "", "OUT", ".", "OUT."},
      {"OUT.LONGEXT", "", "", "OUT", ".LON", "OUT.LON"},
      {"C:\\MY.DIR\\OUT", "C:", "\\MY.DIR\\", "OUT", "", "C:\\MY.DIR\\OUT"},
      {"C:OUT", "C:", "", "OUT", "", "C:OUT"},
      {"/TMP/OUT", "", "/TMP/", "OUT", "", "/TMP/OUT"},
      {"B:", "B:", "", "", "", "B:"},
      {"D:\\X\\", "D:", "\\X\\", "", "", "D:\\X\\"},
      {"SCAN", "", "", "SCAN", "", "SCAN"},
      {"A/B\\C.D", "", "A/B\\", "C", ".D", "A/B\\C.D"},
      {"", "", "", "", "", ""},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.path);
    PathParts p = split_path(c.path);
    EXPECT_EQ(p.drive, c.drive);
    EXPECT_EQ(p.dir, c.dir);
    EXPECT_EQ(p.base, c.base);
    EXPECT_EQ(p.ext, c.ext);
    EXPECT_EQ(make_path(p), c.rebuilt);
  }
}

TEST(SplitPath, LongDirectoryIsKeptWhole) {
  std::string dir(122, 'D');  // "/DDD...D/"
  dir.front() = dir.back() = '/';
  EXPECT_EQ(split_path(dir + "PAGE.PCX").dir, dir);
}

TEST(MakePath, AddsMissingSeparatorAndDot) {
  EXPECT_EQ(make_path({"C:", "\\TMP", "OUT", "TRN"}), "C:\\TMP\\OUT.TRN");
  EXPECT_EQ(make_path({"CX", "", "OUT", ".TRN"}), "C:OUT.TRN");  // only the drive letter is taken
}

TEST(PageName, SixCharactersOfTheBaseThenTwoDigits) {
  EXPECT_EQ(page_name("FAX", 1), "FAX01");
  EXPECT_EQ(page_name("MONTHLY", 2), "MONTHL02");
  EXPECT_EQ(page_name("SIXSIX", 63), "SIXSIX63");
  EXPECT_EQ(page_name("", 7), "07");
}

// The same folder and the same rule for the plain look-up and for a run's
// index of its folders.
TEST(ResolveName, MatchesEachComponentWithoutCase) {
  TempDir t;
  std::filesystem::create_directories(t / "Scans/Old");
  write_file(t / "Scans/page1.pcx", "x");
  write_file(t / "Scans/Page1.pcx", "x");  // both match PAGE1.PCX; "Page1" is first in byte order
  write_file(t / "exact.TXT", "x");
  write_file(t / "EXACT.TXT", "x");
  const std::string& root = t.path();
  const struct {
    std::string dosname, expected;
  } cases[] = {
      {root + "/SCANS/PAGE1.PCX", root + "/Scans/Page1.pcx"},
      {root + "/SCANS/page1.pcx", root + "/Scans/page1.pcx"},  // an exact match wins
      {root + "/EXACT.TXT", root + "/EXACT.TXT"},
      {root + "\\SCANS\\OLD\\NEW.TRN", root + "/Scans/Old/NEW.TRN"},  // a new file keeps its name
      {"C:" + root + "\\SCANS", root + "/Scans"},
      {root + "/NONE/SCANS", root + "/NONE/SCANS"},
      {root + "/SCANS/", root + "/Scans/"},
      {"/DEV/STDIN", "/dev/stdin"},  // an input from a pipe is named as any file is
      {root + "/SCANS/PAGE1.PCX", root + "/Scans/Page1.pcx"},  // a folder's later looks: the least still
  };
  platform::FolderIndex index;
  for (const auto& c : cases) {
    EXPECT_EQ(platform::resolve_name(c.dosname), c.expected) << c.dosname;
    EXPECT_EQ(index.resolve(c.dosname), c.expected) << c.dosname << ", through the index";
  }
}

// Files that appear and go while a run goes on, between two of its names:
// the exact name is looked up each time, the match without case comes from
// the folder as first read, with the run's own new names added.
TEST(FolderIndex, AFolderChangedDuringTheRun) {
  TempDir t;
  std::filesystem::create_directories(t / "out");
  write_file(t / "out/Old.trn", "x");
  const std::string dir = t.path() + "/OUT/";
  platform::FolderIndex index;
  EXPECT_EQ(index.resolve(dir + "OLD.TRN"), t.path() + "/out/Old.trn");  // the folder is read here

  write_file(t / "out/LATE01.TRN", "x");  // made by another program, under the exact name
  EXPECT_EQ(index.resolve(dir + "LATE01.TRN"), t.path() + "/out/LATE01.TRN");
  write_file(t / "out/late02.trn", "x");  // under another case: not seen, as just after a look
  EXPECT_EQ(index.resolve(dir + "LATE02.TRN"), t.path() + "/out/LATE02.TRN");
  EXPECT_EQ(platform::resolve_name(dir + "LATE02.TRN"), t.path() + "/out/late02.trn");

  write_file(t / "out/OLD.trn", "x");  // before "Old.trn" in byte order, but made after the read
  EXPECT_EQ(index.resolve(dir + "OLD.TRN"), t.path() + "/out/Old.trn");
  EXPECT_EQ(platform::resolve_name(dir + "OLD.TRN"), t.path() + "/out/OLD.trn");

  // The run's own new file, named once, stands for the other cases of its name.
  EXPECT_EQ(index.resolve(dir + "New.trn"), t.path() + "/out/New.trn");
  EXPECT_EQ(index.resolve(dir + "NEW.TRN"), t.path() + "/out/New.trn");

  std::filesystem::remove(t / "out/Old.trn");
  write_file(t / "out/OLD.TRN", "x");  // an exact match wins over what was read
  EXPECT_EQ(index.resolve(dir + "OLD.TRN"), t.path() + "/out/OLD.TRN");
}

TEST(ResolveName, RelativeNamesAndDriveOnly) {
  TempDir t;
  write_file(t / "scan.pcx", "x");
  const WorkingFolder in_t(t.path());
  EXPECT_EQ(platform::resolve_name("SCAN.PCX"), "scan.pcx");
  EXPECT_EQ(platform::resolve_name("C:SCAN.PCX"), "scan.pcx");
  EXPECT_EQ(platform::resolve_name("B:.TRN"), ".TRN");
  EXPECT_EQ(platform::resolve_name(".\\SCAN.PCX"), "./scan.pcx");
}

}  // namespace
