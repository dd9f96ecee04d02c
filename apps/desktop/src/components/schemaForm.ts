// What the settings form checks and shows per field; full checks are the core's when saving.
import type { Field } from '../types'
import { exactChars, exactProblem, nameProblem, pathProblem } from './textLimits'

export type Values = Record<string, unknown>

const present = (v: unknown) => v !== undefined && v !== null

export function hasValue(v: unknown): boolean {
  return present(v) && v !== ''
}

export function fieldError(f: Field, v: unknown): string | null {
  if (f.required && !present(f.default) && !hasValue(v)) return 'Pflichtfeld'
  if (!hasValue(v)) return null
  if (f.kind.type === 'number') {
    const n = typeof v === 'number' ? v : Number(String(v))
    if (typeof v === 'boolean' || Number.isNaN(n)) return 'Bitte eine Zahl eingeben'
    if (n < f.kind.min || n > f.kind.max) return `Bereich: ${f.kind.min} – ${f.kind.max}`
  }
  if (f.kind.type === 'select' && !f.kind.options.includes(String(v))) return 'Ungültige Auswahl'
  if (f.kind.type === 'text') {
    const n = exactChars(f.label)
    return n === null ? nameProblem('Der Wert', String(v)) : exactProblem('Der Wert', n, String(v))
  }
  if (f.kind.type === 'dir_path') return pathProblem('Der Pfad', String(v))
  return null
}

export function fieldErrors(fields: readonly Field[], values: Values): Record<string, string> {
  const out: Record<string, string> = {}
  for (const f of fields) {
    const e = fieldError(f, values[f.key])
    if (e !== null) out[f.key] = e
  }
  return out
}

export function shownText(f: Field, v: unknown): string {
  if (present(v)) return String(v)
  if (present(f.default)) return String(f.default)
  return ''
}

export function shownNumber(f: Field, v: unknown): number | string {
  if (typeof v === 'number') return v
  if (typeof v === 'string' && v !== '') return Number(v)
  if (typeof f.default === 'number') return f.default
  return ''
}

export function shownBool(f: Field, v: unknown): boolean {
  if (typeof v === 'boolean') return v
  if (typeof f.default === 'boolean') return f.default
  return false
}

// Absent or null values with a default take it, in one new object; null when nothing changes.
export function withDefaults(fields: readonly Field[], values: Values): Values | null {
  let changed = false
  const next: Values = { ...values }
  for (const f of fields) {
    if (!present(values[f.key]) && present(f.default)) {
      next[f.key] = f.default
      changed = true
    }
  }
  return changed ? next : null
}

// A version 4 UUID from the page's random source (randomUUID is missing outside secure contexts).
export function newUuid(): string {
  const b = crypto.getRandomValues(new Uint8Array(16))
  b[6] = (b[6] & 0x0f) | 0x40
  b[8] = (b[8] & 0x3f) | 0x80
  const h = [...b].map((x) => x.toString(16).padStart(2, '0')).join('')
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`
}
