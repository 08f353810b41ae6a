// Drives a running server with the stock `openai` client: the model list, a chat
// completion, a streamed chat completion, requests with tools (whole and streamed), a
// text completion and, on a real model, a prompt over the context. Every answer must
// parse in the client without error.
//
//   node openai_client.mjs <base url> <mode>
//   mode "stub": the stub engine, whose answers are known exactly
//   mode "real": a real model, whose text is whatever it generates
//   mode "nemotron": a generated Nemotron-H model; also chats with thinking on and off
//   mode "gemma4": a generated Gemma4 model; also streamed chats with thinking on and a
//     past thought, and tool requests whose history is written in the Gemma4 notation
//   mode "spark": a generated spark model; the same chats with thinking on and off
//   mode "vl": the tiny model with its vision projector; only the picture cases: chats
//     with PNG and BMP data URLs (whole and streamed), a part that cannot be resolved,
//     too many video frames, embeddings and rerank with a picture
//   mode "addon": backend=cuda with the stand-in GPU add-on, whose script answers
//     "Hello!": a chat with a picture (whole and streamed) and a transcription
// Exit status: 0 pass, 1 failure.
import assert from "node:assert/strict";
import OpenAI, { toFile } from "openai";
import { bmpOf, pngOf, wavOf } from "./media_files.mjs";

const [base, mode] = process.argv.slice(2);
const stub = mode === "stub";
const client = new OpenAI({ baseURL: `${base}/v1`, apiKey: "e2e-key", maxRetries: 0, timeout: 120000 });

const tools = [
  {
    type: "function",
    function: {
      name: "get_weather",
      description: "Current weather of a city",
      parameters: { type: "object", properties: { city: { type: "string" } }, required: ["city"] },
    },
  },
];
const messages = [{ role: "user", content: "Say hello." }];

let step = "";
async function check(name, fn) {
  step = name;
  await fn();
  console.log(`ok - ${name}`);
}

try {
  let model;
  await check("model list", async () => {
    const list = await client.models.list();
    assert.ok(list.data.length >= 1, "at least one model");
    for (const m of list.data) {
      assert.equal(m.object, "model");
      assert.equal(typeof m.id, "string");
      assert.equal(typeof m.loaded, "boolean");
    }
    model = list.data[0].id;
  });

  if (mode === "vl") {
    await visionChecks(model);
    process.exit(0);
  }
  if (mode === "addon") {
    await addonChecks();
    process.exit(0);
  }

  await check("chat completion", async () => {
    const r = await client.chat.completions.create({ model, messages, max_tokens: 16 });
    assert.match(r.id, /^chatcmpl-orvandel-native-[0-9a-f]+-\d+$/);
    assert.equal(r.object, "chat.completion");
    assert.equal(r.model, model);
    assert.equal(r.choices.length, 1);
    assert.equal(r.choices[0].message.role, "assistant");
    assert.equal(typeof r.choices[0].message.content, "string");
    assert.ok(["stop", "length"].includes(r.choices[0].finish_reason));
    assert.equal(r.usage.total_tokens, r.usage.prompt_tokens + r.usage.completion_tokens);
    if (stub) assert.equal(r.choices[0].message.content, `This is a stub response from ${model}.`);
  });

  await check("streamed chat completion", async () => {
    const stream = await client.chat.completions.create({ model, messages, max_tokens: 16, stream: true });
    let text = "";
    let finish = null;
    let n = 0;
    const ids = new Set();
    for await (const chunk of stream) {
      assert.equal(chunk.object, "chat.completion.chunk");
      ids.add(chunk.id);
      const c = chunk.choices[0];
      if (n === 0) assert.equal(c.delta.role, "assistant");
      text += c.delta.content ?? "";
      if (c.finish_reason) finish = c.finish_reason;
      n++;
    }
    assert.equal(ids.size, 1, "one id per stream");
    assert.ok(["stop", "length"].includes(finish));
    if (stub) assert.equal(text, `This is a stub response from ${model}.`);
  });

  await check("streamed chat through the client's stream helper", async () => {
    const runner = client.chat.completions.stream({ model, messages, max_tokens: 16 });
    const done = await runner.finalChatCompletion();
    assert.equal(done.choices[0].message.role, "assistant");
    if (stub) assert.equal(done.choices[0].message.content, `This is a stub response from ${model}.`);
  });

  await check("chat with tools", async () => {
    const r = await client.chat.completions.create({ model, messages, tools, max_tokens: 32 });
    const msg = r.choices[0].message;
    if (stub || msg.tool_calls?.length) {
      assert.equal(r.choices[0].finish_reason, "tool_calls");
      assert.equal(msg.tool_calls[0].type, "function");
      assert.equal(msg.tool_calls[0].function.name, "get_weather");
      assert.equal(typeof JSON.parse(msg.tool_calls[0].function.arguments), "object");
      assert.match(msg.tool_calls[0].id, /^call_[0-9a-f]+$/);
    } else {
      assert.equal(typeof msg.content, "string");
    }
  });

  await check("streamed chat with tools", async () => {
    const runner = client.chat.completions.stream({ model, messages, tools, max_tokens: 32 });
    const done = await runner.finalChatCompletion();
    const c = done.choices[0];
    if (stub || c.message.tool_calls?.length) {
      assert.equal(c.finish_reason, "tool_calls");
      assert.equal(c.message.tool_calls.length, 1);
      assert.equal(c.message.tool_calls[0].function.name, "get_weather");
      const args = JSON.parse(c.message.tool_calls[0].function.arguments);
      if (stub) assert.deepEqual(args, { input: "stub" });
      else assert.equal(typeof args, "object");
    }
  });

  // A conversation that already holds a call and its result, as the client sends it back.
  await check("chat with a past tool call and its result", async () => {
    const history = [
      { role: "system", content: "Answer briefly." },
      { role: "user", content: "Weather in Paris?" },
      {
        role: "assistant",
        content: null,
        tool_calls: [{ id: "call_1", type: "function", function: { name: "get_weather", arguments: '{"city":"Paris"}' } }],
      },
      { role: "tool", tool_call_id: "call_1", content: "18C and sunny" },
    ];
    const r = await client.chat.completions.create({ model, messages: history, tools, max_tokens: 16 });
    const c = r.choices[0];
    assert.equal(c.message.role, "assistant");
    if (stub || c.message.tool_calls?.length) {
      assert.equal(c.finish_reason, "tool_calls");
      assert.equal(c.message.tool_calls[0].function.name, "get_weather");
    } else {
      assert.equal(typeof c.message.content, "string");
      assert.ok(["stop", "length"].includes(c.finish_reason));
    }
    assert.ok(r.usage.prompt_tokens > 0);
  });

  await check("text completion", async () => {
    const r = await client.completions.create({ model, prompt: "Once upon a time", max_tokens: 16 });
    assert.match(r.id, /^cmpl-orvandel-native-[0-9a-f]+-\d+$/);
    assert.equal(r.object, "text_completion");
    assert.equal(typeof r.choices[0].text, "string");
    assert.equal(r.choices[0].logprobs, null);
    if (stub) assert.equal(r.choices[0].text, `This is a stub response from ${model}.`);
  });

  if (!stub) {
    await check("a prompt over the context is a 400 the client does not retry", async () => {
      // The client's default retries (twice on any 5xx): each retry would run the same
      // prefill again. Counted at the client's own fetch.
      let requests = 0;
      const retrying = new OpenAI({
        baseURL: `${base}/v1`,
        apiKey: "e2e-key",
        timeout: 120000,
        fetch: (url, init) => {
          requests++;
          return fetch(url, init);
        },
      });
      const long = "0123456789".repeat(1000); // one token per digit, beyond max-context 8192
      await assert.rejects(
        retrying.chat.completions.create({ model, messages: [{ role: "user", content: long }], max_tokens: 4 }),
        (e) =>
          e instanceof OpenAI.BadRequestError &&
          e.status === 400 &&
          e.code === "context_length_exceeded" &&
          e.type === "invalid_request_error" &&
          /^context_length_exceeded: prompt is \d+ tokens, which meets or exceeds max-context 8192$/.test(e.error.message),
      );
      assert.equal(requests, 1, "one request, no retry");
    });
  }

  if (mode === "nemotron" || mode === "spark") {
    // Id 57 (Nemotron-H) or 55 (spark) is the byte token "H" of the generated vocabulary;
    // forcing it makes the text known. Thinking on: the prompt ends inside "<think>", so
    // it all is reasoning.
    const forced = { logit_bias: { [mode === "nemotron" ? 57 : 55]: 100 }, max_tokens: 6 };
    await check("chat with thinking on", async () => {
      const r = await client.chat.completions.create({ model, messages, ...forced, thinking: true });
      const msg = r.choices[0].message;
      assert.equal(msg.reasoning_content, "HHHHHH");
      assert.equal(msg.content, "");
      assert.equal(r.usage.completion_tokens, 6);
    });
    await check("chat with thinking off", async () => {
      const r = await client.chat.completions.create({ model, messages, ...forced, thinking: false });
      const msg = r.choices[0].message;
      assert.equal(msg.content, "HHHHHH");
      assert.equal(msg.reasoning_content, undefined);
    });
    await check("streamed chat with thinking on and off", async () => {
      for (const thinking of [true, false]) {
        const stream = await client.chat.completions.create({ model, messages, ...forced, thinking, stream: true });
        let text = "";
        let reasoning = "";
        for await (const chunk of stream) {
          const d = chunk.choices[0].delta;
          text += d.content ?? "";
          reasoning += d.reasoning_content ?? "";
        }
        assert.equal(thinking ? reasoning : text, "HHHHHH");
        assert.equal(thinking ? text : reasoning, "");
      }
    });
  }

  if (mode === "gemma4") {
    // Thinking on: the system turn carries the thinking switch; the past assistant turn's
    // reasoning is written as a thought block after the last user turn. The answer streams
    // through the engine's asynchronous sink.
    await check("streamed chat with reasoning", async () => {
      const history = [
        { role: "system", content: "Think first." },
        { role: "user", content: "Hello world" },
        { role: "assistant", content: "Hello", reasoning_content: "The user greets." },
        { role: "user", content: "And the weather?" },
      ];
      for (const thinking of [true, false]) {
        const stream = await client.chat.completions.create({
          model, messages: history, max_tokens: 12, stream: true, thinking, logit_bias: { 1: -100, 106: -100 },
        });
        let text = "";
        let finish = null;
        for await (const chunk of stream) {
          const d = chunk.choices[0].delta;
          text += d.content ?? "";
          if (chunk.choices[0].finish_reason) finish = chunk.choices[0].finish_reason;
        }
        assert.equal(finish, "length");
        assert.equal(typeof text, "string");
      }
    });
    // Tools, a past call and its result, all rendered in the Gemma4 tool notation; the same
    // request whole and streamed.
    await check("tools in the Gemma4 notation", async () => {
      const history = [
        { role: "user", content: "Weather in Paris?" },
        {
          role: "assistant",
          content: "",
          tool_calls: [{ id: "call_1", type: "function", function: { name: "get_weather", arguments: '{"city":"Paris"}' } }],
        },
        { role: "tool", tool_call_id: "call_1", content: '{"temp":18,"sky":"sunny"}' },
        { role: "user", content: "And in Rome?" },
      ];
      const whole = await client.chat.completions.create({ model, messages: history, tools, max_tokens: 8 });
      assert.ok(whole.usage.prompt_tokens > 20);
      assert.ok(["stop", "length", "tool_calls"].includes(whole.choices[0].finish_reason));
      const runner = client.chat.completions.stream({ model, messages: history, tools, max_tokens: 8 });
      const done = await runner.finalChatCompletion();
      assert.equal(done.choices[0].message.role, "assistant");
      // tool_choice "none" renders no tool declarations: a shorter prompt.
      const none = await client.chat.completions.create({ model, messages: history, tools, tool_choice: "none", max_tokens: 1 });
      assert.ok(none.usage.prompt_tokens < whole.usage.prompt_tokens);
    });
    // A repeated prompt reuses the cached prefix and answers the same (greedy).
    await check("repeated prompt", async () => {
      const long = [{ role: "user", content: "the and to of a in is you that it for hello world model user system" }];
      const a = await client.chat.completions.create({ model, messages: long, max_tokens: 6, logit_bias: { 1: -100, 106: -100 } });
      const b = await client.chat.completions.create({ model, messages: long, max_tokens: 6, logit_bias: { 1: -100, 106: -100 } });
      assert.equal(a.choices[0].message.content, b.choices[0].message.content);
      assert.equal(a.usage.prompt_tokens, b.usage.prompt_tokens);
    });
  }

  // The client asks for base64 unless told otherwise; the server always answers numbers.
  // Embeddings run on the stub and on hybrid-runner models, not on Nemotron-H, Gemma4 or spark.
  if (mode !== "nemotron" && mode !== "gemma4" && mode !== "spark") await check("embeddings", async () => {
    const r = await client.embeddings.create({ model, input: ["hello", "world"], encoding_format: "float", dimensions: 4 });
    assert.equal(r.object, "list");
    assert.equal(r.data.length, 2);
    assert.equal(r.data[1].index, 1);
    assert.equal(r.data[0].embedding.length, 4);
    const norm = Math.hypot(...r.data[0].embedding);
    assert.ok(Math.abs(norm - 1) < 1e-6, `unit length, got ${norm}`);
    assert.equal(r.usage.total_tokens, r.usage.prompt_tokens);
  });

  // /v1/score has no method of its own in the client: its generic post reaches it.
  if (mode === "spark") {
    await check("score with lettered choices", async () => {
      const r = await client.post("/score", { body: { model, query: "Is the sky blue?", choices: ["yes", "no", "maybe"] } });
      assert.equal(r.object, "score");
      assert.equal(r.model, model);
      assert.equal(r.scores.length, 3);
      assert.ok(Math.abs(r.scores.reduce((a, b) => a + b, 0) - 1) < 1e-5);
      assert.deepEqual(Object.keys(r.probabilities), ["yes", "no", "maybe"]);
      assert.ok(["yes", "no", "maybe"].includes(r.decision));
      assert.ok(r.usage.prompt_tokens > 0);
      // The same question again, all but its last id from the prompt cache: the same
      // probabilities up to the rounding of the single-token step's own products.
      const again = await client.post("/score", { body: { model, query: "Is the sky blue?", choices: ["yes", "no", "maybe"] } });
      for (let i = 0; i < 3; i++) assert.ok(Math.abs(again.scores[i] - r.scores[i]) < 0.05, `${again.scores} vs ${r.scores}`);
    });
    await check("score at label token ids", async () => {
      const r = await client.post("/score", {
        body: { model, query: "Hello", label_token_ids: [55, 131071], apply_softmax: false },
      });
      assert.equal(r.scores.length, 1);
      assert.equal(r.scores[0].length, 2);
      for (const v of r.scores[0]) assert.equal(typeof v, "number");
      await assert.rejects(
        client.post("/score", { body: { model, query: "Hello", label_token_ids: [131072] } }),
        (e) => e instanceof OpenAI.APIError && /out of range/.test(e.message),
      );
    });
  }

  await check("unknown model is a 404 in the client", async () => {
    await assert.rejects(
      client.chat.completions.create({ model: "no-such-model", messages }),
      (e) => e instanceof OpenAI.NotFoundError && e.code === "model_not_found",
    );
  });
} catch (e) {
  console.error(`not ok - ${step}`);
  console.error(e);
  process.exit(1);
}

// Pictures through the stock client: the same answer whole and streamed, the same prompt
// length from either container, refusals that name the part, and the embedding and rerank
// routes with a picture among their inputs.
async function visionChecks(model) {
  const png = `data:image/png;base64,${pngOf().toString("base64")}`;
  const bmp = `data:image/bmp;base64,${bmpOf().toString("base64")}`;
  const ask = (url) => [
    {
      role: "user",
      content: [{ type: "text", text: "What is in this picture?" }, { type: "image_url", image_url: { url } }],
    },
  ];
  const opts = { model, max_tokens: 8, temperature: 0, thinking: false };

  await check("chat with a picture, whole and streamed", async () => {
    const whole = await client.chat.completions.create({ ...opts, messages: ask(png) });
    const msg = whole.choices[0].message;
    assert.equal(msg.role, "assistant");
    assert.equal(typeof msg.content, "string");
    assert.ok(whole.usage.prompt_tokens > 144, `144 picture ids and the words, got ${whole.usage.prompt_tokens}`);
    assert.ok(["stop", "length"].includes(whole.choices[0].finish_reason));
    const stream = await client.chat.completions.create({ ...opts, messages: ask(png), stream: true });
    let text = "";
    for await (const chunk of stream) text += chunk.choices[0]?.delta?.content ?? "";
    assert.equal(text, msg.content);
    const fromBmp = await client.chat.completions.create({ ...opts, messages: ask(bmp) });
    assert.equal(fromBmp.usage.prompt_tokens, whole.usage.prompt_tokens);
  });

  await check("a picture that cannot be resolved is a 400 naming the part", async () => {
    await assert.rejects(
      client.chat.completions.create({ ...opts, messages: ask("file:///no/such/picture.png") }),
      (e) =>
        e instanceof OpenAI.APIError &&
        e.status === 400 &&
        /messages\[0\]\.content\[1\]\.image_url\.url could not be resolved/.test(e.message),
    );
  });

  await check("a video of seventeen frames is a 400", async () => {
    const frames = Array.from({ length: 17 }, (_, i) => `https://frames.invalid/${i}.png`);
    await assert.rejects(
      client.chat.completions.create({ ...opts, messages: [{ role: "user", content: [{ type: "video", video: frames }] }] }),
      (e) =>
        e instanceof OpenAI.APIError &&
        e.status === 400 &&
        /messages\[0\]\.content\[0\]\.video has more than 16 frames/.test(e.message),
    );
  });

  await check("embeddings with a picture", async () => {
    const input = [{ text: "a picture", image: png }, "plain words"];
    const r = await client.embeddings.create({ model, input, encoding_format: "float" });
    assert.equal(r.data.length, 2);
    assert.equal(r.data[0].embedding.length, r.data[1].embedding.length);
    assert.notDeepEqual(r.data[0].embedding, r.data[1].embedding);
    const again = await client.embeddings.create({ model, input: [input[0]], encoding_format: "float" });
    assert.deepEqual(again.data[0].embedding, r.data[0].embedding);
    assert.ok(r.usage.prompt_tokens > 144);
  });

  await check("rerank with a picture through the client's generic post", async () => {
    const body = { model, query: "Which one is a picture?", documents: [{ image: png }, "plain words"] };
    const r = await client.post("/rerank", { body });
    assert.equal(r.results.length, 2);
    assert.deepEqual(r.results.map((x) => x.index).sort(), [0, 1]);
    for (const x of r.results) assert.equal(typeof x.relevance_score, "number");
    const again = await client.post("/rerank", { body });
    assert.deepEqual(again.results, r.results);
  });
}

// The stand-in GPU add-on answers every prompt with its script: a chat with a picture on
// the tiny model, whole and streamed, and a transcription with the speech model.
async function addonChecks() {
  const png = `data:image/png;base64,${pngOf().toString("base64")}`;
  const messages = [
    {
      role: "user",
      content: [{ type: "text", text: "What is in this picture?" }, { type: "image_url", image_url: { url: png } }],
    },
  ];
  const opts = { model: "tiny", messages, max_tokens: 6 };

  await check("chat with a picture on the add-on, whole and streamed", async () => {
    const whole = await client.chat.completions.create(opts);
    assert.equal(whole.choices[0].message.content, "Hello!");
    assert.equal(whole.choices[0].finish_reason, "length");
    assert.ok(whole.usage.prompt_tokens > 0);
    const stream = await client.chat.completions.create({ ...opts, stream: true });
    let text = "";
    for await (const chunk of stream) text += chunk.choices[0]?.delta?.content ?? "";
    assert.equal(text, "Hello!");
  });

  await check("transcription on the add-on", async () => {
    const wav = wavOf(0.1);
    const r = await client.audio.transcriptions.create({
      file: await toFile(wav, "speech.wav", { type: "audio/wav" }),
      model: "speech",
    });
    assert.equal(r.text, "Hello!");
  });
}
