'use strict';
// Every text that comes from the hub, a node or a file reaches the page through textContent (the
// el() builder below) or escapeHtml(), never as markup, and no element carries an inline handler.

// =============================================================================================
// Shell: page state, status poll, meter socket, notifications, search, shared helpers.
// A view plugs in with registerView(name, {render, busy, onMeter, search}); see the Full List.
// =============================================================================================

const POLL_MS = 1000;
// A poll that has not been answered by then is given up and made again.
const POLL_TIMEOUT_MS = 4000;
// A poll waiting this long for the hub's answer (a poll a second): the page says the hub is not
// answering. Counted from the poll, not from the last answer, so that a busy machine, which takes
// some hundreds of milliseconds to answer, is not shown as silent.
const HUB_SILENT_MS = 1500;
// A write unanswered for this long is shown as waiting for the hub.
const WRITE_WAIT_MS = 1000;
const STALE_MS = 5000;
const METERS_RETRY_MS = 2000;
const TOAST_MS = 2500;
const SUPPRESS_MS = 5000;

let lastSnapshot = null;
let activeView = 'graph';
window.LEADER_URL = null;  // the leader's URL once this page's hub has answered, '' while that one leads
const editorState = {};     // receiver uuid -> route being edited (staged edits)
const graphPending = {};    // receiver uuid -> staged route of Simple Connections
const cvOptimistic = {};    // receiver uuid -> route the canvas sent, not yet in a snapshot
const cvDeletedNodes = {};  // effect node id -> hold of the delete
const fxHeldChains = {};    // receiver uuid + '|' + chain key -> {chain, sent, hold} the page stored, until the hub has it
const fxHeldPatches = {};   // effect node id -> {values, hold}: parameters the page sent, until the hub has them
let _fxnInteracting = false;

// ---- Views ----------------------------------------------------------------------------------
// name -> { render(snapshot), busy() -> true while a drag must not be disturbed,
//           onMeter(frame) for live levels, search: {placeholder, items(), names(item)} }
const VIEWS = {};
// Views rendered on every poll whatever the active tab.
const ALWAYS_RENDERED = ['list'];

function registerView(name, def) {
  VIEWS[name] = def;
  if (def.search) installSearch(name, def.search);
}

function renderView(name) {
  const view = VIEWS[name];
  if (!view || !lastSnapshot) return;
  if (view.busy && view.busy()) return;
  if (heldPress.holds()) {
    heldPress.deferred.add(name);
    return;
  }
  view.render(lastSnapshot);
  applySearch(name);
}

// A press held down in a view holds back the redraws of the views until it is released: a view
// redrawn between the press and the release replaces what was pressed (a button, a card's channel
// toggle), and the browser then sends the click to neither the old element nor the new one, so the
// press does nothing. The views drawn meanwhile are drawn once the click has gone; a press held
// longer than PRESS_HOLD_MS holds nothing back.
const PRESS_HOLD_MS = 3000;
const heldPress = {
  since: null,
  deferred: new Set(),
  holds() { return this.since !== null && performance.now() - this.since < PRESS_HOLD_MS; },
  release() {
    if (this.since === null) return;
    this.since = null;
    // After this event's click, which the browser sends once the release has been handled.
    setTimeout(() => {
      const names = [...this.deferred];
      this.deferred.clear();
      for (const name of names) renderView(name);
    }, 0);
  },
};
document.addEventListener('pointerdown', event => {
  if (event.button === 0 && event.target.closest && event.target.closest('main')) heldPress.since = performance.now();
}, true);
for (const type of ['pointerup', 'pointercancel']) document.addEventListener(type, () => heldPress.release(), true);

function selectTab(name) {
  activeView = name;
  for (const tab of document.querySelectorAll('#tabs .tab')) tab.classList.toggle('active', tab.dataset.view === name);
  for (const view of document.querySelectorAll('main > .view')) view.classList.toggle('active', view.dataset.view === name);
  if (VIEWS[name] && VIEWS[name].enter) VIEWS[name].enter();
  else renderView(name);
}

// ---- Small helpers ----------------------------------------------------------------------------
// Builds an element. attrs: properties and attributes (class, title, dataset as "data-*"); children:
// nodes or texts (texts become text nodes, never markup).
function el(tag, attrs, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs || {})) {
    if (value === undefined || value === null || value === false) continue;
    if (key === 'class') node.className = value;
    else if (key === 'text') node.textContent = value;
    else if (key in node && typeof value !== 'string') node[key] = value;
    else node.setAttribute(key, value === true ? '' : String(value));
  }
  for (const child of children.flat()) {
    if (child === undefined || child === null || child === false) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

// A name in a box that may cut it (a word longer than the box): its title holds it whole.
function nameBox(tag, cls, text) {
  return setName(el(tag, { class: cls }), text);
}
function setName(node, text) {
  node.textContent = text;
  node.title = text;
  return node;
}

// A node's address with its port, for an element's children: a narrow box breaks it before the
// port, never inside a number.
function addressParts(ip, port) {
  return port ? [String(ip || ''), document.createElement('wbr'), ':' + port] : [String(ip || '')];
}

// For the rare text that has to go into markup (SVG built as text): the five special characters.
function escapeHtml(text) {
  return String(text).replace(/[&<>"']/g, c => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }[c]));
}

// Makes `nodes` the first children of `parent`, in that order, moving only those out of place. A
// poll redraws in place: a node taken out and put back, even where it was, loses the pointer
// capture of a drag on it and the focus of a field in it.
function placeChildren(parent, nodes) {
  nodes.forEach((node, i) => {
    const here = parent.children[i];
    if (here !== node) parent.insertBefore(node, here || null);
  });
}

function clamp01(v) { return v < 0 ? 0 : v > 1 ? 1 : v; }
function pct(v) { return Math.round(clamp01(Number(v) || 0) * 100); }

function isLive(ep) {
  if (!ep || ep.placeholder === true) return false;
  const ago = Number(ep.last_seen_ms_ago);
  return Number.isFinite(ago) && ago >= 0 && ago <= STALE_MS;
}

function dotClass(ep) {
  const ago = Number(ep && ep.last_seen_ms_ago);
  if (!Number.isFinite(ago) || ago < 0 || ago > STALE_MS) return 'grey';
  return { streaming: 'green', connecting: 'yellow', error: 'red' }[ep.state] || 'grey';
}

function statusDot(ep) {
  const silent = ep && typeof ep.no_audio_from === 'string' ? ': no audio arriving from ' + ep.no_audio_from : '';
  return el('span', { class: 'dot ' + dotClass(ep), title: String(ep.state || '') + silent });
}

// A horizontal level bar; setLevel() moves it.
function levelBar(level, grey) {
  const fill = el('span');
  const bar = el('div', { class: grey ? 'lvl grey' : 'lvl' }, fill);
  setLevel(bar, level);
  return bar;
}
function setLevel(bar, level) {
  const fill = bar && bar.firstElementChild;
  if (fill) fill.style.width = pct(level) + '%';
}

function machineName(ep) { return ep.hostname || ep.ip || '(unknown)'; }

// Nodes are grouped by their machine's host name, and by name and address where nodes at more
// than one address report the same name: two machines that carry one name stay two machines.
const sharedNames = { snapshot: null, names: new Set() };
function machineKey(ep) {
  if (sharedNames.snapshot !== lastSnapshot) {
    const addresses = new Map();
    for (const node of [...((lastSnapshot || {}).senders || []), ...((lastSnapshot || {}).receivers || [])]) {
      if (!node.hostname || !node.ip) continue;
      if (!addresses.has(node.hostname)) addresses.set(node.hostname, new Set());
      addresses.get(node.hostname).add(node.ip);
    }
    sharedNames.snapshot = lastSnapshot;
    sharedNames.names = new Set([...addresses].filter(([, ips]) => ips.size > 1).map(([name]) => name));
  }
  return ep.hostname && ep.ip && sharedNames.names.has(ep.hostname) ? ep.hostname + ' (' + ep.ip + ')' : machineName(ep);
}

function fmtUptime(seconds) {
  const s = Math.max(0, Math.floor(Number(seconds) || 0));
  const h = Math.floor(s / 3600), m = Math.floor((s % 3600) / 60);
  return (h ? h + 'h ' : '') + (m ? m + 'm ' : '') + (s % 60) + 's';
}

function fmtCount(n) { return (Number(n) || 0).toLocaleString(); }

// Local storage never fails the page: storage turned off, a full quota or bad JSON give the default.
function storeGet(key, fallback) {
  try {
    const v = window.localStorage.getItem(key);
    return v === null ? fallback : v;
  } catch (e) { return fallback; }
}
function storeSet(key, value) {
  try { window.localStorage.setItem(key, value); } catch (e) { /* defaults apply */ }
}
function storeGetJson(key, fallback) {
  try {
    const v = window.localStorage.getItem(key);
    return v === null ? fallback : JSON.parse(v);
  } catch (e) { return fallback; }
}

// ---- The hub's answers --------------------------------------------------------------------------
// The page knows the hub only by its answers. When a poll has waited HUB_SILENT_MS for one, the
// page says since when the hub is silent, and nothing on it claims to be live (the body's
// "hub-lost" class greys the dots, hides the meters and marks the live labels) until the hub
// answers again. `waitingSince`: when the first poll the hub has not answered was sent.
const hubContact = { lastAnswer: Date.now(), waitingSince: null, lost: false, waiters: [] };

// This page's hub answered a request.
function hubAnswered() {
  hubContact.lastAnswer = Date.now();
  hubContact.waitingSince = null;
  const now = hubContact.lastAnswer;
  const due = hubContact.waiters.filter(w => w.notBefore <= now);
  hubContact.waiters = hubContact.waiters.filter(w => w.notBefore > now);
  for (const w of due) w.resolve();
  if (hubContact.lost) checkHubSilence();
}

// Resolves at the first answer of this page's hub that comes `minMs` or more from now.
function nextHubAnswer(minMs) {
  return new Promise(resolve => hubContact.waiters.push({ notBefore: Date.now() + minMs, resolve }));
}

function clockTime(ms) { return new Date(ms).toLocaleTimeString(); }

function checkHubSilence() {
  if (document.hidden) return;  // a hidden page does not ask
  const now = Date.now();
  const lost = hubContact.waitingSince !== null && now - hubContact.waitingSince > HUB_SILENT_MS;
  const banner = document.getElementById('hubLost');
  if (lost) {
    banner.textContent = '⚠ The hub is not answering since ' + clockTime(hubContact.lastAnswer) + ' (' +
      fmtUptime((now - hubContact.lastAnswer) / 1000) + '). This page shows how things stood then; changes wait until it answers.';
  }
  if (lost === hubContact.lost) return;
  hubContact.lost = lost;
  banner.hidden = !lost;
  document.body.classList.toggle('hub-lost', lost);
  if (!lost && lastSnapshot) renderStatusLine(lastSnapshot);
  else document.getElementById('uptime').textContent = 'uptime unknown';
  renderView(activeView);
}

// ---- Requests ---------------------------------------------------------------------------------
// Writes go to the leader while this page's hub is a standby; reads stay with this page's hub.
function writeBase() { return window.LEADER_URL || ''; }

// Aborted whenever another hub starts to lead: what waits for the old leader goes to the new one.
// (Before the first answer of this page's hub, requests go to it, and are left to end there.)
let leaderChange = new AbortController();
function setLeader(url) {
  if (url === window.LEADER_URL) return;
  const known = window.LEADER_URL !== null;
  window.LEADER_URL = url;
  if (!known) return;
  const old = leaderChange;
  leaderChange = new AbortController();
  old.abort(new Error('another hub leads now'));
}

const sleep = ms => new Promise(resolve => setTimeout(resolve, ms));

// Every request of the page is given up after a time limit, a hung hub (connections taken, never
// answered) as much as one that is gone. The hub does not take a change that waited for it more
// than half of REQUEST_TIMEOUT_MS, so a change the page gave up on is not made later behind the
// operator's back.
const REQUEST_TIMEOUT_MS = 10000;

// fetch() with a time limit, its answer read whole within it; also given up when one of `signals`
// aborts (with that signal's reason). Throws an Error that says what became of it then, and on a
// network failure. Resolves to {ok, status, headers, text, json()}.
async function hubFetch(url, init = {}, { timeoutMs = REQUEST_TIMEOUT_MS, signals = [] } = {}) {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(new Error('the hub did not answer within ' + timeoutMs / 1000 + ' s')), timeoutMs);
  const follow = signal => () => abort.abort(signal.reason);
  const followers = signals.filter(Boolean).map(signal => [signal, follow(signal)]);
  for (const [signal, stop] of followers) {
    if (signal.aborted) stop();
    else signal.addEventListener('abort', stop);
  }
  try {
    const res = await fetch(url, { cache: 'no-store', ...init, signal: abort.signal });
    const text = await res.text();
    return { ok: res.ok, status: res.status, headers: res.headers, text, json: () => JSON.parse(text) };
  } catch (e) {
    if (abort.signal.aborted && abort.signal.reason instanceof Error) throw abort.signal.reason;
    throw new Error('the hub did not answer (' + errorText(e) + ')');
  } finally {
    clearTimeout(timer);
    for (const [signal, stop] of followers) signal.removeEventListener('abort', stop);
  }
}

// A read from the hub that leads, asked again of the next one when another starts to lead.
async function leaderFetch(path, { signals = [] } = {}) {
  for (;;) {
    const change = leaderChange.signal;
    try {
      return await hubFetch(writeBase() + path, {}, { signals: [...signals, change] });
    } catch (e) {
      if (!change.aborted || signals.some(signal => signal && signal.aborted)) throw e;
    }
  }
}

function errorText(e) { return e && e.message ? e.message : String(e); }

// The wait a 503 names in its Retry-After (seconds or a date), within 0.2 to 10 s; null without one.
function retryAfterMs(res) {
  if (res.status !== 503) return null;
  const text = res.headers.get('Retry-After');
  if (text === null || text.trim() === '') return null;
  const ms = /^\s*\d+\s*$/.test(text) ? Number(text) * 1000 : Date.parse(text) - Date.now();
  if (!Number.isFinite(ms)) return null;
  return Math.min(10000, Math.max(200, ms));
}

// Changes not yet answered: id -> when begun. The status line counts those waiting for the hub.
const openChanges = new Map();
let openChangeIds = 0;

// Counts a change as waiting from now until the returned function is called.
function beginChange() {
  const id = ++openChangeIds;
  openChanges.set(id, Date.now());
  return () => {
    openChanges.delete(id);
    showWaitingWrites();
  };
}

function showWaitingWrites() {
  const now = Date.now();
  const waiting = [...openChanges.values()].filter(since => hubContact.lost || now - since >= WRITE_WAIT_MS).length;
  const line = document.getElementById('waitingWrites');
  line.hidden = waiting === 0;
  line.textContent = waiting === 1 ? '⏳ 1 change waiting for the hub' : '⏳ ' + waiting + ' changes waiting for the hub';
}

// A JSON write to the hub that leads, with `headers` besides its own. Resolves to {ok, data} or
// {ok: false, error, status}: the hub's "error" text, else the HTTP status, else that it did not
// answer (no status then). A write the hub turns away for now (503 with Retry-After: a hub that
// has just started and does not know yet who leads) waits that long and is sent again: pending,
// neither done nor lost. With `keep` (a value that holds however often it is sent: a fader, a
// mute set, a stop), a write the hub did not answer is pending too, sent again once this page's
// hub answers, or at once to the next hub that leads; without, it fails saying so. `madeAt`
// (performance.now() when the operator set the value) goes with each sending as "age_ms", so
// that the hub takes the edits of a level in the order they were made. With `read` (a question
// that has to be posted, as a node's folders are asked for), it changes nothing and is not counted
// among the changes waiting for the hub.
async function apiWrite(method, path, body, { keep = false, headers = {}, madeAt = null, read = false } = {}) {
  const ended = read ? () => {} : beginChange();
  try {
    for (;;) {
      const change = leaderChange.signal;
      const sent = madeAt === null ? body : { ...body, age_ms: Math.max(0, Math.round(performance.now() - madeAt)) };
      let res;
      try {
        res = await hubFetch(writeBase() + path, {
          method, headers: { 'Content-Type': 'application/json', ...headers },
          body: JSON.stringify(sent === undefined ? {} : sent),
        }, { signals: keep ? [change] : [] });
      } catch (e) {
        if (!keep) return { ok: false, error: errorText(e) };
        if (!change.aborted) await nextHubAnswer(POLL_MS);
        continue;
      }
      const wait = retryAfterMs(res);
      if (wait !== null) {
        await sleep(wait);
        continue;
      }
      if (keep && res.status === 503) {  // busy: taken once it has room
        await nextHubAnswer(POLL_MS);
        continue;
      }
      let data = null;
      try { data = res.json(); } catch (e) { data = null; }
      if (res.ok) return { ok: true, data };
      const error = data && typeof data.error === 'string' ? data.error : 'HTTP ' + res.status;
      return { ok: false, error, status: res.status, data };
    }
  } finally {
    ended();
  }
}

// One request in flight per control: a value produced meanwhile replaces the queued one, which is
// sent when the open request ends. A value the hub has not answered stays pending (sent again
// when the hub answers: see apiWrite's `keep`), each with the time it was set, and `pending(true)`
// marks the control meanwhile; `pending(false)` once the hub took the last value or refused it
// (said in a notification, a later edit made elsewhere too). The control shows the last value
// set (latestShown) until the hub refuses it, or has taken it and its node has had the time to
// report it; from then on, what the hub reports. `madeAt`: when the value was set,
// performance.now() by default.
const latestSenders = new Map();
function sendLatest(key, path, body, pending, madeAt = performance.now()) {
  let s = latestSenders.get(key);
  if (!s) { s = { path, open: null, queued: null, pending: null, shown: null }; latestSenders.set(key, s); }
  if (pending) s.pending = pending;
  const value = { body, madeAt, hold: newHold(true) };
  s.shown = value;
  if (s.open) s.queued = value;
  else sendOpen(s, value);
  if (s.pending) s.pending(true);
}

// A node reports a level it was sent within some tens of milliseconds: a poll asked this long
// after the hub took the value shows the node's report of it.
const NODE_REPORT_MS = 500;

function sendOpen(s, value) {
  s.open = value;
  apiWrite('POST', s.path, value.body, { keep: true, madeAt: value.madeAt }).then(result => {
    s.open = null;
    if (!result.ok && s.shown === value) s.shown = null;
    if (result.ok) setTimeout(() => { value.hold.takenBefore = pollsAsked; }, NODE_REPORT_MS);
    const next = s.queued;
    s.queued = null;
    if (next) return sendOpen(s, next);
    if (s.pending) s.pending(false);
    if (!result.ok) {
      // Back at once to what the hub last reported, then to what it reports now.
      showToast('Not applied: ' + result.error, true);
      renderView(activeView);
      tick();
    }
  });
}

// Whether the control `key` has a value the hub has not taken yet.
function latestPending(key) {
  const s = latestSenders.get(key);
  return !!s && (s.open !== null || s.queued !== null);
}

// The body of the last value set for `key` that the hub has not taken yet; null when none waits.
function latestWaiting(key) {
  const s = latestSenders.get(key);
  const value = s && (s.queued || s.open);
  return value ? value.body : null;
}

// The body of the value set on this page that the control `key` shows rather than the hub's
// report; null when the control shows what the hub reports.
function latestShown(key) {
  const s = latestSenders.get(key);
  if (!s || !s.shown) return null;
  if (holdEnded(s.shown.hold, shownPoll)) s.shown = null;
  return s.shown ? s.shown.body : null;
}

// ---- Mute buttons -------------------------------------------------------------------------------
// A mute button sends the opposite of what the hub that leads holds now, not of what this page
// last saw: another page may have changed it since, and a standby's own view of a node may lag.
// So a press first asks the hub that leads; pressed again before that answers, the two presses
// cancel out and nothing is sent. A press while this page's last one waits for the hub sends the
// opposite of that one. The buttons show ⏳ meanwhile; a press the hub did not answer fails
// saying so. `sourceUuid`: one sender's mute in the receiver's mix.
const muteAsks = new Map();  // mute key -> the ask under way (an AbortController)

function muteKey(uuid, sourceUuid) { return 'mute|' + uuid + '|' + (sourceUuid || ''); }

// Whether a press of this mute on this page waits for the hub; with `value`, a press of the pad
// that sets the mute to it (true: muted).
function muteWaiting(uuid, sourceUuid, value) {
  const key = muteKey(uuid, sourceUuid);
  if (value !== undefined) {
    const waiting = latestWaiting(key);
    return !!waiting && waiting.muted === value;
  }
  return muteAsks.has(key) || latestPending(key);
}

// Marks a mute button (or the pad that sets the mute to `value`) as pressed and waiting for the
// hub (⏳), or not.
// A mute whose node applies otherwise than the hub holds is marked so too.
function markMuteButton(button, uuid, sourceUuid, value) {
  const waiting = muteWaiting(uuid, sourceUuid, value);
  const differs = levelDiffers(uuid, sourceUuid, 'muted');
  if (!('title' in button.dataset)) button.dataset.title = button.title;
  button.classList.toggle('press-waiting', waiting);
  button.classList.toggle('level-differs', !waiting && !!differs);
  button.title = waiting ? 'Pressed: waiting for the hub'
    : differs ? 'This hub holds the mute ' + levelText('muted', differs.held) + '; the node applies it ' + levelText('muted', differs.applied)
    : button.dataset.title;
  return button;
}

function muteChanged() { renderView(activeView); }

// Sends `muted` as the mute's value, pressed at `madeAt` (on performance.now()'s clock: the press
// event's timeStamp).
function sendMute(uuid, sourceUuid, muted, madeAt) {
  const key = muteKey(uuid, sourceUuid);
  const [path, body] = sourceUuid
    ? ['/api/input_mute', { receiver_uuid: uuid, source_uuid: sourceUuid, muted }]
    : ['/api/mute', { receiver_uuid: uuid, muted }];
  sendLatest(key, path, body, pending => {
    muteChanged();
    if (!pending) tick();
  }, madeAt);
}

// What the hub that leads holds for the mute: true or false; throws when it cannot tell.
async function leaderMuteHolds(uuid, sourceUuid, signal) {
  const res = await leaderFetch('/api/status', { signals: [signal] });
  const snap = res.ok ? res.json() : null;
  if (snap && typeof snap === 'object') takeHeldLevels(snap);
  const ep = snap && [...(snap.senders || []), ...(snap.receivers || [])].find(e => e && e.uuid === uuid);
  const held = sourceUuid ? ep && (ep.sources || []).find(s => s && s.source_uuid === sourceUuid) : ep;
  if (!held) throw new Error(snap ? 'the hub does not know this node' : 'HTTP ' + res.status);
  return held.muted === true;
}

// `madeAt`: when it was pressed, the click's timeStamp (the page may handle it late).
async function toggleMute(uuid, sourceUuid, madeAt = performance.now()) {
  const key = muteKey(uuid, sourceUuid);
  const asking = muteAsks.get(key);
  if (asking) {
    muteAsks.delete(key);
    asking.abort();
    muteChanged();
    return;
  }
  const waiting = latestWaiting(key);
  if (waiting) {
    sendMute(uuid, sourceUuid, !waiting.muted, madeAt);
    return;
  }
  const ask = new AbortController();
  muteAsks.set(key, ask);
  const ended = beginChange();
  muteChanged();
  let held;
  try {
    held = await leaderMuteHolds(uuid, sourceUuid, ask.signal);
  } catch (e) {
    if (muteAsks.get(key) === ask) showToast('Mute failed: ' + errorText(e), true);
    held = null;
  } finally {
    ended();
  }
  if (muteAsks.get(key) !== ask) return;  // pressed again meanwhile
  muteAsks.delete(key);
  if (held === null) muteChanged();
  else sendMute(uuid, sourceUuid, !held, madeAt);
}

// ---- Notification -----------------------------------------------------------------------------
// A message shows for TOAST_MS in the corner. The next one takes its place, but a failure still in
// its time moves up instead, above the newest, for the rest of its time: failures that come
// together (a mute and a save) each stay readable. The messages lie over the page and let the
// pointer through to the controls beneath.
const TOAST_EARLIER_MAX = 3;
let toastTimer = null;
let toastShownAt = 0;
function showToast(text, isError) {
  const box = document.getElementById('toast');
  const left = TOAST_MS - (Date.now() - toastShownAt);
  if (!box.hidden && box.classList.contains('error') && left > 0 && box.textContent !== String(text)) keepEarlierToast(box.textContent, left);
  box.textContent = String(text);
  box.classList.toggle('error', !!isError);
  box.hidden = false;
  toastShownAt = Date.now();
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => { box.hidden = true; }, TOAST_MS);
}

// A failure the newest message took the place of, shown above it for the `ms` it has left.
function keepEarlierToast(text, ms) {
  const earlier = document.getElementById('toastsEarlier');
  for (const same of [...earlier.children]) if (same.textContent === text) same.remove();
  const line = el('div', { class: 'toast error', role: 'status' }, text);
  earlier.append(line);
  while (earlier.children.length > TOAST_EARLIER_MAX) earlier.firstElementChild.remove();
  setTimeout(() => line.remove(), ms);
}

// ---- Names ------------------------------------------------------------------------------------
const nameMemo = (() => {
  const stored = storeGetJson('ks_name_memo', {});
  return stored && typeof stored === 'object' && !Array.isArray(stored) ? stored : {};
})();
let nameMemoDirty = false;

function rememberName(uuid, name) {
  if (!uuid || typeof name !== 'string' || !name || nameMemo[uuid] === name) return;
  nameMemo[uuid] = name;
  nameMemoDirty = true;
}

function flushNameMemo() {
  if (!nameMemoDirty) return;
  nameMemoDirty = false;
  storeSet('ks_name_memo', JSON.stringify(nameMemo));
}

// The name the operator gave a node (a rename), '' while none: every view shows it first.
function nodeLabel(uuid) {
  const labels = lastSnapshot && lastSnapshot.labels;
  const label = labels && typeof labels === 'object' ? labels[uuid] : '';
  return typeof label === 'string' ? label : '';
}

function senderNameFromUuid(uuid) {
  if (!uuid || /^[0-]*$/.test(uuid)) return '(no UUID)';
  const snap = lastSnapshot || {};
  const label = snap.labels && snap.labels[uuid];
  if (label) { rememberName(uuid, label); return label; }
  for (const list of [snap.senders, snap.receivers]) {
    const ep = (list || []).find(e => e.uuid === uuid);
    const name = ep && (ep.name || ep.hostname);
    if (name) { rememberName(uuid, name); return name; }
  }
  return nameMemo[uuid] || '(offline)';
}

// ---- Status poll ------------------------------------------------------------------------------
// The effects and wires of a chain, whatever their parameters.
function fxChainShape(chain) {
  const nodes = (chain && Array.isArray(chain.nodes) ? chain.nodes : []).map(n => n && n.node_id).sort();
  const edges = (chain && Array.isArray(chain.edges) ? chain.edges : []).map(e => e && e.from + '>' + e.to).sort();
  return JSON.stringify([nodes, edges]);
}

// ---- What the hub holds and what the nodes apply -------------------------------------------------
// Every view draws a node's levels (its gain and mute; a receiver's gain, pan and mute of each
// sender in its mix) from the snapshot, where each node's own report says what it applies. What
// the hub holds for it (what an operator set, its configuration's node_levels) may differ: a hub
// that does not hear the node (the other side of a split) holds what was set on it since, and a
// node may apply what another hub pushed. So, once for every view, a snapshot is made to hold what
// its hub holds wherever the hub holds a value, and beside it (`applied`) what the node said it
// applies, where the hub hears the node; where the two differ for longer than a push and the
// node's report take, every view says so.
const LEVEL_SETTLE_MS = 1500;
const OWN_LEVELS = ['gain', 'muted'];
const SOURCE_LEVELS = ['gain', 'pan', 'muted'];

function isHeldLevel(field, value) { return field === 'muted' ? typeof value === 'boolean' : Number.isFinite(value); }

// Puts in `level` what the hub holds of `fields` (`held`); what the node said it applies there
// goes to `level.applied` (null where the hub does not hear the node).
function holdLevel(level, held, fields, heard) {
  const applied = {};
  for (const field of fields) {
    if (heard && level[field] !== undefined) applied[field] = level[field];
    if (held && isHeldLevel(field, held[field])) level[field] = held[field];
  }
  level.applied = heard ? applied : null;
}

// Makes `snap` (a status answer) hold what its hub holds of every node's levels.
function takeHeldLevels(snap) {
  const all = snap.node_levels && typeof snap.node_levels === 'object' ? snap.node_levels : {};
  for (const ep of [...(snap.senders || []), ...(snap.receivers || [])]) {
    if (!ep || typeof ep.uuid !== 'string') continue;
    const heard = ep.placeholder !== true && ep.state !== 'not_reporting';
    const held = all[ep.uuid] && typeof all[ep.uuid] === 'object' ? all[ep.uuid] : null;
    holdLevel(ep, held, OWN_LEVELS, heard);
    const sources = held && held.sources && typeof held.sources === 'object' ? held.sources : {};
    for (const src of Array.isArray(ep.sources) ? ep.sources : []) {
      if (src && typeof src === 'object') holdLevel(src, sources[src.source_uuid], SOURCE_LEVELS, heard);
    }
  }
}

// Whether two values of `field` are one on the wire (a Q2.14 gain, a 16-bit pan).
function sameLevel(field, a, b) {
  if (field === 'muted') return a === b;
  const scale = field === 'gain' ? 16384 : 32768;
  return Math.abs(Math.round(Number(a) * scale) - Math.round(Number(b) * scale)) <= 1;
}

function levelText(field, value) {
  if (field === 'muted') return value === true ? 'on' : 'off';
  return field === 'pan' ? panText(value) : mixGainText(value, 'dB');
}

// Since when this page has seen each difference between what its hub holds and what a node
// applies ("node|source|field" -> {held, applied, since}).
const levelDifferences = new Map();

// Notes the differences `snap` shows; those seen for LEVEL_SETTLE_MS are said.
function noteLevelDifferences(snap) {
  const now = Date.now(), seen = new Set();
  const note = (key, field, level) => {
    if (!level.applied || level.applied[field] === undefined || sameLevel(field, level[field], level.applied[field])) return;
    seen.add(key);
    const was = levelDifferences.get(key);
    if (!was || !sameLevel(field, was.held, level[field]) || !sameLevel(field, was.applied, level.applied[field]))
      levelDifferences.set(key, { held: level[field], applied: level.applied[field], since: now });
  };
  for (const ep of [...(snap.senders || []), ...(snap.receivers || [])]) {
    if (!ep || typeof ep.uuid !== 'string') continue;
    for (const field of OWN_LEVELS) note(ep.uuid + '||' + field, field, ep);
    for (const src of Array.isArray(ep.sources) ? ep.sources : []) {
      for (const field of SOURCE_LEVELS) if (src && src.applied) note(ep.uuid + '|' + src.source_uuid + '|' + field, field, src);
    }
  }
  for (const key of [...levelDifferences.keys()]) if (!seen.has(key)) levelDifferences.delete(key);
}

// The difference this page says for a level of node `uuid` (`sourceUuid`: a sender in its mix),
// or null.
function levelDiffers(uuid, sourceUuid, field) {
  const d = levelDifferences.get(uuid + '|' + (sourceUuid || '') + '|' + field);
  return d && Date.now() - d.since >= LEVEL_SETTLE_MS ? d : null;
}

// One notice per node whose levels differ: what it applies, and what this hub holds.
function renderLevelsDiffer(snap) {
  const notices = [];
  for (const ep of [...(snap.senders || []), ...(snap.receivers || [])]) {
    if (!ep || typeof ep.uuid !== 'string') continue;
    const parts = [];
    const say = (sourceUuid, field, what) => {
      const d = levelDiffers(ep.uuid, sourceUuid, field);
      if (d) parts.push(what + ' ' + levelText(field, d.applied) + ' where ' + (parts.length ? 'it' : 'this hub') + ' holds ' + levelText(field, d.held));
    };
    say('', 'gain', 'gain');
    say('', 'muted', 'mute');
    for (const src of Array.isArray(ep.sources) ? ep.sources : []) {
      const name = senderNameFromUuid(src.source_uuid) + '\'s ';
      for (const [field, what] of [['gain', 'gain'], ['pan', 'pan'], ['muted', 'mute']]) say(src.source_uuid, field, name + what);
    }
    if (!parts.length) continue;
    const list = parts.length === 1 ? parts[0] : parts.slice(0, -1).join(', ') + ' and ' + parts[parts.length - 1];
    notices.push('⚠ ' + (nodeLabel(ep.uuid) || ep.name || ep.hostname || ep.uuid) + ' applies ' + list +
      '. Its controls show what this hub holds.');
  }
  showNotices(document.getElementById('levelsDiffer'), JSON.stringify(notices), () => notices);
}

// ---- What a node plays otherwise than its hub holds ------------------------------------------------
// The views draw routes and effect chains as this page's hub holds them. The hub says on a node's
// entry (`applies`) which hub's pushes the node takes when that is another, and what the node
// still plays otherwise once the hub has sent it again: a node that follows a hub other than the
// one this hub takes its configuration from, or that does not yet play this hub's routes or effect
// chains, is said once that has held for LEVEL_SETTLE_MS, so that an edit's push never flashes it.
const APPLIED_KINDS = ['routes', 'effect chains'];  // levels have their own notice

// Since when this page has seen what it says of each node ("uuid" -> {key, since}).
const appliesDifferences = new Map();

// What `ep`'s entry says the node plays otherwise: the hub it follows instead (null when none that
// matters here) and the kinds it does not yet play.
function appliesOtherwise(ep, ha, ownUuid) {
  const a = ep && ep.placeholder !== true && ep.state !== 'not_reporting' && ep.applies && typeof ep.applies === 'object'
    ? ep.applies : null;
  if (!a) return null;
  const other = typeof a.follows_other_hub === 'string' ? a.follows_other_hub : '';
  // A standby's nodes follow its leader, whose configuration it holds.
  const follows = other && other !== ownUuid && !(ha.role !== 'leader' && other === ha.leader) ? other : null;
  const differs = APPLIED_KINDS.filter(kind => Array.isArray(a.differs) && a.differs.includes(kind));
  return follows || differs.length ? { follows, differs } : null;
}

function noteAppliesDifferences(snap) {
  const hub = snap.hub || {}, ha = hub.ha || {};
  const now = Date.now(), seen = new Set();
  for (const ep of [...(snap.senders || []), ...(snap.receivers || [])]) {
    const d = appliesOtherwise(ep, ha, hub.uuid);
    if (!d) continue;
    seen.add(ep.uuid);
    const key = JSON.stringify(d);
    const was = appliesDifferences.get(ep.uuid);
    if (!was || was.key !== key) appliesDifferences.set(ep.uuid, { key, since: now, ...d });
  }
  for (const uuid of [...appliesDifferences.keys()]) if (!seen.has(uuid)) appliesDifferences.delete(uuid);
}

// One notice for each node that follows another hub, and one for each that does not yet play what
// this hub holds.
function renderAppliesDiffer(snap) {
  const hub = snap.hub || {}, ha = hub.ha || {};
  const hubName = uuid => {
    const known = otherHubs(ha).find(h => h.uuid === uuid);
    return known ? hubNamed(known) : 'Hub ' + shortHub(uuid);
  };
  const notices = [];
  for (const ep of [...(snap.senders || []), ...(snap.receivers || [])]) {
    const d = ep && appliesDifferences.get(ep.uuid);
    if (!d || Date.now() - d.since < LEVEL_SETTLE_MS) continue;
    const name = nodeLabel(ep.uuid) || ep.name || ep.hostname || ep.uuid;
    if (d.follows) {
      notices.push('⚠ ' + name + ' follows the pushes of ' + hubName(d.follows) + ', not ' +
        (ha.role !== 'leader' && ha.leader ? 'those of the leader, hub ' + shortHub(ha.leader) : 'this hub\'s') +
        ': what it plays may differ from what this page shows.');
    } else if (d.differs.length) {
      notices.push('⚠ ' + name + ' does not yet play this hub\'s ' + d.differs.join(' and ') +
        '; this hub sends them again. This page shows what this hub holds.');
    }
  }
  showNotices(document.getElementById('appliesDiffer'), JSON.stringify(notices), () => notices);
}

// ---- Edits held over the polls -----------------------------------------------------------------
// The page shows an edit it sent before the hub reports it. A poll asked before the hub took the
// edit answers with the state before it, and may arrive late, after newer answers: so the edit is
// held over the answers until the hub has taken it and every poll asked before that has been
// answered. A write the hub refused ends its hold at once; an edit never sent is held SUPPRESS_MS.
let pollsAsked = 0;          // status polls asked so far, numbered from 1
const pollsOpen = new Set(); // the numbers of those not answered yet
let shownPoll = 0;           // the number of the poll whose answer is lastSnapshot

// `sent`: the edit is under way to the hub already (a value queued behind another counts), held
// until answered; without, it is held SUPPRESS_MS at most until holdUntilTaken sends it.
function newHold(sent = false) { return { time: Date.now(), sent, takenBefore: null, refused: false }; }

// The hold ends as `write` (a promise of apiWrite's result, or of a list of them) is answered;
// one the hub did not take ends at once, and the page shows again what the hub holds.
function holdUntilTaken(hold, write) {
  hold.sent = true;
  const refused = () => {
    hold.refused = true;
    showHubValues();
  };
  Promise.resolve(write).then(result => {
    if (refusalReason(result) === null) hold.takenBefore = pollsAsked;
    else refused();
  }, refused);
  return write;
}

// The hub's reason for the first of `results` (apiWrite's, one or lists of them) it did not
// take; null when it took them all.
function refusalReason(results) {
  const refused = [results].flat(Infinity).find(r => !r || !r.ok);
  if (refused === undefined) return null;
  return refused && refused.error ? String(refused.error) : 'no answer';
}

// When the hub did not take all of `results`: says so, "<what>: <the hub's reason>", shows at once
// what the hub holds instead of the edit, and returns true.
function sayRefused(what, results) {
  const reason = refusalReason(results);
  if (reason === null) return false;
  showToast(what + ': ' + reason, true);
  showHubValues();
  return true;
}

// Whether the hold is over for the answer to poll `asked` and every later one.
function holdEnded(hold, asked) {
  if (hold.refused) return true;
  if (!hold.sent) return Date.now() - hold.time > SUPPRESS_MS;
  if (hold.takenBefore === null || asked <= hold.takenBefore) return false;
  for (const open of pollsOpen) if (open <= hold.takenBefore) return false;
  return true;
}

// Keeps an effect drag, a chain just edited or cut, effect parameters just sent and effect nodes
// just deleted as the page has them until the hub has caught up, so a poll that raced the edit
// does not show the old state again.
function holdLocalEdits(snap, previous, asked) {
  const receivers = snap.receivers || [];
  if (_fxnInteracting && previous) {
    for (const r of receivers) {
      const before = (previous.receivers || []).find(p => p.uuid === r.uuid);
      if (before && before.effect_chains !== undefined) r.effect_chains = before.effect_chains;
      else delete r.effect_chains;
    }
  }
  for (const [held, { chain, hold }] of Object.entries(fxHeldChains)) {
    const bar = held.indexOf('|');
    const r = receivers.find(x => x.uuid === held.slice(0, bar)), chainKey = held.slice(bar + 1);
    if (!r || holdEnded(hold, asked)) { delete fxHeldChains[held]; continue; }
    fxPutChain(r, chainKey, JSON.parse(JSON.stringify(chain)));
  }
  for (const [id, { values, hold }] of Object.entries(fxHeldPatches)) {
    if (holdEnded(hold, asked)) delete fxHeldPatches[id];
    else fxSetLocal(id, values, snap);
  }
  for (const [id, hold] of Object.entries(cvDeletedNodes))
    if (holdEnded(hold, asked)) delete cvDeletedNodes[id];
  const deleted = new Set(Object.keys(cvDeletedNodes));
  if (deleted.size === 0) return;
  for (const r of receivers) {
    for (const [chainKey, chain] of Object.entries(r.effect_chains || {})) {
      chain.nodes = (chain.nodes || []).filter(n => !deleted.has(n.node_id));
      chain.edges = (chain.edges || []).filter(e => !deleted.has(e.from) && !deleted.has(e.to));
      if (chain.nodes.length === 0) delete r.effect_chains[chainKey];
    }
  }
  if (Array.isArray(snap.floating_fx)) snap.floating_fx = snap.floating_fx.filter(n => !deleted.has(n.node_id));
}

function sameRoute(staged, r) {
  const a = (staged.fallbacks || []).slice().sort().join(',');
  const b = (r.assigned_fallbacks || []).slice().sort().join(',');
  return (staged.primary || '') === (r.assigned_primary_uuid || '') && a === b;
}

// Staged and optimistic routes that the hub now reports are done with.
function dropConfirmedRoutes(snap) {
  for (const r of snap.receivers || []) {
    if (graphPending[r.uuid] && sameRoute(graphPending[r.uuid], r)) {
      delete graphPending[r.uuid];
      delete editorState[r.uuid];
    }
    if (cvOptimistic[r.uuid] && sameRoute(cvOptimistic[r.uuid], r)) delete cvOptimistic[r.uuid];
  }
  for (const hook of routeHooks) hook();
}
// Views whose save bars follow the staged routes add a function here.
const routeHooks = [];

function rememberSnapshotNames(snap) {
  for (const ep of [...(snap.senders || []), ...(snap.receivers || [])]) rememberName(ep.uuid, ep.name || ep.hostname);
  for (const [uuid, label] of Object.entries(snap.labels || {})) rememberName(uuid, label);
}

// A hub that cannot save its configuration: every view says so, and what becomes of an edit. One
// that leads refuses every change to its configuration until it can, and makes none of them (what
// it does not keep, device selections and recordings, still reaches the nodes; levels a MIDI
// controller moves are not on disk). A standby takes no edit itself: its leader takes those of
// this page and keeps them, and this hub holds them in its memory only.
function renderSaveFailure(hub) {
  const banner = document.getElementById('saveFailed');
  const failed = hub.save_failed;
  banner.hidden = !failed;
  if (!failed) return;
  const ha = hub.ha || {};
  const since = clockTime(Number(failed.since) * 1000), why = '(' + String(failed.error) + ')';
  if (ha.role === 'standby') {
    const leader = otherHubs(ha).find(h => h.uuid === ha.leader);
    banner.textContent = '⚠ This standby cannot save its configuration since ' + since + '. Its leader, hub ' +
      shortHub(ha.leader) + (leader ? ' (' + String(leader.address) + ')' : '') + ', takes the edits made on this page ' +
      'and keeps them on disk; this hub holds them in its memory only, and should it restart while its leader is ' +
      'down, it leads without them. ' + why;
  } else {
    banner.textContent = '⚠ The hub cannot save its configuration since ' + since + ' ' + why + '. Changes are ' +
      'refused until it can, and none is made; device selections and recordings, which it does not keep, still ' +
      'reach the nodes; levels moved on a MIDI controller since then are not on disk.';
  }
}

// A standby that does not hold its leader's configuration would lead without the edits made since:
// its views say so, and so do the leader's, from the standby's hellos.
function renderReplicaRefused(hub) {
  const banner = document.getElementById('replicaRefused');
  const ha = hub.ha || {};
  const own = ha.role === 'standby' && ha.replica_refused && typeof ha.replica_refused === 'object' ? ha.replica_refused : null;
  const behind = ha.role === 'leader' && Array.isArray(ha.standbys_refusing) ? ha.standbys_refusing : [];
  const how = reason => (reason === 'not_fetched' ? 'could not fetch it' : 'refused it');
  let text = '';
  if (own) {
    text = '⚠ This standby has not taken the leader\'s configuration since ' + clockTime(Number(own.since) * 1000) +
      ': ' + String(own.why) + '. Edits made on the leader since then are not on this hub; should the leader fail, ' +
      'this hub leads without them.';
  } else if (behind.length) {
    text = '⚠ ' + behind.map(s => 'Standby hub ' + String(s.uuid).slice(0, 8) + ' (' + String(s.address) +
      ') cannot take this hub\'s configuration: it ' + how(s.reason) + '.').join(' ') +
      ' Edits made here are not on it; should this hub fail, it leads without them. Its page says why.';
  }
  banner.hidden = !text;
  banner.textContent = text;
}

// ---- What the other hubs' states make of an edit ------------------------------------------------
// Each notice shows on every view, on the pages of both hubs, from what this page's hub says of
// itself and of the other hubs it knows (their hellos).

function shortHub(uuid) { return String(uuid || '').slice(0, 8); }
function clockAt(seconds) { return clockTime(Number(seconds) * 1000); }
function otherHubs(ha) { return Array.isArray(ha.hubs) ? ha.hubs.filter(h => h && typeof h === 'object') : []; }
function hubNamed(h) { return 'Hub ' + shortHub(h.uuid) + ' (' + String(h.address) + ')'; }

// Fills `banner` with one paragraph per notice (texts or nodes), rebuilt only when `key` changed,
// so that its buttons stay put between polls.
function showNotices(banner, key, build) {
  if (banner.dataset.key === key) return;
  banner.dataset.key = key;
  const notices = build();
  banner.replaceChildren(...notices.map(n => el('p', {}, n)));
  banner.hidden = notices.length === 0;
}

// The top bar keeps its height: the notices it holds but does not show whole are counted by a sign
// at its edge. A notice is a paragraph of a banner that holds several (copies set aside, hubs not
// heard), else the banner itself; it shows whole when all it holds, its text and its buttons, lies
// within the bar as it lies closed. A notice that comes, goes or changes its size, or a window of
// another width, counts them again (before the page is drawn anew).
function eachNotice() {
  return [...document.getElementById('notices').children].filter(banner => !banner.hidden)
    .flatMap(banner => (banner.querySelector(':scope > p') ? [...banner.children] : [banner]));
}

function countCutNotices() {
  const notices = document.getElementById('notices');
  const roomHeight = notices.parentElement.getBoundingClientRect().height;
  // Where the bar's content would begin with nothing scrolled: an opened bar may be scrolled.
  const top = notices.getBoundingClientRect().top - notices.scrollTop;
  const cut = eachNotice().filter(notice => {
    const range = document.createRange();
    range.selectNodeContents(notice);
    return [...range.getClientRects()].some(r => r.height > 0 && r.bottom - top > roomHeight + 0.5);
  }).length;
  const sign = document.getElementById('noticesMore');
  sign.hidden = cut === 0;
  sign.textContent = (cut === 1 ? '1 notice' : cut + ' notices') + ' cut ▾';
}
const cutNoticesWatch = new ResizeObserver(countCutNotices);
cutNoticesWatch.observe(document.getElementById('notices').parentElement);
for (const notice of document.getElementById('notices').children) cutNoticesWatch.observe(notice);

// A hub that leads only because its leader fell silent, one that no longer hears a hub it worked
// with, and one that hears another claim the lead without hearing it: edits may be set aside when
// the two hear each other again.
function renderHubsApart(hub) {
  const ha = hub.ha || {};
  const own = ha.role === 'leader' && ha.leader_silent && typeof ha.leader_silent === 'object' ? ha.leader_silent : null;
  // The hub that led is named once, as this hub's reason to lead.
  const silent = otherHubs(ha).filter(h => h.heard === false && !(own && h.uuid === own.uuid));
  const claiming = otherHubs(ha).filter(h => h.heard !== false && h.claims_lead && h.hears_this_hub === false);
  showNotices(document.getElementById('hubsApart'), JSON.stringify([own, silent, claiming]), () => [
    ...(own ? ['⚠ This hub leads since ' + clockAt(ha.leads_since || own.since) + ' only because it no longer hears hub ' +
      shortHub(own.uuid) + ' (' + String(own.address) + '), which led until then. Should that hub still lead, ' +
      'what is edited here may be set aside when the two hear each other again.'] : []),
    ...silent.map(h => '⚠ ' + hubNamed(h) + ' is not heard since ' + clockAt(h.silent_since) + '. Should it lead on ' +
      'its own meanwhile, what is edited on one of the two hubs is set aside when they hear each other again.'),
    ...claiming.map(h => '⚠ ' + hubNamed(h) + ' claims the lead since ' + clockAt(h.unheard_claim_since) +
      ' without hearing this hub' + (h.claim_discounted
        ? ', which leads: what is edited there is set aside once it hears this hub again.'
        : ': what is edited on one of the two hubs may be set aside when they hear each other again.')),
  ]);
}

// Another hub that cannot save its configuration: one that leads (this page's leader, or a hub
// that claims the lead) refuses every change to its configuration; a standby holds the leader's
// edits in its memory only.
function renderOtherHubUnsaved(hub) {
  const ha = hub.ha || {};
  const failing = otherHubs(ha).filter(h => h.heard !== false && Number(h.save_failed_since) > 0);
  const isLeader = h => ha.role !== 'leader' && h.uuid === ha.leader;
  const refuses = ': it refuses every change to its configuration until it can, and none is made. Its page says why.';
  const since = h => ' cannot save its configuration since ' + clockAt(h.save_failed_since);
  showNotices(document.getElementById('otherHubUnsaved'), JSON.stringify([failing, ha.leader, ha.role]), () =>
    failing.map(h => isLeader(h)
      ? '⚠ The leader, hub ' + shortHub(h.uuid) + ' (' + String(h.address) + '),' + since(h) + refuses
      : h.claims_lead
        ? '⚠ ' + hubNamed(h) + ', which claims the lead,' + since(h) + refuses
        : '⚠ Standby hub ' + shortHub(h.uuid) + ' (' + String(h.address) + ')' + since(h) + ': it takes ' +
          (ha.role === 'leader' ? 'this hub\'s edits' : 'the leader\'s edits') + ' and holds them in its memory only; ' +
          'should it restart while ' + (ha.role === 'leader' ? 'this hub' : 'the leader') + ' is down, it leads without ' +
          'them. Its page says why.'));
}

const SECTION_WORDS = {
  routes: ['route', 'routes'], labels: ['label', 'labels'], layout: ['position', 'positions'],
  node_levels: ['node\'s levels', 'nodes\' levels'], floating_fx: ['floating effect', 'floating effects'],
  record_profiles: ['recording profile', 'recording profiles'], record_nodes: ['record node', 'record nodes'],
};
function holdsText(holds) {
  const parts = Object.entries(holds && typeof holds === 'object' ? holds : {})
    .filter(([section, n]) => SECTION_WORDS[section] && Number(n) > 0)
    .map(([section, n]) => Number(n) + ' ' + SECTION_WORDS[section][Number(n) === 1 ? 0 : 1]);
  return parts.length ? parts.join(', ') : 'nothing';
}

// The copies of a configuration kept aside as it gave way, this hub's and those the other hubs
// name: each until the operator imports it on the leader from here, or dismisses it.
const setAsideActions = {};  // importCopy(copy), dismissCopy(copy): hub_menu.js
function renderSetAside(hub) {
  const ha = hub.ha || {};
  const copies = [];
  if (ha.gave_way && typeof ha.gave_way === 'object') {
    copies.push({ holder: '', uuid: hub.uuid, at: ha.gave_way.at, holds: ha.gave_way.holds,
      text: 'This hub set its configuration aside at ' + clockAt(ha.gave_way.at) + ' as it gave way to hub ' +
        shortHub(ha.gave_way.leader) + ': the copy ' + String(ha.gave_way.file) + ' holds ' + holdsText(ha.gave_way.holds) +
        (ha.role === 'leader' ? ' that this hub now lacks.' : ' that the leader lacks.') });
  }
  for (const h of otherHubs(ha)) {
    if (!h.gave_way || typeof h.gave_way !== 'object' || typeof h.url !== 'string') continue;
    copies.push({ holder: h.url, uuid: h.uuid, at: h.gave_way.at, holds: h.gave_way.holds,
      text: hubNamed(h) + ' set its configuration aside at ' + clockAt(h.gave_way.at) + ' as it gave way: the copy holds ' +
        holdsText(h.gave_way.holds) + (ha.role === 'leader' ? ' that this hub lacks.' : ' that the leader lacks.') });
  }
  const banner = document.getElementById('setAside');
  showNotices(banner, JSON.stringify(copies), () => copies.map(copy => {
    const importButton = el('button', { type: 'button', 'data-act': 'import' }, 'Import into the leader…');
    const dismissButton = el('button', { type: 'button', 'data-act': 'dismiss' }, 'Dismiss');
    importButton.addEventListener('click', () => setAsideActions.importCopy(copy));
    dismissButton.addEventListener('click', () => setAsideActions.dismissCopy(copy));
    const row = el('span', { class: 'set-aside-copy' }, '⚠ ' + copy.text, el('span', { class: 'notice-actions' }, importButton, dismissButton));
    row.dataset.hub = copy.uuid;
    return row;
  }));
  // The buttons stand at the end of the notice's first line, where the bar shows them whole: the
  // text leaves them as much room there as they take.
  for (const row of banner.querySelectorAll('.set-aside-copy')) {
    row.style.setProperty('--actions-width', row.lastElementChild.getBoundingClientRect().width + 'px');
  }
}

function renderStatusLine(snap) {
  const hub = snap.hub || {};
  renderLevelsDiffer(snap);
  renderAppliesDiffer(snap);
  renderSaveFailure(hub);
  renderReplicaRefused(hub);
  renderHubsApart(hub);
  renderOtherHubUnsaved(hub);
  renderSetAside(hub);
  document.getElementById('uptime').textContent = hubContact.lost ? 'uptime unknown' : 'uptime ' + fmtUptime(hub.uptime_s);
  document.getElementById('counts').textContent =
    (snap.senders || []).length + ' sender(s), ' + (snap.receivers || []).length + ' receiver(s)';
  const ha = hub.ha || {};
  setLeader(ha.role === 'standby' && typeof ha.leader_url === 'string' && ha.leader_url ? ha.leader_url : '');
  const badge = document.getElementById('haBadge');
  const peers = Number(ha.peers) || 0;
  const silent = otherHubs(ha).filter(h => h.heard === false).length;
  const takingOver = typeof ha.taking_over_from === 'string' && ha.taking_over_from ? ha.taking_over_from : '';
  badge.hidden = peers <= 0 && silent === 0 && !takingOver;
  if (!badge.hidden) {
    const standby = ha.role === 'standby';
    badge.className = 'badge ' + (ha.role === 'leader' ? 'leader' : 'standby');
    badge.textContent = standby
      ? 'STANDBY — edits go to leader (' + shortHub(ha.leader) + ')'
      : takingOver ? 'TAKING OVER — waiting for ' + shortHub(takingOver) + ' to let go'
      : ha.role === 'starting' ? 'STARTING — finding the leader'
      : 'LEADER (' + [peers ? '+' + peers + ' standby' : '', silent ? silent + ' not heard' : ''].filter(Boolean).join(', ') + ')';
  }
}

// The page's edits are made on its copy of the hub's last answer (lastSnapshot). When the hub did
// not take one, that answer is shown again with only the edits still under way: the refused edit
// goes at once, whether or not the hub answers again.
let lastAnswer = null;  // the text of the status answer lastSnapshot was made from

function showHubValues() {
  let snap;
  try { snap = JSON.parse(lastAnswer); } catch (e) { return; }
  if (!snap || typeof snap !== 'object') return;
  takeHeldLevels(snap);
  holdLocalEdits(snap, lastSnapshot, shownPoll);
  lastSnapshot = snap;
  for (const name of ALWAYS_RENDERED) if (name !== activeView) renderView(name);
  renderView(activeView);
}

// One poll at a time: a tick while one runs (a view that has just written) polls again once it
// ends. Resolves once a poll begun after the call has ended.
const poll = { running: null, again: null };

function tick() {
  if (document.hidden) return Promise.resolve();
  if (poll.running) {
    const next = () => { poll.again = null; return tick(); };
    if (!poll.again) poll.again = poll.running.then(next, next);
    return poll.again;
  }
  poll.running = pollStatus().finally(() => { poll.running = null; });
  return poll.running;
}

async function pollStatus() {
  const asked = ++pollsAsked;
  pollsOpen.add(asked);
  if (hubContact.waitingSince === null) hubContact.waitingSince = Date.now();
  let snap, res;
  try {
    res = await hubFetch('/api/status', {}, { timeoutMs: POLL_TIMEOUT_MS });
    hubAnswered();
    if (!res.ok) return;
    snap = res.json();
  } catch (e) {
    return;  // the last snapshot stays on screen, marked as not live once the hub is silent
  } finally {
    pollsOpen.delete(asked);
  }
  if (!snap || typeof snap !== 'object') return;
  lastAnswer = res.text;
  takeHeldLevels(snap);
  noteLevelDifferences(snap);
  noteAppliesDifferences(snap);
  holdLocalEdits(snap, lastSnapshot, asked);
  lastSnapshot = snap;
  shownPoll = asked;
  dropConfirmedRoutes(snap);
  rememberSnapshotNames(snap);
  renderStatusLine(snap);
  for (const name of ALWAYS_RENDERED) if (name !== activeView) renderView(name);
  renderView(activeView);
}

// ---- Meter socket -----------------------------------------------------------------------------
let metersSocket = null;

function connectMeters() {
  let ws;
  try {
    ws = new WebSocket((location.protocol === 'https:' ? 'wss:' : 'ws:') + '//' + location.host + '/ws/meters');
  } catch (e) {
    setTimeout(connectMeters, METERS_RETRY_MS);
    return;
  }
  metersSocket = ws;
  // A hub that hangs takes the connection and never answers it: given up and tried again.
  const opening = setTimeout(() => ws.close(), REQUEST_TIMEOUT_MS);
  ws.onopen = () => clearTimeout(opening);
  ws.onmessage = event => {
    let frame;
    try { frame = JSON.parse(event.data); } catch (e) { return; }
    if (!frame || typeof frame !== 'object' || typeof frame.u !== 'string') return;
    for (const view of Object.values(VIEWS)) if (view.onMeter) view.onMeter(frame);
  };
  ws.onerror = () => ws.close();
  ws.onclose = () => {
    clearTimeout(opening);
    if (metersSocket === ws) metersSocket = null;
    setTimeout(connectMeters, METERS_RETRY_MS);
  };
}

// ---- Search boxes ---------------------------------------------------------------------------
// Every view's field matches the query as a substring of each item's names plus its uuid:
// matches are highlighted, the rest dimmed, nothing hidden.
const SEARCHES = {};

function installSearch(view, spec) {
  const input = el('input', { type: 'search', placeholder: spec.placeholder, 'aria-label': spec.placeholder });
  const clear = el('button', { type: 'button', class: 'search-clear', title: 'Clear filter', hidden: true }, '×');
  const count = el('span', { class: 'search-count' });
  const bar = el('div', { class: 'search-bar' }, input, clear, count);
  const section = document.getElementById('view-' + view);
  section.insertBefore(bar, section.firstChild);
  SEARCHES[view] = { input, clear, count, spec };
  input.addEventListener('input', () => applySearch(view));
  clear.addEventListener('click', () => {
    input.value = '';
    applySearch(view);
    input.focus();
  });
}

function applySearch(view) {
  const s = SEARCHES[view];
  if (!s) return;
  const query = s.input.value.trim().toLowerCase();
  s.clear.hidden = s.input.value === '';
  const items = s.spec.items();
  let hits = 0;
  for (const item of items) {
    let hit = false;
    if (query) {
      const names = s.spec.names(item);
      const text = (names.length ? names.map(n => n.textContent).join(' ') : item.textContent) + ' ' + (item.dataset.uuid || '');
      hit = text.toLowerCase().includes(query);
      if (hit) hits++;
    }
    item.classList.toggle('search-hit', !!query && hit);
    item.classList.toggle('search-miss', !!query && !hit);
  }
  s.count.textContent = query ? hits + ' of ' + items.length + ' matched' : '';
}
