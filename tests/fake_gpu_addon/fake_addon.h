// What the stand-in GPU add-on (fake_addon.cpp) records of its media calls, in a plain
// layout that tests read through orv_fake_media_item after looking the controls up with
// dlsym, and the controls' types.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// One media item the last orv_stream_eval_media call was given.
struct FakeMediaItem {
  std::int32_t kind;
  std::uint32_t width;
  std::uint32_t height;
  std::uint32_t rgb_len;        // bytes read: width * height * 3 for a picture, else 0
  std::uint8_t first[12];       // the first bytes of a picture (fewer when it is smaller)
  std::uint64_t rgb_hash;       // FNV-1a of all of a picture's bytes
  float first_sample;           // an audio item's first sample (0 when it has none)
};

// Counts of the media group since the last orv_fake_media_reset.
struct FakeMediaCounts {
  std::int32_t media_open;      // successful opens
  std::int32_t media_free;
  std::int32_t stream_free;
  std::int32_t eval_media;      // calls of orv_stream_eval_media
  std::int32_t eval;            // calls of orv_stream_eval
};

}  // extern "C"

namespace fake_gpu {

// The FNV-1a hash the add-on records of a picture's bytes.
inline std::uint64_t fnv1a(const std::uint8_t* p, std::size_t n) {
  std::uint64_t h = 14695981039346656037ull;
  for (std::size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= 1099511628211ull;
  }
  return h;
}

// Control signatures (dlsym names in comments).
using MediaResetFn = void (*)();                                          // orv_fake_media_reset
using MediaCapsFn = void (*)(int has_vision, int has_audio, int rate, const char* marker);  // orv_fake_media_caps
// Failure texts for media_open, stream_open and stream_eval_media; null: no failure.
using MediaFailFn = void (*)(const char* media_open, const char* stream_open, const char* eval_media);  // orv_fake_media_fail
using FailEvalAtFn = void (*)(int nth, const char* text);                 // orv_fake_fail_eval_at
using ScriptFn = void (*)(const int* ids, int n);                         // orv_fake_script
using PositionsFn = void (*)(int per_item);                               // orv_fake_item_positions
using CountsFn = void (*)(FakeMediaCounts* out);                          // orv_fake_media_counts
using PromptFn = void (*)(char* out, std::size_t cap);                    // orv_fake_media_prompt
using PathFn = void (*)(char* out, std::size_t cap);                      // orv_fake_media_path
using ItemCountFn = int (*)();                                            // orv_fake_media_items
using ItemFn = int (*)(int i, FakeMediaItem* out);                        // orv_fake_media_item
using OnEvalMediaFn = void (*)(void (*fn)(void* ctx), void* ctx);         // orv_fake_on_eval_media

}  // namespace fake_gpu
