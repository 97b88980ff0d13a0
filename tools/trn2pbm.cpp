// trn2pbm FILE.TRN [OUT.PBM]: writes a TRN page as a binary PBM, 2560 pixels
// wide with one row per TRN line, to OUT.PBM or standard output.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <vector>

#include "tools/trn.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::cerr << "usage: trn2pbm FILE.TRN [OUT.PBM]\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::perror(argv[1]);
    return 1;
  }
  std::vector<unsigned char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  TrnImage image = decode_trn(data.data(), data.size());
  if (!image.error.empty()) {
    std::cerr << "trn2pbm: " << argv[1] << ": " << image.error << '\n';
    return 1;
  }
  std::ofstream file;
  if (argc == 3) {
    file.open(argv[2], std::ios::binary | std::ios::trunc);
    if (!file) {
      std::perror(argv[2]);
      return 1;
    }
  }
  std::ostream& out = argc == 3 ? file : std::cout;
  out << "P4\n" << trn_width << ' ' << image.lines << '\n';
  out.write(reinterpret_cast<const char*>(image.rows.data()), static_cast<std::streamsize>(image.rows.size()));
  out.flush();
  if (!out) {
    std::cerr << "trn2pbm: " << (argc == 3 ? argv[2] : "standard output") << ": write failed\n";
    return 1;
  }
  return 0;
}
