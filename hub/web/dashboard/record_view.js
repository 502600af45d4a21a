// =============================================================================================
// Record tab: arm inputs and receiver mixes, start and stop them with one request (so every file
// shares one start time), recording profiles kept on the hub and a folder picker that browses a
// node's recording folders through the hub; each node's row says where its files go and which of
// its tracks stopped on an error. Arming lives in this page only; what records is what the hub
// lists of the nodes' reports, so every page shows a take until it has stopped on every node.
// =============================================================================================

const REC_ELAPSED_MS = 500;
const REC_LOW_SECONDS = 600;
const REC_STAMP_RE = /\s*-\s*\d{8}\s+\d{4}$/;
const recArmed = new Set();   // arm keys: uuid (whole device or mix) or uuid + '#' + input channel
// How long a stop is sent again to nodes the hub does not know (yet: a hub that has just started).
const REC_STOP_RETRY_MS = 60000;
// The take this tab started: its arm keys and the tracks its start sent, which its stop sends
// again whatever is armed by then, and its start time on the hub. Mode: 'recording' while the hub
// lists it, 'stopping' from the press of Stop until the hub no longer lists it, else 'idle'.
const recState = { mode: 'idle', started: 0, timer: null, keys: new Set(), tracks: [], startNs: 0, unsent: [], missedAt: null };
// What the latest take sent for each arm key: [{uuid, path, sent}], kept after it ends so its rows
// go on saying which tracks their nodes refused, until the next take.
let recSent = new Map();
// The takes on the nodes as the hub lists them: {session, start_unix_ns, tracks: [{..., state}]}.
let recRunning = [];
// writes: the starts and stops this page has had answered; loaded: how many of them the list read
// last had seen (a list asked for before a write's answer says nothing of that write); stopping:
// the stops this page is sending and has not had answered (one that waits for a hub that did not
// answer is sent again: until then no list says what became of the take).
const recRunningLoad = { busy: false, writes: 0, loaded: 0, stopping: 0 };
let recProfiles = [];
let recSessionAuto = true;
let recRowsSignature = null;
const recRows = new Map();    // arm key -> row element

function recEl(id) { return document.getElementById(id); }

function pad2(n) { return String(n).padStart(2, '0'); }

// base + " - " + local date and time as yyyymmdd HHMM.
function datedSessionName(base) {
  const d = new Date();
  return base + ' - ' + d.getFullYear() + pad2(d.getMonth() + 1) + pad2(d.getDate()) + ' ' + pad2(d.getHours()) + pad2(d.getMinutes());
}

function fmtSize(bytes) {
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let v = Number(bytes) || 0, i = 0;
  while (v >= 1024 && i < units.length - 1) { v /= 1024; i++; }
  return (i > 0 && v < 10 ? v.toFixed(1) : String(Math.round(v))) + ' ' + units[i];
}

function fmtElapsed(ms) {
  const s = Math.max(0, Math.floor(ms / 1000));
  return pad2(Math.floor(s / 3600)) + ':' + pad2(Math.floor((s % 3600) / 60)) + ':' + pad2(s % 60);
}

function recStemsOn() { return recEl('recStems').checked; }

function splitArmKey(key) {
  const hash = key.indexOf('#');
  return hash < 0 ? { uuid: key, channel: -1 } : { uuid: key.slice(0, hash), channel: Number(key.slice(hash + 1)) };
}

function chanLabel(c) { return c.label || 'ch' + (Number(c.index) + 1); }

function recEndpointChannels(ep) {
  const n = Number(ep.channels) || inputChannels(ep).length;
  return n > 0 ? n : 0;
}

// ---- Track list -----------------------------------------------------------------------------
function recRowSpecs(snap) {
  const stems = recStemsOn();
  const groups = [];
  const inputs = [];
  for (const s of snap.senders || []) {
    const chans = inputChannels(s);
    const count = recEndpointChannels(s) || '?';
    inputs.push({
      key: s.uuid, ep: s, chan: false, name: senderNameFromUuid(s.uuid),
      sub: stems && chans.length > 1 ? 'whole device · ' + count + ' separate stems' : 'whole device · ' + count + ' ch',
    });
    if (chans.length > 1) {
      for (const c of chans) {
        inputs.push({
          key: s.uuid + '#' + Number(c.index), ep: s, chan: c, name: senderNameFromUuid(s.uuid) + ' — ' + chanLabel(c),
          sub: 'input channel ' + (Number(c.index) + 1),
        });
      }
    }
  }
  groups.push({ title: 'Inputs (recorded on each sender)', rows: inputs });
  const mixes = [];
  for (const r of snap.receivers || []) {
    const channels = Number(r.channels) || 0;
    mixes.push({
      key: r.uuid, ep: r, chan: false, name: senderNameFromUuid(r.uuid) + ' — mix',
      sub: stems && channels > 2 ? 'post-DSP mix · ' + channels + ' separate output stems' : 'final post-DSP mix',
    });
  }
  groups.push({ title: 'Mixes (recorded on each receiver)', rows: mixes });
  return groups;
}

function recRowLevel(row) {
  if (!isLive(row.ep)) return 0;
  if (row.chan) return Number(row.chan.peak) || 0;
  return Math.max(Number(row.ep.peak_l) || 0, Number(row.ep.peak_r) || 0);
}

function recBuildRow(row) {
  const box = el('input', { type: 'checkbox', class: 'rec-arm', 'aria-label': 'Arm ' + row.name });
  box.dataset.key = row.key;
  const node = el('div', { class: 'rec-row' + (row.chan ? ' chan' : '') },
    box,
    el('div', {}, nameBox('div', 'rec-name', row.name), el('div', { class: 'rec-sub', text: row.sub }),
      row.chan ? null : el('div', { class: 'rec-where' }), el('div', { class: 'rec-why', hidden: true })),
    el('span', { class: 'rec-free' }),
    levelBar(0),
    el('span', { class: 'rec-live' }));
  node.dataset.key = row.key;
  node.dataset.uuid = row.ep.uuid;
  return node;
}

function renderRecord(snap) {
  const present = new Set([...(snap.senders || []), ...(snap.receivers || [])].map(e => e.uuid));
  for (const key of [...recArmed]) if (!present.has(splitArmKey(key).uuid)) recArmed.delete(key);
  const groups = recRowSpecs(snap);
  const list = recEl('recList');
  const signature = JSON.stringify(groups.map(g => g.rows.map(r => [r.key, r.name, r.sub])));
  if (signature !== recRowsSignature) {
    recRowsSignature = signature;
    recRows.clear();
    const children = [];
    for (const g of groups) {
      if (!g.rows.length) continue;
      const rows = g.rows.map(r => { const node = recBuildRow(r); recRows.set(r.key, node); return node; });
      children.push(el('div', { class: 'rec-group' }, el('div', { class: 'rec-group-title', text: g.title }), rows));
    }
    if (!children.length) children.push(el('p', { class: 'view-empty', text: 'No senders or receivers connected.' }));
    list.replaceChildren(...children);
  }
  const recording = recState.mode !== 'idle';
  recLoadRunning();
  recLoadRoots([...(snap.senders || []), ...(snap.receivers || [])], false);
  recShowWhere();
  recRenderFailures(snap);
  for (const g of groups) {
    for (const row of g.rows) {
      const node = recRows.get(row.key);
      if (!node) continue;
      const armed = recArmed.has(row.key);
      node.querySelector('.rec-arm').checked = armed;
      node.classList.toggle('armed', armed);
      node.classList.toggle('offline', !isLive(row.ep));
      const refused = recRefusal(row.key, snap);
      const state = recording && recState.keys.has(row.key) && !refused ? recKeyState(row.key) : '';
      node.classList.toggle('recording', state === 'recording');
      node.classList.toggle('refused', !!refused);
      node.classList.toggle('unsure', state === 'not_reporting' || state === 'gone' || state === 'hub_silent');
      const free = Number(row.ep.free_disk_bytes) || 0;
      node.querySelector('.rec-free').textContent = free > 0 ? fmtSize(free) + ' free' : '';
      setLevel(node.querySelector('.lvl'), recRowLevel(row));
      const live = node.querySelector('.rec-live');
      live.textContent = refused ? '⚠ REFUSED' : REC_STATE_LABELS[state] || '';
      const why = node.querySelector('.rec-why');
      const text = refused ? 'Not recording: ' + refused : REC_STATE_WHY[state] || '';
      why.hidden = !text;
      why.textContent = text;
    }
  }
  if (recording && recState.keys.size && [...recState.keys].every(key => recRefusal(key, snap))) recAllRefused();
  recApplySearch();
  recEl('recArmedCount').textContent = recArmed.size + ' armed';
  recUpdateRemain();
}

function recRerender() { if (lastSnapshot) renderRecord(lastSnapshot); }

// Why the latest take's tracks of `key` do not record ('' while they do): the hub could not send
// one, or its node lists one among the tracks of its latest take that could not start or stopped.
function recRefusal(key, snap) {
  for (const t of recSent.get(key) || []) {
    const why = recTrackRefusal(t, snap);
    if (why) return why;
  }
  return '';
}

// Why one sent track {uuid, path, sent} does not record ('' while it does).
function recTrackRefusal(t, snap) {
  if (!t.sent) return t.error || 'not sent: the hub cannot reach this node';
  const ep = [...(snap.senders || []), ...(snap.receivers || [])].find(e => e.uuid === t.uuid);
  const failures = ep && Array.isArray(ep.record_failures) ? ep.record_failures : [];
  const failure = failures.find(f => f && String(f.path) === t.path);
  return failure ? String(failure.reason || 'refused by the node') : '';
}

// Every track of this tab's take was refused: nothing records, so the transport stops (and the
// stop closes what a node may still hold of it).
function recAllRefused() {
  const tracks = recState.tracks;
  recSetIdle();
  recEl('recElapsed').textContent = 'Nothing recorded: every track was refused';
  recSendStop(tracks).then(() => recLoadRunning());
}

// A row's state while this tab's take runs: what the hub lists of its tracks, the least sure first.
const REC_STATE_ORDER = ['not_reporting', 'gone', 'failed', 'starting', 'stopping', 'recording'];
const REC_STATE_LABELS = { recording: '● REC', starting: '… STARTING', stopping: '■ STOPPING', not_reporting: '⚠ NO REPORT',
  gone: '⚠ NOT RECORDING', failed: '⚠ FAILED', hub_silent: '⚠ NOT KNOWN' };
const REC_STATE_WHY = {
  hub_silent: 'The hub is not answering: whether it records is not known',
  not_reporting: 'Its node is not reporting: whether it records is not known',
  gone: 'Not recording: its node does not list it',
  failed: 'Not recording: its node reports it failed',
};

// The state of this tab's take's tracks of `key`: 'gone' for a track the hub does not list;
// 'starting' until a list read after the start came; 'hub_silent' while the hub does not answer
// (its last list tells how things stood, not how they stand).
function recKeyState(key) {
  if (hubContact.lost) return 'hub_silent';
  const take = recOwnTake();
  if (!take) return recRunningLoad.loaded < recRunningLoad.writes || recState.mode === 'recording' ? 'starting' : 'stopping';
  const states = (recSent.get(key) || []).filter(t => t.sent).map(t => {
    const listed = take.tracks.find(x => String(x.path) === t.path);
    return listed ? String(listed.state) : 'gone';
  });
  return REC_STATE_ORDER.find(state => states.includes(state)) || '';
}

// This tab's take as the hub lists it, or null.
function recOwnTake() {
  return recState.startNs ? recRunning.find(t => Number(t.start_unix_ns) === recState.startNs) || null : null;
}

// "Desk Mic · mix" for a listed track.
function recTrackName(t) { return senderNameFromUuid(t.target_uuid) + ' · ' + String(t.tap); }

// Rows whose name, sub-text or uuid hold the query are shown; a group only with a shown row.
function recApplySearch() {
  const input = recEl('recSearch');
  const query = input.value.trim().toLowerCase();
  recEl('recSearchClear').hidden = input.value === '';
  let shown = 0, total = 0;
  for (const group of recEl('recList').querySelectorAll('.rec-group')) {
    let any = false;
    for (const row of group.querySelectorAll('.rec-row')) {
      total++;
      const text = (row.querySelector('.rec-name').textContent + ' ' + row.querySelector('.rec-sub').textContent + ' ' + row.dataset.uuid).toLowerCase();
      const hit = !query || text.includes(query);
      row.hidden = !hit;
      if (hit) { shown++; any = true; }
    }
    group.hidden = !any;
  }
  recEl('recSearchCount').textContent = query ? shown + ' of ' + total + ' matched' : '';
}

function recArmAll() {
  for (const s of (lastSnapshot && lastSnapshot.senders) || []) {
    const chans = inputChannels(s);
    if (chans.length > 1) for (const c of chans) recArmed.add(s.uuid + '#' + Number(c.index));
    else recArmed.add(s.uuid);
  }
  recRerender();
}

// ---- What a start or stop sends --------------------------------------------------------------
// Each track carries its arm key under REC_KEY, which the request's JSON leaves out.
const REC_KEY = Symbol('arm key');
function recTracksPayload() {
  const stems = recStemsOn();
  const tracks = [];
  const add = (key, track) => { track[REC_KEY] = key; tracks.push(track); };
  for (const key of recArmed) {
    const { uuid, channel } = splitArmKey(key);
    const found = cvEndpoint(uuid);
    if (channel >= 0) { add(key, { target_uuid: uuid, channel }); continue; }
    if (stems && found && found.role === 'sender' && inputChannels(found.ep).length > 1) {
      for (const c of inputChannels(found.ep)) add(key, { target_uuid: uuid, channel: Number(c.index), tap: chanLabel(c) });
      continue;
    }
    const outs = found && found.role === 'receiver' ? Number(found.ep.channels) || 0 : 0;
    if (stems && outs > 2) {
      for (let k = 0; k < outs; k++) add(key, { target_uuid: uuid, channel: -1, out_channel: k, tap: 'out' + (k + 1) });
      continue;
    }
    add(key, { target_uuid: uuid });
  }
  return tracks;
}

// The smallest time any recording node has left on its disk at the armed tracks' data rate.
function recUpdateRemain() {
  const perNode = new Map();
  for (const t of recTracksPayload()) {
    const found = cvEndpoint(t.target_uuid);
    const whole = !(t.channel >= 0) && !(t.out_channel >= 0);
    const add = whole ? (found && Number(found.ep.channels)) || 2 : 1;
    perNode.set(t.target_uuid, (perNode.get(t.target_uuid) || 0) + add);
  }
  let best = null;
  for (const [uuid, channels] of perNode) {
    const found = cvEndpoint(uuid);
    const free = found ? Number(found.ep.free_disk_bytes) || 0 : 0;
    if (free <= 0) continue;
    const rate = channels * ((found && Number(found.ep.sample_rate)) || 48000) * 4;
    const seconds = free / rate;
    if (!best || seconds < best.seconds) best = { seconds, name: senderNameFromUuid(uuid) };
  }
  const out = recEl('recRemain');
  if (!best) { out.textContent = ''; out.classList.remove('low'); return; }
  const h = Math.floor(best.seconds / 3600), m = Math.floor((best.seconds % 3600) / 60);
  out.textContent = '~' + (h > 0 ? h + 'h ' + m + 'm' : m + 'm') + ' left (' + best.name + ')';
  out.classList.toggle('low', best.seconds < REC_LOW_SECONDS);
}

// ---- Transport ----------------------------------------------------------------------------
// A start is sent once: a start that did not reach the hub fails and says so. A stop is kept: sent
// again until the hub has answered it and has sent it to every node (a hub that has just started
// learns its nodes as they report), and the take shows as stopping meanwhile.

// Sends a stop of `tracks` until the hub has sent each to its node. Each names the file its start
// was answered with, so that it ends that take and no other. Resolves to the hub's refusal ('' when
// none) and the tracks it could not send within REC_STOP_RETRY_MS; a track the hub refuses to stop
// (its recorder writes another take) is not sent again.
async function recSendStop(tracks) {
  const until = Date.now() + REC_STOP_RETRY_MS;
  let left = tracks;
  for (;;) {
    recRunningLoad.stopping++;
    const result = await apiWrite('POST', '/api/record', { action: 'stop', tracks: left }, { keep: true })
      .finally(() => { recRunningLoad.stopping--; });
    if (!result.ok) return { refused: result.error, unsent: left };
    recRunningLoad.writes++;
    const results = result.data && Array.isArray(result.data.results) ? result.data.results : [];
    left = left.filter((t, i) => !(results[i] && (results[i].sent === true || results[i].error)));
    if (!left.length || Date.now() > until) return { refused: '', unsent: left };
    await nextHubAnswer(POLL_MS);
  }
}

function recShowElapsed() { recEl('recElapsed').textContent = fmtElapsed(Date.now() - recState.started); }

function recShowTransport() {
  const button = recEl('recBtn');
  button.textContent = { idle: '● RECORD', recording: '■ STOP', stopping: '■ STOPPING…' }[recState.mode];
  button.classList.toggle('recording', recState.mode !== 'idle');
  button.disabled = recState.mode === 'stopping';
}

async function recStart() {
  const tracks = recTracksPayload();
  if (!tracks.length) { window.alert('Arm at least one track first.'); return; }
  const warned = recWarnedRows();
  if (warned.length && !window.confirm('These armed tracks\' nodes will refuse the save folder:\n\n' +
    warned.map(w => w.name + ': ' + w.text).join('\n') + '\n\nRecord anyway?')) return;
  if (recSessionAuto) recEl('recSession').value = datedSessionName('session');
  const session = recEl('recSession').value.trim() || 'session';
  const basePath = recEl('recFolder').value.trim() || '.';
  const button = recEl('recBtn');
  button.disabled = true;
  const result = await apiWrite('POST', '/api/record', { action: 'start', session, base_path: basePath, tracks });
  const data = result.data;
  button.disabled = false;
  if (!result.ok || !data || data.ok !== true) {
    window.alert('Record start failed: ' + (result.ok ? recStartRefusals(data) || 'no armed node could be reached' : result.error));
    return;
  }
  recRunningLoad.writes++;
  recState.mode = 'recording';
  recState.started = Date.now();
  const results = Array.isArray(data.results) ? data.results : [];
  recSent = recSentTracks(tracks, results);
  Object.assign(recState, { keys: new Set(recArmed), tracks: recNamedTracks(tracks, results), startNs: Number(data.start_unix_ns) || 0, unsent: [],
    missedAt: null });
  recShowTransport();
  recShowElapsed();
  clearInterval(recState.timer);
  recState.timer = setInterval(recShowElapsed, REC_ELAPSED_MS);
  recRerender();
}

// The hub answers one result per track, in the request's order: what was sent, to which file, and
// why one was not (its node's recorder holds another take). Grouped by `keyOf(track)`.
function recSentTracks(tracks, results, keyOf = track => track[REC_KEY]) {
  const sent = new Map();
  tracks.forEach((track, i) => {
    const r = results[i] || {};
    const key = keyOf(track);
    if (!sent.has(key)) sent.set(key, []);
    sent.get(key).push({ uuid: track.target_uuid, path: String(r.path || ''), sent: r.sent === true, error: String(r.error || '') });
  });
  return sent;
}

// The tracks of a start, each naming the file the hub answered for it: what its stop sends.
function recNamedTracks(tracks, results) {
  return tracks.map((track, i) => ({ ...track, path: String((results[i] || {}).path || '') }));
}

// Why the hub refused the tracks of a start, one reason each, or ''.
function recStartRefusals(data) {
  const results = data && Array.isArray(data.results) ? data.results : [];
  return [...new Set(results.filter(r => r && r.error).map(r => String(r.error)))].join('; ');
}

// Armed rows whose where-line warns that their node will refuse the folder: {name, text}.
function recWarnedRows() {
  const warned = [];
  for (const key of recArmed) {
    const node = recRows.get(key), device = recRows.get(splitArmKey(key).uuid);  // a channel's where-line is its device's
    const line = device && device.querySelector('.rec-where.error');
    if (node && line) warned.push({ name: node.querySelector('.rec-name').textContent, text: line.textContent.replace(/^⚠\s*/, '') });
  }
  return warned;
}

// Every track the take started stops, an armed one or not. The take shows as stopping until the
// hub lists none of it; a stop that has not reached the hub stays pending meanwhile.
async function recStop() {
  if (recState.mode !== 'recording') return;
  recState.mode = 'stopping';
  recShowTransport();
  recRerender();
  const { refused, unsent } = await recSendStop(recState.tracks);
  if (refused) {
    recState.mode = 'recording';
    recShowTransport();
    showToast('Stop failed: ' + refused, true);
  }
  recState.unsent = unsent;
  recLoadRunning();
}

function recSetIdle() {
  Object.assign(recState, { mode: 'idle', keys: new Set(), tracks: [], startNs: 0, unsent: [], missedAt: null });
  clearInterval(recState.timer);
  recState.timer = null;
  recShowTransport();
}

// Whether a take this page records, which the hub's list of takes has left out, ended elsewhere.
// Its nodes may have refused every track: the hub hears that from them and leaves the take out at
// once, while the page hears it with its next status, which a loaded machine brings after the
// list. So the take ends here only once a status asked after the list first left it out has been
// drawn (drawing one ends a take whose every track it shows refused, saying so); until then a
// poll is asked for. `holder.missedAt`: the polls asked when the list first left the take out.
function recMissedForGood(holder) {
  if (holder.missedAt === null) holder.missedAt = pollsAsked;
  if (shownPoll > holder.missedAt) return true;
  tick();
  return false;
}

// The hub's list says what became of this tab's take: once none of it records, starts or stops
// any more (stopped here or from another page, or ended), the transport is idle; tracks whose
// nodes do not report, or that no stop could reach, are named: they may still record.
function recFollowHub() {
  if (recState.mode === 'idle' || recRunningLoad.stopping || recRunningLoad.loaded < recRunningLoad.writes) return;
  const take = recOwnTake();
  const tracks = take ? take.tracks : [];
  if (tracks.length) recState.missedAt = null;
  if (tracks.some(t => t.state !== 'not_reporting')) return;
  if (recState.mode === 'recording' && tracks.length) return;  // not known to have stopped
  if (recState.mode === 'recording' && !recMissedForGood(recState)) return;
  const unsure = tracks.map(recTrackName).concat(recState.unsent.map(recTrackName));
  recSetIdle();
  if (unsure.length) recEl('recElapsed').textContent = 'Stop not confirmed: ' + unsure.join(', ') + ' (its node is not reporting)';
  recRerender();
}

// ---- Takes running on the nodes ----------------------------------------------------------------
// Every take the hub lists, whoever started it: after a reload, or from another browser or a
// record node, a take still running shows here and can be stopped. This tab's own take is left
// to its transport while it runs.

// One read at a time; an answer that a start or stop sent meanwhile may have outdated is read again.
async function recLoadRunning() {
  if (recRunningLoad.busy) return;
  recRunningLoad.busy = true;
  const writes = recRunningLoad.writes;
  let takes = null;
  try {
    // The hub that leads sent the starts and stops: it knows best what became of them.
    const res = await leaderFetch('/api/record');
    const data = res.ok ? res.json() : null;
    if (data && Array.isArray(data.takes)) takes = data.takes.filter(t => t && Array.isArray(t.tracks));
  } catch (e) {
    /* the last list stays */
  }
  recRunningLoad.busy = false;
  if (writes !== recRunningLoad.writes) return recLoadRunning();
  if (takes) {
    recRunning = takes;
    recRunningLoad.loaded = writes;
  }
  recRenderRunning();
  recFollowHub();
  recNodesFollowHub();
}

// One row per take, kept while the take runs and updated in place: a poll never swaps a Stop
// button away under a press.
const recTakeRows = new Map();   // take key -> {row, take, sending}

function recTakeKey(take) { return String(take.start_unix_ns) + '|' + String(take.session); }

function recTakeRow(key) {
  const stop = el('button', { type: 'button', class: 'rec-take-stop', title: 'Stop every track of this take' }, '■ Stop');
  const entry = { take: null, sending: false };
  stop.addEventListener('click', () => recStopTake(entry, stop));
  entry.row = el('div', { class: 'rec-take' },
    el('span', { class: 'rec-take-name' }), el('span', { class: 'rec-take-when' }), el('span', { class: 'rec-take-tracks' }), stop);
  entry.row.dataset.take = key;
  return entry;
}

const REC_TRACK_NOTES = { starting: ' (starting)', stopping: ' (stopping)', not_reporting: ' (node not reporting)' };
function recTrackNote(t) {
  return t.state === 'failed' ? ' (failed: ' + String(t.reason || 'its node gave no reason') + ')' : REC_TRACK_NOTES[t.state] || '';
}

function recRenderRunning() {
  const others = recRunning.filter(t => !(recState.mode !== 'idle' && recState.startNs && Number(t.start_unix_ns) === recState.startNs));
  recEl('recRunning').hidden = others.length === 0;
  const keys = new Set(others.map(recTakeKey));
  for (const [key, entry] of recTakeRows) if (!keys.has(key)) { entry.row.remove(); recTakeRows.delete(key); }
  const list = recEl('recTakes');
  others.forEach((take, index) => {
    const key = recTakeKey(take);
    let entry = recTakeRows.get(key);
    if (!entry) { entry = recTakeRow(key); recTakeRows.set(key, entry); }
    entry.take = take;
    const started = new Date(Number(take.start_unix_ns) / 1e6);
    const texts = [String(take.session || '(no session)'), 'since ' + started.toLocaleTimeString(),
      take.tracks.map(t => recTrackName(t) + recTrackNote(t)).join(', ')];
    const spans = entry.row.querySelectorAll('span');
    texts.forEach((text, i) => { if (spans[i].textContent !== text) spans[i].textContent = text; });
    const stop = entry.row.querySelector('.rec-take-stop');
    const stopping = entry.sending || take.tracks.every(t => t.state === 'stopping');
    stop.disabled = stopping;
    stop.textContent = stopping ? '■ Stopping…' : '■ Stop';
    if (list.children[index] !== entry.row) list.insertBefore(entry.row, list.children[index] || null);
  });
}

async function recStopTake(entry, button) {
  entry.sending = true;
  button.disabled = true;
  button.textContent = '■ Stopping…';
  const { refused } = await recSendStop(entry.take.tracks);
  entry.sending = false;
  if (refused) showToast('Stop failed: ' + refused, true);
  recLoadRunning();
}

// ---- Tracks that stopped on an error -----------------------------------------------------------
// A node lists the tracks of its latest take that could not start or stopped (a full disk, a
// refused folder) until its next take begins.
let recFailuresSignature = null;

function recRenderFailures(snap) {
  const items = [];
  for (const ep of [...(snap.senders || []), ...(snap.receivers || [])]) {
    for (const f of Array.isArray(ep.record_failures) ? ep.record_failures : []) if (f && typeof f === 'object') items.push({ uuid: ep.uuid, f });
  }
  const texts = items.map(({ uuid, f }) => [senderNameFromUuid(uuid) + ' · ' + String(f.tap || '?'), String(f.reason || ''), String(f.path || '')]);
  const signature = JSON.stringify(texts);
  if (signature === recFailuresSignature) return;
  recFailuresSignature = signature;
  recEl('recFailures').hidden = texts.length === 0;
  recEl('recFailureList').replaceChildren(...texts.map(([track, why, file]) => el('div', { class: 'rec-failure' },
    el('span', { class: 'rec-failure-track', text: track }),
    el('span', { class: 'rec-failure-why', text: why }),
    el('span', { class: 'rec-failure-path', text: file }))));
}

// ---- Where each node writes ---------------------------------------------------------------------
// A node records only below its recording folders, and a blank or relative folder lies inside the
// first. They are asked of each node through the hub when the tab or a record-node dialog opens and
// when a node comes, registers anew or names its folder browser, never on every poll. A node that
// has not named its folder browser yet (one just started names it in a later register) is not
// asked: it is shown waiting, and asked at the first poll that shows its folder browser.
const recRoots = new Map();        // uuid -> {key, busy, roots: absolute paths, error, unnamed}
const recRootsViews = new Set();   // open dialogs' where-lines: {box, update}

function recRootsKey(ep) { return String(ep.ip) + ':' + String(ep.port) + (ep.file_browser === false ? ' unnamed' : ''); }

// Asks the live endpoints among `endpoints` for their recording folders: those not asked yet or
// registered anew since (`fresh`: all of them), one question per node at a time.
function recLoadRoots(endpoints, fresh) {
  for (const ep of endpoints) {
    if (!ep || !isLive(ep)) continue;
    const known = recRoots.get(ep.uuid);
    const key = recRootsKey(ep);
    if (known && (known.busy || (!fresh && known.key === key))) continue;
    if (ep.file_browser === false) {
      recRoots.set(ep.uuid, { key, busy: false, roots: [], error: '', unnamed: true });
      recRootsChanged();
    } else {
      recReadRoots(ep.uuid, key, known);
    }
  }
}

// The nodes asked before whose answer the snapshot outdates (registered anew, folder browser
// named) are asked again, whichever view shows them.
function recFollowRoots(snap) {
  recLoadRoots([...(snap.senders || []), ...(snap.receivers || [])].filter(ep => ep && recRoots.has(ep.uuid)), false);
}

async function recReadRoots(uuid, key, known) {
  const entry = { key, busy: true, roots: known ? known.roots : [], error: known ? known.error : '' };
  recRoots.set(uuid, entry);
  const result = await apiWrite('POST', '/api/fs', { target_uuid: uuid, op: 'list', path: '' }, { read: true });
  const data = result.data;
  entry.roots = [];
  if (!result.ok) entry.error = result.error;
  else if (!data || typeof data !== 'object' || data.error !== undefined) entry.error = String((data && data.error) || 'no answer');
  else if (data.path !== '' || !Array.isArray(data.entries)) entry.error = 'the node does not name its recording folders';
  else {
    entry.roots = data.entries.map(e => String(e && e.path));
    entry.error = entry.roots.length ? '' : 'no recording folder';
  }
  entry.busy = false;
  recRootsChanged();
}

function recRootsChanged() {
  recShowWhere();
  for (const view of [...recRootsViews]) {
    if (view.box.isConnected) view.update();
    else recRootsViews.delete(view);
  }
}

// Keeps `update` (which repaints the where-lines inside `box`) current while `box` is shown.
function recWatchRoots(box, update) { recRootsViews.add({ box, update }); }

function recBelow(folder, root) { return folder === root || folder.startsWith(root.endsWith('/') ? root : root + '/'); }

// Where the files of `uuid` go with `folder` as typed: {text, title, cls}. A blank folder names the
// node's recording folders when `blankNamesRoots`, else their first.
function recWhere(uuid, folder, blankNamesRoots) {
  const known = recRoots.get(uuid);
  if (!known) return { text: '', cls: '' };
  if (known.unnamed) return { text: '… the node has not named its recording folders yet', cls: 'pending' };
  if (known.error) return { text: '⚠ ' + known.error, cls: 'error' };
  if (!known.roots.length) return { text: '→ …', cls: 'pending' };
  const roots = known.roots;
  const title = 'Recording folders of this node: ' + roots.join(', ');
  const typed = String(folder || '').trim();
  if (!typed && blankNamesRoots) return { text: 'Recording folders: ' + roots.join(', '), title, cls: 'unset' };
  const parts = typed.split('/').filter(p => p && p !== '.');
  if (parts.includes('..')) return { text: '⚠ ' + typed + ': a folder with \'..\' is refused', title, cls: 'error' };
  const target = typed.startsWith('/') ? '/' + parts.join('/')
    : parts.length ? roots[0].replace(/\/+$/, '') + '/' + parts.join('/') : roots[0];
  const others = roots.filter(r => !recBelow(target, r));
  if (others.length === roots.length) return { text: '⚠ ' + target + ' is outside the recording folders: ' + roots.join(', '), title, cls: 'error' };
  return { text: '→ ' + target + (others.length ? ' (also allowed: ' + others.join(', ') + ')' : ''), title, cls: '' };
}

function recPaintWhere(line, where) {
  line.textContent = where.text;
  line.title = where.title || '';
  line.className = 'rec-where' + (where.cls ? ' ' + where.cls : '');
}

function recShowWhere() {
  const folder = recEl('recFolder').value;
  for (const node of recRows.values()) {
    const line = node.querySelector('.rec-where');
    if (line) recPaintWhere(line, recWhere(node.dataset.uuid, folder, false));
  }
}

// ---- Profiles --------------------------------------------------------------------------------
async function recLoadProfiles(select) {
  try {
    const res = await leaderFetch('/api/record_profiles');
    if (!res.ok) return;
    const list = res.json();
    recProfiles = Array.isArray(list) ? list.filter(p => p && typeof p.name === 'string') : [];
  } catch (e) {
    return;
  }
  const box = recEl('recProfile');
  const keep = select !== undefined ? select : box.value;
  box.replaceChildren(el('option', { value: '' }, '— none —'), ...recProfiles.map(p => el('option', { value: p.name }, p.name)));
  box.value = recProfiles.some(p => p.name === keep) ? keep : '';
}

function recChooseProfile() {
  const p = recProfiles.find(x => x.name === recEl('recProfile').value);
  if (!p) return;
  recEl('recFolder').value = p.base_path || '';
  if (p.session_default) {
    recEl('recSession').value = datedSessionName(p.session_default);
    recSessionAuto = true;
  }
}

async function recSaveProfile() {
  const folder = recEl('recFolder').value.trim();
  if (!folder) { window.alert('Set a save folder before saving a profile.'); return; }
  const prefix = recEl('recSession').value.replace(REC_STAMP_RE, '').trim();
  const name = window.prompt('Profile name:', recEl('recProfile').value || prefix || 'My venue');
  if (!name) return;
  const result = await apiWrite('POST', '/api/record_profiles', { name, base_path: folder, session_default: prefix });
  const refused = sayRefused('Profile not saved', result);
  await recLoadProfiles(refused ? undefined : name);
}

async function recDeleteProfile() {
  const name = recEl('recProfile').value;
  if (!name || !window.confirm('Delete profile "' + name + '"?')) return;
  sayRefused('Profile not deleted', await apiWrite('DELETE', '/api/record_profiles', { name }));
  await recLoadProfiles();
}

// ---- Dialogs -------------------------------------------------------------------------------------
// The dashboard's modal with its title; a press beside the box closes it without saving.
function recModal(id, title) {
  const modal = fxModal(id, title);
  modal.box.classList.add('rec-dialog');
  return modal;
}

// ---- Folder picker -----------------------------------------------------------------------------
// The machine an endpoint records on, as the folder picker and the record-node dialog name it
// (with its address where two machines carry one host name, as everywhere machines are grouped).
function recMachineName(ep) {
  const name = String(ep.name || '');
  if (ep.hostname) return machineKey(ep);
  return (name.includes(' / ') ? name.split(' / ')[0] : name) || ep.ip || String(ep.uuid).slice(0, 8);
}

// The machines that can be browsed: one entry each (senders first), addressed by its first endpoint.
function recMachines(snap) {
  const seen = new Map();
  for (const ep of [...(snap.senders || []), ...(snap.receivers || [])]) {
    const machine = recMachineName(ep);
    if (!seen.has(machine)) seen.set(machine, { machine, uuid: ep.uuid });
  }
  return [...seen.values()];
}

// Opens the picker at the machine's recording folders; `field` is the input that "Use this folder"
// fills. `only`: one machine, locked. A node lists and creates folders only below its recording
// folders; what it refuses is shown in its own words.
function recOpenPicker(field, only) {
  const machines = only ? [only] : recMachines(lastSnapshot || {});
  if (!machines.length) { window.alert('No connected nodes to browse.'); return; }
  const { box, close } = recModal('recPicker', 'Choose save folder');
  const pick = el('select', { class: 'rec-picker-machine', disabled: !!only },
    machines.map((m, i) => el('option', { value: String(i) }, m.machine)));
  const pathLine = el('div', { class: 'rec-picker-path' });
  const freeLine = el('div', { class: 'rec-sub' });
  const refusal = el('div', { class: 'rec-warn rec-picker-error' });
  const entries = el('div', { class: 'rec-picker-list' });
  const up = el('button', { type: 'button' }, '↑ Up');
  const mkdir = el('button', { type: 'button' }, 'New folder');
  const use = el('button', { type: 'button', class: 'primary' }, 'Use this folder');
  const cancel = el('button', { type: 'button' }, 'Cancel');
  box.append(el('div', { class: 'rec-picker-tools' }, pick, up, mkdir),
    pathLine, freeLine, refusal, entries, el('div', { class: 'modal-actions' }, cancel, use));
  // The folder shown ('' = the list of recording folders), the one above it, and the machine the
  // heading names.
  let current = '', parent = '', shownMachine = null, asked = 0;
  const machine = () => machines[Number(pick.value) || 0];
  const fsCall = async (op, path) => {
    const result = await apiWrite('POST', '/api/fs', { target_uuid: machine().uuid, op, path }, { read: op === 'list' });
    if (!result.ok) return { error: result.error };
    return result.data && typeof result.data === 'object' ? result.data : { error: 'no answer' };
  };
  const show = answer => {
    shownMachine = machine();
    current = typeof answer.path === 'string' ? answer.path : '';
    parent = typeof answer.parent === 'string' ? answer.parent : '';
    const roots = current === '';
    pathLine.textContent = roots ? 'Recording folders of ' + machine().machine : current + (answer.writable ? '' : '  (read-only)');
    freeLine.textContent = Number(answer.free_bytes) > 0 ? fmtSize(answer.free_bytes) + ' free' : '';
    up.disabled = mkdir.disabled = use.disabled = roots;
    const rows = (Array.isArray(answer.entries) ? answer.entries : []).map(e => {
      const row = el('div', { class: 'rec-picker-entry', text: '📁 ' + String(e.name) });
      row.addEventListener('click', () => load(String(e.path)));
      return row;
    });
    entries.replaceChildren(...(rows.length ? rows
      : [el('div', { class: 'rec-sub', text: roots ? 'No recording folders.' : 'No sub-folders.' })]));
  };
  // A refused folder leaves the one shown in place, with the node's reason above it. A machine that
  // does not answer at all is named with the reason, and nothing of the machine shown before stays
  // to be taken for its folders.
  const load = async path => {
    const mine = ++asked;
    refusal.textContent = '';
    if (!entries.childElementCount) entries.append(el('div', { class: 'rec-sub', text: 'Loading…' }));
    const answer = await fsCall('list', path);
    if (mine !== asked) return;
    if (answer.error !== undefined) {
      if (shownMachine !== machine()) show({ path: '', entries: [] });
      refusal.textContent = String(answer.error);
      if (entries.querySelector('.rec-picker-entry') === null) entries.replaceChildren();
      return;
    }
    show(answer);
  };
  pick.addEventListener('change', () => { entries.replaceChildren(); load(''); });
  up.addEventListener('click', () => load(parent));
  mkdir.addEventListener('click', async () => {
    const name = window.prompt('New folder name:');
    if (!name) return;
    const answer = await fsCall('mkdir', (current.endsWith('/') ? current : current + '/') + name);
    if (answer.error !== undefined) window.alert(String(answer.error));
    else load(current);
  });
  use.addEventListener('click', () => { field.value = current; field.dispatchEvent(new Event('input')); close(); });
  cancel.addEventListener('click', close);
  up.disabled = mkdir.disabled = use.disabled = true;
  load('');
}

// ---- Wiring ------------------------------------------------------------------------------------
(() => {
  recEl('recSession').value = datedSessionName('session');
  recEl('recSession').addEventListener('input', () => { recSessionAuto = false; });
  recEl('recStems').addEventListener('change', () => {
    recEl('recStemsWarn').hidden = recStemsOn();
    recRerender();
  });
  recEl('recBtn').addEventListener('click', () => (recState.mode === 'recording' ? recStop() : recState.mode === 'idle' ? recStart() : null));
  recEl('recProfile').addEventListener('change', recChooseProfile);
  recEl('recSaveProfile').addEventListener('click', recSaveProfile);
  recEl('recDeleteProfile').addEventListener('click', recDeleteProfile);
  recEl('recBrowse').addEventListener('click', () => recOpenPicker(recEl('recFolder')));
  recEl('recArmAll').addEventListener('click', recArmAll);
  recEl('recDisarmAll').addEventListener('click', () => { recArmed.clear(); recRerender(); });
  recEl('recList').addEventListener('change', event => {
    const box = event.target.closest('.rec-arm');
    if (!box) return;
    if (box.checked) recArmed.add(box.dataset.key);
    else recArmed.delete(box.dataset.key);
    recRerender();
  });
  recEl('recSearch').addEventListener('input', recApplySearch);
  recEl('recSearchClear').addEventListener('click', () => {
    recEl('recSearch').value = '';
    recApplySearch();
    recEl('recSearch').focus();
  });
  recEl('recFolder').addEventListener('input', recShowWhere);
  registerView('record', {
    render: renderRecord,
    // Opening the tab asks every node again where it records.
    enter: () => {
      if (lastSnapshot) recLoadRoots([...(lastSnapshot.senders || []), ...(lastSnapshot.receivers || [])], true);
      renderView('record');
    },
  });
  recLoadProfiles();
})();
