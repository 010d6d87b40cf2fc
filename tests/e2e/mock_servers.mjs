// OpenAI-compatible servers for the end-to-end tests: one plays the remote
// upstream, one the local model server. Besides chat completions they answer
// the Responses API and embeddings, which brenvik relays unchanged. Both answer
// deterministically from what they receive and record every request, so a test
// can compare the bytes that reached them with what the client library sent.
import http from 'node:http';

// The system text brenvik puts in front of its own classification question to
// the local model (src/intent/intent_classifier.hpp).
export const CLASSIFIER_SYSTEM_PROMPT =
  'You are a JSON-only response bot. Respond with valid JSON only, no markdown.';

// An intent that brenvik's routing sends to the remote side with confidence
// above the default threshold.
export const CLASSIFICATION_ANSWER = {
  intent: 'ARCHITECTURE',
  confidence: 0.95,
  reasoning: 'mock classification',
};

export const MOCK_USAGE = { prompt_tokens: 11, completion_tokens: 7, total_tokens: 18 };
const CREATED = 1700000000;

export function isClassificationRequest(body) {
  const first = body?.messages?.[0];
  return first?.role === 'system' && first?.content === CLASSIFIER_SYSTEM_PROMPT;
}

// A value that matches a JSON schema, built from the schema alone so that the
// test can predict it: strings are "<property>-value", numbers 7, booleans
// true, arrays one item, enums their first member.
export function sampleFor(schema, name = 'value') {
  if (!schema || typeof schema !== 'object') return null;
  if (Array.isArray(schema.enum) && schema.enum.length) return schema.enum[0];
  if ('const' in schema) return schema.const;
  const alternatives = schema.anyOf ?? schema.oneOf;
  if (Array.isArray(alternatives)) {
    return sampleFor(alternatives.find((s) => s.type !== 'null') ?? alternatives[0], name);
  }
  const type = Array.isArray(schema.type) ? schema.type.find((t) => t !== 'null') : schema.type;
  switch (type) {
    case 'object': {
      const out = {};
      for (const [key, sub] of Object.entries(schema.properties ?? {})) out[key] = sampleFor(sub, key);
      return out;
    }
    case 'array':
      return [sampleFor(schema.items, name)];
    case 'string':
      return `${name}-value`;
    case 'integer':
    case 'number':
      return 7;
    case 'boolean':
      return true;
    case 'null':
      return null;
    default:
      return `${name}-value`;
  }
}

// What the mock answers for a final turn that follows a tool result; a mock
// that signs its answers names itself at the end.
export function finalAnswerFor(toolContent, signer) {
  const text = `Final answer from the tool result: ${toolContent}`;
  return signer ? `${text} (${signer})` : text;
}

export const PLAIN_ANSWER = 'Hello from the mock server, in several pieces.';

// The assistant message a conversation calls for, as an OpenAI server would
// write it (refusal and annotations included). `signer`: the name a signing
// mock puts in its tool call ids and final answers; `classify(body)`: the
// answer to a classification request, when it gives one.
function assistantTurn(body, signer, classify) {
  const messages = body.messages ?? [];
  const last = messages[messages.length - 1];
  if (isClassificationRequest(body)) {
    return { content: JSON.stringify(classify?.(body) ?? CLASSIFICATION_ANSWER), finish: 'stop' };
  }
  if (last?.role === 'tool') {
    const text = typeof last.content === 'string' ? last.content : JSON.stringify(last.content);
    return { content: finalAnswerFor(text, signer), finish: 'stop' };
  }
  const format = body.response_format;
  if (format?.type === 'json_schema') {
    return { content: JSON.stringify(sampleFor(format.json_schema?.schema)), finish: 'stop' };
  }
  const tools = (body.tools ?? []).filter((t) => t.type === 'function');
  if (last?.role === 'user' && tools.length && body.tool_choice !== 'none') {
    const fn = tools[0].function;
    const call = {
      id: signer ? `call_${signer}_${fn.name}_${messages.length}` : `call_${fn.name}_${messages.length}`,
      type: 'function',
      function: { name: fn.name, arguments: JSON.stringify(sampleFor(fn.parameters)) },
    };
    return { content: null, toolCalls: [call], finish: 'tool_calls' };
  }
  return { content: PLAIN_ANSWER, finish: 'stop' };
}

function completionJson(body, turn) {
  const message = { role: 'assistant', content: turn.content, refusal: null, annotations: [] };
  if (turn.toolCalls) message.tool_calls = turn.toolCalls;
  return {
    id: 'chatcmpl-mock',
    object: 'chat.completion',
    created: CREATED,
    model: body.model,
    choices: [{ index: 0, message, logprobs: null, finish_reason: turn.finish }],
    usage: MOCK_USAGE,
  };
}

// The chunk sequence of a streamed answer: the role, the content in pieces
// (or each tool call's head, then its arguments in pieces), the finish reason,
// then usage with an empty choice list when the request asked for it.
function completionChunks(body, turn) {
  const chunk = (delta, finish = null) => ({
    id: 'chatcmpl-mock',
    object: 'chat.completion.chunk',
    created: CREATED,
    model: body.model,
    choices: [{ index: 0, delta, logprobs: null, finish_reason: finish }],
  });
  const pieces = (text) => text.match(/[\s\S]{1,12}/g) ?? [];
  const out = [chunk({ role: 'assistant', content: turn.toolCalls ? null : '', refusal: null })];
  if (turn.toolCalls) {
    turn.toolCalls.forEach((call, index) => {
      out.push(chunk({
        tool_calls: [{ index, id: call.id, type: 'function', function: { name: call.function.name, arguments: '' } }],
      }));
      for (const part of pieces(call.function.arguments)) {
        out.push(chunk({ tool_calls: [{ index, function: { arguments: part } }] }));
      }
    });
  } else {
    for (const part of pieces(turn.content)) out.push(chunk({ content: part }));
  }
  out.push(chunk({}, turn.finish));
  if (body.stream_options?.include_usage === true) {
    out.push({ id: 'chatcmpl-mock', object: 'chat.completion.chunk', created: CREATED, model: body.model, choices: [], usage: MOCK_USAGE });
  }
  return out;
}

// The Responses API (POST /v1/responses): one assistant message whose text
// is RESPONSE_TEXT, as a response object or as the event stream OpenAI sends.
export const RESPONSE_TEXT = 'Hello from the Responses API mock.';
export const RESPONSE_USAGE = {
  input_tokens: 13,
  input_tokens_details: { cached_tokens: 0 },
  output_tokens: 9,
  output_tokens_details: { reasoning_tokens: 0 },
  total_tokens: 22,
};

function responseObject(body, status, output, usage) {
  return {
    id: 'resp_mock',
    object: 'response',
    created_at: CREATED,
    status,
    error: null,
    incomplete_details: null,
    model: body.model,
    output,
    usage,
  };
}

function responseMessage(status, text) {
  return {
    type: 'message',
    id: 'msg_mock',
    status,
    role: 'assistant',
    content: text === null ? [] : [{ type: 'output_text', text, annotations: [], logprobs: [] }],
  };
}

function responseEvents(body) {
  const events = [];
  const add = (type, fields) => events.push({ type, sequence_number: events.length, ...fields });
  const part = (text) => ({ type: 'output_text', text, annotations: [] });
  const where = { item_id: 'msg_mock', output_index: 0, content_index: 0 };
  add('response.created', { response: responseObject(body, 'in_progress', [], null) });
  add('response.in_progress', { response: responseObject(body, 'in_progress', [], null) });
  add('response.output_item.added', { output_index: 0, item: responseMessage('in_progress', null) });
  add('response.content_part.added', { ...where, part: part('') });
  for (const delta of RESPONSE_TEXT.match(/[\s\S]{1,8}/g)) add('response.output_text.delta', { ...where, delta, logprobs: [] });
  add('response.output_text.done', { ...where, text: RESPONSE_TEXT, logprobs: [] });
  add('response.content_part.done', { ...where, part: part(RESPONSE_TEXT) });
  add('response.output_item.done', { output_index: 0, item: responseMessage('completed', RESPONSE_TEXT) });
  add('response.completed', {
    response: responseObject(body, 'completed', [responseMessage('completed', RESPONSE_TEXT)], RESPONSE_USAGE),
  });
  return events;
}

// Embeddings (POST /v1/embeddings): three numbers per input, as floats or,
// when asked (the OpenAI SDK's default), as base64 of little-endian float32.
export const EMBEDDING_USAGE = { prompt_tokens: 5, total_tokens: 5 };

export function embeddingFor(index) {
  return [0.5 + index, 0.25, -1];
}

function embeddingsJson(body) {
  const inputs = Array.isArray(body.input) ? body.input : [body.input];
  const data = inputs.map((_, index) => {
    const floats = embeddingFor(index);
    const embedding = body.encoding_format === 'base64'
      ? Buffer.from(new Float32Array(floats).buffer).toString('base64')
      : floats;
    return { object: 'embedding', index, embedding };
  });
  return { object: 'list', data, model: body.model, usage: EMBEDDING_USAGE };
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const parts = [];
    req.on('data', (d) => parts.push(d));
    req.on('end', () => resolve(Buffer.concat(parts).toString('utf8')));
    req.on('error', reject);
  });
}

// Starts one server on 127.0.0.1 and an ephemeral port. `requests` holds every
// request received: method, url, headers (lower-case names) and the parsed
// body, and for a chat completion answered as JSON, `reply`, the object sent.
// `sign`: tool call ids and final answers name the server, so that a test
// can tell which of two mocks answered. `classify(body)`: the answer to a
// classification request instead of CLASSIFICATION_ANSWER (when it returns
// one); `refuse(body)`: a status to answer a chat request with instead, as a
// server that fails (when it returns one).
export async function startMockServer(name, { sign = false, classify, refuse } = {}) {
  const requests = [];
  const server = http.createServer(async (req, res) => {
    const raw = await readBody(req);
    let body = null;
    try {
      body = raw ? JSON.parse(raw) : null;
    } catch {
      body = null;
    }
    const entry = { method: req.method, url: req.url, headers: { ...req.headers }, raw, body };
    requests.push(entry);

    if (req.method === 'POST' && req.url === '/v1/responses' && body) {
      if (body.stream === true) {
        res.writeHead(200, { 'content-type': 'text/event-stream; charset=utf-8', 'cache-control': 'no-cache' });
        for (const e of responseEvents(body)) res.write(`event: ${e.type}\ndata: ${JSON.stringify(e)}\n\n`);
        res.end();
        return;
      }
      res.writeHead(200, { 'content-type': 'application/json', 'x-request-id': `req-${name}` });
      res.end(JSON.stringify(responseObject(body, 'completed', [responseMessage('completed', RESPONSE_TEXT)], RESPONSE_USAGE)));
      return;
    }
    if (req.method === 'POST' && req.url === '/v1/embeddings' && body) {
      res.writeHead(200, { 'content-type': 'application/json', 'x-request-id': `req-${name}` });
      res.end(JSON.stringify(embeddingsJson(body)));
      return;
    }
    if (req.method !== 'POST' || req.url !== '/v1/chat/completions') {
      res.writeHead(404, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ error: { message: `no route ${req.method} ${req.url}`, type: 'not_found' } }));
      return;
    }
    if (!body || !Array.isArray(body.messages)) {
      res.writeHead(400, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ error: { message: 'body is not a chat-completion request', type: 'invalid_request_error' } }));
      return;
    }
    const refusal = refuse?.(body);
    if (refusal) {
      res.writeHead(refusal, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ error: { message: `${name} refuses`, type: 'server_error' } }));
      return;
    }
    const turn = assistantTurn(body, sign ? name : undefined, classify);
    if (body.stream === true) {
      res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
      for (const c of completionChunks(body, turn)) res.write(`data: ${JSON.stringify(c)}\n\n`);
      res.end('data: [DONE]\n\n');
      return;
    }
    entry.reply = completionJson(body, turn);
    res.writeHead(200, { 'content-type': 'application/json', 'x-request-id': `req-${name}` });
    res.end(JSON.stringify(entry.reply));
  });
  server.keepAliveTimeout = 1000;
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  const { port } = server.address();
  return {
    name,
    port,
    requests,
    reset() {
      requests.length = 0;
    },
    close() {
      server.closeAllConnections();
      return new Promise((resolve) => server.close(() => resolve()));
    },
  };
}
