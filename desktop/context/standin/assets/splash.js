import { invoke, listen } from './bridge.js';

let done = false;
async function finish() {
  if (done) return;
  done = true;
  document.getElementById('card').classList.add('out');
  setTimeout(() => invoke('show_main_window').catch(() => {}), 150);
}

invoke('plugin:window|show').catch(() => {});
listen('app-ready', finish);
invoke('is_app_ready').then((ready) => { if (ready) finish(); }).catch(() => {});
