// Transcriptions through the stock `openai` client: a server with a generated speech
// model and audio projector answers with a text, the same text again for the same WAV
// (greedy and deterministic) and for the same WAV sent as a raw body; a prompt is
// accepted; a server without asr-model answers 503 with its reason.
//
//   node asr_client.mjs <base url with asr-model> <base url without asr-model>
// Exit status: 0 pass, 1 failure.
import assert from "node:assert/strict";
import OpenAI, { APIError, toFile } from "openai";
import { wavOf } from "./media_files.mjs";

const [base, baseNoAsr] = process.argv.slice(2);
const client = new OpenAI({ baseURL: `${base}/v1`, apiKey: "e2e-key", maxRetries: 0, timeout: 120000 });
const noAsr = new OpenAI({ baseURL: `${baseNoAsr}/v1`, apiKey: "e2e-key", maxRetries: 0, timeout: 120000 });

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
