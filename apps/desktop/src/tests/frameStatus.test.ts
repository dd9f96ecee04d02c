import { describe, expect, it } from 'vitest'
import { connectionIndicator, updateEntry } from '../composables/frameStatus'
import type { AccountView, LinkStatus, UpdateStatus } from '../types'

function account(over: Partial<AccountView>): AccountView {
  return {
    tenant_id: 't', company_uuid: null, company_name: null, device_id: null, device_name: null,
    connected_since: null, last_seen_at: null, connected: false, connecting: false, last_exit: null,
    open_jobs: 0, lab_request_device_id: null, last_connect_at: null, last_transfer_at: null, ...over,
  }
}
const link = (accounts: AccountView[]): LinkStatus => ({ paired: accounts.length > 0, engine_running: true, engine_starting: false, accounts, open_results: 0 })

const on = account({ connected: true })
const off = account({})
const connecting = account({ connecting: true })
const revoked = account({ connected: true, last_exit: 'revoked' })
const reonboard = account({ last_exit: 'reonboarding_required' })

describe('connection indicator', () => {
  const cases: [string, LinkStatus | null, string, string][] = [
    ['no status yet', null, 'neutral', 'Status unbekannt'],
    ['no account', link([]), 'neutral', 'Status unbekannt'],
    ['re-activation beats connected ones', link([on, reonboard]), 'warn', 'Neu-Aktivierung nötig'],
    ['all connected', link([on, on]), 'ok', 'Verbunden'],
    ['all connecting', link([connecting, connecting]), 'neutral', 'Verbindungsaufbau …'],
    ['connected and connecting', link([on, connecting]), 'neutral', 'Verbindungsaufbau …'],
    ['none connected', link([off]), 'err', 'Getrennt'],
    ['revoked counts as not connected', link([revoked]), 'err', 'Getrennt'],
    ['one connected, one revoked', link([on, revoked]), 'warn', 'Teilweise verbunden'],
    ['connecting beside a disconnected one', link([connecting, off, on]), 'warn', 'Teilweise verbunden'],
  ]
  it.each(cases)('%s', (_n, status, tone, label) => {
    expect(connectionIndicator(status)).toEqual({ tone, label })
  })
})

describe('update entry', () => {
  const s = (state: UpdateStatus['state'], version: string | null = null, message: string | null = null): UpdateStatus => ({ state, version, message })
  const cases: [string, UpdateStatus | null, boolean, ReturnType<typeof updateEntry>][] = [
    ['no status', null, false, null],
    ['idle', s('idle'), false, null],
    ['available without version', s('available'), false, { tone: 'warn', lines: ['Update verfügbar'], tooltip: null }],
    ['available while busy without version', s('available'), true, { tone: 'warn', lines: ['Update wird geladen …'], tooltip: null }],
    ['available with version', s('available', '1.4.0'), false, { tone: 'warn', lines: ['Neue Version 1.4.0', 'Herunterladen'], tooltip: null }],
    ['available with version, busy', s('available', '1.4.0'), true, { tone: 'warn', lines: ['Neue Version 1.4.0', 'Wird geladen …'], tooltip: null }],
    ['ready with version', s('ready', '1.4.0'), false, { tone: 'warn', lines: ['Neue Version 1.4.0', 'Jetzt neu starten'], tooltip: null }],
    ['ready without version', s('ready'), false, { tone: 'warn', lines: ['Jetzt neu starten'], tooltip: null }],
    ['failed is one line with its message as tooltip', s('failed', '1.4.0', 'Signatur ungültig'), false, { tone: 'err', lines: ['Update fehlgeschlagen'], tooltip: 'Signatur ungültig' }],
  ]
  it.each(cases)('%s', (_n, status, busy, want) => {
    expect(updateEntry(status, busy)).toEqual(want)
  })
})
