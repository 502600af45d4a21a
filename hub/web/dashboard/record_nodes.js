// =============================================================================================
// Record nodes: recording sinks on the Node Router canvas. Taps are wired into a node, which
// starts and stops all of them with one request so they share a start time. The nodes live on
// the hub; a node is recording from the start its page sent while the hub lists that take.
// =============================================================================================

const REC_NODE_W = 180, REC_NODE_H = 92, REC_PORT_R = 7;
const REC_GHOST_PX = 5;
const REC_BANDWIDTH_CHANNELS = 16;
const _recNodeRecording = new Set();
const _recPosPending = {};    // node id -> {x, y, hold}: a dragged position held until the hub has it
const recHeld = {};           // node id -> {node, hold}: saved here, held until the hub has it
const recDeleted = {};        // node id -> hold of the delete
const recPos = {};            // node id -> position drawn now
const recCards = new Map();   // node id -> {g, fo, signature}
// A node's latest start: the tracks it sent, each naming the file the hub answered for it (what
// its stop sends), and what the hub answered for each ({uuid, path, sent, error}), its start time
// on the hub, whether its stop is on its way, and why nothing of it records once every track was
// refused (by the hub, or by the nodes).
const recNodeTakes = new Map();  // node id -> {tracks, sent, startNs, stopping, refused, missedAt}

function recNewId() {
  let tail = '';
  for (let i = 0; i < 4; i++) tail += Math.floor(Math.random() * 36).toString(36);
  return 'rec-' + Date.now().toString(36) + '-' + tail;
}

// The snapshot's record nodes with this page's saves and deletes that it does not show yet.
function recNodesOf(snap) {
  let nodes = (Array.isArray(snap && snap.record_nodes) ? snap.record_nodes : []).filter(n => n && typeof n.node_id === 'string');
  for (const [id, hold] of Object.entries(recDeleted)) {
    if (holdEnded(hold, shownPoll)) delete recDeleted[id];
  }
  nodes = nodes.filter(n => !recDeleted[n.node_id]);
  for (const [id, held] of Object.entries(recHeld)) {
    const i = nodes.findIndex(n => n.node_id === id);
    if (holdEnded(held.hold, shownPoll)) { delete recHeld[id]; continue; }
    if (i >= 0) nodes[i] = held.node;
    else nodes.push(held.node);
  }
  return nodes;
}

function recNodeById(id) { return recNodesOf(lastSnapshot).find(n => n.node_id === id) || null; }

// Shown as saved until the hub has taken it (`hold`), then as the hub has it; a save that did not
// reach it says so.
function recSaveNode(node, hold = newHold()) {
  recHeld[node.node_id] = { node, hold };
  holdUntilTaken(hold, apiWrite('POST', '/api/record_nodes', node)).then(result => {
    if (!result.ok) showToast('Record node not saved: ' + result.error, true);
  });
  if (lastSnapshot && activeView === 'canvas') cvDrawRecordNodes(lastSnapshot);
}

// At `p`, or the free place nearest to it: a node under another card could not be clicked.
function recCreateNode(p) {
  const size = { w: REC_NODE_W, h: REC_NODE_H };
  const at = cvFreePlace(p, size);
  cvBringIntoView(at, size);
  recSaveNode({ node_id: recNewId(), pos_x: at.x, pos_y: at.y, label: 'Record', session: '', base_path: '', taps: [] });
}

// ---- Taps ------------------------------------------------------------------------------------
function recAvailableTaps(snap) {
  const list = [];
  for (const s of snap.senders || []) {
    const name = senderNameFromUuid(s.uuid);
    list.push({ uuid: s.uuid, channel: -1, out_channel: -1, label: name + ' (whole device)' });
    const chans = inputChannels(s);
    if (chans.length > 1) {
      for (const c of chans) list.push({ uuid: s.uuid, channel: Number(c.index), out_channel: -1, label: name + ' — ' + chanLabel(c) });
    }
  }
  for (const r of snap.receivers || []) list.push({ uuid: r.uuid, channel: -1, out_channel: -1, label: senderNameFromUuid(r.uuid) + ' — mix' });
  return list;
}

function recTapIsPostFx(tap) { return tap.kind === 'postfx'; }

function recSameTap(a, b) {
  return a.uuid === b.uuid && a.channel === b.channel && a.out_channel === b.out_channel &&
    (a.kind || '') === (b.kind || '') && (a.source_uuid || '') === (b.source_uuid || '') && (a.fx_node_id || '') === (b.fx_node_id || '');
}

function recTapLabel(tap, snap) {
  const name = senderNameFromUuid(tap.uuid);
  if (recTapIsPostFx(tap)) {
    return name + ' ← ' + (tap.source_uuid ? senderNameFromUuid(tap.source_uuid) : '?') +
      (tap.channel >= 0 ? ' ch' + (tap.channel + 1) : '') + (tap.out_channel >= 0 ? ' →out' + (tap.out_channel + 1) : '') + ' (post-FX)';
  }
  const known = recAvailableTaps(snap).find(a => a.uuid === tap.uuid && a.channel === tap.channel && a.out_channel === tap.out_channel);
  if (known) return known.label;
  if (tap.out_channel >= 0) return name + ' — out ' + (tap.out_channel + 1);
  if (tap.channel >= 0) return name + ' — ch ' + (tap.channel + 1);
  return name + ' (whole device / mix)';
}

// Adds a tap unless an equal one is bound already, and saves.
function recBindTap(id, tap) {
  const node = recNodeById(id);
  if (!node) return;
  const taps = node.taps || [];
  if (taps.some(t => recSameTap(t, tap))) return;
  recSaveNode({ ...node, taps: [...taps, tap] });
}

// An endpoint wire dropped on a record node.
function recBindEndpointWire(id, d) {
  recBindTap(id, { uuid: d.uuid, channel: d.role === 'sender' ? d.channel : -1, out_channel: -1 });
}

// An effect output dropped on a record node: the effect's chain names the sender and the channels.
function recBindEffectOutput(id, receiverUuid, chainKey, fxNodeId) {
  const key = String(chainKey);
  const hash = key.match(/#(-?\d+)/), at = key.match(/@(-?\d+)/);
  recBindTap(id, {
    uuid: receiverUuid, channel: hash ? Number(hash[1]) : -1, out_channel: at ? Number(at[1]) : -1,
    kind: 'postfx', source_uuid: chainKeySender(key), fx_node_id: fxNodeId,
  });
}

function recNodeAt(clientX, clientY) {
  for (const [ox, oy] of [[0, 0], [8, 0], [-8, 0], [0, 8], [0, -8]]) {
    const hit = document.elementFromPoint(clientX + ox, clientY + oy);
    const g = hit && hit.closest && hit.closest('#cvRecNodes .cv-rec-node');
    if (g) return g.dataset.nodeId;
  }
  return null;
}

// ---- Drawing ---------------------------------------------------------------------------------
function recTapAnchor(tap, snap) {
  const s = (snap.senders || []).find(e => e.uuid === tap.uuid);
  if (s && !recTapIsPostFx(tap)) return CV.pos[s.uuid] ? cvAnchor(s, 'sender', tap.channel) : null;
  const r = (snap.receivers || []).find(e => e.uuid === tap.uuid);
  if (!r || !CV.pos[r.uuid]) return null;
  return (recTapIsPostFx(tap) && fxPortPoint(tap.fx_node_id, 'out')) || cvAnchor(r, 'receiver', tap.out_channel);
}

function recNodeBody(node) {
  const recording = _recNodeRecording.has(node.node_id);
  const taps = node.taps || [];
  const take = recNodeTakes.get(node.node_id);
  const refused = take && take.refused;
  return el('div', { class: 'cv-rec-body' },
    el('div', { class: 'cv-rec-head' }, el('span', { class: 'cv-rec-dot' }), el('span', { class: 'cv-rec-label', text: node.label || 'Record' }),
      el('button', { type: 'button', class: 'cv-rec-delete', title: 'Delete record node' }, '×')),
    el('div', { class: 'cv-rec-line', text: taps.length + (taps.length === 1 ? ' tap' : ' taps') + ' · ' + (node.base_path || '(no folder)') }),
    refused ? el('div', { class: 'cv-rec-refused', title: refused, text: '⚠ Nothing recorded: ' + refused }) : null,
    el('div', { class: 'cv-rec-buttons' },
      el('button', { type: 'button', class: 'cv-rec-transport', disabled: !!(take && take.stopping && recording) },
        !recording ? '● REC' : take && take.stopping ? '■ STOPPING…' : '■ STOP'),
      el('button', { type: 'button', class: 'cv-rec-settings', title: 'Set session + folder' }, '⚙')));
}

// Cards live per node id and are rebuilt only when what they show changes, so a poll never
// swaps a button away under a click.
function recNodeCard(node) {
  let card = recCards.get(node.node_id);
  if (!card) {
    const g = svgEl('g', { class: 'cv-rec-node' });
    g.dataset.nodeId = node.node_id;
    const fo = svgEl('foreignObject', { x: 0, y: 0, width: REC_NODE_W, height: REC_NODE_H });
    g.append(fo, svgEl('circle', { class: 'cv-rec-port', cx: 0, cy: REC_NODE_H / 2, r: REC_PORT_R }));
    card = { g, fo, signature: null };
    recCards.set(node.node_id, card);
  }
  const recording = _recNodeRecording.has(node.node_id);
  const take = recNodeTakes.get(node.node_id);
  const signature = JSON.stringify([node.label, node.base_path, (node.taps || []).length, recording,
    take ? take.refused : '', !!(take && take.stopping)]);
  if (card.signature !== signature) {
    card.fo.replaceChildren(recNodeBody(node));
    card.signature = signature;
  }
  card.g.classList.toggle('recording', recording);
  card.g.classList.toggle('selected', CV.sel.has(node.node_id));
  return card.g;
}

function recPlaceNode(id) {
  const card = recCards.get(id), p = recPos[id];
  if (card && p) card.g.setAttribute('transform', 'translate(' + p.x + ',' + p.y + ')');
}

function recDrawWires(snap) {
  const layer = document.getElementById('cvRecWires');
  layer.replaceChildren();
  for (const node of recNodesOf(snap)) {
    const p = recPos[node.node_id];
    if (!p) continue;
    const b = { x: p.x, y: p.y + REC_NODE_H / 2 };
    (node.taps || []).forEach((tap, index) => {
      const a = recTapAnchor(tap, snap);
      if (!a) return;
      const dx = Math.max(40, Math.abs(b.x - a.x) / 2);
      const d = 'M' + a.x + ',' + a.y + ' C' + (a.x + dx) + ',' + a.y + ' ' + (b.x - dx) + ',' + b.y + ' ' + b.x + ',' + b.y;
      layer.append(svgEl('path', { class: 'cv-rec-wire' + (_recNodeRecording.has(node.node_id) ? ' live' : ''), d }));
      const grab = svgEl('path', { class: 'cv-rec-grab', d });
      grab.dataset.nodeId = node.node_id;
      grab.dataset.tap = String(index);
      layer.append(grab);
    });
  }
}

// A recording node all of whose tracks were refused records nothing: it leaves the recording
// state (the hub forgets the take) and says why.
function recNodeCheckRefusals(snap) {
  for (const id of [..._recNodeRecording]) {
    const take = recNodeTakes.get(id);
    if (!take || !take.sent.length) continue;
    const reasons = take.sent.map(t => recTrackRefusal(t, snap));
    if (reasons.some(why => !why)) continue;
    take.refused = reasons[0];
    _recNodeRecording.delete(id);
    recSendStop(take.tracks);
  }
}

// A node records while the hub lists its take with a track that is not merely unknown (its node
// not reporting): a stop from anywhere, or every track ending, ends it here too (a take left out of
// the list once a status since has been drawn, see recMissedForGood).
function recNodesFollowHub() {
  if (recRunningLoad.loaded < recRunningLoad.writes) return;
  let changed = false;
  for (const id of [..._recNodeRecording]) {
    const take = recNodeTakes.get(id);
    const listed = take && recRunning.find(t => Number(t.start_unix_ns) === take.startNs);
    if (listed && listed.tracks.length) take.missedAt = null;
    if (listed && listed.tracks.some(t => t.state !== 'not_reporting')) continue;
    if (listed && !take.stopping) continue;  // not known to have stopped
    if (take && !take.stopping && !recMissedForGood(take)) continue;
    _recNodeRecording.delete(id);
    if (take) take.stopping = false;
    changed = true;
  }
  if (changed && lastSnapshot && activeView === 'canvas') cvDrawRecordNodes(lastSnapshot);
}

// Rebuilt with every canvas render; positions follow the snapshot unless a drag holds them.
function cvDrawRecordNodes(snap) {
  recNodeCheckRefusals(snap);
  recFollowRoots(snap);
  if (_recNodeRecording.size) recLoadRunning();
  const dragging = CV.drag && CV.drag.kind === 'node';
  const nodes = recNodesOf(snap);
  for (const node of nodes) {
    const id = node.node_id;
    if (dragging && recPos[id]) continue;
    const held = _recPosPending[id];
    if (held && holdEnded(held.hold, shownPoll)) delete _recPosPending[id];
    recPos[id] = _recPosPending[id] ? { x: _recPosPending[id].x, y: _recPosPending[id].y } : { x: Number(node.pos_x) || 0, y: Number(node.pos_y) || 0 };
  }
  for (const id of Object.keys(recPos)) if (!nodes.some(n => n.node_id === id)) delete recPos[id];
  if (!dragging) {
    for (const [id, card] of recCards) if (!nodes.some(n => n.node_id === id)) { card.g.remove(); recCards.delete(id); }
    const layer = document.getElementById('cvRecNodes');
    for (const n of nodes) {
      const g = recNodeCard(n);
      if (g.parentNode !== layer) layer.append(g);
      recPlaceNode(n.node_id);
    }
  }
  recDrawWires(snap);
}

function recMarkSelection() {
  for (const g of document.querySelectorAll('#cvRecNodes .cv-rec-node')) g.classList.toggle('selected', CV.sel.has(g.dataset.nodeId));
}

// Record nodes that a marquee box overlaps by at least min(12, a third of the card) on each axis.
function recMarqueeHits(box) {
  const needX = Math.min(12, REC_NODE_W / 3), needY = Math.min(12, REC_NODE_H / 3);
  return Object.entries(recPos).filter(([, p]) =>
    Math.min(p.x + REC_NODE_W, box.x + box.w) - Math.max(p.x, box.x) >= needX &&
    Math.min(p.y + REC_NODE_H, box.y + box.h) - Math.max(p.y, box.y) >= needY).map(([id]) => id);
}

// A record node moved by a group move: held until the snapshot agrees, and saved.
function recNodeMoved(id) {
  const node = recNodeById(id), p = recPos[id];
  if (!node || !p) return;
  const hold = newHold();
  _recPosPending[id] = { x: p.x, y: p.y, hold };
  recSaveNode({ ...node, pos_x: p.x, pos_y: p.y }, hold);
}

// ---- Gestures ----------------------------------------------------------------------------------
// A press on a record node's body selects it and starts the canvas group move; its buttons, port
// and wires act on click.
function recNodePointerDown(event, target) {
  const grab = target.closest('.cv-rec-grab');
  if (grab) { event.preventDefault(); recRemoveWiredTap(grab); return; }
  if (target.closest('button, .cv-rec-port')) return;
  const g = target.closest('.cv-rec-node');
  const id = g.dataset.nodeId;
  if (event.shiftKey) cvSetSelection(CV.sel.has(id) ? [...CV.sel].filter(x => x !== id) : [...CV.sel, id]);
  else if (!CV.sel.has(id) || CV.sel.size <= 1) cvSetSelection([id]);
  const items = CV.sel.size > 1 && CV.sel.has(id) ? [...CV.sel] : [id];
  const origin = {};
  for (const item of items) {
    const p = CV.pos[item] || recPos[item];
    if (p) origin[item] = { ...p };
  }
  CV.drag = { kind: 'node', start: { x: event.clientX, y: event.clientY }, origin, moved: false };
  cvCapture(event);
}

// The wire layer is redrawn on every poll, so a tap wire acts on the press itself.
function recRemoveWiredTap(grab) {
  const node = recNodeById(grab.dataset.nodeId);
  const tap = node && (node.taps || [])[Number(grab.dataset.tap)];
  if (tap && window.confirm('Remove tap: ' + recTapLabel(tap, lastSnapshot) + '?')) {
    recSaveNode({ ...node, taps: node.taps.filter(x => x !== tap) });
  }
}

function recCanvasClick(event) {
  const t = event.target;
  const g = t.closest('.cv-rec-node');
  if (!g) return;
  const node = recNodeById(g.dataset.nodeId);
  if (!node) return;
  if (t.closest('.cv-rec-delete')) {
    if (!window.confirm('Delete this record node?')) return;
    const hold = recDeleted[node.node_id] = newHold();
    delete recHeld[node.node_id];
    _recNodeRecording.delete(node.node_id);
    holdUntilTaken(hold, apiWrite('DELETE', '/api/record_nodes', { node_id: node.node_id })).then(result => {
      if (!result.ok) showToast('Record node not deleted: ' + result.error, true);
    });
    cvDrawRecordNodes(lastSnapshot);
  } else if (t.closest('.cv-rec-transport')) {
    recNodeTransport(node);
  } else if (t.closest('.cv-rec-settings, .cv-rec-port')) {
    recOpenNodeDialog(node);
  }
}

// ---- Transport ----------------------------------------------------------------------------------
async function recNodeTransport(node) {
  const taps = node.taps || [];
  if (!taps.length) { window.alert('Wire at least one tap into this node first.'); return; }
  const starting = !_recNodeRecording.has(node.node_id);
  const folderOf = tap => (tap.path || '').trim() || (node.base_path || '').trim();
  if (starting && taps.some(tap => !folderOf(tap))) {
    window.alert('Set a save folder — per tap, or a node default (click ⚙). Recording happens on each tap\'s own machine.');
    recOpenNodeDialog(node);
    return;
  }
  const tracks = taps.map(tap => {
    const track = { target_uuid: tap.uuid };
    if (tap.channel >= 0) track.channel = tap.channel;
    if (tap.out_channel >= 0) track.out_channel = tap.out_channel;
    if (recTapIsPostFx(tap)) Object.assign(track, { tap_kind: 'postfx', source_uuid: tap.source_uuid || '', node_id: tap.fx_node_id || '' });
    track.base_path = folderOf(tap);
    return track;
  });
  const redraw = () => { if (lastSnapshot) cvDrawRecordNodes(lastSnapshot); };
  if (!starting) {
    // Every track its start sent stops; the node shows as stopping until the hub lists none of it.
    const take = recNodeTakes.get(node.node_id);
    if (!take || take.stopping) return;
    take.stopping = true;
    redraw();
    const { refused } = await recSendStop(take.tracks);
    if (refused) {
      take.stopping = false;
      showToast('Stop failed: ' + refused, true);
    }
    recLoadRunning();
    redraw();
    return;
  }
  const session = node.session || datedSessionName('session');
  const result = await apiWrite('POST', '/api/record', { action: 'start', session, base_path: node.base_path || '', tracks });
  const data = result.data;
  const refusals = result.ok ? recStartRefusals(data) : '';
  const results = data && Array.isArray(data.results) ? data.results : [];
  const take = { tracks: recNamedTracks(tracks, results), sent: recSentTracks(tracks, results, () => 0).get(0) || [],
    startNs: Number(data && data.start_unix_ns) || 0, stopping: false, refused: '', missedAt: null };
  if (!result.ok || !data || data.ok !== true) {
    // Refused by the hub (each tap's recorder holds another take): the node says why, and records nothing.
    if (!refusals) { window.alert('Record start failed: ' + (result.ok ? 'no tap\'s node could be reached' : result.error)); return; }
    recNodeTakes.set(node.node_id, { ...take, refused: refusals });
    showToast((node.label || 'Record node') + ' not recording: ' + refusals, true);
    redraw();
    return;
  }
  recRunningLoad.writes++;
  recNodeTakes.set(node.node_id, take);
  _recNodeRecording.add(node.node_id);
  if (refusals) showToast('Not recording every tap: ' + refusals, true);
  redraw();
}

// ---- Dialog -------------------------------------------------------------------------------------
function recBandwidthChannels(taps, snap) {
  let sum = 0;
  for (const tap of taps) {
    const r = (snap.receivers || []).find(e => e.uuid === tap.uuid);
    if (!r) continue;
    sum += tap.out_channel >= 0 || recTapIsPostFx(tap) ? 2 : Number(r.channels) || 2;
  }
  return sum;
}

function recOpenNodeDialog(original) {
  const snap = lastSnapshot || {};
  const copy = { ...original, taps: (original.taps || []).map(t => ({ ...t })) };
  const { box, close } = recModal('recNodeDialog', 'Record node');
  const name = el('input', { type: 'text', value: copy.label || '' });
  const session = el('input', { type: 'text', value: copy.session || '', placeholder: 'blank = dated default at record time' });
  const folder = el('input', { type: 'text', value: copy.base_path || '', placeholder: 'absolute path on each tap\'s node' });
  const browse = el('button', { type: 'button' }, 'Browse…');
  const add = el('select', { class: 'rec-add-tap' });
  const tapList = el('div', { class: 'rec-taps' });
  const note = el('div', { class: 'rec-warn rec-bandwidth', hidden: true });
  const closeX = el('button', { type: 'button', class: 'rec-close', title: 'Close' }, '×');
  const cancel = el('button', { type: 'button' }, 'Cancel');
  const save = el('button', { type: 'button', class: 'primary' }, 'Save');
  box.prepend(closeX);
  box.append(el('label', {}, 'Name', name), el('label', {}, 'Session', session),
    el('label', {}, 'Save folder', el('div', { class: 'rec-tap-folder' }, folder, browse)),
    el('div', { class: 'rec-sub', text: 'Taps' }), add, tapList, note, el('div', { class: 'modal-actions' }, cancel, save));
  // Each tap says where its files go on its node: its own folder, else the node's.
  let wheres = [];
  const paintWheres = () => {
    for (const { line, tap } of wheres) recPaintWhere(line, recWhere(tap.uuid, (tap.path || '').trim() || folder.value, true));
  };
  const tapEndpoints = taps => taps.map(t => cvEndpoint(t.uuid)).filter(Boolean).map(found => found.ep);
  const drawTaps = () => {
    const free = recAvailableTaps(snap).filter(a => !copy.taps.some(t => !recTapIsPostFx(t) && recSameTap(t, a)));
    add.replaceChildren(el('option', { value: '' }, '+ add a tap…'), ...free.map((a, i) => el('option', { value: String(i) }, a.label)));
    add.onchange = () => {
      const a = free[Number(add.value)];
      if (add.value !== '' && a) copy.taps.push({ uuid: a.uuid, channel: a.channel, out_channel: a.out_channel });
      recLoadRoots(tapEndpoints(copy.taps), false);
      drawTaps();
    };
    wheres = [];
    const rows = copy.taps.map(tap => {
      const found = cvEndpoint(tap.uuid);
      const machine = found ? recMachineName(found.ep) : String(tap.uuid).slice(0, 8);
      const remove = el('button', { type: 'button', title: 'Remove tap' }, '×');
      remove.addEventListener('click', () => { copy.taps = copy.taps.filter(t => t !== tap); drawTaps(); });
      const path = el('input', { type: 'text', value: tap.path || '', placeholder: 'folder on ' + machine + ' (blank = node folder)' });
      path.addEventListener('input', () => { tap.path = path.value; paintWheres(); });
      const pick = el('button', { type: 'button' }, 'Browse…');
      pick.addEventListener('click', () => recOpenPicker(path, { machine, uuid: tap.uuid }));
      const line = el('div', { class: 'rec-where' });
      wheres.push({ line, tap });
      return el('div', { class: 'rec-tap' },
        el('div', { class: 'rec-tap-head' }, el('span', { text: '📥 ' + recTapLabel(tap, snap) }), remove),
        el('div', { class: 'rec-tap-machine', title: 'File is written on this machine', text: '▸ ' + machine }),
        el('div', { class: 'rec-tap-folder' }, path, pick), line);
    });
    paintWheres();
    tapList.replaceChildren(...(rows.length ? rows : [el('div', { class: 'rec-sub', text: 'No taps yet — add one above, or drag a wire onto the node.' })]));
    const channels = recBandwidthChannels(copy.taps, snap);
    note.hidden = channels <= REC_BANDWIDTH_CHANNELS;
    note.textContent = '⚠ ~' + channels + ' channels recorded at receivers cross the network. Fine on a LAN, but for a large live multitrack consider recording sources on their own machines.';
  };
  browse.addEventListener('click', () => recOpenPicker(folder));
  folder.addEventListener('input', paintWheres);
  recWatchRoots(box, paintWheres);
  recLoadRoots(tapEndpoints(copy.taps), true);
  closeX.addEventListener('click', close);
  cancel.addEventListener('click', close);
  save.addEventListener('click', () => {
    const taps = copy.taps.map(t => {
      const out = { ...t };
      if (typeof out.path === 'string') out.path = out.path.trim();
      if (!out.path) delete out.path;
      return out;
    });
    recSaveNode({ ...copy, label: name.value.trim() || 'Record', session: session.value.trim(), base_path: folder.value.trim(), taps });
    close();
  });
  drawTaps();
}

// ---- Palette button ------------------------------------------------------------------------------
// 120 units in from the current view's top-left corner.
function recDefaultPlace() { return { x: -CV.pan.x / CV.zoom + 120, y: -CV.pan.y / CV.zoom + 120 }; }

// Dragged more than a few pixels it shows a ghost and drops a node where it is released over the
// canvas; a plain click places one 120 units in from the view's top-left corner.
function recPaletteButton() {
  const button = el('button', { type: 'button', class: 'cv-rec-add', title: 'Add a Record sink node to the canvas, then wire taps into it.' }, '⏺ Record node');
  let press = null;
  button.addEventListener('pointerdown', event => {
    if (event.button !== 0) return;
    press = { x: event.clientX, y: event.clientY, ghost: null };
    button.setPointerCapture(event.pointerId);
  });
  button.addEventListener('pointermove', event => {
    if (!press) return;
    if (!press.ghost && Math.hypot(event.clientX - press.x, event.clientY - press.y) > REC_GHOST_PX) {
      press.ghost = el('div', { class: 'cv-rec-ghost' }, '⏺ Record');
      document.body.append(press.ghost);
    }
    if (press.ghost) Object.assign(press.ghost.style, { left: event.clientX + 8 + 'px', top: event.clientY + 8 + 'px' });
  });
  const end = event => {
    if (!press) return;
    const dragged = !!press.ghost;
    if (press.ghost) press.ghost.remove();
    press = null;
    if (event.type !== 'pointerup') return;
    if (!dragged) {
      recCreateNode(recDefaultPlace());
      return;
    }
    const r = cvSvg.getBoundingClientRect();
    if (event.clientX >= r.left && event.clientX <= r.right && event.clientY >= r.top && event.clientY <= r.bottom) {
      recCreateNode(cvGraphPoint(event.clientX, event.clientY));
    }
  };
  button.addEventListener('pointerup', end);
  button.addEventListener('pointercancel', end);
  // Enter or Space on the focused button: a click without a pointer.
  button.addEventListener('click', event => { if (event.detail === 0) recCreateNode(recDefaultPlace()); });
  return button;
}

(() => {
  // Between the effect chips and the chain presets, on the chain presets' row.
  const row = document.querySelector('#cvPalette .fx-chains-row');
  row.prepend(el('span', { class: 'cv-palette-label' }, 'Record:'), recPaletteButton(), el('span', { class: 'cv-palette-sep' }));
  cvSvg.addEventListener('click', recCanvasClick);
})();
