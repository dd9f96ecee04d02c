import { mount } from '@vue/test-utils'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { updateStatus } from '../composables/useUpdateStatus'
import GeneralSettings from '../pages/settings/GeneralSettings.vue'
import LabSettings from '../pages/settings/LabSettings.vue'
import RetentionSettings from '../pages/settings/RetentionSettings.vue'
import { eligibleDevices } from '../pages/settings/labTargets'
import { hintText } from '../pages/settings/updateHint'
import type { AccountView, DeviceConfig, UpdateStatus } from '../types'
import { flush, installBridge } from './bridge'

const account = (t: string, uuid: string | null, target: string | null = null): AccountView => ({
  tenant_id: t, company_uuid: uuid, company_name: `Praxis ${t}`, device_id: null, device_name: null,
  connected_since: null, last_seen_at: null, connected: true, connecting: false, last_exit: null, open_jobs: 0,
  lab_request_device_id: target, last_connect_at: null, last_transfer_at: null,
})
const device = (id: string, connector: string, shared: string[]): DeviceConfig => ({ id, name: `Gerät ${id}`, connector, values: {}, shared_with: shared })

const mounted: { unmount: () => void }[] = []
afterEach(() => {
  while (mounted.length) mounted.pop()!.unmount()
  vi.useRealTimers()
})
function keep<T extends { unmount: () => void }>(w: T): T {
  mounted.push(w)
  return w
}

describe('number settings', () => {
  // Each setting with its range as the core words its refusal.
  const SETTINGS: Record<string, { page: string; sel: string; shown: string; range: (given: string) => string }> = {
    set_poll_interval_seconds: {
      page: 'general', sel: '#poll-interval-seconds', shown: '30',
      range: (g) => `Abrufintervall muss zwischen 15 und 120 Sekunden liegen (angegeben: ${g})`,
    },
    set_retention_hours: {
      page: 'retention', sel: '#retention-hours', shown: '48',
      range: (g) => `Aufbewahrungsdauer muss zwischen 1 und 168 Stunden liegen (angegeben: ${g})`,
    },
    set_result_retention_days: {
      page: 'retention', sel: '#result-retention-days', shown: '30',
      range: (g) => `Aufbewahrungsdauer der Ergebnisse muss zwischen 1 und 3650 Tagen liegen (angegeben: ${g})`,
    },
  }
  async function mountSetting(cmd: string, write: (a: Record<string, unknown>) => unknown) {
    const b = installBridge({
      get_poll_interval_seconds: () => 30, get_retention_hours: () => 48, get_result_retention_days: () => 30,
      get_update_status: () => ({ state: 'idle', version: null, message: null }),
      [cmd]: write,
    })
    const s = SETTINGS[cmd]
    const w = keep(mount(s.page === 'general' ? GeneralSettings : RetentionSettings))
    await vi.waitFor(() => expect((w.find(s.sel).element as HTMLInputElement).value).toBe(s.shown))
    return { b, w, s }
  }

  it.each<[string, number]>([
    ['set_poll_interval_seconds', 15],
    ['set_poll_interval_seconds', 120],
    ['set_retention_hours', 1],
    ['set_retention_hours', 168],
    ['set_result_retention_days', 3650],
  ])('%s takes %i', async (cmd, n) => {
    const { b, w, s } = await mountSetting(cmd, () => null)
    await w.find(s.sel).setValue(String(n))
    await flush()
    expect(b.calls.filter((c) => c.cmd === cmd).map((c) => Object.values(c.args)[0])).toEqual([n])
    expect(w.find(s.sel).element.parentElement!.querySelector('.setting-error')).toBeNull()
    expect((w.find(s.sel).element as HTMLInputElement).value).toBe(String(n))
  })

  // Only whole numbers in range are sent; anything else gets the range text of the core's own refusal, next to
  // the field, without a write, and never the core's argument check (a 64-bit limit, a command's name).
  it.each<[string, string, string]>([
    ['set_poll_interval_seconds', '20.5', '20.5'],
    ['set_poll_interval_seconds', '-5', '-5'],
    ['set_poll_interval_seconds', '200', '200'],
    ['set_poll_interval_seconds', '14', '14'],
    ['set_poll_interval_seconds', '', '0'],
    ['set_retention_hours', '169', '169'],
    ['set_retention_hours', '2.5', '2.5'],
    ['set_retention_hours', '1000000', '1000000'],
    ['set_retention_hours', '', '0'],
    ['set_result_retention_days', '3651', '3651'],
    ['set_result_retention_days', '0', '0'],
    ['set_retention_hours', '1e400', 'mehr als 168'],
    ['set_retention_hours', '18446744073709552000', 'mehr als 168'],
    ['set_poll_interval_seconds', '-1e400', 'weniger als 15'],
    ['set_poll_interval_seconds', '20.00000000001', 'keine ganze Zahl'],
  ])('%s refuses %j on the page', async (cmd, typed, given) => {
    const { b, w, s } = await mountSetting(cmd, () => null)
    await w.find(s.sel).setValue(typed)
    await flush()
    expect(b.calls.filter((c) => c.cmd === cmd)).toEqual([])
    const group = w.find(s.sel).element.parentElement!
    expect(group.querySelector('.setting-error')!.textContent).toBe(s.range(given))
    expect((w.find(s.sel).element as HTMLInputElement).value).toBe(s.shown)
  })

  it('each number setting says what it takes next to its field', async () => {
    installBridge({ get_retention_hours: () => 48, get_result_retention_days: () => 30 })
    const w = keep(mount(RetentionSettings))
    await flush()
    expect(w.findAll('.allowed').map((p) => p.text())).toEqual(['Ganze Zahl von 1 bis 168 Stunden.', 'Ganze Zahl von 1 bis 3650 Tage.'])
  })

  it('a refusal of the core is shown next to the field', async () => {
    const { w, s } = await mountSetting('set_retention_hours', () => {
      throw 'I/O-Fehler: voll'
    })
    await w.find(s.sel).setValue('24')
    await flush()
    expect(w.find(s.sel).element.parentElement!.querySelector('.setting-error')!.textContent).toBe('I/O-Fehler: voll')
    expect((w.find(s.sel).element as HTMLInputElement).value).toBe('48')
  })

  it('a failed archive opening shows its fallback', async () => {
    installBridge({ open_archive_folder: () => { throw {} } })
    const w = keep(mount(RetentionSettings))
    await w.find('.open-archive').trigger('click')
    await vi.waitFor(() => expect(w.find('.archive-error').text()).toBe('Der Archivordner konnte nicht geöffnet werden.'))
  })
})

describe('general settings', () => {
  it.each<[UpdateStatus, string]>([
    [{ state: 'available', version: '2.0', message: null }, 'Version 2.0 ist verfügbar.'],
    [{ state: 'ready', version: '2.0', message: null }, 'Version 2.0 liegt bereit.'],
    [{ state: 'failed', version: null, message: 'Signatur falsch' }, 'Signatur falsch'],
    [{ state: 'failed', version: null, message: null }, 'Aktualisierung fehlgeschlagen.'],
    [{ state: 'idle', version: null, message: null }, 'Kein Update verfügbar.'],
  ])('hint %j', (s, text) => expect(hintText(s)).toBe(text))

  it('a refused switch flips back with the fallback', async () => {
    installBridge({ get_autostart: () => false, set_autostart: () => { throw {} } })
    const w = keep(mount(GeneralSettings))
    await flush()
    const input = w.find('.autostart input')
    await input.setValue(true)
    await flush()
    expect((input.element as HTMLInputElement).checked).toBe(false)
    expect(w.find('.autostart .setting-error').text()).toBe('Autostart konnte nicht geändert werden.')
  })

  it('a refused channel shows the stored one again', async () => {
    installBridge({ get_update_channel: () => 'stable', set_update_channel: () => { throw 'Kanal gesperrt' } })
    const w = keep(mount(GeneralSettings))
    await flush()
    await w.find('#update-channel').setValue('beta')
    await flush()
    expect((w.find('#update-channel').element as HTMLSelectElement).value).toBe('stable')
    expect(w.find('.channel-error').text()).toBe('Kanal gesperrt')
  })

  it('a check while another runs shows its hint for three seconds', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    installBridge({ check_for_update_now: () => null, get_update_status: () => ({ state: 'idle', version: null, message: null }) })
    updateStatus.value = null
    const w = keep(mount(GeneralSettings))
    await flush()
    await w.find('.check-now').trigger('click')
    await flush()
    expect(w.find('.update-hint').text()).toBe('Eine Prüfung läuft bereits.')
    await vi.advanceTimersByTimeAsync(2900)
    expect(w.find('.update-hint').exists()).toBe(true)
    await vi.advanceTimersByTimeAsync(200)
    expect(w.find('.update-hint').exists()).toBe(false)
  })

  it('a ready update stays shown with its button; a check answering ready adds no hint', async () => {
    const ready = { state: 'ready', version: '2.0', message: null }
    installBridge({ check_for_update_now: () => ready, get_update_status: () => ready })
    const w = keep(mount(GeneralSettings))
    await vi.waitFor(() => expect(w.find('.update-hint').exists()).toBe(true))
    await w.find('.check-now').trigger('click')
    await flush()
    expect(w.findAll('.update-hint').map((h) => h.text())).toEqual(['Version 2.0 liegt bereit.Jetzt neu starten'])
  })
})

describe('lab-request targets', () => {
  const devices = [device('g1', 'gdt', ['c1']), device('g2', 'gdt', ['c2']), device('x1', 'other', ['c1'])]
  it.each<[string, AccountView[], number, string[]]>([
    ['lone account without company: every GDT device', [account('t1', null)], 0, ['g1', 'g2']],
    ['two accounts, one without company: none', [account('t1', null), account('t2', 'c2')], 0, []],
    ['released devices only, never another kind', [account('t1', 'c1'), account('t2', 'c2')], 0, ['g1']],
  ])('%s', (_n, accounts, i, ids) => {
    expect(eligibleDevices(accounts[i], accounts, devices).map((d) => d.id)).toEqual(ids)
  })

  it('sets a target, shows a refusal and the stored target again', async () => {
    const accounts = [account('t1', 'c1', 'g1')]
    const b = installBridge({
      list_accounts: () => accounts, list_devices: () => devices,
      set_lab_request_target: () => { throw new Error('Gerät nicht freigegeben') },
    })
    const w = keep(mount(LabSettings))
    await vi.waitFor(() => expect(w.find('#lab-target-t1').exists()).toBe(true))
    await flush()
    const select = () => w.find('#lab-target-t1').element as HTMLSelectElement
    expect([...select().options].map((o) => o.text)).toEqual(['kein Ziel', 'Gerät g1'])
    expect(select().value).toBe('g1')
    await w.find('#lab-target-t1').setValue('')
    await vi.waitFor(() => expect(w.find('.lab-error').text()).toBe('Gerät nicht freigegeben'))
    expect(b.calls.find((c) => c.cmd === 'set_lab_request_target')!.args).toEqual({ tenantId: 't1', deviceId: null })
    await flush()
    expect(select().value).toBe('g1')
  })

  it('without accounts shows the empty state', async () => {
    installBridge({ list_accounts: () => [], list_devices: () => [] })
    const w = keep(mount(LabSettings))
    await flush()
    expect(w.find('.empty-state').text()).toBe('Noch kein Account verbunden.')
  })
})
