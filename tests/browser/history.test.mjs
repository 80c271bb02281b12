// SPDX-License-Identifier: MIT
// The history under the board in a real browser (Debian's chromium,
// headless), with a caller who calls in through the door recipe's host
// (quendrix-host's own listener, the real setters):
//   node tests/browser/history.test.mjs --web build/bin/quendrix-web --host build/bin/quendrix-host
// The caller logs on, sets an activity and logs off; the page, open all
// the while, shows the call in "Last callers" (on now, then how long) and
// a bar of one node in the current quarter hour of the chart, without a
// reload, with no script error and no Content-Security-Policy violation.
// Exit status 0 when every check holds.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { configRecord, launchChromium, startWeb } from './chromium.mjs';

const option = (name) => {
  const at = process.argv.indexOf(name);
  if (at < 0 || !process.argv[at + 1]) {
    console.error('usage: node history.test.mjs --web PATH-TO-quendrix-web --host PATH-TO-quendrix-host');
    process.exit(2);
  }
  return path.resolve(process.argv[at + 1]);
};
const webProgram = option('--web');
const hostProgram = option('--host');
const binDir = path.dirname(webProgram);

async function waitFor(what, test, timeoutMs) {
  const start = Date.now();
  for (;;) {
    const value = await test();
    if (value) return value;
    if (Date.now() - start > timeoutMs) throw new Error(`not within ${timeoutMs} ms: ${what}`);
    await new Promise((done) => setTimeout(done, 50));
  }
}

// A free loopback port, from the kernel.
const freePort = () => new Promise((resolve, reject) => {
  const server = net.createServer();
  server.once('error', reject);
  server.listen(0, '127.0.0.1', () => {
    const { port } = server.address();
    server.close(() => resolve(port));
  });
});

// A caller's connection: what the host sent so far, and a wait for a text.
function callIn(port) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1');
    let seen = '';
    socket.on('data', (data) => { seen += data.toString('latin1'); });
    socket.once('error', reject);
    socket.once('connect', () => resolve({
      socket,
      until: (text, ms = 10000) => waitFor(`the host sends ${JSON.stringify(text)}`, () => seen.includes(text), ms),
      send: (text) => socket.write(text),
      seen: () => seen,
    }));
  });
}

const system = fs.mkdtempSync(path.join(os.tmpdir(), 'quendrix-history-'));
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'quendrix-history-work-'));
let web;
let chromium;
let frontEnd;
const problems = [];
try {
  fs.writeFileSync(path.join(system, 'CONFIG.PRO'), configRecord(2));
  fs.writeFileSync(path.join(system, 'ONLINE.PRO'), Buffer.alloc(128));
  web = await startWeb(webProgram, system, ['--history', path.join(work, 'history.sqlite')]);

  const port = await freePort();
  frontEnd = spawn(hostProgram,
    ['--listen', `127.0.0.1:${port}`, '--system', system, '--nodes', '2', '--bin', binDir,
      '--work', path.join(work, 'nodes')],
    { stdio: ['ignore', 'ignore', 'pipe'], detached: true });
  await waitFor('the front end listens', () => new Promise((done) => {
    const probe = net.connect(port, '127.0.0.1');
    probe.once('connect', () => { probe.destroy(); done(true); });
    probe.once('error', () => done(false));
  }), 10000);

  chromium = await launchChromium();
  const page = await chromium.browser.newPage();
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
  assert.equal(await page.$eval('#history h2', (e) => e.textContent), 'Last callers');
  await waitFor('the empty list is drawn', async () =>
    (await page.$eval('#calls', (e) => e.textContent)) === 'No calls kept yet.', 3000);
  await page.evaluate(() => { window.__sameDocument = true; });

  const callRows = () => page.$$eval('#calls .call', (rows) => rows.map((r) => r.textContent.trimEnd()));
  const lastBar = () => page.$eval('#usage', (svg) => {
    const bars = svg.querySelectorAll('rect.bar');
    return bars.length === 0 ? null : { count: bars.length, last: bars[bars.length - 1].dataset.count };
  });

  // The caller logs on and reads the news.
  const caller = await callIn(port);
  await caller.until('Your name: ');
  caller.send('Alice Smith\r\n');
  await caller.until('Your city: ');
  caller.send('Springfield\r\n');
  await caller.until('you are on node 1.');
  await caller.until('Your choice: ');
  const on = await waitFor('the call shows as on now', async () => {
    const rows = await callRows();
    return rows.length === 1 && / {3}1 {2}Alice Smith {15}Springfield {6}\d{4}-\d\d-\d\d \d\d:\d\d {2}on now$/.test(rows[0])
      ? rows : null;
  }, 3000);
  assert.equal(on.length, 1);
  const bar = await waitFor('the chart has the node in use', async () => {
    const b = await lastBar();
    return b && b.last === '1' ? b : null;
  }, 3000);
  assert.equal(bar.count, 96, 'one bar a quarter hour for 24 hours');

  // Off again: the list says how long, the bar stays.
  caller.send('g');
  await caller.until('Goodbye.');
  await waitFor('the call shows how long it took', async () => {
    const rows = await callRows();
    return rows.length === 1 && /Springfield {6}\d{4}-\d\d-\d\d \d\d:\d\d {2}<1m$/.test(rows[0]);
  }, 3000);
  assert.equal((await lastBar()).last, '1');
  assert.equal(await page.evaluate(() => window.__sameDocument), true, 'the page was not reloaded');
  caller.socket.destroy();

  // The chart says what its bars count, of how many, and the hours it covers.
  const note = await page.$eval('#usage-note', (e) => e.textContent);
  assert.match(note, /^Each bar: the nodes in use at any time in its quarter hour, of \d+\. From (\d{4}-\d\d-\d\d \d\d:\d\d) to (\d{4}-\d\d-\d\d \d\d:\d\d) \(this browser's time\)\.$/);
  const [, from, to] = note.match(/From (.*) to (.*) \(/);
  assert.equal(new Date(to.replace(' ', 'T')) - new Date(from.replace(' ', 'T')), 24 * 3600 * 1000, note);

  // On a phone 390 px wide: the page does not scroll sideways, and every
  // text of the board's rows and of the last callers is whole on screen.
  await page.setViewport({ width: 390, height: 844 });
  const narrow = await page.evaluate(() => ({
    width: document.documentElement.scrollWidth,
    cells: [...document.querySelectorAll('#rows .row > span, #calls .call > span')]
      .filter((s) => s.textContent.trim() !== '')
      .map((s) => {
        const r = s.getBoundingClientRect();
        return { text: s.textContent.trim(), left: r.left, right: r.right, cut: s.scrollWidth > s.clientWidth + 1 };
      }),
    chart: document.getElementById('usage').getBoundingClientRect().right,
  }));
  assert.ok(narrow.width <= 390, `the page is ${narrow.width} px wide at 390`);
  assert.ok(narrow.chart <= 390, `the chart reaches ${narrow.chart} px`);
  for (const text of ['Alice Smith', 'Springfield']) {
    assert.ok(narrow.cells.some((c) => c.text === text), `${text} is on the narrow page`);
  }
  for (const c of narrow.cells) {
    assert.ok(c.left >= 0 && c.right <= 390 && !c.cut, `"${c.text}" at ${c.left} to ${c.right} px`);
  }
  await page.setViewport({ width: 1024, height: 768 });

  // The same from the API the page is drawn from.
  const api = await (await fetch(new URL('api/calls?limit=5', web.url))).json();
  assert.equal(api.calls.length, 1);
  assert.equal(api.calls[0].name, 'Alice Smith');
  assert.equal(api.calls[0].ended, 'left');

  const violations = await page.evaluate(() => window.__violations);
  for (const v of violations) problems.push(`a Content-Security-Policy violation: ${v}`);
  assert.deepEqual(problems, []);
  console.log('browser history test: every check holds');
} catch (error) {
  console.error(`browser history test failed: ${error.stack || error}`);
  for (const p of problems) console.error(`  ${p}`);
  process.exitCode = 1;
} finally {
  if (chromium) await chromium.close().catch(() => {});
  if (frontEnd) {
    try { process.kill(-frontEnd.pid, 'SIGTERM'); } catch { /* gone already */ }
    await new Promise((done) => setTimeout(done, 500));
    try { process.kill(-frontEnd.pid, 'SIGKILL'); } catch { /* gone already */ }
  }
  if (web) await web.stop().catch(() => {});
  fs.rmSync(system, { recursive: true, force: true });
  fs.rmSync(work, { recursive: true, force: true });
}
