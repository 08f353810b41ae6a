#include "backend/mod.h"

#include <gtest/gtest.h>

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
      {{{"retry-on-failure", " TRUE "}}, nullptr},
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
                                               {"retry-on-failure", "True"}, {"adapter-path", " /x.so "}},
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
