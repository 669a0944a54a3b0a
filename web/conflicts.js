// The dialog that settles colliding changes file by file, and the line comparison it shows. Each file is
// taken whole from one side: nothing is merged line by line, so the comparison only helps the person choose.

import { $, closeModal, errText, esc, focusFirstIn, handleOutcome, invoke, openModal, render, state, withBusy } from './ground.js';

// Beyond this many table cells (4 bytes each) a file is offered for choosing without a comparison.
const MAX_CELLS = 4000000;

const DIALOG_TITLE = 'Cambios que chocan';

// ---------------------------------------------------------------------------------------------------------
// Line comparison

function lines(text) {
  return String(text ?? '').split('\n');
}

// Rows {t: "same" | "mine" | "theirs", s: line} over the longest common subsequence of the lines, or null when
// the texts are too large to compare. Inside a changed stretch the first text's lines come first.
export function lineDiff(a, b) {
  const A = lines(a);
  const B = lines(b);
  const n = A.length;
  const m = B.length;
  if (n * m > MAX_CELLS) return null;
  const width = m + 1;
  const L = new Uint32Array((n + 1) * width);
  for (let i = n - 1; i >= 0; i--) {
    for (let j = m - 1; j >= 0; j--) {
      L[i * width + j] = A[i] === B[j]
        ? L[(i + 1) * width + j + 1] + 1
        : Math.max(L[(i + 1) * width + j], L[i * width + j + 1]);
    }
  }
  const rows = [];
  let i = 0;
  let j = 0;
  while (i < n && j < m) {
    if (A[i] === B[j]) {
      rows.push({ t: 'same', s: A[i] });
      i++;
      j++;
    } else if (L[(i + 1) * width + j] >= L[i * width + j + 1]) {
      rows.push({ t: 'mine', s: A[i++] });
    } else {
      rows.push({ t: 'theirs', s: B[j++] });
    }
  }
  while (i < n) rows.push({ t: 'mine', s: A[i++] });
  while (j < m) rows.push({ t: 'theirs', s: B[j++] });
  return rows;
}

const MARKS = { same: '', mine: '◀', theirs: '▶' };

// The changed rows with `w` rows of context around each; "⋯" stands between kept stretches, never at either end.
export function diffHunks(rows, w = 3) {
  const shown = new Array(rows.length).fill(false);
  rows.forEach((row, k) => {
    if (row.t === 'same') return;
    for (let x = Math.max(0, k - w); x <= Math.min(rows.length - 1, k + w); x++) shown[x] = true;
  });
  let html = '';
  let gap = false;
  rows.forEach((row, k) => {
    if (!shown[k]) {
      gap = true;
      return;
    }
    if (gap && html) html += '<div class="cline gap">⋯</div>';
    gap = false;
    html += `<div class="cline ${row.t}"><span class="mark">${MARKS[row.t]}</span><span>${row.s === '' ? '&nbsp;' : esc(row.s)}</span></div>`;
  });
  return html;
}

// ---------------------------------------------------------------------------------------------------------
// The dialog

export function sideLabels(preview) {
  if (preview && preview.kind === 'base') {
    const branch = preview.branch ?? '';
    return {
      mine: `Lo de «${branch}»`,
      theirs: 'Lo de la versión principal',
      intro: `La versión principal y «${branch}» han cambiado lo mismo en estos archivos.`,
    };
  }
  return {
    mine: 'Lo tuyo',
    theirs: 'Lo del servidor',
    intro: 'Tú y otra persona habéis cambiado lo mismo en estos archivos.',
  };
}

function deletedNote(gone, kept) {
  return `<p class="note">${esc(gone)}: el archivo se ha <strong>borrado</strong>. ${esc(kept)}: se ha modificado.</p>`;
}

export function conflictFileView(f, labels) {
  if (f.binary) {
    return '<p class="muted small">Este archivo no se puede mostrar (no es texto o es muy grande). Elige con qué versión te quedas.</p>';
  }
  if (f.mine === null || f.mine === undefined) return deletedNote(labels.mine, labels.theirs);
  if (f.theirs === null || f.theirs === undefined) return deletedNote(labels.theirs, labels.mine);
  const rows = lineDiff(f.mine, f.theirs);
  if (!rows) {
    return '<p class="muted small">El archivo es demasiado grande para compararlo aquí. Elige con qué versión te quedas.</p>';
  }
  return `<div class="cdiff">${diffHunks(rows)}</div>`;
}

function fileBlock(f, k, labels) {
  const choice = (side, mark) => `<label><input type="radio" name="cf-${k}" value="${side}"><span class="tag ${side}">${mark}</span>Quedarme con ${esc(labels[side].toLowerCase())}</label>`;
  return `<div class="cfile">
    <div class="cfile-head"><strong class="mono">${esc(f.path)}</strong></div>
    ${conflictFileView(f, labels)}
    <div class="cchoice">${choice('mine', '◀')}${choice('theirs', '▶')}</div>
  </div>`;
}

// The dialog's content once the files are known.
export function conflictDialogBody(preview) {
  const labels = sideLabels(preview);
  const files = (preview.files || []).map((f, k) => fileBlock(f, k, labels)).join('');
  return `<h2>${DIALOG_TITLE}</h2>
    <p>${esc(labels.intro)} Elige en cada uno con qué te quedas: se usará ese archivo entero.</p>
    <p class="legend small"><span class="tag mine">◀</span> ${esc(labels.mine)} &nbsp; <span class="tag theirs">▶</span> ${esc(labels.theirs)}</p>
    <div class="all-choices small">Para todos:<button type="button" class="ghost small" data-all="mine">${esc(labels.mine)}</button><button type="button" class="ghost small" data-all="theirs">${esc(labels.theirs)}</button></div>
    <div class="cfiles">${files}</div>
    <div class="modal-actions"><button type="button" class="ghost" data-close>Cancelar</button><button type="button" class="primary" id="resolve-go" disabled>Juntar y subir</button></div>`;
}

function bindChoosing(modal, p, files) {
  const choices = {};
  const go = $('#resolve-go', modal);
  const collect = () => {
    files.forEach((f, k) => {
      const picked = modal.querySelector(`input[name="cf-${k}"]:checked`);
      if (picked) choices[f.path] = picked.value;
    });
    go.disabled = Object.keys(choices).length !== files.length;
  };
  modal.addEventListener('change', (e) => {
    if (e.target.type === 'radio') collect();
  });
  for (const b of modal.querySelectorAll('[data-all]')) {
    b.addEventListener('click', () => {
      for (const radio of modal.querySelectorAll(`input[type="radio"][value="${b.dataset.all}"]`)) radio.checked = true;
      collect();
    });
  }
  modal.querySelector('[data-close]').addEventListener('click', closeModal);
  go.addEventListener('click', () => {
    closeModal();
    withBusy(p.id, 'Juntando y subiendo…', async () => {
      const outcome = await invoke('resolve_conflicts', { id: p.id, choices });
      handleOutcome(p.id, outcome);
      return outcome;
    });
  });
}

export async function resolveDialog(p) {
  const backdrop = openModal(`<div class="modal wide resolve-modal"><h2>${DIALOG_TITLE}</h2><p><span class="spinner"></span> Comparando…</p></div>`);
  const modal = backdrop.firstElementChild;
  let preview;
  try {
    preview = await invoke('conflict_preview', { id: p.id });
  } catch (e) {
    // A dialog closed meanwhile (or replaced by another) takes no late answer.
    if (!modal.isConnected) return;
    modal.innerHTML = `<h2>${DIALOG_TITLE}</h2><p class="error">${esc(errText(e))}</p>
      <div class="modal-actions"><button type="button" class="ghost" data-close>Cerrar</button></div>`;
    modal.querySelector('[data-close]').addEventListener('click', closeModal);
    focusFirstIn(modal);
    state.conflicts.delete(p.id);
    render();
    return;
  }
  if (!modal.isConnected) return;
  modal.innerHTML = conflictDialogBody(preview);
  bindChoosing(modal, p, preview.files || []);
  // The comparing dialog had nothing to focus; the filled one takes the focus as any dialog does.
  focusFirstIn(modal);
}
