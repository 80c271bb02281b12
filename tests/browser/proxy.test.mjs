// SPDX-License-Identifier: MIT
// The live page behind a real nginx, configured with the documented
// location block (examples/nginx/quendrix-web.conf, the one the README and
// docs show; only the server's port is the test's own), in Debian's
// chromium:
//   node tests/browser/proxy.test.mjs --web build/bin/quendrix-web
// quendrix-web is stopped for 4 s (nginx answers 502 meanwhile) and
// started again: the open page says it is not live, then is live again by
// itself within 5 s. A page opened while every event stream is taken (503
// with Retry-After) waits as asked and is live once a stream is free.
// Exit status 0 when every check holds, 77 when nginx is not installed.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchChromium, onlineRecord, startWeb } from './chromium.mjs';
import { freePort, nginxProgram, shippedBlocks, sleep, startNginx, waitFor, withUpstream } from './nginx.mjs';

const webIndex = process.argv.indexOf('--web');
if (webIndex < 0 || !process.argv[webIndex + 1]) {
  console.error('usage: node proxy.test.mjs --web PATH-TO-quendrix-web');
  process.exit(2);
}
const webProgram = path.resolve(process.argv[webIndex + 1]);
const source = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
if (!nginxProgram) {
  console.log('skipped: nginx is not installed');
  process.exit(77);
}

// The location block as documented, and every copy of it in the docs.
const { blocks, shown } = shippedBlocks(source);
const snippet = blocks.get('quendrix-web.conf');
assert.ok(shown.has('quendrix-web.conf'), 'the docs show the nginx block');

const system = fs.mkdtempSync(path.join(os.tmpdir(), 'quendrix-proxy-'));
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'quendrix-nginx-'));
let web;
let nginx;
let chromium;
try {
  fs.writeFileSync(path.join(system, 'ONLINE.PRO'), Buffer.concat([onlineRecord('Alice Smith', 'Springfield')]));
  fs.writeFileSync(path.join(system, 'QUENDRIX.1'), 'Reading');
  web = await startWeb(webProgram, system, ['--max-streams', '1']);
  const webPort = Number(new URL(web.url).port);
  const proxyPort = await freePort();
  nginx = await startNginx(work, proxyPort, withUpstream(snippet, '127.0.0.1:8023', `127.0.0.1:${webPort}`));
  const pageUrl = `http://127.0.0.1:${proxyPort}/who/`;

  chromium = await launchChromium();
  const state = (page) => page.$eval('#state', (e) => e.textContent);
  const first = await chromium.browser.newPage();
  await first.goto(pageUrl, { waitUntil: 'load' });
  await waitFor('the page is live through the proxy', async () => (await state(first)) === 'live', 5000);
  assert.match((await first.$$eval('#rows .row', (rows) => rows.map((r) => r.textContent)))[0], /Alice Smith.*Reading/);

  // The server stops for 4 s: nginx answers 502, the page is not live.
  await web.stop();
  await waitFor('the page says it is not live', async () => /^not live/.test(await state(first)), 5000);
  const meanwhile = await fetch(`${pageUrl}events`);
  assert.equal(meanwhile.status, 502, 'nginx answers 502 while the server is away');
  await sleep(4000);
  assert.match(await state(first), /^not live/);
  web = await startWeb(webProgram, system, ['--max-streams', '1'], webPort);
  const back = await waitFor('the page is live again by itself', async () => (await state(first)) === 'live', 8000);
  assert.ok(back <= 5000, `live again ${back} ms after the server was back`);

  // Every stream taken (the first page holds the one): a page opened now
  // gets 503 with Retry-After, says it is not live, and waits as asked.
  const limited = await fetch(`${pageUrl}events`);
  assert.equal(limited.status, 503);
  assert.equal(limited.headers.get('retry-after'), '10');
  const second = await chromium.browser.newPage();
  const openedAt = Date.now();
  await second.goto(pageUrl, { waitUntil: 'load' });
  await waitFor('the second page says it is not live', async () => /^not live/.test(await state(second)), 5000);
  await first.close();  // a stream is free again
  await waitFor('the second page is live', async () => (await state(second)) === 'live', 20000);
  const waited = Date.now() - openedAt;
  assert.ok(waited >= 9000, `the second page tried again after ${waited} ms, before its Retry-After of 10 s`);
  console.log('proxy test: every check holds');
} catch (error) {
  console.error(`proxy test failed: ${error.stack || error}`);
  try { console.error(fs.readFileSync(path.join(work, 'error.log'), 'utf8').split('\n').slice(-20).join('\n')); } catch {}
  process.exitCode = 1;
} finally {
  if (chromium) await chromium.close().catch(() => {});
  if (web) await web.stop().catch(() => {});
  if (nginx) await nginx.stop().catch(() => {});
  fs.rmSync(system, { recursive: true, force: true });
  fs.rmSync(work, { recursive: true, force: true });
}
