// The recipient's page. The key to the secret travels only in the link's
// fragment (after "#"), which the browser never sends to the service: this
// script reads it, fetches the sealed secret only once the person asks for
// it, and opens it here. Secret data reaches the page only through
// textContent, value and a Blob, never as markup.
//
// The service hands the sealed secret out in two steps. The first answer is
// a copy wrapped under a key the service draws for this one open, and
// counts nothing; the view is counted when the second step hands over that
// key. A copy cut off on the way is useless to whoever holds it, and costs
// no view. Before the button, the page asks the service what state the
// secret is in, which counts nothing either.
import { loadLanguage } from './language.js';
import {
  NONCE_BYTES, KEY_BYTES, SEAL_OVERHEAD, TAG_BYTES, decodeBase64Url, gcmOpen, importContentKey, parseFragment, passphraseKey,
  readPayload, unwrap,
} from './sealing.js';

// Every text the page shows comes from the reader's catalogue.
let language = null;
const message = (key, params) => language.message(key, params);
const fillWithName = (element, key, params) => language.fillWithName(element, key, params);
const when = (time) => language.when(time);
const readableSize = (bytes) => language.readableSize(bytes);
const exactSize = (bytes) => language.exactSize(bytes);
const percent = (share) => language.percent(share);
const duration = (seconds) => language.duration(seconds);

const $ = (id) => document.getElementById(id);

// How long the page keeps trying by itself while every view left is
// being opened by someone else, and the wait between tries when the
// service names none. Where the service says how long the other open's
// hold has left, the page waits for that hold to end and a little more,
// though never past the longest hold a service keeps: whoever holds the
// link can start a new hold at will, so a later one is not waited for.
const IN_USE_PATIENCE_MS = 2 * 60 * 1000;
const PAST_THE_HOLD_MS = 5000;
const LONGEST_HOLD_S = 3600;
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
// A ticket is 32 random bytes in base64url; an id 16 bytes.
const TICKET = /^[A-Za-z0-9_-]{43}$/;
const ID = /^[A-Za-z0-9_-]{22}$/;
// A timer cannot wait longer than this at once.
const LONGEST_TIMER_MS = 2 ** 31 - 1;

// Characters that show nothing, or change how the text around them is
// shown: controls, format characters (zero-width ones, direction marks,
// embeddings, overrides and isolates, the byte order mark, ...), line and
// paragraph separators, and lone surrogates.
const INVISIBLE = /[\p{Cc}\p{Cf}\p{Zl}\p{Zp}\p{Cs}]/u;
const INVISIBLE_ALL = /[\p{Cc}\p{Cf}\p{Zl}\p{Zp}\p{Cs}]/gu;

// Shows `name` in `element` as text, with each invisible character
// replaced by a marked "<U+202E>", so that a name cannot pass itself off
// as another. Returns the number of characters marked.
function showName(element, name) {
  element.replaceChildren();
  let marked = 0;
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
    marked += 1;
  }
  if (run) element.append(run);
  return marked;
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

// Shows `time` in UTC in the <time> element `utc`, beside the reader's
// own time given in words.
function showUtc(utc, time) {
  const iso = time.toISOString();
  utc.dateTime = iso;
  utc.textContent = `${iso.slice(0, 10)} ${iso.slice(11, 19)} UTC`;
}

// A time the service sends: RFC 3339 in UTC with whole seconds. Null for
// anything else.
function serviceTime(text) {
  if (typeof text !== 'string' || !/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/.test(text)) return null;
  const time = new Date(text);
  return Number.isNaN(time.getTime()) ? null : time;
}

// Where this page stands, and the key part of its link: the service's
// base path is everything before the last "/s/" (the id holds no "/"),
// so the page works under any base path the service is given, the root
// included. A link whose "#" was percent-encoded on the way arrives with
// its key in the path, after "%23". Null when the path holds no id.
function pageAddress(path, hash) {
  const at = path.lastIndexOf('/s/');
  if (at < 0) return null;
  let id = path.slice(at + 3);
  let fragment = hash.startsWith('#') ? hash.slice(1) : hash;
  const encodedHash = id.toUpperCase().indexOf('%23');
  if (encodedHash >= 0) {
    if (fragment === '') fragment = id.slice(encodedHash + 3);
    id = id.slice(0, encodedHash);
  }
  if (!ID.test(id)) return null;
  return { base: path.slice(0, at), id, fragment };
}

// State of the one secret on this page.
let address = null;   // { base, id, fragment } of this page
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
// Where this tab notes that it opened this secret: the id's SHA-256, so
// that the tab's storage holds no id, let alone a key.
let noteName = null;
// Set while a secret that no link can open again is on the page.
let lastViewShown = false;
// Set from the moment the page asks for the key, which may count the view,
// until the secret is on the page or the ticket is known to be of no more
// use: leaving then would lose a view the page could still recover.
let viewAtStake = false;
let stateTimer = null;

function say(text, isError) {
  const status = $('status');
  status.textContent = text;
  status.classList.toggle('error', Boolean(isError));
}

// Shows a state that needs explaining; 'final' ones remove the button for
// good, 'calm' ones are not failures (not yet, busy, opened before).
function showProblem(title, text, { final, time, calm } = {}) {
  if (final) {
    $('intro').hidden = true;
    link = null;
    contentKey = null;
    pending = null;
  }
  say('');
  $('state').hidden = true;
  $('progress-row').hidden = true;
  $('problem').classList.toggle('calm', Boolean(calm));
  $('problem-title').textContent = title;
  $('problem-text').textContent = text;
  $('problem-time').hidden = !time;
  if (time) showUtc($('time-utc'), time);
  $('problem').hidden = false;
  document.title = title;
  $('problem-title').focus();
}

// Shows the passphrase's error beside the field, tied to it, and gives
// the field back with its text selected for another try.
function passphraseError(text) {
  const input = $('passphrase');
  $('passphrase-error').textContent = text;
  input.setAttribute('aria-invalid', 'true');
  focusWhenDone = input;
}

function clearPassphraseError() {
  $('passphrase-error').textContent = '';
  $('passphrase').removeAttribute('aria-invalid');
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

  // The passphrase stays in the field until it has opened the link, so
  // that a mistyped one can be corrected rather than typed again.
  const input = $('passphrase');
  const passphrase = input.value;
  clearPassphraseError();
  if (passphrase === '') {
    passphraseError(message('noPassphrase'));
    return null;
  }
  say(message('deriving'));
  let wrappingKey = await passphraseKey(passphrase, link.salt, 'decrypt');
  // The tag decides: a wrong passphrase gives a key that does not open it.
  const raw = await gcmOpen(wrappingKey, link.nonce, link.wrapped);
  wrappingKey = null;
  if (!raw) {
    say('');
    passphraseError(message('wrongPassphrase'));
    return null;
  }
  try {
    contentKey = await importContentKey(raw);
  } finally {
    raw.fill(0);
  }
  input.value = '';
  $('passphrase-row').hidden = true;
  link = null;
  return contentKey;
}

// Every request sends no cookie and no referrer, and is never answered
// from a cache.
const QUIET = { cache: 'no-store', credentials: 'omit', referrerPolicy: 'no-referrer' };
const REQUEST = { ...QUIET, method: 'POST' };
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Runs `action` once `ms` have passed, however long that is.
function later(ms, action) {
  clearTimeout(stateTimer);
  const wait = Math.max(0, ms);
  stateTimer = setTimeout(() => (wait > LONGEST_TIMER_MS ? later(wait - LONGEST_TIMER_MS, action) : action()),
    Math.min(wait, LONGEST_TIMER_MS));
}

// The wait in milliseconds that a number of seconds the service names
// (Retry-After, retry_after) asks for; `fallback` when it names none.
function waitMs(seconds, fallback) {
  const text = seconds === null || seconds === undefined ? '' : String(seconds);
  if (!/^\d{1,4}$/.test(text)) return fallback;
  return Math.min(Math.max(Number(text), 1) * 1000, LONGEST_WAIT_MS);
}
const retryAfterMs = (response, fallback) => waitMs(response.headers.get('Retry-After'), fallback);

// The whole seconds the service says the other open's hold has left
// (lease_ends_in), within the longest hold; null when it says none.
function holdLeft(answer) {
  const seconds = answer?.lease_ends_in;
  return Number.isSafeInteger(seconds) && seconds > 0 ? Math.min(seconds, LONGEST_HOLD_S) : null;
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

function showNotYet(time) {
  if (time) showProblem(message('notYetTitle'), message('notYetText', { when: when(time) }), { time, calm: true });
  else showProblem(message('notYetTitle'), message('notYetNoTime'), { calm: true });
}

// Says why the service would not hand out the secret.
function showRefusal(status, refusal) {
  if (refusal.code === 'gone') {
    showProblem(message('goneTitle'), message('goneText'), { final: true });
  } else if (refusal.code === 'not_yet') {
    showNotYet(serviceTime(refusal.available_at));
  } else if (refusal.code === 'unavailable' || refusal.code === 'busy') {
    showProblem(message('unavailableTitle'), message('unavailableText'));
  } else {
    say(message('serverError', { status }), true);
  }
}

// The copy holds a file in base64, a third larger than the file, behind
// the payload's few bytes of frame. The amounts are given as the file's,
// so that the total agrees with the size the page shows once it is open.
const FILE_FRAME = 26;
const asFile = (bytes, total) => {
  const file = Math.max(0, Math.floor(((total - SEAL_OVERHEAD - FILE_FRAME) * 3) / 4));
  return total > 0 ? Math.round((bytes / total) * file) : 0;
};

// The progress bar: the amount and the share that has arrived, read out
// at every quarter.
let announcedQuarter = 0;
let shownPercent = -1;
function showProgress(done, total) {
  const share = total > 0 ? done / total : 1;
  // The page is touched once per whole percent, not once per chunk.
  const whole = Math.floor(share * 100);
  if (whole !== shownPercent) {
    shownPercent = whole;
    $('progress').value = share;
    $('progress-label').textContent = message('progress', {
      done: readableSize(asFile(done, total)), total: readableSize(asFile(total, total)), share: percent(whole / 100),
    });
  }
  const quarter = Math.floor(share * 4);
  if (quarter > announcedQuarter) {
    announcedQuarter = quarter;
    $('progress-announce').textContent = message('progressAnnounce', { share: percent(quarter / 4) });
  }
}

// The wrapped copy, read as it arrives into one buffer of the length the
// service announced; null when more or fewer bytes arrive. An answer that
// announces no length is read whole.
async function readCopy(response) {
  const announced = response.headers.get('Content-Length');
  const total = announced !== null && /^\d{1,15}$/.test(announced) ? Number(announced) : NaN;
  if (!Number.isSafeInteger(total) || !response.body) return new Uint8Array(await response.arrayBuffer());
  announcedQuarter = 0;
  shownPercent = -1;
  $('progress-announce').textContent = '';
  showProgress(0, total);
  $('progress-row').hidden = false;
  let reader;
  try {
    reader = response.body.getReader({ mode: 'byob' });
  } catch {
    return readPieces(response.body.getReader(), total);
  }
  return readInto(reader, total);
}

// Reads the body straight into the buffer, each read filling the room
// left in it, so that the browser makes no piece of its own to be copied
// over: this takes about half the time of reading pieces, on a machine
// where fresh memory is slow to touch.
async function readInto(reader, total) {
  let buffer = new ArrayBuffer(total);
  let done = 0;
  while (done < total) {
    // The read hands the buffer back under a new name.
    const { value, done: ended } = await reader.read(new Uint8Array(buffer, done, total - done));
    if (ended) break;
    buffer = value.buffer;
    done += value.length;
    showProgress(done, total);
  }
  if (done !== total) return null;
  // A byte beyond the announced length makes the copy a wrong one.
  const beyond = await reader.read(new Uint8Array(1));
  if (!beyond.done) {
    await reader.cancel().catch(() => {});
    return null;
  }
  return new Uint8Array(buffer);
}

// The same for a browser whose body hands out pieces of its own choosing.
async function readPieces(reader, total) {
  const body = new Uint8Array(total);
  let done = 0;
  for (;;) {
    const chunk = await reader.read();
    if (chunk.done) break;
    const bytes = chunk.value;
    if (bytes.length > total - done) {
      await reader.cancel().catch(() => {});
      return null;
    }
    body.set(bytes, done);
    done += bytes.length;
    showProgress(done, total);
  }
  return done === total ? body : null;
}

// The first step: the wrapped copy and the ticket that asks for its key,
// { body, ticket }; { wait, held } when others are opening every view left
// (held: the seconds their hold has left, or null); or
// null having shown why there is neither.
async function lease() {
  let response;
  let body;
  let text;
  try {
    response = await fetch(`${address.base}/api/open/${address.id}`, REQUEST);
    if (response.status === 200) body = await readCopy(response);
    else text = await response.text();
  } catch {
    // No answer, or one cut off part-way.
    showProblem(message('lostTitle'), message('lostText'));
    return null;
  }
  if (response.status !== 200) {
    const refusal = readRefusal(text);
    if (response.status === 409 && refusal.code === 'in_use') {
      return { wait: retryAfterMs(response, IN_USE_DEFAULT_WAIT_MS), held: holdLeft(refusal) };
    }
    showRefusal(response.status, refusal);
    return null;
  }
  const ticket = response.headers.get('Vesk-Open-Ticket');
  if (!body || !hasType(response, 'application/octet-stream') || ticket === null || !TICKET.test(ticket)) {
    $('progress-row').hidden = true;
    say(message('badAnswer'), true);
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
      showProblem(message('lostTitle'), message('keyLost'));
      return KEEP;
    }
    if (response.status === 200) {
      const released = hasType(response, 'application/json') ? readRelease(text) : null;
      if (released) return released;
      say(message('badAnswer'), true);
      return DROP;
    }
    const refusal = readRefusal(text);
    if (response.status === 404 && refusal.code === 'ticket_unknown') return REOPEN;
    // The service failed or is busy: the view may have been counted, and the
    // same ticket gets the same key once it answers again.
    if (response.status >= 500) {
      if (tries < KEY_TRIES) {
        await sleep(retryAfterMs(response, KEY_RETRY_MS * tries));
        continue;
      }
      if (response.status === 503) showProblem(message('unavailableTitle'), message('keyUnavailable'));
      else showProblem(message('keyFailedTitle'), message('keyFailed', { status: response.status }));
      return KEEP;
    }
    showRefusal(response.status, refusal);
    return DROP;
  }
}

// Fetches the sealed secret in the service's two steps (the second counts
// a view). Returns its bytes with what the service says about the views
// left and the expiry, or null having shown why there are none. Waits by
// itself while others are opening the secret.
async function fetchSealed() {
  let giveUpAt = Date.now() + IN_USE_PATIENCE_MS;
  // The hold first announced, the one waited for; null until one is.
  let firstHold = null;
  let waiting = false;
  let reopens = 0;
  for (;;) {
    if (!pending) {
      const leased = await lease();
      if (!leased) return null;
      if (leased.wait !== undefined) {
        if (firstHold === null && leased.held !== null) {
          firstHold = leased.held;
          giveUpAt = Math.max(giveUpAt, Date.now() + firstHold * 1000 + PAST_THE_HOLD_MS);
        }
        const wait = Math.min(leased.wait, giveUpAt - Date.now());
        if (wait <= 0) {
          if (firstHold === null) showProblem(message('inUseTooLongTitle'), message('inUseTooLongText'));
          else showProblem(message('inUseTooLongTitle'), message('inUseHeldTooLong'));
          return null;
        }
        // Said once, as the wait begins: a figure counting down in a live
        // region would be read out at every try.
        if (!waiting) say(leased.held === null ? message('inUse') : message('inUseHeld', { time: duration(leased.held) }));
        waiting = true;
        await sleep(wait);
        continue;
      }
      pending = leased;
      say(message('fetching'));
    }
    viewAtStake = true;
    const released = await release(pending.ticket);
    if (released === KEEP) return null;
    if (typeof released === 'string') viewAtStake = false;
    if (released === DROP) {
      pending = null;
      return null;
    }
    if (released === REOPEN) {
      pending = null;
      reopens += 1;
      if (reopens > REOPENS) {
        showProblem(message('lapsedTitle'), message('lapsedText'));
        return null;
      }
      continue;
    }
    // The view is counted: this tab notes so, and the address and its
    // history entry lose the key.
    rememberOpen(released.viewsLeft);
    forgetFragment();
    const sealed = pending.body;
    pending = null;
    await unwrap(released.key, sealed);
    return { sealed, viewsLeft: released.viewsLeft, expiresAt: released.expiresAt };
  }
}

// The note this tab keeps of an open: when, and the views left then.
// Storage may be turned off; the page then works without it.
function rememberOpen(viewsLeft) {
  if (!noteName) return;
  try {
    sessionStorage.setItem(noteName, JSON.stringify({ at: Date.now(), left: viewsLeft }));
  } catch {
    // Nothing to keep the note in.
  }
}

function readNote() {
  if (!noteName) return null;
  try {
    const note = JSON.parse(sessionStorage.getItem(noteName));
    return note && Number.isSafeInteger(note.at) ? { at: new Date(note.at), left: note.left } : null;
  } catch {
    return null;
  }
}

async function digestName(id) {
  const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', new TextEncoder().encode(id)));
  return `vesk.opened.${Array.from(digest, (b) => b.toString(16).padStart(2, '0')).join('')}`;
}

// The page keeps the key in memory; the address bar and the history keep
// only the page's address.
function forgetFragment() {
  try {
    history.replaceState(history.state, '', `${address.base}/s/${address.id}${location.search}`);
  } catch {
    // An address the browser will not set; the key stays where it was.
  }
}

// What this tab says when it comes back to a secret it opened before.
function showEarlier(note) {
  // The time alone when it was today; the date too when it was not.
  const today = new Date().toDateString() === note.at.toDateString();
  const time = new Intl.DateTimeFormat(language.region, today ? { timeStyle: 'short' } : { dateStyle: 'medium', timeStyle: 'short' })
    .format(note.at);
  const last = note.left === 0;
  showProblem(message('earlierTitle'), message(last ? 'earlierLast' : 'earlierMore', { time }),
    { final: true, calm: true });
}

function showText(text) {
  shownText = text;
  const area = $('secret-text');
  area.value = text;
  // The box grows with the text up to a limit, then scrolls (the style
  // sizes it to its text where the browser can).
  area.rows = Math.min(Math.max(text.split('\n').length, 4), 24);
  $('text-result').hidden = false;
  $('text-title').focus();
}

function showFile(name, bytes) {
  const plainName = plainFileName(name);
  downloadUrl = URL.createObjectURL(new Blob([bytes], { type: 'application/octet-stream' }));
  const anchor = $('file-link');
  anchor.href = downloadUrl;
  anchor.download = plainName;
  fillWithName(anchor, 'saveAs', { name: plainName });
  const hidden = showName($('file-name'), name);
  $('file-name-note').hidden = hidden === 0;
  if (hidden > 0) fillWithName($('file-name-note'), 'nameHidden', { n: hidden, name: plainName });
  $('file-size').textContent = readableSize(bytes.length);
  $('file-bytes').textContent = exactSize(bytes.length);
  $('file-result').hidden = false;
  $('file-title').focus();
}

// What is left of the secret on the service, from the open answer.
function showViewsLeft(viewsLeft, expiresAt) {
  // Shown before it is filled, so that its words are read out as news.
  $('used-note').hidden = false;
  const known = viewsLeft !== null && (viewsLeft === 0 || expiresAt !== null);
  let text = message('viewsUnknown');
  if (known && viewsLeft === 0) text = message('lastView');
  else if (known) text = message('viewsLeftAfter', { n: viewsLeft, when: when(expiresAt) });
  $('views-left').textContent = text;
  const expiry = known && viewsLeft > 0;
  $('expiry').hidden = !expiry;
  if (expiry) showUtc($('expiry-utc'), expiresAt);
  lastViewShown = !expiry;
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
  say(message('fetching'));
  const answer = await fetchSealed();
  if (!answer) return;
  try {
    await showSealed(key, answer);
  } finally {
    // The secret is on the page, guarded as a last view where it is one,
    // or it is lost for good.
    viewAtStake = false;
  }
}

async function showSealed(key, answer) {
  // From here the view is counted: whatever happens, the button goes.
  $('intro').hidden = true;
  $('state').hidden = true;
  contentKey = null;
  const plain = await openSealed(key, answer);
  $('progress-row').hidden = true;
  if (!plain) {
    showProblem(message('damagedTitle'), message('damagedBlob'), { final: true });
    return;
  }
  try {
    const payload = readPayload(plain);
    if (!payload) {
      showProblem(message('unreadableTitle'), message('unreadableText'), { final: true });
      return;
    }
    say(message('opened'));
    document.title = message('titleOpened');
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
  const toggle = $('show-passphrase');
  button.disabled = input.disabled = toggle.disabled = true;
  button.setAttribute('aria-busy', 'true');
  // A disabled button cannot keep the focus; it waits by the progress.
  $('working').focus();
  try {
    await reveal();
  } catch {
    viewAtStake = false;
    say(message('badAnswer'), true);
  } finally {
    busy = false;
    button.disabled = input.disabled = toggle.disabled = false;
    button.removeAttribute('aria-busy');
    if (focusWhenDone) {
      focusWhenDone.focus();
      if (focusWhenDone === input) input.select();
    } else if (document.activeElement === $('working') && !$('intro').hidden) {
      button.focus();
    }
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
  $('copy-status').textContent = message(copied ? 'copied' : 'copyFailed');
}

function onShowPassphrase() {
  const toggle = $('show-passphrase');
  const shown = toggle.getAttribute('aria-pressed') !== 'true';
  toggle.setAttribute('aria-pressed', String(shown));
  $('passphrase').type = shown ? 'text' : 'password';
}

// ---- Before the button: what the service says of the secret, which
// counts nothing

// The state's answer; { state: 'gone' } for a secret the service no
// longer has; null when the service cannot tell now.
async function askState() {
  let response;
  let text;
  try {
    response = await fetch(`${address.base}/api/secret/${address.id}`, QUIET);
    text = await response.text();
  } catch {
    return null;
  }
  const answer = readRefusal(text);
  if (response.status === 404 && answer.code === 'gone') return { state: 'gone' };
  return response.status === 200 && hasType(response, 'application/json') ? answer : null;
}

// The button, with what is known of the views left and the expiry.
function offerButton(answer) {
  $('problem').hidden = true;
  const left = answer?.views_left;
  const expires = serviceTime(answer?.expires_at);
  const state = $('state');
  state.hidden = !(Number.isSafeInteger(left) && left > 0 && expires);
  if (!state.hidden) {
    state.textContent = left === 1
      ? message('stateLastView', { when: when(expires) })
      : message('stateViews', { n: left, when: when(expires) });
  }
  document.title = message('titleReady');
  const wasHidden = $('intro').hidden;
  $('intro').hidden = false;
  if (!$('passphrase-row').hidden && wasHidden) $('passphrase').focus();
}

async function showState() {
  const answer = await askState();
  if (!answer) {
    offerButton(null);
    return;
  }
  if (answer.state === 'gone') {
    showProblem(message('goneTitle'), message('goneText'), { final: true });
  } else if (answer.state === 'not_yet') {
    const time = serviceTime(answer.available_at);
    $('intro').hidden = true;
    showNotYet(time);
    // The page asks again once the time has come, a second late so that
    // the service's clock has passed it too.
    if (time) later(time.getTime() - Date.now() + 1000, showState);
  } else if (answer.state === 'in_use') {
    $('intro').hidden = true;
    // The service says what is left of the other open's hold, and asks
    // to be asked again sooner: a hold given back frees the secret at once.
    const held = holdLeft(answer);
    const text = held === null ? message('busyText') : message('busyHeld', { time: duration(held) });
    // Said once: asking again moves neither the focus nor the reader, and
    // only brings the time up to date.
    const shown = !$('problem').hidden && $('problem-title').textContent === message('busyTitle');
    if (shown) $('problem-text').textContent = text;
    else showProblem(message('busyTitle'), text, { calm: true });
    later(waitMs(answer.retry_after, IN_USE_DEFAULT_WAIT_MS), showState);
  } else {
    // A reader who waited here is told that the button has come.
    const waited = !$('problem').hidden && $('problem').classList.contains('calm');
    offerButton(answer);
    if (waited) say(message('readyNow'));
  }
}

// Once the person leaves or reloads, a secret no link can open again is
// lost: the browser asks first. A page the browser keeps to come back to
// holds no secret; it shows the note this tab keeps instead.
function onBeforeUnload(event) {
  if (!lastViewShown && !viewAtStake) return;
  event.preventDefault();
  event.returnValue = '';
}

function onPageHide() {
  if (downloadUrl) URL.revokeObjectURL(downloadUrl);
  downloadUrl = null;
  if ($('text-result').hidden && $('file-result').hidden) return;
  $('secret-text').value = '';
  shownText = null;
  $('text-result').hidden = $('file-result').hidden = $('used-note').hidden = true;
  lastViewShown = false;
  const note = readNote();
  if (note) showEarlier(note);
}

// Save is a link that looks like a button: Space works on it as on one.
function onSaveKey(event) {
  if (event.key !== ' ') return;
  event.preventDefault();
  if (event.type === 'keyup') $('file-link').click();
}

async function start() {
  language = await loadLanguage();
  language.apply(document);
  document.title = message('titleReady');
  $('reveal-form').addEventListener('submit', onReveal);
  $('copy').addEventListener('click', onCopy);
  $('show-passphrase').addEventListener('click', onShowPassphrase);
  $('file-link').addEventListener('keydown', onSaveKey);
  $('file-link').addEventListener('keyup', onSaveKey);
  window.addEventListener('beforeunload', onBeforeUnload);
  window.addEventListener('pagehide', onPageHide);

  // WebCrypto exists only on secure pages (https, or this machine).
  if (!window.isSecureContext || !window.crypto || !window.crypto.subtle) {
    showProblem(message('insecureTitle'), message('insecureText'), { final: true });
    return;
  }
  address = pageAddress(location.pathname, location.hash);
  if (address) noteName = await digestName(address.id).catch(() => null);
  const note = readNote();
  link = address ? parseFragment(address.fragment) : null;
  // Nothing is fetched for a link that cannot open.
  if (note && (note.left === 0 || !link)) {
    showEarlier(note);
    return;
  }
  if (!link) {
    showProblem(message('damagedTitle'), message('damagedText'), { final: true });
    return;
  }
  if (link.kind === 'passphrase') $('passphrase-row').hidden = false;
  await showState();
}

start();
