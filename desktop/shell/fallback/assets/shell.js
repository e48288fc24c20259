const status = document.getElementById('status');
const result = document.getElementById('result');
const shell = window.__VQR_SHELL__;

if (shell) {
  status.textContent = '桌面窗口已就绪';
  status.dataset.state = 'ready';
} else {
  status.textContent = '未在桌面壳中运行';
  status.dataset.state = 'browser';
}

document.getElementById('probe').addEventListener('click', async () => {
  if (!shell) return;
  try {
    result.textContent = JSON.stringify(await shell.invoke('sync_get_config', {}), null, 2);
  } catch (e) {
    result.textContent = String(e);
  }
});
