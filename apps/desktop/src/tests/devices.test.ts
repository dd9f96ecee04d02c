import { mount } from '@vue/test-utils'
import { afterEach, describe, expect, it, vi } from 'vitest'
import SchemaForm from '../components/SchemaForm.vue'
import { fieldError, newUuid, withDefaults } from '../components/schemaForm'
import DevicesPage from '../pages/DevicesPage.vue'
import type { AccountView, ConnectorInfo, DeviceConfig, Field } from '../types'
import { flush, installBridge } from './bridge'

const num = (over: Partial<Field> = {}): Field => ({ key: 'poll', label: 'Intervall', required: true, default: null, kind: { type: 'number', min: 1, max: 480 }, ...over })
const sel: Field = { key: 'enc', label: 'Zeichensatz', required: false, default: 'cp437', kind: { type: 'select', options: ['cp437', 'latin1'] } }
const dir: Field = { key: 'dir', label: 'Verzeichnis', required: true, default: null, kind: { type: 'dir_path', must_be_writable: true } }
const txt: Field = { key: 'sender', label: 'Kennung', required: true, default: 'VC', kind: { type: 'text' } }
const gdtId: Field = { key: 'gdt_id_geraet', label: 'GDT-ID Gerät (8 Zeichen)', required: true, default: null, kind: { type: 'text' } }

describe('field checks', () => {
  it.each<[string, Field, unknown, string | null]>([
    ['required without default, empty', dir, '', 'Pflichtfeld'],
    ['required without default, absent', dir, undefined, 'Pflichtfeld'],
    ['required with default, emptied', txt, '', null],
    ['number in range', num(), 30, null],
    ['number below', num(), 0, 'Bereich: 1 – 480'],
    ['number above', num(), 481, 'Bereich: 1 – 480'],
    ['number as text', num(), '12', null],
    ['not a number', num(), 'zwölf', 'Bitte eine Zahl eingeben'],
    ['select outside options', sel, 'utf8', 'Ungültige Auswahl'],
    ['select inside', sel, 'latin1', null],
    ['optional empty', { ...sel, default: null }, '', null],
    // What the core's argument check would refuse is said on the field, in plain German.
    ['text with a tab', txt, 'VC\tX', 'Der Wert darf keine Tabulatoren, Zeilenumbrüche oder Steuerzeichen enthalten.'],
    ['text of 256 bytes', txt, 'ä'.repeat(128), 'Der Wert ist zu lang: 256 Bytes, erlaubt sind höchstens 255 (ein Umlaut zählt doppelt).'],
    ['text of 255 bytes', txt, 'a' + 'ä'.repeat(127), null],
    // A field whose label names its length takes exactly that many characters, and says so.
    ['GDT-ID of 8', gdtId, 'EKGGERÄT', null],
    // A length the core's argument check takes is the connector's to refuse, in its own words.
    ['GDT-ID of 9', gdtId, 'EKGGERATE', null],
    ['GDT-ID of 300', gdtId, 'x'.repeat(300), 'Der Wert muss genau 8 Zeichen haben, hat aber 300.'],
    ['GDT-ID with a tab', gdtId, 'EKG\tGERA', 'Der Wert darf keine Tabulatoren, Zeilenumbrüche oder Steuerzeichen enthalten.'],
    ['folder with a line feed', dir, '/tmp/a\nb', 'Der Pfad darf keine Tabulatoren, Zeilenumbrüche oder Steuerzeichen enthalten.'],
    ['folder with a part of 256 bytes', dir, `/tmp/${'x'.repeat(256)}/y`, 'Ein Ordnername in Der Pfad ist zu lang: 256 Bytes, erlaubt sind höchstens 255.'],
    ['folder of 4097 bytes', dir, `/${'abc/'.repeat(1024)}`, 'Der Pfad ist zu lang: 4097 Bytes, erlaubt sind höchstens 4096 (ein Umlaut zählt doppelt).'],
  ])('%s', (_n, f, v, want) => expect(fieldError(f, v)).toBe(want))

  it('a field of a fixed length says that length beside it, not the bytes of a name', () => {
    const w = mount(SchemaForm, { props: { schema: { fields: [gdtId, txt] }, modelValue: {} } })
    expect(w.findAll('.allowed').map((p) => p.text())).toEqual([
      'Genau 8 Zeichen, ohne Tabulatoren und Zeilenumbrüche.',
      'Höchstens 255 Bytes (ein Umlaut zählt doppelt), ohne Tabulatoren und Zeilenumbrüche.',
    ])
    w.unmount()
  })

  it('fills only absent or null values with defaults', () => {
    expect(withDefaults([txt, sel, dir], { sender: null, enc: 'latin1' })).toEqual({ sender: 'VC', enc: 'latin1' })
    expect(withDefaults([dir], {})).toBeNull()
  })

  it('makes version 4 UUIDs', () => {
    expect(newUuid()).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/)
  })
})

describe('SchemaForm', () => {
  it('writes defaults once, removes an emptied number and shows its default again', async () => {
    const w = mount(SchemaForm, { props: { schema: { fields: [num({ default: 30 })] }, modelValue: {} } })
    expect(w.emitted('update:modelValue')![0]).toEqual([{ poll: 30 }])
    expect(w.emitted('validity')![0]).toEqual([true])
    await w.setProps({ modelValue: { poll: 30, _test_poll_ms: 5 } })
    await w.find('input').setValue('')
    expect(w.emitted('update:modelValue')!.at(-1)).toEqual([{ _test_poll_ms: 5 }])
    await w.setProps({ modelValue: { _test_poll_ms: 5 } })
    expect((w.find('input').element as HTMLInputElement).value).toBe('30')
    await w.find('input').setValue('0')
    await w.setProps({ modelValue: w.emitted('update:modelValue')!.at(-1)![0] as Record<string, unknown> })
    expect(w.find('.field-error').text()).toBe('Bereich: 1 – 480')
    expect(w.emitted('validity')!.at(-1)).toEqual([false])
  })

  it('a failed folder picker shows its text under the field', async () => {
    installBridge({ 'plugin:dialog|open': () => { throw {} } })
    const w = mount(SchemaForm, { props: { schema: { fields: [dir] }, modelValue: { dir: '/tmp/x' } } })
    await w.find('.browse').trigger('click')
    await vi.waitFor(() => expect(w.find('.dialog-error').exists()).toBe(true))
    expect(w.find('.dialog-error').text()).toBe('Verzeichnis-Dialog konnte nicht geöffnet werden')
  })
})

const gdt: ConnectorInfo = { kind: 'gdt', capabilities: { supports_orders: true, supports_cancel: false }, schema: { fields: [dir, num({ default: 30 })] } }
const other: ConnectorInfo = { kind: 'abc', capabilities: { supports_orders: false, supports_cancel: false }, schema: { fields: [] } }
const account = (t: string, uuid: string | null): AccountView => ({
  tenant_id: t, company_uuid: uuid, company_name: `Praxis ${t}`, device_id: null, device_name: null,
  connected_since: null, last_seen_at: null, connected: true, connecting: false, last_exit: null, open_jobs: 0,
  lab_request_device_id: null, last_connect_at: null, last_transfer_at: null,
})

const mounted: { unmount: () => void }[] = []
afterEach(() => {
  while (mounted.length) mounted.pop()!.unmount()
})

async function mountPage(devices: DeviceConfig[], accounts: AccountView[], handlers = {}) {
  const b = installBridge({ list_devices: () => devices, list_connectors: () => [other, gdt], list_accounts: () => accounts, ...handlers })
  const w = mount(DevicesPage, { attachTo: document.body })
  mounted.push(w)
  await vi.waitFor(() => expect(b.count('list_accounts')).toBe(1))
  await flush()
  return { w, b }
}

async function choose(w: Awaited<ReturnType<typeof mountPage>>['w'], label: string) {
  await w.find('.trigger').trigger('click')
  await flush()
  await w.findAll('[role=menuitem]').find((i) => i.text() === label)!.trigger('click')
  await flush()
}

describe('Devices page', () => {
  it.each<[string, AccountView[], string[], boolean]>([
    ['one account with company: pre-released', [account('t1', 'c1')], ['c1'], true],
    ['two accounts: none ticked', [account('t1', 'c1'), account('t2', 'c2')], [], true],
    ['no company UUID: no section', [account('t1', null)], [], false],
  ])('new device, %s', async (_n, accounts, shared, section) => {
    const { w, b } = await mountPage([], accounts)
    await w.find('.new-device').trigger('click')
    expect(w.findAll('.connector-choice').map((c) => c.text())).toEqual(['GDT', 'abc'])
    await w.find('.connector-choice').trigger('click')
    expect(w.find('.shares').exists()).toBe(section)
    expect(w.find('.save').attributes('disabled')).toBeDefined()
    await w.find('#device-name').setValue('  EKG <b>2</b> ')
    await w.find('.schema-form input[type=text]').setValue('/tmp/gdt')
    await w.find('.save').trigger('click')
    await vi.waitFor(() => expect(b.count('save_device')).toBe(1))
    const device = b.calls.find((c) => c.cmd === 'save_device')!.args.device as DeviceConfig
    expect(device).toMatchObject({ name: 'EKG <b>2</b>', connector: 'gdt', values: { dir: '/tmp/gdt', poll: 30 }, shared_with: shared })
    expect(device.id).toMatch(/^[0-9a-f-]{36}$/)
    await vi.waitFor(() => expect(w.find('.form-step').exists()).toBe(false))
  })

  // A name the core would refuse (a pasted tab, over 255 bytes) is refused beside the field, with Save off.
  it.each<[string, string, string]>([
    ['a pasted tab', 'EKG\tRaum 2', 'Der Name darf keine Tabulatoren, Zeilenumbrüche oder Steuerzeichen enthalten.'],
    ['256 bytes', 'Ü'.repeat(128), 'Der Name ist zu lang: 256 Bytes, erlaubt sind höchstens 255 (ein Umlaut zählt doppelt).'],
  ])('a device name with %s is refused on the page', async (_n, name, text) => {
    const { w, b } = await mountPage([], [account('t1', 'c1')])
    await w.find('.new-device').trigger('click')
    await w.find('.connector-choice').trigger('click')
    expect(w.find('#device-name-allowed').text()).toBe('Höchstens 255 Bytes (ein Umlaut zählt doppelt), ohne Tabulatoren und Zeilenumbrüche.')
    expect(w.find('#device-name').attributes('maxlength')).toBe('255')
    await w.find('#device-name').setValue(name)
    await w.find('.schema-form input[type=text]').setValue('/tmp/gdt')
    expect(w.find('.name-error').text()).toBe(text)
    expect(w.find('.save').attributes('disabled')).toBeDefined()
    await w.find('.save').trigger('click')
    await flush()
    expect(b.count('save_device')).toBe(0)
  })

  it('edit sends unknown keys and unmatched releases back unchanged', async () => {
    const d: DeviceConfig = { id: 'd1', name: 'EKG', connector: 'gdt', values: { dir: '/tmp/a', poll: 10, _test_poll_ms: 50 }, shared_with: ['gone-uuid', 'c1'] }
    const { w, b } = await mountPage([d], [account('t1', 'c1'), account('t2', 'c2')])
    expect(w.find('tbody .col-tenant').text()).toBe('gone-uuid, Praxis t1')
    await choose(w, 'Bearbeiten')
    expect(w.find('.modal, [role=dialog]').attributes('aria-label')).toBe('Gerät bearbeiten')
    await w.find('#share-c2').setValue(true)
    await w.find('.save').trigger('click')
    await vi.waitFor(() => expect(b.count('save_device')).toBe(1))
    expect(b.calls.find((c) => c.cmd === 'save_device')!.args.device).toEqual({ ...d, shared_with: ['gone-uuid', 'c1', 'c2'] })
  })

  it('a refused save keeps the dialog with the core text', async () => {
    const d: DeviceConfig = { id: 'd1', name: 'EKG', connector: 'gdt', values: { dir: '/ro', poll: 10 }, shared_with: [] }
    const { w } = await mountPage([d], [], { save_device: () => { throw 'Verzeichnis nicht beschreibbar: /ro' } })
    await choose(w, 'Bearbeiten')
    await w.find('.save').trigger('click')
    await vi.waitFor(() => expect(w.find('.save-error').exists()).toBe(true))
    expect(w.find('.save-error').text()).toBe('Verzeichnis nicht beschreibbar: /ro')
    expect((w.find('#device-name').element as HTMLInputElement).value).toBe('EKG')
  })

  it('a test running twice on one device calls once', async () => {
    let finish: ((v: unknown) => void) | null = null
    const d: DeviceConfig = { id: 'd1', name: 'EKG', connector: 'gdt', values: {}, shared_with: [] }
    const { w, b } = await mountPage([d], [], { test_device: () => new Promise((r) => { finish = r }) })
    await choose(w, 'Testen')
    expect(w.find('.test-banner').text()).toBe('EKG: Test läuft…')
    await choose(w, 'Teste…')
    expect(b.count('test_device')).toBe(1)
    finish!('Konfiguration gültig')
    await vi.waitFor(() => expect(w.find('.test-banner').text()).toBe('EKG: Konfiguration gültig'))
    expect(w.find('.test-banner').classes()).toContain('tone-ok')
  })

  it('deleting the last device shows the empty text', async () => {
    const d: DeviceConfig = { id: 'd1', name: 'EKG', connector: 'gdt', values: {}, shared_with: [] }
    const { w, b } = await mountPage([d], [])
    b.handlers.list_devices = () => []
    await choose(w, 'Löschen')
    expect(document.querySelector('.delete-body')!.textContent).toContain('EKG wird aus der Gerätekonfiguration')
    ;[...document.querySelectorAll('button')].find((x) => x.textContent?.trim() === 'Löschen')!.click()
    await vi.waitFor(() => expect(w.text()).toContain('Noch keine Geräte konfiguriert. Über „+ Neues Gerät“ lässt sich ein Gerät hinzufügen.'))
    expect(b.calls.find((c) => c.cmd === 'delete_device')!.args).toEqual({ id: 'd1' })
  })
})
