// Text of things a test compares: a whole file, and a value as `<<` writes it.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace vb {
namespace test {

// Empty when the file cannot be read.
inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

template <class T>
std::string streamed(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

}  // namespace test
}  // namespace vb
