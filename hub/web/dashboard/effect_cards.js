// =============================================================================================
// Effect cards on the Node Router: one card per effect node of every receiver's chains and of the
// floating pool, with live controls for its parameters, per-type presets and bypass. Parameter
// edits are sent as patches, one request open per node. How cards are wired into chains is
// chain_wiring.js.
// =============================================================================================

const FX_CHAIN_SRC = '__sender__';
const FX_CHAIN_SINK = '__receiver__';
const FX_PORT_R = 6;
const FX_EDIT_QUIET_MS = 200;
const FX_RESOLVE_DELAY_MS = 50;
const FX_DRAG_START_PX = 5;

// One row per parameter: [label, key, min, max, step, default, format]; a step of 0 is a check box.
const FX_TYPES = {
  gain: { title: 'Gain', w: 220, h: 150, chip: '🎚️ Gain', params: [['Gain', 'gain_db', -24, 24, 0.1, 0, 'db']] },
  pan: { title: 'Pan', w: 220, h: 150, chip: '⇔ Pan', params: [['Pan', 'pan', -1, 1, 0.01, 0, 'pan']] },
  hard_limiter: { title: 'Hard Limiter', w: 220, h: 150, chip: '🛑 Limiter', params: [['Thresh', 'threshold_db', -24, 0, 0.1, -3, 'db']] },
  compressor: { title: 'Compressor', w: 280, h: 460, chip: '📊 Compressor', params: [
    ['Thresh', 'threshold_db', -60, 0, 0.5, -20, 'db'], ['Ratio', 'ratio', 1, 20, 0.1, 4, 'ratio'],
    ['Attack', 'attack_ms', 0.1, 200, 0.1, 10, 'ms'], ['Release', 'release_ms', 10, 1000, 1, 100, 'ms'],
    ['Makeup', 'makeup_gain_db', 0, 24, 0.1, 0, 'db']] },
  parametric_eq: { title: 'Parametric EQ', w: 340, h: 310, chip: '🎛️ EQ', params: [] },
  noise_gate: { title: 'Noise Gate', w: 220, h: 250, chip: '🚪 Gate', params: [
    ['Thresh', 'threshold_db', -80, 0, 0.5, -40, 'db'], ['Attack', 'attack_ms', 0.1, 50, 0.1, 2, 'ms'],
    ['Hold', 'hold_ms', 0, 500, 1, 50, 'ms'], ['Release', 'release_ms', 5, 1000, 1, 100, 'ms'],
    ['Range', 'range_db', -80, -6, 1, -60, 'db']] },
  de_esser: { title: 'De-esser', w: 220, h: 220, chip: '🤫 De-ess', params: [
    ['Freq', 'frequency', 2000, 12000, 50, 6500, 'hz'], ['Q', 'q', 0.5, 8, 0.1, 2, 'num'],
    ['Thresh', 'threshold_db', -60, 0, 0.5, -20, 'db'], ['Reduction', 'reduction_db', -24, 0, 0.5, -8, 'db']] },
  delay: { title: 'Delay', w: 220, h: 220, chip: '⌛ Delay', params: [
    ['Time', 'time_ms', 1, 2000, 1, 250, 'ms'], ['Feedback', 'feedback', 0, 0.95, 0.01, 0.35, 'num'],
    ['Mix', 'mix', 0, 1, 0.01, 0.3, 'num'], ['Ping', 'ping_pong', 0, 1, 0, false, 'onoff']] },
  reverb: { title: 'Reverb', w: 220, h: 250, chip: '🌀 Reverb', params: [
    ['Pre-dly', 'pre_delay_ms', 0, 200, 1, 20, 'ms'], ['Room', 'room_size', 0, 1, 0.01, 0.6, 'num'],
    ['Damp', 'damping', 0, 1, 0.01, 0.5, 'num'], ['Width', 'width', 0, 1, 0.01, 1, 'num'],
    ['Mix', 'mix', 0, 1, 0.01, 0.25, 'num']] },
  saturator: { title: 'Saturator', w: 220, h: 190, chip: '🔥 Saturator', params: [
    ['Drive', 'drive_db', 0, 30, 0.1, 6, 'db'], ['Output', 'output_db', -24, 12, 0.1, 0, 'db'],
    ['Mix', 'mix', 0, 1, 0.01, 1, 'num']] },
  mono: { title: 'Mono', w: 220, h: 130, chip: '● Mono', params: [['Amount', 'amount', 0, 1, 0.01, 1, 'mono']],
    tip: 'Drag onto a wire to sum L+R to dual mono. Amount blends from full stereo to full mono, so it doubles as a stereo-width control.' },
  patch_point: { title: 'Junction', w: 200, h: 70, chip: '○ Junction', params: [],
    tip: 'Drag onto a wire to drop a junction box. Wires only; no DSP. Useful for keeping fan-in/fan-out topology when an FX is added or removed later.' },
  chain_group: { title: 'Chain', w: 240, h: 90, params: [] },
};
const FX_EQ_COLORS = ['#f6c', '#f96', '#fc6', '#9f6', '#6cf'];
const FX_EQ_TYPES = [['LShelf', 'low_shelf'], ['HShelf', 'high_shelf'], ['Peak', 'peak'], ['LPass', 'low_pass'], ['HPass', 'high_pass']];
const FX_GROUP_TYPES = [['Gain', 'gain'], ['Pan', 'pan'], ['Hard Limiter', 'hard_limiter'], ['Compressor', 'compressor'],
  ['Parametric EQ', 'parametric_eq'], ['Noise Gate', 'noise_gate'], ['De-esser', 'de_esser'], ['Delay', 'delay'],
  ['Reverb', 'reverb'], ['Saturator', 'saturator'], ['Mono', 'mono'], ['Junction', 'patch_point']];

// Types and ids come from the hub and from imported files: looked up as own members only.
function fxType(type) {
  return Object.prototype.hasOwnProperty.call(FX_TYPES, type) ? FX_TYPES[type] : { title: String(type), w: 220, h: 150, params: [] };
}
function fxTypePresets(type) { return Object.prototype.hasOwnProperty.call(FX_TYPE_PRESETS, type) ? FX_TYPE_PRESETS[type] : {}; }
function fxTitle(n) { return n.type === 'chain_group' && n.name ? '☰ ' + n.name : fxType(n.type).title; }

const fxBand = (type, frequency, gain_db, q) => ({ type, frequency, gain_db, q });
function fxDefaultsFor(type) {
  if (type === 'parametric_eq') {
    return { num_bands: 5, bands: [0, 1, 2, 3, 4].map(i => fxBand('peak', Math.round(80 * Math.pow(160, i / 4)), 0, 0.7)) };
  }
  if (type === 'patch_point') return { label: '' };
  if (type === 'chain_group') return { name: '', inner: { nodes: [], edges: [] } };
  const out = {};
  for (const [, key, , , , def] of fxType(type).params) out[key] = def;
  return out;
}

function fxNewId(infix) { return 'n' + Date.now() + '_' + (infix || '') + Math.floor(Math.random() * 1000); }
// A new node; given a point, its card goes where the point is, or in the free place nearest to it.
function fxNewNode(type, point, id) {
  const node = Object.assign({ node_id: id || fxNewId(), type, bypassed: false }, fxDefaultsFor(type));
  if (point) Object.assign(node, fxPlaceNear(point, fxType(type)));
  return node;
}

// {pos_x, pos_y} of a new card of `size` centred on `point`, moved to free space when cards are
// there; the view is brought to it when that space lies out of view.
function fxPlaceNear(point, size) {
  const at = cvFreePlace({ x: point.x - size.w / 2, y: point.y - size.h / 2 }, size);
  cvBringIntoView(at, size);
  return { pos_x: at.x, pos_y: at.y };
}

// Readout of one parameter row.
function fxFormat(format, v) {
  const num = x => (Math.abs(x) < 10 ? (Math.round(x * 10) / 10).toFixed(1) : String(Math.round(x)));
  switch (format) {
    case 'db': return num(v) + ' dB';
    case 'ms': return num(v) + ' ms';
    case 'hz': return num(v) + ' Hz';
    case 'ratio': return num(v) + ':1';
    case 'onoff': return v ? 'on' : 'off';
    case 'pan': return Math.abs(v) < 0.02 ? 'C' : (v < 0 ? 'L' : 'R') + Math.round(Math.abs(v) * 100);
    case 'mono': return v <= 0.005 ? 'stereo' : v >= 0.995 ? 'mono' : Math.round(v * 100) + '%';
    default: return num(v);
  }
}

// ---- Presets of one effect type ----------------------------------------------------------------
const fxEq5 = list => ({ bands: list.map(b => fxBand(...b)) });
const FX_TYPE_PRESETS = {
  compressor: Object.fromEntries([['Default', 0, 1, 10, 100, 0], ['Vocal', -18, 3, 5, 80, 3], ['Drum Bus', -12, 4, 2, 60, 2],
    ['Mix Bus', -10, 2, 30, 200, 1.5], ['Limiter-ish', -6, 12, 0.5, 50, 0], ['Gentle Glue', -16, 1.5, 30, 250, 1]]
    .map(([n, t, r, a, rel, m]) => [n, { threshold_db: t, ratio: r, attack_ms: a, release_ms: rel, makeup_gain_db: m }])),
  parametric_eq: {
    'Flat': fxEq5([80, 240, 1000, 4000, 12000].map(f => ['peak', f, 0, 0.7])),
    'Vocal Air': fxEq5([['high_pass', 80, 0, 0.7], ['peak', 300, -2, 1], ['peak', 3000, 2, 1], ['peak', 6500, 3, 1], ['high_shelf', 10000, 3, 0.7]]),
    'Low Cut': fxEq5([['high_pass', 120, 0, 0.7], ...[240, 1000, 4000, 12000].map(f => ['peak', f, 0, 0.7])]),
    'Telephone': fxEq5([['high_pass', 300, 0, 0.7], ['peak', 800, 4, 1], ['peak', 2000, 3, 1], ['peak', 3500, 2, 1], ['low_pass', 3500, 0, 0.7]]),
    'Smile': fxEq5([['low_shelf', 120, 4, 0.7], ['peak', 400, -2, 1], ['peak', 1000, -3, 1.2], ['peak', 3000, -2, 1], ['high_shelf', 8000, 4, 0.7]]),
    'Warm': fxEq5([['low_shelf', 120, 3, 0.7], ['peak', 240, 2, 0.7], ['peak', 1000, 0, 0.7], ['peak', 4000, -1, 1], ['high_shelf', 10000, -2, 0.7]]),
    'Bright': fxEq5([['peak', 80, -1, 0.7], ['peak', 240, 0, 0.7], ['peak', 2000, 2, 1], ['peak', 6000, 3, 1], ['high_shelf', 12000, 4, 0.7]]),
  },
  gain: { 'Default': { gain_db: 0 }, '+3 dB': { gain_db: 3 }, '-3 dB': { gain_db: -3 }, '+6 dB': { gain_db: 6 }, '-6 dB': { gain_db: -6 }, 'Unity': { gain_db: 0 } },
  pan: { 'Default': { pan: 0 }, 'Centre': { pan: 0 }, 'Hard L': { pan: -1 }, 'Hard R': { pan: 1 }, 'L50': { pan: -0.5 }, 'R50': { pan: 0.5 } },
  hard_limiter: { 'Default': { threshold_db: 0 }, 'Catch peaks': { threshold_db: -1 }, 'Broadcast -3': { threshold_db: -3 }, 'Tight -6': { threshold_db: -6 } },
  noise_gate: Object.fromEntries([['Default', -80, 2, 50, 100, -60], ['Vocal Mic', -45, 2, 80, 150, -50], ['Drum Tight', -30, 0.5, 30, 50, -60],
    ['Subtle', -55, 5, 120, 200, -20], ['Hard Cut', -38, 1, 40, 80, -80]]
    .map(([n, t, a, h, r, g]) => [n, { threshold_db: t, attack_ms: a, hold_ms: h, release_ms: r, range_db: g }])),
  de_esser: Object.fromEntries([['Default', 6500, 2, 0, 0], ['Vocal', 6500, 2, -22, -8], ['Bright Sss', 7500, 2.5, -18, -10],
    ['Dark Sh', 4500, 1.8, -22, -6], ['Heavy', 6500, 2, -28, -14]]
    .map(([n, f, q, t, r]) => [n, { frequency: f, q, threshold_db: t, reduction_db: r }])),
  delay: Object.fromEntries([['Default', 250, 0, 0, false], ['Slap', 120, 0.1, 0.3, false], ['Quarter', 500, 0.35, 0.3, false],
    ['Dotted 8th', 375, 0.4, 0.3, false], ['Ping-pong', 350, 0.45, 0.35, true], ['Dub', 500, 0.7, 0.5, false]]
    .map(([n, t, f, m, p]) => [n, { time_ms: t, feedback: f, mix: m, ping_pong: p }])),
  reverb: Object.fromEntries([['Default', 0, 0, 0, 1, 0], ['Small Room', 8, 0.3, 0.4, 0.8, 0.2], ['Plate', 12, 0.55, 0.25, 1, 0.3],
    ['Hall', 35, 0.85, 0.55, 1, 0.3], ['Cathedral', 60, 0.95, 0.3, 1, 0.4], ['Vocal Air', 18, 0.5, 0.35, 0.9, 0.18]]
    .map(([n, p, r, d, w, m]) => [n, { pre_delay_ms: p, room_size: r, damping: d, width: w, mix: m }])),
  mono: { 'Full Mono': { amount: 1 }, 'Mostly Mono': { amount: 0.75 }, 'Narrow': { amount: 0.5 }, 'Slight': { amount: 0.25 }, 'Off': { amount: 0 } },
  saturator: Object.fromEntries([['Default', 0, 0, 1], ['Warm', 4, -2, 0.8], ['Tape', 8, -4, 1], ['Crunch', 15, -6, 1], ['Wide Mix', 18, -8, 0.5]]
    .map(([n, d, o, m]) => [n, { drive_db: d, output_db: o, mix: m }])),
};

// The parameters a preset of this type keeps.
function fxPresetParams(node) {
  if (node.type === 'parametric_eq') {
    return { bands: fxBands(node).map(b => ({ type: b.type, frequency: b.frequency, gain_db: b.gain_db, q: b.q })) };
  }
  const out = {};
  for (const [, key] of fxType(node.type).params) out[key] = fxParam(node, key);
  return out;
}

function fxCustomPresets(type) {
  const stored = storeGetJson('ks_fx_presets:' + type, {});
  return stored && typeof stored === 'object' && !Array.isArray(stored) ? stored : {};
}

// ---- Page state of the effect layer -------------------------------------------------------------
const CVFX = {
  armed: null,        // {type} or {preset} armed by a click on a palette chip
  chipDrag: null,     // palette chip pressed: {chip, item, start, ghost, dragging, hit}
  selWire: null,      // {receiver, key, from, to, to_channel}
  justDragged: false, // the click that follows a chip drag is not an arm
};
const fxCards = new Map();          // node id -> {g, fo, inPort, outPort, signature, values (shown), node, owner}
const _fxnAutoPosCache = Object.create(null);  // node id -> automatic position
const fxRequests = Object.create(null);        // receiver|key|node -> {busy, queued, hold of the queued}
let fxOwners = Object.create(null);            // node id -> {receiver, key} ('' and '' for the pool)

function fxBands(n) {
  const bands = Array.isArray(n.bands) ? n.bands : [];
  const count = Math.max(5, bands.length);
  const out = [];
  for (let i = 0; i < count && i < 5; i++) {
    const b = bands[i] && typeof bands[i] === 'object' ? bands[i] : {};
    out.push({
      type: typeof b.type === 'string' ? b.type : 'peak',
      frequency: typeof b.frequency === 'number' ? b.frequency : 1000,
      gain_db: typeof b.gain_db === 'number' ? b.gain_db : 0,
      q: typeof b.q === 'number' ? b.q : 0.7,
    });
  }
  return out;
}

function fxParam(n, key) {
  const row = fxType(n.type).params.find(p => p[1] === key);
  const v = n[key];
  if (row && row[4] === 0) return typeof v === 'boolean' ? v : !!row[5];
  return typeof v === 'number' && Number.isFinite(v) ? v : row ? row[5] : 0;
}

// The chain key's sender uuid, input channel and output channel.
function fxParseKey(key) {
  const m = /^([^#@]*)(?:#(\d+))?(?:@(\d+))?$/.exec(String(key)) || [];
  return { sender: m[1] || String(key), channel: m[2] !== undefined ? Number(m[2]) : -1, out: m[3] !== undefined ? Number(m[3]) : -1 };
}

function fxReceiver(uuid) { return ((lastSnapshot && lastSnapshot.receivers) || []).find(r => r.uuid === uuid) || null; }
function fxSender(uuid) { return ((lastSnapshot && lastSnapshot.senders) || []).find(s => s.uuid === uuid) || null; }

// Every chain of every receiver as {r, key, chain} (object form, read from the page's copy).
function fxAllChains() {
  const out = [];
  for (const r of (lastSnapshot && lastSnapshot.receivers) || []) {
    for (const [key, raw] of Object.entries(r.effect_chains || {})) out.push({ r, key, chain: fxChainOf(raw) });
  }
  return out;
}

// Puts a chain into a receiver of a snapshot; an empty one is dropped there.
function fxPutChain(r, key, chain) {
  if (!r.effect_chains || typeof r.effect_chains !== 'object') r.effect_chains = {};
  if (chain.nodes.length === 0) delete r.effect_chains[key];
  else r.effect_chains[key] = chain;
}

// Writes a chain into the page's copy; an empty one is dropped there and sent as an empty list.
function fxStoreChain(receiverUuid, key, chain) {
  const r = fxReceiver(receiverUuid);
  if (!r) return;
  fxPutChain(r, key, chain);
  fxHeldChains[receiverUuid + '|' + key] = { chain: JSON.parse(JSON.stringify(chain)), sent: chain, hold: newHold() };
}
// Sends a chain; the page's copy that fxStoreChain made of it is held until the hub has taken it.
function fxPostChain(receiverUuid, key, chain) {
  return fxHoldChainUntil(receiverUuid, key, chain, apiWrite('POST', '/api/effect_chain',
    { receiver_uuid: receiverUuid, sender_uuid: key, chain: chain.nodes.length === 0 ? [] : chain }));
}

// Holds the page's copy of `chain` that fxStoreChain made until `write`, the request that makes
// it, is answered; resolves to its result.
function fxHoldChainUntil(receiverUuid, key, chain, write) {
  const held = fxHeldChains[receiverUuid + '|' + key];
  return held && held.sent === chain ? holdUntilTaken(held.hold, write) : write;
}

function fxRedraw() {
  if (lastSnapshot && activeView === 'canvas' && !CV.drag) renderCanvas(lastSnapshot);
}

// ---- Per-node requests: one open per node, later values merged into the queued patch ---------
// What the page sent of a node is shown over the polls until the hub has taken it (fxHeldPatches,
// holdLocalEdits), and what it refused goes back to the hub's values by the next poll.
function fxnPatchNode(owner, nodeId, patch) {
  const key = owner.receiver + '|' + owner.key + '|' + nodeId;
  const state = fxRequests[key] || (fxRequests[key] = { busy: false, queued: null, hold: null });
  const before = fxHeldPatches[nodeId];
  const held = fxHeldPatches[nodeId] = { values: Object.assign({}, before && before.values, JSON.parse(JSON.stringify(patch))),
    hold: newHold(true) };
  if (state.busy) {
    state.queued = Object.assign(state.queued || {}, patch);
    state.hold = held.hold;
    return;
  }
  fxnSendPatch(owner, nodeId, state, patch, held.hold);
}

function fxnSendPatch(owner, nodeId, state, patch, hold) {
  state.busy = true;
  const write = apiWrite('POST', '/api/effect_node', { receiver_uuid: owner.receiver, sender_uuid: owner.key, node_id: nodeId, patch });
  holdUntilTaken(hold, write).then(result => {
    if (!result.ok) {
      showToast('Effect change not applied: ' + result.error, true);
      // The group editor shows the group as the hub holds it again.
      if (fxEditingGroup === nodeId) fxRenderGroupRows(nodeId);
    }
    state.busy = false;
    const next = state.queued;
    state.queued = null;
    if (next) fxnSendPatch(owner, nodeId, state, next, state.hold);
  });
}

// The node as the page holds it, found again in a snapshot, the latest by default (every chain
// holding it).
function fxNodeCopies(nodeId, snap = lastSnapshot) {
  const copies = [];
  for (const r of (snap && snap.receivers) || []) {
    for (const raw of Object.values(r.effect_chains || {})) {
      const nodes = Array.isArray(raw) ? raw : raw && raw.nodes;
      for (const n of nodes || []) if (n && n.node_id === nodeId) copies.push(n);
    }
  }
  for (const n of (snap && snap.floating_fx) || []) if (n && n.node_id === nodeId) copies.push(n);
  return copies;
}
function fxSetLocal(nodeId, values, snap = lastSnapshot) {
  for (const n of fxNodeCopies(nodeId, snap)) Object.assign(n, JSON.parse(JSON.stringify(values)));
}

// The values a card's controls show, as one text: a card whose values change has its controls
// set again, not rebuilt.
function fxShownValues(n) {
  const values = {};
  for (const row of fxType(n.type).params) values[row[1]] = fxParam(n, row[1]);
  if (Array.isArray(n.bands)) values.bands = n.bands;
  if (n.type === 'patch_point') values.label = typeof n.label === 'string' ? n.label : '';
  return JSON.stringify(values);
}

// ---- Card bodies ----------------------------------------------------------------------------------
// Where the edits of a body go: a canvas card patches its node; the group editor its group.
function fxCanvasSink(nodeId) {
  return {
    node: () => fxNodeCopies(nodeId)[0] || null,
    send(patch) {
      fxSetLocal(nodeId, patch);
      const owner = fxOwners[nodeId];
      if (owner) fxnPatchNode(owner, nodeId, patch);
    },
  };
}

// A press on a control the page drives itself: holds the effect layer still and follows the pointer
// until it is released.
function fxTrackPointer(target, event, move) {
  event.preventDefault();
  event.stopPropagation();
  _fxnInteracting = true;
  try { target.setPointerCapture(event.pointerId); } catch (e) { /* moves still arrive */ }
  const end = () => {
    target.removeEventListener('pointermove', move);
    target.removeEventListener('pointerup', end);
    target.removeEventListener('pointercancel', end);
    fxEndInteraction();
  };
  target.addEventListener('pointermove', move);
  target.addEventListener('pointerup', end);
  target.addEventListener('pointercancel', end);
}

function fxSliderRow(n, row, sink, onChange) {
  const [label, key, min, max, step, , format] = row;
  const value = fxParam(n, key);
  const readout = el('span', { class: 'fx-val', text: fxFormat(format, value) });
  if (step === 0) {
    const box = el('input', { type: 'checkbox', class: 'fx-check' });
    box.checked = !!value;
    box.dataset.key = key;
    box.addEventListener('change', () => {
      readout.textContent = fxFormat(format, box.checked);
      sink.send({ [key]: box.checked });
    });
    return el('label', { class: 'fx-row' }, el('span', { class: 'fx-lbl', text: label }), box, readout);
  }
  const slider = el('input', { type: 'range', class: 'fx-slider', min: String(min), max: String(max), step: String(step) });
  slider.value = String(value);
  slider.dataset.key = key;
  const decimals = Math.max(0, -Math.floor(Math.log10(step)));
  const setFrom = clientX => {
    const box = slider.getBoundingClientRect();
    const t = box.width > 0 ? clamp01((clientX - box.left) / box.width) : 0;
    let v = min + Math.round(t * (max - min) / step) * step;
    v = Math.min(max, Math.max(min, Number(v.toFixed(decimals))));
    if (Number(slider.value) === v && slider.dataset.sent === String(v)) return;
    slider.value = String(v);
    slider.dataset.sent = String(v);
    readout.textContent = fxFormat(format, v);
    sink.send({ [key]: v });
    if (onChange) onChange(key, v);
  };
  slider.addEventListener('pointerdown', event => {
    if (event.button !== 0) return;
    fxTrackPointer(slider, event, e => setFrom(e.clientX));
    slider.dataset.sent = '';
    setFrom(event.clientX);
  });
  // Keys still work on a focused slider: the same rule, one step at a time.
  slider.addEventListener('input', () => {
    const v = Number(slider.value);
    readout.textContent = fxFormat(format, v);
    sink.send({ [key]: v });
    if (onChange) onChange(key, v);
  });
  return el('div', { class: 'fx-row' }, el('span', { class: 'fx-lbl', text: label }), slider, readout);
}

function fxEndInteraction() {
  _fxnInteracting = false;
  fxRedraw();
}

// Compressor transfer graph: 240 units for -60..0 dB on both axes.
function fxCompressorGraph(n, sink) {
  const S = 240, dbToX = db => (db + 60) / 60 * S, dbToY = db => S - (db + 60) / 60 * S;
  const svg = svgEl('svg', { class: 'fx-graph fx-control', viewBox: '-4 -4 ' + (S + 8) + ' ' + (S + 8), width: S, height: S });
  const draw = () => {
    svg.replaceChildren();
    const node = sink.node() || n;
    const T = typeof node.threshold_db === 'number' ? node.threshold_db : -20;
    const R = Math.max(1, fxParam(node, 'ratio'));
    for (let db = -60; db <= 0; db += 12) {
      svg.append(svgEl('line', { class: 'fx-grid', x1: dbToX(db), y1: 0, x2: dbToX(db), y2: S }));
      svg.append(svgEl('line', { class: 'fx-grid', x1: 0, y1: dbToY(db), x2: S, y2: dbToY(db) }));
    }
    svg.append(svgEl('line', { class: 'fx-diag', x1: 0, y1: S, x2: S, y2: 0 }));
    let d = '';
    for (let db = -60; db <= 0; db += 1) {
      const out = db <= T ? db : T + (db - T) / R;
      d += (d ? ' L' : 'M') + dbToX(db).toFixed(1) + ',' + dbToY(out).toFixed(1);
    }
    svg.append(svgEl('path', { class: 'fx-curve', d }));
    const outAt0 = T + (0 - T) / R;
    const th = svgEl('circle', { class: 'fx-handle', cx: dbToX(T), cy: dbToY(T), r: 7 });
    th.dataset.handle = 'threshold';
    const rh = svgEl('circle', { class: 'fx-handle', cx: dbToX(0), cy: dbToY(outAt0), r: 7 });
    rh.dataset.handle = 'ratio';
    const tl = svgEl('text', { class: 'fx-glabel', x: dbToX(T) + 9, y: dbToY(T) + 14 });
    tl.textContent = 'T ' + T.toFixed(1) + ' dB';
    const rl = svgEl('text', { class: 'fx-glabel', x: S - 70, y: Math.max(12, dbToY(outAt0) - 10) });
    rl.textContent = 'R ' + R.toFixed(1) + ':1';
    const ax = svgEl('text', { class: 'fx-glabel', x: S - 36, y: S - 4 });
    ax.textContent = 'in dB';
    const ay = svgEl('text', { class: 'fx-glabel', x: 4, y: 12 });
    ay.textContent = 'out dB';
    svg.append(th, rh, tl, rl, ax, ay);
  };
  svg.addEventListener('pointerdown', event => {
    const handle = event.target.closest('.fx-handle');
    if (!handle || event.button !== 0) return;
    const which = handle.dataset.handle;
    fxTrackPointer(svg, event, e => {
      const m = svg.getScreenCTM();
      if (!m) return;
      const p = new DOMPoint(e.clientX, e.clientY).matrixTransform(m.inverse());
      const node = sink.node() || n;
      const T = typeof node.threshold_db === 'number' ? node.threshold_db : -20;
      let patch;
      if (which === 'threshold') {
        const t = Math.round(Math.min(-1, Math.max(-60, p.x / S * 60 - 60)) * 2) / 2;
        patch = { threshold_db: t };
      } else {
        const out = (S - p.y) / S * 60 - 60;
        const ratio = out >= 0 ? 1 : out <= T ? 100 : -T / (out - T);
        patch = { ratio: Math.round(Math.min(20, Math.max(1, ratio)) * 10) / 10 };
      }
      sink.send(patch);
      fxSyncControls(svg.closest('.fx-card'), sink.node() || n, patch);
      draw();
    });
  });
  svg.fxRedraw = draw;
  draw();
  return svg;
}

// Equaliser response: Audio EQ Cookbook biquads at a display rate of 48 kHz.
function fxBiquadDb(b, f) {
  const fs = 48000, f0 = Math.min(20000, Math.max(20, b.frequency)), q = Math.max(0.1, b.q || 0.7);
  const A = Math.pow(10, b.gain_db / 40), w0 = 2 * Math.PI * f0 / fs, cw = Math.cos(w0), alpha = Math.sin(w0) / (2 * q);
  let b0, b1, b2, a0, a1, a2;
  const sA = 2 * Math.sqrt(A) * alpha;
  switch (b.type) {
    case 'low_shelf':
      b0 = A * ((A + 1) - (A - 1) * cw + sA); b1 = 2 * A * ((A - 1) - (A + 1) * cw); b2 = A * ((A + 1) - (A - 1) * cw - sA);
      a0 = (A + 1) + (A - 1) * cw + sA; a1 = -2 * ((A - 1) + (A + 1) * cw); a2 = (A + 1) + (A - 1) * cw - sA; break;
    case 'high_shelf':
      b0 = A * ((A + 1) + (A - 1) * cw + sA); b1 = -2 * A * ((A - 1) + (A + 1) * cw); b2 = A * ((A + 1) + (A - 1) * cw - sA);
      a0 = (A + 1) - (A - 1) * cw + sA; a1 = 2 * ((A - 1) - (A + 1) * cw); a2 = (A + 1) - (A - 1) * cw - sA; break;
    case 'low_pass':
      b0 = (1 - cw) / 2; b1 = 1 - cw; b2 = (1 - cw) / 2; a0 = 1 + alpha; a1 = -2 * cw; a2 = 1 - alpha; break;
    case 'high_pass':
      b0 = (1 + cw) / 2; b1 = -(1 + cw); b2 = (1 + cw) / 2; a0 = 1 + alpha; a1 = -2 * cw; a2 = 1 - alpha; break;
    default:
      b0 = 1 + alpha * A; b1 = -2 * cw; b2 = 1 - alpha * A; a0 = 1 + alpha / A; a1 = -2 * cw; a2 = 1 - alpha / A;
  }
  const w = 2 * Math.PI * f / fs, c1 = Math.cos(w), s1 = Math.sin(w), c2 = Math.cos(2 * w), s2 = Math.sin(2 * w);
  const nr = (b0 + b1 * c1 + b2 * c2) / a0, ni = -(b1 * s1 + b2 * s2) / a0;
  const dr = 1 + (a1 * c1 + a2 * c2) / a0, di = -(a1 * s1 + a2 * s2) / a0;
  const mag2 = (nr * nr + ni * ni) / (dr * dr + di * di);
  return 10 * Math.log10(Math.max(1e-20, mag2));
}

function fxEqGraph(n, sink, onBands) {
  const W = 320, H = 110, fx = f => Math.log10(f / 20) / 3 * W, fy = db => H / 2 - Math.max(-24, Math.min(24, db)) / 24 * (H / 2);
  const svg = svgEl('svg', { class: 'fx-graph fx-eqgraph fx-control', viewBox: '0 0 ' + W + ' ' + H, width: W, height: H });
  const draw = () => {
    svg.replaceChildren();
    const bands = fxBands(sink.node() || n);
    for (const f of [50, 100, 200, 500, 1000, 2000, 5000, 10000]) svg.append(svgEl('line', { class: 'fx-grid', x1: fx(f), y1: 0, x2: fx(f), y2: H }));
    for (let db = -18; db <= 18; db += 6) svg.append(svgEl('line', { class: db === 0 ? 'fx-grid zero' : 'fx-grid', x1: 0, y1: fy(db), x2: W, y2: fy(db) }));
    for (const [t, x, y] of [['100', fx(100) + 2, H - 3], ['1k', fx(1000) + 2, H - 3], ['10k', fx(10000) + 2, H - 3], ['+12', 2, fy(12) + 10], ['0', 2, fy(0) - 2], ['-12', 2, fy(-12) - 2]]) {
      const label = svgEl('text', { class: 'fx-glabel', x, y });
      label.textContent = t;
      svg.append(label);
    }
    const freqs = [];
    for (let i = 0; i < 200; i++) freqs.push(20 * Math.pow(1000, i / 199));
    const sum = freqs.map(() => 0);
    bands.forEach((b, bi) => {
      let d = '';
      freqs.forEach((f, i) => {
        const db = fxBiquadDb(b, f);
        sum[i] += db;
        d += (i ? ' L' : 'M') + fx(f).toFixed(1) + ',' + fy(db).toFixed(1);
      });
      svg.append(svgEl('path', { class: 'fx-band-curve', d, stroke: FX_EQ_COLORS[bi] }));
    });
    let d = 'M0,' + fy(0);
    freqs.forEach((f, i) => { d += ' L' + fx(f).toFixed(1) + ',' + fy(sum[i]).toFixed(1); });
    svg.append(svgEl('path', { class: 'fx-eq-fill', d: d + ' L' + W + ',' + fy(0) + ' Z' }));
    svg.append(svgEl('path', { class: 'fx-curve', d: d.replace(/^M0,[^ ]+ L/, 'M') }));
    bands.forEach((b, bi) => {
      const h = svgEl('circle', { class: 'fx-handle', cx: fx(Math.min(20000, Math.max(20, b.frequency))), cy: fy(b.gain_db), r: 7, fill: FX_EQ_COLORS[bi] });
      h.dataset.band = String(bi);
      const t = svgEl('text', { class: 'fx-hnum', x: h.getAttribute('cx'), y: Number(h.getAttribute('cy')) + 3 });
      t.textContent = String(bi + 1);
      svg.append(h, t);
    });
  };
  const toGraph = e => {
    const m = svg.getScreenCTM();
    return m ? new DOMPoint(e.clientX, e.clientY).matrixTransform(m.inverse()) : null;
  };
  svg.addEventListener('pointerdown', event => {
    const handle = event.target.closest('.fx-handle');
    if (!handle || event.button !== 0) return;
    const index = Number(handle.dataset.band);
    fxTrackPointer(svg, event, e => {
      const p = toGraph(e);
      if (!p) return;
      const bands = fxBands(sink.node() || n);
      bands[index].frequency = Math.round(Math.min(20000, Math.max(20, 20 * Math.pow(10, p.x / W * 3))));
      bands[index].gain_db = Math.round(Math.min(24, Math.max(-24, (H / 2 - p.y) / (H / 2) * 24)) * 2) / 2;
      onBands(bands);
    });
  });
  svg.addEventListener('wheel', event => {
    const p = toGraph(event);
    if (!p) return;
    event.preventDefault();
    event.stopPropagation();
    const bands = fxBands(sink.node() || n);
    let best = 0;
    bands.forEach((b, i) => { if (Math.abs(fx(b.frequency) - p.x) < Math.abs(fx(bands[best].frequency) - p.x)) best = i; });
    bands[best].q = Math.round(Math.min(10, Math.max(0.1, bands[best].q + (event.deltaY > 0 ? -0.1 : 0.1))) * 100) / 100;
    onBands(bands);
  }, { passive: false });
  svg.fxRedraw = draw;
  draw();
  return svg;
}

function fxEqBody(n, sink) {
  let graph = null;
  const cols = el('div', { class: 'fx-bands' });
  const sendBands = (bands, rebuildFields) => {
    sink.send({ bands });
    if (graph) graph.fxRedraw();
    if (rebuildFields) fillCols();
  };
  graph = fxEqGraph(n, sink, bands => sendBands(bands, true));
  const fillCols = () => {
    const bands = fxBands(sink.node() || n);
    cols.replaceChildren(...bands.map((b, i) => {
      const type = el('select', { class: 'fx-band-type' }, ...FX_EQ_TYPES.map(([label, value]) => el('option', { value, text: label })));
      type.value = b.type;
      const num = (min, max, step, value, key) => {
        const input = el('input', { type: 'number', class: 'fx-num', min: String(min), max: String(max), step: String(step) });
        // The hub keeps 32-bit floats: show the field's own precision.
        input.value = String(Number(value.toFixed(Math.max(0, -Math.floor(Math.log10(step))) + 1)));
        input.dataset.key = key;
        return input;
      };
      const col = el('div', { class: 'fx-band' }, el('div', { class: 'fx-band-head', text: 'B' + (i + 1), style: 'color:' + FX_EQ_COLORS[i] }),
        type, el('span', { class: 'fx-lbl', text: 'Hz' }), num(20, 20000, 1, b.frequency, 'frequency'),
        el('span', { class: 'fx-lbl', text: 'dB' }), num(-24, 24, 0.5, b.gain_db, 'gain_db'),
        el('span', { class: 'fx-lbl', text: 'Q' }), num(0.1, 10, 0.1, b.q, 'q'));
      col.addEventListener('change', event => {
        const bands2 = fxBands(sink.node() || n);
        const f = event.target;
        if (f === type) bands2[i].type = type.value;
        else if (f.dataset.key && Number.isFinite(Number(f.value))) bands2[i][f.dataset.key] = Number(f.value);
        sendBands(bands2, false);
        setTimeout(() => { _fxnInteracting = false; }, FX_EDIT_QUIET_MS);
      });
      return col;
    }));
  };
  fillCols();
  cols.fxRefill = fillCols;
  return [graph, cols];
}

// Sets the controls a patch names, and redraws the graphs it touches.
function fxSyncControls(body, node, values) {
  if (!body) return;
  for (const [key, v] of Object.entries(values)) {
    const input = body.querySelector('[data-key="' + CSS.escape(key) + '"]');
    if (!input || !input.classList) continue;
    const row = fxType(node.type).params.find(p => p[1] === key);
    if (input.type === 'checkbox') input.checked = !!v;
    else input.value = String(v);
    const readout = input.parentElement && input.parentElement.querySelector('.fx-val');
    if (readout && row) readout.textContent = fxFormat(row[6], v);
  }
  if ('threshold_db' in values || 'ratio' in values || 'bands' in values) {
    for (const g of body.querySelectorAll('.fx-graph')) g.fxRedraw();
  }
  if ('bands' in values) for (const cols of body.querySelectorAll('.fx-bands')) cols.fxRefill();
}

function fxPresetBar(n, sink, body) {
  const list = el('select', { class: 'fx-preset-list', title: 'Presets' });
  const fill = () => {
    const custom = fxCustomPresets(n.type);
    list.replaceChildren(el('option', { value: '', text: '(preset…)' }),
      el('optgroup', { label: 'Built-in' }, ...Object.keys(fxTypePresets(n.type)).map(name => el('option', { value: 'b:' + name, text: name }))),
      el('optgroup', { label: 'Custom' }, ...Object.keys(custom).map(name => el('option', { value: 'c:' + name, text: name }))));
  };
  fill();
  const apply = params => {
    const copy = JSON.parse(JSON.stringify(params));
    sink.send(copy);
    fxSyncControls(body, sink.node() || n, copy);
  };
  const find = value => {
    const name = value.slice(2);
    const table = value.startsWith('b:') ? fxTypePresets(n.type) : fxCustomPresets(n.type);
    return Object.prototype.hasOwnProperty.call(table, name) ? { name, params: table[name] } : null;
  };
  const button = (text, title, action) => {
    const b = el('button', { type: 'button', class: 'fx-mini', title, text });
    b.addEventListener('click', action);
    return b;
  };
  return el('div', { class: 'fx-presets' }, list,
    button('Load', 'Load selected preset', () => {
      if (!list.value) return showToast('Select a preset first', true);
      const found = find(list.value);
      if (!found) return showToast('Preset not found', true);
      apply(found.params);
      showToast('Loaded preset: ' + found.name);
    }),
    button('Save…', 'Save current as preset', () => {
      const name = window.prompt('Save current settings as preset.\nName:', '');
      if (!name) return;
      const custom = fxCustomPresets(n.type);
      custom[name] = fxPresetParams(sink.node() || n);
      try { window.localStorage.setItem('ks_fx_presets:' + n.type, JSON.stringify(custom)); } catch (e) {
        return showToast('Could not save preset: ' + (e && e.message ? e.message : String(e)), true);
      }
      fxRefreshPresetLists(n.type);
      showToast('Preset saved: ' + name);
    }),
    button('Reset', 'Reset to default values', () => {
      const builtins = fxTypePresets(n.type);
      apply(builtins.Default || builtins.Flat || fxPresetParams(Object.assign({ type: n.type }, fxDefaultsFor(n.type))));
      showToast('Reset to default');
    }),
    button('Del', 'Delete selected custom preset', () => {
      if (!list.value.startsWith('c:') || !find(list.value)) return showToast('Select a custom preset to delete', true);
      const name = list.value.slice(2);
      if (!window.confirm('Delete custom preset "' + name + '"?')) return;
      const custom = fxCustomPresets(n.type);
      delete custom[name];
      storeSet('ks_fx_presets:' + n.type, JSON.stringify(custom));
      fxRefreshPresetLists(n.type);
    }));
}

// Rebuilds the preset lists of every card of the type (the cards keep their controls).
function fxRefreshPresetLists(type) {
  for (const card of fxCards.values()) {
    if (card.type !== type) continue;
    card.signature = null;
  }
  fxRedraw();
}

// The body of a card: header (title, bypass, delete) unless in the group editor, then the controls.
function fxCardBody(n, sink, { inEditor = false } = {}) {
  const body = el('div', { class: 'fx-card fx-' + n.type + (n.bypassed ? ' bypassed' : '') });
  body.dataset.node = n.node_id;
  if (!inEditor) {
    const bypass = el('button', { type: 'button', class: 'fx-bypass' + (n.bypassed ? ' on' : ''), title: 'Bypass', text: n.bypassed ? 'On' : '∅' });
    bypass.addEventListener('click', () => {
      const node = sink.node() || n;
      const next = node.bypassed !== true;
      sink.send({ bypassed: next });
      body.classList.toggle('bypassed', next);
      bypass.textContent = next ? 'On' : '∅';
      bypass.classList.toggle('on', next);
      fxRedraw();
    });
    const del = el('button', { type: 'button', class: 'fx-del', title: 'Delete (Shift-click: also cut wires)', text: '×' });
    del.addEventListener('click', event => fxnDeleteNode(n.node_id, event.shiftKey || event.altKey || event.metaKey || event.ctrlKey));
    body.append(el('div', { class: 'fx-head' }, el('span', { class: 'fx-title', text: fxTitle(n) }), bypass, del));
  } else {
    body.append(el('div', { class: 'fx-head' }, el('span', { class: 'fx-title', text: fxTitle(n) })));
  }
  if (n.type === 'patch_point') {
    const label = el('input', { type: 'text', class: 'fx-label', placeholder: '(label)', maxlength: '32' });
    label.value = typeof n.label === 'string' ? n.label : '';
    label.dataset.key = 'label';
    label.addEventListener('change', () => sink.send({ label: label.value.slice(0, 32) }));
    body.append(label);
    return body;
  }
  if (n.type === 'chain_group') {
    const count = fxChainOf(n.inner).nodes.length;
    const edit = el('button', { type: 'button', class: 'fx-mini fx-edit', text: 'Edit…' });
    edit.addEventListener('click', () => fxOpenGroupEditor(n.node_id));
    body.append(el('div', { class: 'fx-group-line' }, el('span', { class: 'fx-count', text: count + ' effects' }), edit));
    return body;
  }
  body.append(fxPresetBar(n, sink, body));
  let compGraph = null;
  if (n.type === 'compressor') body.append(compGraph = fxCompressorGraph(n, sink));
  if (n.type === 'parametric_eq') body.append(...fxEqBody(n, sink));
  const onChange = key => { if (compGraph && (key === 'threshold_db' || key === 'ratio')) compGraph.fxRedraw(); };
  for (const row of fxType(n.type).params) body.append(fxSliderRow(n, row, sink, onChange));
  // A focused field holds the layer still; leaving it lets the polls through again.
  body.addEventListener('focusin', event => { if (event.target.matches('select, input[type=number], input[type=text]')) _fxnInteracting = true; });
  body.addEventListener('focusout', event => { if (event.target.matches('select, input[type=number], input[type=text]')) fxEndInteraction(); });
  return body;
}

// ---- Cards on the canvas ---------------------------------------------------------------------------
function fxSize(n) { const t = fxType(n.type); return { w: t.w, h: t.h }; }

function fxCardSignature(n, owner) {
  const inner = n.type === 'chain_group' ? fxChainOf(n.inner).nodes.length + '|' + (n.name || '') : '';
  return [owner.receiver === '' ? 'f' : 'c', n.type, owner.receiver, owner.key, n.bypassed === true, n.num_bands,
    Array.isArray(n.bands) ? n.bands.length : -1, inner].join('|');
}

// A node's place: its own, else where automatic placement first put it (clear of other cards).
function fxPlace(n, index, count, key, floating) {
  if ((Number(n.pos_x) || 0) !== 0 || (Number(n.pos_y) || 0) !== 0) return { x: Number(n.pos_x), y: Number(n.pos_y) };
  if (_fxnAutoPosCache[n.node_id]) return _fxnAutoPosCache[n.node_id];
  let p;
  if (floating) p = { x: 80, y: 80 };
  else {
    const parsed = fxParseKey(key.key);
    const s = fxSender(parsed.sender);
    const size = fxSize(n);
    if (!s || !key.r || !CV.pos[s.uuid] || !CV.pos[key.r.uuid]) p = { x: 100 + 60 * index, y: 200 };
    else {
      const a = cvAnchor(s, 'sender', parsed.channel), b = cvAnchor(key.r, 'receiver', parsed.out);
      const f = count === 1 ? 0.5 : 0.25 + 0.5 * index / (count - 1);
      p = { x: Math.round(a.x + (b.x - a.x) * f - size.w / 2), y: Math.round(a.y + (b.y - a.y) * f - 60) };
    }
  }
  p = cvFreePlace(p, fxSize(n));
  _fxnAutoPosCache[n.node_id] = p;
  return p;
}

function fxCardFor(n) {
  let card = fxCards.get(n.node_id);
  if (card) return card;
  const g = svgEl('g', { class: 'fx-node' });
  g.dataset.node = n.node_id;
  const fo = svgEl('foreignObject', { x: 0, y: 0, width: 10, height: 10 });
  const inPort = svgEl('circle', { class: 'fx-port in', r: FX_PORT_R });
  const outPort = svgEl('circle', { class: 'fx-port out', r: FX_PORT_R });
  inPort.dataset.port = 'in';
  outPort.dataset.port = 'out';
  g.append(fo, inPort, outPort);
  document.getElementById('cvFxCards').append(g);
  card = { g, fo, inPort, outPort, signature: null };
  fxCards.set(n.node_id, card);
  return card;
}

// An effect card is boxed in when the marquee overlaps it by min(12, a third of its size) each way.
function fxMarqueeHit(id, q, box) {
  const card = fxCards.get(id);
  if (!card || !card.size) return false;
  const ox = Math.min(q.x + card.size.w, box.x + box.w) - Math.max(q.x, box.x);
  const oy = Math.min(q.y + card.size.h, box.y + box.h) - Math.max(q.y, box.y);
  return ox >= Math.min(12, card.size.w / 3) && oy >= Math.min(12, card.size.h / 3);
}

function fxPlaceCard(id) {
  const card = fxCards.get(id), p = CV.pos[id];
  if (card && p) card.g.setAttribute('transform', 'translate(' + p.x + ',' + p.y + ')');
}

// Every card of every chain, then of the pool; owners are the first chain a node is met in.
function cvDrawFxNodes(snap) {
  if (_fxnInteracting) return;
  const seen = new Set();
  fxOwners = Object.create(null);
  const place = (n, owner, index, count, chainRef) => {
    if (!n || typeof n.node_id !== 'string' || seen.has(n.node_id)) return;
    seen.add(n.node_id);
    fxOwners[n.node_id] = owner;
    const p = fxPlace(n, index, count, chainRef, owner.receiver === '');
    if (!CV.drag || !CV.pos[n.node_id]) CV.pos[n.node_id] = { x: p.x, y: p.y };
    const card = fxCardFor(n);
    const size = fxSize(n);
    const signature = fxCardSignature(n, owner);
    const values = fxShownValues(n);
    card.type = n.type;
    card.size = size;
    card.floating = owner.receiver === '';
    if (card.signature !== signature) {
      card.fo.setAttribute('width', size.w);
      card.fo.setAttribute('height', size.h);
      card.fo.replaceChildren(fxCardBody(n, fxCanvasSink(n.node_id)));
      for (const [port, x] of [[card.inPort, -2], [card.outPort, size.w + 2]]) {
        port.setAttribute('cx', x);
        port.setAttribute('cy', size.h / 2);
      }
      card.signature = signature;
      card.values = values;
    } else if (card.values !== values) {
      // Edited elsewhere, or an edit of this page refused: the controls show what the hub holds.
      fxSyncControls(card.fo.firstChild, n, JSON.parse(values));
      card.values = values;
    }
    card.g.classList.toggle('floating', card.floating);
    card.g.classList.toggle('selected', CV.sel.has(n.node_id));
    fxPlaceCard(n.node_id);
  };
  for (const r of snap.receivers || []) {
    for (const [key, raw] of Object.entries(r.effect_chains || {})) {
      const chain = fxChainOf(raw);
      chain.nodes.forEach((n, i) => place(n, { receiver: r.uuid, key }, i, chain.nodes.length, { r, key }));
    }
  }
  for (const n of snap.floating_fx || []) place(n, { receiver: '', key: '' }, 0, 1, null);
  for (const [id, card] of fxCards) if (!seen.has(id)) { card.g.remove(); fxCards.delete(id); }
  cvDrawFxWires(snap);
}

function fxPortPoint(id, side) {
  const p = CV.pos[id], card = fxCards.get(id);
  if (!p || !card || !card.size) return null;
  return { x: p.x + (side === 'in' ? -2 : card.size.w + 2), y: p.y + card.size.h / 2 };
}
