// =============================================================================================
// Hardware Mixer: receiver strips driven from MIDI controllers on the hub's machine, MIDI learn,
// ports, ignore list. In a scope of its own; it uses the Receiver Mixer's strip controls.
// =============================================================================================
(function hardwareMixer() {
  const HWM_POLL_MS = 100, HWM_LEARN_POLL_MS = 30;
  const HWM_MONITOR_MS = 2000, HWM_MIRROR_MS = 300, HWM_LEARN_SLACK_MS = 50;
  const HWM_MAX_GAIN = 2;
  const HWM_TICKS_DB = [6, 0, -6, -12, -20, -40];
  const HWM_KINDS = [
    { kind: 'gain', pill: 'GAIN: ', label: 'Gain', title: 'MIDI bind for output gain' },
    { kind: 'pan', pill: 'PAN: ', label: 'Pan', title: 'MIDI bind for pan (knob)' },
    // As the hub reads pad targets: "mute_on" is the pad that unmutes (lit while the receiver plays),
    // "mute_off" the pad that mutes.
    { kind: 'mute_on', pill: 'UNMUTE: ', label: 'UNMUTE pad', title: 'MIDI bind: press to UNMUTE' },
    { kind: 'mute_off', pill: 'MUTE: ', label: 'MUTE pad', title: 'MIDI bind: press to MUTE' },
  ];

  let hwmBindings = [];
  let hwmOrder = [], hwmHidden = new Set(), hwmKeysHub = null;
  let hwmTimer = null, hwmPollRun = 0;
  let hwmLearn = null;
  let hwmPorts = [], hwmEvents = [];
  let hwmSetup = storeGet('hwm-setup', '0') === '1';
  let hwmTwin = storeGet('hwm-twin-mute', '0') === '1';

  function hwmTarget(uuid, kind) { return '/receiver/' + uuid + '/' + kind; }
  function lastPathPart(target) { return String(target).split('/').pop(); }
  function hwmBindingFor(target) { return hwmBindings.find(b => b && b.target === target); }
  function isPress(ev) { return ev.type === 'note_on' || (ev.type === 'cc' && ev.value >= 64); }
  function livePort(name) { return hwmPorts.some(p => p.name === name && p.activated === true && p.present === true); }

  function bindingText(b) {
    if (!b) return 'unbound — click to Learn';
    const what = { cc: 'CC' + b.number, note_on: 'Note ' + b.number, note_off: 'Note ' + b.number, pitchbend: 'Pitchbend', program: 'Prog ' + b.number }[b.type];
    return '[' + b.port + '] ch' + b.channel + ' ' + (what || b.type);
  }

  async function hwmReadJson(path) {
    const res = await hubFetch(path);
    if (!res.ok) throw new Error('HTTP ' + res.status);
    return res.json();
  }

  async function hwmLoadBindings() {
    try {
      const list = await hwmReadJson('/api/midi/bindings');
      hwmBindings = Array.isArray(list) ? list : [];
    } catch (e) { /* the last list stays */ }
  }

  async function hwmLoadIgnore() {
    const field = document.getElementById('hwmIgnore');
    try {
      const data = await hwmReadJson('/api/midi/ignore');
      if (document.activeElement !== field) field.value = typeof data.list === 'string' ? data.list : '';
    } catch (e) { /* the field keeps its text */ }
  }

  // Lists drawn again only when what they show changes: the view polls ten times a second, and a
  // control rebuilt under a press loses the click.
  function unchanged(box, shown) {
    const signature = JSON.stringify(shown);
    if (box.dataset.signature === signature) return true;
    box.dataset.signature = signature;
    return false;
  }

  function renderPorts(box) {
    if (unchanged(box, hwmPorts.map(p => [p.name, p.activated === true, p.present === true]))) return;
    if (!hwmPorts.length) { box.replaceChildren(el('div', { text: 'No MIDI devices detected on this hub.' })); return; }
    box.replaceChildren(...hwmPorts.map(port => {
      const check = el('input', { type: 'checkbox', checked: port.activated === true, disabled: port.present !== true });
      check.addEventListener('change', async () => {
        const result = await apiWrite('POST', '/api/midi/ports', { port: port.name, activated: check.checked });
        if (!result.ok) {
          showToast('Failed to toggle ' + port.name + ': ' + result.error, true);
          check.checked = !check.checked;
        }
      });
      const tag = port.activated === true ? 'active' : port.present === true ? 'available' : 'unplugged';
      return el('label', { class: 'hwm-port' }, check, el('span', { text: String(port.name) }), el('span', { class: 'hwm-tag ' + tag, text: tag }));
    }));
  }

  function renderEventMonitor() {
    const box = document.getElementById('hwmEvents');
    const fresh = hwmEvents.filter(e => e.age_ms <= HWM_MONITOR_MS).reverse().slice(0, 60);
    if (!fresh.length) { box.textContent = '(nothing yet — wiggle a control on an active device)'; return; }
    const what = { cc: 'CC#', note_on: 'Note ', note_off: 'Note ', program: 'Prog ' };
    box.textContent = fresh.map(e => '[' + e.port + '] ch' + String(e.channel).padStart(2) + '  ' + e.type + '  ' +
      (what[e.type] || '') + e.number + '  val=' + e.value + '  ' + e.age_ms + 'ms ago').join('\n');
  }

  // Hardware moves between status polls: the strips follow the controller at once.
  // Every poll lists an event again: each one is applied once, or a toggle would flip on every poll.
  const hwmMirrored = new Map();  // event key -> arrival times (ms) already applied
  function firstSighting(ev, now) {
    const key = [ev.port, ev.type, ev.channel, ev.number, ev.value].join('|');
    const arrival = now - ev.age_ms;
    const seen = (hwmMirrored.get(key) || []).filter(t => now - t < 2 * HWM_MIRROR_MS + 1000);
    const known = seen.some(t => Math.abs(t - arrival) <= 5);
    if (!known) seen.push(arrival);
    hwmMirrored.set(key, seen);
    return !known;
  }

  function mirrorHardwareMoves() {
    const receivers = (lastSnapshot && lastSnapshot.receivers) || [];
    const now = Date.now();
    for (const [key, times] of hwmMirrored) if (times.every(t => now - t > 2 * HWM_MIRROR_MS + 1000)) hwmMirrored.delete(key);
    for (const ev of hwmEvents) {
      if (ev.age_ms > HWM_MIRROR_MS || !livePort(ev.port)) continue;
      if (!firstSighting(ev, now)) continue;
      for (const b of hwmBindings) {
        if (!b || b.port !== ev.port || b.channel !== ev.channel || b.type !== ev.type || b.number !== ev.number) continue;
        const m = /^\/receiver\/([^/]+)\/([a-z_]+)$/.exec(String(b.target));
        const r = m && receivers.find(x => x.uuid === m[1]);
        if (!r) continue;
        const param = m[2];
        if (param === 'gain' && (ev.type === 'cc' || ev.type === 'pitchbend')) {
          const [lo, hi] = Array.isArray(b.range) && b.range.length === 2 ? b.range : [0, HWM_MAX_GAIN];
          // A binding's range may reach past what the hub sends: it clamps to 0 .. its cap.
          r.gain = Math.max(0, Math.min(MIX_MAX_LINEAR, lo + (hi - lo) * ev.value / (ev.type === 'pitchbend' ? 16383 : 127)));
        } else if (param === 'mute') {
          // As the hub applies it: a toggle flips on a press; any other mode mutes while pressed.
          if (b.mode === 'toggle') { if (isPress(ev)) r.muted = !(r.muted === true); }
          else r.muted = isPress(ev);
        } else if ((param === 'mute_on' || param === 'mute_off') && isPress(ev)) {
          r.muted = param === 'mute_off';
        }
      }
    }
  }

  function learnStep() {
    const learn = hwmLearn;
    const now = Date.now();
    let candidates = hwmEvents.filter(e => livePort(e.port) && now - e.age_ms >= learn.opened - HWM_LEARN_SLACK_MS);
    if (learn.preferPresses) candidates = candidates.filter(e => !(e.type === 'note_off' || (e.type === 'cc' && e.value < 64)));
    if (!candidates.length) return;
    const newest = list => list.reduce((a, b) => (b.age_ms < a.age_ms ? b : a));
    const notes = candidates.filter(e => ['note_on', 'note_off', 'program'].includes(e.type));
    const ev = learn.preferPresses && notes.length ? newest(notes) : newest(candidates);
    const binding = { port: ev.port, channel: ev.channel, type: ev.type, number: ev.number, target: learn.target,
      mode: learn.preferPresses ? 'press' : 'absolute' };
    learnDialog.status.textContent = 'Captured: [' + ev.port + '] ch' + ev.channel + ' ' + ev.type + ' #' + ev.number;
    hwmLearn = null;
    apiWrite('POST', '/api/midi/bindings', binding).then(async result => {
      if (result.ok) {
        await hwmLoadBindings();
        renderHwMixerStrips();
        showToast('Bound to ' + lastPathPart(binding.target));
      } else {
        showToast('Bind failed: ' + result.error, true);
      }
      setTimeout(() => { learnDialog.box.hidden = true; }, 600);
    });
  }

  async function refreshHwMixerOnce() {
    const portsBox = document.getElementById('hwmPorts');
    let data;
    try {
      data = await hwmReadJson('/api/midi/ports');
    } catch (e) {
      portsBox.textContent = 'Failed to load MIDI ports: ' + (e && e.message ? e.message : e);
      return;
    }
    hwmPorts = Array.isArray(data.ports) ? data.ports.filter(p => p && typeof p.name === 'string') : [];
    hwmEvents = Array.isArray(data.recent) ? data.recent.filter(e => e && typeof e.age_ms === 'number') : [];
    renderPorts(portsBox);
    renderEventMonitor();
    if (hwmLearn) learnStep();
    mirrorHardwareMoves();
    renderHwMixerStrips();
  }

  function hwmSchedule(run) {
    if (run !== hwmPollRun || activeView !== 'hwmixer') return;
    hwmTimer = setTimeout(async () => {
      if (run !== hwmPollRun || activeView !== 'hwmixer') return;
      await refreshHwMixerOnce();
      hwmSchedule(run);
    }, hwmLearn || !learnDialog.box.hidden ? HWM_LEARN_POLL_MS : HWM_POLL_MS);
  }

  async function enterHwMixer() {
    clearTimeout(hwmTimer);
    const run = ++hwmPollRun;
    await hwmLoadBindings();
    await hwmLoadIgnore();
    await refreshHwMixerOnce();
    hwmSchedule(run);
  }

  // ---- Strips ----
  function hwmSaveLists() {
    storeSet(orderKey('ks_hwmixer_order', lastSnapshot), JSON.stringify(hwmOrder));
    storeSet(orderKey('ks_hwmixer_hidden', lastSnapshot), JSON.stringify([...hwmHidden]));
  }

  function hwmFaderTicks() {
    return el('div', { class: 'hwm-ticks' }, ...HWM_TICKS_DB.map(db => {
      const line = el('div', { class: 'hwm-tick' + (db === 0 ? ' unity' : '') });
      line.style.bottom = (Math.pow(10, db / 20) / HWM_MAX_GAIN * 100).toFixed(2) + '%';
      return line;
    }));
  }

  // The scale's labels at their tick lines. The linear fader crowds the low end, so a label that
  // would touch one already placed is left out, the ends and unity first, then outward from unity.
  const HWM_LABEL_GAP = 7.5;  // percent of the fader's height: a label's height and a little air
  function hwmScale() {
    const at = db => Math.pow(10, db / 20) / HWM_MAX_GAIN * 100;
    const marks = [['0', at(0)], ['+6', at(6)], ['−∞', 0],
      ...HWM_TICKS_DB.filter(db => db < 0).sort((a, b) => b - a).map(db => [String(db), at(db)])];
    const placed = [];
    for (const mark of marks) if (placed.every(p => Math.abs(p[1] - mark[1]) >= HWM_LABEL_GAP)) placed.push(mark);
    return el('div', { class: 'hwm-scale' }, ...placed.sort((a, b) => a[1] - b[1]).map(([label, pos]) => {
      const span = el('span', { text: label });
      span.style.bottom = 'calc(' + pos.toFixed(2) + '% - .4rem)';
      return span;
    }));
  }

  function hwmStrip(uuid) {
    const handle = el('div', { class: 'mx-handle' });
    const fader = el('div', { class: 'mx-fader hwm-fader', title: 'Output gain' }, hwmFaderTicks(), handle);
    const knob = el('div', { class: 'hwm-knob', title: 'Pan (drag vertically)' });
    knob.innerHTML = '<svg viewBox="0 0 40 40" class="hwm-knob-svg"><circle cx="20" cy="20" r="15"/><path class="arc"/>' +
      '<line class="ptr" x1="20" y1="20" x2="20" y2="7"/></svg><span class="hwm-knob-text"></span>';
    const strip = el('div', { class: 'mx-strip hwm-strip' },
      el('button', { type: 'button', class: 'hwm-hide', title: 'Toggle whether this strip is shown in the Mix view (still drivable by MIDI bindings either way)' }),
      el('div', { class: 'hwm-host' }), el('div', { class: 'hwm-device' }), knob,
      el('div', { class: 'mx-out' }, vMeter(),
        hwmScale(), fader),
      el('div', { class: 'mx-gain' }), el('div', { class: 'hwm-mutes' }), el('div', { class: 'hwm-pills' }));
    strip.dataset.uuid = uuid;
    const gainTarget = () => ((lastSnapshot && lastSnapshot.receivers) || []).find(r => r.uuid === uuid);
    const gainText = strip.querySelector('.mx-gain');
    trackDrag(fader, null, 'y', {
      getPos: () => {
        const r = gainTarget();
        return (strip._gain !== undefined ? strip._gain : r && typeof r.gain === 'number' ? r.gain : 1) / HWM_MAX_GAIN;
      },
      onStart: () => { strip._dragging = true; },
      onEnd: () => { strip._dragging = false; },
      onPos: (pos, madeAt) => {
        const gain = pos * HWM_MAX_GAIN;
        hwmSetGain(strip, gain);
        sendLatest('gain|' + uuid, '/api/gain', { receiver_uuid: uuid, gain }, pending => {
          gainText.classList.toggle('pending', pending);
          gainText.title = pending ? 'Not taken by the hub yet: sent when it answers' : '';
        }, madeAt);
      },
    });
    knob.addEventListener('pointerdown', event => {
      const r = gainTarget();
      const sources = (r && Array.isArray(r.sources)) ? r.sources : [];
      if (event.button !== 0 || !sources.length) return;
      event.preventDefault();
      knob.setPointerCapture(event.pointerId);
      const startY = event.clientY, startPan = strip._pan !== undefined ? strip._pan : hwmAveragePan(r);
      strip._panDragging = true;
      const move = e => {
        const pan = Math.max(-1, Math.min(1, startPan + (startY - e.clientY) / (e.shiftKey ? 1000 : 200) * 2));
        hwmPostPan(strip, r, pan, e.timeStamp);
        hwmSetPan(strip, pan, true);
      };
      const up = () => {
        strip._panDragging = false;
        knob.removeEventListener('pointermove', move);
        knob.removeEventListener('pointerup', up);
      };
      knob.addEventListener('pointermove', move);
      knob.addEventListener('pointerup', up);
    });
    knob.addEventListener('dblclick', event => {
      const r = gainTarget();
      if (r && Array.isArray(r.sources) && r.sources.length) { hwmPostPan(strip, r, 0, event.timeStamp); hwmSetPan(strip, 0, true); }
    });
    strip.querySelector('.hwm-hide').addEventListener('click', () => {
      if (hwmHidden.has(uuid)) hwmHidden.delete(uuid); else hwmHidden.add(uuid);
      hwmSaveLists();
      renderHwMixerStrips();
    });
    return strip;
  }

  // The pan the knob shows: the mean of its sources' pans, each as set on this page while that
  // holds (latestShown), else as the hub reports it.
  function hwmAveragePan(r) {
    const sources = Array.isArray(r.sources) ? r.sources : [];
    const pan = s => shownLevel(hwmPanKey(r, s), 'pan', s.pan, 0);
    return sources.length ? sources.reduce((sum, s) => sum + pan(s), 0) / sources.length : 0;
  }

  // One pan for every source of the receiver; the knob is marked while the hub has not taken all.
  const hwmPanKey = (r, s) => 'ipan|' + r.uuid + '|' + s.source_uuid;
  const hwmPanPending = r => (Array.isArray(r.sources) ? r.sources : []).some(s => latestPending(hwmPanKey(r, s)));

  function hwmPostPan(strip, r, pan, madeAt) {
    const knob = strip.querySelector('.hwm-knob');
    const mark = sent => {
      const pending = sent || hwmPanPending(r);
      knob.classList.toggle('pending', pending);
      knob.title = pending ? 'Not taken by the hub yet: sent when it answers' : 'Pan (drag vertically)';
    };
    for (const s of r.sources) {
      sendLatest(hwmPanKey(r, s), '/api/input_pan', { receiver_uuid: r.uuid, source_uuid: s.source_uuid, pan }, mark, madeAt);
    }
  }

  function hwmSetGain(strip, gain) {
    strip._gain = gain;
    placeVertical(strip.querySelector('.mx-handle'), clamp01(gain / HWM_MAX_GAIN));
    strip.querySelector('.mx-gain').textContent = mixGainText(gain, 'dB');
  }

  function hwmSetPan(strip, pan, enabled) {
    strip._pan = pan;
    const knob = strip.querySelector('.hwm-knob');
    knob.classList.toggle('disabled', !enabled);
    const angle = (enabled ? pan : 0) * 135 * Math.PI / 180;
    const x = 20 + 13 * Math.sin(angle), y = 20 - 13 * Math.cos(angle);
    const ptr = knob.querySelector('.ptr');
    ptr.setAttribute('x2', x.toFixed(2));
    ptr.setAttribute('y2', y.toFixed(2));
    const ax = 20 + 15 * Math.sin(angle), ay = 20 - 15 * Math.cos(angle);
    knob.querySelector('.arc').setAttribute('d', enabled && Math.abs(pan) > 0.001
      ? 'M20 5 A15 15 0 0 ' + (pan > 0 ? 1 : 0) + ' ' + ax.toFixed(2) + ' ' + ay.toFixed(2) : '');
    knob.querySelector('.hwm-knob-text').textContent = enabled ? panText(pan) : '—';
  }

  function hwmMuteControls(strip, r) {
    const box = strip.querySelector('.hwm-mutes');
    const muted = r.muted === true;
    const mode = hwmTwin ? 'twin' : 'one';
    if (box.dataset.mode !== mode) {
      box.dataset.mode = mode;
      if (hwmTwin) {
        const on = el('button', { type: 'button', class: 'hwm-pad on-pad', title: 'Set unmuted' }, 'ON');
        const off = el('button', { type: 'button', class: 'hwm-pad off-pad', title: 'Set muted' }, 'OFF');
        on.addEventListener('click', event => sendMute(r.uuid, '', false, event.timeStamp));
        off.addEventListener('click', event => sendMute(r.uuid, '', true, event.timeStamp));
        box.replaceChildren(on, off);
      } else {
        const b = el('button', { type: 'button', class: 'hwm-mute' });
        b.addEventListener('click', event => toggleMute(r.uuid, '', event.timeStamp));
        box.replaceChildren(b);
      }
    }
    if (hwmTwin) {
      // The pad whose value waits for the hub shows it.
      for (const [pad, value] of [[box.querySelector('.on-pad'), false], [box.querySelector('.off-pad'), true]]) {
        markMuteButton(pad, r.uuid, '', value).classList.toggle('lit', muted === value);
      }
    } else {
      const b = markMuteButton(box.firstChild, r.uuid);
      b.textContent = muted ? 'Unmute' : 'Mute';
      b.classList.toggle('lit', muted);
    }
  }

  function hwmPills(strip, r, name) {
    const box = strip.querySelector('.hwm-pills');
    box.hidden = !hwmSetup;
    if (!hwmSetup) return;
    if (unchanged(box, [HWM_KINDS.map(k => hwmBindingFor(hwmTarget(r.uuid, k.kind)) || null), name])) return;
    box.replaceChildren(...HWM_KINDS.map(k => {
      const target = hwmTarget(r.uuid, k.kind);
      const b = hwmBindingFor(target);
      const pill = el('button', { type: 'button', class: 'hwm-pill' + (b ? ' bound' : ''), title: k.title }, k.pill + bindingText(b));
      pill.dataset.kind = k.kind;
      if (b) {
        const x = el('span', { class: 'hwm-unbind', title: 'Right-click or click ✕ to unbind' }, ' ✕');
        pill.append(x);
      }
      pill.addEventListener('click', event => {
        if (event.target.closest('.hwm-unbind')) hwmUnbind(target);
        else openLearn(target, k, name);
      });
      pill.addEventListener('contextmenu', event => { event.preventDefault(); hwmUnbind(target); });
      return pill;
    }));
  }

  async function hwmUnbind(target) {
    const b = hwmBindingFor(target);
    if (!b) { showToast('Nothing to unbind on ' + lastPathPart(target)); return; }
    const result = await apiWrite('POST', '/api/midi/bindings/by_trigger', { port: b.port, channel: b.channel, type: b.type, number: b.number });
    if (!result.ok) { showToast('Unbind failed: ' + result.error, true); return; }
    await hwmLoadBindings();
    renderHwMixerStrips();
    showToast('Unbound ' + lastPathPart(target));
  }

  function renderHiddenList(receivers) {
    const box = document.getElementById('hwmHiddenList');
    const named = uuid => { const r = receivers.find(x => x.uuid === uuid); return nodeLabel(uuid) || (r && (r.name || r.hostname)) || ''; };
    if (unchanged(box, [...hwmHidden].map(uuid => [uuid, named(uuid)]))) return;
    if (!hwmHidden.size) { box.textContent = '(none)'; return; }
    box.replaceChildren(...[...hwmHidden].map(uuid => {
      const show = el('button', { type: 'button' }, 'Show');
      show.addEventListener('click', () => { hwmHidden.delete(uuid); hwmSaveLists(); renderHwMixerStrips(); });
      return el('div', { class: 'hwm-hidden-row' }, el('span', { text: named(uuid) || '(offline)' }),
        el('code', { text: uuid.slice(0, 8) + '…' }), show);
    }));
  }

  function renderHwMixerStrips() {
    if (!lastSnapshot) return;
    const receivers = (lastSnapshot.receivers || []).filter(r => r && typeof r.uuid === 'string');
    const orderStore = orderKey('ks_hwmixer_order', lastSnapshot);
    if (hwmKeysHub !== orderStore) {
      hwmKeysHub = orderStore;
      hwmOrder = loadUuidList(orderStore);
      hwmHidden = new Set(loadUuidList(orderKey('ks_hwmixer_hidden', lastSnapshot)));
    }
    hwmOrder = syncOrder(hwmOrder, receivers, orderStore);
    const box = document.getElementById('hwmStrips');
    document.getElementById('hwmEmpty').hidden = receivers.length > 0;
    const byUuid = new Map(receivers.map(r => [r.uuid, r]));
    for (const strip of [...box.children]) {
      if (!byUuid.has(strip.dataset.uuid) || (!hwmSetup && hwmHidden.has(strip.dataset.uuid))) strip.remove();
    }
    const shown = [];
    for (const uuid of hwmOrder) {
      if (!hwmSetup && hwmHidden.has(uuid)) continue;
      const r = byUuid.get(uuid);
      let strip = [...box.children].find(s => s.dataset.uuid === uuid);
      if (!strip) strip = hwmStrip(uuid);
      const name = String(r.name || '');
      const cut = name.indexOf(' / ');
      setName(strip.querySelector('.hwm-host'), cut >= 0 ? name.slice(0, cut) : '');
      setName(strip.querySelector('.hwm-device'), nodeLabel(uuid) || (cut >= 0 ? name.slice(cut + 3) : name || uuid.slice(0, 8)));
      const hide = strip.querySelector('.hwm-hide');
      hide.hidden = !hwmSetup;
      hide.textContent = hwmHidden.has(uuid) ? 'Show' : 'Hide';
      strip.classList.toggle('hidden-strip', hwmHidden.has(uuid));
      strip.classList.toggle('offline', !isLive(r));
      strip.classList.toggle('muted', r.muted === true);
      if (!isLive(r)) setVMeter(strip.querySelector('.mx-vmeter'), 0, 0);
      const sources = Array.isArray(r.sources) ? r.sources : [];
      if (!strip._panDragging) hwmSetPan(strip, hwmAveragePan(r), sources.length > 0);
      if (!strip._dragging) hwmSetGain(strip, shownLevel('gain|' + uuid, 'gain', r.gain, 1));
      hwmMuteControls(strip, r);
      hwmPills(strip, r, name || uuid.slice(0, 8));
      shown.push(strip);
    }
    placeChildren(box, shown);
    renderHiddenList(receivers);
    applySearch('hwmixer');
  }

  // ---- MIDI learn dialog ----
  const learnDialog = (() => {
    const target = el('div', { class: 'learn-target' });
    const status = el('div', { class: 'learn-status' });
    const cancel = el('button', { type: 'button' }, 'Cancel');
    const box = el('div', { class: 'modal-backdrop', id: 'learnDialog', hidden: true },
      el('div', { class: 'modal' }, el('h3', { text: 'MIDI Learn' }), target,
        el('p', { text: 'Move a control on an activated MIDI device. The next event will be bound.' }), status,
        el('div', { class: 'modal-actions' }, cancel)));
    cancel.addEventListener('click', () => { hwmLearn = null; box.hidden = true; });
    document.body.append(box);
    return { box, target, status };
  })();

  function openLearn(target, kind, name) {
    const presses = kind.kind === 'mute_on' || kind.kind === 'mute_off';
    hwmLearn = { target, kind: kind.kind, opened: Date.now(), preferPresses: presses };
    learnDialog.target.textContent = kind.label + ' for ' + name;
    learnDialog.status.textContent = presses ? 'Press the button / pad you want to bind…' : 'Move the fader / knob you want to bind…';
    learnDialog.box.hidden = false;
  }

  (function installHwMixer() {
    const section = document.getElementById('view-hwmixer');
    const setup = document.getElementById('hwmSetup');
    const twin = document.getElementById('hwmTwin');
    setup.checked = hwmSetup;
    twin.checked = hwmTwin;
    setup.addEventListener('change', () => { hwmSetup = setup.checked; storeSet('hwm-setup', hwmSetup ? '1' : '0'); renderHwMixerStrips(); });
    twin.addEventListener('change', () => { hwmTwin = twin.checked; storeSet('hwm-twin-mute', hwmTwin ? '1' : '0'); renderHwMixerStrips(); });
    for (const b of section.querySelectorAll('.hwm-subtabs button')) {
      b.addEventListener('click', () => {
        for (const x of section.querySelectorAll('.hwm-subtabs button')) x.classList.toggle('active', x === b);
        document.getElementById('hwmMix').hidden = b.dataset.sub !== 'mix';
        document.getElementById('hwmDevices').hidden = b.dataset.sub !== 'devices';
      });
    }
    document.getElementById('hwmIgnoreSave').addEventListener('click', async () => {
      const result = await apiWrite('POST', '/api/midi/ignore', { list: document.getElementById('hwmIgnore').value });
      if (result.ok) showToast('Ignore list saved');
      else showToast('Save failed: ' + result.error, true);
    });
    stripReorder(document.getElementById('hwmStrips'), '.mx-fader, .hwm-knob, button, input', (uuid, before) => {
      hwmOrder = moveInOrder(hwmOrder, uuid, before);
      hwmSaveLists();
      renderHwMixerStrips();
    });
    registerView('hwmixer', {
      // The view polls its MIDI state itself; the strips follow the status polls and the presses too.
      render: renderHwMixerStrips,
      enter: enterHwMixer,
      onMeter(frame) {
        if (activeView !== 'hwmixer') return;
        const strip = document.querySelector('#hwmStrips .mx-strip[data-uuid="' + CSS.escape(frame.u) + '"]');
        if (strip && !strip.classList.contains('offline')) setVMeter(strip.querySelector('.mx-vmeter'), frame.pl, frame.pr);
      },
      search: {
        placeholder: 'Filter strips by name or device…',
        items: () => [...document.querySelectorAll('#hwmStrips .mx-strip')],
        names: strip => [...strip.querySelectorAll('.hwm-host, .hwm-device')],
      },
    });
    const mix = document.getElementById('hwmMix');
    mix.insertBefore(SEARCHES.hwmixer.input.parentNode, mix.firstChild);
  })();
})();
