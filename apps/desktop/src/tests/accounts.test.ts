import { mount } from '@vue/test-utils'
import { afterEach, describe, expect, it, vi } from 'vitest'
import AccountsPage from '../pages/AccountsPage.vue'
import type { AccountView } from '../types'
import { flush, installBridge } from './bridge'

function account(over: Partial<AccountView> = {}): AccountView {
  return {
    tenant_id: 't1', company_uuid: 'c1', company_name: 'Praxis Eins', device_id: 77, device_name: 'Empfang',
    connected_since: null, last_seen_at: null, connected: false, connecting: false, last_exit: null, open_jobs: 0,
    lab_request_device_id: null, last_connect_at: null, last_transfer_at: null, ...over,
  }
}

const mounted: { unmount: () => void }[] = []
afterEach(() => {
  while (mounted.length) mounted.pop()!.unmount()
})

async function mountPage(list: AccountView[], handlers = {}) {
  const b = installBridge({ list_accounts: () => list, ...handlers })
  const w = mount(AccountsPage, { attachTo: document.body, global: { stubs: { PairingDialog: { template: '<div class="pairing-stub"/>' } } } })
  mounted.push(w)
  await vi.waitFor(() => expect(b.count('list_accounts')).toBeGreaterThan(0))
  await flush()
  return { w, b }
}

async function menu(w: Awaited<ReturnType<typeof mountPage>>['w']) {
  await w.find('.trigger').trigger('click')
  await flush()
  return w.findAll('[role=menuitem]')
}

describe('Accounts page', () => {
  // account -> badge text, class, menu labels
  const cases: [string, Partial<AccountView>, string, string, string[]][] = [
    ['connected', { connected: true }, 'Verbunden', 'badge-ok', ['Jetzt abrufen', 'Account abmelden']],
    ['connected, name missing', { connected: true, company_name: null }, 'Verbunden', 'badge-neutral', ['Jetzt abrufen', 'Account abmelden']],
    ['connecting', { connecting: true }, 'Verbindungsaufbau …', 'badge-neutral', ['Account abmelden']],
    ['disconnected', {}, 'Getrennt', 'badge-warn', ['Erneut verbinden', 'Account abmelden']],
    ['revoked', { last_exit: 'revoked' }, 'Widerrufen', 'badge-error', ['Neu aktivieren', 'Account abmelden']],
    ['re-activation', { last_exit: 'reonboarding_required' }, 'Neu-Aktivierung nötig', 'badge-warn', ['Neu aktivieren', 'Account abmelden']],
  ]
  it.each(cases)('%s', async (_n, over, text, cls, labels) => {
    const { w } = await mountPage([account(over)])
    expect(w.find('.status').text()).toBe(text)
    expect(w.find('.status').classes()).toContain(cls)
    expect((await menu(w)).map((i) => i.text())).toEqual(labels)
  })

  it('never-connected account shows its absences and an unnamed one the loading name', async () => {
    const { w } = await mountPage([account({ company_name: null, device_name: null, device_id: null })])
    const cells = w.find('tbody tr').findAll('td')
    expect([cells[0].find('.account-name').text(), ...cells.map((t) => t.text()).slice(1, 8)]).toEqual([
      'Account wird geladen', 'Getrennt', 'unbekannt', 'unbekannt', 'unbekannt', 'noch nicht verbunden', 'noch keine Daten', '0',
    ])
    // What a narrow table shows under the name in place of the columns that yield.
    expect(cells[0].find('.narrow-meta').text()).toBe(
      'Gerät unbekannt · Geräte-ID unbekannt · Verbunden seit unbekannt · noch nicht verbunden · Offene Aufträge 0',
    )
  })

  it('re-activation opens the pairing dialog and calls no command', async () => {
    const { w, b } = await mountPage([account({ last_exit: 'revoked' })])
    const before = b.calls.length
    await (await menu(w))[0].trigger('click')
    await flush()
    expect(w.find('.pairing-stub').exists()).toBe(true)
    expect(b.calls.slice(before).map((c) => c.cmd).filter((c) => c !== 'list_accounts')).toEqual([])
  })

  it('a refused reconnection shows the text and still reloads', async () => {
    const { w, b } = await mountPage([account()], { reconnect_account: () => { throw 'Engine läuft nicht' } })
    const loads = b.count('list_accounts')
    await (await menu(w))[0].trigger('click')
    await vi.waitFor(() => expect(w.find('.action-error').text()).toBe('Engine läuft nicht'))
    expect(b.count('list_accounts')).toBeGreaterThan(loads)
  })

  it('logout shows the preview numbers, then logs out and reloads', async () => {
    const { w, b } = await mountPage([account({ connected: true, company_name: '<i>P</i>' })], {
      account_logout_preview: () => ({ open_jobs: 4, pending_results: 2 }),
    })
    await (await menu(w)).find((i) => i.text() === 'Account abmelden')!.trigger('click')
    await flush()
    expect(document.querySelector('.logout-counts')!.textContent!.replace(/\s+/g, ' ').trim()).toBe(
      '<i>P</i>: 4 offene Aufträge, 2 noch nicht hochgeladene Ergebnisse.',
    )
    expect(document.querySelector('.logout-counts i')).toBeNull()
    expect(b.count('logout_account')).toBe(0)
    ;[...document.querySelectorAll('button')].find((x) => x.textContent?.trim() === 'Abmelden')!.click()
    await vi.waitFor(() => expect(document.querySelector('.logout-counts')).toBeNull())
    expect(b.calls.find((c) => c.cmd === 'logout_account')!.args).toEqual({ tenantId: 't1' })
  })

  it.each([
    ['preview', { account_logout_preview: () => { throw {} } }, 'Die Zahlen zum Abmelden konnten nicht ermittelt werden.', false],
    ['logout', { account_logout_preview: () => ({ open_jobs: 0, pending_results: 0 }), logout_account: () => { throw new Error('Zeitüberschreitung') } }, 'Zeitüberschreitung', true],
  ])('a failed %s shows its text', async (_n, handlers, text, confirm) => {
    const { w } = await mountPage([account({ connected: true })], handlers)
    await (await menu(w)).find((i) => i.text() === 'Account abmelden')!.trigger('click')
    await flush()
    if (confirm) [...document.querySelectorAll('button')].find((x) => x.textContent?.trim() === 'Abmelden')!.click()
    await vi.waitFor(() => expect(w.find('.action-error').text()).toBe(text))
    expect(document.querySelector('.logout-counts')).toBeNull()
  })

  it('a failed poll stands in place of the table until the next success', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] })
    try {
      const { w, b } = await mountPage([account()])
      b.handlers.list_accounts = () => { throw 'weg' }
      await vi.advanceTimersByTimeAsync(3000)
      await flush()
      expect(w.find('.error-banner').text()).toBe('weg')
      expect(w.find('table').exists()).toBe(false)
      b.handlers.list_accounts = () => [account()]
      await vi.advanceTimersByTimeAsync(3000)
      await flush()
      expect(w.find('table').exists()).toBe(true)
    } finally {
      vi.useRealTimers()
    }
  })
})
