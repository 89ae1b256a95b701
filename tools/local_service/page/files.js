// The files panel of the viewer page, on the session's "files" channel: a
// listing of a folder on the computer (the home folder first) with a
// download for each file, and an upload into the listed folder.
//
// Uploads use the agent's resumable protocol: the id is derived from the
// file's name, size and date, so choosing the same file again after a broken
// connection carries on where the agent's checkpoint left off; every chunk
// carries its own SHA-256, and the whole file's digest is checked at the end.
'use strict';

window.kelvoParts = window.kelvoParts || {};

window.kelvoParts.makeFiles = ({ panel, pathEl, listEl, statusEl, upBtn, refreshBtn, uploadBtn, fileInput }) => {
  const CHUNK = 64 * 1024;           // with its 41-byte header, well within a browser's message size
  const HIGH_WATER = 1024 * 1024;    // bytes queued on the channel before the upload waits

  let ch = null;
  let here = { path: '', parent: null };
  let download = null;               // {id, name, size, parts, received}
  let upload = null;                 // {id, waiting: resolve of the next reply}
  let busy = false;

  const status = (text) => { statusEl.textContent = text; };
  const sendJson = (m) => { if (ch && ch.readyState === 'open') ch.send(JSON.stringify(m)); };
  const sizeText = (n) => (n >= 1048576 ? `${(n / 1048576).toFixed(1)} MB` : n >= 1024 ? `${(n / 1024).toFixed(1)} KB` : `${n} B`);
  const hex = (bytes) => Array.from(new Uint8Array(bytes), (b) => b.toString(16).padStart(2, '0')).join('');

  function list(path) { sendJson({ t: 'ls', path }); }

  function showListing(m) {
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

  async function startUpload(file) {
    if (busy) { status('An upload is already running.'); return; }
    busy = true;
    try {
      status(`Preparing ${file.name}…`);
      const bytes = new Uint8Array(await file.arrayBuffer());
      const whole = hex(await crypto.subtle.digest('SHA-256', bytes));
      const id = 'up-' + hex(await crypto.subtle.digest('SHA-256',
        new TextEncoder().encode(`${file.name}\n${file.size}\n${file.lastModified}\n${here.path}`))).slice(0, 32);
      upload = { id, waiting: null };
      const reply = nextReply();
      sendJson({ t: 'upload-begin', id, name: file.name, dir: here.path, mode: 'rename', size: bytes.length,
        resume: true, protocol: 2, sha256: whole });
      const ready = await reply;
      if (ready.t !== 'upload-ready') throw new Error(ready.error || `the computer answered ${ready.t}`);
      let offset = Number(ready.offset) || 0;
      if (offset > 0) status(`Resuming ${file.name} at ${sizeText(offset)}…`);
      const done = nextReply();
      do {
        const end = Math.min(bytes.length, offset + CHUNK);
        await drained(HIGH_WATER);
        ch.send(await chunkMessage(bytes.subarray(offset, end), offset, end === bytes.length));
        offset = end;
        status(`Uploading ${file.name}… ${bytes.length ? Math.floor((offset * 100) / bytes.length) : 100} %`);
      } while (offset < bytes.length);
      const result = await done;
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
      const first = () => list(here.path);
      if (channel.readyState === 'open') first();
      else channel.addEventListener('open', first, { once: true });
    },
  };
};
