// The tables at the sizes a practice uses, with long German data: the reason of a failed order reads whole at
// 800×600 and up, no number of a results cell is cut at 600×400, no pinned column lies over "Verbunden seit" at
// 800×600, and the first row of every list shows without scrolling at 600×400. Screenshots (PNG in the build
// tree, to be looked at) of each table at 600×400, 800×600 and 1280×800.
import assert from 'node:assert/strict'
import { mkdirSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { before, describe, it } from 'node:test'
import {
  CLOUD_COMPANY,
  examJob,
  openPage,
  result6310,
  seedPractice,
  until,
  value,
  waitForRoute,
  withHarnessAndBrowser,
  writeImport,
} from './harness.mjs'

const T1 = '11111111-1111-4111-8111-111111111111'
const T2 = '22222222-2222-4222-8222-222222222222'
const LONG_NAME = 'Gemeinschaftspraxis Dr. med. Maximiliane Mustermann-Oberhuber und Kolleginnen für Allgemeinmedizin'
const LONG_FIRST = 'Maximiliane Anneliese Jösefine Bärbel Dörte Ursula Hannelore Friederike Gräfine'
const SHOTS = process.env.VC_PAGE_SHOTS ?? join(tmpdir(), 'vc-page-shots')
const SIZES = [
  [600, 400],
  [800, 600],
  [1280, 800],
]

// Runs in the page: what keeps a cell's text from being read whole without scrolling sideways: the cell outside
// the visible part of its table, its text running out of it (or out of a box inside it), or a word lying under
// another element (a pinned column).
function cellFaults(td) {
  const faults = []
  const frame = td.closest('.table-frame')
  const box = frame.getBoundingClientRect()
  const r = td.getBoundingClientRect()
  if (r.left < box.left - 1 || r.right > box.right + 1) faults.push(`the cell lies ${Math.round(r.right - box.right)} px beyond the table's box`)
  for (const el of [td, ...td.querySelectorAll('*')]) {
    if (el.scrollWidth > el.clientWidth + 1 && el.clientWidth > 0) faults.push(`"${el.innerText.trim()}" runs out of its box`)
  }
  const walker = document.createTreeWalker(td, NodeFilter.SHOW_TEXT)
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    for (const m of node.data.matchAll(/\S+/g)) {
      const range = document.createRange()
      range.setStart(node, m.index)
      range.setEnd(node, m.index + m[0].length)
      const q = [...range.getClientRects()].find((x) => x.width > 0)
      if (!q) continue
      // Both ends of the word: a pinned column may cover the end alone.
      for (const x of [q.left + 1, q.right - 1]) {
        const hit = document.elementFromPoint(x, q.top + q.height / 2)
        if (hit && !td.contains(hit)) faults.push(`"${m[0]}" lies under ${hit.tagName.toLowerCase()}.${hit.className}`)
      }
    }
  }
  return faults
}

// The cell of `tr` under the column headed `label`.
async function cell(page, rowText, label) {
  const row = page.locator('tbody tr', { hasText: rowText }).first()
  await row.waitFor()
  const index = await row.evaluate((tr, l) => {
    const heads = [...tr.closest('table').querySelectorAll('thead th')].map((th) => th.innerText.trim())
    return heads.findIndex((t) => t.startsWith(l))
  }, label)
  assert.ok(index >= 0, `no column ${label}`)
  return row.locator('td').nth(index)
}

// Runs in the page: where the first row of the list lies against the window's height.
function firstRowInView() {
  const tr = document.querySelector('tbody tr')
  if (!tr) return 'no row'
  const r = tr.getBoundingClientRect()
  // Its first lines at least: a row of a long name is taller than the window.
  return r.top >= 0 && r.top + Math.min(r.height, 48) <= innerHeight ? 'in view' : `first row at ${Math.round(r.top)}–${Math.round(r.bottom)} px of ${innerHeight}`
}

describe('tables', () => {
  let h
  let b
  withHarnessAndBrowser((harness, browser) => ((h = harness), (b = browser)))
  before(() => mkdirSync(SHOTS, { recursive: true }))

  it('read whole at the sizes a practice uses', async () => {
    const folders = await seedPractice(h, T1)
    await h.control('bind', { tenant: T2, company_name: LONG_NAME, company_uuid: CLOUD_COMPANY })
    // An order for a device that is not there fails with its reason; a result of a six-digit patient number.
    await h.control('cloud_open_jobs', {
      jobs: [
        examJob('0b6f4d0e-1c1a-4c3e-9a55-000000000101', 'ekg', '4711'),
        examJob('0b6f4d0e-1c1a-4c3e-9a55-000000000102', 'ekg', '4712', 'Beispiel', 'Berta'),
        examJob('0b6f4d0e-1c1a-4c3e-9a55-000000000103', 'gibt-es-nicht', '4713', 'Unbekannt-Lüdenscheidt', LONG_FIRST),
      ],
    })
    await value(h, 'poll_jobs_now')
    await until('the failed order', async () => (await value(h, 'recent_jobs', { limit: 200 })).some((j) => j.status === 'failed'))
    writeImport(folders.importDir, 'nummer.gdt', result6310('777880', 'Schmidt-Grosskopf', 'Hannelore'))
    await until('the result of 777880', async () =>
      (await value(h, 'list_results', { limit: 500 })).some((r) => (r.patient_label ?? '').startsWith('Schmidt')),
    )
    const failures = []
    const check = (what, faults) => {
      if (faults.length) failures.push(`${what}: ${faults.join('; ')}`)
    }
    for (const size of SIZES) {
      const at = size.join('×')
      await b.page.setViewportSize({ width: size[0], height: size[1] })

      await openPage(b.page, h.url, '/jobs')
      await waitForRoute(b.page, '/jobs')
      const reason = await cell(b.page, 'Unbekannt', 'Fehler')
      await b.page.screenshot({ path: join(SHOTS, `tables-jobs-${size[0]}x${size[1]}.png`) })
      if (size[0] >= 800) check(`jobs "Fehler" at ${at}`, await reason.evaluate(cellFaults))
      if (size[0] === 600) check(`jobs at ${at}`, [await b.page.evaluate(firstRowInView)].filter((f) => f !== 'in view'))

      await openPage(b.page, h.url, '/results')
      await waitForRoute(b.page, '/results')
      const row = b.page.locator('tbody tr', { hasText: 'Schmidt' }).first()
      await row.waitFor()
      await b.page.screenshot({ path: join(SHOTS, `tables-results-${size[0]}x${size[1]}.png`) })
      // Every cell that shows a number shows all of its digits.
      const numbers = await row.evaluate((tr, f) => {
        const faults = []
        const fn = new Function(`return ${f}`)()
        for (const td of tr.querySelectorAll('td')) {
          if (/\d/.test(td.innerText)) faults.push(...fn(td).filter((x) => !x.startsWith('the cell lies')))
        }
        return faults
      }, cellFaults.toString())
      if (size[0] === 600) {
        check(`results at ${at}`, numbers)
        check(`results at ${at}`, [await b.page.evaluate(firstRowInView)].filter((f) => f !== 'in view'))
      }

      await openPage(b.page, h.url, '/accounts')
      await waitForRoute(b.page, '/accounts')
      const since = await cell(b.page, 'Kolleginnen', 'Verbunden seit')
      await b.page.screenshot({ path: join(SHOTS, `tables-accounts-${size[0]}x${size[1]}.png`) })
      if (size[0] === 800) {
        await since.scrollIntoViewIfNeeded()
        check(`accounts "Verbunden seit" at ${at}`, (await since.evaluate(cellFaults)).filter((x) => !x.startsWith('the cell lies')))
      }
      if (size[0] === 600) check(`accounts at ${at}`, [await b.page.evaluate(firstRowInView)].filter((f) => f !== 'in view'))

      await openPage(b.page, h.url, '/devices')
      await waitForRoute(b.page, '/devices')
      await b.page.locator('tbody tr', { hasText: 'EKG' }).first().waitFor()
      if (size[0] === 600) check(`devices at ${at}`, [await b.page.evaluate(firstRowInView)].filter((f) => f !== 'in view'))
    }
    assert.deepEqual(failures, [])
  })
})
