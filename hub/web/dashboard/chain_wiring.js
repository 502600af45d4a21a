// =============================================================================================
// Effect chain wiring: the wires of each receiver's effect chains, and the gestures that edit
// them (palette drops, port drags, deletes), chain presets and group nodes. Chains are edited in
// the page's copy of the snapshot first and then sent whole.
// =============================================================================================

// ---- Chain presets ----------------------------------------------------------------------------
const fxEqNode = (bands, extra) => Object.assign({ type: 'parametric_eq', num_bands: 5, bands: bands.map(b => fxBand(...b)) }, extra);
const fxComp = (t, r, a, rel, m) => ({ type: 'compressor', threshold_db: t, ratio: r, attack_ms: a, release_ms: rel, makeup_gain_db: m });
const FX_BUILTIN_PRESETS = {
  'Voice — Broadcast': [fxEqNode([['high_pass', 80, 0, 0.7], ['peak', 200, -3, 1], ['peak', 2500, 3, 1.2], ['peak', 5000, 2, 1], ['high_shelf', 10000, 1, 0.7]]),
    fxComp(-18, 3, 5, 80, 4), { type: 'hard_limiter', threshold_db: -1 }],
  'Voice — Telephone (lo-fi)': [fxEqNode([['high_pass', 300, 0, 0.7], ['low_pass', 3400, 0, 0.7], ['peak', 1500, 3, 1.5], ['peak', 500, 0, 1], ['peak', 2500, 0, 1]]),
    { type: 'gain', gain_db: -3 }],
  'Music — Gentle EQ + glue compression': [fxEqNode([['low_shelf', 80, 1, 0.7], ['peak', 400, -1, 0.8], ['peak', 2500, 0, 1], ['peak', 5000, 1, 1], ['high_shelf', 10000, 1, 0.7]]),
    fxComp(-16, 2.5, 20, 200, 2)],
  'Safety — Brickwall limiter only': [{ type: 'hard_limiter', threshold_db: -1 }],
  'Mono → Centre (pan zero)': [{ type: 'pan', pan: 0 }],
};

function fxUserPresets() {
  const stored = storeGetJson('ks_fx_presets', {});
  return stored && typeof stored === 'object' && !Array.isArray(stored) ? stored : {};
}
function fxSaveUserPresets(presets) { storeSet('ks_fx_presets', JSON.stringify(presets)); }

// Built-ins first, then the user's presets in their stored order.
function fxAllPresets() {
  const list = Object.entries(FX_BUILTIN_PRESETS).map(([name, chain]) => ({ name, chain, builtin: true }));
  for (const [name, chain] of Object.entries(fxUserPresets())) if (!FX_BUILTIN_PRESETS[name]) list.push({ name, chain, builtin: false });
  return list;
}
function fxFindPreset(name) { return fxAllPresets().find(p => p.name === name) || null; }

// Both forms of a chain as {nodes, edges}: a bare node list runs straight from sender to receiver.
function fxChainOf(chain, legacyIds) {
  if (Array.isArray(chain)) {
    const nodes = chain.filter(n => n && typeof n === 'object').map((n, i) => {
      const copy = JSON.parse(JSON.stringify(n));
      if (legacyIds && typeof copy.node_id !== 'string') copy.node_id = 'n_legacy_' + i + '_' + Math.random().toString(36).slice(2, 6);
      return copy;
    });
    return { nodes, edges: fxStraightEdges(nodes) };
  }
  const c = chain && typeof chain === 'object' ? chain : {};
  return {
    nodes: (Array.isArray(c.nodes) ? c.nodes : []).filter(n => n && typeof n === 'object').map(n => JSON.parse(JSON.stringify(n))),
    edges: (Array.isArray(c.edges) ? c.edges : []).filter(e => e && typeof e === 'object').map(fxEdgeCopy),
  };
}
function fxStraightEdges(nodes) {
  const ids = [FX_CHAIN_SRC, ...nodes.map(n => n.node_id), FX_CHAIN_SINK];
  return ids.slice(1).map((to, i) => ({ from: ids[i], to }));
}
function fxEdgeCopy(e) {
  const out = { from: e.from, to: e.to };
  if (typeof e.to_channel === 'number' && e.to_channel >= 0) out.to_channel = e.to_channel;
  return out;
}
function fxToChannel(e) { return typeof e.to_channel === 'number' && e.to_channel >= 0 ? e.to_channel : -1; }
function fxSameEdge(a, b) {
  return a.from === b.from && a.to === b.to && (a.to !== FX_CHAIN_SINK || fxToChannel(a) === fxToChannel(b));
}
function fxHasEdge(chain, e) { return chain.edges.some(x => fxSameEdge(x, e)); }
function fxAddEdgeTo(chain, e) {
  if (e.from === e.to || fxHasEdge(chain, e)) return;
  chain.edges.push(fxEdgeCopy(e));
}

// Puts `node` into `chain` in series on the wire `target` {from, to, to_channel}, so that what ran
// through that wire runs through the node once. The wire from the sender's end to the receiver's
// names the whole chain: once the chain has effects, the node goes last, before the receiver (or
// first, after the sender, when nothing of the chain reaches that output). Any other wire is split
// in two.
function fxInsertInSeries(chain, node, target) {
  const id = node.node_id;
  const whole = target.from === FX_CHAIN_SRC && target.to === FX_CHAIN_SINK && chain.nodes.length > 0;
  chain.nodes.push(node);
  const tail = { from: id, to: target.to };
  if (target.to === FX_CHAIN_SINK && target.to_channel >= 0) tail.to_channel = target.to_channel;
  const wires = whole ? chain.edges.filter(e => e.to === FX_CHAIN_SINK && fxToChannel(e) === target.to_channel)
    : chain.edges.filter(e => fxSameEdge(e, target)).slice(0, 1);
  if (wires.length) {
    for (const e of wires) { e.to = id; delete e.to_channel; }
    fxAddEdgeTo(chain, tail);
  } else if (whole && chain.edges.some(e => e.from === FX_CHAIN_SRC)) {
    for (const e of chain.edges) if (e.from === FX_CHAIN_SRC) e.from = id;
    fxAddEdgeTo(chain, { from: FX_CHAIN_SRC, to: id });
  } else {
    fxAddEdgeTo(chain, { from: target.from, to: id });
    fxAddEdgeTo(chain, tail);
  }
  return chain;
}

// The preset chain normalised for use: ids given to nodes without one, straight edges for a list.
function fxPresetChain(preset) { return fxChainOf(preset.chain, true); }

// What "Save as preset" keeps: ids renumbered in order, no positions, no wiring hints.
function fxPresetSnapshot(chain) {
  const map = {};
  chain.nodes.forEach((n, i) => { map[n.node_id] = '__n' + i; });
  const drop = ['pos_x', 'pos_y', 'pending_sender_uuid', 'pending_receiver_uuid', 'pending_prev_node_id', 'pending_next_node_id'];
  const nodes = chain.nodes.map(n => {
    const copy = JSON.parse(JSON.stringify(n));
    for (const k of drop) delete copy[k];
    copy.node_id = map[n.node_id];
    return copy;
  });
  const id = x => (map[x] !== undefined ? map[x] : x);
  return { nodes, edges: chain.edges.map(e => ({ from: id(e.from), to: id(e.to) })) };
}

// ---- Effect wires --------------------------------------------------------------------------------
function fxCurve(a, b) {
  const dx = Math.max(40, Math.abs(b.x - a.x) / 2);
  return 'M' + a.x + ',' + a.y + ' C' + (a.x + dx) + ',' + a.y + ' ' + (b.x - dx) + ',' + b.y + ' ' + b.x + ',' + b.y;
}

// One visible wire per logical wire; one grab path per chain edge.
function cvDrawFxWires(snap) {
  const layer = document.getElementById('cvFxWires');
  layer.replaceChildren();
  if (!discovery.stable) return;
  const drawn = new Set();
  const sel = CVFX.selWire;
  // A chain runs only on what the receiver plays under its key; one kept without that is drawn so,
  // and one whose route an edit takes away is drawn as going.
  const wires = cvWireList(snap);
  const routed = which => new Set(wires.filter(which).map(w => cvWireKey(w) + '|' + w.receiver.uuid));
  const played = routed(w => !w.pending), going = routed(w => w.removing);
  for (const r of snap.receivers || []) {
    for (const [key, raw] of Object.entries(r.effect_chains || {})) {
      const kept = !played.has(key + '|' + r.uuid);
      const chain = fxChainOf(raw);
      const parsed = fxParseKey(key);
      const s = fxSender(parsed.sender);
      const bypassed = new Set(chain.nodes.filter(n => n.bypassed === true).map(n => n.node_id));
      for (const e of chain.edges) {
        const a = e.from === FX_CHAIN_SRC ? (s ? cvAnchor(s, 'sender', parsed.channel) : null) : fxPortPoint(e.from, 'out');
        const b = e.to === FX_CHAIN_SINK ? cvAnchor(r, 'receiver', fxToChannel(e)) : fxPortPoint(e.to, 'in');
        if (!a || !b) continue;
        const d = fxCurve(a, b);
        const logical = e.from === FX_CHAIN_SRC ? 's|' + key + '|' + e.to
          : e.to === FX_CHAIN_SINK ? 'r|' + e.from + '|' + r.uuid + '|' + fxToChannel(e) : 'n|' + e.from + '|' + e.to;
        if (!drawn.has(logical)) {
          drawn.add(logical);
          const selected = sel && sel.from === e.from && sel.to === e.to &&
            (e.from !== FX_CHAIN_SRC || sel.key === key) && (e.to !== FX_CHAIN_SINK || (sel.receiver === r.uuid && sel.to_channel === fxToChannel(e)));
          let cls = 'cv-wire fx-wire';
          if (kept) cls += ' unrouted';
          else if (going.has(key + '|' + r.uuid)) cls += ' removing';
          else if (bypassed.has(e.from) || bypassed.has(e.to)) cls += ' dead';
          if (selected) cls += ' selected';
          layer.append(svgEl('path', { class: cls, d }));
        }
        const grab = svgEl('path', { class: 'fx-grab', d });
        Object.assign(grab.dataset, { receiver: r.uuid, key, from: e.from, to: e.to, toChannel: String(fxToChannel(e)) });
        layer.append(grab);
      }
    }
  }
  for (const n of snap.floating_fx || []) {
    const hint = (a, b) => { if (a && b) layer.append(svgEl('path', { class: 'cv-wire pending fx-hint', d: fxCurve(a, b) })); };
    const s = n.pending_sender_uuid && fxSender(n.pending_sender_uuid);
    const r = n.pending_receiver_uuid && fxReceiver(n.pending_receiver_uuid);
    if (s) hint(cvAnchor(s, 'sender', -1), fxPortPoint(n.node_id, 'in'));
    if (r) hint(fxPortPoint(n.node_id, 'out'), cvAnchor(r, 'receiver', -1));
    if (n.pending_next_node_id) hint(fxPortPoint(n.node_id, 'out'), fxPortPoint(n.pending_next_node_id, 'in'));
  }
}

// ---- Chain edits ---------------------------------------------------------------------------------
async function fxPostAll(changes) {
  const results = await Promise.all(changes.map(c => fxPostChain(c.receiver, c.key, c.chain)));
  return results;
}

// The wire under a point: a route wire or "+ FX" badge means the whole chain of that wire.
function fxWireAt(x, y) {
  for (const [ox, oy] of [[0, 0], [-4, 0], [4, 0], [0, -4], [0, 4]]) {
    const hit = document.elementFromPoint(x + ox, y + oy);
    if (!hit || !hit.closest) continue;
    const fxGrab = hit.closest('#cvFxWires .fx-grab');
    if (fxGrab) {
      const d = fxGrab.dataset;
      return { receiver: d.receiver, key: d.key, from: d.from, to: d.to, to_channel: Number(d.toChannel) };
    }
    const route = hit.closest('#cvRouteWires .cv-grab, #cvRouteWires .fx-badge');
    if (route) {
      const d = route.dataset;
      const key = cvWireKey({ sender: d.sender, channel: Number(d.channel), out: Number(d.out) });
      return { receiver: d.receiver, key, from: FX_CHAIN_SRC, to: FX_CHAIN_SINK, to_channel: -1 };
    }
  }
  return null;
}

async function cvFxAddToWire(type, target, point) {
  const node = fxNewNode(type, point);
  const changes = [];
  // A wire between effects that several receivers' chains share is split in each of them.
  for (const { r, key, chain } of fxAllChains()) {
    if (key !== target.key) continue;
    if (target.to === FX_CHAIN_SINK && r.uuid !== target.receiver) continue;
    if (!chain.edges.some(e => fxSameEdge(e, target))) continue;
    changes.push({ receiver: r.uuid, key, chain: fxInsertInSeries(chain, JSON.parse(JSON.stringify(node)), target) });
  }
  if (!changes.length) {
    const r = fxReceiver(target.receiver);
    const existing = r && r.effect_chains && r.effect_chains[target.key];
    const chain = existing ? fxChainOf(existing) : { nodes: [], edges: [] };
    changes.push({ receiver: target.receiver, key: target.key, chain: fxInsertInSeries(chain, node, target) });
  }
  for (const c of changes) fxStoreChain(c.receiver, c.key, c.chain);
  fxRedraw();
  if (!sayRefused('Add failed', await fxPostAll(changes))) showToast('Added ' + fxType(type).title + ' to chain');
}

async function fxnAddFloating(type, point) {
  const node = fxNewNode(type, point);
  if (lastSnapshot) (lastSnapshot.floating_fx = Array.isArray(lastSnapshot.floating_fx) ? lastSnapshot.floating_fx : []).push(node);
  fxRedraw();
  sayRefused('Add failed', await apiWrite('POST', '/api/floating_fx', { action: 'add', node }));
}

// Adds one edge where it belongs; rolled back when the hub refuses it.
async function fxnAddEdge(receiverUuid, key, edge) {
  const affected = [];
  for (const { r, key: k, chain } of fxAllChains()) {
    const holds = id => chain.nodes.some(n => n.node_id === id);
    let hit;
    if (edge.from === FX_CHAIN_SRC) hit = k === key && holds(edge.to);
    else if (edge.to === FX_CHAIN_SINK) hit = r.uuid === receiverUuid && holds(edge.from);
    else hit = holds(edge.from) && holds(edge.to);
    if (hit && !fxHasEdge(chain, edge)) affected.push({ receiver: r.uuid, key: k, chain });
  }
  if (!affected.length) {
    const r = fxReceiver(receiverUuid);
    const raw = r && r.effect_chains && r.effect_chains[key];
    const chain = raw ? fxChainOf(raw) : { nodes: [], edges: [] };
    if (fxHasEdge(chain, edge)) return;
    affected.push({ receiver: receiverUuid, key, chain });
  }
  for (const a of affected) {
    fxAddEdgeTo(a.chain, edge);
    fxStoreChain(a.receiver, a.key, a.chain);
  }
  fxRedraw();
  if (sayRefused('Wire failed', await fxPostAll(affected))) return;
  if (edge.from === FX_CHAIN_SRC || edge.to === FX_CHAIN_SINK) {
    // A channel or output tap's chain is routed by its tap; only a whole-device key joins the route.
    for (const a of affected) if (fxParseKey(a.key).sender === a.key) cvAddSender(a.receiver, a.key);
  }
}

// A card's delete button: splice it out (or cut its wires too); a junction keeps a fan in or out.
async function fxnDeleteNode(nodeId, destructive) {
  const hold = cvDeletedNodes[nodeId] = newHold();
  const pool = (lastSnapshot && lastSnapshot.floating_fx) || [];
  const inPool = pool.some(n => n.node_id === nodeId);
  const holders = fxAllChains().filter(c => c.chain.nodes.some(n => n.node_id === nodeId));
  if (inPool && lastSnapshot) lastSnapshot.floating_fx = pool.filter(n => n.node_id !== nodeId);
  if (!holders.length) {
    fxRedraw();
    sayRefused('Delete failed', await holdUntilTaken(hold, apiWrite('POST', '/api/floating_fx', { action: 'delete', node_id: nodeId })));
    return;
  }
  const ups = new Set(), downs = new Set();
  let where = null;
  for (const { r, key, chain } of holders) {
    for (const e of chain.edges) {
      if (e.to === nodeId) ups.add(key + '|' + e.from);
      if (e.from === nodeId) downs.add(r.uuid + '|' + e.to + '|' + fxToChannel(e));
    }
    const n = chain.nodes.find(x => x.node_id === nodeId);
    if (!where && n && ((Number(n.pos_x) || 0) !== 0 || (Number(n.pos_y) || 0) !== 0)) where = { x: n.pos_x, y: n.pos_y };
  }
  const junction = !destructive && (ups.size > 1 || downs.size > 1)
    ? Object.assign(fxNewNode('patch_point'), where ? { pos_x: where.x, pos_y: where.y } : {}) : null;
  const changes = [];
  for (const { r, key, chain } of holders) {
    const into = chain.edges.filter(e => e.to === nodeId), out = chain.edges.filter(e => e.from === nodeId);
    chain.nodes = chain.nodes.filter(n => n.node_id !== nodeId);
    chain.edges = chain.edges.filter(e => e.from !== nodeId && e.to !== nodeId);
    if (junction) {
      chain.nodes.push(JSON.parse(JSON.stringify(junction)));
      for (const e of into) fxAddEdgeTo(chain, { from: e.from, to: junction.node_id });
      for (const e of out) fxAddEdgeTo(chain, Object.assign(fxEdgeCopy(e), { from: junction.node_id }));
    } else if (!destructive) {
      for (const a of into) for (const b of out) fxAddEdgeTo(chain, Object.assign(fxEdgeCopy(b), { from: a.from }));
    }
    fxStoreChain(r.uuid, key, chain);
    changes.push({ receiver: r.uuid, key, chain });
  }
  fxRedraw();
  const posts = [fxPostAll(changes)];
  if (inPool) posts.push(apiWrite('POST', '/api/floating_fx', { action: 'delete', node_id: nodeId }).then(x => [x]));
  const results = await holdUntilTaken(hold, Promise.all(posts));
  fxRedraw();
  sayRefused('Delete failed', results);
}

// Delete on a selected effect wire: one matching edge out of every chain that has it.
async function fxnDeleteSelectedEdge() {
  const w = CVFX.selWire;
  CVFX.selWire = null;
  const changes = [];
  let clicked = null;
  for (const { r, key, chain } of fxAllChains()) {
    if (w.from === FX_CHAIN_SRC && key !== w.key) continue;
    if (w.to === FX_CHAIN_SINK && r.uuid !== w.receiver) continue;
    const i = chain.edges.findIndex(e => fxSameEdge(e, w));
    if (i < 0) continue;
    chain.edges.splice(i, 1);
    fxStoreChain(r.uuid, key, chain);
    changes.push({ receiver: r.uuid, key, chain });
    if (r.uuid === w.receiver && key === w.key) clicked = chain;
  }
  fxRedraw();
  if (clicked && ((w.from === FX_CHAIN_SRC && !clicked.edges.some(e => e.from === FX_CHAIN_SRC)) ||
      (w.to === FX_CHAIN_SINK && !clicked.edges.some(e => e.to === FX_CHAIN_SINK)))) {
    cvRemoveSender(w.receiver, w.key);
  }
  sayRefused('Delete failed', await fxPostAll(changes));
}

// A card moved: a chain card keeps its place through a patch, a floating one is sent whole.
function fxSavePosition(id) {
  const p = CV.pos[id], owner = fxOwners[id];
  if (!p || !owner) return;
  const pos = { pos_x: Math.round(p.x), pos_y: Math.round(p.y) };
  fxSetLocal(id, pos);
  if (owner.receiver !== '') return fxnPatchNode(owner, id, pos);
  const node = fxNodeCopies(id)[0];
  if (node) apiWrite('POST', '/api/floating_fx', { action: 'add', node }).then(result => sayRefused('Position not kept', result));
}

// ---- Gestures on effect cards and wires ----------------------------------------------------------
// Called by the canvas on a press; true when the effect layer took it.
function cvFxPointerDown(event, start) {
  const t = event.target;
  if (event.button !== 0) return false;
  const badge = t.closest('#cvRouteWires .fx-badge');
  if (badge) {
    event.preventDefault();
    const key = cvWireKey({ sender: badge.dataset.sender, channel: Number(badge.dataset.channel), out: Number(badge.dataset.out) });
    fxOpenPresetManager({ receiver: badge.dataset.receiver, key });
    return true;
  }
  if (CVFX.armed) {
    event.preventDefault();
    const armed = CVFX.armed;
    fxDisarm();
    fxApplyPaletteItem(armed, event.clientX, event.clientY);
    return true;
  }
  const port = t.closest('#cvFxCards .fx-port');
  if (port) {
    const id = port.closest('.fx-node').dataset.node;
    const anchor = fxPortPoint(id, port.dataset.port);
    if (!anchor) return false;
    CV.drag = { kind: 'fxwire', id, side: port.dataset.port, anchor, start, moved: false };
    cvCapture(event);
    return true;
  }
  const cardG = t.closest('#cvFxCards .fx-node');
  if (cardG) {
    if (!t.closest('.fx-head')) return true;  // the body's own controls
    const id = cardG.dataset.node;
    if (event.shiftKey) {
      const next = new Set(CV.sel);
      if (next.has(id)) next.delete(id); else next.add(id);
      cvSetSelection([...next]);
      return true;
    }
    if (!CV.sel.has(id) || CV.sel.size <= 1) cvSetSelection([id]);
    const items = CV.sel.size > 1 && CV.sel.has(id) ? [...CV.sel] : [id];
    const origin = {};
    for (const item of items) if (CV.pos[item]) origin[item] = { ...CV.pos[item] };
    _fxnInteracting = true;
    CV.drag = { kind: 'node', start, origin, moved: false };
    cvCapture(event);
    return true;
  }
  const grab = t.closest('#cvFxWires .fx-grab');
  if (grab) {
    const d = grab.dataset;
    CVFX.selWire = { receiver: d.receiver, key: d.key, from: d.from, to: d.to, to_channel: Number(d.toChannel) };
    CV.selected = null;
    cvSetSelection([]);
    cvDrawWires(lastSnapshot);
    cvDrawFxWires(lastSnapshot);
    return true;
  }
  if (CVFX.selWire) { CVFX.selWire = null; cvDrawFxWires(lastSnapshot); }
  return false;
}

function cvFxPointerMove(event, d) {
  if (d.kind !== 'fxwire') return;
  const p = cvGraphPoint(event.clientX, event.clientY);
  const [a, b] = d.side === 'out' ? [d.anchor, p] : [p, d.anchor];
  const preview = document.getElementById('cvPreview');
  preview.setAttribute('d', fxCurve(a, b));
  preview.style.display = '';
}

// What an effect-wire drag was released on: another card's port, or an endpoint card.
function fxDropAt(x, y) {
  for (const [ox, oy] of [[0, 0], [8, 0], [-8, 0], [0, 8], [0, -8], [6, 6], [-6, -6], [6, -6], [-6, 6]]) {
    const hit = document.elementFromPoint(x + ox, y + oy);
    if (!hit || !hit.closest) continue;
    const port = hit.closest('#cvFxCards .fx-port');
    if (port) return { port: port.dataset.port, id: port.closest('.fx-node').dataset.node };
    const card = hit.closest('#cvCards .cv-card');
    if (card) return { card, jack: hit.closest('.cv-chan-grab') };
  }
  return null;
}

function fxChainHolding(ids, key) {
  return fxAllChains().find(c => (key === undefined || c.key === key) && ids.every(id => c.chain.nodes.some(n => n.node_id === id))) || null;
}

function cvFxPointerUp(event, d) {
  if (d.kind !== 'fxwire' || !d.moved) return;
  const recId = d.side === 'out' ? recNodeAt(event.clientX, event.clientY) : null;
  if (recId && fxOwners[d.id] && fxOwners[d.id].receiver !== '') return recBindEffectOutput(recId, fxOwners[d.id].receiver, fxOwners[d.id].key, d.id);
  const target = fxDropAt(event.clientX, event.clientY);
  if (!target) return;
  const owner = fxOwners[d.id];
  if (!owner) return;
  if (target.port) {
    if (target.id === d.id || target.port === d.side) return;
    const [up, down] = d.side === 'out' ? [d.id, target.id] : [target.id, d.id];
    const upOwner = fxOwners[up], downOwner = fxOwners[down];
    if (!upOwner || !downOwner) return;
    if (upOwner.receiver === '' && downOwner.receiver === '') {
      fxnSetPendingSide(up, 'next', down);
      fxnSetPendingSide(down, 'prev', up);
      return;
    }
    const targetOwner = fxOwners[target.id];
    if (owner.receiver === '' && targetOwner.receiver !== '') {
      // Into the target's chain: before it when its input was hit, after it when its output was.
      return fxnAttachFloating(d.id, targetOwner, target.id, target.port === 'in' ? 0 : 1);
    }
    if (targetOwner.receiver === '') {
      if (d.side === 'out') return fxnBranchFloating(target.id, owner, d.id);
      return fxnSetPendingSide(target.id, 'next', d.id);
    }
    const shared = fxChainHolding([up, down], owner.key);
    if (!shared) return showToast('Cross-chain wires aren’t supported — drag an FX from the palette onto the target chain, or use the same chain for both nodes.', true);
    fxnAddEdge(shared.r.uuid, shared.key, { from: up, to: down });
    return;
  }
  const role = target.card.dataset.role, uuid = target.card.dataset.uuid;
  if (d.side === 'out' && role === 'receiver') {
    if (owner.receiver === '') return fxnSetPendingSide(d.id, 'receiver', uuid);
    const toChannel = target.jack ? Number(target.jack.dataset.channel) : -1;
    const held = fxAllChains().find(c => c.r.uuid === uuid && c.chain.nodes.some(n => n.node_id === d.id));
    const edge = { from: d.id, to: FX_CHAIN_SINK };
    if (toChannel >= 0) edge.to_channel = toChannel;
    if (held) return fxnAddEdge(uuid, held.key, edge);
    return fxnFanOutToReceiver(d.id, owner, uuid, toChannel);
  }
  if (d.side === 'in' && role === 'sender') {
    if (owner.receiver === '') return fxnSetPendingSide(d.id, 'sender', uuid);
    if (fxParseKey(owner.key).sender === uuid) return fxnAddEdge(owner.receiver, owner.key, { from: FX_CHAIN_SRC, to: d.id });
    return fxnFanInFromSender(d.id, owner, uuid);
  }
}

// An endpoint wire released on an effect card's port; true when it was.
function cvFxDropEndpointWire(d, event) {
  const target = fxDropAt(event.clientX, event.clientY);
  if (!target || !target.port) return false;
  const owner = fxOwners[target.id];
  if (!owner) return true;
  if (d.role === 'sender' && target.port === 'in') {
    if (owner.receiver === '') fxnSetPendingSide(target.id, 'sender', d.uuid);
    else if (fxParseKey(owner.key).sender === d.uuid) fxnAddEdge(owner.receiver, owner.key, { from: FX_CHAIN_SRC, to: target.id });
    else fxnFanInFromSender(target.id, owner, d.uuid);
  } else if (d.role === 'receiver' && target.port === 'out') {
    if (owner.receiver === '') fxnSetPendingSide(target.id, 'receiver', d.uuid);
    else {
      const held = fxAllChains().find(c => c.r.uuid === d.uuid && c.chain.nodes.some(n => n.node_id === target.id));
      if (held) fxnAddEdge(d.uuid, held.key, { from: target.id, to: FX_CHAIN_SINK });
      else fxnFanOutToReceiver(target.id, owner, d.uuid, -1);
    }
  }
  return true;
}

// A floating node moved into a chain at the place of `targetId` (offset 0: before it, 1: after it).
async function fxnAttachFloating(id, owner, targetId, offset) {
  const holder = fxChainHolding([targetId], owner.key);
  const pool = (lastSnapshot && lastSnapshot.floating_fx) || [];
  const node = pool.find(n => n.node_id === id);
  if (!holder || !node) return;
  const chain = holder.chain;
  const index = Math.min(chain.nodes.length, Math.max(0, chain.nodes.findIndex(n => n.node_id === targetId) + offset));
  const prev = index > 0 ? chain.nodes[index - 1].node_id : FX_CHAIN_SRC;
  const next = index < chain.nodes.length ? chain.nodes[index].node_id : FX_CHAIN_SINK;
  chain.nodes.splice(index, 0, JSON.parse(JSON.stringify(node)));
  // As the hub does it: the node takes over the wire between its neighbours, else every wire into
  // the next one (into the main mix at the receiver's end), so nothing plays twice.
  const e = chain.edges.find(x => x.from === prev && x.to === next);
  const intoNext = x => x.to === next && (next !== FX_CHAIN_SINK || fxToChannel(x) < 0);
  if (e) {
    const tail = Object.assign(fxEdgeCopy(e), { from: id });
    e.to = id;
    delete e.to_channel;
    fxAddEdgeTo(chain, tail);
  } else if (chain.edges.some(intoNext)) {
    for (const x of chain.edges.filter(intoNext)) { x.to = id; delete x.to_channel; }
    fxAddEdgeTo(chain, { from: id, to: next });
  } else {
    fxAddEdgeTo(chain, { from: prev, to: id });
    fxAddEdgeTo(chain, { from: id, to: next });
  }
  lastSnapshot.floating_fx = pool.filter(n => n.node_id !== id);
  fxStoreChain(holder.r.uuid, holder.key, chain);
  fxRedraw();
  sayRefused('Attach failed', await fxHoldChainUntil(holder.r.uuid, holder.key, chain, apiWrite('POST', '/api/floating_fx',
    { action: 'to_chain', node_id: id, receiver_uuid: holder.r.uuid, sender_uuid: holder.key, insert_at: index })));
}

async function fxnBranchFloating(id, owner, branchFrom) {
  const holder = fxChainHolding([branchFrom], owner.key);
  const pool = (lastSnapshot && lastSnapshot.floating_fx) || [];
  const node = pool.find(n => n.node_id === id);
  if (holder && node) {
    holder.chain.nodes.push(JSON.parse(JSON.stringify(node)));
    fxAddEdgeTo(holder.chain, { from: branchFrom, to: id });
    lastSnapshot.floating_fx = pool.filter(n => n.node_id !== id);
    fxStoreChain(holder.r.uuid, holder.key, holder.chain);
    fxRedraw();
  }
  const write = apiWrite('POST', '/api/floating_fx',
    { action: 'to_chain', node_id: id, receiver_uuid: owner.receiver, sender_uuid: owner.key, branch_from: branchFrom });
  sayRefused('Branch failed', await (holder ? fxHoldChainUntil(holder.r.uuid, holder.key, holder.chain, write) : write));
}

function fxnSetPendingSide(id, side, value) {
  const field = { sender: 'pending_sender_uuid', receiver: 'pending_receiver_uuid', prev: 'pending_prev_node_id', next: 'pending_next_node_id' }[side];
  fxSetLocal(id, { [field]: value });
  fxRedraw();
  fxnPatchNode({ receiver: '', key: '' }, id, { [field]: value });
  setTimeout(() => apiWrite('POST', '/api/floating_fx', { action: 'resolve' }).then(result => sayRefused('Wire failed', result)),
    FX_RESOLVE_DELAY_MS);
}

// The path from the chain's sender to the node, along first outgoing edges.
function fxPathTo(chain, id) {
  const nodes = [], edges = [];
  let at = FX_CHAIN_SRC;
  const seen = new Set();
  while (at !== id) {
    const e = chain.edges.find(x => x.from === at);
    if (!e || e.to === FX_CHAIN_SINK || seen.has(e.to)) return null;
    seen.add(e.to);
    edges.push({ from: e.from, to: e.to });
    at = e.to;
    nodes.push(chain.nodes.find(n => n.node_id === at));
  }
  return { nodes: nodes.filter(Boolean), edges };
}

async function fxnFanOutToReceiver(id, owner, receiverUuid, toChannel) {
  const source = fxChainHolding([id], owner.key);
  const path = source && fxPathTo(source.chain, id);
  if (!path) return showToast('That FX isn’t reachable from the chain’s sender.', true);
  const closing = { from: id, to: FX_CHAIN_SINK };
  if (toChannel >= 0) closing.to_channel = toChannel;
  const chain = { nodes: path.nodes.map(n => JSON.parse(JSON.stringify(n))), edges: [...path.edges, closing] };
  fxStoreChain(receiverUuid, owner.key, chain);
  fxRedraw();
  if (sayRefused('Fan-out failed', await fxPostChain(receiverUuid, owner.key, chain))) return;
  const r = fxReceiver(receiverUuid);
  if (r && !snapshotRoute(r).primary && fxParseKey(owner.key).sender === owner.key) cvAddSender(receiverUuid, owner.key);
  showToast('Fanned out to ' + (r ? r.name || r.hostname || 'another receiver' : 'another receiver'));
}

async function fxnFanInFromSender(id, owner, senderUuid) {
  const source = fxChainHolding([id], owner.key);
  if (!source) return;
  const nodes = [], edges = [{ from: FX_CHAIN_SRC, to: id }];
  let at = id;
  const seen = new Set([id]);
  nodes.push(source.chain.nodes.find(n => n.node_id === id));
  for (;;) {
    const e = source.chain.edges.find(x => x.from === at);
    if (!e || (e.to !== FX_CHAIN_SINK && seen.has(e.to))) return showToast('That FX isn’t on a path that reaches the receiver.', true);
    edges.push(fxEdgeCopy(e));
    if (e.to === FX_CHAIN_SINK) break;
    seen.add(e.to);
    at = e.to;
    nodes.push(source.chain.nodes.find(n => n.node_id === at));
  }
  const chain = { nodes: nodes.filter(Boolean).map(n => JSON.parse(JSON.stringify(n))), edges };
  fxStoreChain(owner.receiver, senderUuid, chain);
  fxRedraw();
  if (sayRefused('Fan-in failed', await fxPostChain(owner.receiver, senderUuid, chain))) return;
  const r = fxReceiver(owner.receiver);
  if (r && !snapshotRoute(r).primary) cvAddSender(owner.receiver, senderUuid);
  showToast('Fanned in from another sender');
}

// ---- Palette ---------------------------------------------------------------------------------------
function fxDisarm() {
  CVFX.armed = null;
  cvSvg.classList.remove('fx-armed');
  for (const chip of document.querySelectorAll('#cvPalette .fx-chip.armed')) chip.classList.remove('armed');
}

// A chip applied at a screen point: onto a wire, a junction (chain chips) or empty canvas.
function fxApplyPaletteItem(item, x, y) {
  const point = cvGraphPoint(x, y);
  if (item.preset !== undefined) {
    const hit = document.elementFromPoint(x, y);
    const junction = hit && hit.closest && hit.closest('#cvFxCards .fx-node');
    if (junction && fxCards.get(junction.dataset.node) && fxCards.get(junction.dataset.node).type === 'patch_point') {
      return cvFxReplaceJunctionWithChain(junction.dataset.node, item.preset);
    }
    const wire = fxWireAt(x, y);
    if (!wire) return showToast('Drop chain presets on a wire to insert them.', true);
    return cvFxApplyChainToWire(wire.receiver, wire.key, item.preset, wire, point);
  }
  const wire = fxWireAt(x, y);
  if (wire) cvFxAddToWire(item.type, wire, point);
  else fxnAddFloating(item.type, point);
}

function fxChip(item, text, title) {
  const chip = el('button', { type: 'button', class: 'fx-chip' + (item.preset !== undefined ? ' chain' : ''), title, text });
  if (item.type) chip.dataset.type = item.type;
  if (item.preset !== undefined) chip.dataset.preset = item.preset;
  chip.addEventListener('pointerdown', event => {
    if (event.button !== 0) return;
    CVFX.chipDrag = { chip, item, start: { x: event.clientX, y: event.clientY }, ghost: null, dragging: false, hit: null };
  });
  chip.addEventListener('click', () => {
    if (CVFX.justDragged) { CVFX.justDragged = false; return; }
    const same = CVFX.armed && chip.classList.contains('armed');
    fxDisarm();
    if (same) return;
    CVFX.armed = item;
    chip.classList.add('armed');
    cvSvg.classList.add('fx-armed');
    if (item.type) showToast('Click a wire to add ' + fxType(item.type).title + ' (Esc to cancel)');
  });
  return chip;
}

function fxChipDragMove(event) {
  const d = CVFX.chipDrag;
  if (!d) return;
  if (!d.dragging) {
    if (Math.hypot(event.clientX - d.start.x, event.clientY - d.start.y) <= FX_DRAG_START_PX) return;
    d.dragging = true;
    d.ghost = el('div', { class: 'fx-ghost', text: d.chip.textContent });
    document.body.append(d.ghost);
  }
  d.ghost.style.left = event.clientX + 12 + 'px';
  d.ghost.style.top = event.clientY + 8 + 'px';
  d.x = event.clientX;
  d.y = event.clientY;
  fxHighlightDropTarget(d, d.x, d.y);
}

// The wires are drawn anew with each status: what the held chip is over is lit again.
function fxRelightDropTarget() {
  const d = CVFX.chipDrag;
  if (d && d.dragging) fxHighlightDropTarget(d, d.x, d.y);
}

// What a chip would land on is lit while it is dragged: a junction card for a chain chip, else a wire.
function fxHighlightDropTarget(d, x, y) {
  if (d.hit) d.hit.classList.remove('fx-drop-hit');
  d.hit = null;
  const under = document.elementFromPoint(x, y);
  const junction = d.item.preset !== undefined && under && under.closest && under.closest('#cvFxCards .fx-node');
  if (junction && fxCards.get(junction.dataset.node) && fxCards.get(junction.dataset.node).type === 'patch_point') d.hit = junction;
  else {
    for (const [ox, oy] of [[0, 0], [-4, 0], [4, 0], [0, -4], [0, 4]]) {
      const hit = document.elementFromPoint(x + ox, y + oy);
      d.hit = hit && hit.closest ? hit.closest('#cvFxWires .fx-grab, #cvRouteWires .cv-grab') : null;
      if (d.hit) break;
    }
  }
  if (d.hit) d.hit.classList.add('fx-drop-hit');
}

function fxChipDragEnd(event) {
  const d = CVFX.chipDrag;
  CVFX.chipDrag = null;
  if (!d || !d.dragging) return;
  d.ghost.remove();
  if (d.hit) d.hit.classList.remove('fx-drop-hit');
  CVFX.justDragged = true;
  setTimeout(() => { CVFX.justDragged = false; }, 0);
  const box = cvSvg.getBoundingClientRect();
  if (event.clientX < box.left || event.clientX > box.right || event.clientY < box.top || event.clientY > box.bottom) return;
  fxApplyPaletteItem(d.item, event.clientX, event.clientY);
}

function fxBuildPalette() {
  const palette = document.getElementById('cvPalette');
  const effects = el('div', { class: 'cv-palette-row fx-effects-row' }, el('span', { class: 'cv-palette-label', text: 'Effects:' }));
  for (const [type, t] of Object.entries(FX_TYPES)) {
    if (!t.chip) continue;
    effects.append(fxChip({ type }, t.chip, t.tip || 'Drag onto a wire to add ' + t.title + ', or click then click a wire'));
  }
  const manager = el('button', { type: 'button', class: 'fx-chains-btn', text: '☰ Chain presets…',
    title: 'Open the chain presets manager — save, rename, import / export full effect chains.' });
  manager.addEventListener('click', () => fxOpenPresetManager(null));
  const chains = el('div', { class: 'cv-palette-row fx-chains-row' }, el('span', { class: 'cv-palette-label', text: 'Chains:' }), manager,
    el('span', { class: 'fx-chain-chips', id: 'fxChainChips' }));
  palette.append(effects, chains);
  cvFxRefreshChainPalette();
}

function cvFxRefreshChainPalette() {
  const holder = document.getElementById('fxChainChips');
  if (!holder) return;
  holder.replaceChildren(...fxAllPresets().map(p => fxChip({ preset: p.name }, '☰ ' + p.name, 'Drag onto a wire to insert the "' + p.name + '" chain')));
}

// The "+ FX" badge in the middle of a live route wire: opens the chain presets for that wire.
function cvFxBadge(data, x, y) {
  const badge = svgEl('g', { class: 'fx-badge', transform: 'translate(' + (x - 18) + ',' + (y - 9) + ')' });
  Object.assign(badge.dataset, { sender: data.sender, receiver: data.receiver, channel: data.channel, out: data.out });
  const label = svgEl('text', { x: 18, y: 13, 'text-anchor': 'middle' });
  label.textContent = '+ FX';
  badge.append(svgEl('rect', { width: 36, height: 18, rx: 4 }), label);
  return badge;
}

// ---- Chain presets on wires and junctions -----------------------------------------------------------
function fxGroupNode(preset, point, id) {
  const node = { type: 'chain_group', node_id: id || fxNewId('g_'), name: preset.name, bypassed: false, inner: fxPresetChain(preset) };
  return Object.assign(node, point ? fxPlaceNear(point, FX_TYPES.chain_group) : { pos_x: 0, pos_y: 0 });
}

function fxPresetUsable(name) {
  const preset = fxFindPreset(name);
  if (!preset) { showToast('Preset not found: ' + name, true); return null; }
  if (!fxPresetChain(preset).nodes.length) {
    showToast('"' + name + '" is empty — open Chain Presets, drag effects onto its placeholder wire, save.', true);
    return null;
  }
  return preset;
}

async function cvFxApplyChainToWire(receiverUuid, key, name, target, point) {
  const preset = fxPresetUsable(name);
  if (!preset) return;
  const group = fxGroupNode(preset, point);
  const r = fxReceiver(receiverUuid);
  const raw = r && r.effect_chains && r.effect_chains[key];
  const chain = fxInsertInSeries(raw ? fxChainOf(raw) : { nodes: [], edges: [] }, group, target);
  fxStoreChain(receiverUuid, key, chain);
  fxRedraw();
  if (!sayRefused('Insert failed', await fxPostChain(receiverUuid, key, chain))) showToast('Inserted "' + name + '"');
}

async function cvFxReplaceJunctionWithChain(nodeId, name) {
  const preset = fxPresetUsable(name);
  if (!preset || !window.confirm('Replace junction with "' + name + '"?')) return;
  const changes = [];
  for (const { r, key, chain } of fxAllChains()) {
    const i = chain.nodes.findIndex(n => n.node_id === nodeId);
    if (i < 0) continue;
    const old = chain.nodes[i];
    const group = fxGroupNode(preset, null, nodeId);
    group.pos_x = Number(old.pos_x) || 0;
    group.pos_y = Number(old.pos_y) || 0;
    chain.nodes[i] = group;
    fxStoreChain(r.uuid, key, chain);
    changes.push({ receiver: r.uuid, key, chain });
  }
  const card = fxCards.get(nodeId);
  if (card) card.signature = null;
  fxRedraw();
  if (!sayRefused('Replace failed', await fxPostAll(changes))) showToast('Replaced junction with "' + name + '"');
}

// ---- Dialogs ---------------------------------------------------------------------------------------
function fxModal(id, title, width) {
  let back = document.getElementById(id);
  if (back) back.remove();
  const box = el('div', { class: 'modal fx-modal-box', style: width ? 'width:' + width : undefined });
  back = el('div', { class: 'modal-backdrop', id }, box);
  back.addEventListener('click', event => { if (event.target === back) back.remove(); });
  box.append(el('h3', { text: title }));
  document.body.append(back);
  return { back, box, close: () => back.remove() };
}

function fxButton(text, title, action, cls) {
  const b = el('button', { type: 'button', class: cls, title, text });
  b.addEventListener('click', action);
  return b;
}

function fxFreeName(base, first) {
  const taken = new Set(fxAllPresets().map(p => p.name));
  if (first && !taken.has(first)) return first;
  for (let n = 2; ; n++) if (!taken.has(base(n))) return base(n);
}

// A user name that may be stored: not a built-in, and an existing one only when confirmed.
function fxNameAllowed(name, reservedText) {
  if (FX_BUILTIN_PRESETS[name]) { showToast(reservedText, true); return false; }
  if (fxUserPresets()[name] && !window.confirm('Overwrite existing preset "' + name + '"?')) return false;
  return true;
}

function fxPresetsChanged() {
  cvFxRefreshChainPalette();
  if (document.getElementById('fxPresetManager')) fxRenderPresetRows();
}

let fxManagerTarget = null;
function fxOpenPresetManager(target) {
  fxManagerTarget = target;
  const m = fxModal('fxPresetManager', 'Chain Presets', '34rem');
  m.box.append(el('p', { class: 'fx-modal-text', text: 'Build reusable effect chains and drag them onto wires like any other FX. Each drop splice-expands into independent nodes you can tweak per-instance.' }),
    el('div', { class: 'fx-preset-rows', id: 'fxPresetRows' }));
  const file = el('input', { type: 'file', accept: '.json,application/json', hidden: true });
  file.addEventListener('change', () => { if (file.files[0]) fxImportPreset(file.files[0]); file.value = ''; });
  m.box.append(el('div', { class: 'modal-actions' }, file,
    fxButton('+ New chain', undefined, fxNewChainPreset),
    fxButton('Import JSON…', undefined, () => file.click()),
    fxButton('Close', undefined, m.close, 'primary')));
  fxRenderPresetRows();
}

function fxRenderPresetRows() {
  const rows = document.getElementById('fxPresetRows');
  if (!rows) return;
  const presets = fxAllPresets();
  if (!presets.length) return rows.replaceChildren(el('p', { class: 'fx-modal-text', text: 'No chain presets yet. Click New chain to author one.' }));
  rows.replaceChildren(...presets.map(p => {
    const row = el('div', { class: 'fx-preset-row' }, el('span', { class: 'fx-preset-name', text: p.name }),
      el('span', { class: 'fx-preset-count', text: ' (' + fxPresetChain(p).nodes.length + ' fx)' }));
    row.dataset.preset = p.name;
    const actions = el('span', { class: 'fx-preset-actions' });
    if (fxManagerTarget) {
      actions.append(fxButton('Add to wire', 'Insert this chain into the wire you clicked', () => {
        const t = fxManagerTarget;
        document.getElementById('fxPresetManager').remove();
        cvFxApplyChainToWire(t.receiver, t.key, p.name, { from: FX_CHAIN_SRC, to: FX_CHAIN_SINK, to_channel: -1 }, null);
      }));
    }
    actions.append(
      fxButton('Edit', 'Open this chain on the canvas for editing', () => {
        document.getElementById('fxPresetManager').remove();
        selectTab('canvas');
        showToast('Edit on the canvas: drag the "' + p.name + '" chip onto a wire, edit, then re-save as the same name.');
      }),
      fxButton('Duplicate', 'Copy this preset under a new name', () => {
        const name = fxFreeName(n => p.name + ' (copy ' + n + ')', p.name + ' (copy)');
        const user = fxUserPresets();
        user[name] = JSON.parse(JSON.stringify(p.chain));
        fxSaveUserPresets(user);
        fxPresetsChanged();
        showToast('Duplicated as "' + name + '"');
      }),
      fxButton('Export', 'Download this preset as JSON', () => fxExportPreset(p)));
    if (!p.builtin) {
      actions.append(
        fxButton('Rename', 'Rename this preset', () => {
          const name = window.prompt('Rename preset:', p.name);
          if (!name || name === p.name || !fxNameAllowed(name, 'That name is reserved for a built-in preset')) return;
          const user = fxUserPresets(), renamed = {};
          for (const [k, v] of Object.entries(user)) if (k !== name) renamed[k === p.name ? name : k] = v;
          fxSaveUserPresets(renamed);
          fxPresetsChanged();
        }),
        fxButton('Delete', 'Delete this preset', () => {
          if (!window.confirm('Delete preset "' + p.name + '"?')) return;
          const user = fxUserPresets();
          delete user[p.name];
          fxSaveUserPresets(user);
          fxPresetsChanged();
          showToast('Deleted "' + p.name + '"');
        }));
    }
    row.append(actions);
    return row;
  }));
}

function fxNewChainPreset() {
  const name = window.prompt('Name for the new chain preset:', 'My chain');
  if (!name || !fxNameAllowed(name, 'That name is reserved for a built-in preset')) return;
  const user = fxUserPresets();
  user[name] = { nodes: [], edges: [{ from: FX_CHAIN_SRC, to: FX_CHAIN_SINK }] };
  fxSaveUserPresets(user);
  fxPresetsChanged();
  showToast('Created "' + name + '". Drag its chip onto a wire to begin.');
}

function fxExportPreset(p) {
  const text = JSON.stringify({ kestrune_chain_preset: 1, name: p.name, chain: p.chain }, null, 2);
  const url = URL.createObjectURL(new Blob([text], { type: 'application/json' }));
  const a = el('a', { href: url, download: p.name.replace(/[^A-Za-z0-9_-]+/g, '_') + '.json' });
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 0);
}

function fxImportPreset(file) {
  const reader = new FileReader();
  reader.onload = () => {
    let doc;
    try {
      doc = JSON.parse(String(reader.result));
      if (!doc || typeof doc !== 'object' || !('chain' in doc)) throw new Error('not a chain preset');
    } catch (e) {
      window.alert('Import failed: ' + (e && e.message ? e.message : String(e)));
      return;
    }
    const base = typeof doc.name === 'string' && doc.name ? doc.name : 'Imported chain';
    const name = fxFreeName(n => base + ' (' + n + ')', base);
    const user = fxUserPresets();
    user[name] = doc.chain;
    fxSaveUserPresets(user);
    fxPresetsChanged();
    showToast('Imported "' + name + '"');
  };
  reader.readAsText(file);
}

// ---- Group editor -----------------------------------------------------------------------------------
let fxEditingGroup = null;

function fxGroupNow(id) { return fxNodeCopies(id).find(n => n.type === 'chain_group') || null; }

// Sends the group's whole inner graph for the group node, then redraws its card.
function fxSendInner(groupId, inner) {
  const group = fxGroupNow(groupId);
  if (!group) return;
  fxSetLocal(groupId, { inner });
  const owner = fxOwners[groupId];
  if (owner) fxnPatchNode(owner, groupId, { inner: JSON.parse(JSON.stringify(inner)) });
  const card = fxCards.get(groupId);
  if (card) card.signature = null;
  fxRedraw();
}

function fxOpenGroupEditor(groupId) {
  const group = fxGroupNow(groupId);
  if (!group) return;
  fxEditingGroup = groupId;
  const m = fxModal('fxGroupEditor', '☰ ' + (group.name || 'Chain'), '26rem');
  m.back.addEventListener('click', event => { if (event.target === m.back) fxEditingGroup = null; });
  const list = el('div', { class: 'fx-group-rows', id: 'fxGroupRows' });
  const typeList = el('select', { class: 'fx-group-type' }, ...FX_GROUP_TYPES.map(([label, value]) => el('option', { value, text: label })));
  m.box.append(el('p', { class: 'fx-modal-text', text: 'Edit effects inside this group. Changes apply on close.' }), list,
    el('div', { class: 'fx-group-add' }, el('span', { text: 'Add effect:' }), typeList, fxButton('+ Add', undefined, () => {
      fxEditInner(groupId, inner => inner.nodes.push(Object.assign({ node_id: 'i' + Date.now() + '_' + Math.floor(Math.random() * 1000), type: typeList.value, bypassed: false }, fxDefaultsFor(typeList.value))));
    })),
    el('div', { class: 'modal-actions' },
      fxButton('Save as preset…', undefined, () => fxSaveGroupAsPreset(groupId)),
      fxButton('Close', undefined, () => { fxEditingGroup = null; m.close(); }, 'primary')));
  fxRenderGroupRows(groupId);
}

// A structural edit: the inner edges become one straight line again.
function fxEditInner(groupId, change) {
  const group = fxGroupNow(groupId);
  if (!group) return;
  const inner = fxChainOf(group.inner);
  change(inner);
  inner.edges = fxStraightEdges(inner.nodes);
  fxSendInner(groupId, inner);
  fxRenderGroupRows(groupId);
}

function fxRenderGroupRows(groupId) {
  const list = document.getElementById('fxGroupRows');
  const group = fxGroupNow(groupId);
  if (!list || !group) return;
  const inner = fxChainOf(group.inner);
  if (!inner.nodes.length) return list.replaceChildren(el('p', { class: 'fx-modal-text', text: 'This chain is empty. Add an effect below.' }));
  list.replaceChildren(...inner.nodes.map((n, i) => {
    const move = delta => fxEditInner(groupId, c => { const [x] = c.nodes.splice(i, 1); c.nodes.splice(i + delta, 0, x); });
    const up = fxButton('↑', 'Move earlier in chain', () => move(-1), 'fx-mini');
    const down = fxButton('↓', 'Move later in chain', () => move(1), 'fx-mini');
    up.disabled = i === 0;
    down.disabled = i === inner.nodes.length - 1;
    const remove = fxButton('×', 'Remove this effect', () => fxEditInner(groupId, c => c.nodes.splice(i, 1)), 'fx-mini');
    // Parameter edits write into this inner node and send the whole inner graph.
    const sink = {
      node: () => { const g = fxGroupNow(groupId); return g ? fxChainOf(g.inner).nodes.find(x => x.node_id === n.node_id) || null : null; },
      send(patch) {
        const g = fxGroupNow(groupId);
        if (!g) return;
        const current = fxChainOf(g.inner);
        const target = current.nodes.find(x => x.node_id === n.node_id);
        if (!target) return;
        Object.assign(target, JSON.parse(JSON.stringify(patch)));
        fxSendInner(groupId, current);
      },
    };
    const body = fxCardBody(n, sink, { inEditor: true });
    const size = fxSize(n);
    body.style.width = size.w + 'px';
    return el('div', { class: 'fx-group-row' }, el('div', { class: 'fx-group-btns' }, up, down, remove), body);
  }));
}

function fxSaveGroupAsPreset(groupId) {
  const group = fxGroupNow(groupId);
  if (!group) return;
  const name = window.prompt('Save group as preset:', group.name || 'My chain');
  if (!name || !fxNameAllowed(name, 'That name is reserved.')) return;
  const user = fxUserPresets();
  user[name] = fxPresetSnapshot(fxChainOf(group.inner));
  fxSaveUserPresets(user);
  fxPresetsChanged();
  showToast('Saved "' + name + '"');
}

// ---- Wiring into the canvas ---------------------------------------------------------------------------
function cvFxKeyDown(event) {
  if (activeView !== 'canvas' || isTyping(event.target)) return false;
  if ((event.key === 'Delete' || event.key === 'Backspace') && CVFX.selWire) {
    event.preventDefault();
    fxnDeleteSelectedEdge();
    return true;
  }
  if (event.key === 'Escape') {
    fxDisarm();
    if (CVFX.selWire) { CVFX.selWire = null; if (lastSnapshot) cvDrawFxWires(lastSnapshot); }
  }
  return false;
}

(() => {
  fxBuildPalette();
  document.addEventListener('pointermove', fxChipDragMove);
  document.addEventListener('pointerup', fxChipDragEnd);
  window.addEventListener('blur', () => { if (_fxnInteracting && !CV.drag) fxEndInteraction(); });
})();
