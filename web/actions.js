// The actions panel of a card (the project's actions, its latest runs, their jobs and logs) and the dialog that
// launches an action. Actions run only on a published version: the project on its main version, up to date,
// exactly at its newest version.

import { $, closeModal, errText, esc, fmtDate, invoke, openModal, render, scheduleRender, state, toast } from './ground.js';

const FOLLOW_MS = 5000;
const RELOAD_AFTER_LAUNCH_MS = 3000;
const RUNS_SHOWN = 6;

// ---------------------------------------------------------------------------------------------------------
// Launch version and the labels of runs, jobs and steps

export function actionVersion(p) {
  const s = p && p.status;
  if (s && s.onDefault && s.light === 'verde' && s.version && s.sinceVersion === 0) return s.version;
  return null;
}

export function actionBlockedReason(p) {
  const s = p && p.status;
  if (!s) return 'Comprobando el proyecto…';
  if (!s.onDefault) return 'Las acciones se lanzan desde la versión principal.';
  if (s.light !== 'verde') return 'Para lanzar acciones el proyecto tiene que estar al día con el servidor.';
  if (!s.version) return 'Aún no hay ninguna versión publicada: publica una para poder lanzar acciones.';
  const n = s.sinceVersion === 1 ? '1 cambio' : `${s.sinceVersion} cambios`;
  return `Hay ${n} desde la versión ${s.version}: publica una nueva versión para lanzar acciones con ellos.`;
}

function stateValue(x) {
  return String((x && (x.conclusion || x.status)) || '').toLowerCase();
}

export function runLabel(r) {
  switch (stateValue(r)) {
    case 'success': return { label: 'Correcto', cls: 'ok' };
    case 'failure':
    case 'failed': return { label: 'Falló', cls: 'danger' };
    case 'cancelled':
    case 'canceled':
    case 'skipped': return { label: 'Cancelada', cls: '' };
    case 'running':
    case 'in_progress': return { label: 'En curso', cls: 'info' };
    default: return { label: 'En cola', cls: '' };
  }
}

export function stepState(x) {
  switch (stateValue(x)) {
    case 'success': return { icon: '✓', cls: 'st-ok', text: 'Correcto' };
    case 'failure':
    case 'failed': return { icon: '✕', cls: 'st-danger', text: 'Falló' };
    case 'cancelled':
    case 'canceled': return { icon: '–', cls: 'st-muted', text: 'Cancelado' };
    case 'skipped': return { icon: '–', cls: 'st-muted', text: 'Omitido' };
    case 'running':
    case 'in_progress': return { icon: '<span class="spinner small"></span>', cls: 'st-info', text: 'En curso' };
    default: return { icon: '○', cls: 'st-muted', text: 'En espera' };
  }
}

// The time between two ISO instants as "s s" or "m min s s"; a missing end means now; anything unreadable, or an
// end before the start, gives empty text.
export function duration(start, end) {
  const from = start ? new Date(start).getTime() : NaN;
  if (Number.isNaN(from)) return '';
  const to = end ? new Date(end).getTime() : Date.now();
  if (Number.isNaN(to) || to < from) return '';
  const s = Math.round((to - from) / 1000);
  return s < 60 ? `${s} s` : `${Math.floor(s / 60)} min ${s % 60} s`;
}

function jobRunning(job) {
  return !job.conclusion && /running|in_progress/i.test(job.status || '');
}

function jobEnded(job) {
  return !!job.conclusion || /success|failure|cancelled|skipped/i.test(job.status || '');
}

// ---------------------------------------------------------------------------------------------------------
// Drawing

function stateIcon(x) {
  const st = stepState(x);
  return { st, html: `<span class="step-icon ${st.cls}" title="${esc(st.text)}">${st.icon}</span>` };
}

function logArea(job, log) {
  if (!log || !log.open) return '';
  if (log.text === undefined && !log.error) return '<p class="muted small"><span class="spinner small"></span> Cargando registro…</p>';
  if (log.error) return `<p class="error">${esc(log.error)}</p>`;
  const note = log.truncated ? '<p class="muted small">Se muestran solo las últimas líneas.</p>' : '';
  return `${note}<pre class="log" data-job="${esc(job.id)}">${log.text ? esc(log.text) : '(sin registro todavía)'}</pre>`;
}

function jobBlock(d, job) {
  const { st, html } = stateIcon(job);
  const log = d.logs.get(job.id);
  const shown = !!(log && log.open);
  let label = 'Ver registro';
  if (shown) label = 'Ocultar registro';
  else if (jobRunning(job)) label = 'Ver registro en directo';
  const took = job.started ? ` · ${esc(duration(job.started, job.completed))}` : '';
  const steps = (job.steps || []).length
    ? `<ol class="steps">${job.steps.map((step) => `<li>${stateIcon(step).html}<span>${esc(step.name)}</span><span class="muted small">${esc(duration(step.started, step.completed))}</span></li>`).join('')}</ol>`
    : '';
  return `<div class="job">
    <div class="job-head">${html}<strong>${esc(job.name)}</strong><span class="muted small">${esc(st.text)}${took}</span><button class="small" data-act="job-log" data-job="${esc(job.id)}">${label}</button></div>
    ${steps}${logArea(job, log)}
  </div>`;
}

// The unfolded run `r` of panel record `d`.
export function runDetail(d, r) {
  const jobs = d.jobs;
  if (!jobs || (jobs.loading && !jobs.list)) return '<p class="muted small"><span class="spinner small"></span> Cargando detalles…</p>';
  if (jobs.error) return `<p class="error">${esc(jobs.error)}</p>`;
  if (!jobs.list.length) {
    return '<p class="muted small">La ejecución aún no ha empezado: está esperando a que haya un equipo libre para lanzarla.</p>';
  }
  return jobs.list.map((job) => jobBlock(d, job)).join('');
}

function runRow(p, d, r) {
  const open = d.openRun === r.id;
  const { label, cls } = runLabel(r);
  const action = d.actions.find((a) => a.file === r.workflow);
  const name = (action && action.name) || r.title || r.workflow;
  const defaultBranch = p.status && p.status.defaultBranch;
  const version = defaultBranch && r.version === defaultBranch ? 'principal' : r.version;
  const row = `<li class="run-row${open ? ' open' : ''}" data-act="run-detail" data-run="${esc(r.id)}" title="${open ? 'Ocultar detalles' : 'Ver detalles'}">
    <span><span class="chip${cls ? ` ${cls}` : ''}">${label}</span></span>
    <button type="button" class="run-name" data-act="run-detail" data-run="${esc(r.id)}" aria-expanded="${open}"><span class="caret">${open ? '▾' : '▸'}</span>${esc(name)}</button>
    <span class="muted small">${esc(version)}</span>
    <span class="muted small">${esc(fmtDate(r.started))}</span>
  </li>`;
  return open ? `${row}<li class="run-detail">${runDetail(d, r)}</li>` : row;
}

function panelHead(p, d) {
  const s = p.status;
  let side;
  if (s && s.onDefault && s.light === 'verde') side = '<button data-act="publish">Publicar nueva versión</button>';
  else if (s && !s.onDefault) side = '<span class="muted small">Las versiones se publican desde la principal.</span>';
  else side = '<span class="muted small">Para publicar una versión el proyecto tiene que estar al día.</span>';
  const newest = d.versions.length ? d.versions[0] : '—';
  return `<div class="panel-head"><span>Versión más reciente: <strong>${esc(newest)}</strong></span>${side}</div>`;
}

function actionRow(p, d) {
  if (!d.actions.length) return '<div class="panel-row"><span class="muted small">Este proyecto no tiene acciones disponibles.</span></div>';
  const version = actionVersion(p);
  const buttons = d.actions
    .map((a) => `<button${a.danger ? ' class="danger"' : ''} data-act="run" data-file="${esc(a.file)}" title="${esc(a.description)}"${version ? '' : ' disabled'}>${esc(a.name)}</button>`)
    .join('');
  const note = version ? `Se lanzan sobre la versión <strong>${esc(version)}</strong>.` : esc(actionBlockedReason(p));
  return `<div class="panel-row"><div class="action-buttons">${buttons}</div><span class="muted small">${note}</span></div>`;
}

function runList(p, d) {
  if (d.runs.length) {
    return `<h4>Últimas ejecuciones</h4><ul class="runs">${d.runs.slice(0, RUNS_SHOWN).map((r) => runRow(p, d, r)).join('')}</ul>`;
  }
  return d.runsError ? '<p class="muted small">No se pudo consultar el historial de ejecuciones.</p>' : '';
}

export function panel(p) {
  const d = state.panels.get(p.id);
  if (!d || d.loading) return '<div class="panel"><p class="muted small"><span class="spinner small"></span> Cargando acciones…</p></div>';
  if (d.error) return `<div class="panel"><p class="error">${esc(d.error)}</p></div>`;
  return `<div class="panel">${panelHead(p, d)}${actionRow(p, d)}${runList(p, d)}</div>`;
}

// ---------------------------------------------------------------------------------------------------------
// Reading. Every answer is checked against the record it was asked for: a panel loaded again gets a new
// record, and whatever belonged to the old one is dropped.

function newRecord() {
  return {
    loading: true,
    error: '',
    actions: [],
    versions: [],
    runs: [],
    runsError: null,
    openRun: null,
    jobs: null,
    logs: new Map(),
    follow: null,
    offline: false,
  };
}

function current(id, record) {
  return state.panels.get(id) === record;
}

export function stopFollow(record) {
  if (record && record.follow) {
    clearInterval(record.follow);
    record.follow = null;
  }
}

// `repaint` is render for a panel the person opened; a reload nobody asked for waits while they type.
export async function loadPanel(id, repaint = render) {
  stopFollow(state.panels.get(id));
  const record = newRecord();
  state.panels.set(id, record);
  repaint();
  try {
    const [actions, versions] = await Promise.all([invoke('list_actions', { id }), invoke('list_versions', { id })]);
    if (!current(id, record)) return;
    record.actions = actions || [];
    record.versions = versions || [];
  } catch (e) {
    if (!current(id, record)) return;
    record.error = errText(e);
    noteFailure(id, record, record.error);
  }
  record.loading = false;
  repaint();
  loadRuns(id);
}

function isOnline(id) {
  const p = state.projects.find((x) => x.id === id);
  return !!(p && p.status && p.status.online);
}

// Whether a failure's text tells of a request that never got the server's own answer. A silent server and a
// connection that could not be made have sentences of their own; an exchange that broke off in between reads
// "Error de comunicación con el servidor: " and its cause, and only a cause about the connection or about a
// wait with no answer says that nothing came back. A reply's status is the server's own, but for a gateway's
// 502, 503 or 504 (the server behind it did not answer) and a proxy's 407 or 511 (it let nothing through
// before its own sign-in). Any other text counts as answered, so that one this rule does not know never
// reloads a panel at every refresh.
const UNANSWERED = new Set(['El servidor no responde.', 'No se puede conectar con el servidor.',
  'Sin conexión con el servidor.']);
const EXCHANGE_FAILED = 'Error de comunicación con el servidor: ';
const CONNECTION_CAUSE = /conexión|conectar|no respondió/;
const NOT_THE_SERVERS_REPLY = /^El servidor respondió (50[234]|407|511): /;

export function neverReachedServer(text) {
  const t = String(text ?? '');
  if (UNANSWERED.has(t) || NOT_THE_SERVERS_REPLY.test(t)) return true;
  return t.startsWith(EXCHANGE_FAILED) && CONNECTION_CAUSE.test(t.slice(EXCHANGE_FAILED.length));
}

// A panel whose reading failed is read again once its project comes back online, and only then: a failure
// while the server answered lies elsewhere, and reading again at every refresh would only flash the panel
// and ask the server anew. A failure that never reached the server counts as being offline. `offline`
// notes whether the project was last seen offline since the failure.
function noteFailure(id, record, text) {
  record.offline = !isOnline(id) || neverReachedServer(text);
}

export function reloadFailedPanels() {
  for (const id of state.open) {
    const record = state.panels.get(id);
    if (!record || (!record.error && !record.runsError)) continue;
    const online = isOnline(id);
    const back = online && record.offline;
    record.offline = !online;
    if (!back) continue;
    if (record.error) loadPanel(id, scheduleRender);
    else loadRuns(id);
  }
}

export async function loadRuns(id) {
  const record = state.panels.get(id);
  if (!record || record.loading || record.error) return;
  try {
    const runs = await invoke('list_runs', { id });
    if (!current(id, record)) return;
    record.runs = runs || [];
    record.runsError = null;
  } catch (e) {
    if (!current(id, record)) return;
    record.runsError = errText(e);
    noteFailure(id, record, record.runsError);
  }
  scheduleRender();
}

export async function loadLog(id, job) {
  const record = state.panels.get(id);
  const log = record && record.logs.get(job);
  if (!log || !log.open) return;
  log.loading = true;
  try {
    const answer = await invoke('job_log', { id, job });
    log.text = answer.text;
    log.truncated = !!answer.truncated;
    log.error = null;
  } catch (e) {
    log.error = errText(e);
  }
  log.loading = false;
}

export async function loadJobs(id) {
  const record = state.panels.get(id);
  if (!record || record.openRun === null) return;
  const run = record.openRun;
  const before = record.jobs ? record.jobs.list : null;
  record.jobs = { loading: true, list: before, error: record.jobs ? record.jobs.error : null };
  let list = before;
  let error = null;
  try {
    list = (await invoke('run_jobs', { id, run })) || [];
  } catch (e) {
    error = errText(e);
  }
  if (!current(id, record) || record.openRun !== run) return;
  record.jobs = { loading: false, list, error };
  const shown = [...record.logs].filter(([, log]) => log.open).map(([job]) => loadLog(id, job));
  await Promise.all(shown);
  scheduleRender();
}

export function followRun(id) {
  const record = state.panels.get(id);
  if (!record) return;
  stopFollow(record);
  const timer = setInterval(async () => {
    const entry = record.runs.find((r) => r.id === record.openRun);
    if (!state.open.has(id) || record.openRun === null || !current(id, record)) {
      clearInterval(timer);
      if (record.follow === timer) record.follow = null;
      return;
    }
    await loadJobs(id);
    const list = record.jobs && record.jobs.list;
    if ((list && list.length && list.every(jobEnded)) || (entry && entry.conclusion)) {
      clearInterval(timer);
      if (record.follow === timer) record.follow = null;
      loadRuns(id);
    }
  }, FOLLOW_MS);
  record.follow = timer;
}

export async function toggleRun(id, run) {
  const record = state.panels.get(id);
  if (!record) return;
  stopFollow(record);
  if (record.openRun === run) {
    record.openRun = null;
    render();
    return;
  }
  record.openRun = run;
  record.jobs = { loading: true, list: null, error: null };
  record.logs = new Map();
  render();
  await loadJobs(id);
  if (current(id, record) && record.openRun === run) followRun(id);
}

export async function toggleLog(id, job) {
  const record = state.panels.get(id);
  if (!record) return;
  let log = record.logs.get(job);
  if (!log) {
    log = { open: false, loading: false, text: undefined, truncated: false, error: null };
    record.logs.set(job, log);
  }
  log.open = !log.open;
  render();
  if (!log.open) return;
  await loadLog(id, job);
  scheduleRender();
}

// The click on an action button: its launch dialog, when the action is known and there is a version to run on.
export function launchAction({ id, el, p }) {
  const record = state.panels.get(id);
  const action = record && record.actions.find((a) => a.file === el.dataset.file);
  const version = actionVersion(p);
  if (action && version) runDialog(p, action, version);
}

// ---------------------------------------------------------------------------------------------------------
// Launch dialog

const VERSION_NAMES = ['version', 'versión', 'tag'];

export function isVersionInput(i) {
  return !!i && i.kind === 'string' && VERSION_NAMES.includes(String(i.name ?? '').toLowerCase());
}

function inputField(input, k, version) {
  const name = `in-${k}`;
  if (isVersionInput(input)) return `<input type="hidden" name="${name}" value="${esc(version)}">`;
  const label = `${esc(input.description || input.name)}${input.required ? ' *' : ''}`;
  const fallback = input.default ?? '';
  if (input.kind === 'boolean') {
    return `<label class="check"><input type="checkbox" name="${name}"${input.default === 'true' ? ' checked' : ''}>${label}</label>`;
  }
  const options = input.options || [];
  if (input.kind === 'choice' && options.length) {
    const picked = options.includes(input.default) ? input.default : options[0];
    const list = options.map((o) => `<option value="${esc(o)}"${o === picked ? ' selected' : ''}>${esc(o)}</option>`).join('');
    return `<label>${label}<select name="${name}">${list}</select></label>`;
  }
  return `<label>${label}<input name="${name}" value="${esc(fallback)}"${input.required ? ' required' : ''}></label>`;
}

export function runDialog(p, action, version) {
  const inputs = action.inputs || [];
  const confirm = action.danger
    ? `<div class="danger-box">Esta acción es delicada. Escribe <strong>${esc(p.name)}</strong> para confirmar.<input name="confirm" autocomplete="off"></div>`
    : '';
  const backdrop = openModal(`<form class="modal" id="run-form">
    <h2>${esc(action.name)}</h2>
    ${action.description ? `<p class="muted">${esc(action.description)}</p>` : ''}
    <p>Se lanzará sobre la versión <strong>${esc(version)}</strong> del proyecto <strong>${esc(p.name)}</strong>.</p>
    ${inputs.map((input, k) => inputField(input, k, version)).join('')}
    ${confirm}
    <p class="error" id="run-error"></p>
    <div class="modal-actions"><button type="button" class="ghost" data-close>Cancelar</button><button type="submit" class="${action.danger ? 'danger solid' : 'primary'}">Lanzar</button></div>
  </form>`);
  const form = $('#run-form', backdrop);
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    launch(form, p, action, version);
  });
}

async function launch(form, p, action, version) {
  const error = $('#run-error', form);
  if (action.danger && form.elements.confirm.value.trim() !== p.name) {
    error.textContent = 'El nombre no coincide.';
    return;
  }
  const values = {};
  (action.inputs || []).forEach((input, k) => {
    const field = form.elements[`in-${k}`];
    values[input.name] = field.type === 'checkbox' ? String(field.checked) : field.value;
  });
  const send = $('button[type="submit"]', form);
  send.disabled = true;
  error.textContent = '';
  try {
    await invoke('run_action', { id: p.id, file: action.file, name: action.name, version, inputs: values });
  } catch (e) {
    error.textContent = errText(e);
    send.disabled = false;
    return;
  }
  if (form.isConnected) closeModal();
  toast(`«${action.name}» lanzada. Te avisaremos al terminar.`, 'ok');
  setTimeout(() => loadRuns(p.id), RELOAD_AFTER_LAUNCH_MS);
}
