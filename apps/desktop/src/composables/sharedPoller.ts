// One module-level value refreshed on the page's shared tick of its period (pollClock), running while at least one
// mounted component consumes it. A failed fetch keeps the last value; so does an answer equal to it, so that an
// unchanged poll recomputes and renders nothing. The value is only ever replaced whole, so it is held shallow: no
// reactive wrapper around each account for the comparison on every tick to read through.
import { onMounted, onUnmounted, shallowRef, type Ref } from 'vue'
import { every } from './pollClock'
import { sameJson } from './usePolledList'

export interface SharedPoller<T> {
  value: Ref<T | null>
  refresh: () => Promise<void>
  // For the consumer count: what a component's mount and unmount do.
  acquire: () => void
  release: () => void
  use: () => { status: Ref<T | null>; refresh: () => Promise<void> }
}

export function createSharedPoller<T>(fetch: () => Promise<T>, periodMs: number): SharedPoller<T> {
  const value = shallowRef(null) as Ref<T | null>
  let consumers = 0
  let stop: (() => void) | null = null

  async function refresh(): Promise<void> {
    try {
      const next = await fetch()
      if (!sameJson(value.value, next)) value.value = next
    } catch {
      // the last known state stays
    }
  }

  function acquire(): void {
    consumers += 1
    if (consumers === 1) {
      void refresh()
      stop = every(periodMs, () => void refresh())
    }
  }

  function release(): void {
    if (consumers === 0) return
    consumers -= 1
    if (consumers === 0 && stop !== null) {
      stop()
      stop = null
    }
  }

  function use() {
    onMounted(acquire)
    onUnmounted(release)
    return { status: value, refresh }
  }

  return { value, refresh, acquire, release, use }
}
