'use strict';
// The commissioning page: one WebSocket to korbex serve, requests with ids
// and their replies, and the pushes (nodes, emergencies, scope samples, bus
// frames) the server sends as things happen.

const $ = (id) => document.getElementById(id);
const state = { nodes: new Map(), nextId: 1, pending: new Map(), ws: null, objects: [], objNode: 0 };

// --- connection -------------------------------------------------------------

function connect() {
  const ws = new WebSocket(`ws://${location.host}/ws${location.search}`);
  state.ws = ws;
  ws.onopen = () => { setLink(true); };
  ws.onclose = () => {
    setLink(false);
    for (const [, p] of state.pending) p.reject(new Error('connection lost'));
    state.pending.clear();
    releaseJogLocally();
    setTimeout(connect, 1000);
  };
  ws.onmessage = (ev) => onMessage(JSON.parse(ev.data));
}

function setLink(up) {
  const l = $('link');
  l.textContent = up ? 'connected' : 'not connected';
  l.className = 'link ' + (up ? 'up' : 'down');
}

function request(op, args = {}) {
  return new Promise((resolve, reject) => {
    if (!state.ws || state.ws.readyState !== WebSocket.OPEN) return reject(new Error('not connected'));
    const id = state.nextId++;
    state.pending.set(id, { resolve, reject });
    state.ws.send(JSON.stringify({ id, op, ...args }));
  });
}

function fire(op, args = {}) {
  if (state.ws && state.ws.readyState === WebSocket.OPEN) state.ws.send(JSON.stringify({ op, ...args }));
}

function notice(text, error = false) {
  const n = $('notice');
  n.textContent = text;
  n.className = error ? 'err' : '';
}

async function run(op, args, done) {
  try {
    const r = await request(op, args);
    if (!r.ok) notice(`${op}: ${r.error || 'failed'}`, true);
    else if (done) done(r);
    return r;
  } catch (e) {
    notice(`${op}: ${e.message}`, true);
    return { ok: false, error: e.message };
  }
}

function onMessage(m) {
  switch (m.t) {
    case 'hello':
      for (const n of m.nodes) state.nodes.set(n.id, n);
      renderNodes();
      break;
    case 'reply': {
      const p = state.pending.get(m.id);
      if (p) { state.pending.delete(m.id); p.resolve(m); }
      else if (!m.ok) notice(m.error || 'request failed', true);
      break;
    }
    case 'node':
      state.nodes.set(m.node.id, Object.assign(m.node, { seenAt: performance.now() }));
      renderNodes();
      break;
    case 'emcy':
      notice(`EMCY from node ${m.node}: ${m.emcy.code} ${m.emcy.text}`, true);
      break;
    case 'notice':
      notice(m.text);
      break;
    case 'scope':
      scopeSamples(m);
      break;
    case 'frames':
      busFrames(m);
      break;
  }
}

// --- tabs and the stop button --------------------------------------------------

for (const b of document.querySelectorAll('#tabs button')) {
  b.onclick = () => {
    for (const x of document.querySelectorAll('#tabs button')) x.classList.toggle('active', x === b);
    for (const s of document.querySelectorAll('.tab')) s.classList.toggle('active', s.id === b.dataset.tab);
    if (b.dataset.tab === 'scope') resizePlot();
  };
}
$('stopAll').onclick = () => { releaseJogLocally(); run('stopAll', {}, (r) => notice(`stopped: ${(r.stopped || []).join(', ') || 'no drive'}`)); };

// --- network --------------------------------------------------------------------

const NMT = [['start', 'Start', 0x01], ['stop', 'Stop', 0x02], ['preop', 'Pre-op', 0x80], ['reset', 'Reset node', 0x81], ['resetComm', 'Reset comm.', 0x82]];
const hex2 = (v) => v.toString(16).toUpperCase().padStart(2, '0');

function nmtButtons(node) {
  const span = document.createElement('span');
  for (const [cmd, label, byte] of NMT) {
    const b = document.createElement('button');
    b.textContent = label;
    b.title = `sends 000#${hex2(byte)}${hex2(node)} (${node === 0 ? 'every node' : 'node ' + node} only)`;
    b.onclick = () => run('nmt', { node, command: cmd }, (r) => notice(`sent ${r.sent}`));
    span.appendChild(b);
  }
  return span;
}
$('nmtAll').appendChild(nmtButtons(0));

function heartbeatText(n) {
  if (n.heartbeatAgoMs < 0) return '—';
  const age = n.heartbeatAgoMs + (performance.now() - (n.seenAt || performance.now()));
  return age < 1000 ? `${Math.round(age)} ms ago` : `${(age / 1000).toFixed(1)} s ago`;
}

function renderNodes() {
  const body = $('nodes').querySelector('tbody');
  body.innerHTML = '';
  const ids = [...state.nodes.keys()].sort((a, b) => a - b);
  for (const id of ids) {
    const n = state.nodes.get(id);
    const tr = document.createElement('tr');
    tr.dataset.node = id;
    const cells = [id, n.name || '', n.deviceType, n.nmt, heartbeatText(n), n.power + (n.fault ? ` (fault ${n.fault} ${n.faultText})` : ''), n.mode,
      n.emcy ? `${n.emcy.code} ${n.emcy.text}` : '—'];
    cells.forEach((c, i) => {
      const td = document.createElement('td');
      td.textContent = c;
      if (i === 3) td.className = 'nmt';
      if (i === 4) td.className = 'hb';
      if (i === 5) { td.className = 'power' + (n.fault ? ' err' : ''); }
      if (i === 7 && n.emcy) td.className = 'err';
      tr.appendChild(td);
    });
    const td = document.createElement('td');
    td.appendChild(nmtButtons(id));
    tr.appendChild(td);
    body.appendChild(tr);
  }
  for (const sel of [$('objNode'), $('jogNode')]) {
    const keep = sel.value;
    sel.innerHTML = '';
    if (sel === $('objNode')) sel.add(new Option('master (local dictionary)', '0'));
    for (const id of ids) sel.add(new Option(`${id} ${state.nodes.get(id).name || ''}`, String(id)));
    if ([...sel.options].some((o) => o.value === keep)) sel.value = keep;
  }
  for (const sel of document.querySelectorAll('select.chNode')) fillNodeSelect(sel);
}
setInterval(() => {
  for (const tr of document.querySelectorAll('#nodes tbody tr')) {
    const n = state.nodes.get(Number(tr.dataset.node));
    if (n) tr.querySelector('.hb').textContent = heartbeatText(n);
  }
}, 500);

$('scan').onclick = async () => {
  $('scan').disabled = true;
  notice('scanning 1-127…');
  await run('scan', {}, (r) => notice(`found ${r.found.length} node${r.found.length === 1 ? '' : 's'}: ${r.found.join(', ')}`));
  $('scan').disabled = false;
};

// --- objects --------------------------------------------------------------------

const hex4 = (v) => '0x' + v.toString(16).toUpperCase().padStart(4, '0');

$('objLoad').onclick = () => {
  const node = Number($('objNode').value || 0);
  $('objSource').textContent = 'loading…';
  run('objects', { node }, (r) => {
    state.objects = r.objects;
    state.objNode = node;
    $('objSource').textContent = `${r.objects.length} objects from ${r.source}`;
    renderObjects();
  });
};
$('objFilter').oninput = () => renderObjects();

function renderObjects() {
  const body = $('objTable').querySelector('tbody');
  body.innerHTML = '';
  const f = $('objFilter').value.trim().toLowerCase();
  for (const o of state.objects) {
    const key = `${hex4(o.index)}:${o.sub}`;
    if (f && !o.name.toLowerCase().includes(f) && !key.toLowerCase().includes(f)) continue;
    const tr = document.createElement('tr');
    tr.dataset.key = key;
    for (const c of [hex4(o.index), o.sub, o.name, o.typeName, o.access]) {
      const td = document.createElement('td');
      td.textContent = c;
      tr.appendChild(td);
    }
    const val = document.createElement('td');
    val.className = 'num value';
    val.textContent = o.value ?? '';
    tr.appendChild(val);
    const act = document.createElement('td');
    const rd = document.createElement('button');
    rd.textContent = 'Read';
    rd.className = 'read';
    rd.disabled = o.access === 'wo';
    rd.onclick = async () => {
      const r = await request('read', { node: state.objNode, index: o.index, sub: o.sub, type: o.type }).catch((e) => ({ ok: false, error: e.message }));
      val.textContent = r.ok ? r.value : r.error;
      val.className = 'num value ' + (r.ok ? '' : 'err');
    };
    act.appendChild(rd);
    // Every entry but constants can be tried: the node has the last word
    // (its abort code says why it refuses).
    if (o.access !== 'const') {
      const inp = document.createElement('input');
      inp.className = 'newValue';
      inp.size = 10;
      const wr = document.createElement('button');
      wr.textContent = 'Write';
      wr.className = 'write';
      wr.onclick = async () => {
        const r = await request('write', { node: state.objNode, index: o.index, sub: o.sub, type: o.type, value: inp.value, access: o.access })
          .catch((e) => ({ ok: false, error: e.message }));
        val.textContent = r.ok ? `written: ${inp.value}` : r.error;
        val.className = 'num value ' + (r.ok ? 'ok' : 'err');
      };
      act.append(inp, wr);
    }
    tr.appendChild(act);
    body.appendChild(tr);
  }
}

function download(name, blob) {
  const a = document.createElement('a');
  a.href = URL.createObjectURL(blob);
  a.download = name;
  document.body.appendChild(a);
  a.click();
  setTimeout(() => { URL.revokeObjectURL(a.href); a.remove(); }, 1000);
}

$('dcfExport').onclick = () => {
  const node = Number($('objNode').value || 0);
  if (!node) return notice('choose a drive for the DCF', true);
  notice('reading the writable parameters…');
  run('dcfExport', { node }, (r) => {
    download(`node${node}.dcf`, new Blob([r.file], { type: 'text/plain' }));
    notice(`DCF of node ${node}: ${r.count} parameters`);
  });
};
$('dcfImport').onchange = async (ev) => {
  const node = Number($('objNode').value || 0);
  const file = ev.target.files[0];
  ev.target.value = '';
  if (!file || !node) return notice('choose a drive, then the DCF file', true);
  const text = await file.text();
  const r = await run('dcfImport', { node, file: text });
  if (r.ok) notice(`DCF written to node ${node}: ${r.written} parameters`);
  else if (r.results) notice(`${r.error}: ` + r.results.filter((x) => x.error).map((x) => `${x.object} ${x.error}`).join('; '), true);
};

// --- scope -------------------------------------------------------------------

const PRESETS = [
  ['Position actual', 0x6064, 0, 0x0004], ['Velocity actual', 0x606C, 0, 0x0004], ['Torque actual', 0x6077, 0, 0x0003],
  ['Following error', 0x60F4, 0, 0x0004], ['Statusword', 0x6041, 0, 0x0006], ['Position demand', 0x6062, 0, 0x0004],
];
const COLORS = ['#1565c0', '#c62828', '#2e7d32', '#ef6c00', '#6a1b9a', '#00838f', '#ad1457', '#5d4037'];
const scope = { running: false, paused: false, channels: [], time: [], data: [], plot: null, armed: false, triggeredAt: null };

function fillNodeSelect(sel) {
  const keep = sel.value;
  sel.innerHTML = '';
  for (const id of [...state.nodes.keys()].sort((a, b) => a - b)) sel.add(new Option(String(id), String(id)));
  if ([...sel.options].some((o) => o.value === keep)) sel.value = keep;
}

function addChannel(preset = 0, node = null) {
  if (scope.channels.length >= 8) return notice('at most 8 channels', true);
  const div = document.createElement('div');
  div.className = 'channel';
  const nodeSel = document.createElement('select');
  nodeSel.className = 'chNode';
  fillNodeSelect(nodeSel);
  if (node !== null) nodeSel.value = String(node);
  const objSel = document.createElement('select');
  objSel.className = 'chObject';
  PRESETS.forEach(([name], i) => objSel.add(new Option(name, String(i))));
  objSel.value = String(preset);
  const rm = document.createElement('button');
  rm.textContent = '×';
  const ch = { div, nodeSel, objSel };
  rm.onclick = () => { if (scope.running) return; scope.channels = scope.channels.filter((c) => c !== ch); div.remove(); fillTrigger(); };
  div.append(nodeSel, objSel, rm);
  $('channels').appendChild(div);
  scope.channels.push(ch);
  objSel.onchange = fillTrigger;
  nodeSel.onchange = fillTrigger;
  fillTrigger();
}
function channelLabel(ch) { return `${ch.nodeSel.value}: ${PRESETS[Number(ch.objSel.value)][0]}`; }
function fillTrigger() {
  const sel = $('trigChannel');
  const keep = sel.value;
  sel.innerHTML = '';
  scope.channels.forEach((ch, i) => sel.add(new Option(channelLabel(ch), String(i))));
  if ([...sel.options].some((o) => o.value === keep)) sel.value = keep;
}
$('scopeAdd').onclick = () => addChannel();

function makePlot() {
  if (scope.plot) { scope.plot.destroy(); scope.plot = null; }
  const series = [{ label: 't (s)' }];
  scope.channels.forEach((ch, i) => series.push({ label: channelLabel(ch), stroke: COLORS[i % COLORS.length], width: 1.5, spanGaps: false }));
  const opts = {
    width: Math.max(400, $('plot').clientWidth || 900), height: 380, series,
    scales: { x: { time: false } },
    axes: [{ label: 's' }, {}],
    cursor: { drag: { x: true, y: false } },
  };
  scope.plot = new uPlot(opts, [scope.time, ...scope.data], $('plot'));
}
function resizePlot() { if (scope.plot) scope.plot.setSize({ width: Math.max(400, $('plot').clientWidth), height: 380 }); }
window.addEventListener('resize', resizePlot);

$('scopeRun').onclick = async () => {
  if (scope.running) {
    await run('scopeStop');
    scope.running = false;
    $('scopeRun').textContent = 'Start';
    $('scopePause').disabled = true;
    return;
  }
  if (!scope.channels.length) addChannel(0);
  const channels = scope.channels.map((ch) => {
    const [label, index, sub, type] = PRESETS[Number(ch.objSel.value)];
    return { node: Number(ch.nodeSel.value), index, sub, type, label: channelLabel(ch) };
  });
  if (channels.some((c) => !c.node)) return notice('scan the network first: the scope needs a drive', true);
  scope.time = [];
  scope.data = channels.map(() => []);
  scope.syncs0 = null;
  const r = await run('scopeStart', { channels, periodUs: Number($('scopePeriod').value) });
  if (!r.ok) return;
  if (r.note) notice(r.note, true);
  scope.running = true;
  scope.paused = false;
  scope.armed = $('trigKind').value !== 'none';
  scope.triggeredAt = null;
  $('trigState').textContent = scope.armed ? 'armed' : '';
  $('scopeRun').textContent = 'Stop';
  $('scopePause').disabled = false;
  $('scopePause').textContent = 'Pause';
  makePlot();
};
$('scopePause').onclick = () => {
  scope.paused = !scope.paused;
  $('scopePause').textContent = scope.paused ? 'Resume' : 'Pause';
  fire('scopeWatch', { on: !scope.paused });
};

function triggerHit(prev, cur) {
  const kind = $('trigKind').value;
  const level = Number($('trigLevel').value);
  if (prev == null || cur == null) return false;
  if (kind === 'rising') return prev < level && cur >= level;
  if (kind === 'falling') return prev > level && cur <= level;
  if (kind === 'bit') return ((prev >> level) & 1) === 0 && ((cur >> level) & 1) === 1;
  return false;
}

function scopeSamples(m) {
  if (!scope.running || scope.paused) return;
  const windowS = Number($('scopeWindow').value);
  const tc = Number($('trigChannel').value || 0);
  for (let i = 0; i < m.time.length; i++) {
    const t = m.time[i];
    if (scope.armed) {
      const series = scope.data[tc];
      const prev = series && series.length ? series[series.length - 1] : null;
      const cur = m.channels[tc] ? m.channels[tc][i] : null;
      if (triggerHit(prev, cur)) { scope.armed = false; scope.triggeredAt = t; $('trigState').textContent = `triggered at ${t.toFixed(3)} s`; }
    }
    scope.time.push(t);
    m.channels.forEach((c, k) => scope.data[k].push(c[i]));
  }
  // After a trigger: keep a window around it, then hold.
  if (scope.triggeredAt !== null && scope.time.length && scope.time[scope.time.length - 1] - scope.triggeredAt > windowS / 2) {
    scope.paused = true;
    $('scopePause').textContent = 'Resume';
  }
  if (scope.triggeredAt === null || scope.armed) {
    const cut = scope.time.length ? scope.time[scope.time.length - 1] - windowS : 0;
    let drop = 0;
    while (drop < scope.time.length && scope.time[drop] < cut) drop++;
    if (drop) { scope.time.splice(0, drop); scope.data.forEach((d) => d.splice(0, drop)); }
  }
  if (scope.plot) scope.plot.setData([scope.time, ...scope.data]);
  if (scope.syncs0 == null) scope.syncs0 = { syncs: m.syncs - m.time.length, samples: m.samples - m.time.length };
  $('scopeStats').textContent = `${scope.time.length} samples shown; SYNC ${m.syncs}, PDOs received ${m.samples}`;
  window.korbexScope = { time: scope.time, data: scope.data, syncs: m.syncs, samples: m.samples };
}

$('scopeCsv').onclick = () => {
  const head = ['t_s', ...scope.channels.map(channelLabel)].map((h) => `"${h.replace(/"/g, '""')}"`).join(',');
  const rows = scope.time.map((t, i) => [t.toFixed(6), ...scope.data.map((d) => (d[i] ?? ''))].join(','));
  download('scope.csv', new Blob([head + '\n' + rows.join('\n') + '\n'], { type: 'text/csv' }));
};
$('scopePng').onclick = () => {
  const canvas = $('plot').querySelector('canvas');
  if (!canvas) return notice('nothing plotted yet', true);
  canvas.toBlob((b) => download('scope.png', b), 'image/png');
};

// --- jog and move -----------------------------------------------------------------

const jog = { node: null, timer: null, button: null };
const jogNode = () => Number($('jogNode').value || 0);
$('enable').onclick = () => run('enable', { node: jogNode() }, () => notice(`node ${jogNode()} enabled`));
$('disable').onclick = () => run('disable', { node: jogNode() }, () => notice(`node ${jogNode()} disabled`));
$('faultReset').onclick = () => run('faultReset', { node: jogNode() }, (r) => notice(`node ${jogNode()}: fault ${r.fault || ''} ${r.faultText || ''} cleared`));
$('stopNode').onclick = () => { releaseJogLocally(); run('stop', { node: jogNode() }, () => notice(`node ${jogNode()} stopped`)); };
$('ppGo').onclick = () => run('movePosition', { node: jogNode(), target: Number($('ppTarget').value), velocity: Number($('ppVel').value), acceleration: Number($('ppAcc').value) });
$('pvGo').onclick = () => run('moveVelocity', { node: jogNode(), target: Number($('pvVel').value), acceleration: Number($('pvAcc').value) });
$('homeGo').onclick = () => run('home', { node: jogNode(), method: Number($('homeMethod').value), offset: Number($('homeOffset').value) }, () => notice('homing attained'));

function jogPress(sign, button) {
  if (jog.node !== null) return;
  const node = jogNode();
  if (!node) return notice('choose a drive', true);
  jog.node = node;
  jog.button = button;
  button.classList.add('held');
  const velocity = sign * Math.abs(Number($('jogVel').value));
  run('jog', { node, velocity, acceleration: Number($('jogAcc').value) });
  jog.timer = setInterval(() => fire('alive'), 100);
}
function jogRelease() {
  if (jog.node === null) return;
  const node = jog.node;
  releaseJogLocally();
  run('jogRelease', { node, acceleration: Number($('jogAcc').value) });
}
function releaseJogLocally() {
  if (jog.timer) clearInterval(jog.timer);
  if (jog.button) jog.button.classList.remove('held');
  jog.node = null;
  jog.timer = null;
  jog.button = null;
}
for (const [id, sign] of [['jogMinus', -1], ['jogPlus', 1]]) {
  const b = $(id);
  b.addEventListener('pointerdown', (e) => { b.setPointerCapture(e.pointerId); jogPress(sign, b); });
  b.addEventListener('pointerup', jogRelease);
  b.addEventListener('pointercancel', jogRelease);
  b.addEventListener('lostpointercapture', jogRelease);
}
window.addEventListener('blur', jogRelease);
document.addEventListener('visibilitychange', () => { if (document.hidden) jogRelease(); });

// --- bus ----------------------------------------------------------------------

const bus = { lines: [], max: 500, skipped: 0 };
function busFilter() {
  const node = $('busNode').value === '' ? -1 : Number($('busNode').value);
  const services = $('busServices').value.split(',').map((s) => s.trim()).filter(Boolean);
  return { on: $('busOn').checked, filterNode: node, services };
}
$('busOn').onchange = () => run('bus', busFilter());
$('busApply').onclick = () => run('bus', busFilter());
function busFrames(m) {
  for (const l of m.lines) bus.lines.push(`${l.ts.toFixed(6)} ${l.dir} ${l.frame.padEnd(22)} ${l.meaning}`);
  bus.skipped += m.skipped || 0;
  if (bus.lines.length > bus.max) bus.lines.splice(0, bus.lines.length - bus.max);
  const pre = $('busLines');
  const atEnd = pre.scrollTop + pre.clientHeight >= pre.scrollHeight - 20;
  pre.textContent = bus.lines.join('\n');
  if (atEnd) pre.scrollTop = pre.scrollHeight;
  $('busStats').textContent = bus.skipped ? `${bus.skipped} frames not shown (too many to show live; a recording keeps them all)` : '';
}
$('recStart').onclick = () => run('recordStart', {}, () => { $('recStart').disabled = true; $('recStop').disabled = false; notice('recording the bus'); });
$('recStop').onclick = () => run('recordStop', {}, (r) => {
  $('recStart').disabled = false;
  $('recStop').disabled = true;
  download('korbex-bus.log', new Blob([r.log], { type: 'text/plain' }));
  notice(`recorded ${r.frames} frames (candump log)`);
});

connect();
