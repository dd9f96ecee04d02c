// The page's only road to the program: one wrapper per command over the bridge the window injects. Wrappers
// keep no state, check nothing and pass results on untouched (but for an account's key renamed to the page's
// name); rejections carry the core's German text.
import type {
  AccountView,
  ActivationStatus,
  AppInfo,
  BundleSummary,
  ConnectorInfo,
  CustomerHit,
  DeviceAuthView,
  DeviceConfig,
  ErrorReportingConfig,
  EventEntry,
  JobView,
  LinkStatus,
  OverviewCounters,
  PreviewCounters,
  ResultDetail,
  ResultView,
  UpdateStatus,
} from './types'

export function invoke<T = unknown>(cmd: string, args: object = {}): Promise<T> {
  const bridge = window.vcBridge
  if (!bridge) return Promise.reject(new Error('Keine Verbindung zum Programm'))
  return bridge.invoke(cmd, args) as Promise<T>
}

// Runs `fn`, whose calls go to the program as one message where the bridge can: one round trip wakes the program
// and the web engine once for all of them.
export function together(fn: () => void): void {
  const bridge = window.vcBridge
  if (bridge?.together) bridge.together(fn)
  else fn()
}

// An acting command: the core answers null, which nobody looks at.
async function act(cmd: string, args: object = {}): Promise<void> {
  await invoke(cmd, args)
}

// The text to show for a failed call: the core's text as it is, a page error's message, else the fallback.
export function errorText(err: unknown, fallback: string): string {
  if (typeof err === 'string') return err
  if (err instanceof Error) return err.message
  return fallback
}

export const startDeviceAuthorization = () => invoke<DeviceAuthView>('start_device_authorization')
export const pollActivation = () => invoke<ActivationStatus>('poll_activation')
// The core sends an account's last connection under its wire name; the page reads it as last_connect_at.
const WIRE_LAST_CONNECT = 'last_rorizar_at'
function accountFromWire(a: AccountView): AccountView {
  if (a === null || typeof a !== 'object' || !(WIRE_LAST_CONNECT in a)) return a
  const { [WIRE_LAST_CONNECT]: last, ...rest } = a as unknown as Record<string, unknown>
  return { ...rest, last_connect_at: last } as unknown as AccountView
}
function accountsFromWire(list: AccountView[]): AccountView[] {
  return Array.isArray(list) ? list.map(accountFromWire) : list
}

export const getLinkStatus = async () => {
  const status = await invoke<LinkStatus>('get_link_status')
  return status && typeof status === 'object' ? { ...status, accounts: accountsFromWire(status.accounts) } : status
}
export const listAccounts = async () => accountsFromWire(await invoke<AccountView[]>('list_accounts'))
export const logoutAccount = (tenantId: string) => act('logout_account', { tenantId })
export const reconnectAccount = (tenantId: string) => act('reconnect_account', { tenantId })
export const accountLogoutPreview = (tenantId: string) =>
  invoke<PreviewCounters>('account_logout_preview', { tenantId })
export const resetAllLocalData = () => act('reset_all_local_data')
export const resetPreview = () => invoke<PreviewCounters>('reset_preview')
export const getOverviewCounters = () => invoke<OverviewCounters>('get_overview_counters')
export const setLabRequestTarget = (tenantId: string, deviceId: string | null) =>
  act('set_lab_request_target', { tenantId, deviceId })
export const getStartedAt = () => invoke<number>('get_started_at')
export const getAppInfo = () => invoke<AppInfo>('get_app_info')
export const listConnectors = () => invoke<ConnectorInfo[]>('list_connectors')
export const listDevices = () => invoke<DeviceConfig[]>('list_devices')
export const saveDevice = (device: DeviceConfig) => act('save_device', { device })
export const deleteDevice = (id: string) => act('delete_device', { id })
export const testDevice = (id: string) => invoke<string>('test_device', { id })
export const recentEvents = (limit: number) => invoke<EventEntry[]>('recent_events', { limit })
export const recentJobs = (limit: number) => invoke<JobView[]>('recent_jobs', { limit })
export const revealJobFile = (jobId: string) => act('reveal_job_file', { jobId })
export const clearFinishedJobs = (tenantId: string | null) => invoke<number>('clear_finished_jobs', { tenantId })
export const listResults = (limit: number) => invoke<ResultView[]>('list_results', { limit })
export const searchCustomers = (tenantId: string, query: string) =>
  invoke<CustomerHit[]>('search_customers', { tenantId, query })
export const assignResult = (resultId: string, customer: CustomerHit) =>
  act('assign_result', { resultId, customer })
export const getResultDetail = (resultId: string) => invoke<ResultDetail>('get_result_detail', { resultId })
export const retryResultAttachments = (resultId: string) => act('retry_result_attachments', { resultId })
export const discardResult = (resultId: string) => act('discard_result', { resultId })
export const openResultFolder = (resultId: string) => act('open_result_folder', { resultId })
export const setAutostart = (enabled: boolean) => act('set_autostart', { enabled })
export const getAutostart = () => invoke<boolean>('get_autostart')
export const getAutoUpdate = () => invoke<boolean>('get_auto_update')
export const setAutoUpdate = (enabled: boolean) => act('set_auto_update', { enabled })
export const getUpdateChannel = () => invoke<'stable' | 'beta'>('get_update_channel')
export const setUpdateChannel = (channel: string) => act('set_update_channel', { channel })
export const getErrorReporting = () => invoke<boolean>('get_error_reporting')
export const setErrorReporting = (enabled: boolean) => act('set_error_reporting', { enabled })
export const getErrorReportingConfig = () => invoke<ErrorReportingConfig>('get_error_reporting_config')
export const getRetentionHours = () => invoke<number>('get_retention_hours')
export const setRetentionHours = (hours: number) => act('set_retention_hours', { hours })
export const getResultRetentionDays = () => invoke<number>('get_result_retention_days')
export const setResultRetentionDays = (days: number) => act('set_result_retention_days', { days })
export const pollJobsNow = () => act('poll_jobs_now')
export const getPollIntervalSeconds = () => invoke<number>('get_poll_interval_seconds')
export const setPollIntervalSeconds = (seconds: number) => act('set_poll_interval_seconds', { seconds })
export const openArchiveFolder = () => act('open_archive_folder')
export const updateSafeToInstall = () => invoke<boolean>('update_safe_to_install')
export const getUpdateStatus = () => invoke<UpdateStatus>('get_update_status')
export const checkForUpdateNow = (download: boolean) => invoke<UpdateStatus | null>('check_for_update_now', { download })
// The process ends before an answer could come.
export const restartApp = () => invoke<never>('restart_app')
export const exportDebugBundle = (dest: string) => invoke<BundleSummary>('export_debug_bundle', { dest })

// The window shell's opener. Only https: and mailto: addresses are let through by the window.
export const openUrl = (url: string, openWith?: string) =>
  act('plugin:opener|open_url', { url, with: openWith })
export const revealItemInDir = (path: string | string[]) =>
  act('plugin:opener|reveal_item_in_dir', { paths: Array.isArray(path) ? path : [path] })
