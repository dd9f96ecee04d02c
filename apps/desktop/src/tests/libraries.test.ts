import { mount } from '@vue/test-utils'
import { afterEach, describe, expect, it, vi } from 'vitest'
import {
  MAX_LICENSE_TEXT,
  buildLibraryGroups,
  debianLicenseParagraph,
  type LibraryGroup,
  type LibraryManifest,
  type LibrarySources,
} from '../libraryList'
import { flush } from './bridge'

const COPYRIGHT = [
  'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/',
  '',
  'Files: *',
  'Copyright: 2001 Someone',
  'License: BSL-1.0',
  '',
  'License: BSL-1.0',
  ' Boost Software License - Version 1.0',
  ' .',
  ' Permission is hereby granted.',
  '',
  'License: MIT',
  ' Other text.',
].join('\n')

describe('licence paragraph of a Debian copyright file', () => {
  it.each<[string, string | null]>([
    ['BSL-1.0', 'BSL-1.0\n\nBoost Software License - Version 1.0\n\nPermission is hereby granted.'],
    ['MIT', 'MIT\n\nOther text.'],
    ['GPL-2+', null],
    ['BSL', null], // a prefix is no match
  ])('%s', (key, text) => expect(debianLicenseParagraph(COPYRIGHT, key)).toBe(text))
})

const manifest: LibraryManifest = {
  groups: ['Benutzeroberfläche', 'Laufzeit', 'Leer'],
  npm: {
    vue: { group: 'Benutzeroberfläche', purpose: 'Oberfläche' },
    'vue-router': { group: 'Benutzeroberfläche', purpose: 'Navigation' },
  },
  native: [
    { group: 'Laufzeit', name: 'libboost1.81-dev', purpose: 'Asio', license: 'BSL-1.0' },
    { group: 'Laufzeit', name: 'libfehlt', purpose: 'Nicht installiert', license: 'MIT' },
    { group: 'Laufzeit', name: 'libgross', purpose: 'Groß', license: 'MIT', licenseKey: 'Expat' },
  ],
}
const lock = {
  packages: {
    '': {},
    'node_modules/vue': { version: '3.5.1', license: 'MIT' },
    'node_modules/vue-router': { version: '4.6.0', license: 'MIT' },
    'node_modules/@vue/shared': { version: '3.5.1', license: 'MIT' }, // indirect: not listed
    'node_modules/vite': { version: '8.0.0', license: 'MIT', dev: true },
  },
}
const big = 'x'.repeat(MAX_LICENSE_TEXT + 1)
const sources: LibrarySources = {
  npmLicenseText: (name) => (name === 'vue' ? 'The MIT License' : ''),
  debianVersion: (pkg) => ({ 'libboost1.81-dev': '1.81.0-5', libgross: '2.0' })[pkg] ?? null,
  debianCopyright: (pkg) =>
    ({ 'libboost1.81-dev': COPYRIGHT, libgross: `${big}\nLicense: Expat\n Kurz.\n` })[pkg] ?? null,
}

describe('library list of the build', () => {
  const groups = buildLibraryGroups(lock, ['vue', 'vue-router'], manifest, sources)

  it('holds the direct npm packages and the manifest native libraries, in the manifest group order', () => {
    expect(groups.map((g) => [g.group, g.entries.map((e) => `${e.name} ${e.version}`)])).toEqual([
      ['Benutzeroberfläche', ['vue 3.5.1', 'vue-router 4.6.0']],
      ['Laufzeit', ['libboost1.81-dev 1.81.0-5', 'libfehlt –', 'libgross 2.0']],
    ])
  })

  it.each<[string, string]>([
    ['vue', 'The MIT License'],
    ['vue-router', ''], // ships no licence file
    ['libboost1.81-dev', COPYRIGHT], // a small copyright file whole
    ['libfehlt', ''],
    ['libgross', 'Expat\n\nKurz.'], // a large one cut to its main licence
  ])('licence text of %s', (name, text) => {
    const entry = groups.flatMap((g) => g.entries).find((e) => e.name === name)
    expect(entry?.licenseText).toBe(text)
  })

  it.each<[string, () => unknown]>([
    ['a direct package without purpose', () => buildLibraryGroups(lock, ['@vue/shared'], manifest, sources)],
    ['a direct package missing from the lock file', () => buildLibraryGroups({ packages: {} }, ['vue'], manifest, sources)],
    [
      'a library of an unknown group',
      () => buildLibraryGroups(lock, [], { ...manifest, native: [{ ...manifest.native[0], group: 'Sonstiges' }] }, sources),
    ],
  ])('stops the build for %s', (_, build) => expect(build).toThrow())
})

const loader = vi.hoisted(() => ({ load: (): Promise<LibraryGroup[]> => Promise.resolve([]) }))
vi.mock('../libraries', () => ({ loadLibraryGroups: () => loader.load() }))
const { default: AboutLibraries } = await import('../pages/about/AboutLibraries.vue')

describe('Libraries tab', () => {
  afterEach(() => {
    loader.load = () => Promise.resolve([])
  })
  const entry = { name: 'libx', version: '1.0', purpose: 'Zweck <b>fett</b>', license: 'MIT OR Apache-2.0', licenseText: '' }

  it.each<[string, () => Promise<LibraryGroup[]>, string[]]>([
    ['a failed fetch leaves the note alone', () => Promise.reject(new Error('weg')), []],
    ['an empty list says so', () => Promise.resolve([]), ['Für diesen Build wurde keine Bibliotheksliste erzeugt.']],
    ['one card per group', () => Promise.resolve([{ group: 'Laufzeit', entries: [entry] }]), ['Laufzeit']],
  ])('%s', async (_, load, texts) => {
    loader.load = load
    const w = mount(AboutLibraries)
    await flush()
    expect(w.text()).toContain('proxy-core')
    expect(w.findAll('.empty-state, .group-title').map((e) => e.text())).toEqual(texts)
  })

  it('opens an entry without licence text to its licence expression, and texts stay text', async () => {
    loader.load = () => Promise.resolve([{ group: 'Laufzeit', entries: [entry, { ...entry, name: 'liby', licenseText: 'Text\nzwei' }] }])
    const w = mount(AboutLibraries)
    await flush()
    expect(w.find('.lib-license').attributes('title')).toBe('MIT OR Apache-2.0')
    expect(w.find('.lib-purpose').text()).toBe('Zweck <b>fett</b>')
    expect(w.findAll('.content')).toHaveLength(0) // all rows start closed
    await w.findAll('button.summary')[0].trigger('click')
    expect(w.find('.no-text').text()).toBe('Die Bibliothek liefert keinen Lizenztext mit. Lizenz: MIT OR Apache-2.0')
    await w.findAll('button.summary')[1].trigger('click')
    expect(w.find('pre.license-text').text()).toBe('Text\nzwei')
    expect(w.findAll('.content')).toHaveLength(2) // each opens by itself
  })
})
