// SPDX-License-Identifier: MIT
// The history under the board: the last callers and the nodes in use over
// the last 24 hours, one bar a quarter hour, drawn from each `history`
// event of the board's stream. Every text goes into the page as text.
'use strict';

(() => {
  const calls = document.getElementById('calls');
  const usage = document.getElementById('usage');
  const note = document.getElementById('usage-note');
  if (calls === null || usage === null) return;
  const svg = 'http://www.w3.org/2000/svg';

  // The list's columns: start (from 1) and width, as quendrix-who --last
  // prints them.
  const columns = [[1, 4], [7, 24], [33, 15], [50, 16], [68, 12]];

  const fitted = (text, width) => {
    const characters = Array.from(text).slice(0, width);
    return characters.join('') + ' '.repeat(width - characters.length);
  };
  const two = (n) => String(n).padStart(2, '0');
  const clock = (date) => `${two(date.getHours())}:${two(date.getMinutes())}`;
  const when = (ms) => {
    const d = new Date(ms);
    return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${clock(d)}`;
  };
  const howLong = (ms) => {
    const minutes = Math.floor(ms / 60000);
    if (minutes < 1) return '<1m';
    if (minutes < 60) return `${minutes}m`;
    return `${Math.floor(minutes / 60)}h ${two(minutes % 60)}m`;
  };

  const callRow = (call) => {
    const row = document.createElement('div');
    row.className = 'line call c7';
    row.dataset.id = String(call.id);
    let length = call.end === null ? 'on now' : howLong(call.end - call.start);
    if (call.ended === 'stop' || call.ended === 'crash') length += ' ' + call.ended;
    const texts = [String(call.node).padStart(4, ' '), call.kind === 'sysop' ? 'SysOp' : call.name,
      call.kind === 'sysop' ? '' : call.city, when(call.start), length];
    let at = 1;
    texts.forEach((text, i) => {
      const [start, width] = columns[i];
      const cell = document.createElement('span');
      cell.className = i === 0 ? 'c1' : (call.kind === 'sysop' ? 'c5' : 'c6');
      cell.textContent = fitted(text, width);
      row.append(' '.repeat(start - at), cell);
      at = start + width;
    });
    return row;
  };

  const drawCalls = (list) => {
    const rows = list.length === 0
      ? [Object.assign(document.createElement('div'), { className: 'line c7', textContent: 'No calls kept yet.' })]
      : list.map(callRow);
    calls.replaceChildren(...rows);
  };

  const element = (name, attributes, text) => {
    const e = document.createElementNS(svg, name);
    for (const [key, value] of Object.entries(attributes)) e.setAttribute(key, String(value));
    if (text !== undefined) e.textContent = text;
    return e;
  };

  // 96 bars of 10 units over a base line; hours marked every three.
  const drawUsage = (use, nodeCount) => {
    const top = 18, height = 100, base = top + height;
    const most = Math.max(1, nodeCount, ...use.bars);
    const parts = [element('line', { x1: 0, y1: base, x2: use.bars.length * 10, y2: base, class: 'axis' }),
      element('text', { x: 0, y: top - 4, class: 'scale' }, `${most} node${most === 1 ? '' : 's'}`)];
    use.bars.forEach((count, i) => {
      const from = new Date(use.from + i * use.quarter_hour);
      const to = new Date(use.from + (i + 1) * use.quarter_hour);
      const h = Math.round(count / most * height);
      const bar = element('rect', { x: i * 10 + 1, y: base - h, width: 8, height: h, class: 'bar' });
      bar.dataset.count = String(count);
      bar.append(element('title', {}, `${clock(from)}-${clock(to)}: ${count} of ${most} in use`));
      parts.push(bar);
      // An hour's mark that would run past the chart's edge is left out.
      if (from.getMinutes() === 0 && from.getHours() % 3 === 0 && i * 10 + 50 <= use.bars.length * 10) {
        parts.push(element('text', { x: i * 10, y: base + 18, class: 'hour' }, clock(from)));
      }
    });
    usage.setAttribute('viewBox', `0 0 ${use.bars.length * 10} ${base + 24}`);
    usage.replaceChildren(...parts);
    if (note !== null) {
      note.textContent = `Each bar: the nodes in use at any time in its quarter hour, of ${most}. ` +
        `From ${when(use.from)} to ${when(use.from + use.bars.length * use.quarter_hour)} (this browser's time).`;
    }
  };

  document.addEventListener('quendrix-history', (event) => {
    const history = JSON.parse(event.detail);
    drawCalls(history.last.calls);
    drawUsage(history.usage, history.node_count);
  });
})();
