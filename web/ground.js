// The page's ground floor: the bridge, the one state object, escaping and the small helpers, icons, the
// message line, the theme, repainting, the dialog frame and an operation's feedback. It imports nothing.
//
// The page stands in floors, and a module imports only from the floors below its own, so no import
// circle can form (tests/web reads the import lines and fails on one):
//   ground.js    this module
//   header.js    the header of the signed-in views, the update banner, the version and refresh texts
//   actions.js, conflicts.js, help.js, projects.js, reviews.js, settings.js
//                one feature each; they do not import one another
//   main.js      the sign-in view, the project list, the click actions, the listeners and the start; it
//                registers the function that draws the whole page (drawWith), and render() calls it
//
// Every view is redrawn whole from the state as markup text, and two delegated listeners on #app (input and
// click) serve every drawn element, so a repaint needs no re-binding. Every value that comes from the
// program or the user goes through esc() before it enters markup.

// ---------------------------------------------------------------------------------------------------------
// Bridge

export const invoke = (cmd, args = {}) => window.nimbrel.invoke(cmd, args);
export const listen = (event, handler) => window.nimbrel.listen(event, handler);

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
export function shortStamp(d) {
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
export function builtDate(seconds) {
  if (!seconds) return null;
  const d = new Date(seconds * 1000);
  return Number.isNaN(d.getTime()) ? null : d;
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

export function storageRemove(key) {
  try {
    window.localStorage.removeItem(key);
  } catch {
    /* as storageSet */
  }
}

export function who(user) {
  if (!user) return '';
  return user.fullName || user.login || '';
}

export function humanize(name) {
  const words = String(name ?? '').replace(/[-_/]+/g, ' ').trim();
  return words ? words[0].toUpperCase() + words.slice(1) : '';
}

// A review request that can be merged as it stands.
export function isReady(r) {
  return !!r && r.state === 'open' && r.mergeable === true && !r.changesRequested && r.approvals >= r.required;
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

export const THEME_KEY = 'nm.theme';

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

export const app = document.getElementById('app');
export const modalRoot = document.getElementById('modal-root');

// What draws the whole page from the state; main.js gives it once, when it loads.
let drawPage = () => {};

export function drawWith(draw) {
  drawPage = draw;
}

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

// A repaint replaces every control, and with it the one that had the focus. It is found again in the new
// markup by what the markup says of it: its card, its tag, and its id, name and data attributes (the
// n-th of the alike when several are); a keyboard user so goes on from the same place.
function controlKey(el) {
  return Array.from(el.attributes)
    .filter((a) => a.name === 'id' || a.name === 'name' || a.name.startsWith('data-'))
    .map((a) => `${a.name}=${a.value}`)
    .sort()
    .join('\n');
}

// The part of the view a control lives in: its project's card, or the whole view for one outside any card.
function controlScope(cardId) {
  if (cardId === null) return app;
  return Array.from(app.querySelectorAll('article.card[data-id]')).find((c) => c.dataset.id === cardId) || null;
}

function controlsLike(cardId, tag, key) {
  const root = controlScope(cardId);
  if (!root) return [];
  return Array.from(root.getElementsByTagName(tag)).filter(
    (el) => controlKey(el) === key && (cardId !== null || !el.closest('article.card[data-id]')),
  );
}

// Where a control sits: its project's card (null outside any), and whether in the account menu.
function placeOf(el) {
  const card = el.closest('article.card[data-id]');
  return { cardId: card ? card.dataset.id : null, menu: !!el.closest('.user-menu') };
}

// The sign-in form keeps its own focus across a repaint, and signing in puts it on the project list.
function focusedControl() {
  const el = document.activeElement;
  if (!el || el === app || !app.contains(el) || el.closest('#login-form')) return null;
  const place = placeOf(el);
  // A card that holds the focus itself (below) is found again by its id alone.
  if (el.matches('article.card[data-id]')) return { ...place, index: -1 };
  const key = controlKey(el);
  const index = controlsLike(place.cardId, el.tagName, key).indexOf(el);
  let selection = null;
  try {
    if (typeof el.selectionStart === 'number') selection = [el.selectionStart, el.selectionEnd];
  } catch {
    /* a control without a text selection */
  }
  return { ...place, tag: el.tagName, key, index, selection };
}

// Focuses an element; a card or the view's main region is made focusable for it (not a Tab stop).
function holdFocus(el) {
  if (!el) return false;
  if (['ARTICLE', 'MAIN'].includes(el.tagName) && !el.hasAttribute('tabindex')) el.tabIndex = -1;
  el.focus({ preventScroll: true });
  return document.activeElement === el;
}

// When the control that had the focus is gone (a busy card's spinner took its place, the menu it sat in
// closed, its card left the list), the focus stays near it rather than falling to the page's body, where
// the next Tab would start again from the top: on its card while the card still shows, on the account
// menu's button for an entry of the menu, otherwise on the view's main region.
function focusNear(place) {
  if (place.cardId !== null && holdFocus(controlScope(place.cardId))) return;
  if (place.menu && holdFocus(app.querySelector('[data-act="user-menu"]'))) return;
  holdFocus(app.querySelector('main'));
}

// Answers whether the noted control itself took the focus again.
function refocus(noted) {
  // Whatever took the focus while drawing keeps it.
  if (!noted || app.contains(document.activeElement)) return false;
  const el = noted.index < 0 ? null : controlsLike(noted.cardId, noted.tag, noted.key)[noted.index];
  if (!el || el.disabled || !holdFocus(el)) {
    focusNear(noted);
    return false;
  }
  if (noted.selection && typeof el.setSelectionRange === 'function') {
    try {
      el.setSelectionRange(noted.selection[0], noted.selection[1]);
    } catch {
      /* as above */
    }
  }
  return true;
}

// A control that turns itself off while its work runs drops the focus to the page's body at once, before
// any repaint can note it. Its place is noted first and held until a repaint finds the control enabled
// again; meanwhile the focus waits near it (`near`: the element it waits on). Any other move of the focus
// lets the place go.
let heldPlace = null;
let refocusing = false;

export function disableKeepingPlace(el) {
  const place = el === document.activeElement ? focusedControl() : null;
  if (place) heldPlace = { ...place, near: null };
  el.disabled = true;
}

document.addEventListener('focusin', () => {
  if (!refocusing && heldPlace && document.activeElement !== heldPlace.near) heldPlace = null;
});

function focusToKeep() {
  const el = document.activeElement;
  if (heldPlace && (!el || el === document.body || el === heldPlace.near)) return heldPlace;
  heldPlace = null;
  return focusedControl();
}

export function render() {
  state.pendingRender = false;
  const kept = logScrolls();
  const focused = focusToKeep();
  drawPage();
  restoreLogScrolls(kept);
  refocusing = true;
  try {
    const found = refocus(focused);
    if (focused && focused === heldPlace) {
      if (found) heldPlace = null;
      else heldPlace.near = document.activeElement;
    }
  } finally {
    refocusing = false;
  }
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
// Dialog frame

// Where focus goes back to when the dialog closes: the control that opened it, and enough about it to find
// the same control of the same card when a repaint has replaced the element meanwhile.
let opener = null;
// The last control pressed in the view; a dialog that opens after a wait (or after the press repainted the
// view) takes it as its opener, since the focus has moved on by then.
let lastPressed = null;

const OPENER_KEYS = ['act', 'run', 'job', 'file', 'owner', 'repo', 'number'];

function describeControl(el) {
  if (!el || !el.dataset) return null;
  const data = {};
  for (const key of OPENER_KEYS) if (el.dataset[key] !== undefined) data[key] = el.dataset[key];
  return { el, ...placeOf(el), data };
}

export function notePressed(el) {
  lastPressed = describeControl(el);
}

function findControl(described) {
  if (described.el.isConnected) return described.el;
  if (!described.data.act) return null;
  const selector = Object.entries(described.data)
    .map(([key, value]) => `[data-${key}="${CSS.escape(value)}"]`)
    .join('');
  const scope = controlScope(described.cardId);
  return scope ? scope.querySelector(selector) : null;
}

// While a dialog is open the page behind it takes neither focus nor clicks.
function syncInert() {
  const open = modalRoot.childElementCount > 0;
  for (const root of [app, document.getElementById('toast')]) if (root) root.inert = open;
}

// The dialog's controls that Tab stops at, in document order.
function tabStops(root = modalRoot) {
  return Array.from(root.querySelectorAll('a[href], button, input, select, textarea, [tabindex]')).filter(
    (el) => !el.disabled && el.tabIndex >= 0 && el.type !== 'hidden' && el.getClientRects().length > 0,
  );
}

// A group of radio buttons is one stop: Tab leaves it from whichever of them has the focus.
function sameStop(a, b) {
  if (a === b) return true;
  return !!a && a.type === 'radio' && b.type === 'radio' && a.name !== '' && a.name === b.name && a.form === b.form;
}

// Tab and Shift+Tab go round the open dialog's controls and never leave it.
export function keepTabInDialog(e) {
  if (e.key !== 'Tab' || e.altKey || e.ctrlKey || e.metaKey || !modalRoot.firstElementChild) return;
  const stops = tabStops();
  if (!stops.length) {
    e.preventDefault();
    return;
  }
  const first = stops[0];
  const last = stops[stops.length - 1];
  const at = document.activeElement;
  if (!modalRoot.contains(at)) {
    e.preventDefault();
    (e.shiftKey ? last : first).focus();
  } else if (e.shiftKey && sameStop(at, first)) {
    e.preventDefault();
    last.focus();
  } else if (!e.shiftKey && sameStop(at, last)) {
    e.preventDefault();
    first.focus();
  }
}

// Gives the focus to a dialog's first field, list or primary button that can take it, else to its first
// Tab stop (so a danger confirmation's "Cancelar", never its destructive button). A hidden field is
// passed over. Answers whether anything took the focus.
export function focusFirstIn(root) {
  const stops = tabStops(root);
  const first = stops.find((el) => el.matches('input, select, textarea, button.primary')) || stops[0];
  return holdFocus(first);
}

export function openModal(markup) {
  if (!modalRoot.firstElementChild) {
    const active = document.activeElement;
    opener = active && app.contains(active) ? describeControl(active) : lastPressed;
  }
  modalRoot.innerHTML = `<div class="backdrop">${markup}</div>`;
  syncInert();
  const backdrop = modalRoot.firstElementChild;
  backdrop.addEventListener('mousedown', (e) => {
    if (e.target === backdrop) closeModal();
  });
  for (const el of backdrop.querySelectorAll('[data-close]')) el.addEventListener('click', closeModal);
  if (!focusFirstIn(backdrop) && app.contains(document.activeElement)) document.activeElement.blur();
  return backdrop;
}

export function closeModal() {
  const back = opener;
  opener = null;
  modalRoot.innerHTML = '';
  syncInert();
  if (!back) return;
  const control = findControl(back);
  if (!control || control.disabled || !holdFocus(control)) focusNear(back);
}

// A dialog emptied by other means still frees the page behind it.
new MutationObserver(syncInert).observe(modalRoot, { childList: true });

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
