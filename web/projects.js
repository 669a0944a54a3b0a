// The dialogs that change what the user has or works on: adding a project, working versions, asking for a
// review and publishing a version. Each closes before the operation it starts (only the add dialog stays
// open while it downloads), and the operation runs under the project's busy state.

import {
  $,
  closeModal,
  confirmDialog,
  errText,
  esc,
  handleOutcome,
  humanize,
  invoke,
  openModal,
  plural,
  render,
  state,
  storageGet,
  storageSet,
  toast,
  who,
  withBusy,
} from './ground.js';

export const FOLDER_KEY = 'nm.folder';
const REUSE_PREFIX = 'CARPETA_CON_ARCHIVOS:';
const SEARCH_DELAY_MS = 300;
const SPINNER = '<span class="spinner"></span>';

// A valid working-version name from free text; it may come out empty.
export function slugify(text) {
  return String(text ?? '')
    .normalize('NFD')
    .replace(/[\u0300-\u036f]/g, '')
    .toLowerCase()
    .replace(/[^a-z0-9/_-]+/g, '-')
    .replace(/-+/g, '-')
    .replace(/^[-/]+/, '')
    .replace(/[-/.]+$/, '');
}

// The folder the program will create: the parent and the repository's name, as add_project joins them.
export function folderPreview(folder, repo) {
  if (!folder) return 'Elige una carpeta';
  if (!repo) return folder;
  return `${folder.replace(/\/+$/, '')}/${repo.name}`;
}

// The project view as the page holds it now; a dialog reopened later must not act on an old copy.
function current(p) {
  return state.projects.find((x) => x.id === p.id) ?? p;
}

// Runs a project operation whose answer is an OpResult.
function operate(id, label, command, args) {
  return withBusy(id, label, async () => {
    const outcome = await invoke(command, args);
    handleOutcome(id, outcome);
    return outcome;
  });
}

// A dialog that reads before it can show its form: the answer is used only while that dialog is still
// the open one (a closed or replaced dialog's late answer must not reopen anything).
async function readInto(backdrop, title, command, args) {
  try {
    const value = await invoke(command, args);
    return { value, live: backdrop.isConnected };
  } catch (e) {
    if (backdrop.isConnected) failedRead(title, errText(e));
    return { live: false };
  }
}

function failedRead(title, text) {
  openModal(`<div class="modal">
    <h2>${esc(title)}</h2>
    <p class="error">${esc(text)}</p>
    <div class="modal-actions"><button type="button" class="ghost" data-close>Cerrar</button></div>
  </div>`);
}

// ---------------------------------------------------------------------------------------------------------
// Adding a project

export function addDialog() {
  let folder = storageGet(FOLDER_KEY) || '';
  let selected = null;
  let results = [];
  let searchSeq = 0;
  let searchTimer = null;

  const backdrop = openModal(`<div class="modal wide">
    <h2>Añadir proyecto</h2>
    <input id="add-search" placeholder="Buscar proyecto…" autocomplete="off">
    <div class="results" id="add-results">${SPINNER}</div>
    <div class="folder-row"><span>Se guardará en <span class="folder" id="add-folder"></span></span><button type="button" id="add-pick">Elegir carpeta…</button></div>
    <p class="error" id="add-error"></p>
    <div class="modal-actions"><button type="button" class="ghost" data-close>Cancelar</button><button type="button" class="primary" id="add-go" disabled>Descargar</button></div>
  </div>`);
  const area = $('#add-results', backdrop);
  const go = $('#add-go', backdrop);
  const error = $('#add-error', backdrop);

  const refreshFolder = () => {
    $('#add-folder', backdrop).textContent = folderPreview(folder, selected);
    go.disabled = !(selected && folder);
  };

  const drawResults = () => {
    if (!results.length) {
      area.innerHTML = '<p>No se encontraron proyectos.</p>';
      return;
    }
    area.innerHTML = results
      .map((r, i) => {
        const added = state.projects.some((p) => p.id === r.fullName);
        const on = selected && selected.fullName === r.fullName ? ' selected' : '';
        const description = r.description ? `<div class="muted small">${esc(r.description)}</div>` : '';
        return `<button type="button" class="result${on}" data-index="${i}"${added ? ' disabled' : ''}><strong>${esc(r.name)}</strong> <span class="muted">${esc(r.owner)}</span>${added ? '<span class="chip">Ya añadido</span>' : ''}${description}</button>`;
      })
      .join('');
  };

  const search = async (query) => {
    const seq = ++searchSeq;
    area.innerHTML = SPINNER;
    try {
      const found = await invoke('list_remote_repos', { query });
      if (seq !== searchSeq) return;
      results = Array.isArray(found) ? found : [];
      drawResults();
    } catch (e) {
      if (seq !== searchSeq) return;
      area.innerHTML = `<p class="error">${esc(errText(e))}</p>`;
    }
  };

  $('#add-search', backdrop).addEventListener('input', (e) => {
    clearTimeout(searchTimer);
    const text = e.target.value.trim();
    searchTimer = setTimeout(() => search(text), SEARCH_DELAY_MS);
  });

  area.addEventListener('click', (e) => {
    const button = e.target.closest('button.result');
    if (!button || button.disabled) return;
    selected = results[Number(button.dataset.index)];
    drawResults();
    refreshFolder();
  });

  $('#add-pick', backdrop).addEventListener('click', async () => {
    let chosen;
    try {
      chosen = await invoke('pick_folder');
    } catch {
      return;
    }
    if (!chosen) return;
    folder = chosen;
    storageSet(FOLDER_KEY, folder);
    refreshFolder();
  });

  go.addEventListener('click', async () => {
    const repo = selected;
    const args = {
      fullName: repo.fullName,
      owner: repo.owner,
      repo: repo.name,
      cloneUrl: repo.cloneUrl,
      parent: folder,
      reuse: false,
    };
    go.disabled = true;
    go.innerHTML = `${SPINNER} Descargando…`;
    error.textContent = '';
    try {
      state.projects = await invoke('add_project', args);
      closeModal();
      toast(`«${repo.name}» descargado.`, 'ok');
      render();
    } catch (e) {
      const text = errText(e);
      if (text.startsWith(REUSE_PREFIX)) {
        closeModal();
        offerReuse(repo, args, text.slice(REUSE_PREFIX.length));
        return;
      }
      error.textContent = text;
      go.textContent = 'Descargar';
      go.disabled = false;
    }
  });

  refreshFolder();
  search('');
}

async function offerReuse(repo, args, path) {
  const yes = await confirmDialog(
    'La carpeta ya tiene archivos',
    `<strong>${esc(path)}</strong> ya existe y tiene archivos. Si es este proyecto, Nimbrel puede volver a enlazarla con el servidor <strong>sin tocar ningún archivo</strong>. Lo que no coincida con el servidor aparecerá como cambios sin subir.`,
    'Reutilizar los archivos',
  );
  if (!yes) return;
  try {
    state.projects = await invoke('add_project', { ...args, reuse: true });
    toast(`«${repo.name}» enlazado de nuevo con el servidor.`, 'ok');
  } catch (e) {
    toast(errText(e), 'error');
  }
  render();
}

// ---------------------------------------------------------------------------------------------------------
// Working versions

const changes = (n) => plural(n, 'cambio', 'cambios');

export function branchDialog(given) {
  const p = current(given);
  const s = p.status || {};
  const dirty = s.changes > 0;
  const backdrop = openModal(`<div class="modal wide">
    <h2>Versiones de trabajo</h2>
    <p class="muted">Trabaja en una versión aparte sin tocar la principal. Cuando termines, solicita la revisión para integrarla.</p>
    <div class="results" id="branch-list">${SPINNER}</div>
    ${dirty ? '<p class="warn-text">Tienes cambios sin guardar: guárdalos antes de cambiar de versión de trabajo.</p>' : ''}
    <form class="new-branch" id="branch-form">
      <label>Nueva versión de trabajo<input name="name" placeholder="p. ej. mejora-informes" autocomplete="off"></label>
      <p class="muted small" id="branch-preview"></p>
      <p class="error" id="branch-error"></p>
      <div class="modal-actions"><button type="button" class="ghost" data-close>Cerrar</button><button type="submit" class="primary">Crear</button></div>
    </form>
  </div>`);
  const form = $('#branch-form', backdrop);
  const field = form.elements.name;

  field.addEventListener('input', () => {
    const slug = slugify(field.value);
    $('#branch-preview', form).textContent = slug && slug !== field.value ? `Se llamará: ${slug}` : '';
  });

  form.addEventListener('submit', (e) => {
    e.preventDefault();
    const name = slugify(field.value);
    if (!name) {
      $('#branch-error', form).textContent = 'Indica un nombre.';
      return;
    }
    closeModal();
    operate(p.id, 'Creando…', 'create_branch', { id: p.id, name });
  });

  fillBranchList(p, backdrop, dirty);
}

async function fillBranchList(p, backdrop, dirty) {
  const list = $('#branch-list', backdrop);
  let branches;
  try {
    branches = await invoke('list_branches', { id: p.id });
  } catch (e) {
    list.innerHTML = `<p class="error">${esc(errText(e))}</p>`;
    return;
  }
  const s = p.status || {};
  const main = s.defaultBranch || 'main';
  const found = Array.isArray(branches) ? branches : [];
  const rows = [found.find((b) => b.name === main) ?? { name: main, unmerged: 0 }, ...found.filter((b) => b.name !== main)];
  list.innerHTML = rows
    .map((b, i) => {
      const isMain = b.name === main;
      const here = b.name === s.branch;
      const label = isMain ? `Principal <span class="muted">(${esc(b.name)})</span>` : esc(b.name);
      const chip = here ? '<span class="chip ok">Estás aquí</span>' : '';
      const note = !isMain && b.unmerged > 0 ? `<span class="muted"> · ${esc(changes(b.unmerged))} sin integrar</span>` : '';
      const remove = !isMain && !here
        ? `<button type="button" class="ghost danger-text small" data-remove="${i}" title="Borrar esta versión de trabajo">Eliminar</button>`
        : '';
      return `<div class="branch-row"><button type="button" class="result" data-switch="${i}"${here || dirty ? ' disabled' : ''}>${label}${chip}${note}</button>${remove}</div>`;
    })
    .join('');
  list.addEventListener('click', (e) => {
    const switchTo = e.target.closest('[data-switch]');
    if (switchTo && !switchTo.disabled) {
      closeModal();
      operate(p.id, 'Cambiando…', 'switch_branch', { id: p.id, name: rows[Number(switchTo.dataset.switch)].name });
      return;
    }
    const remove = e.target.closest('[data-remove]');
    if (remove) {
      closeModal();
      confirmRemoval(p, rows[Number(remove.dataset.remove)]);
    }
  });
}

async function confirmRemoval(p, branch) {
  const n = branch.unmerged || 0;
  let lost = '';
  if (n === 1) lost = '<br><br><strong>Tiene 1 cambio que no está en la principal y se perderá.</strong>';
  else if (n > 1) lost = `<br><br><strong>Tiene ${esc(n)} cambios que no están en la principal y se perderán.</strong>`;
  const yes = await confirmDialog(
    'Eliminar versión de trabajo',
    `Se borrará <strong>${esc(branch.name)}</strong> de tu equipo y del servidor.${lost}`,
    'Eliminar',
    true,
  );
  if (!yes) {
    branchDialog(p);
    return;
  }
  operate(p.id, 'Eliminando…', 'delete_branch', { id: p.id, name: branch.name });
}

// ---------------------------------------------------------------------------------------------------------
// Asking for a review

// Why a review cannot be asked for yet, or null when it can.
export function reviewBlocker(s) {
  if (!s || s.onDefault) {
    return 'La revisión se pide desde una versión de trabajo. Crea una en «Versiones de trabajo», haz tus cambios y súbelos.';
  }
  if (s.light === 'amarillo' || s.light === 'rojo') {
    return 'Primero sube tus cambios al servidor con «Subir al servidor». Después podrás solicitar la revisión.';
  }
  if (s.light === 'azul') return 'Primero descarga las novedades con «Descargar del servidor».';
  if (s.light === 'gris') return 'No hay conexión con el servidor. Vuelve a intentarlo cuando la haya.';
  if (s.baseAhead === 0) {
    return `«${s.branch}» aún no tiene cambios respecto a la versión principal, así que no hay nada que revisar. Haz cambios en la carpeta del proyecto y súbelos al servidor.`;
  }
  return null;
}

export async function requestReviewDialog(given) {
  const p = current(given);
  const s = p.status;
  const blocker = reviewBlocker(s);
  if (blocker) {
    openModal(`<div class="modal">
      <h2>Solicitar revisión</h2>
      <p>${esc(blocker)}</p>
      <div class="modal-actions"><button type="button" class="primary" data-close>Entendido</button></div>
    </div>`);
    return;
  }
  const loading = openModal(`<div class="modal wide"><h2>Solicitar revisión</h2>${SPINNER}</div>`);
  const { value: options, live } = await readInto(loading, 'Solicitar revisión', 'review_options', { id: p.id });
  if (!live) return;
  const n = options.required || 0;
  const candidates = options.reviewers || [];
  let reviewers;
  if (n > 0 && candidates.length) {
    const boxes = candidates
      .map((u) => `<label class="check"><input type="checkbox" value="${esc(u.login)}"> ${esc(who(u))} <span class="muted">${esc(u.login)}</span></label>`)
      .join('');
    reviewers = `<div class="label">Revisores <span class="muted">(este proyecto exige ${esc(plural(n, 'aprobación', 'aprobaciones'))})</span></div><div class="checks">${boxes}</div>`;
  } else if (n > 0) {
    reviewers = '<p class="error">Este proyecto exige aprobación pero no hay nadie más con permiso para revisarlo. Contacta con soporte.</p>';
  } else {
    reviewers = '<p class="note">Este proyecto no exige revisión: tus cambios se integrarán directamente en la versión principal.</p>';
  }
  const backdrop = openModal(`<form class="modal wide" id="review-form">
    <h2>Solicitar revisión</h2>
    <p class="muted">Versión de trabajo <strong>${esc(s.branch)}</strong> → principal · ${esc(changes(s.baseAhead))}</p>
    <label>Título<input name="title" required value="${esc(humanize(s.branch))}"></label>
    <label>Descripción (opcional)<textarea name="description" rows="3" placeholder="Qué cambia y por qué"></textarea></label>
    ${reviewers}
    <p class="error"></p>
    <div class="modal-actions"><button type="button" class="ghost" data-close>Cancelar</button><button type="submit" class="primary"${n > 0 ? ' disabled' : ''}>${n > 0 ? 'Enviar solicitud' : 'Integrar en la principal'}</button></div>
  </form>`);
  const form = $('#review-form', backdrop);
  const send = $('button[type="submit"]', form);
  const boxes = () => Array.from(form.querySelectorAll('.checks input[type="checkbox"]'));
  if (n > 0) {
    form.addEventListener('change', () => {
      send.disabled = boxes().filter((b) => b.checked).length < n;
    });
  }
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    if (send.disabled) return;
    const args = {
      id: p.id,
      title: form.elements.title.value,
      description: form.elements.description.value,
      reviewers: boxes().filter((b) => b.checked).map((b) => b.value),
    };
    closeModal();
    operate(p.id, n > 0 ? 'Enviando solicitud…' : 'Integrando…', 'request_review', args);
  });
}

// ---------------------------------------------------------------------------------------------------------
// Publishing a version

const BUMPS = [
  { key: 'patch', label: 'Corrección', hint: 'arreglos pequeños' },
  { key: 'minor', label: 'Mejora', hint: 'funciones nuevas compatibles' },
  { key: 'major', label: 'Cambio importante', hint: 'cambios que rompen lo anterior' },
];

// Resolves once the publication (if any was started) has ended, so the caller can reload what shows it.
export async function publishDialog(given) {
  const p = current(given);
  const loading = openModal(`<div class="modal"><h2>Publicar nueva versión</h2>${SPINNER}</div>`);
  const { value: proposal, live } = await readInto(loading, 'Publicar nueva versión', 'version_proposal', { id: p.id });
  if (!live) return;
  const choices = BUMPS.map(
    (b, i) => `<label class="choice"><input type="radio" name="version" value="${esc(proposal[b.key])}"${i === 0 ? ' checked' : ''}><span><strong>${esc(proposal[b.key])}</strong> · ${b.label} <span class="muted">— ${b.hint}</span></span></label>`,
  ).join('');
  const backdrop = openModal(`<form class="modal" id="publish-form">
    <h2>Publicar nueva versión</h2>
    <p class="muted">Versión actual: <strong>${esc(proposal.latest ?? 'ninguna')}</strong>. Se publica el estado actual de la versión principal.</p>
    <div class="choices">${choices}</div>
    <label>Notas de la versión (opcional)<textarea name="notes" rows="3"></textarea></label>
    <p class="error"></p>
    <div class="modal-actions"><button type="button" class="ghost" data-close>Cancelar</button><button type="submit" class="primary">Publicar</button></div>
  </form>`);
  const form = $('#publish-form', backdrop);
  await new Promise((resolve) => {
    form.addEventListener('submit', (e) => {
      e.preventDefault();
      const version = form.elements.version.value;
      const notes = form.elements.notes.value;
      closeModal();
      operate(p.id, 'Publicando versión…', 'publish_version', { id: p.id, version, notes }).then(resolve);
    });
  });
}
