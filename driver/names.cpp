// SPDX-License-Identifier: MIT
#include "driver/names.h"

#include <algorithm>
#include <cstdio>

PathParts split_path(const std::string& path) {
  PathParts p;
  std::size_t start = 0;
  if (path.size() >= 2 && path[1] == ':') {
    p.drive = path.substr(0, 2);
    start = 2;
  }
  std::size_t sep = path.find_last_of("/\\");
  std::size_t name = start;
  if (sep != std::string::npos && sep >= start) {
    p.dir = path.substr(start, sep + 1 - start);
    name = sep + 1;
  }
  std::size_t dot = path.rfind('.');
  if (dot != std::string::npos && dot >= name) {
    p.base = path.substr(name, std::min<std::size_t>(dot - name, 8));
    p.ext = path.substr(dot, 4);
  } else {
    p.base = path.substr(name, 8);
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
  char name[24];  // six characters and any int
  std::snprintf(name, sizeof name, "%.6s%02d", base.c_str(), number);
  return name;
}

void upper_case(char* arg) {
  for (int i = 0; i < 80 && arg[i] != '\0'; ++i) {
    if (arg[i] >= 'a' && arg[i] <= 'z') arg[i] = static_cast<char>(arg[i] - 'a' + 'A');
  }
}
