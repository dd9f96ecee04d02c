// The page's own error reporting, only with the user's consent. Errors raised before the choice is known are
// kept in a bounded buffer; the report client is loaded once the core has named the report address, and two
// filters drop or redact what would leave the machine.
import type { Breadcrumb, ErrorEvent } from '@sentry/vue'
import type { App } from 'vue'
import { getErrorReportingConfig } from './api'
import { scrubText } from './scrub'
import type { ErrorReportingConfig } from './types'

export { scrubText }

export const MAX_BUFFERED_ERRORS = 20

let reportingEnabled = false
let initialized = false
let client: import('./sentryClient').ReportClient | undefined
let sentry: typeof import('./sentryClient') | undefined
const bufferedErrors: unknown[] = []

function buffer(err: unknown): void {
  if (initialized) return
  if (bufferedErrors.length < MAX_BUFFERED_ERRORS) bufferedErrors.push(err)
}

export function installEarlyCapture(app: App): void {
  window.addEventListener('error', (e) => buffer(e.error ?? e.message))
  window.addEventListener('unhandledrejection', (e) => buffer(e.reason))
  app.config.errorHandler = (err) => {
    buffer(err)
    console.error(err)
  }
}

export function beforeSend(event: ErrorEvent): ErrorEvent | null {
  if (!reportingEnabled) return null
  if (typeof event.message === 'string') event.message = scrubText(event.message)
  if (typeof event.request?.url === 'string') event.request.url = scrubText(event.request.url)
  for (const ex of event.exception?.values ?? []) {
    if (typeof ex.value === 'string') ex.value = scrubText(ex.value)
  }
  const vue = event.contexts?.vue as Record<string, unknown> | undefined
  if (vue) delete vue.propsData
  return event
}

export function beforeBreadcrumb(crumb: Breadcrumb): Breadcrumb | null {
  if (!reportingEnabled) return null
  const category = crumb.category ?? ''
  if (category !== 'navigation' && !category.startsWith('sentry.')) return null
  if (typeof crumb.message === 'string') crumb.message = scrubText(crumb.message)
  if (crumb.data) {
    for (const [key, value] of Object.entries(crumb.data)) {
      if (typeof value === 'string') crumb.data[key] = scrubText(value)
    }
  }
  return crumb
}

// Called after mounting and not awaited: nothing here holds up the page.
export async function initErrorReporting(app: App): Promise<void> {
  let config: ErrorReportingConfig | null
  try {
    config = await getErrorReportingConfig()
  } catch {
    config = null
  }
  if (!config || !config.dsn) {
    bufferedErrors.length = 0
    return
  }
  reportingEnabled = config.enabled
  try {
    sentry = await import('./sentryClient')
  } catch {
    bufferedErrors.length = 0
    return
  }
  client = sentry.createClient(app, config, { beforeSend, beforeBreadcrumb })
  initialized = true
  if (config.enabled) for (const err of bufferedErrors) sentry.capture(err)
  bufferedErrors.length = 0
}

export function setReportingEnabled(enabled: boolean): void {
  reportingEnabled = enabled
  if (client && sentry) sentry.setClientEnabled(client, enabled)
}

export function isReportingEnabled(): boolean {
  return reportingEnabled
}
