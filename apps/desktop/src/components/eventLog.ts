// The event log's rows: newest first, an account's own entries plus the general ones.
import type { EventEntry } from '../types'

export const EVENT_LIMIT = 200

export function levelLabel(level: string): string {
  if (level === 'info') return 'Info'
  if (level === 'warn') return 'Warn'
  if (level === 'error') return 'Fehler'
  return level
}

export function visibleEvents(entries: readonly EventEntry[], tenant: string | null): EventEntry[] {
  const rows = [...entries].reverse()
  return tenant === null ? rows : rows.filter((e) => e.tenant_id === null || e.tenant_id === tenant)
}

const timeFormat = new Intl.DateTimeFormat('de-AT', { hour: '2-digit', minute: '2-digit', second: '2-digit' })

export function eventTime(ts: number): string {
  return timeFormat.format(new Date(ts * 1000))
}

// The proposed bundle name: local date and time of the export.
export function bundleFileName(d: Date): string {
  const p = (n: number) => String(n).padStart(2, '0')
  return `vartel-connect-debug-${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}-${p(d.getHours())}${p(d.getMinutes())}.zip`
}
