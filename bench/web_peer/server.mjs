// SPDX-License-Identifier: MIT
// The web benchmark's peer: a plain Node.js server of the same routes as
// quendrix-web (/api/nodes, /events, /healthz) on the same board, written
// the way one would with Node's own modules and nothing else. It reads the
// board by the same rules for the bench's board (ONLINE.PRO's 64-byte
// records, QUENDRIX.N, kemblaro.N; names as they are, bytes above 127 as
// Latin-1), keeps /api/nodes as one buffer with an entity tag and a gzip
// form made once per change, and sends each event stream the whole board
// when it opens and the changed rows after that.
//
//   node server.mjs DIR NODES
//
// Prints "listening on 127.0.0.1:PORT" once it listens (on a free port).
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import zlib from 'node:zlib';

const [dir, nodeCountText] = process.argv.slice(2);
const nodeCount = Number(nodeCountText);

const shown = (bytes) => {
  let text = '';
  for (const b of bytes) text += b < 0x20 || b === 0x7f ? '.' : String.fromCharCode(b);
  return text;
};
const field = (bytes) => {
  const end = bytes.indexOf(0);
  return shown(end < 0 ? bytes : bytes.subarray(0, end));
};
const nodeText = (name) => {
  let bytes;
  try {
    bytes = fs.readFileSync(path.join(dir, name));
  } catch {
    return null;
  }
  const first = bytes.subarray(0, 100);
  const end = first.indexOf(0);
  return shown((end < 0 ? first : first.subarray(0, end)).subarray(0, 21));
};

const readBoard = () => {
  let online;
  try {
    online = fs.readFileSync(path.join(dir, 'ONLINE.PRO'));
  } catch {
    return null;
  }
  const rows = [];
  const records = Math.min(nodeCount, Math.floor(online.length / 64));
  for (let k = 1; k <= records; k++) {
    const record = online.subarray((k - 1) * 64, k * 64);
    const sysop = nodeText(`kemblaro.${k}`);
    const name = field(record.subarray(0, 36));
    if (sysop !== null) rows.push({ node: k, state: 'sysop', name: '', city: '', activity: sysop });
    else if (name) {
      const activity = nodeText(`QUENDRIX.${k}`);
      rows.push({ node: k, state: 'caller', name, city: field(record.subarray(36, 64)),
        activity: activity === null ? 'Browsing' : activity });
    } else rows.push({ node: k, state: 'waiting', name: '', city: '', activity: '' });
  }
  return { node_count: nodeCount, nodes: rows };
};

let board = null;
let rowTexts = [];
let api = null;
const streams = new Set();

const publish = (next) => {
  const texts = next.nodes.map((row) => JSON.stringify(row));
  const json = JSON.stringify(next);
  const body = Buffer.from(json + '\n');
  const tag = '"' + crypto.createHash('sha1').update(body).digest('hex').slice(0, 16) + '"';
  api = { body, gzip: zlib.gzipSync(body), tag, gzipTag: tag.slice(0, -1) + '-gzip"' };
  const id = Date.now();
  if (board !== null) {
    const changed = [];
    texts.forEach((text, i) => { if (text !== rowTexts[i]) changed.push(text); });
    const event = `event: change\nid: ${id}\ndata: {"node_count":${nodeCount},"row_count":${texts.length},` +
      `"nodes":[${changed.join(',')}]}\n\n`;
    for (const stream of streams) stream.write(event);
  }
  board = next;
  rowTexts = texts;
  api.event = `event: board\nid: ${id}\nretry: 1000\ndata: ${json}\n\n`;
};

const look = () => {
  const next = readBoard();
  if (next === null) return;
  const texts = next.nodes.map((row) => JSON.stringify(row));
  if (board !== null && texts.length === rowTexts.length && texts.every((t, i) => t === rowTexts[i])) return;
  publish(next);
};

let soon = null;
fs.watch(dir, () => {
  if (soon === null) soon = setTimeout(() => { soon = null; look(); }, 20);
});
setInterval(look, 1000);
look();

const server = http.createServer((request, response) => {
  const url = request.url.split('?')[0];
  if (url === '/api/nodes') {
    const gzip = /\bgzip\b/.test(request.headers['accept-encoding'] || '');
    const tag = gzip ? api.gzipTag : api.tag;
    const headers = { 'Content-Type': 'application/json; charset=utf-8', 'Cache-Control': 'no-cache', ETag: tag,
      Vary: 'Accept-Encoding' };
    if (request.headers['if-none-match'] === tag) {
      response.writeHead(304, headers);
      response.end();
      return;
    }
    const body = gzip ? api.gzip : api.body;
    if (gzip) headers['Content-Encoding'] = 'gzip';
    headers['Content-Length'] = body.length;
    response.writeHead(200, headers);
    response.end(body);
  } else if (url === '/events') {
    response.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-store' });
    response.write(api.event);
    streams.add(response);
    request.on('close', () => streams.delete(response));
  } else if (url === '/healthz') {
    response.writeHead(200, { 'Content-Type': 'text/plain; charset=utf-8' });
    response.end('ok\n');
  } else {
    response.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' });
    response.end('not found\n');
  }
});
server.keepAliveTimeout = 60000;
server.maxConnections = 100000;
server.listen(0, '127.0.0.1', () => {
  console.log(`listening on 127.0.0.1:${server.address().port}`);
});
for (const signal of ['SIGTERM', 'SIGINT']) process.on(signal, () => process.exit(0));
