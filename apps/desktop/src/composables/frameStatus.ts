// What the sidebar shows of the shared link and update status.
import type { LinkStatus, UpdateStatus } from '../types'
import { updateActionLabel } from './useUpdateAction'

export type Tone = 'ok' | 'warn' | 'err' | 'neutral'

export interface Indicator {
  tone: Tone
  label: string
}

export function connectionIndicator(status: LinkStatus | null): Indicator {
  const accounts = status?.accounts ?? []
  if (accounts.length === 0) return { tone: 'neutral', label: 'Status unbekannt' }
  if (accounts.some((a) => a.last_exit === 'reonboarding_required')) return { tone: 'warn', label: 'Neu-Aktivierung nötig' }
  // A revoked account counts as not connected, whatever its flag says.
  const connected = (a: (typeof accounts)[number]) => a.connected && a.last_exit !== 'revoked'
  if (accounts.every(connected)) return { tone: 'ok', label: 'Verbunden' }
  if (accounts.some((a) => a.connecting) && accounts.every((a) => connected(a) || a.connecting))
    return { tone: 'neutral', label: 'Verbindungsaufbau …' }
  if (!accounts.some(connected)) return { tone: 'err', label: 'Getrennt' }
  return { tone: 'warn', label: 'Teilweise verbunden' }
}

export interface UpdateEntry {
  tone: Tone
  lines: string[] // one or two
  tooltip: string | null
}

export function updateEntry(status: UpdateStatus | null, busy: boolean): UpdateEntry | null {
  if (!status) return null
  let text: string
  switch (status.state) {
    case 'available':
      text = busy ? 'Update wird geladen …' : 'Update verfügbar'
      break
    case 'ready':
      text = 'Jetzt neu starten'
      break
    case 'failed':
      text = 'Update fehlgeschlagen'
      break
    default:
      return null
  }
  const action = updateActionLabel(status.state, busy)
  const lines = status.version && action !== null ? [`Neue Version ${status.version}`, action] : [text]
  return {
    tone: status.state === 'failed' ? 'err' : 'warn',
    lines,
    tooltip: status.state === 'failed' ? (status.message ?? null) : null,
  }
}
