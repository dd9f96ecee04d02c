// The administrative pages in Chromium against a real engine with open work: settings the core refuses, the
// diagnostic bundle through the save dialog, logging out an account and resetting the agent, each asking with
// the core's numbers.
import assert from 'node:assert/strict'
import { readFileSync } from 'node:fs'
import { join } from 'node:path'
import { before, describe, it } from 'node:test'
import {
  chooseRowAction,
  openPage,
  seedPractice,
  until,
  value,
  waitForRoute,
  withHarnessAndBrowser,
} from './harness.mjs'

const T1 = '11111111-1111-4111-8111-111111111111'
const T2 = '22222222-2222-4222-8222-222222222222'
const LOGOUT = '/api/oauth/v2/resource/rorizar/logout'

describe('admin', () => {
  let h
  let b
  let root
  withHarnessAndBrowser((harness, browser) => ((h = harness), (b = browser)))
  before(async () => {
    root = (await h.control('paths')).root
    await seedPractice(h, T1) // one account with a device and work in progress
    // A second account, bound but never connected.
    await h.control('bind', { tenant: T2, company_name: 'Praxis Zwei' })
  })

  it('a setting the core refuses shows its text and the field its last value', async () => {
    const page = b.page
    const fields = {
      poll: { route: '/settings/general', id: 'poll-interval-seconds', get: 'get_poll_interval_seconds', set: 'set_poll_interval_seconds', arg: 'seconds' },
      hours: { route: '/settings/retention', id: 'retention-hours', get: 'get_retention_hours', set: 'set_retention_hours', arg: 'hours' },
      days: { route: '/settings/retention', id: 'result-retention-days', get: 'get_result_retention_days', set: 'set_result_retention_days', arg: 'days' },
    }
    const cases = [
      ['poll', '200', false],
      ['poll', '120', true],
      ['poll', '14', false],
      ['hours', '169', false],
      ['hours', '168', true],
      ['hours', '', false], // an emptied field sends 0
      ['days', '3651', false],
      ['days', '3650', true],
      // Not a whole number in range: the page says so itself, in the core's words, and sends nothing.
      ['poll', '20.5', false, 'Abrufintervall muss zwischen 15 und 120 Sekunden liegen (angegeben: 20.5)'],
      ['poll', '-5', false, 'Abrufintervall muss zwischen 15 und 120 Sekunden liegen (angegeben: -5)'],
    ]
    for (const [which, typed, accepted, pageText] of cases) {
      const f = fields[which]
      const name = `${f.id} ${JSON.stringify(typed)}`
      await openPage(page, h.url, f.route)
      const field = page.locator(`#${f.id}`)
      const before = String(await value(h, f.get))
      await until(`${name}: the stored value read`, async () => (await field.inputValue()) === before)
      await field.fill(typed)
      await field.press('Tab') // leaving the field commits it
      const error = page.locator('.number-setting', { has: field }).locator('.setting-error')
      if (accepted) {
        await until(`${name}: stored`, async () => String(await value(h, f.get)) === typed)
        assert.equal(await error.count(), 0, name)
        assert.equal(await field.inputValue(), typed, name)
        continue
      }
      await error.waitFor()
      if (pageText) {
        assert.equal(await error.innerText(), pageText, name)
        assert.equal((await h.calls(f.set)).some((c) => c.args[f.arg] === Number(typed)), false, `${name}: not sent`)
        assert.equal(await field.inputValue(), before, `${name}: the field shows the stored value again`)
        continue
      }
      // The core's own refusal of the same number.
      const refusal = await h.invoke(f.set, { [f.arg]: Number(typed) })
      assert.equal(refusal.ok, false, name)
      assert.equal(await error.innerText(), refusal.error, name)
      assert.equal(await field.inputValue(), before, `${name}: the field shows the stored value again`)
    }
  })

  it('the diagnostic bundle is written where the save dialog says', async () => {
    const page = b.page
    await openPage(page, h.url, '/settings/diagnostics')
    // A folder that is not there: the core's text below the export row.
    const nowhere = join(root, 'fehlt', 'bundle.zip')
    await h.control('dialog_answer', { value: nowhere })
    await page.getByRole('button', { name: 'Exportieren' }).click()
    const refusal = await h.invoke('export_debug_bundle', { dest: nowhere })
    assert.equal(refusal.ok, false)
    await page.getByText(refusal.error, { exact: true }).waitFor()

    const dest = join(root, 'bundle.zip')
    await h.control('dialog_answer', { value: dest })
    await page.getByRole('button', { name: 'Exportieren' }).click()
    await page.getByText(`Gespeichert unter ${dest}`).waitFor()
    assert.equal(readFileSync(dest).subarray(0, 4).toString('latin1'), 'PK\u0003\u0004')
    const [asked] = await h.calls('plugin:dialog|save') // the same for every export
    assert.match(asked.args.options.defaultPath, /^vartel-connect-debug-\d{4}-\d{2}-\d{2}-\d{4}\.zip$/)
    assert.deepEqual(asked.args.options.filters, [{ name: 'ZIP-Archiv', extensions: ['zip'] }])

    // A cancelled dialog writes nothing and leaves the last result shown.
    await h.control('dialog_answer', { value: null })
    await page.getByRole('button', { name: 'Exportieren' }).click()
    await until('the cancelled dialog answered', async () => (await h.calls('plugin:dialog|save'))[2]?.done >= 0)
    await until('a log poll after it', async () => {
      const answered = (await h.calls('plugin:dialog|save'))[2].done
      return (await h.calls('recent_events')).some((c) => c.at > answered)
    })
    assert.equal((await h.calls('export_debug_bundle')).length, 3) // the refused one, the test's own, the written one
    assert.equal(await page.getByText(`Gespeichert unter ${dest}`).count(), 1)

    await page.getByRole('button', { name: 'Ordner anzeigen' }).click()
    await until('revealed', async () => (await h.control('revealed')).includes(dest))
  })

  it('logging out asks with the account preview', async () => {
    const page = b.page
    await openPage(page, h.url, '/accounts')
    const cases = [
      ['Praxis Dr. Test', 'Praxis Dr. Test: 2 offene Aufträge, 1 noch nicht hochgeladene Ergebnisse.', false],
      ['Praxis Zwei', 'Praxis Zwei: 0 offene Aufträge, 0 noch nicht hochgeladene Ergebnisse.', true],
    ]
    for (const [account, counts, confirm] of cases) {
      await chooseRowAction(page, account, 'Account abmelden')
      const ask = page.getByRole('dialog', { name: 'Account abmelden?' })
      assert.equal((await ask.locator('.logout-counts').innerText()).replace(/\s+/g, ' ').trim(), counts)
      await ask.getByRole('button', { name: confirm ? 'Abmelden' : 'Abbrechen' }).click()
      await ask.waitFor({ state: 'detached' })
      if (confirm) await page.locator('tbody tr', { hasText: account }).waitFor({ state: 'detached' })
    }
    assert.equal((await h.control('cloud_requests', { method: 'POST', path: LOGOUT })).length, 1)
    assert.deepEqual((await value(h, 'list_accounts')).map((a) => a.tenant_id), [T1])
  })

  it('reset asks with the numbers of all accounts and leaves a fresh agent', async () => {
    const page = b.page
    await openPage(page, h.url, '/settings/danger')
    await page.getByRole('button', { name: 'Vartel Rorizar zurücksetzen' }).click()
    const ask = page.getByRole('dialog', { name: 'Vartel Rorizar zurücksetzen?' })
    await ask.getByText('2 offene Aufträge, 1 noch nicht hochgeladene Ergebnisse.').waitFor()
    await ask.getByRole('button', { name: 'Zurücksetzen' }).click()
    await waitForRoute(page, '/pairing')
    assert.deepEqual(await value(h, 'list_accounts'), [])
    assert.deepEqual(await value(h, 'list_devices'), [])
    assert.deepEqual(await value(h, 'recent_jobs', { limit: 200 }), [])
    assert.deepEqual(await value(h, 'list_results', { limit: 1000 }), [])
    assert.equal(await value(h, 'get_poll_interval_seconds'), 30) // the 120 of the first test is gone
    assert.equal((await value(h, 'get_link_status')).engine_running, false)
  })
})

