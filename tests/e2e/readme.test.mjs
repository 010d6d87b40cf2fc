// The user's guide in README.md, run as written. Every fenced block carries a
// marker on the line before it:
//   <!-- tested -->                 a shell block, run with bash against brenvik
//   <!-- tested: writes FILE -->    a file the blocks after it use
//   <!-- tested: nginx -->          the balancer example, run by nginx in front
//                                   of two instances
//   <!-- log lines -->              lines the blocks above must have logged
//   <!-- not tested: REASON -->     changes the machine (systemctl, sudo)
// Shell blocks run in document order in one working directory that holds
// `build` and `config` as the repository does, with BRENVIK set to the test
// instance's address and HOME to a directory of the test's own.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { startStack, TEST_LIMIT_MS } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const API_KEY = 'sk-readme-key';
// The names the guide uses for the local model and the balancer's addresses.
const GUIDE_LOCAL_MODEL = 'qwen2-vl-7b-instruct-q4_k_m';
const GUIDE_NGINX = '127.0.0.1:8080';
const GUIDE_INSTANCES = ['127.0.0.1:8091', '127.0.0.1:8092'];

function sourceDir() {
  const dir = process.env.BRENVIK_SOURCE_DIR;
  if (!dir || !fs.existsSync(path.join(dir, 'README.md'))) {
    throw new Error(`BRENVIK_SOURCE_DIR does not name the source tree: ${dir ?? '(unset)'}`);
  }
  return dir;
}

// The marked blocks of the guide, in order: { marker, argument, lang, text, line }.
export function guideBlocks(readme) {
  const lines = readme.split('\n');
  const blocks = [];
  for (let i = 0; i < lines.length; ++i) {
    if (!lines[i].startsWith('```')) continue;
    const open = i;
    const lang = lines[i].slice(3).trim();
    const body = [];
    for (++i; i < lines.length && lines[i] !== '```'; ++i) body.push(lines[i]);
    assert.ok(i < lines.length, `README.md:${open + 1}: the block is not closed`);
    const mark = /^<!-- (tested|not tested|log lines)(?::\s*(.*?))? -->$/.exec(lines[open - 1] ?? '');
    assert.ok(mark, `README.md:${open + 1}: a fenced block without a marker line before it`);
    if (mark[1] === 'not tested') assert.ok(mark[2], `README.md:${open}: say why the block is not tested`);
    blocks.push({ marker: mark[1], argument: mark[2] ?? '', lang, text: `${body.join('\n')}\n`, line: open + 1 });
  }
  return blocks;
}

function run(script, { cwd, env }) {
  return new Promise((resolve) => {
    const child = spawn('bash', ['-euo', 'pipefail', '-c', script], { cwd, env });
    let out = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { out += d; });
    child.on('close', (code) => resolve({ code, out }));
  });
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function waitForPort(port, what, exited) {
  const deadline = Date.now() + 10000;
  for (;;) {
    if (exited()) throw new Error(`${what} exited at start-up`);
    const up = await new Promise((resolve) => {
      const s = net.connect({ host: '127.0.0.1', port });
      s.once('connect', () => { s.destroy(); resolve(true); });
      s.once('error', () => resolve(false));
    });
    if (up) return;
    if (Date.now() > deadline) throw new Error(`${what} did not listen on ${port}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

async function stats(stack) {
  const reply = await fetch(`http://127.0.0.1:${stack.port}/stats`);
  assert.equal(reply.status, 200);
  return reply.json();
}

// A guide log line's module and message as a pattern: numbers may differ.
function linePattern(line) {
  const m = /^\S+\s+[A-Z]+\s+ThreadId\(\d+\)\s+(\S+: .*)$/.exec(line);
  assert.ok(m, `not a log line: ${line}`);
  const escaped = m[1].replace(/[.*+?^${}()|[\]\\]/g, '\\$&').replace(/\d+/g, '\\d+');
  return new RegExp(`^\\S+\\s+[A-Z]+\\s+ThreadId\\(\\d+\\)\\s+${escaped}$`, 'm');
}

const readme = fs.readFileSync(path.join(sourceDir(), 'README.md'), 'utf8');
const blocks = guideBlocks(readme);
let work;
let stack;

before(async () => {
  work = fs.mkdtempSync(path.join(here, 'readme-'));
  // As in the repository: ./build is this build, ./config the shipped one.
  fs.symlinkSync(path.dirname(here), path.join(work, 'build'));
  fs.symlinkSync(path.join(sourceDir(), 'config'), path.join(work, 'config'));
  fs.mkdirSync(path.join(work, 'home'));
  stack = await startStack({ localModel: GUIDE_LOCAL_MODEL });
});

after(async () => {
  await stack?.stop();
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

function environment(address) {
  return {
    ...process.env,
    BRENVIK: `http://${address}`,
    OPENAI_API_KEY: API_KEY,
    HOME: path.join(work, 'home'),
    NO_COLOR: '1',
  };
}

test('every command of the guide runs as written, and the lines it shows are logged', { timeout: 4 * TEST_LIMIT_MS }, async () => {
  const tested = blocks.filter((b) => b.marker === 'tested' && b.argument === '');
  assert.ok(tested.length >= 8, 'the guide has lost its tested commands');
  for (const block of blocks) {
    if (block.marker !== 'tested') continue;
    const writes = /^writes (\S+)$/.exec(block.argument);
    if (writes) {
      fs.writeFileSync(path.join(work, writes[1]), block.text);
    } else if (block.argument === '') {
      assert.equal(block.lang, 'sh', `README.md:${block.line}`);
      const { code, out } = await run(block.text, { cwd: work, env: environment(`127.0.0.1:${stack.port}`) });
      assert.equal(code, 0, `README.md:${block.line} failed:\n${block.text}\n${out}\n${stack.log()}`);
    } else {
      assert.equal(block.argument, 'nginx', `README.md:${block.line}: unknown marker`);
    }
  }

  // What the commands did, seen from the servers.
  const s = await stats(stack);
  assert.equal(s.remote.bypass_requests, 1);
  assert.equal(s.remote.stream_requests, 1);
  assert.equal(s.passthrough.families.responses.requests, 1);
  assert.equal(s.passthrough.families.embeddings.requests, 1);
  assert.equal(s.passthrough.errors, 0);
  assert.ok(s.llm.requests >= 2, JSON.stringify(s.llm));
  // The key reaches the remote API on every route that goes there.
  assert.ok(stack.upstream.requests.length >= 6, `${stack.upstream.requests.length} upstream requests`);
  for (const r of stack.upstream.requests) assert.equal(r.headers.authorization, `Bearer ${API_KEY}`, r.url);
  assert.ok(fs.existsSync(path.join(work, 'home', 'brenvik', 'lib', 'systemd', 'system', 'brenvik.service')));

  const shown = blocks.filter((b) => b.marker === 'log lines');
  assert.ok(shown.length > 0, 'the guide shows no log lines');
  for (const block of shown) {
    for (const line of block.text.split('\n').filter(Boolean)) {
      assert.match(stack.log(), linePattern(line), `README.md:${block.line}: brenvik logs no such line`);
    }
  }
});

test('the nginx example balances between two instances', { timeout: 4 * TEST_LIMIT_MS }, async () => {
  const example = blocks.find((b) => b.marker === 'tested' && b.argument === 'nginx');
  assert.ok(example, 'the guide has no nginx example');
  const chat = blocks.find((b) => b.marker === 'tested' && b.text.includes('"stream":true'));
  assert.ok(chat, 'the guide has no streamed curl example');

  const instances = [await startStack({ localModel: GUIDE_LOCAL_MODEL }), await startStack({ localModel: GUIDE_LOCAL_MODEL })];
  const dir = fs.mkdtempSync(path.join(work, 'nginx-'));
  const port = await freePort();
  let nginx;
  let exited = false;
  try {
    let site = example.text.replaceAll(GUIDE_NGINX, `127.0.0.1:${port}`);
    GUIDE_INSTANCES.forEach((address, i) => { site = site.replaceAll(address, `127.0.0.1:${instances[i].port}`); });
    fs.writeFileSync(path.join(dir, 'brenvik.conf'), site);
    // The guide's block is what goes into conf.d; this is the rest of an
    // nginx.conf, everything kept inside the test's directory.
    const temp = (name) => `${name}_temp_path ${path.join(dir, name)};`;
    fs.writeFileSync(path.join(dir, 'nginx.conf'), [
      'daemon off;',
      'master_process off;',
      `pid ${path.join(dir, 'nginx.pid')};`,
      `error_log ${path.join(dir, 'error.log')} warn;`,
      'events {}',
      'http {',
      '  access_log off;',
      `  ${temp('client_body')} ${temp('proxy')} ${temp('fastcgi')} ${temp('uwsgi')} ${temp('scgi')}`,
      `  include ${path.join(dir, 'brenvik.conf')};`,
      '}',
      '',
    ].join('\n'));
    let nginxOut = '';
    nginx = spawn('/usr/sbin/nginx', ['-p', dir, '-e', path.join(dir, 'error.log'), '-c', path.join(dir, 'nginx.conf')]);
    nginx.stdout.on('data', (d) => { nginxOut += d; });
    nginx.stderr.on('data', (d) => { nginxOut += d; });
    nginx.once('exit', () => { exited = true; });
    await waitForPort(port, `nginx (${nginxOut})`, () => exited);

    // The guide's curl block (one JSON reply, one stream) twice through nginx.
    for (let i = 0; i < 2; ++i) {
      const { code, out } = await run(chat.text, { cwd: work, env: environment(`127.0.0.1:${port}`) });
      assert.equal(code, 0, `through nginx:\n${out}\n${fs.readFileSync(path.join(dir, 'error.log'), 'utf8')}`);
    }
    // Four requests, alternating: two on each instance.
    const counts = await Promise.all(instances.map(stats));
    assert.deepEqual(counts.map((s) => s.requests_processed), [2, 2]);
    assert.equal(counts[0].remote.stream_requests + counts[1].remote.stream_requests, 2);
  } finally {
    if (nginx && !exited) {
      const gone = new Promise((resolve) => nginx.once('exit', resolve));
      nginx.kill('SIGTERM');
      await gone;
    }
    for (const instance of instances) await instance.stop();
  }
});
