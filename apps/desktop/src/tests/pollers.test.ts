import { mount } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h, isReactive, watch } from 'vue'
import { flush, installBridge } from './bridge'

// Fresh module state per test: the pollers keep one value and one timer per page load.
async function load() {
  vi.resetModules()
  const link = await import('../composables/useLinkStatus')
  const update = await import('../composables/useUpdateStatus')
  return { link, update }
}

const paired = { paired: true, engine_running: true, engine_starting: false, accounts: [], open_results: 0 }

describe('shared pollers', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  const pollers = [
    { name: 'link status', cmd: 'get_link_status', period: 3000, use: (m: Awaited<ReturnType<typeof load>>) => m.link.useLinkStatus },
    { name: 'update status', cmd: 'get_update_status', period: 60000, use: (m: Awaited<ReturnType<typeof load>>) => m.update.useUpdateStatus },
  ]

  it.each(pollers)('$name: two consumers share one timer, the last one stops it', async ({ cmd, period, use }) => {
    const bridge = installBridge({ [cmd]: () => paired })
    const mod = await load()
    const useIt = use(mod)
    const Consumer = defineComponent({ setup: () => { useIt(); return () => h('div') } })

    const a = mount(Consumer)
    const b = mount(Consumer)
    await flush()
    expect(bridge.count(cmd)).toBe(1) // fetched once at the first mount

    vi.advanceTimersByTime(period)
    expect(bridge.count(cmd)).toBe(2) // one timer, not two

    a.unmount()
    vi.advanceTimersByTime(period)
    expect(bridge.count(cmd)).toBe(3)

    b.unmount()
    vi.advanceTimersByTime(period * 3)
    expect(bridge.count(cmd)).toBe(3)
  })

  it('pollers of one period share one tick; a stop is undone once, the last one ends the timer', async () => {
    vi.resetModules()
    const { every } = await import('../composables/pollClock')
    const seen: string[] = []
    const stopA = every(3000, () => seen.push(`a${Date.now()}`))
    vi.advanceTimersByTime(1000)
    const stopB = every(3000, () => seen.push(`b${Date.now()}`))
    const stopOther = every(60000, () => seen.push('slow'))
    vi.advanceTimersByTime(2000)
    const t = Date.now()
    expect(seen).toEqual([`a${t}`, `b${t}`])
    stopA()
    stopA()
    vi.advanceTimersByTime(3000)
    expect(seen).toEqual([`a${t}`, `b${t}`, `b${t + 3000}`])
    stopB()
    stopOther()
    expect(vi.getTimerCount()).toBe(0)
    const stopC = every(3000, () => seen.push('c'))
    vi.advanceTimersByTime(3000)
    expect(seen.at(-1)).toBe('c')
    stopC()
  })

  it('the polls of one tick go to the program together, those of another period apart', async () => {
    const bridge = installBridge({ get_link_status: () => paired, get_overview_counters: () => ({}) })
    vi.resetModules()
    const { every } = await import('../composables/pollClock')
    const api = await import('../api')
    const stops = [
      every(3000, () => void api.getLinkStatus()),
      every(3000, () => void api.getOverviewCounters()),
      every(60000, () => void api.getUpdateStatus()),
    ]
    vi.advanceTimersByTime(60000)
    expect(bridge.batches).toHaveLength(21)
    expect(bridge.batches.filter((b) => b.length === 2)).toHaveLength(20)
    expect(bridge.batches.every((b) => b.length === 2 ? b.join() === 'get_link_status,get_overview_counters' : b.join() === 'get_update_status')).toBe(true)
    expect(bridge.calls).toHaveLength(41) // nothing outside the batches
    for (const stop of stops) stop()
  })

  describe('while the document is hidden', () => {
    let state: DocumentVisibilityState = 'visible'
    function show(next: DocumentVisibilityState): void {
      state = next
      document.dispatchEvent(new Event('visibilitychange'))
    }
    beforeEach(() => {
      state = 'visible'
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => state })
    })
    afterEach(() => {
      delete (document as { visibilityState?: unknown }).visibilityState
    })

    it('the timers rest, and on show every clock ticks at once in one message, then keeps its period', async () => {
      const bridge = installBridge({ get_link_status: () => paired, get_overview_counters: () => ({}) })
      vi.resetModules()
      const { every } = await import('../composables/pollClock')
      const api = await import('../api')
      const stops = [
        every(3000, () => void api.getLinkStatus()),
        every(3000, () => void api.getOverviewCounters()),
        every(60000, () => void api.getUpdateStatus()),
      ]
      vi.advanceTimersByTime(3000)
      expect(bridge.batches).toEqual([['get_link_status', 'get_overview_counters']])

      show('hidden')
      expect(vi.getTimerCount()).toBe(0)
      vi.advanceTimersByTime(600000)
      expect(bridge.calls).toHaveLength(2)

      vi.advanceTimersByTime(1000)
      show('visible')
      expect(bridge.batches.slice(1)).toEqual([['get_link_status', 'get_overview_counters', 'get_update_status']])
      // The period counts from the show, not from the last tick before the hiding.
      vi.advanceTimersByTime(2999)
      expect(bridge.calls).toHaveLength(5)
      vi.advanceTimersByTime(1)
      expect(bridge.batches.at(-1)).toEqual(['get_link_status', 'get_overview_counters'])
      vi.advanceTimersByTime(57000)
      expect(bridge.count('get_update_status')).toBe(2)

      // A show while shown is no reason to poll.
      const before = bridge.calls.length
      show('visible')
      expect(bridge.calls).toHaveLength(before)
      for (const stop of stops) stop()
      expect(vi.getTimerCount()).toBe(0)
    })

    it('a clock started while hidden waits for the show; one stopped meanwhile never ticks', async () => {
      const bridge = installBridge({ get_link_status: () => paired, recent_jobs: () => [] })
      vi.resetModules()
      const { every } = await import('../composables/pollClock')
      const api = await import('../api')
      show('hidden')
      const stopLink = every(3000, () => void api.getLinkStatus())
      const stopJobs = every(5000, () => void api.recentJobs(200))
      vi.advanceTimersByTime(60000)
      stopJobs()
      expect(bridge.calls).toHaveLength(0)
      show('visible')
      expect(bridge.batches).toEqual([['get_link_status']])
      vi.advanceTimersByTime(3000)
      expect(bridge.count('get_link_status')).toBe(2)
      stopLink()
    })

    it('the link status shown after the window was closed is the one asked for on show', async () => {
      let answer: object = paired
      const bridge = installBridge({ get_link_status: () => structuredClone(answer) })
      const { link } = await load()
      const C = defineComponent({ setup: () => { link.useLinkStatus(); return () => h('div') } })
      const w = mount(C)
      await flush()
      show('hidden')
      answer = { ...paired, paired: false }
      vi.advanceTimersByTime(30000)
      await flush()
      expect(bridge.count('get_link_status')).toBe(1)
      expect(link.linkStatus.value).toEqual(paired)
      show('visible')
      await flush()
      expect(link.linkStatus.value).toEqual(answer)
      w.unmount()
    })
  })

  it('a failed poll keeps the last value', async () => {
    let fail = false
    installBridge({ get_link_status: () => (fail ? Promise.reject('weg') : paired) })
    const { link } = await load()
    const C = defineComponent({ setup: () => { link.useLinkStatus(); return () => h('div') } })
    const w = mount(C)
    await flush()
    expect(link.linkStatus.value).toEqual(paired)
    fail = true
    vi.advanceTimersByTime(3000)
    await flush()
    expect(link.linkStatus.value).toEqual(paired)
    w.unmount()
  })

  it('an unchanged answer leaves the value alone, a changed one replaces it', async () => {
    let answer: object = paired
    installBridge({ get_link_status: () => structuredClone(answer) })
    const { link } = await load()
    const seen: unknown[] = []
    const C = defineComponent({
      setup: () => {
        const { status } = link.useLinkStatus()
        watch(status, (s) => seen.push(s))
        return () => h('div')
      },
    })
    const w = mount(C)
    await flush()
    expect(seen).toEqual([paired])
    const first = link.linkStatus.value
    // The answer itself is kept, not a reactive copy that each tick's comparison would read through.
    expect(isReactive(first)).toBe(false)

    vi.advanceTimersByTime(3000)
    await flush()
    expect(seen).toHaveLength(1)
    expect(link.linkStatus.value).toBe(first)

    answer = { ...paired, open_results: 2 }
    vi.advanceTimersByTime(3000)
    await flush()
    expect(seen).toEqual([paired, answer])
    expect(link.linkStatus.value).toEqual(answer)
    w.unmount()
  })

  it('ensureLoaded fetches once while nothing is known and never starts the timer', async () => {
    const bridge = installBridge({ get_link_status: () => paired })
    const { link } = await load()
    await expect(link.ensureLoaded()).resolves.toEqual(paired)
    await link.ensureLoaded()
    expect(bridge.count('get_link_status')).toBe(1)
    vi.advanceTimersByTime(30000)
    expect(bridge.count('get_link_status')).toBe(1)
  })

  it('ensureLoaded answers null while the core is unreachable', async () => {
    installBridge({ get_link_status: () => Promise.reject('Command get_link_status not found') })
    const { link } = await load()
    await expect(link.ensureLoaded()).resolves.toBeNull()
  })
})

describe('update action', () => {
  async function loadAction() {
    vi.resetModules()
    const action = await import('../composables/useUpdateAction')
    const status = await import('../composables/useUpdateStatus')
    return { ...action, updateStatus: status.updateStatus }
  }

  it.each([
    ['available', false, 'Herunterladen'],
    ['available', true, 'Wird geladen …'],
    ['ready', false, 'Jetzt neu starten'],
    ['ready', true, 'Jetzt neu starten'],
    ['failed', false, null],
    ['idle', true, null],
    [null, false, null],
  ] as const)('label of %s while busy=%s: %s', async (state, busy, want) => {
    const { updateActionLabel } = await loadAction()
    expect(updateActionLabel(state, busy)).toBe(want)
  })

  it('ready without an open job restarts at once, with one it asks once', async () => {
    for (const safe of [true, false]) {
      const bridge = installBridge({ update_safe_to_install: () => safe, restart_app: () => new Promise(() => {}) })
      const { useUpdateAction, updateStatus } = await loadAction()
      updateStatus.value = { state: 'ready', version: '1.2.0', message: null }
      const a = useUpdateAction()
      await a.runAction()
      await useUpdateAction().runAction() // a second place triggering the same action
      expect(bridge.count('restart_app') > 0).toBe(safe)
      expect(a.restartAsk.value).toBe(!safe)
      expect(a.restarting.value).toBe(safe)
    }
  })

  it('a failing safety question asks the user', async () => {
    const bridge = installBridge({ update_safe_to_install: () => Promise.reject('weg') })
    const { useUpdateAction, updateStatus } = await loadAction()
    updateStatus.value = { state: 'ready', version: null, message: null }
    const a = useUpdateAction()
    await a.runAction()
    expect(a.restartAsk.value).toBe(true)
    expect(bridge.count('restart_app')).toBe(0)
  })

  it.each([
    ['null answer keeps the status', null, { state: 'available', version: '2.0.0', message: null }],
    ['a status answer replaces it', { state: 'ready', version: '2.0.0', message: null }, { state: 'ready', version: '2.0.0', message: null }],
  ])('download: %s and clears busy', async (_n, answer, want) => {
    let release: (v: unknown) => void = () => {}
    installBridge({ check_for_update_now: () => new Promise((r) => (release = r)) })
    const { useUpdateAction, updateStatus } = await loadAction()
    updateStatus.value = { state: 'available', version: '2.0.0', message: null }
    const a = useUpdateAction()
    const done = a.runAction()
    expect(a.busy.value).toBe(true)
    release(answer)
    await done
    expect(a.busy.value).toBe(false)
    expect(updateStatus.value).toEqual(want)
  })
})
