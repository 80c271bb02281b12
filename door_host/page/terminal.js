// SPDX-License-Identifier: MIT
// The caller's terminal: 80 by 25 cells in the PC's colours, drawn on a
// canvas (the box and block characters drawn as shapes, not from a font;
// no style elements, which the page's policy would refuse), with the
// screen-reader mode on. The socket at ./line is the door host's line to
// one call: what the host sends (UTF-8) goes into the terminal, what the
// caller types goes to the host. When the line closes the page says so
// and offers to call again.
'use strict';

(() => {
  const columns = 80;
  const rows = 25;
  const largestFont = 18;
  const smallestFont = 5;
  // The PC's 16 colours in the terminal's order (black, red, green,
  // yellow, blue, magenta, cyan, white; then the bright ones).
  const theme = {
    foreground: '#aaaaaa', background: '#000000', cursor: '#aaaaaa', cursorAccent: '#000000',
    black: '#000000', red: '#aa0000', green: '#00aa00', yellow: '#aa5500',
    blue: '#0000aa', magenta: '#aa00aa', cyan: '#00aaaa', white: '#aaaaaa',
    brightBlack: '#555555', brightRed: '#ff5555', brightGreen: '#55ff55', brightYellow: '#ffff55',
    brightBlue: '#5555ff', brightMagenta: '#ff55ff', brightCyan: '#55ffff', brightWhite: '#ffffff',
  };

  const place = document.getElementById('terminal');
  const state = document.getElementById('line-state');
  const again = document.getElementById('call-again');

  const terminal = new window.Terminal({
    cols: columns, rows, theme, screenReaderMode: true, scrollback: 0,
    fontFamily: '"DejaVu Sans Mono", "Liberation Mono", "Courier New", monospace',
    fontSize: largestFont, customGlyphs: true, drawBoldTextInBrightColors: true,
    cursorBlink: false, allowProposedApi: false,
  });
  // Loaded before open(), so that the terminal never makes the renderer
  // that works with style elements.
  terminal.loadAddon(new window.CanvasAddon.CanvasAddon());
  terminal.open(place);

  // The largest font size at which all 80 columns fit the window's width.
  const fit = () => {
    const room = document.documentElement.clientWidth - 16;
    const screen = place.querySelector('.xterm-screen');
    if (!screen || room <= 0) return;
    let size = terminal.options.fontSize;
    const width = screen.getBoundingClientRect().width;
    let wanted = Math.max(smallestFont, Math.min(largestFont, Math.floor(size * room / width)));
    if (wanted !== size) terminal.options.fontSize = wanted;
    while (wanted > smallestFont && screen.getBoundingClientRect().width > room) {
      wanted -= 1;
      terminal.options.fontSize = wanted;
    }
  };
  fit();
  window.addEventListener('resize', fit);

  const say = (text, closed) => {
    state.textContent = text;
    state.classList.toggle('closed', closed);
    again.hidden = !closed;
  };

  const encoder = new TextEncoder();
  let line = null;

  const call = () => {
    terminal.reset();
    say('Calling the board\u2026', false);
    const address = new URL('line', window.location.href);
    address.protocol = address.protocol === 'https:' ? 'wss:' : 'ws:';
    const socket = new WebSocket(address.href);
    socket.binaryType = 'arraybuffer';
    line = socket;
    socket.addEventListener('open', () => {
      say('On line to the board.', false);
      terminal.focus();
    });
    socket.addEventListener('message', (event) => {
      if (event.data instanceof ArrayBuffer) terminal.write(new Uint8Array(event.data));
      else terminal.write(event.data);
    });
    socket.addEventListener('close', (event) => {
      if (line !== socket) return;
      line = null;
      const why = event.reason ? ` (${event.reason})` : '';
      say(`The line is closed${why}.`, true);
      again.focus();
    });
  };

  // The host closes the line on a frame over 4 KiB: a long paste goes in
  // pieces.
  const largestFrame = 4096;
  terminal.onData((typed) => {
    if (!line || line.readyState !== WebSocket.OPEN) return;
    const bytes = encoder.encode(typed);
    for (let at = 0; at < bytes.length; at += largestFrame) line.send(bytes.subarray(at, at + largestFrame));
  });
  again.addEventListener('click', call);
  call();
})();
