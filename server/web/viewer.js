// The viewer page. The key to the secret travels only in the link's
// fragment (after "#"), which the browser never sends to the service: this
// script reads it, fetches the sealed secret only once the person asks for
// it, and opens it here. Secret data reaches the page only through
// textContent, value and a Blob, never as markup.
'use strict';

(() => {
  // AES-256-GCM with a 12-byte nonce in front and a 16-byte tag at the end.
  const KEY_BYTES = 32;
  const NONCE_BYTES = 12;
  const TAG_BYTES = 16;
  // The client pays this cost once per link; a guesser pays it per guess.
  const PBKDF2_ITERATIONS = 600000;

  const PLAIN_LINK = /^k1\.([A-Za-z0-9_-]{43})$/;
  const PASSPHRASE_LINK = /^p1\.([A-Za-z0-9_-]{22})\.([A-Za-z0-9_-]{16})\.([A-Za-z0-9_-]{64})$/;

  // Every text the page shows about the state of the secret.
  const MESSAGES = {
    damaged: {
      title: 'This link is damaged or incomplete',
      text: 'The key part of the link (after "#") is missing or has been altered, so the secret cannot be opened with it. ' +
        'Nothing was fetched and no view was counted. Check that you copied the whole link, or ask the sender for it again.',
    },
    damagedBlob: {
      title: 'This link is damaged or incomplete',
      text: 'The secret was fetched, but the key in this link does not open it: the link has probably been cut short or altered. ' +
        'This view has been counted. Ask the sender to share the secret again.',
    },
    unreadable: {
      title: 'This secret cannot be shown',
      text: 'The secret was opened, but its contents are not in a form this page understands. This view has been counted.',
    },
    gone: {
      title: 'This secret is gone',
      text: 'It has expired, has been viewed as many times as allowed, or never existed. Ask the sender to share it again if you still need it.',
    },
    notYet: {
      title: 'This secret is not available yet',
      text: 'The sender chose a time before which it cannot be opened. No view was counted; come back after that time and press the button again.',
    },
    notYetNoTime: {
      title: 'This secret is not available yet',
      text: 'The sender chose a time before which it cannot be opened. No view was counted; try again later.',
    },
    insecure: {
      title: 'This page cannot open the secret here',
      text: 'Opening a secret needs the browser\'s cryptography, which it offers only on secure (https) pages. Open the link with https, or in another browser.',
    },
    network: 'Could not reach the service. Check your connection and press the button again.',
    server: (status) => `The service could not hand out the secret (status ${status}). Try again in a while.`,
    badAnswer: 'The service sent an answer this page cannot read. Try again in a while.',
    noPassphrase: 'Enter the passphrase first.',
    deriving: 'Checking the passphrase\u2026 this takes a moment.',
    wrongPassphrase: 'Wrong passphrase: it does not open this link. Nothing was fetched and the secret is still there. ' +
      'Check the passphrase and try again; if you are sure it is right, the link may be damaged.',
    fetching: 'Opening the secret\u2026',
    opened: 'The secret is open.',
    copied: 'Copied.',
    copyFailed: 'Could not copy: select the text and copy it yourself.',
  };

  const $ = (id) => document.getElementById(id);

  // Base64 decoding, strict: only the alphabet's characters, padding only
  // for the standard alphabet and there required, and unused bits zero, so
  // that exactly one text stands for each byte string.
  const STANDARD = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
  const URL_SAFE = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_';
  const table = (alphabet) => {
    const values = new Int8Array(128).fill(-1);
    for (let i = 0; i < alphabet.length; i++) values[alphabet.charCodeAt(i)] = i;
    return values;
  };
  const STANDARD_VALUES = table(STANDARD);
  const URL_SAFE_VALUES = table(URL_SAFE);

  // Returns the bytes, or null when the text is not canonical base64.
  function decodeBase64(text, urlSafe) {
    let end = text.length;
    if (!urlSafe) {
      if (end % 4 !== 0) return null;
      if (end > 0 && text.charCodeAt(end - 1) === 0x3d) end--;
      if (end > 0 && text.charCodeAt(end - 1) === 0x3d) end--;
    }
    const rest = end % 4;
    if (rest === 1) return null;
    const values = urlSafe ? URL_SAFE_VALUES : STANDARD_VALUES;
    const out = new Uint8Array(((end - rest) / 4) * 3 + (rest ? rest - 1 : 0));
    let pending = 0;
    let bits = 0;
    let o = 0;
    for (let i = 0; i < end; i++) {
      const c = text.charCodeAt(i);
      const v = c < 128 ? values[c] : -1;
      if (v < 0) return null;
      pending = (pending << 6) | v;
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        out[o++] = (pending >> bits) & 0xff;
      }
      pending &= (1 << bits) - 1;
    }
    return pending === 0 ? out : null;
  }

  // The key part of the link, or null when it is not one of the two forms.
  function parseFragment(hash) {
    const text = hash.startsWith('#') ? hash.slice(1) : hash;
    let m = PLAIN_LINK.exec(text);
    if (m) {
      const key = decodeBase64(m[1], true);
      return key && key.length === KEY_BYTES ? { kind: 'plain', key } : null;
    }
    m = PASSPHRASE_LINK.exec(text);
    if (m) {
      const salt = decodeBase64(m[1], true);
      const nonce = decodeBase64(m[2], true);
      const wrapped = decodeBase64(m[3], true);
      if (salt && nonce && wrapped && salt.length === 16 && nonce.length === NONCE_BYTES &&
          wrapped.length === KEY_BYTES + TAG_BYTES) {
        return { kind: 'passphrase', salt, nonce, wrapped };
      }
    }
    return null;
  }

  // Chooses the name a download is offered under: one plain file name, with
  // no path, no control or direction-changing characters and none of the
  // characters that file systems refuse.
  function plainFileName(name) {
    const parts = name.split(/[/\\]/);
    let base = parts[parts.length - 1]
      .replace(/[\u0000-\u001f\u007f-\u009f<>:"|?*\u200e\u200f\u202a-\u202e\u2066-\u2069]/g, '_')
      .trim();
    if (/^\.*$/.test(base)) return 'secret';
    const chars = Array.from(base);
    if (chars.length > 200) base = chars.slice(0, 100).join('') + '\u2026' + chars.slice(-99).join('');
    return base;
  }

  function byteCount(n) {
    if (n === 1) return '1 byte';
    if (n < 1024) return `${n} bytes`;
    if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KiB (${n} bytes)`;
    return `${(n / (1024 * 1024)).toFixed(1)} MiB (${n} bytes)`;
  }

  // Where this page stands: the service's base path is everything before
  // the last "/s/" (the id holds no "/"), so the page works under any base
  // path the service is given, the root included. Null when the path has no
  // id.
  function pageAddress(path) {
    const at = path.lastIndexOf('/s/');
    if (at < 0) return null;
    const id = path.slice(at + 3);
    if (id === '' || id.includes('/')) return null;
    return { base: path.slice(0, at), id };
  }

  // State of the one secret on this page.
  let address = null;   // { base, id } of this page
  let link = null;      // the parsed fragment until the content key is recovered
  let contentKey = null; // non-extractable CryptoKey, kept only for a retry of the fetch
  let busy = false;
  let downloadUrl = null;

  function say(text, isError) {
    const status = $('status');
    status.textContent = text;
    status.classList.toggle('error', Boolean(isError));
  }

  // Shows a state that needs explaining; 'final' ones remove the button.
  function showProblem(message, { final, time } = {}) {
    if (final) {
      $('intro').hidden = true;
      link = null;
      contentKey = null;
    }
    say('');
    $('problem-title').textContent = message.title;
    $('problem-text').textContent = message.text;
    const timeBlock = $('problem-time');
    timeBlock.hidden = !time;
    if (time) {
      const local = $('time-local');
      const utc = $('time-utc');
      local.dateTime = utc.dateTime = time.toISOString();
      local.textContent = new Intl.DateTimeFormat(undefined, { dateStyle: 'full', timeStyle: 'long' }).format(time);
      const iso = time.toISOString();
      utc.textContent = `${iso.slice(0, 10)} ${iso.slice(11, 19)} UTC`;
    }
    $('problem').hidden = false;
    $('problem-title').focus();
  }

  function importContentKey(raw) {
    return crypto.subtle.importKey('raw', raw, { name: 'AES-GCM' }, false, ['decrypt']);
  }

  // Opens nonce ‖ ciphertext ‖ tag; null when the tag does not match.
  async function gcmOpen(key, nonce, sealed) {
    try {
      return new Uint8Array(await crypto.subtle.decrypt({ name: 'AES-GCM', iv: nonce, tagLength: TAG_BYTES * 8 }, key, sealed));
    } catch (e) {
      if (e && e.name === 'OperationError') return null;
      throw e;
    }
  }

  // Recovers the content key, asking for the passphrase where the link needs
  // one. Returns null (having said why) when the key cannot be had yet.
  async function recoverKey() {
    if (contentKey) return contentKey;
    if (link.kind === 'plain') {
      try {
        contentKey = await importContentKey(link.key);
      } finally {
        link.key.fill(0);
      }
      link = null;
      return contentKey;
    }

    const input = $('passphrase');
    const passphrase = input.value;
    input.value = '';
    if (passphrase === '') {
      say(MESSAGES.noPassphrase, true);
      input.focus();
      return null;
    }
    say(MESSAGES.deriving);
    // The passphrase's UTF-8 bytes, unnormalised, as the sender typed them.
    const secret = new TextEncoder().encode(passphrase);
    let wrappingKey;
    try {
      const base = await crypto.subtle.importKey('raw', secret, 'PBKDF2', false, ['deriveKey']);
      wrappingKey = await crypto.subtle.deriveKey(
        { name: 'PBKDF2', hash: 'SHA-256', salt: link.salt, iterations: PBKDF2_ITERATIONS },
        base, { name: 'AES-GCM', length: KEY_BYTES * 8 }, false, ['decrypt']);
    } finally {
      secret.fill(0);
    }
    // The tag decides: a wrong passphrase gives a key that does not open it.
    const raw = await gcmOpen(wrappingKey, link.nonce, link.wrapped);
    wrappingKey = null;
    if (!raw) {
      say(MESSAGES.wrongPassphrase, true);
      input.setAttribute('aria-invalid', 'true');
      input.focus();
      return null;
    }
    try {
      contentKey = await importContentKey(raw);
    } finally {
      raw.fill(0);
    }
    input.removeAttribute('aria-invalid');
    $('passphrase-row').hidden = true;
    link = null;
    return contentKey;
  }

  // Fetches the sealed secret (this counts a view). Returns its bytes, or
  // null having shown why there are none.
  async function fetchSealed() {
    let response;
    try {
      response = await fetch(`${address.base}/api/open/${address.id}`, {
        method: 'POST',
        cache: 'no-store',
        credentials: 'omit',
        referrerPolicy: 'no-referrer',
      });
    } catch {
      say(MESSAGES.network, true);
      return null;
    }
    let answer = null;
    try {
      answer = await response.json();
    } catch {
      answer = null;
    }
    if (response.status === 404) {
      showProblem(MESSAGES.gone, { final: true });
      return null;
    }
    if (response.status === 403 && answer && answer.error === 'not_yet') {
      const time = typeof answer.available_at === 'string' ? new Date(answer.available_at) : null;
      if (time && !Number.isNaN(time.getTime())) {
        showProblem(MESSAGES.notYet, { time });
      } else {
        showProblem(MESSAGES.notYetNoTime);
      }
      return null;
    }
    if (response.status !== 200) {
      say(MESSAGES.server(response.status), true);
      return null;
    }
    const sealed = answer && typeof answer.ciphertext === 'string' ? decodeBase64(answer.ciphertext, false) : null;
    if (!sealed) {
      say(MESSAGES.badAnswer, true);
      return null;
    }
    return sealed;
  }

  // The secret payload: {"b","k"} for a text, {"b","k","n"} for a file.
  function readPayload(plain) {
    let payload;
    try {
      payload = JSON.parse(new TextDecoder('utf-8').decode(plain));
    } catch {
      return null;
    }
    if (!payload || typeof payload !== 'object' || typeof payload.b !== 'string') return null;
    if (payload.k === 'text') return { kind: 'text', text: payload.b };
    if (payload.k === 'file' && typeof payload.n === 'string') {
      const bytes = decodeBase64(payload.b, false);
      return bytes ? { kind: 'file', name: payload.n, bytes } : null;
    }
    return null;
  }

  function showText(text) {
    $('secret-text').value = text;
    $('text-result').hidden = false;
    $('text-title').focus();
  }

  function showFile(name, bytes) {
    const plainName = plainFileName(name);
    downloadUrl = URL.createObjectURL(new Blob([bytes], { type: 'application/octet-stream' }));
    const anchor = $('file-link');
    anchor.href = downloadUrl;
    anchor.download = plainName;
    anchor.textContent = `Save \u201c${plainName}\u201d`;
    $('file-name').textContent = plainName;
    $('file-size').textContent = byteCount(bytes.length);
    $('file-result').hidden = false;
    $('file-title').focus();
  }

  async function reveal() {
    $('problem').hidden = true;
    const key = await recoverKey();
    if (!key) return;
    say(MESSAGES.fetching);
    const sealed = await fetchSealed();
    if (!sealed) return;
    // From here the view is counted: whatever happens, the button goes.
    $('intro').hidden = true;
    contentKey = null;
    const plain = sealed.length >= NONCE_BYTES + TAG_BYTES
      ? await gcmOpen(key, sealed.subarray(0, NONCE_BYTES), sealed.subarray(NONCE_BYTES))
      : null;
    if (!plain) {
      showProblem(MESSAGES.damagedBlob, { final: true });
      return;
    }
    const payload = readPayload(plain);
    plain.fill(0);
    if (!payload) {
      showProblem(MESSAGES.unreadable, { final: true });
      return;
    }
    say(MESSAGES.opened);
    $('used-note').hidden = false;
    if (payload.kind === 'text') showText(payload.text);
    else showFile(payload.name, payload.bytes);
  }

  async function onReveal(event) {
    event.preventDefault();
    if (busy) return;
    busy = true;
    const button = $('reveal');
    const input = $('passphrase');
    button.disabled = input.disabled = true;
    button.setAttribute('aria-busy', 'true');
    try {
      await reveal();
    } catch {
      say(MESSAGES.badAnswer, true);
    } finally {
      busy = false;
      button.disabled = input.disabled = false;
      button.removeAttribute('aria-busy');
    }
  }

  async function onCopy() {
    const area = $('secret-text');
    let copied = false;
    try {
      await navigator.clipboard.writeText(area.value);
      copied = true;
    } catch {
      // Pages outside a secure context, or without the permission, fall back
      // to copying the selection.
      area.focus();
      area.select();
      try {
        copied = document.execCommand('copy');
      } catch {
        copied = false;
      }
    }
    $('copy-status').textContent = copied ? MESSAGES.copied : MESSAGES.copyFailed;
  }

  function start() {
    $('reveal-form').addEventListener('submit', onReveal);
    $('copy').addEventListener('click', onCopy);
    window.addEventListener('pagehide', () => {
      if (downloadUrl) URL.revokeObjectURL(downloadUrl);
    });

    // WebCrypto exists only on secure pages (https, or this machine).
    if (!window.isSecureContext || !window.crypto || !window.crypto.subtle) {
      showProblem(MESSAGES.insecure, { final: true });
      return;
    }
    address = pageAddress(location.pathname);
    link = address ? parseFragment(location.hash) : null;
    if (!link) {
      showProblem(MESSAGES.damaged, { final: true });
      return;
    }
    if (link.kind === 'passphrase') $('passphrase-row').hidden = false;
    $('intro').hidden = false;
  }

  start();
})();
