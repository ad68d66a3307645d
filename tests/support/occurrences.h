// How often a text holds a part, counted without overlap.
#pragma once

#include <string>

namespace vb {
namespace test {

inline int occurrences(const std::string& text, const std::string& part) {
  if (part.empty()) return 0;
  int n = 0;
  for (std::string::size_type at = text.find(part); at != std::string::npos;
       at = text.find(part, at + part.size()))
    ++n;
  return n;
}

}  // namespace test
}  // namespace vb
