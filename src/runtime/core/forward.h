// Forward declarations of the engine and media types that the runtime's records and
// seams name by pointer or reference only.
#pragma once

namespace engine::runner {
struct HybridModel;
}
namespace engine::kv_store {
class DiskStore;
}
namespace engine::guided {
struct JsonMask;
}
namespace engine::runner {
struct GenOutput;
struct TokenSink;
}  // namespace engine::runner
namespace engine::sampler {
struct Sampling;
struct CpuSampler;
}  // namespace engine::sampler
namespace engine::gemma4_dense {
struct Gemma4Model;
struct KvCache;
struct Fwd;
}  // namespace engine::gemma4_dense
namespace engine::flash_next {
struct Model;
struct Engine;
}
namespace engine::spark {
struct Model;
}
namespace engine::nemotron {
struct Model;
class Engine;
}
namespace engine::nemotron_parse {
struct VisionTrunk;
struct Decoder;
}  // namespace engine::nemotron_parse
namespace engine::nemotron_vl {
struct VisionTower;
}
namespace engine::dense {
struct DenseModel;
}
namespace media::asr {
struct AutEncoder;
}
namespace media::tts {
struct Speaker;
struct Talker;
struct Codec;
}  // namespace media::tts
