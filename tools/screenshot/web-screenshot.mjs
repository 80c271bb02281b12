// SPDX-License-Identifier: MIT
// Renders the live board page of quendrix-web in Debian's chromium into a
// PNG, for the README:
//   node tools/screenshot/web-screenshot.mjs --web PROGRAM --dir SYSTEM-DIR --out PNG [--history FILE]
// With --history the server keeps that history, and the picture shows it
// under the board.
import fs from 'node:fs';
import path from 'node:path';
import { launchChromium, startWeb } from '../../tests/browser/chromium.mjs';

const option = (name) => {
  const at = process.argv.indexOf(name);
  if (at < 0 || !process.argv[at + 1]) {
    console.error('usage: node web-screenshot.mjs --web PROGRAM --dir SYSTEM-DIR --out PNG');
    process.exit(2);
  }
  return path.resolve(process.argv[at + 1]);
};
const webProgram = option('--web');
const systemDir = option('--dir');
const out = option('--out');
const historyFile = process.argv.includes('--history') ? option('--history') : null;

let web;
let chromium;
try {
  web = await startWeb(webProgram, systemDir, historyFile ? ['--history', historyFile] : []);
  chromium = await launchChromium();
  const page = await chromium.browser.newPage();
  await page.setViewport({ width: 900, height: historyFile ? 1000 : 420, deviceScaleFactor: 1 });
  await page.goto(web.url, { waitUntil: 'load' });
  await page.waitForFunction(() => document.getElementById('state').textContent === 'live', { timeout: 5000 });
  if (historyFile) {
    await page.waitForFunction(() => document.querySelectorAll('#calls .call').length > 0 &&
      document.querySelectorAll('#usage rect.bar').length > 0, { timeout: 5000 });
  }
  await page.evaluateHandle('document.fonts.ready');
  const screen = await page.$('body');
  fs.mkdirSync(path.dirname(out), { recursive: true });
  await screen.screenshot({ path: out });
  console.log(`web screenshot: wrote ${out}`);
} catch (error) {
  console.error(`web screenshot: ${error.stack || error}`);
  process.exitCode = 1;
} finally {
  if (chromium) await chromium.close().catch(() => {});
  if (web) await web.stop().catch(() => {});
}
