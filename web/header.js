// The header above the signed-in views (tabs, connection, the check, theme and account menu), the update
// banner below it, and the version and refresh texts it shares with the sign-in view and the settings.

import { builtDate, esc, ic, isDark, shortStamp, state } from './ground.js';

function displayName() {
  const s = state.session;
  if (!s) return '';
  return s.fullName || s.username || '';
}

export function initials(name) {
  const words = String(name ?? '').trim().split(/\s+/).filter(Boolean);
  if (words.length === 0) return '?';
  const first = (w) => Array.from(w)[0];
  return (first(words[0]) + (words.length > 1 ? first(words[1]) : '')).toUpperCase();
}

export function appVersion() {
  const info = state.appInfo;
  if (!info) return '';
  const date = builtDate(info.built);
  const built = date ? shortStamp(date) : '';
  const text = `v${info.version}${built ? ` · ${built}` : ''}`;
  let title = `Versión ${info.version}`;
  if (info.commit) title += ` · compilación ${info.commit}`;
  if (built) title += ` · ${built}`;
  return ` <span class="app-version" title="${esc(title)}">${esc(text)}</span>`;
}

export function refreshLabel(m) {
  if (m === 0) return 'Solo cuando pulse «Comprobar ahora»';
  if (m === 1) return 'Cada minuto';
  return `Cada ${m} minutos`;
}

export function refreshHint() {
  const m = state.settings?.refreshMinutes;
  if (m === undefined || m === null) return '';
  if (m === 0) return 'La comprobación automática está desactivada.';
  return `Se comprueba automáticamente ${refreshLabel(m).toLowerCase()}.`;
}

function isOffline() {
  return state.projects.some((p) => p.status && p.status.online === false);
}

export function topbar() {
  const offline = isOffline();
  const hint = refreshHint();
  const name = displayName();
  const reviewsOn = state.view === 'reviews' || state.view === 'detail';
  const count = state.pendingCount ? ` <span class="count">${esc(state.pendingCount)}</span>` : '';
  const theme = isDark()
    ? `<button class="icon" data-act="theme" title="Tema claro">${ic('sun')}</button>`
    : `<button class="icon" data-act="theme" title="Tema oscuro">${ic('moon')}</button>`;
  const menu = state.menuOpen
    ? `<div class="menu">
        <div class="who"><strong>${esc(name)}</strong><span class="muted small">${esc(state.session?.username)}</span></div>
        <button data-act="settings">${ic('gear')}Ajustes</button>
        <button data-act="logout">${ic('logout')}Cerrar sesión</button>
        <button data-act="quit">${ic('power')}Salir de Nimbrel</button>
        <div class="muted small">${appVersion()}</div>
      </div>`
    : '';
  return `<header class="topbar">
    <div class="brand" title="Nimbrel"><img src="logo.svg" alt=""> Nimbrel</div>
    <nav class="tabs">
      <button class="tab${state.view === 'projects' ? ' on' : ''}" data-act="view-projects">Proyectos</button>
      <button class="tab${reviewsOn ? ' on' : ''}" data-act="view-reviews">Revisiones${count}</button>
    </nav>
    <div class="spacer"></div>
    <div class="conn" title="${esc(hint)}"><span class="live${offline ? ' off' : ''}"></span><span>${offline ? 'Sin conexión' : 'Conectado'}</span></div>
    <div class="spacer"></div>
    <div class="head-actions">
      <button class="icon" data-act="refresh-all" title="${esc(`Comprobar ahora. ${hint}`)}">${ic('refresh')}</button>
      <button class="icon" data-act="settings" title="Ajustes">${ic('gear')}</button>
      ${theme}
      <div class="user-menu">
        <button class="user-btn" data-act="user-menu" title="Tu cuenta"><span class="avatar">${esc(initials(name))}</span>${esc(name.trim().split(' ')[0])}${ic('chevron')}</button>
        ${menu}
      </div>
    </div>
  </header>${updateBanner()}`;
}

export function updateBanner() {
  const u = state.update;
  if (!u) return '';
  if (u.state === 'error') {
    return `<div class="update-banner error">${ic('info')}<span>${esc(u.message)}</span><button class="ghost" data-act="dismiss-update">Cerrar</button></div>`;
  }
  const counting = u.state === 'downloading' && typeof u.percent === 'number';
  const percent = counting ? ` ${esc(u.percent)} %` : '';
  const progress = counting
    ? `<span class="bar"><span style="width: ${Math.max(0, Math.min(100, u.percent))}%"></span></span>`
    : '<span class="spinner"></span>';
  return `<div class="update-banner">${ic('download')}<span><strong>${esc(u.message)}${percent}</strong> Nimbrel se cerrará y se volverá a abrir solo.</span>${progress}</div>`;
}
