// Nimbrel's page, its top floor: the sign-in view, the project list, the click actions, the listeners and
// the start. The floors below, and why a module imports only from lower ones, are told in ground.js.

import {
  $,
  app,
  applyTheme,
  closeModal,
  confirmDialog,
  disableKeepingPlace,
  drawWith,
  errText,
  esc,
  handleOutcome,
  holvLogo,
  ic,
  invoke,
  isDark,
  isReady,
  keepTabInDialog,
  LIGHTS,
  listen,
  modalRoot,
  notePressed,
  plural,
  render,
  scheduleRender,
  state,
  storageGet,
  storageSet,
  THEME_KEY,
  toast,
  withBusy,
} from './ground.js';
import { appVersion, refreshHint, topbar } from './header.js';
import { settingsDialog } from './settings.js';
import { addDialog, branchDialog, publishDialog, requestReviewDialog } from './projects.js';
import { decide, loadReviewLists, mergeShown, openReview, renderDetail, renderReviews } from './reviews.js';
import { helpDialog } from './help.js';
import {
  launchAction,
  loadPanel,
  loadRuns,
  panel,
  reloadFailedPanels,
  runDialog,
  stopFollow,
  toggleLog,
  toggleRun,
} from './actions.js';
import { resolveDialog } from './conflicts.js';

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
  else if (!old) form.elements.username.focus();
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
    focusListStart();
  } catch (e) {
    error.textContent = errText(e);
    button.disabled = false;
    button.textContent = 'Conectar';
  }
}

// ---------------------------------------------------------------------------------------------------------
// Project list

const CHECKING = { label: 'Comprobando…', cls: 'l-gray' };

export function defaultMessage() {
  const now = new Date();
  const day = now.toLocaleDateString('es-ES');
  const time = now.toLocaleTimeString('es-ES', { hour: '2-digit', minute: '2-digit' });
  return `Cambios del ${day} a las ${time}`;
}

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

// The first control of the project list (the first card's, or the empty list's "Añadir proyecto").
function focusListStart() {
  const first = app.querySelector('section.list button:not(:disabled)');
  if (first) first.focus();
}

function onWorkingVersion(p) {
  return !!p.status && p.status.onDefault === false && !!p.status.branch;
}

function hasOpenReview(p) {
  return !!p.review && p.review.state === 'open';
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
        <span class="tools"><button class="ghost icon" data-act="open-folder" title="Abrir la carpeta del proyecto">${ic('open')}</button><button class="ghost icon" data-act="remove" title="Quitar de la lista (no borra archivos)">${ic('trash')}</button></span>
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
    <ul tabindex="0" aria-label="Archivos afectados">${files}</ul>
    <div class="muted small">Puedes ver qué choca y elegir, archivo por archivo, con qué te quedas. No se ha perdido nada.</div>
    <div class="right"><button class="ghost" data-act="dismiss-conflict">Ahora no</button><button class="primary" data-act="resolve-conflicts">Ver y resolver</button></div>
  </div>`;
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
  disableKeepingPlace(el);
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
// The whole page: the view the state asks for

drawWith(() => {
  if (!state.session) renderLogin();
  else if (state.view === 'reviews') renderReviews();
  else if (state.view === 'detail') renderDetail();
  else renderMain();
});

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
  notePressed(el);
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
  keepTabInDialog(e);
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
    reloadFailedPanels();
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
