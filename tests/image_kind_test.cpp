// SPDX-License-Identifier: MIT
// Telling PCX and DCX files by their first bytes, from bytes, an open file
// and a path; and TRN files by theirs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "gtest/gtest.h"
#include "input/image_kind.h"
#include "tests/harness.h"
#include "trn/format.h"

namespace {

namespace fs = std::filesystem;

ImageKind kind_of_bytes(const Bytes& b) {
  // The span views the caller's bytes without copying them, and its length comes from size(), so
  // zero bytes inside the data count like others.
  return image_kind(std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(b.data()), b.size()));
}

// A PCX header with the four bytes that identify one.
Bytes header(int manufacturer, int version, int encoding, int bits) {
  // The rest of the header is the same in each case, so a different answer can only come from the
  // four bytes set below.
  Bytes h = pcx_header(0, 9, 2);
  // A value above 127, such as 0xFF, survives the narrowing to char: kind_of_bytes views it as
  // unsigned char again, giving 0xFF.
  h[0] = static_cast<char>(manufacturer);
  h[1] = static_cast<char>(version);
  h[2] = static_cast<char>(encoding);
  h[3] = static_cast<char>(bits);
  return h;
}

TEST(ImageKind, PcxHeaderFields) {
  // The loops cover 5 * 2 * 5 = 50 accepted headers. Version 1 is left out because the table below
  // expects it to be refused.
  for (int version : {0, 2, 3, 4, 5}) {
    for (int encoding : {0, 1}) {
      for (int bits : {0, 1, 2, 4, 8}) {
        SCOPED_TRACE(testing::Message() << version << " " << encoding << " " << bits);
        EXPECT_EQ(kind_of_bytes(header(0x0A, version, encoding, bits)), ImageKind::pcx);
      }
    }
  }
  // Each row departs from the accepted 0x0A, 5, 1, 1 in exactly one field, so a failure names the
  // field whose check let it through.
  const struct {
    int manufacturer, version, encoding, bits;
  } not_pcx[] = {
      {0x0B, 5, 1, 1}, {0x00, 5, 1, 1}, {0x0A, 1, 1, 1}, {0x0A, 6, 1, 1}, {0x0A, 0xFF, 1, 1},
      {0x0A, 5, 2, 1}, {0x0A, 5, 0xFF, 1}, {0x0A, 5, 1, 3}, {0x0A, 5, 1, 16}, {0x0A, 5, 1, 24},
      {0x0A, 5, 1, 32}, {0x0A, 5, 1, 5}, {0x0A, 5, 1, 7}, {0x0A, 5, 1, 255},
  };
  for (const auto& c : not_pcx) {
    SCOPED_TRACE(testing::Message() << c.manufacturer << " " << c.version << " " << c.encoding << " " << c.bits);
    EXPECT_EQ(kind_of_bytes(header(c.manufacturer, c.version, c.encoding, c.bits)), ImageKind::none);
  }
}

TEST(ImageKind, ShortFilesAndSignatures) {
  const Bytes pcx = header(0x0A, 5, 1, 1);
  // The DCX cases below are cut from this one file, so its first four bytes serve as the
  // signature.
  const Bytes dcx = make_dcx({pcx});
  // PCX needs its whole 128-byte header, while DCX needs just four bytes. The TRN signature (18 +
  // 110) and the reversed one (4 + 124) are padded to 128 bytes, so they are refused for their
  // content and not for being short.
  const struct {
    const char* name;
    Bytes bytes;
    ImageKind kind;
  } cases[] = {
      {"nothing", "", ImageKind::none},
      {"a PCX header cut to 127 bytes", pcx.substr(0, 127), ImageKind::none},
      {"a PCX header and data", pcx + "\xC2\xFF\x00", ImageKind::pcx},
      {"a DCX file", dcx, ImageKind::dcx},
      {"the DCX signature alone", dcx.substr(0, 4), ImageKind::dcx},
      {"three bytes of it", dcx.substr(0, 3), ImageKind::none},
      {"a TRN file", trn_sig + Bytes("\x00\x0A\x00", 3), ImageKind::none},
      {"a TRN signature of 128 bytes", trn_sig + Bytes(110, '\0'), ImageKind::none},
      {"the DCX signature reversed", Bytes("\x3A\xDE\x68\xB1") + Bytes(124, '\0'), ImageKind::none},
  };
  for (const auto& c : cases) EXPECT_EQ(kind_of_bytes(c.bytes), c.kind) << c.name;
}

// The images other programs wrote, and the files named .pcx that are none.
TEST(ImageKind, RealFiles) {
  const std::string layouts = std::string(FIXTURES) + "/layouts/";
  const struct {
    std::string path;
    ImageKind kind;
  } cases[] = {
      {layouts + "pillow_1bit.pcx", ImageKind::pcx},  // version 2
      {layouts + "gimp_24bit.pcx", ImageKind::pcx},
      {layouts + "magick_rgba.pcx", ImageKind::pcx},
      {layouts + "netpbm_2bit.pcx", ImageKind::pcx},
      {layouts + "gm_8bit.pcx", ImageKind::pcx},
      {std::string(FIXTURES) + "/magick_1728.pcx", ImageKind::pcx},
      {std::string(FIXTURES) + "/fax3.dcx", ImageKind::dcx},
      {layouts + "magick_mixed.dcx", ImageKind::dcx},
      {layouts + "png_named.pcx", ImageKind::none},
      {layouts + "text_named.pcx", ImageKind::none},
      {std::string(FIXTURES) + "/fax3-01.pbm", ImageKind::none},
  };
  for (const auto& c : cases) EXPECT_EQ(image_kind_of(c.path), c.kind) << c.path;
}

TEST(ImageKind, WhatStandsAtAPath) {
  TempDir t;
  write_file(t / "page", header(0x0A, 5, 1, 1));
  write_file(t / "fax", make_dcx({header(0x0A, 5, 1, 1)}));
  // A relative target resolves from the link's own folder, so the test doesn't depend on the
  // working directory.
  fs::create_symlink("page", t / "link");
  // This points straight at the DCX file, so the two links cover one file of each kind.
  fs::create_symlink("fax", t / "link_to_link");
  fs::create_symlink("nowhere", t / "dangling");
  fs::create_directory(t / "folder");
  // The assertion matters because a fifo that was never made would also give none, and the check
  // below would pass without testing it.
  ASSERT_EQ(mkfifo((t / "fifo").c_str(), 0600), 0);  // opening it would wait for a writer
  EXPECT_EQ(image_kind_of(t / "page"), ImageKind::pcx);
  EXPECT_EQ(image_kind_of(t / "fax"), ImageKind::dcx);
  EXPECT_EQ(image_kind_of(t / "link"), ImageKind::pcx);
  EXPECT_EQ(image_kind_of(t / "link_to_link"), ImageKind::dcx);
  for (const char* none : {"missing", "dangling", "folder", "fifo"}) {
    EXPECT_EQ(image_kind_of(t / none), ImageKind::none) << none;
  }
}

// An open file is read from its start, and its position stays where it was.
TEST(ImageKind, OpenFile) {
  TempDir t;
  // The file is 128 + 100 = 228 bytes long, which puts offset 200 inside the filler. A read from
  // there would find only 28 bytes of 0x55 and no PCX header.
  write_file(t / "page", header(0x0A, 5, 1, 1) + Bytes(100, '\x55'));
  const int fd = open((t / "page").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(lseek(fd, 200, SEEK_SET), 200);
  EXPECT_EQ(image_kind_of(fd), ImageKind::pcx);
  // Seeking by 0 from the current position moves nothing and returns the offset.
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 200);
  close(fd);

  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const Bytes dcx = make_dcx({header(0x0A, 5, 1, 1)});
  // These four bytes are enough to be told as DCX when passed as bytes, so none below must come
  // from the descriptor being a pipe. They also keep the later read from blocking.
  ASSERT_EQ(write(pipe_fds[1], dcx.data(), 4), 4);
  EXPECT_EQ(image_kind_of(pipe_fds[0]), ImageKind::none);  // not a regular file: nothing is read from it
  char first = 0;
  EXPECT_EQ(read(pipe_fds[0], &first, 1), 1);
  // Plain char may be signed, in which case 0xB1 would compare as a negative number without the
  // cast.
  EXPECT_EQ(static_cast<unsigned char>(first), 0xB1);
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  // A descriptor that can't be valid gives none, like a path that can't be opened.
  EXPECT_EQ(image_kind_of(-1), ImageKind::none);
}

// A TRN file starts with the 18-byte signature; a file shorter than that is
// one when it holds the signature's first bytes (none, for an empty file).
TEST(TrnHead, TheSignatureAsFarAsTheFileGoes) {
  // The refused rows include heads shorter than 18 bytes, such as "t" and the 15-byte text, so
  // being short doesn't excuse a wrong byte.
  const struct {
    const char* name;
    Bytes head;
    bool trn;
  } cases[] = {
      {"empty", "", true},
      {"the first byte", "T", true},
      {"the first 10 bytes", trn_sig.substr(0, 10), true},
      {"the first 17 bytes", trn_sig.substr(0, 17), true},
      {"the signature", trn_sig, true},
      {"the signature and lines", old_trn, true},
      {"a first byte in lower case", "t", false},
      {"the 17 bytes and a wrong last byte", trn_sig.substr(0, 17) + "\xBC", false},
      {"a wrong byte inside", "Tarn Imago File", false},
      {"a PNG signature", "\x89PNG\r\n\x1A\n", false},
      {"a PCX header", pcx_header(0, 9, 2), false},
  };
  for (const auto& c : cases) {
    const auto* data = reinterpret_cast<const unsigned char*>(c.head.data());
    EXPECT_EQ(is_trn_head(std::span<const unsigned char>(data, c.head.size())), c.trn) << c.name;
  }
}

}  // namespace
