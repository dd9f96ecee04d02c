// The page's own error reporting. Until the report client is wired in, errors raised before and while mounting
// are kept in a bounded buffer and written to the console; nothing leaves the machine.
import type { App } from 'vue'

export const MAX_BUFFERED_ERRORS = 20

let reportingEnabled = false
const bufferedErrors: unknown[] = []

function buffer(err: unknown): void {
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

export async function initErrorReporting(_app: App): Promise<void> {
  bufferedErrors.length = 0
}

export function setReportingEnabled(enabled: boolean): void {
  reportingEnabled = enabled
}

export function isReportingEnabled(): boolean {
  return reportingEnabled
}
