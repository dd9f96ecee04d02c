// The real browser client with reporting agreed: what it would send, recorded.
import { flush } from '@sentry/vue'
import { createApp, defineComponent, h } from 'vue'
import { describe, expect, it, vi } from 'vitest'
import { initErrorReporting, installEarlyCapture, setReportingEnabled } from '../errorReporting'
import { installBridge } from './bridge'
import { envelopes, exceptionValues, items } from './reportRecorder'

vi.mock('@sentry/vue', async (real) => (await import('./reportRecorder')).recordingSentry(real as never))

describe('reporting on', () => {
  it('sends the first 20 early errors in order, then captures by itself, redacted, until switched off', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {})
    let answer: (v: unknown) => void = () => {}
    installBridge({
      get_error_reporting_config: () =>
        new Promise((resolve) => {
          answer = resolve
        }),
    })
    const Broken = defineComponent({
      setup() {
        return () =>
          h('button', {
            onClick: () => {
              throw new Error('Anna Huber geb. 01.02.1980 /home/anna/x')
            },
          })
      },
    })
    const app = createApp(Broken)
    installEarlyCapture(app)
    const root = document.createElement('div')
    document.body.append(root)
    app.mount(root)
    const started = initErrorReporting(app)
    // 25 errors while the configuration is on its way.
    for (let i = 0; i < 25; i++) app.config.errorHandler!(new Error(`früh ${i} Nr 4711${i}`), null, '')
    answer({ dsn: 'https://abc@errors.example.org/7', release: '1.2.3', environment: 'prod', enabled: true })
    await started

    await vi.waitFor(() => expect(exceptionValues()).toHaveLength(20))
    expect(exceptionValues()).toEqual(Array.from({ length: 20 }, (_, i) => `früh ${i} Nr <zahl>`))
    const first = items('event')[0]
    expect(first.release).toBe('1.2.3')
    expect(first.environment).toBe('prod')
    expect(first.user).toBeUndefined()
    // One session for the page load (sent again as it counts the errors).
    expect(new Set(items('session').map((s) => s.sid)).size).toBe(1)

    // A component's error after the start is captured by the client once, as a redacted exception.
    root.querySelector('button')!.click()
    await vi.waitFor(() => expect(exceptionValues()).toHaveLength(21))
    expect(exceptionValues()[20]).toBe('Anna Huber geb. <datum> <pfad>')
    const vue = (items('event')[20].contexts as Record<string, Record<string, unknown>>).vue
    expect(vue.componentName).toBeDefined()
    expect(vue.propsData).toBeUndefined()

    // Switched off, an error is dropped for good; switched on again, the next one is sent.
    setReportingEnabled(false)
    app.config.errorHandler!(new Error('ausgeschaltet'), null, '')
    // The component integration captures on the next task; let it, and let the client finish with it.
    await new Promise((r) => setTimeout(r, 0))
    await flush(10000)
    setReportingEnabled(true)
    app.config.errorHandler!(new Error('wieder an'), null, '')
    await vi.waitFor(() => expect(exceptionValues()).toContain('wieder an'))
    expect(exceptionValues()).not.toContain('ausgeschaltet')
    expect(exceptionValues()).toHaveLength(22)

    // Only the client's own and navigation breadcrumbs, never a console line.
    console.log('Kunde Anna Huber')
    app.config.errorHandler!(new Error('letzter'), null, '')
    await vi.waitFor(() => expect(exceptionValues()).toContain('letzter'))
    for (const e of items('event')) {
      for (const b of (e.breadcrumbs as { category?: string }[] | undefined) ?? []) {
        expect(b.category === 'navigation' || b.category?.startsWith('sentry.')).toBe(true)
      }
    }
    expect(JSON.stringify(envelopes)).not.toContain('Anna Huber geb. 01')
  })
})
