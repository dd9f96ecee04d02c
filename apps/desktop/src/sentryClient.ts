// The browser client of the report service, loaded only when this build has a report address, so that a page
// without reporting carries none of it. The integrations are listed one by one: no tracing, breadcrumbs only
// from navigation, and the standard captures of errors, rejections and one session per page load.
import {
  breadcrumbsIntegration,
  browserApiErrorsIntegration,
  browserSessionIntegration,
  captureException,
  cultureContextIntegration,
  dedupeIntegration,
  functionToStringIntegration,
  globalHandlersIntegration,
  httpContextIntegration,
  init,
  linkedErrorsIntegration,
  vueIntegration,
} from '@sentry/vue'
import type { Breadcrumb, BrowserOptions, ErrorEvent } from '@sentry/vue'
import type { App } from 'vue'
import type { ErrorReportingConfig } from './types'

export type ReportClient = NonNullable<ReturnType<typeof init>>

export interface Filters {
  beforeSend: (event: ErrorEvent) => ErrorEvent | null
  beforeBreadcrumb: (crumb: Breadcrumb) => Breadcrumb | null
}

export function buildSentryOptions(app: App, config: ErrorReportingConfig, filters: Filters): BrowserOptions {
  return {
    dsn: config.dsn ?? undefined,
    release: config.release,
    environment: config.environment,
    enabled: config.enabled,
    // Nothing of the sender: no user, no cookies, no bodies, no query parameters, no variables of frames.
    dataCollection: {
      userInfo: false,
      cookies: false,
      httpBodies: [],
      urlQueryParams: false,
      stackFrameVariables: false,
    },
    defaultIntegrations: false,
    integrations: [
      functionToStringIntegration(),
      browserApiErrorsIntegration(),
      // Console breadcrumbs come only from the console integration, which is left out.
      breadcrumbsIntegration({ dom: false, fetch: false, xhr: false, history: true, sentry: true }),
      globalHandlersIntegration(),
      linkedErrorsIntegration(),
      dedupeIntegration(),
      httpContextIntegration(),
      cultureContextIntegration(),
      browserSessionIntegration(),
      // Wraps the early component error handler: the client captures, the early handler still logs.
      vueIntegration({ app, attachProps: false }),
    ],
    beforeSend: filters.beforeSend,
    beforeBreadcrumb: filters.beforeBreadcrumb,
  }
}

export function createClient(app: App, config: ErrorReportingConfig, filters: Filters): ReportClient | undefined {
  return init(buildSentryOptions(app, config, filters))
}

export function capture(error: unknown): void {
  captureException(error)
}

// A client created disabled has set up none of its integrations (no handlers, no session); switching it on
// installs them then, once.
export function setClientEnabled(client: ReportClient, enabled: boolean): void {
  const options = client.getOptions()
  options.enabled = enabled
  if (enabled && client.getIntegrationNames().length === 0) {
    for (const integration of options.integrations) client.addIntegration(integration)
  }
}
