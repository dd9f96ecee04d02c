import { describe, expect, it } from 'vitest'
import * as api from '../api'
import { installBridge } from './bridge'

describe('errorText', () => {
  const cases: [string, unknown, string][] = [
    ['core text unchanged', 'Ergebnis nicht gefunden', 'Ergebnis nicht gefunden'],
    ['empty core text is a text', '', ''],
    ['page exception gives its message', new Error('kaputt'), 'kaputt'],
    ['object gives the fallback', { message: 'nicht meins' }, 'Rückfall'],
    ['null gives the fallback', null, 'Rückfall'],
    ['number gives the fallback', 42, 'Rückfall'],
  ]
  it.each(cases)('%s', (_name, err, want) => {
    expect(api.errorText(err, 'Rückfall')).toBe(want)
  })
})

// Every command of the program has its wrapper: the command's words in lowerCamelCase.
const COMMANDS = [
  'start_device_authorization', 'poll_activation', 'get_link_status', 'list_accounts', 'logout_account',
  'reconnect_account', 'account_logout_preview', 'reset_all_local_data', 'reset_preview', 'get_overview_counters',
  'set_lab_request_target', 'get_started_at', 'get_app_info', 'list_connectors', 'list_devices', 'save_device',
  'delete_device', 'test_device', 'recent_events', 'recent_jobs', 'reveal_job_file', 'clear_finished_jobs',
  'list_results', 'search_customers', 'assign_result', 'get_result_detail', 'retry_result_attachments',
  'discard_result', 'open_result_folder', 'set_autostart', 'get_autostart', 'get_auto_update', 'set_auto_update',
  'get_update_channel', 'set_update_channel', 'get_error_reporting', 'set_error_reporting',
  'get_error_reporting_config', 'get_retention_hours', 'set_retention_hours', 'get_result_retention_days',
  'set_result_retention_days', 'poll_jobs_now', 'get_poll_interval_seconds', 'set_poll_interval_seconds',
  'open_archive_folder', 'update_safe_to_install', 'get_update_status', 'check_for_update_now', 'restart_app',
  'export_debug_bundle',
]

const camel = (s: string) => s.replace(/_([a-z])/g, (_m, c: string) => c.toUpperCase())

describe('wrappers', () => {
  it('one per command, 51 in all', () => {
    expect(new Set(COMMANDS).size).toBe(51)
    const missing = COMMANDS.filter((c) => typeof (api as Record<string, unknown>)[camel(c)] !== 'function')
    expect(missing).toEqual([])
  })

  const device = { id: 'd1', name: 'EKG', connector: 'gdt', values: {}, shared_with: [] }
  const hit = { id: 'c1', customer_number: null, last_name: 'Muster', first_name: null, company_name: null, birthdate: null, record_url: 'https://x' }
  const shapes: [string, () => Promise<unknown>, string, object][] = [
    ['no arguments send {}', () => api.getLinkStatus(), 'get_link_status', {}],
    ['acting without arguments', () => api.resetAllLocalData(), 'reset_all_local_data', {}],
    ['clearFinishedJobs(null) sends the key as null', () => api.clearFinishedJobs(null), 'clear_finished_jobs', { tenantId: null }],
    ['clearFinishedJobs(tenant)', () => api.clearFinishedJobs('t1'), 'clear_finished_jobs', { tenantId: 't1' }],
    ['setLabRequestTarget(t, null) clears', () => api.setLabRequestTarget('t1', null), 'set_lab_request_target', { tenantId: 't1', deviceId: null }],
    ['listConnectors goes to list_connectors', () => api.listConnectors(), 'list_connectors', {}],
    ['saveDevice sends the whole device', () => api.saveDevice(device), 'save_device', { device }],
    ['searchCustomers', () => api.searchCustomers('t1', 'Mus'), 'search_customers', { tenantId: 't1', query: 'Mus' }],
    ['assignResult', () => api.assignResult('r1', hit), 'assign_result', { resultId: 'r1', customer: hit }],
    ['recentEvents', () => api.recentEvents(500), 'recent_events', { limit: 500 }],
    ['checkForUpdateNow', () => api.checkForUpdateNow(true), 'check_for_update_now', { download: true }],
    ['setPollIntervalSeconds', () => api.setPollIntervalSeconds(30), 'set_poll_interval_seconds', { seconds: 30 }],
    ['exportDebugBundle', () => api.exportDebugBundle('/tmp/x.zip'), 'export_debug_bundle', { dest: '/tmp/x.zip' }],
    ['one path is a one-element list', () => api.revealItemInDir('/a/b'), 'plugin:opener|reveal_item_in_dir', { paths: ['/a/b'] }],
    ['openUrl without a program', () => api.openUrl('https://vartel.de'), 'plugin:opener|open_url', { url: 'https://vartel.de', with: undefined }],
  ]
  it.each(shapes)('%s', async (_name, call, cmd, args) => {
    const bridge = installBridge()
    await call()
    expect(bridge.calls).toEqual([{ cmd, args }])
  })

  it('an acting wrapper resolves to nothing though the core answered null', async () => {
    installBridge({ logout_account: () => null })
    await expect(api.logoutAccount('t1')).resolves.toBeUndefined()
  })

  it('a reading wrapper hands the result on untouched', async () => {
    const status = { state: 'ready', version: '1.2.0', message: null }
    installBridge({ get_update_status: () => status })
    await expect(api.getUpdateStatus()).resolves.toBe(status)
  })

  it("an account's last connection arrives under the core's key and reaches the page under its own", async () => {
    const wire = { tenant_id: 't1', 'last_rorizar_at': 120, last_transfer_at: null }
    installBridge({ get_link_status: () => ({ paired: true, accounts: [wire] }), list_accounts: () => [wire] })
    const page = { tenant_id: 't1', last_transfer_at: null, last_connect_at: 120 }
    await expect(api.getLinkStatus()).resolves.toEqual({ paired: true, accounts: [page] })
    await expect(api.listAccounts()).resolves.toEqual([page])
  })

  it('a rejection reaches the caller as the bare text', async () => {
    installBridge({ set_retention_hours: () => Promise.reject('Aufbewahrungsdauer muss zwischen 1 und 168 Stunden liegen (angegeben: 0)') })
    await expect(api.setRetentionHours(0)).rejects.toBe('Aufbewahrungsdauer muss zwischen 1 und 168 Stunden liegen (angegeben: 0)')
  })

  it('a missing bridge is an ordinary rejection', async () => {
    window.vcBridge = undefined
    await expect(api.getLinkStatus()).rejects.toBeInstanceOf(Error)
  })

  it('dialog options are frozen before sending', async () => {
    const bridge = installBridge({ 'plugin:dialog|save': () => '/home/x/bundle.zip' })
    const { save, open } = await import('../dialogs')
    await expect(save({ defaultPath: 'diagnose.zip', filters: [{ name: 'ZIP', extensions: ['zip'] }] })).resolves.toBe('/home/x/bundle.zip')
    await expect(open({ directory: true, multiple: false })).resolves.toBeNull()
    expect(bridge.calls.map((c) => c.cmd)).toEqual(['plugin:dialog|save', 'plugin:dialog|open'])
    expect(Object.isFrozen(bridge.calls[0].args.options)).toBe(true)
    expect(bridge.calls[1].args).toEqual({ options: { directory: true, multiple: false } })
  })
})
