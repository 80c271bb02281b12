// SPDX-License-Identifier: MIT
// The live board page in a real browser (Debian's chromium, headless):
//   node tests/browser/board.test.mjs --web build/bin/quendrix-web
// It shows the rows of a fixture directory; an activity file changed on
// disk changes that row within 2 s without a reload, and only that row is
// redrawn; a hostile name renders as its text and nothing runs (a dialog
// or a Content-Security-Policy violation fails); a board that cannot be
// read is shown as not live; without JavaScript the
// page shows the board as loaded; after the server stops the page says it
// is not live. Exit status 0 when every check holds.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { configRecord, launchChromium, onlineRecord, startWeb } from './chromium.mjs';

const webIndex = process.argv.indexOf('--web');
if (webIndex < 0 || !process.argv[webIndex + 1]) {
  console.error('usage: node board.test.mjs --web PATH-TO-quendrix-web');
  process.exit(2);
}
const webProgram = path.resolve(process.argv[webIndex + 1]);

const hostileName = '<script>alert(1)</script>';
const hostileCity = '<img src=x onerror=alert(2)>';

// The board's columns, as the page carries them for its script (set once
// the page has loaded): where each starts, its width, the member it shows.
let columns = [];

// A row as the board shows it: the node right-aligned in its column, the
// name, the city and the status each from its column's start.
function boardLine(node, name, city, status) {
  const texts = { node: String(node), name, city, activity: status };
  let line = '';
  for (const c of columns) {
    line = line.padEnd(c.start - 1);
    const text = texts[c.field].slice(0, c.width);
    line += c.right_aligned ? text.padStart(c.width) : text.padEnd(c.width);
  }
  return line.trimEnd();
}

const rowTexts = (page) => page.$$eval('#rows .row', (rows) => rows.map((r) => r.textContent.trimEnd()));

async function waitFor(what, test, timeoutMs) {
  const start = Date.now();
  for (;;) {
    const value = await test();
    if (value) return Date.now() - start;
    if (Date.now() - start > timeoutMs) throw new Error(`not within ${timeoutMs} ms: ${what}`);
    await new Promise((done) => setTimeout(done, 25));
  }
}

const system = fs.mkdtempSync(path.join(os.tmpdir(), 'quendrix-browser-'));
let web;
let chromium;
const problems = [];
try {
  fs.writeFileSync(path.join(system, 'CONFIG.PRO'), configRecord(4));
  fs.writeFileSync(path.join(system, 'ONLINE.PRO'), Buffer.concat([
    onlineRecord('Alice Smith', 'Springfield'), onlineRecord(hostileName, hostileCity),
    onlineRecord(''), onlineRecord('Bob Jones', 'Oslo')]));
  fs.writeFileSync(path.join(system, 'QUENDRIX.1'), 'Reading');
  fs.writeFileSync(path.join(system, 'QUENDRIX.2'), '<b>bold</b>');
  fs.writeFileSync(path.join(system, 'kemblaro.4'), 'Maintenance');

  web = await startWeb(webProgram, system);
  chromium = await launchChromium();
  const page = await chromium.browser.newPage();
  page.on('dialog', async (dialog) => {
    problems.push(`a dialog opened: ${dialog.message()}`);
    await dialog.dismiss();
  });
  page.on('pageerror', (error) => problems.push(`a script error: ${error.message}`));
  page.on('console', (message) => {
    if (/Content.Security.Policy|Refused to/i.test(message.text())) problems.push(`console: ${message.text()}`);
  });
  await page.evaluateOnNewDocument(() => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (event) => {
      window.__violations.push(`${event.violatedDirective} ${event.blockedURI}`);
    });
  });

  await page.goto(web.url, { waitUntil: 'load' });
  columns = JSON.parse(await page.$eval('#screen', (e) => e.dataset.layout)).columns;
  await waitFor('the page says it is live', async () =>
    (await page.$eval('#state', (e) => e.textContent)) === 'live', 3000);

  // The rows of the fixture.
  const expected = [
    boardLine(1, 'Alice Smith', 'Springfield', 'Reading'),
    boardLine(2, hostileName, hostileCity, '<b>bold</b>'),
    boardLine(3, 'Waiting For A Call', '', ''),
    boardLine(4, 'Currently In Use By The SysOp', '', 'Maintenance'),
  ];
  assert.deepEqual(await rowTexts(page), expected);
  // The hostile texts are text: no element came of them.
  assert.equal(await page.$$eval('#rows script, #rows img, #rows b', (found) => found.length), 0);
  const colours = await page.$$eval('#rows .row', (rows) =>
    rows.map((r) => getComputedStyle(r.children[1]).color));
  assert.equal(colours[0], 'rgb(255, 255, 85)', 'a caller in yellow');
  assert.equal(colours[2], 'rgb(170, 170, 170)', 'a free node in light gray');
  assert.equal(colours[3], 'rgb(170, 0, 0)', "the sysop's row in the attribute of its node (4: red)");
  assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(0, 0, 0)');

  // A change on disk reaches the page within 2 s, without a reload, and
  // only its row is drawn anew.
  await page.evaluate(() => {
    window.__sameDocument = true;
    document.querySelectorAll('#rows .row').forEach((row, i) => { row.__drawn = i; });
  });
  const changedAt = Date.now();
  fs.writeFileSync(path.join(system, 'QUENDRIX.1'), 'Chatting');
  await waitFor('the changed activity shows', async () =>
    (await rowTexts(page))[0] === boardLine(1, 'Alice Smith', 'Springfield', 'Chatting'), 2000);
  const took = Date.now() - changedAt;
  assert.ok(took <= 2000, `the change took ${took} ms`);
  assert.equal(await page.evaluate(() => window.__sameDocument), true, 'the page was not reloaded');
  assert.deepEqual(await page.$$eval('#rows .row', (rows) => rows.map((r) => r.__drawn ?? 'new')),
    ['new', 1, 2, 3], 'only the changed row is drawn anew');
  assert.match(await page.$eval('#changed', (e) => e.textContent), /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC$/);

  // A caller who logs on with a hostile name while the page is open.
  const online = fs.readFileSync(path.join(system, 'ONLINE.PRO'));
  onlineRecord('<img src=x onerror=alert(3)>', '<svg onload=alert(4)>').copy(online, 128);
  fs.writeFileSync(path.join(system, 'ONLINE.PRO'), online);
  await waitFor('the new caller shows', async () =>
    (await rowTexts(page))[2] === boardLine(3, '<img src=x onerror=alert(3)>', '<svg onload=ale', 'Browsing'), 2000);
  assert.equal(await page.$$eval('#rows img, #rows svg, #rows script', (found) => found.length), 0);

  // The board cannot be read (ONLINE.PRO gone): the rows are the board last
  // read, and the page says it is not live; once the file is back, live.
  const saved = fs.readFileSync(path.join(system, 'ONLINE.PRO'));
  fs.unlinkSync(path.join(system, 'ONLINE.PRO'));
  await waitFor('the page says the board cannot be read', async () =>
    (await page.$eval('#state', (e) => e.textContent)) === 'not live: the board cannot be read', 2000);
  assert.equal(await page.$eval('#problem', (e) => e.hidden), false);
  fs.writeFileSync(path.join(system, 'ONLINE.PRO'), saved);
  await waitFor('the page is live again', async () =>
    (await page.$eval('#state', (e) => e.textContent)) === 'live', 2000);
  assert.equal(await page.$eval('#problem', (e) => e.hidden), true);

  // Without JavaScript: the board as it was when loaded.
  const still = await chromium.browser.newPage();
  await still.setJavaScriptEnabled(false);
  await still.goto(web.url, { waitUntil: 'load' });
  assert.equal((await rowTexts(still))[0], boardLine(1, 'Alice Smith', 'Springfield', 'Chatting'));
  assert.equal(await still.$eval('#state', (e) => e.textContent), 'as loaded');
  await still.close();

  // The server stops: the page says it is not live.
  const end = await web.stop();
  assert.equal(end.code, 0, 'quendrix-web ends with status 0 on SIGTERM');
  await waitFor('the page says it is not live', async () =>
    /not live/.test(await page.$eval('#state', (e) => e.textContent)), 5000);

  // The server back on its address: the page is live again by itself.
  web = await startWeb(webProgram, system, [], new URL(web.url).port);
  await waitFor('the page is live again', async () =>
    (await page.$eval('#state', (e) => e.textContent)) === 'live', 10000);

  const violations = await page.evaluate(() => window.__violations);
  for (const v of violations) problems.push(`a Content-Security-Policy violation: ${v}`);
  assert.deepEqual(problems, []);
  console.log('browser test: every check holds');
} catch (error) {
  console.error(`browser test failed: ${error.stack || error}`);
  for (const p of problems) console.error(`  ${p}`);
  process.exitCode = 1;
} finally {
  if (chromium) await chromium.close().catch(() => {});
  if (web) await web.stop().catch(() => {});
  fs.rmSync(system, { recursive: true, force: true });
}
