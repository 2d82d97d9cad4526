// The operator dashboard in Debian's chromium: logging in (and being refused), finding a
// card and topping it up, a play from a reader showing in the ledger, the CSV export
// against the ledger on the page, card texts shown as text, a viewer who cannot top up,
// and the reports. With PELLINDROW_SCREENSHOT_DIR set it also photographs every page at
// phone and desktop widths.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';

const here = path.dirname(new URL(import.meta.url).pathname);
const require = createRequire(import.meta.url);
let chromium;
try {
  ({ chromium } = require(path.join(here, 'node_modules', 'playwright-core')));
} catch (e) {
  throw new Error('playwright-core is missing: run scripts/install-deps (npm ci in tests/dashboard)');
}

const buildDir = process.env.PELLINDROW_BUILD_DIR || path.resolve(here, '../../build');
const backoffice = path.join(buildDir, 'bin', 'pellindrow-backoffice');
const playDriver = path.join(buildDir, 'bin', 'dashboard_play_driver');
const screenshotDir = process.env.PELLINDROW_SCREENSHOT_DIR || '';
const chromiumPath = process.env.PELLINDROW_CHROMIUM || '/usr/bin/chromium';

// A card number that is markup: it must show as these characters and run nothing.
const hostileCard = '<img src=x onerror="window.__pwned=1">';
const seed = {
  devices: [
    { code: 'DEV-11', device_id: '11', location_id: '1', description: 'Crane by the door', price1_1: '1.25' },
    { code: 'DEV-12', device_id: '12', location_id: '1', description: 'Pusher' },
  ],
  cards: [
    { number: '1001', balance: '5.00', etickets: 12 },
    { number: '1002', balance: '0.50' },
    { number: hostileCard, balance: '1.00' },
    { number: '=1+2', balance: '2.00' },
  ],
  staff: [{ card: '12345678', staff_id: 'S1', access: { '*': ['1', '2'] } }],
};

const passwords = { boss: 'boss-password-1', watcher: 'watcher-password-1' };
let dir, server, base, browser, secret;

function admin(args, input) {
  const run = spawnSync(backoffice, ['admin', '--db', path.join(dir, 'bo.db'), ...args], { input: input ?? '' });
  assert.equal(run.status, 0, `admin ${args.join(' ')}: ${run.stderr}`);
  return run.stdout.toString();
}

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pellindrow-dashboard-'));
  fs.writeFileSync(path.join(dir, 'seed.json'), JSON.stringify(seed));
  admin(['import', path.join(dir, 'seed.json')]);
  secret = admin(['device', 'secret', 'DEV-11']).trim();
  admin(['user', 'add', 'boss', '--role', 'manager'], passwords.boss + '\n');
  admin(['user', 'add', 'watcher', '--role', 'viewer'], passwords.watcher + '\n');

  server = spawn(backoffice, ['serve', '--db', path.join(dir, 'bo.db'), '--listen', '127.0.0.1:0'],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  const address = await new Promise((resolve, reject) => {
    let text = '';
    server.stdout.on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) resolve(text.split('\n')[0].trim());
    });
    server.on('exit', (code) => reject(new Error('the back office stopped: ' + code)));
  });
  base = `http://${address}/admin/`;

  browser = await chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--no-first-run', '--disable-sync'],
  });
});

after(async () => {
  await browser?.close();
  if (server && server.exitCode === null) {
    server.kill('SIGTERM');
    await new Promise((resolve) => server.once('exit', resolve));
  }
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

const desktop = { width: 1280, height: 860 };
const phone = { width: 390, height: 844 };

async function openPage(viewport = desktop) {
  const context = await browser.newContext({ viewport, acceptDownloads: true });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));
  // The page asks for its session before anyone has logged in: that one 401 is expected.
  page.on('console', (m) => {
    if (m.type() === 'error' && !m.text().includes('status of 401')) problems.push(m.text());
  });
  // Nothing may be fetched from anywhere but the back office.
  const elsewhere = [];
  page.on('request', (r) => { if (!r.url().startsWith(base.replace(/admin\/$/, ''))) elsewhere.push(r.url()); });
  await page.goto(base);
  return { context, page, problems, elsewhere };
}

async function logIn(page, name, password) {
  await page.fill('#login-name', name);
  await page.fill('#login-password', password);
  await page.click('#login-form button[type=submit]');
}

async function shoot(page, name) {
  if (!screenshotDir) return;
  fs.mkdirSync(screenshotDir, { recursive: true });
  await page.screenshot({ path: path.join(screenshotDir, name + '.png'), fullPage: true });
}

function waitText(page, selector, text) {
  return page.locator(selector).filter({ hasText: text }).first().waitFor({ timeout: 15000 });
}

function tableRows(page, selector) {
  return page.$$eval(selector + ' tbody tr', (rows) => rows.map((r) => [...r.cells].map((c) => c.textContent)));
}

// Every field quoted, quotes doubled, CRLF line ends.
function parseCsv(text) {
  const rows = [];
  let row = [], field = '', quoted = false;
  for (let i = 0; i < text.length; ++i) {
    const c = text[i];
    if (quoted) {
      if (c === '"' && text[i + 1] === '"') { field += '"'; ++i; } else if (c === '"') quoted = false; else field += c;
    } else if (c === '"') quoted = true;
    else if (c === ',') { row.push(field); field = ''; }
    else if (c === '\n') { row.push(field); rows.push(row); row = []; field = ''; }
    else if (c !== '\r') field += c;
  }
  return rows;
}

test('a wrong password is refused and says so', async () => {
  const { context, page } = await openPage();
  await page.locator('#page-login').waitFor();
  await shoot(page, 'login-desktop');
  await logIn(page, 'boss', 'not-the-password');
  await waitText(page, '#login-error', 'wrong name or password');
  assert.equal(await page.isVisible('#nav'), false);
  await context.close();
});

test('a manager finds a card, tops it up, sees a reader\'s play in the ledger and exports it', async () => {
  const { context, page, problems, elsewhere } = await openPage();
  await logIn(page, 'boss', passwords.boss);
  await waitText(page, '#devices-table', 'Crane by the door');
  await shoot(page, 'devices-desktop');

  await page.click('nav a[href="#cards"]');
  await page.fill('#card-q', '1001');
  await page.click('#card-search button[type=submit]');
  await page.locator('#cards-table button', { hasText: /^1001$/ }).click();
  await waitText(page, '#card-balance', /^5\.00$/);
  await page.fill('#topup-amount', '2.50');
  await page.click('#topup-form button[type=submit]');
  await waitText(page, '#card-balance', /^7\.50$/);
  await waitText(page, '#card-history', 'top-up by operator boss');
  await shoot(page, 'cards-desktop');

  // A play from a reader, through the reader's own request code and device proof.
  const home = fs.mkdtempSync(path.join(dir, 'reader-'));
  fs.mkdirSync(path.join(home, 'Pellindrow'), { recursive: true });
  const reader = (card, what, value) => spawnSync(playDriver, [home, new URL(base).host, 'DEV-11', '11', card, what, value],
    { input: secret + '\n', timeout: 60000 });
  const play = reader('1001', 'play', '1.25');
  assert.equal(play.status, 0, `the reader's play: ${play.stdout}${play.stderr}`);
  // A play the card cannot pay for, and tickets won: for the reports.
  assert.match(reader('1002', 'play', '1.25').stdout.toString(), /status=0/);
  assert.equal(reader('1002', 'etickets', '40').status, 0);

  await page.click('nav a[href="#ledger"]');
  await page.fill('#ledger-card', '1001');
  await page.click('#ledger-filter button[type=submit]');
  await waitText(page, '#ledger-table tbody tr:first-child', 'play');
  const rows = await tableRows(page, '#ledger-table');
  const [id, at, kind, outcome, card, device, amount, quantity, etickets, balance] = rows[0];
  assert.deepEqual([kind, outcome, card, device, amount, quantity, balance], ['play', 'accepted', '1001', '11', '1.25', '1', '6.25']);
  assert.match(at, /^\d{4}-\d\d-\d\dT/);
  assert.ok(Number(id) > 0);
  assert.equal(etickets, '');
  await shoot(page, 'ledger-desktop');

  // The export holds what the page shows for the same filter, field for field.
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#ledger-csv')]);
  const csv = parseCsv(fs.readFileSync(await download.path(), 'utf8'));
  const header = csv.shift();
  const pick = ['id', 'at', 'kind', 'outcome', 'card', 'device_id', 'amount', 'quantity', 'etickets', 'balance',
    'staff_card', 'function', 'reason'].map((name) => header.indexOf(name));
  assert.ok(pick.every((i) => i >= 0), 'the export has every column the page shows');
  assert.equal(csv.length, rows.length);
  assert.deepEqual(csv.map((r) => pick.map((i) => r[i])), rows);

  // The whole ledger too, where a card number starting with '=' is kept from being a formula.
  await page.fill('#ledger-card', '');
  await page.click('#ledger-filter button[type=submit]');
  await page.waitForFunction(() => !document.querySelector('#ledger-csv').getAttribute('href').includes('card='));
  const allRows = await tableRows(page, '#ledger-table');
  const [all] = await Promise.all([page.waitForEvent('download'), page.click('#ledger-csv')]);
  const allCsv = parseCsv(fs.readFileSync(await all.path(), 'utf8')).slice(1);
  assert.equal(allCsv.length, allRows.length);
  for (let i = 0; i < allRows.length; ++i) {
    const shown = allRows[i][4];
    assert.equal(allCsv[i][5], shown.startsWith('=') ? "'" + shown : shown);
  }
  assert.ok(allCsv.some((r) => r[5] === "'=1+2"));

  await page.click('nav a[href="#reports"]');
  await page.locator('#chart svg').waitFor();
  await waitText(page, '#refused-table', '1.25');
  const refused = (await tableRows(page, '#refused-table'))[0];
  assert.deepEqual(refused.slice(1), ['11', '1', '1.25']);
  const bars = await page.$$eval('#chart svg rect.plays', (r) => r.filter((x) => Number(x.getAttribute('height')) > 0).length);
  assert.ok(bars >= 1, 'the hour of the play has a bar');
  await shoot(page, 'reports-desktop');

  for (const [name, hash] of [['devices', '#devices'], ['cards', '#cards'], ['ledger', '#ledger'], ['reports', '#reports']]) {
    await page.setViewportSize(phone);
    await page.click(`nav a[href="${hash}"]`);
    if (name === 'cards') {
      await page.fill('#card-q', '100');
      await page.click('#card-search button[type=submit]');
      await page.locator('#cards-table button', { hasText: /^1001$/ }).click();
      await waitText(page, '#card-balance', /^6\.25$/);
    }
    await page.locator(`#page-${name}`).waitFor();
    await shoot(page, name + '-phone');
  }
  assert.deepEqual(problems, []);
  assert.deepEqual(elsewhere, []);
  await context.close();
});

test('card numbers from outside are shown as text and run nothing', async () => {
  const { context, page, problems } = await openPage();
  await logIn(page, 'boss', passwords.boss);
  await page.locator('#nav').waitFor();
  await page.click('nav a[href="#cards"]');
  await page.fill('#card-q', '<img');
  await page.click('#card-search button[type=submit]');
  // The page lists every card on arrival; the search narrows that to the one card.
  await page.waitForFunction(() => document.querySelectorAll('#cards-table tbody tr').length === 1);
  const button = page.locator('#cards-table button').first();
  assert.equal(await button.textContent(), hostileCard);
  await button.click();
  await waitText(page, '#card-number', '<img');
  assert.equal(await page.textContent('#card-number'), hostileCard);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.equal(await page.$$eval('main img', (images) => images.length), 0);
  assert.deepEqual(problems, []);
  await context.close();
});

test('a viewer sees a card but cannot top it up', async () => {
  const { context, page } = await openPage(phone);
  await logIn(page, 'watcher', passwords.watcher);
  await page.locator('#nav').waitFor();
  await page.click('nav a[href="#cards"]');
  await page.fill('#card-q', '1001');
  await page.click('#card-search button[type=submit]');
  await page.locator('#cards-table button', { hasText: /^1001$/ }).click();
  await waitText(page, '#card-balance', /^6\.25$/);
  assert.equal(await page.isVisible('#topup-form'), false);
  assert.equal(await page.isVisible('#card-readonly'), true);
  await shoot(page, 'cards-viewer-phone');
  // Nor through the API with the viewer's own session and token.
  const status = await page.evaluate(async () => {
    const session = await (await fetch('api/session')).json();
    const reply = await fetch('api/card/topup', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-CSRF-Token': session.csrf },
      body: JSON.stringify({ number: '1001', amount: '100.00' }),
    });
    return reply.status;
  });
  assert.equal(status, 403);
  await page.reload();
  await page.locator('#nav').waitFor();
  await page.click('nav a[href="#cards"]');
  await page.fill('#card-q', '1001');
  await page.click('#card-search button[type=submit]');
  await waitText(page, '#cards-table tbody', '6.25');
  await context.close();
});
