// SPDX-License-Identifier: MIT
// Real nginx for the browser tests, configured with the location blocks as
// shipped in examples/nginx/ (only the addresses are the test's own), and
// the helpers the tests share.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';

export const nginxProgram = ['/usr/sbin/nginx', '/usr/bin/nginx'].find((p) => fs.existsSync(p));

export const freePort = () => new Promise((resolve, reject) => {
  const probe = net.createServer();
  probe.once('error', reject);
  probe.listen(0, '127.0.0.1', () => {
    const { port } = probe.address();
    probe.close(() => resolve(port));
  });
});

export async function waitFor(what, test, timeoutMs) {
  const start = Date.now();
  for (;;) {
    if (await test()) return Date.now() - start;
    if (Date.now() - start > timeoutMs) throw new Error(`not within ${timeoutMs} ms: ${what}`);
    await new Promise((done) => setTimeout(done, 50));
  }
}

export const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

// The shipped location blocks by file name, each checked to be what every
// nginx block of the docs shows: each block there is one of these files.
export function shippedBlocks(source) {
  const dir = path.join(source, 'examples/nginx');
  const blocks = new Map(fs.readdirSync(dir).map((name) => [name, fs.readFileSync(path.join(dir, name), 'utf8')]));
  const shown = new Set();
  for (const doc of ['README.md', 'docs/web.md', 'docs/sysop-guide.md']) {
    const file = path.join(source, doc);
    if (!fs.existsSync(file)) continue;
    for (const block of fs.readFileSync(file, 'utf8').matchAll(/```nginx\n([\s\S]*?)```/g)) {
      const name = [...blocks].find(([, text]) => text === block[1]);
      assert.ok(name, `the nginx block of ${doc} is one of examples/nginx/:\n${block[1]}`);
      shown.add(name[0]);
    }
  }
  return { blocks, shown };
}

// A shipped block with its default upstream address replaced by `upstream`.
export function withUpstream(block, fromAddress, upstream) {
  const location = block.replace(fromAddress, upstream);
  assert.notEqual(location, block, `the block names the default address ${fromAddress}`);
  return location;
}

// nginx in the foreground, one process, every file of its own in `work`,
// one server on 127.0.0.1:`port` with these location blocks (and any more
// lines of the test's own in `serverLines`).
export async function startNginx(work, port, locations, serverLines = '') {
  for (const d of ['body', 'proxy', 'fastcgi', 'uwsgi', 'scgi']) fs.mkdirSync(path.join(work, d), { recursive: true });
  fs.writeFileSync(path.join(work, 'nginx.conf'), `daemon off;
master_process off;
worker_processes 1;
pid ${work}/nginx.pid;
error_log ${work}/error.log info;
events { worker_connections 256; }
http {
    access_log ${work}/access.log;
    client_body_temp_path ${work}/body;
    proxy_temp_path ${work}/proxy;
    fastcgi_temp_path ${work}/fastcgi;
    uwsgi_temp_path ${work}/uwsgi;
    scgi_temp_path ${work}/scgi;
    server {
        listen 127.0.0.1:${port};
${serverLines}
${locations}
    }
}
`);
  const child = spawn(nginxProgram, ['-p', work, '-c', path.join(work, 'nginx.conf'), '-e', path.join(work, 'error.log')],
    { stdio: ['ignore', 'ignore', 'pipe'] });
  let err = '';
  child.stderr.on('data', (d) => { err += d; });
  const ended = new Promise((done) => child.once('exit', (code, signal) => done({ code, signal })));
  await waitFor('nginx listens', () => new Promise((resolve) => {
    if (child.exitCode !== null) throw new Error(`nginx ended: ${err}`);
    const socket = net.connect(port, '127.0.0.1');
    socket.once('connect', () => { socket.destroy(); resolve(true); });
    socket.once('error', () => resolve(false));
  }), 5000);
  return {
    child,
    async stop() {
      if (child.signalCode === 'SIGSTOP') child.kill('SIGCONT');
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      return ended;
    },
  };
}
