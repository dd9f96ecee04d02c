// A list that each poll replaces whole. Its rows are never changed in place, so the list is kept shallow (no
// reactive wrapper around every row), and an answer with the same rows as the last one leaves it alone: an
// unchanged poll then recomputes and renders nothing.
import { shallowRef, type ShallowRef } from 'vue'

export interface PolledList<T> {
  rows: ShallowRef<T[]>
  replace(next: T[]): void
}

export function usePolledList<T>(): PolledList<T> {
  const rows = shallowRef<T[]>([])
  let last = JSON.stringify([])
  function replace(next: T[]): void {
    const text = JSON.stringify(next)
    if (text === last) return
    last = text
    rows.value = next
  }
  return { rows, replace }
}
