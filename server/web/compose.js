// The sender's page, at the service's own address. It builds the same
// payload, seals it the same way and makes the same link as the
// command-line client, all in this browser: the service receives only the
// sealed blob, in the same upload request as the client's. The key, the
// passphrase and the secret go into no storage, no log and no other
// request. What the page shows of what the sender typed is set as text,
// never as markup.
import { loadLanguage } from './language.js';
import {
  SEAL_OVERHEAD, filePayloadLength, filePayloadOf, sealPayload, textPayload, uploadBody, uploadBodyCapacity,
} from './sealing.js';
import qrcode from './qrcode.js';

let language = null;
const message = (key, params) => language.message(key, params);
const $ = (id) => document.getElementById(id);

// The service's base path: the page is served at "<base>/".
const base = location.pathname.replace(/\/+$/, '');
const ID = /^[A-Za-z0-9_-]{22}$/;
// Lifetimes offered before the custom one, in seconds; those beyond the
// instance's longest are left out.
const LIFETIMES = [[3600, 'hour1'], [86400, 'day1'], [7 * 86400, 'days7'], [30 * 86400, 'days30']];
const DEFAULT_LIFETIME = 86400;
// The views the page offers when the instance names no bound of its own.
const MOST_VIEWS = 1000;
// Characters a file name may not hold: controls, format characters (among
// them those that turn the direction of the text), separators.
const INVISIBLE = /[\p{Cc}\p{Cf}\p{Zl}\p{Zp}\p{Cs}]/u;
// The passphrase generator's alphabet: no letters that look alike.
const PASSPHRASE_ALPHABET = 'abcdefghijkmnpqrstuvwxyz23456789';
const RECEIPT_KEY = 'vesk.sent';
const TOKEN_KEY = 'vesk.token';
// Every request sends no cookie and no referrer, and is never answered
// from a cache.
const QUIET = { cache: 'no-store', credentials: 'omit', referrerPolicy: 'no-referrer' };

let limits = null;    // { maxBytes, maxLifetime, maxViews, tokenRequired }
let file = null;      // the File chosen, until it is sealed
// The sealing and upload under way: { cancelled, request }. A cancelled
// one goes on to the end of the step it is in, unseen, and sends nothing.
let job = null;

// ---- Fields and their words

function fieldError(id, text) {
  $(`${id}-error`).textContent = text;
  const field = $(id);
  if (text) field.setAttribute('aria-invalid', 'true');
  else field.removeAttribute('aria-invalid');
}

function clearErrors() {
  for (const id of ['secret', 'file', 'views', 'lifetime', 'not-before', 'token']) fieldError(id, '');
}

function say(text, isError) {
  const status = $('status');
  status.textContent = text;
  status.classList.toggle('error', Boolean(isError));
}

const kind = () => document.querySelector('input[name="kind"]:checked').value;

// A span of seconds in words, in the largest whole unit.
function duration(seconds) {
  for (const [size, unit] of [[86400, 'day'], [3600, 'hour'], [60, 'minute']]) {
    if (seconds >= size && seconds % size === 0) {
      return new Intl.NumberFormat(language.region, { style: 'unit', unit, unitDisplay: 'long' }).format(seconds / size);
    }
  }
  return new Intl.NumberFormat(language.region, { style: 'unit', unit: 'second', unitDisplay: 'long' }).format(seconds);
}

const utf8Length = (text) => new TextEncoder().encode(text).length;

// The largest file that fits the instance under `name`.
function largestFile(name) {
  const room = limits.maxBytes - SEAL_OVERHEAD - filePayloadLength(utf8Length(name), 0);
  return Math.max(0, Math.floor(room / 4) * 3);
}

// ---- The file: picker, drop or paste

function chooseFile(chosen) {
  file = chosen;
  fieldError('file', '');
  $('file-chosen').textContent = '';
  if (!chosen) return;
  language.fillWithName($('file-chosen'), 'fileChosen', { name: chosen.name, size: language.readableSize(chosen.size) });
  checkFile();
}

// Says at once why the file cannot be sent; true when it can.
function checkFile() {
  if (!file) {
    fieldError('file', message('fileMissing'));
    return false;
  }
  if (file.name === '' || INVISIBLE.test(file.name)) {
    fieldError('file', message('fileNameBad'));
    return false;
  }
  const largest = largestFile(file.name);
  if (file.size > largest) {
    fieldError('file', message('fileTooLarge', { size: language.readableSize(file.size), max: language.readableSize(largest) }));
    return false;
  }
  fieldError('file', '');
  return true;
}

function showKind() {
  const isFile = kind() === 'file';
  $('text-row').hidden = isFile;
  $('file-row').hidden = !isFile;
}

function onDrop(event) {
  event.preventDefault();
  $('drop').classList.remove('over');
  const dropped = event.dataTransfer?.files?.[0];
  if (!dropped) return;
  document.querySelector('input[name="kind"][value="file"]').checked = true;
  showKind();
  chooseFile(dropped);
}

// A file pasted anywhere on the page becomes the secret; pasted text goes
// where it was pasted, as ever.
function onPaste(event) {
  const pasted = event.clipboardData?.files?.[0];
  if (!pasted) return;
  event.preventDefault();
  document.querySelector('input[name="kind"][value="file"]').checked = true;
  showKind();
  chooseFile(pasted);
  $('file').focus();
}

// ---- The choices

function fillLifetimes() {
  const select = $('lifetime');
  select.replaceChildren();
  for (const [seconds, key] of LIFETIMES) {
    if (seconds > limits.maxLifetime) continue;
    select.append(new Option(message(key), String(seconds), false, seconds === DEFAULT_LIFETIME));
  }
  select.append(new Option(message('lifetimeCustom'), 'custom'));
  $('lifetime-help').textContent = message('lifetimeHelp', { max: duration(limits.maxLifetime) });
  $('custom-row').hidden = select.value !== 'custom';
}

// The lifetime in seconds, or null having said why it will not do.
function lifetime() {
  const choice = $('lifetime').value;
  let seconds = Number(choice);
  if (choice === 'custom') {
    const amount = $('custom-amount').value.trim();
    seconds = /^\d{1,9}$/.test(amount) ? Number(amount) * Number($('custom-unit').value) : NaN;
  }
  if (!Number.isSafeInteger(seconds) || seconds < 1 || seconds > limits.maxLifetime) {
    fieldError('lifetime', message('lifetimeRange', { max: duration(limits.maxLifetime) }));
    return null;
  }
  return seconds;
}

// The views, or null having said why they will not do.
function views() {
  const text = $('views').value.trim();
  const most = limits.maxViews ?? MOST_VIEWS;
  const n = /^\d{1,9}$/.test(text) ? Number(text) : NaN;
  if (!(n >= 1 && n <= most)) {
    fieldError('views', message('viewsRange', { n: most }));
    return null;
  }
  return n;
}

// The wait before the secret can be opened, in whole seconds (0 for none),
// or null having said why the time will not do.
function availableIn(lifetimeSeconds) {
  const text = $('not-before').value;
  if (text === '') return 0;
  const at = new Date(text);
  const wait = Math.ceil((at.getTime() - Date.now()) / 1000);
  if (Number.isNaN(wait) || wait < 0) {
    fieldError('not-before', message('notBeforePast'));
    return null;
  }
  if (lifetimeSeconds !== null && wait >= lifetimeSeconds) {
    fieldError('not-before', message('notBeforeLate'));
    return null;
  }
  return wait;
}

// The token to send: "" where none is needed, null having said why the
// one given will not do.
function token() {
  if (!limits.tokenRequired) return '';
  const text = $('token').value;
  if (text === '') {
    fieldError('token', message('tokenMissing'));
    return null;
  }
  if (/\s/u.test(text)) {
    fieldError('token', message('tokenSpaces'));
    return null;
  }
  return text;
}

function generatePassphrase() {
  const picks = [];
  // Five groups of five: 125 bits. Each character is drawn by rejection,
  // so that every one of the alphabet is equally likely.
  const n = PASSPHRASE_ALPHABET.length;
  const limit = 256 - (256 % n);
  while (picks.length < 25) {
    for (const byte of crypto.getRandomValues(new Uint8Array(32))) {
      if (byte < limit && picks.length < 25) picks.push(PASSPHRASE_ALPHABET[byte % n]);
    }
  }
  const groups = [];
  for (let i = 0; i < 25; i += 5) groups.push(picks.slice(i, i + 5).join(''));
  const input = $('new-passphrase');
  input.value = groups.join('-');
  setShown(true);
  $('generated').textContent = message('generated');
}

function setShown(shown) {
  $('show-new-passphrase').setAttribute('aria-pressed', String(shown));
  $('new-passphrase').type = shown ? 'text' : 'password';
}

// ---- The token: for this tab, or on this device when asked

function readToken() {
  try {
    const remembered = localStorage.getItem(TOKEN_KEY);
    if (remembered !== null) {
      $('remember-token').checked = true;
      return remembered;
    }
    return sessionStorage.getItem(TOKEN_KEY) ?? '';
  } catch {
    return '';
  }
}

function keepToken(text) {
  try {
    const remember = $('remember-token').checked;
    (remember ? localStorage : sessionStorage).setItem(TOKEN_KEY, text);
    (remember ? sessionStorage : localStorage).removeItem(TOKEN_KEY);
  } catch {
    // No storage: the token is asked for again next time.
  }
}

// Unticking "remember" forgets the token on this device at once; this tab
// keeps it until it closes.
function forgetRemembered() {
  try {
    const remembered = localStorage.getItem(TOKEN_KEY);
    localStorage.removeItem(TOKEN_KEY);
    if (remembered !== null) sessionStorage.setItem(TOKEN_KEY, remembered);
  } catch {
    // Nothing kept.
  }
}

function dropToken() {
  try {
    localStorage.removeItem(TOKEN_KEY);
    sessionStorage.removeItem(TOKEN_KEY);
  } catch {
    // Nothing kept.
  }
}

// ---- Sealing and sending

function showProgress(key, done, total) {
  $('progress-row').hidden = false;
  const share = total > 0 ? done / total : 0;
  $('progress').value = share;
  $('progress-label').textContent = message(key, {
    done: language.readableSize(done), total: language.readableSize(total), share: language.percent(share),
  });
}

// Sends the upload body; resolves with { status, text, retryAfter }, null
// when the sender cancelled, or { lost: true } when the connection failed.
function send(mine, body, bearer) {
  return new Promise((resolve) => {
    const request = new XMLHttpRequest();
    mine.request = request;
    request.open('POST', `${base}/api/cli`);
    request.setRequestHeader('Content-Type', 'application/json');
    if (bearer) request.setRequestHeader('Authorization', `Bearer ${bearer}`);
    request.upload.onprogress = (event) => showProgress('uploading', event.loaded, body.length);
    request.onload = () => resolve({ status: request.status, text: request.responseText,
      retryAfter: request.getResponseHeader('Retry-After') });
    request.onerror = () => resolve({ lost: true });
    request.onabort = () => resolve(null);
    request.send(body);
  });
}

// The service's refusals of an upload, by code, in the sender's words. A
// code not named here shows the service's own sentence.
const REFUSALS = {
  too_large: 'refusedTooLarge',
  too_many: 'refusedTooMany',
  full: 'refusedFull',
  busy: 'refusedBusy',
  unavailable: 'refusedBusy',
  not_ready: 'refusedBusy',
  stopping: 'refusedBusy',
  internal: 'refusedFailed',
  bad_upload: 'refusedMalformed',
  bad_request: 'refusedMalformed',
  bad_framing: 'refusedMalformed',
  not_json: 'refusedMalformed',
  unsupported_encoding: 'refusedMalformed',
  header_too_large: 'refusedMalformed',
  unexpected_body: 'refusedMalformed',
  cross_site: 'refusedCrossSite',
  not_found: 'refusedAddress',
  method_not_allowed: 'refusedAddress',
};

// What to say of a refused upload.
function refusalText(answer, reply) {
  const key = Object.hasOwn(REFUSALS, reply.code) ? REFUSALS[reply.code] : null;
  const wait = /^\d{1,9}$/.test(answer.retryAfter ?? '') ? Number(answer.retryAfter) : null;
  if (key && (key !== 'refusedTooMany' || wait !== null)) {
    return message(key, { status: answer.status, max: language.readableSize(limits.maxBytes),
      wait: duration(Math.max(1, wait ?? 0)) });
  }
  return message('uploadRefused', { status: answer.status, reason: typeof reply.error === 'string' ? reply.error : '' });
}

function readJson(text) {
  try {
    const value = JSON.parse(text);
    return value && typeof value === 'object' ? value : {};
  } catch {
    return {};
  }
}

// Checks every field, saying beside each what will not do; the choices,
// or null.
function readForm() {
  clearErrors();
  const choices = {};
  let good = true;
  if (kind() === 'text') {
    const text = $('secret').value;
    if (/^[\s\u0085]*$/u.test(text)) {
      fieldError('secret', message('secretEmpty'));
      good = false;
    } else {
      choices.text = text;
    }
  } else {
    good = checkFile() && good;
  }
  const n = views();
  const seconds = lifetime();
  const wait = availableIn(seconds);
  const bearer = token();
  if (n === null || seconds === null || wait === null || bearer === null) good = false;
  if (!good) return null;
  return { ...choices, views: n, burn: $('burn').checked, expiresIn: seconds, availableIn: wait, bearer };
}

function firstInvalid() {
  return document.querySelector('#compose-form [aria-invalid="true"]');
}

async function onSeal(event) {
  event.preventDefault();
  if (job) return;
  const choices = readForm();
  if (!choices) {
    firstInvalid()?.focus();
    return;
  }
  const mine = { cancelled: false, request: null };
  job = mine;
  setWorking(true);
  try {
    await sealAndSend(choices, mine);
  } catch {
    if (!mine.cancelled) say(message('sealFailed'), true);
  } finally {
    if (job === mine) {
      job = null;
      setWorking(false);
    }
  }
}

const bodyChoices = (choices) => ({ availableIn: choices.availableIn, burn: choices.burn, expiresIn: choices.expiresIn,
  maxViews: choices.views });

async function sealAndSend(choices, mine) {
  say(message('sealing'));
  let payload;
  if (choices.text !== undefined) {
    payload = textPayload(choices.text);
  } else {
    // The payload's buffer is large enough for the upload body, which is
    // written over it once the payload is sealed and wiped. A name's
    // escapes take at most six bytes a character.
    const chosen = file;
    const blobLength = filePayloadLength(6 * chosen.name.length, chosen.size) + SEAL_OVERHEAD;
    payload = await filePayloadOf(chosen.name, chosen, uploadBodyCapacity(bodyChoices(choices), blobLength),
      (done) => { if (!mine.cancelled) showProgress('reading', done, chosen.size); });
  }
  if (mine.cancelled) return payload.fill(0);
  if (payload.length + SEAL_OVERHEAD > limits.maxBytes) {
    payload.fill(0);
    fieldError(choices.text !== undefined ? 'secret' : 'file',
      message('secretTooLarge', { max: language.readableSize(limits.maxBytes - SEAL_OVERHEAD - 19) }));
    firstInvalid()?.focus();
    say('');
    return;
  }
  const passphrase = $('new-passphrase').value;
  if (passphrase !== '') say(message('derivingSeal'));
  const { parts, fragment } = await sealPayload(payload, passphrase);
  payload.fill(0);
  if (mine.cancelled) return;
  const body = uploadBody({ blob: parts, into: choices.text === undefined ? payload.buffer : undefined,
    ...bodyChoices(choices) });
  say(message('uploading0'));
  const answer = await send(mine, body, choices.bearer);
  if (!answer || mine.cancelled) return;
  $('progress-row').hidden = true;
  if (answer.lost) {
    say(message('uploadLost'), true);
    return;
  }
  const reply = readJson(answer.text);
  // The limit may have changed since the page asked: the refusal names
  // the one in force now.
  if (reply.code === 'too_large') limits = (await askLimits()) ?? limits;
  if (answer.status === 401) {
    dropToken();
    fieldError('token', message(reply.code === 'token_required' ? 'tokenMissing' : 'tokenRejected'));
    say('');
    $('token').focus();
    return;
  }
  if (answer.status !== 201 || typeof reply.id !== 'string' || !ID.test(reply.id)) {
    say(refusalText(answer, reply), true);
    return;
  }
  if (choices.bearer) keepToken(choices.bearer);
  const link = `${location.origin}${base}/s/${reply.id}#${fragment}`;
  remember({ id: reply.id, at: Date.now(), expires: Date.now() + choices.expiresIn * 1000, views: choices.burn ? 1 : choices.views,
    label: $('label').value.slice(0, 200) });
  showResult(link, passphrase !== '');
}

// Gives the form back at once, even while the browser still derives a
// passphrase's key: what that step makes is thrown away.
function onCancel() {
  if (!job) return;
  job.cancelled = true;
  job.request?.abort();
  job = null;
  $('progress-row').hidden = true;
  say(message('cancelled'));
  setWorking(false);
}

function setWorking(working) {
  for (const element of $('compose-form').elements) {
    if (element.id !== 'cancel') element.disabled = working;
  }
  $('cancel').hidden = !working;
  $('seal').setAttribute('aria-busy', String(working));
  if (working) $('cancel').focus();
  else if (document.activeElement === document.body || document.activeElement === $('cancel')) $('seal').focus();
}

// ---- The link

function showResult(link, withPassphrase) {
  say('');
  $('compose-form').hidden = true;
  $('link').value = link;
  $('result-passphrase').hidden = !withPassphrase;
  const qr = qrcode(0, 'M');
  qr.addData(link, 'Byte');
  qr.make();
  $('qr').src = qr.createDataURL(4, 4);
  $('qr').alt = message('qrAlt');
  $('copy-status').textContent = '';
  $('result').hidden = false;
  $('result-title').focus();
  showReceipt();
}

async function onCopy() {
  const field = $('link');
  let copied = false;
  try {
    await navigator.clipboard.writeText(field.value);
    copied = true;
  } catch {
    field.focus();
    field.select();
    try {
      copied = document.execCommand('copy');
    } catch {
      copied = false;
    }
  }
  $('copy-status').textContent = message(copied ? 'copied' : 'linkCopyFailed');
}

// Clears every trace of the last secret from the page and offers the form
// again.
function onAgain() {
  $('link').value = '';
  $('qr').removeAttribute('src');
  $('result').hidden = true;
  $('secret').value = '';
  $('new-passphrase').value = '';
  $('label').value = '';
  $('file').value = '';
  $('generated').textContent = '';
  setShown(false);
  chooseFile(null);
  $('compose-form').hidden = false;
  $('title').focus();
}

// ---- The receipt: what this browser sent, and what became of it. It
// holds the id, when, the expiry, the views and the sender's label: nothing
// that opens a secret.

function readReceipt() {
  try {
    const list = JSON.parse(localStorage.getItem(RECEIPT_KEY) ?? '[]');
    return Array.isArray(list) ? list.filter((entry) => entry && ID.test(entry.id)) : [];
  } catch {
    return [];
  }
}

function writeReceipt(list) {
  try {
    if (list.length) localStorage.setItem(RECEIPT_KEY, JSON.stringify(list));
    else localStorage.removeItem(RECEIPT_KEY);
  } catch {
    // No storage: there is no receipt.
  }
}

function remember(entry) {
  writeReceipt([entry, ...readReceipt().filter((e) => e.id !== entry.id)].slice(0, 50));
}

async function stateOf(entry) {
  try {
    const response = await fetch(`${base}/api/secret/${entry.id}`, QUIET);
    const answer = readJson(await response.text());
    if (response.status === 404) return message('stateGone');
    if (response.status !== 200) return message('stateUnknown');
    const left = Number.isSafeInteger(answer.views_left) ? answer.views_left : null;
    const opened = left === null ? 0 : Math.max(0, entry.views - left);
    if (answer.state === 'in_use') return message('stateInUse');
    if (answer.state === 'not_yet') return message('stateNotYet');
    if (opened > 0) return message('stateOpened', { n: opened, total: language.numbers.format(entry.views) });
    return message('stateReady');
  } catch {
    return message('stateUnknown');
  }
}

async function showReceipt() {
  const list = readReceipt();
  $('receipt').hidden = list.length === 0;
  const items = list.map((entry) => {
    const item = document.createElement('li');
    const title = document.createElement('p');
    const label = document.createElement('bdi');
    label.textContent = entry.label || message('noLabel');
    title.append(label);
    const when = document.createElement('p');
    when.className = 'hint';
    when.textContent = message('sentAt', { at: language.shortTime(new Date(entry.at)),
      expires: language.shortTime(new Date(entry.expires)) });
    const state = document.createElement('p');
    state.className = 'receipt-state';
    state.textContent = '\u2026';
    const remove = document.createElement('button');
    remove.type = 'button';
    remove.className = 'secondary';
    remove.textContent = message('deleteSecret');
    remove.setAttribute('aria-label', message('deleteNamed', { name: label.textContent }));
    remove.addEventListener('click', () => deleteSecret(entry, state, remove));
    item.append(title, when, state, remove);
    stateOf(entry).then((text) => { state.textContent = text; });
    return item;
  });
  $('receipt-list').replaceChildren(...items);
}

async function deleteSecret(entry, state, button) {
  button.disabled = true;
  try {
    const response = await fetch(`${base}/api/secret/${entry.id}`, { ...QUIET, method: 'DELETE' });
    state.textContent = message(response.status === 204 || response.status === 404 ? 'stateDeleted' : 'deleteFailed');
  } catch {
    state.textContent = message('deleteFailed');
  }
  button.disabled = false;
}

function onForget() {
  writeReceipt([]);
  $('receipt').hidden = true;
  $('title').focus();
}

// ---- Start

async function askLimits() {
  try {
    const response = await fetch(`${base}/api/limits`, QUIET);
    if (response.status !== 200) return null;
    const answer = await response.json();
    if (!Number.isSafeInteger(answer.max_bytes) || !Number.isSafeInteger(answer.max_lifetime)) return null;
    return {
      maxBytes: answer.max_bytes,
      maxLifetime: answer.max_lifetime,
      maxViews: Number.isSafeInteger(answer.max_views) ? answer.max_views : null,
      tokenRequired: answer.token_required === true,
    };
  } catch {
    return null;
  }
}

async function start() {
  language = await loadLanguage();
  language.apply(document);
  document.title = message('composeTitle');
  if (!window.isSecureContext || !window.crypto?.subtle) {
    $('compose-closed').textContent = message('composeInsecure');
    $('compose-closed').hidden = false;
    return;
  }
  limits = await askLimits();
  if (!limits) {
    $('compose-closed').textContent = message('composeNoLimits');
    $('compose-closed').hidden = false;
    return;
  }
  fillLifetimes();
  $('views').max = String(limits.maxViews ?? MOST_VIEWS);
  $('file-help').textContent = message('fileHelp', { max: language.readableSize(largestFile('')) });
  $('token-row').hidden = !limits.tokenRequired;
  if (limits.tokenRequired) $('token').value = readToken();

  for (const radio of document.querySelectorAll('input[name="kind"]')) radio.addEventListener('change', showKind);
  $('file').addEventListener('change', () => chooseFile($('file').files[0] ?? null));
  $('drop').addEventListener('dragover', (event) => {
    event.preventDefault();
    $('drop').classList.add('over');
  });
  $('drop').addEventListener('dragleave', () => $('drop').classList.remove('over'));
  $('drop').addEventListener('drop', onDrop);
  document.addEventListener('paste', onPaste);
  $('lifetime').addEventListener('change', () => { $('custom-row').hidden = $('lifetime').value !== 'custom'; });
  $('show-new-passphrase').addEventListener('click', () =>
    setShown($('show-new-passphrase').getAttribute('aria-pressed') !== 'true'));
  $('generate').addEventListener('click', generatePassphrase);
  $('remember-token').addEventListener('change', () => {
    if (!$('remember-token').checked) forgetRemembered();
  });
  $('compose-form').addEventListener('submit', onSeal);
  $('cancel').addEventListener('click', onCancel);
  $('copy-link').addEventListener('click', onCopy);
  $('again').addEventListener('click', onAgain);
  $('forget').addEventListener('click', onForget);
  // A page the browser keeps to come back to holds no link.
  window.addEventListener('pagehide', () => {
    if (!$('result').hidden) onAgain();
  });
  $('compose-form').hidden = false;
  showReceipt();
}

start();
