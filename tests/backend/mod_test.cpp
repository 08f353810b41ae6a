// The gpu.* settings, and the add-on search, probe and backend selection against the
// stand-in add-ons of the test tree.
#include "backend/mod.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/addons.h"
#include "support/tmpdir.h"

using backend::mod::GpuConfig;
using Entry = server::config::Value::MapEntry;

TEST(GpuConfig, MembersAndMessages) {
  struct Case {
    std::vector<Entry> members;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {{}, nullptr},
      {{{"device", "1"}, {"adapter-path", " /x.so "}}, nullptr},
      {{{"vendor-priority", "cuda, ,rocm"}}, nullptr},
      {{{"vendor-priority", "cuda,metal"}}, "gpu.vendor-priority: unknown vendor 'metal' (allowed: cuda, rocm)"},
      {{{"vendor-priority", " Cuda "}}, "gpu.vendor-priority: unknown vendor 'Cuda' (allowed: cuda, rocm)"},
      {{{"offload", "partial"}}, "gpu.offload='partial' unsupported (only 'all' in this release)"},
      {{{"offload", "all "}}, "gpu.offload='all ' unsupported (only 'all' in this release)"},
      {{{"memory-reserve-mb", " 2048 "}}, nullptr},
      {{{"memory-reserve-mb", "-1"}}, "gpu.memory-reserve-mb='-1' is not a non-negative integer"},
      {{{"minimum-memory-mb", ""}}, "gpu.minimum-memory-mb='' is not a non-negative integer"},
      {{{"allow-startup-fallback", "yes"}}, "gpu.allow-startup-fallback='yes' is not true/false"},
      {{{"retry-on-failure", " true "}}, nullptr},
      // Switches are compared exactly: only true, false, 1 and 0.
      {{{"retry-on-failure", "TRUE"}}, "gpu.retry-on-failure='TRUE' is not true/false"},
      {{{"layers", "3"}}, "unknown config key gpu.layers"},
      // The first bad member is the one reported.
      {{{"offload", "x"}, {"layers", "3"}}, "gpu.offload='x' unsupported (only 'all' in this release)"},
  };
  for (const auto& c : cases) {
    std::string message;
    auto r = GpuConfig::parse(c.members, message);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.has_value()) << message;
    } else {
      ASSERT_FALSE(r.has_value()) << c.error;
      EXPECT_EQ(r.error(), Err::InvalidGpuConfig);
      EXPECT_EQ(message, c.error);
    }
  }

  std::string message;
  auto r = GpuConfig::parse(std::vector<Entry>{{"device", "1"}, {"memory-reserve-mb", " 2048 "},
                                               {"minimum-memory-mb", "7"}, {"allow-startup-fallback", "0"},
                                               {"retry-on-failure", "1"}, {"adapter-path", " /x.so "}},
                            message);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->device, "1");
  EXPECT_EQ(r->adapter_path, " /x.so ");
  EXPECT_EQ(r->memory_reserve_mb, 2048u);
  EXPECT_EQ(r->minimum_memory_mb, 7u);
  EXPECT_FALSE(r->allow_startup_fallback);
  EXPECT_TRUE(r->retry_on_failure);
  // Defaults.
  GpuConfig d;
  EXPECT_EQ(d.vendor_priority, "cuda,rocm");
  EXPECT_EQ(d.offload, "all");
  EXPECT_EQ(d.memory_reserve_mb, 1024u);
  EXPECT_TRUE(d.allow_startup_fallback);
  EXPECT_FALSE(d.retry_on_failure);
}

// ---------------------------------------------------------------------------
// Search, probe and selection with the stand-in add-ons
// ---------------------------------------------------------------------------

namespace {

using backend::mod::Requested;
using backend::mod::SearchDirs;
using testsupport::fakeAddon;

// A copy of a stand-in add-on under another name (mode 0755 unless given).
std::string place(const std::string& dir, std::string_view name, std::string_view variant,
                  std::filesystem::perms mode = std::filesystem::perms(0755)) {
  std::string to = dir + "/" + std::string(name);
  std::filesystem::copy_file(fakeAddon(variant), to, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(to, mode);
  return to;
}

}  // namespace

// One adapter-path per row, probed by backend=auto: the reason for every refusal, and the
// device of every accepted add-on. No directory is searched while a path is set.
TEST(GpuSelect, AdapterPathTable) {
  testsupport::TmpDir exe;
  place(exe.path(), "liborvandel_cuda.so", "gpu_abi1");  // would be found by a search
  testsupport::TmpDir tmp;
  const std::string text = tmp.file("notes.so");
  { std::ofstream(text) << "not a library"; }
  const std::string loose = place(tmp.path(), "loose.so", "gpu_abi1", std::filesystem::perms(0775));
  struct Case {
    std::string path;
    std::string reason;   // empty: a device is found
    std::string backend;  // of the device
  };
  const std::string kDefault(backend::mod::kNoAdapterReason);
  const Case cases[] = {
      {"/nonexistent/liborvandel_cuda.so", kDefault, ""},
      {fakeAddon("gpu_abi3"), "adapter " + fakeAddon("gpu_abi3") + ": ABI version mismatch (want 2)", ""},
      {fakeAddon("gpu_abi1"), "", "cuda"},
      {fakeAddon("gpu_abi2"), "", "cuda"},
      {fakeAddon("gpu_abi2_noevalmedia"), "adapter " + fakeAddon("gpu_abi2_noevalmedia") + ": missing ABI symbol", ""},
      {fakeAddon("gpu_nosym"), "adapter " + fakeAddon("gpu_nosym") + ": missing ABI symbol", ""},
      {fakeAddon("gpu_probe_error"), "adapter " + fakeAddon("gpu_probe_error") + ": no usable device (fake: no device)",
       ""},
      {fakeAddon("gpu_opencl"), "adapter " + fakeAddon("gpu_opencl") + ": unknown backend kind 'opencl'", ""},
      {fakeAddon("gpu_rocm"), "", "rocm"},
      {text, text + " exists but failed to load: " + text + ": file too short", ""},
      {loose, loose + " exists but failed to load: refused: " + loose + " is writable by group or others", ""},
  };
  for (const Case& c : cases) {
    GpuConfig cfg;
    cfg.adapter_path = c.path;
    auto s = backend::mod::select(Requested::auto_, cfg, SearchDirs{exe.path(), "/nonexistent"});
    ASSERT_TRUE(s) << c.path;
    if (!c.reason.empty()) {
      EXPECT_EQ(s->selected, backend::mod::BackendKind::cpu) << c.path;
      EXPECT_FALSE(s->accelerated);
      EXPECT_FALSE(s->device);
      EXPECT_EQ(s->fallback_reason.value_or(""), c.reason);
      continue;
    }
    EXPECT_TRUE(s->accelerated) << c.path;
    EXPECT_FALSE(s->fallback_reason);
    ASSERT_TRUE(s->device);
    EXPECT_EQ(s->device->backend, c.backend);
    EXPECT_EQ(backend::mod::BackendKind_str(s->selected), c.backend);
    EXPECT_EQ(s->device->adapter_path, c.path);
    EXPECT_EQ(s->device->vendor, "FakeVendor");
    EXPECT_EQ(s->device->name, "Fake GPU 9000");
    EXPECT_EQ(s->device->uuid, "GPU-0000-fake");
    EXPECT_EQ(s->device->memory_total_mb, 24576u);
    EXPECT_EQ(s->device->memory_free_mb, 20000u);
  }
}

// Requested backends against what the add-on provides; cpu never probes.
TEST(GpuSelect, RequestedKinds) {
  testsupport::TmpDir none;
  const SearchDirs nowhere{none.path(), none.path()};
  struct Case {
    Requested req;
    std::string path;
    std::string error;     // empty: selected
    const char* selected;  // when selected
  };
  const std::string kNone =
      "backend=cuda requested but no usable GPU adapter: no GPU adapter library found (CPU-only install). Use "
      "backend=cpu or backend=auto.";
  const Case cases[] = {
      {Requested::cpu, fakeAddon("gpu_abi3"), "", "cpu"},
      {Requested::auto_, "", "", "cpu"},
      {Requested::cuda, "", kNone, nullptr},
      {Requested::cuda, fakeAddon("gpu_rocm"), "backend=cuda requested but the adapter provides 'rocm'", nullptr},
      {Requested::rocm, fakeAddon("gpu_rocm"), "", "rocm"},
      {Requested::cuda, fakeAddon("gpu_abi1"), "", "cuda"},
      {Requested::metal, fakeAddon("gpu_abi1"), "backend=metal requested but the adapter provides 'cuda'", nullptr},
      {Requested::rocm, fakeAddon("gpu_abi3"),
       "backend=rocm requested but no usable GPU adapter: adapter " + fakeAddon("gpu_abi3") +
           ": ABI version mismatch (want 2). Use backend=cpu or backend=auto.",
       nullptr},
  };
  for (const Case& c : cases) {
    GpuConfig cfg;
    cfg.adapter_path = c.path;
    auto s = backend::mod::select(c.req, cfg, nowhere);
    if (!c.error.empty()) {
      ASSERT_FALSE(s) << c.error;
      EXPECT_EQ(s.error(), c.error);
      continue;
    }
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->requested, c.req);
    EXPECT_EQ(backend::mod::BackendKind_str(s->selected), c.selected);
    EXPECT_EQ(s->accelerated, std::string_view(c.selected) != "cpu");
    EXPECT_EQ(s->fallback_reason.has_value(), c.req == Requested::auto_ && !s->accelerated);
  }
}

// Without an adapter-path: the program's directory first, then the system directory,
// each in the order of the default names; the last refusal is the reason.
TEST(GpuSelect, DirectorySearchOrder) {
  testsupport::TmpDir exe, sys;
  GpuConfig cfg;
  std::string reason;
  EXPECT_FALSE(backend::mod::probeGpu(cfg, SearchDirs{exe.path(), sys.path()}, reason));
  EXPECT_EQ(reason, backend::mod::kNoAdapterReason);

  place(sys.path(), "liborvandel_rocm.so", "gpu_rocm");
  auto d = backend::mod::probeGpu(cfg, SearchDirs{exe.path(), sys.path()}, reason);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->adapter_path, sys.file("liborvandel_rocm.so"));
  // Without a program directory only the system directory is searched.
  d = backend::mod::probeGpu(cfg, SearchDirs{std::nullopt, sys.path()}, reason);
  ASSERT_TRUE(d);

  // The program's directory comes first, and within it the names in their order; a
  // refused earlier candidate does not stop the search.
  place(exe.path(), "liborvandel_llamacpp.so", "gpu_abi3");
  place(exe.path(), "liborvandel_cuda.so", "gpu_abi1");
  d = backend::mod::probeGpu(cfg, SearchDirs{exe.path(), sys.path()}, reason);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->adapter_path, exe.file("liborvandel_cuda.so"));
  EXPECT_EQ(d->backend, "cuda");

  // Nothing usable anywhere: the reason is the last refusal.
  std::filesystem::remove(exe.file("liborvandel_cuda.so"));
  place(sys.path(), "liborvandel_rocm.so", "gpu_probe_error");
  EXPECT_FALSE(backend::mod::probeGpu(cfg, SearchDirs{exe.path(), sys.path()}, reason));
  EXPECT_EQ(reason, "adapter " + sys.file("liborvandel_rocm.so") + ": no usable device (fake: no device)");
}

// A device name that fills its 128 bytes without a NUL comes out as 128 characters.
TEST(GpuSelect, FullLengthDeviceName) {
  std::string reason;
  auto d = backend::mod::tryAdapterAt(fakeAddon("gpu_longname"), reason);
  ASSERT_TRUE(d) << reason;
  EXPECT_EQ(d->name, std::string(128, 'N'));
  EXPECT_EQ(d->vendor, "FakeVendor");
}
