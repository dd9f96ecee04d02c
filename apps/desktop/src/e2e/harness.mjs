// Starts the browser harness (the built page served on 127.0.0.1 with the real dispatcher behind its bridge)
// and Debian's chromium, and offers the waits the browser tests need. Never a fixed sleep: every wait is for
// a condition, with a generous deadline for a loaded machine.
import { spawn } from 'node:child_process'
import { mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { createInterface } from 'node:readline'
import { chromium } from 'playwright-core'

export const DEADLINE_MS = 60000

const FLAGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
]

export async function startHarness() {
  const bin = process.env.VC_PAGE_HARNESS
  const dist = process.env.VC_PAGE_DIST
  if (!bin || !dist) throw new Error('VC_PAGE_HARNESS and VC_PAGE_DIST must name the harness and the built page')
  const proc = spawn(bin, ['--dist', dist], { stdio: ['pipe', 'pipe', 'inherit'] })
  const url = await new Promise((resolve, reject) => {
    const lines = createInterface({ input: proc.stdout })
    lines.once('line', (l) => resolve(l.trim()))
    proc.once('exit', (code) => reject(new Error(`harness ended with ${code}`)))
  })
  const post = async (path, body) => {
    const r = await fetch(url + path, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) })
    if (!r.ok) throw new Error(`${path}: ${r.status} ${await r.text()}`)
    return r.json()
  }
  const exited = new Promise((resolve) => proc.once('exit', resolve))
  return {
    url,
    control: (op, rest = {}) => post('__control', { op, ...rest }),
    // One command as the page sends it; the envelope as the bridge gets it.
    invoke: (cmd, args = {}) => post('__invoke', { cmd, args }),
    async calls(cmd) {
      const all = await post('__control', { op: 'calls' })
      return cmd ? all.filter((c) => c.cmd === cmd) : all
    },
    async stop() {
      proc.stdin.end()
      await exited
    },
  }
}

export async function launchBrowser() {
  const profile = mkdtempSync(join(tmpdir(), 'vc-chromium-'))
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: FLAGS,
    viewport: { width: 1100, height: 720 },
    locale: 'de-AT',
  })
  const page = context.pages()[0] ?? (await context.newPage())
  page.setDefaultTimeout(DEADLINE_MS)
  return {
    context,
    page,
    async close() {
      await context.close()
      rmSync(profile, { recursive: true, force: true })
    },
  }
}

// Polls `probe` until it returns a truthy value, which it answers; fails with `what` at the deadline.
export async function until(what, probe, deadline = DEADLINE_MS) {
  const end = Date.now() + deadline
  for (;;) {
    const v = await probe()
    if (v) return v
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`)
    await new Promise((r) => setTimeout(r, 50))
  }
}

// The route part of the page's address ("/pairing", "/settings/general").
export function routeOf(page) {
  const hash = new URL(page.url()).hash
  return hash.startsWith('#') ? hash.slice(1) || '/' : '/'
}

export async function waitForRoute(page, path) {
  await until(`route ${path} (at ${routeOf(page)})`, () => routeOf(page) === path)
}

let loads = 0
// Loads the page afresh (a new document, not only a new fragment) at `route`.
export async function openPage(page, url, route = '/') {
  loads += 1
  await page.goto(`${url}?load=${loads}#${route}`)
}
