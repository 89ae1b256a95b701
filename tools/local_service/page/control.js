// Controlling the computer from the viewer page: while "Control" is on, the
// pointer, its buttons, the wheel and the keys that reach the picture go to
// the agent on the "input" channel; and the clipboard box follows the
// computer's clipboard over the "control" channel, both ways.
//
// Positions are fractions of the picture (0 is the first pixel, 1 the last)
// and keys are physical key codes ("KeyA", "ShiftLeft"): the computer's own
// keyboard layout decides the character.
'use strict';

window.kelvoParts = window.kelvoParts || {};

// `askForControl` is called when Control is pressed in a session without an
// "input" channel (control was not asked for when it started).
window.kelvoParts.makeControl = ({ screen, toggle, picture, askForControl, shown }) => {
  let input = null;        // the open "input" channel, if the session has one
  let on = false;
  const heldKeys = new Set();
  const heldButtons = new Set();

  const send = (m) => {
    if (!input || input.readyState !== 'open') return false;
    // A pointer flood must not pile up behind a slow link; key and button
    // changes always go.
    if (m.type === 'mouse' && m.action === 'move' && input.bufferedAmount > 64 * 1024) return false;
    input.send(JSON.stringify(m));
    return true;
  };

  // Where the event is on the picture, as fractions of its pixels.
  function position(e) {
    const el = picture();
    if (!el) return null;
    const r = el.getBoundingClientRect();
    const w = el.videoWidth || el.width;
    const h = el.videoHeight || el.height;
    if (!(r.width > 0 && r.height > 0 && w > 0 && h > 0)) return null;
    const clamp = (v) => Math.min(1, Math.max(0, v));
    const px = Math.floor(((e.clientX - r.left) / r.width) * w);
    const py = Math.floor(((e.clientY - r.top) / r.height) * h);
    return { x: clamp(w > 1 ? px / (w - 1) : 0), y: clamp(h > 1 ? py / (h - 1) : 0) };
  }

  function releaseAll() {
    for (const code of heldKeys) send({ type: 'key', action: 'up', code });
    heldKeys.clear();
    for (const b of heldButtons) send({ type: 'mouse', action: 'up', button: b.button, x: b.x, y: b.y });
    heldButtons.clear();
  }

  function show() {
    toggle.hidden = !shown;
    toggle.setAttribute('aria-pressed', String(on));
    toggle.textContent = on ? 'Control: on' : 'Control';
    screen.classList.toggle('controlling', on);
  }

  function setOn(next) {
    if (!next) releaseAll();
    on = next && !!input;
    show();
    if (on) screen.focus();
  }

  const active = () => on && input && input.readyState === 'open';

  screen.addEventListener('pointermove', (e) => {
    if (!active()) return;
    const p = position(e);
    if (p) send({ type: 'mouse', action: 'move', button: 0, x: p.x, y: p.y });
  });
  screen.addEventListener('pointerdown', (e) => {
    if (!active()) return;
    e.preventDefault();
    screen.focus();
    const p = position(e);
    if (!p) return;
    screen.setPointerCapture(e.pointerId);
    // The DOM's 0, 1, 2 are left, middle, right; the agent reads 0 as left,
    // 2 as right and anything else as middle.
    heldButtons.add({ button: e.button, x: p.x, y: p.y });
    send({ type: 'mouse', action: 'move', button: 0, x: p.x, y: p.y });
    send({ type: 'mouse', action: 'down', button: e.button, x: p.x, y: p.y });
  });
  screen.addEventListener('pointerup', (e) => {
    if (!active()) return;
    e.preventDefault();
    const p = position(e) || { x: 0, y: 0 };
    for (const b of heldButtons) if (b.button === e.button) heldButtons.delete(b);
    send({ type: 'mouse', action: 'up', button: e.button, x: p.x, y: p.y });
  });
  screen.addEventListener('contextmenu', (e) => { if (active()) e.preventDefault(); });
  screen.addEventListener('wheel', (e) => {
    if (!active()) return;
    e.preventDefault();
    // The agent takes the amounts in pixels, as a browser reports them most
    // of the time (a notch is about 100). Lines and pages are turned into
    // pixels: a notch of 3 lines is 100 pixels, and a page is the picture's
    // height on the screen.
    const pixels = e.deltaMode === 1 ? 100 / 3 : e.deltaMode === 2 ? screen.clientHeight || 800 : 1;
    send({ type: 'wheel', dx: e.deltaX * pixels, dy: e.deltaY * pixels });
  }, { passive: false });

  const key = (action) => (e) => {
    if (!active()) return;
    // Everything typed goes to the computer, the browser's shortcuts included
    // (those the browser lets a page have).
    e.preventDefault();
    e.stopPropagation();
    if (!e.code) return;
    if (action === 'down') heldKeys.add(e.code);
    else heldKeys.delete(e.code);
    send({ type: 'key', action, code: e.code, key: e.key, meta: e.metaKey, ctrl: e.ctrlKey, alt: e.altKey, shift: e.shiftKey });
  };
  screen.addEventListener('keydown', key('down'));
  screen.addEventListener('keyup', key('up'));
  // Keys held when the picture loses the keyboard would stay down on the computer.
  screen.addEventListener('blur', releaseAll);
  window.addEventListener('blur', releaseAll);

  toggle.onclick = () => (input ? setOn(!on) : askForControl());

  return {
    // The session's "input" channel, or null when it has none (any more).
    setChannel(ch) {
      input = ch;
      if (!ch) { heldKeys.clear(); heldButtons.clear(); on = false; }
      show();
    },
    // Control was asked for with the address ("#control=1"): start with it on.
    startOn() { if (input) setOn(true); },
    get on() { return on; },
  };
};

window.kelvoParts.makeClipboard = ({ panel, box }) => {
  let control = null;
  let lastFromComputer = null;
  box.addEventListener('input', () => {
    const text = box.value;
    if (!control || control.readyState !== 'open' || text === '' || text === lastFromComputer) return;
    control.send(JSON.stringify({ t: 'clipboard', text }));
  });
  return {
    setChannel(ch, allowed) {
      control = allowed ? ch : null;
      panel.hidden = !allowed;
    },
    // A text copied on the computer.
    fromComputer(text) {
      if (typeof text !== 'string') return;
      lastFromComputer = text;
      box.value = text;
    },
  };
};
