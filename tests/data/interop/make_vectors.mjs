// Makes vectors.json beside this file: sealed secrets and the key fragments
// of their links, with what opening each must give, for every reader of the
// format (the C++ opening, vesk-open and the viewer page) to check against.
// Sealed here with node's own crypto, a third implementation, from fixed
// keys, nonces and salts, so that the file comes out the same every time:
//   node tests/data/interop/make_vectors.mjs
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const HERE = path.dirname(fileURLToPath(import.meta.url));
// The real cost: links know no other.
const ITERATIONS = 600000;

// Fixed bytes, different for every label.
function fixed(label, size) {
  const out = Buffer.alloc(size);
  for (let block = 0, at = 0; at < size; block++) {
    const digest = crypto.createHash('sha256').update(`vesk interop ${label} ${block}`).digest();
    at += digest.copy(out, at);
  }
  return out;
}

function gcmSeal(key, nonce, plain) {
  const cipher = crypto.createCipheriv('aes-256-gcm', key, nonce);
  return Buffer.concat([nonce, cipher.update(plain), cipher.final(), cipher.getAuthTag()]);
}

const b64 = (bytes) => Buffer.from(bytes).toString('base64');
const b64url = (bytes) => Buffer.from(bytes).toString('base64url');

// A JSON string as the sender's program writes one: <, > and & as \u
// escapes, so a payload shown inside HTML cannot open a tag.
function jsonString(text) {
  return JSON.stringify(text).replace(/[<>&\u2028\u2029]/g,
    (c) => `\\u${c.charCodeAt(0).toString(16).padStart(4, '0')}`);
}
const textPayload = (text) => `{"b":${jsonString(text)},"k":"text"}`;
const filePayload = (name, bytes) => `{"b":"${b64(bytes)}","k":"file","n":${jsonString(name)}}`;

// Seals `payload` (a string or bytes) under a fixed key; with a passphrase
// the key travels wrapped, as a "p1." fragment.
function seal(label, payload, passphrase) {
  const key = fixed(`${label} key`, 32);
  const blob = gcmSeal(key, fixed(`${label} nonce`, 12), Buffer.from(payload));
  if (passphrase === undefined) return { fragment: `k1.${b64url(key)}`, blob, key };
  const salt = fixed(`${label} salt`, 16);
  const wrappingKey = crypto.pbkdf2Sync(Buffer.from(passphrase), salt, ITERATIONS, 32, 'sha256');
  const wrapped = gcmSeal(wrappingKey, fixed(`${label} wrap nonce`, 12), key);
  const fragment = `p1.${b64url(salt)}.${b64url(wrapped.subarray(0, 12))}.${b64url(wrapped.subarray(12))}`;
  return { fragment, blob, key };
}

// The service wraps the blob it hands to each open under a key of that
// open's own: AES-256-CTR from a counter block of 16 zero bytes.
function ctrWrap(key, blob) {
  const cipher = crypto.createCipheriv('aes-256-ctr', key, Buffer.alloc(16));
  return Buffer.concat([cipher.update(blob), cipher.final()]);
}

const vectors = [];
function add(name, sealed, expect, extra = {}) {
  const wrapKey = fixed(`${name} wrap key`, 32);
  vectors.push({ name, fragment: sealed.fragment, blob: b64(sealed.blob), expect, ...extra,
    wrap_key: b64url(wrapKey), wrapped: b64(ctrWrap(wrapKey, sealed.blob)) });
}
const text = (name, label, secret, { payload = textPayload(secret), passphrase } = {}) =>
  add(name, seal(label, payload, passphrase), 'text',
    { ...(passphrase === undefined ? {} : { passphrase }), text: b64(Buffer.from(secret)) });
const file = (name, label, fileName, bytes, saveAs) =>
  add(name, seal(label, filePayload(fileName, bytes)), 'file',
    { bytes: b64(bytes), file_name: fileName, save_as: saveAs });

// Texts, as the sender's program writes them and as any JSON writer may.
text('text', 'text', 'hello, world\n');
text('empty text', 'empty', '');
text('text of every escape', 'escapes',
  ' <b>a & b</b> "quoted" \\ / \t\r\n\u0000\u001b\u007f\u2028\u2029 é 🙂 \ufffd ');
text('text with an escaped surrogate pair', 'pair', '🙂 and ✓',
  { payload: '{"b":"\\ud83d\\ude42 and \\u2713","k":"text"}' });
text('text behind a passphrase', 'passphrase', 'behind a passphrase\n',
  { passphrase: 'correct horse battery staple' });
text('text behind a non-ASCII passphrase', 'unicode passphrase', 'ünïcode',
  { passphrase: ' pässwörd 🙂 ' });

// Files, and the names they are saved under.
const allBytes = Buffer.from(Array.from({ length: 256 }, (_, i) => i));
file('file of every byte', 'bytes', 'every byte.bin', allBytes, 'every byte.bin');
file('empty file', 'empty file', 'empty.txt', Buffer.alloc(0), 'empty.txt');
file('file name with folders', 'folders', '../../etc/passwd', Buffer.from('x'), 'passwd');
file('file name with backslash folders', 'backslashes', 'C:\\Users\\me\\report.pdf', Buffer.from('x'), 'report.pdf');
file('file name of two dots', 'dots', '..', Buffer.from('x'), 'secret');
file('empty file name', 'no name', '', Buffer.from('x'), 'secret');
file('file name hidden behind a right-to-left override', 'override', 'invoice\u202Efdp.exe', Buffer.from('x'), 'invoicefdp.exe');
file('file name with control and zero-width characters', 'controls', '\u001b[31mred\u200B\u0007.txt', Buffer.from('x'), '[31mred.txt');
file('file name with characters file systems refuse', 'refused', 'a<b>c:d"e|f?g*h.txt', Buffer.from('x'), 'abcdefgh.txt');
file('file name with white space around it', 'spaces', ' \u3000 spaced name.txt \u00a0', Buffer.from('x'), 'spaced name.txt');
file('hidden file name', 'hidden', '.profile', Buffer.from('x'), '.profile');
file('long file name', 'long', `${'a'.repeat(150)}${'b'.repeat(150)}.txt`, Buffer.from('x'),
  `${'a'.repeat(100)}\u2026${'b'.repeat(95)}.txt`);

// Links whose key part is damaged: nothing may be fetched for them.
const good = seal('text', textPayload('hello, world\n'));
const key = good.fragment.slice(3);
const wrappedFragment = seal('passphrase', textPayload('behind a passphrase\n'), 'correct horse battery staple').fragment;
const damagedLink = (name, fragment) => add(name, { fragment, blob: good.blob }, 'damaged_link');
damagedLink('no key', '');
damagedLink('key cut short', `k1.${key.slice(0, -1)}`);
damagedLink('key with padding', `k1.${key}=`);
damagedLink('key with spare bits set', `k1.${key.slice(0, -1)}${key.at(-1) === 'B' ? 'C' : 'B'}`);
damagedLink('key in the standard alphabet', `k1.${key.slice(0, -1)}+`);
damagedLink('unknown form', `k2.${key}`);
damagedLink('passphrase key without its last field', wrappedFragment.split('.').slice(0, 3).join('.'));

// A wrong passphrase: nothing may be fetched either.
add('wrong passphrase', { fragment: wrappedFragment, blob: seal('passphrase', textPayload('behind a passphrase\n'), 'correct horse battery staple').blob },
  'wrong_passphrase', { passphrase: 'correct horse battery stapl' });

// Secrets that do not open under their link's key.
const flipped = Buffer.from(good.blob);
flipped[flipped.length - 1] ^= 1;
add('tag altered', { fragment: good.fragment, blob: flipped }, 'damaged_secret');
add('ciphertext altered', { fragment: good.fragment, blob: Buffer.from(good.blob).fill(0x41, 12, 13) }, 'damaged_secret');
add('cut short by a byte', { fragment: good.fragment, blob: good.blob.subarray(0, -1) }, 'damaged_secret');
add('nonce and tag alone', { fragment: good.fragment, blob: good.blob.subarray(0, 28) }, 'damaged_secret');
add('key of another secret', { fragment: seal('other', textPayload('other')).fragment, blob: good.blob }, 'damaged_secret');

// Secrets that open but hold neither a text nor a file.
const unreadable = (name, label, payload) => add(name, seal(label, payload), 'unreadable');
unreadable('not JSON', 'not json', 'hello');
unreadable('unknown kind', 'kind', '{"b":"x","k":"note"}');
unreadable('white space in the JSON', 'white space', '{ "b":"x","k":"text"}');
unreadable('raw control character in a text', 'raw control', '{"b":"a\nb","k":"text"}');
unreadable('lone surrogate in a text', 'lone surrogate', '{"b":"\\ud83d","k":"text"}');
unreadable('text that is not UTF-8', 'not utf8', Buffer.concat([Buffer.from('{"b":"'), Buffer.from([0xff]), Buffer.from('","k":"text"}')]));
unreadable('file body that is not canonical base64', 'spare bits', '{"b":"YWJ=","k":"file","n":"x"}');
unreadable('file without a name', 'nameless', '{"b":"YWJj","k":"file"}');

const out = {
  comment: 'Made by make_vectors.mjs. Each vector is a link\'s key fragment, the sealed blob (standard base64) that the service keeps for it, the passphrase to give if any, and what opening must give: "text" (text, base64 of its UTF-8), "file" (bytes in base64, file_name as sent, save_as as saved), or the failure "damaged_link" or "wrong_passphrase" (nothing fetched), "damaged_secret" or "unreadable". "wrapped" (standard base64) is the blob as the service hands it to one open, under that open\'s key "wrap_key" (base64url): AES-256-CTR from a counter block of 16 zero bytes.',
  vectors,
};
fs.writeFileSync(path.join(HERE, 'vectors.json'), `${JSON.stringify(out, null, 1)}\n`);
console.log(`${vectors.length} vectors written`);
