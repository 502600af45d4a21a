// =============================================================================================
// Full List: every sender and receiver as a card, grouped by machine. Rendered on every poll.
// =============================================================================================

const LIST_COLUMNS = ['senders', 'receivers'];

function listCardBody(ep, isReceiver) {
  const live = isLive(ep);
  const node = el('div', { class: 'card' + (isReceiver ? ' receiver' : '') });
  if (!live) node.classList.add('offline');
  if (ep.uuid_collision === true) node.classList.add('collision');
  const edit = isReceiver && editorState[ep.uuid];
  if (edit && !sameRoute(edit, ep)) node.classList.add('edited');

  const head = el('div', { class: 'card-head' }, statusDot(ep), nameBox('span', 'card-name', nodeLabel(ep.uuid) || ep.name || ep.hostname || ep.uuid));
  if (isReceiver && ep.muted === true) head.append(el('span', { class: 'muted-mark', title: 'Muted' }, '🔇'));
  node.append(head);

  const port = Number(ep.port) || 0;
  node.append(el('div', { class: 'card-addr' }, addressParts(ep.ip, isReceiver ? 0 : port)));
  if (ep.uuid_collision === true) {
    node.append(el('div', { class: 'collision-warn' },
      '⚠ UUID collision: another endpoint at ' + (ep.uuid_collision_other_ip || '?') +
      ' reports under this same identity at once; what it sends is ignored. Delete ', el('code', { text: 'kestrune_id_*' }),
      ' on one of them and restart.'));
  }
  let meta = (Number(ep.sample_rate) || 0) + ' Hz / ' + (Number(ep.channels) || 0) + 'ch — ' + (live ? String(ep.state || '') : 'offline');
  if (isReceiver) meta += ' · ' + (noAudioText(ep, (lastSnapshot && lastSnapshot.senders) || []) || 'listening to ' + listeningTo(ep));
  node.append(el('div', { class: 'card-meta', text: meta }));

  const grey = isReceiver && ep.muted === true;
  node.append(el('div', { class: 'card-bars' },
    'L', levelBar(live ? ep.peak_l : 0, grey), 'R', levelBar(live ? ep.peak_r : 0, grey)));
  node.append(el('div', { class: 'card-stats', text: fmtCount(ep.packets_rx) + ' rx, ' + fmtCount(ep.packets_lost) + ' lost' }));
  if (Array.isArray(ep.channels_detail) && ep.channels_detail.length) node.append(...channelGroups(ep.channels_detail, live));
  const devices = isReceiver ? ep.output_devices : ep.input_devices;
  if (Array.isArray(devices) && devices.length) node.append(deviceChoice(ep, devices, isReceiver));
  if (typeof ep.aac_url === 'string' && /^https?:\/\//.test(ep.aac_url) && live) {
    node.append(el('div', { class: 'card-preview' },
      isReceiver ? el('div', { text: 'Final mix (AAC):' }) : null,
      el('audio', { controls: true, preload: 'none', src: ep.aac_url }),
      el('a', { href: ep.aac_url, target: '_blank', rel: 'noopener noreferrer', text: 'open stream' })));
  }
  return node;
}

// The senders the hub has the receiver play, by name, a tap with what it takes; without any, the
// address the receiver reports playing (a sender named on its command line).
function listeningTo(r) {
  const feeds = receiverFeeds(r);
  if (feeds.length) {
    return feeds.map(f => senderNameFromUuid(f.sender) + (f.tap && (f.channel >= 0 || f.out >= 0) ? ' ' + tapText(f.channel, f.out) : '')).join(' + ');
  }
  return r.current_peer_ip ? r.current_peer_ip + ':' + r.current_peer_port : '(no peer)';
}

function channelGroups(details, live) {
  const groups = [];
  for (const output of [false, true]) {
    const rows = details.filter(c => (c.is_output === true) === output);
    if (!rows.length) continue;
    const grid = el('div', { class: 'chan-rows' });
    for (const c of rows) {
      const label = c.label ? String(c.label) : String((Number(c.index) || 0) + 1);
      const bar = levelBar(!output && live ? c.peak : 0);
      if (!output) bar.dataset.chan = String(c.index);
      grid.append(el('span', { class: 'chan-label', text: label }), bar);
    }
    const word = output ? ' output channels' : ' input channels';
    groups.push(rows.length > 2
      ? el('details', { class: 'chan-group' }, el('summary', { text: rows.length + word }), grid)
      : grid);
  }
  return groups;
}

function deviceChoice(ep, devices, isReceiver) {
  const select = el('select', { 'aria-label': isReceiver ? 'Output device' : 'Input device' });
  devices.forEach((d, i) => {
    const text = String(d.name) + ' (' + (Number(d.channels) || 0) + 'ch)' + (d.is_default === true ? ' [default]' : '');
    select.append(el('option', { value: String(i), text }));
  });
  const shownIndex = node => {
    const selected = node && node.selected_device_index;
    return typeof selected === 'number' && selected >= 0 && selected < devices.length ? selected : -1;
  };
  select.selectedIndex = shownIndex(ep);
  select.addEventListener('change', async () => {
    const key = isReceiver ? 'receiver_uuid' : 'sender_uuid';
    const result = await apiWrite('POST', '/api/select_device', { [key]: ep.uuid, index: Number(select.value) });
    if (result.ok) {
      showToast(isReceiver ? 'Output device set' : 'Input device set');
      return;
    }
    showToast('Device change failed: ' + result.error, true);
    // The menu, which a poll leaves alone while it has the focus, shows the device that holds.
    const now = ((lastSnapshot && (isReceiver ? lastSnapshot.receivers : lastSnapshot.senders)) || []).find(e => e.uuid === ep.uuid);
    select.selectedIndex = shownIndex(now || ep);
  });
  return el('label', { class: 'card-device' }, isReceiver ? 'Output' : 'Input', select);
}

// What a card shows, apart from what changes all the time (levels arrive over the meter socket,
// the counters are written in place): a card is rebuilt only when this changes.
function cardSignature(ep) {
  const shown = Object.assign({}, ep);
  for (const key of ['last_seen_ms_ago', 'peak_l', 'peak_r', 'packets_rx', 'packets_lost']) delete shown[key];
  if (Array.isArray(ep.channels_detail)) shown.channels_detail = ep.channels_detail.map(c => [c.index, c.label, c.is_output]);
  return JSON.stringify([shown, isLive(ep), editorState[ep.uuid] || null, listeningTo(ep)]);
}

// Cards the poll must leave alone: one with unsaved route edits, one holding the keyboard focus,
// one playing its stream.
function cardIsBusy(card) {
  if (card.classList.contains('receiver') && editorState[card.dataset.uuid]) return true;
  if (card.contains(document.activeElement)) return true;
  const audio = card.querySelector('audio');
  return !!(audio && !audio.paused);
}

function machineGroup(column, machine) {
  for (const g of column.children) if (g.dataset.machine === machine) return g;
  const cards = el('div', { class: 'cards' });
  const summary = el('summary');
  const group = el('details', { class: 'machine' }, summary, cards);
  group.dataset.machine = machine;
  group.open = storeGet('ks_machine_open:' + column.id + ':' + machine, '1') !== '0';
  group.addEventListener('toggle', () => storeSet('ks_machine_open:' + column.id + ':' + machine, group.open ? '1' : '0'));
  column.append(group);
  return group;
}

function patchEndpoints(columnId, endpoints) {
  const column = document.getElementById(columnId);
  const isReceiver = columnId === 'receivers';
  const wanted = new Map(endpoints.map(ep => [ep.uuid, ep]));
  for (const card of column.querySelectorAll('.card')) {
    if (!wanted.has(card.dataset.uuid)) {
      if (isReceiver) delete editorState[card.dataset.uuid];
      card.remove();
    }
  }
  const order = [];
  for (const ep of endpoints) {
    const machine = machineKey(ep);
    const group = machineGroup(column, machine);
    const cards = group.querySelector('.cards');
    let card = column.querySelector('.card[data-uuid="' + CSS.escape(ep.uuid) + '"]');
    const signature = cardSignature(ep);
    if (!card || (card.dataset.signature !== signature && !cardIsBusy(card))) {
      const fresh = listCardBody(ep, isReceiver);
      fresh.dataset.uuid = ep.uuid;
      fresh.dataset.signature = signature;
      if (card) {
        const open = new Set([...card.querySelectorAll('details.chan-group[open] > summary')].map(s => s.textContent));
        for (const d of fresh.querySelectorAll('details.chan-group')) if (open.has(d.firstChild.textContent)) d.open = true;
        card.replaceWith(fresh);
      }
      card = fresh;
    }
    if (card.parentNode !== cards) cards.append(card);
    const stats = card.querySelector('.card-stats');
    if (stats) stats.textContent = fmtCount(ep.packets_rx) + ' rx, ' + fmtCount(ep.packets_lost) + ' lost';
    order.push(group);
  }
  for (const group of [...column.children]) {
    const count = group.querySelectorAll('.card').length;
    if (!count) { group.remove(); continue; }
    group.firstChild.textContent = group.dataset.machine + ' (' + count + ')';
  }
  // Groups and cards follow the snapshot's order.
  placeChildren(column, [...new Set(order)]);
  const cardsOf = new Map();
  for (const ep of endpoints) {
    const card = column.querySelector('.card[data-uuid="' + CSS.escape(ep.uuid) + '"]');
    if (!card) continue;
    if (!cardsOf.has(card.parentNode)) cardsOf.set(card.parentNode, []);
    cardsOf.get(card.parentNode).push(card);
  }
  for (const [cards, list] of cardsOf) placeChildren(cards, list);
}

function listCard(uuid) {
  const selector = '.card[data-uuid="' + CSS.escape(uuid) + '"]';
  return document.querySelector('#receivers ' + selector) || document.querySelector('#senders ' + selector);
}

registerView('list', {
  render(snap) {
    patchEndpoints('senders', snap.senders || []);
    patchEndpoints('receivers', snap.receivers || []);
  },
  onMeter(frame) {
    const card = listCard(frame.u);
    if (!card) return;
    const bars = card.querySelectorAll('.card-bars .lvl');
    if (typeof frame.pl === 'number') setLevel(bars[0], frame.pl);
    if (typeof frame.pr === 'number') setLevel(bars[1], frame.pr);
    if (Array.isArray(frame.c) && !card.classList.contains('receiver')) {
      for (const c of frame.c) {
        if (!c || typeof c.p !== 'number') continue;
        setLevel(card.querySelector('.lvl[data-chan="' + CSS.escape(String(c.idx)) + '"]'), c.p);
      }
    }
  },
  search: {
    placeholder: 'Filter senders / receivers by name…',
    items: () => [...document.querySelectorAll('#view-list .card')],
    names: card => [...card.querySelectorAll('.card-name, .card-addr')],
  },
});

// =============================================================================================
// Routes as the views edit them: a primary sender and further senders, all feeding the receiver.
// Simple Connections stages edits and saves them together; the Node Router saves each at once.
// =============================================================================================

function snapshotRoute(r) {
  return {
    primary: typeof r.assigned_primary_uuid === 'string' ? r.assigned_primary_uuid : '',
    fallbacks: Array.isArray(r.assigned_fallbacks) ? r.assigned_fallbacks.filter(u => typeof u === 'string') : [],
  };
}

function routeSenders(route) { return (route.primary ? [route.primary] : []).concat(route.fallbacks); }

// What the hub has a receiver play, as the snapshot holds it: each sender of its route whole, then
// each channel tap, once per (sender, channel, output); `tap` tells the two apart. A whole-sender
// tap of a routed sender is the route's own entry.
function receiverFeeds(r) {
  const feeds = [], seen = new Set();
  const add = (sender, channel, out, tap) => {
    const key = feedKey(sender, channel, out);
    if (!sender || seen.has(key)) return;
    seen.add(key);
    feeds.push({ sender, channel, out, tap });
  };
  for (const u of routeSenders(snapshotRoute(r))) add(u, -1, -1, false);
  for (const t of Array.isArray(r.taps) ? r.taps : []) {
    if (t && typeof t.sender === 'string') add(t.sender, tapIndex(t.channel), tapIndex(t.out_channel), true);
  }
  return feeds;
}

function tapIndex(value) { return Number.isInteger(value) && value >= 0 ? value : -1; }

// A feed's chain key: the sender, then "#" and its channel and "@" and its output when it has them.
function feedKey(sender, channel, out) {
  return sender + (channel >= 0 ? '#' + channel : '') + (out >= 0 ? '@' + out : '');
}

// What a tap takes: "ch 3", "device", "ch 3 → out 2".
function tapText(channel, out) {
  return (channel >= 0 ? 'ch ' + (channel + 1) : 'device') + (out >= 0 ? ' → out ' + (out + 1) : '');
}

function routeWith(route, sender) {
  if (routeSenders(route).includes(sender)) return route;
  if (!route.primary) return { primary: sender, fallbacks: route.fallbacks.slice() };
  return { primary: route.primary, fallbacks: route.fallbacks.concat([sender]) };
}

function routeWithout(route, sender) {
  const fallbacks = route.fallbacks.filter(u => u !== sender);
  if (route.primary === sender) return { primary: fallbacks.shift() || '', fallbacks };
  return { primary: route.primary, fallbacks };
}

// Writes one receiver's route into a configuration read from the hub. Every route goes back
// without "effect_chains", so the hub keeps the chains it holds: a chain edited while this page
// was saving is not replaced by the copy read a moment earlier.
function putRouteInto(config, receiverUuid, route) {
  if (!Array.isArray(config.routes)) config.routes = [];
  const index = config.routes.findIndex(r => r && r.receiver_uuid === receiverUuid);
  const existing = index >= 0 ? config.routes[index] : null;
  const entry = {
    receiver_uuid: receiverUuid,
    receiver_name: existing && typeof existing.receiver_name === 'string' ? existing.receiver_name : '',
    primary_sender_uuid: route.primary,
    fallback_sender_uuids: route.fallbacks.slice(),
  };
  if (index >= 0) config.routes[index] = entry;
  else config.routes.push(entry);
  for (const r of config.routes) if (r && typeof r === 'object') delete r.effect_chains;
}

// The configuration as the hub that leads holds it, and the tag of its generation; throws with the
// hub's error text, or that it did not answer.
async function readConfig() {
  const res = await leaderFetch('/api/config');
  let data = null;
  try { data = res.json(); } catch (e) { data = null; }
  if (!res.ok) throw new Error(data && typeof data.error === 'string' ? data.error : 'HTTP ' + res.status);
  if (!data || typeof data !== 'object' || Array.isArray(data)) throw new Error('unexpected configuration');
  return { config: data, tag: res.headers.get('ETag') };
}

// This page's tap edits still under way, one after another. A configuration save (editConfig)
// waits for them before it reads, so that a save begun while one runs (✕ then Save, a deleted
// wire) is not refused for an edit of this very page.
let ownTapEdits = Promise.resolve();
function tapEdit(edit) {
  const run = ownTapEdits.then(edit);
  ownTapEdits = run.catch(() => {});
  return run;
}

// Makes `edit` to the configuration as the leader holds it and writes it back, naming what was
// read: when the leader took another edit in between (412), it reads again and redoes the edit,
// so an edit another page made meanwhile is never written over. Counts as a change waiting for
// the hub from the start; resolves to apiWrite's result, a read that failed as its error.
async function editConfig(edit) {
  await ownTapEdits;  // read what this page's own tap edits left, not a generation they move on
  for (let attempt = 1; ; ++attempt) {
    const reading = beginChange();
    let read;
    try {
      read = await readConfig();
    } catch (e) {
      return { ok: false, error: errorText(e) };
    } finally {
      reading();
    }
    edit(read.config);
    const result = await apiWrite('PUT', '/api/config', read.config, { headers: read.tag ? { 'If-Match': read.tag } : {} });
    if (result.ok || result.status !== 412 || attempt >= 5) return result;
  }
}

// ---- Staged edits and the save bars ---------------------------------------------------------
// While a save is under way its bars say so and take no other press: what it writes is settled
// only once the hub has answered, or the save has failed saying so.
let routesSaving = false;

function refreshSaveBars() {
  const staged = Object.keys(graphPending).length > 0;
  for (const bar of document.querySelectorAll('.save-bar')) {
    bar.hidden = !staged && !routesSaving;
    bar.classList.toggle('saving', routesSaving);
    bar.firstElementChild.textContent = routesSaving ? '⏳ Saving route changes…' : 'Unsaved route changes';
    for (const button of bar.querySelectorAll('button')) button.disabled = routesSaving;
  }
}
routeHooks.push(refreshSaveBars);

function stageRoute(receiverUuid, route) {
  graphPending[receiverUuid] = route;
  editorState[receiverUuid] = route;
}

function stagedEditsDone() {
  refreshSaveBars();
  renderView(activeView);
}

async function saveStagedRoutes() {
  if (routesSaving) return;
  routesSaving = true;
  refreshSaveBars();
  const saving = Object.entries(graphPending);
  let result;
  try {
    result = await editConfig(config => {
      for (const [uuid, route] of saving) putRouteInto(config, uuid, route);
    });
  } catch (e) {
    result = { ok: false, error: errorText(e) };
  }
  routesSaving = false;
  if (result.ok) {
    for (const [uuid, route] of saving) {
      if (graphPending[uuid] !== route) continue;
      delete graphPending[uuid];
      delete editorState[uuid];
    }
    showToast('Routes saved');
    tick();
  } else {
    showToast('Save failed: ' + result.error, true);
  }
  stagedEditsDone();
}

// The staged routes go, and every view stops drawing them at once.
function discardStagedRoutes() {
  for (const uuid of Object.keys(graphPending)) delete graphPending[uuid];
  for (const uuid of Object.keys(editorState)) delete editorState[uuid];
  stagedEditsDone();
  tick();
}

for (const bar of document.querySelectorAll('.save-bar')) {
  bar.addEventListener('click', event => {
    const button = event.target.closest('button');
    if (button && button.dataset.act === 'save') saveStagedRoutes();
    else if (button && button.dataset.act === 'discard') discardStagedRoutes();
  });
}

// A node's short name: the name the operator gave it, else its own name without the machine prefix
// that nodes often carry.
function shortName(ep) {
  const label = nodeLabel(ep.uuid);
  if (label) return label;
  const name = String(ep.name || ep.hostname || ep.uuid || '');
  const prefix = machineName(ep) + ' / ';
  return name.startsWith(prefix) ? name.slice(prefix.length) : name;
}

function inputChannels(ep) {
  return Array.isArray(ep.channels_detail) ? ep.channels_detail.filter(c => c && c.is_output !== true) : [];
}
function outputChannels(ep) {
  return Array.isArray(ep.channels_detail) ? ep.channels_detail.filter(c => c && c.is_output === true) : [];
}

// The sender a receiver is listening to: the one at its peer address, else the first with that port.
function senderAtPeer(r, senders) {
  if (!r.current_peer_ip && !r.current_peer_port) return null;
  const port = Number(r.current_peer_port) || 0;
  return senders.find(s => s.ip === r.current_peer_ip && (Number(s.port) || 0) === port) ||
    (port ? senders.find(s => (Number(s.port) || 0) === port) : null) || null;
}

// The sender ("ip:port") from which a receiver gets no audio though it subscribes to it, as its
// status says ('' while audio arrives); the receiver then names that sender as its peer.
function noAudioFrom(r) { return isLive(r) && typeof r.no_audio_from === 'string' ? r.no_audio_from : ''; }

function noAudioText(r, senders) {
  if (!noAudioFrom(r)) return '';
  const s = senderAtPeer(r, senders);
  return 'no audio arriving from ' + (s ? shortName(s) : r.no_audio_from);
}

// The sender uuid a chain key names: the key cut at its first '#', then at its first '@'.
function chainKeySender(key) { return String(key).split('#')[0].split('@')[0]; }

// =============================================================================================
// Simple Connections: senders and receivers in two columns, routes as wires between them.
// =============================================================================================

const graphExpanded = new Set();
let graphDrag = null;       // the wire being dragged
let graphSelected = null;   // {sender, receiver, channel, out, tap}: the selected wire

function graphEffectiveRoute(r) {
  const staged = graphPending[r.uuid];
  return staged ? { primary: staged.primary, fallbacks: staged.fallbacks.slice() } : snapshotRoute(r);
}

function graphNode(ep, role, extraClass) {
  const node = el('div', { class: 'gnode ' + role + (extraClass ? ' ' + extraClass : '') });
  node.dataset.uuid = ep.uuid;
  node.dataset.role = role;
  return node;
}

function compactBars(ep) {
  const live = isLive(ep);
  return el('div', { class: 'gbars' }, levelBar(live ? ep.peak_l : 0), levelBar(live ? ep.peak_r : 0));
}

function graphSenderNodes(s, linked) {
  const node = graphNode(s, 'sender', isLive(s) ? '' : 'offline');
  const head = el('div', { class: 'gnode-head' }, statusDot(s), nameBox('span', 'gname', shortName(s)));
  const inputs = inputChannels(s);
  if (inputs.length > 1) {
    const open = graphExpanded.has(s.uuid);
    head.append(el('span', { class: 'gnode-tools' }, el('button', {
      type: 'button', class: 'gexpand', title: open ? 'Collapse channels' : 'Expand ' + inputs.length + ' channels',
      text: (open ? '▾ ' : '▸ ') + inputs.length + 'ch',
    })));
  }
  const port = Number(s.port) || 0;
  node.append(head, el('div', { class: 'gmeta' }, addressParts(s.ip, port)), compactBars(s),
    el('span', { class: 'gport' + (linked.has(s.uuid) ? ' linked' : ''), title: 'Drag to wire / unwire (whole device)' }));
  const nodes = [node];
  if (graphExpanded.has(s.uuid)) {
    for (const c of inputs) {
      const index = Number(c.index) || 0;
      const chan = graphNode(s, 'sender', 'chan' + (isLive(s) ? '' : ' offline'));
      chan.dataset.channel = String(index);
      const bar = levelBar(isLive(s) ? c.peak : 0);
      bar.dataset.chan = String(index);
      chan.append(el('div', { class: 'gnode-head' }, nameBox('span', 'gname', '⤷ ' + (c.label ? String(c.label) : 'ch ' + (index + 1)))),
        el('div', { class: 'gbars' }, bar),
        el('span', { class: 'gport' + (linked.has(feedKey(s.uuid, index, -1)) ? ' linked' : ''), title: 'Drag to wire this channel' }));
      nodes.push(chan);
    }
  }
  return nodes;
}

// Senders with an effect chain on `r` that nothing the receiver plays runs through any more: the
// hub keeps such a chain while no audio flows through it, until a route or tap with its key is
// made again. A staged edit changes nothing of it until it is saved.
function graphUnroutedChains(r, senders) {
  const played = new Set(routeSenders(snapshotRoute(r)));
  for (const f of receiverFeeds(r)) if (f.tap) played.add(feedKey(f.sender, f.channel, f.out));
  const peer = senderAtPeer(r, senders);
  if (peer) played.add(peer.uuid);
  const out = [];
  for (const key of Object.keys(r.effect_chains || {})) {
    const s = senders.find(e => e.uuid === chainKeySender(key));
    if (s && !played.has(key) && !out.includes(s)) out.push(s);
  }
  return out;
}

function graphReceiverNode(r, senders, linked) {
  const classes = [];
  if (!isLive(r)) classes.push('offline');
  if (graphPending[r.uuid]) classes.push('staged');
  if (r.muted === true) classes.push('muted');
  if (r.device_lost === true) classes.push('lost');
  if (linked.has(r.uuid)) classes.push('linked');
  const node = graphNode(r, 'receiver', classes.join(' '));
  const muted = r.muted === true;
  node.append(el('div', { class: 'gnode-head' }, statusDot(r), nameBox('span', 'gname', shortName(r)), el('span', { class: 'gnode-tools' },
    markMuteButton(el('button', { type: 'button', class: 'gmute', title: muted ? 'Unmute' : 'Mute', text: muted ? '🔇' : '🔊' }), r.uuid),
    el('button', { type: 'button', class: 'gclear', title: 'Clear route', text: '✕' }))));
  node.append(el('div', { class: 'gmeta', text: String(r.ip || '') }));
  const silent = noAudioText(r, senders);
  if (silent) node.append(el('div', { class: 'gnoaudio', text: '⚠ ' + silent }));
  const devices = Array.isArray(r.output_devices) ? r.output_devices : [];
  if (devices.length) {
    const index = r.selected_device_index;
    const device = typeof index === 'number' && index >= 0 && index < devices.length ? String(devices[index].name) : '(unset)';
    node.append(el('div', { class: 'gdevice', title: 'Current output device', text: '🔊 ' + device }));
  }
  for (const s of graphUnroutedChains(r, senders)) {
    node.append(el('div', { class: 'gunrouted', title: 'Drag the sender onto this receiver to route it again through its chain',
      text: '⛓ ' + shortName(s) + ': effect chain kept, not routed' }));
  }
  node.append(compactBars(r), el('span', { class: 'gport' + (linked.has(r.uuid) ? ' linked' : ''), title: 'Drag to wire / unwire' }));
  return node;
}

// Nodes of one column in boxes per machine, in the snapshot's order.
function fillGraphColumn(column, endpoints, build) {
  const boxes = new Map();
  for (const ep of endpoints) {
    const machine = machineKey(ep);
    if (!boxes.has(machine)) {
      const box = el('div', { class: 'gbox' }, nameBox('div', 'gbox-title', machine));
      boxes.set(machine, box);
      column.append(box);
    }
    boxes.get(machine).append(...build(ep));
  }
}

function renderGraph(snap) {
  const sendersCol = document.getElementById('graphSenders');
  const receiversCol = document.getElementById('graphReceivers');
  sendersCol.replaceChildren();
  receiversCol.replaceChildren();
  document.getElementById('graphWires').replaceChildren();
  const senders = snap.senders || [], receivers = snap.receivers || [];
  document.getElementById('graphEmpty').hidden = senders.length + receivers.length > 0;
  if (!senders.length && !receivers.length) return;
  const linked = graphLinkedPorts(snap);
  fillGraphColumn(sendersCol, senders, s => graphSenderNodes(s, linked));
  fillGraphColumn(receiversCol, receivers, r => [graphReceiverNode(r, senders, linked)]);
  requestAnimationFrame(() => drawGraphWires(snap));
}

// The channel a wire leaves from: its tap's channel while the sender's channel nodes are shown.
function graphWireChannel(w) { return w.channel >= 0 && graphExpanded.has(w.sender) ? w.channel : -1; }

// Every port a wire that plays ends on (a chain kept without its route plays nothing): the uuid
// of a node, or feedKey(sender, channel, -1) of a channel node.
function graphLinkedPorts(snap) {
  const linked = new Set();
  for (const w of graphWireList(snap)) {
    if (w.kind === 'unrouted') continue;
    linked.add(feedKey(w.sender, graphWireChannel(w), -1));
    linked.add(w.receiver.uuid);
  }
  return linked;
}

// The centre of a node's port in the wire layer's coordinates.
function graphPortCentre(uuid, role, channel) {
  const area = document.getElementById('graphArea').getBoundingClientRect();
  let selector = '.gnode.' + role + '[data-uuid="' + CSS.escape(uuid) + '"]';
  selector += channel >= 0 ? '[data-channel="' + channel + '"]' : ':not(.chan)';
  const port = document.querySelector('#graphArea ' + selector + ' > .gport');
  if (!port) return null;
  const r = port.getBoundingClientRect();
  return { x: r.left + r.width / 2 - area.left, y: r.top + r.height / 2 - area.top };
}

function wirePath(a, b) {
  const dx = (b.x - a.x) / 2;
  return 'M' + a.x + ',' + a.y + ' C' + (a.x + dx) + ',' + a.y + ' ' + (b.x - dx) + ',' + b.y + ' ' + b.x + ',' + b.y;
}

function svgEl(tag, attrs) {
  const node = document.createElementNS('http://www.w3.org/2000/svg', tag);
  for (const [key, value] of Object.entries(attrs || {})) node.setAttribute(key, String(value));
  return node;
}

// ---- Wire labels, in both views ---------------------------------------------------------------
// Tap tags and "+ FX" badges go along their own wire where they cover no other label and no card,
// and a tag no other wire: taps from one folded sender share one path, and wires cross. Spots are
// tried from the preferred one outwards; where none is free, the one that covers least.
// A tag's box: its glyphs, from 11 units above its baseline to 4 below, and a little air.
const TAG_FONT_PX = 11, TAG_ABOVE = 11, TAG_H = 15, FX_BADGE = { w: 36, h: 18 };
let tagMeasure = null;

function tagWidth(text) {
  if (!tagMeasure) {
    tagMeasure = document.createElement('canvas').getContext('2d');
    tagMeasure.font = TAG_FONT_PX + 'px ' + getComputedStyle(document.body).fontFamily;
  }
  return tagMeasure.measureText(text).width + 6;
}

function cubicPoint(p0, p1, p2, p3, t) {
  const u = 1 - t;
  const mix = k => u * u * u * p0[k] + 3 * u * u * t * p1[k] + 3 * u * t * t * p2[k] + t * t * t * p3[k];
  return { x: mix('x'), y: mix('y') };
}

function boxesMeet(a, b) { return a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h; }

// Whether the segment from p to q runs through the box (clipped against its four sides).
function segmentMeetsBox(p, q, box) {
  let t0 = 0, t1 = 1;
  const dx = q.x - p.x, dy = q.y - p.y;
  for (const [d, gap] of [[-dx, p.x - box.x], [dx, box.x + box.w - p.x], [-dy, p.y - box.y], [dy, box.y + box.h - p.y]]) {
    if (d === 0) { if (gap < 0) return false; continue; }
    const t = gap / d;
    if (d < 0) t0 = Math.max(t0, t); else t1 = Math.min(t1, t);
    if (t0 > t1) return false;
  }
  return true;
}

// Fractions along a wire: `first`, then alternately after and before it by `step`.
function labelSpots(first, step) {
  const spots = [first];
  for (let k = 1; k < 16; k++) for (const t of [first + k * step, first - k * step]) if (t > 0.06 && t < 0.94) spots.push(t);
  return spots;
}

// `labels`: [{d (the wire's path), curve (its four Bézier points), badge, tag, tagSpot (the
// preferred fraction along the wire)}], in the units of `obstacles` (boxes {x, y, w, h} of the
// cards). Each comes back with badgeAt (the badge's centre) when it has a badge and tagAt (the
// tag's anchor) when it has a tag.
function placeWireLabels(labels, obstacles) {
  const paths = new Map();  // d -> {points, box}: each distinct path once, as a polyline
  for (const l of labels) {
    if (paths.has(l.d)) continue;
    const points = [];
    for (let i = 0; i <= 32; i++) points.push(cubicPoint(...l.curve, i / 32));
    const xs = points.map(p => p.x), ys = points.map(p => p.y);
    paths.set(l.d, { points, box: { x: Math.min(...xs), y: Math.min(...ys), w: Math.max(...xs) - Math.min(...xs), h: Math.max(...ys) - Math.min(...ys) } });
  }
  const placed = [];
  // Other wires through the box or close by count 10 each, its own wire through it 1 (text is best
  // read off any line).
  const crossings = (box, own) => {
    let n = 0;
    const near = { x: box.x - 4, y: box.y - 4, w: box.w + 8, h: box.h + 8 };
    for (const [d, p] of paths) {
      const b = d === own ? box : near;
      if (!boxesMeet(b, p.box)) continue;
      if (p.points.some((q, i) => i > 0 && segmentMeetsBox(p.points[i - 1], q, b))) n += d === own ? 1 : 10;
    }
    return n;
  };
  // The first spot where a box meets no label, card or other wire (the one of its boxes that
  // crosses its own wire least), else the box that meets the least.
  const place = (l, spots, boxesAt, countWires) => {
    let best = null;
    for (const t of spots) {
      for (const { box, anchor } of boxesAt(cubicPoint(...l.curve, t))) {
        const covered = placed.filter(b => boxesMeet(box, b)).length + obstacles.filter(c => boxesMeet(box, c)).length;
        const score = covered * 1000 + (countWires ? crossings(box, l.d) : 0);
        if (!best || score < best.score) best = { score, box, anchor };
        if (score === 0) break;
      }
      if (best.score < 10) break;
    }
    placed.push(best.box);
    return best.anchor;
  };
  for (const l of labels) {
    if (!l.badge) continue;
    l.badgeAt = place(l, labelSpots(0.5, 0.06), at => [{ box: { x: at.x - FX_BADGE.w / 2, y: at.y - FX_BADGE.h / 2, ...FX_BADGE }, anchor: at }], false);
  }
  for (const l of labels) {
    if (!l.tag) continue;
    const w = tagWidth(l.tag);
    // Centred on the spot, just above the wire or below it, else a line further off.
    l.tagAt = place(l, labelSpots(l.tagSpot, 0.05), at => [-4 - TAG_H, 4, -4 - 2 * TAG_H, 4 + TAG_H].map(top => (
      { box: { x: at.x - w / 2, y: at.y + top, w, h: TAG_H }, anchor: { x: at.x, y: at.y + top + TAG_ABOVE } })), true);
  }
  return labels;
}

// Every wire of Simple Connections: {sender, receiver, kind, channel, out} with kind pending (a
// staged route), removing (a sender of the route that a staged route leaves out: it plays until
// the edit is saved), route, tap (a channel tap, or a whole-sender tap outside the route), live
// (the sender the receiver reports playing when nothing the hub assigns names it) or unrouted (a
// chain kept without its route). Taps play whatever route edit is staged, so they are always drawn.
function graphWireList(snap) {
  const senders = snap.senders || [];
  const wires = [], seen = new Set();
  const add = (sender, receiver, kind, channel = -1, out = -1) => {
    const key = feedKey(sender, channel, out) + '|' + receiver.uuid;
    if (!sender || seen.has(key)) return;
    seen.add(key);
    wires.push({ sender, receiver, kind, channel, out });
  };
  for (const r of snap.receivers || []) {
    const staged = graphPending[r.uuid];
    const feeds = receiverFeeds(r);
    if (staged) {
      for (const u of routeSenders(staged)) add(u, r, 'pending');
      for (const f of feeds) if (!f.tap) add(f.sender, r, 'removing');
    } else {
      for (const f of feeds) if (!f.tap) add(f.sender, r, 'route');
    }
    for (const f of feeds) if (f.tap) add(f.sender, r, 'tap', f.channel, f.out);
    const peer = staged ? null : senderAtPeer(r, senders);
    if (peer && !feeds.some(f => f.sender === peer.uuid)) add(peer.uuid, r, 'live');
    for (const s of graphUnroutedChains(r, senders)) add(s.uuid, r, 'unrouted');
  }
  return wires;
}

// Selected and drawn wires are told apart by sender, receiver, channel and output.
function graphSameWire(a, b) {
  return !!a && !!b && a.sender === b.sender && a.receiver === b.receiver && a.channel === b.channel && a.out === b.out;
}

function drawGraphWires(snap) {
  const svg = document.getElementById('graphWires');
  const area = document.getElementById('graphArea');
  svg.setAttribute('width', area.scrollWidth);
  svg.setAttribute('height', area.scrollHeight);
  svg.replaceChildren();
  const byUuid = new Map((snap.senders || []).map(s => [s.uuid, s]));
  const labels = [];  // tap tags, placed once every wire is known
  for (const w of graphWireList(snap)) {
    const a = graphPortCentre(w.sender, 'sender', graphWireChannel(w));
    const b = graphPortCentre(w.receiver.uuid, 'receiver', -1);
    if (!a || !b) continue;
    const live = isLive(byUuid.get(w.sender)) && isLive(w.receiver);
    const data = { sender: w.sender, receiver: w.receiver.uuid, channel: String(w.channel), out: String(w.out) };
    const silent = noAudioFrom(w.receiver) && (senderAtPeer(w.receiver, snap.senders || []) || {}).uuid === w.sender;
    let cls = 'gwire';
    if (w.kind === 'tap') cls += ' tap';
    if (w.kind === 'pending') cls += ' pending';
    else if (w.kind === 'removing') cls += ' removing';
    else if (w.kind === 'unrouted') cls += ' unrouted';
    else if (!live || silent) cls += ' dead';
    if (graphSameWire(graphSelected, { ...w, receiver: w.receiver.uuid })) cls += ' selected';
    const d = wirePath(a, b);
    const path = svgEl('path', { class: cls, d });
    Object.assign(path.dataset, data);
    svg.append(path);
    if (w.kind === 'tap') {
      const dx = (b.x - a.x) / 2;
      labels.push({ d, curve: [a, { x: a.x + dx, y: a.y }, { x: b.x - dx, y: b.y }, b], tag: tapText(w.channel, w.out), tagSpot: 0.5 });
    }
    // A chain without its route is no wire to select or remove: dragging the sender routes it. A
    // wire staged to go is removed already; Discard keeps it.
    if (live && w.kind !== 'unrouted' && w.kind !== 'removing') {
      const grab = svgEl('path', { class: 'gwire-grab', d });
      Object.assign(grab.dataset, data, w.kind === 'tap' ? { tap: '1' } : {});
      svg.append(grab);
    }
  }
  const origin = area.getBoundingClientRect();
  const nodes = [...area.querySelectorAll('.gnode')].map(n => {
    const r = n.getBoundingClientRect();
    return { x: r.left - origin.left, y: r.top - origin.top, w: r.width, h: r.height };
  });
  for (const l of placeWireLabels(labels, nodes)) {
    const tag = svgEl('text', { class: 'gwire-tag', x: l.tagAt.x, y: l.tagAt.y, 'text-anchor': 'middle' });
    tag.textContent = l.tag;
    svg.append(tag);
  }
  if (graphDrag && graphDrag.preview) svg.append(graphDrag.preview);
}

// ---- Edits ----------------------------------------------------------------------------------
function graphReceiver(uuid) { return ((lastSnapshot && lastSnapshot.receivers) || []).find(r => r.uuid === uuid); }

// Stages the receiver's route with the sender added; false when the receiver is unknown.
function graphAdd(senderUuid, receiverUuid) {
  const r = graphReceiver(receiverUuid);
  if (!r) return false;
  const route = graphEffectiveRoute(r);
  if (routeSenders(route).includes(senderUuid)) return true;
  // A chain the receiver keeps for this sender plays again once the route is saved: the save
  // leaves the hub's chains as they are.
  stageRoute(receiverUuid, routeWith(route, senderUuid));
  return true;
}

// Stages the receiver's route without the sender. A whole-sender tap of it plays what the wire
// drew as well: it goes at once, as taps do.
function graphRemove(senderUuid, receiverUuid) {
  const r = graphReceiver(receiverUuid);
  if (!r) return;
  stageRoute(receiverUuid, routeWithout(graphEffectiveRoute(r), senderUuid));
  const whole = t => t && t.sender === senderUuid && tapIndex(t.channel) < 0 && tapIndex(t.out_channel) < 0;
  if ((Array.isArray(r.taps) ? r.taps : []).some(whole)) removeTaps(receiverUuid, [{ sender: senderUuid, channel: -1, out: -1 }]);
}

// A channel wire makes the tap at once, in every view, and nothing else: the receiver plays that
// channel (into that output) and no more of the sender than it played before.
function addTap(receiverUuid, senderUuid, channel, out) {
  return tapEdit(() => addTapNow(receiverUuid, senderUuid, channel, out));
}

async function addTapNow(receiverUuid, senderUuid, channel, out) {
  const result = await apiWrite('POST', '/api/select_channel', { receiver_uuid: receiverUuid, sender_uuid: senderUuid, channel, out_channel: out });
  if (result.ok) showToast(tapText(channel, out) + ' connected');
  else showToast('Channel route failed: ' + result.error, true);
  tick();
}

// Taps are taken away at once, as channel wires are made: [{sender, channel, out}] of one receiver.
function removeTaps(receiverUuid, taps) {
  return tapEdit(() => removeTapsNow(receiverUuid, taps));
}

async function removeTapsNow(receiverUuid, taps) {
  for (const t of taps) {
    const result = await apiWrite('POST', '/api/select_channel',
      { receiver_uuid: receiverUuid, sender_uuid: t.sender, channel: t.channel, out_channel: t.out, remove: true });
    if (!result.ok) {
      showToast('Channel route failed: ' + result.error, true);
      tick();
      return;
    }
  }
  if (taps.length) showToast(taps.length === 1 ? tapText(taps[0].channel, taps[0].out) + ' disconnected' : taps.length + ' taps disconnected');
  tick();
}

// ---- Wire gestures ----------------------------------------------------------------------------
function graphPoint(event) {
  const area = document.getElementById('graphArea').getBoundingClientRect();
  return { x: event.clientX - area.left, y: event.clientY - area.top };
}

function graphNodeAt(x, y) {
  const hit = document.elementFromPoint(x, y);
  return hit ? hit.closest('#graphArea .gnode') : null;
}

function graphMarkTargets(role, over) {
  for (const node of document.querySelectorAll('#graphArea .gnode')) {
    const candidate = node.dataset.role !== role && !node.classList.contains('chan');
    node.classList.toggle('drop-target', candidate && (!over || node === over));
  }
}

function graphPointerDown(event) {
  if (event.button !== 0 || !lastSnapshot) return;
  // Wires end on the ports and lie above them: a port under the pointer wins over a wire.
  const port = document.elementsFromPoint(event.clientX, event.clientY).find(e => e.classList.contains('gport'));
  const grab = event.target.closest('.gwire-grab');
  if (port) {
    const node = port.closest('.gnode');
    const channel = node.dataset.channel === undefined ? -1 : Number(node.dataset.channel);
    const anchor = graphPortCentre(node.dataset.uuid, node.dataset.role, channel);
    graphDrag = { role: node.dataset.role, uuid: node.dataset.uuid, channel, anchor, down: graphPoint(event), moved: false, from: null };
  } else if (grab) {
    const from = { sender: grab.dataset.sender, receiver: grab.dataset.receiver, channel: Number(grab.dataset.channel),
      out: Number(grab.dataset.out), tap: grab.dataset.tap === '1' };
    const a = graphPortCentre(from.sender, 'sender', graphWireChannel(from)), b = graphPortCentre(from.receiver, 'receiver', -1);
    const p = graphPoint(event);
    if (!a || !b) return;
    // The end nearer the pointer moves; the other stays where it is.
    const senderMoves = Math.hypot(p.x - a.x, p.y - a.y) < Math.hypot(p.x - b.x, p.y - b.y);
    graphDrag = senderMoves
      ? { role: 'receiver', uuid: from.receiver, channel: -1, anchor: b, down: p, moved: false, from }
      : { role: 'sender', uuid: from.sender, channel: -1, anchor: a, down: p, moved: false, from };
  } else {
    if (!event.target.closest('button, select, input') && graphSelected) {
      graphSelected = null;
      drawGraphWires(lastSnapshot);
    }
    return;
  }
  event.preventDefault();
  graphDrag.preview = svgEl('path', { class: 'gwire preview', d: '' });
  document.getElementById('graphWires').append(graphDrag.preview);
  graphMarkTargets(graphDrag.role, null);
}

function graphPointerMove(event) {
  if (!graphDrag) return;
  const p = graphPoint(event);
  if (Math.hypot(p.x - graphDrag.down.x, p.y - graphDrag.down.y) > 4) graphDrag.moved = true;
  const [a, b] = graphDrag.role === 'sender' ? [graphDrag.anchor, p] : [p, graphDrag.anchor];
  graphDrag.preview.setAttribute('d', wirePath(a, b));
  const over = graphNodeAt(event.clientX, event.clientY);
  graphMarkTargets(graphDrag.role, over && over.dataset.role !== graphDrag.role && !over.classList.contains('chan') ? over : null);
}

function graphPointerUp(event) {
  const drag = graphDrag;
  if (!drag) return;
  graphDrag = null;
  drag.preview.remove();
  graphMarkTargets(drag.role, null);
  for (const node of document.querySelectorAll('#graphArea .drop-target')) node.classList.remove('drop-target');
  // A tap wire is selected, never moved: Delete takes it away.
  if (drag.from && (!drag.moved || drag.from.tap)) {
    graphSelected = drag.from;
    drawGraphWires(lastSnapshot);
    return;
  }
  if (!drag.moved) return;
  const target = graphNodeAt(event.clientX, event.clientY);
  const onOpposite = target && target.dataset.role !== drag.role;
  if (drag.role === 'sender' && drag.channel >= 0) {
    if (onOpposite) addTap(target.dataset.uuid, drag.uuid, drag.channel, -1);
    return;
  }
  if (onOpposite) {
    const sender = drag.role === 'sender' ? drag.uuid : target.dataset.uuid;
    const receiver = drag.role === 'sender' ? target.dataset.uuid : drag.uuid;
    if (drag.from && drag.role === 'sender' && receiver !== drag.from.receiver) graphRemove(drag.from.sender, drag.from.receiver);
    if (drag.from && drag.role === 'receiver' && sender !== drag.from.sender) graphRemove(drag.from.sender, receiver);
    graphAdd(sender, receiver);
  } else if (drag.from) {
    graphRemove(drag.from.sender, drag.from.receiver);
  } else if (drag.role === 'sender') {
    for (const r of lastSnapshot.receivers || []) {
      if (routeSenders(snapshotRoute(r)).includes(drag.uuid)) graphRemove(drag.uuid, r.uuid);
    }
  } else {
    return;
  }
  if (graphSameWire(graphSelected, drag.from)) graphSelected = null;
  stagedEditsDone();
}

function graphClick(event) {
  const button = event.target.closest('button');
  const node = button && button.closest('.gnode');
  if (!node) return;
  const uuid = node.dataset.uuid;
  if (button.classList.contains('gexpand')) {
    if (graphExpanded.has(uuid)) graphExpanded.delete(uuid);
    else graphExpanded.add(uuid);
    renderView('graph');
  } else if (button.classList.contains('gclear')) {
    graphClear(uuid);
  } else if (button.classList.contains('gmute')) {
    toggleMute(uuid, '', event.timeStamp);
  }
}

// "✕ Clear route" takes away everything the receiver plays from one sender (its primary, else the
// sender of a whole-sender tap, else of its first tap): the route's part is staged, every tap of
// that sender, a whole-sender tap beside the route included, goes at once.
function graphClear(uuid) {
  const r = graphReceiver(uuid);
  if (!r) return;
  const route = graphEffectiveRoute(r);
  const taps = (Array.isArray(r.taps) ? r.taps : []).filter(t => t && typeof t.sender === 'string')
    .map(t => ({ sender: t.sender, channel: tapIndex(t.channel), out: tapIndex(t.out_channel) }));
  const tapped = taps.find(t => t.channel < 0 && t.out < 0) || taps[0];
  const sender = route.primary || (tapped ? tapped.sender : '');
  if (!sender) return;
  if (route.primary) {
    stageRoute(uuid, { primary: '', fallbacks: route.fallbacks });
    stagedEditsDone();
  }
  const cleared = taps.filter(t => t.sender === sender);
  if (cleared.length) removeTaps(uuid, cleared);
}

function isTyping(target) {
  return !!(target && target.closest && target.closest('input, textarea, select, [contenteditable=""], [contenteditable="true"]'));
}

function graphKey(event) {
  if (activeView !== 'graph' || !graphSelected || isTyping(event.target)) return;
  if (event.key === 'Delete' || event.key === 'Backspace') {
    event.preventDefault();
    const selected = graphSelected;
    graphSelected = null;
    if (selected.tap) {
      removeTaps(selected.receiver, [selected]);
      return;
    }
    graphRemove(selected.sender, selected.receiver);
    stagedEditsDone();
  } else if (event.key === 'Escape') {
    graphSelected = null;
    if (lastSnapshot) drawGraphWires(lastSnapshot);
  }
}

(() => {
  const area = document.getElementById('graphArea');
  area.addEventListener('pointerdown', graphPointerDown);
  area.addEventListener('click', graphClick);
  window.addEventListener('pointermove', graphPointerMove);
  window.addEventListener('pointerup', graphPointerUp);
  document.addEventListener('keydown', graphKey);
  window.addEventListener('resize', () => { if (activeView === 'graph') renderView('graph'); });
})();

registerView('graph', {
  render: renderGraph,
  busy: () => !!graphDrag,
  onMeter(frame) {
    const node = document.querySelector('#graphArea .gnode:not(.chan)[data-uuid="' + CSS.escape(frame.u) + '"]');
    if (!node) return;
    const bars = node.querySelectorAll('.gbars .lvl');
    if (typeof frame.pl === 'number') setLevel(bars[0], frame.pl);
    if (typeof frame.pr === 'number') setLevel(bars[1], frame.pr);
    if (!Array.isArray(frame.c)) return;
    for (const c of frame.c) {
      if (!c || typeof c.p !== 'number') continue;
      const chan = document.querySelector('#graphArea .gnode.chan[data-uuid="' + CSS.escape(frame.u) + '"] .lvl[data-chan="' + CSS.escape(String(c.idx)) + '"]');
      setLevel(chan, c.p);
    }
  },
  search: {
    placeholder: 'Highlight nodes by name…',
    items: () => [...document.querySelectorAll('#graphArea .gnode:not(.chan)')],
    names: node => [...node.querySelectorAll('.gname, .gmeta')],
  },
});
// The save bar sits at the end of the search field's row, in room it keeps while hidden: its coming
// and going moves nothing.
SEARCHES.graph.input.parentNode.append(document.querySelector('#view-graph .save-bar'));
