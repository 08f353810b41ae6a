// The production-size speech files of bench_tts, generated once under $TMPDIR (or named
// by ORV_BENCH_TTS_CODEC / ORV_BENCH_TTS_TALKER) and loaded once per run; null when one
// cannot be loaded.
#pragma once

namespace media::tts {
struct Codec;
struct Talker;
}  // namespace media::tts

namespace orvbench {

const media::tts::Codec* ttsBenchCodec();
const media::tts::Talker* ttsBenchTalker();

}  // namespace orvbench
