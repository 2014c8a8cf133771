#pragma once
// Reads the reference vectors in tests/protocol/vectors (written by make_vectors.js):
// one case a line, "<hex> TAB <expected text>", lines starting with "#" skipped.

#include <cstddef>
#include <fstream>
#include <string>
#include <vector>

namespace tarnwick::protocol::testing {

struct VectorLine {
  std::size_t line_number = 0;
  std::string hex;       // the input, as hexadecimal digits
  std::string expected;  // the oracle's text
};

inline std::string vector_path(const std::string& name) {
  return std::string(TW_SOURCE_DIR) + "/tests/protocol/vectors/" + name;
}

// The cases of one vector file; empty when the file is missing (callers assert on the count).
inline std::vector<VectorLine> read_vectors(const std::string& name) {
  std::vector<VectorLine> lines;
  std::ifstream in(vector_path(name), std::ios::binary);
  std::string line;
  for (std::size_t number = 1; std::getline(in, line); ++number) {
    if (line.empty() || line.front() == '#') continue;
    const auto tab = line.find('\t');
    if (tab == std::string::npos) continue;
    lines.push_back({number, line.substr(0, tab), line.substr(tab + 1)});
  }
  return lines;
}

inline std::string bytes_from_hex(const std::string& hex) {
  auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  }
  return bytes;
}

}  // namespace tarnwick::protocol::testing
