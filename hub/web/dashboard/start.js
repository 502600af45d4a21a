// =============================================================================================
// Start-up
// =============================================================================================

document.getElementById('tabs').addEventListener('click', event => {
  const tab = event.target.closest('.tab');
  if (tab) selectTab(tab.dataset.view);
});
document.addEventListener('visibilitychange', () => {
  if (document.hidden) return;
  // Asked again from now: a hub silent while the page was hidden was not silent to it.
  hubContact.lastAnswer = Math.max(hubContact.lastAnswer, Date.now());
  if (hubContact.waitingSince !== null) hubContact.waitingSince = Date.now();
  tick();
});
tick();
setInterval(tick, POLL_MS);
setInterval(flushNameMemo, POLL_MS);
setInterval(() => { checkHubSilence(); showWaitingWrites(); }, 250);
connectMeters();
