import { mount } from '@vue/test-utils'
import { describe, expect, it } from 'vitest'
import ActionMenu from '../components/ActionMenu.vue'

const options = [
  { key: 'delete', label: 'Löschen', destructive: true },
  { key: 'open', label: 'Öffnen' },
  { key: 'retry', label: 'Erneut senden' },
]

async function opened() {
  const w = mount(ActionMenu, { props: { options }, attachTo: document.body })
  await w.find('button[aria-haspopup]').trigger('click')
  await new Promise((r) => setTimeout(r, 0))
  return w
}

const activeLabel = (w: Awaited<ReturnType<typeof opened>>) => w.find('.item.active').exists() ? w.find('.item.active').text() : null

describe('ActionMenu', () => {
  it('orders the destructive options last behind a separator', async () => {
    const w = await opened()
    expect(w.findAll('[role=menu] > *').map((e) => (e.classes('separator') ? '—' : e.text()))).toEqual(['Öffnen', 'Erneut senden', '—', 'Löschen'])
    expect(w.emitted('open')).toHaveLength(1)
    w.unmount()
  })

  it('with only destructive options the separator stands first', async () => {
    const w = mount(ActionMenu, { props: { options: [options[0]] } })
    await w.find('button').trigger('click')
    expect(w.find('[role=menu]').element.firstElementChild?.classList.contains('separator')).toBe(true)
  })

  it('renders nothing without options', () => {
    expect(mount(ActionMenu, { props: { options: [] } }).find('button').exists()).toBe(false)
  })

  // keys pressed from a freshly opened menu -> the active option afterwards
  const keys: [string, string[], string | null][] = [
    ['down from none is the first', ['ArrowDown'], 'Öffnen'],
    ['up from none is the last', ['ArrowUp'], 'Löschen'],
    ['down wraps from the last', ['End', 'ArrowDown'], 'Öffnen'],
    ['up wraps from the first', ['Home', 'ArrowUp'], 'Löschen'],
    ['down twice', ['ArrowDown', 'ArrowDown'], 'Erneut senden'],
    ['end then up', ['End', 'ArrowUp'], 'Erneut senden'],
  ]
  it.each(keys)('%s', async (_n, seq, want) => {
    const w = await opened()
    for (const k of seq) await w.find('[role=menu]').trigger('keydown', { key: k })
    expect(activeLabel(w)).toBe(want)
    expect((document.activeElement as HTMLElement | null)?.textContent?.trim()).toBe(want)
    w.unmount()
  })

  it.each([['Enter'], [' ']])('%j chooses the active option after closing', async (key) => {
    const w = await opened()
    const menu = w.find('[role=menu]')
    await menu.trigger('keydown', { key: 'ArrowDown' })
    await menu.trigger('keydown', { key: 'ArrowDown' })
    await menu.trigger('keydown', { key })
    expect(w.emitted('select')).toEqual([['retry']])
    expect(w.emitted('close')).toHaveLength(1)
    expect(w.find('[role=menu]').exists()).toBe(false)
    w.unmount()
  })

  it('Enter with no active option chooses nothing; Escape closes and focuses the trigger', async () => {
    const w = await opened()
    await w.find('[role=menu]').trigger('keydown', { key: 'Enter' })
    expect(w.emitted('select')).toBeUndefined()
    await w.find('[role=menu]').trigger('keydown', { key: 'Escape' })
    expect(w.find('[role=menu]').exists()).toBe(false)
    expect(document.activeElement).toBe(w.find('button[aria-haspopup]').element)
    w.unmount()
  })

  it('a press outside closes, one inside does not', async () => {
    const w = await opened()
    w.find('[role=menu]').element.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }))
    expect(w.find('[role=menu]').exists()).toBe(true)
    document.body.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }))
    await w.vm.$nextTick()
    expect(w.find('[role=menu]').exists()).toBe(false)
    expect(w.emitted('close')).toHaveLength(1)
    w.unmount()
  })
})
