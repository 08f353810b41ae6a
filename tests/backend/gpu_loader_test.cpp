// Opening add-on libraries: the stand-in GPU add-on of the test tree at each interface
// version it can claim, libraries that are missing or lack the interface, the record
// layouts, the probe, the image add-on's loader, and the ownership rule for add-on files.
#include "backend/gpu_loader.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "backend/addon_file.h"
#include "backend/img_loader.h"
#include "support/tmpdir.h"

#include "support/addons.h"

namespace {

using backend::gpu_loader::Adapter;

const std::string kFake = testsupport::fakeAddon("gpu_addon");

// Sets the version the stand-in reports. Its state lives in the library, shared by every
// handle of it, so one handle stays open for the whole test to keep it loaded.
void setAbi(int abi) {
  static void* h = dlopen(kFake.c_str(), RTLD_LAZY);
  ASSERT_NE(h, nullptr) << dlerror();
  auto set = reinterpret_cast<int (*)(int, int, int)>(dlsym(h, "orv_fake_set"));
  ASSERT_NE(set, nullptr);
  set(abi, 0, 0);
}

TEST(GpuLoader, OpenByVersionAndPath) {
  struct Case {
    std::string path;
    int abi;
    std::optional<Err> err;
  };
  const Case cases[] = {
      {kFake, 1, std::nullopt},                         // text-only interface
      {kFake, 2, Err::SymbolMissing},                    // claims media, has none of it
      {kFake, 3, Err::AbiMismatch},
      {kFake, 0, Err::AbiMismatch},
      {"/nonexistent/liborvandel_x.so", 1, Err::LibraryNotFound},
      {std::string(4096, 'a'), 1, Err::LibraryNotFound},
      {"/lib/x86_64-linux-gnu/libm.so.6", 1, Err::SymbolMissing},  // a library without the interface
      {"libm.so.6", 1, Err::LibraryNotFound},  // a bare name is a path like any other, not a search
  };
  for (const Case& c : cases) {
    setAbi(c.abi);
    auto a = backend::gpu_loader::open(c.path);
    if (c.err) {
      ASSERT_FALSE(a) << c.path.substr(0, 60) << " abi " << c.abi;
      EXPECT_EQ(a.error(), *c.err) << c.path.substr(0, 60) << " abi " << c.abi;
      continue;
    }
    ASSERT_TRUE(a) << errName(a.error());
    EXPECT_FALSE(a->hasMedia());
    EXPECT_EQ(a->abi_version(), 1);
    char err[256] = {};
    auto be = a->backend_init(err, sizeof err);
    auto m = a->model_load(be, "x.gguf", nullptr, err, sizeof err);
    EXPECT_EQ(a->model_n_vocab(m), 256);
    a->close();
    EXPECT_EQ(a->lib, nullptr);
    EXPECT_EQ(a->stream_eval, nullptr);
  }
  setAbi(1);
}

// Every interface symbol of a version-2 add-on resolves; the probe fills the record.
TEST(GpuLoader, MediaGroupAndProbe) {
  auto a = backend::gpu_loader::open(testsupport::fakeAddon("gpu_abi2"));
  ASSERT_TRUE(a) << errName(a.error());
  EXPECT_TRUE(a->hasMedia());
  EXPECT_STREQ(a->media_marker(), "<__media__>");
  backend::gpu_loader::Probe p = backend::gpu_loader::probeDevice(*a);
  EXPECT_TRUE(p.ok);
  EXPECT_EQ(p.backend, "cuda");
  EXPECT_EQ(p.name, "Fake GPU 9000");
  EXPECT_EQ(p.memory_total_mb, 24576u);
  EXPECT_EQ(p.err, "");
  a->close();

  auto b = backend::gpu_loader::open(testsupport::fakeAddon("gpu_probe_error"));
  ASSERT_TRUE(b);
  p = backend::gpu_loader::probeDevice(*b);
  EXPECT_FALSE(p.ok);
  EXPECT_EQ(p.err, "fake: no device");
  EXPECT_EQ(p.backend, "");
  b->close();
}

// The image add-on: exactly version 1 and all five symbols.
TEST(ImgLoader, OpenTable) {
  const std::string img = testsupport::fakeAddon("image_addon");
  void* keep = dlopen(img.c_str(), RTLD_LAZY);  // keeps the stand-in's controls alive
  ASSERT_NE(keep, nullptr);
  auto set = reinterpret_cast<void (*)(int, int, int, int)>(dlsym(keep, "orv_fake_img_set"));
  struct Case {
    std::string path;
    int abi;
    std::optional<Err> err;
  };
  const Case cases[] = {
      {img, 1, std::nullopt},
      {img, 2, Err::AbiMismatch},
      {img, 0, Err::AbiMismatch},
      {testsupport::fakeAddon("image_nosym"), 1, Err::SymbolMissing},
      {testsupport::fakeAddon("gpu_abi1"), 1, Err::SymbolMissing},
      {"/nonexistent/libimg.so", 1, Err::LibraryNotFound},
  };
  for (const Case& c : cases) {
    set(c.abi, 0, 0, 0);
    auto a = backend::img_loader::open(c.path);
    if (c.err) {
      ASSERT_FALSE(a) << c.path;
      EXPECT_EQ(a.error(), *c.err) << c.path << " abi " << c.abi;
      continue;
    }
    ASSERT_TRUE(a) << errName(a.error());
    EXPECT_EQ(a->abi_version(), 1);
    a->close();
  }
  set(1, 0, 0, 0);
  dlclose(keep);
}

// Only a regular file owned by root or this user and not writable by group or others,
// in a directory of the same kind, is loaded; links are followed to the file they name.
TEST(AddonFile, OwnershipRule) {
  namespace fs = std::filesystem;
  testsupport::TmpDir dir;
  const std::string good = dir.file("good.so");
  fs::copy_file(testsupport::fakeAddon("gpu_abi1"), good);
  fs::permissions(good, fs::perms(0755));
  fs::create_symlink(good, dir.file("link.so"));
  fs::create_directory(dir.file("sub"));

  auto opens = [](const std::string& path) {
    auto lib = backend::addon_file::openLibrary(path);
    if (lib) dlclose(*lib);
    return lib.has_value();
  };
  EXPECT_TRUE(opens(good));
  EXPECT_TRUE(opens(dir.file("link.so")));
  EXPECT_TRUE(backend::addon_file::lastError().empty());

  struct Case {
    std::string name;
    std::function<void()> change, undo;
    std::string why;
  };
  const Case cases[] = {
      {"group-writable file", [&] { fs::permissions(good, fs::perms(0775)); },
       [&] { fs::permissions(good, fs::perms(0755)); }, good + " is writable by group or others"},
      {"world-writable file", [&] { fs::permissions(good, fs::perms(0757)); },
       [&] { fs::permissions(good, fs::perms(0755)); }, good + " is writable by group or others"},
      {"world-writable directory", [&] { fs::permissions(dir.path(), fs::perms(0777)); },
       [&] { fs::permissions(dir.path(), fs::perms(0700)); },
       "directory " + dir.path() + " is writable by group or others"},
      {"another user's file", [&] { ASSERT_EQ(::chown(good.c_str(), 4242, 4242), 0); },
       [&] { ASSERT_EQ(::chown(good.c_str(), ::geteuid(), ::getegid()), 0); },
       good + " is owned by uid 4242, neither root nor the server's user"},
      {"another user's directory", [&] { ASSERT_EQ(::chown(dir.path().c_str(), 4242, 4242), 0); },
       [&] { ASSERT_EQ(::chown(dir.path().c_str(), ::geteuid(), ::getegid()), 0); },
       "directory " + dir.path() + " is owned by uid 4242, neither root nor the server's user"},
  };
  const bool root = ::geteuid() == 0;
  for (const Case& c : cases) {
    if (c.name.starts_with("another") && !root) continue;  // only root can give files away
    c.change();
    EXPECT_FALSE(opens(good)) << c.name;
    EXPECT_EQ(backend::addon_file::lastError(), "refused: " + c.why) << c.name;
    EXPECT_FALSE(opens(dir.file("link.so"))) << c.name;  // the link leads to the same file
    c.undo();
    EXPECT_TRUE(opens(good)) << c.name;
  }
  EXPECT_FALSE(opens(dir.file("sub")));
  EXPECT_EQ(backend::addon_file::lastError(), "refused: " + dir.file("sub") + " is not a regular file");
  EXPECT_FALSE(opens(dir.file("missing.so")));
  EXPECT_EQ(backend::addon_file::lastError(), dir.file("missing.so") + ": No such file or directory");
}

}  // namespace
