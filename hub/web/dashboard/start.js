// =============================================================================================
// Start-up
// =============================================================================================

document.getElementById('tabs').addEventListener('click', event => {
  const tab = event.target.closest('.tab');
  if (tab) selectTab(tab.dataset.view);
});
document.addEventListener('visibilitychange', () => { if (!document.hidden) tick(); });
tick();
setInterval(tick, POLL_MS);
setInterval(flushNameMemo, POLL_MS);
connectMeters();
