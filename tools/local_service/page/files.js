// The files panel of the viewer page, on the session's "files" channel: a
// listing of a folder on the computer (the home folder first) with a
// download for each file, and an upload into the listed folder.
//
// Uploads use the agent's resumable protocol: the id is derived from the
// file's name, size and date, so choosing the same file again after a broken
// connection carries on where the agent's checkpoint left off; every chunk
// carries its own SHA-256, and the whole file's digest is checked at the end.
// The agent remembers a finished upload by its id for a day: when it has the
// whole file already but its copy was since deleted or changed, the file goes
// up once more under a new id.
'use strict';

window.kelvoParts = window.kelvoParts || {};

window.kelvoParts.makeFiles = ({ panel, pathEl, listEl, statusEl, upBtn, refreshBtn, uploadBtn, fileInput }) => {
  const CHUNK = 64 * 1024;           // with its 41-byte header, well within a browser's message size
  const HIGH_WATER = 1024 * 1024;    // bytes queued on the channel before the upload waits
  const LIST_AGAIN_MS = 2000;        // no listing this long after asking: ask again

  let ch = null;
  let here = { path: '', parent: null };
  let download = null;               // {id, name, size, parts, received}
  let upload = null;                 // {id, waiting: resolve of the next reply}
  let busy = false;
  let listAgain = null;              // timer while a listing asked for has not come

  const status = (text) => { statusEl.textContent = text; };
  const sendJson = (m) => { if (ch && ch.readyState === 'open') ch.send(JSON.stringify(m)); };
  const sizeText = (n) => (n >= 1048576 ? `${(n / 1048576).toFixed(1)} MB` : n >= 1024 ? `${(n / 1024).toFixed(1)} KB` : `${n} B`);
  const hex = (bytes) => Array.from(new Uint8Array(bytes), (b) => b.toString(16).padStart(2, '0')).join('');

  // A request can be lost on its way into a channel that has only just
  // opened, and a listing is safe to ask for twice: ask again (less often
  // each time) until one comes or the channel changes.
  function list(path, wait = LIST_AGAIN_MS) {
    clearTimeout(listAgain);
    const asked = ch;
    listAgain = setTimeout(() => { if (ch === asked && ch.readyState === 'open') list(path, wait * 2); }, wait);
    sendJson({ t: 'ls', path });
  }
  const listingCame = () => { clearTimeout(listAgain); listAgain = null; };

  function showListing(m) {
    listingCame();
    here = { path: typeof m.path === 'string' ? m.path : '', parent: typeof m.parent === 'string' ? m.parent : null };
    pathEl.textContent = here.path;
    upBtn.disabled = here.parent === null;
    if (typeof m.error === 'string') status(`Cannot list this folder: ${m.error}`);
    const entries = Array.isArray(m.entries) ? m.entries : [];
    listEl.replaceChildren(...entries.map((e) => {
      const li = document.createElement('li');
      const name = document.createElement('span');
      name.className = 'name';
      name.textContent = String(e.name);
      const full = joinPath(here.path, String(e.name));
      if (e.dir === true) {
        name.classList.add('dir');
        name.onclick = () => list(full);
        li.append(name);
      } else {
        const size = document.createElement('span');
        size.className = 'size';
        size.textContent = sizeText(Number(e.size) || 0);
        const get = document.createElement('button');
        get.type = 'button';
        get.textContent = 'Download';
        get.dataset.path = full;
        get.onclick = () => startDownload(full, String(e.name));
        li.append(name, size, get);
      }
      return li;
    }));
  }

  const joinPath = (dir, name) => (dir.endsWith('/') ? dir + name : `${dir}/${name}`);

  // --- downloads: "download-begin", binary chunks behind a 0 flag, a lone 1 ends ---
  function startDownload(path, name) {
    if (download) { status('A download is already running.'); return; }
    const id = `dl-${Date.now().toString(36)}`;
    download = { id, name, size: 0, parts: [], received: 0 };
    status(`Downloading ${name}…`);
    sendJson({ t: 'download', id, path });
  }

  function onDownloadBinary(bytes) {
    if (!download) return;
    if (bytes.length === 1 && bytes[0] === 1) {
      const blob = new Blob(download.parts);
      const a = document.createElement('a');
      a.href = URL.createObjectURL(blob);
      a.download = download.name;
      document.body.append(a);
      a.click();
      a.remove();
      setTimeout(() => URL.revokeObjectURL(a.href), 60000);
      status(`Downloaded ${download.name} (${sizeText(blob.size)}).`);
      download = null;
      return;
    }
    download.parts.push(bytes.slice(1));
    download.received += bytes.length - 1;
    if (download.size > 0) status(`Downloading ${download.name}… ${Math.floor((download.received * 100) / download.size)} %`);
  }

  // --- uploads ---
  const nextReply = () => new Promise((resolve) => { upload.waiting = resolve; });

  async function drained(limit) {
    while (ch && ch.readyState === 'open' && ch.bufferedAmount > limit) await new Promise((r) => setTimeout(r, 10));
    if (!ch || ch.readyState !== 'open') throw new Error('the connection to the computer was lost');
  }

  async function chunkMessage(data, offset, last) {
    const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', data));
    const msg = new Uint8Array(41 + data.length);
    msg[0] = 0x80 | (last ? 1 : 0);
    new DataView(msg.buffer).setBigUint64(1, BigInt(offset));
    msg.set(digest, 9);
    msg.set(data, 41);
    return msg;
  }

  // One upload of `bytes` under `id`; the agent's last answer. `whole` is
  // set when the agent counted every byte as there already (an upload it
  // finished before), whether it then went on or refused.
  async function sendUpload(file, bytes, digest, id) {
    upload = { id, waiting: null };
    const reply = nextReply();
    sendJson({ t: 'upload-begin', id, name: file.name, dir: here.path, mode: 'rename', size: bytes.length,
      resume: true, protocol: 2, sha256: digest });
    const ready = await reply;
    let offset = Number(ready.offset) || 0;
    const whole = offset >= bytes.length;
    if (ready.t === 'upload-done' && ready.ok !== true) return { result: ready, whole };
    if (ready.t !== 'upload-ready') throw new Error(ready.error || `the computer answered ${ready.t}`);
    if (offset > 0 && !whole) status(`Resuming ${file.name} at ${sizeText(offset)}…`);
    const done = nextReply();
    do {
      const end = Math.min(bytes.length, offset + CHUNK);
      await drained(HIGH_WATER);
      ch.send(await chunkMessage(bytes.subarray(offset, end), offset, end === bytes.length));
      offset = end;
      status(`Uploading ${file.name}… ${bytes.length ? Math.floor((offset * 100) / bytes.length) : 100} %`);
    } while (offset < bytes.length);
    return { result: await done, whole };
  }

  async function startUpload(file) {
    if (busy) { status('An upload is already running.'); return; }
    busy = true;
    try {
      status(`Preparing ${file.name}…`);
      const bytes = new Uint8Array(await file.arrayBuffer());
      const digest = hex(await crypto.subtle.digest('SHA-256', bytes));
      const idOf = async (text) => 'up-' + hex(await crypto.subtle.digest('SHA-256', new TextEncoder().encode(text))).slice(0, 32);
      const stable = `${file.name}\n${file.size}\n${file.lastModified}\n${here.path}`;
      let { result, whole } = await sendUpload(file, bytes, digest, await idOf(stable));
      // Finished before, and its copy on the computer is gone or changed
      // since: a new upload, with an id of its own.
      if (whole && result.ok !== true && ch && ch.readyState === 'open') {
        ({ result } = await sendUpload(file, bytes, digest, await idOf(`${stable}\n${crypto.randomUUID()}`)));
      }
      if (result.t !== 'upload-done' || result.ok !== true) throw new Error(result.error || 'the upload failed');
      status(`Uploaded ${file.name} to ${result.path}.`);
      list(here.path);
    } catch (err) {
      status(`Upload failed: ${err.message || err}`);
    } finally {
      upload = null;
      busy = false;
    }
  }

  function onText(m) {
    if (m.t === 'ls-result') { showListing(m); return; }
    if (m.t === 'download-begin' && download && m.id === download.id) { download.size = Number(m.size) || 0; return; }
    if (m.t === 'download-error' && download && m.id === download.id) {
      status(`Download failed: ${m.error}`);
      download = null;
      return;
    }
    if (m.t === 'download-zipping') { status('Packing the folder…'); return; }
    if (upload && m.id === upload.id && upload.waiting) {
      // A nack names the offset the agent wants next: a resend from there is
      // left to a new upload of the same file, which resumes at the checkpoint.
      if (m.t === 'upload-nack') { const w = upload.waiting; upload.waiting = null; w({ t: 'upload-done', ok: false, error: m.error }); return; }
      const w = upload.waiting;
      upload.waiting = null;
      w(m);
    }
  }

  upBtn.onclick = () => { if (here.parent !== null) list(here.parent); };
  refreshBtn.onclick = () => list(here.path);
  uploadBtn.onclick = () => fileInput.click();
  fileInput.onchange = () => {
    const file = fileInput.files && fileInput.files[0];
    fileInput.value = '';
    if (file) startUpload(file);
  };

  return {
    // The session's "files" channel, or null when it has none (any more).
    setChannel(channel) {
      ch = channel;
      panel.hidden = !channel;
      listingCame();
      if (!channel) {
        if (upload && upload.waiting) upload.waiting({ t: 'upload-done', ok: false, error: 'the connection to the computer was lost' });
        download = null;
        return;
      }
      channel.binaryType = 'arraybuffer';
      channel.onmessage = (e) => {
        if (e.data instanceof ArrayBuffer) { onDownloadBinary(new Uint8Array(e.data)); return; }
        let m;
        try { m = JSON.parse(e.data); } catch { return; }
        if (m && typeof m === 'object') onText(m);
      };
      // Never sent from inside the callback that hands over the channel:
      // the browser may not pass on a message sent that early.
      const first = () => setTimeout(() => { if (ch === channel) list(here.path); }, 0);
      if (channel.readyState === 'open') first();
      else channel.addEventListener('open', first, { once: true });
    },
  };
};
