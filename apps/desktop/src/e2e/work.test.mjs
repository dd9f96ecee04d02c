// The daily work in Chromium against a real engine: a device made through the form of its connector's schema,
// an order of the cloud on the jobs page and in the device's export folder, the device's answer on the results
// page, and its manual assignment through the customer search.
import assert from 'node:assert/strict'
import { existsSync, readFileSync } from 'node:fs'
import { join } from 'node:path'
import { before, describe, it } from 'node:test'
import {
  chooseRowAction,
  CLOUD_COMPANY as C1,
  deviceFolders,
  examJob,
  openPage,
  result6310,
  until,
  value,
  withHarnessAndBrowser,
  writeImport,
} from './harness.mjs'

const T1 = '11111111-1111-4111-8111-111111111111'
const JOB = '0b6f4d0e-1c1a-4c3e-9a55-000000000101'
const SEARCH = '/api/oauth/v2/resource/rorizar/customers/search'
const RESULTS = '/api/oauth/v2/resource/rorizar/results'

const hit = (id, last, first, number) => ({
  id,
  customer_number: number,
  last_name: last,
  first_name: first,
  company_name: null,
  birthdate: '1970-01-01',
  record_url: `https://vartel.example/kunden/${id}`,
})

describe('work', () => {
  let h
  let b
  let folders
  let deviceId
  withHarnessAndBrowser((harness, browser) => ((h = harness), (b = browser)))
  before(async () => {
    await h.control('bind', { tenant: T1, company_name: 'Praxis Dr. Test', company_uuid: C1 })
    folders = await deviceFolders(h, 'ekg')
  })

  it('the device form follows the schema, its checks and the core refusal', async () => {
    const page = b.page
    await openPage(page, h.url, '/devices')
    await page.getByText('Noch keine Geräte konfiguriert.', { exact: false }).waitFor()
    await page.getByRole('button', { name: '+ Neues Gerät' }).click()
    const dialog = page.getByRole('dialog', { name: 'Neues Gerät' })
    await dialog.getByRole('button', { name: 'GDT' }).click()

    // One group per field of the schema, in its order, with the label the connector gives.
    const keys = await dialog.locator('.schema-form .group').evaluateAll((g) => g.map((e) => e.dataset.key))
    assert.deepEqual(keys, [
      'export_dir', 'import_dir', 'gdt_id_geraet', 'gdt_id_edv', 'charset', 'dateiname', 'timeout_minuten',
      'retry_intervall_sekunden', 'debug_archive',
    ])
    const group = (key) => dialog.locator(`.schema-form .group[data-key="${key}"]`)
    const input = (key) => group(key).locator('input, select').first()
    // Required fields without default say so; those with a default are filled with it.
    for (const key of ['export_dir', 'import_dir', 'gdt_id_geraet'])
      assert.equal(await group(key).locator('.field-error').innerText(), 'Pflichtfeld', key)
    assert.equal(await group('gdt_id_edv').locator('.field-error').count(), 0)
    assert.equal(await input('gdt_id_edv').inputValue(), 'VIVEDEZE')
    assert.equal(await input('timeout_minuten').inputValue(), '30')
    assert.equal(await input('charset').inputValue(), 'cp437')
    const save = dialog.getByRole('button', { name: 'Speichern' })
    assert.equal(await save.isDisabled(), true)

    // The page's own checks: the range of a number.
    const ranges = [
      ['0', 'Bereich: 1 – 480'],
      ['481', 'Bereich: 1 – 480'],
      ['480', null],
    ]
    for (const [typed, error] of ranges) {
      await input('timeout_minuten').fill(typed)
      const shown = group('timeout_minuten').locator('.field-error')
      if (error) assert.equal(await shown.innerText(), error, typed)
      else await until(`no error for ${typed}`, async () => (await shown.count()) === 0)
    }

    // The export folder through the folder picker (the harness answers for the dialog), the rest typed.
    await h.control('dialog_answer', { value: folders.exportDir })
    await group('export_dir').getByRole('button', { name: 'Durchsuchen…' }).click()
    await until('picked folder', async () => (await input('export_dir').inputValue()) === folders.exportDir)
    await input('import_dir').fill(folders.importDir)
    await dialog.getByLabel('Name *').fill('EKG <b>Raum 2</b>')
    // Nine characters: the page lets it pass, the core refuses with its text and the dialog keeps the input.
    await input('gdt_id_geraet').fill('EKGGERAT9')
    await until('save enabled', async () => !(await save.isDisabled()))
    await save.click()
    const refusal = dialog.locator('.error-banner')
    await refusal.waitFor()
    assert.equal(
      await refusal.innerText(),
      'Gerätekonfiguration ungültig: Konfigurationsfehler: gdt_id_geraet muss genau 8 Zeichen haben, hat aber 9',
    )
    assert.equal(await input('import_dir').inputValue(), folders.importDir)

    await input('gdt_id_geraet').fill('EKGGERAT')
    await save.click()
    await dialog.waitFor({ state: 'detached' })
    // Markup in a device name stays text.
    await page.getByRole('cell', { name: 'EKG <b>Raum 2</b>' }).waitFor()
    assert.equal(await page.locator('main b').count(), 0)

    const [device] = await value(h, 'list_devices')
    deviceId = device.id
    assert.equal(device.connector, 'gdt')
    assert.deepEqual(device.shared_with, [C1]) // the one account is pre-set
    // Every default was written out with the typed values.
    assert.deepEqual(device.values, {
      export_dir: folders.exportDir,
      import_dir: folders.importDir,
      gdt_id_geraet: 'EKGGERAT',
      gdt_id_edv: 'VIVEDEZE',
      charset: 'cp437',
      dateiname: 'EXPORT.GDT',
      timeout_minuten: 480,
      retry_intervall_sekunden: 30,
      debug_archive: true,
    })
  })

  it('an order of the cloud reaches the jobs page and the device, its result the results page', async () => {
    assert.ok(deviceId, 'the device of the first test')
    const page = b.page
    await h.control('cloud_open_jobs', { jobs: [examJob(JOB, deviceId, '4711')] })
    // Saving the device restarted the engine for the stored binding; "Jetzt abrufen" wakes its poll.
    await until('engine running', async () => (await value(h, 'get_link_status')).engine_running)
    await openPage(page, h.url, '/jobs')
    await page.getByRole('button', { name: 'Jetzt abrufen' }).click()
    const row = page.locator('tbody tr', { hasText: 'Muster, Anna' })
    await row.filter({ hasText: 'Wartet auf Ergebnis' }).waitFor()
    assert.match(await row.innerText(), /Untersuchung/)
    assert.match(await row.innerText(), /01\.01\.1970/)

    const request = join(folders.exportDir, 'EXPORT.GDT')
    await until('the order file', () => existsSync(request))
    assert.match(readFileSync(request, 'latin1'), /4711/)

    writeImport(folders.importDir, 'result.gdt', result6310('4711'))
    await page.getByRole('link', { name: 'Ergebnisse' }).click()
    const result = page.locator('tbody tr', { hasText: 'Muster, Anna' })
    // The cloud knows no customer for the number: the result waits for a manual assignment.
    await result.filter({ hasText: 'Offen' }).waitFor()
    assert.match(await result.innerText(), /1 Wert/)
  })

  it('manual assignment: three characters, the debounce, and a late answer never replaces a newer one', async () => {
    const page = b.page
    // The first search answers late with an old hit, the second at once with the right one.
    await h.control('cloud_push', { method: 'GET', path: SEARCH, body: { data: [hit('c-old', 'Veraltet', 'Alt', '1')] }, delay_ms: 4000 })
    await h.control('cloud_push', { method: 'GET', path: SEARCH, body: { data: [hit('c-4711', 'Muster', 'Anna', '4711')] } })

    const result = page.locator('tbody tr', { hasText: 'Muster, Anna' })
    await chooseRowAction(page, 'Muster, Anna', 'Kunde zuweisen')
    const dialog = page.getByRole('dialog', { name: 'Kunde zuweisen' })
    const box = dialog.getByLabel('Kunde suchen')
    await box.pressSequentially(' Mu')
    const mark = await h.control('now')
    await box.press('s')
    const first = await until('the first search', async () => (await h.calls('search_customers'))[0])
    assert.deepEqual(first.args, { tenantId: T1, query: 'Mus' }) // blanks around the term do not count
    assert.ok(first.at - mark >= 800, `searched ${first.at - mark} ms after the third character`)

    // While the first answer is on its way, a fourth character: a new search 800 ms later.
    await box.press('t')
    const hits = dialog.locator('.hit-name')
    await hits.filter({ hasText: 'Muster, Anna' }).waitFor()
    await until('the late answer arrived', async () => (await h.calls('search_customers'))[0].done >= 0)
    const late = (await h.calls('search_customers'))[0].done
    await until('a poll after the late answer', async () => (await h.calls('list_results')).some((c) => c.at > late))
    assert.deepEqual(await hits.allInnerTexts(), ['Muster, Anna'])
    assert.deepEqual((await h.calls('search_customers')).map((c) => c.args.query), ['Mus', 'Must'])
    assert.match(await dialog.locator('.hit-meta').innerText(), /01\.01\.1970 · Nr\. 4711/)

    await hits.first().click()
    await dialog.getByText('Ausgewählt:').waitFor()
    await dialog.getByRole('button', { name: 'Zuweisen', exact: true }).click()
    await dialog.waitFor({ state: 'detached' })
    await result.filter({ hasText: 'Hochgeladen' }).waitFor()
    const uploads = await h.control('cloud_requests', { method: 'POST', path: RESULTS })
    assert.equal(uploads.length, 1)
    assert.match(uploads[0].body, /c-4711/)
  })
})
