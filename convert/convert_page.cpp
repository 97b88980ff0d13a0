// SPDX-License-Identifier: MIT
#include "convert/convert_page.h"

#include <cerrno>
#include <memory>
#include <new>

#include "input/run_stream.h"
#include "output/output.h"

namespace {

// Moves the decoded runs into lines until the page or its data ends.
PageResult move_lines(RunStream& runs, TrnWriter& writer) {
  const unsigned char* image;
  while (int n = runs.read_image(&image)) {
    const PlaceOutcome outcome = writer.place_image(image, n);
    if (outcome == PlaceOutcome::page_failed) return {PageEnd::write_failed, writer.write_error()};
    if (outcome == PlaceOutcome::page_complete) return {PageEnd::complete};
  }
  if (runs.read_error() != 0) return {PageEnd::read_failed, runs.read_error()};
  return {PageEnd::data_ended};
}

PageResult convert_with(const Page& page, RunStream& runs, TrnWriter& writer, TrnSink& sink, Progress& progress) {
  writer.start_page(page, sink, progress);
  if (int error = writer.write_header()) return {PageEnd::start_failed, error};
  progress.started();
  PageResult result = move_lines(runs, writer);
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
    RunStream runs(source, page.data_at);
    auto writer = std::make_unique<TrnWriter>();
    result = convert_with(page, runs, *writer, sink, progress);
  } catch (const std::bad_alloc&) {
    result = {PageEnd::no_memory, ENOMEM};
  }
  if (!result.whole()) sink.abandon();
  return result;
}
