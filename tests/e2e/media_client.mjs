// Every media road of the engine through the stock `openai` client, whole and streamed:
// a picture to the vision model, a picture and a clip to the Gemma4 model, a clip to the
// hybrid model through the speech sidecar (answered as the same chat with the transcript
// typed in), transcriptions, speech synthesis, and a picture to a model the GPU add-on
// holds (second server). Every road must answer: one that does not fails the run.
//
//   node media_client.mjs <base url> <base url with the GPU add-on attached>
// Exit status: 0 pass, 1 failure.
import assert from "node:assert/strict";
import OpenAI, { toFile } from "openai";
import { bmpOf, rgbPng, wavOf } from "./media_files.mjs";

const [base, baseAddon] = process.argv.slice(2);
const key = "e2e-key";
const client = new OpenAI({ baseURL: `${base}/v1`, apiKey: key, maxRetries: 0, timeout: 120000 });
const addon = new OpenAI({ baseURL: `${baseAddon}/v1`, apiKey: key, maxRetries: 0, timeout: 120000 });

const wav = wavOf();
const image = { type: "image_url", image_url: { url: `data:image/bmp;base64,${bmpOf().toString("base64")}` } };
// The tiny Gemma4 projector's position table covers a 304 x 304 picture (49 soft tokens).
const g4image = {
  type: "image_url",
  image_url: { url: `data:image/png;base64,${rgbPng(304, 304, (x, y) => [x & 255, y & 255, (x + y) & 255]).toString("base64")}` },
};
const audio = { type: "input_audio", input_audio: { data: wav.toString("base64"), format: "wav" } };
const ask = (text, part) => [{ role: "user", content: [{ type: "text", text }, part] }];
const opts = { max_tokens: 6, temperature: 0 };

let step = "";

async function check(name, fn) {
  step = name;
  await fn();
  console.log(`ok - ${name}`);
}

// The chat whole and streamed: one answer, the same text both ways.
async function wholeAndStreamed(c, model, messages) {
  const whole = await c.chat.completions.create({ ...opts, model, messages });
  const msg = whole.choices[0].message;
  assert.equal(msg.role, "assistant");
  assert.equal(typeof msg.content, "string");
  assert.ok(["stop", "length"].includes(whole.choices[0].finish_reason));
  const stream = await c.chat.completions.create({ ...opts, model, messages, stream: true });
  let text = "";
  for await (const chunk of stream) text += chunk.choices[0]?.delta?.content ?? "";
  assert.equal(text, msg.content);
  return whole;
}

try {
  await check("a picture to the vision model", async () => {
    const r = await wholeAndStreamed(client, "tiny", ask("What is in this picture?", image));
    assert.ok(r.usage.prompt_tokens > 10, `picture ids and the words, got ${r.usage.prompt_tokens}`);
  });

  await check("transcription, and a clip to the hybrid model through the sidecar", async () => {
    const t = await client.audio.transcriptions.create({
      file: await toFile(wav, "clip.wav", { type: "audio/wav" }),
      model: "speech",
    });
    assert.equal(typeof t.text, "string");
    const heard = await wholeAndStreamed(client, "tiny", ask("Answer this.", audio));
    const typed = await client.chat.completions.create({
      ...opts,
      model: "tiny",
      messages: ask("Answer this.", { type: "text", text: `[Audio transcript]: "${t.text}"` }),
    });
    assert.equal(heard.choices[0].message.content, typed.choices[0].message.content);
    for (const k of ["prompt_tokens", "completion_tokens", "total_tokens"]) assert.equal(heard.usage[k], typed.usage[k], k);
  });

  await check("a second picture or a video URL the vision model cannot take is a 400 naming the part", async () => {
    const refused = async (content, part) =>
      assert.rejects(
        client.chat.completions.create({ ...opts, model: "tiny", messages: [{ role: "user", content }] }),
        (e) => e instanceof OpenAI.APIError && e.status === 400 && e.message.includes(part),
      );
    await refused([{ type: "text", text: "Compare." }, image, image], "messages[0].content[2].image_url");
    await refused([{ type: "video_url", video_url: { url: "http://127.0.0.1:9/v.mp4" } }], "messages[0].content[0].video_url.url");
  });

  const g4Chat = (part) => ({ ...opts, model: "g4", messages: ask("Describe it.", part) });
  await check("two pictures and a clip to the Gemma4 model", async () => {
    const one = await client.chat.completions.create(g4Chat(g4image));
    const messages = [{ role: "user", content: [{ type: "text", text: "Describe it." }, g4image, audio, g4image] }];
    const all = await wholeAndStreamed(client, "g4", messages);
    assert.ok(all.usage.prompt_tokens > one.usage.prompt_tokens + 49, `every item is in the prompt, got ${all.usage.prompt_tokens}`);
  });
  await check("a picture to the Gemma4 model", async () => {
    await wholeAndStreamed(client, "g4", g4Chat(g4image).messages);
  });
  await check("a clip to the Gemma4 model", async () => {
    await wholeAndStreamed(client, "g4", g4Chat(audio).messages);
  });

  const speech = { model: "tts", input: "Hello there.", voice: "default" };
  await check("speech synthesis", async () => {
    const r = await client.audio.speech.create(speech);
    const bytes = Buffer.from(await r.arrayBuffer());
    assert.equal(bytes.subarray(0, 4).toString("latin1"), "RIFF");
    assert.ok(bytes.length > 44);
  });

  const addonChat = { ...opts, model: "tiny", messages: ask("What is in this picture?", image) };
  await check("a picture to a model the GPU add-on holds", async () => {
    await wholeAndStreamed(addon, "tiny", addonChat.messages);
  });
} catch (e) {
  console.error(`not ok - ${step}`);
  console.error(e);
  process.exit(1);
}
console.log("media: ok");
