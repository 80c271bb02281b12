// SPDX-License-Identifier: MIT
// Keeps the board page live: listens to /events, which sends the whole
// board when the stream opens (also after a reconnect) and then only the
// rows that changed, and redraws only those rows. Every text goes into the
// page as text, never as markup.
'use strict';

(() => {

  // Reads the Server-Sent Events at `url` and opens the stream again after
  // any interruption: a network error, an error status (a proxy's 502, 503
  // or 504, the server's 503 when its streams are all taken), a stream that
  // ends, or one that stays silent longer than the server's keep-alive
  // allows. Between attempts it waits a capped, doubling delay with jitter,
  // and at least what a Retry-After asks. A stream the server ends for its
  // age says so first (`again`): the next opens within a second, unseen. `handlers` gets each event by its
  // name (data, id), and `lost` (why) whenever the stream is not open.
  function keepStreaming(url, handlers) {
    const firstDelay = 500;   // ms
    const longestDelay = 4000;  // so that a server back is live again within 5 s
    const silentLimit = 50000;  // the server sends a comment every 20 s
    let failures = 0;
    let again = false;  // the server asked for a new stream

    const delayAfter = (retryAfterSeconds) => {
      const backoff = Math.min(longestDelay, firstDelay * 2 ** Math.min(failures, 10));
      const jittered = backoff / 2 + Math.random() * backoff / 2;
      const asked = Number.isFinite(retryAfterSeconds) && retryAfterSeconds > 0
        ? Math.min(retryAfterSeconds, 3600) * 1000 + Math.random() * 1000 : 0;
      return Math.max(jittered, asked);
    };

    // One block of the stream: its lines up to a blank one.
    const dispatch = (block) => {
      let name = 'message';
      let id = '';
      const data = [];
      for (const line of block.split('\n')) {
        if (line === '' || line.startsWith(':')) continue;
        const colon = line.indexOf(':');
        const field = colon < 0 ? line : line.slice(0, colon);
        let value = colon < 0 ? '' : line.slice(colon + 1);
        if (value.startsWith(' ')) value = value.slice(1);
        if (field === 'event') name = value;
        else if (field === 'data') data.push(value);
        else if (field === 'id') id = value;
      }
      if (name === 'again') {
        again = true;
        return;
      }
      if (data.length > 0 && Object.prototype.hasOwnProperty.call(handlers, name) && name !== 'lost') {
        handlers[name](data.join('\n'), id);
      }
    };

    const attempt = async () => {
      const stop = new AbortController();
      let silence;
      const heard = () => {
        clearTimeout(silence);
        silence = setTimeout(() => stop.abort(), silentLimit);
      };
      let retryAfter = NaN;
      let why = 'the server cannot be reached';
      try {
        heard();
        const response = await fetch(url, { cache: 'no-store', signal: stop.signal,
          headers: { Accept: 'text/event-stream' } });
        if (!response.ok || !response.body) {
          retryAfter = Number(response.headers.get('Retry-After'));
          why = response.status === 503 ? 'the server is busy' : 'the server cannot be reached';
          throw new Error(String(response.status));
        }
        const reader = response.body.getReader();
        const decoder = new TextDecoder();
        let pending = '';
        let opened = false;
        for (;;) {
          const { value, done } = await reader.read();
          if (done) break;
          heard();
          pending += decoder.decode(value, { stream: true }).replace(/\r\n?/g, '\n');
          let end;
          while ((end = pending.indexOf('\n\n')) >= 0) {
            dispatch(pending.slice(0, end));
            pending = pending.slice(end + 2);
            if (!opened) {
              opened = true;
              failures = 0;
            }
          }
          if (again || pending.length > 1 << 20) break;  // no event is that long
        }
      } catch (error) {
        // Told below.
      } finally {
        clearTimeout(silence);
        stop.abort();
      }
      if (again) {
        again = false;
        setTimeout(attempt, Math.random() * 1000);
        return;
      }
      handlers.lost(why);
      const wait = delayAfter(retryAfter);
      failures += 1;
      setTimeout(attempt, wait);
    };
    attempt();
  }
  const screen = document.getElementById('screen');
  const rows = document.getElementById('rows');
  const state = document.getElementById('state');
  const changed = document.getElementById('changed');
  const problem = document.getElementById('problem');
  const sysopText = screen.dataset.sysopText;
  const waitingText = screen.dataset.waitingText;

  // The board's columns as the server lays them out: where each starts
  // (from 1), its width and rule, the node's member it shows, whether it is
  // right-aligned, its own colour (0: the row's); a waiting row is blank to
  // each rule after the column `blank_after`.
  const layout = JSON.parse(screen.dataset.layout);
  const columns = layout.columns;
  const gap = (k) => ' '.repeat(k === 0 ? columns[0].start - 1
    : columns[k].start - columns[k - 1].start - columns[k - 1].width);

  // A text cut to `width` characters and filled with blanks to it.
  const fitted = (text, width) => {
    const characters = Array.from(text).slice(0, width);
    return characters.join('') + ' '.repeat(width - characters.length);
  };

  const span = (classes, text) => {
    const element = document.createElement('span');
    element.className = classes;
    element.textContent = text;
    return element;
  };

  // A PC attribute byte: foreground, background, blink. Text that would be
  // the colour of its background is shown in the bright form of that colour.
  const readableAttribute = (attribute) =>
    ((attribute & 0x0f) === ((attribute >> 4) & 0x07)) ? (attribute | 0x08) : attribute;
  const attributeClasses = (attribute) => {
    const shown = readableAttribute(attribute);
    return `f${shown & 0x0f} b${(shown >> 4) & 0x07}` + ((shown & 0x80) ? ' blink' : '');
  };

  // The text of a node's member that a column shows.
  const fieldText = (node, column) => {
    if (column.field === 'name') {
      if (node.state === 'waiting') return waitingText;
      if (node.state === 'sysop') return sysopText;
    }
    return String(node[column.field] ?? '');
  };

  // The cell a node shows in column k, as the server draws it.
  const cell = (node, k) => {
    const column = columns[k];
    if (node.state === 'waiting' && k > layout.blank_after) return ' '.repeat(column.rule);
    const text = fitted(fieldText(node, column), column.width);
    if (!column.right_aligned) return text;
    const shown = text.replace(/ +$/, '');
    return ' '.repeat(text.length - shown.length) + shown;
  };

  // The same elements the server draws for a row.
  const rowElement = (node) => {
    const row = document.createElement('div');
    row.className = 'row';
    row.dataset.node = String(node.node);
    let classes = 'c6';
    if (node.state === 'waiting') classes = 'c7';
    else if (node.state === 'sysop') classes = attributeClasses(node.node & 0xff);
    columns.forEach((column, k) => {
      if (gap(k) !== '') row.append(gap(k));
      row.append(span(column.colour !== 0 ? `c${column.colour}` : classes, cell(node, k)));
    });
    return row;
  };

  const showTime = (milliseconds) => {
    const when = new Date(milliseconds);
    changed.dateTime = String(milliseconds);
    changed.textContent = when.toISOString().slice(0, 19).replace('T', ' ') + ' UTC';
  };

  // The board as the page shows it: the nodes' members, row by row.
  let shown = [];

  const draw = (board) => {
    const nodes = board.nodes;
    shown = nodes.map((node) => ({ ...node }));
    nodes.forEach((node, i) => {
      const wanted = rowElement(node);
      const present = rows.children[i];
      if (present === undefined) rows.append(wanted);
      else if (!present.isEqualNode(wanted)) present.replaceWith(wanted);
    });
    while (rows.children.length > nodes.length) rows.lastElementChild.remove();
  };

  // A change: for each node given, the members that changed (a row the
  // board did not have comes whole); the board's number of rows when it
  // changed.
  const apply = (change) => {
    change.nodes.forEach((node) => {
      const at = node.node - 1;
      if (at < shown.length) Object.assign(shown[at], node);
      else if (at === shown.length) shown.push({ ...node });
      else return;
      const wanted = rowElement(shown[at]);
      const present = rows.children[at];
      if (present !== undefined) present.replaceWith(wanted);
      else rows.append(wanted);
    });
    if (change.row_count !== undefined) {
      shown.length = Math.min(shown.length, change.row_count);
      while (rows.children.length > change.row_count) rows.lastElementChild.remove();
    }
  };

  const setState = (text, live) => {
    state.textContent = text;
    screen.classList.toggle('not-live', !live);
  };

  // The stream of the board's events, kept open: read with fetch rather
  // than EventSource, so that an error status and its Retry-After are seen
  // (an EventSource closes for good on an error status).
  // The second version of the stream: only the members that changed.
  keepStreaming('events?v=2', {  // relative: the page may sit below a proxy's path
    board: (data, id) => {
      draw(JSON.parse(data));
      if (id) showTime(Number(id));
      problem.hidden = true;
      setState('live', true);
    },
    fields: (data, id) => {
      apply(JSON.parse(data));
      if (id) showTime(Number(id));
      problem.hidden = true;
      setState('live', true);
    },
    unavailable: (data, id) => {
      if (id) showTime(Number(id));
      problem.textContent = 'the board cannot be read: ' + data;
      problem.hidden = false;
      // The rows are the board last read: not what is true now.
      setState('not live: the board cannot be read', false);
    },
    // The history under the board draws itself (history.js).
    history: (data) => document.dispatchEvent(new CustomEvent('quendrix-history', { detail: data })),
    lost: (why) => setState('not live: ' + why, false),
  });
})();
