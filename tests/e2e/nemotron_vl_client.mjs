// Drives an in-process server whose Nemotron vision-language run has scripted steps with
// the stock `openai` client: a chat with a text part and a PNG data-URL image part, whole
// and streamed. The scripted text must arrive, and usage.prompt_tokens (where given) must
// be the generator's count.
//
//   node nemotron_vl_client.mjs <base url> <png data url> <expected text> <prompt tokens>
// Exit status: 0 pass, 1 failure.
import assert from "node:assert/strict";
import OpenAI from "openai";

const [base, png, want, promptTokens] = process.argv.slice(2);
const client = new OpenAI({ baseURL: `${base}/v1`, apiKey: "e2e-key", maxRetries: 0, timeout: 60000 });
const messages = [
  {
    role: "user",
    content: [
      { type: "text", text: "What is in this picture?" },
      { type: "image_url", image_url: { url: png } },
    ],
  },
];

let step = "";
try {
  step = "whole";
  const r = await client.chat.completions.create({ model: "vlm", messages, max_tokens: 16 });
  assert.equal(r.choices[0].message.content, want);
  assert.equal(r.usage.prompt_tokens, Number(promptTokens));
  console.log("ok - whole");

  step = "streamed";
  const s = await client.chat.completions.create({
    model: "vlm",
    messages,
    max_tokens: 16,
    stream: true,
    stream_options: { include_usage: true },
  });
  let text = "";
  let usage = null;
  for await (const chunk of s) {
    if (chunk.choices.length > 0 && chunk.choices[0].delta.content) text += chunk.choices[0].delta.content;
    if (chunk.usage) usage = chunk.usage;
  }
  assert.equal(text, want);
  // The server's streams may carry no usage; when one does, it holds the same count.
  if (usage) assert.equal(usage.prompt_tokens, Number(promptTokens));
  console.log("ok - streamed");
} catch (err) {
  console.error(`not ok - ${step}: ${err.stack || err}`);
  process.exit(1);
}
