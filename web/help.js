// "¿Qué puedo hacer?": what can be done with a project in its present state, one button per possibility.
// A chosen entry does exactly what the card's own button for it does.

import { $, closeModal, errText, esc, focusFirstIn, invoke, isReady, LIGHTS, openModal, plural, state, toast } from './ground.js';

const onWorkingVersion = (s) => s.onDefault === false && !!s.branch;

// Actions are launched only on the published version the default branch stands exactly at.
export function canLaunch(s) {
  return !!s && s.light === 'verde' && s.onDefault === true && !!s.version && s.sinceVersion === 0;
}

function unsaved(s) {
  const parts = [];
  if (s.changes > 0) parts.push(plural(s.changes, 'archivo modificado', 'archivos modificados'));
  if (s.ahead > 0) parts.push(plural(s.ahead, 'cambio guardado sin subir', 'cambios guardados sin subir'));
  if (s.published === false) parts.push('una versión de trabajo que aún no está en el servidor');
  return parts.length ? parts.join(' y ') : 'cambios';
}

function workingVersionItems(s, r) {
  const items = [];
  if (r && r.state === 'open') {
    if (isReady(r) && r.canMerge) {
      items.push({
        title: 'Integrar en la principal',
        text: 'La solicitud de revisión está aprobada. Al integrarla, los cambios pasan a la versión principal y esta versión de trabajo se borra.',
        label: 'Integrar',
        act: 'merge-review',
      });
    } else if (r.changesRequested) {
      items.push({
        title: 'Revisar los cambios que te piden',
        text: 'Un revisor ha pedido cambios. Mira sus comentarios, haz los cambios y súbelos al servidor: la solicitud se actualiza sola.',
        label: 'Ver la solicitud',
        act: 'open-own-review',
      });
    } else {
      const progress = r.required > 0 ? ` (${r.approvals} de ${r.required} aprobaciones)` : '';
      items.push({
        title: 'Esperar la revisión',
        text: `La solicitud de revisión está en marcha${progress}. Te avisaremos cuando esté aprobada.`,
        label: 'Ver la solicitud',
        act: 'open-own-review',
      });
    }
  } else if (s.baseAhead > 0) {
    items.push({
      title: 'Solicitar revisión',
      text: `Esta versión de trabajo tiene ${plural(s.baseAhead, 'cambio', 'cambios')} que no están en la principal. Pide que los revisen para integrarlos.`,
      label: 'Solicitar revisión',
      act: 'request-review',
    });
  } else {
    items.push({
      title: 'Hacer cambios',
      text: `«${s.branch}» aún no tiene cambios respecto a la principal. Trabaja en la carpeta del proyecto y, cuando termines, súbelos al servidor.`,
      label: 'Abrir carpeta',
      act: 'open-folder',
    });
  }
  if (s.baseBehind > 0) {
    items.push({
      title: 'Traer novedades de la principal',
      text: `La principal tiene ${plural(s.baseBehind, 'novedad', 'novedades')} que no están en «${s.branch}». Tráelas para trabajar sobre lo último.`,
      label: 'Traer novedades',
      act: 'bring-base',
    });
  }
  return items;
}

function defaultBranchItems(s, actions) {
  if (!s.version || s.sinceVersion > 0) {
    const text = s.version
      ? `Hay ${plural(s.sinceVersion, 'cambio', 'cambios')} desde la versión ${s.version}. Publica una nueva versión para poder lanzar acciones (actualizar, eliminar…) con ellos.`
      : 'Aún no hay ninguna versión publicada. Publica la primera para poder lanzar acciones (actualizar, eliminar…).';
    return [{ title: 'Publicar una nueva versión', text, label: 'Publicar nueva versión', act: 'publish' }];
  }
  if (actions === null) return [{ title: 'Acciones', text: 'Cargando las acciones del proyecto…', loading: true }];
  if (!actions.length) {
    return [{ title: 'Acciones', text: `Estás en la versión ${s.version}, pero este proyecto no tiene acciones.` }];
  }
  return actions.map((a) => ({
    title: a.name,
    text: `${a.description || `Lanza «${a.name}».`} Se lanza sobre la versión ${s.version}.`,
    label: 'Lanzar',
    action: a,
    danger: !!a.danger,
  }));
}

// `actions` is null while the project's actions are still being read.
export function helpItems(p, actions) {
  const s = p.status;
  if (!s) {
    return [{
      title: 'Comprobando el proyecto',
      text: 'Nimbrel está mirando el estado del proyecto. Vuelve a abrir esta ayuda en unos segundos.',
    }];
  }
  const items = [];
  if (state.conflicts.has(p.id)) {
    items.push({
      title: 'Resolver los cambios que chocan',
      text: 'Algunos archivos se han cambiado en los dos lados. Mira qué choca y elige, archivo por archivo, con qué versión te quedas; después se sube el resultado.',
      label: 'Ver y resolver',
      act: 'resolve-conflicts',
    });
  }
  const working = onWorkingVersion(s);
  if (s.light === 'gris') {
    items.push({
      title: 'Reintentar',
      text: 'No hay conexión con el servidor o no se encuentra la carpeta del proyecto. Comprueba tu conexión y vuelve a intentarlo.',
      label: 'Reintentar',
      act: 'refresh-all',
    });
    return items;
  }
  if (s.light === 'rojo') {
    items.push({
      title: 'Subir al servidor',
      text: 'Tienes cambios en tu equipo y el servidor también tiene novedades. Nimbrel junta las dos cosas y sube el resultado. Si algún archivo choca, se deshace todo y te dice qué archivos son, sin perder nada.',
      label: 'Subir al servidor',
      act: 'start-save',
    });
  } else if (s.light === 'amarillo') {
    items.push({
      title: 'Subir al servidor',
      text: `Tienes ${unsaved(s)} en tu equipo. Súbelos para que queden guardados en el servidor y el resto del equipo los vea.`,
      label: 'Subir al servidor',
      act: 'start-save',
    });
  } else if (s.light === 'azul') {
    items.push({
      title: 'Descargar del servidor',
      text: `El servidor tiene ${plural(s.behind, 'novedad', 'novedades')} que aún no tienes en tu equipo. Descárgalas para trabajar con lo último.`,
      label: 'Descargar del servidor',
      act: 'update',
    });
  } else if (working) {
    items.push(...workingVersionItems(s, p.review));
  } else {
    items.push(...defaultBranchItems(s, actions));
  }
  items.push(
    working
      ? {
        title: 'Volver a la principal o cambiar de versión de trabajo',
        text: 'Cambia a la versión principal o a otra versión de trabajo. Para cambiar no puede haber cambios sin subir.',
        label: 'Versiones de trabajo',
        act: 'branches',
        secondary: true,
      }
      : {
        title: 'Crear una versión de trabajo',
        text: 'Haz cambios aparte, sin tocar la principal, y solicita que los revisen antes de integrarlos.',
        label: 'Versiones de trabajo',
        act: 'branches',
        secondary: true,
      },
  );
  return items;
}

// What an item does, which names it across redraws: the action file it launches, else the card's action.
function itemKey(item) {
  return item.action ? `launch:${item.action.file}` : `act:${item.act}`;
}

function itemMarkup(item, index) {
  let control = '';
  if (item.loading) control = '<span class="spinner"></span>';
  else if (item.label) {
    const cls = item.danger ? 'danger' : item.secondary ? '' : 'primary';
    control = `<button type="button"${cls ? ` class="${cls}"` : ''} data-item="${index}" data-key="${esc(itemKey(item))}">${esc(item.label)}</button>`;
  }
  return `<div class="help-item${item.secondary ? ' secondary' : ''}"><div><strong>${esc(item.title)}</strong><p>${esc(item.text)}</p></div>${control}</div>`;
}

function placeLine(s) {
  if (!s) return '';
  const light = LIGHTS[s.light] || LIGHTS.gris;
  let place;
  if (s.onDefault) place = `Estás en la versión principal${s.version ? ` · última versión publicada: ${s.version}` : ''}.`;
  else place = `Estás en la versión de trabajo «${s.branch}».`;
  return `<span class="dot ${light.cls} inline"></span> ${esc(light.label)} · ${esc(place)}`;
}

// The card's own button, pressed for this project: the page's click dispatch then handles it as usual.
function pressCardButton(id, act) {
  const card = Array.from(document.querySelectorAll('#app article.card')).find((c) => c.dataset.id === id);
  if (!card) return;
  const button = document.createElement('button');
  button.hidden = true;
  button.dataset.act = act;
  card.append(button);
  button.click();
  button.remove();
}

// `launch(action, version)` opens the launch dialog for one of the project's actions.
export function helpDialog(p, launch) {
  const s = p.status;
  const launchable = canLaunch(s);
  let items = helpItems(p, launchable ? null : []);
  const backdrop = openModal(`<div class="modal help-modal">
    <h2>¿Qué puedo hacer con ${esc(p.name)}?</h2>
    <p class="muted">${placeLine(s)}</p>
    <div class="help-list">${items.map(itemMarkup).join('')}</div>
    <div class="modal-actions"><button type="button" class="ghost" data-close>Cerrar</button></div>
  </div>`);
  const list = $('.help-list', backdrop);
  // Redrawing the list replaces the item that had the focus, and items may come in before it: the same
  // item takes the focus again, or the list's first item when it is gone.
  const show = () => {
    const at = list.contains(document.activeElement) ? document.activeElement.dataset.key : undefined;
    list.innerHTML = items.map(itemMarkup).join('');
    if (at === undefined) return;
    const again = Array.from(list.querySelectorAll('[data-key]')).find((b) => b.dataset.key === at)
      || list.querySelector('[data-key]');
    if (again) again.focus();
    else focusFirstIn(backdrop);
  };
  list.addEventListener('click', (e) => {
    const button = e.target.closest('[data-item]');
    if (!button) return;
    const item = items[Number(button.dataset.item)];
    closeModal();
    if (item.action) launch(item.action, s.version);
    else pressCardButton(p.id, item.act);
  });
  if (!launchable) return;
  invoke('list_actions', { id: p.id })
    .then(
      (actions) => (Array.isArray(actions) ? actions : []),
      (e) => {
        toast(errText(e), 'error');
        return [];
      },
    )
    .then((actions) => {
      items = helpItems(p, actions);
      show();
    });
}
