// The format both pages share with the command-line programs: the payload
// that carries a secret, its sealing under AES-256-GCM, the key part of a
// link ("k1." or "p1." with the key wrapped under a passphrase), the upload
// request, and the unwrapping of the copy the service hands out for one
// open. Everything here works on bytes and knows nothing of a page.

// AES-256-GCM with a 12-byte nonce in front and a 16-byte tag at the end.
export const KEY_BYTES = 32;
export const NONCE_BYTES = 12;
export const TAG_BYTES = 16;
export const SALT_BYTES = 16;
// The sender pays this cost once per link; a guesser pays it per guess.
export const PBKDF2_ITERATIONS = 600000;
// A sealed blob is this much longer than its payload.
export const SEAL_OVERHEAD = NONCE_BYTES + TAG_BYTES;
// The wrapped copy is unwrapped over itself in pieces of this many bytes
// (a multiple of the 16-byte block), this many at a time. WebCrypto reads
// each input into a copy of its own and writes each result to a fresh
// buffer: pieces this small reuse the memory the ones before gave back,
// while one call over a copy of tens of MiB takes fresh memory of twice its
// size, which some machines are slow to hand out (in Chromium on a virtual
// machine the pieces took half the time of one call; pieces of 1 MiB and
// more took as long as one call). Two at a time keep the crypto thread busy
// while a result is copied back.
const UNWRAP_PIECE = 256 << 10;
const UNWRAP_IN_FLIGHT = 2;

// ---- Base64

// Decoding is strict: only the alphabet's characters and unused bits zero,
// so that exactly one text stands for each byte string.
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
const STANDARD_CODES = Uint8Array.from(STANDARD, (c) => c.charCodeAt(0));
// The two characters of every 12 bits, as the bytes of one 16-bit number
// in memory order; for encoding four characters with one store.
const LITTLE_ENDIAN = new Uint8Array(new Uint16Array([1]).buffer)[0] === 1;
const STANDARD_PAIRS = new Uint16Array(4096);
for (let i = 0; i < 4096; i++) {
  const first = STANDARD_CODES[i >> 6];
  const second = STANDARD_CODES[i & 63];
  STANDARD_PAIRS[i] = LITTLE_ENDIAN ? first | (second << 8) : (first << 8) | second;
}

// The bytes of unpadded base64url text, or null when it is not canonical.
export function decodeBase64Url(text) {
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

// Unpadded base64url text of `bytes`; for keys and nonces, a few bytes long.
export function encodeBase64Url(bytes) {
  let text = '';
  for (let i = 0; i < bytes.length; i += 3) {
    const n = (bytes[i] << 16) | ((bytes[i + 1] ?? 0) << 8) | (bytes[i + 2] ?? 0);
    const chars = Math.min(4, Math.ceil(((bytes.length - i) * 8) / 6));
    for (let c = 0; c < chars; c++) text += URL_SAFE[(n >> (18 - 6 * c)) & 63];
  }
  return text;
}

// The length of the padded standard base64 of `n` bytes.
export const base64Length = (n) => Math.ceil(n / 3) * 4;

// Writes the padded standard base64 of `bytes` into `out` from `at`, and
// returns where it ends. A file's bytes are tens of MiB: this makes no text
// of them. Where `at` falls on a multiple of 4 in `out`'s buffer, each
// three bytes become one 32-bit store of two table entries, some twice as
// fast as a store per character; callers leave room in front so that it
// does.
export function encodeBase64Into(bytes, out, at) {
  const E = STANDARD_CODES;
  const whole = bytes.length - (bytes.length % 3);
  let o = at;
  if ((out.byteOffset + at) % 4 === 0) {
    const P = STANDARD_PAIRS;
    const words = new Uint32Array(out.buffer, out.byteOffset + at, whole / 3);
    for (let i = 0, w = 0; i < whole; i += 3, w++) {
      const n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
      words[w] = LITTLE_ENDIAN ? P[n >>> 12] | (P[n & 4095] << 16) : (P[n >>> 12] << 16) | P[n & 4095];
    }
    o += (whole / 3) * 4;
  } else {
    for (let i = 0; i < whole; i += 3) {
      const n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
      out[o] = E[n >>> 18];
      out[o + 1] = E[(n >>> 12) & 63];
      out[o + 2] = E[(n >>> 6) & 63];
      out[o + 3] = E[n & 63];
      o += 4;
    }
  }
  const rest = bytes.length - whole;
  if (rest > 0) {
    const n = (bytes[whole] << 16) | (rest === 2 ? bytes[whole + 1] << 8 : 0);
    out[o] = E[n >>> 18];
    out[o + 1] = E[(n >>> 12) & 63];
    out[o + 2] = rest === 2 ? E[(n >>> 6) & 63] : 0x3d;
    out[o + 3] = 0x3d;
    o += 4;
  }
  return o;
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
export function decodeBodyInPlace(bytes, start, end) {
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

// ---- The key part of a link

// The key part of a link has a fixed length. What follows it when a link
// is pasted out of a sentence, a quotation or a mail (punctuation,
// closing brackets and quotes, spaces, as typed or percent-encoded) is
// no part of it; neither is a second "#" and what follows that.
const PLAIN_LINK = /^k1\.([A-Za-z0-9_-]{43})(.*)$/s;
const PASSPHRASE_LINK = /^p1\.([A-Za-z0-9_-]{22})\.([A-Za-z0-9_-]{16})\.([A-Za-z0-9_-]{64})(.*)$/s;
const IGNORABLE_TAIL = /^(?:[\s.,;:!?'"`)\]}>\u00bb\u201d\u2019\u3002\u3001\uff0c\uff0e]*(?:#.*)?)$/su;

// Characters pasted after the key part that are no part of it, as the
// address holds them (percent-encoded or not); false for anything else.
function ignorableTail(tail) {
  let text = tail;
  try {
    text = decodeURIComponent(tail);
  } catch {
    // A lone "%": taken as it is.
  }
  return IGNORABLE_TAIL.test(text);
}

// The key part of the link, or null when it is not one of the two forms:
// { kind: 'plain', key } or { kind: 'passphrase', salt, nonce, wrapped }.
export function parseFragment(fragment) {
  let m = PLAIN_LINK.exec(fragment);
  if (m && ignorableTail(m[2])) {
    const key = decodeBase64Url(m[1]);
    return key && key.length === KEY_BYTES ? { kind: 'plain', key } : null;
  }
  m = PASSPHRASE_LINK.exec(fragment);
  if (m && ignorableTail(m[4])) {
    const salt = decodeBase64Url(m[1]);
    const nonce = decodeBase64Url(m[2]);
    const wrapped = decodeBase64Url(m[3]);
    if (salt && nonce && wrapped && salt.length === SALT_BYTES && nonce.length === NONCE_BYTES &&
        wrapped.length === KEY_BYTES + TAG_BYTES) {
      return { kind: 'passphrase', salt, nonce, wrapped };
    }
  }
  return null;
}

// ---- The payload
//
// One of two byte-exact shapes, members in this order and no white space:
//   {"b":"<text as a JSON string>","k":"text"}
//   {"b":"<base64>","k":"file","n":"<name as a JSON string>"}

const ascii = (text) => Uint8Array.from(text, (c) => c.charCodeAt(0));
const PAYLOAD_HEAD = ascii('{"b":"');
const TEXT_TAIL = ascii('","k":"text"}');
const FILE_MIDDLE = ascii('","k":"file","n":"');
const QUOTE = 0x22;

// The escapes a JSON string is written with. "<", ">" and "&" are escaped
// too, so that no payload reads as markup; U+2028 and U+2029 as well, for
// readers that take JSON for script. A lone surrogate, which UTF-8 cannot
// hold, becomes U+FFFD's escape.
const SHORT_ESCAPES = { '"': '\\"', '\\': '\\\\', '\b': '\\b', '\t': '\\t', '\n': '\\n', '\f': '\\f', '\r': '\\r' };
const NEEDS_ESCAPE = /["\\\u0000-\u001f<>&\u2028\u2029]|\p{Cs}/gu;
function escapeJson(text) {
  return text.replace(NEEDS_ESCAPE, (c) => {
    if (SHORT_ESCAPES[c]) return SHORT_ESCAPES[c];
    const code = c.charCodeAt(0);
    if (code >= 0xd800 && code <= 0xdfff) return '\\ufffd';
    return `\\u${code.toString(16).padStart(4, '0')}`;
  });
}

const utf8 = (text) => new TextEncoder().encode(text);

// The payload of a text secret, as UTF-8 bytes.
export function textPayload(text) {
  return utf8(`{"b":"${escapeJson(text)}","k":"text"}`);
}

// The payload of a file secret: its bytes in base64, and its name. It is a
// view of a buffer two bytes longer, so that the base64 starts on a
// multiple of 4, or of `capacity` bytes when that is more: the upload body
// can then be written over it (see uploadBody's `into`), and a browser
// that is slow to hand out fresh memory touches a third less of it.
export function filePayload(name, bytes, capacity = 0) {
  const tail = utf8(`","k":"file","n":"${escapeJson(name)}"}`);
  const room = (4 - (PAYLOAD_HEAD.length % 4)) % 4;
  const length = PAYLOAD_HEAD.length + base64Length(bytes.length) + tail.length;
  const out = new Uint8Array(new ArrayBuffer(Math.max(capacity, room + length)), room, length);
  out.set(PAYLOAD_HEAD, 0);
  const at = encodeBase64Into(bytes, out, PAYLOAD_HEAD.length);
  out.set(tail, at);
  return out;
}

// A file is read this many bytes at a time (a multiple of 3, so that each
// piece's base64 follows the last one's).
const FILE_PIECE = 3 << 20;

// The same payload read from `file` (a Blob) a piece at a time: each
// piece's base64 is written while the browser reads the next, and the
// piece is wiped. `progress(done)` hears of each piece read.
export async function filePayloadOf(name, file, capacity = 0, progress = () => {}) {
  const tail = utf8(`","k":"file","n":"${escapeJson(name)}"}`);
  const room = (4 - (PAYLOAD_HEAD.length % 4)) % 4;
  const size = file.size;
  const length = PAYLOAD_HEAD.length + base64Length(size) + tail.length;
  const out = new Uint8Array(new ArrayBuffer(Math.max(capacity, room + length)), room, length);
  out.set(PAYLOAD_HEAD, 0);
  let at = PAYLOAD_HEAD.length;
  let next = file.slice(0, FILE_PIECE).arrayBuffer();
  for (let start = 0; start < size; start += FILE_PIECE) {
    const piece = new Uint8Array(await next);
    if (start + FILE_PIECE < size) next = file.slice(start + FILE_PIECE, start + 2 * FILE_PIECE).arrayBuffer();
    if (piece.length !== Math.min(FILE_PIECE, size - start)) {
      next.catch(() => {});
      piece.fill(0);
      out.fill(0);
      throw new Error('the file changed while it was read');
    }
    at = encodeBase64Into(piece, out, at);
    piece.fill(0);
    progress(start + piece.length);
  }
  out.set(tail, at);
  return out;
}

// The length of a file's payload: what the service's limit is held against.
export const filePayloadLength = (nameBytes, size) => 26 + base64Length(size) + nameBytes;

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

// The secret in a payload: { kind: 'text', text } or { kind: 'file', name,
// bytes }; null when the payload has neither shape. It is read from the
// bytes directly rather than parsed whole: a file's body can be tens of MiB
// of base64, which needs no JSON parse and no text of its own. A file's
// bytes are decoded over the front of `plain` and returned as a view of it.
export function readPayload(plain) {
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

// ---- Sealing and opening

export const randomBytes = (n) => crypto.getRandomValues(new Uint8Array(n));

export function importContentKey(raw, usage = 'decrypt') {
  return crypto.subtle.importKey('raw', raw, { name: 'AES-GCM' }, false, [usage]);
}

// The nonce, drawn for this one sealing, and ciphertext ‖ tag of `plain`
// under `key` (a CryptoKey), apart: the blob is the two together.
async function gcmSealParts(key, plain) {
  const nonce = randomBytes(NONCE_BYTES);
  const sealed = new Uint8Array(await crypto.subtle.encrypt({ name: 'AES-GCM', iv: nonce, tagLength: TAG_BYTES * 8 },
    key, plain));
  return [nonce, sealed];
}

const joined = (parts) => {
  const out = new Uint8Array(parts.reduce((n, part) => n + part.length, 0));
  let at = 0;
  for (const part of parts) {
    out.set(part, at);
    at += part.length;
  }
  return out;
};

// nonce ‖ ciphertext ‖ tag of `plain` under `key` (a CryptoKey), with a
// nonce drawn for this one sealing.
export async function gcmSeal(key, plain) {
  return joined(await gcmSealParts(key, plain));
}

// Opens nonce ‖ ciphertext ‖ tag; null when the tag does not match.
export async function gcmOpen(key, nonce, sealed) {
  try {
    return new Uint8Array(await crypto.subtle.decrypt({ name: 'AES-GCM', iv: nonce, tagLength: TAG_BYTES * 8 }, key, sealed));
  } catch (e) {
    if (e && e.name === 'OperationError') return null;
    throw e;
  }
}

// The key that wraps the content key under a passphrase: PBKDF2 with
// HMAC-SHA-256 over the passphrase's UTF-8 bytes as typed, unnormalised.
export async function passphraseKey(passphrase, salt, usage) {
  const secret = utf8(passphrase);
  try {
    const base = await crypto.subtle.importKey('raw', secret, 'PBKDF2', false, ['deriveKey']);
    return await crypto.subtle.deriveKey(
      { name: 'PBKDF2', hash: 'SHA-256', salt, iterations: PBKDF2_ITERATIONS },
      base, { name: 'AES-GCM', length: KEY_BYTES * 8 }, false, [usage]);
  } finally {
    secret.fill(0);
  }
}

// Seals `payload` under a content key drawn for it, and returns the sealed
// blob and the key part of the link. With a passphrase the link holds the
// content key wrapped under it. The random draws come in the order the
// command-line client makes them: content key, nonce, salt, nonce. The
// content key's bytes are wiped once they are in the link. The blob comes
// as its parts too, the nonce and the rest: a file's blob is tens of MiB,
// which the upload body takes without joining them first.
export async function sealPayload(payload, passphrase = '') {
  const raw = randomBytes(KEY_BYTES);
  try {
    const parts = await gcmSealParts(await importContentKey(raw, 'encrypt'), payload);
    const sealed = { parts, get blob() { return joined(parts); } };
    if (passphrase === '') return Object.assign(sealed, { fragment: `k1.${encodeBase64Url(raw)}` });
    const salt = randomBytes(SALT_BYTES);
    const wrapped = await gcmSeal(await passphraseKey(passphrase, salt, 'encrypt'), raw);
    const fragment = `p1.${encodeBase64Url(salt)}.${encodeBase64Url(wrapped.subarray(0, NONCE_BYTES))}.` +
      encodeBase64Url(wrapped.subarray(NONCE_BYTES));
    return Object.assign(sealed, { fragment });
  } finally {
    raw.fill(0);
  }
}

// The upload body's head and tail around the blob's base64.
function bodyFrame({ availableIn = 0, burn = false, expiresIn, maxViews }) {
  const head = ascii(`{"available_in":${availableIn},"burn":${burn},"ciphertext":"`);
  const tail = ascii(`","expires_in":${expiresIn},"max_views":${maxViews}}`);
  return { head, tail, room: (4 - (head.length % 4)) % 4 };
}

// The bytes uploadBody needs for a blob of `blobLength` bytes with these
// choices: what `into` must hold.
export function uploadBodyCapacity(choices, blobLength) {
  const { head, tail, room } = bodyFrame(choices);
  return room + head.length + base64Length(blobLength) + tail.length;
}

// The upload request's body, as bytes: the members in name order, compact,
// the blob in padded standard base64. `blob` is the blob's bytes or its
// parts in order, each but the last a multiple of 3 bytes long (the nonce
// is), so that their base64 is the whole blob's. The body is a view of a
// buffer up to three bytes longer, so that the base64 starts on a multiple
// of 4: the ArrayBuffer `into` when it holds uploadBodyCapacity bytes (its
// bytes are overwritten), else a new one.
export function uploadBody({ blob, into, ...choices }) {
  const parts = blob instanceof Uint8Array ? [blob] : blob;
  const { head, tail, room } = bodyFrame(choices);
  const size = parts.reduce((n, part) => n + part.length, 0);
  const length = head.length + base64Length(size) + tail.length;
  const fits = into !== undefined && into.byteLength >= room + length;
  const out = new Uint8Array(fits ? into : new ArrayBuffer(room + length), room, length);
  out.set(head, 0);
  let at = head.length;
  for (const part of parts) at = encodeBase64Into(part, out, at);
  out.set(tail, at);
  return out;
}

// Unwraps the service's copy for one open over itself: AES-CTR under the
// key of that open, its counter starting from zero. A piece starting at
// block n is unwrapped on its own with n as its counter. The key's bytes
// are wiped.
export async function unwrap(rawKey, bytes) {
  let key;
  try {
    key = await crypto.subtle.importKey('raw', rawKey, { name: 'AES-CTR' }, false, ['decrypt']);
  } finally {
    rawKey.fill(0);
  }
  let next = 0;
  const unwrapPieces = async () => {
    while (next < bytes.length) {
      const at = next;
      next += UNWRAP_PIECE;
      const counter = new Uint8Array(16);
      const blocks = new DataView(counter.buffer);
      const block = at / 16;
      blocks.setUint32(8, Math.floor(block / 2 ** 32));
      blocks.setUint32(12, block >>> 0);
      const plain = await crypto.subtle.decrypt({ name: 'AES-CTR', counter, length: 64 }, key,
        bytes.subarray(at, at + UNWRAP_PIECE));
      bytes.set(new Uint8Array(plain), at);
    }
  };
  await Promise.all(Array.from({ length: UNWRAP_IN_FLIGHT }, unwrapPieces));
}
