// The commissioning page in a real browser: the system's Chromium driven by
// puppeteer-core against korbex serve, with two simulated drives in a
// process of their own (korbex-drive-sim on the udp bus, recording what
// they send). Saves a screenshot of each screen for a person to look at.
//
//   node serve_test.mjs KORBEX DRIVE_SIM OUT_DIR
//
// Exit 0 passed, 1 failed, 77 skipped (Chromium cannot start here).
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import puppeteer from 'puppeteer-core';

const [korbex, driveSim, outDir] = process.argv.slice(2);
if (!korbex || !driveSim || !outDir) {
  console.error('usage: node serve_test.mjs KORBEX DRIVE_SIM OUT_DIR');
  process.exit(2);
}
fs.mkdirSync(outDir, { recursive: true });
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'korbex-web-'));
const children = [];
const pages = [];  // every page opened, for what they say on a time-out
let failures = 0;
let passes = 0;
const check = (ok, what) => {
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${what}`);
  if (ok) passes++;
  else failures++;
};
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function findChromium() {
  if (process.env.KORBEX_CHROMIUM) return process.env.KORBEX_CHROMIUM;
  for (const name of ['chromium', 'chromium-browser', 'google-chrome']) {
    try {
      return execFileSync('sh', ['-c', `command -v ${name}`]).toString().trim();
    } catch { /* next */ }
  }
  return null;
}

// A udp bus of this test's own: another test's drives stay out of it.
const env = {
  ...process.env,
  CONTROLCAN_BUS: 'udp',
  CONTROLCAN_UDP_PORT: String(20000 + (process.pid % 20000)),
  CONTROLCAN_SIM_NODES: 'none',
};

function start(cmd, args, name) {
  const child = spawn(cmd, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  child.on('error', (e) => { child.output += `cannot start: ${e.message}`; });
  child.output = '';
  child.stdout.on('data', (d) => { child.output += d; });
  child.stderr.on('data', (d) => { child.output += d; });
  child.name = name;
  children.push(child);
  return child;
}

async function waitFor(fn, what, timeoutMs = 15000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

async function serve(args) {
  const child = start(korbex, ['--bus', 'udp', 'serve', '--port', '0', ...args], 'korbex serve');
  const url = await waitFor(() => (child.output.match(/open (http:\/\/\S+)/) || [])[1], 'korbex serve to listen');
  return { child, url };
}

// A WebSocket upgrade request by hand: the status the server answers.
function upgradeStatus(url, origin) {
  return new Promise((resolve, reject) => {
    const u = new URL(url);
    const req = http.request({
      host: u.hostname, port: u.port, path: '/ws' + u.search,
      headers: { Connection: 'Upgrade', Upgrade: 'websocket', 'Sec-WebSocket-Version': '13',
        'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==', ...(origin ? { Origin: origin } : {}) },
    });
    req.on('upgrade', (res, socket) => { socket.destroy(); resolve(res.statusCode); });
    req.on('response', (res) => { res.resume(); resolve(res.statusCode); });
    req.on('error', reject);
    req.end();
  });
}

function getStatus(url) {
  return new Promise((resolve, reject) => {
    http.get(url, (res) => { res.resume(); resolve(res.statusCode); }).on('error', reject);
  });
}

// Velocities the drive sent in transmit PDO 4 of node 1 (its record).
function recordedVelocities(file) {
  const v = [];
  for (const line of fs.readFileSync(file, 'utf8').split('\n')) {
    const m = line.match(/ tx 481#([0-9A-F]{8})/);
    if (m) v.push(Buffer.from(m[1], 'hex').readInt32LE(0));
  }
  return v;
}

// Holds the mouse button down on an element (until page.mouse.up()).
async function press(page, selector) {
  const box = await (await page.$(selector)).boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
}

// Waits in the page; on a time-out the page's notice line says what it saw.
async function until(page, fn, what, timeout = 10000) {
  try {
    // Polled on a timer: a page in the background runs no animation frames.
    await page.waitForFunction(fn, { timeout, polling: 100 });
  } catch (e) {
    const notice = (await Promise.all(pages.map((p) => p.$eval('#notice', (n) => n.textContent).catch(() => '')))).join(' | ');
    await page.screenshot({ path: path.join(outDir, 'timeout.png') }).catch(() => {});
    throw new Error(`timed out waiting for ${what} (page says: ${notice || "nothing"})`);
  }
}

async function main() {
  const chromium = findChromium();
  if (!chromium) {
    console.log('SKIP: no Chromium on PATH (set KORBEX_CHROMIUM)');
    return 77;
  }
  const args = ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--window-size=1400,900'];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  let browser;
  try {
    browser = await puppeteer.launch({ executablePath: chromium, headless: true, args,
      userDataDir: fs.mkdtempSync(path.join(work, 'profile-')), defaultViewport: { width: 1400, height: 900 } });
  } catch (e) {
    console.log(`SKIP: Chromium cannot start here: ${e.message.split('\n')[0]}`);
    return 77;
  }
  try {
    const record = path.join(work, 'drives.rec');
    const drives = start(driveSim, ['--nodes', '1,2', '--heartbeat', '100', '--record', record, '--quiet'], 'drives');
    await sleep(300);
    const { url } = await serve([]);
    const page = await browser.newPage();
    pages.push(page);
    page.on('pageerror', (e) => check(false, `page error: ${e.message}`));
    await page.goto(url);
    await page.waitForSelector('#link.up', { timeout: 10000 });

    // Network: both drives with their states.
    await page.click('#scan');
    await until(page, () => document.querySelectorAll('#nodes tbody tr').length >= 2, 'two nodes listed', 20000);
    await until(page, () => [...document.querySelectorAll('#nodes tbody tr .nmt')].every((td) => td.textContent === 'pre-operational'),
      'both nodes pre-operational');
    const rows = await page.$$eval('#nodes tbody tr', (trs) => trs.map((tr) => [...tr.children].slice(0, 8).map((td) => td.textContent)));
    check(rows.length === 2 && rows[0][0] === '1' && rows[1][0] === '2', `network lists nodes 1 and 2 (${JSON.stringify(rows.map((r) => r[0]))})`);
    check(rows.every((r) => r[3] === 'pre-operational'), 'both pre-operational, from their heartbeats');
    await until(page, () => [...document.querySelectorAll('#nodes tbody tr .power')].every((td) => td.textContent !== 'unknown'),
      'the power states');
    const power = await page.$$eval('#nodes tbody tr .power', (tds) => tds.map((td) => td.textContent));
    check(power.every((p) => /switch on disabled/i.test(p)), `power states shown (${power.join(', ')})`);
    await page.screenshot({ path: path.join(outDir, 'network.png') });

    // Objects: a read and a refused write.
    await page.click('button[data-tab="objects"]');
    await page.select('#objNode', '1');
    await page.click('#objLoad');
    await page.waitForSelector('#objTable tr[data-key="0x6081:0"]', { timeout: 20000 });
    await page.click('#objTable tr[data-key="0x6081:0"] button.read');
    await until(page, () => /^\d+$/.test(document.querySelector('#objTable tr[data-key="0x6081:0"] .value').textContent), 'the value of 0x6081', 5000);
    const pv = await page.$eval('#objTable tr[data-key="0x6081:0"] .value', (td) => td.textContent);
    check(/^\d+$/.test(pv), `profile velocity read: ${pv}`);
    await page.type('#objTable tr[data-key="0x1000:0"] input.newValue', '1');
    await page.click('#objTable tr[data-key="0x1000:0"] button.write');
    await until(page, () => /abort/.test(document.querySelector('#objTable tr[data-key="0x1000:0"] .value').textContent), 'the refusal of the write', 5000);
    const refused = await page.$eval('#objTable tr[data-key="0x1000:0"] .value', (td) => td.textContent);
    check(/0x06010002/.test(refused) && /read only/i.test(refused), `refused write shows the abort and its text: ${refused}`);
    await page.screenshot({ path: path.join(outDir, 'objects.png') });

    // Scope: velocity of node 1 through its PDO on every SYNC.
    await page.click('button[data-tab="network"]');
    await page.click('#nodes tbody tr[data-node="1"] button[title^="sends 000#0101"]');
    await until(page, () => document.querySelector('#nodes tbody tr[data-node="1"] .nmt').textContent === 'operational', 'node 1 operational', 5000);
    await page.click('button[data-tab="scope"]');
    await page.click('#scopeAdd');
    await page.select('#channels .chNode', '1');
    await page.select('#channels .chObject', '1');  // velocity actual
    await page.click('#scopeRun');
    await until(page, () => window.korbexScope && window.korbexScope.samples > 500, 'scope samples', 10000);

    // Jog: hold, move, release, down on the deceleration.
    const acc = 20000;
    await page.click('button[data-tab="jog"]');
    await page.select('#jogNode', '1');
    await press(page, '#jogPlus');
    await until(page, () => { const d = window.korbexScope.data[0]; return d[d.length - 1] >= 4900; }, 'drive 1 at +5000 inc/s', 10000);
    check(true, 'jog + held: drive 1 at jog velocity');
    await page.screenshot({ path: path.join(outDir, 'jog.png') });
    await sleep(300);
    await page.mouse.up();
    await until(page, () => { const d = window.korbexScope.data[0]; return d.slice(-50).every((v) => v === 0); }, 'drive 1 at rest after the release', 10000);
    const trace = await page.evaluate(() => ({ t: [...window.korbexScope.time], v: [...window.korbexScope.data[0]] }));
    // Over 20 SYNC periods, so that the host's timing of single samples
    // does not count.
    let peakDecel = 0;
    const span = 20;
    for (let i = span; i < trace.v.length; i++) {
      if (trace.v[i] == null || trace.v[i - span] == null) continue;
      const dt = trace.t[i] - trace.t[i - span];
      if (dt > 0 && trace.v[i] < trace.v[i - span]) peakDecel = Math.max(peakDecel, (trace.v[i - span] - trace.v[i]) / dt);
    }
    check(peakDecel > 0 && peakDecel <= acc * 1.6, `released: stopped on its deceleration (peak ${Math.round(peakDecel)} inc/s² for ${acc})`);
    await page.click('button[data-tab="scope"]');
    await sleep(200);
    await page.screenshot({ path: path.join(outDir, 'scope.png') });

    // Closing a page mid-jog stops the drive.
    const second = await browser.newPage();
    pages.push(second);
    await second.goto(url);
    await second.waitForSelector('#link.up', { timeout: 10000 });
    await until(second, () => document.querySelectorAll('#jogNode option').length >= 2, 'the second page to know the drives', 10000);
    await second.click('button[data-tab="jog"]');
    await second.select('#jogNode', '1');
    await press(second, '#jogMinus');
    await until(page, () => { const d = window.korbexScope.data[0]; return d[d.length - 1] <= -4900; }, 'drive 1 at -5000 inc/s', 10000);
    await second.close();
    pages.pop();
    await until(page, () => { const d = window.korbexScope.data[0]; return d.slice(-50).every((v) => v === 0); }, 'drive 1 at rest after the page closed', 10000);
    check(true, 'closing the page mid-jog stopped drive 1');

    const shown = await page.evaluate(() => window.korbexScope.data[0].filter((v) => v != null));
    await page.click('#scopeRun');
    await sleep(300);

    // Another origin, and the token when listening elsewhere.
    check(await upgradeStatus(url, 'http://evil.example') === 403, 'WebSocket from another origin refused');
    check(await upgradeStatus(url, null) === 403, 'WebSocket without an origin refused');
    const host = new URL(url).host;
    check(await upgradeStatus(url, `http://${host}`) === 101, 'WebSocket from the page\'s own origin accepted');
    const other = await serve(['--listen', '127.0.0.2']);
    const token = new URL(other.url).searchParams.get('token');
    check(!!token && token.length >= 32, 'a token is printed when listening on another address');
    const bare = other.url.replace(/\?token=.*/, '');
    check(await getStatus(bare) === 403, 'page request without the token refused');
    check(await upgradeStatus(bare, `http://${new URL(bare).host}`) === 403, 'WebSocket without the token refused');
    check(await upgradeStatus(other.url, `http://${new URL(bare).host}`) === 101, 'WebSocket with the token accepted');
    other.child.kill('SIGTERM');

    // The scope's samples are the drive's own: each value shown was sent
    // by drive 1 in its PDO, in the same order.
    drives.kill('SIGINT');
    await waitFor(() => drives.exitCode !== null, 'the drive program to end', 10000);
    const sent = recordedVelocities(record);
    let at = 0, matched = 0;
    for (const v of shown) {
      const k = sent.indexOf(v, at);
      if (k >= 0) { matched++; at = k + 1; }
    }
    check(shown.length > 500 && matched === shown.length,
      `scope samples match the drive's record (${matched} of ${shown.length} in order, ${sent.length} sent)`);
  } finally {
    await browser.close();
  }
  return failures ? 1 : 0;
}

let code = 1;
try {
  code = await main();
} catch (e) {
  console.log(`FAIL ${e.stack || e}`);
  code = 1;
} finally {
  for (const c of children) {
    if (c.exitCode === null) c.kill('SIGTERM');
  }
  await sleep(200);
  for (const c of children) {
    if (code !== 0 && code !== 77) console.log(`--- ${c.name} output ---\n${c.output.slice(-3000)}`);
    if (c.exitCode === null) c.kill('SIGKILL');
  }
  fs.rmSync(work, { recursive: true, force: true });
}
if (code === 77) console.log('0 passed, 0 failed, 1 skipped');
else console.log(`${passes} passed, ${code === 0 ? 0 : failures || 1} failed`);
process.exit(code);
