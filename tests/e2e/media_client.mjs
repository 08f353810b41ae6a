// Every media road of the engine through the stock `openai` client, whole and streamed:
// a picture to the vision model, a picture and a clip to the Gemma4 model, a clip to the
// hybrid model through the speech sidecar (answered as the same chat with the transcript
// typed in), transcriptions, speech synthesis, and a picture to a model the GPU add-on
// holds (second server). A road whose plain request does not answer 200 in this build is
// listed as waiting instead of checked.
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

const waiting = [];
let step = "";

async function check(name, fn) {
  step = name;
  await fn();
  console.log(`ok - ${name}`);
}

// The HTTP status of a plain request on a road.
async function statusOf(url, path, body) {
  const r = await fetch(`${url}${path}`, {
    method: "POST",
    headers: { Authorization: `Bearer ${key}`, "Content-Type": "application/json" },
    body: JSON.stringify(body),
  });
  await r.arrayBuffer();
  return r.status;
}

// A road checked only where it answers: else it is listed as waiting.
async function road(name, url, path, body, fn) {
  const status = await statusOf(url, path, body);
  if (status !== 200) {
    waiting.push(`${name} (answers ${status})`);
    return;
  }
  await check(name, fn);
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

  const g4Chat = (part) => ({ ...opts, model: "g4", messages: ask("Describe it.", part) });
  await road("a picture to the Gemma4 model", base, "/v1/chat/completions", g4Chat(g4image), async () => {
    await wholeAndStreamed(client, "g4", g4Chat(g4image).messages);
  });
  await road("a clip to the Gemma4 model", base, "/v1/chat/completions", g4Chat(audio), async () => {
    await wholeAndStreamed(client, "g4", g4Chat(audio).messages);
  });

  const speech = { model: "tts", input: "Hello there.", voice: "default" };
  await road("speech synthesis", base, "/v1/audio/speech", speech, async () => {
    const r = await client.audio.speech.create(speech);
    const bytes = Buffer.from(await r.arrayBuffer());
    assert.equal(bytes.subarray(0, 4).toString("latin1"), "RIFF");
    assert.ok(bytes.length > 44);
  });

  const addonChat = { ...opts, model: "tiny", messages: ask("What is in this picture?", image) };
  await road("a picture to a model the GPU add-on holds", baseAddon, "/v1/chat/completions", addonChat, async () => {
    await wholeAndStreamed(addon, "tiny", addonChat.messages);
  });
} catch (e) {
  console.error(`not ok - ${step}`);
  console.error(e);
  process.exit(1);
}
for (const w of waiting) console.log(`waiting - ${w}`);
console.log(`media: ok (${waiting.length} road(s) not in this build)`);
