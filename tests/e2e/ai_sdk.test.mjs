// The Vercel AI SDK pointed at brenvik, through its OpenAI-compatible provider
// and the OpenAI provider's chat model: multi-step tool calls and structured
// objects, each bypassing brenvik, on the full non-streaming path and on the
// streaming path.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { API_KEY, MODES, TEST_LIMIT_MS, compareThroughProxy, requireEnvironment, startStack } from './harness.mjs';
import { finalAnswerFor } from './mock_servers.mjs';

requireEnvironment();
const { generateObject, generateText, stepCountIs, streamObject, streamText, tool } = await import('ai');
const { createOpenAICompatible } = await import('@ai-sdk/openai-compatible');
const { createOpenAI } = await import('@ai-sdk/openai');
const { z } = await import('zod');

function compatibleModel(baseURL, mode) {
  const provider = createOpenAICompatible({
    name: 'upstream',
    baseURL,
    apiKey: API_KEY,
    headers: mode.headers,
    supportsStructuredOutputs: true,
  });
  return provider.chatModel('gpt-4o-mini');
}

// A reasoning model: the OpenAI provider sends its system prompt in the
// developer role.
function openaiChatModel(baseURL, mode) {
  return createOpenAI({ baseURL, apiKey: API_KEY, headers: mode.headers }).chat('o4-mini');
}

const weather = tool({
  description: 'Current weather of a city',
  inputSchema: z.object({ city: z.string() }),
  execute: async ({ city }) => ({ city, forecast: 'sunny' }),
});
const weatherAnswer = finalAnswerFor(JSON.stringify({ city: 'city-value', forecast: 'sunny' }));

// streamText and streamObject report failures as parts of their stream rather
// than by rejecting; reading the whole stream raises the first one.
async function drain(result) {
  for await (const part of result.fullStream) {
    if (part.type === 'error') throw part.error;
  }
}

function toolSteps(makeModel) {
  return async (baseURL, mode) => {
    const params = {
      model: makeModel(baseURL, mode),
      system: 'You are a terse assistant.',
      prompt: 'Use get_weather to tell me the weather in Oslo.',
      tools: { get_weather: weather },
      stopWhen: stepCountIs(3),
      maxRetries: 0,
    };
    let text;
    let steps;
    if (mode.stream) {
      const result = streamText({ ...params, onError: () => {} });
      await drain(result);
      text = await result.text;
      steps = await result.steps;
    } else {
      const result = await generateText(params);
      text = result.text;
      steps = result.steps;
    }
    const calls = steps.flatMap((s) => s.toolCalls.map((c) => ({ name: c.toolName, input: c.input })));
    assert.deepEqual(calls, [{ name: 'get_weather', input: { city: 'city-value' } }]);
    assert.equal(steps.length, 2);
    assert.equal(text, weatherAnswer);
    return { text, calls };
  };
}

const releaseNote = z.object({ title: z.string(), year: z.number().int(), tags: z.array(z.string()) });
const expectedNote = { title: 'title-value', year: 7, tags: ['tags-value'] };

function structuredObject(makeModel) {
  return async (baseURL, mode) => {
    const params = {
      model: makeModel(baseURL, mode),
      schema: releaseNote,
      schemaName: 'release_note',
      system: 'Answer with a release note.',
      prompt: 'Write the release note of brenvik 1.4.',
      maxRetries: 0,
    };
    let object;
    if (mode.stream) {
      const result = streamObject({ ...params, onError: () => {} });
      await drain(result);
      object = await result.object;
    } else {
      object = (await generateObject(params)).object;
    }
    assert.deepEqual(object, expectedNote);
    return { object };
  };
}

describe('Vercel AI SDK through brenvik', () => {
  let stack;
  before(async () => { stack = await startStack(); });
  after(async () => { await stack?.stop(); });

  for (const mode of MODES) {
    describe(mode.name, () => {
      test('openai-compatible: tool call over two steps', { timeout: TEST_LIMIT_MS }, async () => {
        const { directRequests } = await compareThroughProxy(stack, mode, toolSteps(compatibleModel));
        assert.equal(directRequests.length, 2);
        const assistant = directRequests[1].messages.find((m) => m.role === 'assistant');
        assert.equal(assistant.tool_calls[0].function.name, 'get_weather');
        assert.equal(directRequests[1].messages.at(-1).role, 'tool');
      });

      test('openai-compatible: object from a zod schema', { timeout: TEST_LIMIT_MS }, async () => {
        const { directRequests } = await compareThroughProxy(stack, mode, structuredObject(compatibleModel));
        assert.equal(directRequests[0].response_format.type, 'json_schema');
        assert.equal(directRequests[0].response_format.json_schema.name, 'release_note');
      });

      test('openai chat model: tool call over two steps with a developer message', { timeout: TEST_LIMIT_MS }, async () => {
        const { directRequests } = await compareThroughProxy(stack, mode, toolSteps(openaiChatModel));
        assert.equal(directRequests[0].messages[0].role, 'developer');
        assert.equal(directRequests[1].messages.at(-1).role, 'tool');
      });

      test('openai chat model: object from a zod schema', { timeout: TEST_LIMIT_MS }, async () => {
        const { directRequests } = await compareThroughProxy(stack, mode, structuredObject(openaiChatModel));
        assert.equal(directRequests[0].messages[0].role, 'developer');
        assert.equal(directRequests[0].response_format.type, 'json_schema');
      });
    });
  }
});
