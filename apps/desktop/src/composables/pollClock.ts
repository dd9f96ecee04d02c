// One interval timer per period for the whole page: every poll of the same period runs on the same tick, so that
// the program and the web engine wake once per period rather than once per poller. A poller that joins later
// fetches at once on its own and then follows the shared tick. The calls of one tick go as one message.
//
// While the document is hidden (the window closed or minimized) nobody sees what the polls would bring, so the
// timers rest; when it is shown again every clock ticks at once, all in one message, and its period starts anew.
import { together } from '../api'

type Tick = () => void

interface Clock {
  periodMs: number
  timer: ReturnType<typeof setInterval> | null
  ticks: Set<Tick>
}

const clocks = new Map<number, Clock>()

function hidden(): boolean {
  return typeof document !== 'undefined' && document.visibilityState === 'hidden'
}

function runTicks(list: Clock[]): void {
  together(() => {
    for (const clock of list) for (const t of clock.ticks) t()
  })
}

function start(clock: Clock): void {
  if (clock.timer === null) clock.timer = setInterval(() => runTicks([clock]), clock.periodMs)
}

function halt(clock: Clock): void {
  if (clock.timer !== null) clearInterval(clock.timer)
  clock.timer = null
}

function onVisibility(): void {
  const all = [...clocks.values()]
  if (hidden()) {
    for (const clock of all) halt(clock)
    return
  }
  const resting = all.filter((c) => c.timer === null)
  for (const clock of resting) start(clock)
  if (resting.length > 0) runTicks(resting)
}

// Listened to only while some clock exists.
function watchVisibility(on: boolean): void {
  if (typeof document === 'undefined') return
  if (on) document.addEventListener('visibilitychange', onVisibility)
  else document.removeEventListener('visibilitychange', onVisibility)
}

// Runs `tick` every `periodMs` (while the document is shown) until the returned stop is called; stopping twice
// does nothing.
export function every(periodMs: number, tick: Tick): () => void {
  let clock = clocks.get(periodMs)
  if (!clock) {
    clock = { periodMs, timer: null, ticks: new Set<Tick>() }
    if (clocks.size === 0) watchVisibility(true)
    clocks.set(periodMs, clock)
    if (!hidden()) start(clock)
  }
  // Each call is a subscriber of its own, even for the same function.
  const own: Tick = () => tick()
  clock.ticks.add(own)
  const mine = clock
  return () => {
    if (!mine.ticks.delete(own) || mine.ticks.size > 0) return
    halt(mine)
    if (clocks.get(periodMs) === mine) clocks.delete(periodMs)
    if (clocks.size === 0) watchVisibility(false)
  }
}
