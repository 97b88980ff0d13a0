// SPDX-License-Identifier: MIT
#include "convert/convert_page.h"

#include <cerrno>
#include <memory>
#include <new>

#include "input/run_stream.h"
#include "output/output.h"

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

// The set bits of a 1-bit page's lines, counted by a pass over its data of
// its own that writes nothing; a read that fails ends the count as the end
// of the data would (the conversion then meets it too).
BitCount count_set_bits(const Page& page, ByteSource& source) {
  RunStream runs(source, page.data_at, page.run_length);
  auto counter = std::make_unique<TrnWriter>();
  MemorySink nothing;
  counter->start_counting(page, nothing);
  move_lines(runs, *counter);
  return counter->bit_count();
}

// A 1-bit page whose palette is not trusted is read twice: its bits decide
// which of them is white before its first line is written.
PageResult convert_with(const Page& page, ByteSource& source, RunStream& runs, TrnWriter& writer, TrnSink& sink,
                        Progress& progress) {
  writer.start_page(page, sink, progress);
  if (writer.decided_by_bits()) writer.decide_set_bit(set_bit_white(writer.colours(), count_set_bits(page, source)));
  if (int error = writer.write_header()) return {PageEnd::start_failed, error};
  progress.started();
  PageResult result = move_lines(runs, writer);
  if (result.end == PageEnd::data_ended) {
    if (int error = writer.finish_lines()) return {PageEnd::write_failed, error};
  }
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
