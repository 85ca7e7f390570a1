// Stand-in for the front end: shows what the bridge delivers and exercises a few commands.
const bridge = window.__TESKAL_BRIDGE__;
const show = (id, text) => {
  document.getElementById(id).textContent = text;
};

if (!bridge) {
  show('service', 'no bridge: not inside the program');
} else {
  bridge.version().then((v) => show('version', v), (e) => show('version', `failed: ${e}`));
  bridge.listen('teskal://service', (up) => show('service', up ? 'reachable' : 'unreachable'));
  bridge.listen('teskal://status', (s) => show('status', JSON.stringify(s)));
  bridge.listen('teskal://rejected', (code) => show('service', `refused: ${code}`));
  const ask = (cmd, args) =>
    bridge.invoke(cmd, args).then(
      (r) => show('answer', `${cmd}: ${JSON.stringify(r)}`),
      (e) => show('answer', `${cmd} rejected: ${e}`),
    );
  ask('status', {});
  document.getElementById('ask-status').addEventListener('click', () => ask('status', {}));
  document.getElementById('hide').addEventListener('click', () => ask('window_hide', {}));
  document.getElementById('quit').addEventListener('click', () => ask('quit_app', {}));
  document.getElementById('titlebar').addEventListener('mousedown', (e) => {
    if (e.button === 0) bridge.invoke('window_drag', {}).catch(() => {});
  });
  document.documentElement.dataset.ready = 'yes';
}
