// The list of the libraries the application uses, made when the page is built: the page's direct npm
// dependencies from the lock file (licence text from the installed package) and the program's native libraries
// from a committed manifest of Debian packages (version and licence text from the installed system). Served to
// the page as the module "virtual:libraries", which the about page fetches on demand.
import { execFileSync } from 'node:child_process'
import { readFileSync, readdirSync } from 'node:fs'
import { join } from 'node:path'
import type { Plugin } from 'vite'

export interface LibraryEntry {
  name: string
  version: string
  purpose: string
  license: string
  licenseText: string
}

export interface LibraryGroup {
  group: string
  entries: LibraryEntry[]
}

export interface NativeLibrary {
  group: string
  name: string // the Debian package
  purpose: string
  license: string // SPDX expression
  licenseKey?: string // the licence's short name in the package's copyright file, when it differs
}

export interface LibraryManifest {
  groups: string[] // display order
  npm: Record<string, { group: string; purpose: string }>
  native: NativeLibrary[]
}

// What the build reads from outside; a test puts in its own.
export interface LibrarySources {
  npmLicenseText(name: string): string
  debianVersion(pkg: string): string | null
  debianCopyright(pkg: string): string | null
}

// Licence texts are shown whole, but a copyright file of a large package (up to megabytes) is cut down to the
// paragraph of its main licence; a text still longer than this is left out rather than bloating the page.
export const MAX_LICENSE_TEXT = 16 * 1024

interface LockFile {
  packages: Record<string, { version?: string; license?: string; dev?: boolean }>
}

// The text of the stand-alone licence paragraph `key` of a machine-readable Debian copyright file ("License:
// key" and its indented lines, " ." for an empty line), or null when there is none.
export function debianLicenseParagraph(copyright: string, key: string): string | null {
  const lines = copyright.split(/\r?\n/)
  for (let i = 0; i < lines.length; i++) {
    const m = /^License:\s*(.+?)\s*$/.exec(lines[i])
    if (!m || m[1] !== key) continue
    const body: string[] = []
    for (let j = i + 1; j < lines.length && /^\s/.test(lines[j]) && lines[j].trim() !== ''; j++) {
      const t = lines[j].replace(/^\s/, '')
      body.push(t === '.' ? '' : t)
    }
    if (body.length > 0) return `${key}\n\n${body.join('\n')}`
  }
  return null
}

function nativeLicenseText(copyright: string | null, lib: NativeLibrary): string {
  if (copyright === null) return ''
  const text = copyright.length <= MAX_LICENSE_TEXT ? copyright : debianLicenseParagraph(copyright, lib.licenseKey ?? lib.license)
  return text !== null && text.length <= MAX_LICENSE_TEXT ? text : ''
}

export function buildLibraryGroups(
  lock: LockFile,
  direct: string[],
  manifest: LibraryManifest,
  sources: LibrarySources,
): LibraryGroup[] {
  const byGroup = new Map<string, LibraryEntry[]>(manifest.groups.map((g) => [g, []]))
  const add = (group: string, e: LibraryEntry) => {
    const list = byGroup.get(group)
    if (!list) throw new Error(`library ${e.name}: group "${group}" is not in the manifest's groups`)
    list.push(e)
  }
  for (const name of direct) {
    const pkg = lock.packages[`node_modules/${name}`]
    const meta = manifest.npm[name]
    if (!pkg?.version) throw new Error(`npm package ${name}: not in the lock file`)
    if (!meta) throw new Error(`npm package ${name}: no group and purpose in the manifest`)
    add(meta.group, {
      name,
      version: pkg.version,
      purpose: meta.purpose,
      license: pkg.license ?? '',
      licenseText: sources.npmLicenseText(name),
    })
  }
  for (const lib of manifest.native) {
    add(lib.group, {
      name: lib.name,
      version: sources.debianVersion(lib.name) ?? '–',
      purpose: lib.purpose,
      license: lib.license,
      licenseText: nativeLicenseText(sources.debianCopyright(lib.name), lib),
    })
  }
  return [...byGroup].filter(([, entries]) => entries.length > 0).map(([group, entries]) => ({ group, entries }))
}

function readOrNull(path: string): string | null {
  try {
    return readFileSync(path, 'utf8')
  } catch {
    return null
  }
}

// The system's sources: the installed npm packages and the Debian package database.
export function systemSources(root: string): LibrarySources {
  return {
    npmLicenseText(name) {
      const dir = join(root, 'node_modules', name)
      let files: string[]
      try {
        files = readdirSync(dir).filter((f) => /^(licen[cs]e|copying)(\.|$)/i.test(f))
      } catch {
        return ''
      }
      return files.length > 0 ? (readOrNull(join(dir, files.sort()[0])) ?? '') : ''
    },
    debianVersion(pkg) {
      try {
        const v = execFileSync('dpkg-query', ['-W', '-f=${Version}', pkg], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] })
        return v.trim() || null
      } catch {
        return null
      }
    },
    debianCopyright: (pkg) => readOrNull(join('/usr/share/doc', pkg, 'copyright')),
  }
}

const VIRTUAL = 'virtual:libraries'

export function libraryList(root: string): Plugin {
  const resolved = '\0' + VIRTUAL
  return {
    name: 'vc-library-list',
    resolveId: (id) => (id === VIRTUAL ? resolved : null),
    load(id) {
      if (id !== resolved) return null
      const files = ['package-lock.json', 'package.json', 'libraries.json'].map((f) => join(root, f))
      for (const f of files) this.addWatchFile(f)
      const [lock, pkg, manifest] = files.map((f) => JSON.parse(readFileSync(f, 'utf8')))
      const groups = buildLibraryGroups(lock, Object.keys(pkg.dependencies ?? {}), manifest, systemSources(root))
      return `export default ${JSON.stringify(groups)}`
    },
  }
}
