// The dashboard (GET /) in a real browser: Debian's headless Chromium loads
// the page from the binary while requests of every route go through it, and
// the figures the page shows must be those of /stats and /metrics after its
// next refresh. The page may load nothing from anywhere else and log no
// error; it must say so when /stats is slow or brenvik is down, and carry on
// when it answers again. Saves dashboard.png (and a dark one) in the build tree.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { API_KEY, BYPASS_HEADER, LOCAL_MODEL, requireEnvironment, startStack } from './harness.mjs';

requireEnvironment();
const { default: puppeteer } = await import('puppeteer-core');

const here = path.dirname(fileURLToPath(import.meta.url));
const CHROMIUM = process.env.CHROMIUM_BINARY ?? '/usr/bin/chromium';
if (!fs.existsSync(CHROMIUM)) {
  throw new Error(`no Chromium at ${CHROMIUM}: install Debian's chromium package (scripts/setup.sh)`);
}
// Bounds on waiting for the page; it refreshes every 2 s and reports a
// refresh that takes 5 s.
const PAGE_LIMIT_MS = 20000;
const MAX_PAGE_BYTES = 60 * 1024;

// What the local mock classifies as simple code (the full path then answers
// locally first) and where it fails as a server would.
const SIMPLE_CODE_TEXT = 'tidy this function please';
const FAILING_TEXT = 'busy';

let stack;
let browser;
let page;
let origin;
const requested = []; // every URL the page asked for
const problems = []; // console errors and page errors, each with what the test was doing
let phase = 'loading';
// Errors a browser logs for the page's own requests while brenvik is down;
// the page cannot keep the browser from logging them.
let downWindow = false;

before(async () => {
  stack = await startStack({
    llm: ['max-context: 400', 'default-answer-tokens: 0'],
    routing: ['local-only-intents: [DEBUG]', 'local-then-remote: "local-first"'],
    localMock: {
      classify: (body) => (JSON.stringify(body.messages).includes(SIMPLE_CODE_TEXT)
        ? { intent: 'SIMPLE_CODE', confidence: 0.95, reasoning: 'mock' } : null),
      refuse: (body) => (JSON.stringify(body.messages).includes(FAILING_TEXT) ? 503 : null),
    },
  });
  origin = `http://127.0.0.1:${stack.port}`;
  browser = await puppeteer.launch({
    executablePath: CHROMIUM,
    headless: true,
    pipe: true, // DevTools over a pipe: the browser opens no port of its own
    userDataDir: fs.mkdtempSync(path.join(os.tmpdir(), 'brenvik-chromium-')),
    args: ['--no-sandbox', '--no-proxy-server', '--disable-gpu', '--hide-scrollbars'],
  });
  page = await browser.newPage();
  await page.setViewport({ width: 1280, height: 900 });
  page.on('request', (request) => requested.push(request.url()));
  page.on('pageerror', (err) => problems.push(`${phase}: page error: ${err.message}`));
  page.on('console', (message) => {
    if (message.type() !== 'error' && message.type() !== 'warn') return;
    const where = message.location()?.url ?? '';
    const ownRead = where === `${origin}/stats` || where === `${origin}/metrics`;
    if (downWindow && ownRead && /net::ERR_CONNECTION_(REFUSED|RESET|CLOSED)|ERR_EMPTY_RESPONSE/.test(message.text())) return;
    problems.push(`${phase}: console ${message.type()}: ${message.text()} (${where})`);
  });
});

after(async () => {
  const dir = browser?.process()?.spawnargs.find((a) => a.startsWith('--user-data-dir='))?.split('=')[1];
  await browser?.close();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
  await stack?.stop();
});

async function chat(body, headers = {}) {
  const reply = await fetch(`${stack.proxyBase}/chat/completions`, {
    method: 'POST',
    headers: { 'content-type': 'application/json', authorization: `Bearer ${API_KEY}`, ...headers },
    body: JSON.stringify({ model: 'gpt-4o-mini', ...body }),
  });
  await reply.text();
  return reply.status;
}

const say = (text) => [{ role: 'user', content: text }];

// Requests of every route, one fallback and one error reply, with the status
// each must get; then, for the charts, two more rounds of some of them, each
// after the page's next refresh.
async function trafficOfEveryRoute() {
  await send([
    ['bypass', chat({ messages: say('Say hello') }, { [BYPASS_HEADER]: 'true' }), 200],
    ['local model', chat({ model: LOCAL_MODEL, messages: say('Say hello') }), 200],
    ['local model, stream', chat({ model: LOCAL_MODEL, stream: true, messages: say('Say hello') }), 200],
    ['fast local', chat({ messages: say('run ls -la in the shell') }), 200],
    ['fast local, stream', chat({ stream: true, messages: say('run ls in the shell') }), 200],
    ['local only', chat({ messages: say('this crash has a stack trace') }), 200],
    ['local only, stream', chat({ stream: true, messages: say('a crash with a stack trace') }), 200],
    ['local first', chat({ messages: say(SIMPLE_CODE_TEXT) }), 200],
    ['remote', chat({ messages: say('Design the architecture of a cache') }), 200],
    ['remote, stream', chat({ stream: true, messages: say('Explain this loop') }), 200],
    ['fallback', chat({ messages: say(`run ls, ${FAILING_TEXT}`) }), 200],
    ['too long for the local budget', chat({ messages: say(`a stack trace ${'x'.repeat(1600)}`) }), 400],
  ]);
  await relayed();
  for (const round of [1, 2]) {
    await nextRefresh();
    await send([
      ['fast local', chat({ messages: say('run ls -la in the shell') }), 200],
      ['fast local, stream', chat({ stream: true, messages: say('count files in the shell') }), 200],
      ['remote', chat({ messages: say('Design the architecture of a cache') }), 200],
      ...(round === 2 ? [['local first', chat({ messages: say(SIMPLE_CODE_TEXT) }), 200]] : []),
    ]);
  }
}

async function send(requests) {
  for (const [what, reply, status] of requests) assert.equal(await reply, status, what);
}

// Requests of the rest of the API.
async function relayed() {
  for (const [family, body] of [['responses', { model: 'gpt-4.1-mini', input: 'hi' }],
    ['embeddings', { model: 'text-embedding-3-small', input: 'hi' }]]) {
    const reply = await fetch(`${stack.proxyBase}/${family}`, {
      method: 'POST',
      headers: { 'content-type': 'application/json', authorization: `Bearer ${API_KEY}` },
      body: JSON.stringify(body),
    });
    await reply.text();
    assert.equal(reply.status, 200, family);
  }
}

async function read(pathname) {
  const reply = await fetch(`${origin}${pathname}`);
  assert.equal(reply.status, 200, pathname);
  return reply.text();
}

// A /metrics page as series (as printed, labels included) to values.
function samples(text) {
  const out = new Map();
  for (const line of text.split('\n')) {
    if (!line || line.startsWith('#')) continue;
    const space = line.lastIndexOf(' ');
    out.set(line.slice(0, space), Number(line.slice(space + 1)));
  }
  return out;
}

// The q-quantile of a histogram of /metrics as Prometheus estimates it.
function histogramQuantile(q, metrics, series) {
  const brace = series.indexOf('{');
  const name = brace < 0 ? series : series.slice(0, brace);
  const labels = brace < 0 ? '' : series.slice(brace + 1, -1);
  const buckets = [];
  for (const [key, value] of metrics) {
    const m = /^(.*)_bucket\{(.*)le="([^"]+)"\}$/.exec(key);
    if (!m || m[1] !== name || m[2] !== (labels ? `${labels},` : '')) continue;
    buckets.push({ le: m[3] === '+Inf' ? Infinity : Number(m[3]), n: value });
  }
  buckets.sort((a, b) => a.le - b.le);
  assert.ok(buckets.length > 1, `no buckets of ${series}`);
  const total = buckets.at(-1).n;
  if (total === 0) return null;
  const rank = q * total;
  let i = 0;
  while (buckets[i].n < rank) ++i;
  if (buckets[i].le === Infinity) return buckets[i - 1].le;
  const low = i ? buckets[i - 1].le : 0;
  const below = i ? buckets[i - 1].n : 0;
  return low + (buckets[i].le - low) * (rank - below) / (buckets[i].n - below);
}

// The chat requests the local side answered, as the guide defines them.
const answeredLocally = (stats) => ['local_model', 'fast_local', 'local_only', 'local_first']
  .reduce((sum, r) => sum + (stats.routes[r].json ?? 0) + (stats.routes[r].stream ?? 0), 0) -
  Object.entries(stats.fallbacks).reduce((sum, [reason, n]) => sum + (reason === 'no_fit' ? 0 : n), 0);

const digits = (text) => Number(text.replace(/\D/g, ''));
const sumOf = (stats, paths) => paths.reduce((sum, p) => sum + p.reduce((v, k) => v[k], stats), 0);

// Waits for a refresh that began after now, and returns the status.
async function nextRefresh() {
  const seen = await page.$eval('#status', (s) => Number(s.dataset.refreshes ?? 0));
  await page.waitForFunction((n) => Number(document.getElementById('status').dataset.refreshes ?? 0) >= n,
    { timeout: PAGE_LIMIT_MS }, seen + 2);
}

// Everything the page shows against `stats` and `metricsText`, read after
// the page's next refresh; `since` is what the page has seen since it opened.
async function checkFigures(stats, metricsText, since) {
  await nextRefresh();
  const shown = await page.evaluate(() => ({
    stats: [...document.querySelectorAll('[data-stat]')].map((e) => [JSON.parse(e.dataset.stat), e.textContent]),
    metrics: [...document.querySelectorAll('[data-metric]')].map((e) => [e.dataset.metric, e.textContent]),
    quantiles: [...document.querySelectorAll('[data-quantile]')]
      .map((e) => [Number(e.dataset.quantile), e.dataset.histogram, e.textContent]),
    share: document.getElementById('share').textContent,
    peers: ['local', 'upstream'].map((side) => {
      const e = document.getElementById(`peer-${side}`);
      const when = document.getElementById(`peer-${side}-when`);
      return [side, e.dataset.answered, when.querySelector('time')?.getAttribute('datetime') ?? null];
    }),
    since: ['kept', 'requests', 'local'].map((k) => document.getElementById(`since-${k}`).textContent),
    uptime: document.getElementById('now-uptime').textContent,
    memory: document.getElementById('now-memory').textContent,
  }));

  for (const [paths, text] of shown.stats) {
    assert.equal(digits(text), sumOf(stats, paths), `${JSON.stringify(paths)} shows ${text}`);
  }
  // Every figure of /stats the page is about is among them.
  const keys = new Set(shown.stats.map(([paths]) => JSON.stringify(paths)));
  const wanted = [[['tokens_kept_local', 'total_tokens']], [['requests_processed']], [['passthrough', 'requests']]];
  for (const [route, kinds] of Object.entries(stats.routes)) {
    for (const kind of Object.keys(kinds)) wanted.push([['routes', route, kind]]);
  }
  for (const reason of Object.keys(stats.fallbacks)) wanted.push([['fallbacks', reason]]);
  for (const model of Object.keys(stats.per_model)) wanted.push([['per_model', model, 'requests']]);
  for (const family of Object.keys(stats.passthrough.families)) {
    wanted.push([['passthrough', 'families', family, 'requests']]);
  }
  for (const paths of wanted) assert.ok(keys.has(JSON.stringify(paths)), `the page does not show ${JSON.stringify(paths)}`);

  assert.equal(shown.share, `${(100 * answeredLocally(stats) / stats.requests_processed).toFixed(1)} %`);

  for (const [side, answered, time] of shown.peers) {
    const call = stats.peers[side];
    assert.equal(answered, String(call.at_ms ? call.answered : null), `${side} answered`);
    assert.equal(time, call.at_ms ? new Date(call.at_ms).toISOString() : null, `${side} time`);
  }

  const metrics = samples(metricsText);
  for (const [series, text] of shown.metrics) {
    assert.ok(metrics.has(series), `${series} is not on /metrics`);
    assert.equal(digits(text), metrics.get(series), `${series} shows ${text}`);
  }
  const shownSeries = new Set(shown.metrics.map(([series]) => series));
  for (const [series, value] of metrics) {
    if (series.startsWith('brenvik_failures_total') && value > 0) assert.ok(shownSeries.has(series), `${series} not shown`);
  }
  assert.ok(shown.quantiles.length >= 14, 'p50 and p95 of every path and of the first byte');
  for (const [q, series, text] of shown.quantiles) {
    const expected = histogramQuantile(q, metrics, series);
    if (expected === null) {
      assert.equal(text, '—', `${series} p${q * 100}`);
      continue;
    }
    const m = /^([\d.]+) (ms|s)$/.exec(text);
    assert.ok(m, `${series} p${q * 100} shows ${text}`);
    const value = Number(m[1]) / (m[2] === 'ms' ? 1000 : 1);
    // Shown to three significant digits.
    assert.ok(Math.abs(value - expected) <= expected * 0.005, `${series} p${q * 100}: ${text}, expected ${expected} s`);
  }

  assert.deepEqual(shown.since.map(digits), [since.kept, since.requests, since.local], 'since this page opened');
  assert.match(shown.uptime, /\d+ (s|min|h|d)\b/);
  assert.match(shown.memory, /^\d+(\.\d)? (KiB|MiB|GiB)$/);
}

const statusState = () => page.$eval('#status', (s) => s.dataset.state);
const waitForState = (state) => page.waitForFunction((s) => document.getElementById('status').dataset.state === s,
  { timeout: PAGE_LIMIT_MS }, state);

test('the page shows what brenvik did, and survives a slow /stats and a restart', { timeout: 150000 }, async () => {
  // The page's own files: the strict policy, within the size.
  let size = 0;
  for (const [file, type] of [['/', 'text/html; charset=utf-8'], ['/dashboard.js', 'text/javascript; charset=utf-8'],
    ['/dashboard.css', 'text/css; charset=utf-8'], ['/favicon.svg', 'image/svg+xml']]) {
    const reply = await fetch(`${origin}${file}`);
    assert.equal(reply.status, 200, file);
    assert.equal(reply.headers.get('content-type'), type, file);
    assert.equal(reply.headers.get('content-security-policy'),
      "default-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'", file);
    size += (await reply.arrayBuffer()).byteLength;
  }
  assert.ok(size <= MAX_PAGE_BYTES, `the page is ${size} bytes`);

  await page.goto(`${origin}/`, { waitUntil: 'load', timeout: PAGE_LIMIT_MS });
  await waitForState('ok');

  phase = 'traffic';
  await trafficOfEveryRoute();
  const stats = JSON.parse(await read('/stats'));
  // The premise: every route, a fallback, saved tokens and an error reply.
  for (const [route, kinds] of Object.entries(stats.routes)) {
    for (const [kind, n] of Object.entries(kinds)) assert.ok(n > 0, `no ${kind} request took route ${route}`);
  }
  assert.equal(stats.fallbacks.status, 1);
  assert.ok(stats.tokens_kept_local.total_tokens > 0);
  assert.equal(stats.peers.local.answered, true);
  const metricsText = await read('/metrics');
  assert.match(metricsText, /^brenvik_failures_total\{kind="invalid_request"\} 1$/m);
  // The page opened before any request: all of it happened since.
  const before = { kept: stats.tokens_kept_local.total_tokens, requests: stats.requests_processed, local: answeredLocally(stats) };
  await checkFigures(stats, metricsText, before);

  phase = 'screenshots';
  await page.screenshot({ path: path.join(here, 'dashboard.png'), fullPage: true });
  await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'dark' }]);
  await nextRefresh();
  await page.screenshot({ path: path.join(here, 'dashboard-dark.png'), fullPage: true });
  await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'light' }]);

  // /stats held back: the page says it waits, then goes on.
  phase = 'slow /stats';
  const held = [];
  await page.setRequestInterception(true);
  page.on('request', (request) => {
    if (request.isInterceptResolutionHandled()) return;
    if (phase === 'slow /stats' && request.url() === `${origin}/stats`) held.push(request);
    else request.continue();
  });
  await waitForState('slow');
  assert.match(await page.$eval('#status', (s) => s.textContent), /^Waiting for brenvik: no answer for \d+ s\./);
  assert.equal(held.length, 1, 'one refresh at a time');
  phase = 'after slow /stats';
  for (const request of held) await request.continue();
  await waitForState('ok');
  await checkFigures(stats, metricsText, before);

  // brenvik stopped: the page says so; started again, it carries on, its
  // history since it opened holding both runs.
  phase = 'restart';
  await stack.restart(async () => {
    downWindow = true;
    await waitForState('down');
    assert.match(await page.$eval('#status', (s) => s.textContent), /^brenvik does not answer since .*; trying again/);
  });
  await waitForState('ok');
  downWindow = false;
  phase = 'after restart';
  assert.equal(await chat({ messages: say('run ls -la in the shell') }), 200);
  const restarted = JSON.parse(await read('/stats'));
  assert.equal(restarted.requests_processed, 1);
  await checkFigures(restarted, await read('/metrics'), {
    kept: before.kept + restarted.tokens_kept_local.total_tokens,
    requests: before.requests + 1,
    local: before.local + 1,
  });
  assert.match(await page.$eval('#events', (e) => e.textContent), /brenvik restarted at/);
  assert.equal(await statusState(), 'ok');

  // Nothing from anywhere but brenvik, and each of the page's own reads.
  assert.deepEqual(requested.filter((url) => !url.startsWith(`${origin}/`)), []);
  for (const file of ['/', '/dashboard.js', '/dashboard.css', '/favicon.svg', '/stats', '/metrics']) {
    assert.ok(requested.includes(`${origin}${file}`), `the page never asked for ${file}`);
  }
  assert.deepEqual(problems, []);
});
