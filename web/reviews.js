// The review views: the lists of requests that wait for the user or that the user made, and one request in
// detail with its opinions, the decision area and its changed files.

import { app, disableKeepingPlace, errText, esc, fmtDate, invoke, render, scheduleRender, state, toast, who } from './ground.js';
import { topbar } from './header.js';

// Rows of one file shown at most; longer files end with a note of what was left out.
export const MAX_ROWS = 1500;
// Up to this many files the blocks open unfolded.
const UNFOLDED_FILES = 6;

const REVIEW_STATE = {
  APPROVED: { label: 'Aprobó', cls: 'ok' },
  REQUEST_CHANGES: { label: 'Pidió cambios', cls: 'danger' },
  COMMENT: { label: 'Comentó', cls: '' },
};

const chip = (text, cls) => `<span class="chip${cls ? ` ${cls}` : ''}">${esc(text)}</span>`;

// ---------------------------------------------------------------------------------------------------------
// Lists

export async function loadReviewLists() {
  state.reviewLists = { loading: true, error: '', pending: [], mine: [] };
  render();
  try {
    const lists = await invoke('list_review_requests');
    state.reviewLists = { loading: false, error: '', pending: lists.pending || [], mine: lists.mine || [] };
    state.pendingCount = state.reviewLists.pending.length;
  } catch (e) {
    state.reviewLists = { loading: false, error: errText(e), pending: [], mine: [] };
  }
  // The user may have left the view meanwhile: no repaint under typing elsewhere.
  if (state.view === 'reviews') render();
  else scheduleRender();
}

export function pullItem(r, showAuthor) {
  const author = showAuthor ? ` · de ${esc(who(r.author))}` : '';
  return `<button class="result pull" data-act="open-review" data-owner="${esc(r.owner)}" data-repo="${esc(r.repo)}" data-number="${esc(r.number)}">
    <strong>${esc(r.title)}</strong>
    <span class="muted small">${esc(r.repo)}${author} · ${esc(fmtDate(r.updated))}</span>
  </button>`;
}

function pullSection(title, items, showAuthor, none) {
  const body = items.length ? `<div class="pulls">${items.map((r) => pullItem(r, showAuthor)).join('')}</div>` : `<p class="muted">${none}</p>`;
  return `<h2 class="section-title">${title}</h2>${body}`;
}

export function renderReviews() {
  const lists = state.reviewLists;
  let body;
  if (!lists || lists.loading) body = '<p><span class="spinner"></span> Cargando…</p>';
  else if (lists.error) body = `<p class="error">${esc(lists.error)}</p>`;
  else {
    body =
      pullSection('Esperan tu aprobación', lists.pending, true, 'No tienes nada pendiente de revisar.') +
      pullSection('Tus solicitudes', lists.mine, false, 'No tienes solicitudes abiertas.');
  }
  app.innerHTML = `${topbar()}<main class="page">
    <div class="page-head"><div><h1>Revisiones</h1><p>Cambios que esperan tu aprobación y las solicitudes que has hecho tú.</p></div></div>
    <section class="list">${body}</section>
  </main>`;
}

// ---------------------------------------------------------------------------------------------------------
// Detail

const sameRequest = (d, owner, repo, number) => !!d && d.owner === owner && d.repo === repo && d.number === number;

export async function openReview(owner, repo, number) {
  state.view = 'detail';
  state.detail = { owner, repo, number, loading: true };
  render();
  let next;
  try {
    const data = await invoke('review_detail', { owner, repo, number });
    next = { owner, repo, number, data, comment: '' };
  } catch (e) {
    next = { owner, repo, number, error: errText(e) };
  }
  // Two owners may both have a request #3 of a repository "web": only the very request shown takes the answer.
  if (!sameRequest(state.detail, owner, repo, number)) return;
  state.detail = next;
  if (state.view === 'detail') render();
}

function isOpen(d) {
  return d.pull.state === 'open' && !d.pull.merged;
}

function isReadyDetail(d) {
  return isOpen(d) && d.pull.mergeable === true && !d.changesRequested && d.approvals >= d.required;
}

function stateChip(d) {
  if (d.pull.merged) return chip('Integrada', 'ok');
  if (!isOpen(d)) return chip('Cerrada');
  if (d.changesRequested) return chip('Piden cambios', 'danger');
  if (isReadyDetail(d)) return chip('Aprobada', 'ok');
  return chip(`En revisión${d.required > 0 ? ` · ${d.approvals}/${d.required} aprobaciones` : ''}`, 'info');
}

function opinions(d) {
  const shown = (d.reviews || []).filter((r) => REVIEW_STATE[r.state]);
  if (!shown.length) return '';
  const items = shown
    .map((r) => {
      const label = REVIEW_STATE[r.state];
      const text = r.body ? `<div class="opinion">${esc(r.body)}</div>` : '';
      return `<li>${chip(label.label, label.cls)} <strong>${esc(who(r.user))}</strong> <span class="muted">${esc(fmtDate(r.submitted))}</span>${text}</li>`;
    })
    .join('');
  return `<ul class="opinions">${items}</ul>`;
}

function decision(d, comment) {
  if (!isOpen(d)) return '';
  if (!d.isAuthor) {
    return `<div class="decision">
      <label>Comentario <span class="muted">(obligatorio para pedir cambios)</span><textarea id="review-comment" rows="2">${esc(comment)}</textarea></label>
      <div class="right"><button class="danger" data-act="review-changes">Pedir cambios</button><button class="primary" data-act="review-approve">Aprobar</button></div>
    </div>`;
  }
  if (isReadyDetail(d) && d.canMerge) {
    return '<div class="decision"><div class="right"><button class="primary" data-act="review-merge">Integrar en la principal</button></div></div>';
  }
  return '<div class="decision"><p class="muted">Esperando a los revisores.</p></div>';
}

function files(d) {
  const list = parseDiff(d.diff || '');
  const heading = list.length === 1 ? '1 archivo cambiado' : `${list.length} archivos cambiados`;
  const cut = d.diffTruncated ? '<p class="muted small">Los cambios son muy grandes: se muestra solo una parte.</p>' : '';
  const open = list.length <= UNFOLDED_FILES;
  return `<h2 class="section-title">${heading}</h2>${cut}${list.map((f) => fileBlock(f, open)).join('')}`;
}

export function renderDetail() {
  const detail = state.detail;
  let body;
  if (!detail || detail.loading) body = '<p><span class="spinner"></span> Cargando solicitud…</p>';
  else if (detail.error !== undefined) body = `<p class="error">${esc(detail.error)}</p>`;
  else {
    const d = detail.data;
    const pull = d.pull;
    const requested = (pull.requested || []).map(who).filter(Boolean);
    const asked = requested.length ? ` <span class="muted">Revisores: ${esc(requested.join(', '))}</span>` : '';
    const description = pull.body ? `<div class="description">${esc(pull.body)}</div>` : '';
    body = `<div class="detail-head">
        <h2>${esc(pull.title)}</h2>
        <p class="muted">${esc(detail.repo)} · ${esc(pull.head)} → ${esc(pull.base)} · de ${esc(who(pull.author))} · ${esc(fmtDate(pull.created))}</p>
        <div class="chips">${stateChip(d)}${asked}</div>
      </div>
      ${description}${opinions(d)}${decision(d, detail.comment ?? '')}${files(d)}`;
  }
  app.innerHTML = `${topbar()}<main class="page">
    <button class="link" data-act="view-reviews">← Volver a revisiones</button>
    <section class="list detail">${body}</section>
  </main>`;
}

// ---------------------------------------------------------------------------------------------------------
// The changed files of a unified diff

export function parseDiff(text) {
  const out = [];
  let file = null;
  let inHunk = false;
  const lines = String(text ?? '').split('\n');
  // A closing line feed ends the last line; it does not start an empty one.
  if (lines[lines.length - 1] === '') lines.pop();
  for (const line of lines) {
    if (line.startsWith('diff --git ')) {
      const at = line.indexOf(' b/');
      file = {
        name: at >= 0 ? line.slice(at + 3) : line.slice('diff --git '.length),
        status: '',
        add: 0,
        del: 0,
        lines: [],
        binary: false,
      };
      out.push(file);
      inHunk = false;
      continue;
    }
    if (!file) continue;
    if (line.startsWith('@@')) {
      inHunk = true;
      file.lines.push({ kind: 'hunk', text: line });
      continue;
    }
    if (!inHunk) {
      if (line.startsWith('new file')) file.status = 'Nuevo';
      else if (line.startsWith('deleted file')) file.status = 'Borrado';
      else if (line.startsWith('rename to ')) {
        file.status = 'Renombrado';
        file.name = line.slice('rename to '.length);
      } else if (line.startsWith('Binary files') || line.startsWith('GIT binary patch')) file.binary = true;
      continue;
    }
    if (line.startsWith('+')) {
      file.lines.push({ kind: 'add', text: line });
      file.add += 1;
    } else if (line.startsWith('-')) {
      file.lines.push({ kind: 'del', text: line });
      file.del += 1;
    } else if (!line.startsWith('\\')) {
      file.lines.push({ kind: 'ctx', text: line });
    }
  }
  return out;
}

export function fileBlock(f, open) {
  let body;
  if (f.binary) body = '<p class="muted small pad">Archivo binario: no se puede mostrar.</p>';
  else if (!f.lines.length) body = '<p class="muted small pad">Sin cambios de contenido.</p>';
  else {
    const rows = f.lines
      .slice(0, MAX_ROWS)
      .map((r) => `<div class="ln ${r.kind}">${r.text ? esc(r.text) : ' '}</div>`)
      .join('');
    const more = f.lines.length > MAX_ROWS ? `<p class="muted small pad">… y ${f.lines.length - MAX_ROWS} líneas más.</p>` : '';
    body = `<div class="diff">${rows}</div>${more}`;
  }
  return `<details class="file"${open ? ' open' : ''}><summary>
      <span class="fname">${esc(f.name)}</span>${f.status ? chip(f.status) : ''}<span class="spacer"></span>
      <span class="adds">+${f.add}</span><span class="dels">\u2212${f.del}</span>
    </summary>${body}</details>`;
}

// ---------------------------------------------------------------------------------------------------------
// Decisions

function decisionButtons() {
  return Array.from(app.querySelectorAll('[data-act="review-approve"], [data-act="review-changes"]'));
}

export async function decide(approve) {
  const detail = state.detail;
  if (!detail || !detail.data) return;
  const field = document.getElementById('review-comment');
  const comment = (field ? field.value : detail.comment ?? '').trim();
  if (!approve && !comment) {
    toast('Explica qué cambios hacen falta en el comentario.', 'error');
    if (field) field.focus();
    return;
  }
  for (const b of decisionButtons()) disableKeepingPlace(b);
  const { owner, repo, number } = detail;
  let outcome;
  try {
    outcome = await invoke('submit_review', { owner, repo, number, approve, comment });
  } catch (e) {
    toast(errText(e), 'error');
    render();
    return;
  }
  toast(outcome.message, outcome.ok ? 'ok' : 'error');
  openReview(owner, repo, number);
}

export async function mergeShown(button) {
  const detail = state.detail;
  if (!detail) return;
  const { owner, repo, number } = detail;
  disableKeepingPlace(button);
  try {
    const outcome = await invoke('merge_request', { owner, repo, number });
    toast(outcome.message, outcome.ok ? 'ok' : 'error');
  } catch (e) {
    toast(errText(e), 'error');
  }
  openReview(owner, repo, number);
}
