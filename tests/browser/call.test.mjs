// SPDX-License-Identifier: MIT
// A caller with only a browser: Debian's chromium opens quendrix-host's
// terminal page through a real nginx configured with the shipped location
// blocks (examples/nginx/; only the addresses are the test's own), beside
// quendrix-web's board page behind the same server name:
//   node tests/browser/call.test.mjs --case CASE --host build/bin/quendrix-host
//        --web build/bin/quendrix-web --bin build/bin
// CASE board: the caller types a name and a city, presses 1 and finds the
//   board in the terminal and their row on the board page; Enter and G
//   leave, and the node is free within a second; the caller log says
//   via=web with the browser's address, not the proxy's. Called again, a
//   paste of 10,000 characters as the name, and the tab closed: the node is
//   free within a second too.
// CASE origin: a page of another origin opens the line and is refused; no
//   call starts.
// CASE cut: nginx stops dead (SIGSTOP) while the caller is on the board:
//   the host's pings go unanswered and the node is free once the keepalive
//   gives up.
// Exit status 0 when every check holds, 77 when nginx is not installed.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { configRecord, launchChromium, startServer, startWeb } from './chromium.mjs';
import { freePort, nginxProgram, shippedBlocks, startNginx, waitFor, withUpstream } from './nginx.mjs';

const argument = (name) => {
  const at = process.argv.indexOf(name);
  if (at < 0 || !process.argv[at + 1]) {
    console.error('usage: node call.test.mjs --case board|origin|cut --host QUENDRIX-HOST --web QUENDRIX-WEB --bin DIR');
    process.exit(2);
  }
  return process.argv[at + 1];
};
const testCase = argument('--case');
const hostProgram = path.resolve(argument('--host'));
const webProgram = path.resolve(argument('--web'));
const binDir = path.resolve(argument('--bin'));
const source = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
if (!nginxProgram) {
  console.log('skipped: nginx is not installed');
  process.exit(77);
}

const { blocks, shown } = shippedBlocks(source);
assert.ok(shown.has('quendrix-host-web.conf'), 'the sysop guide shows the terminal\'s nginx block');

// The keepalive of the test: a ping after 1 s of silence, one a second, 2
// unanswered ones end the call.
const keepalive = [1, 1, 2];
const givesUpMs = (keepalive[0] + keepalive[1] * keepalive[2]) * 1000;

// quendrix-host's web line on a port of the kernel's choosing.
async function startHost(system, work, callerLog) {
  const host = await startServer(hostProgram, [
    '--websocket', '127.0.0.1:0', '--system', system, '--nodes', '2', '--bin', binDir, '--work', work,
    '--caller-log', callerLog, '--keepalive', keepalive.join(','),
  ]);
  return { ...host, port: Number(new URL(host.url).port) };
}

// What the terminal shows, through its screen-reader rows.
const screen = (page) => page.$eval('.xterm-accessibility-tree', (e) => e.innerText);
const lineState = (page) => page.$eval('#line-state', (e) => e.textContent);
const nodeTaken = (system, node) => {
  const online = fs.readFileSync(path.join(system, 'ONLINE.PRO'));
  return online.length >= node * 64 && online[(node - 1) * 64] !== 0;
};
const callerLines = (file) => (fs.existsSync(file) ? fs.readFileSync(file, 'utf8').split('\n').filter(Boolean) : []);

// Types `text` into the terminal and waits until the screen shows `wanted`.
async function answer(page, text, wanted, ms = 5000) {
  await page.keyboard.type(text);
  await waitFor(`the terminal shows ${wanted}`, async () => wanted.test(await screen(page)), ms)
    .catch(async (error) => {
      throw new Error(`${error.message}; the line: ${await lineState(page)}; the screen:\n${await screen(page)}`);
    });
}

const system = fs.mkdtempSync(path.join(os.tmpdir(), 'quendrix-call-'));
const nodes = path.join(system, 'nodes');
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'quendrix-call-nginx-'));
const callerLog = path.join(system, 'callers.log');
let web;
let host;
let nginx;
let chromium;
let other;
try {
  fs.writeFileSync(path.join(system, 'CONFIG.PRO'), configRecord(2));
  fs.writeFileSync(path.join(system, 'ONLINE.PRO'), Buffer.alloc(2 * 64));
  web = await startWeb(webProgram, system, ['--call-url', '/call/']);
  host = await startHost(system, nodes, callerLog);
  const proxyPort = await freePort();
  const locations = withUpstream(blocks.get('quendrix-web.conf'), '127.0.0.1:8023', `127.0.0.1:${new URL(web.url).port}`) +
    withUpstream(blocks.get('quendrix-host-web.conf'), '127.0.0.1:8024', `127.0.0.1:${host.port}`);
  // nginx reaches the host from an address of its own: the caller log must
  // name the browser (127.0.0.1), not the proxy (127.0.0.3).
  nginx = await startNginx(work, proxyPort, locations, '        proxy_bind 127.0.0.3;');
  const site = `http://127.0.0.1:${proxyPort}`;
  chromium = await launchChromium();

  if (testCase === 'origin') {
    other = http.createServer((request, response) => {
      response.writeHead(200, { 'Content-Type': 'text/html' });
      response.end('<!DOCTYPE html><title>another site</title>');
    });
    const otherPort = await freePort();
    await new Promise((done) => other.listen(otherPort, '127.0.0.1', done));
    const page = await chromium.browser.newPage();
    await page.goto(`http://127.0.0.1:${otherPort}/`);
    const outcome = await page.evaluate((url) => new Promise((done) => {
      const socket = new WebSocket(url);
      let opened = false;
      socket.onopen = () => { opened = true; };
      socket.onclose = (event) => done({ opened, code: event.code });
    }), `ws://127.0.0.1:${proxyPort}/call/line`);
    assert.equal(outcome.opened, false, 'a page of another origin opened a line');
    await waitFor('the host says it refused the line', async () => /refused a web line from 127\.0\.0\.1/.test(host.said()), 3000);
    assert.deepEqual(callerLines(callerLog), [], 'no call started');
    assert.equal(nodeTaken(system, 1), false);
    console.log('call test (origin): every check holds');
  } else {
    const page = await chromium.browser.newPage();
    await page.setViewport({ width: 390, height: 800 });
    await page.goto(`${site}/call/`);
    await waitFor('the host asks the name', async () => /Your name:/.test(await screen(page)), 8000);
    // Readable at 390 px: the whole terminal fits, nothing scrolls sideways.
    const widths = await page.evaluate(() => [document.documentElement.scrollWidth,
      document.querySelector('.xterm-screen').getBoundingClientRect().right]);
    assert.ok(widths[0] <= 390 && widths[1] <= 390, `the page is wider than 390 px: ${widths}`);
    await answer(page, 'Browser Caller\r', /Your city:/);
    await answer(page, 'Webville\r', /Your choice:/);
    assert.match(await screen(page), /node 1/);
    await answer(page, '1', /QUENDRIX/, 8000);
    await waitFor('the board shows the caller', async () => /Browser Caller\s+Webville/.test(await screen(page)), 5000);

    // The board page behind the same server name: the caller's row, and
    // the link to call.
    const board = await chromium.browser.newPage();
    await board.goto(`${site}/who/`);
    await waitFor('the board page shows the caller', async () => (await board.$$eval('#rows .row',
      (rows) => rows.map((r) => r.textContent))).some((r) => /Browser Caller.*Webville/.test(r)), 5000);
    assert.equal(await board.$eval('p.call a', (a) => [a.textContent, a.getAttribute('href')].join(' ')),
      'Call this board /call/');
    // The terminal draws only while its tab is in front.
    await page.bringToFront();

    if (testCase === 'board') {
      await page.keyboard.press('Enter');
      await waitFor('the menu again', async () => /\[G\] Goodbye\s+Your choice:/.test(await screen(page)), 5000)
        .catch(async (error) => { throw new Error(`${error.message}; the screen:\n${await screen(page)}`); });
      await page.keyboard.type('G');
      await waitFor('the node is free within a second', () => !nodeTaken(system, 1), 1000);
      await waitFor('the page says the line is closed', async () => /The line is closed/.test(await lineState(page)), 5000);
      assert.equal(await page.$eval('#call-again', (b) => b.hidden), false, 'the page offers to call again');
      await waitFor('the call is in the caller log', () => callerLines(callerLog).length === 1, 2000);
      const logged = callerLines(callerLog)[0];
      assert.match(logged, /name="Browser Caller" city="Webville"/);
      assert.match(logged, /peer=127\.0\.0\.1:0 /, `the caller log names the browser, not the proxy: ${logged}`);
      assert.match(logged, /end=goodbye/);
      assert.match(logged, / via=web$/);

      // Called again, a paste longer than a frame may be (the page sends
      // it in pieces, the line stays open), and the tab closed: logged off
      // at once.
      await page.click('#call-again');
      await waitFor('the host asks the name again', async () => /Your name:/.test(await screen(page)), 8000);
      await page.evaluate((text) => {
        const pasted = new DataTransfer();
        pasted.setData('text/plain', text);
        document.querySelector('.xterm-helper-textarea').dispatchEvent(
          new ClipboardEvent('paste', { clipboardData: pasted, bubbles: true, cancelable: true }));
      }, 'x'.repeat(10000));
      await answer(page, '\r', /Your city:/);
      await answer(page, 'Nowhere\r', /Your choice:/);
      assert.equal(nodeTaken(system, 1), true);
      await page.close();
      await waitFor('the node is free within a second of the tab\'s closing', () => !nodeTaken(system, 1), 1000);
      await waitFor('the second call is in the caller log', () => callerLines(callerLog).length === 2, 2000);
      assert.match(callerLines(callerLog)[1], new RegExp(`name="${'x'.repeat(35)}" city="Nowhere" .* via=web$`));
      console.log('call test (board): every check holds');
    } else if (testCase === 'cut') {
      nginx.child.kill('SIGSTOP');
      const cut = Date.now();
      await waitFor('the node is free after the keepalive gives up', () => !nodeTaken(system, 1), givesUpMs + 4000);
      const took = Date.now() - cut;
      assert.ok(took >= givesUpMs - 1500, `the node was freed after ${took} ms, before the keepalive could give up`);
      await waitFor('the call is in the caller log', () => callerLines(callerLog).length === 1, 2000);
      assert.match(callerLines(callerLog)[0], / via=web$/);
      await waitFor('the host says the line is gone', async () => /answered no ping/.test(host.said()), 1000);
      nginx.child.kill('SIGCONT');
      await waitFor('the page says the line is closed', async () => /The line is closed/.test(await lineState(page)), 10000);
      console.log('call test (cut): every check holds');
    } else {
      throw new Error(`no case ${testCase}`);
    }
  }
} catch (error) {
  console.error(`call test (${testCase}) failed: ${error.stack || error}`);
  if (host) console.error(host.said());
  try { console.error(fs.readFileSync(path.join(work, 'error.log'), 'utf8').split('\n').slice(-20).join('\n')); } catch {}
  process.exitCode = 1;
} finally {
  if (chromium) await chromium.close().catch(() => {});
  if (other) other.close();
  if (nginx) await nginx.stop().catch(() => {});
  if (host) await host.stop().catch(() => {});
  if (web) await web.stop().catch(() => {});
  fs.rmSync(system, { recursive: true, force: true });
  fs.rmSync(work, { recursive: true, force: true });
}
