// Keeps the board page live: listens to /events, which sends the whole
// board when the stream opens (also after a reconnect) and then only the
// rows that changed, and redraws only those rows. Every text goes into the page as text, never as markup.
'use strict';

(() => {
  const screen = document.getElementById('screen');
  const rows = document.getElementById('rows');
  const state = document.getElementById('state');
  const changed = document.getElementById('changed');
  const problem = document.getElementById('problem');
  const sysopText = screen.dataset.sysopText;
  const waitingText = screen.dataset.waitingText;

  // The board's columns: start (from 1) and width, as on the terminal.
  const columns = {
    node: [1, 4], name: [7, 33], city: [42, 15], status: [59, 21],
  };
  const gap = (before, after) =>
    ' '.repeat(columns[after][0] - columns[before][0] - columns[before][1]);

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

  // The same elements the server draws for a row.
  const rowElement = (node) => {
    const row = document.createElement('div');
    row.className = 'row';
    row.dataset.node = String(node.node);
    const number = String(node.node);
    row.append(span('c1', ' '.repeat(columns.node[1] - number.length) + number), gap('node', 'name'));
    let classes = 'c6';
    let name = node.name;
    let status = fitted(node.activity, columns.status[1]);
    if (node.state === 'waiting') {
      classes = 'c7';
      name = waitingText;
      status = ' '.repeat(columns.status[1] + 1);
    } else if (node.state === 'sysop') {
      classes = attributeClasses(node.node & 0xff);
      name = sysopText;
    }
    row.append(span(classes, fitted(name, columns.name[1])), gap('name', 'city'),
      span(classes, fitted(node.city, columns.city[1])), gap('city', 'status'),
      span(classes, status));
    return row;
  };

  const showTime = (milliseconds) => {
    const when = new Date(milliseconds);
    changed.dateTime = String(milliseconds);
    changed.textContent = when.toISOString().slice(0, 19).replace('T', ' ') + ' UTC';
  };

  const draw = (board) => {
    const nodes = board.nodes;
    nodes.forEach((node, i) => {
      const wanted = rowElement(node);
      const present = rows.children[i];
      if (present === undefined) rows.append(wanted);
      else if (!present.isEqualNode(wanted)) present.replaceWith(wanted);
    });
    while (rows.children.length > nodes.length) rows.lastElementChild.remove();
  };

  // A change: the rows given, whole, and the board's number of rows.
  const apply = (change) => {
    change.nodes.forEach((node) => {
      const at = node.node - 1;
      const wanted = rowElement(node);
      const present = rows.children[at];
      if (present !== undefined) present.replaceWith(wanted);
      else if (at === rows.children.length) rows.append(wanted);
    });
    while (rows.children.length > change.row_count) rows.lastElementChild.remove();
  };

  const setState = (text, live) => {
    state.textContent = text;
    screen.classList.toggle('not-live', !live);
  };

  const events = new EventSource('events');  // relative: the page may sit below a proxy's path
  events.addEventListener('open', () => setState('live', true));
  events.addEventListener('board', (event) => {
    draw(JSON.parse(event.data));
    if (event.lastEventId) showTime(Number(event.lastEventId));
    problem.hidden = true;
    setState('live', true);
  });
  events.addEventListener('change', (event) => {
    apply(JSON.parse(event.data));
    if (event.lastEventId) showTime(Number(event.lastEventId));
    problem.hidden = true;
    setState('live', true);
  });
  events.addEventListener('unavailable', (event) => {
    if (event.lastEventId) showTime(Number(event.lastEventId));
    problem.textContent = 'the board cannot be read: ' + event.data;
    problem.hidden = false;
  });
  // The history under the board draws itself (history.js).
  events.addEventListener('history', (event) => {
    document.dispatchEvent(new CustomEvent('quendrix-history', { detail: event.data }));
  });
  events.addEventListener('error', () => {
    setState('not live: the server cannot be reached', false);
  });
})();
