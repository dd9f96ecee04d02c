import type { UpdateStatus } from '../../types'

export function hintText(s: UpdateStatus): string {
  if (s.state === 'available') return `Version ${s.version ?? ''} ist verfügbar.`
  if (s.state === 'ready') return `Version ${s.version ?? ''} liegt bereit.`
  if (s.state === 'failed') return s.message ?? 'Aktualisierung fehlgeschlagen.'
  return 'Kein Update verfügbar.'
}
