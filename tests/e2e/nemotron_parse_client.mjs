// Drives an in-process server whose document-parsing run has scripted model steps with
// the stock `openai` client: a chat with a PNG data-URL image part, whole and streamed
// (the answer arrives as one content piece), then a text-only chat, which the client
// must reject with the engine's refusal.
//
//   node nemotron_parse_client.mjs <base url> <png data url> <expected text>
// Exit status: 0 pass, 1 failure.
import assert from "node:assert/strict";
import OpenAI from "openai";

const [base, png, want] = process.argv.slice(2);
const client = new OpenAI({ baseURL: `${base}/v1`, apiKey: "e2e-key", maxRetries: 0, timeout: 60000 });
const messages = [{ role: "user", content: [{ type: "image_url", image_url: { url: png } }] }];

let step = "";
try {
  step = "whole";
  const r = await client.chat.completions.create({ model: "doc", messages });
  assert.equal(r.choices[0].message.content, want);
  assert.equal(r.choices[0].finish_reason, "stop");
  assert.equal(r.usage.prompt_tokens, 6);
  console.log("ok - whole");

  step = "streamed";
  const s = await client.chat.completions.create({
    model: "doc",
    messages,
    stream: true,
    stream_options: { include_usage: true },
  });
  const pieces = [];
  let usage = null;
  for await (const chunk of s) {
    if (chunk.choices.length > 0 && chunk.choices[0].delta.content) pieces.push(chunk.choices[0].delta.content);
    if (chunk.usage) usage = chunk.usage;
  }
  assert.deepEqual(pieces, [want]);
  // The server's streams may carry no usage; when one does, it holds the same count.
  if (usage) assert.equal(usage.prompt_tokens, 6);
  console.log("ok - streamed");

  step = "text only";
  const refusal = "model 'doc' is a document parser and requires an image input";
  await assert.rejects(
    client.chat.completions.create({ model: "doc", messages: [{ role: "user", content: "hello" }] }),
    (err) => {
      assert.ok(err instanceof OpenAI.APIError, String(err));
      assert.ok(String(err.message).includes(refusal), err.message);
      return true;
    },
  );
  console.log("ok - text only refused");
} catch (err) {
  console.error(`not ok - ${step}: ${err.stack || err}`);
  process.exit(1);
}
