// SPDX-License-Identifier: MIT
#include "tree/text.h"

#include "platform/platform.h"

namespace tree {

// Turns any bytes into one field of a tab-separated line and back: since escape_field leaves no
// raw tab or newline, a line can be split by next_field first and each field unescaped after.
std::string escape_field(std::string_view text) {
  std::string field;
  field.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '\\': field += "\\\\"; break;
      case '\t': field += "\\t"; break;
      case '\n': field += "\\n"; break;
      default: field += c;
    }
  }
  return field;
}

std::string unescape_field(std::string_view field) {
  std::string text;
  text.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    // A backslash that ends the field has nothing to escape and stays.
    if (field[i] != '\\' || i + 1 == field.size()) {
      text += field[i];
      continue;
    }
    const char next = field[++i];
    text += next == 't' ? '\t' : next == 'n' ? '\n' : next;
  }
  return text;
}

std::string printable(std::string_view text) { return platform::shown_name(text); }

std::string shown(std::string_view name) { return printable(escape_field(name)); }

std::string_view next_field(std::string_view& line) {
  const std::size_t tab = line.find('\t');
  const std::string_view field = line.substr(0, tab);
  // "a\tb" gives "a" and leaves "b"; without a tab the line becomes empty.
  line = tab == std::string_view::npos ? std::string_view() : line.substr(tab + 1);
  return field;
}

}  // namespace tree
