// Speech synthesis through the stock `openai` client: a server with a generated talker
// and codec answers audio.speech.create with a 24 kHz 16-bit mono WAV file whose size
// fields match its length (1920 samples per frame), and the same bytes again for the
// same request.
//
//   node speech_client.mjs <base url>
// Exit status: 0 pass, 1 failure.
import assert from "node:assert/strict";
import OpenAI from "openai";

const [base] = process.argv.slice(2);
const client = new OpenAI({ baseURL: `${base}/v1`, apiKey: "e2e-key", maxRetries: 0, timeout: 300000 });

const speak = async () => {
  const res = await client.audio.speech.create({ model: "tts", voice: "default", input: "Hello from the speech test." });
  return Buffer.from(await res.arrayBuffer());
};

try {
  const wav = await speak();
  assert.ok(wav.length >= 44, `a ${wav.length}-byte answer`);
  const n = (wav.length - 44) / 2;
  assert.ok(Number.isInteger(n) && n > 0 && n % 1920 === 0, `${n} samples`);
  assert.equal(wav.toString("latin1", 0, 4), "RIFF");
  assert.equal(wav.readUInt32LE(4), 36 + 2 * n);
  assert.equal(wav.toString("latin1", 8, 16), "WAVEfmt ");
  assert.equal(wav.readUInt32LE(16), 16);
  assert.equal(wav.readUInt16LE(20), 1); // PCM
  assert.equal(wav.readUInt16LE(22), 1); // mono
  assert.equal(wav.readUInt32LE(24), 24000);
  assert.equal(wav.readUInt32LE(28), 48000);
  assert.equal(wav.readUInt16LE(32), 2);
  assert.equal(wav.readUInt16LE(34), 16);
  assert.equal(wav.toString("latin1", 36, 40), "data");
  assert.equal(wav.readUInt32LE(40), 2 * n);
  const again = await speak();
  assert.ok(again.equals(wav), "the same request gives the same bytes");
  console.log(`speech: ok (${n / 1920} frames)`);
} catch (err) {
  console.error(err);
  process.exit(1);
}
