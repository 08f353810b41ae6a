// Server-side conversations and long-term memory as a new user meets them, with the stock
// `openai` client against a generated model that both chats and embeds:
//   - chat in a session ("session" and "user" sent as extra body fields), whole and
//     streamed; the stored conversation enters the next prompt and the session file holds
//     the turns;
//   - a memory added through POST /v1/memories enters the next prompt of that user as one
//     system message (prompt tokens grow by exactly that message);
//   - a long conversation is folded into a summary in its session file.
//
//   node sessions_client.mjs <base url> <sessions dir> <max turns>
// Exit status: 0 pass, 1 failure.
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import OpenAI from "openai";

const [base, sessionsDir, maxTurnsText] = process.argv.slice(2);
const maxTurns = Number(maxTurnsText);
const apiKey = "e2e-key";
const client = new OpenAI({ baseURL: `${base}/v1`, apiKey, maxRetries: 0, timeout: 120000 });

let step = "";
async function check(name, fn) {
  step = name;
  await fn();
  console.log(`ok - ${name}`);
}

// The session document as stored on disk: {"v","rev","summary","turns"}.
async function sessionFile(id) {
  return JSON.parse(await readFile(`${sessionsDir}/${id}.json`, "utf8"));
}

// The server's own routes for sessions and memories, with the same key.
async function api(method, path, body) {
  const r = await fetch(`${base}${path}`, {
    method,
    headers: { authorization: `Bearer ${apiKey}`, "content-type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return { status: r.status, body: await r.json() };
}

// A chat request; `extra` carries the fields the client does not know ("session").
async function chat(model, messages, extra = {}) {
  return client.chat.completions.create({ model, messages, max_tokens: 8, ...extra });
}

// Prompt tokens of the same messages sent without a session: what the server must have
// put in front of the model for a session request.
async function promptTokens(model, messages) {
  const r = await client.chat.completions.create({ model, messages, max_tokens: 1 });
  return r.usage.prompt_tokens;
}

const memoryMessage = (texts) => ({
  role: "system",
  content: "Long-term memory (may be relevant):" + texts.map((t) => `\n- ${t}`).join(""),
});

try {
  const model = (await client.models.list()).data[0].id;
  const system = { role: "system", content: "You are a helpful assistant." };
  const hello = { role: "user", content: "Hello, my name is Alice and I grow tomatoes." };
  const more = { role: "user", content: "What should I plant next to my tomatoes?" };
  const stored = [];

  await check("chat in a new session stores the exchange", async () => {
    const r = await chat(model, [system, hello], { session: "e2e-alice", user: "alice" });
    assert.equal(r.choices[0].message.role, "assistant");
    assert.equal(r.usage.prompt_tokens, await promptTokens(model, [system, hello]));
    const doc = await sessionFile("e2e-alice");
    assert.equal(doc.v, 1);
    assert.equal(doc.rev, 1);
    assert.equal(doc.summary, "");
    // The leading system message is the request's own, not part of the conversation.
    assert.deepEqual(doc.turns.slice(0, 1), [hello]);
    assert.equal(doc.turns.length, 2);
    assert.equal(doc.turns[1].role, "assistant");
    assert.equal(typeof doc.turns[1].content, "string");
    stored.push(...doc.turns);
  });

  await check("the next request of the session is answered with its conversation in front", async () => {
    const r = await chat(model, [system, more], { session: "e2e-alice", user: "alice" });
    assert.equal(r.usage.prompt_tokens, await promptTokens(model, [system, ...stored, more]));
    const doc = await sessionFile("e2e-alice");
    assert.equal(doc.rev, 2);
    assert.deepEqual(doc.turns.slice(0, 3), [...stored, more]);
    assert.equal(doc.turns.length, 4);
    stored.length = 0;
    stored.push(...doc.turns);
    const listed = await api("GET", "/v1/sessions/e2e-alice");
    assert.equal(listed.status, 200);
    assert.deepEqual(listed.body, { id: "e2e-alice", summary: "", turns: stored });
  });

  await check("a streamed answer in the session is stored as it was streamed", async () => {
    const ask = { role: "user", content: "And how often should I water them?" };
    const stream = await client.chat.completions.create({
      model,
      messages: [ask],
      max_tokens: 8,
      stream: true,
      session: "e2e-alice",
      user: "alice",
    });
    let text = "";
    for await (const chunk of stream) text += chunk.choices[0]?.delta?.content ?? "";
    const doc = await sessionFile("e2e-alice");
    assert.equal(doc.rev, 3);
    assert.deepEqual(doc.turns.slice(0, 5), [...stored, ask]);
    assert.equal(doc.turns.length, 6);
    assert.equal(doc.turns[5].role, "assistant");
    assert.equal(doc.turns[5].content, text);
    stored.length = 0;
    stored.push(...doc.turns);
  });

  const fact = "Alice grows tomatoes and basil on her balcony.";
  await check("a memory added through the memories route enters the user's next prompt", async () => {
    const added = await api("POST", "/v1/memories", { scope: "alice", text: fact });
    assert.deepEqual(added, { status: 200, body: { added: true } });
    const listed = await api("GET", "/v1/memories/alice");
    assert.equal(listed.status, 200);
    assert.equal(listed.body.memories.length, 1);
    assert.equal(listed.body.memories[0].text, fact);
    assert.equal(listed.body.memories[0].kind, "manual");

    // A new session of the same user: the memory goes right before the new message.
    const ask = { role: "user", content: "Which herbs do tomatoes like?" };
    const r = await chat(model, [system, ask], { session: "e2e-alice-2", user: "alice" });
    const without = await promptTokens(model, [system, ask]);
    const withMemory = await promptTokens(model, [system, memoryMessage([fact]), ask]);
    assert.ok(withMemory > without, "the memory message has tokens");
    assert.equal(r.usage.prompt_tokens, withMemory);
    // The stored conversation keeps only what the client sent and the answer.
    const doc = await sessionFile("e2e-alice-2");
    assert.deepEqual(doc.turns.slice(0, 1), [ask]);
    assert.equal(doc.turns.length, 2);

    // The first session's next prompt: its conversation, the memory, the new message.
    const next = { role: "user", content: "Thanks, anything else about tomatoes?" };
    const again = await chat(model, [next], { session: "e2e-alice", user: "alice" });
    assert.equal(again.usage.prompt_tokens, await promptTokens(model, [...stored, memoryMessage([fact]), next]));
  });

  await check("another user's prompt does not carry that memory", async () => {
    const ask = { role: "user", content: "Which herbs do tomatoes like?" };
    const r = await chat(model, [ask], { session: "e2e-carol", user: "carol" });
    assert.equal(r.usage.prompt_tokens, await promptTokens(model, [ask]));
  });

  await check("a long conversation gets a summary in its session file", async () => {
    // Each exchange stores two turns; the exchange that takes the count over the limit
    // starts a compaction in the background.
    const exchanges = Math.floor(maxTurns / 2) + 1;
    const note = (i) => ({ role: "user", content: `Note number ${i}: my project Bramble is due on day ${i + 10}.` });
    for (let i = 0; i < exchanges - 1; i++) await chat(model, [note(i)], { session: "e2e-long", user: "bob" });
    // Below the limit: nothing compacts, so this is the conversation before the last exchange.
    const earlier = await sessionFile("e2e-long");
    assert.equal(earlier.rev, exchanges - 1);
    assert.equal(earlier.turns.length, 2 * (exchanges - 1));
    await chat(model, [note(exchanges - 1)], { session: "e2e-long", user: "bob" });
    // Each append raised the revision by one; the compaction's write-back raises it once more.
    const deadline = Date.now() + 120000;
    let doc = await sessionFile("e2e-long");
    while (doc.rev === exchanges && Date.now() < deadline) {
      await new Promise((done) => setTimeout(done, 100));
      doc = await sessionFile("e2e-long");
    }
    assert.equal(doc.rev, exchanges + 1, "the session was compacted once");
    assert.equal(typeof doc.summary, "string");
    assert.notEqual(doc.summary, "", "the summary is not empty");
    // The older half was folded; the newer half stays as it was (the last answer included).
    const all = [...earlier.turns, note(exchanges - 1)];
    assert.equal(doc.turns.length, exchanges);
    assert.deepEqual(doc.turns.slice(0, -1), all.slice(exchanges));
    assert.equal(doc.turns.at(-1).role, "assistant");

    // The next request of that conversation starts with the summary. (Facts extracted
    // from the folded turns went to bob's memories; this request names a user without
    // any, so the prompt is known exactly.)
    const msg = { role: "user", content: "What was the project called?" };
    const r = await chat(model, [msg], { session: "e2e-long", user: "dave" });
    const summary = { role: "system", content: `Summary of the earlier conversation: ${doc.summary}` };
    assert.equal(r.usage.prompt_tokens, await promptTokens(model, [summary, ...doc.turns, msg]));
  });
} catch (e) {
  console.error(`not ok - ${step}`);
  console.error(e);
  process.exit(1);
}
