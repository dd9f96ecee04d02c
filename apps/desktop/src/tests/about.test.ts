import { mount } from '@vue/test-utils'
import { afterEach, describe, expect, it, vi } from 'vitest'
import AboutGeneral from '../pages/about/AboutGeneral.vue'
import { buildText, channelText, uptimeText } from '../pages/about/uptime'
import type { AppInfo } from '../types'
import { flush, installBridge } from './bridge'

describe('about texts', () => {
  const start = 1_000_000
  it.each<[number | null, number, string]>([
    [null, 0, '–'],
    [start, start + 59, 'gerade gestartet'],
    [start, start - 500, 'gerade gestartet'],
    [start, start + 60, 'vor 1 Minute'],
    [start, start + 59 * 60, 'vor 59 Minuten'],
    [start, start + 119 * 60, 'vor 1 Stunde'],
    [start, start + 2 * 3600, 'vor 2 Stunden'],
    [start, start + 23 * 3600, 'vor 23 Stunden'],
    [start, start + 47 * 3600, 'vor 1 Tag'],
    [start, start + 48 * 3600, 'vor 2 Tagen'],
    [start, start + 24 * 3600, 'vor 1 Tag'],
  ])('uptime from %j at %i', (s, now, text) => expect(uptimeText(s, now)).toBe(text))

  it.each([
    ['stable', 'Stabil'],
    ['beta', 'Beta'],
    ['nightly', 'nightly'],
  ])('channel %s', (c, t) => expect(channelText(c)).toBe(t))

  it('shows an unreadable build time as received, a valid one formatted', () => {
    expect(buildText('gestern')).toBe('gestern')
    expect(buildText('2026-03-14T09:05:00Z')).toMatch(/2026/)
  })
})

const info: AppInfo = {
  version: '1.4.0', commit: 'abc123', built_at: 'kaputt', os: 'Debian', os_version: '12', arch: 'x86_64',
  data_dir: '/tmp/vc-data', help_url: 'https://hilfe.example', support_mailto: 'mailto:s@example', copyright: '© Vartel',
  short_description: '', website: '',
}

describe('About general', () => {
  const mounted: { unmount: () => void }[] = []
  afterEach(() => {
    while (mounted.length) mounted.pop()!.unmount()
  })

  it('shows dashes and disabled buttons while nothing arrived', async () => {
    installBridge({ get_app_info: () => { throw 'x' }, get_update_channel: () => { throw 'x' }, get_started_at: () => { throw 'x' } })
    const w = mount(AboutGeneral)
    mounted.push(w)
    await flush()
    expect(w.find('.app-card').findAll('.value').map((v) => v.text())).toEqual(['–', '–', '–', '–', '–'])
    expect(w.findAll('button').every((b) => b.attributes('disabled') !== undefined)).toBe(true)
  })

  it('shows the info and reveals the data folder, with its fallback on failure', async () => {
    const b = installBridge({
      get_app_info: () => info, get_update_channel: () => 'beta', get_started_at: () => Math.floor(Date.now() / 1000) - 120,
      'plugin:opener|reveal_item_in_dir': () => { throw {} },
    })
    const w = mount(AboutGeneral)
    mounted.push(w)
    await vi.waitFor(() => expect(b.count('get_started_at')).toBe(1))
    await flush()
    expect(w.find('.app-card').findAll('.value').map((v) => v.text())).toEqual(['1.4.0', 'vor 2 Minuten', 'abc123', 'kaputt', 'Beta'])
    expect(w.find('.data-dir').text()).toBe('/tmp/vc-data')
    await w.find('.open-folder').trigger('click')
    await vi.waitFor(() => expect(w.find('.folder-error').text()).toBe('Ordner konnte nicht geöffnet werden.'))
    await w.find('.open-help').trigger('click')
    expect(b.calls.find((c) => c.cmd === 'plugin:opener|open_url')!.args.url).toBe('https://hilfe.example')
  })
})
