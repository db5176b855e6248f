// The reader's language: which catalogue a page speaks, and how it writes
// counts, sizes and times. Both pages use it; neither holds a text of its
// own. Only the chosen catalogue is fetched.

// One catalogue per language, each a module of its own.
const CATALOGUES = {
  en: () => import('./messages-en.js'),
  de: () => import('./messages-de.js'),
  fr: () => import('./messages-fr.js'),
  es: () => import('./messages-es.js'),
  'pt-BR': () => import('./messages-pt-BR.js'),
  ja: () => import('./messages-ja.js'),
  ar: () => import('./messages-ar.js'),
};
export const LANGUAGES = Object.keys(CATALOGUES);
const RIGHT_TO_LEFT = new Set(['ar']);
const FALLBACK = 'en';

// The catalogue for the first of `wanted` (BCP 47 tags) that has one: the
// whole tag, else its language, else another country's catalogue of the
// same language ("pt" and "pt-PT" get "pt-BR").
export function chooseLanguage(wanted) {
  const find = (test) => LANGUAGES.find((name) => test(name.toLowerCase()));
  for (const tag of wanted) {
    if (typeof tag !== 'string' || tag === '') continue;
    const whole = tag.toLowerCase();
    const language = whole.split('-')[0];
    const found = find((name) => name === whole) ?? find((name) => name === language) ??
      find((name) => name.split('-')[0] === language);
    if (found) return found;
  }
  return FALLBACK;
}

// The locale that dates and numbers are written in: the reader's own tag of
// the catalogue's language as the browser gives it ("en-GB" reads its dates
// the British way in the English catalogue), else the catalogue's own.
export function regionOf(name, wanted) {
  const language = name.split('-')[0].toLowerCase();
  for (const tag of wanted) {
    if (typeof tag !== 'string' || tag.split('-')[0].toLowerCase() !== language) continue;
    try {
      return Intl.getCanonicalLocales(tag)[0];
    } catch {
      // Not a tag Intl takes: the next one.
    }
  }
  return name;
}

// The languages the browser says the reader wants, as it gives them.
export const readerLanguages = () => (navigator.languages?.length ? navigator.languages : [navigator.language]);

export class Language {
  constructor(name, messages, region = name) {
    this.name = name;
    this.messages = messages;
    this.region = region;
    this.rightToLeft = RIGHT_TO_LEFT.has(name.split('-')[0]);
    this.plurals = new Intl.PluralRules(name);
    this.numbers = new Intl.NumberFormat(region);
  }

  // The message `key` with its {placeholders} filled from `params`; a count
  // `n` chooses the plural form and is written in the reader's digits.
  message(key, params = {}) {
    let text = this.messages[key];
    if (typeof text === 'object') text = text[this.plurals.select(params.n)] ?? text.other;
    return text.replace(/\{(\w+)\}/g, (all, name) => {
      if (!(name in params)) return all;
      return name === 'n' ? this.numbers.format(params.n) : String(params[name]);
    });
  }

  // Sets the document's language and direction and fills every element
  // that names its message in data-msg.
  apply(document) {
    document.documentElement.lang = this.name;
    document.documentElement.dir = this.rightToLeft ? 'rtl' : 'ltr';
    for (const element of document.querySelectorAll('[data-msg]')) {
      element.textContent = this.message(element.dataset.msg);
    }
  }

  // Fills `element` with the message `key`, its {name} a text of the
  // sender's (a file name, a label) that no translation tool may change and
  // whose direction stays its own.
  fillWithName(element, key, params) {
    const marker = '\u0000';
    const [before, after = ''] = this.message(key, { ...params, name: marker }).split(marker);
    const name = element.ownerDocument.createElement('bdi');
    name.translate = false;
    name.textContent = params.name;
    element.replaceChildren(before, name, after);
  }

  // "in 2 hours", "tomorrow", "3 days ago".
  relativeTime(time) {
    const seconds = Math.round((time.getTime() - Date.now()) / 1000);
    const format = new Intl.RelativeTimeFormat(this.name, { numeric: 'auto' });
    const size = Math.abs(seconds);
    if (size < 60) return format.format(seconds, 'second');
    if (size < 3600) return format.format(Math.round(seconds / 60), 'minute');
    if (size < 86400) return format.format(Math.round(seconds / 3600), 'hour');
    if (size < 45 * 86400) return format.format(Math.round(seconds / 86400), 'day');
    return format.format(Math.round(seconds / (30 * 86400)), 'month');
  }

  // The weekday and the time in the reader's time zone, the date too when
  // it is more than a few days away.
  absoluteTime(time) {
    const near = Math.abs(time.getTime() - Date.now()) < 6 * 86400 * 1000;
    const date = near ? { weekday: 'long' } : { weekday: 'long', year: 'numeric', month: 'long', day: 'numeric' };
    return new Intl.DateTimeFormat(this.region, { ...date, hour: '2-digit', minute: '2-digit' }).format(time);
  }

  // A date and time in short form, for lists.
  shortTime(time) {
    return new Intl.DateTimeFormat(this.region, { dateStyle: 'medium', timeStyle: 'short' }).format(time);
  }

  when(time) {
    return this.message('whenFormat', { relative: this.relativeTime(time), absolute: this.absoluteTime(time) });
  }

  // Sizes as a person reads them ("48 MB"), in decimal units; the exact
  // count of bytes apart.
  readableSize(bytes) {
    for (const [scale, unit] of [[1e9, 'gigabyte'], [1e6, 'megabyte'], [1e3, 'kilobyte']]) {
      if (bytes >= scale) {
        return new Intl.NumberFormat(this.region, {
          style: 'unit', unit, unitDisplay: 'short', maximumFractionDigits: bytes < 10 * scale ? 1 : 0,
        }).format(bytes / scale);
      }
    }
    return this.exactSize(bytes);
  }

  exactSize(bytes) {
    return new Intl.NumberFormat(this.region, { style: 'unit', unit: 'byte', unitDisplay: 'long' }).format(bytes);
  }

  // A wait as a person reads it: seconds under two minutes, else whole
  // minutes, rounded up so that it is never said to end sooner than it may.
  duration(seconds) {
    const [amount, unit] = seconds < 120 ? [seconds, 'second'] : [Math.ceil(seconds / 60), 'minute'];
    return new Intl.NumberFormat(this.region, { style: 'unit', unit, unitDisplay: 'long' }).format(amount);
  }

  percent(share) {
    return new Intl.NumberFormat(this.region, { style: 'percent', maximumFractionDigits: 0 }).format(share);
  }
}

// The catalogue for the reader's languages, loaded.
export async function loadLanguage(wanted = readerLanguages()) {
  const name = chooseLanguage(wanted);
  const { default: messages } = await CATALOGUES[name]();
  return new Language(name, messages, regionOf(name, wanted));
}
