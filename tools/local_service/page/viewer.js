// The viewer page: asks the service to view a monitor, answers the agent's
// offer and shows the screen. Video arrives either as RTP on a track (shown
// in the <video>) or as VideoChunk messages on the "video" data channel,
// reassembled here and decoded with WebCodecs onto the <canvas>.
//
// What the viewer sees in the bar: the state (connecting, viewing, picture
// frozen, reconnecting, ended, failed) with its reason, a Reconnect button
// after an end or a failure, the Control toggle, the monitors to choose from,
// and a readout of resolution, frame rate, bitrate, transport and round-trip
// time. Beside the picture: the clipboard box and the files panel
// (control.js, files.js). When the computer goes offline or the connection
// drops, the page keeps trying, a little less often each time, until the
// computer is back.
'use strict';

(() => {
  const stateEl = document.getElementById('state');
  const reasonEl = document.getElementById('reason');
  const reconnectBtn = document.getElementById('reconnect');
  const monitorChoice = document.getElementById('monitor-choice');
  const monitorsEl = document.getElementById('monitors');
  const readoutEl = document.getElementById('readout');
  const noticeEl = document.getElementById('notice');
  const screenEl = document.getElementById('screen');
  const sideEl = document.getElementById('side');
  const sideToggle = document.getElementById('side-toggle');
  const videoEl = document.getElementById('video');
  const canvas = document.getElementById('canvas');
  const ctx = canvas.getContext('2d', { willReadFrequently: true });

  const FROZEN_MS = 2000;        // no new picture for this long: frozen
  const RETRY_MS = [1000, 2000, 3000, 5000];

  const viewer = {
    state: 'connecting',   // connecting, viewing, files, frozen, reconnecting, ended, failed
    reason: '',
    path: null,            // 'rtp' or 'datachannel' once video shows
    framesDecoded: 0,
    decodeErrors: 0,
    framesDropped: 0,      // incomplete or out-of-sequence frames not decoded
    framesSkipped: 0,      // decoded but not painted, a newer one was waiting
    framesPainted: 0,
    width: 0,
    height: 0,
    channels: {},          // label -> readyState
    connection: 'new',
    codec: null,
    capturing: null,       // the agent's last word on capturing its screen
    lastError: null,
    readout: {},           // what the bar shows: fps, kbps, rttMs, transport
    onFrame: null,         // test hook: called after each decoded picture is drawn
    // Test hooks: send a text on a data channel, close a channel.
    sendOn: (label, text) => {
      const ch = openChannels[label];
      if (!ch || ch.readyState !== 'open') return false;
      ch.send(text);
      return true;
    },
    closeChannel: (label) => {
      const ch = openChannels[label];
      if (!ch) return false;
      ch.close();
      return true;
    },
  };
  const openChannels = {};
  window.kelvoViewer = viewer;

  const STATE_TEXT = {
    connecting: 'Connecting…',
    viewing: 'Viewing',
    files: 'Files',
    frozen: 'Picture frozen',
    reconnecting: 'Reconnecting…',
    ended: 'Ended',
    failed: 'Failed',
  };
  function setState(state, reason = '') {
    viewer.state = state;
    viewer.reason = reason;
    stateEl.dataset.state = state;
    stateEl.textContent = STATE_TEXT[state];
    reasonEl.textContent = reason;
    reconnectBtn.hidden = !(state === 'ended' || state === 'failed');
  }
  const settled = () => viewer.state === 'ended' || viewer.state === 'failed';

  // The address holds the viewer token; the desktop app's viewer window
  // opens "/viewer.html?target=…" instead and leaves its ticket in session
  // storage.
  const token = location.pathname === '/viewer.html'
    ? (sessionStorage.getItem('tq_viewer_ticket') || '')
    : decodeURIComponent(location.pathname.split('/').pop() || '');
  const params = new URLSearchParams(location.search);
  // "?monitor=N" counts from 1, as the monitor menu does; the service counts from 0.
  const monitor = Math.max(1, Number.parseInt(params.get('monitor') || '1', 10) || 1) - 1;
  // "#control=1" asks for control of the computer as well as the picture,
  // and starts with Control on (a fragment, so the page's own address stays
  // the same); the Control button asks for it later.
  const fragment = new URLSearchParams(location.hash.slice(1));
  let control = fragment.get('control') === '1';
  // "#mode=files" asks for a files-only session (no picture).
  const filesOnly = fragment.get('mode') === 'files';
  if (filesOnly) {
    document.body.classList.add('files-only');
    screenEl.hidden = true;
    sideEl.hidden = false;
  }

  const clipboard = window.kelvoParts.makeClipboard({
    panel: document.getElementById('clipboard-panel'),
    box: document.getElementById('clipboard'),
  });
  const files = window.kelvoParts.makeFiles({
    panel: document.getElementById('files-panel'),
    pathEl: document.getElementById('files-path'),
    listEl: document.getElementById('files-list'),
    statusEl: document.getElementById('files-status'),
    upBtn: document.getElementById('files-up'),
    refreshBtn: document.getElementById('files-refresh'),
    uploadBtn: document.getElementById('files-upload'),
    fileInput: document.getElementById('files-input'),
  });
  sideToggle.onclick = () => { sideEl.hidden = !sideEl.hidden; };
  // Without an "input" channel the Control button asks for a session with one.
  const controlToggle = document.getElementById('control-toggle');
  const askForControl = () => {
    control = true;
    fragment.set('control', '1');
    history.replaceState(null, '', `#${fragment}`);
    retries = 0;
    connect();
  };
  const controller = window.kelvoParts.makeControl({
    screen: screenEl,
    toggle: controlToggle,
    picture: () => (viewer.path === 'rtp' ? videoEl : viewer.path === 'datachannel' ? canvas : null),
    askForControl,
    shown: !filesOnly,
  });

  let ws = null;
  let pc = null;
  let iceServers = [];
  let pendingCandidates = [];
  let retries = 0;
  let retryTimer = null;
  let lastFrameAt = 0;
  let channelBytes = 0;    // bytes of video received on the data channel
  let controlChannel = null;
  let viewedId = null;     // the stable id of the monitor shown, when the service named it
  let monitorGone = false; // it was unplugged during the session

  const send = (m) => { if (ws && ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify(m)); };

  // One attempt to view: a fresh WebSocket and, once the agent offers, a
  // fresh peer connection.
  function connect() {
    clearTimeout(retryTimer);
    retryTimer = null;
    teardown();
    if (viewer.state !== 'reconnecting') setState('connecting');
    const socket = new WebSocket(`${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}/viewer`);
    ws = socket;
    // "?target=" (the app's viewer window) names the computer.
    const target = params.get('target') || undefined;
    socket.onopen = () => send(filesOnly ? { t: 'view', token, target, monitor, control, mode: 'files' }
      : { t: 'view', token, target, monitor, control });
    socket.onclose = () => {
      if (ws !== socket) return;
      ws = null;
      // The service went away, or is still away after a retry: try again.
      if (!settled()) retry('The connection to the service was lost; trying again.');
    };
    socket.onmessage = (ev) => {
      if (ws !== socket) return;
      let m;
      try { m = JSON.parse(ev.data); } catch { return; }
      if (m.t === 'session') {
        if (typeof RTCPeerConnection === 'undefined') {
          // Nothing here can answer the agent's offer: say so rather than wait.
          finish('failed', 'This browser has no WebRTC (RTCPeerConnection), which a session needs. Use a current Chromium.');
          return;
        }
        iceServers = Array.isArray(m.iceServers) ? m.iceServers : [];
        const viewed = Array.isArray(m.monitors) ? m.monitors.find((d) => d && d.index === m.monitor) : null;
        viewedId = viewed && typeof viewed.id === 'string' ? viewed.id : null;
        monitorGone = false;
        showMonitors(m.monitors);
        setState(viewer.state === 'reconnecting' ? 'reconnecting' : 'connecting',
          `Waiting for ${typeof m.computer === 'string' && m.computer ? m.computer : 'the computer'}…`);
      } else if (m.t === 'signal' && m.data && typeof m.data === 'object') {
        onSignal(m.data).catch((err) => fail(err));
      } else if (m.t === 'monitors') {
        // The computer's monitors changed: the one shown may be gone.
        monitorGone = viewedId !== null && Array.isArray(m.monitors) && !m.monitors.some((d) => d && d.id === viewedId);
        showMonitors(m.monitors);
        showNotice();
      } else if (m.t === 'bye') {
        if (m.reason === 'offline') retry('The computer went offline; waiting for it to come back.');
        else finish('ended', 'The computer ended the session.');
      } else if (m.t === 'error') {
        const text = typeof m.message === 'string' ? m.message : 'unknown error';
        if (m.code === 'offline') retry('The computer is offline; waiting for it to come back.');
        else finish('failed', text.charAt(0).toUpperCase() + text.slice(1) + '.');
      }
    };
  }

  function teardown() {
    if (ws) { const old = ws; ws = null; old.close(); }
    if (pc) { pc.close(); pc = null; }
    pendingCandidates = [];
    viewer.channels = {};
    for (const label of Object.keys(openChannels)) delete openChannels[label];
    viewer.connection = 'closed';
    controller.setChannel(null);
    clipboard.setChannel(null, false);
    files.setChannel(null);
    controlChannel = null;
    viewer.capturing = null;
    showNotice();
    resetVideo();
  }

  // A new session numbers its frames from the start again.
  function resetVideo() {
    chunks.partial.clear();
    chunks.complete.clear();
    chunks.lastDecoded = null;
    chunks.needKey = true;
    chunks.gapSince = 0;
    if (decoder && decoder.state !== 'closed') decoder.close();
    decoder = null;
    decoderSps = null;
    viewer.path = null;
    videoEl.srcObject = null;
  }

  function finish(state, reason) {
    clearTimeout(retryTimer);
    teardown();
    setState(state, reason);
  }

  // Reconnects on its own, a little later each time while nothing works.
  function retry(reason) {
    teardown();
    setState('reconnecting', reason);
    const delay = RETRY_MS[Math.min(retries, RETRY_MS.length - 1)];
    retries += 1;
    clearTimeout(retryTimer);
    retryTimer = setTimeout(connect, delay);
  }

  reconnectBtn.onclick = () => { retries = 0; setState('connecting'); connect(); };

  // The menu of monitors, the one shown selected. Once it is gone the menu
  // stays, even with one monitor left, so that another can be chosen.
  function showMonitors(list) {
    if (filesOnly || !Array.isArray(list) || list.length < (monitorGone ? 1 : 2)) { monitorChoice.hidden = true; return; }
    const options = list.map((m) => {
      const option = document.createElement('option');
      option.value = String(m.index);
      option.textContent = `${Number(m.index) + 1}: ${m.name || 'Monitor'} (${m.w}×${m.h})`;
      option.selected = viewedId !== null ? m.id === viewedId : m.index === monitor;
      return option;
    });
    if (monitorGone) {
      const gone = document.createElement('option');
      gone.textContent = 'Choose a monitor';
      gone.disabled = true;
      gone.selected = true;
      options.unshift(gone);
    }
    monitorsEl.replaceChildren(...options);
    monitorChoice.hidden = false;
  }
  monitorsEl.onchange = () => {
    const next = new URL(location.href);
    next.searchParams.set('monitor', String(Number(monitorsEl.value) + 1));
    location.assign(next.href);
  };

  function fail(err) {
    viewer.lastError = String(err);
    console.error('viewer:', err);
  }

  // A new picture is on the screen.
  function painted() {
    viewer.framesPainted += 1;
    lastFrameAt = performance.now();
    retries = 0;
    if (viewer.state !== 'viewing') setState('viewing');
    if (typeof viewer.onFrame === 'function') viewer.onFrame();
  }

  // What the agent said about its screen, beside the state. The agent says
  // "not capturing" for a moment while a capture starts too, so only a
  // state that lasts is shown.
  const NOT_CAPTURING_MS = 2000;
  let noticeTimer = null;
  function showNotice() {
    clearTimeout(noticeTimer);
    if (monitorGone && !filesOnly) {
      noticeEl.textContent = 'The monitor being viewed is gone: choose another one';
      noticeEl.hidden = false;
      return;
    }
    const testPicture = viewer.capturing === false && !filesOnly;
    if (!testPicture) {
      noticeEl.hidden = true;
      noticeEl.textContent = '';
      return;
    }
    noticeTimer = setTimeout(() => {
      noticeEl.textContent = "This computer's screen cannot be captured (no X display): showing a test picture";
      noticeEl.hidden = false;
    }, NOT_CAPTURING_MS);
  }

  function onControlMessage(m) {
    if (m.t === 'hello') {
      const caps = m.capabilities && typeof m.capabilities === 'object' ? m.capabilities : {};
      clipboard.setChannel(controlChannel, caps.clipboard === true);
      sideToggle.hidden = filesOnly;
    } else if (m.t === 'capstate' && typeof m.capturing === 'boolean') {
      if (viewer.capturing === m.capturing) return;
      viewer.capturing = m.capturing;
      showNotice();
    } else if (m.t === 'clipboard') {
      clipboard.fromComputer(m.text);
    }
  }

  async function onSignal(data) {
    if (data.kind === 'offer' && typeof data.sdp === 'string') {
      if (!pc) pc = makePeer();
      await pc.setRemoteDescription({ type: 'offer', sdp: data.sdp });
      await pc.setLocalDescription(await pc.createAnswer());
      send({ t: 'signal', data: { kind: 'answer', sdp: pc.localDescription.sdp } });
      const queued = pendingCandidates;
      pendingCandidates = null;
      for (const c of queued) await addCandidate(c);
    } else if (data.kind === 'ice' && data.candidate && typeof data.candidate === 'object') {
      if (pendingCandidates) pendingCandidates.push(data.candidate);
      else await addCandidate(data.candidate);
    }
  }

  async function addCandidate(c) {
    if (!pc) return;
    try {
      await pc.addIceCandidate({ candidate: c.candidate || '', sdpMid: c.sdpMid, sdpMLineIndex: c.sdpMLineIndex });
    } catch (err) {
      fail(err);
    }
  }

  function makePeer() {
    const peer = new RTCPeerConnection({ iceServers });
    peer.onicecandidate = (e) => {
      if (e.candidate) send({ t: 'signal', data: { kind: 'ice', candidate: e.candidate.toJSON() } });
    };
    peer.onconnectionstatechange = () => {
      if (peer !== pc) return;
      viewer.connection = peer.connectionState;
      if (peer.connectionState === 'connected' && viewer.state !== 'viewing' && viewer.state !== 'files') {
        setState(viewer.state === 'frozen' ? 'frozen' : 'connecting',
          filesOnly ? 'Connected; opening the files…' : 'Connected; waiting for the picture…');
      } else if (peer.connectionState === 'failed') {
        retry('The connection to the computer failed.');
      }
    };
    // The track exists as soon as the offer is applied, even when our answer
    // turns the video section down; only RTP arriving unmutes it.
    peer.ontrack = (e) => {
      if (e.track.kind !== 'video') return;
      e.track.onunmute = () => showTrack(e.track);
    };
    const showTrack = (track) => {
      if (viewer.path === 'datachannel' || videoEl.srcObject) return;
      videoEl.srcObject = new MediaStream([track]);
      const counter = () => {
        if (viewer.path !== 'datachannel' && videoEl.videoWidth > 0) {
          viewer.path = 'rtp';
          viewer.framesDecoded += 1;
          viewer.width = videoEl.videoWidth;
          viewer.height = videoEl.videoHeight;
          videoEl.hidden = false;
          canvas.hidden = true;
          painted();
        }
        videoEl.requestVideoFrameCallback(counter);
      };
      videoEl.requestVideoFrameCallback(counter);
      videoEl.play().catch(() => {});
    };
    peer.ondatachannel = (e) => {
      const ch = e.channel;
      openChannels[ch.label] = ch;
      viewer.channels[ch.label] = ch.readyState;
      ch.onopen = () => { viewer.channels[ch.label] = 'open'; };
      ch.onclose = () => { viewer.channels[ch.label] = 'closed'; };
      if (ch.label === 'files') {
        ch.binaryType = 'arraybuffer';
        viewer.files = ch;  // driven by the tests
        files.setChannel(ch);
        if (filesOnly) {
          const ready = () => { retries = 0; setState('files', 'Connected to the computer\'s files.'); };
          if (ch.readyState === 'open') ready(); else ch.addEventListener('open', ready, { once: true });
        }
      }
      if (ch.label === 'input') {
        controller.setChannel(ch);
        const start = () => { if (control) controller.startOn(); };
        if (ch.readyState === 'open') start(); else ch.addEventListener('open', start, { once: true });
      }
      if (ch.label === 'control') {
        controlChannel = ch;
        ch.addEventListener('message', (m) => {
          if (typeof m.data !== 'string') return;  // clipboard images are not shown here
          let msg;
          try { msg = JSON.parse(m.data); } catch { return; }
          if (msg && typeof msg === 'object') onControlMessage(msg);
        });
      }
      if (ch.label === 'video') {
        ch.binaryType = 'arraybuffer';
        ch.onmessage = (m) => {
          if (!(m.data instanceof ArrayBuffer)) return;
          channelBytes += m.data.byteLength;
          chunks.add(new Uint8Array(m.data));
        };
      }
    };
    return peer;
  }

  // Frozen when the picture stops; viewing again with the next one.
  setInterval(() => {
    if ((viewer.state === 'viewing') && performance.now() - lastFrameAt > FROZEN_MS) {
      setState('frozen', 'No new picture for 2 s.');
    }
  }, 250);

  // The readout, once a second.
  let lastPainted = 0;
  let lastBytes = 0;
  let lastReadoutAt = performance.now();
  setInterval(async () => {
    const now = performance.now();
    const seconds = Math.max(0.001, (now - lastReadoutAt) / 1000);
    lastReadoutAt = now;
    const fps = (viewer.framesPainted - lastPainted) / seconds;
    lastPainted = viewer.framesPainted;
    let bytes = channelBytes;
    let rttMs = null;
    if (pc) {
      try {
        const stats = await pc.getStats();
        stats.forEach((r) => {
          if (r.type === 'inbound-rtp' && r.kind === 'video' && viewer.path === 'rtp') bytes = r.bytesReceived;
          if (r.type === 'candidate-pair' && r.nominated && typeof r.currentRoundTripTime === 'number') {
            rttMs = Math.round(r.currentRoundTripTime * 1000);
          }
        });
      } catch { /* the connection went while asking */ }
    }
    const kbps = Math.max(0, Math.round(((bytes - lastBytes) * 8) / seconds / 1000));
    lastBytes = bytes;
    const transport = viewer.path === 'rtp' ? 'RTP' : viewer.path === 'datachannel' ? 'data channel' : '–';
    viewer.readout = { fps: Math.round(fps * 10) / 10, kbps, rttMs, transport };
    if (viewer.state === 'viewing' || viewer.state === 'frozen') {
      readoutEl.textContent = `${viewer.width}×${viewer.height} · ${fps.toFixed(1)} fps · ${kbps} kbit/s · ` +
        `${transport} · RTT ${rttMs === null ? '–' : `${rttMs} ms`}`;
    } else {
      readoutEl.textContent = '';
    }
  }, 1000);

  // --- "video" data channel: VideoChunk reassembly ---
  // A chunk is: flags (bit 7 always set, bit 1 last chunk, bit 0 keyframe),
  // frame number (u16 BE), chunk index (u16 BE), data. The channel is
  // unordered and may lose chunks, so frames are collected by number and
  // decoded in sequence; after a gap the decoder waits for a keyframe.
  const HOLD_MS = 400;  // beyond the channel's 200 ms packet lifetime
  const seqAfter = (a, b) => ((a - b) & 0xffff) !== 0 && ((a - b) & 0xffff) < 0x8000;  // a newer than b

  const chunks = {
    partial: new Map(),   // frame number -> {parts, last, key, bytes, since}
    complete: new Map(),  // frame number -> {data, key}
    lastDecoded: null,    // frame number of the last frame given to the decoder
    needKey: true,
    gapSince: 0,

    add(bytes) {
      if (bytes.length < 5 || (bytes[0] & 0x80) === 0) return;
      const flags = bytes[0];
      const frame = (bytes[1] << 8) | bytes[2];
      const index = (bytes[3] << 8) | bytes[4];
      if (this.lastDecoded !== null && !seqAfter(frame, this.lastDecoded)) return;  // late
      let f = this.partial.get(frame);
      if (!f) {
        f = { parts: new Map(), last: -1, key: false, bytes: 0, since: performance.now() };
        this.partial.set(frame, f);
      }
      if (f.parts.has(index)) return;
      const data = bytes.subarray(5);
      f.parts.set(index, data);
      f.bytes += data.length;
      if (flags & 0x01) f.key = true;
      if (flags & 0x02) f.last = index;
      if (f.last >= 0 && f.parts.size === f.last + 1) {
        const whole = new Uint8Array(f.bytes);
        let at = 0;
        for (let i = 0; i <= f.last; i += 1) { whole.set(f.parts.get(i), at); at += f.parts.get(i).length; }
        this.partial.delete(frame);
        this.complete.set(frame, { data: whole, key: f.key });
      }
      this.drain();
    },

    drain() {
      const now = performance.now();
      for (;;) {
        const next = this.lastDecoded === null ? null : (this.lastDecoded + 1) & 0xffff;
        if (next !== null && this.complete.has(next) && !(this.needKey && !this.complete.get(next).key)) {
          this.emit(next);
          continue;
        }
        // A complete keyframe newer than everything decoded restarts the sequence.
        let key = null;
        for (const [n, f] of this.complete) {
          if (f.key && (this.lastDecoded === null || seqAfter(n, this.lastDecoded)) && (key === null || seqAfter(n, key))) key = n;
        }
        if (key !== null && (this.needKey || next === null || !this.complete.has(next))) {
          if (this.needKey || now - this.gapSince > HOLD_MS || this.gapSince === 0) {
            this.skipTo(key);
            this.emit(key);
            continue;
          }
        }
        break;
      }
      // A gap that outlives the channel's lifetime will not fill: wait for a keyframe.
      const waiting = this.complete.size > 0 || this.partial.size > 0;
      if (!waiting) { this.gapSince = 0; return; }
      if (this.gapSince === 0) this.gapSince = now;
      if (now - this.gapSince > HOLD_MS) {
        this.needKey = true;
        for (const [n, f] of this.partial) {
          if (now - f.since > HOLD_MS) { this.partial.delete(n); viewer.framesDropped += 1; }
        }
        for (const [n, f] of this.complete) {
          if (!f.key) { this.complete.delete(n); viewer.framesDropped += 1; }
        }
      }
    },

    skipTo(frame) {
      for (const n of [...this.complete.keys()]) {
        if (n !== frame && !seqAfter(n, frame)) { this.complete.delete(n); viewer.framesDropped += 1; }
      }
      for (const n of [...this.partial.keys()]) {
        if (!seqAfter(n, frame)) { this.partial.delete(n); viewer.framesDropped += 1; }
      }
    },

    emit(frame) {
      const f = this.complete.get(frame);
      this.complete.delete(frame);
      this.lastDecoded = frame;
      this.gapSince = 0;
      if (f.key) this.needKey = false;
      decodeFrame(f.data, f.key);
    },
  };

  // --- WebCodecs decoding (H.264 Annex B) ---
  let decoder = null;
  let decoderSps = null;
  let timestamp = 0;

  // NAL units of an Annex B access unit, start codes removed.
  function nalUnits(au) {
    const units = [];
    let start = -1;
    for (let i = 0; i + 2 < au.length; i += 1) {
      if (au[i] === 0 && au[i + 1] === 0 && au[i + 2] === 1) {
        if (start >= 0) units.push(au.subarray(start, i > 0 && au[i - 1] === 0 ? i - 1 : i));
        start = i + 3;
        i += 2;
      }
    }
    if (start >= 0) units.push(au.subarray(start));
    return units;
  }

  const hex2 = (v) => v.toString(16).padStart(2, '0');

  function configureFrom(sps) {
    // avc1.PPCCLL: profile_idc, constraint flags and level_idc from the SPS.
    const codec = `avc1.${hex2(sps[1])}${hex2(sps[2])}${hex2(sps[3])}`;
    if (decoder && decoder.state !== 'closed') decoder.close();
    decoder = new VideoDecoder({
      output: (frame) => {
        viewer.framesDecoded += 1;
        viewer.width = frame.displayWidth;
        viewer.height = frame.displayHeight;
        // Behind the stream: paint only the newest picture. Every frame must
        // still be decoded, since later ones refer to it.
        if (decoder.decodeQueueSize > 1) {
          frame.close();
          viewer.framesSkipped += 1;
          return;
        }
        if (canvas.width !== frame.displayWidth || canvas.height !== frame.displayHeight) {
          canvas.width = frame.displayWidth;
          canvas.height = frame.displayHeight;
        }
        ctx.drawImage(frame, 0, 0);
        frame.close();
        if (viewer.path !== 'datachannel') {
          viewer.path = 'datachannel';
          canvas.hidden = false;
          videoEl.hidden = true;
        }
        if (reasonEl.textContent.startsWith('Decode error')) reasonEl.textContent = '';
        painted();
      },
      error: (err) => {
        viewer.decodeErrors += 1;
        fail(err);
        reasonEl.textContent = `Decode error: ${err.message || err}; waiting for the next keyframe.`;
        decoderSps = null;  // reconfigure on the next keyframe
        chunks.needKey = true;
      },
    });
    decoder.configure({ codec, optimizeForLatency: true });
    viewer.codec = codec;
  }

  function decodeFrame(au, key) {
    if (typeof VideoDecoder === 'undefined') {
      viewer.lastError = 'this browser has no WebCodecs VideoDecoder';
      // Nothing here can show the channel's video: say so rather than wait.
      finish('failed', 'This browser has no WebCodecs (VideoDecoder), which the picture on the data channel needs. ' +
        'Use a current Chromium.');
      return;
    }
    try {
      if (key) {
        const sps = nalUnits(au).find((u) => u.length >= 4 && (u[0] & 0x1f) === 7);
        if (sps) {
          const text = Array.from(sps, hex2).join('');
          if (text !== decoderSps || !decoder || decoder.state === 'closed') {
            decoderSps = text;
            configureFrom(sps);
          }
        }
      }
      if (!decoder || decoder.state !== 'configured') { chunks.needKey = true; return; }
      timestamp += 33333;
      decoder.decode(new EncodedVideoChunk({ type: key ? 'key' : 'delta', timestamp, data: au }));
    } catch (err) {
      viewer.decodeErrors += 1;
      fail(err);
      chunks.needKey = true;
    }
  }

  // --- test hook: the average colour of a rectangle of the shown picture ---
  const probe = document.createElement('canvas');
  const probeCtx = probe.getContext('2d', { willReadFrequently: true });
  viewer.samplePatch = (x, y, w, h) => {
    let source = canvas;
    let sctx = ctx;
    if (viewer.path === 'rtp') {
      probe.width = videoEl.videoWidth;
      probe.height = videoEl.videoHeight;
      probeCtx.drawImage(videoEl, 0, 0);
      source = probe;
      sctx = probeCtx;
    }
    x = Math.max(0, Math.floor(x)); y = Math.max(0, Math.floor(y));
    w = Math.min(Math.floor(w), source.width - x); h = Math.min(Math.floor(h), source.height - y);
    if (w <= 0 || h <= 0) return null;
    const px = sctx.getImageData(x, y, w, h).data;
    let r = 0, g = 0, b = 0;
    for (let i = 0; i < px.length; i += 4) { r += px[i]; g += px[i + 1]; b += px[i + 2]; }
    const n = px.length / 4;
    return [Math.round(r / n), Math.round(g / n), Math.round(b / n)];
  };
  connect();
})();
