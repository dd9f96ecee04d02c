// The definitions a page hands to DataTable and the pure steps of one render (filter, sort, page).
export type SortValue = number | string
export type Direction = 'asc' | 'desc'

export interface Column<R> {
  key: string
  label: string
  visible?: boolean
  sortValue?: (row: R) => SortValue
  initialDirection?: Direction
  text?: (row: R) => string
  cellClass?: string
  // A less important column: hidden while the table's box is narrow, so that the others read whole.
  yields?: boolean
}

export interface SearchDef<R> {
  id: string
  placeholder: string
  text: (row: R) => string
}

export type FilterValue = string | number | boolean

export interface FilterDef<R> {
  id: string
  label: string
  allLabel: string
  value: (row: R) => FilterValue | FilterValue[] | null
  format: (value: FilterValue) => string
}

export interface PeriodDef<R> {
  id: string
  timestamp: (row: R) => number
}

export interface SortSpec {
  key: string
  direction: Direction
}

export type Period = '' | 'today' | '7d' | '30d'

export const PAGE_SIZE = 25

const collator = new Intl.Collator('de-AT')

function valuesOf(v: FilterValue | FilterValue[] | null): FilterValue[] {
  if (v === null || v === undefined) return []
  return Array.isArray(v) ? v : [v]
}

// Every distinct non-null value the rows give, ordered by its displayed text.
export function filterChoices<R>(rows: readonly R[], f: FilterDef<R>): FilterValue[] {
  const seen = new Map<string, FilterValue>()
  for (const r of rows) for (const v of valuesOf(f.value(r))) seen.set(`${typeof v}:${String(v)}`, v)
  return [...seen.values()].sort((a, b) => f.format(a).localeCompare(f.format(b)))
}

export function choiceKey(v: FilterValue): string {
  return `${typeof v}:${String(v)}`
}

export function periodStart(period: Period, nowMs: number): number | null {
  const now = Math.floor(nowMs / 1000)
  if (period === 'today') {
    const d = new Date(nowMs)
    d.setHours(0, 0, 0, 0)
    return Math.floor(d.getTime() / 1000)
  }
  if (period === '7d') return now - 604800
  if (period === '30d') return now - 2592000
  return null
}

export interface Selection {
  term: string
  chosen: Record<string, string> // filter id -> choice key, '' for all
  period: Period
}

export function filterRows<R>(
  rows: readonly R[],
  sel: Selection,
  search: SearchDef<R> | undefined,
  filters: readonly FilterDef<R>[],
  period: PeriodDef<R> | undefined,
  nowMs: number,
): R[] {
  const term = sel.term.trim().toLowerCase()
  const start = period ? periodStart(sel.period, nowMs) : null
  return rows.filter((r) => {
    if (term && search && !search.text(r).toLowerCase().includes(term)) return false
    for (const f of filters) {
      const key = sel.chosen[f.id]
      if (key && !valuesOf(f.value(r)).some((v) => choiceKey(v) === key)) return false
    }
    if (start !== null && period && period.timestamp(r) < start) return false
    return true
  })
}

export function compareValues(a: SortValue, b: SortValue): number {
  if (typeof a === 'number' && typeof b === 'number') return a - b
  return collator.compare(String(a), String(b))
}

export function sortRows<R>(rows: R[], columns: readonly Column<R>[], sort: SortSpec | null): R[] {
  if (!sort) return rows
  const col = columns.find((c) => c.key === sort.key && c.visible !== false && c.sortValue)
  if (!col || !col.sortValue) return rows
  const value = col.sortValue
  const sign = sort.direction === 'desc' ? -1 : 1
  // Array.prototype.sort is stable: equal rows keep their order.
  return [...rows].sort((x, y) => sign * compareValues(value(x), value(y)))
}

export function pageCount(rowCount: number): number {
  return Math.max(1, Math.ceil(rowCount / PAGE_SIZE))
}
