// Reader for golden-vector files: one vector per line, whitespace-separated
// fields, the first naming the function; '#' starts a comment line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace golden {

struct Line {
  int lineNo = 0;
  std::vector<std::string> fields;
};

// All lines of the file; an unreadable file gives an empty list.
std::vector<Line> readFile(const std::string& path);

// Field as an unsigned hex bit pattern.
std::uint64_t hex(const std::string& field);

double hexDouble(const std::string& field);
float hexFloat(const std::string& field);

// Bit-identical, except that any NaN matches any NaN.
bool sameBits(double a, double b);
bool sameBits(float a, float b);

// Bit pattern as 16 (double) or 8 (float) hex digits, for failure messages.
std::string bitsOf(double x);
std::string bitsOf(float x);

}  // namespace golden
