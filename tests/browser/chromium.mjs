// SPDX-License-Identifier: MIT
// Debian's chromium, headless, driven through puppeteer-core, and
// quendrix-web started on a free loopback port: shared by the browser test
// and the picture of the page. Nothing is downloaded: the browser is the
// one installed at /usr/bin/chromium.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import puppeteer from 'puppeteer-core';

export const chromiumPath = process.env.QUENDRIX_CHROMIUM || '/usr/bin/chromium';

// A browser with a profile of its own, removed again by close().
export async function launchChromium() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'quendrix-chromium-'));
  const args = [
    '--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    `--user-data-dir=${profile}`,
  ];
  // Chromium's sandbox refuses to start as root.
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  let browser;
  try {
    browser = await puppeteer.launch({ executablePath: chromiumPath, headless: true, args, userDataDir: profile });
  } catch (error) {
    fs.rmSync(profile, { recursive: true, force: true });
    throw error;
  }
  return {
    browser,
    async close() {
      try { await browser.close(); } finally { fs.rmSync(profile, { recursive: true, force: true }); }
    },
  };
}

// A server of ours started with `args`; resolves once its standard output
// shows the address it serves (an http://127.0.0.1:PORT/ URL), with that
// URL, the child, what it said on standard error so far, and stop().
export function startServer(program, args, env = process.env) {
  const name = path.basename(program);
  return new Promise((resolve, reject) => {
    const child = spawn(program, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    const timer = setTimeout(() => { child.kill('SIGKILL'); reject(new Error(`${name} did not start: ${err}`)); }, 5000);
    child.stderr.on('data', (data) => { err += data; });
    child.stdout.on('data', (data) => {
      out += data;
      const found = out.match(/(http:\/\/127\.0\.0\.1:\d+\/)/);
      if (found) {
        clearTimeout(timer);
        const ended = new Promise((done) => child.once('exit', (code, signal) => done({ code, signal })));
        resolve({
          url: found[1],
          child,
          said: () => err,
          // Ends it with SIGTERM; resolves with its exit.
          async stop() {
            if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
            return ended;
          },
        });
      }
    });
    child.once('exit', (code) => { clearTimeout(timer); reject(new Error(`${name} ended (${code}): ${err}`)); });
  });
}

// quendrix-web on 127.0.0.1, on `port` or one of the kernel's choosing;
// resolves once it prints the address it serves.
export function startWeb(program, systemDir, extraArgs = [], port = 0) {
  return startServer(program, ['--listen', `127.0.0.1:${port}`, ...extraArgs],
    { ...process.env, QUENDRIX_SYSTEM_DIR: systemDir });
}

// ONLINE.PRO's records: the name 0-terminated in bytes 0 to 35, the city
// from byte 36 to 63.
export function onlineRecord(name, city = '') {
  const record = Buffer.alloc(64);
  Buffer.from(name, 'latin1').copy(record, 0, 0, 35);
  Buffer.from(city, 'latin1').copy(record, 36, 0, 27);
  return record;
}

export function configRecord(nodes) {
  const config = Buffer.alloc(0x200);
  config.writeUInt16LE(nodes, 0x1bc);
  return config;
}
