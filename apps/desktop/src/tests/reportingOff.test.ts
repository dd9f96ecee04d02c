// The real browser client with reporting refused at start: nothing leaves until the user switches it on.
import { flush } from '@sentry/vue'
import { createApp, defineComponent, h } from 'vue'
import { describe, expect, it, vi } from 'vitest'
import { initErrorReporting, installEarlyCapture, setReportingEnabled } from '../errorReporting'
import { installBridge } from './bridge'
import { envelopes, exceptionValues, items } from './reportRecorder'

vi.mock('@sentry/vue', async (real) => (await import('./reportRecorder')).recordingSentry(real as never))

describe('reporting off at start', () => {
  it('discards the early errors and sends no event, breadcrumb or session until switched on', async () => {
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {})
    installBridge({
      get_error_reporting_config: () => ({ dsn: 'https://abc@errors.example.org/7', release: '1', environment: 'prod', enabled: false }),
    })
    let fail = 'beim Klick'
    const Broken = defineComponent({
      setup: () => () =>
        h('button', {
          onClick: () => {
            throw new Error(fail)
          },
        }),
    })
    const app = createApp(Broken)
    installEarlyCapture(app)
    const root = document.createElement('div')
    document.body.append(root)
    app.mount(root)
    app.config.errorHandler!(new Error('früh'), null, '')
    await initErrorReporting(app)

    root.querySelector('button')!.click()
    window.history.pushState({}, '', '#/jobs')
    await new Promise((r) => setTimeout(r, 0))
    await flush(10000)
    expect(envelopes).toEqual([])
    // Still written to the console.
    expect(logged).toHaveBeenCalled()

    setReportingEnabled(true)
    fail = 'nach dem Einschalten'
    root.querySelector('button')!.click()
    await vi.waitFor(() => expect(exceptionValues()).toEqual(['nach dem Einschalten']))
    // One session for the page load (sent again as it counts the errors).
    expect(new Set(items('session').map((s) => s.sid)).size).toBe(1)
  })
})
