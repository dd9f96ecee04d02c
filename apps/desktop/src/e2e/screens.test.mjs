// Every page in Chromium with a practice at work behind it: a screenshot of each (PNG in the build tree, to be
// looked at) and axe-core over each, which must find no critical violation.
import assert from 'node:assert/strict'
import { mkdirSync } from 'node:fs'
import { createRequire } from 'node:module'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { before, describe, it } from 'node:test'
import { chooseRowAction, openPage, seedPractice, until, waitForRoute, withHarnessAndBrowser } from './harness.mjs'

const T1 = '11111111-1111-4111-8111-111111111111'
const T2 = '22222222-2222-4222-8222-222222222222'
const TOKEN = '/api/oauth/v2/token'
const AXE = createRequire(import.meta.url).resolve('axe-core/axe.min.js')
const SHOTS = process.env.VC_PAGE_SHOTS ?? join(tmpdir(), 'vc-page-shots')

// Route, file name, and a text that shows once the page has its data.
const PAGES = [
  ['/', 'overview', 'Nicht hochgeladene Ergebnisse'],
  ['/jobs', 'jobs', 'Wartet auf Ergebnis'],
  ['/results', 'results', 'Fremd, Franz'],
  ['/devices', 'devices', 'EKG'],
  ['/accounts', 'accounts', 'Praxis Zwei'],
  ['/settings/general', 'settings-general', 'Abrufintervall (Sekunden)'],
  ['/settings/lab', 'settings-lab', 'Praxis Dr. Test'],
  ['/settings/retention', 'settings-retention', 'Archiv öffnen'],
  ['/settings/diagnostics', 'settings-diagnostics', 'engine_started'],
  ['/settings/danger', 'settings-danger', 'Vartel Rorizar zurücksetzen'],
  ['/about/general', 'about-general', 'Datenverzeichnis'],
  ['/about/libraries', 'about-libraries', 'Speicherung und Kryptografie'],
]

// axe-core over the document as it stands; the violations by impact.
async function audit(page) {
  if (!(await page.evaluate(() => 'axe' in window))) await page.addScriptTag({ path: AXE })
  const result = await page.evaluate(() => window.axe.run(document, { resultTypes: ['violations'] }))
  return result.violations.map((v) => ({ id: v.id, impact: v.impact, nodes: v.nodes.map((n) => n.target.join(' ')) }))
}

async function check(page, name) {
  await page.screenshot({ path: join(SHOTS, `${name}.png`), fullPage: true })
  const found = await audit(page)
  for (const v of found) console.log(`# ${name}: ${v.impact} ${v.id} ${v.nodes.slice(0, 3).join(', ')}`)
  assert.deepEqual(found.filter((v) => v.impact === 'critical'), [], name)
}

describe('screens', () => {
  let h
  let b
  withHarnessAndBrowser((harness, browser) => ((h = harness), (b = browser)))
  before(() => mkdirSync(SHOTS, { recursive: true }))

  it('the first screen before any pairing', async () => {
    // The activation stays pending: the flow must not pair an account of its own.
    await h.control('cloud_set', { method: 'POST', path: TOKEN, status: 400, body: { error: 'authorization_pending' } })
    await openPage(b.page, h.url, '/')
    await waitForRoute(b.page, '/pairing')
    await b.page.getByTestId('user-code').waitFor()
    await check(b.page, 'pairing')
    await b.page.goto('about:blank') // the flow ends with its document
    await h.control('cloud_reset', { method: 'POST', path: TOKEN })
  })

  it('every page of a practice at work', async () => {
    await seedPractice(h, T1)
    await h.control('bind', { tenant: T2, company_name: 'Praxis Zwei' })
    await until('the first account connected', async () => {
      const s = (await h.invoke('get_link_status')).value
      return s.accounts.some((a) => a.tenant_id === T1 && a.connected)
    })
    for (const [route, name, ready] of PAGES) {
      await openPage(b.page, h.url, route)
      await waitForRoute(b.page, route)
      await b.page.getByText(ready, { exact: false }).filter({ visible: true }).first().waitFor()
      await check(b.page, name)
    }
  })

  it('the dialogs over their pages', async () => {
    const page = b.page
    const dialogs = [
      ['/results', 'Fremd, Franz', 'Kunde zuweisen', 'dialog-assign'],
      ['/results', 'Fremd, Franz', 'Details ansehen', 'dialog-details'],
      ['/devices', 'EKG', 'Bearbeiten', 'dialog-device'],
      ['/accounts', 'Praxis Dr. Test', 'Account abmelden', 'dialog-logout'],
    ]
    for (const [route, rowText, item, name] of dialogs) {
      await openPage(page, h.url, route)
      await chooseRowAction(page, rowText, item)
      await page.getByRole('dialog').waitFor()
      await check(page, name)
    }
  })
})
