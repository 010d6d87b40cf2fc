// The official OpenAI Node SDK through brenvik to a real llama.cpp
// llama-server running the tiny model of the llama tests
// (scripts/setup_llama.sh): asked for the local model by name, plain and
// streamed, the client gets from brenvik what it gets from the server
// straight. The server's seed is fixed, so the same request gets the same
// answer both times.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { API_KEY, TEST_LIMIT_MS, freePort, requireEnvironment, runChild, startStack } from './harness.mjs';

requireEnvironment();
const { default: OpenAI } = await import('openai');

const LOCAL_MODEL = 'brenvik-tiny';
// The model loads before the server answers /health.
const READY_LIMIT_MS = 30000;

// Without the server and its model the run fails, never passes by testing nothing.
function llamaFiles() {
  const server = process.env.LLAMA_SERVER_BINARY;
  const model = process.env.LLAMA_MODEL;
  for (const file of [server, model]) {
    if (!file || !fs.existsSync(file)) {
      throw new Error(`${file ?? 'LLAMA_SERVER_BINARY or LLAMA_MODEL (unset)'} is missing: run scripts/setup_llama.sh`);
    }
  }
  return { server, model };
}

// llama-server on a loopback port, ready once /health answers 200 (503
// while the model loads).
async function startLlamaServer() {
  const { server, model } = llamaFiles();
  const port = await freePort();
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'brenvik-llama-'));
  const args = ['-m', model, '--alias', LOCAL_MODEL, '--host', '127.0.0.1', '--port', String(port),
    '-c', '2048', '-t', '2', '-np', '1', '--seed', '42'];
  let run;
  try {
    run = await runChild('llama-server', server, args, {
      cwd: dir,
      readyLimitMs: READY_LIMIT_MS,
      ready: async () => {
        try {
          return (await fetch(`http://127.0.0.1:${port}/health`)).status === 200;
        } catch {
          return false;
        }
      },
    });
  } catch (err) {
    fs.rmSync(dir, { recursive: true, force: true });
    throw err;
  }
  const stop = async () => {
    await run.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  };
  return { base: `http://127.0.0.1:${port}/v1`, endpoint: `http://127.0.0.1:${port}/v1/chat/completions`, stop };
}

function client(baseURL) {
  return new OpenAI({ baseURL, apiKey: API_KEY, maxRetries: 0, timeout: 15000 });
}

const params = { model: LOCAL_MODEL, messages: [{ role: 'user', content: 'Say hello in one sentence.' }] };

async function plain(baseURL) {
  const completion = await client(baseURL).chat.completions.create(params);
  const { choices, usage, model, object } = completion;
  assert.equal(choices[0].finish_reason, 'stop');
  assert.ok(choices[0].message.content.length > 0, 'the model said something');
  // llama.cpp's own member, passed on with the rest.
  assert.equal(typeof completion.timings, 'object', `no timings in ${JSON.stringify(completion)}`);
  assert.equal(completion.timings.predicted_n, usage.completion_tokens);
  // How much of the prompt the server found in its cache differs between
  // the two runs of the same request; the counts do not.
  const { prompt_tokens, completion_tokens, total_tokens } = usage;
  return { choices, usage: { prompt_tokens, completion_tokens, total_tokens }, model, object };
}

async function streamed(baseURL) {
  const stream = await client(baseURL).chat.completions.create({ ...params, stream: true });
  let content = '';
  const finishes = [];
  let role;
  for await (const chunk of stream) {
    const choice = chunk.choices[0];
    role ??= choice?.delta?.role;
    content += choice?.delta?.content ?? '';
    if (choice?.finish_reason) finishes.push(choice.finish_reason);
  }
  assert.deepEqual(finishes, ['stop']);
  assert.ok(content.length > 0, 'the model said something');
  return { content, role };
}

describe('OpenAI SDK through brenvik to llama-server', () => {
  let llama;
  let stack;
  before(async () => {
    llama = await startLlamaServer();
    stack = await startStack({ localModel: LOCAL_MODEL, localEndpoint: llama.endpoint });
  });
  after(async () => {
    await stack?.stop();
    await llama?.stop();
  });

  for (const [name, flow] of [['plain', plain], ['streamed', streamed]]) {
    test(`${name}, the same through brenvik as straight`, { timeout: TEST_LIMIT_MS }, async () => {
      const direct = await flow(llama.base);
      const proxied = await flow(stack.proxyBase);
      assert.deepEqual(proxied, direct);
      assert.equal(stack.upstream.requests.length, 0, 'nothing went to the remote side');
      assert.equal(stack.local.requests.length, 0, 'the local mock was not asked');
    });
  }
});
