// The page at its largest lists in Debian's chromium through the browser harness: the results page with the
// 1,000 rows the core hands at most and the jobs page with 200. Times filtering, sorting and paging (until the
// DOM is updated and until the next frame), counts long tasks (> 50 ms) while polls bring unchanged rows, and
// measures the frame's first contentful paint.
//   VC_PAGE_HARNESS=build/tests/support/page_harness/vc_page_harness VC_PAGE_DIST=build/page-dist \
//     node bench/page_scale.mjs
// The list answers are made here (the harness forwards every other command to the real dispatcher).
import { launchBrowser, openPage, startHarness, until } from '../apps/desktop/src/e2e/harness.mjs'

const T1 = '11111111-1111-4111-8111-111111111111'
const REPEAT = 15
const POLLS = 3
const now = Math.floor(Date.now() / 1000)
const uuid = (prefix, i) => `${prefix}-0000-4000-8000-${String(i).padStart(12, '0')}`
const SURNAMES = ['Muster', 'Beispiel', 'Huber', 'Gruber', 'Wagner', 'Bauer', 'Pichler', 'Moser', 'Mayer', 'Steiner']
const FIRST = ['Anna', 'Berta', 'Clemens', 'Dora', 'Emil', 'Franz', 'Greta', 'Hans']
const STATES = ['open', 'assigned', 'uploaded', 'uploaded', 'uploaded']

const results = Array.from({ length: 1000 }, (_, i) => {
  const state = STATES[i % STATES.length]
  return {
    result_id: uuid('4b6f4d0e', i),
    tenant_id: T1,
    device_id: `dev-${i % 4}`,
    device_name: ['EKG Raum 1', 'EKG Raum 2', 'Spirometer', 'Labor'][i % 4],
    created_at: now - i * 3000,
    uploaded_at: state === 'uploaded' ? now - i * 3000 + 60 : null,
    match_state: state === 'open' ? 'open' : 'assigned',
    value_count: 1 + (i % 7),
    attachment_count: i % 3,
    patient_label: `${SURNAMES[i % 10]}, ${FIRST[i % 8]}`,
    patient_geburtsdatum: `${String(1 + (i % 28)).padStart(2, '0')}0${1 + (i % 9)}19${50 + (i % 50)}`,
    patient_ref: String(1000 + i),
    customer_label: state === 'open' ? null : `${SURNAMES[i % 10]}, ${FIRST[i % 8]}`,
    customer_url: state === 'open' ? null : `https://vartel.example/kunden/${i}`,
    upload_error: null,
    skipped_files: [],
  }
})
const JOB_STATES = ['received', 'sent_to_device', 'awaiting_result', 'result_processed', 'uploaded', 'failed', 'timeout']
const jobs = Array.from({ length: 200 }, (_, i) => ({
  job_id: uuid('0b6f4d0e', i),
  tenant_id: T1,
  created_at: now - i * 1800,
  status: JOB_STATES[i % JOB_STATES.length],
  kind: i % 5 === 0 ? 'gdt_file' : 'exam_order',
  patient_name: `${SURNAMES[i % 10]}, ${FIRST[i % 8]}`,
  patient_geburtsdatum: '01011970',
  error: i % 7 === 5 ? 'Gerät antwortet nicht' : null,
}))
const LISTS = { list_results: results, recent_jobs: jobs }

// Runs in the page: the time until Vue has updated the DOM and until the next frame is drawn (style, layout).
async function measure({ selector, kind, values, repeat }) {
  const el = document.querySelector(selector)
  if (!el) throw new Error(`no ${selector}`)
  const out = []
  for (let i = 0; i < repeat; i++) {
    const v = values[i % values.length]
    const t0 = performance.now()
    if (kind === 'input') {
      el.value = v
      el.dispatchEvent(new Event('input'))
    } else if (kind === 'select') {
      el.value = v
      el.dispatchEvent(new Event('change'))
    } else if (kind === 'sort') {
      ;[...el.querySelectorAll('button')].find((x) => x.textContent.trim().startsWith(v)).click()
    } else {
      el.querySelector(v).click()
    }
    // Vue patches the DOM in the microtask that the change queued: awaiting one after it finds the patch done.
    await Promise.resolve()
    await Promise.resolve()
    const dom = performance.now() - t0
    await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)))
    out.push({ dom, frame: performance.now() - t0 })
  }
  if (kind === 'input' || kind === 'select') {
    el.value = ''
    el.dispatchEvent(new Event(kind === 'input' ? 'input' : 'change'))
    await new Promise((r) => setTimeout(r, 0))
  }
  return out
}

function summary(samples) {
  const pick = (k) => samples.map((s) => s[k]).sort((a, b) => a - b)
  const med = (a) => a[Math.floor(a.length / 2)]
  const dom = pick('dom')
  const frame = pick('frame')
  return `DOM median ${med(dom).toFixed(1)} ms, max ${dom.at(-1).toFixed(1)} ms; next frame median ${med(frame).toFixed(1)} ms, max ${frame.at(-1).toFixed(1)} ms`
}

const h = await startHarness()
const b = await launchBrowser()
const page = b.page
let served = { list_results: 0, recent_jobs: 0 }
await page.route('**/__invoke', async (route) => {
  const call = JSON.parse(route.request().postData() ?? '{}')
  if (call.cmd in LISTS) {
    served[call.cmd] += 1
    return route.fulfill({ json: { ok: true, value: LISTS[call.cmd] } })
  }
  return route.continue()
})
await h.control('bind', { tenant: T1, company_name: 'Praxis Dr. Test', company_uuid: 'c1' })

// First contentful paint of the frame: fresh documents of the start page.
const fcp = []
for (let i = 0; i < 7; i++) {
  await openPage(page, h.url, '/')
  await page.getByRole('navigation', { name: 'Navigation' }).waitFor()
  fcp.push(await page.evaluate(() => performance.getEntriesByName('first-contentful-paint')[0]?.startTime ?? -1))
}
fcp.sort((a, b) => a - b)
console.log(`first contentful paint: median ${fcp[3].toFixed(0)} ms, min ${fcp[0].toFixed(0)} ms, max ${fcp.at(-1).toFixed(0)} ms`)

const pages = [
  {
    route: '/results',
    cmd: 'list_results',
    rows: 1000,
    steps: [
      ['filter: search', { selector: '#result-search', kind: 'input', values: ['muster', 'hub', 'anna', '1970', ''] }],
      ['filter: status', { selector: '#result-status-filter', kind: 'select', values: ['string:open', 'string:uploaded', ''] }],
      ['sort: patient', { selector: 'thead', kind: 'sort', values: ['Patient'] }],
      ['page: next and back', { selector: '.pagination', kind: 'click', values: ['button:last-child', 'button:first-child'] }],
    ],
  },
  {
    route: '/jobs',
    cmd: 'recent_jobs',
    rows: 200,
    steps: [
      ['filter: search', { selector: '#job-search', kind: 'input', values: ['muster', 'gerät', 'anna', ''] }],
      ['filter: status', { selector: '#job-status-filter', kind: 'select', values: ['string:failed', 'string:uploaded', ''] }],
      ['sort: patient', { selector: 'thead', kind: 'sort', values: ['Patient'] }],
      ['page: next and back', { selector: '.pagination', kind: 'click', values: ['button:last-child', 'button:first-child'] }],
    ],
  },
]
for (const p of pages) {
  await openPage(page, h.url, p.route)
  await page.locator('.pagination').waitFor()
  console.log(`${p.route} with ${p.rows} rows`)
  for (const [name, step] of p.steps) {
    const samples = await page.evaluate(measure, { ...step, repeat: REPEAT })
    console.log(`  ${name.padEnd(16)} ${summary(samples)}`)
  }
  // Polls with unchanged rows: long tasks from the first poll after this mark on.
  await page.evaluate(() => {
    window.__long = []
    new PerformanceObserver((l) => window.__long.push(...l.getEntries().map((e) => e.duration))).observe({ type: 'longtask' })
  })
  const start = served[p.cmd]
  await until(`${POLLS} polls`, () => served[p.cmd] >= start + POLLS + 1, 60000)
  const long = await page.evaluate(() => window.__long)
  console.log(`  ${POLLS} polls of unchanged rows: ${long.length} long tasks${long.length ? ` (${long.map((d) => d.toFixed(0)).join(', ')} ms)` : ''}`)
}

await b.close()
await h.stop()
