// The official OpenAI Node SDK pointed at brenvik: tool loops, the tool
// runner, structured output and plain streams, each bypassing brenvik, on the
// full non-streaming path and on the streaming path.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { API_KEY, MODES, TEST_LIMIT_MS, compareThroughProxy, requireEnvironment, startStack } from './harness.mjs';
import { PLAIN_ANSWER, finalAnswerFor } from './mock_servers.mjs';

requireEnvironment();
const { default: OpenAI } = await import('openai');
const { zodFunction, zodResponseFormat } = await import('openai/helpers/zod');
const { z } = await import('zod');

const MODEL = 'gpt-4o-mini';

function client(baseURL, mode) {
  return new OpenAI({ baseURL, apiKey: API_KEY, defaultHeaders: mode.headers, maxRetries: 0, timeout: 15000 });
}

const weatherTool = {
  type: 'function',
  function: {
    name: 'get_weather',
    description: 'Current weather of a city',
    parameters: {
      type: 'object',
      properties: { city: { type: 'string' } },
      required: ['city'],
      additionalProperties: false,
    },
    strict: true,
  },
};
const weatherResult = JSON.stringify({ forecast: 'sunny', celsius: 21 });

// Two turns by hand: the assistant message goes back exactly as the SDK
// returned it, followed by the tool result.
async function toolLoop(baseURL, mode) {
  const openai = client(baseURL, mode);
  const messages = [
    { role: 'system', content: 'You are a terse assistant.' },
    { role: 'user', content: 'Use get_weather to tell me the weather in Oslo.' },
  ];
  const ask = async () => {
    const params = { model: MODEL, messages, tools: [weatherTool] };
    if (!mode.stream) return (await openai.chat.completions.create(params)).choices[0].message;
    return openai.chat.completions.stream(params).finalMessage();
  };
  const assistant = await ask();
  assert.equal(assistant.tool_calls?.length, 1, 'one tool call');
  const call = assistant.tool_calls[0];
  assert.equal(call.function.name, 'get_weather');
  assert.deepEqual(JSON.parse(call.function.arguments), { city: 'city-value' });
  messages.push(assistant);
  messages.push({ role: 'tool', tool_call_id: call.id, content: weatherResult });
  const final = await ask();
  assert.equal(final.content, finalAnswerFor(weatherResult));
  return { assistant, final };
}

const releaseTool = zodFunction({
  name: 'lookup_release',
  description: 'Latest release of a project',
  parameters: z.object({ project: z.string() }),
  function: async ({ project }) => ({ project, version: '1.4.2' }),
});

async function toolRunner(baseURL, mode) {
  const runner = client(baseURL, mode).chat.completions.runTools({
    model: MODEL,
    messages: [{ role: 'user', content: 'Which release of brenvik is current? Use lookup_release.' }],
    tools: [releaseTool],
    stream: mode.stream,
  });
  const content = await runner.finalContent();
  assert.equal(content, finalAnswerFor(JSON.stringify({ project: 'project-value', version: '1.4.2' })));
  return { content, messages: runner.messages };
}

const releaseNote = z.object({ title: z.string(), year: z.number().int(), tags: z.array(z.string()) });

async function structuredOutput(baseURL, mode) {
  const openai = client(baseURL, mode);
  const params = {
    model: MODEL,
    messages: [
      { role: 'system', content: 'Answer with a release note.' },
      { role: 'user', content: 'Write the release note of brenvik 1.4.' },
    ],
    response_format: zodResponseFormat(releaseNote, 'release_note'),
  };
  const completion = mode.stream
    ? await openai.chat.completions.stream(params).finalChatCompletion()
    : await openai.chat.completions.parse(params);
  const parsed = completion.choices[0].message.parsed;
  assert.deepEqual(parsed, { title: 'title-value', year: 7, tags: ['tags-value'] });
  return { parsed, content: completion.choices[0].message.content };
}

// A stream the client asked for without stream_options: every chunk it gets
// has a first choice with a delta. The bypass mode streams as well, with the
// bypass header.
async function plainChat(baseURL, mode) {
  const stream = mode.stream || mode.name === 'bypass';
  const params = {
    model: MODEL,
    messages: [{ role: 'user', content: 'Say hello in one sentence.' }],
    temperature: 0.2,
    stop: ['\n\nUser:'],
  };
  const openai = client(baseURL, mode);
  if (!stream) {
    const content = (await openai.chat.completions.create(params)).choices[0].message.content;
    assert.equal(content, PLAIN_ANSWER);
    return { content };
  }
  let content = '';
  let chunks = 0;
  for await (const chunk of await openai.chat.completions.create({ ...params, stream: true })) {
    content += chunk.choices[0].delta.content ?? '';
    chunks += 1;
  }
  assert.equal(content, PLAIN_ANSWER);
  return { content, chunks };
}

describe('OpenAI SDK through brenvik', () => {
  let stack;
  before(async () => { stack = await startStack(); });
  after(async () => { await stack?.stop(); });

  for (const mode of MODES) {
    describe(mode.name, () => {
      test('tool loop with the assistant message sent back as returned', { timeout: TEST_LIMIT_MS }, async () => {
        const { directRequests } = await compareThroughProxy(stack, mode, toolLoop);
        const returned = directRequests[1].messages[2];
        assert.equal(returned.role, 'assistant');
        assert.equal(returned.tool_calls[0].function.name, 'get_weather');
        if (!mode.stream) assert.equal(returned.content, null);
        assert.equal(directRequests[0].tools[0].function.strict, true);
      });

      test('runTools with a zod function tool', { timeout: TEST_LIMIT_MS }, async () => {
        const { directRequests } = await compareThroughProxy(stack, mode, toolRunner);
        assert.equal(directRequests.length, 2);
        assert.equal(directRequests[0].tools[0].function.strict, true);
        assert.equal(directRequests[1].messages.at(-1).role, 'tool');
      });

      test('structured output with zodResponseFormat', { timeout: TEST_LIMIT_MS }, async () => {
        const { directRequests } = await compareThroughProxy(stack, mode, structuredOutput);
        const format = directRequests[0].response_format;
        assert.equal(format.type, 'json_schema');
        assert.equal(format.json_schema.name, 'release_note');
        assert.equal(format.json_schema.strict, true);
      });

      test('chat with stop strings, streamed without stream_options', { timeout: TEST_LIMIT_MS }, async () => {
        const { directRequests } = await compareThroughProxy(stack, mode, plainChat);
        assert.deepEqual(directRequests[0].stop, ['\n\nUser:']);
        assert.equal('stream_options' in directRequests[0], false);
      });
    });
  }
});
