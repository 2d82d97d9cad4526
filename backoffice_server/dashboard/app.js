// The operator dashboard. Everything shown comes from the back office's JSON API and is
// put on the page as text nodes (never as markup): card numbers, reasons and versions
// come from readers and cards in the field.
'use strict';

const state = { name: '', role: '', csrf: '', card: null };
const pages = ['login', 'devices', 'cards', 'ledger', 'reports'];
const $ = (id) => document.getElementById(id);

function el(tag, attrs, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs || {})) node.setAttribute(key, value);
  for (const child of children) node.append(child instanceof Node ? child : document.createTextNode(child ?? ''));
  return node;
}

function cell(value, numeric) {
  return el('td', numeric ? { class: 'num' } : {}, value === null || value === undefined ? '' : String(value));
}

// Each cell also carries its column's name, which narrow screens show beside the value
// (a phone lists a row's fields one under another instead of scrolling sideways).
function fill(tableId, rows) {
  const table = $(tableId);
  const names = [...table.tHead.rows[0].cells].map((c) => c.textContent);
  for (const row of rows)
    [...row.cells].forEach((c, i) => c.setAttribute('data-label', names[i] || ''));
  table.tBodies[0].replaceChildren(...rows);
}

class ApiError extends Error {
  constructor(status, message) { super(message); this.status = status; }
}

async function call(path, options = {}) {
  const response = await fetch('api/' + path, { credentials: 'same-origin', ...options });
  let data = {};
  try { data = await response.json(); } catch (e) { data = {}; }
  if (response.status === 401 && path !== 'login') {
    showLogin();
  }
  if (!response.ok) throw new ApiError(response.status, data.error || ('HTTP ' + response.status));
  return data;
}

function post(path, body) {
  return call(path, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-CSRF-Token': state.csrf },
    body: JSON.stringify(body),
  });
}

function status(text) { $('status').textContent = text; }

function show(page) {
  for (const name of pages) $('page-' + name).hidden = name !== page;
  for (const link of document.querySelectorAll('nav a'))
    link.classList.toggle('current', link.getAttribute('href') === '#' + page);
}

function showLogin() {
  state.name = state.role = state.csrf = '';
  $('nav').hidden = true;
  $('who').hidden = true;
  show('login');
  $('login-name').focus();
}

function loggedIn(session) {
  state.name = session.name;
  state.role = session.role;
  state.csrf = session.csrf;
  $('who-name').textContent = session.name + ' (' + session.role + ')';
  $('nav').hidden = false;
  $('who').hidden = false;
  route();
}

function route() {
  if (!state.csrf) return showLogin();
  const page = (location.hash || '#devices').slice(1);
  const load = { devices: loadDevices, cards: loadCards, ledger: loadLedger, reports: loadReports }[page];
  if (!load) { location.hash = '#devices'; return; }
  show(page);
  load().catch((e) => status(e.message));
}

// ---- devices ----------------------------------------------------------------------------

function flag(on) { return el('span', { class: 'badge ' + (on ? 'on' : 'off') }, on ? 'on' : 'off'); }

async function loadDevices() {
  const data = await call('devices');
  $('devices-day').textContent = '(today: ' + data.day + ', UTC)';
  fill('devices-table', data.devices.map((d) => el('tr', {},
    cell(d.device_id), cell(d.code), cell(d.description), cell(d.last_contact || 'never'), cell(d.version || '—'),
    el('td', {}, flag(d.freeplay)), el('td', {}, flag(d.outoforder)),
    cell(d.plays_today, true), cell(d.tickets_today, true))));
  status('devices loaded');
}

// ---- cards ------------------------------------------------------------------------------

async function loadCards() {
  const data = await call('cards?q=' + encodeURIComponent($('card-q').value));
  fill('cards-table', data.cards.map((c) => {
    const open = el('button', { type: 'button', class: 'link' }, c.number);
    open.addEventListener('click', () => openCard(c.number));
    return el('tr', {}, el('td', {}, open), cell(c.balance, true), cell(c.etickets, true),
      cell(c.live ? 'enabled' : 'disabled'));
  }));
  status(data.cards.length + ' cards');
}

async function openCard(number) {
  const data = await call('card?number=' + encodeURIComponent(number));
  const card = data.card;
  state.card = card.number;
  $('card-detail').hidden = false;
  $('card-number').textContent = card.number;
  $('card-balance').textContent = card.balance;
  $('card-etickets').textContent = String(card.etickets);
  $('card-state').textContent = card.live ? 'enabled' : 'disabled';
  $('card-eticket-state').textContent = card.disableeticket ? 'no' : 'yes';
  const manager = state.role === 'manager';
  $('card-actions').hidden = !manager;
  $('card-readonly').hidden = manager;
  $('card-toggle').textContent = card.live ? 'Disable card' : 'Enable card';
  $('card-toggle').dataset.live = card.live ? '1' : '0';
  $('card-error').textContent = '';
  fill('card-history', data.history.map(ledgerRow(['id', 'at', 'kind', 'outcome', 'device_id', 'amount', 'etickets',
    'balance', 'reason'])));
}

async function changeCard(action) {
  $('card-error').textContent = '';
  try {
    await action();
    await openCard(state.card);
    await loadCards();
  } catch (e) {
    $('card-error').textContent = e.message;
  }
}

// ---- ledger -----------------------------------------------------------------------------

const numericColumns = new Set(['amount', 'quantity', 'etickets', 'balance']);

function ledgerRow(columns) {
  return (r) => el('tr', r.outcome === 'refused' ? { class: 'refused' } : {},
    ...columns.map((c) => cell(r[c], numericColumns.has(c))));
}

function ledgerQuery() {
  const query = new URLSearchParams();
  for (const [key, value] of new FormData($('ledger-filter')))
    if (value) query.set(key, value);
  return query.toString();
}

async function loadLedger() {
  const query = ledgerQuery();
  const data = await call('ledger' + (query ? '?' + query : ''));
  $('ledger-count').textContent = data.records.length + ' records' +
    (data.records.length >= data.limit ? ' (the newest ' + data.limit + '; narrow the filter or export CSV)' : '');
  fill('ledger-table', data.records.map(ledgerRow(['id', 'at', 'kind', 'outcome', 'card', 'device_id', 'amount',
    'quantity', 'etickets', 'balance', 'staff_card', 'function', 'reason'])));
  // The export link follows the table once it is filled, so it always exports the filter shown.
  $('ledger-csv').setAttribute('href', 'api/ledger.csv' + (query ? '?' + query : ''));
}

// ---- reports ----------------------------------------------------------------------------

const staffFunctions = {
  '1': 'free coin-ups', '2': 'free play on', '25': 'free play off', '23': 'out of order on', '24': 'out of order off',
};

function reportsQuery(keys) {
  const query = new URLSearchParams();
  for (const key of keys) if ($('reports-' + key).value) query.set(key, $('reports-' + key).value);
  return query.toString();
}

async function loadReports() {
  const range = reportsQuery(['from', 'to']);
  const [staff, refused, hourly] = await Promise.all([
    call('reports/staff?' + range), call('reports/refused?' + range),
    call('reports/hourly?' + reportsQuery(['day']))]);
  if (!$('reports-from').value) $('reports-from').value = staff.from;
  if (!$('reports-to').value) $('reports-to').value = staff.to;
  if (!$('reports-day').value) $('reports-day').value = hourly.day;
  fill('staff-table', staff.rows.map((r) => el('tr', {}, cell(r.staff_card), cell(r.device_id),
    cell(r.kind === 'courtesy' ? 'courtesy plays' : (staffFunctions[r.function] || 'function ' + r.function)),
    cell(r.count, true), cell(r.kind === 'courtesy' ? r.free_plays : '', true), cell(r.last))));
  fill('refused-table', refused.rows.map((r) => el('tr', {}, cell(r.day), cell(r.device_id), cell(r.count, true),
    cell(r.amount, true))));
  $('chart-day').textContent = '(' + hourly.day + ', UTC)';
  $('chart').replaceChildren(hourChart(hourly.hours));
}

// Two bars an hour, each series scaled to its own highest hour (tickets usually run far
// above plays), drawn as SVG elements.
function hourChart(hours) {
  const ns = 'http://www.w3.org/2000/svg';
  const svg = (tag, attrs, text) => {
    const node = document.createElementNS(ns, tag);
    for (const [key, value] of Object.entries(attrs)) node.setAttribute(key, String(value));
    if (text !== undefined) node.textContent = text;
    return node;
  };
  const width = 720, height = 240, left = 30, top = 28, bottom = 24, slot = (width - left - 10) / 24;
  const plotHeight = height - top - bottom;
  const maxPlays = Math.max(1, ...hours.map((h) => h.plays));
  const maxTickets = Math.max(1, ...hours.map((h) => h.tickets));
  const root = svg('svg', { viewBox: `0 0 ${width} ${height}`, role: 'img', 'aria-label': 'plays and tickets per hour' });
  root.append(svg('line', { x1: left, y1: top + plotHeight, x2: width - 10, y2: top + plotHeight, stroke: '#8a949e' }));
  for (const h of hours) {
    const x = left + h.hour * slot;
    const playsHeight = plotHeight * h.plays / maxPlays;
    const ticketsHeight = plotHeight * h.tickets / maxTickets;
    const plays = svg('rect', { class: 'plays', x: x + 2, y: top + plotHeight - playsHeight, width: slot / 2 - 2,
      height: playsHeight });
    plays.append(svg('title', {}, `${String(h.hour).padStart(2, '0')}:00 — ${h.plays} plays`));
    const tickets = svg('rect', { class: 'tickets', x: x + slot / 2, y: top + plotHeight - ticketsHeight,
      width: slot / 2 - 2, height: ticketsHeight });
    tickets.append(svg('title', {}, `${String(h.hour).padStart(2, '0')}:00 — ${h.tickets} tickets`));
    root.append(plays, tickets);
    if (h.hour % 3 === 0) root.append(svg('text', { x: x + 2, y: height - 8 }, String(h.hour).padStart(2, '0')));
  }
  const legend = svg('g', { class: 'legend' });
  legend.append(svg('rect', { class: 'plays', x: left, y: 8, width: 10, height: 10 }),
    svg('text', { x: left + 14, y: 17 }, `plays (highest hour ${maxPlays === 1 && !hours.some((h) => h.plays) ? 0 : maxPlays})`),
    svg('rect', { class: 'tickets', x: left + 200, y: 8, width: 10, height: 10 }),
    svg('text', { x: left + 214, y: 17 }, `tickets (highest hour ${maxTickets === 1 && !hours.some((h) => h.tickets) ? 0 : maxTickets})`));
  root.append(legend);
  return root;
}

// ---- wiring -----------------------------------------------------------------------------

$('login-form').addEventListener('submit', async (event) => {
  event.preventDefault();
  $('login-error').textContent = '';
  try {
    const session = await call('login', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ name: $('login-name').value, password: $('login-password').value }),
    });
    $('login-password').value = '';
    loggedIn(session);
  } catch (e) {
    $('login-error').textContent = e.message;
  }
});

$('logout').addEventListener('click', async () => {
  try { await post('logout', {}); } catch (e) { /* the session is gone either way */ }
  showLogin();
});

$('card-search').addEventListener('submit', (event) => {
  event.preventDefault();
  $('card-detail').hidden = true;
  loadCards().catch((e) => status(e.message));
});

$('topup-form').addEventListener('submit', (event) => {
  event.preventDefault();
  changeCard(async () => {
    await post('card/topup', { number: state.card, amount: $('topup-amount').value.trim() });
    $('topup-amount').value = '';
  });
});

$('card-toggle').addEventListener('click', () => {
  const live = $('card-toggle').dataset.live !== '1';
  changeCard(() => post('card/live', { number: state.card, live }));
});

$('ledger-filter').addEventListener('submit', (event) => {
  event.preventDefault();
  loadLedger().catch((e) => status(e.message));
});

$('reports-filter').addEventListener('submit', (event) => {
  event.preventDefault();
  loadReports().catch((e) => status(e.message));
});

window.addEventListener('hashchange', route);

call('session').then(loggedIn).catch(() => showLogin());
