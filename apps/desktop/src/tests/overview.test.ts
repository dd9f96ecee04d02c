import { mount } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h } from 'vue'
import { createMemoryHistory, createRouter } from 'vue-router'
import { linkStatus, useLinkStatus } from '../composables/useLinkStatus'
import { updateStatus } from '../composables/useUpdateStatus'
import { useCompanyAccountFilter, useTenantAccountFilter } from '../composables/useAccountFilter'
import OverviewPage from '../pages/OverviewPage.vue'
import TimeStat from '../components/TimeStat.vue'
import type { AccountView, LinkStatus, UpdateStatus } from '../types'
import { flush, installBridge } from './bridge'

function account(over: Partial<AccountView> = {}): AccountView {
  return {
    tenant_id: 't1',
    company_uuid: 'c1',
    company_name: 'Praxis Eins',
    device_id: null,
    device_name: null,
    connected_since: null,
    last_seen_at: null,
    connected: false,
    connecting: false,
    last_exit: null,
    open_jobs: 0,
    lab_request_device_id: null,
    last_connect_at: null,
    last_transfer_at: null,
    ...over,
  }
}

function link(accounts: AccountView[], over: Partial<LinkStatus> = {}): LinkStatus {
  return { paired: true, engine_running: true, engine_starting: false, accounts, open_results: 0, ...over }
}

async function mountPage(
  status: LinkStatus | null,
  update: UpdateStatus | null = null,
  handlers = {},
  page = OverviewPage,
  stubs: Record<string, unknown> = {},
) {
  const bridge = installBridge({
    get_link_status: () => {
      if (status === null) throw 'offline'
      return status
    },
    get_update_status: () => update ?? { state: 'idle', version: null, message: null },
    get_overview_counters: () => ({
      open_jobs: 4,
      pending_results: 2,
      jobs_last_24h: 9,
      failed_last_24h: 1,
      per_account: [{ tenant_id: 't1', open_jobs: 3, pending_results: 1 }],
    }),
    ...handlers,
  })
  linkStatus.value = null
  updateStatus.value = null
  const router = createRouter({
    history: createMemoryHistory(),
    routes: [
      { path: '/', component: OverviewPage },
      { path: '/settings/diagnostics', component: { template: '<div/>' } },
      { path: '/pairing', component: { template: '<div/>' } },
    ],
  })
  await router.push('/')
  const w = mount(page, {
    global: { plugins: [router], stubs: { PairingDialog: { template: '<div class="pairing-stub"/>' }, ...stubs } },
  })
  await flush()
  await w.vm.$nextTick()
  return { w, bridge, router }
}

afterEach(() => {
  linkStatus.value = null
})

describe('Overview engine line', () => {
  it.each<[string, LinkStatus | null, string, string]>([
    ['unknown before the first status', null, 'Unbekannt', 'badge'],
    ['starting', link([], { engine_starting: true, engine_running: true }), 'Engine: Startet …', 'badge'],
    ['running', link([]), 'Engine: Läuft', 'badge badge-ok'],
    ['stopped', link([], { engine_running: false }), 'Engine: Gestoppt', 'badge badge-warn'],
  ])('%s', async (_n, status, text, cls) => {
    const { w } = await mountPage(status)
    const b = w.find('.engine-badge')
    expect(b.text()).toBe(text)
    expect(b.classes().join(' ')).toBe(`engine-badge ${cls}`)
    expect(w.findAll('.account-card')).toHaveLength(0)
    w.unmount()
  })
})

describe('Overview counters', () => {
  it('shows all counters, and an account without its own entry shows zeros', async () => {
    const { w } = await mountPage(link([account(), account({ tenant_id: 't2', company_name: 'Zwei' })]))
    const rows = (sel: string) => w.find(sel).findAll('.stat').map((s) => s.text())
    expect(rows('.counters')).toEqual([
      'Offene Aufträge4',
      'Nicht hochgeladene Ergebnisse2',
      'Aufträge (letzte 24 Stunden)9',
      'Fehler (letzte 24 Stunden)1',
    ])
    const cards = w.findAll('.account-card')
    expect(cards[0].findAll('.stat').slice(2).map((s) => s.text())).toEqual(['Offene Aufträge3', 'Nicht hochgeladene Ergebnisse1'])
    expect(cards[1].findAll('.stat').slice(2).map((s) => s.text())).toEqual(['Offene Aufträge0', 'Nicht hochgeladene Ergebnisse0'])
    w.unmount()
  })

  it('keeps zeros when the counters cannot be loaded', async () => {
    const { w } = await mountPage(link([]), null, { get_overview_counters: () => { throw 'nein' } })
    expect(w.find('.counters').findAll('.value').map((v) => v.text())).toEqual(['0', '0', '0', '0'])
    w.unmount()
  })
})

describe('Overview account card', () => {
  // account -> name, badge text, badge class, button, banner
  const cases: [string, Partial<AccountView>, string, string, string, string | null, string | null][] = [
    ['connected', { connected: true }, 'Praxis Eins', 'Verbunden', 'badge-ok', null, null],
    ['connected without name', { connected: true, company_name: null }, 'Account wird geladen', 'Verbunden', '', null, null],
    ['connecting', { connecting: true }, 'Praxis Eins', 'Verbindungsaufbau …', '', null, null],
    ['disconnected', {}, 'Praxis Eins', 'Getrennt', 'badge-warn', 'Erneut verbinden', null],
    ['revoked', { last_exit: 'revoked' }, 'Praxis Eins', 'Widerrufen', 'badge-err', 'Neu aktivieren',
      'Praxis Eins: Die Kopplung wurde widerrufen. Bitte erneut pairen.'],
    ['re-activation', { last_exit: 'reonboarding_required' }, 'Praxis Eins', 'Neu-Aktivierung nötig', 'badge-warn', 'Neu aktivieren',
      'Praxis Eins: Neu-Aktivierung nötig. Gepufferte Ergebnisse bleiben erhalten.'],
    ['markup stays text', { company_name: '<b>X</b>', connected: true }, '<b>X</b>', 'Verbunden', 'badge-ok', null, null],
  ]
  it.each(cases)('%s', async (_n, over, name, text, cls, button, banner) => {
    const { w } = await mountPage(link([account(over)]))
    const card = w.find('.account-card')
    expect(card.find('.account-name').text()).toBe(name)
    expect(card.find('.account-name b').exists()).toBe(false)
    const badge = card.find('.account-badge')
    expect(badge.text()).toBe(text)
    expect(badge.classes().filter((c) => c.startsWith('badge-')).join('')).toBe(cls)
    expect(card.find('.account-button').exists() ? card.find('.account-button').text() : null).toBe(button)
    expect(card.find('.exit-banner').exists() ? card.find('.exit-banner').text() : null).toBe(banner)
    w.unmount()
  })

  it('shows the times or their absence, with the date as tooltip', async () => {
    const now = Math.floor(Date.now() / 1000)
    const { w } = await mountPage(link([account({ last_connect_at: now - 120 }), account({ tenant_id: 't2' })]))
    const [a, b] = w.findAll('.account-card')
    expect(a.findAll('.stat')[0].text()).toBe('Letzte Verbindungvor 2 Minuten')
    expect(a.findAll('.stat')[0].find('.value').attributes('title')).toMatch(/^\d\d\.\d\d\.\d\d,? \d\d:\d\d$/)
    expect(b.findAll('.stat')[0].text()).toBe('Letzte Verbindungnoch nicht verbunden')
    expect(b.findAll('.stat')[0].find('.value').attributes('title')).toBeUndefined()
    expect(b.findAll('.stat')[1].text()).toBe('Letzter Datentransfernoch keine Daten')
    w.unmount()
  })

  it('a revoked account opens the pairing dialog and calls no command', async () => {
    const { w, bridge } = await mountPage(link([account({ last_exit: 'revoked' })]))
    const before = bridge.calls.length
    await w.find('.account-button').trigger('click')
    expect(w.find('.pairing-stub').exists()).toBe(true)
    expect(bridge.calls.slice(before).filter((c) => c.cmd !== 'get_overview_counters')).toEqual([])
    w.unmount()
  })

  it('a failed reconnection shows under its account only, and another click clears it', async () => {
    const { w, bridge } = await mountPage(link([account(), account({ tenant_id: 't2', company_name: 'Zwei' })]), null, {
      reconnect_account: (a: Record<string, unknown>) => {
        if (a.tenantId === 't1') throw 'Die Engine läuft nicht'
        return null
      },
    })
    const cards = () => w.findAll('.account-card')
    await cards()[0].find('.account-button').trigger('click')
    await flush()
    expect(cards()[0].find('.reconnect-error').text()).toBe('Die Engine läuft nicht')
    expect(cards()[1].find('.reconnect-error').exists()).toBe(false)
    await cards()[1].find('.account-button').trigger('click')
    await flush()
    expect(w.findAll('.reconnect-error')).toHaveLength(0)
    expect(bridge.calls.filter((c) => c.cmd === 'reconnect_account').map((c) => c.args.tenantId)).toEqual(['t1', 't2'])
    w.unmount()
  })

  it('a rejection without text gives the fallback', async () => {
    const { w } = await mountPage(link([account()]), null, { reconnect_account: () => { throw { code: 1 } } })
    await w.find('.account-button').trigger('click')
    await flush()
    expect(w.find('.reconnect-error').text()).toBe('Die Verbindung konnte nicht neu aufgebaut werden.')
    w.unmount()
  })
})

describe('Overview update row', () => {
  const cases: [UpdateStatus, string | null, string | null, string | null][] = [
    [{ state: 'idle', version: null, message: null }, null, null, null],
    [{ state: 'available', version: '1.2.0', message: null }, 'Update verfügbar', 'Version 1.2.0 kann jetzt geladen werden.', 'Herunterladen'],
    [{ state: 'ready', version: '1.2.0', message: null }, 'Neu starten, um zu aktualisieren', 'Version 1.2.0 liegt bereit.', 'Jetzt neu starten'],
    [{ state: 'failed', version: null, message: 'Signatur ungültig' }, 'Aktualisierung fehlgeschlagen', 'Signatur ungültig', null],
    [{ state: 'failed', version: null, message: null }, 'Aktualisierung fehlgeschlagen', null, null],
  ]
  it.each(cases)('%j', async (u, title, subtitle, action) => {
    const { w } = await mountPage(link([]), u)
    const row = w.find('.update-row')
    expect(row.exists() ? row.find('.title').text() : null).toBe(title)
    if (!row.exists()) return w.unmount()
    expect(row.find('.subtitle').exists() ? row.find('.subtitle').text() : null).toBe(subtitle)
    expect(row.find('.action button').exists() ? row.find('.action button').text() : null).toBe(action)
    w.unmount()
  })

  it('a failed update row leads to the diagnostics settings', async () => {
    const { w, router } = await mountPage(link([]), { state: 'failed', version: null, message: null })
    await w.find('.update-row').trigger('click')
    await vi.waitFor(() => expect(router.currentRoute.value.path).toBe('/settings/diagnostics'))
    w.unmount()
  })
})

describe('account filters', () => {
  const accounts = [
    account(),
    account({ tenant_id: 't2', company_uuid: null, company_name: 'Zwei' }),
    account({ tenant_id: 't3', company_uuid: 'c3', company_name: null }),
  ]
  it('build their options by their own key', async () => {
    installBridge({ list_accounts: () => accounts })
    const t = useTenantAccountFilter()
    const c = useCompanyAccountFilter()
    await t.load()
    await c.load()
    expect(t.options.value).toEqual([
      { value: 't1', label: 'Praxis Eins' },
      { value: 't2', label: 'Zwei' },
      { value: 't3', label: 'Account wird geladen' },
    ])
    expect(c.options.value).toEqual([
      { value: 'c1', label: 'Praxis Eins' },
      { value: 'c3', label: 'c3' },
    ])
    expect([t.labelFor(null), t.labelFor('t2'), t.labelFor('t3'), t.labelFor('nope')]).toEqual(['—', 'Zwei', 'Account wird geladen', 'Account wird geladen'])
    expect([c.labelFor(null), c.labelFor('c1'), c.labelFor('nope')]).toEqual(['—', 'Praxis Eins', 'nope'])
  })

  it.each<[string, AccountView[], boolean, boolean]>([
    ['one account', [account()], false, false],
    ['two, one without company', [account(), account({ tenant_id: 't2', company_uuid: null })], true, false],
  ])('%s: multiple accounts', async (_n, list, tenant, company) => {
    installBridge({ list_accounts: () => list })
    const t = useTenantAccountFilter()
    const c = useCompanyAccountFilter()
    await Promise.all([t.load(), c.load()])
    expect([t.multipleAccounts.value, c.multipleAccounts.value]).toEqual([tenant, company])
  })

  it('keeps the previous list when loading fails', async () => {
    const b = installBridge({ list_accounts: () => [account()] })
    const t = useTenantAccountFilter()
    await t.load()
    b.handlers.list_accounts = () => { throw 'weg' }
    await t.load()
    expect(t.options.value).toHaveLength(1)
  })
})

describe('Overview at rest', () => {
  beforeEach(() => vi.useFakeTimers({ now: new Date('2026-12-16T10:00:00Z') }))
  afterEach(() => vi.useRealTimers())

  it('the counters poll on the link status\'s tick: one wake-up every 3 s for both', async () => {
    // The frame polls from the start; the overview is mounted a second later.
    installBridge({ get_link_status: () => link([]) })
    const frame = mount(defineComponent({ setup: () => (useLinkStatus(), () => h('div')) }))
    await vi.advanceTimersByTimeAsync(1000)
    const { w, bridge } = await mountPage(link([account()]))
    expect(bridge.count('get_overview_counters')).toBe(1) // at once on mounting
    for (let tick = 1; tick <= 3; tick++) {
      const calls = bridge.calls.length
      await vi.advanceTimersByTimeAsync(tick === 1 ? 1999 : 2999)
      expect(bridge.calls.length).toBe(calls) // nothing between two ticks
      await vi.advanceTimersByTimeAsync(1)
      expect(bridge.count('get_link_status')).toBe(tick)
      expect(bridge.count('get_overview_counters')).toBe(1 + tick)
    }
    w.unmount()
    frame.unmount()
  })

  // A component like `component` that counts its renders by the label it shows (or `page`).
  function counted(component: unknown, counts: Record<string, number>) {
    const plain = component as { render: (...a: unknown[]) => unknown }
    expect(typeof plain.render).toBe('function')
    return defineComponent({
      ...(component as object),
      render(...a: unknown[]) {
        // A compiled render function's third argument is the component's props.
        const key = (a[2] as { label?: string }).label ?? 'page'
        counts[key] = (counts[key] ?? 0) + 1
        return plain.render.apply(this, a)
      },
    })
  }

  it('an unchanged poll renders nothing; a moving relative time renders its row alone, a changed answer the page', async () => {
    const counts: Record<string, number> = {}
    const now = Math.floor(Date.now() / 1000)
    let open = 4
    const { w } = await mountPage(
      link([account({ connected: true, last_connect_at: now - 130 })]),
      null,
      {
        get_overview_counters: () => ({ open_jobs: open, pending_results: 0, jobs_last_24h: 0, failed_last_24h: 0, per_account: [] }),
      },
      counted(OverviewPage, counts) as typeof OverviewPage,
      { TimeStat: counted(TimeStat, counts) },
    )
    const stats = () => w.find('.account-card').findAll('.stat').slice(0, 2).map((s) => s.text())
    const poll = async (ms: number) => {
      await vi.advanceTimersByTimeAsync(ms)
      await flush()
      await w.vm.$nextTick()
    }
    await poll(0)
    expect(stats()).toEqual(['Letzte Verbindungvor 2 Minuten', 'Letzter Datentransfernoch keine Daten'])
    expect(counts['Letzte Verbindung']).toBeGreaterThan(0) // the rows are the counted ones

    const settled = { ...counts }
    await poll(3000 * 10) // ten link and counter polls, nothing changed, the text stays "vor 2 Minuten"
    expect(counts).toEqual(settled)

    await poll(3000 * 10) // past three minutes
    expect(stats()).toEqual(['Letzte Verbindungvor 3 Minuten', 'Letzter Datentransfernoch keine Daten'])
    expect(counts).toEqual({ ...settled, 'Letzte Verbindung': settled['Letzte Verbindung'] + 1 })

    const moved = { ...counts }
    open = 5
    await poll(3000)
    expect(w.find('.counters').findAll('.value')[0].text()).toBe('5')
    expect(counts.page).toBeGreaterThan(moved.page)
    w.unmount()
  })

  it('a time row follows a new time at once: its text and the date of its tooltip', async () => {
    const now = Math.floor(Date.now() / 1000)
    let status = link([account({ connected: true, last_connect_at: now - 7200, last_transfer_at: now - 600 })])
    const { w } = await mountPage(status, null, { get_link_status: () => status })
    const rows = () =>
      w.find('.account-card').findAll('.stat').slice(0, 2).map((s) => [s.text(), s.find('.value').attributes('title')])
    const before = rows()
    expect(before.map((r) => r[0])).toEqual(['Letzte Verbindungvor 2 Stunden', 'Letzter Datentransfervor 10 Minuten'])
    expect(before[0][1]).toMatch(/^\d\d\.\d\d\.\d\d,? \d\d:\d\d$/)

    // The cloud answered two minutes ago; the transfer is still the old one.
    status = link([account({ connected: true, last_connect_at: now + 60, last_transfer_at: now - 600 })])
    await vi.advanceTimersByTimeAsync(3000 * 60)
    await flush()
    await w.vm.$nextTick()
    const after = rows()
    expect(after.map((r) => r[0])).toEqual(['Letzte Verbindungvor 2 Minuten', 'Letzter Datentransfervor 13 Minuten'])
    expect(after[0][1]).toMatch(/^\d\d\.\d\d\.\d\d,? \d\d:\d\d$/)
    expect(after[0][1]).not.toBe(before[0][1])
    expect(after[0][1]).toBe(new Intl.DateTimeFormat('de-AT', { day: '2-digit', month: '2-digit', year: '2-digit', hour: '2-digit', minute: '2-digit' }).format(new Date((now + 60) * 1000)))
    expect(after[1][1]).toBe(before[1][1])
    w.unmount()
  })
})
