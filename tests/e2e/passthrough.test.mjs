// The rest of the OpenAI API through brenvik, which relays it to the
// upstream unchanged: the Responses API (plain and streamed) from the
// official OpenAI SDK and from the Vercel AI SDK's default OpenAI provider,
// and embeddings. Each flow runs straight at the upstream mock and then
// through brenvik; the client's answers and the bytes the upstream received
// must be the same, and brenvik counts the usage the replies report.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { API_KEY, TEST_LIMIT_MS, requireEnvironment, startStack } from './harness.mjs';
import { EMBEDDING_USAGE, RESPONSE_TEXT, RESPONSE_USAGE, embeddingFor } from './mock_servers.mjs';

requireEnvironment();
const { default: OpenAI } = await import('openai');
const { generateText, streamText } = await import('ai');
const { createOpenAI } = await import('@ai-sdk/openai');

const MODEL = 'gpt-4.1-mini';

function openai(baseURL) {
  return new OpenAI({ baseURL, apiKey: API_KEY, maxRetries: 0, timeout: 15000 });
}

// The default model of the AI SDK's OpenAI provider speaks the Responses API.
function aiSdkModel(baseURL) {
  return createOpenAI({ baseURL, apiKey: API_KEY })(MODEL);
}

async function drain(result) {
  for await (const part of result.fullStream) {
    if (part.type === 'error') throw part.error;
  }
}

const flows = {
  'OpenAI SDK responses.create': {
    path: '/v1/responses',
    async run(baseURL) {
      const response = await openai(baseURL).responses.create({ model: MODEL, input: 'Say hello.', instructions: 'Be brief.' });
      assert.equal(response.output_text, RESPONSE_TEXT);
      return { id: response.id, text: response.output_text, usage: response.usage };
    },
  },
  'OpenAI SDK responses.create streamed': {
    path: '/v1/responses',
    async run(baseURL) {
      const stream = await openai(baseURL).responses.create({ model: MODEL, input: 'Say hello.', stream: true });
      const types = [];
      let text = '';
      let usage = null;
      for await (const event of stream) {
        types.push(event.type);
        if (event.type === 'response.output_text.delta') text += event.delta;
        if (event.type === 'response.completed') usage = event.response.usage;
      }
      assert.equal(text, RESPONSE_TEXT);
      assert.equal(types.at(-1), 'response.completed');
      return { types, text, usage };
    },
  },
  'OpenAI SDK embeddings.create': {
    path: '/v1/embeddings',
    async run(baseURL) {
      const result = await openai(baseURL).embeddings.create({ model: 'text-embedding-3-small', input: ['one', 'two'] });
      assert.deepEqual(result.data.map((d) => d.embedding), [embeddingFor(0), embeddingFor(1)]);
      return { data: result.data, usage: result.usage };
    },
  },
  'AI SDK default provider generateText': {
    path: '/v1/responses',
    async run(baseURL) {
      const result = await generateText({ model: aiSdkModel(baseURL), prompt: 'Say hello.', maxRetries: 0 });
      assert.equal(result.text, RESPONSE_TEXT);
      return { text: result.text, input: result.usage.inputTokens, output: result.usage.outputTokens };
    },
  },
  'AI SDK default provider streamText': {
    path: '/v1/responses',
    async run(baseURL) {
      const result = streamText({ model: aiSdkModel(baseURL), prompt: 'Say hello.', maxRetries: 0, onError: () => {} });
      await drain(result);
      const text = await result.text;
      const usage = await result.usage;
      assert.equal(text, RESPONSE_TEXT);
      return { text, input: usage.inputTokens, output: usage.outputTokens };
    },
  },
};

async function stats(stack) {
  const res = await fetch(`${stack.proxyBase.replace(/\/v1$/, '')}/stats`);
  return (await res.json()).passthrough;
}

describe('the rest of the API through brenvik', () => {
  let stack;
  before(async () => { stack = await startStack(); });
  after(async () => { await stack?.stop(); });

  for (const [name, flow] of Object.entries(flows)) {
    test(name, { timeout: TEST_LIMIT_MS }, async () => {
      stack.reset();
      const direct = await flow.run(stack.directBase);
      const directRequests = stack.upstream.requests.map((r) => ({ method: r.method, url: r.url, raw: r.raw }));
      assert.ok(directRequests.length > 0, 'the flow sent nothing');

      stack.reset();
      const before = await stats(stack);
      const proxied = await flow.run(stack.proxyBase);
      assert.deepEqual(proxied, direct, 'the client got a different answer through brenvik');

      const upstreamRequests = stack.upstream.requests;
      assert.deepEqual(upstreamRequests.map((r) => ({ method: r.method, url: r.url, raw: r.raw })), directRequests,
        'the upstream received different requests through brenvik');
      for (const request of upstreamRequests) {
        assert.equal(request.url, flow.path);
        assert.equal(request.headers.authorization, `Bearer ${API_KEY}`, 'client credentials reach the upstream');
      }
      assert.equal(stack.local.requests.length, 0, 'the local model was asked');

      // Counted once the reply has been relayed to its end.
      const family = flow.path.split('/')[2];
      const expected = family === 'responses'
        ? { input: RESPONSE_USAGE.input_tokens, output: RESPONSE_USAGE.output_tokens, total: RESPONSE_USAGE.total_tokens }
        : { input: EMBEDDING_USAGE.prompt_tokens, output: 0, total: EMBEDDING_USAGE.total_tokens };
      const was = before.families[family] ?? { requests: 0, input_tokens: 0, output_tokens: 0, total_tokens: 0 };
      const now = (await stats(stack)).families[family];
      assert.deepEqual(
        {
          requests: now.requests - was.requests,
          input: now.input_tokens - was.input_tokens,
          output: now.output_tokens - was.output_tokens,
          total: now.total_tokens - was.total_tokens,
        },
        { requests: 1, ...expected });
    });
  }
});
