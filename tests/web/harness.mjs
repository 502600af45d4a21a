// Browser tests of the dashboard: Debian's chromium, driven by playwright-core, against a real
// ks_hub and scripted nodes (ks_fake_nodes), all on loopback inside the test's network namespace.
//
//   import { browserTest, assert, eventually } from './harness.mjs';
//
//   browserTest('the inventory shows', async (s) => {
//     const hub = await s.startHub();                 // a private copy of ks_hub on free ports
//                                                     // (s.newHub(), hub.peers, hub.start(): hubs that elect,
//                                                     // s.startLeaderAndStandby(); hub.freeze(): one that hangs)
//     const nodes = await s.startNodes(hub);          // ks_fake_nodes reporting to it
//     await nodes.add({ role: 'sender', uuid: SENDER, name: 'Desk', levels: [0.5, 0.5] });
//     const page = await s.openDashboard(hub);        // guarded page (below)
//     await page.click('.tab[data-view="list"]');
//     await eventually(async () => assert.equal(await page.textContent('#senders .card-name'), 'Desk'));
//     await s.screenshot(page, 'full-list');          // -> <build>/artifacts/full-list.png
//   });
//
// A test fails on any console error of the page, any uncaught page error, any request to an
// origin other than its hub's (such requests are also blocked) and any dialog the test did not
// announce with s.expectDialog(). s.allowConsoleErrors(patterns) admits the messages a test
// causes on purpose (a hub that is down). Every hub, node tool and browser context a test starts
// is stopped when it ends; their logs are printed when it fails.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import dgram from 'node:dgram';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

export { assert };

const here = path.dirname(fileURLToPath(import.meta.url));
// Run by hand: the test command's optimised build, else a build/ with the test programs in it.
const buildDir = ['build-test', 'build'].map(d => path.resolve(here, '../..', d))
  .find(d => fs.existsSync(path.join(d, 'bin/ks_fake_nodes'))) || path.resolve(here, '../../build-test');
export const binDir = process.env.KS_BIN_DIR || path.join(buildDir, 'bin');
export const artifactDir = process.env.KS_ARTIFACT_DIR || path.join(buildDir, 'artifacts');
const CHROMIUM = '/usr/bin/chromium';
const CHROMIUM_ARGS = [
  '--no-sandbox', '--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];
const SKIP = 77;  // ctest's "skipped"
// KS_PAGE_CPU_THROTTLE=N (N > 1): every page's CPU is slowed N times by Chromium's own throttling,
// to try the tests as a slow or loaded machine runs them.
const PAGE_CPU_THROTTLE = Number(process.env.KS_PAGE_CPU_THROTTLE) || 1;
// How long a page action (click, fill, navigation) may wait for the browser. On a loaded two-core
// machine a renderer that has just loaded a page was seen to answer nothing for 30 s.
const ACTION_TIMEOUT_MS = 90000;

// Without the browser or the npm package there is nothing to run: skip, saying why.
if (!fs.existsSync(CHROMIUM)) {
  console.log(`skipped: ${CHROMIUM} is missing (bash scripts/setup.sh --test installs it)`);
  process.exit(SKIP);
}
let chromium;
try {
  ({ chromium } = await import('playwright-core'));
} catch (e) {
  console.log(`skipped: playwright-core is not installed in tests/web (bash scripts/setup.sh --test): ${e.message}`);
  process.exit(SKIP);
}
for (const program of ['ks_hub', 'ks_fake_nodes']) {
  if (!fs.existsSync(path.join(binDir, program))) {
    console.error(`${program} is not built in ${binDir}`);
    process.exit(1);
  }
}

// ---- Waiting ------------------------------------------------------------------------------------

// Runs `check` until it stops throwing; its last error when `timeout` ms pass first.
export async function eventually(check, { timeout = 30000, interval = 100 } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    try {
      return await check();
    } catch (e) {
      if (Date.now() > end) throw e;
    }
    await new Promise(r => setTimeout(r, interval));
  }
}

// Waits as eventually() does until `read()` gives `expected`: deeply equal to it, or matching it
// when `expected` is a RegExp; returns what it read. A page's state is what its polls, its timers
// and its hub have brought about so far, and on a loaded machine each of them runs late: a read
// that does not wait for the state it checks races them.
//
//   await shows(() => textOf(page, '#hwmPorts'), 'No MIDI devices detected on this hub.');
export function shows(read, expected, message, options) {
  return eventually(async () => {
    const value = await read();
    if (expected instanceof RegExp) assert.match(value, expected, message);
    else assert.deepEqual(value, expected, message);
    return value;
  }, options);
}

// ---- How prompt a page is ------------------------------------------------------------------------
//
// How soon a page shows a state is set by its own timers when they run on time: a write is shown as
// waiting after a second, at the next of its 250 ms ticks; a hub is shown not answering once a poll
// has waited 1.5 s. On a loaded machine the page, its hub and this program get a fraction of a
// core, their timers run late, and a window of a few seconds then says nothing but that. So this
// program and every page opened here keep a probe, a timer every PROBE_MS that notes how late it
// ran, and promptly() fails a state shown later than a quiet machine shows it only when the probes
// say the machine was quiet meanwhile; on a busy one it notes what it measured.
const PROBE_MS = 100;
// Timers that ran at most this late: the machine was quiet.
const QUIET_LATENESS_MS = 50;

// Starts a timer every `probeMs` that notes how late it runs; returns lateSince(since), the most
// it ran late since `since` (Date.now()), its next run included. Self-contained: every page runs
// it too, as window.__ksLateness, before its own scripts.
function startLatenessProbe(probeMs) {
  const late = [];
  let last = performance.now();
  const timer = setInterval(() => {
    const now = performance.now();
    if (now - last - probeMs > 5) late.push([Date.now(), now - last - probeMs]);
    if (late.length > 4000) late.shift();
    last = now;
  }, probeMs);
  if (timer.unref) timer.unref();  // this program's does not keep it running
  return since => Math.max(0, performance.now() - last - probeMs, ...late.filter(([t]) => t >= since).map(([, ms]) => ms));
}
const ownLateness = startLatenessProbe(PROBE_MS);

// The most the probes of this program and of `pages` ran late since `since` (ms, 0 when on time).
export async function timersLate(pages, since) {
  let late = ownLateness(since);
  for (const page of [pages].flat()) late = Math.max(late, await page.evaluate(t => window.__ksLateness(t), since));
  return Math.round(late);
}

// What a quiet machine never shows: a fault when the timers of this program and of `pages` ran on
// time since `since`, else noted in the output as saying nothing on a machine this busy.
export async function failIfQuiet(pages, since, measured) {
  const late = await timersLate(pages, since);
  if (late <= QUIET_LATENESS_MS) assert.fail(`${measured} (timers ran up to ${late} ms late meanwhile)`);
  console.log(`note: ${measured}; timers ran up to ${late} ms late meanwhile: the machine was too busy for this to tell`);
}

// A state that took `tookMs` to show where a quiet machine shows it within `quietMs` (failIfQuiet).
export async function judgeLateness(pages, since, tookMs, quietMs, what) {
  if (tookMs > quietMs) await failIfQuiet(pages, since, `${what}: ${tookMs} ms, where a quiet machine takes at most ${quietMs} ms`);
}

// Waits for `check` as eventually() does (`timeout` ms), and measures how long the state took to
// show since `since` (Date.now() when it was brought about; the call's time by default): at least
// until the start of the last check that did not see it. A quiet machine shows it within `quietMs`
// (see judgeLateness). `pages`: the page or pages whose timers bring it about.
export async function promptly(pages, quietMs, what, check, { since = Date.now(), timeout = 30000 } = {}) {
  let missedAt = since;
  const result = await eventually(async () => {
    const began = Date.now();
    try {
      return await check();
    } catch (e) {
      missedAt = Math.max(missedAt, began);
      throw e;
    }
  }, { timeout });
  await judgeLateness(pages, since, missedAt - since, quietMs, what);
  return result;
}

// ---- Free ports -------------------------------------------------------------------------------

function freeTcpPort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export function freeUdpPort() {
  return new Promise((resolve, reject) => {
    const sock = dgram.createSocket('udp4');
    sock.on('error', reject);
    sock.bind(0, '0.0.0.0', () => {
      const { port } = sock.address();
      sock.close(() => resolve(port));
    });
  });
}

// ---- Child processes -----------------------------------------------------------------------------

// A child whose output is kept in memory (and echoed on failure).
export class Child {
  constructor(name, argv, options) {
    this.name = name;
    this.output = '';
    this.proc = spawn(argv[0], argv.slice(1), { ...options, stdio: ['pipe', 'pipe', 'pipe'] });
    this.exited = new Promise(resolve => this.proc.on('exit', (code, signal) => resolve({ code, signal })));
    this.proc.stderr.on('data', d => { this.output += d; });
    this.proc.stdin.on('error', () => {});
  }
  get running() { return this.proc.exitCode === null && this.proc.signalCode === null; }
  async stop(timeout = 30000) {
    if (this.running) {
      this.proc.stdin.end();
      this.proc.kill('SIGTERM');
      const killer = setTimeout(() => this.proc.kill('SIGKILL'), timeout);
      await this.exited;
      clearTimeout(killer);
    }
    return this.exited;
  }
}

// Where nft is, to drop datagrams with; undefined where there is none (a test then skips).
export const NFT = ['/usr/sbin/nft', '/sbin/nft'].find(p => fs.existsSync(p));

// Runs `body` while every UDP datagram to `port` on this namespace's loopback is dropped (a one-way
// loss: what the program on that port sends still goes out); the rule goes as `body` ends, however
// it ends.
export async function whileDatagramsDropped(port, body) {
  execFileSync(NFT, ['-f', '-'], {
    input: `table inet ks_drop {\n  chain input {\n    type filter hook input priority filter; policy accept;\n` +
      `    udp dport ${port} drop\n  }\n}\n`,
  });
  try {
    return await body();
  } finally {
    execFileSync(NFT, ['delete', 'table', 'inet', 'ks_drop']);
  }
}

// A UDP port whose next port is free for TCP: a hub on them is where other hubs expect a leader's
// HTTP server (its UDP port + 1).
async function freePortPair() {
  for (let attempt = 0; attempt < 50; attempt++) {
    const udp = await freeUdpPort();
    if (udp >= 65535) continue;
    const free = await new Promise(resolve => {
      const server = net.createServer();
      server.on('error', () => resolve(false));
      server.listen(udp + 1, '127.0.0.1', () => server.close(() => resolve(true)));
    });
    if (free) return [udp, udp + 1];
  }
  throw new Error('no free pair of ports');
}

// One ks_hub: its own copy of the program in a folder of its own (identity, configuration and web
// folder live there), on free ports. `peers`: hubs it elects a leader with (set before start).
export class Hub {
  constructor(session, dir, udpPort, httpPort, httpIp = '127.0.0.1') {
    this.session = session;
    this.dir = dir;
    this.udpPort = udpPort;
    this.httpPort = httpPort;
    this.httpIp = httpIp;
    this.origin = `http://${httpIp}:${httpPort}`;
    this.url = this.origin + '/';
    this.peers = [];
    this.child = null;
    this.starts = 0;
    this.frozen = null;  // lets a frozen hub go on
  }

  // `settled`: wait until the hub knows which hub leads (until then it answers every edit 503).
  async start({ settled = true } = {}) {
    const argv = [path.join(this.dir, 'ks_hub'), '--udp-port', String(this.udpPort), '--http-port', String(this.httpPort),
      '--http-bind', this.httpIp, '--config', path.join(this.dir, 'kestrune_hub.json'), '--web-dir', path.join(this.dir, 'web') + '/'];
    for (const peer of this.peers) argv.push('--peer', `127.0.0.1:${peer.udpPort}`);
    const child = new Child(`ks_hub #${++this.starts}`, argv, { cwd: this.dir, env: { ...process.env, HOME: this.dir } });
    this.child = child;
    this.session.children.push(child);
    child.proc.stdout.on('data', d => { child.output += d; });
    await eventually(() => {
      if (!child.running) throw new Error(`ks_hub ended early:\n${child.output}`);
      assert.match(child.output, /Hub running\./);
    }, { timeout: 30000, interval: 50 });
    // A hub that has just started takes no edit before it knows which hub leads (it answers 503).
    if (settled) {
      await eventually(async () => {
        const status = await this.status();
        assert.notEqual(status.hub.ha.role, 'starting');
      }, { timeout: 30000, interval: 50 });
    }
    return this;
  }

  async stop() {
    if (this.frozen) this.frozen();
    if (this.child) await this.child.stop();
  }

  // Stops the hub's process where it stands (SIGSTOP), as a hung or swapped-out machine is: the
  // system takes connections and nothing answers them. The returned function lets it go on.
  // Should the test fail meanwhile, the hub goes on by itself after `maxMs`, or when it is
  // stopped, so that it can be ended; the function then throws, as the hang did not last until
  // the test ended it.
  freeze(maxMs = 300000) {
    const child = this.child;
    const pid = child.proc.pid;
    process.kill(pid, 'SIGSTOP');
    let frozen = true;
    const goOn = () => {
      if (frozen && child.running) process.kill(pid, 'SIGCONT');
      frozen = false;
      this.frozen = null;
    };
    this.frozen = goOn;
    setTimeout(goOn, maxMs).unref();
    return () => {
      assert.ok(frozen, 'the hub went on before the test let it');
      goOn();
    };
  }

  async restart(options) {
    await this.stop();
    return this.start(options);
  }

  // Makes the hub's configuration file unwritable, as a read-only folder does: a folder stands
  // where its temporary file must go, which not even root can replace. While the hub is saving,
  // its own temporary file is there: the folder goes in once that save has moved it into place.
  // The returned function lets it write again.
  async forbidSaving() {
    const blocker = path.join(this.dir, 'kestrune_hub.json.tmp');
    const until = Date.now() + 30000;
    for (;;) {
      try {
        fs.mkdirSync(path.join(blocker, 'inside'), { recursive: true });
        break;
      } catch (e) {
        if ((e.code !== 'ENOTDIR' && e.code !== 'EEXIST') || Date.now() > until) throw e;
        await new Promise(resolve => setTimeout(resolve, 20));
      }
    }
    return () => fs.rmSync(blocker, { recursive: true });
  }

  // The hub's own answer, outside the browser.
  async status() {
    const res = await fetch(this.origin + '/api/status');
    assert.equal(res.status, 200, `/api/status answered ${res.status}`);
    return res.json();
  }
}

// ks_fake_nodes towards one hub. Commands are sent as JSON lines; every event is kept in order.
export class FakeNodes {
  constructor(session, hub) {
    this.hub = hub;
    this.events = [];
    this.waiters = [];
    this.nextId = 1;
    // Their folder browser lists this folder as their recording folder (a node may name its own).
    this.recordRoot = path.join(session.dir, `node-recordings-${session.children.length}`);
    this.child = new Child('ks_fake_nodes', [path.join(binDir, 'ks_fake_nodes'), '--hub', `127.0.0.1:${hub.udpPort}`,
      '--record-root', this.recordRoot], {});
    session.children.push(this.child);
    readline.createInterface({ input: this.child.proc.stdout }).on('line', line => {
      let event;
      try { event = JSON.parse(line); } catch (e) { event = { event: 'unparsed', line }; }
      this.events.push(event);
      if (event.event === 'error') this.child.output += `error event: ${event.message}\n`;
      for (const w of [...this.waiters]) if (w.match(event)) { this.waiters.splice(this.waiters.indexOf(w), 1); w.resolve(event); }
    });
  }

  // The first event (past or future) that `match` accepts.
  waitForEvent(match, timeout = 30000) {
    const seen = this.events.find(match);
    if (seen) return Promise.resolve(seen);
    return new Promise((resolve, reject) => {
      const waiter = { match, resolve };
      this.waiters.push(waiter);
      setTimeout(() => {
        const i = this.waiters.indexOf(waiter);
        if (i < 0) return;
        this.waiters.splice(i, 1);
        reject(new Error(`no matching event from ks_fake_nodes within ${timeout} ms; events: ` +
          JSON.stringify(this.events.filter(e => e.event !== 'push' || !['assignment', 'lead'].includes(e.type)).slice(-20))));
      }, timeout);
    });
  }

  // Sends one command and waits until the tool has carried it out.
  async command(cmd) {
    const id = this.nextId++;
    this.child.proc.stdin.write(JSON.stringify({ ...cmd, id }) + '\n');
    const done = await this.waitForEvent(e => (e.event === 'done' && e.id === id) || (e.event === 'error' && e.message.startsWith(cmd.cmd)));
    if (done.event === 'error') throw new Error(`ks_fake_nodes: ${done.message}`);
  }

  add(spec) { return this.command({ cmd: 'add', ...spec }); }
  set(uuid, fields) { return this.command({ cmd: 'set', uuid, ...fields }); }
  silent(uuid) { return this.command({ cmd: 'silent', ...(uuid ? { uuid } : {}) }); }
  resume(uuid) { return this.command({ cmd: 'resume', ...(uuid ? { uuid } : {}) }); }
  registerAll() { return this.command({ cmd: 'register' }); }

  pushes(uuid, type) { return this.events.filter(e => e.event === 'push' && e.uuid === uuid && (!type || e.type === type)); }
  waitForPush(uuid, type, match = () => true, timeout = 30000) {
    return this.waitForEvent(e => e.event === 'push' && e.uuid === uuid && e.type === type && match(e.body), timeout);
  }
}

// ---- Browser ---------------------------------------------------------------------------------------

let browserPromise = null;
function sharedBrowser() {
  if (!browserPromise) {
    browserPromise = chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS });
  }
  return browserPromise;
}
after(async () => {
  if (browserPromise) await (await browserPromise).close();
});

// What one test starts, and the faults it collects.
class Session {
  constructor(name) {
    this.name = name;
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ks-web-'));
    this.children = [];
    this.contexts = [];
    this.hubs = [];
    this.faults = [];
    this.allowedErrors = [];
    this.expectedDialogs = [];
    this.allowedOrigins = new Set();
  }

  // A hub, not started yet. `config`: an object written as its configuration file; `uuid`: its
  // identity; `leaderPorts`: HTTP on the UDP port + 1, where other hubs look for a leader;
  // `httpIp`: the loopback address its HTTP server listens on (its UDP one is 127.0.0.1).
  async newHub({ config, uuid, leaderPorts = false, httpIp = '127.0.0.1' } = {}) {
    const dir = path.join(this.dir, `hub${this.hubs.length + 1}`);
    fs.mkdirSync(path.join(dir, 'web'), { recursive: true });
    fs.copyFileSync(path.join(binDir, 'ks_hub'), path.join(dir, 'ks_hub'));
    fs.chmodSync(path.join(dir, 'ks_hub'), 0o755);
    if (config) fs.writeFileSync(path.join(dir, 'kestrune_hub.json'), JSON.stringify(config, null, 2));
    if (uuid) {
      fs.mkdirSync(path.join(dir, 'config'));
      fs.writeFileSync(path.join(dir, 'config', 'kestrune_id_hub'), uuid + '\n');
    }
    const [udp, http] = leaderPorts ? await freePortPair() : [await freeUdpPort(), await freeTcpPort()];
    const hub = new Hub(this, dir, udp, http, httpIp);
    hub.uuid = uuid;
    this.hubs.push(hub);
    this.allowedOrigins.add(hub.origin);
    return hub;
  }

  async startHub(options) {
    return (await this.newHub(options)).start();
  }

  // Two hubs that start together and elect the one with the newer configuration: `leader`, which
  // starts with one, leads and `standby` stands by for it. Resolves once the standby holds the
  // leader's configuration: the leader has then listened past its start and claims the lead.
  // Nodes register after that: a register is a change to a hub's file, so one that a standby took
  // before could make it the newer of two hubs neither of which leads.
  async startLeaderAndStandby() {
    const layout = { '5a5a5a5a-0000-4000-8000-00000000a11d': { x: 12, y: 34 } };
    const leader = await this.newHub({ uuid: '00000000-0000-4000-8000-00000000a11d', leaderPorts: true,
      config: { version: 1, routes: [], layout } });
    const standby = await this.newHub({ uuid: 'ffffffff-0000-4000-8000-00000000a11d' });
    leader.peers = [standby];
    standby.peers = [leader];
    await leader.start();
    await standby.start();
    await eventually(async () => assert.deepEqual((await (await fetch(standby.origin + '/api/config')).json()).layout, layout));
    return { leader, standby };
  }

  // A real ks_sender or ks_receiver reporting to `hub` (or to every hub of a list, as `--hub` takes
  // the hubs of a show), from a folder of its own (its identity and configuration live there), on
  // the virtual audio backend. `args` follow the hub option; `env` adds to the environment.
  startProgram(hub, program, id, args = [], env = {}) {
    const hubs = (Array.isArray(hub) ? hub : [hub]).map(h => `127.0.0.1:${h.udpPort}`).join(',');
    const dir = path.join(this.dir, `${program}-${id}`);
    fs.mkdirSync(path.join(dir, 'config'), { recursive: true });
    fs.copyFileSync(path.join(binDir, program), path.join(dir, program));
    fs.chmodSync(path.join(dir, program), 0o755);
    const child = new Child(`${program} ${id}`,
      [path.join(dir, program), '--hub', hubs, '--id', id, ...args],
      { cwd: dir, env: { ...process.env, HOME: dir, KS_AUDIO_BACKEND: 'virtual', ...env } });
    child.dir = dir;
    child.proc.stdout.on('data', d => { child.output += d; });
    this.children.push(child);
    return child;
  }

  async startNodes(hub) {
    const nodes = new FakeNodes(this, hub);
    await nodes.waitForEvent(e => e.event === 'ready');
    return nodes;
  }

  // Messages matching one of `patterns` are not faults until the returned function is called.
  allowConsoleErrors(...patterns) {
    const entries = patterns.map(p => ({ p }));
    this.allowedErrors.push(...entries);
    return () => { this.allowedErrors = this.allowedErrors.filter(e => !entries.includes(e)); };
  }

  // The next dialog whose message matches `pattern` is accepted (or dismissed) instead of failing.
  expectDialog(pattern, { accept = true, promptText } = {}) {
    this.expectedDialogs.push({ pattern, accept, promptText });
  }

  originAllowed(url) {
    if (/^(data|blob|about):/.test(url)) return true;
    try {
      return this.allowedOrigins.has(new URL(url.replace(/^ws/, 'http')).origin);
    } catch (e) {
      return false;
    }
  }

  // A fresh browser context (its own storage) on the hub's dashboard, with the fault guards on.
  // `beforeLoad(page)` runs before the page is loaded, to attach listeners that must see it all.
  async openDashboard(hub, { path: pagePath = '/', beforeLoad } = {}) {
    const browser = await sharedBrowser();
    const context = await browser.newContext({ viewport: { width: 1280, height: 860 } });
    context.setDefaultTimeout(ACTION_TIMEOUT_MS);
    this.contexts.push(context);
    // Nothing leaves for another origin: such a request is a fault and is blocked.
    await context.route(url => !this.originAllowed(url.href), route => {
      this.faults.push(`request to another origin: ${route.request().method()} ${route.request().url()}`);
      return route.abort();
    });
    await context.addInitScript({ content: `window.__ksLateness = (${startLatenessProbe})(${PROBE_MS});` });
    const page = await context.newPage();
    if (PAGE_CPU_THROTTLE > 1) {
      const cdp = await context.newCDPSession(page);
      await cdp.send('Emulation.setCPUThrottlingRate', { rate: PAGE_CPU_THROTTLE });
    }
    page.on('console', msg => {
      if (msg.type() !== 'error') return;
      const text = msg.text();
      if (!this.allowedErrors.some(e => e.p.test(text))) this.faults.push(`console error: ${text}`);
    });
    page.on('pageerror', err => this.faults.push(`page error: ${err.message}`));
    page.on('websocket', ws => {
      if (!this.originAllowed(ws.url())) this.faults.push(`WebSocket to another origin: ${ws.url()}`);
    });
    page.on('dialog', async dialog => {
      const i = this.expectedDialogs.findIndex(d => d.pattern.test(dialog.message()));
      if (i < 0) {
        this.faults.push(`unexpected ${dialog.type()} dialog: ${dialog.message()}`);
        await dialog.dismiss();
        return;
      }
      const [expected] = this.expectedDialogs.splice(i, 1);
      if (expected.accept) await dialog.accept(expected.promptText);
      else await dialog.dismiss();
    });
    if (beforeLoad) await beforeLoad(page);
    await page.goto(hub.origin + pagePath);
    return page;
  }

  // Fails the test now if a fault has been seen.
  checkFaults() {
    if (this.faults.length) assert.fail(`${this.name}: faults in the page:\n  ${this.faults.join('\n  ')}`);
  }

  // A full-page picture under <build>/artifacts.
  async screenshot(page, name) {
    fs.mkdirSync(artifactDir, { recursive: true });
    const file = path.join(artifactDir, `${name}.png`);
    await page.screenshot({ path: file, fullPage: true });
    return file;
  }

  async close(failed) {
    // A request a test's route holds (a status held back, an answer made stale) may still be in
    // its handler: what it does once its page is gone is no fault of the page.
    for (const context of this.contexts) {
      for (const page of context.pages()) await page.unrouteAll({ behavior: 'ignoreErrors' }).catch(() => {});
      await context.unrouteAll({ behavior: 'ignoreErrors' }).catch(() => {});
      await context.close().catch(() => {});
    }
    // A hub the test left stopped goes on, so that it can end.
    for (const hub of this.hubs) if (hub.frozen) hub.frozen();
    for (const child of this.children.reverse()) await child.stop();
    if (failed) {
      for (const child of this.children) if (child.output) console.log(`---- ${child.name} ----\n${child.output}`);
    } else {
      fs.rmSync(this.dir, { recursive: true, force: true });
    }
  }
}

// A test with a session: everything it starts is stopped afterwards, and it fails on any fault
// the page showed (checked after the body has run). The body gets the session and node:test's
// context (for t.skip()).
export function browserTest(name, body, { timeout = 240000 } = {}) {
  test(name, { timeout }, async (t) => {
    const session = new Session(name);
    let failed = true;
    try {
      await body(session, t);
      session.checkFaults();
      failed = false;
    } finally {
      await session.close(failed);
    }
  });
}

// ---- Page helpers ------------------------------------------------------------------------------

// The small studio of several tests, reporting through `nodes`: a sender "Desk Mic" on deskbox
// (`desk`) and receivers on mixbox playing it, one for each [uuid, name] of `receivers`.
export async function addDeskAndReceivers(nodes, desk, receivers) {
  await nodes.add({ role: 'sender', uuid: desk, name: 'Desk Mic', hostname: 'deskbox', levels: [0.6, 0.4] });
  for (const [uuid, name] of receivers) {
    await nodes.add({ role: 'receiver', uuid, name, hostname: 'mixbox', levels: [0.4, 0.4],
      sources: [{ uuid: desk, gain: 1, pan: 0, pl: 0.5, pr: 0.4 }] });
  }
}

// Waits until `standby` stands by and names the copy it kept aside as holding `holds`.
export async function standsByWithACopyHolding(standby, holds) {
  await eventually(async () => {
    const ha = (await standby.status()).hub.ha;
    assert.equal(ha.role, 'standby');
    assert.deepEqual(ha.gave_way && ha.gave_way.holds, holds);
  }, { timeout: 30000 });
}

// The text of the first element `selector` names.
export function textOf(page, selector) {
  return page.$eval(selector, e => e.textContent);
}

// Whether the first element `selector` names is on the page and takes room.
export function isShown(page, selector) {
  return page.$$eval(selector, l => l.length > 0 && !l[0].hidden && l[0].getBoundingClientRect().height > 0);
}

// Records every notification the page shows from now on, each as {text, error}: one shows for a
// few seconds only, and a busy page may be read after it went. Returns a function that reads them.
export async function recordToasts(page) {
  await page.evaluate(() => {
    window.__toasts = [];
    const box = document.getElementById('toast');
    new MutationObserver(() => {
      if (!box.hidden) window.__toasts.push({ text: box.textContent, error: box.classList.contains('error') });
    }).observe(box, { attributes: true, childList: true, characterData: true, subtree: true });
  });
  return () => page.evaluate(() => window.__toasts);
}

// The dashboard's views, by their tabs' names.
export const VIEWS = ['graph', 'canvas', 'list', 'mixer', 'record'];

// Waits until the notice `selector` shows and its text matches `pattern`, then checks that it
// does so on every view.
export async function shownOnEveryView(page, selector, pattern) {
  await eventually(async () => {
    assert.equal(await isShown(page, selector), true);
    assert.match(await textOf(page, selector), pattern);
  }, { timeout: 30000 });
  for (const view of VIEWS) {
    await page.click(`.tab[data-view="${view}"]`);
    await shows(() => isShown(page, selector), true, `${view} says so`);
    await shows(() => textOf(page, selector), pattern, `${view} says so`);
  }
}

// The fill of a level bar as a percentage (the number in its width style).
export async function barPercent(page, selector) {
  return page.$eval(selector, bar => parseFloat(bar.firstElementChild.style.width));
}

// Drags from the centre of `from` to the centre of `to`; both are measured once the page shows
// them (a poll redraws Simple Connections, but never during a drag).
export async function dragBetween(page, from, to) {
  const [a, b] = await eventually(async () => {
    const boxes = [await page.locator(from).boundingBox(), await page.locator(to).boundingBox()];
    assert.ok(boxes[0] && boxes[1], `${from} or ${to} is not on the page`);
    return boxes;
  }, { timeout: 30000 });
  await page.mouse.move(a.x + a.width / 2, a.y + a.height / 2);
  await page.mouse.down();
  await page.mouse.move(a.x + a.width / 2 + 20, a.y + a.height / 2 + 10, { steps: 3 });
  await page.mouse.move(b.x + b.width / 2, b.y + b.height / 2, { steps: 8 });
  await page.mouse.up();
}

// Two presses at (x, y) whose events were made `apartMs` apart by their own times, a double press
// wherever the page handles it. With `busyMs`, the page's main thread is held busy that long once
// it has handled the first release, as a loaded machine holds it: the page then handles the second
// press that much later than it was made.
export async function doublePress(page, x, y, { apartMs = 100, busyMs = 0 } = {}) {
  if (busyMs) {
    await page.evaluate(ms => window.addEventListener('pointerup', () => {
      const end = performance.now() + ms;
      while (performance.now() < end) { /* busy */ }
    }, { capture: true, once: true }), busyMs);
  }
  const cdp = await page.context().newCDPSession(page);
  try {
    const start = Date.now();
    const send = (type, atMs, clickCount) => cdp.send('Input.dispatchMouseEvent',
      { type, x, y, button: 'left', buttons: type === 'mousePressed' ? 1 : 0, clickCount, timestamp: (start + atMs) / 1000 });
    await send('mouseMoved', 0, 0);
    await send('mousePressed', 0, 1);
    await send('mouseReleased', 20, 1);
    await send('mousePressed', apartMs, 2);
    await send('mouseReleased', apartMs + 20, 2);
  } finally {
    await cdp.detach();
  }
}

// doublePress() on the middle of `selector`, measured once the page shows it.
export async function doublePressOn(page, selector, options) {
  const b = await eventually(async () => {
    const box = await page.locator(selector).boundingBox();
    assert.ok(box, `${selector} is not on the page`);
    return box;
  });
  await doublePress(page, b.x + b.width / 2, b.y + b.height / 2, options);
}

// The Full List card of `uuid`.
export function card(uuid) {
  return `#view-list .card[data-uuid="${uuid}"]`;
}

// A point a quarter along the route wire into `receiver` on the Node Router, in page pixels (away
// from the "+ FX" badge in its middle). Measured inside the page in one go: the layer is redrawn
// on every poll.
export function routeWirePoint(page, receiver) {
  return eventually(() => page.$eval('#cvRouteWires', (layer, uuid) => {
    const p = layer.querySelector(`.cv-grab[data-receiver="${uuid}"]`);
    const point = p.getPointAtLength(p.getTotalLength() / 4);
    const m = p.getScreenCTM();
    return { x: point.x * m.a + m.e, y: point.y * m.d + m.f };
  }, receiver));
}

// ---- What a real receiver plays -------------------------------------------------------------------

// The virtual capture devices' test tones: channel c of "Test Tone 8ch" is a sine of
// TONE_HZ[c] Hz, as audio/audio_virtual.h defines them.
export const TONE_HZ = (() => {
  const header = fs.readFileSync(path.resolve(here, '../../audio/audio_virtual.h'), 'utf8');
  const list = /kTestToneFrequencies\[[^\]]*\]\s*=\s*\{([^}]*)\}/.exec(header);
  if (!list) throw new Error('no kTestToneFrequencies in audio/audio_virtual.h');
  return list[1].split(',').map(Number);
})();

// What the virtual "Null Output" of a receiver started with KS_VIRTUAL_PLAYBACK_FILE=`file` has
// played in its last 200 ms: per output channel, each test tone's amplitude, rounded to 3
// decimals ({} while less has been played). 200 ms at 48000 Hz hold whole periods of every tone.
export function playedTones(file, channels = 2) {
  const frames = 9600, frameBytes = 4 * channels;
  const size = fs.existsSync(file) ? fs.statSync(file).size : 0;
  const end = size - (size % frameBytes);
  if (end < frames * frameBytes) return {};
  const buf = Buffer.alloc(frames * frameBytes);
  const fd = fs.openSync(file, 'r');
  try { fs.readSync(fd, buf, 0, buf.length, end - buf.length); } finally { fs.closeSync(fd); }
  const out = {};
  for (let c = 0; c < channels; c++) {
    out[c] = {};
    for (const hz of TONE_HZ) {
      let re = 0, im = 0;
      for (let n = 0; n < frames; n++) {
        const v = buf.readFloatLE((n * channels + c) * 4), w = 2 * Math.PI * hz * n / 48000;
        re += v * Math.cos(w);
        im -= v * Math.sin(w);
      }
      out[c][hz] = Math.round(2 * Math.hypot(re, im) / frames * 1000) / 1000;
    }
  }
  return out;
}

// The tones an output channel plays audibly (above 0.02), by frequency: {0: [400], 1: [500]}.
export function tonesHeard(file, channels = 2) {
  const levels = playedTones(file, channels);
  const heard = {};
  for (const [c, tones] of Object.entries(levels)) heard[c] = Object.keys(tones).map(Number).filter(hz => tones[hz] > 0.02);
  return heard;
}
