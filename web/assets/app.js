// The vault's page: shows what the app renders and sends back what the user does.
//
// The server renders the whole screen as HTML; this script only
//   - keeps the screen current: each render arrives over server-sent events and is merged into the
//     page (elements are patched in place, so focus, typed text and playing videos survive);
//   - posts the user's actions (node id, action, value) in the order they happen;
//   - uploads picked files, opens links the app opens, and reports the page being hidden, which
//     locks the vault. Losing focus alone (a file chooser opening) does not.
//
// Every request carries this run's session secret explicitly (a header, or the query where the
// browser fetches by itself). The page receives it once, with the printed address, and keeps it
// in this tab's session storage, which no other origin (another port included) can read.
//
// While shown, the page says so every few seconds, naming its event stream; the server locks the
// vault when that stream ends or the page goes quiet, so a page that dies without a word (a crash,
// a killed browser) leaves the vault locked.
'use strict';
(() => {
  const screen = document.getElementById('screen');
  const SESSION_KEY = 'marrow-vellum-session';
  const HEARTBEAT_MS = 3000;

  let session = '';
  const handed = document.querySelector('meta[name="vault-session"]');
  if (handed) {
    session = handed.content;
    handed.remove();
    try {
      sessionStorage.setItem(SESSION_KEY, session);
    } catch (e) {
      // Without storage a reload needs the printed address again.
    }
    history.replaceState(null, '', '/');
  } else {
    try {
      session = sessionStorage.getItem(SESSION_KEY) || '';
    } catch (e) {
      session = '';
    }
  }
  if (!session) {
    const p = document.createElement('p');
    p.className = 'no-session';
    p.textContent = 'Open the address that Marrow Vellum printed when it started.';
    screen.replaceChildren(p);
    return;
  }
  let generation = Number(screen.dataset.g || 0);
  let queue = Promise.resolve();
  // Edits of a field not yet acknowledged, and values recently sent, by field key: renders that
  // echo an older value must not overwrite what the user is typing.
  const pending = new Map();
  const recent = new Map();
  let autoFocused = null;

  // --- Messages -----------------------------------------------------------------------------------

  // While the vault is locked (as the last screen was drawn), or the page is hidden, nothing that
  // names a file stays in the page: a message shown is emptied at once. A message that names files
  // is unread until it has been shown for its whole time while the vault is open and the page
  // shown: one cut short by a hide, a lock or another message, and one arriving while closed, waits
  // (in this script only) and is shown after the unlock. The files an upload's answer names, and
  // every file of an upload the vault did not take (refused or cut off whole: the page tells the
  // app their names), are kept by the app under a number until the page says it showed them (a
  // stop names them until then; the app prints each on its console as it takes them); the numbers
  // still unread (never the names) stay in this tab's session storage, so a reload asks the app for
  // their files once the vault is open again. A message names its first few files: only those are
  // read when it has been shown, the others stay the app's to name at a stop.
  const toastBox = document.getElementById('toast');
  const UNREAD_KEY = 'marrow-vellum-unread';
  const MOST_UNREAD = 20;
  let toastTimer = 0;
  let locked = true;
  const unread = [];  // {text, shownFor, told, shown}, oldest first
  let showing = null;  // the unread message in the toast now
  function closed() { return locked || document.visibilityState === 'hidden'; }
  function storedUnread() {
    try {
      const list = JSON.parse(sessionStorage.getItem(UNREAD_KEY) || '[]');
      return Array.isArray(list) ? list.filter((n) => Number.isSafeInteger(n) && n > 0) : [];
    } catch (e) {
      return [];
    }
  }
  function storeUnread(list) {
    try {
      sessionStorage.setItem(UNREAD_KEY, JSON.stringify(list.slice(-MOST_UNREAD)));
    } catch (e) {
      // Without storage a reload forgets them; the app still names them at a stop.
    }
  }
  // Numbers from before a reload whose files have not been asked for again yet.
  let askAgain = storedUnread();
  function postTold(body) {
    return fetch('/told', {
      method: 'POST',
      headers: {'Content-Type': 'application/json', 'X-Vault-Session': session},
      body: JSON.stringify(body),
      credentials: 'omit',
      cache: 'no-store',
    });
  }
  // A message's files are kept under its numbers (an upload's pieces may take several); the few
  // it names are the first of the first number.
  function read(message) {
    if (!message.told.length) return;
    storeUnread(storedUnread().filter((n) => !message.told.includes(n)));
    postTold({read: message.told[0], shown: message.shown}).catch(() => {});
  }
  // Empties the message box; an unread message cut short waits to be shown again.
  function clearToast() {
    clearTimeout(toastTimer);
    toastBox.classList.remove('shown');
    toastBox.replaceChildren();
    if (showing) {
      unread.unshift(showing);
      showing = null;
    }
  }
  function lockShown() {
    locked = true;
    clearToast();
  }
  function openShown() {
    locked = false;
    showUnread();
    if (askAgain.length && !closed()) {
      const numbers = askAgain;
      askAgain = [];
      for (const told of numbers) {
        postTold({show: told}).then(async (r) => {
          if (r.status === 403) {  // locked again meanwhile: asked at the next unlock
            askAgain.push(told);
            return;
          }
          const files = r.ok ? skippedOf(await r.json().catch(() => ({}))) : [];
          if (files.length) {
            tellSkipped(files, [told]);
          } else if (r.ok) {
            storeUnread(storedUnread().filter((n) => n !== told));
          }
        }).catch(() => askAgain.push(told));
      }
    }
  }
  function showUnread() {
    if (showing || closed() || !unread.length || toastBox.classList.contains('shown')) return;
    const next = unread.shift();
    display(next.text, null, next.shownFor, () => {
      showing = null;
      read(next);
      showUnread();
    });
    showing = next;
  }
  // A message that names files of the vault; `told`: the numbers the app keeps its files under,
  // `shown`: how many of them, the first, the message names.
  function tellFiles(text, shownFor, told, shown) {
    const kept = storedUnread();
    const more = told.filter((n) => !kept.includes(n));
    if (more.length) storeUnread([...kept, ...more]);
    unread.push({text, shownFor, told, shown});
    while (unread.length > MOST_UNREAD) unread.shift();
    showUnread();
  }
  function skippedOf(reply) {
    return (Array.isArray(reply.skipped) ? reply.skipped : [])
      .filter((s) => s && typeof s.name === 'string' && typeof s.reason === 'string');
  }
  // Every file the import will not take, with why: one line each, the first few shown (the app's
  // console names every one an answer refuses, and counts those of an upload it did not take).
  const MOST_NAMED = 5;
  function tellSkipped(skipped, told, console = 'named') {
    if (skipped.length === 1) {
      tellFiles(`"${skipped[0].name}" was not imported: ${skipped[0].reason}.`, 0, told, 1);
    } else if (skipped.length > 1) {
      const shown = skipped.slice(0, MOST_NAMED).map((s) => `"${s.name}": ${s.reason}`);
      const named = shown.length;
      if (skipped.length > named) {
        shown.push(`and ${skipped.length - named} more, ${console} on the vault app's console`);
      }
      tellFiles(`${skipped.length} files were not imported:\n${shown.join('\n')}`, 8000, told,
                named);
    }
  }
  // An upload the vault did not take at all: the app is told the names of its files (in pieces,
  // each request within the bytes the server takes in one, which it hands the page) and keeps them
  // as it keeps the files an answer refuses; the message waits like theirs. Told while locked
  // too: that is when an upload is cut off. Each piece after the first asks to join the first's
  // number; every number the app answers is kept.
  const REQUEST_BYTES = (() => {
    const meta = document.querySelector('meta[name="vault-request-bytes"]');
    const bytes = Number(meta && meta.content);
    return Number.isSafeInteger(bytes) && bytes > 0 ? bytes : 0;
  })();
  const encoder = new TextEncoder();
  // What a hold's body takes besides its names: the reason, the number to join, the brackets.
  function holdBytes(reason) {
    return encoder.encode(JSON.stringify({hold: [], reason, to: Number.MAX_SAFE_INTEGER})).length;
  }
  async function notTaken(files, reason) {
    const skipped = files.map((f) => ({name: f.name, reason}));
    const told = [];
    let piece = [];
    let bytes = holdBytes(reason);
    const hold = async () => {
      const body = {hold: piece, reason};
      if (told.length) body.to = told[told.length - 1];
      const r = await postTold(body);
      const reply = r.ok ? await r.json().catch(() => ({})) : {};
      if (Number.isSafeInteger(reply.told) && reply.told > 0 && !told.includes(reply.told)) {
        told.push(reply.told);
      }
      piece = [];
      bytes = holdBytes(reason);
    };
    try {
      for (const {name} of skipped) {
        // A name and the comma before it.
        const size = encoder.encode(JSON.stringify(name)).length + 1;
        if (piece.length && bytes + size > REQUEST_BYTES) await hold();
        piece.push(name);
        bytes += size;
      }
      if (piece.length) await hold();
    } catch (e) {
      // The app is gone: the page alone tells them.
    }
    tellSkipped(skipped, told, 'counted');
  }
  // Why the vault did not take an upload, from its answer (cut within what the app keeps of a
  // reason: 300 UTF-16 units are at most 900 bytes).
  const MOST_REASON = 300;
  async function refusal(response) {
    let text = (await response.text().catch(() => '')).trim().replace(/\.$/, '');
    if (response.status === 403 && text === 'The vault is locked') return 'the vault was locked';
    if (!text) return `the vault app answered ${response.status}`;
    if (text.length > MOST_REASON) {
      text = text.slice(0, MOST_REASON - 3).replace(/[\ud800-\udbff]$/, '') + '...';
    }
    return text[0].toLowerCase() + text.slice(1);
  }
  function toast(text, link, shownFor) {
    display(text, link, shownFor, showUnread);
  }
  // Shows a message for its time; `done` runs once it has been shown that long.
  function display(text, link, shownFor, done) {
    clearToast();
    toastBox.textContent = text;
    if (link) {
      const a = document.createElement('a');
      a.href = link;
      a.target = '_blank';
      a.rel = 'noopener noreferrer';
      a.textContent = ' Open';
      toastBox.appendChild(a);
    }
    toastBox.classList.add('shown');
    // Gone once faded: its text does not stay in the page.
    toastTimer = setTimeout(() => {
      clearTimeout(toastTimer);
      toastBox.classList.remove('shown');
      toastBox.replaceChildren();
      done();
    }, shownFor || (link ? 8000 : 4000));
  }

  function openURL(url) {
    let parsed;
    try {
      parsed = new URL(url);
    } catch (e) {
      return;
    }
    if (!['http:', 'https:', 'mailto:'].includes(parsed.protocol)) return;
    const w = window.open(parsed.href, '_blank', 'noopener,noreferrer');
    if (!w && parsed.protocol !== 'mailto:') toast('The app opened a link.', parsed.href);
  }

  async function failure(response) {
    if (response.status === 403) {
      const text = await response.text();
      toast(text || 'Not allowed.');
      return;
    }
    if (response.status === 409) return;  // the screen changed under the click; a render follows
    toast((await response.text()) || 'Something went wrong.');
  }

  // --- Actions ------------------------------------------------------------------------------------

  function post(path, body) {
    return fetch(path, {
      method: 'POST',
      headers: {'Content-Type': 'application/json', 'X-Vault-Session': session},
      body: JSON.stringify(body),
      credentials: 'omit',
      cache: 'no-store',
    });
  }

  function act(id, action, value, key) {
    if (key) pending.set(key, (pending.get(key) || 0) + 1);
    queue = queue.then(async () => {
      try {
        const r = await post('/action', {id: Number(id), action, value: value == null ? '' : String(value)});
        if (r.ok) {
          const reply = await r.json().catch(() => ({}));
          for (const url of reply.open || []) openURL(url);
        } else {
          await failure(r);
        }
      } catch (e) {
        toast('The vault app is not reachable.');
      } finally {
        if (key) pending.set(key, Math.max(0, (pending.get(key) || 1) - 1));
      }
    });
    return queue;
  }

  function remember(key, value) {
    if (!recent.has(key)) recent.set(key, []);
    const list = recent.get(key);
    list.push(value);
    if (list.length > 50) list.shift();
  }

  function upload(input) {
    const files = Array.from(input.files || []);
    if (!files.length) return;
    const form = new FormData();
    for (const f of files) form.append('file', f, f.name);
    const box = input.closest('.uploader');
    if (box) box.classList.add('busy');
    queue = queue.then(async () => {
      try {
        const r = await fetch('/upload?id=' + encodeURIComponent(input.dataset.id), {
          method: 'POST',
          headers: {'X-Vault-Session': session},
          body: form,
          credentials: 'omit',
          cache: 'no-store',
        });
        if (!r.ok) {
          await notTaken(files, await refusal(r));
        } else {
          const reply = await r.json().catch(() => ({}));
          const told = Number.isSafeInteger(reply.told) && reply.told > 0 ? [reply.told] : [];
          tellSkipped(skippedOf(reply), told);
        }
      } catch (e) {
        await notTaken(files, 'the upload was cut off before the vault app answered');
      } finally {
        if (box) box.classList.remove('busy');
        input.value = '';
      }
    });
  }

  // Phase changes go one after the other, so hidden-then-shown never arrives the other way round.
  // "active" names this page's open event stream; until the stream has said its number, there is
  // nothing to say.
  let phases = Promise.resolve();
  let stream = 0;
  function setPhase(phase) {
    if (phase === 'active' && !stream) return;
    const body = phase === 'active' ? {phase, stream} : {phase};
    const send = () => fetch('/scene', {
      method: 'POST',
      headers: {'Content-Type': 'application/json', 'X-Vault-Session': session},
      body: JSON.stringify(body),
      credentials: 'omit',
      keepalive: true,
    }).catch(() => {});
    phases = phases.then(send, send);
  }
  setInterval(() => {
    if (document.visibilityState === 'visible') setPhase('active');
  }, HEARTBEAT_MS);

  function live(el) { return el && !el.closest('[inert]') && !el.disabled; }

  document.addEventListener('click', (e) => {
    const el = e.target.closest('[data-act]');
    if (!live(el)) return;
    const action = el.dataset.act;
    if (el.tagName === 'INPUT' || el.tagName === 'SELECT') return;  // change and input events
    if (el.tagName === 'A') {  // a download: let the browser fetch it, then tell the app
      act(el.dataset.id, action, el.dataset.value);
      return;
    }
    e.preventDefault();
    if (action === 'dismiss' || action === 'closeMenu') {
      act(0, action, '');
    } else {
      act(el.dataset.id, action, el.dataset.value || '');
    }
  });

  document.addEventListener('keydown', (e) => {
    const el = e.target;
    if (el.matches && el.matches('input.field[data-act]') && e.key === 'Enter' && live(el)) {
      e.preventDefault();
      if (el.dataset.act === 'setText') act(el.dataset.id, 'submit', '', el.dataset.k);
      return;
    }
    if ((e.key === 'Enter' || e.key === ' ') && el.matches && el.matches('[role=button][data-act]') &&
        live(el)) {
      e.preventDefault();
      act(el.dataset.id, el.dataset.act, '');
    }
    if (e.key === 'Escape' && document.querySelector('.layer-menu')) act(0, 'closeMenu', '');
  });

  document.addEventListener('contextmenu', (e) => {
    const el = e.target.closest('[data-ctx]');
    if (!live(el)) return;
    e.preventDefault();
    act(el.dataset.ctx, 'longPress', '');
  });

  document.addEventListener('input', (e) => {
    const el = e.target;
    if (!el.matches('input.field[data-act]') || !live(el)) return;
    remember(el.dataset.k, el.value);
    act(el.dataset.id, el.dataset.act, el.value, el.dataset.k);
  });

  document.addEventListener('change', (e) => {
    const el = e.target;
    if (!live(el)) return;
    if (el.matches('input[type=checkbox][data-act=toggle]')) {
      act(el.dataset.id, 'toggle', el.checked ? 'true' : 'false');
    } else if (el.matches('select[data-act=choose]')) {
      act(el.value, 'choose', '');
    } else if (el.matches('input[type=file][data-act=pick]')) {
      upload(el);
    }
  });

  document.addEventListener('focusout', (e) => {
    if (e.target.dataset && e.target.dataset.k) recent.delete(e.target.dataset.k);
  });

  // Hidden (another tab, a minimised window, the screen locked) is the app leaving the foreground.
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'hidden') clearToast();
    setPhase(document.visibilityState === 'hidden' ? 'background' : 'active');
  });
  window.addEventListener('pagehide', () => {
    clearToast();
    setPhase('background');
  });
  window.addEventListener('pageshow', (e) => {
    if (e.persisted) setPhase('active');
  });

  // --- Rendering ----------------------------------------------------------------------------------

  function syncInput(o, n) {
    const key = o.dataset.k;
    const busy = key && (pending.get(key) || 0) > 0;
    if (o.type === 'checkbox') {
      o.checked = n.hasAttribute('checked');
    } else if (o.type === 'password') {
      if (!busy && n.dataset.len === '0' && o.value !== '') o.value = '';
    } else if (o.type === 'text' || o.type === 'search') {
      const v = n.getAttribute('value') || '';
      const stale = document.activeElement === o && (recent.get(key) || []).includes(v) &&
          v !== o.value;
      if (!busy && !stale && o.value !== v) o.value = v;
    }
  }

  function syncAttributes(o, n) {
    for (const a of Array.from(o.attributes)) {
      if (!n.hasAttribute(a.name)) o.removeAttribute(a.name);
    }
    for (const a of Array.from(n.attributes)) {
      if (o.getAttribute(a.name) !== a.value) o.setAttribute(a.name, a.value);
    }
  }

  function sameKind(o, n) {
    if (o.nodeType !== n.nodeType) return false;
    if (o.nodeType !== 1) return true;
    if (o.tagName !== n.tagName) return false;
    if (o.tagName === 'INPUT' && o.type !== n.getAttribute('type')) return false;
    const ok = o.getAttribute('data-k'), nk = n.getAttribute('data-k');
    return !ok || !nk || ok === nk;
  }

  function morph(o, n) {
    if (o.nodeType !== 1) {
      if (o.nodeValue !== n.nodeValue) o.nodeValue = n.nodeValue;
      return;
    }
    syncAttributes(o, n);
    if (o.tagName === 'INPUT') {
      syncInput(o, n);
      return;
    }
    morphChildren(o, n);
    if (o.tagName === 'SELECT') {
      const chosen = n.querySelector('option[selected]');
      if (chosen) o.value = chosen.value;
    }
  }

  function morphChildren(oldParent, newParent) {
    const keyed = new Map();
    for (const c of Array.from(oldParent.children)) {
      const k = c.getAttribute('data-k');
      if (k) keyed.set(k, c);
    }
    const incoming = Array.from(newParent.childNodes);
    for (let i = 0; i < incoming.length; i++) {
      const n = incoming[i];
      let o = oldParent.childNodes[i] || null;
      const k = n.nodeType === 1 ? n.getAttribute('data-k') : null;
      if (k && keyed.has(k) && keyed.get(k) !== o) {
        const moved = keyed.get(k);
        if (sameKind(moved, n)) {
          oldParent.insertBefore(moved, o);
          o = moved;
        }
      }
      if (o && sameKind(o, n)) {
        morph(o, n);
      } else {
        oldParent.insertBefore(document.importNode(n, true), o);
      }
    }
    while (oldParent.childNodes.length > incoming.length) {
      oldParent.removeChild(oldParent.lastChild);
    }
  }

  // The width of an element's text and the width it has, unrounded: a line a fraction of a
  // pixel too long is cut with an ellipsis, though its rounded scroll width says it fits.
  function textWidth(el) {
    const range = document.createRange();
    range.selectNodeContents(el);
    return range.getBoundingClientRect().width;
  }

  // A line that must stay one line shrinks to fit its width, down to its smallest scale.
  function fitLines() {
    for (const el of screen.querySelectorAll('[data-min-scale]')) {
      const min = Number(el.dataset.minScale) || 1;
      // Each render puts back the server's own size, so this starts from it.
      const full = parseFloat(getComputedStyle(el).fontSize);
      const room = el.getBoundingClientRect().width;
      let wide = textWidth(el);
      if (!full || !room || wide <= room) continue;
      let scale = Math.max(min, room / wide);
      el.style.fontSize = (full * scale) + 'px';
      while (scale > min && (wide = textWidth(el)) > room) {
        scale = Math.max(min, scale * Math.min(0.99, room / wide));
        el.style.fontSize = (full * scale) + 'px';
      }
    }
  }

  function afterRender() {
    const panel = document.querySelector('.menu-panel[data-anchor]');
    if (panel) {
      const anchor = screen.querySelector('[data-id="' + panel.dataset.anchor + '"]');
      if (anchor) {
        const box = screen.getBoundingClientRect();
        const r = anchor.getBoundingClientRect();
        panel.style.top = Math.max(8, Math.min(r.bottom - box.top + 6, box.height - 120)) + 'px';
        if (r.left - box.left > box.width / 2) {
          panel.style.right = Math.max(8, box.right - r.right) + 'px';
          panel.style.left = 'auto';
        } else {
          panel.style.left = Math.max(8, r.left - box.left) + 'px';
          panel.style.right = 'auto';
        }
      }
    }
    fitLines();
    const wanted = screen.querySelector('input[data-focus="1"]:not([disabled])');
    if (wanted && !wanted.closest('[inert]')) {
      const key = wanted.dataset.k;
      if (autoFocused !== key && (document.activeElement === document.body || !document.activeElement)) {
        wanted.focus();
        autoFocused = key;
      }
    } else {
      autoFocused = null;
    }
  }

  // The text of the screen shown now, as its lines: later screens may come as edits of it.
  let shownLines = [];

  // Edits (see the server's screen_diff.h): a positive number keeps that many lines, a negative
  // one drops that many, a string is a new line. Null when they do not fit.
  function edited(lines, edits) {
    if (!Array.isArray(edits)) return null;
    const out = [];
    let at = 0;
    for (const e of edits) {
      if (typeof e === 'string') {
        out.push(e);
      } else if (Number.isInteger(e)) {
        const n = Math.abs(e);
        if (n > lines.length - at) return null;
        if (e > 0) for (let i = 0; i < n; i++) out.push(lines[at + i]);
        at += n;
      } else {
        return null;
      }
    }
    return at === lines.length ? out : null;
  }

  function applyEdits(update) {
    if (typeof update.g !== 'number' || update.g <= generation) return;
    const lines = update.base === generation ? edited(shownLines, update.edits) : null;
    if (!lines) {
      // Out of step with the server: a new event stream starts with the whole screen.
      reconnect();
      return;
    }
    apply({g: update.g, html: lines.join('\n'), locked: update.locked}, lines);
  }

  function apply(update, lines) {
    if (typeof update.g !== 'number' || update.g <= generation) return;
    generation = update.g;
    shownLines = lines || update.html.split('\n');
    if (update.locked !== false) lockShown();
    const next = document.createElement('main');
    next.innerHTML = update.html;
    morphChildren(screen, next);
    if (update.locked === false) openShown();
    screen.dataset.g = String(generation);
    afterRender();
    watchMore();
  }

  let events = null;
  function reconnect() {
    if (events) events.close();
    generation = 0;
    connect();
  }

  // A lazy grid shows more of its items when its end scrolls into view.
  const moreWatcher = 'IntersectionObserver' in window ? new IntersectionObserver((entries) => {
    for (const entry of entries) {
      const el = entry.target;
      if (entry.isIntersecting && live(el) && !el.dataset.asked) {
        el.dataset.asked = '1';
        act(el.dataset.id, 'more', '');
      }
    }
  }, {rootMargin: '600px'}) : null;
  function watchMore() {
    if (!moreWatcher) return;
    moreWatcher.disconnect();
    for (const el of screen.querySelectorAll('[data-act="more"]')) moreWatcher.observe(el);
  }

  function connect() {
    events = new EventSource('/events?session=' + encodeURIComponent(session));
    events.addEventListener('hello', (e) => {
      stream = Number(JSON.parse(e.data).stream) || 0;
      if (document.visibilityState === 'visible') setPhase('active');
    });
    events.addEventListener('render', (e) => apply(JSON.parse(e.data)));
    events.addEventListener('edit', (e) => applyEdits(JSON.parse(e.data)));
    events.addEventListener('link', (e) => openURL(JSON.parse(e.data).url));
    events.addEventListener('error', () => {
      if (events.readyState === EventSource.CLOSED) {
        toast('The connection to the vault app was lost. Reload the page to try again.');
      }
    });
  }

  afterRender();
  connect();
})();
