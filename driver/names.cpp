// SPDX-License-Identifier: MIT
#include "driver/names.h"

#include <algorithm>
#include <cstdio>

#include "platform/platform.h"

namespace {

// The length of the UTF-8 sequence that starts at `s[i]`, or 0 when none
// does (a stray continuation byte, an overlong form, a surrogate, past
// U+10FFFF, cut short).
std::size_t utf8_length(const std::string& s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  const unsigned lead = byte(i);
  if (lead < 0x80) return 1;
  std::size_t n = 0;
  unsigned low = 0x80;  // the range of the second byte
  unsigned high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong below
    if (lead == 0xED) high = 0x9F;  // surrogates above
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4;
    if (lead == 0xF0) low = 0x90;   // overlong below
    if (lead == 0xF4) high = 0x8F;  // past U+10FFFF above
  } else {
    return 0;
  }
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
  }
  return n;
}

bool is_utf8(const std::string& s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = utf8_length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// The first `n` bytes of a name part. A part that is valid UTF-8 is cut
// back to the start of a character it would split, so that the name stays
// one a UTF-8 locale can show; any other is cut by bytes.
std::string cut(const std::string& part, std::size_t n) {
  if (part.size() <= n) return part;
  if (is_utf8(part)) {
    while (n > 0 && (static_cast<unsigned char>(part[n]) & 0xC0) == 0x80) --n;
  }
  return part.substr(0, n);
}

}  // namespace

PathParts split_path(const std::string& path) {
  PathParts p;
  const std::size_t start = platform::drive_length(path);
  p.drive = path.substr(0, start);
  std::size_t sep = path.find_last_of(platform::dos_separators);
  std::size_t name = start;
  if (sep != std::string::npos && sep >= start) {
    p.dir = path.substr(start, sep + 1 - start);
    name = sep + 1;
  }
  std::size_t dot = path.rfind('.');
  if (dot != std::string::npos && dot >= name) {
    p.base = cut(path.substr(name, dot - name), 8);
    p.ext = '.';
    p.ext += cut(path.substr(dot + 1), 3);
  } else {
    p.base = cut(path.substr(name), 8);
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
  char digits[16];  // any int
  std::snprintf(digits, sizeof digits, "%02d", number);
  return cut(base, 6) + digits;
}

void upper_case(char* arg) {
  for (int i = 0; i < 80 && arg[i] != '\0'; ++i) arg[i] = platform::upper_case(arg[i]);
}
