// Uses the viewer page the way a person does, through its own buttons, box
// and file picker, in headless Chromium; one JSON command per line on
// standard input, one JSON answer per line on standard output.
//   {"t":"proxy"}                       a TCP relay to the service; answers its port
//   {"t":"drop","ms":n}                 the relay cuts every connection and refuses new ones for n ms
//   {"t":"open","url":…,"noWebRTC":b,"loseFirstFilesMessage":b}
//                                       loads the page (as a browser without WebRTC; as one
//                                       that never passes on the first message of a "files" channel)
//   {"t":"reload"}                      loads the page again: a new session
//   {"t":"probe"}                       what the page shows
//   {"t":"click","selector":…}          clicks an element
//   {"t":"clickPicture","x":f,"y":f}    clicks the picture at fractions of its size
//   {"t":"wheel","x":f,"y":f,"dy":n}    moves the pointer there and turns the wheel by n pixels
//   {"t":"sample","x":f,"y":f,"w":f,"h":f}  the average colour of that part of the picture
//   {"t":"type","text":…} / {"t":"press","key":…}
//   {"t":"fill","selector":…,"text":…}  types into a box (as a paste would)
//   {"t":"upload","path":…}             chooses a file in the upload picker
//   {"t":"download","selector":…,"path":…}  clicks a download button and saves the file
//   {"t":"screenshot","path":…}
import net from 'node:net';

import { openPage, serveLines } from '../../rtc/chromium/line_driver.mjs';

const { page, close } = await openPage('kelvo-viewer-page-');

let relay = null;
function startRelay(target) {
  const sockets = new Set();
  let refusing = false;
  const server = net.createServer((client) => {
    if (refusing) { client.destroy(); return; }
    const upstream = net.connect(target.port, target.host);
    for (const s of [client, upstream]) {
      sockets.add(s);
      s.on('close', () => sockets.delete(s));
      s.on('error', () => {});
    }
    client.pipe(upstream);
    upstream.pipe(client);
    client.on('close', () => upstream.destroy());
    upstream.on('close', () => client.destroy());
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({
    port: server.address().port,
    drop(ms) {
      refusing = true;
      for (const s of sockets) s.destroy();
      setTimeout(() => { refusing = false; }, ms);
    },
  })));
}

serveLines(async (m) => {
  switch (m.t) {
    case 'proxy': {
      const url = new URL(m.target);
      relay = await startRelay({ host: url.hostname, port: Number(url.port) });
      return { t: 'proxy', port: relay.port };
    }
    case 'drop':
      relay.drop(m.ms);
      return { t: 'drop' };
    case 'open':
      // "noWebRTC": the page as a browser without WebRTC (a plain web view) sees it.
      if (m.noWebRTC) await page.addInitScript(() => { delete window.RTCPeerConnection; });
      if (m.loseFirstFilesMessage) {
        await page.addInitScript(() => {
          const send = RTCDataChannel.prototype.send;
          const lost = new WeakSet();
          RTCDataChannel.prototype.send = function (data) {
            if (this.label === 'files' && !lost.has(this)) { lost.add(this); return; }
            return send.call(this, data);
          };
        });
      }
      await page.goto(m.url);
      return { t: 'open' };
    case 'reload':
      await page.reload();
      return { t: 'reload' };
    case 'probe':
      return { t: 'probe', ...(await page.evaluate(() => {
        const text = (id) => document.getElementById(id)?.textContent ?? null;
        const shown = (id) => { const el = document.getElementById(id); return !!el && !el.hidden && !el.closest('[hidden]'); };
        const v = window.kelvoViewer;
        return {
          state: text('state'), reason: text('reason'), notice: shown('notice') ? text('notice') : '',
          control: shown('control-toggle') ? text('control-toggle') : null,
          clipboard: shown('clipboard-panel') ? document.getElementById('clipboard').value : null,
          files: shown('files-panel') ? { path: text('files-path'), status: text('files-status'),
            names: [...document.querySelectorAll('#files-list .name')].map((e) => e.textContent) } : null,
          screenShown: shown('screen'), width: v?.width ?? 0, channels: v?.channels ?? {},
          monitors: shown('monitor-choice')
            ? [...document.querySelectorAll('#monitors option')].map((o) => (o.selected ? '*' : '') + o.textContent) : null,
        };
      })) };
    case 'click':
      await page.click(m.selector);
      return { t: 'click' };
    case 'clickPicture':
    case 'wheel': {
      const el = await page.$('#screen canvas:not([hidden]), #screen video:not([hidden])');
      if (!el) return { t: m.t, ok: false };
      const box = await el.boundingBox();
      const [x, y] = [box.x + box.width * m.x, box.y + box.height * m.y];
      if (m.t === 'clickPicture') {
        await page.mouse.click(x, y);
      } else {
        await page.mouse.move(x, y);
        await page.mouse.wheel(0, m.dy);
      }
      return { t: m.t, ok: true };
    }
    case 'sample':
      return { t: 'sample', rgb: await page.evaluate((m) => {
        const v = window.kelvoViewer;
        const w = v.width, h = v.height;
        return v.samplePatch(m.x * w, m.y * h, m.w * w, m.h * h);
      }, m) };
    case 'type':
      await page.keyboard.type(m.text, { delay: 20 });
      return { t: 'type' };
    case 'press':
      await page.keyboard.press(m.key);
      return { t: 'press' };
    case 'fill':
      await page.fill(m.selector, m.text);
      return { t: 'fill' };
    case 'upload':
      await page.setInputFiles('#files-input', m.path);
      return { t: 'upload' };
    case 'download': {
      const [download] = await Promise.all([page.waitForEvent('download', { timeout: 60000 }), page.click(m.selector)]);
      await download.saveAs(m.path);
      return { t: 'download', name: download.suggestedFilename() };
    }
    case 'screenshot':
      await page.screenshot({ path: m.path });
      return { t: 'screenshot' };
    case 'leave':
      await close();
      return null;
    default:
      return { t: 'error', text: `unknown command ${m.t}` };
  }
}, close);
