// Pairing in Chromium against the real dispatcher and the fake cloud.
import assert from 'node:assert/strict'
import { describe, it } from 'node:test'
import { openPage, until, waitForRoute, withHarnessAndBrowser } from './harness.mjs'

const AUTH = '/api/oauth/v2/device_authorization'
const TOKEN = '/api/oauth/v2/token'

// An authorization whose activation page may be opened (the window opens https only).
const authAnswer = (interval) => ({
  device_code: 'device-code-1',
  user_code: 'QWER-TZUI',
  verification_uri: 'https://vartel.example/aktivieren',
  verification_uri_complete: 'https://vartel.example/aktivieren?code=QWER-TZUI',
  expires_in: 900,
  interval,
})
const oauthError = (code) => ({ status: 400, body: { error: code } })

describe('pairing', () => {
  let h
  let b
  withHarnessAndBrowser((harness, browser) => ((h = harness), (b = browser)))

  for (const [answer, text] of [
    ['access_denied', 'Die Aktivierung wurde abgelehnt.'],
    ['expired_token', 'Der Aktivierungscode ist abgelaufen. Bitte erneut versuchen.'],
  ]) {
    it(`${answer} ends with its text and a retry starts a new authorization`, async () => {
      await h.control('cloud_push', { method: 'POST', path: AUTH, body: authAnswer(1) })
      await h.control('cloud_push', { method: 'POST', path: TOKEN, ...oauthError(answer) })
      const mark = await h.control('now')
      await openPage(b.page, h.url, '/jobs')
      await waitForRoute(b.page, '/pairing') // the guard: no binding yet
      await b.page.getByRole('alert').filter({ hasText: text }).waitFor()
      const starts = async () => (await h.calls('start_device_authorization')).filter((c) => c.at >= mark).length
      assert.equal(await starts(), 1)

      await h.control('cloud_push', { method: 'POST', path: AUTH, body: authAnswer(600) })
      await b.page.getByRole('button', { name: 'Erneut versuchen' }).click()
      await b.page.getByTestId('user-code').filter({ hasText: 'QWER-TZUI' }).waitFor()
      assert.equal(await starts(), 2)
    })
  }

  it('a start the cloud refuses shows the core\'s text with its prefix', async () => {
    await h.control('cloud_push', { method: 'POST', path: AUTH, status: 503, text: 'wartung' })
    const { cloud } = await h.control('paths')
    await openPage(b.page, h.url, '/')
    await waitForRoute(b.page, '/pairing')
    const alert = b.page.getByRole('alert')
    await alert.waitFor()
    assert.equal(
      (await alert.innerText()).trim(),
      `Aktivierung konnte nicht gestartet werden: Server-Fehler (HTTP 503) von ${cloud}${AUTH}: wartung`,
    )
    await b.page.goto('about:blank') // the next test starts its own flow
  })

  it('pending, slow_down (5 s more), success: the account is bound and the overview shows', async () => {
    await h.control('cloud_push', { method: 'POST', path: AUTH, body: authAnswer(1) })
    await h.control('cloud_push', { method: 'POST', path: TOKEN, ...oauthError('authorization_pending') })
    await h.control('cloud_push', { method: 'POST', path: TOKEN, ...oauthError('slow_down') })
    const mark = await h.control('now')
    await openPage(b.page, h.url, '/')
    await waitForRoute(b.page, '/pairing')
    await b.page.getByTestId('user-code').filter({ hasText: 'QWER-TZUI' }).waitFor()
    const hint = b.page.getByText('Öffnen Sie https://vartel.example/aktivieren im Browser')
    await hint.waitFor()

    await b.page.getByRole('button', { name: 'Im Browser öffnen' }).click()
    await b.page.getByText('Die Aktivierungsseite wurde im Browser geöffnet.').waitFor()
    assert.deepEqual(await h.control('opened_urls'), ['https://vartel.example/aktivieren?code=QWER-TZUI'])

    await waitForRoute(b.page, '/')
    const polls = (await h.calls('poll_activation')).filter((c) => c.at >= mark)
    assert.equal(polls.length, 3)
    // Each poll is armed after the previous answer: pending keeps 1 s, slow_down makes it 6 s. Measured from
    // the moment the answer went out (`sent`): the harness may mark `done` later than the page has it.
    assert.ok(polls[1].at - polls[0].sent >= 1000, `after pending: ${polls[1].at - polls[0].sent} ms`)
    assert.ok(polls[2].at - polls[1].sent >= 6000, `after slow_down: ${polls[2].at - polls[1].sent} ms`)
    assert.ok(polls[1].at - polls[0].done < 6000, 'pending did not raise the interval')

    const accounts = await h.invoke('list_accounts')
    assert.equal(accounts.ok, true)
    assert.equal(accounts.value.length, 1)
    assert.equal(accounts.value[0].company_name, 'Praxis Dr. Test')
    await b.page.getByRole('navigation', { name: 'Navigation' }).waitFor()
    // The approval ended the flow: no poll after the approving one.
    const after = (await h.calls('poll_activation')).filter((c) => c.at >= mark)
    assert.equal(after.length, 3)
  })

  it('closing the dialog while a poll is on its way sends no further poll', async () => {
    // Paired now (previous case): the dialog of the accounts page runs a second flow.
    await h.control('cloud_push', { method: 'POST', path: AUTH, body: authAnswer(1) })
    // The answer waits until the dialog is closed: with a time instead, a slow close lets it arm the next poll.
    await h.control('cloud_push', { method: 'POST', path: TOKEN, ...oauthError('authorization_pending'), held: true })
    await openPage(b.page, h.url, '/accounts')
    await waitForRoute(b.page, '/accounts')
    const mark = await h.control('now')
    await b.page.getByRole('button', { name: '+ Account verbinden' }).click()
    const dialog = b.page.getByRole('dialog', { name: 'Account verbinden' })
    await dialog.getByTestId('user-code').waitFor()
    const inFlight = await until('a poll on its way', async () =>
      (await h.calls('poll_activation')).find((c) => c.at >= mark && c.done < 0))
    await dialog.getByRole('button', { name: 'Abbrechen' }).click()
    await dialog.waitFor({ state: 'detached' })
    await h.control('cloud_release')

    // Its answer arrives after the close; then three link polls of the frame (each 3 s apart) pass.
    const answered = await until('the poll answered', async () =>
      (await h.calls('poll_activation')).find((c) => c.at === inFlight.at && c.done >= 0))
    await until('three link polls after that answer', async () =>
      (await h.calls('get_link_status')).filter((c) => c.at > answered.done).length >= 3)
    const polls = (await h.calls('poll_activation')).filter((c) => c.at >= mark)
    assert.equal(polls.length, 1)
  })
})
