import type { Breadcrumb, ErrorEvent } from '@sentry/vue'
import { createApp } from 'vue'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import cases from '../../shared/redaction_cases.json'
import { installBridge } from './bridge'

const createClient = vi.hoisted(() => vi.fn())
vi.mock('../sentryClient', () => ({ createClient, capture: vi.fn(), setClientEnabled: vi.fn() }))

type Module = typeof import('../errorReporting')
let m: Module
beforeEach(async () => {
  vi.resetModules()
  createClient.mockReset()
  m = await import('../errorReporting')
})
afterEach(() => {
  delete window.vcBridge
})

const UUID = '3f2b8c1a-9d4e-4f6a-8b7c-12345678901a'

async function enabled(on: boolean): Promise<void> {
  installBridge({ get_error_reporting_config: () => ({ dsn: 'https://k@errors.example.org/7', release: '1', environment: 'prod', enabled: on }) })
  await m.initErrorReporting(createApp({}))
}

describe('scrubText gives what the program gives', () => {
  it('has the shared cases', () => expect(cases.cases.length).toBeGreaterThanOrEqual(20))
  it.each(cases.cases.map((c) => [c.name, c.input, c.expected]))('%s', (_name, input, expected) => {
    const once = m.scrubText(input)
    expect(once).toBe(expected)
    expect(m.scrubText(once)).toBe(once)
  })
  it('keeps a job UUID and hides a spool path and an eight-digit number', () => {
    expect(m.scrubText(`Job ${UUID}: spool/${UUID}/befund.pdf fehlt, Nr 12345678`)).toBe(
      `Job ${UUID}: <pfad> fehlt, Nr <zahl>`,
    )
  })
})

describe('beforeBreadcrumb', () => {
  const crumb = (category: string | undefined, data?: Record<string, unknown>): Breadcrumb => ({
    category, message: 'an anna@praxis.de', data,
  })
  it.each([['console'], ['xhr'], ['fetch'], ['ui.click'], ['ui.input'], [undefined], ['']])(
    'drops category %s',
    async (category) => {
      await enabled(true)
      expect(m.beforeBreadcrumb(crumb(category))).toBeNull()
    },
  )
  it.each([['navigation'], ['sentry.event'], ['sentry.transaction']])('keeps %s, redacted', async (category) => {
    await enabled(true)
    const out = m.beforeBreadcrumb(crumb(category, { from: '/results/4711123', to: '/jobs', job: UUID, n: 12345678 }))
    expect(out).toEqual({
      category,
      message: 'an <email>',
      data: { from: '<pfad>', to: '/jobs', job: UUID, n: 12345678 },
    })
  })
  it('drops everything while reporting is off', async () => {
    await enabled(false)
    expect(m.beforeBreadcrumb(crumb('navigation'))).toBeNull()
    m.setReportingEnabled(true)
    expect(m.beforeBreadcrumb(crumb('navigation'))).not.toBeNull()
    m.setReportingEnabled(false)
    expect(m.beforeBreadcrumb(crumb('navigation'))).toBeNull()
  })
})

describe('beforeSend', () => {
  const event = (): ErrorEvent => ({
    type: undefined,
    message: 'Datei /home/anna/Befund.gdt fehlt',
    request: { url: 'app://localhost/index.html#/results/1234567' },
    exception: { values: [{ type: 'Error', value: 'geboren 01.02.1980' }, { type: 'TypeError' }] },
    contexts: { vue: { componentName: 'ResultsPage', propsData: { name: 'Anna Huber' } } },
  })
  it('redacts message, address and exception texts and removes component properties', async () => {
    await enabled(true)
    expect(m.beforeSend(event())).toEqual({
      type: undefined,
      message: 'Datei <pfad> fehlt',
      request: { url: 'ap<pfad>' },
      exception: { values: [{ type: 'Error', value: 'geboren <datum>' }, { type: 'TypeError' }] },
      contexts: { vue: { componentName: 'ResultsPage' } },
    })
  })
  it('drops the event while reporting is off', async () => {
    await enabled(false)
    expect(m.beforeSend(event())).toBeNull()
  })
})

describe('start-up without a report address', () => {
  it.each<[string, Record<string, () => unknown>]>([
    ['no address in this build', { get_error_reporting_config: () => ({ dsn: null, release: '1', environment: 'prod', enabled: true }) }],
    ['the core refuses', { get_error_reporting_config: () => { throw 'Einstellungen nicht lesbar' } }],
  ])('%s: no client, the switch changes only the flag', async (_name, handlers) => {
    installBridge(handlers)
    const app = createApp({})
    m.installEarlyCapture(app)
    vi.spyOn(console, 'error').mockImplementation(() => {})
    app.config.errorHandler!(new Error('früh'), null, '')
    await m.initErrorReporting(app)
    expect(createClient).not.toHaveBeenCalled()
    m.setReportingEnabled(true)
    expect(m.isReportingEnabled()).toBe(true)
    expect(createClient).not.toHaveBeenCalled()
  })
})
