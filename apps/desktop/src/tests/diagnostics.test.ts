import { mount } from '@vue/test-utils'
import { afterEach, describe, expect, it, vi } from 'vitest'
import EventLog from '../components/EventLog.vue'
import { bundleFileName, levelLabel, visibleEvents } from '../components/eventLog'
import { isReportingEnabled } from '../errorReporting'
import DangerSettings from '../pages/settings/DangerSettings.vue'
import DiagnosticsSettings from '../pages/settings/DiagnosticsSettings.vue'
import type { AccountView, EventEntry } from '../types'
import { flush, installBridge } from './bridge'

const ev = (ts: number, tenant: string | null, over: Partial<EventEntry> = {}): EventEntry => ({
  ts, level: 'info', code: 'job_received', message: `m${ts}`, tenant_id: tenant, ...over,
})
const account = (t: string): AccountView => ({
  tenant_id: t, company_uuid: null, company_name: `Praxis ${t}`, device_id: null, device_name: null,
  connected_since: null, last_seen_at: null, connected: true, connecting: false, last_exit: null, open_jobs: 0,
  lab_request_device_id: null, last_connect_at: null, last_transfer_at: null,
})

const mounted: { unmount: () => void }[] = []
afterEach(() => {
  while (mounted.length) mounted.pop()!.unmount()
})
function keep<T extends { unmount: () => void }>(w: T): T {
  mounted.push(w)
  return w
}
const button = (text: string) => [...document.querySelectorAll('button')].find((b) => b.textContent?.trim() === text)

describe('event log rules', () => {
  it.each([
    ['info', 'Info'],
    ['warn', 'Warn'],
    ['error', 'Fehler'],
    ['debug', 'debug'],
  ])('level %s', (l, t) => expect(levelLabel(l)).toBe(t))

  it.each<[string | null, number[]]>([
    [null, [3, 2, 1]],
    ['t1', [3, 1]],
  ])('tenant %j keeps its own and the general entries, newest first', (tenant, want) => {
    const rows = visibleEvents([ev(1, 't1'), ev(2, 't2'), ev(3, null)], tenant)
    expect(rows.map((r) => r.ts)).toEqual(want)
  })

  it('names the bundle by local date and time', () => {
    expect(bundleFileName(new Date(2026, 0, 5, 7, 3))).toBe('vartel-connect-debug-2026-01-05-0703.zip')
  })
})

describe('EventLog', () => {
  it.each<[string, AccountView[], boolean]>([
    ['one account: no drop-down, no column', [account('t1')], false],
    ['two accounts: both', [account('t1'), account('t2')], true],
  ])('%s', async (_n, accounts, multi) => {
    const b = installBridge({
      recent_events: () => [ev(1, 't1', { level: 'error', message: '<script>x</script>' }), ev(2, null)],
      list_accounts: () => accounts,
    })
    const w = keep(mount(EventLog))
    await vi.waitFor(() => expect(b.count('list_accounts')).toBe(1))
    await flush()
    expect(b.calls.find((c) => c.cmd === 'recent_events')!.args).toEqual({ limit: 200 })
    expect(w.find('#log-tenant-filter').exists()).toBe(multi)
    expect(w.findAll('th').map((t) => t.text()).includes('Account')).toBe(multi)
    const rows = w.findAll('tbody tr')
    expect(rows.map((r) => r.find('.col-msg').text())).toEqual(['m2', '<script>x</script>'])
    expect(rows[1].classes()).toContain('row-error')
    expect(rows[1].find('.level-error').text()).toBe('Fehler')
    expect(rows[1].find('script').exists()).toBe(false)
  })

  it('polls on the page\'s shared five-second tick and stops when unmounted', async () => {
    vi.useFakeTimers()
    try {
      const b = installBridge({ recent_events: () => [], list_accounts: () => [], get_overview_counters: () => ({}) })
      // Fresh modules: the log and the other poller share one clock.
      vi.resetModules()
      const { every } = await import('../composables/pollClock')
      const api = await import('../api')
      const Log = (await import('../components/EventLog.vue')).default
      const stopOther = every(5000, () => void api.getOverviewCounters())
      vi.advanceTimersByTime(2000)
      const w = mount(Log)
      await flush()
      expect(b.count('recent_events')).toBe(1) // at once when shown

      // The next poll comes with the other poller's tick, three seconds after the mount, in its message.
      vi.advanceTimersByTime(3000)
      expect(b.count('recent_events')).toBe(2)
      expect(b.batches).toEqual([['get_overview_counters', 'recent_events']])
      vi.advanceTimersByTime(5000)
      expect(b.count('recent_events')).toBe(3)
      await flush()

      w.unmount()
      vi.advanceTimersByTime(15000)
      expect(b.count('recent_events')).toBe(3)
      expect(b.count('get_overview_counters')).toBe(5)
      stopOther()
      expect(vi.getTimerCount()).toBe(0)
    } finally {
      vi.useRealTimers()
    }
  })
})

describe('Diagnostics tab', () => {
  function setup(handlers: Record<string, (a: Record<string, unknown>) => unknown>) {
    const b = installBridge({ recent_events: () => [], list_accounts: () => [], get_error_reporting: () => true, ...handlers })
    const w = keep(mount(DiagnosticsSettings))
    return { b, w }
  }

  it('exports through the save dialog and lists each warning', async () => {
    const { b, w } = setup({
      'plugin:dialog|save': () => '/tmp/x/b.zip',
      export_debug_bundle: () => ({ path: '/tmp/x/b.zip', bytes: 10, warnings: ['Log fehlt', 'Spool leer'] }),
    })
    await w.find('.export').trigger('click')
    await vi.waitFor(() => expect(w.find('.saved').exists()).toBe(true))
    expect(w.find('.saved').text()).toBe('Gespeichert unter /tmp/x/b.zip')
    expect(w.findAll('.bundle-warning').map((p) => p.text())).toEqual(['Log fehlt', 'Spool leer'])
    const dialog = b.calls.find((c) => c.cmd === 'plugin:dialog|save')!.args.options as Record<string, unknown>
    expect(dialog.filters).toEqual([{ name: 'ZIP-Archiv', extensions: ['zip'] }])
    expect(dialog.defaultPath).toMatch(/^vartel-connect-debug-\d{4}-\d\d-\d\d-\d{4}\.zip$/)
    expect(b.calls.find((c) => c.cmd === 'export_debug_bundle')!.args).toEqual({ dest: '/tmp/x/b.zip' })
    await w.find('.show-folder').trigger('click')
    expect(b.calls.find((c) => c.cmd === 'plugin:opener|reveal_item_in_dir')!.args).toEqual({ paths: ['/tmp/x/b.zip'] })

    // cancelled: nothing sent, the previous result stays
    b.handlers['plugin:dialog|save'] = () => null
    await w.find('.export').trigger('click')
    await flush()
    expect(b.count('export_debug_bundle')).toBe(1)
    expect(w.find('.saved').exists()).toBe(true)

    // a second export clears the old result before the bundle is written
    let finish: ((v: unknown) => void) | null = null
    b.handlers['plugin:dialog|save'] = () => '/tmp/x/c.zip'
    b.handlers.export_debug_bundle = () => new Promise((r) => { finish = r })
    await w.find('.export').trigger('click')
    await vi.waitFor(() => expect(w.find('.export').text()).toBe('Exportiere…'))
    expect(w.find('.saved').exists()).toBe(false)
    finish!({ path: '/tmp/x/c.zip', bytes: 1, warnings: [] })
    await vi.waitFor(() => expect(w.find('.saved').text()).toBe('Gespeichert unter /tmp/x/c.zip'))
  })

  it.each([
    ['the core text', () => { throw 'Ziel nicht beschreibbar' }, 'Ziel nicht beschreibbar'],
    ['the fallback', () => { throw 7 }, 'Diagnosedaten konnten nicht exportiert werden.'],
  ])('a failed export shows %s', async (_n, h, text) => {
    const { w } = setup({ 'plugin:dialog|save': () => '/tmp/x/b.zip', export_debug_bundle: h })
    await w.find('.export').trigger('click')
    await vi.waitFor(() => expect(w.find('.export-error').text()).toBe(text))
    expect(w.find('.export').attributes('disabled')).toBeUndefined()
  })

  it.each([
    ['a stored yes', () => true, true],
    ['a stored no', () => false, false],
    ['a choice that cannot be read', () => { throw 'Einstellungen nicht lesbar' }, false],
  ])('the reporting switch shows %s as the core treats it', async (_n, h, on) => {
    const { w } = setup({ get_error_reporting: h })
    const input = () => w.find('input[role=switch]').element as HTMLInputElement
    await flush()
    expect(input().checked).toBe(on)
  })

  it('switches reporting in core and page together; a refusal flips back', async () => {
    const { b, w } = setup({ get_error_reporting: () => true })
    await flush()
    const input = () => w.find('input[role=switch]')
    await input().setValue(false)
    await flush()
    expect(b.calls.find((c) => c.cmd === 'set_error_reporting')!.args).toEqual({ enabled: false })
    expect(isReportingEnabled()).toBe(false)
    b.handlers.set_error_reporting = () => { throw 'nein' }
    await input().setValue(true)
    await flush()
    expect((input().element as HTMLInputElement).checked).toBe(false)
    expect(isReportingEnabled()).toBe(false)
    expect(w.find('.setting-error').text()).toBe('nein')
  })
})

describe('Reset tab', () => {
  it('asks with the preview numbers and resets', async () => {
    const b = installBridge({ reset_preview: () => ({ open_jobs: 3, pending_results: 5 }) })
    const w = keep(mount(DangerSettings, { attachTo: document.body }))
    await w.find('.reset').trigger('click')
    await flush()
    const paras = [...document.querySelectorAll('.reset-body p')].map((p) => p.textContent?.trim())
    expect(paras[0]).toBe('3 offene Aufträge, 5 noch nicht hochgeladene Ergebnisse.')
    expect(paras).toHaveLength(3)
    button('Zurücksetzen')!.click()
    await vi.waitFor(() => expect(b.count('reset_all_local_data')).toBe(1))
    await vi.waitFor(() => expect(document.querySelector('.reset-body')).toBeNull())
    expect(w.find('.reset-error').exists()).toBe(false)
  })

  it.each<[string, Record<string, () => unknown>, string, boolean]>([
    ['preview refused', { reset_preview: () => { throw 'Datenbank gesperrt' } }, 'Datenbank gesperrt', false],
    ['preview fallback', { reset_preview: () => { throw {} } }, 'Die Zahlen zum Zurücksetzen konnten nicht ermittelt werden.', false],
    ['reset refused', { reset_preview: () => ({ open_jobs: 0, pending_results: 0 }), reset_all_local_data: () => { throw new Error('Engine hängt') } }, 'Engine hängt', true],
  ])('%s', async (_n, handlers, text, reached) => {
    const b = installBridge(handlers)
    const w = keep(mount(DangerSettings, { attachTo: document.body }))
    await w.find('.reset').trigger('click')
    await flush()
    if (reached) button('Zurücksetzen')!.click()
    await vi.waitFor(() => expect(w.find('.reset-error').text()).toBe(text))
    expect(document.querySelector('.reset-body')).toBeNull()
    expect(b.count('reset_all_local_data')).toBe(reached ? 1 : 0)
  })
})
