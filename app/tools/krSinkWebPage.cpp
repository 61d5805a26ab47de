// SPDX-License-Identifier: MIT
// The files of krmailsink's web page. The script puts every value from a message into the page as
// text (textContent), never as markup; an HTML body goes only into the sandboxed frame.
#include "krSinkWeb.h"

// Supplies the whole browser side of the sink as three string constants: markup, script and style.
// The markup holds empty, named slots and asks for /app.css and /app.js. The script fills the list
// from /api/messages, fills the detail pane from /api/messages/ID, and reloads the list whenever
// /api/events reports a change. Ids and class names tie the three together, so renaming one means
// changing it in each string. A tab button's data-tab value must match a panel id: data-tab="raw"
// opens tab-raw, and a button without its panel would leave every panel hidden.
const char* const KSinkWebHtml = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>krmailsink</title>
<link rel="stylesheet" href="/app.css">
<script src="/app.js" defer></script>
</head>
<body>
<header>
  <h1>krmailsink</h1>
  <input id="search" type="search" placeholder="Search sender, recipient, subject (from: to: subject:)" autocomplete="off">
  <span id="live" class="live" title="Updates as mail arrives">connecting</span>
  <button id="delete-all" type="button">Delete all</button>
</header>
<main>
  <section id="list-pane">
    <table id="list">
      <thead><tr><th>From</th><th>Subject</th><th>Received</th><th>Size</th><th>DKIM</th></tr></thead>
      <tbody></tbody>
    </table>
    <p id="empty" class="muted">No messages yet. Send one to this sink's SMTP port.</p>
  </section>
  <section id="detail" hidden>
    <div class="title-row">
      <h2 id="subject"></h2>
      <span id="dkim-badge" class="badge"></span>
      <a id="download-eml" href="#">Download .eml</a>
      <button id="delete" type="button">Delete</button>
    </div>
    <table class="facts" id="summary"></table>
    <nav class="tabs">
      <button type="button" data-tab="text" class="on">Text</button>
      <button type="button" data-tab="html">HTML</button>
      <button type="button" data-tab="header">Header</button>
      <button type="button" data-tab="session">Envelope and session</button>
      <button type="button" data-tab="raw">Raw</button>
    </nav>
    <div class="tab" id="tab-text"><pre id="text"></pre></div>
    <div class="tab" id="tab-html" hidden>
      <p class="muted">Shown in a sandbox: no script runs and nothing is loaded from elsewhere.
        <button id="show-remote" type="button">Load remote images</button></p>
      <iframe id="html-frame" sandbox="" referrerpolicy="no-referrer" title="HTML body"></iframe>
    </div>
    <div class="tab" id="tab-header" hidden><table class="facts" id="header-fields"></table></div>
    <div class="tab" id="tab-session" hidden>
      <table class="facts" id="envelope"></table>
      <h3>DKIM</h3>
      <table class="facts" id="dkim"></table>
    </div>
    <div class="tab" id="tab-raw" hidden><pre id="raw"></pre></div>
    <h3>Attachments</h3>
    <ul id="attachments"></ul>
  </section>
</main>
</body>
</html>
)HTML";

// Two variables carry the script's state: current, the number of the open message or null, and
// query, the search text. Ids are compared with ===, so text from the address or a data attribute
// goes through Number first. show sets current only after its fetch succeeded, so a failed one
// leaves the old message open. It then empties the raw pane and calls tab last, because tab
// fetches the source by current, and only while Raw is selected. Typing waits 150 ms before a
// search; Delete all needs a second click within 3 seconds. size(1536) gives "1.5 KiB".
const char* const KSinkWebScript = R"JS('use strict';
const $ = (id) => document.getElementById(id);
let current = null;
let query = '';

function el(tag, text, cls) {
  const e = document.createElement(tag);
  if (text !== undefined && text !== null) e.textContent = String(text);
  if (cls) e.className = cls;
  return e;
}

function size(n) {
  if (n < 1024) return n + ' B';
  if (n < 1048576) return (n / 1024).toFixed(1) + ' KiB';
  return (n / 1048576).toFixed(1) + ' MiB';
}

// The time alone for today's mail, the date for older.
function when(iso) {
  const t = new Date(iso);
  return t.toDateString() === new Date().toDateString()
    ? t.toLocaleTimeString([], {hour: '2-digit', minute: '2-digit'})
    : t.toLocaleDateString();
}

function badge(e, word) {
  e.textContent = word === null ? 'not checked' : word;
  e.className = 'badge ' + (word === null ? 'none' : word);
}

async function getJson(url) {
  const r = await fetch(url, {cache: 'no-store'});
  if (!r.ok) throw new Error(url + ': ' + r.status);
  return r.json();
}

function rows(table, pairs) {
  table.replaceChildren();
  for (const [k, v] of pairs) {
    const tr = el('tr');
    tr.append(el('th', k), el('td', v));
    table.append(tr);
  }
}

async function loadList() {
  const list = await getJson('/api/messages' + (query ? '?q=' + encodeURIComponent(query) : ''));
  const body = $('list').tBodies[0];
  body.replaceChildren();
  for (const m of list) {
    const tr = el('tr');
    tr.dataset.id = m.id;
    if (current === m.id) tr.className = 'on';
    const d = el('td');
    badge(d.appendChild(el('span')), m.dkim);
    // The sender's name where it has one; the whole field in the tooltip.
    const named = /^"?([^"<]+?)"?\s*<[^>]*>$/.exec(m.from || '');
    const from = el('td', named ? named[1] : (m.from || m.mailFrom));
    from.title = m.from || m.mailFrom;
    const subject = el('td', m.subject || '(no subject)');
    subject.title = m.subject;
    tr.append(from, subject,
              el('td', when(m.received)), el('td', size(m.size)), d);
    tr.addEventListener('click', () => show(m.id));
    body.append(tr);
  }
  $('empty').hidden = list.length > 0;
  // The open message closes when it is gone, not when a search leaves it out.
  if (current !== null && !query && !list.some((m) => m.id === current)) {
    current = null;
    $('detail').hidden = true;
  }
}

function tab(name) {
  for (const b of document.querySelectorAll('.tabs button')) b.classList.toggle('on', b.dataset.tab === name);
  for (const t of document.querySelectorAll('.tab')) t.hidden = t.id !== 'tab-' + name;
  if (name === 'raw' && current !== null) {
    fetch('/api/messages/' + current + '/raw').then((r) => r.text()).then((t) => { $('raw').textContent = t; });
  }
}

async function show(id) {
  const m = await getJson('/api/messages/' + id);
  current = id;
  history.replaceState(null, '', '#' + id);
  for (const tr of $('list').tBodies[0].rows) tr.classList.toggle('on', Number(tr.dataset.id) === id);
  $('detail').hidden = false;
  $('subject').textContent = m.subject || '(no subject)';
  badge($('dkim-badge'), m.dkim);
  $('download-eml').href = '/api/messages/' + id + '/raw?download=1';
  rows($('summary'), [['From', m.from], ['To', m.to], ['Date', m.date], ['Size', size(m.size)]]);
  $('text').textContent = m.text === null ? '(no text body)' : m.text + (m.textTruncated ? '\n[...]' : '');
  const frame = $('html-frame');
  frame.src = m.html ? '/api/messages/' + id + '/html' : 'about:blank';
  $('show-remote').disabled = !m.html;
  rows($('header-fields'), m.header);
  const e = m.envelope;
  rows($('envelope'), [['MAIL FROM', e.mailFrom], ['RCPT TO', e.recipients.join(', ')], ['EHLO', e.helo],
                       ['Client', e.client], ['TLS', e.tls ? (e.tlsVersion || 'yes') : 'no'],
                       ['Login', e.user || '(none)'], ['Received', new Date(m.received).toLocaleString()]]);
  const dkim = m.dkimResults.length ? m.dkimResults.map((r) =>
      [r.result, [r.domain && 'd=' + r.domain, r.selector && 's=' + r.selector, r.reason].filter(Boolean).join(' ')])
    : [['not checked', 'start krmailsink with --dkim-dns or --dkim-key']];
  rows($('dkim'), dkim);
  const list = $('attachments');
  list.replaceChildren();
  for (const p of m.parts.filter((p) => p.attachment)) {
    const li = el('li');
    const a = el('a', p.name || '(unnamed part ' + p.index + ')');
    a.href = '/api/messages/' + id + '/parts/' + p.index;
    a.setAttribute('download', '');
    li.append(a, el('span', ' ' + p.type + ', ' + size(p.encodedSize) + ' as sent', 'muted'));
    list.append(li);
  }
  if (!list.children.length) list.append(el('li', 'none', 'muted'));
  $('raw').textContent = '';
  tab(document.querySelector('.tabs button.on').dataset.tab);
}

function connect() {
  const events = new EventSource('/api/events');
  events.addEventListener('open', () => { $('live').textContent = 'live'; $('live').className = 'live on'; });
  events.addEventListener('change', () => loadList().catch(() => {}));
  events.addEventListener('error', () => { $('live').textContent = 'reconnecting'; $('live').className = 'live'; });
}

document.addEventListener('DOMContentLoaded', () => {
  for (const b of document.querySelectorAll('.tabs button')) b.addEventListener('click', () => tab(b.dataset.tab));
  let timer = null;
  $('search').addEventListener('input', () => {
    clearTimeout(timer);
    timer = setTimeout(() => { query = $('search').value.trim(); loadList(); }, 150);
  });
  $('delete').addEventListener('click', async () => {
    if (current === null) return;
    await fetch('/api/messages/' + current, {method: 'DELETE'});
    current = null;
    $('detail').hidden = true;
    history.replaceState(null, '', '#');
    loadList();
  });
  let armed = null;
  $('delete-all').addEventListener('click', async () => {
    const b = $('delete-all');
    if (!armed) {
      b.textContent = 'Click again to delete all';
      armed = setTimeout(() => { armed = null; b.textContent = 'Delete all'; }, 3000);
      return;
    }
    clearTimeout(armed);
    armed = null;
    b.textContent = 'Delete all';
    await fetch('/api/messages', {method: 'DELETE'});
    loadList();
  });
  $('show-remote').addEventListener('click', () => {
    if (current !== null) $('html-frame').src = '/api/messages/' + current + '/html?remote=1';
  });
  const start = /^#(\d+)$/.exec(location.hash);
  loadList().then(() => { if (start) show(Number(start[1])); }).catch(() => {});
  connect();
});
)JS";

// The script uses the DKIM result word as a class name, so .badge.pass, .badge.fail and
// .badge.temperror colour those results, while a word without a rule of its own keeps the grey of
// .badge. The list's layout is fixed, so column widths come from the header cells and a long
// subject is cut with an ellipsis instead of widening the table. The five widths add up to 100 %
// (26 + 40 + 12 + 10 + 12); a new column needs a share taken from the others. min-width: 0 lets
// the detail pane shrink below the width of its content.
const char* const KSinkWebStyle = R"CSS(
* { box-sizing: border-box; }
body { margin: 0; font: 14px/1.4 system-ui, sans-serif; color: #1d2330; background: #f4f5f7; }
header { display: flex; gap: 12px; align-items: center; padding: 10px 16px; background: #1d2330; color: #fff; }
h1 { font-size: 18px; margin: 0 8px 0 0; }
#search { flex: 1; max-width: 560px; padding: 6px 10px; border: 0; border-radius: 4px; font: inherit; }
button { font: inherit; padding: 5px 12px; border: 1px solid #b8bdc7; border-radius: 4px; background: #fff; cursor: pointer; }
header button { border-color: #c0392b; color: #c0392b; }
.live { font-size: 12px; color: #c8ccd4; }
.live.on::before { content: '\25CF  '; color: #3ecf6e; }
main { display: flex; gap: 16px; padding: 16px; align-items: flex-start; }
#list-pane { flex: 0 0 50%; background: #fff; border-radius: 6px; overflow: hidden; }
#list { width: 100%; border-collapse: collapse; table-layout: fixed; }
#list th:nth-child(1) { width: 26%; }
#list th:nth-child(2) { width: 40%; }
#list th:nth-child(3) { width: 12%; }
#list th:nth-child(4) { width: 10%; }
#list th:nth-child(5) { width: 12%; }
#list th { text-align: left; font-weight: 600; background: #e8eaee; padding: 6px 8px; }
#list td { padding: 6px 8px; white-space: nowrap; border-top: 1px solid #eceef1; max-width: 260px; overflow: hidden;
  text-overflow: ellipsis; white-space: nowrap; }
#list tbody tr { cursor: pointer; }
#list tbody tr:hover { background: #f0f4ff; }
#list tbody tr.on { background: #dfe8ff; }
#detail { flex: 1; min-width: 0; background: #fff; border-radius: 6px; padding: 12px 16px; }
.title-row { display: flex; gap: 12px; align-items: center; }
.title-row h2 { flex: 1; margin: 4px 0; font-size: 18px; overflow-wrap: anywhere; }
.facts { border-collapse: collapse; margin: 8px 0; width: 100%; }
.facts th { text-align: left; vertical-align: top; color: #5b6270; font-weight: 500; padding: 2px 12px 2px 0; width: 150px; }
.facts td { padding: 2px 0; overflow-wrap: anywhere; white-space: pre-wrap; }
.tabs { display: flex; gap: 4px; margin: 12px 0 8px; border-bottom: 1px solid #dde0e5; }
.tabs button { border: 0; border-bottom: 2px solid transparent; border-radius: 0; background: none; }
.tabs button.on { border-bottom-color: #2f6fed; color: #2f6fed; }
pre { white-space: pre-wrap; overflow-wrap: anywhere; background: #f8f9fb; padding: 10px; border-radius: 4px;
  max-height: 60vh; overflow: auto; margin: 0; }
iframe { width: 100%; height: 50vh; border: 1px solid #dde0e5; border-radius: 4px; background: #fff; }
.badge { font-size: 12px; padding: 1px 8px; border-radius: 10px; background: #e8eaee; color: #5b6270; }
.badge.pass { background: #d8f5e2; color: #177a3d; }
.badge.fail, .badge.temperror { background: #fbe0dd; color: #b02a1c; }
.muted { color: #7a8190; }
#empty { padding: 12px; margin: 0; }
ul { padding-left: 20px; }
)CSS";
