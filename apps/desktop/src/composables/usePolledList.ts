// A list that each poll replaces whole. Its rows are never changed in place, so the list is kept shallow (no
// reactive wrapper around every row), and an answer with the same rows as the last one leaves it alone: an
// unchanged poll then recomputes and renders nothing.
import { shallowRef, type ShallowRef } from 'vue'

export interface PolledList<T> {
  rows: ShallowRef<T[]>
  replace(next: T[]): void
}

// Equal JSON values, compared in place: cheaper than writing both out as text for a list of a thousand rows.
export function sameJson(a: unknown, b: unknown): boolean {
  if (a === b) return true
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false
  if (Array.isArray(a) !== Array.isArray(b)) return false
  const x = a as Record<string, unknown>
  const y = b as Record<string, unknown>
  const keys = Object.keys(x)
  if (keys.length !== Object.keys(y).length) return false
  for (const k of keys) if (!(k in y) || !sameJson(x[k], y[k])) return false
  return true
}

export function usePolledList<T>(): PolledList<T> {
  const rows = shallowRef<T[]>([])
  function replace(next: T[]): void {
    if (!sameJson(rows.value, next)) rows.value = next
  }
  return { rows, replace }
}
