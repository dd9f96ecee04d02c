// The tables at the sizes a practice uses, with long German data: the reason of a failed order reads whole at
// 800×600 and up, no number of a results cell is cut at any size, the accounts table reads whole without a
// sideways scroll (no pinned column over "Verbunden seit") at 800×600 and up, and the first row of every list
// shows without scrolling at 600×400. Screenshots (PNG in the build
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

// Runs in the page: the faults of the cells of `tr` that show a number (`f`: cellFaults as text); a cell beyond
// the box of a table that scrolls sideways is reached by scrolling.
function numberFaults(tr, f) {
  const fn = new Function(`return ${f}`)()
  const faults = []
  for (const td of tr.querySelectorAll('td')) {
    if (td.offsetParent !== null && /\d/.test(td.innerText)) faults.push(...fn(td).filter((x) => !x.startsWith('the cell lies')))
  }
  return faults
}

// Runs in the page: the faults of every shown cell of `tr` (`f`: cellFaults as text), and a table box that
// scrolls sideways, which hides a part of the row or lets the pinned column lie over it.
function rowFaults(tr, f) {
  const fn = new Function(`return ${f}`)()
  const frame = tr.closest('.table-frame')
  const faults = []
  if (frame.scrollWidth > frame.clientWidth + 1) faults.push(`the table is ${frame.scrollWidth} px wide in a box of ${frame.clientWidth} px`)
  for (const td of tr.querySelectorAll('td')) if (td.offsetParent !== null) faults.push(...fn(td))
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
    // Patient numbers of six and of ten digits (the longest GDT gives), the second under a long name (in ASCII:
    // the file names no character set).
    writeImport(folders.importDir, 'nummer.gdt', result6310('777880', 'Schmidt-Grosskopf', 'Hannelore'))
    const longFirst = 'Maximiliane Anneliese Josefine Baerbel Doerte Ursula Hannelore Friederike Graefine'
    writeImport(folders.importDir, 'lang.gdt', result6310('7778804711', 'Zwiebelhuber-Luedenscheidt', longFirst))
    await until('the results of 777880 and 7778804711', async () => {
      const labels = (await value(h, 'list_results', { limit: 500 })).map((r) => r.patient_label ?? '')
      return labels.some((l) => l.startsWith('Schmidt')) && labels.some((l) => l.startsWith('Zwiebelhuber'))
    })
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
      await b.page.locator('tbody tr', { hasText: 'Schmidt' }).first().waitFor()
      await b.page.locator('tbody tr', { hasText: 'Zwiebelhuber' }).first().waitFor()
      await b.page.screenshot({ path: join(SHOTS, `tables-results-${size[0]}x${size[1]}.png`) })
      // Every cell that shows a number shows all of its digits, the patient's number among them.
      for (const [name, number] of [
        ['Schmidt', '777880'],
        ['Zwiebelhuber', '7778804711'],
      ]) {
        const row = b.page.locator('tbody tr', { hasText: name }).first()
        const shown = await row.evaluate((tr) => tr.innerText)
        if (!shown.includes(number)) failures.push(`results at ${at}: the row of ${name} shows no ${number}`)
        check(`results of ${number} at ${at}`, await row.evaluate(numberFaults, cellFaults.toString()))
      }
      if (size[0] === 600) check(`results at ${at}`, [await b.page.evaluate(firstRowInView)].filter((f) => f !== 'in view'))
      // The rows of the numbers themselves, below the fold of a low window.
      await b.page.locator('tbody tr', { hasText: 'Zwiebelhuber' }).first().scrollIntoViewIfNeeded()
      await b.page.screenshot({ path: join(SHOTS, `tables-results-rows-${size[0]}x${size[1]}.png`) })

      await openPage(b.page, h.url, '/accounts')
      await waitForRoute(b.page, '/accounts')
      const since = await cell(b.page, 'Kolleginnen', 'Verbunden seit')
      await b.page.screenshot({ path: join(SHOTS, `tables-accounts-${size[0]}x${size[1]}.png`) })
      if (size[0] >= 800) {
        // The whole row in the table's box, every cell of it read whole, and since when it is connected shown
        // either in its column or under the account.
        const row = b.page.locator('tbody tr', { hasText: 'Kolleginnen' }).first()
        check(`accounts at ${at}`, await row.evaluate(rowFaults, cellFaults.toString()))
        const sinceText = (await since.evaluate((td) => td.textContent)).trim()
        const shown = await row.evaluate((tr) => tr.innerText + ' ' + tr.closest('table').querySelector('thead').innerText)
        if (!shown.includes('Verbunden seit') || !shown.includes(sinceText)) failures.push(`accounts at ${at}: "Verbunden seit ${sinceText}" not shown`)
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
