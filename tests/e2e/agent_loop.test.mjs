// An agent loop of the Vercel AI SDK through brenvik: generateText with a
// shell tool over several steps, the user asking a shell question that the
// quick check routes to the local model. Which side answers each step depends
// on llm.supports-tools: while it is false, no step (each offers tools or
// carries a tool result) may reach the local model; while it is true, the
// steps take the fast local route. Both mocks answer like a tool-calling
// model and sign what they send, so the test sees which one answered.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { API_KEY, TEST_LIMIT_MS, requireEnvironment, startStack, waitUntil } from './harness.mjs';
import { finalAnswerFor, isClassificationRequest } from './mock_servers.mjs';

requireEnvironment();
const { generateText, stepCountIs, tool } = await import('ai');
const { createOpenAICompatible } = await import('@ai-sdk/openai-compatible');
const { z } = await import('zod');

const PROMPT = 'list the files with ls -la';
// What the mocks put in a tool call for the tool's schema (sampleFor).
const SENT_INPUT = { command: 'command-value' };
const SHELL_OUTPUT = { exitCode: 0, stdout: 'total 0\n' };
const LOG_LIMIT_MS = 5000;
const HELD_BACK = / INFO .*brenvik::server: Tool turn not sent to the local model \(route=fast_local intent=SHELL\): llm\.supports-tools is false$/gm;
const FAST_LOCAL = / INFO .*brenvik::server: Fast routing \(non-stream\): intent=SHELL conf=0\.80 → local LLM, messages \d+\/\d+$/gm;

// One agent loop through brenvik; returns the SDK's result and every call of
// the tool's execute.
async function runAgent(stack) {
  const executed = [];
  const runShell = tool({
    description: 'Run a shell command and return its output',
    inputSchema: z.object({ command: z.string() }),
    execute: async (input, { toolCallId }) => {
      executed.push({ input, toolCallId });
      return SHELL_OUTPUT;
    },
  });
  const provider = createOpenAICompatible({ name: 'agent', baseURL: stack.proxyBase, apiKey: API_KEY });
  const result = await generateText({
    model: provider.chatModel('gpt-4o-mini'),
    prompt: PROMPT,
    tools: { run_shell: runShell },
    stopWhen: stepCountIs(4),
    maxRetries: 0,
  });
  return { result, executed };
}

// The chat requests of the agent (not brenvik's own classification
// questions) that reached a mock.
const agentRequests = (mock) => mock.requests.filter((r) => !isClassificationRequest(r.body));

const count = (text, pattern) => [...text.matchAll(pattern)].length;

for (const supportsTools of [false, true]) {
  const answering = supportsTools ? 'local' : 'upstream';
  const idle = supportsTools ? 'upstream' : 'local';

  describe(`agent loop through brenvik, llm.supports-tools: ${supportsTools}`, () => {
    let stack;
    before(async () => { stack = await startStack({ supportsTools, signAnswers: true }); });
    after(async () => { await stack?.stop(); });

    test(`every step is answered by the ${answering} mock`, { timeout: TEST_LIMIT_MS }, async () => {
      const { result, executed } = await runAgent(stack);
      const steps = agentRequests(stack[answering]);

      // The step sequence: a tool call, then the final text, both from one side.
      assert.deepEqual(steps.map((r) => r.body.messages.at(-1).role), ['user', 'tool'],
        `requests that reached the ${answering} mock`);
      assert.deepEqual(agentRequests(stack[idle]), [], `the ${idle} mock got a step of the agent`);
      assert.equal(result.steps.length, 2);
      assert.deepEqual(result.steps.map((s) => s.finishReason), ['tool-calls', 'stop']);
      for (const request of steps) {
        assert.equal(request.url, '/v1/chat/completions');
        assert.equal(request.body.messages[0].role, 'user');
        assert.equal(request.body.messages[0].content, PROMPT);
        assert.deepEqual(request.body.tools.map((t) => t.function.name), ['run_shell']);
      }

      // The tool ran once, with the arguments of the call the side sent.
      const [call] = steps[0].reply.choices[0].message.tool_calls;
      assert.equal(call.id, `call_${answering}_run_shell_1`);
      assert.equal(call.function.name, 'run_shell');
      assert.deepEqual(JSON.parse(call.function.arguments), SENT_INPUT);
      assert.deepEqual(executed, [{ input: SENT_INPUT, toolCallId: call.id }]);

      // The next step carried the call and its result back to the same side.
      const [, assistant, toolResult] = steps[1].body.messages;
      assert.equal(assistant.role, 'assistant');
      assert.deepEqual(assistant.tool_calls.map((c) => ({ id: c.id, name: c.function.name, input: JSON.parse(c.function.arguments) })),
        [{ id: call.id, name: 'run_shell', input: SENT_INPUT }]);
      assert.equal(toolResult.tool_call_id, call.id);
      assert.deepEqual(JSON.parse(toolResult.content), SHELL_OUTPUT);

      // The final text is the one the answering side sent.
      const finalText = steps[1].reply.choices[0].message.content;
      assert.equal(finalText, finalAnswerFor(toolResult.content, answering));
      assert.equal(result.text, finalText);

      if (supportsTools) {
        // The fast local route, no classification asked.
        assert.equal(stack.local.requests.length, 2, 'only the two steps reached the local mock');
        await waitUntil('brenvik did not log the fast local route of both steps', LOG_LIMIT_MS,
          () => count(stack.log(), FAST_LOCAL) === 2);
        assert.equal(count(stack.log(), HELD_BACK), 0, stack.log());
      } else {
        // The local mock only classified, once per step; the log says why the
        // fast local route was not taken.
        assert.equal(stack.local.requests.length, 2, 'one classification per step');
        assert.ok(stack.local.requests.every((r) => isClassificationRequest(r.body) && r.body.tools === undefined));
        await waitUntil('brenvik did not log that both tool turns were held back from the local model', LOG_LIMIT_MS,
          () => count(stack.log(), HELD_BACK) === 2);
        assert.equal(count(stack.log(), FAST_LOCAL), 0, stack.log());
      }
    });
  });
}
