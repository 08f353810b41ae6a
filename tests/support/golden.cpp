/*
 * Splits golden-vector text into fields and rebuilds the exact floating-point numbers from their
 * hex patterns, so expected values lose nothing to decimal rounding. readFile() delivers the
 * fields, hexDouble() and hexFloat() decode them, and bitsOf() prints a number back in the same
 * form.
 */
#include "support/golden.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace golden {

std::vector<Line> readFile(const std::string& path) {
  std::vector<Line> out;
  std::ifstream in(path);
  std::string text;
  int no = 0;
  while (std::getline(in, text)) {
    // Blank and comment lines count too, so lineNo is the real position in the file.
    ++no;
    if (text.empty() || text[0] == '#') continue;
    Line line;
    line.lineNo = no;
    std::istringstream fields(text);
    for (std::string f; fields >> f;) line.fields.push_back(f);
    if (!line.fields.empty()) out.push_back(std::move(line));
  }
  return out;
}

// std::stoull throws when the field does not begin with a hex number.
std::uint64_t hex(const std::string& field) { return std::stoull(field, nullptr, 16); }

double hexDouble(const std::string& field) { return std::bit_cast<double>(hex(field)); }

float hexFloat(const std::string& field) {
  return std::bit_cast<float>(static_cast<std::uint32_t>(hex(field)));
}

bool sameBits(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  // Comparing patterns tells 0.0 from -0.0, which == would call equal.
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

bool sameBits(float a, float b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

std::string bitsOf(double x) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(x)));
  return buf;
}

std::string bitsOf(float x) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(std::bit_cast<std::uint32_t>(x)));
  return buf;
}

}  // namespace golden
