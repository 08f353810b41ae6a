// Every media road served from files the model generator wrote, driven as a new user
// would with the stock `openai` client: an ordinary 640 x 480 picture, a video file and a
// frame list to the Qwen-VL model; a picture, a clip and a frame list to a Gemma4 model
// with a unified projector and to one with vision and audio encoders; a transcription;
// speech in a voice cloned from a recording; the model list (chat models only). With
// "nemotron_vl", a picture to a Nemotron vision-language model instead; with "document", a
// page to a document-parsing model, streamed (its first event arrives before the page's
// long trunk, and comment lines keep the stream alive through it). Every road must
// answer: one that does not fails the run.
//
//   node roads_client.mjs <base url> roads <video file, or - when ffmpeg is missing>
//   node roads_client.mjs <base url> nemotron_vl
//   node roads_client.mjs <base url> document
// Exit status: 0 pass, 1 failure.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import OpenAI, { toFile } from "openai";
import { rgbPng, wavOf } from "./media_files.mjs";

const [base, mode, videoPath] = process.argv.slice(2);
const client = new OpenAI({ baseURL: `${base}/v1`, apiKey: "e2e-key", maxRetries: 0, timeout: 550000 });

// An ordinary photo's size, beyond what the tiny projector presets place.
const photo = rgbPng(640, 480, (x, y) => [(x * 255) / 639, (y * 255) / 479, (x + y) & 255]);
const second = rgbPng(640, 480, (x, y) => [255 - ((x * 255) / 639), (y * 255) / 479, 128]);
const url = (png) => `data:image/png;base64,${png.toString("base64")}`;
const picture = { type: "image_url", image_url: { url: url(photo) } };
const frames = { type: "video", video: [url(photo), { image_url: { url: url(second) } }] };
const wav = wavOf(1.5);
const audio = { type: "input_audio", input_audio: { data: wav.toString("base64"), format: "wav" } };
const ask = (part) => [{ role: "user", content: [{ type: "text", text: "Describe it." }, part] }];
const opts = { max_tokens: 4, temperature: 0 };

let step = "";
async function check(name, fn) {
  step = name;
  await fn();
  console.log(`ok - ${name}`);
}

// The chat whole and streamed: one answer, the same text both ways, and more prompt
// tokens than the same chat without the media part.
async function answers(model, part) {
  const bare = await client.chat.completions.create({
    ...opts,
    model,
    messages: [{ role: "user", content: [{ type: "text", text: "Describe it." }] }],
  });
  const whole = await client.chat.completions.create({ ...opts, model, messages: ask(part) });
  const msg = whole.choices[0].message;
  assert.equal(msg.role, "assistant");
  assert.equal(typeof msg.content, "string");
  assert.ok(["stop", "length"].includes(whole.choices[0].finish_reason));
  assert.ok(
    whole.usage.prompt_tokens > bare.usage.prompt_tokens,
    `the media adds prompt tokens: ${whole.usage.prompt_tokens} against ${bare.usage.prompt_tokens}`,
  );
  const stream = await client.chat.completions.create({ ...opts, model, messages: ask(part), stream: true });
  let text = "";
  for await (const chunk of stream) text += chunk.choices[0]?.delta?.content ?? "";
  assert.equal(text, msg.content);
}

try {
  if (mode === "document") {
    await check("a page to the document parser, streamed", async () => {
      // A white page with dark lines of "text".
      const page = rgbPng(800, 1000, (x, y) => {
        const ink = x > 80 && x < 720 && y > 100 && y < 900 && y % 40 < 12;
        return ink ? [20, 20, 20] : [255, 255, 255];
      });
      const slow = new OpenAI({ baseURL: `${base}/v1`, apiKey: "e2e-key", maxRetries: 0, timeout: 3000000 });
      const stream = await slow.chat.completions.create({
        model: "doc",
        max_tokens: 4,
        messages: [{ role: "user", content: [{ type: "image_url", image_url: { url: url(page) } }] }],
        stream: true,
      });
      let text = "";
      let finish = null;
      let events = 0;
      for await (const chunk of stream) {
        ++events;
        if (events === 1) assert.equal(chunk.choices[0]?.delta?.role, "assistant");
        text += chunk.choices[0]?.delta?.content ?? "";
        finish = chunk.choices[0]?.finish_reason ?? finish;
      }
      assert.equal(typeof text, "string");
      assert.ok(["stop", "length"].includes(finish), `finish reason ${finish}`);
    });
  } else if (mode === "nemotron_vl") {
    await check("a picture to the Nemotron vision-language model", async () => {
      const r = await client.chat.completions.create({ ...opts, model: "nvl", messages: ask(picture) });
      assert.equal(typeof r.choices[0].message.content, "string");
      assert.ok(["stop", "length"].includes(r.choices[0].finish_reason));
      assert.ok(r.usage.prompt_tokens > 256, `the picture's rows are in the prompt, got ${r.usage.prompt_tokens}`);
    });
  } else {
    await check("the model list holds the chat models only", async () => {
      const ids = [];
      for await (const m of client.models.list()) ids.push(m.id);
      assert.deepEqual(ids.sort(), ["g4", "g4t", "vl"]);
    });
    await check("a photo to the Qwen-VL model", () => answers("vl", picture));
    await check("a frame list to the Qwen-VL model", () => answers("vl", frames));
    const video = videoPath && videoPath !== "-" ? readFileSync(videoPath) : null;
    if (video) {
      await check("a video file to the Qwen-VL model", () =>
        answers("vl", { type: "video_url", video_url: { url: `data:video/mp4;base64,${video.toString("base64")}` } }),
      );
    }
    for (const model of ["g4", "g4t"]) {
      await check(`a photo to ${model}`, () => answers(model, picture));
      await check(`a clip to ${model}`, () => answers(model, audio));
      await check(`a frame list to ${model}`, () => answers(model, frames));
    }
    await check("a transcription", async () => {
      const t = await client.audio.transcriptions.create({
        file: await toFile(wav, "clip.wav", { type: "audio/wav" }),
        model: "speech",
      });
      assert.equal(typeof t.text, "string");
    });
    await check("speech in a cloned voice", async () => {
      const say = async (voice) =>
        Buffer.from(await (await client.audio.speech.create({ model: "tts", voice, input: "Hello there." })).arrayBuffer());
      const cloned = await say("anna");
      assert.equal(cloned.toString("latin1", 0, 4), "RIFF");
      assert.equal(cloned.readUInt32LE(24), 24000);
      assert.ok(cloned.length > 44);
      assert.ok(!cloned.equals(await say("default")), "the cloned voice differs from the built-in one");
    });
  }
} catch (e) {
  console.error(`not ok - ${step}`);
  console.error(e);
  process.exit(1);
}
console.log(`${mode}: ok`);
