// The device's web pages: every page reads and changes the device through /cgi-bin/api.
'use strict';

const PAGES = [
  ['status.html', 'Status'], ['network.html', 'Network'], ['video.html', 'Video'], ['audio.html', 'Audio'],
  ['edid.html', 'EDID'], ['serial.html', 'Serial'], ['services.html', 'Services'], ['upgrade.html', 'Firmware'],
];

class ApiError extends Error {}
// No answer at all (the device or its web server is not reachable).
class NetworkError extends ApiError {}
// The web server answers, but the session is gone (pages that keep their place ask for this).
class LoginNeeded extends ApiError {}
// The web server answers, but the device behind it does not (yet).
class DeviceBusy extends ApiError {}

// One command to the device; the answer object. A missing session leads back to the login,
// unless `opts.keepPage` asks for a LoginNeeded error instead.
async function api(comhead, params = {}, opts = {}) {
  let res;
  try {
    res = await fetch('/cgi-bin/api', {
      method: 'POST', credentials: 'same-origin', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(Object.assign({ comhead }, params)),
    });
  } catch (e) {
    throw new NetworkError('The device cannot be reached.');
  }
  if (res.status === 401 && comhead !== 'login') {
    if (opts.keepPage) throw new LoginNeeded('Please log in.');
    location.href = 'index.html';
    throw new ApiError('Please log in.');
  }
  const text = await res.text();
  if (comhead === 'getinfo' && res.ok) return text;
  let data;
  try { data = JSON.parse(text); } catch (e) { throw new ApiError('The device gave an unreadable answer.'); }
  if (res.status >= 500) throw new DeviceBusy(data.error ? 'The device is busy: ' + data.error : 'HTTP error ' + res.status);
  if (!res.ok) throw new ApiError(data.error ? 'The device refused: ' + data.error : 'HTTP error ' + res.status);
  return data;
}

// A setting command: fails unless the device answers "result" 1.
async function set(comhead, params = {}) {
  const a = await api(comhead, params);
  if (a.result !== 1) {
    // The device names the value it refused and the range it takes.
    if (a.field) {
      throw new ApiError('The device refused ' + a.field + (a.min !== undefined ? ': allowed ' + a.min + ' to ' + a.max : '') + '.');
    }
    throw new ApiError('The device refused "' + comhead + '". Check the values.');
  }
  return a;
}

function b64(text) { return btoa(unescape(encodeURIComponent(text))); }
const $ = (id) => document.getElementById(id);

function show(text, ok) {
  const m = $('msg');
  m.textContent = text;
  m.className = 'msg ' + (ok ? 'ok' : 'error');
}

// Runs an action of a button, showing its outcome.
function action(id, fn, okText) {
  $(id).addEventListener('click', async (ev) => {
    ev.preventDefault();
    ev.target.disabled = true;
    try {
      const t = await fn();
      show(t || okText || 'Saved.', true);
    } catch (e) {
      show(e.message, false);
    } finally {
      ev.target.disabled = false;
    }
  });
}

function header() {
  const page = document.body.dataset.page;
  const h = document.createElement('header');
  h.innerHTML = '<h1>AV over IP encoder</h1><nav></nav>';
  const nav = h.querySelector('nav');
  for (const [href, name] of PAGES) {
    const a = document.createElement('a');
    a.href = href;
    a.textContent = name;
    if (href.startsWith(page)) a.className = 'active';
    nav.appendChild(a);
  }
  const out = document.createElement('a');
  out.href = '#';
  out.id = 'logout';
  out.textContent = 'Log out';
  out.addEventListener('click', async (ev) => {
    ev.preventDefault();
    try { await api('logout'); } finally { location.href = 'index.html'; }
  });
  nav.appendChild(out);
  document.body.prepend(h);
}

// The board's model and firmware version; null when the device does not know the command.
async function identity() {
  try {
    const id = await api('get identity');
    return typeof id.model === 'string' && typeof id.version === 'string' ? id : null;
  } catch (e) {
    if (e instanceof NetworkError) throw e;
    return null;
  }
}

// Fills a two-column table; a row with a third entry gets that id on its value cell.
function table(t, rows) {
  t.replaceChildren();
  for (const [k, val, id] of rows) {
    const tr = t.insertRow();
    tr.insertCell().textContent = k;
    const td = tr.insertCell();
    td.textContent = val;
    if (id) td.id = id;
  }
}

function uptimeText(s) {
  const two = (n) => String(n).padStart(2, '0');
  const d = Math.floor(s / 86400);
  return (d ? d + ' d ' : '') + two(Math.floor(s / 3600) % 24) + ':' + two(Math.floor(s / 60) % 60) + ':' + two(s % 60);
}

// Copies a text to the clipboard. Pages over plain HTTP have no clipboard API: there a
// selected text field is copied.
async function copyText(text) {
  if (navigator.clipboard && window.isSecureContext) {
    await navigator.clipboard.writeText(text);
    return;
  }
  const t = document.createElement('textarea');
  t.value = text;
  t.readOnly = true;
  t.className = 'offscreen';
  document.body.appendChild(t);
  t.select();
  const ok = document.execCommand('copy');
  t.remove();
  if (!ok) throw new ApiError('The browser does not allow copying here; select the address and copy it.');
}

const STREAM_NAMES = { main: 'Main stream', sub: 'Sub stream' };
const LIVE_PERIOD_MS = 3000;

// One stream's block on the status page, made once and then updated in place.
function streamBlock(name) {
  let div = $('stream-' + name);
  if (div) return div;
  div = document.createElement('div');
  div.className = 'stream';
  div.id = 'stream-' + name;
  div.innerHTML = '<h3></h3><table></table><div class="url"><code></code><button type="button">Copy</button></div>';
  div.querySelector('h3').textContent = STREAM_NAMES[name] || name;
  $('streams').appendChild(div);
  return div;
}

function showLive(s) {
  const inp = s.input;
  const badge = $('signal');
  badge.textContent = inp.signal ? 'Signal' : 'No signal';
  badge.className = 'badge ' + (inp.signal ? 'on' : 'off');
  table($('input'), inp.signal
    ? [['Timing', inp.timing || inp.width + 'x' + inp.height], ['HDCP', inp.hdcp === 'NONE' ? 'none' : inp.hdcp],
      ['Audio', inp.audio ? (inp.audio / 1000) + ' kHz' : 'none']]
    : [['Input', 'No signal']]);
  if (!inp.signal) {
    $('preview').hidden = true;
    $('nopicture').hidden = false;
    $('nopicture').textContent = 'No signal';
  }
  for (const st of s.streams) {
    const div = streamBlock(st.name);
    table(div.querySelector('table'), [
      ['State', st.state],
      ['Video', st.codec + ' ' + st.width + 'x' + st.height + (st.fps ? ', ' + st.fps + ' fps' : '') + ', ' + st.ratecontrol],
      ['Bit rate', 'set ' + st.setkbps + ' kbit/s, delivered ' + st.kbps + ' kbit/s'],
      ['Players', String(st.players)],
    ]);
    div.querySelector('tr td:last-child').className = 'state-' + st.state.replace(/ /g, '-');
    div.querySelector('code').textContent = st.url;
    div.querySelector('button').dataset.copy = st.url;
    div.querySelector('button').setAttribute('aria-label', 'Copy the address of the ' + (STREAM_NAMES[st.name] || st.name).toLowerCase());
  }
  if (s.multicast && s.streams.length) {
    const div = streamBlock('multicast');
    div.querySelector('h3').textContent = 'Multicast';
    table(div.querySelector('table'), [['Group', s.multicast],
      ['How', 'a player that asks for multicast on a stream address (e.g. ffplay -rtsp_transport udp_multicast) gets this group']]);
    div.querySelector('code').textContent = s.streams[0].url;
    div.querySelector('button').dataset.copy = s.streams[0].url;
  }
  $('alias').textContent = s.alias;
  $('localid').textContent = s.localid;
  $('deviceid').textContent = s.deviceid;
  $('uptime').textContent = uptimeText(s.uptime);
  $('updated').textContent = 'Last update ' + new Date().toLocaleTimeString() + '.';
}

// The snapshot preview: a new picture every few seconds while there is a signal.
let liveSignal = false;
function refreshPreview(signal) {
  liveSignal = !!signal;
  if (!signal) return;
  const img = $('preview');
  img.onload = () => {
    // A picture asked for before the signal went is not shown.
    if (!liveSignal) return;
    img.hidden = false;
    $('nopicture').hidden = true;
  };
  img.onerror = () => {
    img.hidden = true;
    $('nopicture').hidden = false;
    $('nopicture').textContent = 'No picture yet';
  };
  img.src = '/cgi-bin/api?snapshot&t=' + Date.now();
}

// The live part of the status page: one status call every few seconds; a device that does not
// answer is shown and asked again.
async function live() {
  try {
    const s = await api('get live status');
    showLive(s);
    refreshPreview(s.input.signal);
    // A failure shown by an earlier round is over.
    if ($('msg').dataset.live) {
      $('msg').className = 'msg';
      delete $('msg').dataset.live;
    }
  } catch (e) {
    show(e.message, false);
    $('msg').dataset.live = '1';
  }
  setTimeout(live, LIVE_PERIOD_MS);
}

// "Sub stream, width": the section and the label of a field, without the range in brackets.
function fieldName(id) {
  const section = $(id).closest('section').querySelector('h2').textContent;
  const label = $(id).closest('label').querySelector('span').textContent.replace(/\s*\(.*$/, '');
  return section + ', ' + label.toLowerCase();
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const RESTART_WAIT_MS = 240000;

// After an upgrade (`percent` of the write seen so far): waits until the device has gone away
// for its restart and answers again, then says what it runs.
async function backAfterRestart(percent) {
  const deadline = Date.now() + RESTART_WAIT_MS;
  let gone = false;
  while (Date.now() < deadline) {
    try {
      // The write's progress only grows; a restarted device starts again from 0, which tells a
      // restart that fell between two looks.
      const p = await api('GetUpgradeFW', {}, { keepPage: true });
      if (p.percent < percent) gone = true;
      percent = Math.max(percent, p.percent);
      $('progress').value = percent;
      const id = await api('get identity', {}, { keepPage: true });
      if (gone) {
        $('running').textContent = 'Running firmware ' + id.version + ' on a ' + id.model + '.';
        return 'Upgrade done: the device is back and runs firmware ' + id.version + '.';
      }
    } catch (e) {
      // The restart ends the login sessions; the web server answering means the device is back.
      if (e instanceof LoginNeeded && gone) {
        $('running').innerHTML = '<a href="index.html">Log in</a> to see the firmware it runs.';
        return 'Upgrade done: the device is back. Log in again to see the firmware it runs.';
      }
      if (!(e instanceof NetworkError || e instanceof DeviceBusy || e instanceof LoginNeeded)) throw e;
      gone = true;
    }
    await sleep(2000);
  }
  throw new ApiError('The device has not come back within ' + RESTART_WAIT_MS / 60000 +
    ' minutes. Check its power and network, then open this page again.');
}

// Saves one stream's settings with "set video stream": `fields` maps request members to the
// page's fields (a checkbox sends 1 or 0). Nothing is sent while a field holds a value outside
// what the stream takes; a refusal by the device names the field, and nothing was changed.
async function saveStream(stream, fields) {
  for (const id of Object.values(fields)) $(id).classList.remove('refused');
  for (const id of Object.values(fields)) {
    if (!$(id).checkValidity()) {
      $(id).classList.add('refused');
      throw new ApiError(fieldName(id) + ': ' + $(id).validationMessage + ' Nothing was sent.');
    }
  }
  const params = { stream };
  for (const [member, id] of Object.entries(fields)) params[member] = $(id).type === 'checkbox' ? ($(id).checked ? 1 : 0) : num(id);
  const a = await api('set video stream', params);
  if (a.result !== 1) {
    const id = fields[a.field];
    if (id) $(id).classList.add('refused');
    throw new ApiError('The device refused ' + (id ? fieldName(id) : a.field || 'the values') +
      (a.field && a.min !== undefined && a.max > 0 ? ': allowed ' + a.min + ' to ' + a.max : '') + '. Nothing was changed.');
  }
}

// A field marked as refused is unmarked once it is edited.
function unmarkOnEdit() {
  for (const el of document.querySelectorAll('input, select')) el.addEventListener('input', () => el.classList.remove('refused'));
}

function fill(id, value) { $(id).value = String(value); }
function num(id) {
  const v = Number($(id).value);
  if (!Number.isInteger(v)) throw new ApiError('Not a whole number: ' + $(id).value);
  return v;
}

const init = {
  async login() {
    action('login', async () => {
      const a = await api('login', { user: b64($('user').value), password: b64($('password').value) });
      if (a.result !== 1) throw new ApiError('Wrong user name or password.');
      location.href = 'status.html';
      return 'Logged in.';
    });
  },

  async status() {
    const s = await api('get status');
    // The product line's model text, with the board's own model and firmware version as
    // discovery and avctl show them.
    const id = await identity();
    const dn = await api('GetDN');
    const rows = [['Model', s.model + (id ? ' (board ' + id.model + ')' : '')],
      ['Firmware', id ? id.version + ' (board revision ' + id.boardversion + ')' : s.version],
      ['IP address', s.ipaddress], ['Subnet mask', s.subnet], ['Gateway', s.gateway], ['MAC address', s.macaddress],
      ['Host name', dn.url], ['Alias', '', 'alias'], ['ID', '', 'localid'], ['Device ID', '', 'deviceid'],
      ['Uptime', '', 'uptime']];
    table($('status'), rows);
    action('reboot', async () => {
      if (!confirm('Restart the device now?')) return 'Not restarted.';
      await set('reboot');
      return 'The device restarts.';
    });
    $('streams').addEventListener('click', async (ev) => {
      const b = ev.target.closest('button[data-copy]');
      if (!b) return;
      try {
        await copyText(b.dataset.copy);
        show('Copied ' + b.dataset.copy, true);
      } catch (e) {
        show(e.message, false);
      }
    });
    live();
  },

  async network() {
    const n = await api('get network');
    fill('dhcp', n.dhcp); fill('ip', n.ipaddress); fill('mask', n.subnet); fill('gw', n.gateway); fill('port', n.tcpport);
    const l = await api('get local id');
    fill('localid', l.localid);
    action('save', async () => {
      await set('set network', { dhcp: num('dhcp'), ipaddress: $('ip').value, subnet: $('mask').value,
        gateway: $('gw').value, tcpport: num('port') });
      return 'Saved. The device applies the address now; open it again at its new address if it changed.';
    });
    action('defaults', async () => {
      await set('set defaults network');
      return 'Network defaults restored (DHCP, port 80, HTTPS off).';
    });
    action('saveid', async () => { await set('set local id', { localid: num('localid') }); });
  },

  async video() {
    const lim = await api('get video limits');
    const range = (id, r) => {
      $(id).min = r[0];
      $(id).max = r[1];
      $(id + '-range').textContent = r[0] + '–' + r[1];
    };
    range('mainbr', lim.main.kbps); range('subbr', lim.sub.kbps); range('subw', lim.sub.width); range('subh', lim.sub.height);
    // The values the device runs with, whatever set them (a page, avctl, a controller).
    const current = async () => {
      const v = await api('get video');
      fill('maindec', v.maindectype); fill('mainbr', v.mainkbps);
      $('mainsize').textContent = v.mainwidth + ' x ' + v.mainheight;
      fill('subdec', v.subdectype); fill('subbr', v.subkbps); fill('subw', v.subwidth); fill('subh', v.subheight);
    };
    await current();
    // Request members of a stream's save and the fields that carry them.
    const inputs = { main: { dectype: 'maindec', kbps: 'mainbr' },
      sub: { dectype: 'subdec', kbps: 'subbr', width: 'subw', height: 'subh' } };
    const save = async (stream) => {
      await saveStream(stream, inputs[stream]);
      await current();
      return 'Saved.';
    };
    action('savemain', () => save('main'));
    action('savesub', () => save('sub'));
    unmarkOnEdit();
  },

  async audio() {
    const v = await api('get video');
    const a = await api('GetRtspAudio');
    fill('mainac', v.mainaudiocodec); fill('subac', v.subaudiocodec); fill('mode', v.audiomode);
    $('mainen').checked = a.mainaudioen === 1; $('suben').checked = a.subaudioen === 1;
    action('save', async () => {
      // Each stream's audio is one save, taken whole or not at all.
      await saveStream('main', { audioinput: 'mode', audioenable: 'mainen', audiocodec: 'mainac' });
      await saveStream('sub', { audioenable: 'suben', audiocodec: 'subac' });
    });
    unmarkOnEdit();
  },

  async edid() {
    const e = await api('GetEdidIdx');
    fill('idx', e.idx);
    action('saveidx', async () => { await set('SetEdidIdx', { idx: num('idx') }); });
    action('upload', async () => {
      const f = $('file').files[0];
      if (!f) throw new ApiError('Choose an EDID file first.');
      const bytes = new Uint8Array(await f.arrayBuffer());
      if (bytes.length !== 128 && bytes.length !== 256) throw new ApiError('An EDID file has 128 or 256 bytes; this one has ' + bytes.length + '.');
      const block = new Uint8Array(256);
      block.set(bytes);
      const hex = Array.from(block, (b) => b.toString(16).padStart(2, '0')).join('');
      await set('set user edid', { user: num('slot'), edid: hex });
      return 'EDID stored in user slot ' + (num('slot') + 1) + '.';
    });
  },

  async serial() {
    const s = await api('GetSerial');
    fill('baud', s.baudrate); fill('data', s.databits); fill('parity', s.parity); fill('stop', s.stopbits);
    action('save', async () => {
      await set('SetSerial', { baudrate: num('baud'), databits: num('data'), parity: num('parity'), stopbits: num('stop') });
    });
  },

  async services() {
    // HTTPS comes last: the web server restarts as soon as it changes.
    // The web interface always runs and the device starts no telnet server: their stored
    // switches are shown, not offered.
    const flags = [['ssh', 'GetSsh', 'SetSsh', 'sshswitch'], ['ports', 'GetPorts', 'SetPorts', 'portswitch'],
      ['https', 'GetHttps', 'SetHttps', 'httpswitch']];
    for (const [id, get, , member] of flags) $(id).checked = (await api(get))[member] !== 0;
    const t = await api('GetTelnet');
    $('telnet').checked = false; fill('telnetport', t.port);
    const x = await api('Get8021X');
    $('dot1x').checked = x.xswitch !== 0; fill('xuser', x.user);
    // What runs follows from the switches: SSH and 802.1X only with the network services on.
    const running = () => {
      const on = (id) => $(id).checked && $('ports').checked;
      $('running').textContent = 'With these settings: SSH ' + (on('ssh') ? 'on' : 'off') + ', 802.1X ' +
        (on('dot1x') ? 'on' : 'off') + ', telnet off.';
    };
    for (const id of ['ssh', 'ports', 'dot1x']) $(id).addEventListener('change', running);
    running();
    const u = await api('get user');
    fill('acctuser', u.username);
    const httpsBefore = $('https').checked;
    action('save', async () => {
      const p = { xswitch: $('dot1x').checked ? 1 : 0, user: $('xuser').value };
      if ($('xpass').value !== '') p.password = $('xpass').value;
      await set('Set8021X', p);
      for (const [id, , setCmd, member] of flags) {
        try {
          await set(setCmd, { [member]: $(id).checked ? 1 : 0 });
        } catch (e) {
          // The web server restarts right after an HTTPS change, and may take the answer with it.
          if (!(id === 'https' && e instanceof NetworkError && $('https').checked !== httpsBefore)) throw e;
        }
      }
      if ($('https').checked !== httpsBefore) {
        const scheme = $('https').checked ? 'https' : 'http';
        setTimeout(() => { location.href = scheme + '://' + location.hostname + '/services.html'; }, 3000);
        return 'Saved. The web server restarts; the pages move to ' + scheme + '://' + location.hostname + '/ in a moment.';
      }
      return 'Saved.';
    });
    action('savepw', async () => {
      if ($('newpw').value !== $('newpw2').value) throw new ApiError('The new passwords differ.');
      const a = await api('modify password', { user: b64($('acctuser').value), password: b64($('oldpw').value),
        newpassword: b64($('newpw').value), makesure: b64($('newpw2').value) });
      if (a.result !== 1) throw new ApiError('Password not changed: the current password is wrong or the new one is not allowed.');
      return 'Password changed.';
    });
  },

  async upgrade() {
    const id = await identity();
    if (id) $('running').textContent = 'Running firmware ' + id.version + ' on a ' + id.model + '.';
    action('upload', async () => {
      const f = $('file').files[0];
      if (!f) throw new ApiError('Choose a firmware image first.');
      const res = await fetch('/cgi-bin/api?upload', { method: 'POST', credentials: 'same-origin',
        headers: { 'Content-Type': 'application/octet-stream' }, body: f });
      if (res.status === 401) { location.href = 'index.html'; throw new ApiError('Please log in.'); }
      if (!res.ok) throw new ApiError('Upload failed (HTTP ' + res.status + ').');
      const a = await api('SetUpgradeFW');
      if (a.errnum !== 0) {
        throw new ApiError('The device refused the image' + (a.reason ? ': ' + a.reason : ': it is not a valid firmware image for it') + '.');
      }
      const bar = $('progress');
      bar.hidden = false;
      for (;;) {
        await sleep(1000);
        let p;
        try {
          p = await api('GetUpgradeFW', {}, { keepPage: true });
        } catch (e) {
          // The device restarts as soon as the image is written, which may be before this page
          // has seen 100 %.
          if (e instanceof NetworkError || e instanceof DeviceBusy || e instanceof LoginNeeded) break;
          throw e;
        }
        if (p.errnum) {
          throw new ApiError((p.msg || 'Firmware upgrade failed!') + (p.reason ? ' (' + p.reason + ')' : '') +
            ' The device keeps running; try again.');
        }
        bar.value = p.percent;
        if (p.percent >= 100) break;
      }
      show('Firmware sent. The device writes it and restarts; this page waits for it.', true);
      return backAfterRestart(bar.value);
    });
  },
};

window.addEventListener('DOMContentLoaded', async () => {
  const page = document.body.dataset.page;
  if (page !== 'login') header();
  try {
    await init[page]();
  } catch (e) {
    show(e.message, false);
  }
});
