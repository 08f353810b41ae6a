// Drives a server holding a generated Gemma4 model with its unified media projector with
// the stock `openai` client: chats with a picture (a PNG data URL beside a text part),
// whole and streamed, and with a WAV recording as "input_audio". The prompt count of a
// media chat is that of the same chat without the media part, plus the soft tokens and
// their two markers (the placeholder the media replace is not counted).
//
//   node gemma4_media_client.mjs <base url>
// Exit status: 0 pass, 1 failure.
import assert from "node:assert/strict";
import OpenAI from "openai";
import { rgbPng, wavOf } from "./media_files.mjs";

const [base] = process.argv.slice(2);
const client = new OpenAI({ baseURL: `${base}/v1`, apiKey: "e2e-key", maxRetries: 0, timeout: 120000 });

// A 304 x 304 picture with a colour ramp (49 soft tokens on the unified projector).
function png(side) {
  return rgbPng(side, side, (x, y) => [x & 255, y & 255, (x + y) & 255]);
}

let step = "";
async function check(name, fn) {
  step = name;
  await fn();
  console.log(`ok - ${name}`);
}

try {
  const list = await client.models.list();
  const model = list.data[0].id;
  const opts = { model, max_tokens: 4, temperature: 0 };
  const text = { type: "text", text: "What is in it?" };
  const base_count = (await client.chat.completions.create({ ...opts, messages: [{ role: "user", content: [text] }] }))
    .usage.prompt_tokens;
  const picture = { type: "image_url", image_url: { url: `data:image/png;base64,${png(304).toString("base64")}` } };
  const ask = [{ role: "user", content: [text, picture] }];

  await check("chat with a picture", async () => {
    const r = await client.chat.completions.create({ ...opts, messages: ask });
    assert.equal(r.object, "chat.completion");
    assert.equal(typeof r.choices[0].message.content, "string");
    assert.ok(["stop", "length"].includes(r.choices[0].finish_reason));
    assert.equal(r.usage.prompt_tokens, base_count + 49 + 2);
    assert.ok(r.usage.completion_tokens <= 4);
  });

  await check("streamed chat with a picture", async () => {
    const stream = await client.chat.completions.create({ ...opts, messages: ask, stream: true });
    let finish = null;
    let content = "";
    for await (const chunk of stream) {
      assert.equal(chunk.object, "chat.completion.chunk");
      const c = chunk.choices[0];
      if (c?.delta?.content) content += c.delta.content;
      if (c?.finish_reason) finish = c.finish_reason;
    }
    assert.ok(["stop", "length"].includes(finish));
    const whole = await client.chat.completions.create({ ...opts, messages: ask });
    assert.equal(content, whole.choices[0].message.content);
  });

  await check("chat with audio", async () => {
    const audio = { type: "input_audio", input_audio: { data: wavOf(1.5).toString("base64"), format: "wav" } };
    const r = await client.chat.completions.create({ ...opts, messages: [{ role: "user", content: [text, audio] }] });
    assert.equal(typeof r.choices[0].message.content, "string");
    assert.equal(r.usage.prompt_tokens, base_count + 38 + 2);
  });
} catch (e) {
  console.error(`not ok - ${step}: ${e.stack || e}`);
  process.exit(1);
}
