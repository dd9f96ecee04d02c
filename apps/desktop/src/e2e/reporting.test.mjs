// The page's own error reports in Chromium: with a report address from the core the report client is loaded,
// and what it sends to a receiver on 127.0.0.1 is redacted. The core of the harness has no address (a build
// without one), so its answer to the configuration is replaced by one naming the receiver.
import assert from 'node:assert/strict'
import { createServer } from 'node:http'
import { after, before, describe, it } from 'node:test'
import { launchBrowser, openPage, startHarness, until } from './harness.mjs'

// The items of every envelope received: { type, payload }.
function items(envelopes) {
  const out = []
  for (const body of envelopes) {
    const lines = body.split('\n').filter((l) => l.length > 0)
    for (let i = 1; i + 1 < lines.length; i += 2) out.push({ type: JSON.parse(lines[i]).type, payload: JSON.parse(lines[i + 1]) })
  }
  return out
}
const lastValue = (event) => event.exception.values[event.exception.values.length - 1].value

describe('error reports of the page', () => {
  let h
  let b
  let receiver
  const envelopes = []
  before(async () => {
    receiver = createServer((req, res) => {
      let body = ''
      req.setEncoding('utf8')
      req.on('data', (c) => (body += c))
      req.on('end', () => {
        envelopes.push(body)
        res.writeHead(200, { 'access-control-allow-origin': '*', 'content-type': 'application/json' })
        res.end('{}')
      })
    })
    await new Promise((resolve) => receiver.listen(0, '127.0.0.1', resolve))
    h = await startHarness()
    b = await launchBrowser()
  })
  after(async () => {
    await b?.close()
    await h?.stop()
    await new Promise((resolve) => receiver?.close(resolve))
  })

  it('sends uncaught errors and rejections redacted, with no breadcrumb but navigation and its own', async () => {
    const dsn = `http://abc123@127.0.0.1:${receiver.address().port}/7`
    await b.page.route('**/__invoke', async (route) => {
      if (route.request().postDataJSON().cmd !== 'get_error_reporting_config') return route.continue()
      const value = { dsn, release: '9.9.9', environment: 'prod', enabled: true }
      return route.fulfill({ contentType: 'application/json', body: JSON.stringify({ ok: true, value }) })
    })
    const requested = []
    b.page.on('request', (r) => requested.push(r.url()))
    await openPage(b.page, h.url, '/')
    await until('the report client loaded', () => requested.some((u) => /sentryClient-[^/]*\.js/.test(u)))
    // The client is in place once its session has gone out.
    await until('the session', () => items(envelopes).some((i) => i.type === 'session'))

    await b.page.evaluate(() => (location.hash = '/about/general'))
    await b.page.evaluate(() => {
      console.log('Kunde Anna Huber')
      setTimeout(() => {
        throw new Error('Anna Huber geb. 01.02.1980 in /home/anna/befund.gdt')
      })
    })
    await until('the first event', () => items(envelopes).some((i) => i.type === 'event'))
    await b.page.evaluate(() => {
      setTimeout(() => void Promise.reject(new Error('Versicherung A123456789 an anna@praxis.de')))
    })
    await until('two events', () => items(envelopes).filter((i) => i.type === 'event').length >= 2)

    const events = items(envelopes).filter((i) => i.type === 'event').map((i) => i.payload)
    assert.deepEqual(events.map(lastValue).sort(), ['Anna Huber geb. <datum> in <pfad>', 'Versicherung A<zahl> an <email>'])
    for (const e of events) {
      assert.equal(e.release, '9.9.9')
      assert.equal(e.user?.ip_address, undefined)
      for (const crumb of e.breadcrumbs ?? []) {
        assert.ok(crumb.category === 'navigation' || crumb.category.startsWith('sentry.'), JSON.stringify(crumb))
      }
    }
    // The router's changes of the address are there.
    assert.ok(events.flatMap((e) => e.breadcrumbs ?? []).some((c) => c.category === 'navigation'))
    const all = envelopes.join('\n')
    for (const personal of ['01.02.1980', 'A123456789', 'anna@praxis.de', '/home/anna', 'Kunde Anna']) {
      assert.equal(all.includes(personal), false, personal)
    }
  })
})
