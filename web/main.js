// Nimbrel's page. One state object; every view is redrawn whole from it as markup text, and two
// delegated listeners on #app (input and click) serve every drawn element, so a repaint needs no re-binding.
// Every value that comes from the program or the user goes through esc() before it enters markup.

import { addDialog, branchDialog, publishDialog, requestReviewDialog } from './projects.js';
import { decide, loadReviewLists, mergeShown, openReview, renderDetail, renderReviews } from './reviews.js';
import { helpDialog } from './help.js';
import { launchAction, loadPanel, loadRuns, panel, runDialog, stopFollow, toggleLog, toggleRun } from './actions.js';
import { resolveDialog } from './conflicts.js';

// ---------------------------------------------------------------------------------------------------------
// Bridge

export const invoke = (cmd, args = {}) => window.nimbrel.invoke(cmd, args);
const listen = (event, handler) => window.nimbrel.listen(event, handler);

// The bridge rejects with the program's Spanish text; anything else is a fault of the page itself.
export function errText(e) {
  if (typeof e === 'string') return e;
  if (e && typeof e.message === 'string') return e.message;
  return String(e);
}

// ---------------------------------------------------------------------------------------------------------
// State

export const state = {
  session: null,
  projects: [],
  open: new Set(),
  panels: new Map(),
  editing: new Set(),
  drafts: new Map(),
  busy: new Map(),
  conflicts: new Map(),
  pendingRender: false,
  view: 'projects',
  pendingCount: 0,
  reviewLists: null,
  detail: null,
};

export const LIGHTS = {
  verde: { label: 'Al día', cls: 'l-ok' },
  amarillo: { label: 'Cambios sin subir', cls: 'l-warn' },
  azul: { label: 'Novedades en el servidor', cls: 'l-info' },
  rojo: { label: 'Requiere atención', cls: 'l-danger' },
  gris: { label: 'Sin conexión', cls: 'l-gray' },
};
const CHECKING = { label: 'Comprobando…', cls: 'l-gray' };

export const THEME_KEY = 'nm.theme';

// ---------------------------------------------------------------------------------------------------------
// Small utilities

export const $ = (selector, root = document) => root.querySelector(selector);

const ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

export function esc(value) {
  if (value === null || value === undefined) return '';
  return String(value).replace(/[&<>"']/g, (c) => ESCAPES[c]);
}

// Made on first use: creating it loads the Spanish calendar data, which the
// project list does not need for its first paint (it shows no dates).
let shortStampFormat = null;

// Day and month in two digits, as asked; ICU's Spanish patterns drop the leading zero of both.
function shortStamp(d) {
  shortStampFormat ??= new Intl.DateTimeFormat('es-ES', { day: '2-digit', month: '2-digit', hour: '2-digit', minute: '2-digit' });
  return shortStampFormat.formatToParts(d)
    .map((part) => (part.type === 'day' || part.type === 'month' ? part.value.padStart(2, '0') : part.value))
    .join('');
}

export function fmtDate(text) {
  if (!text) return '';
  const d = new Date(text);
  if (Number.isNaN(d.getTime())) return '';
  return shortStamp(d);
}

// Build times come as seconds since the epoch; 0 means the build did not record one.
function builtDate(seconds) {
  if (!seconds) return null;
  const d = new Date(seconds * 1000);
  return Number.isNaN(d.getTime()) ? null : d;
}

export function defaultMessage() {
  const now = new Date();
  const day = now.toLocaleDateString('es-ES');
  const time = now.toLocaleTimeString('es-ES', { hour: '2-digit', minute: '2-digit' });
  return `Cambios del ${day} a las ${time}`;
}

export function initials(name) {
  const words = String(name ?? '').trim().split(/\s+/).filter(Boolean);
  if (words.length === 0) return '?';
  const first = (w) => Array.from(w)[0];
  return (first(words[0]) + (words.length > 1 ? first(words[1]) : '')).toUpperCase();
}

export function plural(n, one, many) {
  return n === 1 ? `1 ${one}` : `${n} ${many}`;
}

export function storageGet(key) {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function storageSet(key, value) {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    /* storage unavailable: the choice lasts until the page reloads */
  }
}

function storageRemove(key) {
  try {
    window.localStorage.removeItem(key);
  } catch {
    /* as storageSet */
  }
}

// ---------------------------------------------------------------------------------------------------------
// Icons: inner drawings of 24 x 24 line icons.

export const ICONS = {
  gear: '<path d="M19.3 10L21.9 10.3V13.7L19.3 14L18.6 15.8L20.2 17.8L17.8 20.2L15.8 18.6L14 19.3L13.7 21.9H10.3L10 19.3L8.2 18.6L6.2 20.2L3.8 17.8L5.4 15.8L4.7 14L2.1 13.7V10.3L4.7 10L5.4 8.2L3.8 6.2L6.2 3.8L8.2 5.4L10 4.7L10.3 2.1H13.7L14 4.7L15.8 5.4L17.8 3.8L20.2 6.2L18.6 8.2Z"/><circle cx="12" cy="12" r="3"/>',
  moon: '<path d="M20 14.5A8.5 8.5 0 1 1 9.5 4A6.8 6.8 0 0 0 20 14.5Z"/>',
  sun: '<circle cx="12" cy="12" r="4"/><path d="M12 2.5V5M12 19V21.5M2.5 12H5M19 12H21.5M5.3 5.3L7 7M17 17L18.7 18.7M5.3 18.7L7 17M17 7L18.7 5.3"/>',
  refresh: '<path d="M19.5 10A8 8 0 0 0 5.3 7.2L4 8.5"/><path d="M4 4V8.5H8.5"/><path d="M4.5 14A8 8 0 0 0 18.7 16.8L20 15.5"/><path d="M20 20V15.5H15.5"/>',
  plus: '<path d="M12 5V19M5 12H19"/>',
  folder: '<path d="M3 7A2 2 0 0 1 5 5H9.5L11.5 7H19A2 2 0 0 1 21 9V17A2 2 0 0 1 19 19H5A2 2 0 0 1 3 17Z"/>',
  open: '<path d="M4 19A1.5 1.5 0 0 1 3 17.5V6.5A1.5 1.5 0 0 1 4.5 5H9L11 7H17.5A1.5 1.5 0 0 1 19 8.5V10"/><path d="M4 19L6.6 11.9A1.5 1.5 0 0 1 8 11H21L18.2 18A1.5 1.5 0 0 1 16.8 19Z"/>',
  trash: '<path d="M4 7H20M9.5 7V4.5H14.5V7M6 7L7 19A2 2 0 0 0 9 21H15A2 2 0 0 0 17 19L18 7M10 11V17M14 11V17"/>',
  logout: '<path d="M10 20H6A2 2 0 0 1 4 18V6A2 2 0 0 1 6 4H10"/><path d="M15 16L19 12L15 8M19 12H9"/>',
  power: '<path d="M12 3V11"/><path d="M7 6.3A7.5 7.5 0 1 0 17 6.3"/>',
  chevron: '<path d="M6 9L12 15L18 9"/>',
  help: '<circle cx="12" cy="12" r="9"/><path d="M9.5 9.5A2.5 2.5 0 1 1 13 11.8C12.4 12.1 12 12.7 12 13.4V14"/><path d="M12 17.3V17.4"/>',
  play: '<path d="M8 5.5V18.5L18.5 12Z"/>',
  layers: '<path d="M12 3.5L21 8L12 12.5L3 8Z"/><path d="M3 12L12 16.5L21 12"/><path d="M3 16L12 20.5L21 16"/>',
  upload: '<path d="M4 14V18A2 2 0 0 0 6 20H18A2 2 0 0 0 20 18V14"/><path d="M12 15V4M7.5 8.5L12 4L16.5 8.5"/>',
  download: '<path d="M4 14V18A2 2 0 0 0 6 20H18A2 2 0 0 0 20 18V14"/><path d="M12 4V15M7.5 10.5L12 15L16.5 10.5"/>',
  sliders: '<path d="M6 4V8M6 12V20M12 4V13M12 17V20M18 4V5M18 9V20"/><circle cx="6" cy="10" r="2"/><circle cx="12" cy="15" r="2"/><circle cx="18" cy="7" r="2"/>',
  palette: '<path d="M12 3A9 9 0 0 0 12 21C13.2 21 13.8 20.2 13.8 19.3C13.8 18.8 13.6 18.4 13.3 18C13 17.6 12.8 17.2 12.8 16.7C12.8 15.8 13.5 15 14.5 15H16.5A4.5 4.5 0 0 0 21 10.5C21 6.4 17 3 12 3Z"/><circle cx="7.5" cy="11.5" r="1.2"/><circle cx="10" cy="7.5" r="1.2"/><circle cx="14.5" cy="7.5" r="1.2"/><circle cx="17" cy="11" r="1.2"/>',
  info: '<circle cx="12" cy="12" r="9"/><path d="M12 11V16.5M12 7.8V7.9"/>',
};

export function ic(name) {
  return `<svg class="i" viewBox="0 0 24 24" aria-hidden="true">${ICONS[name] ?? ''}</svg>`;
}

// ---------------------------------------------------------------------------------------------------------
// Message line

let toastTimer = null;

export function toast(message, kind) {
  const el = document.getElementById('toast');
  el.textContent = message;
  el.className = kind ? `toast ${kind}` : 'toast';
  el.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    el.hidden = true;
  }, kind === 'error' ? 7000 : 4000);
}

// ---------------------------------------------------------------------------------------------------------
// Theme

export function systemTheme() {
  return window.matchMedia && window.matchMedia('(prefers-color-scheme: dark)').matches ? 'dark' : 'light';
}

export function applyTheme() {
  document.documentElement.setAttribute('data-theme', storageGet(THEME_KEY) || systemTheme());
}

export function isDark() {
  return document.documentElement.getAttribute('data-theme') === 'dark';
}

export function holvLogo() {
  return isDark() ? 'holv-blanco.png' : 'holv-negro.png';
}

// ---------------------------------------------------------------------------------------------------------
// Repainting

const app = document.getElementById('app');
const modalRoot = document.getElementById('modal-root');

function logScrolls() {
  const kept = new Map();
  for (const pre of app.querySelectorAll('pre.log')) {
    kept.set(pre.dataset.job, {
      top: pre.scrollTop,
      atEnd: pre.scrollTop + pre.clientHeight >= pre.scrollHeight - 4,
    });
  }
  return kept;
}

function restoreLogScrolls(kept) {
  for (const pre of app.querySelectorAll('pre.log')) {
    const k = kept.get(pre.dataset.job);
    pre.scrollTop = !k || k.atEnd ? pre.scrollHeight : k.top;
  }
}

export function render() {
  state.pendingRender = false;
  const kept = logScrolls();
  if (!state.session) renderLogin();
  else if (state.view === 'reviews') renderReviews();
  else if (state.view === 'detail') renderDetail();
  else renderMain();
  restoreLogScrolls(kept);
}

function typingInApp() {
  const el = document.activeElement;
  return !!el && app.contains(el) && ['TEXTAREA', 'INPUT', 'SELECT'].includes(el.tagName);
}

export function scheduleRender() {
  if (typingInApp()) {
    state.pendingRender = true;
    return;
  }
  render();
}

// ---------------------------------------------------------------------------------------------------------
// Header

function displayName() {
  const s = state.session;
  if (!s) return '';
  return s.fullName || s.username || '';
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

// ---------------------------------------------------------------------------------------------------------
// Sign-in view

export function renderLogin() {
  // An update event repaints at once, also on this view: what the person has
  // typed so far, and where, survives the repaint.
  const old = $('#login-form', app);
  const typed = old ? { username: old.elements.username.value, password: old.elements.password.value } : null;
  const focused = old && old.contains(document.activeElement) ? document.activeElement.name : null;
  app.innerHTML = `<main class="login"><div class="login-card">
    <div class="brand"><img src="logo.svg" alt=""> Nimbrel</div>
    <p class="lead">Entra con tu usuario para empezar.</p>
    <form id="login-form">
      <label>Usuario<input name="username" autocomplete="username" required></label>
      <label>Contraseña<input name="password" type="password" autocomplete="current-password" required></label>
      <p class="error" id="login-error"></p>
      <button type="submit" class="primary">Conectar</button>
    </form>
    <p class="hint">Tu contraseña no se guarda: Nimbrel crea un acceso propio y lo guarda protegido en el llavero del sistema.</p>
    <div class="login-foot"><img src="${holvLogo()}" alt="Holvane"><span class="muted small">${appVersion()}</span></div>
  </div></main>`;
  const form = $('#login-form', app);
  if (typed) {
    form.elements.username.value = typed.username;
    form.elements.password.value = typed.password;
  }
  if (focused && form.elements[focused]) form.elements[focused].focus();
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    signIn(form);
  });
}

async function signIn(form) {
  const button = $('button[type="submit"]', form);
  const error = $('#login-error', form);
  button.disabled = true;
  button.textContent = 'Conectando…';
  error.textContent = '';
  try {
    state.session = await invoke('login', {
      username: form.elements.username.value,
      password: form.elements.password.value,
    });
    state.projects = await invoke('list_projects');
    render();
  } catch (e) {
    error.textContent = errText(e);
    button.disabled = false;
    button.textContent = 'Conectar';
  }
}

// ---------------------------------------------------------------------------------------------------------
// Project list

function subtitle() {
  const n = state.projects.length;
  if (n === 0) return 'Los proyectos que añadas aparecerán aquí.';
  const a = state.projects.filter((p) => p.status && p.status.light !== 'verde').length;
  const projects = plural(n, 'proyecto', 'proyectos');
  if (a > 0) return `${projects} · ${plural(a, 'necesita', 'necesitan')} tu atención.`;
  return `${projects}, todo al día.`;
}

export function renderMain() {
  const list = state.projects.length
    ? state.projects.map(card).join('')
    : `<div class="empty"><img src="logo.svg" alt=""><p>Aún no tienes proyectos. Añade uno de tu servidor para empezar.</p><button class="primary" data-act="add">${ic('plus')}Añadir proyecto</button></div>`;
  app.innerHTML = `${topbar()}<main class="page">
    <div class="page-head">
      <div><h1>Tus proyectos</h1><p>${esc(subtitle())}</p></div>
      <div class="head-actions"><button class="primary" data-act="add">${ic('plus')}Añadir proyecto</button></div>
    </div>
    <section class="list">${list}</section>
    <p class="page-foot">${esc(refreshHint())} Pulsa «¿Qué puedo hacer?» en un proyecto para ver todo lo que puedes hacer con él.</p>
  </main>`;
}

function onWorkingVersion(p) {
  return !!p.status && p.status.onDefault === false && !!p.status.branch;
}

function hasOpenReview(p) {
  return !!p.review && p.review.state === 'open';
}

export function isReady(r) {
  return !!r && r.state === 'open' && r.mergeable === true && !r.changesRequested && r.approvals >= r.required;
}

export function reviewChip(r) {
  if (!r) return '';
  if (r.state === 'merged') return '<span class="chip ok">Integrada</span>';
  if (r.state === 'closed') return '<span class="chip">Solicitud cerrada</span>';
  if (r.changesRequested) return '<button class="chip danger link" data-act="open-own-review">Piden cambios</button>';
  if (isReady(r)) return '<button class="chip ok link" data-act="open-own-review">Aprobada</button>';
  const count = r.required ? ` · ${esc(r.approvals)}/${esc(r.required)} aprobaciones` : '';
  return `<button class="chip info link" data-act="open-own-review">En revisión${count}</button>`;
}

// The card's one next step; `asksReview` tells the caller that it is already "Solicitar revisión".
function primaryElement(p) {
  const label = state.busy.get(p.id);
  if (label !== undefined) return { html: `<span class="spinner"></span><span class="busy-label">${esc(label)}</span>` };
  const s = p.status;
  if (!s) return { html: '<span class="spinner"></span>' };
  if (s.light === 'amarillo' || s.light === 'rojo') {
    return { html: `<button class="primary" data-act="start-save">${ic('upload')}Subir al servidor</button>` };
  }
  if (s.light === 'azul') {
    return { html: `<button class="primary" data-act="update">${ic('download')}Descargar del servidor</button>` };
  }
  if (s.light === 'gris') return { html: `<button data-act="refresh-all">${ic('refresh')}Reintentar</button>` };
  const working = onWorkingVersion(p);
  if (working && hasOpenReview(p)) {
    return { html: isReady(p.review) && p.review.canMerge ? '<button class="primary" data-act="merge-review">Integrar</button>' : '' };
  }
  if (working && s.baseAhead > 0) {
    return { html: '<button class="primary" data-act="request-review">Solicitar revisión</button>', asksReview: true };
  }
  return { html: '<span class="badge ok">Al día</span>' };
}

export function card(p) {
  const s = p.status;
  const light = (s && LIGHTS[s.light]) || CHECKING;
  const busy = state.busy.has(p.id);
  const working = onWorkingVersion(p);
  let place = '';
  if (working) place = `<span class="where branch" title="Versión de trabajo">${esc(s.branch)}</span>`;
  else if (s && s.defaultBranch) place = '<span class="where">Principal</span>';
  const primary = primaryElement(p);
  const second = !busy && working && !hasOpenReview(p) && !primary.asksReview
    ? '<button data-act="request-review">Solicitar revisión</button>'
    : '';
  const notice = working && s.baseBehind > 0 && !busy
    ? `<div class="notice"><span>La versión principal tiene ${esc(plural(s.baseBehind, 'novedad', 'novedades'))} que no tienes en «${esc(s.branch)}».</span><button data-act="bring-base">Traer novedades</button></div>`
    : '';
  return `<article class="card" data-id="${esc(p.id)}">
    <div class="row">
      <div class="tile" title="${esc(light.label)}">${ic('folder')}<span class="dot ${light.cls}"></span></div>
      <div class="info">
        <div class="name">${esc(p.name)}<span class="owner">${esc(p.owner)}</span></div>
        <div class="summary" title="${esc(p.path)}">${place}${esc(s ? s.summary : CHECKING.label)} ${working ? reviewChip(p.review) : ''}</div>
      </div>
      <div class="actions">
        ${primary.html}${second}
        <button data-act="branches" title="Versiones de trabajo">${ic('layers')}Versiones de trabajo</button>
        <button data-act="toggle-panel"${state.open.has(p.id) ? ' class="active"' : ''}>${ic('play')}Acciones</button>
        <button class="help-btn" data-act="help" title="Qué puedes hacer con este proyecto ahora">${ic('help')}¿Qué puedo hacer?</button>
        <button class="ghost icon" data-act="open-folder" title="Abrir la carpeta del proyecto">${ic('open')}</button>
        <button class="ghost icon" data-act="remove" title="Quitar de la lista (no borra archivos)">${ic('trash')}</button>
      </div>
    </div>
    ${notice}${state.editing.has(p.id) && !busy ? saveForm(p) : ''}${state.conflicts.has(p.id) ? conflictBox(p) : ''}${state.open.has(p.id) ? panel(p) : ''}
  </article>`;
}

export function saveForm(p) {
  return `<div class="save-form">
    <label>¿Qué has cambiado? (opcional)<textarea rows="2" data-draft="${esc(p.id)}" placeholder="${esc(defaultMessage())}">${esc(state.drafts.get(p.id) ?? '')}</textarea></label>
    <div class="right"><button class="ghost" data-act="cancel-save">Cancelar</button><button class="primary" data-act="do-save">${ic('upload')}Subir al servidor</button></div>
  </div>`;
}

export function conflictBox(p) {
  const outcome = state.conflicts.get(p.id);
  const files = (outcome.conflicts || []).map((f) => `<li>${esc(f)}</li>`).join('');
  return `<div class="conflict">
    <strong>${esc(outcome.message)}</strong>
    <div>Archivos afectados:</div>
    <ul>${files}</ul>
    <div class="muted small">Puedes ver qué choca y elegir, archivo por archivo, con qué te quedas. No se ha perdido nada.</div>
    <div class="right"><button class="ghost" data-act="dismiss-conflict">Ahora no</button><button class="primary" data-act="resolve-conflicts">Ver y resolver</button></div>
  </div>`;
}

export function who(user) {
  if (!user) return '';
  return user.fullName || user.login || '';
}

export function humanize(name) {
  const words = String(name ?? '').replace(/[-_/]+/g, ' ').trim();
  return words ? words[0].toUpperCase() + words.slice(1) : '';
}

// ---------------------------------------------------------------------------------------------------------
// Dialog frame

export function openModal(markup) {
  modalRoot.innerHTML = `<div class="backdrop">${markup}</div>`;
  const backdrop = modalRoot.firstElementChild;
  backdrop.addEventListener('mousedown', (e) => {
    if (e.target === backdrop) closeModal();
  });
  for (const el of backdrop.querySelectorAll('[data-close]')) el.addEventListener('click', closeModal);
  const first = backdrop.querySelector('input, select, textarea, button.primary');
  if (first) first.focus();
  return backdrop;
}

export function closeModal() {
  modalRoot.innerHTML = '';
}

export function confirmDialog(title, text, confirmLabel, danger = false) {
  return new Promise((resolve) => {
    const backdrop = openModal(`<div class="modal">
      <h2>${esc(title)}</h2>
      <p>${text}</p>
      <div class="modal-actions">
        <button type="button" class="ghost" data-close>Cancelar</button>
        <button type="button" id="confirm-ok" class="${danger ? 'danger solid' : 'primary'}">${esc(confirmLabel)}</button>
      </div>
    </div>`);
    $('[data-close]', backdrop).addEventListener('click', () => resolve(false));
    $('#confirm-ok', backdrop).addEventListener('click', () => {
      closeModal();
      resolve(true);
    });
  });
}

// ---------------------------------------------------------------------------------------------------------
// Operation feedback

export async function withBusy(id, label, operation) {
  state.busy.set(id, label);
  render();
  try {
    return await operation();
  } catch (e) {
    toast(errText(e), 'error');
    return undefined;
  } finally {
    state.busy.delete(id);
    render();
  }
}

export function handleOutcome(id, outcome) {
  if (outcome.ok) {
    state.conflicts.delete(id);
    toast(outcome.message, 'ok');
    return;
  }
  if (outcome.conflicts && outcome.conflicts.length) state.conflicts.set(id, outcome);
  toast(outcome.message, 'error');
}

// ---------------------------------------------------------------------------------------------------------
// Settings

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
      settingsDialog('apariencia');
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

// ---------------------------------------------------------------------------------------------------------
// Signing out leaves nothing of the previous user's page behind: whoever signs in next starts afresh.

function resetSignedInPage() {
  for (const record of state.panels.values()) stopFollow(record);
  state.view = 'projects';
  state.reviewLists = null;
  state.detail = null;
  state.open.clear();
  state.panels.clear();
  state.conflicts.clear();
  state.editing.clear();
  state.drafts.clear();
  state.busy.clear();
  state.pendingCount = 0;
  state.menuOpen = false;
}

// ---------------------------------------------------------------------------------------------------------
// Click actions. Each gets the clicked element and, inside a card, the project's id and view.

function cardElement(id) {
  return Array.from(app.querySelectorAll('article.card')).find((c) => c.dataset.id === id);
}

async function refreshAll({ el }) {
  el.disabled = true;
  try {
    state.projects = await invoke('refresh_now');
  } catch (e) {
    toast(errText(e), 'error');
  }
  if (state.view === 'reviews') loadReviewLists();
  else render();
}

async function confirmThen(title, text, label, danger, command, after) {
  if (!(await confirmDialog(title, text, label, danger))) return;
  try {
    const answer = await command();
    if (after) after(answer);
  } catch (e) {
    toast(errText(e), 'error');
  }
}

function closeMenu() {
  state.menuOpen = false;
  render();
}

const ACTIONS = {
  add: () => addDialog(),
  settings: () => {
    closeMenu();
    settingsDialog('general');
  },
  'dismiss-update': () => {
    state.update = null;
    render();
  },
  theme: () => {
    storageSet(THEME_KEY, isDark() ? 'light' : 'dark');
    applyTheme();
    render();
  },
  'user-menu': () => {
    state.menuOpen = !state.menuOpen;
    render();
  },
  'run-detail': ({ id, el }) => toggleRun(id, Number(el.dataset.run)),
  'job-log': ({ id, el }) => toggleLog(id, Number(el.dataset.job)),
  'refresh-all': refreshAll,
  quit: () => {
    closeMenu();
    confirmThen(
      'Salir de Nimbrel',
      'Nimbrel se cerrará y dejará de avisarte de novedades hasta que lo vuelvas a abrir. Tu sesión sigue guardada.',
      'Salir',
      false,
      () => invoke('quit_app'),
    );
  },
  logout: () => {
    closeMenu();
    confirmThen(
      'Cerrar sesión',
      'Tendrás que volver a conectarte para usar Nimbrel. Tus proyectos no se borran.',
      'Cerrar sesión',
      false,
      () => invoke('logout'),
      () => {
        resetSignedInPage();
        state.session = null;
        render();
      },
    );
  },
  'start-save': ({ id }) => {
    state.editing.add(id);
    render();
    const area = cardElement(id)?.querySelector('textarea');
    if (area) area.focus();
  },
  'cancel-save': ({ id }) => {
    state.editing.delete(id);
    render();
  },
  'do-save': ({ id }) => {
    const message = (state.drafts.get(id) ?? '').trim() || defaultMessage();
    state.editing.delete(id);
    withBusy(id, 'Subiendo al servidor…', async () => {
      const outcome = await invoke('save_and_push', { id, message });
      handleOutcome(id, outcome);
      if (outcome.ok) state.drafts.delete(id);
      return outcome;
    });
  },
  update: ({ id }) => {
    withBusy(id, 'Descargando del servidor…', async () => {
      const outcome = await invoke('update_project', { id });
      handleOutcome(id, outcome);
      return outcome;
    });
  },
  'resolve-conflicts': ({ p }) => {
    if (p) resolveDialog(p);
  },
  'dismiss-conflict': ({ id }) => {
    state.conflicts.delete(id);
    render();
  },
  'toggle-panel': ({ id }) => {
    if (state.open.has(id)) {
      state.open.delete(id);
      render();
    } else {
      state.open.add(id);
      loadPanel(id);
    }
  },
  run: launchAction,
  help: ({ p }) => {
    if (p) helpDialog(p, (action, version) => runDialog(p, action, version));
  },
  'view-projects': () => {
    state.view = 'projects';
    render();
  },
  'view-reviews': () => {
    state.view = 'reviews';
    loadReviewLists();
  },
  'open-review': ({ el }) => openReview(el.dataset.owner, el.dataset.repo, Number(el.dataset.number)),
  'open-own-review': ({ p }) => {
    if (p && p.review) openReview(p.owner, p.repo, p.review.number);
  },
  'review-approve': () => decide(true),
  'review-changes': () => decide(false),
  'review-merge': ({ el }) => mergeShown(el),
  branches: ({ p }) => {
    if (p) branchDialog(p);
  },
  'bring-base': ({ id }) => {
    withBusy(id, 'Trayendo novedades…', async () => {
      const outcome = await invoke('bring_base', { id });
      handleOutcome(id, outcome);
      return outcome;
    });
  },
  'request-review': ({ p }) => {
    if (p) requestReviewDialog(p);
  },
  'merge-review': ({ id, p }) => {
    if (!p) return;
    confirmDialog(
      'Integrar cambios',
      `Los cambios de <strong>${esc(p.status?.branch)}</strong> pasarán a la versión principal y la versión de trabajo se borrará.`,
      'Integrar',
    ).then((yes) => {
      if (!yes) return;
      withBusy(id, 'Integrando…', async () => {
        const outcome = await invoke('merge_review', { id });
        handleOutcome(id, outcome);
        return outcome;
      });
    });
  },
  publish: async ({ id, p }) => {
    if (!p) return;
    await publishDialog(p);
    if (state.open.has(id)) loadPanel(id);
  },
  'open-folder': async ({ id }) => {
    try {
      await invoke('open_folder', { id });
    } catch (e) {
      toast(errText(e), 'error');
    }
  },
  remove: ({ id, p }) => {
    confirmThen(
      'Quitar proyecto',
      `Se quitará <strong>${esc(p?.name)}</strong> de la lista. Los archivos de tu equipo no se borran.`,
      'Quitar',
      true,
      () => invoke('remove_project', { id }),
      (projects) => {
        state.projects = projects;
        state.open.delete(id);
        render();
      },
    );
  },
};

// ---------------------------------------------------------------------------------------------------------
// Listeners, installed once when the script loads

app.addEventListener('focusout', (e) => {
  if (e.relatedTarget && app.contains(e.relatedTarget)) return;
  setTimeout(() => {
    if (state.pendingRender) scheduleRender();
  }, 0);
});

app.addEventListener('input', (e) => {
  const el = e.target;
  if (el.dataset && el.dataset.draft !== undefined) state.drafts.set(el.dataset.draft, el.value);
  if (el.id === 'review-comment' && state.detail) state.detail.comment = el.value;
});

app.addEventListener('click', (e) => {
  const el = e.target.closest('[data-act]');
  if (!el || el.tagName === 'SELECT') return;
  const action = ACTIONS[el.dataset.act];
  if (!action) return;
  const cardEl = el.closest('article.card[data-id]');
  const id = cardEl ? cardEl.dataset.id : undefined;
  const p = id === undefined ? undefined : state.projects.find((x) => x.id === id);
  action({ el, id, p });
});

document.addEventListener('mousedown', (e) => {
  if (!state.menuOpen) return;
  if (e.target instanceof Element && e.target.closest('.user-menu')) return;
  state.menuOpen = false;
  render();
});

document.addEventListener('keydown', (e) => {
  if (e.key === 'Escape' && modalRoot.firstElementChild) closeModal();
});

if (window.matchMedia) {
  window.matchMedia('(prefers-color-scheme: dark)').addEventListener('change', () => {
    if (storageGet(THEME_KEY)) return;
    applyTheme();
    render();
  });
}

// ---------------------------------------------------------------------------------------------------------
// Start

async function init() {
  applyTheme();
  await listen('projects-changed', (projects) => {
    state.projects = projects;
    if (state.view === 'projects') scheduleRender();
  });
  await listen('update-status', (status) => {
    state.update = status;
    render();
  });
  await listen('runs-changed', (id) => {
    if (state.open.has(id)) loadRuns(id);
  });
  await listen('reviews-changed', (count) => {
    const changed = count !== state.pendingCount;
    state.pendingCount = count;
    if (changed && state.view !== 'detail') scheduleRender();
  });
  try {
    state.appInfo = await invoke('app_info');
    state.settings = await invoke('get_settings');
  } catch {
    /* the version texts and refresh hints stay empty */
  }
  try {
    state.session = await invoke('get_session');
    if (state.session) {
      state.projects = await invoke('list_projects');
      state.pendingCount = await invoke('pending_count');
    }
  } finally {
    render();
  }
}

init();
