import { mount } from '@vue/test-utils'
import { describe, expect, it } from 'vitest'
import { nextTick, type Component } from 'vue'
import GenericTable from '../components/DataTable.vue'
import type { Column, FilterDef } from '../components/dataTable'

interface Row {
  id: number
  name: string
  n: number
  device: string | null
  ts: number
}

// Mounted without its row type: the props below are plain objects.
const DataTable = GenericTable as Component

const now = Math.floor(Date.now() / 1000)
// Row i is i days and a minute old: none lies on a period's boundary, whenever the filter runs.
const rows = (count: number): Row[] =>
  Array.from({ length: count }, (_, i) => ({ id: i, name: `Zeile ${i}`, n: i, device: i % 2 ? 'EKG' : 'Labor', ts: now - i * 86400 - 60 }))

const columns: Column<Row>[] = [
  { key: 'name', label: 'Name', text: (r) => r.name, sortValue: (r) => r.name },
  { key: 'n', label: 'Zahl', text: (r) => String(r.n), sortValue: (r) => r.n, initialDirection: 'desc' },
  { key: 'device', label: 'Gerät', text: (r) => r.device ?? '' },
]
const deviceFilter: FilterDef<Row> = { id: 'f-dev', label: 'Gerät', allLabel: 'Alle Geräte', value: (r) => r.device, format: (v) => String(v) }

function make(data: Row[], extra: Record<string, unknown> = {}) {
  return mount(DataTable, {
    props: {
      rows: data,
      columns,
      rowKey: (r: Row) => r.id,
      emptyText: 'Keine Einträge',
      filteredEmptyText: 'Nichts passt',
      search: { id: 's', placeholder: 'Suchen', text: (r: Row) => r.name },
      filters: [deviceFilter],
      period: { id: 'p', timestamp: (r: Row) => r.ts },
      paginate: true,
      ...extra,
    },
  })
}

const cellTexts = (w: ReturnType<typeof make>, col: number) =>
  w.findAll('tbody tr').map((tr) => tr.findAll('td')[col].text())

describe('DataTable', () => {
  it.each([
    [26, 25, 'Seite 1 von 2'],
    [25, 25, null],
    [51, 25, 'Seite 1 von 3'],
  ])('%i rows show %i and pagination %s', (count, shown, bar) => {
    const w = make(rows(count))
    expect(w.findAll('tbody tr')).toHaveLength(shown)
    const text = w.find('.pagination').exists() ? w.find('.pagination span').text() : null
    expect(text).toBe(bar)
  })

  it('the last page holds the rest; Weiter is disabled there', async () => {
    const w = make(rows(26))
    await w.findAll('.pagination button')[1].trigger('click')
    expect(w.findAll('tbody tr')).toHaveLength(1)
    expect(w.find('.pagination span').text()).toBe('Seite 2 von 2')
    expect(w.findAll('.pagination button')[1].attributes('disabled')).toBeDefined()
  })

  it('empty texts and the reset button', async () => {
    const none = make([])
    expect(none.find('.empty-state').text()).toBe('Keine Einträge')
    expect(none.text()).not.toContain('Filter zurücksetzen')

    const w = make(rows(3))
    await w.find('input[type=search]').setValue('gibt es nicht')
    expect(w.find('.empty-state').text()).toBe('Nichts passt')
    await w.find('button.reset').trigger('click')
    expect(w.findAll('tbody tr')).toHaveLength(3)
  })

  it('an error replaces table and empty text, without reset', async () => {
    const w = make(rows(3), { error: 'SQLite-Fehler: kaputt' })
    await w.find('input[type=search]').setValue('xyz')
    expect(w.find('[role=alert]').text()).toBe('SQLite-Fehler: kaputt')
    expect(w.find('table').exists()).toBe(false)
    expect(w.find('.empty-state').exists()).toBe(false)
    expect(w.text()).not.toContain('Filter zurücksetzen')
  })

  it('filter, search and period each narrow the rows and return to page 1', async () => {
    const w = make(rows(60))
    await w.findAll('.pagination button')[1].trigger('click')
    const selects = w.findAll('select')
    const choices = selects[0].findAll('option').map((o) => o.text())
    expect(choices).toEqual(['Alle Geräte', 'EKG', 'Labor'])
    await selects[0].setValue(selects[0].findAll('option')[1].element.value)
    expect(w.find('.pagination span').text()).toBe('Seite 1 von 2') // 30 EKG rows
    await selects[1].setValue('7d')
    expect(cellTexts(w, 2).every((t) => t === 'EKG')).toBe(true)
    expect(w.findAll('tbody tr')).toHaveLength(3) // EKG rows 1, 3, 5 are younger than 7 days
    await w.find('input[type=search]').setValue('ZEILE 5')
    expect(cellTexts(w, 0)).toEqual(['Zeile 5'])
  })

  it('a chosen filter value that vanishes from the rows falls back to all', async () => {
    const w = make(rows(4))
    const sel = w.findAll('select')[0]
    await sel.setValue(sel.findAll('option')[1].element.value) // EKG
    await w.setProps({ rows: rows(4).map((r) => ({ ...r, device: 'Labor' })) })
    await nextTick()
    expect((w.findAll('select')[0].element as HTMLSelectElement).value).toBe('')
    expect(w.findAll('tbody tr')).toHaveLength(4)
  })

  it('sorting: numbers numerically, text as de-AT, initial direction, flip, aria-sort', async () => {
    const data: Row[] = ['Zebra', 'Äpfel', 'apfel', 'Birne'].map((name, i) => ({ id: i, name, n: [10, 2, 33, 1][i], device: null, ts: now }))
    const w = make(data, { paginate: false })
    const headers = () => w.findAll('th')
    await headers()[1].find('button').trigger('click')
    expect(cellTexts(w, 1)).toEqual(['33', '10', '2', '1']) // desc first for this column
    expect(headers()[1].attributes('aria-sort')).toBe('descending')
    await headers()[1].find('button').trigger('click')
    expect(cellTexts(w, 1)).toEqual(['1', '2', '10', '33'])
    await headers()[0].find('button').trigger('click')
    expect(cellTexts(w, 0)).toEqual(['apfel', 'Äpfel', 'Birne', 'Zebra'])
    expect(headers()[0].text()).toBe('Name ↑')
    expect(headers()[1].attributes('aria-sort')).toBe('none')
    expect(headers()[2].attributes('aria-sort')).toBeUndefined() // not sortable: no state
  })

  it('cell slots replace the text', () => {
    const w = mount(DataTable, {
      props: { rows: rows(1), columns, rowKey: (r: Row) => r.id, emptyText: '-' },
      slots: { 'cell-name': '<b class="slotted">{{ params.row.name }}</b>' },
    })
    expect(w.find('.slotted').text()).toBe('Zeile 0')
    expect(w.find('.filter-bar').exists()).toBe(false)
  })
})
