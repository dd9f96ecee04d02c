// Starts the browser harness (the built page served on 127.0.0.1 with the real dispatcher behind its bridge)
// and Debian's chromium, and offers the waits the browser tests need. Never a fixed sleep: every wait is for
// a condition, with a generous deadline for a loaded machine.
import { spawn } from 'node:child_process'
import { mkdirSync, mkdtempSync, renameSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { createInterface } from 'node:readline'
import { after, before } from 'node:test'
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
    // Scrollbars are drawn as in the window: whether a box shows one is part of what the tests look at.
    ignoreDefaultArgs: ['--hide-scrollbars'],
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

// Starts the harness and a browser before the tests of the enclosing suite (handing both to `use`) and ends
// both after them.
export function withHarnessAndBrowser(use) {
  let h
  let b
  before(async () => {
    h = await startHarness()
    b = await launchBrowser()
    use(h, b)
  })
  after(async () => {
    await b?.close()
    await h?.stop()
  })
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

// ---- the device's side, for flows with a running engine ----

// One GDT record: "LLLFFFFtext\r\n" lines, the 8100 line holding the record's length in five digits.
export function gdtRecord(satzart, fields) {
  const line = (id, text) => `${String(3 + 4 + text.length + 2).padStart(3, '0')}${id}${text}\r\n`
  const body = fields.map(([id, text]) => line(id, text)).join('')
  const head = line(8000, satzart)
  const total = head.length + 14 + body.length
  return head + line(8100, String(total).padStart(5, '0')) + body
}

// A 6310 answer of the GDT device "EKGGERAT" to the practice "VIVEDEZE" with one measurement.
export function result6310(patientNumber, surname = 'Muster', firstName = 'Anna') {
  return gdtRecord('6310', [
    [8315, 'VIVEDEZE'], [8316, 'EKGGERAT'], [3000, patientNumber], [3101, surname], [3102, firstName], [3103, '01011970'],
    [8410, 'HF'], [8411, 'Herzfrequenz'], [8420, '72'], [8421, '1/min'],
  ])
}

// Writes a file into a device's import folder as a device does: beside it first, then renamed.
export function writeImport(dir, name, text) {
  const tmp = join(dir, `.${name}.part`)
  writeFileSync(tmp, text, 'latin1')
  renameSync(tmp, join(dir, name))
}

// Two folders for a GDT device inside the harness's own temp folder.
export async function deviceFolders(h, name) {
  const { root } = await h.control('paths')
  const exportDir = join(root, name, 'export')
  const importDir = join(root, name, 'import')
  mkdirSync(exportDir, { recursive: true })
  mkdirSync(importDir, { recursive: true })
  return { exportDir, importDir }
}

// An examination order of the cloud for `device`, as GET jobs lists it.
export function examJob(jobId, device, patientNumber, surname = 'Muster', firstName = 'Anna') {
  return {
    job_id: jobId,
    status: 'received',
    payload: {
      type: 'exam_order',
      device_id: device,
      untersuchungsart: 'EKG',
      patient: { nummer: patientNumber, name: surname, vorname: firstName, geburtsdatum: '01011970', geschlecht: 'w' },
    },
  }
}

// The value of a command through the bridge; fails with the core's text.
export async function value(h, cmd, args = {}) {
  const e = await h.invoke(cmd, args)
  if (!e.ok) throw new Error(`${cmd}: ${e.error}`)
  return e.value
}

// The company of the fake cloud's account information: the engine keeps what the cloud says.
export const CLOUD_COMPANY = '5b1f4e0a-3c2d-4e8f-9a7b-1c2d3e4f5a6b'

// One connected practice with work in progress, made through the commands and a running engine: the account
// `tenant`, the GDT device "ekg" released to it, two orders of the cloud at the device and one result of an
// unknown patient waiting for a customer.
export async function seedPractice(h, tenant) {
  await h.control('bind', { tenant, company_name: 'Praxis Dr. Test', company_uuid: CLOUD_COMPANY })
  const folders = await deviceFolders(h, 'ekg')
  await h.control('cloud_open_jobs', {
    jobs: [
      examJob('0b6f4d0e-1c1a-4c3e-9a55-000000000101', 'ekg', '4711'),
      examJob('0b6f4d0e-1c1a-4c3e-9a55-000000000102', 'ekg', '4712', 'Beispiel', 'Berta'),
    ],
  })
  const device = {
    id: 'ekg',
    name: 'EKG',
    connector: 'gdt',
    shared_with: [CLOUD_COMPANY],
    values: { export_dir: folders.exportDir, import_dir: folders.importDir, gdt_id_geraet: 'EKGGERAT', gdt_id_edv: 'VIVEDEZE' },
  }
  await value(h, 'save_device', { device }) // restarts the engine for the stored binding
  writeImport(folders.importDir, 'fremd.gdt', result6310('9999', 'Fremd', 'Franz'))
  await until('two orders and a result', async () => {
    const p = await value(h, 'reset_preview')
    return p.open_jobs === 2 && p.pending_results === 1
  })
  return folders
}

// Chooses `item` from the action menu of the table row that shows `rowText`. The menu is opened from the
// keyboard: a poll may move the rows under the pointer, never the focus. Focusing a trigger outside the view
// scrolls the table, and a menu closes on scrolling: the scroll is let through (two frames) before the menu opens.
export async function chooseRowAction(page, rowText, item) {
  const trigger = page.locator('tbody tr', { hasText: rowText }).getByRole('button', { name: 'Aktionen' })
  await trigger.focus()
  await trigger.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))))
  await trigger.press('Enter')
  await page.getByRole('menuitem', { name: item }).click().catch(async (e) => {
    const open = await page.getByRole('menuitem').allInnerTexts()
    throw new Error(`${rowText} → ${item}: menu shows ${JSON.stringify(open)}, page:\n${await page.locator('main').innerText()}\n${e.message}`)
  })
}
