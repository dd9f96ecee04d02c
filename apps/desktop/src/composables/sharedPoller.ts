// One module-level value refreshed by one interval timer for the whole page, running while at least one
// mounted component consumes it. A failed fetch keeps the last value; so does an answer equal to it, so that an
// unchanged poll recomputes and renders nothing.
import { onMounted, onUnmounted, ref, type Ref } from 'vue'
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
  const value = ref(null) as Ref<T | null>
  let consumers = 0
  let timer: ReturnType<typeof setInterval> | null = null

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
      timer = setInterval(() => void refresh(), periodMs)
    }
  }

  function release(): void {
    if (consumers === 0) return
    consumers -= 1
    if (consumers === 0 && timer !== null) {
      clearInterval(timer)
      timer = null
    }
  }

  function use() {
    onMounted(acquire)
    onUnmounted(release)
    return { status: value, refresh }
  }

  return { value, refresh, acquire, release, use }
}
