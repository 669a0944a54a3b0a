// The settings dialog: how often the server is checked (and the terminal command where the system has one),
// the window's theme, and what the program is, with the check for a newer version.

import {
  $,
  applyTheme,
  builtDate,
  closeModal,
  errText,
  esc,
  holvLogo,
  ic,
  invoke,
  openModal,
  render,
  state,
  storageGet,
  storageRemove,
  storageSet,
  THEME_KEY,
  toast,
} from './ground.js';
import { refreshLabel } from './header.js';

const SECTIONS = [
  { id: 'general', label: 'General', icon: 'sliders' },
  { id: 'apariencia', label: 'Apariencia', icon: 'palette' },
  { id: 'acerca', label: 'Acerca de', icon: 'info' },
];

function generalSection() {
  const s = state.settings;
  const options = (s.refreshChoices || [])
    .map((m) => `<option value="${esc(m)}"${m === s.refreshMinutes ? ' selected' : ''}>${esc(refreshLabel(m))}</option>`)
    .join('');
  const os = state.appInfo?.os;
  const terminal = os === 'macos' || os === 'linux'
    ? `<label>Terminal</label>
      <div class="update-check"><button type="button" id="install-cli">${ic('download')}Instalar la orden «nimbrel»</button><span id="install-cli-result" class="muted small">Para usar Nimbrel desde el Terminal.</span></div>`
    : '';
  return `<h3>General</h3>
    <p class="muted small">Cada cuánto mira Nimbrel si hay novedades en tus proyectos y solicitudes de revisión.</p>
    <label>Comprobar el servidor automáticamente<select name="refresh">${options}</select></label>
    <p class="muted small">Siempre puedes forzarlo con el botón de comprobar de la cabecera.</p>
    ${terminal}
    <p class="error" id="settings-error"></p>
    <div class="modal-actions"><button type="button" class="ghost" data-close>Cancelar</button><button type="submit" class="primary">Guardar</button></div>`;
}

function appearanceSection() {
  const stored = storageGet(THEME_KEY) || '';
  const pick = (value, label) => `<button type="button" data-theme-pick="${value}"${stored === value ? ' class="on"' : ''}>${label}</button>`;
  return `<h3>Apariencia</h3>
    <p class="muted small">El tema de la ventana. «Como el sistema» sigue el modo claro u oscuro del sistema.</p>
    <div class="seg" id="theme-seg">${pick('light', 'Claro')}${pick('dark', 'Oscuro')}${pick('', 'Como el sistema')}</div>
    <div class="modal-actions"><button type="button" class="ghost" data-close>Cerrar</button></div>`;
}

function aboutSection() {
  const info = state.appInfo;
  const date = info && builtDate(info.built);
  const built = date ? date.toLocaleString('es-ES') : '';
  let build = '';
  if (built) build = `Compilación del ${built}`;
  if (info && info.commit) build += ` · ${info.commit}`;
  return `<div class="about">
      <div class="about-logos"><img class="app" src="logo.svg" alt="Nimbrel"><img class="holv" src="${holvLogo()}" alt="Holvane"></div>
      <div class="ver">Nimbrel ${esc(info ? info.version : '')}</div>
      <p class="muted small">${esc(build)}</p>
      <p>Gestiona tus proyectos sin entrar en el servidor: guarda y sube tus cambios, descarga novedades, pide revisiones, publica versiones y lanza acciones.</p>
      <div class="update-check"><button type="button" id="update-check">${ic('refresh')}Buscar actualizaciones</button><span id="update-result" class="muted small"></span></div>
      <p class="muted small">Nimbrel incluye componentes de terceros bajo sus propias licencias (licencias permisivas en el caso de las bibliotecas) y usa el programa git, distribuido bajo la GPL versión 2, que se ejecuta como un programa aparte.</p>
    </div>
    <div class="modal-actions"><button type="button" class="ghost" data-close>Cerrar</button></div>`;
}

export async function settingsDialog(section = 'general') {
  try {
    state.settings = await invoke('get_settings');
  } catch (e) {
    toast(errText(e), 'error');
    return;
  }
  const body = section === 'apariencia' ? appearanceSection() : section === 'acerca' ? aboutSection() : generalSection();
  const rail = SECTIONS.map(
    (s) => `<button type="button" data-section="${s.id}"${s.id === section ? ' class="on"' : ''}>${ic(s.icon)}${s.label}</button>`,
  ).join('');
  const backdrop = openModal(`<form class="modal settings" id="settings-form">
    <nav class="rail"><h2>Ajustes</h2>${rail}</nav>
    <div class="settings-body">${body}</div>
  </form>`);
  const form = $('#settings-form', backdrop);
  // A section opened from its button keeps the focus on that button; the general one starts at its list.
  if (section !== 'general') $('.rail .on', form)?.focus();
  for (const b of form.querySelectorAll('[data-section]')) {
    b.addEventListener('click', () => settingsDialog(b.dataset.section));
  }
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    if (section === 'general') saveSettings(form);
  });
  if (section === 'general') bindInstall(form);
  if (section === 'apariencia') bindThemePicks(form);
  if (section === 'acerca') bindUpdateCheck(form);
}

async function saveSettings(form) {
  const submit = $('button[type="submit"]', form);
  submit.disabled = true;
  try {
    state.settings = await invoke('set_settings', { refreshMinutes: Number(form.elements.refresh.value) });
    closeModal();
    toast('Ajustes guardados.', 'ok');
    render();
  } catch (e) {
    $('#settings-error', form).textContent = errText(e);
    submit.disabled = false;
  }
}

function bindInstall(form) {
  const button = $('#install-cli', form);
  if (!button) return;
  button.addEventListener('click', async () => {
    const result = $('#install-cli-result', form);
    button.disabled = true;
    try {
      result.textContent = await invoke('install_cli');
    } catch (e) {
      result.textContent = errText(e);
      button.disabled = false;
    }
  });
}

function bindThemePicks(form) {
  for (const b of form.querySelectorAll('[data-theme-pick]')) {
    b.addEventListener('click', () => {
      const value = b.dataset.themePick;
      if (value) storageSet(THEME_KEY, value);
      else storageRemove(THEME_KEY);
      applyTheme();
      render();
      // The choice just made keeps the focus in the dialog drawn anew.
      settingsDialog('apariencia').then(() => $('#theme-seg .on')?.focus());
    });
  }
}

function bindUpdateCheck(form) {
  const button = $('#update-check', form);
  const result = $('#update-result', form);
  button.addEventListener('click', async () => {
    button.disabled = true;
    result.textContent = 'Comprobando…';
    let info;
    try {
      info = await invoke('update_check');
    } catch (e) {
      result.textContent = errText(e);
      button.disabled = false;
      return;
    }
    if (!info || !info.available) {
      result.textContent = `Tienes la última versión (${info ? info.current : ''}).`;
      button.disabled = false;
      return;
    }
    result.innerHTML = `Hay una versión nueva: <strong>${esc(info.available)}</strong>.`;
    const now = document.createElement('button');
    now.type = 'button';
    now.id = 'update-now';
    now.className = 'primary';
    now.innerHTML = `${ic('download')}Actualizar ahora`;
    now.addEventListener('click', async () => {
      closeModal();
      try {
        await invoke('update_install');
      } catch (e) {
        toast(errText(e), 'error');
      }
    });
    button.replaceWith(now);
  });
}
