// One interval timer per period for the whole page: every poll of the same period runs on the same tick, so that
// the program and the web engine wake once per period rather than once per poller. A poller that joins later
// fetches at once on its own and then follows the shared tick. The calls of one tick go as one message.
import { together } from '../api'

type Tick = () => void

interface Clock {
  timer: ReturnType<typeof setInterval>
  ticks: Set<Tick>
}

const clocks = new Map<number, Clock>()

// Runs `tick` every `periodMs` until the returned stop is called; stopping twice does nothing.
export function every(periodMs: number, tick: Tick): () => void {
  let clock = clocks.get(periodMs)
  if (!clock) {
    const ticks = new Set<Tick>()
    clock = {
      ticks,
      timer: setInterval(() => {
        together(() => {
          for (const t of ticks) t()
        })
      }, periodMs),
    }
    clocks.set(periodMs, clock)
  }
  // Each call is a subscriber of its own, even for the same function.
  const own: Tick = () => tick()
  clock.ticks.add(own)
  const mine = clock
  return () => {
    if (!mine.ticks.delete(own) || mine.ticks.size > 0) return
    clearInterval(mine.timer)
    if (clocks.get(periodMs) === mine) clocks.delete(periodMs)
  }
}
