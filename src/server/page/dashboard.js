// brenvik's dashboard. Reads /stats and /metrics of this origin every 2 s
// while the tab is visible and keeps what it saw since it was opened; brenvik
// keeps no time series. Every figure is text in the page (the charts repeat
// them for the eye), so a screen reader finds each one.
'use strict';

const PERIOD_MS = 2000;
// A refresh still waiting after this long is reported as such.
const SLOW_MS = 5000;
// A request that takes longer is given up and tried again.
const ABANDON_MS = 20000;
// The charts' columns: when the history outgrows them, each column covers
// twice the time, so memory stays bounded however long the tab stays open.
const COLUMNS = 60;

// The routes in the order they are stacked, local ones first.
const ROUTES = [
  ['local_model', 'Local model by name'],
  ['fast_local', 'Fast local'],
  ['local_only', 'Local only'],
  ['local_first', 'Local first'],
  ['remote', 'Remote'],
  ['bypass', 'Bypass'],
];
const LOCAL_ROUTES = ['local_model', 'fast_local', 'local_only', 'local_first'];
const REASONS = [
  ['unreachable', 'Local server unreachable'],
  ['timeout', 'No reply head in time'],
  ['status', 'Local server answered 5xx'],
  ['unusable', 'Unusable local reply'],
  ['no_fit', 'Did not fit the local budget'],
];
// The `path` label of the duration histograms.
const PATHS = [
  ['local_passthrough', 'Local model by name'],
  ['fast_local', 'Kept local by keywords'],
  ['full', 'Full path'],
  ['bypass', 'Bypass'],
  ['stream', 'Streams, whole reply'],
  ['passthrough', 'Rest of the API'],
];
const DURATION = 'brenvik_request_duration_seconds';
const FIRST_BYTE = 'brenvik_stream_first_byte_seconds';

const $ = (id) => document.getElementById(id);
const SVG = 'http://www.w3.org/2000/svg';
const numbers = new Intl.NumberFormat();
const int = (n) => (Number.isFinite(n) ? numbers.format(n) : '—');
const percent = (part, whole) => (whole > 0 ? `${(100 * part / whole).toFixed(1)} %` : '—');
const clock = (ms) => new Date(ms).toLocaleTimeString();

function seconds(s) {
  if (s == null || !Number.isFinite(s)) return '—';
  return s < 1 ? `${Number((s * 1000).toPrecision(3))} ms` : `${Number(s.toPrecision(3))} s`;
}

function bytes(n) {
  if (!(n > 0)) return '—';
  const units = ['B', 'KiB', 'MiB', 'GiB'];
  let i = 0;
  for (; n >= 1024 && i < units.length - 1; ++i) n /= 1024;
  return `${n.toFixed(i ? 1 : 0)} ${units[i]}`;
}

function span(totalSeconds) {
  const s = Math.max(0, Math.floor(totalSeconds));
  const d = Math.floor(s / 86400), h = Math.floor(s / 3600) % 24, m = Math.floor(s / 60) % 60;
  if (d) return `${d} d ${h} h`;
  if (h) return `${h} h ${m} min`;
  if (m) return `${m} min ${s % 60} s`;
  return `${s} s`;
}

// ---- Reading /metrics (the Prometheus text format) ----

function parseMetrics(text) {
  const series = new Map();
  for (const line of text.split('\n')) {
    if (!line || line[0] === '#') continue;
    const m = /^([A-Za-z_:][\w:]*)(?:\{(.*)\})?\s+(\S+)/.exec(line);
    if (!m) continue;
    const labels = {};
    for (const l of (m[2] ?? '').matchAll(/(\w+)="((?:[^"\\]|\\.)*)"/g)) {
      labels[l[1]] = l[2].replace(/\\(.)/g, (_, c) => (c === 'n' ? '\n' : c));
    }
    if (!series.has(m[1])) series.set(m[1], []);
    series.get(m[1]).push({ labels, value: Number(m[3]) });
  }
  return series;
}

const matches = (labels, want) => Object.entries(want).every(([k, v]) => labels[k] === v);

function metric(series, name, want = {}) {
  return (series.get(name) ?? []).find((s) => matches(s.labels, want))?.value;
}

// A histogram's cumulative counts by ascending bound (+Inf last).
function histogram(series, name, want = {}) {
  const buckets = (series.get(`${name}_bucket`) ?? [])
    .filter((s) => matches(s.labels, want))
    .map((s) => ({ le: s.labels.le === '+Inf' ? Infinity : Number(s.labels.le), n: s.value }))
    .sort((a, b) => a.le - b.le);
  return { le: buckets.map((b) => b.le), n: buckets.map((b) => b.n) };
}

const observations = (h) => h.n.at(-1) ?? 0;

// The q-quantile as Prometheus's histogram_quantile() estimates it: linear
// within the bucket that holds the rank, the highest finite bound when that
// is the +Inf bucket; null without observations.
function quantile(q, h) {
  const total = observations(h);
  if (!total) return null;
  const rank = q * total;
  const i = h.n.findIndex((n) => n >= rank);
  if (h.le[i] === Infinity) return h.le.length > 1 ? h.le[h.le.length - 2] : null;
  const low = i > 0 ? h.le[i - 1] : 0;
  const below = i > 0 ? h.n[i - 1] : 0;
  const inside = h.n[i] - below;
  return low + (h.le[i] - low) * (inside > 0 ? (rank - below) / inside : 0);
}

// ---- Reading /stats ----

function statOf(stats, path) {
  let v = stats;
  for (const key of path) v = v?.[key];
  return typeof v === 'number' ? v : undefined;
}

// `paths`: the /stats members whose sum an element shows.
function sumOf(stats, paths) {
  let total = 0;
  for (const p of paths) {
    const v = statOf(stats, p);
    if (v === undefined) return undefined;
    total += v;
  }
  return total;
}

const routeTotal = (r) => (r?.json ?? 0) + (r?.stream ?? 0);

// Chat requests the local side answered: the local routes' requests less
// those that fell back, except for `no_fit`, which is already counted under
// the route that then took the request.
function answeredLocally(stats) {
  const routed = LOCAL_ROUTES.reduce((sum, r) => sum + routeTotal(stats.routes?.[r]), 0);
  const fellBack = REASONS.reduce((sum, [r]) => sum + (r === 'no_fit' ? 0 : stats.fallbacks?.[r] ?? 0), 0);
  return Math.max(0, routed - fellBack);
}

// ---- History kept in the tab ----

const history = {
  opened: Date.now(),
  last: null, // the previous reading's counts
  start: null, // process_start_time_seconds of the previous reading
  width: PERIOD_MS, // time one chart column covers
  columns: [], // by index from `opened`: what happened then, as emptyCounts()
  hours: new Map(), // hour's start (ms) -> { requests, local, kept }
};

function countsOf(stats, series) {
  const routes = {};
  for (const [r] of ROUTES) routes[r] = routeTotal(stats.routes?.[r]);
  const latency = {};
  for (const [p] of PATHS) latency[p] = histogram(series, DURATION, { path: p });
  return {
    requests: stats.requests_processed ?? 0,
    local: answeredLocally(stats),
    kept: stats.tokens_kept_local?.total_tokens ?? 0,
    routes,
    latency,
  };
}

// What happened between two readings; after a restart the counts began
// again from zero, so the new reading is all of it.
function since(prev, now, restarted) {
  const d = (a, b) => (restarted || b < a ? b : b - a);
  // Not a counter: a request counted under a local route and then as a
  // fallback between two readings takes back what the first one added.
  const local = restarted ? now.local : now.local - prev.local;
  const routes = {};
  for (const r in now.routes) routes[r] = d(prev.routes[r] ?? 0, now.routes[r]);
  const latency = {};
  for (const p in now.latency) {
    const was = prev.latency[p];
    const fresh = restarted || !was || was.n.length !== now.latency[p].n.length ||
      observations(now.latency[p]) < observations(was);
    latency[p] = { le: now.latency[p].le, n: now.latency[p].n.map((n, i) => (fresh ? n : n - was.n[i])) };
  }
  return {
    requests: d(prev.requests, now.requests),
    local,
    kept: d(prev.kept, now.kept),
    routes,
    latency,
  };
}

function addInto(into, delta) {
  into.requests += delta.requests;
  into.local += delta.local;
  into.kept += delta.kept;
  for (const r in delta.routes) into.routes[r] = (into.routes[r] ?? 0) + delta.routes[r];
  for (const p in delta.latency) {
    const h = delta.latency[p];
    const was = into.latency[p];
    into.latency[p] = was && was.n.length === h.n.length ? { le: h.le, n: h.n.map((n, i) => n + was.n[i]) } : h;
  }
}

const emptyCounts = () => ({ requests: 0, local: 0, kept: 0, routes: {}, latency: {} });

function remember(t, counts, restarted) {
  const prev = history.last;
  history.last = counts;
  if (!prev) return; // the first reading is where "since this page opened" begins
  const delta = since(prev, counts, restarted);
  const hourStart = new Date(t).setMinutes(0, 0, 0);
  if (!history.hours.has(hourStart)) history.hours.set(hourStart, { requests: 0, local: 0, kept: 0 });
  const hour = history.hours.get(hourStart);
  hour.requests += delta.requests;
  hour.local += delta.local;
  hour.kept += delta.kept;

  let index = Math.floor((t - history.opened) / history.width);
  while (index >= COLUMNS) {
    const merged = [];
    history.columns.forEach((c, i) => {
      if (!c) return;
      const j = Math.floor(i / 2);
      if (!merged[j]) merged[j] = emptyCounts();
      addInto(merged[j], c);
    });
    history.columns = merged;
    history.width *= 2;
    index = Math.floor((t - history.opened) / history.width);
  }
  if (!history.columns[index]) history.columns[index] = emptyCounts();
  addInto(history.columns[index], delta);
}

// ---- Drawing ----

function el(tag, attrs = {}, text) {
  const node = tag.startsWith('svg:') ? document.createElementNS(SVG, tag.slice(4)) : document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) node.setAttribute(k, v);
  if (text !== undefined) node.textContent = text;
  return node;
}

// A cell with a number of /stats: the text shows it, data-stat names the
// members summed.
function statCell(stats, paths) {
  return el('td', { 'data-stat': JSON.stringify(paths) }, int(sumOf(stats, paths)));
}

function fillRows(tbody, rows) {
  tbody.replaceChildren(...rows.map((cells) => {
    const tr = el('tr');
    cells.forEach((c, i) => tr.append(c instanceof Node ? c : el(i === 0 ? 'th' : 'td', i === 0 ? { scope: 'row' } : {}, c)));
    return tr;
  }));
}

function niceCeiling(v) {
  if (v <= 0) return 1;
  const step = 10 ** Math.floor(Math.log10(v));
  for (const m of [1, 2, 2.5, 5, 10]) if (v <= m * step) return m * step;
  return 10 * step;
}

const PLOT = { left: 46, right: 8, top: 8, bottom: 22, height: 190 };

// A chart's frame: the svg, its plot area and the time axis under it.
function frame(box, label) {
  const width = Math.max(280, box.clientWidth || 600);
  const svg = el('svg:svg', { width, height: PLOT.height, viewBox: `0 0 ${width} ${PLOT.height}`, role: 'img', 'aria-label': label });
  const plot = { x: PLOT.left, y: PLOT.top, w: width - PLOT.left - PLOT.right, h: PLOT.height - PLOT.top - PLOT.bottom };
  const slots = Math.max(30, history.columns.length);
  const end = history.opened + slots * history.width;
  svg.append(el('svg:text', { x: plot.x, y: PLOT.height - 6 }, clock(history.opened)));
  svg.append(el('svg:text', { x: plot.x + plot.w, y: PLOT.height - 6, 'text-anchor': 'end' }, clock(end)));
  svg.append(el('svg:line', { class: 'axis', x1: plot.x, x2: plot.x + plot.w, y1: plot.y + plot.h, y2: plot.y + plot.h }));
  box.replaceChildren(svg);
  return { svg, plot, slots };
}

function gridLine(svg, plot, y, label) {
  svg.append(el('svg:line', { class: 'grid', x1: plot.x, x2: plot.x + plot.w, y1: y, y2: y }));
  svg.append(el('svg:text', { x: plot.x - 6, y: y + 4, 'text-anchor': 'end' }, label));
}

function legend(list, entries) {
  list.replaceChildren(...entries.map(([i, name, value]) => {
    const li = el('li');
    li.append(el('span', { class: `swatch c${i}`, 'aria-hidden': 'true' }), ` ${name}: ${value}`);
    return li;
  }));
}

// f(column) for every column, `none` where the tab saw no reading (hidden,
// or brenvik down).
const columnsOf = (f, none) => Array.from(history.columns, (c) => (c ? f(c) : none));

function drawRoutes() {
  const per = `${history.width / 1000} s`;
  const totals = ROUTES.map(([r]) => history.columns.reduce((sum, c) => sum + (c?.routes[r] ?? 0), 0));
  const summary = ROUTES.map(([, name], i) => `${name} ${totals[i]}`).join(', ');
  const { svg, plot, slots } = frame($('routes-chart'),
    `Chat requests per route since ${clock(history.opened)}, one bar per ${per}: ${summary}`);
  const top = niceCeiling(Math.max(2, ...columnsOf((c) => Object.values(c.routes).reduce((a, b) => a + b, 0), 0)));
  for (const f of [0.5, 1]) gridLine(svg, plot, plot.y + plot.h * (1 - f), int(top * f));
  const bar = plot.w / slots;
  history.columns.forEach((c, i) => {
    if (!c) return;
    let y = plot.y + plot.h;
    ROUTES.forEach(([r], k) => {
      const h = (c.routes[r] ?? 0) / top * plot.h;
      if (h <= 0) return;
      y -= h;
      svg.append(el('svg:rect', { class: `c${k}`, x: plot.x + i * bar + 1, y, width: Math.max(1, bar - 2), height: h }));
    });
  });
  legend($('routes-legend'), ROUTES.map(([, name], i) => [i, name, `${int(totals[i])} since opened`]));
}

function drawLatency() {
  const lines = PATHS.map(([p]) => columnsOf((c) => (c.latency[p] ? quantile(0.95, c.latency[p]) : null), null));
  const values = lines.flat().filter((v) => v > 0);
  const low = 10 ** Math.floor(Math.log10(Math.min(...values, 0.001)));
  const high = 10 ** Math.ceil(Math.log10(Math.max(...values, 1)));
  const { svg, plot, slots } = frame($('latency-chart'),
    `p95 latency per path since ${clock(history.opened)}, one point per ${history.width / 1000} s`);
  const y = (v) => plot.y + plot.h * (1 - Math.log10(v / low) / Math.log10(high / low));
  for (let v = low; v <= high; v *= 10) gridLine(svg, plot, y(v), seconds(v));
  const step = plot.w / slots;
  lines.forEach((points, k) => {
    let d = '';
    points.forEach((v, i) => {
      if (!(v > 0)) return;
      const x = plot.x + (i + 0.5) * step;
      d += `${points[i - 1] > 0 ? 'L' : 'M'}${x.toFixed(1)},${y(v).toFixed(1)}`;
      svg.append(el('svg:circle', { class: `c${k}`, cx: x, cy: y(v), r: 3.5 }));
    });
    if (d) svg.append(el('svg:path', { class: `line s${k}`, d }));
  });
  legend($('latency-legend'), PATHS.map(([p, name], i) => {
    const last = lines[i].filter((v) => v > 0).at(-1);
    return [i, name, last ? `latest ${seconds(last)}` : 'no requests'];
  }));
}

// ---- The page's sections ----

// Whether a side answered the last call brenvik made of it, and when.
function showPeer(side, call, now) {
  const node = $(`peer-${side}`);
  const answered = call?.at_ms ? call.answered : null;
  node.dataset.answered = String(answered);
  node.closest('.card').dataset.health = answered === null ? 'unknown' : answered ? 'up' : 'down';
  node.textContent = answered === null ? 'Not called yet' : answered ? 'Answered' : 'No answer';
  const when = $(`peer-${side}-when`);
  if (answered === null) {
    when.textContent = 'since brenvik started';
    return;
  }
  const time = el('time', { datetime: new Date(call.at_ms).toISOString() }, clock(call.at_ms));
  when.replaceChildren('its last call, at ', time, ` (${span((now - call.at_ms) / 1000)} ago)`);
}

function showStats(stats, now) {
  for (const node of document.querySelectorAll('[data-stat]')) {
    node.textContent = int(sumOf(stats, JSON.parse(node.dataset.stat)));
  }
  const local = answeredLocally(stats);
  $('share').textContent = percent(local, stats.requests_processed);
  $('share-local').textContent = int(local);
  showPeer('local', stats.peers?.local, now);
  showPeer('upstream', stats.peers?.upstream, now);
  $('local-url').textContent = stats.local_llm ?? '';
  $('upstream-url').textContent = stats.upstream ?? '';

  fillRows($('routes').tBodies[0], ROUTES.map(([r, name], i) => {
    const th = el('th', { scope: 'row' });
    th.append(el('span', { class: `swatch c${i}`, 'aria-hidden': 'true' }), ` ${name}`);
    const cell = (kind) => (kind in (stats.routes?.[r] ?? {}) ? statCell(stats, [['routes', r, kind]]) : el('td', {}, '—'));
    return [th, cell('json'), cell('stream')];
  }));

  const most = Math.max(1, ...REASONS.map(([r]) => stats.fallbacks?.[r] ?? 0));
  fillRows($('fallbacks').tBodies[0], REASONS.map(([r, name]) => [name, meter((stats.fallbacks?.[r] ?? 0) / most),
    statCell(stats, [['fallbacks', r]])]));

  fillRows($('sides').tBodies[0], [['llm', 'Local model server'], ['remote', 'Remote API']].map(([side, name]) => [
    name,
    statCell(stats, [[side, 'requests']]),
    statCell(stats, [[side, 'stream_requests']]),
    statCell(stats, [[side, 'input_tokens'], [side, 'stream_input_tokens']]),
    statCell(stats, [[side, 'output_tokens'], [side, 'stream_output_tokens']]),
  ]));
  const used = (m) => stats.per_model[m].requests + stats.per_model[m].stream_requests;
  const models = Object.keys(stats.per_model ?? {}).sort((a, b) => used(b) - used(a) || (a < b ? -1 : 1));
  fillRows($('models').tBodies[0], models.length ? models.map((m) => [
    m, ...['requests', 'stream_requests', 'input_tokens', 'output_tokens'].map((k) => statCell(stats, [['per_model', m, k]])),
  ]) : [['No chat request yet', '', '', '', '']]);

  const families = Object.keys(stats.passthrough?.families ?? {}).sort();
  fillRows($('families').tBodies[0], families.length ? families.map((f) => [
    f, ...['requests', 'errors', 'total_tokens'].map((k) => statCell(stats, [['passthrough', 'families', f, k]])),
  ]) : [['None yet', '', '', '']]);
}

function meter(fraction) {
  const td = el('td', { class: 'meter', 'aria-hidden': 'true' });
  const bar = el('span');
  // A count above zero stays visible however small its share.
  bar.style.width = `${fraction > 0 ? Math.max(2, Math.round(100 * fraction)) : 0}%`;
  td.append(bar);
  return td;
}

function showMetrics(series, stats, now) {
  const failures = (series.get('brenvik_failures_total') ?? []).filter((s) => s.value > 0);
  const most = Math.max(1, ...failures.map((s) => s.value), stats.remote?.stream_mid_errors ?? 0, stats.passthrough?.errors ?? 0);
  const rows = failures.map((s) => [`Error reply: ${s.labels.kind.replace(/_/g, ' ')}`, meter(s.value / most),
    el('td', { 'data-metric': `brenvik_failures_total{kind="${s.labels.kind}"}` }, int(s.value))]);
  rows.push(['Streams cut after they began', meter((stats.remote?.stream_mid_errors ?? 0) / most),
    statCell(stats, [['remote', 'stream_mid_errors']])]);
  rows.push(['Relayed requests not relayed to the end', meter((stats.passthrough?.errors ?? 0) / most),
    statCell(stats, [['passthrough', 'errors']])]);
  if (!failures.length) rows.unshift(['No chat request was answered with an error', el('td'), el('td')]);
  fillRows($('errors').tBodies[0], rows);

  const latencyRow = (name, metricName, want) => {
    const h = histogram(series, metricName, want);
    const id = `${metricName}${want.path ? `{path="${want.path}"}` : ''}`;
    const cell = (q) => el('td', { 'data-quantile': q, 'data-histogram': id }, seconds(quantile(q, h)));
    return [name, el('td', { 'data-metric': `${metricName}_count${want.path ? `{path="${want.path}"}` : ''}` },
      int(observations(h))), cell(0.5), cell(0.95)];
  };
  fillRows($('latency').tBodies[0], [
    ...PATHS.map(([p, name]) => latencyRow(name, DURATION, { path: p })),
    latencyRow('Streams, first byte', FIRST_BYTE, {}),
  ]);

  $('now-requests').textContent = int(metric(series, 'brenvik_requests_in_flight'));
  $('now-streams').textContent = int(metric(series, 'brenvik_streams_in_flight'));
  $('now-connections').textContent = int(metric(series, 'brenvik_client_connections'));
  const started = metric(series, 'process_start_time_seconds');
  $('now-uptime').textContent = started > 0 ? span(now / 1000 - started) : '—';
  $('now-memory').textContent = bytes(metric(series, 'process_resident_memory_bytes'));
}

function showHistory(now) {
  const total = emptyCounts();
  const rows = [...history.hours.entries()].sort((a, b) => a[0] - b[0]).map(([start, h]) => {
    total.requests += h.requests;
    total.local += h.local;
    total.kept += h.kept;
    const label = `${clock(start).replace(/:00(\D*)$/, '$1')} – ${clock(start + 3600e3).replace(/:00(\D*)$/, '$1')}`;
    return [label, int(h.requests), int(h.local), percent(h.local, h.requests), int(h.kept)];
  });
  fillRows($('hours').tBodies[0], rows.length ? rows : [['No reading yet', '', '', '', '']]);
  $('opened').textContent = `at ${clock(history.opened)}`;
  $('since-kept').textContent = int(total.kept);
  $('since-local').textContent = int(total.local);
  $('since-requests').textContent = int(total.requests);
  $('since-share').textContent = percent(total.local, total.requests);
  // A rate from less than a minute says little.
  const hours = (now - history.opened) / 3600e3;
  $('since-rate').textContent = hours >= 1 / 60 ? `, about ${int(Math.round(total.kept / hours))} an hour` : '';
  drawRoutes();
  drawLatency();
}

// ---- Refreshing ----

const refresh = {
  count: 0, // successful refreshes
  lastOk: 0, // when the last one ended
  pending: 0, // when the refresh under way began; 0 when none is
  failure: null, // { since, why } while brenvik does not answer
  timer: 0,
};

function note(text) {
  const events = $('events');
  events.textContent = `${clock(Date.now())}: ${text}`;
}

function showStatus() {
  const status = $('status');
  const now = Date.now();
  const seen = refresh.lastOk ? ` Figures as of ${clock(refresh.lastOk)}.` : '';
  let state, text;
  if (document.hidden) {
    state = 'paused';
    text = 'Paused while this tab is hidden.';
  } else if (refresh.failure) {
    state = 'down';
    text = `brenvik does not answer since ${clock(refresh.failure.since)} (${refresh.failure.why}); trying again every ${PERIOD_MS / 1000} s.${seen}`;
  } else if (refresh.pending && now - refresh.pending >= SLOW_MS) {
    state = 'slow';
    text = `Waiting for brenvik: no answer for ${Math.round((now - refresh.pending) / 1000)} s.${seen}`;
  } else if (refresh.count) {
    state = 'ok';
    text = `Updated at ${clock(refresh.lastOk)}, every ${PERIOD_MS / 1000} s.`;
  } else {
    return;
  }
  status.dataset.state = state;
  status.dataset.refreshes = String(refresh.count);
  if (status.textContent !== text) status.textContent = text;
}

async function read(path, signal) {
  const reply = await fetch(path, { cache: 'no-store', signal });
  if (!reply.ok) throw new Error(`${path} answered ${reply.status}`);
  return reply.text();
}

// One refresh: both readings, then the page from them. A failure to read is
// shown and tried again; one in drawing is a bug and surfaces as such.
async function tick() {
  clearTimeout(refresh.timer);
  if (document.hidden || refresh.pending) return showStatus();
  const began = Date.now();
  refresh.pending = began;
  const abort = new AbortController();
  const giveUp = setTimeout(() => abort.abort(), ABANDON_MS);
  let texts = null;
  try {
    texts = await Promise.all([read('/stats', abort.signal), read('/metrics', abort.signal)]);
  } catch (err) {
    const why = abort.signal.aborted ? `no answer within ${ABANDON_MS / 1000} s`
      : err instanceof TypeError ? 'no connection' : err.message;
    refresh.failure = { since: refresh.failure?.since ?? began, why };
  }
  clearTimeout(giveUp);
  refresh.pending = 0;
  if (!document.hidden) refresh.timer = setTimeout(tick, Math.max(0, PERIOD_MS - (Date.now() - began)));
  if (texts) update(JSON.parse(texts[0]), parseMetrics(texts[1]));
  showStatus();
}

function update(stats, series) {
  const now = Date.now();
  const started = metric(series, 'process_start_time_seconds');
  const counts = countsOf(stats, series);
  // The kernel's boot time, which the start time is reckoned from, may read
  // a second apart; counts that went down tell a restart too.
  const restarted = (history.start !== null && started > 0 && Math.abs(started - history.start) > 1.5) ||
    (history.last !== null && (counts.requests < history.last.requests || counts.kept < history.last.kept));
  if (restarted) note(`brenvik restarted at ${clock(started * 1000)}; its counts began again, this page's history goes on.`);
  else if (refresh.failure) note(`brenvik answers again (no answer from ${clock(refresh.failure.since)}).`);
  if (started > 0) history.start = started;
  remember(now, counts, restarted);
  showStats(stats, now);
  showMetrics(series, stats, now);
  showHistory(now);
  refresh.failure = null;
  refresh.lastOk = now;
  refresh.count += 1;
}

document.addEventListener('visibilitychange', tick);
setInterval(() => document.hidden || showStatus(), 1000);
tick();
