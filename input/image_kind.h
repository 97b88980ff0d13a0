// SPDX-License-Identifier: MIT
// Whether a file holds a PCX or a DCX image, told by its first bytes: a
// file that is a page image is not one to write a TRN file over.
#pragma once

#include <cstddef>
#include <span>
#include <string>

enum class ImageKind { none, pcx, dcx };

// What a file's first bytes show: `head` holds its first 128 bytes, or all
// of it when it is shorter. A DCX file starts with its signature; a PCX
// header is 128 bytes: the maker mark, version 0, 2, 3, 4 or 5, encoding 0
// (none) or 1 (runs), and bits per pixel of a layout that is read (0, 1, 2,
// 4 or 8).
ImageKind image_kind(std::span<const unsigned char> head);

// The kind of the open file `fd`, read at its start without moving its
// position: none when it is not a regular file or cannot be read.
ImageKind image_kind_of(int fd);

// The kind of the file at the POSIX path `path`, links followed: none when
// nothing is there, when it is not a regular file (a FIFO or a device is not
// opened) or when it cannot be read.
ImageKind image_kind_of(const std::string& path);
