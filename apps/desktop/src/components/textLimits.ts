// What the page's inputs take, said next to each field and checked before a value leaves for the program. The
// program checks the same (a name at most 255 bytes of UTF-8, a path at most 4096 with each part a name, no
// control character) and stays the last guard; these texts keep its refusals from being the first a person reads.
export const NAME_MAX_BYTES = 255
export const PATH_MAX_BYTES = 4096

const encoder = new TextEncoder()
export const utf8Bytes = (text: string): number => encoder.encode(text).length

// The C0 and C1 controls and DEL: a tab, a line feed pasted along with a name.
// eslint-disable-next-line no-control-regex -- matching control characters is the point
const CONTROL = /[\u0000-\u001f\u007f-\u009f]/

export const NAME_HINT = `Höchstens ${NAME_MAX_BYTES} Bytes (ein Umlaut zählt doppelt), ohne Tabulatoren und Zeilenumbrüche.`
export const PATH_HINT =
  'Vollständiger Pfad eines vorhandenen Ordners, z. B. /home/praxis/gdt. Jeder Ordnername höchstens ' +
  `${NAME_MAX_BYTES} Bytes, ohne Tabulatoren und Zeilenumbrüche.`

const noControls = (what: string) => `${what} darf keine Tabulatoren, Zeilenumbrüche oder Steuerzeichen enthalten.`
const tooLong = (what: string, bytes: number, max: number) =>
  `${what} ist zu lang: ${bytes} Bytes, erlaubt sind höchstens ${max} (ein Umlaut zählt doppelt).`

// Why `text` cannot be a name (`what` starts the sentence), or null.
export function nameProblem(what: string, text: string): string | null {
  if (CONTROL.test(text)) return noControls(what)
  const bytes = utf8Bytes(text)
  return bytes > NAME_MAX_BYTES ? tooLong(what, bytes, NAME_MAX_BYTES) : null
}

// Why `text` cannot be a search text: its tabs are white space the search trims, only its length counts.
export function searchProblem(what: string, text: string): string | null {
  const bytes = utf8Bytes(text)
  return bytes > NAME_MAX_BYTES ? tooLong(what, bytes, NAME_MAX_BYTES) : null
}

// Why `text` cannot be a folder's path, or null.
export function pathProblem(what: string, text: string): string | null {
  if (CONTROL.test(text)) return noControls(what)
  const bytes = utf8Bytes(text)
  if (bytes > PATH_MAX_BYTES) return tooLong(what, bytes, PATH_MAX_BYTES)
  for (const part of text.split('/')) {
    const n = utf8Bytes(part)
    if (n > NAME_MAX_BYTES) return `Ein Ordnername in ${what} ist zu lang: ${n} Bytes, erlaubt sind höchstens ${NAME_MAX_BYTES}.`
  }
  return null
}

// The hint of a whole number in a range, with its unit ("Stunden").
export const wholeNumberHint = (min: number, max: number, unit: string): string =>
  `Ganze Zahl von ${min} bis ${max} ${unit}.`.replace(' .', '.')

// The refusal of a number outside its range, as the program words it for its settings.
export const rangeRefusal =
  (what: string, min: number, max: number, unit: string) =>
  (given: string): string =>
    `${what} muss zwischen ${min} und ${max} ${unit} liegen (angegeben: ${given})`

// Whether `raw` (as typed) is a whole number from `min` to `max`.
export function isWholeIn(raw: string, min: number, max: number): boolean {
  if (!/^\d+$/.test(raw.trim())) return false
  const n = Number(raw.trim())
  return Number.isSafeInteger(n) && n >= min && n <= max
}

// What a refusal says was given: the typed number while it is short, else where it lies ("mehr als 168") — never
// a 20-digit number or an exponent that says nothing to a person.
export function givenText(raw: string, min: number, max: number): string {
  if (raw === '') return '0'
  if (/^-?\d+(\.\d+)?$/.test(raw) && raw.length <= 10) return raw
  const n = Number(raw)
  if (n > max) return `mehr als ${max}`
  if (n < min) return `weniger als ${min}`
  return 'keine ganze Zahl'
}

// A field whose label names its length ("GDT-ID Gerät (8 Zeichen)") takes exactly that many characters: its hint and
// its refusal say so rather than the 255 bytes every name may have.
export function exactChars(label: string): number | null {
  const m = /\((\d{1,3}) Zeichen\)\s*$/.exec(label)
  return m ? Number(m[1]) : null
}
export const exactHint = (n: number): string => `Genau ${n} Zeichen, ohne Tabulatoren und Zeilenumbrüche.`
// Only what the core's argument check would refuse is refused here, said with the field's own length; any other
// length is the connector's to refuse, in its own words.
export function exactProblem(what: string, n: number, text: string): string | null {
  if (CONTROL.test(text)) return noControls(what)
  if (utf8Bytes(text) <= NAME_MAX_BYTES) return null
  return `${what} muss genau ${n} Zeichen haben, hat aber ${[...text].length}.`
}
