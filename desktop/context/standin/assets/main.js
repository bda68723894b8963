import { invoke } from './bridge.js';

const result = document.getElementById('result');
document.getElementById('channel').addEventListener('click', async () => {
  try {
    const channel = await invoke('get_distribution_channel');
    result.textContent = 'Canal: ' + channel;
  } catch (e) {
    result.textContent = 'Error: ' + e;
  }
});

invoke('signal_app_ready').catch(() => {});
