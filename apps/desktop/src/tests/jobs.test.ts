import { mount } from '@vue/test-utils'
import { afterEach, describe, expect, it, vi } from 'vitest'
import JobsPage from '../pages/JobsPage.vue'
import { formatBirthDate, jobToneClass, kindLabel, statusLabel, statusTone } from '../pages/jobs'
import type { AccountView, JobView } from '../types'
import { flush, installBridge } from './bridge'

const now = Math.floor(Date.now() / 1000)

function job(over: Partial<JobView> = {}): JobView {
  return {
    job_id: 'j1',
    tenant_id: 't1',
    created_at: now - 60,
    status: 'received',
    kind: 'exam_order',
    patient_name: 'Muster, Max',
    patient_geburtsdatum: '01021980',
    error: null,
    ...over,
  }
}

function account(tenant: string, name: string): AccountView {
  return {
    tenant_id: tenant, company_uuid: `c-${tenant}`, company_name: name, device_id: null, device_name: null,
    connected_since: null, last_seen_at: null, connected: true, connecting: false, last_exit: null, open_jobs: 0,
    lab_request_device_id: null, last_connect_at: null, last_transfer_at: null,
  }
}

const mounted: { unmount: () => void }[] = []
afterEach(() => {
  while (mounted.length) mounted.pop()!.unmount()
  vi.useRealTimers()
})

async function mountPage(jobs: JobView[], accounts: AccountView[], handlers = {}) {
  const bridge = installBridge({
    get_retention_hours: () => 48,
    recent_jobs: () => jobs,
    list_accounts: () => accounts,
    ...handlers,
  })
  const w = mount(JobsPage, { attachTo: document.body })
  mounted.push(w)
  await vi.waitFor(() => expect(bridge.count('list_accounts')).toBeGreaterThan(0))
  await flush()
  return { w, bridge }
}

const headers = (w: Awaited<ReturnType<typeof mountPage>>['w']) => w.findAll('th').map((t) => t.text())

describe('job labels', () => {
  it.each([
    ['received', 'Empfangen', 'open'],
    ['sent_to_device', 'An Gerät übergeben', 'open'],
    ['awaiting_result', 'Wartet auf Ergebnis', 'open'],
    ['result_processed', 'Verarbeitet', 'done'],
    ['uploaded', 'Hochgeladen', 'done'],
    ['failed', 'Fehlgeschlagen', 'error'],
    ['timeout', 'Zeitüberschreitung', 'error'],
    ['cancelled', 'Abgebrochen', 'cancelled'],
    ['queued_somewhere', 'queued_somewhere', 'open'],
    ['constructor', 'constructor', 'open'],
  ])('status %s', (status, label, tone) => {
    expect([statusLabel(status), statusTone(status)]).toEqual([label, tone])
    expect(jobToneClass[statusTone(status)]).toMatch(/^badge/)
  })

  it.each([
    ['exam_order', 'Untersuchung'],
    ['gdt_file', 'Laboranfrage'],
    ['invalid', 'Unbekannt'],
  ])('kind %s', (kind, label) => expect(kindLabel(kind)).toBe(label))

  it.each<[string | null, string]>([
    [null, '—'],
    ['', '—'],
    ['01021980', '01.02.1980'],
    ['01101945', '01.10.1945'],
    ['19451001', '19451001'],
    ['00101945', '00101945'],
    ['01131945', '01131945'],
    ['31121999', '31.12.1999'],
    ['1980', '1980'],
    ['0102198', '0102198'],
    ['1980-02-01', '1980-02-01'],
  ])('birth date %j', (raw, shown) => expect(formatBirthDate(raw)).toBe(shown))
})

describe('Jobs page', () => {
  it('with one account: no selection, no account column, clearing for all accounts', async () => {
    const { w, bridge } = await mountPage([job()], [account('t1', 'Eins')])
    expect(w.find('#job-tenant-filter').exists()).toBe(false)
    expect(headers(w)).toEqual(['Zeitpunkt ↓', 'Art', 'Patient', 'Geburtsdatum', 'Status', 'Fehler', ''])
    await w.find('.clear-log').trigger('click')
    expect(document.body.textContent).toContain('alle abgeschlossenen Aufträge aller Accounts (verarbeitet')
    const confirm = [...document.querySelectorAll('button')].find((b) => b.textContent?.trim() === 'Löschen')!
    confirm.click()
    await vi.waitFor(() => expect(bridge.count('clear_finished_jobs')).toBe(1))
    expect(bridge.calls.find((c) => c.cmd === 'clear_finished_jobs')!.args).toEqual({ tenantId: null })
    await vi.waitFor(() => expect(document.body.textContent).not.toContain('Abgeschlossene Aufträge löschen?'))
  })

  it('with an account chosen: tenantless jobs vanish and the clearing names that account', async () => {
    const jobs = [
      job({ job_id: 'a', tenant_id: 't1', patient_name: 'A, A' }),
      job({ job_id: 'b', tenant_id: 't2', patient_name: 'B, B' }),
      job({ job_id: 'c', tenant_id: null, patient_name: 'C, C' }),
    ]
    const { w, bridge } = await mountPage(jobs, [account('t1', 'Eins'), account('t2', 'Zwei')])
    expect(headers(w)).toContain('Account')
    expect(w.findAll('#job-tenant-filter option').map((o) => o.text())).toEqual(['Alle Accounts', 'Eins', 'Zwei'])
    expect(w.findAll('tbody tr')).toHaveLength(3)
    await w.find('#job-tenant-filter').setValue('t2')
    expect(w.findAll('tbody tr').map((r) => r.findAll('td')[3].find('.patient-name').text())).toEqual(['B, B'])
    expect(w.find('tbody tr').findAll('td')[1].text()).toBe('Zwei')
    await w.find('.clear-log').trigger('click')
    expect(document.body.textContent).toContain('alle abgeschlossenen Aufträge des Accounts Zwei (verarbeitet')
    ;[...document.querySelectorAll('button')].find((b) => b.textContent?.trim() === 'Löschen')!.click()
    await vi.waitFor(() => expect(bridge.count('clear_finished_jobs')).toBe(1))
    expect(bridge.calls.find((c) => c.cmd === 'clear_finished_jobs')!.args).toEqual({ tenantId: 't2' })
  })

  it.each<[string, number | null, number]>([
    ['retention known', 48, 4],
    ['retention unknown', null, 3],
  ])('confirmation paragraphs: %s', async (_n, hours, count) => {
    const { w } = await mountPage([job()], [account('t1', 'Eins')], {
      get_retention_hours: () => {
        if (hours === null) throw 'nein'
        return hours
      },
    })
    await w.find('.clear-log').trigger('click')
    const paras = document.querySelectorAll('.clear-body p')
    expect(paras).toHaveLength(count)
    if (hours !== null) expect(paras[3].textContent).toContain('automatisch nach 48 Stunden gelöscht.')
  })

  it('a failed clearing shows its text, reloads and closes', async () => {
    const { w, bridge } = await mountPage([job()], [account('t1', 'Eins')], {
      clear_finished_jobs: () => { throw { odd: true } },
    })
    const loads = bridge.count('recent_jobs')
    await w.find('.clear-log').trigger('click')
    ;[...document.querySelectorAll('button')].find((b) => b.textContent?.trim() === 'Löschen')!.click()
    await vi.waitFor(() => expect(w.find('.clear-error').exists()).toBe(true))
    expect(w.find('.clear-error').text()).toBe('Die Aufträge konnten nicht gelöscht werden.')
    expect(bridge.count('recent_jobs')).toBeGreaterThan(loads)
    expect(document.querySelector('.clear-body')).toBeNull()
  })

  it('a lab request has exactly one option, an examination order none', async () => {
    const { w, bridge } = await mountPage(
      [job({ job_id: 'lab', kind: 'gdt_file', created_at: now - 10 }), job({ job_id: 'exam', created_at: now - 20 })],
      [account('t1', 'Eins')],
      { reveal_job_file: () => { throw 'Ordner fehlt' } },
    )
    const rows = w.findAll('tbody tr')
    expect(rows[1].find('.action-menu').exists()).toBe(false)
    await rows[0].find('.trigger').trigger('click')
    await flush()
    const items = w.findAll('[role=menuitem]')
    expect(items.map((i) => i.text())).toEqual(['Export-Datei im Ordner anzeigen'])
    await items[0].trigger('click')
    await vi.waitFor(() => expect(w.find('.action-error').exists()).toBe(true))
    expect(w.find('.action-error').text()).toBe('Ordner fehlt')
    expect(bridge.calls.find((c) => c.cmd === 'reveal_job_file')!.args).toEqual({ jobId: 'lab' })
  })

  it('rows show texts as text, failed ones tinted, an unknown status as it comes', async () => {
    const { w } = await mountPage(
      [
        job({ job_id: 'x', status: 'failed', error: '<img src=x onerror=alert(1)>', patient_name: '<b>Fett</b>' }),
        job({ job_id: 'y', status: 'mystery', created_at: now - 500, patient_name: null, patient_geburtsdatum: null }),
      ],
      [account('t1', 'Eins')],
    )
    const [a, b] = w.findAll('tbody tr')
    expect(a.classes()).toContain('row-error')
    expect(a.find('img').exists() || a.find('b').exists()).toBe(false)
    expect(a.text()).toContain('<img src=x onerror=alert(1)>')
    expect(a.text()).toContain('<b>Fett</b>')
    expect(b.classes()).not.toContain('row-error')
    expect(b.find('.status').text()).toBe('mystery')
    expect(b.find('.status').classes()).toContain('badge-accent')
    expect(b.findAll('td')[2].find('.patient-name').text()).toBe('—')
    expect(b.findAll('td')[3].text()).toBe('—')
  })

  it('a failed load shows the text in place of the rows', async () => {
    const { w } = await mountPage([], [account('t1', 'Eins')], { recent_jobs: () => { throw 'Datenbank gesperrt' } })
    expect(w.find('.error-banner').text()).toBe('Datenbank gesperrt')
    expect(w.find('table').exists()).toBe(false)
  })

  it('shows the poll hint for five seconds; a new press removes it until its answer', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval'] })
    let answer: (() => void) | null = null
    const { w } = await mountPage([], [account('t1', 'Eins')], {
      poll_jobs_now: () => new Promise<void>((r) => { answer = r }),
    })
    const hint = () => (w.find('.poll-hint').exists() ? w.find('.poll-hint').text() : null)
    await w.find('.poll-now').trigger('click')
    expect(w.find('.poll-now').text()).toBe('Wird abgerufen…')
    expect(w.find('.poll-now').attributes('disabled')).toBeDefined()
    answer!()
    await flush()
    expect(hint()).toBe('Abruf angestoßen — die Liste aktualisiert sich in wenigen Sekunden.')
    await vi.advanceTimersByTimeAsync(3000)
    await w.find('.poll-now').trigger('click')
    expect(hint()).toBeNull()
    answer!()
    await flush()
    expect(hint()).not.toBeNull()
    await vi.advanceTimersByTimeAsync(4000)
    expect(hint()).not.toBeNull()
    await vi.advanceTimersByTimeAsync(1100)
    expect(hint()).toBeNull()
  })

  it.each([
    ['the core text', () => { throw 'Die Engine läuft nicht — es kann nichts abgerufen werden' }, 'Die Engine läuft nicht — es kann nichts abgerufen werden'],
    ['the fallback', () => { throw 42 }, 'Der Abruf konnte nicht angestoßen werden.'],
  ])('a refused poll shows %s', async (_n, h, text) => {
    const { w } = await mountPage([], [account('t1', 'Eins')], { poll_jobs_now: h })
    await w.find('.poll-now').trigger('click')
    await vi.waitFor(() => expect(w.find('.poll-error').exists()).toBe(true))
    expect(w.find('.poll-error').text()).toBe(text)
  })
})
