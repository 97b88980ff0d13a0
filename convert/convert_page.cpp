// SPDX-License-Identifier: MIT
#include "convert/convert_page.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>

#include "input/run_stream.h"
#include "output/trn_writer.h"

namespace {

// Moves the image bytes, decoded or stored, into lines until the page or its
// data ends.
template <bool stored>
PageResult move_lines(RunStream& runs, TrnWriter& writer) {
  const unsigned char* image = nullptr;
  while (int n = stored ? runs.read_stored(&image) : runs.read_image(&image)) {
    const PlaceOutcome outcome = writer.place_image(image, n);
    if (outcome == PlaceOutcome::page_failed) return {PageEnd::write_failed, writer.write_error()};
    if (outcome == PlaceOutcome::page_complete) return {PageEnd::complete};
  }
  if (runs.read_error() != 0) return {PageEnd::read_failed, runs.read_error()};
  return {PageEnd::data_ended};
}

PageResult move_lines(RunStream& runs, TrnWriter& writer) {
  return runs.stored() ? move_lines<true>(runs, writer) : move_lines<false>(runs, writer);
}

// Whether a set bit is white on a 1-bit page, from a pass over its data of
// its own whose lines go to the count alone and which stops once the count
// decides: ended `counted` as read_failed when a read failed.
bool count_first(const Page& page, ByteSource& source, const TrnWriter& writer, PageResult& counted) {
  RunStream runs(source, page.data_at, page.run_length);
  SetBitCount count = writer.set_bit_count();
  auto counter = std::make_unique<TrnWriter>();
  NoProgress silent;
  counter->start_page(page, count, silent);
  counted = move_lines(runs, *counter);
  return count.white();
}

// The lines, the signature first, into a sink that holds none yet.
PageResult write_page(RunStream& runs, TrnWriter& writer, Progress& progress) {
  if (int error = writer.write_header()) return {PageEnd::start_failed, error};
  progress.started();
  return move_lines(runs, writer);
}

// The page written once more from its start with a set bit `white`, over
// what the first pass wrote; its count was shown by that pass.
PageResult write_again(const Page& page, ByteSource& source, TrnWriter& writer, TrnSink& sink, bool white) {
  if (int error = sink.rewind()) return {PageEnd::write_failed, error};
  RunStream runs(source, page.data_at, page.run_length);
  NoProgress silent;
  writer.start_page(page, sink, silent);
  writer.decide_set_bit(white);
  if (int error = writer.write_header()) return {PageEnd::write_failed, error};
  return move_lines(runs, writer);
}

// A 1-bit page's colours are decided by its set bits. A sink that can start
// over is written as the palette guesses while the bits are counted, and
// written again only when the count turns the page over (a page whose bits
// agree with its palette, the most common, is read once); any other sink
// (a stream) is given the lines only once the count has decided.
PageResult write_counted(const Page& page, ByteSource& source, RunStream& runs, TrnWriter& writer, TrnSink& sink,
                         Progress& progress) {
  if (!sink.rewinds()) {
    PageResult counted{PageEnd::data_ended};
    writer.decide_set_bit(count_first(page, source, writer, counted));
    if (counted.end == PageEnd::read_failed) return counted;
    return write_page(runs, writer, progress);
  }
  SetBitCount count = writer.set_bit_count();
  writer.watch_lines(count);
  PageResult result = write_page(runs, writer, progress);
  if (!result.whole() || count.white() == writer.guessed_white()) return result;
  return write_again(page, source, writer, sink, count.white());
}

PageResult convert_with(const Page& page, ByteSource& source, RunStream& runs, TrnWriter& writer, TrnSink& sink,
                        Progress& progress) {
  writer.start_page(page, sink, progress);
  PageResult result =
      writer.counts_bits() ? write_counted(page, source, runs, writer, sink, progress) : write_page(runs, writer, progress);
  // A dithered page holds its last lines back until the page ends.
  if (result.end == PageEnd::data_ended) {
    if (int error = writer.finish_lines()) return {PageEnd::write_failed, error};
  }
  result.lines = result.end == PageEnd::complete ? std::max<int>(page.nlines, 1) : writer.lines_so_far();
  if (result.whole()) {
    if (int error = sink.finish()) return {PageEnd::write_failed, error};
  }
  return result;
}

}  // namespace

// Its buffers, the writer's scan line among them, are the page's own: a page
// that cannot have them ends with no_memory, as does one whose sink cannot
// hold its bytes.
PageResult convert_page(const Page& page, ByteSource& source, TrnSink& sink, Progress& progress) {
  PageResult result{PageEnd::no_memory, ENOMEM};
  try {
    RunStream runs(source, page.data_at, page.run_length);
    auto writer = std::make_unique<TrnWriter>();
    result = convert_with(page, source, runs, *writer, sink, progress);
  } catch (const std::bad_alloc&) {
    result = {PageEnd::no_memory, ENOMEM};
  }
  if (!result.whole()) sink.abandon();
  return result;
}
