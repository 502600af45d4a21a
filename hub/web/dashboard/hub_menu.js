// =============================================================================================
// Hub menu: configuration export and import, full backup, promotion, reaping, the clean-up dialog,
// About. In a scope of its own.
// =============================================================================================
(function hubMenuAndCleanup() {
  function isoStamp(iso) { return iso.replace(/[:.]/g, '-').slice(0, 19); }

  function downloadText(text, fileName) {
    const url = URL.createObjectURL(new Blob([text], { type: 'application/json' }));
    const link = el('a', { href: url, download: fileName, hidden: true });
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(url), 10000);
  }

  function snapshotHost() {
    const hub = (lastSnapshot && lastSnapshot.hub) || {};
    return typeof hub.hostname === 'string' ? hub.hostname : '';
  }

  async function exportConfig() {
    try {
      const res = await leaderFetch('/api/config');
      if (!res.ok) throw new Error('config fetch failed (' + res.status + ')');
      const config = res.json();
      const hub = (lastSnapshot && lastSnapshot.hub) || {};
      const exportedAt = new Date().toISOString();
      const envelope = {
        _kestrune_export: 1, exported_at: exportedAt,
        hub_uuid: typeof hub.uuid === 'string' ? hub.uuid : '', host: snapshotHost(), config,
      };
      downloadText(JSON.stringify(envelope, null, 2), 'kestrune_hub.' + (snapshotHost() || 'hub') + '.' + isoStamp(exportedAt) + '.json');
    } catch (e) {
      window.alert('Export failed: ' + (e && e.message ? e.message : e));
    }
  }

  async function exportBundle() {
    if (!window.confirm('The full backup holds the routing configuration and the per-device identity files.\n\n' +
      'Restore it only on this same machine: a restore on another host would reuse the UUIDs of the machines that still hold them.\n\nDownload it?')) return;
    try {
      const res = await leaderFetch('/api/export_bundle');
      if (!res.ok) throw new Error('export failed (' + res.status + ')');
      const text = res.text;
      downloadText(text, 'kestrune_hub.bundle.' + (snapshotHost() || 'hub') + '.' + isoStamp(new Date().toISOString()) + '.json');
    } catch (e) {
      window.alert('Bundle export failed: ' + (e && e.message ? e.message : e));
    }
  }

  const importInput = el('input', { type: 'file', accept: '.json,application/json', hidden: true });

  async function importConfigFile(file) {
    let doc;
    try {
      doc = JSON.parse(await file.text());
    } catch (e) {
      window.alert('Not valid JSON: ' + (e && e.message ? e.message : e));
      return;
    }
    const wrapped = doc && typeof doc === 'object' && doc.config && typeof doc.config === 'object' && 'routes' in doc.config;
    const config = wrapped ? doc.config : doc;
    if (!config || typeof config !== 'object' || !Array.isArray(config.routes)) {
      window.alert('That file doesn’t look like a hub config (no routes array).');
      return;
    }
    let question = 'Replace the current hub config with this file?';
    if (doc.host !== undefined) question += '\nFrom host: ' + doc.host;
    if (doc.exported_at !== undefined) question += '\nExported: ' + doc.exported_at;
    await confirmAndImport(config, question);
  }

  // ---- Entries the leader edited after the document being imported did ----
  // The leader names them (409, "edited_later" by section) rather than replace them unasked; the
  // operator keeps the leader's (the rest is imported), takes the document's, or imports nothing.
  const ENTRY_WORDS = {
    routes: 'the route of', labels: 'the label of', layout: 'the position of', node_levels: 'the levels of',
    floating_fx: 'the floating effect', record_profiles: 'the recording profile', record_nodes: 'the record node',
  };
  const NAMED_BY_NODE = new Set(['routes', 'labels', 'layout', 'node_levels']);
  const laterList = el('ul', { class: 'later-edits' });
  const laterBox = el('div', { class: 'modal-backdrop', hidden: true },
    el('div', { class: 'modal' }, el('h3', { text: 'The leader edited these later' }),
      el('p', { text: 'The leader edited these entries after the copy being imported did:' }), laterList,
      el('p', { text: 'Keep the leader\'s for them and import the rest, or replace them with the import\'s?' }),
      el('div', { class: 'modal-actions' },
        el('button', { type: 'button', 'data-act': 'cancel' }, 'Cancel'),
        el('button', { type: 'button', 'data-act': 'replace' }, 'Replace them'),
        el('button', { type: 'button', class: 'primary', 'data-act': 'keep' }, 'Keep the leader\'s'))));
  // A label is named by both its texts: the leader's and the import's.
  function laterEntryText(section, entry, config) {
    if (section === 'labels') {
      const quoted = text => typeof text === 'string' && text ? '"' + text + '"' : 'none';
      const held = lastSnapshot && lastSnapshot.labels ? lastSnapshot.labels[entry] : undefined;
      const imported = config.labels && typeof config.labels === 'object' ? config.labels[entry] : undefined;
      return 'the label ' + quoted(held) + ' (the import has ' + quoted(imported) + ')';
    }
    const what = ENTRY_WORDS[section] || section;
    return what + ' ' + (NAMED_BY_NODE.has(section) ? senderNameFromUuid(String(entry)) : String(entry));
  }
  // 'keep', 'replace', or null (nothing imported).
  function askAboutLaterEdits(editedLater, config) {
    const items = [];
    for (const [section, entries] of Object.entries(editedLater && typeof editedLater === 'object' ? editedLater : {}))
      for (const entry of Array.isArray(entries) ? entries : [])
        items.push(el('li', { text: laterEntryText(section, entry, config) }));
    laterList.replaceChildren(...items);
    laterBox.hidden = false;
    return new Promise(resolve => {
      const done = event => {
        const act = event.target.closest('[data-act]');
        if (event.target !== laterBox && !act) return;
        laterBox.removeEventListener('click', done);
        laterBox.hidden = true;
        resolve(act && act.dataset.act !== 'cancel' ? act.dataset.act : null);
      };
      laterBox.addEventListener('click', done);
    });
  }

  // Asks `question` with what `config` holds, and imports it on the leader; true once imported.
  async function confirmAndImport(config, question) {
    const count = v => Array.isArray(v) ? v.length : v && typeof v === 'object' ? Object.keys(v).length : 0;
    question += '\n\nRoutes: ' + config.routes.length;
    if (config.labels !== undefined) question += '  Labels: ' + count(config.labels);
    if (config.layout !== undefined) question += '  Positions: ' + count(config.layout);
    if (config.floating_fx !== undefined) question += '  Floating FX: ' + count(config.floating_fx);
    question += '\n\nThis is immediate — no undo.';
    if (!window.confirm(question)) return false;
    try {
      // Sent again while a hub that has just started asks for that.
      let result = await apiWrite('PUT', '/api/config', config);
      if (!result.ok && result.status === 409 && result.data && result.data.edited_later) {
        const choice = await askAboutLaterEdits(result.data.edited_later, config);
        if (!choice) return false;
        result = await apiWrite('PUT', '/api/config', { ...config, later_edits: choice });
      }
      if (!result.ok) throw new Error(result.error);
      showToast('Imported. Routes are live.');
      tick();
      return true;
    } catch (e) {
      window.alert('Import failed: ' + (e && e.message ? e.message : e));
      return false;
    }
  }

  // ---- A configuration a hub kept aside as it gave way (the notice on every view) ----
  // The copy is fetched from the hub that keeps it (this page's, or another's), imported on the
  // leader, and then no longer shown there.
  setAsideActions.importCopy = async copy => {
    let config;
    try {
      const res = await hubFetch(copy.holder + '/api/set_aside');
      if (!res.ok) throw new Error('HTTP ' + res.status);
      config = res.json();
    } catch (e) {
      window.alert('The copy could not be read: ' + (e && e.message ? e.message : e));
      return;
    }
    if (!config || typeof config !== 'object' || !Array.isArray(config.routes)) {
      window.alert('The copy does not hold a hub config (no routes array).');
      return;
    }
    const question = 'Replace the leader\'s config with the one hub ' + shortHub(copy.uuid) + ' set aside at ' +
      clockAt(copy.at) + '? It holds ' + holdsText(copy.holds) + ' that the leader lacks; what the leader edited ' +
      'later is named before it is replaced.';
    if (await confirmAndImport(config, question)) await setAsideActions.dismissCopy(copy);
  };

  setAsideActions.dismissCopy = async copy => {
    try {
      const res = await hubFetch(copy.holder + '/api/set_aside', {
        method: 'DELETE', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ at: copy.at }) });
      if (!res.ok && res.status !== 404) throw new Error('HTTP ' + res.status);
    } catch (e) {
      showToast('The notice could not be dismissed: ' + (e && e.message ? e.message : e), true);
    }
    tick();
  };

  importInput.addEventListener('change', () => {
    const file = importInput.files && importInput.files[0];
    importInput.value = '';
    if (file) importConfigFile(file);
  });

  async function copyHubUrl() {
    const url = location.origin + location.pathname;
    try {
      await navigator.clipboard.writeText(url);
    } catch (e) {
      const area = el('textarea', { value: url });
      document.body.append(area);
      area.select();
      try { document.execCommand('copy'); } catch (err) { /* nothing to report */ }
      area.remove();
    }
  }

  async function promoteThisHub() {
    const ha = (lastSnapshot && lastSnapshot.hub && lastSnapshot.hub.ha) || {};
    const question = ha.role === 'leader' || (ha.role !== 'standby' && !ha.leader)
      ? 'This hub is already the leader. Bump the generation anyway?'
      : 'Take leadership from ' + (ha.leader ? String(ha.leader).slice(0, 8) : 'the other hub') +
        '?\n\nThis hub becomes primary as soon as that hub has let go (within moments).';
    if (!window.confirm(question)) return;
    try {
      const res = await hubFetch('/api/promote', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' });
      if (!res.ok) {
        let data = null;
        try { data = res.json(); } catch (e) { data = null; }
        throw new Error(data && typeof data.error === 'string' ? data.error : 'HTTP ' + res.status);
      }
      tick();
    } catch (e) {
      window.alert('Promote failed: ' + (e && e.message ? e.message : e));
    }
  }

  async function reapStale() {
    const result = await apiWrite('POST', '/api/reap', {});
    if (!result.ok) { window.alert('Reap failed: ' + result.error); return; }
    tick();
  }

  // ---- About box ----
  const aboutRows = el('div', { class: 'about-rows' });
  const aboutBox = el('div', { class: 'modal-backdrop', hidden: true },
    el('div', { class: 'modal' }, el('h3', { text: 'Kestrune Hub' }), aboutRows,
      el('div', { class: 'modal-actions' }, el('button', { type: 'button', class: 'primary', 'data-act': 'close' }, 'Close'))));
  aboutBox.addEventListener('click', event => {
    if (event.target === aboutBox || event.target.closest('[data-act="close"]')) aboutBox.hidden = true;
  });

  async function showAbout() {
    let health = {};
    try {
      const res = await hubFetch('/api/health');
      if (res.ok) health = res.json();
    } catch (e) { health = {}; }
    const hub = (lastSnapshot && lastSnapshot.hub) || {};
    const ha = hub.ha || {};
    const peers = Number(ha.peers) || 0;
    const rows = [
      ['Version', health.version || '—'], ['Hostname', health.host || ''], ['Hub UUID', String(health.uuid || '').slice(0, 8)],
      ['Role', ha.role || (peers > 0 ? 'leader' : '—')], ['Peers', peers], ['Config gen', Number(ha.config_gen) || 0],
      ['Uptime', document.getElementById('uptime').textContent.replace(/^uptime /, '')],
    ];
    aboutRows.replaceChildren(...rows.map(([k, v]) => el('div', { class: 'about-row' }, el('span', { text: k }), el('span', { text: String(v) }))));
    aboutBox.hidden = false;
  }

  // ---- Clean-up dialog ----
  const CLEANUP_SENDER_KINDS = ['primary_sender', 'fallback_sender', 'chain_key'];
  const cleanup = { entries: [], roles: new Set(['sender', 'receiver', 'unknown']), states: new Set(['routed', 'orphaned']) };
  const cuSearch = el('input', { type: 'search', placeholder: 'Search name or UUID…', 'aria-label': 'Search name or UUID' });
  const cuList = el('div', { class: 'cu-list' });
  const cuCount = el('div', { class: 'cu-count' });
  const cuMessage = el('div', { class: 'cu-message' });
  const cuLayout = el('input', { type: 'checkbox', checked: true });
  const cuNames = el('input', { type: 'checkbox' });
  const cuGo = el('button', { type: 'button', class: 'primary' }, 'Clean up');
  const cuCancel = el('button', { type: 'button' }, 'Cancel');
  const filterButton = (set, value, text) => {
    const b = el('button', { type: 'button', class: 'cu-filter on' }, text);
    b.addEventListener('click', () => {
      if (set.has(value)) set.delete(value); else set.add(value);
      b.classList.toggle('on', set.has(value));
      applyCleanupFilters();
    });
    return b;
  };
  const bulkButton = (text, pick) => {
    const b = el('button', { type: 'button' }, text);
    b.addEventListener('click', () => {
      for (const row of cuList.children) if (!row.hidden) row.querySelector('input').checked = pick(row);
    });
    return b;
  };
  const cleanupBox = el('div', { class: 'modal-backdrop', hidden: true },
    el('div', { class: 'modal cu-modal' },
      el('h3', { text: 'Clean up stale references' }),
      el('p', { text: 'Tick everything you want to forget. Items currently online are not shown.' }),
      el('div', { class: 'cu-warning', text: '⚠ This is permanent. Removing an entry deletes its routes and the effect chains keyed to it; ' +
        'a device that comes back later appears as a fresh node, and audio through a stripped route stops at once.' }),
      el('details', { class: 'cu-help' }, el('summary', { text: 'More information about what each option does' }),
        el('p', { text: 'Connected (green): the UUID is still named by a route or an effect chain; removing it strips those references. ' +
          'Orphaned (red, pre-ticked): only a name, a position or another leftover refers to it.' }),
        el('p', { text: '"Also forget canvas positions" drops the saved node positions of these IDs. "Also forget the remembered names" drops their ' +
          'last known names, so they will not show in lists at all next time.' }),
        el('p', { text: 'There is no undo.' })),
      el('div', { class: 'cu-tools' }, cuSearch,
        filterButton(cleanup.roles, 'sender', 'Senders'), filterButton(cleanup.roles, 'receiver', 'Receivers'),
        filterButton(cleanup.roles, 'unknown', 'Unknown'),
        filterButton(cleanup.states, 'routed', 'Connected'), filterButton(cleanup.states, 'orphaned', 'Orphaned')),
      el('div', { class: 'cu-tools' }, bulkButton('Select visible', () => true), bulkButton('Clear visible', () => false),
        bulkButton('Select connected', row => row.dataset.state === 'routed')),
      cuList, cuCount,
      el('label', { class: 'cu-opt' }, cuLayout, 'Also forget canvas positions for these IDs'),
      el('label', { class: 'cu-opt' }, cuNames, 'Also forget the remembered names (the IDs won\'t show in lists at all next time)'),
      cuMessage,
      el('div', { class: 'modal-actions' }, cuCancel, cuGo)));

  function cleanupClassify(entry) {
    const kinds = (Array.isArray(entry.refs) ? entry.refs : []).map(r => r && r.kind);
    const sender = kinds.some(k => CLEANUP_SENDER_KINDS.includes(k));
    const receiver = kinds.includes('receiver');
    return { role: sender && !receiver ? 'sender' : receiver && !sender ? 'receiver' : 'unknown', state: sender || receiver ? 'routed' : 'orphaned' };
  }

  function cleanupRow(entry) {
    const { role, state } = cleanupClassify(entry);
    const box = el('input', { type: 'checkbox', checked: state === 'orphaned' });
    const row = el('label', { class: 'cu-row ' + state },
      box, el('span', { class: 'cu-name', text: entry.name || '(unknown)' }),
      el('span', { class: 'cu-pill role', text: role }), el('span', { class: 'cu-pill ' + state, text: state === 'routed' ? 'connected' : 'orphaned' }),
      el('code', { text: String(entry.uuid).slice(0, 8) + '…' }),
      el('div', { class: 'cu-refs' }, ...(entry.refs || []).map(r => el('div', { text: String(r.kind) + ': ' + String(r.detail) }))));
    row.dataset.uuid = String(entry.uuid);
    row.dataset.role = role;
    row.dataset.state = state;
    row.dataset.text = (String(entry.name || '') + ' ' + entry.uuid).toLowerCase();
    return row;
  }

  function applyCleanupFilters() {
    const query = cuSearch.value.trim().toLowerCase();
    let shown = 0;
    for (const row of cuList.children) {
      const visible = (cleanup.roles.size === 0 || cleanup.roles.has(row.dataset.role)) &&
        (cleanup.states.size === 0 || cleanup.states.has(row.dataset.state)) && row.dataset.text.includes(query);
      row.hidden = !visible;
      if (visible) shown++;
    }
    cuCount.textContent = cleanup.entries.length ? shown + ' of ' + cleanup.entries.length + ' shown' : '';
  }

  async function openCleanup() {
    cleanupBox.hidden = false;
    cuMessage.textContent = '';
    cuGo.disabled = false;
    cuList.replaceChildren(el('div', { class: 'cu-note', text: 'Loading…' }));
    cleanup.entries = [];
    let data;
    try {
      const res = await hubFetch('/api/cleanup/preview');
      if (!res.ok) throw new Error('HTTP ' + res.status);
      data = res.json();
    } catch (e) {
      cuList.replaceChildren();
      cuMessage.textContent = 'Failed to load preview: ' + (e && e.message ? e.message : e);
      return;
    }
    const dead = Array.isArray(data && data.dead) ? data.dead.filter(d => d && typeof d.uuid === 'string') : [];
    if (!dead.length) {
      cuList.replaceChildren(el('div', { class: 'cu-note', text: 'Nothing to clean — every reference in the config points at a live endpoint.' }));
      cuGo.disabled = true;
      cuCount.textContent = '';
      return;
    }
    const state = d => cleanupClassify(d).state;
    dead.sort((a, b) => (state(a) === state(b) ? 0 : state(a) === 'routed' ? -1 : 1) ||
      String(a.name || a.uuid).localeCompare(String(b.name || b.uuid)));
    cleanup.entries = dead;
    cuList.replaceChildren(...dead.map(cleanupRow));
    applyCleanupFilters();
  }

  function closeCleanup() {
    cleanupBox.hidden = true;
    cuList.replaceChildren();
    cuMessage.textContent = '';
    cuCount.textContent = '';
    cuSearch.value = '';
    cleanup.entries = [];
  }

  cuSearch.addEventListener('input', applyCleanupFilters);
  cuCancel.addEventListener('click', closeCleanup);
  cuGo.addEventListener('click', async () => {
    const uuids = [...cuList.querySelectorAll('.cu-row')].filter(r => r.querySelector('input').checked).map(r => r.dataset.uuid);
    if (!uuids.length) { cuMessage.textContent = 'Nothing ticked.'; return; }
    cuGo.disabled = true;
    cuMessage.textContent = 'Cleaning…';
    const result = await apiWrite('POST', '/api/cleanup', { uuids, scrub_layout: cuLayout.checked, scrub_last_known: cuNames.checked });
    cuGo.disabled = false;
    if (!result.ok) { cuMessage.textContent = 'Cleanup failed: ' + result.error; return; }
    const d = result.data || {};
    showToast('Removed ' + (d.uuids_removed || 0) + ' UUID(s); ' + (d.refs_stripped || 0) + ' reference(s) stripped.');
    closeCleanup();
    tick();
  });

  // ---- The Hardware Mixer tab ----
  // Hidden unless this browser was told to show it (for an operator with a MIDI controller).
  const HWM_SHOWN_KEY = 'ks_show_hwmixer';
  const hwmTab = document.querySelector('#tabs .tab[data-view="hwmixer"]');
  function applyHwMixerTab() {
    const shown = storeGet(HWM_SHOWN_KEY, '0') === '1';
    hwmTab.hidden = !shown;
    if (!shown && activeView === 'hwmixer') selectTab('mixer');
    return shown;
  }
  function toggleHwMixerTab() {
    storeSet(HWM_SHOWN_KEY, storeGet(HWM_SHOWN_KEY, '0') === '1' ? '0' : '1');
    hwmItem.setAttribute('aria-checked', String(applyHwMixerTab()));
  }

  // ---- The menu ----
  const MENU_ENTRIES = [
    { heading: 'Config' },
    { text: 'Export config…', act: exportConfig },
    { text: 'Export full backup…', act: exportBundle },
    { text: 'Import config…', act: () => importInput.click() },
    { separator: true }, { heading: 'Hub' },
    { text: 'Copy hub URL', title: 'Copy this dashboard\'s URL to the clipboard', act: copyHubUrl },
    { text: 'Make this hub the primary', act: promoteThisHub },
    { text: 'Reap stale endpoints', title: 'Drop any sender/receiver that has been silent past the timeout', act: reapStale },
    { text: 'Clean up stale references…', title: 'Remove references to senders/receivers that are no longer present.', act: openCleanup },
    { separator: true }, { heading: 'View' },
    { text: 'Show Hardware Mixer tab', id: 'menuHwMixer', check: true,
      title: 'Show the Hardware Mixer tab (MIDI controllers, MIDI Learn) in this browser', act: toggleHwMixerTab },
    { separator: true },
    { text: 'About Kestrune Hub', act: showAbout },
  ];
  const hubMenu = el('div', { class: 'hub-menu', id: 'hubMenu', role: 'menu', hidden: true });
  for (const entry of MENU_ENTRIES) {
    if (entry.heading) { hubMenu.append(el('div', { class: 'menu-heading', text: entry.heading })); continue; }
    if (entry.separator) { hubMenu.append(el('hr')); continue; }
    const item = el('button', { type: 'button', role: entry.check ? 'menuitemcheckbox' : 'menuitem', title: entry.title, id: entry.id }, entry.text);
    item.addEventListener('click', () => { closeMenu(); entry.act(); });
    hubMenu.append(item);
  }

  const hwmItem = hubMenu.querySelector('#menuHwMixer');
  hwmItem.setAttribute('aria-checked', String(applyHwMixerTab()));

  function placeMenu() {
    const box = document.getElementById('menuBtn').getBoundingClientRect();
    hubMenu.style.left = (box.left + window.scrollX) + 'px';
    hubMenu.style.top = (box.bottom + window.scrollY + 4) + 'px';
  }
  function closeMenu() { hubMenu.hidden = true; }

  document.body.append(hubMenu, importInput, aboutBox, cleanupBox, laterBox);
  document.getElementById('menuBtn').addEventListener('click', event => {
    event.stopPropagation();
    if (!hubMenu.hidden) { closeMenu(); return; }
    placeMenu();
    hubMenu.hidden = false;
  });
  document.addEventListener('click', event => { if (!hubMenu.hidden && !hubMenu.contains(event.target)) closeMenu(); });
  document.addEventListener('keydown', event => { if (event.key === 'Escape') closeMenu(); });
  window.addEventListener('resize', () => { if (!hubMenu.hidden) placeMenu(); });
})();
