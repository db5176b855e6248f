// The viewer page. The key to the secret travels only in the link's
// fragment (after "#"), which the browser never sends to the service: this
// script reads it, fetches the sealed secret only once the person asks for
// it, and opens it here. Secret data reaches the page only through
// textContent, value and a Blob, never as markup.
//
// The service hands the sealed secret out in two steps. The first answer is
// a copy wrapped under a key the service draws for this one open, and
// counts nothing; the view is counted when the second step hands over that
// key. A copy cut off on the way is useless to whoever holds it, and costs
// no view.
'use strict';

(() => {
  // AES-256-GCM with a 12-byte nonce in front and a 16-byte tag at the end.
  const KEY_BYTES = 32;
  const NONCE_BYTES = 12;
  const TAG_BYTES = 16;
  // The client pays this cost once per link; a guesser pays it per guess.
  const PBKDF2_ITERATIONS = 600000;

  // How long the page keeps trying by itself while every view left is
  // being opened by someone else, and the wait between tries when the
  // service names none.
  const IN_USE_PATIENCE_MS = 2 * 60 * 1000;
  const IN_USE_DEFAULT_WAIT_MS = 2000;
  // A wait the service names beyond this is not believed.
  const LONGEST_WAIT_MS = 30000;
  // Fresh first steps after the service has let a ticket go, per press of
  // the button.
  const REOPENS = 3;
  // Asks for the key with one ticket, the first included, when the answer
  // is lost or the service is busy; asking again counts no second view.
  const KEY_TRIES = 4;
  const KEY_RETRY_MS = 1000;
  // The wrapped copy is unwrapped over itself this many bytes at a time
  // (a multiple of the 16-byte block), so that a file of tens of MiB needs
  // no second copy for this step.
  const UNWRAP_CHUNK = 4 << 20;
  // A ticket is 32 random bytes in base64url.
  const TICKET = /^[A-Za-z0-9_-]{43}$/;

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
    // The first step counts nothing, whether or not its answer arrives.
    lost: {
      title: 'The secret did not arrive',
      text: 'The connection failed before the whole secret arrived. No view was counted. ' +
        'Check your connection and try again with the button; this page still holds the key.',
    },
    // The service may have counted the view before its answer to the second
    // step was lost; asking again with the same ticket gives the same key
    // and counts nothing more.
    keyLost: {
      title: 'The secret did not arrive',
      text: 'The secret arrived, but the connection failed while this page asked the service for the last piece ' +
        'it needs to open it. The service may have counted this as a view. Check your connection and try again ' +
        'with the button: for a few minutes the service hands out the same piece again without counting another view.',
    },
    inUseTooLong: {
      title: 'The secret could not be opened yet',
      text: 'Someone else was opening this secret the whole time this page waited, for two minutes. ' +
        'No view was counted here. Try again with the button in a little while.',
    },
    lapsed: {
      title: 'The secret could not be opened',
      text: 'This page tried several times, but each time the service let go of the copy it had handed out ' +
        'before this page could finish opening it. Try again with the button in a little while.',
    },
    unavailable: {
      title: 'The service is busy',
      text: 'The service cannot hand out the secret right now: it is overloaded, or its storage cannot be reached. ' +
        'No view was counted. Try again in a few minutes with the button.',
    },
    server: (status) => `The service could not hand out the secret (status ${status}). Try again in a while.`,
    badAnswer: 'The service sent an answer this page cannot read, and the view may have been counted. Try again in a while.',
    noPassphrase: 'Enter the passphrase first.',
    deriving: 'Checking the passphrase\u2026 this takes a moment.',
    wrongPassphrase: 'Wrong passphrase: it does not open this link. Nothing was fetched and the secret is still there. ' +
      'Check the passphrase and try again; if you are sure it is right, the link may be damaged.',
    fetching: 'Opening the secret\u2026',
    inUse: 'Someone else is opening this secret right now. This page waits and tries again by itself for up to ' +
      'two minutes; no view has been counted.',
    opened: 'The secret is open.',
    viewsLeft: (n) => n === 0
      ? 'That was the last view allowed: the secret is now deleted from the service, and this link will not open it again. ' +
        'Keep what you need before you leave this page.'
      : `The link can open it ${n === 1 ? 'once more' : `${n} more times`} until the secret expires, at:`,
    viewsUnknown: 'If it was the last view allowed, the secret is now deleted from the service and this link will not ' +
      'open it again: keep what you need before you leave this page.',
    copied: 'Copied.',
    copyFailed: 'Could not copy: select the text and copy it yourself.',
  };

  const $ = (id) => document.getElementById(id);

  // Base64 decoding, strict: only the alphabet's characters and unused bits
  // zero, so that exactly one text stands for each byte string.
  const STANDARD = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
  const URL_SAFE = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_';
  // The value of every byte as a character of `alphabet`; -1 for the bytes
  // outside it, "=" included.
  const table = (alphabet) => {
    const values = new Int16Array(256).fill(-1);
    for (let i = 0; i < alphabet.length; i++) values[alphabet.charCodeAt(i)] = i;
    return values;
  };
  const URL_SAFE_VALUES = table(URL_SAFE);
  const BODY_VALUES = table(STANDARD);

  // The bytes of unpadded base64url text, or null when it is not canonical.
  function decodeBase64Url(text) {
    const end = text.length;
    const rest = end % 4;
    if (rest === 1) return null;
    const out = new Uint8Array(((end - rest) / 4) * 3 + (rest ? rest - 1 : 0));
    let pending = 0;
    let bits = 0;
    let o = 0;
    for (let i = 0; i < end; i++) {
      const c = text.charCodeAt(i);
      const v = c < 256 ? URL_SAFE_VALUES[c] : -1;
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

  // Decodes the standard base64, with padding, in bytes[start, end) into the
  // front of the same buffer, and returns the number of bytes decoded; -1
  // when the text is not canonical (a character outside the alphabet, a
  // length that is not a multiple of 4, padding anywhere but at the end,
  // unused bits that are not zero). A file's body is tens of MiB: this reads
  // the bytes four at a time, makes no text of them and no second buffer,
  // and is several times faster in the browser than turning them into a
  // string for Uint8Array.fromBase64 or atob. Each group of four characters
  // becomes three bytes, written behind the characters still to be read.
  function decodeBodyInPlace(bytes, start, end) {
    const length = end - start;
    if (length % 4 !== 0) return -1;
    if (length === 0) return 0;
    const V = BODY_VALUES;
    const last = end - 4;
    let bad = 0;
    let o = 0;
    for (let i = start; i < last; i += 4) {
      const a = V[bytes[i]];
      const b = V[bytes[i + 1]];
      const c = V[bytes[i + 2]];
      const d = V[bytes[i + 3]];
      bad |= a | b | c | d;
      const n = (a << 18) | (b << 12) | (c << 6) | d;
      bytes[o] = n >> 16;
      bytes[o + 1] = n >> 8;
      bytes[o + 2] = n;
      o += 3;
    }
    // The last group may end in one or two "=", which stand for no bits.
    const padding = bytes[end - 1] === 0x3d ? (bytes[end - 2] === 0x3d ? 2 : 1) : 0;
    const a = V[bytes[last]];
    const b = V[bytes[last + 1]];
    const c = padding === 2 ? 0 : V[bytes[last + 2]];
    const d = padding > 0 ? 0 : V[bytes[last + 3]];
    bad |= a | b | c | d;
    if (bad < 0) return -1;
    const n = (a << 18) | (b << 12) | (c << 6) | d;
    if ((padding === 2 && (n & 0xffff) !== 0) || (padding === 1 && (n & 0xff) !== 0)) return -1;
    bytes[o++] = n >> 16;
    if (padding < 2) bytes[o++] = n >> 8;
    if (padding < 1) bytes[o++] = n;
    return o;
  }

  // The key part of the link, or null when it is not one of the two forms.
  function parseFragment(hash) {
    const text = hash.startsWith('#') ? hash.slice(1) : hash;
    let m = PLAIN_LINK.exec(text);
    if (m) {
      const key = decodeBase64Url(m[1]);
      return key && key.length === KEY_BYTES ? { kind: 'plain', key } : null;
    }
    m = PASSPHRASE_LINK.exec(text);
    if (m) {
      const salt = decodeBase64Url(m[1]);
      const nonce = decodeBase64Url(m[2]);
      const wrapped = decodeBase64Url(m[3]);
      if (salt && nonce && wrapped && salt.length === 16 && nonce.length === NONCE_BYTES &&
          wrapped.length === KEY_BYTES + TAG_BYTES) {
        return { kind: 'passphrase', salt, nonce, wrapped };
      }
    }
    return null;
  }

  // Characters that show nothing, or change how the text around them is
  // shown: controls, format characters (zero-width ones, direction marks,
  // embeddings, overrides and isolates, the byte order mark, ...), line and
  // paragraph separators, and lone surrogates.
  const INVISIBLE = /[\p{Cc}\p{Cf}\p{Zl}\p{Zp}\p{Cs}]/u;
  const INVISIBLE_ALL = /[\p{Cc}\p{Cf}\p{Zl}\p{Zp}\p{Cs}]/gu;

  // Shows `name` in `element` as text, with each invisible character
  // replaced by a marked "<U+202E>", so that a name cannot pass itself off
  // as another.
  function showName(element, name) {
    element.replaceChildren();
    let run = '';
    for (const ch of name) {
      if (!INVISIBLE.test(ch)) {
        run += ch;
        continue;
      }
      if (run) element.append(run);
      run = '';
      const mark = document.createElement('span');
      mark.className = 'invisible-char';
      mark.textContent = `<U+${ch.codePointAt(0).toString(16).toUpperCase().padStart(4, '0')}>`;
      element.append(mark);
    }
    if (run) element.append(run);
  }

  // Chooses the name a download is offered under: one plain file name, with
  // no path, none of the invisible characters above and none of the
  // characters that file systems refuse.
  function plainFileName(name) {
    const parts = name.replace(INVISIBLE_ALL, '').split(/[/\\]/);
    let base = parts[parts.length - 1].replace(/[<>:"|?*]/g, '').trim();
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

  // Shows `time` in the two <time> elements, in the reader's own time zone
  // and in UTC.
  function showTime(local, utc, time) {
    const iso = time.toISOString();
    local.dateTime = utc.dateTime = iso;
    local.textContent = new Intl.DateTimeFormat(undefined, { dateStyle: 'full', timeStyle: 'long' }).format(time);
    utc.textContent = `${iso.slice(0, 10)} ${iso.slice(11, 19)} UTC`;
  }

  // A time the service sends: RFC 3339 in UTC with whole seconds. Null for
  // anything else.
  function serviceTime(text) {
    if (typeof text !== 'string' || !/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/.test(text)) return null;
    const time = new Date(text);
    return Number.isNaN(time.getTime()) ? null : time;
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
  // The wrapped copy and its ticket while the service has not handed over
  // the key: a retry asks for that key again rather than for a new copy.
  let pending = null;
  let busy = false;
  let downloadUrl = null;
  // A text secret as it arrived: a textarea reads back its line breaks
  // normalised, so a "\r\n" would be copied as "\n".
  let shownText = null;
  // What takes the focus once the form is usable again: a disabled field
  // cannot hold it while the work is going on.
  let focusWhenDone = null;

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
      pending = null;
    }
    say('');
    $('problem-title').textContent = message.title;
    $('problem-text').textContent = message.text;
    $('problem-time').hidden = !time;
    if (time) showTime($('time-local'), $('time-utc'), time);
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
      focusWhenDone = input;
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
      focusWhenDone = input;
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

  // Both steps send no cookie and no referrer, and are never answered from
  // a cache.
  const REQUEST = { method: 'POST', cache: 'no-store', credentials: 'omit', referrerPolicy: 'no-referrer' };
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  // The wait in milliseconds that an answer's Retry-After (whole seconds)
  // asks for; `fallback` when it names none.
  function retryAfterMs(response, fallback) {
    const text = response.headers.get('Retry-After');
    if (text === null || !/^\d{1,4}$/.test(text)) return fallback;
    return Math.min(Math.max(Number(text), 1) * 1000, LONGEST_WAIT_MS);
  }

  // A refusal's JSON body; an empty one when it is not JSON.
  function readRefusal(text) {
    try {
      const refusal = JSON.parse(text);
      return refusal && typeof refusal === 'object' ? refusal : {};
    } catch {
      return {};
    }
  }

  function hasType(response, type) {
    const given = response.headers.get('Content-Type');
    return given !== null && given.split(';')[0].trim().toLowerCase() === type;
  }

  // Says why the service would not hand out the secret.
  function showRefusal(status, refusal) {
    if (refusal.code === 'gone') {
      showProblem(MESSAGES.gone, { final: true });
    } else if (refusal.code === 'not_yet') {
      const time = serviceTime(refusal.available_at);
      showProblem(time ? MESSAGES.notYet : MESSAGES.notYetNoTime, { time });
    } else if (refusal.code === 'unavailable' || refusal.code === 'busy') {
      showProblem(MESSAGES.unavailable);
    } else {
      say(MESSAGES.server(status), true);
    }
  }

  // The first step: the wrapped copy and the ticket that asks for its key,
  // { body, ticket }; { wait } when others are opening every view left; or
  // null having shown why there is neither.
  async function lease() {
    let response;
    let body;
    let text;
    try {
      response = await fetch(`${address.base}/api/open/${address.id}`, REQUEST);
      if (response.status === 200) body = new Uint8Array(await response.arrayBuffer());
      else text = await response.text();
    } catch {
      // No answer, or one cut off part-way.
      showProblem(MESSAGES.lost);
      return null;
    }
    if (response.status !== 200) {
      const refusal = readRefusal(text);
      if (response.status === 409 && refusal.code === 'in_use') {
        return { wait: retryAfterMs(response, IN_USE_DEFAULT_WAIT_MS) };
      }
      showRefusal(response.status, refusal);
      return null;
    }
    const ticket = response.headers.get('Vesk-Open-Ticket');
    const length = response.headers.get('Content-Length');
    if (!hasType(response, 'application/octet-stream') || ticket === null || !TICKET.test(ticket) ||
        (length !== null && Number(length) !== body.length)) {
      say(MESSAGES.badAnswer, true);
      return null;
    }
    return { body, ticket };
  }

  // What the second step can come to besides the key.
  const REOPEN = 'reopen';  // the service has let the ticket go: start again
  const KEEP = 'keep';      // shown why; the same ticket may still work later
  const DROP = 'drop';      // shown why; the ticket is of no more use

  // The key's answer read: the key's bytes, the views left and the expiry;
  // null when it is not the answer the service gives.
  function readRelease(text) {
    let answer;
    try {
      answer = JSON.parse(text);
    } catch {
      return null;
    }
    if (!answer || typeof answer.key !== 'string') return null;
    const key = decodeBase64Url(answer.key);
    if (!key || key.length !== KEY_BYTES) return null;
    const left = answer.views_left;
    return {
      key,
      viewsLeft: Number.isSafeInteger(left) && left >= 0 ? left : null,
      expiresAt: serviceTime(answer.expires_at),
    };
  }

  // The second step: asks for the key to the copy under `ticket`, which
  // counts the view. Asks again with the same ticket when the answer is
  // lost or the service is busy: it then gives the same key and counts
  // nothing more.
  async function release(ticket) {
    for (let tries = 1; ; tries++) {
      let response;
      let text;
      try {
        response = await fetch(`${address.base}/api/open/${address.id}/key`,
          { ...REQUEST, headers: { 'Vesk-Open-Ticket': ticket } });
        text = await response.text();
      } catch {
        if (tries < KEY_TRIES) {
          await sleep(KEY_RETRY_MS * tries);
          continue;
        }
        showProblem(MESSAGES.keyLost);
        return KEEP;
      }
      if (response.status === 200) {
        const released = hasType(response, 'application/json') ? readRelease(text) : null;
        if (released) return released;
        say(MESSAGES.badAnswer, true);
        return DROP;
      }
      const refusal = readRefusal(text);
      if (response.status === 404 && refusal.code === 'ticket_unknown') return REOPEN;
      if (response.status === 503) {
        if (tries < KEY_TRIES) {
          await sleep(retryAfterMs(response, KEY_RETRY_MS * tries));
          continue;
        }
        showProblem(MESSAGES.unavailable);
        return KEEP;
      }
      showRefusal(response.status, refusal);
      return DROP;
    }
  }

  // Unwraps the service's copy over itself: AES-CTR under the key of this
  // one open, its counter starting from zero. A chunk starting at block n
  // is unwrapped on its own with n as its counter.
  async function unwrap(rawKey, bytes) {
    let key;
    try {
      key = await crypto.subtle.importKey('raw', rawKey, { name: 'AES-CTR' }, false, ['decrypt']);
    } finally {
      rawKey.fill(0);
    }
    const counter = new Uint8Array(16);
    const blocks = new DataView(counter.buffer);
    for (let at = 0; at < bytes.length; at += UNWRAP_CHUNK) {
      const block = at / 16;
      blocks.setUint32(8, Math.floor(block / 2 ** 32));
      blocks.setUint32(12, block >>> 0);
      const plain = await crypto.subtle.decrypt({ name: 'AES-CTR', counter, length: 64 }, key,
        bytes.subarray(at, at + UNWRAP_CHUNK));
      bytes.set(new Uint8Array(plain), at);
    }
  }

  // Fetches the sealed secret in the service's two steps (the second counts
  // a view). Returns its bytes with what the service says about the views
  // left and the expiry, or null having shown why there are none. Waits by
  // itself while others are opening the secret.
  async function fetchSealed() {
    const giveUpAt = Date.now() + IN_USE_PATIENCE_MS;
    let reopens = 0;
    for (;;) {
      if (!pending) {
        const leased = await lease();
        if (!leased) return null;
        if (leased.wait !== undefined) {
          const wait = Math.min(leased.wait, giveUpAt - Date.now());
          if (wait <= 0) {
            showProblem(MESSAGES.inUseTooLong);
            return null;
          }
          say(MESSAGES.inUse);
          await sleep(wait);
          continue;
        }
        pending = leased;
      }
      const released = await release(pending.ticket);
      if (released === KEEP) return null;
      if (released === DROP) {
        pending = null;
        return null;
      }
      if (released === REOPEN) {
        pending = null;
        reopens += 1;
        if (reopens > REOPENS) {
          showProblem(MESSAGES.lapsed);
          return null;
        }
        continue;
      }
      const sealed = pending.body;
      pending = null;
      await unwrap(released.key, sealed);
      return { sealed, viewsLeft: released.viewsLeft, expiresAt: released.expiresAt };
    }
  }

  // The payload is one of two byte-exact shapes, as our client writes them:
  //   {"b":"<text as a JSON string>","k":"text"}
  //   {"b":"<base64>","k":"file","n":"<name as a JSON string>"}
  // It is read from the bytes directly rather than parsed whole: a file's
  // body can be tens of MiB of base64, which needs no JSON parse and no
  // text of its own.
  const ascii = (text) => Uint8Array.from(text, (c) => c.charCodeAt(0));
  const PAYLOAD_HEAD = ascii('{"b":"');
  const TEXT_TAIL = ascii('","k":"text"}');
  const FILE_MIDDLE = ascii('","k":"file","n":"');
  const QUOTE = 0x22;

  function bytesAt(bytes, at, pattern) {
    if (at < 0 || at + pattern.length > bytes.length) return false;
    for (let i = 0; i < pattern.length; i++) if (bytes[at + i] !== pattern[i]) return false;
    return true;
  }

  // A lone surrogate, which no UTF-8 text can hold.
  const LONE_SURROGATE = /\p{Cs}/u;

  // One JSON string, quotation marks included, decoded by JSON's rules
  // (escapes, \u sequences, surrogate pairs); null when the bytes are not
  // well-formed UTF-8, not exactly one string, or escape a lone surrogate.
  function jsonString(bytes) {
    if (bytes.length < 2 || bytes[0] !== QUOTE || bytes[bytes.length - 1] !== QUOTE) return null;
    try {
      const value = JSON.parse(new TextDecoder('utf-8', { fatal: true, ignoreBOM: true }).decode(bytes));
      return typeof value === 'string' && !LONE_SURROGATE.test(value) ? value : null;
    } catch {
      return null;
    }
  }

  // The secret, or null when the payload has neither shape. A file's bytes
  // are decoded over the front of `plain` and returned as a view of it.
  function readPayload(plain) {
    if (!bytesAt(plain, 0, PAYLOAD_HEAD)) return null;
    const bodyStart = PAYLOAD_HEAD.length;
    // No file payload ends like a text one: a name's own quotation marks
    // are escaped, and the tail holds unescaped ones.
    if (plain.length >= bodyStart + TEXT_TAIL.length && bytesAt(plain, plain.length - TEXT_TAIL.length, TEXT_TAIL)) {
      const text = jsonString(plain.subarray(bodyStart - 1, plain.length - TEXT_TAIL.length + 1));
      return text === null ? null : { kind: 'text', text };
    }
    // Base64 holds no quotation mark, so the first one ends the body.
    const bodyEnd = plain.indexOf(QUOTE, bodyStart);
    if (!bytesAt(plain, bodyEnd, FILE_MIDDLE) || plain[plain.length - 1] !== 0x7d) return null;
    const nameStart = bodyEnd + FILE_MIDDLE.length - 1;
    if (nameStart >= plain.length - 2) return null;
    // The name lies behind the body: it is read before the body is decoded
    // over the front of the buffer.
    const name = jsonString(plain.subarray(nameStart, plain.length - 1));
    if (name === null) return null;
    const size = decodeBodyInPlace(plain, bodyStart, bodyEnd);
    return size < 0 ? null : { kind: 'file', name, bytes: plain.subarray(0, size) };
  }

  function showText(text) {
    shownText = text;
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
    anchor.textContent = `Save as \u201c${plainName}\u201d`;
    showName($('file-name'), name);
    $('file-size').textContent = byteCount(bytes.length);
    $('file-result').hidden = false;
    $('file-title').focus();
  }

  // What is left of the secret on the service, from the open answer.
  function showViewsLeft(viewsLeft, expiresAt) {
    const known = viewsLeft !== null && (viewsLeft === 0 || expiresAt !== null);
    $('views-left').textContent = known ? MESSAGES.viewsLeft(viewsLeft) : MESSAGES.viewsUnknown;
    const expiry = known && viewsLeft > 0;
    $('expiry').hidden = !expiry;
    if (expiry) showTime($('expiry-local'), $('expiry-utc'), expiresAt);
    $('used-note').hidden = false;
  }

  // Opens the sealed secret in `answer`, letting go of it as soon as it is
  // opened: a file's secret is held twice only while it is being opened.
  async function openSealed(key, answer) {
    const { sealed } = answer;
    answer.sealed = null;
    return sealed.length >= NONCE_BYTES + TAG_BYTES
      ? gcmOpen(key, sealed.subarray(0, NONCE_BYTES), sealed.subarray(NONCE_BYTES))
      : null;
  }

  async function reveal() {
    $('problem').hidden = true;
    const key = await recoverKey();
    if (!key) return;
    say(MESSAGES.fetching);
    const answer = await fetchSealed();
    if (!answer) return;
    // From here the view is counted: whatever happens, the button goes.
    $('intro').hidden = true;
    contentKey = null;
    const plain = await openSealed(key, answer);
    if (!plain) {
      showProblem(MESSAGES.damagedBlob, { final: true });
      return;
    }
    try {
      const payload = readPayload(plain);
      if (!payload) {
        showProblem(MESSAGES.unreadable, { final: true });
        return;
      }
      say(MESSAGES.opened);
      showViewsLeft(answer.viewsLeft, answer.expiresAt);
      if (payload.kind === 'text') showText(payload.text);
      else showFile(payload.name, payload.bytes);
    } finally {
      // From here the secret is only in the text box or the Blob.
      plain.fill(0);
    }
  }

  async function onReveal(event) {
    event.preventDefault();
    if (busy) return;
    busy = true;
    focusWhenDone = null;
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
      if (focusWhenDone) focusWhenDone.focus();
      focusWhenDone = null;
    }
  }

  async function onCopy() {
    const area = $('secret-text');
    let copied = false;
    try {
      await navigator.clipboard.writeText(shownText);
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
