// The overview's display rules, apart from the page so that they can be checked case by case.
import type { AccountView, LinkStatus } from '../types'
import { LOADING_NAME } from '../composables/useAccountFilter'

export type Tone = 'neutral' | 'ok' | 'warn' | 'error'

export function engineBadge(status: LinkStatus | null): { text: string; tone: Tone } {
  if (status === null) return { text: 'Unbekannt', tone: 'neutral' }
  if (status.engine_starting) return { text: 'Engine: Startet …', tone: 'neutral' }
  if (status.engine_running) return { text: 'Engine: Läuft', tone: 'ok' }
  return { text: 'Engine: Gestoppt', tone: 'warn' }
}

export function accountName(a: AccountView): string {
  return a.company_name ?? LOADING_NAME
}

export function accountBadgeText(a: AccountView): string {
  if (a.last_exit === 'revoked') return 'Widerrufen'
  if (a.last_exit === 'reonboarding_required') return 'Neu-Aktivierung nötig'
  if (a.connected) return 'Verbunden'
  if (a.connecting) return 'Verbindungsaufbau …'
  return 'Getrennt'
}

export function accountBadgeTone(a: AccountView): Tone {
  if (a.company_name === null) return 'neutral'
  if (a.last_exit === 'revoked') return 'error'
  if (a.last_exit === 'reonboarding_required') return 'warn'
  if (a.connected) return 'ok'
  if (a.connecting) return 'neutral'
  return 'warn'
}

// A revoked binding, or one the cloud wants activated anew, has no link left to wake: only pairing helps.
export function needsPairing(a: AccountView): boolean {
  return a.last_exit === 'revoked' || a.last_exit === 'reonboarding_required'
}

export function accountButton(a: AccountView): string | null {
  if (a.connected || a.connecting) return null
  return needsPairing(a) ? 'Neu aktivieren' : 'Erneut verbinden'
}

export function exitBanner(a: AccountView): { text: string; tone: 'error' | 'warn' } | null {
  const name = accountName(a)
  if (a.last_exit === 'revoked')
    return { text: `${name}: Die Kopplung wurde widerrufen. Bitte erneut pairen.`, tone: 'error' }
  if (a.last_exit === 'reonboarding_required')
    return { text: `${name}: Neu-Aktivierung nötig. Gepufferte Ergebnisse bleiben erhalten.`, tone: 'warn' }
  return null
}

export const toneClass: Record<Tone, string> = {
  neutral: 'badge',
  ok: 'badge badge-ok',
  warn: 'badge badge-warn',
  error: 'badge badge-err',
}
