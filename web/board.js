// Keeps the board page live: listens to /events and redraws only the rows
// that changed. Every text goes into the page as text, never as markup.
'use strict';

(() => {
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
  events.addEventListener('unavailable', (event) => {
    if (event.lastEventId) showTime(Number(event.lastEventId));
    problem.textContent = 'the board cannot be read: ' + event.data;
    problem.hidden = false;
  });
  events.addEventListener('error', () => {
    setState('not live: the server cannot be reached', false);
  });
})();
