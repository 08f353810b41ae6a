// Transcriptions through the stock `openai` client: a server with a generated speech
// model and audio projector answers with a text, the same text again for the same WAV
// (greedy and deterministic) and for the same WAV sent as a raw body; a prompt is
// accepted; a server without asr-model answers 503 with its reason.
//
//   node asr_client.mjs <base url with asr-model> <base url without asr-model>
// Exit status: 0 pass, 1 failure.
import assert from "node:assert/strict";
import OpenAI, { APIError, toFile } from "openai";

const [base, baseNoAsr] = process.argv.slice(2);
const client = new OpenAI({ baseURL: `${base}/v1`, apiKey: "e2e-key", maxRetries: 0, timeout: 120000 });
const noAsr = new OpenAI({ baseURL: `${baseNoAsr}/v1`, apiKey: "e2e-key", maxRetries: 0, timeout: 120000 });

// Half a second of a gliding 16-bit mono tone at 16 kHz.
function wavOf(seconds = 0.5, rate = 16000) {
  const n = Math.round(seconds * rate);
  const out = Buffer.alloc(44 + 2 * n);
  out.write("RIFF", 0, "latin1");
  out.writeUInt32LE(36 + 2 * n, 4);
  out.write("WAVE", 8, "latin1");
  out.write("fmt ", 12, "latin1");
  out.writeUInt32LE(16, 16);
  out.writeUInt16LE(1, 20); // PCM
  out.writeUInt16LE(1, 22); // mono
  out.writeUInt32LE(rate, 24);
  out.writeUInt32LE(rate * 2, 28);
  out.writeUInt16LE(2, 32);
  out.writeUInt16LE(16, 34);
  out.write("data", 36, "latin1");
  out.writeUInt32LE(2 * n, 40);
  for (let i = 0; i < n; i++) {
    const t = i / rate;
    out.writeInt16LE(Math.round(9000 * Math.sin(2 * Math.PI * (300 + 400 * t) * t)), 44 + 2 * i);
  }
  return out;
}

const wav = wavOf();
const transcribe = async (extra = {}) =>
  client.audio.transcriptions.create({ file: await toFile(wav, "speech.wav", { type: "audio/wav" }), model: "speech", ...extra });

try {
  const first = await transcribe();
  assert.equal(typeof first.text, "string");
  const again = await transcribe();
  assert.equal(again.text, first.text);

  // The raw file as the whole body gives the same transcript.
  const raw = await fetch(`${base}/v1/audio/transcriptions`, {
    method: "POST",
    headers: { Authorization: "Bearer e2e-key", "Content-Type": "audio/wav" },
    body: wav,
  });
  assert.equal(raw.status, 200);
  assert.deepEqual(await raw.json(), { text: first.text });

  const prompted = await transcribe({ prompt: "names: Orvandel" });
  assert.equal(typeof prompted.text, "string");

  await assert.rejects(
    async () =>
      noAsr.audio.transcriptions.create({ file: await toFile(wav, "speech.wav", { type: "audio/wav" }), model: "speech" }),
    (err) => {
      assert.ok(err instanceof APIError, String(err));
      assert.equal(err.status, 503);
      assert.match(err.message, /no ASR model configured \(set asr-model\)/);
      return true;
    },
  );
  console.log(`asr: ok (transcript ${JSON.stringify(first.text)})`);
} catch (err) {
  console.error(err);
  process.exit(1);
}
