// The frame in Chromium: the pairing guard and re-routing, the connection indicator, the update entry.
import assert from 'node:assert/strict'
import { describe, it } from 'node:test'
import { openPage, routeOf, seedPractice, until, waitForRoute, withHarnessAndBrowser } from './harness.mjs'

const T1 = '11111111-1111-4111-8111-111111111111'
const T2 = '22222222-2222-4222-8222-222222222222'

describe('frame', () => {
  let h
  let b
  withHarnessAndBrowser((harness, browser) => ((h = harness), (b = browser)))

  it('guard and re-routing follow the binding', async () => {
    await openPage(b.page, h.url, '/results')
    await waitForRoute(b.page, '/pairing')
    await until('no sidebar on the pairing screen', async () => (await b.page.getByRole('navigation', { name: 'Navigation' }).count()) === 0)

    // The menu's "Über …" sets this address: the about pages open before any pairing and stay over the polls.
    await b.page.evaluate(() => (location.hash = '/about'))
    await waitForRoute(b.page, '/about/general')
    await b.page.getByText('Datenverzeichnis').waitFor()
    const arrived = await h.control('now')
    await until('a link-status poll after the arrival', async () =>
      (await h.calls('get_link_status')).some((c) => c.at > arrived),
    )
    await b.page.evaluate(() => (location.hash = '/about/libraries'))
    await waitForRoute(b.page, '/about/libraries')
    assert.equal(routeOf(b.page), '/about/libraries')
    await b.page.evaluate(() => (location.hash = '/results'))
    await waitForRoute(b.page, '/pairing')

    await h.control('bind', { tenant: T1, company_name: 'Praxis Eins' })
    await waitForRoute(b.page, '/') // the next poll moves on without a navigation by the user
    await b.page.getByRole('navigation', { name: 'Navigation' }).waitFor()

    const cases = [
      ['/pairing', '/'],
      ['/settings', '/settings/general'],
      ['/about', '/about/general'],
      ['/results', '/results'],
    ]
    for (const [asked, landed] of cases) {
      await b.page.evaluate((r) => (location.hash = r), asked)
      await waitForRoute(b.page, landed)
    }
    // The active entry follows the section.
    await b.page.evaluate(() => (location.hash = '/settings/retention'))
    await waitForRoute(b.page, '/settings/retention')
    // The address changes at once, the drawn frame a moment later.
    const active = b.page.locator('nav[aria-label=Navigation] a[aria-current=page]')
    await until('the settings entry active', async () => (await active.allInnerTexts()).join('|') === 'Einstellungen')

    // A path without a route: the frame with an empty content area.
    await b.page.evaluate(() => (location.hash = '/gibt-es-nicht'))
    await waitForRoute(b.page, '/gibt-es-nicht')
    await until('an empty content area', async () => (await b.page.locator('main.content').innerText()).trim() === '')

    // The last binding goes while the user is on the results page: back to pairing.
    await b.page.evaluate(() => (location.hash = '/results'))
    await waitForRoute(b.page, '/results')
    await h.control('unbind', { tenant: T1 })
    await waitForRoute(b.page, '/pairing')
  })

  it('the connection indicator follows the accounts', async () => {
    await h.control('bind', { tenant: T1, company_name: 'Praxis Eins' })
    await openPage(b.page, h.url, '/')
    await waitForRoute(b.page, '/')
    const indicator = b.page.getByTestId('connection')
    const steps = [
      ['engine starting, one account', [{ op: 'engine_starting', value: true }], 'Verbindungsaufbau …', 'neutral'],
      ['it connected', [{ op: 'link', tenant: T1, connected: true }], 'Verbunden', 'ok'],
      ['a second account is being connected', [{ op: 'bind', tenant: T2 }], 'Verbindungsaufbau …', 'neutral'],
      ['the start is over, the second stays apart', [{ op: 'engine_starting', value: false }], 'Teilweise verbunden', 'warn'],
      ['the second was revoked', [{ op: 'link', tenant: T2, exit: 'revoked' }], 'Teilweise verbunden', 'warn'],
      ['the first dropped', [{ op: 'link', tenant: T1, connected: false }], 'Getrennt', 'err'],
      ['the first must be activated again', [{ op: 'link', tenant: T1, exit: 'reonboarding_required' }], 'Neu-Aktivierung nötig', 'warn'],
    ]
    for (const [name, ops, label, tone] of steps) {
      for (const { op, ...rest } of ops) await h.control(op, rest)
      await indicator.filter({ hasText: label }).waitFor().catch(async (e) => {
        throw new Error(`${name}: wanted "${label}", shows "${await indicator.innerText()}" (${e.message})`)
      })
      assert.equal(await indicator.locator('.dot').getAttribute('data-tone'), tone, name)
    }
    await h.control('unbind', { tenant: T2 })
  })

  it('the update entry texts, its failure link and the restart question', async () => {
    await h.control('bind', { tenant: T1, company_name: 'Praxis Eins' })
    const entry = b.page.getByTestId('update-entry')
    const cases = [
      [{ state: 'idle' }, null, null],
      [{ state: 'available' }, 'Update verfügbar', null],
      [{ state: 'available', version: '1.4.0' }, 'Neue Version 1.4.0\nHerunterladen', null],
      [{ state: 'ready', version: '1.4.0' }, 'Neue Version 1.4.0\nJetzt neu starten', null],
      [{ state: 'ready' }, 'Jetzt neu starten', null],
      [{ state: 'failed', version: '1.4.0', message: 'Signatur ungültig' }, 'Update fehlgeschlagen', 'Signatur ungültig'],
    ]
    for (const [status, text, tooltip] of cases) {
      await h.control('update_status', status)
      // The update poll runs every minute; a fresh load fetches at once.
      const mark = await h.control('now')
      await openPage(b.page, h.url, '/')
      const fetched = await until(`update status ${status.state} fetched`, async () =>
        (await h.calls('get_update_status')).find((c) => c.at >= mark && c.done >= 0))
      if (text === null) {
        // A link poll that starts after the answer comes after its rendering.
        await until('a later link poll', async () =>
          (await h.calls('get_link_status')).some((c) => c.at > fetched.done))
        assert.equal(await entry.count(), 0)
        continue
      }
      await entry.waitFor()
      assert.equal((await entry.innerText()).trim(), text, JSON.stringify(status))
      assert.equal(await entry.getAttribute('title'), tooltip)
    }
    // Selecting a failed update leads to the diagnostics settings.
    await entry.click()
    await waitForRoute(b.page, '/settings/diagnostics')

    // Ready and no job open: the core says it is safe, and the restart follows without a question.
    const ask = b.page.getByRole('dialog', { name: 'Neu starten' })
    await h.control('update_status', { state: 'ready', version: '1.4.0' })
    await openPage(b.page, h.url, '/')
    await entry.filter({ hasText: 'Jetzt neu starten' }).click()
    await until('a restart', async () => (await h.calls('restart_app')).length === 1)
    const safe = await h.invoke('update_safe_to_install')
    assert.deepEqual(safe, { ok: true, value: true })
    assert.equal(await ask.count(), 0)
    assert.equal(await h.control('restarts'), 1)

    // With open jobs the frame asks; confirming restarts and never hears back.
    await seedPractice(h, T1)
    await openPage(b.page, h.url, '/')
    await entry.filter({ hasText: 'Jetzt neu starten' }).click()
    await ask.getByText('Ein Auftrag ist noch offen. Er wird nach dem Neustart fortgesetzt. Jetzt neu starten?').waitFor()
    await ask.getByRole('button', { name: 'Jetzt neu starten' }).click()
    await ask.getByRole('button', { name: 'Startet neu …' }).waitFor()
    assert.equal(await h.control('restarts'), 2)
    const restart = await h.calls('restart_app')
    assert.equal(restart.length, 2)
    assert.ok(restart.every((c) => c.done === -1))
    assert.equal(routeOf(b.page), '/')
  })
})
