import { mount } from '@vue/test-utils'
import { afterEach, describe, expect, it, vi } from 'vitest'
import CustomerSearch from '../components/CustomerSearch.vue'
import ResultsPage from '../pages/ResultsPage.vue'
import {
  deviationLine, hitMeta, hitName, menuOptions, noRecordAddress, patientMeta, rejectionText, skipReasonText,
  skippedHint, statusOf, statusTip, waitLine,
} from '../pages/results'
import type { AccountView, CustomerHit, ResultView } from '../types'
import { flush, installBridge } from './bridge'

const now = Math.floor(Date.now() / 1000)

function result(over: Partial<ResultView> = {}): ResultView {
  return {
    result_id: 'r1', tenant_id: 't1', device_id: 'd1', device_name: 'EKG', created_at: now - 60, uploaded_at: null,
    match_state: 'open', value_count: 2, attachment_count: 1, patient_label: 'Muster, Max',
    patient_geburtsdatum: '01021980', patient_ref: '42', customer_label: null, customer_url: null,
    upload_error: null, skipped_files: [], ...over,
  }
}

function account(tenant: string, over: Partial<AccountView> = {}): AccountView {
  return {
    tenant_id: tenant, company_uuid: `c-${tenant}`, company_name: `Praxis ${tenant}`, device_id: null,
    device_name: null, connected_since: null, last_seen_at: null, connected: true, connecting: false,
    last_exit: null, open_jobs: 0, lab_request_device_id: null, last_connect_at: null, last_transfer_at: null,
    ...over,
  }
}

function hit(over: Partial<CustomerHit> = {}): CustomerHit {
  return {
    id: 'k1', customer_number: '1001', last_name: 'Muster', first_name: 'Max', company_name: null,
    birthdate: '1980-02-01', record_url: 'https://app.example/k1', ...over,
  }
}

const bound = [account('t1')]

describe('result status and menu', () => {
  // row -> accounts -> status -> menu keys
  const cases: [string, Partial<ResultView>, AccountView[], string, string[]][] = [
    ['open', {}, bound, 'open', ['assign', 'details', 'discard']],
    ['open with no accounts known yet', { tenant_id: 'gone' }, [], 'open', ['assign', 'details', 'discard']],
    ['no tenant while accounts exist', { tenant_id: null }, bound, 'unassignable', ['details', 'discard']],
    ['no tenant, with record', { tenant_id: null, customer_url: 'https://x' }, bound, 'unassignable', ['record', 'details', 'discard']],
    ['account no longer bound', { tenant_id: 't9', upload_error: 'not_found' }, bound, 'unassignable', ['details', 'discard']],
    ['bound but disconnected is still assignable', {}, [account('t1', { connected: false })], 'open', ['assign', 'details', 'discard']],
    ['rejected keeps match_state assigned', { match_state: 'assigned', upload_error: 'storage_exhausted' }, bound, 'rejected', ['retry', 'details', 'discard']],
    ['assigned', { match_state: 'assigned', customer_url: 'https://x' }, bound, 'assigned', ['record', 'details', 'discard']],
    ['uploaded with retryable skip', { uploaded_at: now, match_state: 'assigned', skipped_files: [{ file: 'a.pdf', reason: 'storage_exhausted', retryable: true }] }, bound, 'uploaded', ['retry_attachments', 'details']],
    ['uploaded of an unbound account', { uploaded_at: now, tenant_id: 't9' }, bound, 'uploaded', ['details']],
    ['not uploaded with retryable skip', { skipped_files: [{ file: 'a.pdf', reason: 'x', retryable: true }] }, bound, 'open', ['assign', 'details', 'discard']],
    ['uploaded, no retryable skip', { uploaded_at: now, skipped_files: [{ file: 'a.pdf', reason: 'x', retryable: false }] }, bound, 'uploaded', ['details']],
    ['held for the user', { wait_reason: 'Angehalten, nicht hochgeladen: Nachname laut Gerät „MARTINS“' }, bound, 'held', ['assign', 'details', 'discard']],
    ['waiting for its next upload', { match_state: 'assigned', wait_reason: 'Upload fehlgeschlagen' }, bound, 'waiting', ['details', 'discard']],
  ]
  it.each(cases)('%s', (_n, over, accounts, status, keys) => {
    const r = result(over)
    expect(statusOf(r, accounts)).toBe(status)
    expect(menuOptions(r, accounts).map((o) => o.key)).toEqual(keys)
  })

  it.each([
    ['storage_exhausted', 'Der Speicherplatz des Accounts ist erschöpft. Nach dem Freiräumen oder einer Erweiterung ist ein erneuter Versuch möglich.'],
    ['not_found', 'Der zugeordnete Kunde ist in Vartel nicht mehr vorhanden. Eine neue Zuweisung ist nötig.'],
    ['quota_weird', 'quota_weird'],
    ['toString', 'toString'],
  ])('rejection %s', (code, text) => expect(rejectionText(code)).toBe(text))

  it.each([
    ['file_too_large', 'Die Datei ist zu groß für die Ablage in der Kundenakte.'],
    ['virus', 'Vartel hat die Datei nicht übernommen.'],
  ])('skip reason %s', (reason, text) => expect(skipReasonText(reason)).toBe(text))

  it.each<[boolean[], RegExp]>([
    [[true, true], /^Diese Dateien liegen noch/],
    [[false], /^Diese Dateien liegen nicht mehr/],
    [[true, false], /^Die endgültig abgelehnten/],
  ])('skipped hint for %j', (flags, want) =>
    expect(skippedHint(flags.map((retryable) => ({ file: 'f', reason: 'r', retryable })))).toMatch(want))

  it.each<[string | null, string | null, string | null]>([
    ['Muster, Max', 'muster,   MAX ', null],
    ['Muster, Max', 'Muster, M.', '⚠ Laut Gerät: Muster, M.'],
    [null, 'Muster, M.', null],
    ['Muster, Max', null, null],
  ])('deviation %j against %j', (customer, patient, line) =>
    expect(deviationLine(result({ customer_label: customer, patient_label: patient }))).toBe(line))

  it.each<[Partial<ResultView>, string]>([
    [{}, '01.02.1980 · 2 Werte · 1 Anhang'],
    [{ patient_geburtsdatum: null, value_count: 1, attachment_count: 0 }, '1 Wert · 0 Anhänge'],
    [{ patient_geburtsdatum: '1980' }, '1980 · 2 Werte · 1 Anhang'],
  ])('patient meta %j', (over, text) => expect(patientMeta(result(over))).toBe(text))

  it.each<[Partial<CustomerHit>, string, string]>([
    [{}, 'Muster, Max', '01.02.1980 · Nr. 1001'],
    [{ last_name: null, first_name: null, company_name: 'Firma' }, 'Firma', '01.02.1980 · Nr. 1001'],
    [{ last_name: null, first_name: '', company_name: null, birthdate: null, customer_number: null }, 'Ohne Namen', ''],
    [{ company_name: 'Firma', birthdate: '1.2.1980' }, 'Muster, Max', '1.2.1980 · Nr. 1001 · Firma'],
  ])('hit %j', (over, name, meta) => {
    expect(hitName(hit(over))).toBe(name)
    expect(hitMeta(hit(over))).toBe(meta)
  })
})

const mounted: { unmount: () => void }[] = []
afterEach(() => {
  while (mounted.length) mounted.pop()!.unmount()
  vi.useRealTimers()
})

describe('CustomerSearch', () => {
  function setup(answer: (a: Record<string, unknown>) => unknown) {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    const bridge = installBridge({ search_customers: answer })
    const w = mount(CustomerSearch, { props: { tenantId: 't1' } })
    mounted.push(w)
    return { w, bridge, type: (q: string) => w.find('#customer-search-input').setValue(q) }
  }

  it('searches three trimmed characters 800 ms after the last keystroke, never two', async () => {
    const { w, bridge, type } = setup(() => [hit()])
    await type('Mu')
    await vi.advanceTimersByTimeAsync(2000)
    expect(bridge.count('search_customers')).toBe(0)
    await type('  Mus ')
    await vi.advanceTimersByTimeAsync(799)
    expect(bridge.count('search_customers')).toBe(0)
    await vi.advanceTimersByTimeAsync(1)
    await flush()
    expect(bridge.calls.filter((c) => c.cmd === 'search_customers').map((c) => c.args)).toEqual([{ tenantId: 't1', query: 'Mus' }])
    expect(w.findAll('.hit-name').map((h) => h.text())).toEqual(['Muster, Max'])
    await w.find('.hit').trigger('click')
    expect(w.emitted('select')![0]).toEqual([hit()])
  })

  it('drops the answer to an older term', async () => {
    const pending: ((v: unknown) => void)[] = []
    const { w, type } = setup(() => new Promise((r) => pending.push(r)))
    await type('Mus')
    await vi.advanceTimersByTimeAsync(800)
    await type('Must')
    await vi.advanceTimersByTimeAsync(800)
    pending[1]([hit({ id: 'new', last_name: 'Neu' })])
    await flush()
    pending[0]([hit({ id: 'old', last_name: 'Alt' })])
    await flush()
    expect(w.findAll('.hit-name').map((h) => h.text())).toEqual(['Neu, Max'])
  })

  it('going back below three characters clears the hits and drops an answer on its way', async () => {
    const pending: ((v: unknown) => void)[] = []
    const { w, type } = setup(() => new Promise((r) => pending.push(r)))
    await type('Mus')
    await vi.advanceTimersByTimeAsync(800)
    pending.shift()!([hit()])
    await flush()
    expect(w.findAll('.hit')).toHaveLength(1)
    await type('Must')
    await vi.advanceTimersByTimeAsync(800)
    await type('Mu')
    pending.shift()!([hit({ last_name: 'Spät' })])
    await flush()
    expect(w.findAll('.hit')).toHaveLength(0)
    expect(w.find('.no-hits').exists()).toBe(false)
  })

  it.each([
    ['no hits', () => [], '.no-hits', 'Kein Kunde gefunden. Kunden können in Rorizar nicht angelegt werden.'],
    ['the core text', () => { throw 'Account nicht verbunden' }, '.search-error', 'Account nicht verbunden'],
    ['the fallback', () => { throw null }, '.search-error', 'Die Kundensuche ist nicht erreichbar.'],
  ])('shows %s', async (_n, h, sel, text) => {
    const { w, type } = setup(h)
    await type('Mus')
    await vi.advanceTimersByTimeAsync(800)
    await flush()
    expect(w.find(sel).text()).toBe(text)
  })

  it('a search text over 255 bytes is refused beside the field and not sent', async () => {
    const { w, bridge, type } = setup(() => [hit()])
    await type('Müller'.repeat(40))
    await vi.advanceTimersByTimeAsync(1000)
    expect(bridge.count('search_customers')).toBe(0)
    expect(w.find('.search-error').text()).toBe('Der Suchtext ist zu lang: 280 Bytes, erlaubt sind höchstens 255 (ein Umlaut zählt doppelt).')
    expect(w.find('#customer-search-input').attributes('maxlength')).toBe('255')
  })

  it('shows a hit name with markup as text', async () => {
    const { w, type } = setup(() => [hit({ last_name: '<i>Kursiv</i>' })])
    await type('Kur')
    await vi.advanceTimersByTimeAsync(800)
    await flush()
    expect(w.find('.hit-name').text()).toBe('<i>Kursiv</i>, Max')
    expect(w.find('.hit-name i').exists()).toBe(false)
  })
})

describe('Results page', () => {
  async function mountPage(results: ResultView[], accounts: AccountView[], handlers = {}) {
    const bridge = installBridge({ list_results: () => results, list_accounts: () => accounts, ...handlers })
    const w = mount(ResultsPage, { attachTo: document.body })
    mounted.push(w)
    await vi.waitFor(() => expect(bridge.count('list_accounts')).toBeGreaterThan(0))
    await flush()
    return { w, bridge }
  }

  it('counts open results by the core rule: rejected not, unassignable yes', async () => {
    const { w } = await mountPage(
      [
        result({ result_id: 'a' }),
        result({ result_id: 'b', match_state: 'assigned', upload_error: 'validation_error' }),
        result({ result_id: 'c', tenant_id: null }),
        result({ result_id: 'd', uploaded_at: now }),
      ],
      bound,
    )
    expect(w.find('.open-card').text()).toBe('Offene Ergebnisse2')
    expect(w.findAll('tbody .status').map((s) => s.text())).toEqual(['Offen', 'Abgelehnt', 'Nicht zuordenbar', 'Hochgeladen'])
    expect(w.findAll('tbody .status')[1].attributes('title')).toBe(rejectionText('validation_error'))
    expect(w.findAll('tbody .status')[2].attributes('title')).toMatch(/^Der Account dieses Ergebnisses/)
  })

  it.each([
    [1000, true],
    [999, false],
  ])('%i results: truncation notice %s', async (n, shown) => {
    const rows = Array.from({ length: n }, (_, i) => result({ result_id: `r${i}`, created_at: now - i }))
    const { w } = await mountPage(rows, bound)
    expect(w.find('.truncated').exists()).toBe(shown)
    if (shown) expect(w.find('.truncated').text()).toContain('mindestens die 1000 neuesten Ergebnisse')
  })

  it('assigns by hand: search, select, assign, reload', async () => {
    const { w, bridge } = await mountPage([result({ patient_label: '<b>Muster</b>' })], bound, {
      search_customers: () => [hit()],
    })
    await w.find('.trigger').trigger('click')
    await flush()
    await w.findAll('[role=menuitem]').find((i) => i.text() === 'Kunde zuweisen')!.trigger('click')
    await flush()
    expect(w.find('.assign-body .context').text()).toMatch(/^EKG, .* — laut Gerät: <b>Muster<\/b>$/)
    expect(w.find('.assign-confirm').attributes('disabled')).toBeDefined()
    await w.find('#customer-search-input').setValue('Mus')
    await vi.waitFor(() => expect(w.find('.hit').exists()).toBe(true), { timeout: 3000 })
    await w.find('.hit').trigger('click')
    expect(w.find('.selected').text()).toBe('Ausgewählt: Muster, Max')
    const loads = bridge.count('list_results')
    await w.find('.assign-confirm').trigger('click')
    await vi.waitFor(() => expect(w.find('.assign-body').exists()).toBe(false))
    expect(bridge.calls.find((c) => c.cmd === 'assign_result')!.args).toEqual({ resultId: 'r1', customer: hit() })
    expect(bridge.count('list_results')).toBeGreaterThan(loads)
  })

  it('a customer without a usable record address: the button says why and opens nothing', async () => {
    const row = result({ match_state: 'assigned', customer_label: 'Muster, Max', customer_url: null })
    expect(menuOptions(row, bound).find((o) => o.key === 'record')!.title).toBe(noRecordAddress)
    const { w, bridge } = await mountPage([row], bound)
    await w.find('.trigger').trigger('click')
    await flush()
    const item = w.findAll('[role=menuitem]').find((i) => i.text() === 'Kundenakte öffnen')!
    expect(item.attributes('title')).toBe(noRecordAddress)
    await item.trigger('click')
    await flush()
    expect(w.find('.action-error').text()).toBe(noRecordAddress)
    expect(noRecordAddress).toMatch(/^Die Kundenakte lässt sich nicht öffnen: /)
    expect(bridge.count('plugin:opener|open_url')).toBe(0)
  })

  it('a refused assignment keeps dialog and selection', async () => {
    const { w } = await mountPage([result()], bound, {
      search_customers: () => [hit()],
      assign_result: () => { throw {} },
    })
    await w.find('.trigger').trigger('click')
    await flush()
    await w.find('[role=menuitem]').trigger('click')
    await w.find('#customer-search-input').setValue('Mus')
    await vi.waitFor(() => expect(w.find('.hit').exists()).toBe(true), { timeout: 3000 })
    await w.find('.hit').trigger('click')
    await w.find('.assign-confirm').trigger('click')
    await vi.waitFor(() => expect(w.find('.assign-error').exists()).toBe(true))
    expect(w.find('.assign-error').text()).toBe('Die Zuweisung ist fehlgeschlagen.')
    expect(w.find('.selected').exists()).toBe(true)
    expect(w.find('.assign-confirm').text()).toBe('Zuweisen')
  })

  it('a row gone while its menu is open says so', async () => {
    const b = installBridge({ list_results: () => [result()], list_accounts: () => bound })
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] })
    const w = mount(ResultsPage, { attachTo: document.body })
    mounted.push(w)
    await vi.waitFor(() => expect(b.count('list_accounts')).toBeGreaterThan(0))
    await flush()
    await w.find('.trigger').trigger('click')
    b.handlers.list_results = () => []
    await vi.advanceTimersByTimeAsync(5000)
    await flush()
    expect(w.find('.action-error').text()).toBe('Das Ergebnis liegt nicht mehr vor.')
  })

  it('details: folder button waits for the detail; skipped files listed', async () => {
    let answer: ((v: unknown) => void) | null = null
    const { w, bridge } = await mountPage(
      [result({ skipped_files: [{ file: 'scan.tif', reason: 'media_type_rejected', retryable: false }] })],
      bound,
      { get_result_detail: () => new Promise((r) => { answer = r }), open_result_folder: () => { throw 'Kein Zugriff' } },
    )
    await w.find('.trigger').trigger('click')
    await flush()
    await w.findAll('[role=menuitem]').find((i) => i.text() === 'Details ansehen')!.trigger('click')
    await flush()
    expect(w.find('.loading').text()).toBe('Details werden geladen…')
    expect(w.find('.open-folder').attributes('disabled')).toBeDefined()
    expect(w.find('.skipped-list').text()).toBe('scan.tif — Der Dateityp ist für die Kundenakte nicht zugelassen.')
    answer!({ values: [{ name: 'HF', wert: '72', einheit: null, referenzbereich: '60-100' }], attachments: [], folder_available: true })
    await flush()
    expect(w.find('.detail-body tbody').text()).toBe('HF72—60-100')
    expect(w.find('.detail-body').text()).toContain('Keine Anhänge.')
    await w.find('.open-folder').trigger('click')
    await vi.waitFor(() => expect(w.find('.folder-error').exists()).toBe(true))
    expect(w.find('.folder-error').text()).toBe('Kein Zugriff')
    expect(bridge.calls.find((c) => c.cmd === 'open_result_folder')!.args).toEqual({ resultId: 'r1' })
  })

  it('details that fail to load leave the folder button disabled', async () => {
    const { w } = await mountPage([result()], bound, { get_result_detail: () => { throw 'weg' } })
    await w.find('.trigger').trigger('click')
    await flush()
    await w.findAll('[role=menuitem]').find((i) => i.text() === 'Details ansehen')!.trigger('click')
    await vi.waitFor(() => expect(w.find('.detail-error').exists()).toBe(true))
    expect(w.find('.detail-error').text()).toBe('weg')
    expect(w.find('.open-folder').attributes('disabled')).toBeDefined()
  })

  it('discards after the confirmation; a refusal keeps it open with the text', async () => {
    const { w, bridge } = await mountPage([result()], bound, { discard_result: () => { throw 'Gesperrt' } })
    await w.find('.trigger').trigger('click')
    await flush()
    await w.findAll('[role=menuitem]').find((i) => i.text() === 'Verwerfen')!.trigger('click')
    await flush()
    expect(document.body.textContent).toContain('Das Ergebnis und seine Anhänge werden auf diesem Rechner endgültig gelöscht.')
    ;[...document.querySelectorAll('button')].find((b) => b.textContent?.trim() === 'Verwerfen')!.click()
    await vi.waitFor(() => expect(w.find('.discard-error').exists()).toBe(true))
    expect(w.find('.discard-error').text()).toBe('Gesperrt')
    bridge.handlers.discard_result = () => null
    ;[...document.querySelectorAll('button')].find((b) => b.textContent?.trim() === 'Verwerfen')!.click()
    await vi.waitFor(() => expect(w.find('.discard-error').exists()).toBe(false))
    expect(document.body.textContent).not.toContain('Ergebnis verwerfen?')
  })
})

describe('why a result waits', () => {
  it('shows the reason of a held or waiting result, never a green badge', () => {
    const held = result({ wait_reason: 'Angehalten, nicht hochgeladen: Nachname laut Gerät „MARTINS“, laut Auftrag „Müller“' })
    expect(statusOf(held, bound)).toBe('held')
    expect(statusTip(held, 'held')).toBe(held.wait_reason)
    expect(waitLine(held, 'held')).toBe(`⚠ ${held.wait_reason}`)
    const open = result()
    expect(waitLine(open, statusOf(open, bound))).toBeNull()
  })
})
