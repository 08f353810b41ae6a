#!/usr/bin/env bash
# Starts the built server on a free 127.0.0.1 port and drives it with the openai client.
#   run.sh <orvandel binary> stub
#   run.sh <orvandel binary> tiny <orvandel-mkmodel binary>
#   run.sh <orvandel binary> tiny38 <orvandel-mkmodel binary>   (a model prompted in the Qwen38 format)
#   run.sh <orvandel binary> https   the stub engine over TLS, with a test CA the client
#                                    trusts through NODE_EXTRA_CA_CERTS
#   run.sh <orvandel binary> nemotron <orvandel-mkmodel binary>
#   run.sh <orvandel binary> sessions <orvandel-mkmodel binary>   sessions and memories on a
#                                    tiny model that also embeds (sessions_client.mjs)
#   run.sh <orvandel binary> gemma4 <orvandel-mkmodel binary>      (a dense Gemma4 model)
#   run.sh <orvandel binary> gemma4moe <orvandel-mkmodel binary>   (a Gemma4 expert model)
#   run.sh <orvandel binary> spark <orvandel-mkmodel binary>
#   run.sh <orvandel binary> vl <orvandel-mkmodel binary>   the tiny model with its vision
#                                    projector: chats, embeddings and rerank with pictures
#   run.sh <orvandel binary> gemma4media <orvandel-mkmodel binary>  a Gemma4 model with its
#                                    unified media projector: picture and audio chats
#                                    (gemma4_media_client.mjs)
#   run.sh <orvandel binary> asr <orvandel-mkmodel binary>  transcriptions with a speech
#                                    model and its audio projector (asr_client.mjs), and a
#                                    second server without asr-model
#   run.sh <orvandel binary> addon <orvandel-mkmodel binary> <stand-in GPU add-on>
#                                    backend=cuda with the stand-in add-on of the tests: the
#                                    tiny model and a speech model on it, with their projector
#                                    files; a chat with a picture and a transcription answer
#                                    the add-on's scripted text
#   run.sh <orvandel binary> media <orvandel-mkmodel binary> <fake GPU add-on library>
#                                    every media road (media_client.mjs): the vision model,
#                                    a Gemma4 model with its media projector, the speech
#                                    stack with the chat sidecar on; a second server with
#                                    the add-on attached
#   run.sh <orvandel binary> speech <orvandel-mkmodel binary>  speech synthesis with a
#                                    generated talker and codec (speech_client.mjs)
#   run.sh <orvandel binary> roads <orvandel-mkmodel binary>  every media road from files the
#                                    generator writes with the options a newcomer would use
#                                    (roads_client.mjs): Qwen-VL, Gemma4 with a unified
#                                    projector and with vision and audio encoders, speech
#                                    recognition, speech with a cloned voice
#   run.sh <orvandel binary> nemotron_vl <orvandel-mkmodel binary>  a generated Nemotron
#                                    vision-language model (width 5120) with its full-size
#                                    image tower (roads_client.mjs; minutes on a few cores)
#   run.sh <orvandel binary> document <orvandel-mkmodel binary>  the full-size document-
#                                    parsing model: a page, streamed (roads_client.mjs;
#                                    minutes of trunk work even on many cores)
# Exit status 77 (a skip for ctest) when node or the npm packages are absent, and for
# nemotron_vl and document on fewer than 8 CPUs or with less than 16 GB of memory
# available, unless ORV_TEST_FULL_SIZE=1 (their 4 GB and minutes of work are too much
# for a suite run on a small machine); ORV_TEST_FULL_SIZE=0 skips them everywhere.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=$1
mode=$2
if [ "$mode" = "nemotron_vl" ] || [ "$mode" = "document" ]; then
  # The full-size roads run where the machine can carry them: at least 8 CPUs for this
  # process and 16 GB of memory available (ORV_TEST_FULL_SIZE=1 runs them anyway, =0 never).
  full=${ORV_TEST_FULL_SIZE:-auto}
  if [ "$full" = "auto" ]; then
    avail_kb=$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo 2>/dev/null)
    if [ "$(nproc)" -ge 8 ] && [ "${avail_kb:-0}" -ge 16000000 ]; then full=1; else full=0; fi
  fi
  if [ "$full" != "1" ]; then
    echo "skip: the full-size $mode road runs on 8 or more CPUs with 16 GB available, or with ORV_TEST_FULL_SIZE=1"
    exit 77
  fi
fi
if ! command -v node >/dev/null 2>&1 || [ ! -d "$here/node_modules/openai" ]; then
  echo "skip: node or tests/e2e/node_modules missing (run: cd tests/e2e && npm ci)"
  exit 77
fi

work=$(mktemp -d)
pid=""
pid2=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; fi
  if [ -n "$pid2" ]; then kill "$pid2" 2>/dev/null; wait "$pid2" 2>/dev/null; fi
  rm -rf "$work"
}
trap cleanup EXIT

props=(-Dorvandel.config.server.port=0 -Dorvandel.config.min-ram-gb=0 -Dorvandel.config.server.api-key=e2e-key)
client_mode=stub
if [ "$mode" = "tiny" ] || [ "$mode" = "tiny38" ]; then
  mkdir -p "$work/models"
  extra=()
  [ "$mode" = "tiny38" ] && extra=(--nextn 1)
  "$3" --preset tiny --arch qwen35 --type Q8_0 "${extra[@]}" -o "$work/models/tiny.gguf" >/dev/null || exit 1
  props+=(-Dorvandel.config.model=tiny)
  client_mode=real
elif [ "$mode" = "sessions" ]; then
  # One model for chat, summaries and memory embeddings; a low turn limit so that a short
  # conversation is compacted.
  mkdir -p "$work/models"
  "$3" --preset tiny --arch qwen35 --type Q8_0 -o "$work/models/tiny.gguf" >/dev/null || exit 1
  max_turns=8
  props+=(-Dorvandel.config.model=tiny -Dorvandel.config.memories-embed-model=tiny
          -Dorvandel.config.sessions-dir="$work/sessions" -Dorvandel.config.memories-dir="$work/memories"
          -Dorvandel.config.sessions-max-turns=$max_turns)
elif [ "$mode" = "gemma4" ] || [ "$mode" = "gemma4moe" ]; then
  mkdir -p "$work/models"
  extra=()
  [ "$mode" = "gemma4moe" ] && extra=(--experts 4 --top-k 2 --expert-ffn 128)
  "$3" --preset tiny --arch gemma4 --type Q4_0 "${extra[@]}" -o "$work/models/g4.gguf" >/dev/null || exit 1
  props+=(-Dorvandel.config.model=g4)
  client_mode=gemma4
elif [ "$mode" = "gemma4media" ]; then
  mkdir -p "$work/models"
  "$3" --preset tiny --arch gemma4 --type Q8_0 -o "$work/models/g4.gguf" >/dev/null || exit 1
  "$3" --preset tiny --projector gemma4uv --type Q8_0 -o "$work/models/g4-mmproj.gguf" >/dev/null || exit 1
  props+=(-Dorvandel.config.model=g4)
elif [ "$mode" = "nemotron" ]; then
  mkdir -p "$work/models"
  "$3" --preset tiny --arch nemotron_h --type Q8_0 -o "$work/models/nemo.gguf" >/dev/null || exit 1
  props+=(-Dorvandel.config.model=nemo)
  client_mode=nemotron
elif [ "$mode" = "vl" ]; then
  mkdir -p "$work/models"
  "$3" --preset tiny --arch qwen35 --type Q8_0 --words yes,no -o "$work/models/tiny.gguf" >/dev/null || exit 1
  "$3" --preset tiny --arch clip -o "$work/models/tiny-mmproj.gguf" >/dev/null || exit 1
  props+=(-Dorvandel.config.model=tiny)
  client_mode=vl
elif [ "$mode" = "asr" ]; then
  mkdir -p "$work/models"
  "$3" --preset tiny --arch qwen35 --type Q8_0 -o "$work/models/tiny.gguf" >/dev/null || exit 1
  "$3" --preset tiny --arch qwen3asr -o "$work/models/speech.gguf" >/dev/null || exit 1
  "$3" --preset tiny --arch clip-audio -o "$work/models/mmproj-qwen3-asr.gguf" >/dev/null || exit 1
  props+=(-Dorvandel.config.model=tiny)
  noasr_props=("${props[@]}")
  props+=(-Dorvandel.config.asr-model=speech)
elif [ "$mode" = "addon" ]; then
  mkdir -p "$work/models"
  "$3" --preset tiny --arch qwen35 --type Q8_0 -o "$work/models/tiny.gguf" >/dev/null || exit 1
  "$3" --preset tiny --arch clip -o "$work/models/tiny-mmproj.gguf" >/dev/null || exit 1
  "$3" --preset tiny --arch qwen3asr -o "$work/models/speech.gguf" >/dev/null || exit 1
  "$3" --preset tiny --arch clip-audio -o "$work/models/mmproj-qwen3-asr.gguf" >/dev/null || exit 1
  props+=(-Dorvandel.config.model=tiny -Dorvandel.config.asr-model=speech -Dorvandel.config.max-tokens=6
          -Dorvandel.config.backend=cuda -Dorvandel.config.gpu.adapter-path="$4")
  # The stand-in answers "Hello!" (ids 39 68 75 75 78 0: byte - 33 in the generated
  # vocabularies) and hears audio.
  export ORV_FAKE_GPU_SCRIPT=39,68,75,75,78,0 ORV_FAKE_GPU_HAS_AUDIO=1
  client_mode=addon
elif [ "$mode" = "media" ]; then
  mkdir -p "$work/models"
  "$3" --preset tiny --arch qwen35 --type Q8_0 -o "$work/models/tiny.gguf" >/dev/null || exit 1
  "$3" --preset tiny --arch clip -o "$work/models/tiny-mmproj.gguf" >/dev/null || exit 1
  "$3" --preset tiny --arch gemma4 --type Q4_0 -o "$work/models/g4.gguf" >/dev/null || exit 1
  "$3" --preset tiny --projector gemma4uv -o "$work/models/g4-mmproj.gguf" >/dev/null || exit 1
  "$3" --preset tiny --arch qwen3asr -o "$work/models/speech.gguf" >/dev/null || exit 1
  "$3" --preset tiny --arch clip-audio -o "$work/models/mmproj-qwen3-asr.gguf" >/dev/null || exit 1
  "$3" --preset tiny --speech talker -o "$work/models/talker.gguf" >/dev/null || exit 1
  "$3" --preset tiny --speech codec -o "$work/models/codec.gguf" >/dev/null || exit 1
  props+=(-Dorvandel.config.model=tiny -Dorvandel.config.asr-model=speech -Dorvandel.config.tts-talker=talker
          -Dorvandel.config.tts-codec=codec)
  addon_props=("${props[@]}" -Dorvandel.config.backend=cuda -Dorvandel.config.gpu.adapter-path="$4")
  export ORV_ASR_SIDECAR=1
elif [ "$mode" = "roads" ]; then
  mkdir -p "$work/models/tts-voices"
  "$3" --arch qwen35 --type Q8_0 -o "$work/models/vl.gguf" >/dev/null || exit 1
  "$3" --arch clip -o "$work/models/vl-mmproj.gguf" >/dev/null || exit 1
  "$3" --arch gemma4 --type Q8_0 -o "$work/models/g4.gguf" >/dev/null || exit 1
  "$3" --projector gemma4uv --positions 64 -o "$work/models/g4-mmproj.gguf" >/dev/null || exit 1
  "$3" --arch gemma4 --type Q8_0 -o "$work/models/g4t.gguf" >/dev/null || exit 1
  "$3" --projector gemma4v+gemma4a --out-dim 256 --patch 16 --positions 128 \
    -o "$work/models/g4t-mmproj.gguf" >/dev/null || exit 1
  "$3" --arch qwen3asr -o "$work/models/speech.gguf" >/dev/null || exit 1
  "$3" --arch clip-audio -o "$work/models/mmproj-qwen3-asr.gguf" >/dev/null || exit 1
  "$3" --speech talker --speaker -o "$work/models/talker.gguf" >/dev/null || exit 1
  "$3" --speech codec -o "$work/models/codec.gguf" >/dev/null || exit 1
  # The voice to clone: two seconds at 24 kHz.
  node --input-type=module -e "import { wavOf } from '$here/media_files.mjs';
    import { writeFileSync } from 'node:fs'; writeFileSync('$work/models/tts-voices/anna.wav', wavOf(2, 24000));" || exit 1
  # A three-second clip when ffmpeg is there (the server needs it for video files too).
  video=-
  if command -v ffmpeg >/dev/null 2>&1; then
    ffmpeg -loglevel error -f lavfi -i testsrc=size=320x240:rate=25 -t 3 -pix_fmt yuv420p "$work/clip.mp4" &&
      video="$work/clip.mp4"
  fi
  props+=(-Dorvandel.config.model=vl -Dorvandel.config.asr-model=speech -Dorvandel.config.tts-talker=talker
          -Dorvandel.config.tts-codec=codec)
elif [ "$mode" = "nemotron_vl" ]; then
  mkdir -p "$work/models"
  "$3" --arch nemotron_h --dim 5120 --image-token --type Q8_0 --embd-type Q4_0 --out-type Q4_0 \
    -o "$work/models/nvl.gguf" >/dev/null || exit 1
  "$3" --projector nemotron_v2_vl --preset bench -o "$work/models/nvl-mmproj.gguf" >/dev/null || exit 1
  props+=(-Dorvandel.config.model=nvl)
elif [ "$mode" = "document" ]; then
  mkdir -p "$work/models"
  "$3" --arch nemotron_parse -o "$work/models/doc.gguf" >/dev/null || exit 1
  props+=(-Dorvandel.config.model=doc)
elif [ "$mode" = "speech" ]; then
  mkdir -p "$work/models"
  "$3" --preset tiny --arch qwen35 --type Q8_0 -o "$work/models/tiny.gguf" >/dev/null || exit 1
  "$3" --preset tiny --speech talker -o "$work/models/talker.gguf" >/dev/null || exit 1
  "$3" --preset tiny --speech codec -o "$work/models/codec.gguf" >/dev/null || exit 1
  props+=(-Dorvandel.config.model=tiny -Dorvandel.config.tts-talker=talker -Dorvandel.config.tts-codec=codec)
elif [ "$mode" = "spark" ]; then
  mkdir -p "$work/models"
  "$3" --preset tiny --arch spark2_5 --type Q4_K --embd-type Q6_K -o "$work/models/spark.gguf" >/dev/null || exit 1
  props+=(-Dorvandel.config.model=spark)
  client_mode=spark
fi

if [ "$mode" = "https" ]; then
  bash "$here/../support/make_test_certs.sh" "$work/certs" || exit 1
  props+=(-Dorvandel.config.server.ssl-cert="$work/certs/server.pem" -Dorvandel.config.server.ssl-key="$work/certs/server.key")
  export NODE_EXTRA_CA_CERTS="$work/certs/ca.pem"
fi

cd "$work"
if [ "$mode" = "stub" ] || [ "$mode" = "https" ]; then
  ORV_ALLOW_STUB=1 "$bin" "${props[@]}" >"$work/out" 2>"$work/err" &
else
  "$bin" "${props[@]}" >"$work/out" 2>"$work/err" &
fi
pid=$!

# The address a started server prints: listenUrl <pid> <output file>.
listenUrl() {
  local u=""
  for _ in $(seq 1 200); do
    u=$(sed -n 's/.* listening on \(https\{0,1\}:\/\/127\.0\.0\.1:[0-9]*\)$/\1/p' "$2")
    [ -n "$u" ] && break
    if ! kill -0 "$1" 2>/dev/null; then break; fi
    sleep 0.05
  done
  echo "$u"
}
url=$(listenUrl "$pid" "$work/out")
if [ -z "$url" ]; then
  echo "the server did not start"
  cat "$work/out" "$work/err"
  exit 1
fi

# A second server with the given properties: pid2 and url2.
secondServer() {
  "$bin" "$@" >"$work/out2" 2>"$work/err2" &
  pid2=$!
  url2=$(listenUrl "$pid2" "$work/out2")
  if [ -z "$url2" ]; then
    echo "the second server did not start"
    cat "$work/out2" "$work/err2"
    return 1
  fi
}

if [ "$mode" = "sessions" ]; then
  node "$here/sessions_client.mjs" "$url" "$work/sessions" "$max_turns"
elif [ "$mode" = "gemma4media" ]; then
  node "$here/gemma4_media_client.mjs" "$url"
elif [ "$mode" = "asr" ]; then
  secondServer "${noasr_props[@]}" || exit 1
  node "$here/asr_client.mjs" "$url" "$url2"
elif [ "$mode" = "media" ]; then
  secondServer "${addon_props[@]}" || exit 1
  node "$here/media_client.mjs" "$url" "$url2"
elif [ "$mode" = "speech" ]; then
  node "$here/speech_client.mjs" "$url"
elif [ "$mode" = "roads" ]; then
  node "$here/roads_client.mjs" "$url" roads "$video"
elif [ "$mode" = "nemotron_vl" ] || [ "$mode" = "document" ]; then
  node "$here/roads_client.mjs" "$url" "$mode"
else
  node "$here/openai_client.mjs" "$url" "$client_mode"
fi
status=$?
if [ $status -ne 0 ]; then
  echo "--- server output"
  cat "$work/out" "$work/err"
fi
exit $status
