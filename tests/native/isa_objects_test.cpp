// The per-ISA objects must not leak code built with their flags into portable callers:
// no weak (merged) functions and no static initialisers, so nothing compiled for AVX2
// or AVX-512 runs unless a dispatcher called into that unit after its tier check.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

TEST(IsaObjects, ExportNoMergeableCodeAndNoInitialisers) {
  namespace fs = std::filesystem;
  std::vector<fs::path> objects;
  for (const char* dir : {"orv_native_avx2.dir", "orv_native_avx512.dir", "orv_native_amx.dir"}) {
    const fs::path root = fs::path(ORV_BINARY_DIR) / "CMakeFiles" / dir;
    if (!fs::exists(root)) continue;
    for (const auto& e : fs::recursive_directory_iterator(root))
      if (e.path().extension() == ".o") objects.push_back(e.path());
  }
  if (objects.empty()) GTEST_SKIP() << "object files not found under " << ORV_BINARY_DIR;
  for (const auto& o : objects) {
    const std::string syms = run("nm --defined-only '" + o.string() + "'");
    std::size_t pos = 0;
    while (pos < syms.size()) {
      std::size_t eol = syms.find('\n', pos);
      if (eol == std::string::npos) eol = syms.size();
      const std::string line = syms.substr(pos, eol - pos);
      pos = eol + 1;
      // "<addr> <type> <name>"; weak code (W, V) or unique symbols would be merged with
      // other units' copies. The personality reference is data, not code.
      const std::size_t sp = line.find(' ');
      if (sp == std::string::npos || sp + 2 >= line.size()) continue;
      const char type = line[sp + 1];
      const std::string name = line.substr(sp + 3);
      if (name.rfind("DW.ref.", 0) == 0) continue;
      EXPECT_TRUE(type != 'W' && type != 'V' && type != 'u') << o.filename() << ": " << line;
    }
    const std::string sections = run("objdump -h '" + o.string() + "'");
    EXPECT_EQ(sections.find(".init_array"), std::string::npos) << o.filename();
    EXPECT_EQ(sections.find(".ctors"), std::string::npos) << o.filename();
  }
}

}  // namespace
