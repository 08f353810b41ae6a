// Drives the web console as a new user would, in headless Chromium: opens the page, types
// the API key, runs a sample prompt, streams a comparison (a local model beside this
// server reached again through its own outside-endpoint proxy), loads and unloads a model,
// adds a memory, and takes a screenshot of each of the seven views. Fails on any script
// error in the page. Started by run.sh:
//   node console_check.mjs <base url> <api key> <model a> <model b> <screenshot dir> [stub url]
// A real engine that cannot embed refuses to store a memory; with a stub-engine server's
// URL as well, the memory step is repeated there, where the stand-in embedding lets the
// memory be stored, listed and deleted.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const [base, key, modelA, modelB, shots, stubBase] = process.argv.slice(2);
const origins = [base, stubBase].filter(Boolean).map((u) => new URL(u).origin);
const steps = [];
const scriptErrors = [];
const consoleErrors = [];
const log = (what, detail) => { steps.push({ what, detail }); console.log('step: ' + what + (detail ? ' — ' + detail : '')); };

const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'orv-chromium-'));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  headless: true,
  viewport: { width: 1400, height: 900 },
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
let failed = null;
try {
  // The page may talk to this server only.
  await context.route('**/*', (route) => (origins.includes(new URL(route.request().url()).origin) ? route.continue() : route.abort()));
  // A loaded test machine can take longer than the driver's 30 s default for a step.
  context.setDefaultTimeout(120000);
  const page = context.pages()[0] || await context.newPage();
  page.on('pageerror', (e) => scriptErrors.push(String(e)));
  page.on('console', (m) => { if (m.type() === 'error') consoleErrors.push(m.text()); });
  const shot = async (name) => { await page.screenshot({ path: path.join(shots, name + '.png'), fullPage: true }); log('screenshot ' + name + '.png'); };
  const tab = async (view) => { await page.click(`#tabs button[data-view="${view}"]`); await page.waitForSelector(`#view-${view}.on`); };
  const waitText = async (sel, re, timeout = 60000) => {
    await page.waitForFunction(([s, r]) => new RegExp(r).test(document.querySelector(s)?.textContent || ''), [sel, re.source], { timeout });
    return page.textContent(sel);
  };

  await page.goto(base + '/', { waitUntil: 'load' });
  log('opened ' + page.url(), await page.title());

  // The key, as a user types it.
  await page.fill('#api-key', key);
  await page.click('#key-save');
  await page.waitForFunction((m) => [...document.querySelectorAll('#run-model option')].some((o) => o.value === m), modelA);
  await waitText('#health-text', /ready/);
  log('key set', 'models: ' + (await page.$$eval('#run-model option', (os) => os.map((o) => o.value).join(', '))));

  // Prompts: a sample prompt from the picker, run with streaming.
  const sample = await page.$eval('#sample-picker optgroup option', (o) => o.value);
  await page.selectOption('#sample-picker', sample);
  await page.selectOption('#run-model', modelA);
  // Greedy decoding: the generated model then always answers the same text (sampled at
  // the page's default temperature, a first token that ends the answer gives none).
  await page.fill('#run-temp', '0');
  await page.click('#run-btn');
  const meta = await waitText('#run-meta', /pieces|failed/);
  if (/failed/.test(meta)) throw new Error('sample prompt: ' + meta);
  const out = await page.textContent('#run-output');
  if (!out.length) throw new Error('sample prompt gave no text: ' + meta);
  log('sample prompt ' + sample, meta + ' · ' + out.length + ' chars');
  await page.click('#pack-groups li:nth-child(3)');
  await page.click('#pack-cards .card:first-child button:has-text("Copy curl")');
  await page.waitForSelector('#run-copy:not(.hidden)');
  await shot('1-prompts');

  // Models: load the second model, see it resident, unload it.
  await tab('models');
  await page.waitForSelector(`#available-rows tr:has-text("${modelB}") button`);
  await page.click(`#available-rows tr:has-text("${modelB}") button:has-text("Load")`);
  log('load', await waitText('#load-result', new RegExp(modelB + ': (loaded|.*\\d{3}:)')));
  await page.waitForSelector(`#resident-rows tr:has-text("${modelB}")`);
  await shot('2-models');
  await page.click(`#resident-rows tr:has-text("${modelB}") button:has-text("Unload")`);
  log('unload', await waitText('#load-result', new RegExp(modelB + ': (unloaded|.*\\d{3}:)')));
  await page.waitForFunction((m) => !document.querySelector('#resident-rows').textContent.includes(m), modelB);

  // Compare: side A a local model, side B the same server reached through the proxy.
  await tab('compare');
  await page.selectOption('#cmp-a-model', modelA);
  await page.selectOption('#cmp-panes .panel:nth-child(2) select:first-of-type', 'outside');
  await page.fill('#cmp-b-url', base + '/v1');
  await page.fill('#cmp-b-rmodel', modelB);
  await page.fill('#cmp-b-key', key);
  await page.click('#cmp-run');
  const ma = await waitText('#cmp-a-meta', /pieces|failed/);
  const mb = await waitText('#cmp-b-meta', /pieces|failed/);
  if (/failed/.test(ma + mb)) throw new Error('compare: ' + ma + ' | ' + mb);
  log('compare A', ma);
  log('compare B', mb);
  await shot('3-compare');

  // Retrieval: embeddings of the three lines (the answer, success or refusal, is shown).
  await tab('retrieval');
  await page.selectOption('#emb-model', modelA);
  await page.click('#emb-run');
  log('embeddings', await waitText('#emb-meta', /vectors|\d{3}:/));
  await page.selectOption('#rr-model', modelA);
  await page.click('#rr-run');
  log('rerank', await waitText('#rr-meta', /tokens|\d{3}:|^[\w.-]+$/));
  await shot('4-retrieval');

  // Memory: add one, see it listed.
  await tab('memory');
  await page.fill('#mem-scope', 'console-user');
  await page.fill('#mem-text', 'Prefers answers with a short example.');
  await page.click('#mem-add');
  const added = await waitText('#mem-result', /Added|\d{3}:/);
  log('add memory', added);
  if (/Added/.test(added)) await page.waitForSelector('#mem-rows tr:has-text("short example")');
  await shot('5-memory');

  // API reference: open the chat entry.
  await tab('api');
  await page.click('#api-list details:first-child summary');
  await shot('6-api');

  // Admin: health, resources and nodes.
  await tab('admin');
  await page.waitForSelector('#adm-nodes tr');
  log('admin', await page.textContent('#adm-cluster'));
  await shot('7-admin');

  scriptErrors.push(...await page.evaluate(() => window.__orvErrors));

  if (stubBase) {
    const stub = await context.newPage();
    stub.on('pageerror', (e) => scriptErrors.push(String(e)));
    await stub.goto(stubBase + '/#memory', { waitUntil: 'load' });
    await stub.fill('#api-key', key);
    await stub.click('#key-save');
    await stub.fill('#mem-scope', 'console-user');
    await stub.fill('#mem-text', 'Prefers answers with a short example.');
    await stub.click('#mem-add');
    await stub.waitForFunction(() => /Added|\d{3}:/.test(document.querySelector('#mem-result').textContent));
    log('add memory (stub engine)', await stub.textContent('#mem-result'));
    await stub.waitForSelector('#mem-rows tr:has-text("short example")');
    await stub.screenshot({ path: path.join(shots, '5b-memory-stub.png'), fullPage: true });
    log('screenshot 5b-memory-stub.png');
    await stub.click('#mem-rows tr:has-text("short example") button:has-text("Delete")');
    await stub.waitForSelector('#mem-rows td:has-text("No memories in console-user")');
    log('memory deleted (stub engine)');
    scriptErrors.push(...await stub.evaluate(() => window.__orvErrors));
  }
} catch (e) {
  failed = e;
} finally {
  await context.close();
  fs.rmSync(profile, { recursive: true, force: true });
}
console.log(JSON.stringify({ scriptErrors, consoleErrors, steps: steps.length }, null, 1));
if (failed) { console.error('FAILED: ' + (failed.stack || failed)); process.exit(1); }
if (scriptErrors.length) { console.error('FAILED: script errors in the page'); process.exit(1); }
console.log('console check passed');
