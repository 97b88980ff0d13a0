// SPDX-License-Identifier: MIT
// Names and messages as text: a manifest field holds any bytes on one line,
// and a name shown on a terminal cannot drive it.
#pragma once

#include <string>
#include <string_view>

namespace tree {

// Tabs, newlines and backslashes as \t, \n and \\, so that a field of a
// tab-separated line holds any bytes.
std::string escape_field(std::string_view text);
// The bytes an escaped field stands for.
std::string unescape_field(std::string_view field);

// A name for a message: escaped as a field, and every other byte from 0x01
// to 0x1F and 0x7F shown as '?' (an escape sequence in a file name must not
// reach the terminal).
std::string shown(std::string_view name);

// `text` with every byte from 0x01 to 0x1F and 0x7F shown as '?'.
std::string printable(std::string_view text);

// The fields of a tab-separated line, as they stand.
std::string_view next_field(std::string_view& line);

}  // namespace tree
