// Every page and the dialogs at the window's minimum 600×400, at 800×600 and at 1280×800, with a practice at
// work behind it (a second account with a long name, a failed order): no control out of reach, nothing sticking
// out of its parent sideways, sideways scrolling only in tables and there with a drawn scrollbar. Screenshots
// (PNG in the build tree, to be looked at) of every page at 600×400 and of the wide tables at the larger sizes.
import assert from 'node:assert/strict'
import { mkdirSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { before, describe, it } from 'node:test'
import { layoutFaults, readsWhole } from './layout.mjs'
import {
  CLOUD_COMPANY,
  chooseRowAction,
  deviceFolders,
  examJob,
  openPage,
  result6310,
  seedPractice,
  until,
  value,
  waitForRoute,
  withHarnessAndBrowser,
  writeImport,
} from './harness.mjs'

const T1 = '11111111-1111-4111-8111-111111111111'
const T2 = '22222222-2222-4222-8222-222222222222'
const LONG_NAME = 'Gemeinschaftspraxis Dr. med. Maximiliane Mustermann-Oberhuber und Kolleginnen für Allgemeinmedizin'
const TOKEN = '/api/oauth/v2/token'
// A hundred characters each, with umlauts: a device's name and a patient's ("Surname, first names").
const LONG_DEVICE = 'Elektrokardiograf im Übungsraum Nord für Belastungs- und Langzeitmessungen, Gebäude Süd, Raum Ö-1234'
const LONG_SURNAME = 'Müller-Lüdenscheidt'
const LONG_FIRST = 'Maximiliane Anneliese Jösefine Bärbel Dörte Ursula Hannelore Friederike Gräfine'
const LONG_PATIENT = `${LONG_SURNAME}, ${LONG_FIRST}`
// The device writes code page 437, the connector's default: the umlauts as its bytes.
const CP437 = { ä: '\x84', ö: '\x94', ü: '\x81', Ä: '\x8e', Ö: '\x99', Ü: '\x9a', ß: '\xe1' }
const cp437 = (text) => text.replace(/[äöüÄÖÜß]/g, (c) => CP437[c])
const SHOTS = process.env.VC_PAGE_SHOTS ?? join(tmpdir(), 'vc-page-shots')
const SIZES = [
  [600, 400],
  [800, 600],
  [1280, 800],
]
// Route, file name, a text that shows once the page has its data, and whether larger sizes are shot too.
const PAGES = [
  ['/', 'overview', 'Nicht hochgeladene Ergebnisse', false],
  ['/jobs', 'jobs', 'Fehlgeschlagen', true],
  ['/results', 'results', 'Fremd, Franz', true],
  ['/devices', 'devices', 'EKG', false],
  ['/accounts', 'accounts', 'Kolleginnen', true],
  ['/settings/general', 'settings-general', 'Abrufintervall (Sekunden)', false],
  ['/settings/lab', 'settings-lab', 'Kolleginnen', false],
  ['/settings/retention', 'settings-retention', 'Archiv öffnen', false],
  ['/settings/diagnostics', 'settings-diagnostics', 'Engine gestartet', true],
  ['/settings/danger', 'settings-danger', 'Vartel Rorizar zurücksetzen', false],
  ['/about/general', 'about-general', 'Datenverzeichnis', false],
  ['/about/libraries', 'about-libraries', 'Speicherung und Kryptografie', false],
]

async function look(page, name, [w, h], shoot) {
  if (shoot) await page.screenshot({ path: join(SHOTS, `layout-${name}-${w}x${h}.png`) })
  assert.deepEqual(await layoutFaults(page), [], `${name} at ${w}×${h}`)
}

describe('layout', () => {
  let h
  let b
  withHarnessAndBrowser((harness, browser) => ((h = harness), (b = browser)))
  before(() => mkdirSync(SHOTS, { recursive: true }))

  it('the pairing page', async () => {
    await h.control('cloud_set', { method: 'POST', path: TOKEN, status: 400, body: { error: 'authorization_pending' } })
    for (const size of SIZES) {
      await b.page.setViewportSize({ width: size[0], height: size[1] })
      await openPage(b.page, h.url, '/')
      await waitForRoute(b.page, '/pairing')
      await b.page.getByTestId('user-code').waitFor()
      await look(b.page, 'pairing', size, size[0] === 600)
    }
    await b.page.goto('about:blank') // the flow ends with its document
    await h.control('cloud_reset', { method: 'POST', path: TOKEN })
  })

  it('every page of a practice at work', async () => {
    await seedPractice(h, T1)
    await h.control('bind', { tenant: T2, company_name: LONG_NAME })
    // An order for a device that is not there fails.
    await h.control('cloud_open_jobs', {
      jobs: [
        examJob('0b6f4d0e-1c1a-4c3e-9a55-000000000101', 'ekg', '4711'),
        examJob('0b6f4d0e-1c1a-4c3e-9a55-000000000102', 'ekg', '4712', 'Beispiel', 'Berta'),
        examJob('0b6f4d0e-1c1a-4c3e-9a55-000000000103', 'gibt-es-nicht', '4713', 'Unbekannt', 'Ulla'),
      ],
    })
    await value(h, 'poll_jobs_now')
    await until('the failed order', async () => (await value(h, 'recent_jobs', { limit: 200 })).some((j) => j.status === 'failed'))
    for (const size of SIZES) {
      await b.page.setViewportSize({ width: size[0], height: size[1] })
      for (const [route, name, ready, wide] of PAGES) {
        await openPage(b.page, h.url, route)
        await waitForRoute(b.page, route)
        await b.page.getByText(ready, { exact: false }).filter({ visible: true }).first().waitFor()
        await look(b.page, name, size, size[0] === 600 || wide)
      }
    }
  })

  // At the window's minimum width no page scrolls sideways, and the accounts table fits its box at every width
  // from there up: what yields stands under the account's name.
  it('nothing scrolls sideways at the minimum width, the accounts table at none', async () => {
    const sideways = (frames) =>
      b.page.evaluate((frames) => {
        const wider = (el) => Math.max(0, el.scrollWidth - el.clientWidth)
        const boxes = [document.scrollingElement, document.querySelector('.content')]
        if (frames) boxes.push(...document.querySelectorAll('.table-frame'))
        return boxes.map(wider)
      }, frames)
    await b.page.setViewportSize({ width: 600, height: 400 })
    for (const [route, name, ready] of PAGES) {
      await openPage(b.page, h.url, route)
      await waitForRoute(b.page, route)
      await b.page.getByText(ready, { exact: false }).filter({ visible: true }).first().waitFor()
      assert.deepEqual(await sideways(false), [0, 0], `${name} at 600×400 scrolls sideways`)
    }
    const faults = []
    for (let width = 600; width <= 1280; width += 40) {
      await b.page.setViewportSize({ width, height: 600 })
      await openPage(b.page, h.url, '/accounts')
      await b.page.locator('tbody tr', { hasText: 'Kolleginnen' }).waitFor()
      const wider = await sideways(true)
      if (wider.some((px) => px > 0)) faults.push(`${width}: scrolls sideways by ${wider.join(', ')} px`)
      // Whatever the width, each row still shows its account, status, device, times and open orders.
      const shown = await b.page.locator('tbody tr').evaluateAll((trs) => trs.map((tr) => tr.innerText.replace(/\s+/g, ' ')))
      assert.equal(shown.length, 2)
      const [busy, waiting] = shown
      const want = [
        [busy, ['Praxis Dr. Test', 'Verbunden', 'Empfang', '7', '01.01.26, 00:00', '2']],
        [waiting, ['Kolleginnen für Allgemeinmedizin', 'Verbindungsaufbau', 'unbekannt', 'noch nicht verbunden', 'noch keine Daten', '0']],
      ]
      for (const [row, texts] of want) {
        for (const text of texts) if (!row.includes(text)) faults.push(`${width}: "${text}" missing in "${row}"`)
      }
    }
    assert.deepEqual(faults, [], 'the accounts table')
  })

  it('a failed order is drawn in the failed-row colour', async () => {
    await openPage(b.page, h.url, '/jobs')
    const cell = b.page.locator('tbody tr.row-error td').first()
    await cell.waitFor()
    const colours = await cell.evaluate((td) => [
      getComputedStyle(td).backgroundColor,
      getComputedStyle(document.documentElement).getPropertyValue('--cx-err-row').trim(),
    ])
    assert.deepEqual(colours, ['rgb(253, 244, 243)', '#fdf4f3'])
  })

  it('the dialogs keep their buttons in view', async () => {
    const dialogs = [
      ['/devices', 'EKG', 'Bearbeiten', 'dialog-device', 'Speichern'],
      ['/results', 'Fremd, Franz', 'Kunde zuweisen', 'dialog-assign', 'Zuweisen'],
      ['/accounts', 'Praxis Dr. Test', 'Account abmelden', 'dialog-logout', 'Abmelden'],
    ]
    for (const size of SIZES) {
      await b.page.setViewportSize({ width: size[0], height: size[1] })
      for (const [route, rowText, item, name, button] of dialogs) {
        await openPage(b.page, h.url, route)
        await chooseRowAction(b.page, rowText, item)
        const dialog = b.page.getByRole('dialog')
        await dialog.waitFor()
        await look(b.page, name, size, true)
        // Without any scrolling the button lies inside the dialog and the window.
        const [d, btn] = await Promise.all([dialog.boundingBox(), dialog.getByRole('button', { name: button, exact: true }).boundingBox()])
        const inside = btn.y >= d.y && btn.y + btn.height <= d.y + d.height && btn.y + btn.height <= size[1]
        assert.ok(inside, `${name} at ${size.join('×')}: "${button}" at ${JSON.stringify(btn)} in ${JSON.stringify(d)}`)
      }
    }
  })

  // Long names (a hundred characters, umlauts): the results table reads its time, patient and status whole at
  // 800 px without sideways scrolling, no cell held at the edge lies over the patient, and no word of a name
  // breaks; the lab request's choice of device keeps the settings from scrolling sideways even at 600 px.
  it('long names of devices and patients', async () => {
    assert.equal(LONG_DEVICE.length, 100)
    assert.equal(LONG_PATIENT.length, 100)
    const folders = await deviceFolders(h, 'lang')
    const device = {
      id: 'lang',
      name: LONG_DEVICE,
      connector: 'gdt',
      shared_with: [CLOUD_COMPANY],
      values: { export_dir: folders.exportDir, import_dir: folders.importDir, gdt_id_geraet: 'EKGGERAT', gdt_id_edv: 'VIVEDEZE' },
    }
    await value(h, 'save_device', { device })
    // Both accounts belong to the cloud's one company, so the device is released to both: its result finds its
    // account through an open order at the device (without one it is dropped as ambiguous).
    const job = '0b6f4d0e-1c1a-4c3e-9a55-000000000104'
    const open = ['sent_to_device', 'awaiting_result']
    await h.control('cloud_open_jobs', { jobs: [examJob(job, 'lang', '4714', LONG_SURNAME, LONG_FIRST)] })
    await value(h, 'poll_jobs_now')
    await until('the order handed to the long device', async () =>
      (await value(h, 'recent_jobs', { limit: 200 })).some((j) => j.job_id === job && open.includes(j.status)),
    )
    writeImport(folders.importDir, 'lang.gdt', cp437(result6310('4714', LONG_SURNAME, LONG_FIRST)))
    await until('the result of the long name', async () =>
      (await value(h, 'list_results', { limit: 500 })).some((r) => r.device_id === 'lang' && r.patient_label === LONG_PATIENT),
    )
    for (const size of SIZES) {
      await b.page.setViewportSize({ width: size[0], height: size[1] })
      await openPage(b.page, h.url, '/results')
      const row = b.page.locator('tbody tr', { hasText: LONG_SURNAME })
      await row.waitFor()
      await look(b.page, 'long-results', size, true)
      if (size[0] >= 800) assert.deepEqual(await row.evaluate(readsWhole), [], `results at ${size.join('×')}`)

      await openPage(b.page, h.url, '/settings/lab')
      await b.page.locator('option', { hasText: LONG_DEVICE }).first().waitFor({ state: 'attached' })
      await look(b.page, 'long-settings-lab', size, true)
      const sideways = await b.page.evaluate(() => {
        const content = document.querySelector('.content')
        return [document.scrollingElement.scrollWidth - innerWidth, content.scrollWidth - content.clientWidth]
      })
      assert.deepEqual(sideways, [0, 0], `settings-lab at ${size.join('×')} scrolls sideways`)
    }
  })

  // Below the window's minimum height: the sidebar scrolls, so its entries stay in reach (a script could scroll
  // even a box that clips, a user cannot: the check asks which boxes scroll).
  it('a low window scrolls the sidebar to its last entry', async () => {
    await b.page.setViewportSize({ width: 600, height: 300 })
    await openPage(b.page, h.url, '/')
    await b.page.getByRole('link', { name: 'Über die App' }).waitFor()
    const sidebar = (await layoutFaults(b.page)).filter((f) => f.startsWith('a.entry') || f.startsWith('button.update-entry'))
    assert.deepEqual(sidebar, [])
  })
})
