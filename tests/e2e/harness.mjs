// Starts the two mock servers and the real brenvik binary in front of them,
// and compares what a client library sends directly with what reaches the
// upstream through brenvik.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { isDeepStrictEqual } from 'node:util';

import { isClassificationRequest, startMockServer } from './mock_servers.mjs';

export const API_KEY = 'sk-e2e-client-key';
export const LOCAL_MODEL = 'e2e-local-model';
export const BYPASS_HEADER = 'x-brenvik-bypass';
const READY_LIMIT_MS = 10000;
const STOP_LIMIT_MS = 5000;
// Each flow takes well under a second; the limit only stops a hung one.
export const TEST_LIMIT_MS = 15000;

// The ways a flow reaches the upstream: the bypass header, the full
// non-streaming path (the local model classifies first), the streaming path.
export const MODES = [
  { name: 'bypass', headers: { [BYPASS_HEADER]: 'true' }, stream: false, classified: false },
  { name: 'routed', headers: {}, stream: false, classified: true },
  { name: 'routed stream', headers: {}, stream: true, classified: false },
];

// The binary and the installed client libraries come from ctest; without them
// the run must fail, never pass by testing nothing.
export function requireEnvironment() {
  // Absolute: brenvik is started from a folder of its own.
  const binary = process.env.BRENVIK_BINARY && path.resolve(process.env.BRENVIK_BINARY);
  if (!binary || !fs.existsSync(binary)) {
    throw new Error(`BRENVIK_BINARY does not name the brenvik binary: ${binary ?? '(unset)'}`);
  }
  const here = path.dirname(fileURLToPath(import.meta.url));
  const modules = process.env.BRENVIK_E2E_NODE_MODULES ?? path.join(here, 'node_modules');
  for (const pkg of ['openai', 'ai', '@ai-sdk/openai', '@ai-sdk/openai-compatible', 'zod', 'puppeteer-core']) {
    if (!fs.existsSync(path.join(modules, pkg, 'package.json'))) {
      throw new Error(`client library ${pkg} is not installed in ${modules}; run scripts/setup.sh`);
    }
  }
  if (path.resolve(modules) !== path.join(here, 'node_modules')) {
    throw new Error(`the test files in ${here} do not sit next to ${modules}; re-run cmake`);
  }
  return { binary };
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function tryConnect(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: '127.0.0.1', port });
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', () => resolve(false));
  });
}

export async function waitUntil(what, limitMs, check) {
  const deadline = Date.now() + limitMs;
  for (let delay = 10; ; delay = Math.min(delay * 2, 200)) {
    if (await check()) return;
    if (Date.now() > deadline) throw new Error(`${what} within ${limitMs} ms`);
    await new Promise((resolve) => setTimeout(resolve, delay));
  }
}

// A program started for a test: its output, and a stop that ends it
// (SIGTERM, SIGKILL after STOP_LIMIT_MS) and waits for its exit. It counts
// as started once `ready()` holds within `readyLimitMs`; exiting before that
// fails.
export async function runChild(name, program, args, { cwd, env = process.env, ready, readyLimitMs = READY_LIMIT_MS }) {
  let output = '';
  const child = spawn(program, args, { cwd, env });
  child.stdout.on('data', (d) => { output += d; });
  child.stderr.on('data', (d) => { output += d; });
  let exited = null;
  const exit = new Promise((resolve) => child.once('exit', (code, signal) => {
    exited = { code, signal };
    resolve();
  }));
  // A test process that ends without its after hook (interrupted, timed out)
  // must not leave the child running.
  const killOnExit = () => child.kill('SIGKILL');
  process.once('exit', killOnExit);

  const stop = async () => {
    process.off('exit', killOnExit);
    if (exited) return;
    child.kill('SIGTERM');
    let timer;
    const killed = await Promise.race([
      exit.then(() => true),
      new Promise((resolve) => { timer = setTimeout(() => resolve(false), STOP_LIMIT_MS); }),
    ]);
    clearTimeout(timer);
    if (!killed) {
      child.kill('SIGKILL');
      await exit;
    }
  };

  try {
    await waitUntil(`${name} did not get ready`, readyLimitMs, async () => {
      if (exited) throw new Error(`${name} exited at start-up (${JSON.stringify(exited)}):\n${output}`);
      return ready();
    });
  } catch (err) {
    await stop();
    throw err;
  }
  return { output: () => output, stop };
}

// One run of the binary with `config`, ready once it accepts connections.
function runBrenvik(binary, config, cwd, port) {
  return runChild('brenvik', binary, ['-c', config],
    { cwd, env: { ...process.env, NO_COLOR: '1' }, ready: () => tryConnect(port) });
}

// `localModel`: the model name the local server answers to (llm.model);
// `localEndpoint`: a real local server's chat-completions URL (llm.endpoint)
// instead of the local mock's; `supportsTools`: llm.supports-tools, left to
// its default when not given; `llm`, `routing`: more lines of those
// sections of the configuration; `localMock`: the local mock's options
// (startMockServer); `signAnswers`: the mocks sign their answers.
export async function startStack({
  localModel = LOCAL_MODEL, localEndpoint, supportsTools, llm = [], routing = [], localMock, signAnswers = false,
} = {}) {
  const { binary } = requireEnvironment();
  const upstream = await startMockServer('upstream', { sign: signAnswers });
  const local = await startMockServer('local', { sign: signAnswers, ...localMock });
  const port = await freePort();
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'brenvik-e2e-'));
  const config = path.join(dir, 'brenvik.yaml');
  fs.writeFileSync(config, [
    'server:',
    `  bind: "127.0.0.1:${port}"`,
    `  upstream-url: "http://127.0.0.1:${upstream.port}/v1"`,
    '  upstream-timeout-secs: 15',
    'llm:',
    `  endpoint: "${localEndpoint ?? `http://127.0.0.1:${local.port}/v1/chat/completions`}"`,
    `  model: "${localModel}"`,
    '  timeout-secs: 15',
    ...(supportsTools === undefined ? [] : [`  supports-tools: ${supportsTools}`]),
    ...llm.map((line) => `  ${line}`),
    ...(routing.length ? ['routing:', ...routing.map((line) => `  ${line}`)] : []),
    'logging:',
    '  level: "info"',
    '',
  ].join('\n'));

  let run;
  let earlier = '';
  const stop = async () => {
    await run?.stop();
    await upstream.close();
    await local.close();
    fs.rmSync(dir, { recursive: true, force: true });
  };
  try {
    run = await runBrenvik(binary, config, dir, port);
  } catch (err) {
    await stop();
    throw err;
  }

  return {
    upstream,
    local,
    port,
    proxyBase: `http://127.0.0.1:${port}/v1`,
    directBase: `http://127.0.0.1:${upstream.port}/v1`,
    log: () => earlier + run.output(),
    reset() {
      upstream.reset();
      local.reset();
    },
    // Ends the binary, then starts it again on the same port and
    // configuration; `between()` runs while none is running.
    async restart(between = async () => {}) {
      await run.stop();
      earlier += run.output();
      run = null;
      await between();
      run = await runBrenvik(binary, config, dir, port);
    },
    stop,
  };
}

// A request through brenvik may differ from the direct one in one way only:
// a stream the client sent without stream_options may carry include_usage.
function normalise(proxied, direct) {
  const out = structuredClone(proxied);
  if (direct.stream === true && !('stream_options' in direct) &&
      out.stream_options && out.stream_options.include_usage === true &&
      Object.keys(out.stream_options).length === 1) {
    delete out.stream_options;
  }
  return out;
}

// The top-level members in which an upstream request differs from the
// direct one, for the message of a flow that broke through brenvik.
function describeChange(proxied, direct, i) {
  if (!direct) return `upstream request ${i + 1} was not sent directly`;
  const p = normalise(proxied ?? {}, direct);
  const keys = new Set([...Object.keys(p), ...Object.keys(direct)]);
  const differing = [...keys].filter((k) => !isDeepStrictEqual(p[k], direct[k]));
  return differing.length ? `upstream request ${i + 1} differs in: ${differing.join(', ')}` : '';
}

// Runs a flow twice, first straight at the upstream mock, then through
// brenvik, and checks that neither the client nor the upstream can tell the
// difference. `flow(baseURL, mode)` returns what the client got.
export async function compareThroughProxy(stack, mode, flow) {
  stack.reset();
  const direct = await flow(stack.directBase, mode);
  const directRequests = stack.upstream.requests.map((r) => r.body);
  assert.ok(directRequests.length > 0, 'the flow sent nothing');

  stack.reset();
  let proxied;
  try {
    proxied = await flow(stack.proxyBase, mode);
  } catch (err) {
    if (err.statusCode !== undefined && err.responseBody !== undefined) {
      err.message += `\n(brenvik answered ${err.statusCode}: ${err.responseBody})`;
    }
    const tail = stack.log().trimEnd().split('\n').slice(-6).join('\n');
    const changed = stack.upstream.requests.map((r, i) => describeChange(r.body, directRequests[i], i)).filter(Boolean);
    err.message += `\n(upstream saw ${stack.upstream.requests.length} request(s) through brenvik` +
      `${changed.map((c) => `; ${c}`).join('')}; brenvik's last log lines:\n${tail})`;
    throw err;
  }
  assert.deepEqual(proxied, direct, 'the client got a different answer through brenvik');

  const upstreamRequests = stack.upstream.requests;
  assert.equal(upstreamRequests.length, directRequests.length, 'number of upstream requests');
  upstreamRequests.forEach((request, i) => {
    assert.equal(request.url, '/v1/chat/completions');
    assert.equal(request.headers.authorization, `Bearer ${API_KEY}`, 'client credentials reach the upstream');
    assert.match(request.headers['content-type'] ?? '', /^application\/json/);
    assert.deepEqual(normalise(request.body, directRequests[i]), directRequests[i],
      `upstream request ${i + 1} differs from what the client sent`);
  });

  // Only the full path asks the local model, and only its own classification
  // question, once per request and without the client's credentials.
  const localRequests = stack.local.requests;
  if (mode.classified) {
    assert.equal(localRequests.length, upstreamRequests.length, 'one classification per request');
  } else {
    assert.equal(localRequests.length, 0, 'the local model was asked');
  }
  for (const request of localRequests) {
    assert.ok(isClassificationRequest(request.body), `local server got a client request: ${request.raw}`);
    assert.equal(request.headers.authorization, undefined);
  }
  return { direct, directRequests };
}
